#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "vorlix/browser_launcher/types.h"

namespace vorlix::browser_launcher {
namespace {

// "ok" or the reader's error text, so one column holds both outcomes.
template <class T>
std::string outcome(const Result<T>& read) {
  return read ? "ok" : read.error().message;
}

std::string nulls(int count) {
  std::string out = "[";
  for (int i = 0; i < count; ++i) out += i == 0 ? "null" : ",null";
  return out + "]";
}

TEST(FingerprintConfig, RecordShapes) {
  struct Case {
    std::string_view name;
    std::string input;
    std::string_view outcome;
  };
  const Case kCases[] = {
      {"empty object", "{}", "ok"},
      {"array of 32 nulls", nulls(32), "ok"},
      {"array of 31", nulls(31), "invalid length 31, expected struct FingerprintConfig with 32 elements"},
      {"array of 33", nulls(33), "invalid length 33, expected fewer elements in array"},
      {"a string is not a record", "\"abc\"", "invalid type: string \"abc\", expected struct FingerprintConfig"},
      {"null is not a record", "null", "invalid type: null, expected struct FingerprintConfig"},
      {"unknown key ignored", R"({"fpseed":"x","other":[1,2]})", "ok"},
      {"key given twice", R"({"fpSeed":"a","fpSeed":"b"})", "duplicate field `fpSeed`"},
  };
  for (const auto& c : kCases) {
    auto read = FingerprintConfig::from_json_text(c.input);
    EXPECT_TRUE(outcome(read).starts_with(c.outcome)) << c.name << ": " << outcome(read);
    if (read) {
      EXPECT_EQ(*read, FingerprintConfig{}) << c.name << " reads with every field unset";
    }
  }
}

TEST(FingerprintConfig, FieldTypes) {
  struct Case {
    std::string_view name, input, outcome;
  };
  const Case kCases[] = {
      {"cpuCores as 8.0", R"({"cpuCores":8.0})", "invalid type: floating point `8`, expected u32"},
      {"cpuCores negative", R"({"cpuCores":-1})", "invalid value: integer `-1`, expected u32"},
      {"cpuCores above 32 bits", R"({"cpuCores":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {"cpuCores as text", R"({"cpuCores":"8"})", "invalid type: string \"8\", expected u32"},
      {"noCrash as the string true", R"({"noCrash":"true"})", "invalid type: string \"true\", expected a boolean"},
      {"text field as number", R"({"userAgent":5})", "invalid type: integer `5`, expected a string"},
      {"deviceScaleFactor as text", R"({"deviceScaleFactor":"2"})", "invalid type: string \"2\", expected f64"},
      {"the first bad member in written order is named", R"({"cpuCores":"x","lang":1})",
       "invalid type: string \"x\", expected u32"},
  };
  for (const auto& c : kCases) EXPECT_EQ(outcome(FingerprintConfig::from_json_text(c.input)), c.outcome) << c.name;

  // The array form checks each element against its field the same way.
  std::string array = "[1";
  for (int i = 0; i < 31; ++i) array += ",null";
  auto array_form = FingerprintConfig::from_json_text(array + "]");
  EXPECT_EQ(outcome(array_form), "invalid type: integer `1`, expected a string");
}

TEST(FingerprintConfig, ValuesReadAsGiven) {
  auto read = FingerprintConfig::from_json_text(
      R"({"deviceScaleFactor":2,"noCrash":null,"cpuCores":8,"fpSeed":"","closePortscan":false,"timezone":"Asia/Tokyo"})");
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->device_scale_factor, 2.0);
  EXPECT_EQ(read->no_crash, std::nullopt) << "null is unset";
  EXPECT_EQ(read->cpu_cores, 8u);
  EXPECT_EQ(read->fp_seed, "") << "the empty text is set";
  EXPECT_EQ(read->close_portscan, false);
  EXPECT_FALSE(is_on(read->close_portscan));
  EXPECT_FALSE(is_on(read->no_crash));
  EXPECT_EQ(read->timezone, "Asia/Tokyo");
}

// Every key in declaration order, so the object and the array form must agree.
constexpr std::string_view kAllKeys[] = {
    "fpSeed", "canvasSeed", "webglSeed", "audioSeed", "fontSeed", "quotaSeed", "cssSeed", "svgSeed",
    "speechSeed", "rectSeed", "userAgent", "chromeVersion", "customBrand", "platformVersion", "lang", "language",
    "acceptLang", "timezone", "screenResolution", "deviceScaleFactor", "cpuCores", "gpuFingerprint",
    "webrtcIpPolicy", "webrtc", "webrtcProxyIp", "closePortscan", "geolocation", "blockGeolocation",
    "fakeMediaDevice", "enableFeatures", "noCrash", "cookieSyncMode"};

json::Json value_for(std::string_view key) {
  if (key == "deviceScaleFactor") return 1.5;
  if (key == "cpuCores") return 12;
  if (key == "closePortscan" || key == "blockGeolocation" || key == "fakeMediaDevice" || key == "noCrash") return true;
  return "v-" + std::string(key);
}

TEST(FingerprintConfig, ObjectAndArrayFormsFillTheSameFields) {
  json::Json object = json::Json::object();
  json::Json array = json::Json::array();
  for (auto key : kAllKeys) {
    object[std::string(key)] = value_for(key);
    array.push_back(value_for(key));
  }
  auto from_object = FingerprintConfig::from_json(object);
  auto from_array = FingerprintConfig::from_json(array);
  ASSERT_TRUE(from_object) << from_object.error().message;
  ASSERT_TRUE(from_array) << from_array.error().message;
  EXPECT_EQ(*from_object, *from_array);

  const FingerprintConfig& fp = *from_object;
  const std::pair<std::string_view, const std::optional<std::string>*> kTexts[] = {
      {"fpSeed", &fp.fp_seed}, {"canvasSeed", &fp.canvas_seed}, {"webglSeed", &fp.webgl_seed},
      {"audioSeed", &fp.audio_seed}, {"fontSeed", &fp.font_seed}, {"quotaSeed", &fp.quota_seed},
      {"cssSeed", &fp.css_seed}, {"svgSeed", &fp.svg_seed}, {"speechSeed", &fp.speech_seed},
      {"rectSeed", &fp.rect_seed}, {"userAgent", &fp.user_agent}, {"chromeVersion", &fp.chrome_version},
      {"customBrand", &fp.custom_brand}, {"platformVersion", &fp.platform_version}, {"lang", &fp.lang},
      {"language", &fp.language}, {"acceptLang", &fp.accept_lang}, {"timezone", &fp.timezone},
      {"screenResolution", &fp.screen_resolution}, {"gpuFingerprint", &fp.gpu_fingerprint},
      {"webrtcIpPolicy", &fp.webrtc_ip_policy}, {"webrtc", &fp.webrtc}, {"webrtcProxyIp", &fp.webrtc_proxy_ip},
      {"geolocation", &fp.geolocation}, {"enableFeatures", &fp.enable_features},
      {"cookieSyncMode", &fp.cookie_sync_mode},
  };
  for (const auto& [key, field] : kTexts) EXPECT_EQ(*field, "v-" + std::string(key)) << key;
  EXPECT_EQ(fp.device_scale_factor, 1.5);
  EXPECT_EQ(fp.cpu_cores, 12u);
  EXPECT_EQ(fp.close_portscan, true);
  EXPECT_EQ(fp.block_geolocation, true);
  EXPECT_EQ(fp.fake_media_device, true);
  EXPECT_EQ(fp.no_crash, true);
}

TEST(FingerprintConfig, KeysMatchExactly) {
  auto read = FingerprintConfig::from_json_text(R"({"FpSeed":"a","fp_seed":"b","user_agent":"c"})");
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(*read, FingerprintConfig{});
}

TEST(ProxyConfig, Reading) {
  struct Case {
    std::string_view name, input, outcome;
  };
  const Case kCases[] = {
      {"host and port", R"({"host":"p.example","port":8080})", "ok"},
      {"every field", R"({"host":"h","port":1,"username":"u","password":"p","protocol":"socks5"})", "ok"},
      {"array of five", R"(["h",1,null,null,null])", "ok"},
      {"without port", R"({"host":"h"})", "missing field `port`"},
      {"without host", R"({"port":1})", "missing field `host`"},
      {"without either: host is named first", R"({})", "missing field `host`"},
      {"port above 16 bits", R"({"host":"h","port":70000})", "invalid value: integer `70000`, expected u16"},
      {"port 65535 fits", R"({"host":"h","port":65535})", "ok"},
      {"negative port", R"({"host":"h","port":-1})", "invalid value: integer `-1`, expected u16"},
      {"port as text", R"({"host":"h","port":"80"})", "invalid type: string \"80\", expected u16"},
      {"port as float", R"({"host":"h","port":80.0})", "invalid type: floating point `80`, expected u16"},
      {"null host", R"({"host":null,"port":1})", "invalid type: null, expected a string"},
      {"a bad type before a missing key", R"({"port":"x"})", "invalid type: string \"x\", expected u16"},
      {"array of four", R"(["h",1,null,null])", "invalid length 4, expected struct ProxyConfig with 5 elements"},
      {"array of six", R"(["h",1,null,null,null,null])", "invalid length 6, expected fewer elements in array"},
      {"a number is not a record", "5", "invalid type: integer `5`, expected struct ProxyConfig"},
      {"key given twice", R"({"host":"a","host":"b","port":1})", "duplicate field `host`"},
  };
  for (const auto& c : kCases) {
    std::string got = outcome(ProxyConfig::from_json_text(c.input));
    EXPECT_TRUE(got.starts_with(c.outcome)) << c.name << ": " << got;
  }
}

TEST(ProxyConfig, ValuesReadAsGiven) {
  auto read = ProxyConfig::from_json_text(R"({"host":"h","port":3128,"username":"","password":"p w","protocol":null})");
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->host, "h");
  EXPECT_EQ(read->port, 3128);
  EXPECT_EQ(read->username, "");
  EXPECT_EQ(read->password, "p w");
  EXPECT_EQ(read->protocol, std::nullopt);

  auto array = ProxyConfig::from_json_text(R"(["h",3128,"","p w",null])");
  ASSERT_TRUE(array) << array.error().message;
  EXPECT_EQ(*array, *read);
}

}  // namespace
}  // namespace vorlix::browser_launcher
