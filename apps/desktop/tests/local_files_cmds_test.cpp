// The files panel's open: through the dispatcher, only regular files inside the shown
// folder reach the opener, whatever names, links or separators the page sends.

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "command_caller.h"
#include "local_files_cmds.h"
#include "vorlix/testsupport/temp_home.h"

namespace vorlix::desktop {
namespace {

namespace fs = std::filesystem;

struct Opened {
  std::mutex m;
  std::vector<std::string> paths;
};

class OpenLocalFile : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_ / "work";
    fs::create_directories(root_ / "docs" / "deep");
    fs::create_directories(root_ / ".git");
    fs::create_directories(dir_ / "outside");
    for (auto file : {root_ / "a.txt", root_ / "docs" / "deep" / "b.md", root_ / ".git" / "config", root_ / ".env",
                      dir_ / "outside" / "secret.txt"}) {
      std::ofstream(file) << "x";
    }
    fs::create_symlink(dir_ / "outside" / "secret.txt", root_ / "escape.txt");
    fs::create_symlink(root_ / "a.txt", root_ / "alias.txt");
    fs::create_symlink(dir_ / "outside", root_ / "linked-dir");
  }

  testing::Answer open(const std::string& root, const std::string& path) {
    CommandServices services;
    services.open_file = [opened = opened_](const std::string& file) -> std::expected<void, std::string> {
      std::lock_guard g(opened->m);
      opened->paths.push_back(file);
      return {};
    };
    testing::Caller caller(std::move(services));
    return *caller.call("open_local_file", json::Json{{"root", root}, {"path", path}});
  }

  testsupport::TempDir dir_;
  fs::path root_;
  std::shared_ptr<Opened> opened_ = std::make_shared<Opened>();
};

TEST_F(OpenLocalFile, OpensOnlyRegularFilesInsideTheRoot) {
  const std::string root = root_.string();
  struct Case {
    std::string path;
    std::string opened;  // empty: refused
  };
  const std::vector<Case> cases = {
      {root + "/a.txt", root + "/a.txt"},
      {root + "/docs/deep/b.md", root + "/docs/deep/b.md"},
      {root + "//docs/./deep/b.md", ""},  // "." is not a name the panel shows
      {root + "/alias.txt", root + "/a.txt"},  // a link inside the root opens its target
      {root + "/escape.txt", ""},              // a link leaving the root
      {root + "/linked-dir/secret.txt", ""},   // through a linked directory
      {root + "/../outside/secret.txt", ""},
      {root + "/.git/config", ""},
      {root + "/.env", ""},
      {root + "/docs", ""},  // a directory
      {root, ""},
      {root + "/missing.txt", ""},
      {(dir_ / "outside" / "secret.txt").string(), ""},
      {root + "x/a.txt", ""},  // a sibling whose name starts like the root
      {"docs/deep/b.md", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::size_t before = opened_->paths.size();
    auto answer = open(root, c.path);
    if (c.opened.empty()) {
      EXPECT_FALSE(answer.ok);
      EXPECT_TRUE(answer.value.is_string() && answer.value.get<std::string>().starts_with("打开文件失败: "))
          << answer.value.dump();
      EXPECT_EQ(opened_->paths.size(), before);
    } else {
      EXPECT_TRUE(answer.ok) << answer.value.dump();
      ASSERT_EQ(opened_->paths.size(), before + 1);
      EXPECT_EQ(opened_->paths.back(), fs::canonical(c.opened).string());
    }
  }
}

TEST_F(OpenLocalFile, TheRootItselfMustBeAnAbsoluteExistingFolder) {
  EXPECT_FALSE(open("work", "work/a.txt").ok);
  EXPECT_FALSE(open((dir_ / "gone").string(), (dir_ / "gone" / "a.txt").string()).ok);
  // A root given with a trailing separator is the same folder.
  EXPECT_TRUE(open(root_.string() + "/", (root_ / "a.txt").string()).ok);
  // The whole file system as the root: its files open, hidden names still do not.
  if (root_.string().find("/.") == std::string::npos) {
    EXPECT_TRUE(open("/", (root_ / "a.txt").string()).ok);
  }
  EXPECT_FALSE(open("/", (root_ / ".env").string()).ok);
  EXPECT_EQ(opened_->paths.size(), root_.string().find("/.") == std::string::npos ? 2u : 1u);
}

TEST_F(OpenLocalFile, AnOpenerFailureIsTheRejection) {
  CommandServices services;
  services.open_file = [](const std::string&) -> std::expected<void, std::string> {
    return std::unexpected("failed to open: xdg-open: No such file or directory");
  };
  testing::Caller caller(std::move(services));
  auto answer = caller.call("open_local_file", json::Json{{"root", root_.string()}, {"path", (root_ / "a.txt").string()}});
  ASSERT_TRUE(answer.has_value());
  EXPECT_FALSE(answer->ok);
  EXPECT_EQ(answer->value, "打开文件失败: failed to open: xdg-open: No such file or directory");
}

}  // namespace
}  // namespace vorlix::desktop
