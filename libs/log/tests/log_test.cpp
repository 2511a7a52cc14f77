/*
 * Exercises the log library through its public calls: the stream and threshold of a line, the
 * contents, rotation and permissions of a log file, and how foreign_line shortens foreign text and
 * masks secrets in it. Threshold and loggers belong to the whole process, so tests that change the
 * level restore it through LevelGuard, and output is captured before any line is written. File
 * tests each work in a folder of their own, removed afterwards. The foreign_line tests are tables
 * of input and exact expected output, with the row's name printed on a mismatch.
 */
#include "vorlix/log/log.h"
#include "vorlix/log/file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace vorlix::log {
namespace {

// Puts the threshold back even when an ASSERT leaves the test early, because the destructor still
// runs; otherwise later tests would inherit the changed level.
struct LevelGuard {
  Level saved = level();
  ~LevelGuard() { set_level(saved); }
};

TEST(Log, LinesComeOutExactlyAsWrittenOnTheirStream) {
  LevelGuard guard;
  set_level(Level::info);
  // The capture redirects the file descriptor itself, so it also works on loggers that an earlier
  // test already created. Each capture must be fetched before the same stream can be captured
  // again.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  info("[migration] 已迁移扩展目录：{} → {}", "/a", "/b");
  warn("[lightpanda] 不支持指纹仿冒，忽略 fingerprint 字段");
  error("[tray] {}", 42);
  debug("[x] hidden at info");
  // Warnings and errors share standard error in the order written; the debug line is below info
  // and must appear on neither stream.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[lightpanda] 不支持指纹仿冒，忽略 fingerprint 字段\n[tray] 42\n");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[migration] 已迁移扩展目录：/a → /b\n");
}

TEST(Log, LevelFiltersLines) {
  LevelGuard guard;
  struct Case {
    Level level;
    const char* err;
    const char* out;
  };
  // Each row gives the output of the same four lines. At warn, for example, "d" and "i" fall below
  // the threshold, which leaves "w\ne\n" on standard error and nothing on standard output.
  const Case cases[] = {
      {Level::debug, "d\nw\ne\n", "i\n"},
      {Level::info, "w\ne\n", "i\n"},
      {Level::warn, "w\ne\n", ""},
      {Level::error, "e\n", ""},
      {Level::off, "", ""},
  };
  for (const auto& c : cases) {
    set_level(c.level);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    debug("d");
    info("i");
    warn("w");
    error("e");
    // The level's number tells which row failed, since the captured text alone can look the same
    // for two levels.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err) << static_cast<int>(c.level);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out) << static_cast<int>(c.level);
  }
}

namespace fs = std::filesystem;

// A fresh folder per test, so files left by another run cannot change the counts or the contents
// checked here.
struct TempDir {
  fs::path path = [] {
    // mkdtemp writes the final name over the XXXXXX, so it needs a writable string and not a
    // literal.
    std::string pattern = (fs::temp_directory_path() / "vorlix-log-XXXXXX").string();
    return fs::path(::mkdtemp(pattern.data()));
  }();
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of a destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// A file that cannot be opened reads as an empty string. Checks that a text is absent would then
// pass too, so a test also needs one that finds a text.
std::string read_all(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Quiet: the lines of these tests would only repeat on the test's own output.
struct Quiet {
  // Only one capture per stream may be active, so a Quiet must not overlap another capture; the
  // tests give it a block of its own.
  Quiet() {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
  }
  ~Quiet() {
    (void)testing::internal::GetCapturedStdout();
    (void)testing::internal::GetCapturedStderr();
  }
};

TEST(LogFile, KeepsEveryLineWithTimeAndLevelInAFolderOfTheOwnerOnly) {
  LevelGuard guard;
  set_level(Level::info);
  TempDir dir;
  const auto file = dir.path / "logs" / "app.log";
  {
    Quiet quiet;
    // Written while no file sink is attached, so this line goes to standard output alone.
    info("before the file: not in it");
    auto log = FileLog::open(file);
    ASSERT_TRUE(log.has_value()) << log.error().message;
    EXPECT_EQ((*log)->path(), file);
    info("[download] started {}", 1);
    warn("[tray] 托盘不可用");
    debug("[x] below the level");
    // Destroys the FileLog inside the result, which detaches its sink; the error line that follows
    // reaches standard error but no longer the file.
    log->reset();
    error("after close: not in it");
  }
  const auto text = read_all(file);
  // In the file each line follows a time and a level. The level's name is spdlog's own, so warn
  // appears as "warning".
  EXPECT_NE(text.find("[info] [download] started 1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[warning] [tray] 托盘不可用\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("below the level"), std::string::npos);
  EXPECT_EQ(text.find("before the file"), std::string::npos);
  EXPECT_EQ(text.find("after close"), std::string::npos);
  // "2026-12-16 20:01:02.345 +0000 [info] ..."
  EXPECT_TRUE(text.size() > 24 && text[4] == '-' && text[10] == ' ' && text[19] == '.') << text;

  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask 0777 drops the file type bits that st_mode also carries, leaving the permissions
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700);
}

TEST(LogFile, RotatesAtItsSizeSoTheLogStaysBounded) {
  LevelGuard guard;
  set_level(Level::info);
  TempDir dir;
  const auto file = dir.path / "app.log";
  {
    // Declared before `log`, so it is destroyed after it: the file is detached and flushed while
    // output is still captured, and complete before the checks below.
    Quiet quiet;
    auto log = FileLog::open(file, FileLimits{.max_bytes = 1000, .max_files = 2});
    ASSERT_TRUE(log.has_value()) << log.error().message;
    // Each message is 57 bytes, 17 of text and 40 of filling, so 200 of them make 11,400 bytes
    // even without the time prefix. That is well above the 3,000 bytes that three files may hold,
    // so old lines have to be dropped.
    for (int i = 0; i < 200; ++i) info("[fill] line {:04} {}", i, std::string(40, 'x'));
  }
  std::uintmax_t total = 0;
  int files = 0;
  for (const auto& entry : fs::directory_iterator(dir.path)) {
    ++files;
    total += entry.file_size();
    struct stat st{};
    ASSERT_EQ(::stat(entry.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600) << entry.path();
  }
  // max_files counts the rotated files only: app.log plus app.1.log and app.2.log makes three.
  EXPECT_EQ(files, 3);
  // The sink rotates before a line that would exceed the limit, so no single file passes 1,000
  // bytes.
  EXPECT_LE(total, 3u * 1000u);
  EXPECT_TRUE(fs::exists(dir.path / "app.1.log"));
  EXPECT_TRUE(fs::exists(dir.path / "app.2.log"));
  // The newest line must be in the current file, whatever has been rotated away.
  EXPECT_NE(read_all(file).find("line 0199"), std::string::npos);
}

TEST(LogFile, AFolderThatCannotBeMadeIsAnError) {
  TempDir dir;
  // The temporary stream closes at the end of this statement, so a regular file stands where
  // open() needs a folder and creating that folder fails.
  std::ofstream(dir.path / "plain") << "a file, not a folder";
  auto log = FileLog::open(dir.path / "plain" / "app.log");
  EXPECT_FALSE(log.has_value());
}

TEST(ForeignLine, KeepsOneBoundedLineWithoutSecrets) {
  struct Case {
    const char* name;
    std::string input;
    std::size_t max;
    std::string expected;
  };
  // The limit counts bytes, and the mark "…" comes on top of it. With a limit of 4, "账号" keeps one
  // character of 3 bytes, because the second would end at byte 6. Each line break or tab becomes
  // one blank, so "\r\t" gives two. Rows with equal input and output guard against masking too
  // much, such as plain words about tokens or JSON whose spacing should survive.
  const Case cases[] = {
      {"plain text stays", "[failure] 加载账号 (network): TypeError: Load failed", 200,
       "[failure] 加载账号 (network): TypeError: Load failed"},
      {"empty stays empty", "", 200, ""},
      {"line breaks become blanks", "a\nb\r\tc", 200, "a b  c"},
      {"cut at the limit is marked", "abcdef", 3, "abc…"},
      {"cut never splits a character", "账号", 4, "账…"},
      {"exactly at the limit is not cut", "abc", 3, "abc"},
      {"bearer header", "Authorization: Bearer abc.def-ghi", 200, "Authorization: *** ***"},
      {"token in a query", "GET /x?token=s3cr3t&page=2", 200, "GET /x?token=***&page=2"},
      {"json access token", R"({"accessToken":"eyJabc","user":"u1"})", 200, R"({"accessToken":"***","user":"u1"})"},
      {"password field", "password: hunter2 rejected", 200, "password: *** rejected"},
      {"cookie header to the end", "cookie: sid=1; other=2", 200, "cookie: ***"},
      {"bare jwt", "got eyJhbGciOi.eyJzdWIiOiIx.sig_nature here", 200, "got *** here"},
      {"words about tokens stay", "[auth] token refresh failed", 200, "[auth] token refresh failed"},
      {"a secret's name in any spelling", R"({"newPassword":"a1","user":"u1"})", 200,
       R"({"newPassword":"***","user":"u1"})"},
      {"JSON with nothing to clear keeps its spacing", R"({"a": 1, "b": [true]})", 200, R"({"a": 1, "b": [true]})"},
      {"JSON in a JSON string", R"({"body":"{\"password\":\"x\"}"})", 200, R"({"body":"{\"password\":\"***\"}"})"},
      {"escaped JSON in text", R"(body={\"pwd\":\"x\"})", 200, R"(body={\"pwd\":\"***\"})"},
      {"a list under a secret's name", R"({"cookies":[{"name":"sid","value":"v"}]})", 200, R"({"cookies":"***"})"},
      {"quoted value after the name", "invalid token 'x1' here", 200, "invalid token '***' here"},
      {"user and password of a URL", "https://bob:pw@host/x", 200, "https://***@host/x"},
      {"basic authorization", "Authorization: Basic Ym9iOnB3", 200, "Authorization: *** ***"},
      {"url-encoded pair", "a%3Fpassword%3Dx%26b%3D1", 200, "a%3Fpassword%3D***%26b%3D1"},
      {"status codes stay, one-time codes go", "code=404 code=ERR_X smsCode=123456", 200,
       "code=404 code=ERR_X smsCode=***"},
      {"opaque value", "sig Zm9vYmFyLWJhc2U2NC12YWx1ZS0zMi1sb25n.", 200, "sig ***."},
  };
  for (const auto& c : cases) EXPECT_EQ(foreign_line(c.input, c.max), c.expected) << c.name;
}

// Secrets in the shapes a page may still hand over in its own words: other languages,
// other notations, other encodings. Each loses its value and keeps the words around it.
TEST(ForeignLine, ClearsSecretsInLessCommonShapes) {
  std::string cookies, cleared_cookies;
  // Forty objects in one line show that masking does not stop after the first few. The names c0 to
  // c39 and the domains must survive; only the values change.
  for (int i = 0; i < 40; ++i) {
    cookies += R"({"name":"c)" + std::to_string(i) + R"(","value":"v)" + std::to_string(i) + R"(","domain":"x.cn"} )";
    cleared_cookies +=
        R"({"name":"c)" + std::to_string(i) + R"(","value":"***","domain":"x.cn"} )";
  }
  std::string fields, cleared_fields;
  // The trailing comma and blank make this a run of separate JSON values in text, not one valid
  // document.
  for (int i = 0; i < 40; ++i) {
    fields += R"({"pwd":"p)" + std::to_string(i) + R"("}, )";
    cleared_fields += R"({"pwd":"***"}, )";
  }
  struct Case {
    const char* name;
    std::string input;
    std::string expected;
  };
  // Masking has to keep the notation around a value: encoded quotes stay encoded, and an unclosed
  // field stays unclosed. A number under a secret's name becomes the string "***". In a pair of
  // key and value, the word under "key" is itself masked, but the value goes only when that word
  // names a secret, so "zh" beside "lang" stays.
  const Case cases[] = {
      {"full-width colon", "password：hunter2 rejected", "password：*** rejected"},
      {"full-width colon and a blank", "登录失败 password： hunter2", "登录失败 password： ***"},
      {"full-width equals sign", "token＝abc123", "token＝***"},
      {"a name in the interface's language, JSON", R"({"密码":"hunter2","用户":"u1"})", R"({"密码":"***","用户":"u1"})"},
      {"a name in the interface's language, text", "密码：hunter2", "密码：***"},
      {"a name in the interface's language inside a longer word", "登录密码=hunter2", "登录密码=***"},
      {"a verification code", R"({"验证码":"123456"})", R"({"验证码":"***"})"},
      {"a token named in the interface's language", "令牌: abc", "令牌: ***"},
      {"a quoted value after such a name", "口令 'x1'", "口令 '***'"},
      {"such a name without a value stays", "登录密码错误，请重试", "登录密码错误，请重试"},
      {"a printed array", "[password] => hunter2", "[password] => ***"},
      {"a printed array among others", "Array ( [user] => bob [api_token] => abc1 )",
       "Array ( [user] => bob [api_token] => *** )"},
      {"an arrow", "password -> hunter2", "password -> ***"},
      {"a value after a blank", "wrong password hunter2", "wrong password ***"},
      {"a value with signs after a blank", "invalid token abc-123 given", "invalid token *** given"},
      {"words after the name stay", "wrong password for user bob", "wrong password for user bob"},
      {"a word and its colon after the name stay", "[sync] cookie_sync_statuses failed: boom",
       "[sync] cookie_sync_statuses failed: boom"},
      {"URL-encoded JSON", "%7B%22password%22%3A%22hunter2%22%7D", "%7B%22password%22%3A%22***%22%7D"},
      {"URL-encoded JSON with blanks and other fields", "data=%7B%22token%22%3A%20%22abc%22%2C%22page%22%3A2%7D",
       "data=%7B%22token%22%3A%20%22***%22%2C%22page%22%3A2%7D"},
      {"URL-encoded twice", "%257B%2522pwd%2522%253A%2522hunter2%2522%257D", "%257B%2522pwd%2522%253A%2522***%2522%257D"},
      {"URL-encoded without quotes", "q=%7Bpassword%3Ahunter2%2Cn%3A1%7D", "q=%7Bpassword%3A***%2Cn%3A1%7D"},
      {"a form field's value", R"(<input type="password" name="pwd" value="hunter2">)",
       R"(<input type="password" name="pwd" value="***">)"},
      {"a form field's value first", "<input value='hunter2' type=password>", "<input value='***' type=password>"},
      {"a form field's value unquoted", "<INPUT name=q value=abc>", "<INPUT name=q value=***>"},
      {"a form field cut short", R"(<input name="otp" value="123456)", R"(<input name="otp" value="***)"},
      {"a listed name and its value", R"(["password","hunter2"])", R"(["password","***"])"},
      {"listed pairs", R"([["user","bob"],["token","abc"]])", R"([["user","bob"],["token","***"]])"},
      {"a listed pair in text", "('password', 'hunter2')", "('password', '***')"},
      {"a key and a value", R"({"key":"auth","value":"abc"})", R"({"key":"***","value":"***"})"},
      {"a key and a value that is not JSON", R"({"key":"auth","value":abc})", R"({"key":"***","value":***})"},
      {"a field and a number", R"({"field":"otp","val":123456})", R"({"field":"otp","val":"***"})"},
      {"a name and a value", R"({"name":"password","value":"hunter2"})", R"({"name":"password","value":"***"})"},
      {"a harmless pair keeps its value", R"({"key":"lang","value":"zh"})", R"({"key":"***","value":"zh"})"},
      {"user and password without a scheme", "ssh bob:hunter2@10.0.0.5 failed", "ssh ***@10.0.0.5 failed"},
      {"user and password before a host and port", "proxy bob:hunter2@proxy.example.com:8080",
       "proxy ***@proxy.example.com:8080"},
      {"a mail address stays", "sent to bob@example.com at 12:30", "sent to bob@example.com at 12:30"},
      {"cookies past the first few JSON values", cookies, cleared_cookies},
      {"secrets past the first few JSON values", fields, cleared_fields},
      {"cookie values after many cookies", "Set-Cookie: sid=abc; Path=/", "Set-Cookie: ***"},
      {"a name in quotes then a full-width colon", R"("password"：hunter2)", R"("password"：***)"},
      {"an encoded query value", "login?user=bob&password=hunter2%21", "login?user=bob&password=***"},
  };
  // The limit of 65,536 bytes is far above the longest input, 40 cookies of at most 45 bytes each,
  // so cutting plays no part here.
  for (const auto& c : cases) EXPECT_EQ(foreign_line(c.input, 1 << 16), c.expected) << c.name;
}

// A long line is read once: nothing in it makes the clearing search back and forth or
// nest without end (each of these runs a line of a few MiB).
TEST(ForeignLine, LongHostileLinesAreClearedInOnePass) {
  // 1,048,576 bytes: long enough that work growing with the square of the length would be plain
  // from the running time, although no time is checked.
  const std::size_t n = std::size_t{1} << 20;
  auto repeat = [](std::string_view piece, std::size_t times) {
    std::string out;
    // Reserving the full size avoids repeated reallocation while the large inputs are built.
    out.reserve(piece.size() * times);
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
  };
  struct Case {
    const char* name;
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"a cookie header of a MiB", "cookie: " + std::string(n, 'x'), "cookie: ***"},
      {"a token of a MiB", "token=" + repeat("aB3", n / 3) + " end", "token=*** end"},
      {"an opaque value of a MiB", "eyJ" + repeat("Xy7.", n / 4) + " end", "***. end"},
      {"objects that never close", repeat(R"({"a":)", n / 5), repeat(R"({"a":)", n / 5)},
      {"arrays nested past any depth", repeat("[", n / 2) + repeat("]", n / 2),
       repeat("[", n / 2) + repeat("]", n / 2)},
      {"schemes without hosts", repeat("x://", n / 4), repeat("x://", n / 4)},
      {"a quoted secret that never closes", "password: '" + std::string(n, 'x'), "password: '***"},
      {"a quote after a name that never closes", "token '" + std::string(n, 'x'), "token '" + std::string(n, 'x')},
      {"users without hosts", repeat("a:", n / 2), repeat("a:", n / 2)},
      {"form fields that never close", repeat("<input value=", n / 13), repeat("<input value=***", n / 13)},
      {"values after pairs", repeat(R"({"key":"auth","value":1} )", n / 24), repeat(R"({"key":"***","value":"***"} )", n / 24)},
  };
  // Masking can lengthen a line: "<input value=" grows from 13 to 16 bytes per piece. A limit of 4
  // * n leaves room for that, so nothing is cut.
  for (const auto& c : cases) EXPECT_EQ(foreign_line(c.input, 4 * n), c.expected) << c.name;
}

}  // namespace
}  // namespace vorlix::log
