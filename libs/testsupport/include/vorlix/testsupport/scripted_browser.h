#pragma once
// A scripted DevTools peer that behaves like an account browser as far as the sync
// engine looks at it: /json/version names one browser endpoint, Storage.getCookies
// answers from a jar the test holds, cookies written over DevTools land in that jar,
// and the target listings the close walks can be scripted look by look.

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorlix/cdp/instance.h"
#include "vorlix/testsupport/fake_devtools.h"

namespace vorlix::testsupport {

class ScriptedBrowser {
 public:
  using OJson = nlohmann::ordered_json;
  static constexpr std::uint32_t kPid = 4242;
  static constexpr char kBrowserId[] = "0b9f5a52-1c2d-4e3f-8a9b-0c1d2e3f4a5b";

  ScriptedBrowser() {
    name_browser(kBrowserId);
    peer.on_message([this](const std::string&, const OJson& m) { return answer(m); });
  }

  // What /json/version reports from now on (another id: the browser behind the port changed).
  void name_browser(const std::string& id) {
    peer.on_http("/json/version", {200, OJson{{"webSocketDebuggerUrl", peer.ws("/devtools/browser/" + id)}}.dump()});
  }
  cdp::BrowserInstance instance() const {
    return cdp::BrowserInstance(peer.base(), peer.ws(std::string("/devtools/browser/") + kBrowserId));
  }

  void set_jar(OJson cookies) {
    std::lock_guard lock(mutex_);
    jar_ = std::move(cookies);
  }
  OJson jar() const {
    std::lock_guard lock(mutex_);
    return jar_;
  }
  // Storage.getCookies gets no answer while set.
  void hang_cookie_reads(bool on) {
    std::lock_guard lock(mutex_);
    hang_reads_ = on;
  }
  // While set, the connection a Storage.getCookies came over is dropped (no close
  // frame) right after its answer, as a browser that lost it would.
  void drop_after_cookie_reads(bool on) {
    std::lock_guard lock(mutex_);
    drop_after_reads_ = on;
  }
  // Successive Target.getTargets answers (each a targetInfos array); the last repeats.
  void script_targets(std::vector<OJson> listings) {
    std::lock_guard lock(mutex_);
    listings_.assign(listings.begin(), listings.end());
  }
  void close_answers(bool success) {
    std::lock_guard lock(mutex_);
    close_success_ = success;
  }
  // Answers a method in place of the defaults (nullopt: the default answer).
  void on(std::function<std::optional<OJson>(const std::string& method, const OJson& params)> hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
  }

  // Methods received, with their parameters, in order.
  std::vector<std::pair<std::string, OJson>> calls() const {
    std::vector<std::pair<std::string, OJson>> out;
    for (const auto& text : peer.received()) {
      auto m = OJson::parse(text, nullptr, false);
      if (m.is_object() && m.contains("method")) out.emplace_back(m["method"].get<std::string>(), m.value("params", OJson()));
    }
    return out;
  }
  std::size_t count(const std::string& method) const {
    std::size_t n = 0;
    for (const auto& [name, params] : calls()) n += name == method ? 1 : 0;
    return n;
  }

  testsupport::FakeDevtools peer;

 private:
  std::vector<testsupport::Send> answer(const OJson& m) {
    const auto method = m.value("method", "");
    const auto params = m.value("params", OJson::object());
    OJson result = OJson::object();
    {
      std::lock_guard lock(mutex_);
      if (hook_) {
        if (auto hooked = hook_(method, params)) {
          return {testsupport::Send::json({{"id", m["id"]}, {"result", *hooked}})};
        }
      }
      if (method == "Storage.getCookies") {
        if (hang_reads_) return {};
        result = {{"cookies", jar_}};
        if (drop_after_reads_) {
          return {testsupport::Send::json({{"id", m["id"]}, {"result", result}}), testsupport::Send::drop()};
        }
      } else if (method == "Network.clearBrowserCookies") {
        jar_ = OJson::array();
      } else if (method == "Network.setCookies") {
        for (const auto& c : params.value("cookies", OJson::array())) {
          OJson stored = c;
          stored.erase("url");
          if (!stored.contains("path")) stored["path"] = "/";
          OJson kept = OJson::array();
          for (const auto& old : jar_) {
            const bool same = old["name"] == stored["name"] && old["domain"] == stored["domain"] &&
                              old.value("path", "/") == stored["path"];
            if (!same) kept.push_back(old);
          }
          kept.push_back(stored);
          jar_ = std::move(kept);
        }
      } else if (method == "SystemInfo.getProcessInfo") {
        result = {{"processInfo", {{{"type", "browser"}, {"id", kPid}}}}};
      } else if (method == "Target.getTargets") {
        OJson infos = OJson::array({{{"targetId", "PAGE1"}, {"type", "page"}, {"url", "about:blank"}}});
        if (!listings_.empty()) {
          infos = listings_.front();
          if (listings_.size() > 1) listings_.pop_front();
        }
        result = {{"targetInfos", infos}};
      } else if (method == "Target.closeTarget") {
        result = {{"success", close_success_}};
      }
    }
    return {testsupport::Send::json({{"id", m["id"]}, {"result", result}})};
  }

  mutable std::mutex mutex_;
  OJson jar_ = OJson::array();
  bool hang_reads_ = false;
  bool drop_after_reads_ = false;
  bool close_success_ = true;
  std::deque<OJson> listings_;
  std::function<std::optional<OJson>(const std::string&, const OJson&)> hook_;
};

}  // namespace vorlix::testsupport
