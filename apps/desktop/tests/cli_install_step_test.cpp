#include "cli_install_step.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "fake_app.h"
#include "vorlix/files/files.h"
#include "vorlix/testsupport/block_on.h"
#include "vorlix/testsupport/temp_home.h"

namespace vorlix::desktop {
namespace {

// The program the app carries in its resources reaches the user's bin directory at
// start, without holding up the start itself.
TEST(CliInstallStep, CopiesTheResourceProgramIntoTheUsersBin) {
  testsupport::TempHome home;
  testsupport::TempDir resources;
  const std::string program = files::read_all("/bin/true").value();
  ASSERT_TRUE(files::write_in_place(resources / "vorlix", program, 0644));
  testing::FakeApp app;
  app.resources = resources.path();

  start_cli_install(app, testsupport::run_time());

  const auto target = home.path() / ".local" / "bin" / "vorlix";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (files::read_all(target).value_or("") != program && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(files::read_all(target).value_or(""), program);
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

}  // namespace
}  // namespace vorlix::desktop
