// Pages calling commands and hearing events through window.__VORLIX_IPC__, and pages
// of other origins reaching nothing.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "harness.h"
#include "vorlix/json/json.h"
#include "vorlix/shell/app.h"
#include "vorlix/testsupport/fake_cloud.h"

namespace vorlix::shell {
namespace {

using json::Json;
using testing::context_with;
using testing::DisplayTest;
using ::testing::HasSubstr;
using testing::poll_until;
using testing::serve;

using BridgeTest = DisplayTest;

// Reports every outcome back through a "report" command, so the test reads what the
// page saw after the run.
constexpr char kAppPage[] = R"html(<!doctype html>
<html><body><script>
const ipc = window.__VORLIX_IPC__;
const report = (name, value) => ipc.invoke('report', { name, value });
const outcome = (promise) => promise.then((value) => ({ ok: true, value }), (value) => ({ ok: false, value }));
document.addEventListener('securitypolicyviolation', (e) => report('csp', e.violatedDirective));
(async () => {
  await report('resolved', await outcome(ipc.invoke('greet', { name: 'Ada' })));
  await report('rejected', await outcome(ipc.invoke('fail')));
  await report('unknown', await outcome(ipc.invoke('nope')));
  await report('no_args', await outcome(ipc.invoke('echo')));
  const data = await fetch('vorlix://localhost/data.json');
  await report('fetched', {
    status: data.status,
    type: data.headers.get('content-type'),
    tag: data.headers.get('x-vorlix-tag'),
    body: await data.json(),
  });
  await report('missing', (await fetch('vorlix://localhost/missing.js')).status);
  const frame = document.createElement('iframe');
  frame.onload = () => report('frame_has_ipc', frame.contentWindow.__VORLIX_IPC__ !== undefined);
  frame.src = 'vorlix://localhost/frame.html';
  document.body.appendChild(frame);
  const image = document.createElement('img');
  image.src = 'vorlix://localhost/pixel.png';
  document.body.appendChild(image);
  // Both listeners run in one turn; the second report follows the first's answer, so
  // a listener that was not removed would have reported before it.
  ipc.listen('tick', async (event) => {
    await report('event', event);
    await report('after_event', true);
  });
  const unlisten = ipc.listen('tick', () => report('unlistened_heard', true));
  unlisten();
  await report('listening', true);
})();
</script></body></html>)html";

// Loads kAppPage and lets it try the whole bridge: answers, rejections, fetches, a frame, a
// blocked image and events. The page sends each outcome through the "report" command, which fills
// `reports`, and the checks run once the loop has ended.
TEST_F(BridgeTest, PageCallsCommandsAndHearsEvents) {
  std::map<std::string, Json> reports;
  std::vector<std::string> commands;
  std::vector<std::thread> workers;
  bool window_given = true;

  // The policy on the index page forbids images, so the page's pixel.png raises a violation and
  // produces the "csp" report. The path missing.js has no entry, for the 404 case.
  auto assets = serve({
      {"/index.html", AssetResponse{.body = kAppPage, .headers = {{"Content-Security-Policy", "img-src 'none'"}}}},
      {"/frame.html", AssetResponse{.body = "<!doctype html><p>frame</p>"}},
      {"/data.json", AssetResponse{201, "application/json", R"({"rows":[1,2]})", {{"X-Vorlix-Tag", "t1"}}}},
  });
  Builder builder;
  builder
      .invoke_handler([&](App& app, Invoke& call) {
        // Recorded before the name is looked at, so unknown commands are listed as well.
        commands.push_back(call.command);
        // Stays false once a single call arrives without the main window.
        window_given = window_given && call.window && call.window->label() == "main";
        // The responder is captured by value, so it outlives this handler call; `call` is only a
        // reference and must not be used from the thread.
        if (call.command == "greet") {
          // Answered from another thread, as long-running command bodies do.
          workers.emplace_back([responder = call.responder, name = call.payload.value("name", "")] {
            responder->resolve("hello " + name);
          });
          return true;
        }
        if (call.command == "fail") {
          call.responder->reject("the account is locked");
          return true;
        }
        // Returns the payload unchanged, which shows that a call without arguments arrives as an
        // empty object and not as null.
        if (call.command == "echo") {
          call.responder->resolve(call.payload);
          return true;
        }
        if (call.command == "report") {
          const std::string name = call.payload.value("name", "");
          reports[name] = call.payload.value("value", Json());
          call.responder->resolve(nullptr);
          // The page sends "listening" after it has registered its listeners, so the event cannot
          // be emitted too early for them to hear it.
          if (name == "listening") (void)app.emit_all("tick", Json{{"n", 1}});
          return true;
        }
        // Returning false means the command was not handled; the page then sees the rejection
        // "Command nope not found".
        return false;
      })
      .setup([&](App& app) -> Status {
        net_.arm(app);
        // These three reports arrive independently: the event, the frame's load and the policy
        // violation have no fixed order. The run ends when all are in; the earlier reports are
        // awaited one by one by the page before it starts these.
        poll_until([&] {
          for (const char* name : {"after_event", "frame_has_ipc", "csp"}) {
            if (!reports.contains(name)) return false;
          }
          app.exit(0);
          return true;
        });
        return {};
      });
  const int code = builder.run(context_with({WindowConfig{.label = "main", .title = "Main"}}, assets), {"app"});
  // Joined before the first assertion, because ASSERT_EQ returns from the test on failure, and
  // destroying a thread that is still joinable would terminate the program.
  for (auto& worker : workers) worker.join();
  ASSERT_EQ(code, 0);

  // What the page must have seen, by report name. A rejection is data here too: the page's
  // outcome() turns it into an object with "ok" false.
  const std::pair<const char*, Json> expected[] = {
      {"resolved", Json{{"ok", true}, {"value", "hello Ada"}}},
      {"rejected", Json{{"ok", false}, {"value", "the account is locked"}}},
      {"unknown", Json{{"ok", false}, {"value", "Command nope not found"}}},
      {"no_args", Json{{"ok", true}, {"value", Json::object()}}},
      {"event", Json{{"event", "tick"}, {"payload", {{"n", 1}}}}},
      {"fetched", Json{{"status", 201}, {"type", "application/json"}, {"tag", "t1"}, {"body", {{"rows", {1, 2}}}}}},
      {"missing", 404},
      {"frame_has_ipc", false},
      {"csp", "img-src"},
  };
  for (const auto& [name, value] : expected) {
    // Checked first because operator[] would insert an empty value for a missing report and hide
    // that it never came.
    ASSERT_TRUE(reports.contains(name)) << name;
    EXPECT_EQ(reports[name], value) << name;
  }
  // The removed listener must stay silent. "after_event" is sent only once the first listener's
  // report is answered, so a report from the removed one would already be here.
  EXPECT_FALSE(reports.contains("unlistened_heard"));
  // The page awaits each call, so the first commands have a fixed order. Later ones overlap and
  // are not compared.
  EXPECT_EQ(std::vector(commands.begin(), commands.begin() + 4),
            (std::vector<std::string>{"greet", "report", "fail", "report"}));
  EXPECT_TRUE(window_given) << "every call names its window";
}

// Says what happened to its own server, the only place it can still talk to.
constexpr char kRemotePage[] = R"html(<!doctype html><script>
const ipc = typeof window.__VORLIX_IPC__;
const tell = (what, value) => fetch('/outcome?' + new URLSearchParams({ what, value: String(value), ipc }));
window.webkit.messageHandlers.vorlix.postMessage({ cmd: 'greet', args: {} })
  .then((value) => tell('resolved', value), (error) => tell('rejected', error));
</script>)html";

// Reads the parameters that kRemotePage puts into its request:
// "/outcome?what=resolved&ipc=undefined" gives two entries. A target without a question mark, or
// with a query that does not parse, gives an empty map.
std::map<std::string, std::string> query_of(const std::string& target) {
  std::map<std::string, std::string> out;
  const auto mark = target.find('?');
  if (mark == std::string::npos) return out;
  const std::string query = target.substr(mark + 1);
  // The form flag turns "+" back into a space, which is how URLSearchParams writes spaces in the
  // refusal text.
  GHashTable* params = g_uri_parse_params(query.c_str(), -1, "&", G_URI_PARAMS_WWW_FORM, nullptr);
  if (params == nullptr) return out;
  GHashTableIter it;
  gpointer key, value;
  g_hash_table_iter_init(&it, params);
  while (g_hash_table_iter_next(&it, &key, &value)) out[static_cast<char*>(key)] = static_cast<char*>(value);
  // The table owns its keys and values, so it is released only after they have been copied into
  // strings.
  g_hash_table_unref(params);
  return out;
}

// Sends the main window to a page on another origin, which posts a command straight to the native
// message handler. The page reports the result to its own server, and the test reads it from the
// requests recorded there.
TEST_F(BridgeTest, RemotePageReachesNoCommand) {
  testsupport::FakeCloud cloud;
  cloud.on("GET", "/page", testsupport::Reply{200, kRemotePage, {{"content-type", "text/html"}}});
  cloud.on("GET", "/outcome", testsupport::Reply{200, "{}"});
  std::vector<std::string> commands;
  std::string url_there;
  Status emitted;

  Builder builder;
  // Accepts every command, so nothing here hides a call that gets through: it would be recorded
  // and answered with "hello".
  builder.invoke_handler([&](App&, Invoke& call) {
    commands.push_back(call.command);
    call.responder->resolve("hello");
    return true;
  });
  builder.setup([&](App& app) -> Status {
    net_.arm(app);
    auto window = app.get_window("main");
    // A failed navigation is returned from setup, which ends the run with an error instead of
    // leaving the poll waiting for a page that never loads.
    if (auto went = window->navigate(cloud.base() + "/page"); !went) return went;
    // `window` is captured by value because it is local to setup, which returns before the poll is
    // done. The other captures refer to objects that live until the run is over.
    poll_until([&app, &cloud, &url_there, &emitted, window] {
      // The page's request shows that its call has been answered, so the address and the emit are
      // tried while the remote page is loaded.
      if (cloud.requests_to("/outcome").empty()) return false;
      url_there = window->url();
      emitted = window->emit("tick", Json{{"n", 1}});
      app.exit(0);
      return true;
    });
    return {};
  });
  auto assets = serve({{"/index.html", AssetResponse{.body = "<!doctype html><p>app</p>"}}});
  ASSERT_EQ(builder.run(context_with({WindowConfig{.label = "main"}}, assets), {"app"}), 0);

  // The message is evaluated only when the check fails, so front() is not called on an empty list.
  EXPECT_TRUE(commands.empty()) << "a remote page reached command " << commands.front();
  const auto outcomes = cloud.requests_to("/outcome");
  ASSERT_EQ(outcomes.size(), 1u);
  auto outcome = query_of(outcomes[0].target);
  EXPECT_EQ(outcome["ipc"], "undefined") << "the bridge script is for app pages only";
  // The refusal arrives as a resolved promise, because it is the handler's ordinary reply; the
  // "ok" field in the value says that the call was turned down.
  EXPECT_EQ(outcome["what"], "resolved") << outcome["value"];
  // Text that is not JSON becomes null here and fails the comparison, so no separate parse check
  // is needed.
  EXPECT_EQ(json::parse(outcome["value"]).value_or(Json()),
            (Json{{"ok", false}, {"value", "ipc refused: origin not allowed"}}));
  EXPECT_EQ(url_there, cloud.base() + "/page");
  EXPECT_TRUE(emitted.has_value()) << "emitting to a remote page is a quiet no-op";
}

}  // namespace
}  // namespace vorlix::shell
