// A cloud machine's terminal and files from the real window, through WebKitGTK's
// WebDriver, against the front-end cloud and OpenSSH's server on loopback: the sheet
// opens a shell that echoes what is typed and follows the widget's size, and the file
// browser uploads (a file chosen in the app's file dialog, a large one with its progress
// while the window answers), lists, downloads and deletes a file on the machine.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "app_window.h"
#include "x_keyboard.h"
#include "vorlix/json/json.h"
#include "vorlix/testsupport/front_cloud.h"
#include "vorlix/testsupport/sshd.h"
#include "vorlix/testsupport/temp_home.h"
#include "vorlix/testsupport/webdriver.h"
#include "vorlix/testsupport/xvfb.h"

namespace vorlix::desktop {
namespace {

using json::Json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kEscape = "\xEE\x80\x8C";  // U+E00C, Escape

// The terminal's rows as shown, one text per row, trailing blanks removed.
std::vector<std::string> screen_rows(testsupport::WebDriver& driver) {
  auto rows = driver.script(
      "return [...document.querySelectorAll('.xterm-rows > div')].map((r) => r.textContent.replace(/\\s+$/, ''));");
  std::vector<std::string> out;
  if (rows && rows->is_array()) {
    for (const auto& r : *rows) out.push_back(r.is_string() ? r.get<std::string>() : std::string());
  }
  return out;
}

bool row_is(testsupport::WebDriver& driver, const std::string& wanted) {
  for (const auto& r : screen_rows(driver)) {
    if (r == wanted) return true;
  }
  return false;
}

std::string screen(testsupport::WebDriver& driver) {
  std::string all;
  for (const auto& r : screen_rows(driver)) all += r + "\n";
  return all;
}

std::string attribute(testsupport::WebDriver& driver, const std::string& css, const std::string& name) {
  return script_text(driver, "const e = document.querySelector(arguments[0]); return e ? (e.getAttribute(arguments[1]) || '') : '';",
                     Json::array({css, name}));
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A file of that name anywhere below `root`.
std::optional<fs::path> find_below(const fs::path& root, const std::string& name) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (it->path().filename() == name && it->is_regular_file()) return it->path();
  }
  return std::nullopt;
}

// Clicks `css` once it takes clicks: sheets and dialogs slide in before they do. The click
// goes to where the element is when it is sent; one still moving (a dialog that opens
// slowly on a busy machine) can be somewhere else by then, and the click lands beside it
// without an error. So it is sent only once nothing that holds the element is animated
// and the element has stayed in one place.
testing::AssertionResult clicked(testsupport::WebDriver& driver, const std::string& css) {
  std::optional<Status> done;
  std::string last_place;
  testsupport::eventually(
      [&] {
        const std::string place = script_text(
            driver,
            "const e = document.querySelector(arguments[0]); if (!e) return '';"
            "const moving = document.getAnimations().some((a) => a.playState === 'running' &&"
            "  a.effect && a.effect.target instanceof Element && a.effect.target.contains(e));"
            "if (moving) return '';"
            "const r = e.getBoundingClientRect(); return [r.x, r.y, r.width, r.height].join(' ');",
            Json::array({css}));
        if (place.empty() || place != std::exchange(last_place, place)) {
          done = Status(fail("still moving: " + place));
          return false;
        }
        done = driver.click(css);
        return done->has_value() || (done->error().message.find("not interactable") == std::string::npos &&
                                     done->error().message.find("click intercepted") == std::string::npos);
      },
      30s, 100ms);
  if (*done) return testing::AssertionSuccess();
  // What lies on top of the element's centre, for the message.
  auto top = driver.script(
      "const e = document.querySelector(arguments[0]); if (!e) return 'nothing';"
      "const r = e.getBoundingClientRect(); const t = document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2);"
      "return t ? t.outerHTML.slice(0, 300) + ' at ' + JSON.stringify(r) : 'no element at ' + JSON.stringify(r);",
      json::Json::array({css}));
  return testing::AssertionFailure() << "click " << css << ": " << done->error().message << "; on top: "
                                     << (top && top->is_string() ? top->get<std::string>() : std::string("?"));
}

// Signs in as the operator and opens the machine's sheet from the cloud machines page.
testing::AssertionResult open_machine_sheet(AppWindow& window) {
  auto& driver = window.driver();
  if (!driver.password_sign_in("Acme", "ops", "pw-ops-1")) return testing::AssertionFailure() << "sign-in: " << driver.url();
  if (!testsupport::eventually([&] { return driver.shown("[data-testid=shell]"); })) {
    return testing::AssertionFailure() << "no shell at " << driver.path();
  }
  // The sign-in's offer to keep the password sits over the sheets' top corner: declined.
  if (auto declined = window.decline_password_offer(); !declined) return declined;
  if (!driver.script("history.pushState({}, '', '/cloud'); dispatchEvent(new PopStateEvent('popstate'));")) {
    return testing::AssertionFailure() << "no navigation";
  }
  if (!testsupport::eventually([&] { return driver.shown("[data-testid=resource-row]"); }, 90s)) {
    return testing::AssertionFailure() << "no machine row at " << driver.path();
  }
  if (auto row = clicked(driver, "[data-testid=resource-row] td"); !row) return row;
  if (!testsupport::eventually([&] { return driver.shown("[data-testid=vm-open-sheet]"); }, 60s)) {
    return testing::AssertionFailure() << "no sheet button";
  }
  return clicked(driver, "[data-testid=vm-open-sheet]");
}

void add_operator(testsupport::FrontCloud& cloud) {
  cloud.add_user({.sub = "ops", .company = "Acme", .username = "ops", .password = "pw-ops-1", .display_name = "Ops",
                  .orgs = {{"e1", "Acme"}}, .scopes = {"launcher:seller:read", "shared:vm:read"}});
}

TEST(VmWindow, TerminalAndFilesOnAMachine) {
  if (auto why = testsupport::sshd_unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
  testsupport::Sshd sshd;
  ASSERT_TRUE(sshd.ok()) << sshd.error();
  testsupport::Xvfb display("1920x1080x24");
  ASSERT_TRUE(display.ok()) << display.error();
  testsupport::TempHome home;
  testsupport::TempDir local;
  testsupport::FrontCloud cloud;
  add_operator(cloud);
  cloud.pages_control("vm-credential", Json{{"credential",
                                             {{"host", sshd.host()},
                                              {"port", sshd.port()},
                                              {"user", sshd.user()},
                                              {"password", sshd.password()},
                                              {"hostKeyFingerprint", sshd.host_key_fingerprint()}}}});

  AppWindow window(cloud.api());
  ASSERT_TRUE(window.start());
  auto& driver = window.driver();
  ASSERT_TRUE(open_machine_sheet(window));

  // The terminal connects and shows the shell's prompt.
  const std::string terminal = "[data-testid=vm-terminal]";
  ASSERT_TRUE(testsupport::eventually([&] { return attribute(driver, terminal, "data-state") == "connected"; }, 120s))
      << attribute(driver, terminal, "data-state") << "\n" << sshd.log();
  ASSERT_TRUE(testsupport::eventually([&] { return screen(driver).find("$") != std::string::npos; }, 60s)) << screen(driver);

  // Typed text reaches the shell and its answer comes back.
  ASSERT_TRUE(driver.script("document.querySelector('.xterm-helper-textarea').focus();"));
  ASSERT_TRUE(driver.keys(std::string("echo hi") + kEnter));
  EXPECT_TRUE(testsupport::eventually([&] { return row_is(driver, "hi"); }, 60s)) << screen(driver);

  // Full screen makes the widget larger; the shell sees the new size.
  const std::string screen_css = "[data-testid=vm-terminal-screen]";
  const std::string cols_before = attribute(driver, screen_css, "data-cols");
  ASSERT_TRUE(clicked(driver, "[data-testid=vm-full-screen]"));
  // The sheet grows to the window's width (animated); the widget's size is read once it has.
  ASSERT_TRUE(testsupport::eventually(
      [&] {
        auto full = driver.script(
            "const c = document.querySelector('.mantine-Drawer-content');"
            "return !!c && Math.round(c.getBoundingClientRect().width) === window.innerWidth;");
        return full && full->is_boolean() && full->get<bool>() && attribute(driver, screen_css, "data-cols") != cols_before;
      },
      60s))
      << cols_before;
  const std::string size = attribute(driver, screen_css, "data-rows") + " " + attribute(driver, screen_css, "data-cols");
  ASSERT_TRUE(driver.script("document.querySelector('.xterm-helper-textarea').focus();"));
  ASSERT_TRUE(driver.keys(std::string("stty size") + kEnter));
  EXPECT_TRUE(testsupport::eventually([&] { return row_is(driver, size); }, 60s)) << size << "\n" << screen(driver);
  window.keep("vm-terminal.png");

  // Files open in the login's home directory (the test account is not root).
  const std::string home_dir = fs::canonical(sshd.user_dir().parent_path()).string();
  ASSERT_TRUE(clicked(driver, "[data-testid=vm-tab-files]"));
  ASSERT_TRUE(testsupport::eventually(
      [&] { return driver.shown("[data-testid=vm-file-table]") || driver.shown("[data-testid=vm-files-error]"); }, 60s));
  EXPECT_EQ(attribute(driver, "[data-testid=vm-files]", "data-dir"), home_dir)
      << script_text(driver, "const e = document.querySelector('[data-testid=vm-files-error]'); return e ? e.textContent : '';");
  const std::string own_row =
      "[data-testid=vm-file-row][data-name='" + sshd.user_dir().filename().string() + "'] [data-testid=vm-open-dir]";
  EXPECT_TRUE(testsupport::eventually([&] { return driver.shown(own_row); }, 60s)) << "the home directory is not listed";

  // From the top down to a directory of the test account.
  ASSERT_TRUE(clicked(driver, "[data-testid=vm-crumb][data-path='/']"));
  std::string at = "/";
  for (const auto& part : sshd.user_dir().relative_path()) {
    const std::string row = "[data-testid=vm-file-row][data-name='" + part.string() + "'] [data-testid=vm-open-dir]";
    ASSERT_TRUE(testsupport::eventually([&] { return driver.shown(row); }, 60s)) << at << " has no " << part;
    ASSERT_TRUE(clicked(driver, row));
    at = (at == "/" ? "" : at) + "/" + part.string();
    ASSERT_TRUE(testsupport::eventually([&] { return attribute(driver, "[data-testid=vm-files]", "data-dir") == at; }, 60s)) << at;
  }

  // A directory the login may not read says so once, and the directory stays.
  const fs::path locked = sshd.user_dir() / "locked";
  fs::create_directory(locked);
  fs::permissions(locked, fs::perms::owner_all);  // root's alone
  ASSERT_TRUE(clicked(driver, "[data-testid=vm-refresh]"));
  const std::string locked_row = "[data-testid=vm-file-row][data-name='locked'] [data-testid=vm-open-dir]";
  ASSERT_TRUE(testsupport::eventually([&] { return driver.shown(locked_row); }, 60s));
  ASSERT_TRUE(clicked(driver, locked_row));
  ASSERT_TRUE(testsupport::eventually([&] { return driver.shown("[data-testid=vm-files-error]"); }, 60s));
  EXPECT_EQ(script_text(driver, "return document.querySelector('[data-testid=vm-files-error]').textContent;"),
            "当前登录用户没有权限访问这里，请换用有权限的登录用户，或请机器管理员开放权限（read_dir: Permission denied）");
  EXPECT_EQ(attribute(driver, "[data-testid=vm-files]", "data-dir"), at);
  ASSERT_TRUE(clicked(driver, "[data-testid=vm-refresh]"));
  ASSERT_TRUE(testsupport::eventually([&] { return driver.shown("[data-testid=vm-file-table]"); }, 60s));

  // Upload a file chosen in the app's file dialog, see it listed and on the machine.
  const std::string name = "report.bin";
  std::string content = "first line\n";
  for (int i = 0; i < 256; ++i) content.push_back(static_cast<char>(i));
  fs::create_directory(local / "small");
  std::ofstream(local / "small" / name, std::ios::binary) << content;
  ASSERT_TRUE(clicked(driver, "[data-testid=vm-upload]"));
  ASSERT_EQ(testsupport_x::choose_in_file_dialog("选择要上传的文件", local / "small" / name), "");
  const std::string file_row = "[data-testid=vm-file-row][data-name='" + name + "']";
  ASSERT_TRUE(testsupport::eventually([&] { return driver.shown(file_row); }, 60s)) << "no uploaded row";
  EXPECT_EQ(read_file(sshd.user_dir() / name), content);

  // A large file: the row above the list tells how far it has come while the window
  // answers. The machine's side is held for a moment part way: the progress stands
  // there, and the page still answers a click.
  const fs::path large = local / "large" / "large.bin";
  fs::create_directory(large.parent_path());
  {
    std::string block(1 << 20, '\0');
    std::ofstream out(large, std::ios::binary);
    for (int mib = 0; mib < 96; ++mib) {
      for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 7 + mib) ^ (i >> 11));
      out << block;
    }
  }
  ASSERT_TRUE(clicked(driver, "[data-testid=vm-upload]"));
  ASSERT_EQ(testsupport_x::choose_in_file_dialog("选择要上传的文件", large), "");
  const std::string progress = "[data-testid=vm-upload-progress][data-name='large.bin']";
  const auto percent = [&] {
    const std::string value = attribute(driver, progress, "data-percent");
    return value.empty() ? -1 : std::stoi(value);
  };
  ASSERT_TRUE(testsupport::eventually([&] { return percent() > 0; }, 120s, 10ms)) << "no progress shown";
  {
    std::vector<pid_t> held = sshd.descendants_named("sftp-server");
    struct Resume {
      std::vector<pid_t>& pids;
      ~Resume() {
        for (pid_t pid : pids) ::kill(pid, SIGCONT);
      }
    } resume{held};
    for (pid_t pid : held) ::kill(pid, SIGSTOP);
    const int part = percent();
    EXPECT_GT(part, 0);
    EXPECT_LT(part, 100);
    EXPECT_NE(text_of(driver, progress).find("正在上传 large.bin"), std::string::npos) << text_of(driver, progress);
    ASSERT_TRUE(clicked(driver, "[data-testid=vm-mkdir]"));
    EXPECT_TRUE(testsupport::eventually([&] { return driver.shown("[data-testid=vm-mkdir-name]"); }, 60s));
    // Closed by its own button: Escape would leave full screen as well.
    ASSERT_TRUE(clicked(driver, ".mantine-Modal-close"));
    EXPECT_TRUE(testsupport::eventually([&] { return !driver.shown("[data-testid=vm-mkdir-name]"); }, 60s));
  }
  const std::string large_row = "[data-testid=vm-file-row][data-name='large.bin']";
  ASSERT_TRUE(testsupport::eventually([&] { return driver.shown(large_row); }, 120s)) << "no uploaded row";
  EXPECT_FALSE(driver.shown(progress));
  EXPECT_TRUE(read_file(sshd.user_dir() / "large.bin") == read_file(large)) << "the large file differs";
  fs::remove(sshd.user_dir() / "large.bin");
  window.keep("vm-files.png");
  EXPECT_EQ(script_text(driver, "return document.querySelector(arguments[0]).textContent;", Json::array({file_row + " [data-testid=vm-file-size]"})),
            "267 B");

  // Download it: the same bytes are saved under its name in the download folder, and the
  // page says where.
  ASSERT_TRUE(clicked(driver, file_row + " [data-testid=vm-download]"));
  std::optional<fs::path> saved;
  ASSERT_TRUE(testsupport::eventually(
      [&] {
        saved = find_below(home.path(), name);
        return saved && read_file(*saved) == content;
      },
      60s))
      << "nothing saved under " << home.path();
  const auto toasts = [&] {
    return script_text(driver,
                       "return [...document.querySelectorAll('.mantine-Notification-root')].map((n) => n.textContent).join(' | ');");
  };
  EXPECT_TRUE(testsupport::eventually([&] { return toasts().find("已下载 " + name + "，保存在 " + saved->string()) != std::string::npos; }, 60s))
      << toasts();

  // Delete it after the confirmation.
  ASSERT_TRUE(clicked(driver, file_row + " [data-testid=vm-delete]"));
  ASSERT_TRUE(testsupport::eventually([&] { return driver.shown("[data-testid=vm-delete-confirm]"); }));
  ASSERT_TRUE(clicked(driver, "[data-testid=vm-delete-confirm]"));
  EXPECT_TRUE(testsupport::eventually([&] { return !driver.shown(file_row); }, 60s))
      << "dialog shown: " << driver.shown("[data-testid=vm-delete-confirm]") << "; toasts: "
      << script_text(driver, "return [...document.querySelectorAll('.mantine-Notification-root')].map((n) => n.textContent).join(' | ');");
  EXPECT_FALSE(fs::exists(sshd.user_dir() / name));

  // Closing the sheet ends the terminal: the shell goes away on the machine.
  // Escape leaves full screen first, then closes the sheet (the upload's toast lies over
  // the sheet's close button for a while).
  ASSERT_TRUE(driver.script("document.querySelector('[data-testid=vm-files]').closest('[role=dialog]').focus();"));
  ASSERT_TRUE(driver.keys(kEscape));
  ASSERT_TRUE(testsupport::eventually([&] { return attribute(driver, "[data-testid=vm-sheet-body]", "data-full") == "0"; }, 60s));
  ASSERT_TRUE(driver.shown("[data-testid=vm-sheet-title]"));
  ASSERT_TRUE(driver.keys(kEscape));
  ASSERT_TRUE(testsupport::eventually([&] { return !driver.shown("[data-testid=vm-sheet-title]"); }, 60s));
  EXPECT_TRUE(testsupport::eventually([&] { return sshd.descendants_named("bash").empty(); }, 60s));
}

// A machine whose host key changed since the app first saw it: the terminal shows the
// refusal with the key the server presents now and what to do, and offers no reconnect.
TEST(VmWindow, AChangedHostKeyIsRefusedWithItsFingerprint) {
  if (auto why = testsupport::sshd_unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
  testsupport::Sshd sshd;
  ASSERT_TRUE(sshd.ok()) << sshd.error();
  testsupport::Xvfb display("1920x1080x24");
  ASSERT_TRUE(display.ok()) << display.error();
  testsupport::TempHome home;
  testsupport::FrontCloud cloud;
  add_operator(cloud);
  // No fingerprint from the cloud: the app trusts the key it first sees and records it.
  cloud.pages_control("vm-credential", Json{{"credential",
                                             {{"host", sshd.host()},
                                              {"port", sshd.port()},
                                              {"user", sshd.user()},
                                              {"password", sshd.password()}}}});

  AppWindow window(cloud.api());
  ASSERT_TRUE(window.start());
  auto& driver = window.driver();
  ASSERT_TRUE(open_machine_sheet(window));

  const std::string terminal = "[data-testid=vm-terminal]";
  ASSERT_TRUE(testsupport::eventually([&] { return attribute(driver, terminal, "data-state") == "connected"; }, 120s))
      << attribute(driver, terminal, "data-state") << "\n" << sshd.log();

  // The machine comes back with a new key; the shell that still runs is left, and the
  // terminal offers to reconnect.
  ASSERT_TRUE(sshd.change_host_key()) << sshd.error();
  const std::string new_key = sshd.host_key_fingerprint();
  ASSERT_FALSE(new_key.empty());
  ASSERT_TRUE(testsupport::eventually([&] { return screen(driver).find("$") != std::string::npos; }, 60s)) << screen(driver);
  ASSERT_TRUE(driver.script("document.querySelector('.xterm-helper-textarea').focus();"));
  ASSERT_TRUE(driver.keys(std::string("exit") + kEnter));
  ASSERT_TRUE(testsupport::eventually([&] { return attribute(driver, terminal, "data-state") == "closed"; }, 60s))
      << attribute(driver, terminal, "data-state");
  ASSERT_TRUE(clicked(driver, "[data-testid=vm-terminal-reconnect]"));

  ASSERT_TRUE(testsupport::eventually([&] { return attribute(driver, terminal, "data-state") == "failed"; }, 120s))
      << attribute(driver, terminal, "data-state");
  const auto text_of = [&](const std::string& css) {
    return script_text(driver, "const e = document.querySelector(arguments[0]); return e ? e.textContent : '';",
                       Json::array({css}));
  };
  const std::string reason = text_of("[data-testid=vm-terminal-reason]");
  EXPECT_NE(reason.find(new_key), std::string::npos) << reason;
  const fs::path known_hosts = home.path() / ".local/share/com.vorlix.seller/ssh_known_hosts";
  EXPECT_NE(reason.find(known_hosts.string()), std::string::npos) << reason;
  EXPECT_NE(text_of("[data-testid=vm-terminal-host-key]").find("不提供重连"), std::string::npos);
  EXPECT_FALSE(driver.shown("[data-testid=vm-terminal-reconnect]"));
  window.keep("vm-host-key.png");
  EXPECT_TRUE(sshd.descendants_named("bash").empty());
  EXPECT_EQ(attribute(driver, terminal, "data-state"), "failed");
}

}  // namespace
}  // namespace vorlix::desktop
