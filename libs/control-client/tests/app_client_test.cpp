// The control endpoint files and the client that posts to a running program's
// control server, against a scripted loopback server.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "harness.h"
#include "vorlix/control_client/app_client.h"
#include "vorlix/control_client/daemon.h"
#include "vorlix/process/command.h"
#include "vorlix/testsupport/fake_cloud.h"
#include "vorlix/testsupport/refusing_port.h"
#include "vorlix/testsupport/temp_home.h"

namespace vorlix::control_client {
namespace {

// The vocabulary the commands here are dispatched through.
using namespace command_registry;
namespace fs = std::filesystem;
using json::Json;
using testsupport::Recorded;
using testsupport::Reply;

// The mask drops the file type and keeps permission and special bits. A failed stat is recorded as
// a test failure but does not stop the test.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The inode number tells a file rewritten in place from one that was removed and created again
// under the same name.
ino_t inode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_ino;
}

// Writes without the daemon code, so a test can plant any content; an existing file is truncated
// and keeps its mode.
void put(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

std::string contents(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(EndpointFiles, PortTextIsReadAsTheClientsExpect) {
  struct Case {
    const char* text;
    std::optional<std::uint16_t> port;
  };
  // An empty port means the text must be refused. 65535 is the largest value accepted and 65536
  // the first beyond 16 bits; a single leading plus and leading zeros are allowed, so "007" is 7.
  const Case cases[] = {
      {"7788", 7788},         {"7788\n", 7788},    {"  7788 \r\n", 7788}, {"+80", 80},
      {"0", std::nullopt},    {"65535", 65535},    {"007", 7},            {"\u00a07788\u3000\u2029", 7788},
      {"65536", std::nullopt}, {"-1", std::nullopt}, {"1 2", std::nullopt}, {"", std::nullopt},
      {"+", std::nullopt},    {"-", std::nullopt}, {"++1", std::nullopt}, {"0x10", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  testsupport::TempDir dir;
  for (const auto& c : cases) {
    put(dir / "seller-app.port", c.text);
    // The token is padded in every round, so each accepted port also shows that white space around
    // the token is dropped.
    put(dir / "seller-app.token", " tok\n");
    auto read = daemon::read_endpoint_from(dir.path(), "seller");
    if (c.port) {
      ASSERT_TRUE(read) << "'" << c.text << "': " << read.error().message;
      EXPECT_EQ(read->port, *c.port) << c.text;
      EXPECT_EQ(read->token, "tok");
    } else {
      ASSERT_FALSE(read) << c.text;
      // Out of range, signed or not a number at all: the reader gives one message for every
      // refused port text.
      EXPECT_EQ(read.error().message, "seller-app.port 非数字") << c.text;
      EXPECT_EQ(read.error().kind, Errc::invalid) << c.text;
    }
  }
}

TEST(EndpointFiles, UnreadableFilesNameTheFileAndTheSystemsReason) {
  testsupport::TempDir dir;
  // The steps of this test follow the reader's order, port before token, and each one supplies
  // what the step before lacked.
  auto missing = daemon::read_endpoint_from(dir.path(), "seller");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message.starts_with("读 seller-app.port 失败: No such file or directory"))
      << missing.error().message;
  EXPECT_EQ(missing.error().kind, Errc::not_found) << "no program published its endpoint";

  // The byte 0xFF never occurs in UTF-8, so the file is read but fails the text check. The error
  // has the same wording as a failed read, but its kind is invalid instead of not_found.
  put(dir / "seller-app.port", "\xff\xfe");
  auto not_text = daemon::read_endpoint_from(dir.path(), "seller");
  ASSERT_FALSE(not_text);
  EXPECT_TRUE(not_text.error().message.starts_with("读 seller-app.port 失败: ")) << not_text.error().message;
  EXPECT_EQ(not_text.error().kind, Errc::invalid);

  // With a readable port the failure moves on to the token file, and the message names that one.
  put(dir / "seller-app.port", "9");
  auto no_token = daemon::read_endpoint_from(dir.path(), "seller");
  ASSERT_FALSE(no_token);
  EXPECT_TRUE(no_token.error().message.starts_with("读 seller-app.token 失败: No such file or directory"))
      << no_token.error().message;
  EXPECT_EQ(no_token.error().kind, Errc::not_found);

  put(dir / "seller-app.token", "");
  auto empty = daemon::read_endpoint_from(dir.path(), "seller");
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_EQ(empty->token, "");
}

TEST(EndpointFiles, AreWrittenPrivateFromTheStart) {
  testsupport::TempDir root;
  // Two levels are missing, so the test also covers a parent made on the way. Under the umask 022
  // default modes would come out as 0755 and 0644; 0700 and 0600 therefore show that the modes are
  // asked for explicitly.
  const fs::path dir = root / "a" / "runtime";
  ::umask(022);
  ASSERT_TRUE(daemon::write_endpoint_to(dir, "seller", 4242, "secret"));
  EXPECT_EQ(mode_of(root / "a"), 0700u);
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(dir / "seller-app.port"), 0600u);
  EXPECT_EQ(mode_of(dir / "seller-app.token"), 0600u);
  EXPECT_EQ(contents(dir / "seller-app.port"), "4242");
  EXPECT_EQ(contents(dir / "seller-app.token"), "secret");
  EXPECT_EQ(mode_of(dir / "seller-app.pid"), 0600u);
  // The pid written is that of the calling process, here the test itself. The client later
  // compares it with the process that holds the port.
  EXPECT_EQ(contents(dir / "seller-app.pid"), std::to_string(::getpid()));
  auto read = daemon::read_endpoint_from(dir, "seller");
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->port, 4242);
  EXPECT_EQ(read->token, "secret");
  EXPECT_EQ(daemon::read_endpoint_pid_from(dir, "seller"), ::getpid());

  // A private file of this user is rewritten in place.
  const auto kept = inode_of(dir / "seller-app.token");
  // "again" is one character shorter than "secret", so rewriting the same inode without truncation
  // would leave "againt".
  ASSERT_TRUE(daemon::write_endpoint_to(dir, "seller", 1, "again"));
  EXPECT_EQ(inode_of(dir / "seller-app.token"), kept);
  EXPECT_EQ(contents(dir / "seller-app.token"), "again");
}

TEST(EndpointFiles, WeakerModesAreRepairedAndOthersDirectoriesRefused) {
  testsupport::TempDir root;
  const fs::path dir = root / "runtime";
  // Directory and token file both start out too open, with modes set by chmod so that the umask
  // has no say in them.
  fs::create_directory(dir);
  ::chmod(dir.c_str(), 0755);
  put(dir / "seller-app.token", "old");
  ::chmod((dir / "seller-app.token").c_str(), 0644);
  // Someone who could read the file opened it while it was readable.
  const int opened_before = ::open((dir / "seller-app.token").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(opened_before, 0);

  // The two are repaired differently: the directory keeps its identity and gets a new mode, while
  // the token file (0644 & 077 is 044) is unlinked and created anew. A chmod on the file would not
  // take back descriptors that are already open.
  ASSERT_TRUE(daemon::write_endpoint_to(dir, "seller", 80, "new"));
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(dir / "seller-app.token"), 0600u);
  EXPECT_EQ(contents(dir / "seller-app.token"), "new");
  // What they hold is the old file, never the new token.
  char seen[16] = {};
  // The descriptor keeps the unlinked inode alive, so reading from offset 0 shows what an earlier
  // reader can still see.
  const auto n = ::pread(opened_before, seen, sizeof seen, 0);
  ::close(opened_before);
  EXPECT_EQ(std::string(seen, n > 0 ? static_cast<std::size_t>(n) : 0), "old");

  // A link in place of a file is replaced, never followed.
  put(root / "elsewhere", "untouched");
  // The write above left a regular port file here, which has to go before a link can take its
  // name.
  fs::remove(dir / "seller-app.port");
  fs::create_symlink(root / "elsewhere", dir / "seller-app.port");
  ASSERT_TRUE(daemon::write_endpoint_to(dir, "seller", 81, "new"));
  EXPECT_EQ(contents(root / "elsewhere"), "untouched");
  EXPECT_EQ(contents(dir / "seller-app.port"), "81");

  // Everything above has already been checked when a user without root stops here; only the case
  // of the foreign directory is left out.
  if (::geteuid() != 0) GTEST_SKIP() << "handing a directory to another user needs root";
  const fs::path foreign = root / "foreign";
  fs::create_directory(foreign);
  // Any owner other than the test's own user would do. With mode 0777 the directory is open to
  // writing, so the refusal comes from the ownership check and not from a lack of permission.
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  ::chmod(foreign.c_str(), 0777);
  auto refused = daemon::write_endpoint_to(foreign, "seller", 80, "secret");
  ASSERT_FALSE(refused);
  // The directory is judged before any file is opened, so a refusal leaves nothing behind.
  EXPECT_FALSE(fs::exists(foreign / "seller-app.port"));
  EXPECT_FALSE(fs::exists(foreign / "seller-app.token"));
}

TEST(EndpointFiles, AFailureStopsAtTheFileThatFailed) {
  testsupport::TempDir root;
  // A plain file stands where a parent directory is needed: mkdir on it gives EEXIST and is passed
  // over, and the mkdir below it then fails.
  put(root / "file", "x");
  EXPECT_FALSE(daemon::write_endpoint_to(root / "file" / "runtime", "seller", 80, "t"));

  const fs::path dir = root / "runtime";
  ASSERT_TRUE(daemon::write_endpoint_to(dir, "seller", 80, "kept"));
  fs::remove(dir / "seller-app.port");
  // A directory in place of the port file is not reusable and cannot be unlinked, so the write
  // ends there. The token comes after the port in the write order and must still be "kept".
  fs::create_directory(dir / "seller-app.port");
  put(dir / "seller-app.port" / "inside", "x");
  EXPECT_FALSE(daemon::write_endpoint_to(dir, "seller", 81, "changed"));
  EXPECT_EQ(contents(dir / "seller-app.token"), "kept");
}

// A scripted control server behind endpoint files of its own.
struct ScriptedApp {
  // The server is declared first and is running by the time the constructor body asks for its
  // port.
  testsupport::FakeCloud server;
  testsupport::TempDir dir;
  app_client::Options options;

  // Writing the files also records this test's pid. The server listens in the same process, so the
  // client's proof of who holds the port succeeds unless a test changes the files.
  explicit ScriptedApp(std::string token = "t0k") {
    EXPECT_TRUE(daemon::write_endpoint_to(dir.path(), "seller", static_cast<std::uint16_t>(server.port()), token));
    options.endpoint_dir = dir.path();
  }
  // The options are read at each call, so a test can change them, such as the time limit, after
  // construction. The coroutine is run to its end before this returns.
  CommandResult post(Json body, std::string app = "seller") {
    return testsupport::block_on(app_client::post(testsupport::run_time(), std::move(app), std::move(body), options));
  }
};

TEST(AppClient, PostsTheRequestWithTheEndpointsToken) {
  ScriptedApp app;
  app.server.on("POST", "/control", Reply::json(200, R"({"ok":true})"));
  // The argument "z" is given before "b" on purpose, to tell sorted members from members kept in
  // order.
  auto reply = testsupport::block_on(app_client::call(testsupport::run_time(), "seller", "invoke", "launch",
                                                      Json{{"account_id", "a1"}, {"z", 1}, {"b", 2}}, app.options));
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, Json({{"ok", true}}));
  auto sent = app.server.requests_to("/control");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].headers["content-type"], "application/json");
  EXPECT_EQ(sent[0].headers["host"], "127.0.0.1:" + std::to_string(app.server.port()));
  // Top-level members are sorted by bytes, which puts the added token after target, while the
  // members of args keep the order they were given in, z before b.
  EXPECT_EQ(sent[0].body, R"({"args":{"account_id":"a1","z":1,"b":2},"kind":"invoke","target":"launch","token":"t0k"})");

  // A token the caller put in is replaced; a body that is not an object goes as it is.
  ASSERT_TRUE(app.post(Json{{"token", "forged"}, {"kind", "api"}}));
  // The server keeps all requests it has seen, so index 1 is the second post of this test and
  // index 2 the third.
  EXPECT_EQ(app.server.requests_to("/control")[1].body, R"({"kind":"api","token":"t0k"})");
  ASSERT_TRUE(app.post(Json::array({"x", "invoke"})));
  EXPECT_EQ(app.server.requests_to("/control")[2].body, R"(["x","invoke"])");
}

// The cloud call through the app is one record, written the same for every caller
// (the command-line program's `api`, the playwright runner's account lookup).
TEST(AppClient, ACloudCallGoesAsOneRecord) {
  ScriptedApp app;
  app.server.on("POST", "/control", Reply::json(200, R"({"ok":true})"));
  struct Case {
    std::string_view name;
    Json request;
    std::string_view sent;
  };
  // api_request gives no token; post adds it to the sent text. A null body stays as a member
  // instead of being dropped, and the members n and a inside a body keep their order although the
  // outer ones are sorted.
  const Case cases[] = {
      {"a read without a body", app_client::api_request("GET", "seller/shops/a1", nullptr),
       R"({"body":null,"kind":"api","method":"GET","path":"seller/shops/a1","token":"t0k"})"},
      {"a write with one", app_client::api_request("POST", "/seller/notes", Json{{"n", 1}, {"a", 2}}),
       R"({"body":{"n":1,"a":2},"kind":"api","method":"POST","path":"/seller/notes","token":"t0k"})"},
      {"empty method and path go as given", app_client::api_request("", "", Json::array()),
       R"({"body":[],"kind":"api","method":"","path":"","token":"t0k"})"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(app.post(c.request)) << c.name;
    // Requests pile up over the rounds, so the last one belongs to this case.
    EXPECT_EQ(app.server.requests_to("/control").back().body, c.sent) << c.name;
  }
}

TEST(AppClient, RepliesBecomeValuesOrTexts) {
  struct Case {
    const char* name;
    Reply reply;
    // No value means that the call must fail, and then error and kind describe the expected
    // refusal.
    std::optional<Json> value;
    std::string error;
    // The default is what the client falls back to when the reply names no kind, an unknown one,
    // or one that is not a string.
    command_registry::CommandErrc kind = command_registry::CommandErrc::app_refused;
  };
  // Any 2xx is a success, and text that is not JSON is wrapped under "raw". In the 401 case the
  // app's own "bad token" is replaced by a fixed sentence while its kind is kept; an unknown kind
  // loses only the kind, and the sentence "x" still comes through.
  const Case cases[] = {
      {"JSON", Reply::json(200, R"({"accountId":"a1"})"), Json{{"accountId", "a1"}}, ""},
      {"plain text", Reply{200, "ok", {{"Content-Type", "text/plain"}}}, Json{{"raw", "ok"}}, ""},
      {"another 2xx", Reply::json(204, ""), Json{{"raw", ""}}, ""},
      // A person reads the app's own sentence, never the HTTP exchange around it.
      {"wrong token", Reply::json(401, R"({"error":"bad token","kind":"refused"})"), std::nullopt,
       "seller 桌面端不认这次请求的令牌:端点文件可能属于它上一次启动,请重启 seller 桌面端后重试",
       command_registry::CommandErrc::refused},
      {"handler error", Reply::json(400, R"({"error":"缺 account_id"})"), std::nullopt, "缺 account_id"},
      // The kind beside the text is the error's kind.
      {"handler error of a kind", Reply::json(400, R"({"error":"没有运行","kind":"not_running"})"), std::nullopt,
       "没有运行", command_registry::CommandErrc::not_running},
      {"bad arguments", Reply::json(400, R"({"error":"缺 account_id","kind":"bad_args"})"), std::nullopt,
       "缺 account_id", command_registry::CommandErrc::bad_args},
      {"a kind this client does not know", Reply::json(400, R"({"error":"x","kind":"later_kind"})"), std::nullopt, "x"},
      {"a kind that is no name", Reply::json(400, R"({"error":"x","kind":7})"), std::nullopt, "x"},
      {"an empty sentence", Reply::json(400, R"({"error":""})"), std::nullopt,
       "seller 桌面端没有完成这次请求(状态码 400):请查看 seller 桌面端的日志"},
      {"empty 500", Reply::json(500, ""), std::nullopt, "seller 桌面端没有完成这次请求(状态码 500):请查看 seller 桌面端的日志"},
      {"rejection text", Reply{415, "Expected request with `Content-Type: application/json`", {{"Content-Type", "text/plain"}}},
       std::nullopt, "seller 桌面端没有完成这次请求(状态码 415):请查看 seller 桌面端的日志"},
  };
  ScriptedApp app;
  for (const auto& c : cases) {
    // The route is set again in every round, so that one server answers each case with its own
    // reply.
    app.server.on("POST", "/control", c.reply);
    auto reply = app.post(Json{{"kind", "invoke"}});
    if (c.value) {
      ASSERT_TRUE(reply) << c.name << ": " << reply.error();
      EXPECT_EQ(*reply, *c.value) << c.name;
    } else {
      ASSERT_FALSE(reply) << c.name;
      // Refused by the app, with its status: told apart from an app that is not there.
      EXPECT_EQ(reply.error(), (command_registry::CommandError{c.kind, c.error, static_cast<std::uint16_t>(c.reply.status)}))
          << c.name;
    }
  }
}

// A cloud refusal the app relays carries the cloud's status, so a caller can tell a
// missing record (404) from the cloud failing; any other refusal keeps the app's.
TEST(AppClient, ARelayedCloudRefusalCarriesTheCloudsStatus) {
  ScriptedApp app;
  // Only the first row meets all conditions: kind "cloud" and an unsigned number as status, giving
  // 404. A missing status, the string "404" or another kind leaves the 400 of the HTTP reply.
  const std::vector<std::tuple<std::string, command_registry::CommandErrc, std::uint16_t>> cases = {
      {R"({"error":"无此店铺","kind":"cloud","status":404})", command_registry::CommandErrc::cloud, 404},
      {R"({"error":"无此店铺","kind":"cloud"})", command_registry::CommandErrc::cloud, 400},
      {R"({"error":"无此店铺","kind":"cloud","status":"404"})", command_registry::CommandErrc::cloud, 400},
      {R"({"error":"无此店铺","kind":"not_found","status":404})", command_registry::CommandErrc::not_found, 400},
  };
  for (const auto& [body, kind, status] : cases) {
    // The HTTP status is 400 in every round, so a 404 in the error can only come from the reply's
    // body.
    app.server.on("POST", "/control", Reply::json(400, body));
    auto reply = app.post(Json{{"kind", "api"}});
    ASSERT_FALSE(reply) << body;
    EXPECT_EQ(reply.error(), (command_registry::CommandError{kind, "无此店铺", status})) << body;
  }
}

TEST(AppClient, NamesWhatIsMissing) {
  ScriptedApp app;
  auto no_app = app.post(Json::object(), "");
  ASSERT_FALSE(no_app);
  EXPECT_EQ(no_app.error().message, "app 上下文缺失(应形如 `vorlix <app> <ns> <verb>`)");

  // The fixture wrote files for seller only, so buyer passes the name check and fails at its port
  // file, the first one read.
  auto no_files = app.post(Json::object(), "buyer");
  ASSERT_FALSE(no_files);
  EXPECT_TRUE(no_files.error().message.starts_with("未找到 buyer 控制 daemon(读 buyer-app.port 失败: No such file or directory"))
      << no_files.error();
  EXPECT_TRUE(no_files.error().message.ends_with(")—— 请先启动 buyer 桌面端")) << no_files.error();

  // Only the port text is spoiled; token and pid stay valid. The reader's own error is of kind
  // invalid, but the client reports any unusable endpoint file as app_unreachable.
  put(app.dir / "seller-app.port", "x");
  auto bad_port = app.post(Json::object());
  ASSERT_FALSE(bad_port);
  EXPECT_EQ(bad_port.error().kind, command_registry::CommandErrc::app_unreachable);
  EXPECT_EQ(bad_port.error().message, "未找到 seller 控制 daemon(seller-app.port 非数字)—— 请先启动 seller 桌面端");
}

// The app word becomes part of the endpoint files' names: only the programs' own names
// are looked up, so no word reaches files elsewhere and the port they name.
TEST(AppClient, OnlyTheProgramsAppNamesAreLookedUp) {
  ScriptedApp app;
  app.server.on("POST", "/control", Reply::json(200, R"({"ok":true})"));
  // Endpoint files planted outside the endpoint directory, as a path in the app word reaches them.
  ASSERT_TRUE(daemon::write_endpoint_to(app.dir / "x", "seller", static_cast<std::uint16_t>(app.server.port()), "t0k"));
  // With x in place, "x/../seller" would lead back to the real seller files, so nothing but the
  // name check stops it. "Seller" and "seller " show that neither case nor a trailing space is
  // forgiven.
  for (const std::string word : {"../x/seller", "x/../seller", "/tmp/seller", "Seller", "seller ", "other", "."}) {
    auto reply = app.post(Json::object(), word);
    ASSERT_FALSE(reply) << word;
    EXPECT_EQ(reply.error().message, "不认识的 app \"" + word + "\": 只能是 seller 或 buyer(应形如 `vorlix seller <ns> <verb>`)");
    // The reader is also asked directly, since it must refuse the word by itself and not rely on
    // the client's check before it.
    const auto read = daemon::read_endpoint_from(app.dir.path(), word);
    ASSERT_FALSE(read) << word;
    EXPECT_EQ(read.error().kind, Errc::invalid) << word;
  }
  EXPECT_TRUE(app.server.requests().empty());
  // The plain name still gets through to the same server, so the refusals above were not due to an
  // endpoint that did not work.
  ASSERT_TRUE(app.post(Json::object(), "seller"));
}

// Endpoint files outlive their program: whoever listens on the port they name later
// must not receive the token. The port must be held by the process the files name.
TEST(AppClient, TheTokenGoesOnlyToThePortOfTheProgramThatWroteTheFiles) {
  auto ended = process::command("/bin/true").spawn();
  ASSERT_TRUE(ended) << ended.error().message;
  const pid_t gone = ended->pid();
  // Waiting makes sure the process has ended and is reaped before its pid is used as that of an
  // exited program.
  ASSERT_TRUE(ended->wait());
  // This process has to stay alive through the whole loop, which is why it sleeps far longer than
  // the cases take; it is killed and reaped afterwards.
  auto sleeping = process::command("/bin/sleep").arg("60").spawn();
  ASSERT_TRUE(sleeping) << sleeping.error().message;
  struct Case {
    std::string name;
    std::optional<std::string> pid_text;  // none: no pid file
  };
  // The first two rows give a readable pid that does not hold the port. The last two give no pid
  // at all ("12ab" fails at the letter a), which takes another branch with a message of its own.
  const std::vector<Case> cases = {
      {"the program has exited", std::to_string(gone)},
      {"a live process that does not hold the port", std::to_string(sleeping->pid())},
      {"no pid file", std::nullopt},
      {"pid file not a number", "12ab"},
  };
  // This test's own server stands for the process that took the port.
  ScriptedApp taken("secret-token");
  taken.server.on("POST", "/control", Reply::json(200, R"({"ok":true})"));
  for (const auto& c : cases) {
    if (c.pid_text) {
      put(daemon::pid_file(taken.dir.path(), "seller"), *c.pid_text);
    } else {
      fs::remove(daemon::pid_file(taken.dir.path(), "seller"));
    }
    auto reply = taken.post(Json{{"kind", "invoke"}});
    ASSERT_FALSE(reply) << c.name;
    EXPECT_TRUE(reply.error().message.starts_with("未找到 seller 控制 daemon(")) << c.name << ": " << reply.error();
    // Both branches say that the token was not sent; the empty request list after the loop proves
    // it.
    EXPECT_NE(reply.error().message.find("令牌未发送"), std::string::npos) << c.name << ": " << reply.error();
    EXPECT_TRUE(reply.error().message.ends_with(")—— 请先启动 seller 桌面端")) << c.name << ": " << reply.error();
  }
  EXPECT_TRUE(taken.server.requests().empty());
  (void)sleeping->kill(SIGKILL);
  (void)sleeping->wait();

  // The process that wrote the files holds the port: the request goes.
  ASSERT_TRUE(daemon::write_endpoint_to(taken.dir.path(), "seller", static_cast<std::uint16_t>(taken.server.port()),
                                        "secret-token"));
  // The last round left "12ab" as the pid, so it was the rewrite just above that made the endpoint
  // usable again. A count of one also shows that no earlier call arrived late.
  auto reply = taken.post(Json{{"kind", "invoke"}});
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(taken.server.requests_to("/control").size(), 1u);
}

TEST(AppClient, AGoneOrWedgedProgramEndsTheCall) {
  // Files left behind by a program that has exited: the port refuses.
  {
    // Nothing listens on this port, which the client finds out before it connects. The pid in the
    // files is that of the living test process, but without a listener that does not help.
    testsupport::RefusingPort gone;
    testsupport::TempDir dir;
    ASSERT_TRUE(daemon::write_endpoint_to(dir.path(), "seller", static_cast<std::uint16_t>(gone.port()), "t"));
    app_client::Options options;
    options.endpoint_dir = dir.path();
    auto reply = testsupport::block_on(app_client::post(testsupport::run_time(), "seller", Json::object(), options));
    ASSERT_FALSE(reply);
    // The address is part of this message, unlike the one for files that cannot be used, so the
    // two situations can be told apart.
    const std::string prefix = "连 seller daemon 失败(http://127.0.0.1:" + std::to_string(gone.port()) + "/control): ";
    EXPECT_EQ(reply.error().kind, command_registry::CommandErrc::app_unreachable) << reply.error();
    EXPECT_TRUE(reply.error().message.starts_with(prefix)) << reply.error();
    EXPECT_TRUE(reply.error().message.ends_with(" —— 请确认 seller 桌面端在运行")) << reply.error();
  }
  // A program that never answers: the call's own limit ends it.
  ScriptedApp app;
  Reply hang;
  hang.hang = true;
  app.server.on("POST", "/control", hang);
  // The port is held by the right process, so the request is really sent and only this limit ends
  // the wait. As no reply has begun by then, the call ends as a failed connection and not as a
  // refusal by the app.
  app.options.time_limit = std::chrono::milliseconds(300);
  auto reply = app.post(Json::object());
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().message.starts_with("连 seller daemon 失败(")) << reply.error();
}


TEST(AppClient, NeverSendsTheTokenThroughAProxy) {
  testsupport::FakeCloud proxy;
  // The proxy answers every POST with success, so a request that took this way would show up as a
  // wrong value and not merely as an error.
  proxy.on_prefix("POST", "", [](const Recorded&) { return Reply::json(200, R"({"via":"proxy"})"); });
  const std::string via = proxy.base();
  testing::ScopedEnv http_proxy("http_proxy", via.c_str());
  testing::ScopedEnv upper("HTTP_PROXY", via.c_str());
  testing::ScopedEnv all("ALL_PROXY", via.c_str());
  // No exception list is given, so a direct connection cannot be explained by the environment
  // leaving out loopback addresses.
  testing::ScopedEnv no_proxy("NO_PROXY", nullptr);
  ScriptedApp app;
  app.server.on("POST", "/control", Reply::json(200, R"({"direct":true})"));
  auto reply = app.post(Json::object());
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, Json({{"direct", true}}));
  // The value shows that the real server answered; the empty list shows that the proxy was not
  // even tried.
  EXPECT_TRUE(proxy.requests().empty());
}

TEST(AppClient, IsTheRegistrysAppEngine) {
  ScriptedApp app;
  app.server.on("POST", "/control", Reply::json(200, R"({"ok":true})"));
  auto engines = testing::test_engines();
  // Only the app engine is replaced, so the command runs through the registry as usual and reaches
  // the scripted server by way of app_call, which holds its own copy of the options.
  engines.app = app_client::app_call(engines.rt, app.options);
  CommandCtx ctx;
  // The app word comes from the context, not from the command's arguments, and selects the
  // endpoint files.
  ctx.app = "seller";
  auto reply = testing::run(Registry::builtin(), "lifecycle.close", Json{{"account_id", "a9"}}, ctx, engines);
  ASSERT_TRUE(reply) << reply.error();
  auto sent = app.server.requests_to("/control");
  ASSERT_EQ(sent.size(), 1u);
  // The registry's "lifecycle.close" arrives as an invoke of the target "close", with the
  // arguments passed on unchanged and the token added by post.
  EXPECT_EQ(sent[0].body, R"({"args":{"account_id":"a9"},"kind":"invoke","target":"close","token":"t0k"})");
}

}  // namespace
}  // namespace vorlix::control_client
