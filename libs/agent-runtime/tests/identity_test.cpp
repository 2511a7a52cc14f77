/*
 * Pins how a user is turned into a key, a hash and a directory, and how runtime errors read as
 * text. A token's payload and an optional enterprise give a key of the form subject:enterprise,
 * the hash of that key names the user's directory, and a separate check tells whether both halves
 * of the key are filled. Tokens are built by a small base64url encoder here, so the expected keys
 * do not depend on the decoder under test.
 */
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "vorlix/agent_runtime/coordinator.h"
#include "vorlix/agent_runtime/error.h"
#include "vorlix/agent_runtime/paths.h"
#include "vorlix/testsupport/temp_home.h"

namespace vorlix::agent_runtime {
namespace {

// Encodes three bytes as four characters of the URL alphabet, in which - and _ take the place of +
// and /. One leftover byte gives two characters and two leftover bytes give three; pad adds the =
// signs that fill the last group of four.
std::string b64url(std::string_view bytes, bool pad = false) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(v >> s) & 63]);
  }
  if (bytes.size() - i == 1) {
    // The byte sits at the top of a 24-bit group, so the second character holds its last two bits
    // followed by four zeros. Thirteen bytes thus give 16 + 2 = 18 characters, or 20 with padding.
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += {kAlphabet[(v >> 18) & 63], kAlphabet[(v >> 12) & 63]};
    if (pad) out += "==";
  } else if (bytes.size() - i == 2) {
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += {kAlphabet[(v >> 18) & 63], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63]};
    if (pad) out += "=";
  }
  return out;
}

// Header and signature are fixed text; the expected keys depend on the payload alone, so no valid
// signature is needed to derive one.
std::string jwt_with(std::string_view payload, bool pad = false) { return "eyJhbGciOiJIUzI1NiJ9." + b64url(payload, pad) + ".sig"; }

TEST(UserKey, DerivedFromTheTokensSubAndTheEnterprise) {
  struct Case {
    std::string name, jwt;
    std::optional<std::string> enterprise;
    std::string key;
  };
  const std::string sub_u1 = R"({"sub":"u1"})";  // 12 bytes: no padding
  const std::string sub_u12 = R"({"sub":"u12"})";  // 13 bytes: "==" when padded
  const std::string sub_u123 = R"({"sub":"u123"})";  // 14 bytes: "=" when padded
  // When no subject can be read the key keeps its colon and enterprise, as in ":e1", and nothing
  // is reported as an error. Trailing = signs are dropped before decoding, but one in the middle,
  // or a character such as / from the standard alphabet, makes the payload unreadable.
  const Case cases[] = {
      {"sub and enterprise", jwt_with(sub_u1), "e1", "u1:e1"},
      {"no enterprise", jwt_with(sub_u1), std::nullopt, "u1:"},
      {"two padding characters dropped", jwt_with(sub_u12, true), "e1", "u12:e1"},
      {"one padding character dropped", jwt_with(sub_u123, true), "e1", "u123:e1"},
      {"standard alphabet refused", "h.eyJzdWIiOiI/PyJ9.s", "e1", ":e1"},
      {"no dot at all", "abcdef", "e1", ":e1"},
      {"one dot: the payload runs to the end", "h." + b64url(sub_u1), "e1", "u1:e1"},
      {"payload not JSON", jwt_with("not json"), "e1", ":e1"},
      {"payload an array", jwt_with(R"(["u1"])"), "e1", ":e1"},
      {"sub a number", jwt_with(R"({"sub":5})"), "e1", ":e1"},
      {"sub null", jwt_with(R"({"sub":null})"), "e1", ":e1"},
      {"spaces kept in sub and enterprise", jwt_with(R"({"sub":" u1 "})"), " e1 ", " u1 : e1 "},
      {"padding inside the payload refused", "h.eyJzdWIiOiJ1MSJ9=x.s", "e1", ":e1"},
  };
  for (const auto& c : cases) EXPECT_EQ(derive_user_key(c.jwt, c.enterprise), c.key) << c.name;
}

TEST(UserKey, ConfidentOnlyWithTextOnBothSidesOfTheFirstColon) {
  // Only the first colon splits the key. In "a::" the right side is ":", which counts as text,
  // while "u1:" has nothing on the right.
  const std::pair<std::string_view, bool> cases[] = {
      {"u1:e1", true}, {"u1:", false}, {":e1", false}, {":", false}, {"a:b:c", true}, {"a::", true}, {"nocolon", false}, {"", false},
  };
  for (auto [key, confident] : cases) EXPECT_EQ(is_confident_identity(key), confident) << key;
}

TEST(UserKey, HashIsSixteenLowercaseHexDigits) {
  for (std::string_view key : {"", "u1:e1", "U1:e1"}) {
    const auto hash = user_key_hash(key);
    EXPECT_EQ(hash.size(), 16u) << key;
    EXPECT_EQ(hash.find_first_not_of("0123456789abcdef"), std::string::npos) << key;
  }
  // These are the first sixteen digits of the SHA-256 of empty input, so the line fixes both the
  // digest and which end of it is kept.
  EXPECT_EQ(user_key_hash(""), "e3b0c44298fc1c14");  // the well-known digest of nothing
  // Keys are hashed as they stand; folding case would give two users one directory.
  EXPECT_NE(user_key_hash("u1:e1"), user_key_hash("U1:e1"));
}

TEST(RuntimePaths, LieUnderTheHomesVorlixDirectory) {
  // Has to come before the path calls, which resolve against the home in force when they run.
  testsupport::TempHome home;
  const auto v = home.path() / ".vorlix";
  EXPECT_EQ(vorlix_home().value(), v);
  EXPECT_EQ(vorlix_runtime_dir().value(), v / "runtime");
  EXPECT_EQ(openclaw_install_root().value(), v / "openclaw");
  // The directory carries the hash, so a key's colon or other characters do not end up in a path.
  EXPECT_EQ(openclaw_user_root("u1:e1").value(), v / "users" / user_key_hash("u1:e1"));
  EXPECT_FALSE(std::filesystem::exists(v)) << "nothing is created";
}

TEST(RuntimeError, DisplaysTheTextsTheFrontEndShows) {
  struct Case {
    RuntimeErrc kind;
    std::string detail, display, debug;
  };
  // Kinds with a detail put it after a fixed prefix, except other, which shows the detail alone.
  // The debug form quotes the detail in parentheses and leaves them out for the two kinds that
  // have none.
  const Case cases[] = {
      {RuntimeErrc::no_runtime_available, "", "openclaw runtime not available \u2014 start vorlix-launcher first",
       "NoRuntimeAvailable"},
      {RuntimeErrc::health_probe_failed, "/_health not 2xx within 30s",
       "openclaw runtime token mismatch / health probe failed: /_health not 2xx within 30s",
       "HealthProbeFailed(\"/_health not 2xx within 30s\")"},
      {RuntimeErrc::io, "home dir not found", "io error: home dir not found", "Io(\"home dir not found\")"},
      {RuntimeErrc::no_free_port, "", "no free port in OpenClaw range 18789..18900", "NoFreePort"},
      {RuntimeErrc::http, "no client", "http error: no client", "Http(\"no client\")"},
      {RuntimeErrc::install, "a: b", "openclaw runtime install failed: a: b", "Install(\"a: b\")"},
      {RuntimeErrc::spawn, "x", "openclaw runtime spawn failed: x", "Spawn(\"x\")"},
      {RuntimeErrc::other, "OpenClaw session identity changed", "OpenClaw session identity changed",
       "Other(\"OpenClaw session identity changed\")"},
  };
  for (const auto& c : cases) {
    OpenclawRuntimeError e{c.kind, c.detail};
    EXPECT_EQ(e.display(), c.display);
    EXPECT_EQ(e.debug(), c.debug);
    // Only io and http errors report a cause.
    EXPECT_EQ(e.cause().has_value(), c.kind == RuntimeErrc::io || c.kind == RuntimeErrc::http) << c.debug;
  }
  // The size counts bytes: the text has 60 characters, and the dash takes three bytes in UTF-8,
  // which gives 62.
  EXPECT_EQ(OpenclawRuntimeError{RuntimeErrc::no_runtime_available}.display().size(), 62u);
}

}  // namespace
}  // namespace vorlix::agent_runtime
