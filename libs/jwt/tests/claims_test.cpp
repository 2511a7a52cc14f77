/*
 * Checks the owner key read from a token and the strict base64url decoding beneath it. Tokens are
 * built from a payload text, or pieced together by hand where the number of pieces or the encoding
 * is what matters.
 */
#include "vorlix/jwt/claims.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "vorlix/testsupport/unsigned_jwt.h"

namespace vorlix::jwt {
namespace {

std::string token_with(std::string_view payload_json) { return testsupport::unsigned_jwt_text(payload_json); }

TEST(OwnerOf, Cases) {
  struct Case {
    const char* name;
    std::string token;
    std::optional<std::string> owner;
  };
  // The refusals stop at different stages: "abc" has no payload piece, "+/+/" has a valid length
  // but foreign characters, and [1] parses yet holds no sub.
  const Case cases[] = {
      {"sub and organisation", token_with(R"({"sub":"u1","organization_id":"o9"})"), "u1:o9"},
      {"no organisation gives a trailing colon", token_with(R"({"sub":"u1"})"), "u1:"},
      {"organisation not a string counts as empty", token_with(R"({"sub":"u1","organization_id":7})"), "u1:"},
      {"empty sub", token_with(R"({"sub":"","organization_id":"o9"})"), std::nullopt},
      {"missing sub", token_with(R"({"organization_id":"o9"})"), std::nullopt},
      {"sub not a string", token_with(R"({"sub":12})"), std::nullopt},
      {"payload not JSON", token_with("not json"), std::nullopt},
      {"payload not an object", token_with("[1]"), std::nullopt},
      {"no dot at all", "abc", std::nullopt},
      {"two pieces are enough", "h." + testsupport::base64url(R"({"sub":"u2"})"), "u2:"},
      {"padded payload is refused", "h." + testsupport::base64url(R"({"sub":"u1"})") + "=.s", std::nullopt},
      {"standard alphabet is refused", "h.+/+/.s", std::nullopt},
      {"empty token", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(owner_of(c.token), c.owner) << c.name;
}

// One '=' after the 16 characters of a 12-byte payload makes 17, which the length rule already
// refuses. Here 18 characters plus "==" make 20, so only the '=' itself can be the reason.
TEST(OwnerOf, PaddedFormOfAValidPayloadIsRefused) {
  // {"sub":"u1"} is 12 bytes: unpadded it has no '=', so pad a 13-byte payload instead.
  const std::string payload = R"({"sub":"u1"} )";
  const auto unpadded = testsupport::base64url(payload);
  ASSERT_EQ(unpadded.size() % 4, 2u);
  EXPECT_EQ(owner_of("h." + unpadded + ".s"), "u1:");
  EXPECT_EQ(owner_of("h." + unpadded + "==.s"), std::nullopt);
}

TEST(DecodeBase64Url, StrictForms) {
  EXPECT_EQ(decode_base64url(""), "");
  EXPECT_EQ(decode_base64url("Zm9v"), "foo");
  EXPECT_EQ(decode_base64url("Zm8"), "fo");
  EXPECT_EQ(decode_base64url("Zg"), "f");
  EXPECT_EQ(decode_base64url("Z"), std::nullopt) << "4n+1 characters cannot be base64";
  // 'h' stands for 33, binary 100001, whose low four bits are left over as 0001; 'g' is 32 and
  // leaves 0000.
  EXPECT_EQ(decode_base64url("Zh"), std::nullopt) << "non-zero trailing bits";
  EXPECT_EQ(decode_base64url("Zg=="), std::nullopt) << "padding";
  // The values 62, 63, 62, 63 join into 24 bits, which split into fb, ff and bf.
  EXPECT_EQ(decode_base64url("-_-_"), std::string("\xfb\xff\xbf", 3));
}

}  // namespace
}  // namespace vorlix::jwt
