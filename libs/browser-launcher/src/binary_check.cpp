#include "vorlix/browser_launcher/binary_check.h"

#include <sys/stat.h>

#include <initializer_list>
#include <string>
#include <string_view>

#include "vorlix/text/utf8.h"

namespace vorlix::browser_launcher {

namespace {

bool named_as(BrowserKind kind, std::string_view name) {
  auto any = [name](std::initializer_list<std::string_view> names) {
    for (auto n : names) {
      if (name == n) return true;
    }
    return false;
  };
  switch (kind) {
    case BrowserKind::morvane:
      // "chrome": the executable's name inside the Linux and Windows download layout.
      return any({"chromium", "morvane", "morvane.exe", "chrome", "chrome.exe"});
    case BrowserKind::vorlix_browser:
      return any({"vorlix-browser", "vorlix browser", "vorlix-browser.exe"});
    case BrowserKind::lightpanda:
      return any({"lightpanda", "lightpanda.exe"});
  }
  return false;
}

}  // namespace

bool is_probable_browser_binary(BrowserKind kind, const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) return false;
  std::string name = path.filename().string();
  if (name.empty() || !vorlix::text::valid_utf8(name)) return false;
  for (auto& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (!named_as(kind, name)) return false;
  if (path.string().find(".app/Contents/MacOS/") != std::string::npos) return true;
  if (kind == BrowserKind::lightpanda) return true;
  return (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

}  // namespace vorlix::browser_launcher
