/*
 * Checks how launch parameters are read from JSON in their two forms, an object with named members
 * and an array of twenty positions. Tables of inputs go through LaunchParams::from_json, and each
 * is either accepted or must give exactly the listed error. Small helpers build the inputs: one
 * adds members to a minimal valid object, another cuts a full array to length. The last test looks
 * at the values read, the defaults for what is left out, and the agreement of both forms.
 */
#include "vorlix/launch/launch_params.h"

#include <gtest/gtest.h>

#include "json_text.h"

#include <string>

namespace vorlix::launch {
namespace {

using json::Json;
using test_support::J;

// The four members an object cannot do without, written without braces so that more can be
// appended.
constexpr std::string_view kMinimal = R"("profileId":"p1","apiBase":"https://b/api/v1","apiToken":"t","enterpriseId":"e")";

// Adds extra members after the required ones: a text of "temporary":null gives an object of five
// members. The comma is written only when something follows, since a trailing one would not parse.
// Inputs that alter a required member are written out in full in the tables instead.
std::string object_with(std::string_view extra) {
  std::string out = "{" + std::string(kMinimal);
  if (!extra.empty()) out += "," + std::string(extra);
  return out + "}";
}

// The twenty fields by position: launchSession .. lockHomeTab.
Json full_array() {
  // The tests rely on these indexes: 1 and 2 are the flags temporary and manualLogin, 3 is
  // accountId, 15 the extension sync and 19 lockHomeTab. A field inserted or moved shifts the cuts
  // and the lengths expected below.
  return J(R"([{"id":"s1"}, true, true, "acc", "p1", "/d", {"host":"h","port":1}, {"lang":"en"},
               "https://b/api/v1", "t", "e", "direct", "https://home", [["/x", null]], [], ["u","s"],
               "morvane", "Shop", {"allow":[]}, true])");
}

// Cuts the full array to its first n elements, so each shortened input is valid up to the cut and
// only its length is in question. An n above twenty gives the whole array.
Json first(std::size_t n) {
  auto all = full_array();
  Json out = Json::array();
  for (std::size_t i = 0; i < n && i < all.size(); ++i) out.push_back(all[i]);
  return out;
}

struct Case {
  const char* name;
  Json input;
  const char* error;  // nullptr: accepted
};

TEST(LaunchParamsReader, ObjectForm) {
  // Flags and lists may be left out but not be null, while optional members take null as none.
  // Type errors appear while members are walked in byte order, before missing ones are looked for:
  // with "Z", "accountId" and "temporary", the unknown "Z" is skipped, then the 7 in "accountId"
  // is reported and "temporary" is not reached. The core count 4294967296 is one more than 32 bits
  // can hold.
  const Case cases[] = {
      {"empty object names profileId first", J("{}"), "missing field `profileId`"},
      {"then apiBase", J(R"({"profileId":"p"})"), "missing field `apiBase`"},
      {"then enterpriseId", J(R"({"profileId":"p","apiBase":"b","apiToken":"t"})"), "missing field `enterpriseId`"},
      {"the four required keys are enough", J(object_with("")), nullptr},
      {"temporary null is refused", J(object_with(R"("temporary":null)")), "invalid type: null, expected a boolean"},
      {"manualLogin null is refused", J(object_with(R"("manualLogin":null)")), "invalid type: null, expected a boolean"},
      {"marketExtensions null is refused", J(object_with(R"("marketExtensions":null)")),
       "invalid type: null, expected a sequence"},
      {"installedExtensions null is refused", J(object_with(R"("installedExtensions":null)")),
       "invalid type: null, expected a sequence"},
      {"profileId null is refused", J(R"({"profileId":null,"apiBase":"b","apiToken":"t","enterpriseId":"e"})"),
       "invalid type: null, expected a string"},
      {"lockHomeTab null is none", J(object_with(R"("lockHomeTab":null)")), nullptr},
      {"every optional null is none",
       J(object_with(R"("launchSession":null,"accountId":null,"userDataDir":null,"proxyConfig":null,
                        "fingerprintConfig":null,"networkMode":null,"homePageUrl":null,"extensionSync":null,
                        "browserKind":null,"accountDisplayName":null,"urlPolicy":null)")),
       nullptr},
      {"unknown keys are ignored whatever they hold", J(object_with(R"("zz":{"a":[1,2]},"AAA":null,"tmp":1)")), nullptr},
      {"a type error comes before a missing field", J(R"({"temporary":1})"),
       "invalid type: integer `1`, expected a boolean"},
      {"members are met in byte order of their keys", J(R"({"temporary":"x","apiBase":5})"),
       "invalid type: integer `5`, expected a string"},
      {"upper-case keys sort first", J(R"({"temporary":"x","Z":1,"accountId":7})"),
       "invalid type: integer `7`, expected a string"},
      {"accountId must be a text", J(object_with(R"("accountId":5)")), "invalid type: integer `5`, expected a string"},
      {"apiToken must be a text", J(R"({"profileId":"p","apiBase":"b","apiToken":[],"enterpriseId":"e"})"),
       "invalid type: sequence, expected a string"},
      {"proxy as a text", J(object_with(R"("proxyConfig":"x")")), "invalid type: string \"x\", expected struct ProxyConfig"},
      {"proxy without host", J(object_with(R"("proxyConfig":{"port":8080})")), "missing field `host`"},
      {"proxy port out of u16 range", J(object_with(R"("proxyConfig":{"host":"h","port":70000})")),
       "invalid value: integer `70000`, expected u16"},
      {"proxy members in byte order too", J(object_with(R"("proxyConfig":{"port":"x","host":5})")),
       "invalid type: integer `5`, expected a string"},
      {"proxy in array form", J(object_with(R"("proxyConfig":["h",8080,null,null,"socks5"])")), nullptr},
      {"fingerprint cores out of u32 range", J(object_with(R"("fingerprintConfig":{"cpuCores":4294967296})")),
       "invalid value: integer `4294967296`, expected u32"},
      {"fingerprint as a number", J(object_with(R"("fingerprintConfig":3)")),
       "invalid type: integer `3`, expected struct FingerprintConfig"},
      {"extension sync as a text", J(object_with(R"("extensionSync":"x")")),
       "invalid type: string \"x\", expected struct ExtensionSyncParam"},
      {"extension sync without strategy", J(object_with(R"("extensionSync":{"userId":"u"})")),
       "missing field `strategy`"},
      {"extension sync opt-outs null are refused",
       J(object_with(R"("extensionSync":{"userId":"u","strategy":"s","optoutExtIds":null})")),
       "invalid type: null, expected a sequence"},
      {"extension sync array of two texts", J(object_with(R"("extensionSync":["u","monolithic"])")), nullptr},
      {"extension sync array of one text", J(object_with(R"("extensionSync":["u"])")),
       "invalid length 1, expected struct ExtensionSyncParam with 3 elements"},
      {"extension sync array of four", J(object_with(R"("extensionSync":["u","s",[],1])")),
       "invalid length 4, expected fewer elements in array"},
      {"pair of a directory and null", J(object_with(R"("marketExtensions":[["/x",null],["/y","abc"]])")), nullptr},
      {"pair with only the directory", J(object_with(R"("marketExtensions":[["/x"]])")),
       "invalid length 1, expected a tuple of size 2"},
      {"empty pair", J(object_with(R"("marketExtensions":[[]])")), "invalid length 0, expected a tuple of size 2"},
      {"pair of three", J(object_with(R"("marketExtensions":[["/x",null,"z"]])")),
       "invalid length 3, expected fewer elements in array"},
      {"pair that is a text", J(object_with(R"("marketExtensions":["/x"])")),
       "invalid type: string \"/x\", expected a tuple of size 2"},
      {"pair with a numeric directory", J(object_with(R"("marketExtensions":[[1,null]])")),
       "invalid type: integer `1`, expected a string"},
      {"pair with a numeric id", J(object_with(R"("marketExtensions":[["/x",2]])")),
       "invalid type: integer `2`, expected a string"},
      {"manifest missing its id", J(object_with(R"("installedExtensions":[{}])")), "missing field `extensionId`"},
      {"manifest as a number", J(object_with(R"("installedExtensions":[5])")),
       "invalid type: integer `5`, expected struct ExtensionManifest"},
      {"manifest array of eight", J(object_with(R"("installedExtensions":[["e",null,"n",null,null,"u",null,null]])")),
       "invalid length 8, expected struct ExtensionManifest with 9 elements"},
      {"manifest with a negative size",
       J(object_with(R"("installedExtensions":[{"extensionId":"e","name":"n","downloadUrl":"u",
                                               "packageSource":"s","fileSizeBytes":-1}])")),
       "invalid value: integer `-1`, expected u64"},
      {"manifest array of nine", J(object_with(R"("installedExtensions":[["e",null,"n",null,"1.0","u",null,12,"s"]])")),
       nullptr},
  };
  for (const auto& c : cases) {
    auto read = LaunchParams::from_json(c.input);
    if (c.error == nullptr) {
      // The conditional avoids asking a successful result for its error.
      EXPECT_TRUE(read.has_value()) << c.name << ": " << (read ? "" : read.error().message);
    } else {
      // A wrongly accepted input ends the test here, because there would be no error text to
      // compare.
      ASSERT_FALSE(read.has_value()) << c.name;
      EXPECT_EQ(read.error().message, c.error) << c.name;
    }
  }
}

TEST(LaunchParamsReader, ArrayFormAndOtherShapes) {
  auto with_bad_temporary = full_array();
  // Index 1 is the temporary flag. By position, too, a null does not stand for a flag's default.
  with_bad_temporary[1] = nullptr;
  auto too_long = full_array();
  too_long.push_back(1);
  auto too_long_with_bad_type = too_long;
  // This array has two faults, a text in place of manualLogin at index 2 and a twenty-first
  // element. Elements are read in order, so the type error is the one expected.
  too_long_with_bad_type[2] = "yes";
  // The length in a too-short error is the index of the first absent element that has no default,
  // not the size of the array. With no elements, indexes 0 to 2 are filled in and reading stops at
  // accountId, hence 3. With thirteen, the two lists at 13 and 14 default to empty and the
  // extension sync at 15 is missing, hence 15. From sixteen on the rest has defaults. So
  // accountId, optional in an object, must have its place in an array, if only as null.
  const Case cases[] = {
      {"a text", J(R"("x")"), "invalid type: string \"x\", expected struct LaunchParams"},
      {"null", J("null"), "invalid type: null, expected struct LaunchParams"},
      {"a number", J("3"), "invalid type: integer `3`, expected struct LaunchParams"},
      {"empty array", J("[]"), "invalid length 3, expected struct LaunchParams with 20 elements"},
      {"one element", first(1), "invalid length 3, expected struct LaunchParams with 20 elements"},
      {"two elements", first(2), "invalid length 3, expected struct LaunchParams with 20 elements"},
      {"three elements", first(3), "invalid length 3, expected struct LaunchParams with 20 elements"},
      {"four elements", first(4), "invalid length 4, expected struct LaunchParams with 20 elements"},
      {"a type error before the end is told first", J("[null,null]"), "invalid type: null, expected a boolean"},
      {"thirteen elements need the extension sync", first(13),
       "invalid length 15, expected struct LaunchParams with 20 elements"},
      {"fifteen elements", first(15), "invalid length 15, expected struct LaunchParams with 20 elements"},
      {"sixteen elements", first(16), nullptr},
      {"nineteen elements", first(19), nullptr},
      {"twenty elements", full_array(), nullptr},
      {"twenty-one elements", too_long, "invalid length 21, expected fewer elements in array"},
      {"type errors before the length", too_long_with_bad_type, "invalid type: string \"yes\", expected a boolean"},
      {"null for a bool by position", with_bad_temporary, "invalid type: null, expected a boolean"},
  };
  for (const auto& c : cases) {
    auto read = LaunchParams::from_json(c.input);
    if (c.error == nullptr) {
      EXPECT_TRUE(read.has_value()) << c.name << ": " << (read ? "" : read.error().message);
    } else {
      ASSERT_FALSE(read.has_value()) << c.name;
      EXPECT_EQ(read.error().message, c.error) << c.name;
    }
  }
}

// Goes from the smallest input to the fullest: required members alone, an array of sixteen, all
// twenty positions, and the same request as an object. The earlier tables check mainly acceptance
// and errors; this one checks where each value ends up.
TEST(LaunchParamsReader, DefaultsAndValues) {
  auto minimal = LaunchParams::from_json(J(object_with("")));
  ASSERT_TRUE(minimal.has_value());
  LaunchParams expected;
  expected.profile_id = "p1";
  expected.api_base = "https://b/api/v1";
  expected.api_token = "t";
  expected.enterprise_id = "e";
  // Comparing whole structs also covers the members not named here, so an unexpected value in any
  // compared field shows.
  EXPECT_EQ(*minimal, expected) << "false flags, empty lists, every optional none";

  // The array of sixteen: the tail takes its defaults.
  auto sixteen = LaunchParams::from_json(first(16));
  ASSERT_TRUE(sixteen.has_value());
  EXPECT_EQ(sixteen->launch_session, J(R"({"id":"s1"})"));
  EXPECT_TRUE(sixteen->temporary);
  EXPECT_TRUE(sixteen->manual_login);
  EXPECT_EQ(sixteen->account_id, "acc");
  EXPECT_EQ(sixteen->user_data_dir, "/d");
  ASSERT_TRUE(sixteen->proxy_config.has_value());
  EXPECT_EQ(sixteen->proxy_config->host, "h");
  EXPECT_EQ(sixteen->proxy_config->port, 1);
  ASSERT_TRUE(sixteen->fingerprint_config.has_value());
  EXPECT_EQ(sixteen->fingerprint_config->lang, "en");
  EXPECT_EQ(sixteen->network_mode, "direct");
  EXPECT_EQ(sixteen->home_page_url, "https://home");
  // The pair's second part is null, so the directory is kept and the id is none.
  EXPECT_EQ(sixteen->market_extensions, (std::vector<MarketExtension>{{"/x", std::nullopt}}));
  // The sync was given as two texts, user id and strategy; the opt-out list in third place falls
  // back to empty.
  EXPECT_EQ(sixteen->extension_sync, (ExtensionSyncParam{"u", "s", {}}));
  EXPECT_EQ(sixteen->browser_kind, std::nullopt);
  EXPECT_EQ(sixteen->url_policy, std::nullopt);
  // An absent lockHomeTab stays none and does not become false, so the two remain distinguishable.
  EXPECT_EQ(sixteen->lock_home_tab, std::nullopt);

  auto all = LaunchParams::from_json(full_array());
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->browser_kind, "morvane");
  EXPECT_EQ(all->account_display_name, "Shop");
  EXPECT_EQ(all->url_policy, J(R"({"allow":[]})"));
  // The member is optional, so this fails both for false and for none.
  EXPECT_EQ(all->lock_home_tab, true);

  // Object and array forms of the same request read alike.
  auto as_object = LaunchParams::from_json(J(R"({
      "launchSession":{"id":"s1"},"temporary":true,"manualLogin":true,"accountId":"acc","profileId":"p1",
      "userDataDir":"/d","proxyConfig":{"host":"h","port":1},"fingerprintConfig":{"lang":"en"},
      "apiBase":"https://b/api/v1","apiToken":"t","enterpriseId":"e","networkMode":"direct",
      "homePageUrl":"https://home","marketExtensions":[["/x",null]],"installedExtensions":[],
      "extensionSync":{"userId":"u","strategy":"s"},"browserKind":"morvane","accountDisplayName":"Shop",
      "urlPolicy":{"allow":[]},"lockHomeTab":true})"));
  ASSERT_TRUE(as_object.has_value()) << as_object.error().message;
  // The object leaves out the opt-out list just as the two-element sync array does, so both sides
  // hold an empty one.
  EXPECT_EQ(*as_object, *all);

  // Some optional members are left out here and chromiumExtensionId is null; both must read as
  // none.
  auto manifest = LaunchParams::from_json(J(object_with(
      R"("installedExtensions":[{"extensionId":"e","name":"n","downloadUrl":"u","packageSource":"s",
                                 "fileSizeBytes":12,"chromiumExtensionId":null}])")));
  ASSERT_TRUE(manifest.has_value());
  ASSERT_EQ(manifest->installed_extensions.size(), 1u);
  // The values stand in the same order as in the nine-element manifest array of the object table,
  // with the size 12 in eighth place.
  EXPECT_EQ(manifest->installed_extensions[0],
            (ExtensionManifest{"e", std::nullopt, "n", std::nullopt, std::nullopt, "u", std::nullopt, 12, "s"}));
}

}  // namespace
}  // namespace vorlix::launch
