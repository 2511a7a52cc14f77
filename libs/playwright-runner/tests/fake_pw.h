#pragma once
// A recording stand-in for the Playwright command-line tool: a small script that writes
// each invocation (arguments, working directory, the variables the runner sets) to
// a log and answers from a script of replies per command word.

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "harness.h"
#include "vorlix/json/json.h"
#include "vorlix/testsupport/temp_home.h"

namespace vorlix::playwright_runner::testing {

// The dispatch harness of the command vocabulary, which these fakes are used beside.
using namespace command_registry::testing;

struct FakeReply {
  std::string out;
  std::string err;
  int code = 0;
  double sleep = 0;  // seconds before answering
  bool raw = false;  // `out` is percent-encoded bytes (for output that is no UTF-8)
  bool flood = false;  // write to standard output without end
};

// The system's Python by its path where there is one: a version manager's shim found on
// PATH first (pyenv's is a shell script that starts a dozen programs) costs over a second
// of processor time for each run of the stand-in.
inline std::string python_line() {
  return std::filesystem::exists("/usr/bin/python3") ? "#!/usr/bin/python3\n" : "#!/usr/bin/env python3\n";
}

class FakePw {
 public:
  FakePw() : script_(dir_ / "playwright-cli.py"), program_env_("VORLIX_PLAYWRIGHT_CLI", nullptr) {
    std::ofstream(script_) << python_line() << R"(import json, os, sys, time, urllib.parse
d = os.environ["VORLIX_FAKE_PW_DIR"]
args = sys.argv[1:]
with open(os.path.join(d, "calls.jsonl"), "a") as f:
    f.write(json.dumps({"args": args, "cwd": os.getcwd(), "notifier": os.environ.get("NO_UPDATE_NOTIFIER"),
                        "cache": os.environ.get("XDG_CACHE_HOME"),
                        "cdp_timeout": os.environ.get("PLAYWRIGHT_MCP_CDP_TIMEOUT")}) + "\n")
word = next((a for a in args if not a.startswith("-")), "")
try:
    with open(os.path.join(d, "replies.json")) as f:
        replies = json.load(f)
except FileNotFoundError:
    replies = {}
queue = replies.get(word) or [{"out": "### Result\n\"ok\"\n"}]
count_file = os.path.join(d, "count-" + word.replace("/", "_"))
n = int(open(count_file).read()) if os.path.exists(count_file) else 0
open(count_file, "w").write(str(n + 1))
reply = queue[min(n, len(queue) - 1)]
time.sleep(reply.get("sleep", 0))
while reply.get("flood"):
    sys.stdout.buffer.write(b"x" * 65536)
out = reply.get("out", "")
sys.stdout.buffer.write(urllib.parse.unquote_to_bytes(out) if reply.get("raw") else out.encode())
sys.stderr.write(reply.get("err", ""))
sys.exit(reply.get("code", 0))
)";
    std::filesystem::permissions(script_, std::filesystem::perms::owner_all);
    ::setenv("VORLIX_FAKE_PW_DIR", dir_.path().c_str(), 1);
    ::setenv("VORLIX_PLAYWRIGHT_CLI", script_.c_str(), 1);
  }
  ~FakePw() { ::unsetenv("VORLIX_FAKE_PW_DIR"); }

  const std::filesystem::path& program() const { return script_; }
  const std::filesystem::path& dir() const { return dir_.path(); }

  // Replies to the command word (the first argument without a leading "-"), in turn; the
  // last one repeats.
  void on(const std::string& word, std::vector<FakeReply> replies) {
    json::Json all = read_replies();
    json::Json list = json::Json::array();
    for (const auto& r : replies) list.push_back({{"out", r.out}, {"err", r.err}, {"code", r.code}, {"sleep", r.sleep}, {"raw", r.raw}, {"flood", r.flood}});
    all[word] = std::move(list);
    std::ofstream(dir_ / "replies.json") << all.dump();
  }

  // Each invocation so far: {"args", "cwd", "notifier", "cache", "cdp_timeout"}.
  std::vector<json::Json> calls() const {
    std::vector<json::Json> out;
    std::ifstream in(dir_ / "calls.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(json::Json::parse(line));
    return out;
  }
  std::vector<std::vector<std::string>> argument_lists() const {
    std::vector<std::vector<std::string>> out;
    for (const auto& call : calls()) out.push_back(call["args"].get<std::vector<std::string>>());
    return out;
  }
  void clear() {
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      const auto name = entry.path().filename().string();
      if (name == "calls.jsonl" || name == "replies.json" || name.starts_with("count-")) {
        std::filesystem::remove(entry.path(), ignored);
      }
    }
  }

 private:
  json::Json read_replies() const {
    std::ifstream in(dir_ / "replies.json");
    if (!in) return json::Json::object();
    return json::Json::parse(in);
  }

  testsupport::TempDir dir_;
  std::filesystem::path script_;
  ScopedEnv program_env_;  // restores VORLIX_PLAYWRIGHT_CLI
};

}  // namespace vorlix::playwright_runner::testing
