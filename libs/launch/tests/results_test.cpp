/*
 * Compares the compact JSON written by the launch result types, mostly as whole strings, so that a
 * moved, renamed or dropped key fails the test. Objects are filled in, turned into JSON by to_json
 * and dumped. Optional fields left unset must appear as null, empty lists as [], and unsigned
 * integers must keep their full range.
 */
#include "vorlix/launch/results.h"

#include <gtest/gtest.h>

namespace vorlix::launch {
namespace {

// Key order matters to readers of the compact text, so the texts are compared whole.
TEST(ResultWriters, KeysInOrderAndNoneAsNull) {
  LaunchResult launch;
  launch.pid = 4242;
  launch.user_data_dir = "/p";
  launch.browser_path = kLauncherResolved;
  launch.session_id = "s1";
  launch.local_server_port = 40001;
  launch.local_server_token = "tok";
  // The warning and the extension list are unset, so they come out as null and [] instead of being
  // left out. One expected piece uses the delimiter j because the browser path ends in a bracket
  // followed by a quote, which would close a plain raw string early.
  EXPECT_EQ(json::dump_compact(launch.to_json()),
            R"({"syncWarning":null,"extensionResults":[],"pid":4242,"userDataDir":"/p",)"
            R"j("browserPath":"(launcher-resolved)","sessionId":"s1","localServerPort":40001,"localServerToken":"tok"})j");

  launch.sync_warning = "浏览器已打开，云同步暂停；本地会话已保留，可继续使用";
  launch.extension_results = {{"e1", std::nullopt, "/x/e1", "installed", std::nullopt},
                              {"e2", "abcdefghijklmnopabcdefghijklmnop", std::nullopt, "failed", "下载失败"}};
  EXPECT_EQ(json::dump_compact(launch.to_json()),
            R"({"syncWarning":"浏览器已打开，云同步暂停；本地会话已保留，可继续使用","extensionResults":[)"
            R"({"extensionId":"e1","chromiumExtensionId":null,"localPath":"/x/e1","action":"installed","error":null},)"
            R"({"extensionId":"e2","chromiumExtensionId":"abcdefghijklmnopabcdefghijklmnop","localPath":null,)"
            R"j("action":"failed","error":"下载失败"}],"pid":4242,"userDataDir":"/p","browserPath":"(launcher-resolved)",)j"
            R"("sessionId":"s1","localServerPort":40001,"localServerToken":"tok"})");

  BrowserInstanceInfo instance;
  instance.account_id = "a1";
  instance.cdp_port = 9222;
  instance.cdp_url = "ws://127.0.0.1:9222/devtools/browser/x";
  instance.user_data_dir = "/p";
  instance.started_at = 1700000000;
  // status and launchedBy were not set above, so the text shows their defaults.
  EXPECT_EQ(json::dump_compact(instance.to_json()),
            R"({"accountId":"a1","profileId":null,"pid":null,"cdpPort":9222,)"
            R"("cdpUrl":"ws://127.0.0.1:9222/devtools/browser/x","userDataDir":"/p","startedAt":1700000000,)"
            R"("status":"ready","launchedBy":"desktop"})");
  instance.profile_id = "p1";
  // The largest 32-bit unsigned value: a signed 32-bit step on the way would turn it into -1.
  instance.pid = 4294967295u;
  instance.launched_by = "cli";
  auto written = instance.to_json();
  EXPECT_EQ(written["profileId"], "p1");
  EXPECT_EQ(written["pid"], 4294967295u);
  EXPECT_EQ(written["launchedBy"], "cli");

  TaskResult failed{"a1", "t1", false, "启动失败", 1234, "浏览器未运行", {"line 1", "line 2"}};
  TaskResult passed{"a2", "t2", true, "完成", 18446744073709551615u, std::nullopt, {}};
  EXPECT_EQ(json::dump_compact(passed.to_json()),
            R"({"accountId":"a2","taskId":"t2","success":true,"summary":"完成","durationMs":18446744073709551615,)"
            R"("errorMessage":null,"logs":[]})");

  // In this sample completed is 2 because it counts both finished tasks, the failed one too; a3 is
  // the third of the total.
  BatchProgress progress{3, 2, 1, {"a3"}, {failed, passed}};
  EXPECT_EQ(json::dump_compact(progress.to_json()),
            R"({"total":3,"completed":2,"failed":1,"running":["a3"],"results":[)"
            R"({"accountId":"a1","taskId":"t1","success":false,"summary":"启动失败","durationMs":1234,)"
            R"("errorMessage":"浏览器未运行","logs":["line 1","line 2"]},)"
            R"({"accountId":"a2","taskId":"t2","success":true,"summary":"完成","durationMs":18446744073709551615,)"
            R"("errorMessage":null,"logs":[]}]})");
}

}  // namespace
}  // namespace vorlix::launch
