/*
 * Runs small pages through rewrite_page and compares both results: the page text, where style
 * start tags gain a nonce placeholder, and the list of inline script texts in page order. A second
 * group checks sha256_source against expected_hash_source, which computes the same text by another
 * route. The last test chains the two steps: the script texts that come out of the rewrite are the
 * bytes that get hashed, so a single changed byte would give another hash.
 */
#include "html_rewrite.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hash_source.h"
#include "sha256.h"

namespace vorlix::embedded_assets::pack {
namespace {

using testing::expected_hash_source;

// The attribute holds a fixed placeholder, not a usable nonce. It must equal the rewriter's output
// byte for byte, because the expected pages are compared as whole strings.
constexpr std::string_view kNonce = R"(nonce="__VORLIX_STYLE_NONCE__")";

// Takes a start tag cut off right after its name and adds one space and the attribute, so "<style"
// becomes "<style nonce=...". The caller appends whatever followed the name, which pins the
// attribute's place before the existing ones.
std::string with_nonce(std::string_view tag_start) { return std::string(tag_start) + " " + std::string(kNonce); }

TEST(RewritePage, StyleElementsGetThePlaceholderAndInlineScriptsAreCollected) {
  struct Case {
    const char* name;
    std::string html;
    std::string text;
    // An empty list means no inline script was found, while a list holding one empty string means
    // there was one with no text.
    std::vector<std::string> scripts;
  };
  // Tag and attribute names match in either case but are copied as written. A script counts as
  // inline only if it has no src attribute, even a bare one. Script content ends at a real end
  // tag: in a("</scripts>") the name goes on after "script", so the text runs on to the next
  // "</script>". Unclosed input is kept, not dropped: an open script yields its tail, and an open
  // start tag is copied without a nonce.
  const Case cases[] = {
      {"style start tag", "<style>a{}</style>", with_nonce("<style") + ">a{}</style>", {}},
      {"style attributes are kept", "<style media=\"print\" id=s>a{}</style>",
       with_nonce("<style") + " media=\"print\" id=s>a{}</style>", {}},
      {"upper-case STYLE", "<STYLE>a{}</STYLE>", with_nonce("<STYLE") + ">a{}</STYLE>", {}},
      {"tag name ends at a line break", "<style\nmedia=all>a{}</style>",
       with_nonce("<style") + "\nmedia=all>a{}</style>", {}},
      {"every style element", "<style>a{}</style><p>x</p><style>b{}</style>",
       with_nonce("<style") + ">a{}</style><p>x</p>" + with_nonce("<style") + ">b{}</style>", {}},
      {"stylesheet link untouched", "<link rel=\"stylesheet\" href=\"/a.css\">",
       "<link rel=\"stylesheet\" href=\"/a.css\">", {}},
      {"a longer tag name is another element", "<styles>x</styles>", "<styles>x</styles>", {}},
      {"inline script text byte for byte", "<script>\n  let a = 1;\n</script>", "<script>\n  let a = 1;\n</script>",
       {"\n  let a = 1;\n"}},
      {"script with src is not hashed", "<script type=\"module\" crossorigin src=\"/a.js\"></script>",
       "<script type=\"module\" crossorigin src=\"/a.js\"></script>", {}},
      {"SRC in capitals", "<SCRIPT SRC=/a.js></SCRIPT>", "<SCRIPT SRC=/a.js></SCRIPT>", {}},
      {"bare src attribute", "<script async src></script>", "<script async src></script>", {}},
      {"data-src is not src", "<script data-src=\"/a.js\">x()</script>", "<script data-src=\"/a.js\">x()</script>",
       {"x()"}},
      {"'src' inside a value is not src", "<script type=\"src\">x()</script>", "<script type=\"src\">x()</script>",
       {"x()"}},
      {"'>' inside a double-quoted value", "<script data-x=\"a>b\">y()</script>",
       "<script data-x=\"a>b\">y()</script>", {"y()"}},
      {"'>' inside a single-quoted value", "<script data-x='a>b'>y()</script>", "<script data-x='a>b'>y()</script>",
       {"y()"}},
      {"style tag text inside a script is not rewritten", "<script>var s = \"<style>\";</script>",
       "<script>var s = \"<style>\";</script>", {"var s = \"<style>\";"}},
      {"end tag in capitals with a space", "<script>a()</SCRIPT >", "<script>a()</SCRIPT >", {"a()"}},
      {"'</scripts' does not end the script", "<script>a(\"</scripts>\")</script>",
       "<script>a(\"</scripts>\")</script>", {"a(\"</scripts>\")"}},
      {"empty inline script", "<script></script>", "<script></script>", {""}},
      {"two inline scripts in page order", "<script>one()</script><script src=/x.js></script><script>two()</script>",
       "<script>one()</script><script src=/x.js></script><script>two()</script>", {"one()", "two()"}},
      {"script never closed runs to the end", "<script>tail()", "<script>tail()", {"tail()"}},
      {"comment hides tags", "<!-- <style>a{}</style> <script>x()</script> -->",
       "<!-- <style>a{}</style> <script>x()</script> -->", {}},
      {"style text inside a textarea untouched", "<textarea><style></textarea>", "<textarea><style></textarea>", {}},
      {"doctype and text with '<' are copied", "<!doctype html>a < b <style>",
       "<!doctype html>a < b " + with_nonce("<style") + ">", {}},
      {"start tag never closed is copied", "<p>x</p><style media=\"a", "<p>x</p><style media=\"a", {}},
      {"non-ASCII bytes pass through", "<p>caf\xC3\xA9</p><script>\"\xE2\x9C\x93\"</script>",
       "<p>caf\xC3\xA9</p><script>\"\xE2\x9C\x93\"</script>", {"\"\xE2\x9C\x93\""}},
  };
  for (const auto& c : cases) {
    // One call gives both results, so each row checks the text and the scripts of the same pass.
    const RewrittenPage page = rewrite_page(c.html);
    EXPECT_EQ(page.text, c.text) << c.name;
    EXPECT_EQ(page.inline_scripts, c.scripts) << c.name;
  }
}

TEST(Sha256Source, MatchesAnIndependentDigest) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string_view known;  // from `openssl dgst -sha256 -binary | base64`; empty: not pinned
  };
  // The row with bytes beyond ASCII passes the length 7 because its first byte is zero: without a
  // length the string would end there and be empty.
  const Case cases[] = {
      {"empty script", "", "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='"},
      {"short script", "alert(1)", "'sha256-bhHHL3z2vDgxUt0W3dWQOrprscmda2Y5pLsLg4GF+pI='"},
      {"white space is part of the text", "\n      window.__vorlixBootStarted = Date.now();\n    ",
       "'sha256-ck7NzEyRXuxyap1I1O5AThNvFPJEVtI2EQGXT00TJF4='"},
      {"one byte: two padding characters", "a", ""},
      {"two bytes: one padding character", "ab", ""},
      {"bytes beyond ASCII", std::string("\x00\xFF\x80 \xE2\x9C\x93", 7), ""},
      {"long text", std::string(100'000, 'x'), ""},
  };
  for (const auto& c : cases) {
    const std::string source = sha256_source(c.bytes);
    EXPECT_EQ(source, expected_hash_source(c.bytes)) << c.name;
    // The 8 characters of 'sha256- with its opening quote, 44 of base64 for a 32-byte digest, and
    // the closing quote make 53, whatever the input's length.
    EXPECT_EQ(source.size(), 8u + 44u + 1u) << c.name;
    if (!c.known.empty()) {
      EXPECT_EQ(source, c.known) << c.name;
    }
  }
}

TEST(Sha256Source, InlineScriptsOfAPageHashToTheirExactText) {
  const std::string html = "<head><script>\n  boot();\n</script><script type=module>\timport('/a.js')\t</script>";
  const RewrittenPage page = rewrite_page(html);
  // Line breaks and tabs next to the tags belong to the hashed text; trimming them would give a
  // hash that does not match the script in the page.
  const std::vector<std::string> expected = {expected_hash_source("\n  boot();\n"),
                                             expected_hash_source("\timport('/a.js')\t")};
  std::vector<std::string> hashed;
  for (const auto& script : page.inline_scripts) hashed.push_back(sha256_source(script));
  EXPECT_EQ(hashed, expected);
}

}  // namespace
}  // namespace vorlix::embedded_assets::pack
