#pragma once
// One call of an app command from the page, as the bridge delivers it: the command
// name, the JSON argument object, the calling window and a one-shot answer.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "vorlix/json/json.h"
#include "vorlix/shell/window.h"

namespace vorlix::shell {

class App;

// Answers one call exactly once; later answers are ignored. Safe from any thread:
// the answer is delivered to the page on the main thread.
class Responder {
 public:
  using Deliver = std::function<void(bool ok, json::Json value)>;
  explicit Responder(Deliver deliver) : deliver_(std::move(deliver)) {}

  void resolve(json::Json value) { answer(true, std::move(value)); }
  void reject(json::Json value) { answer(false, std::move(value)); }
  bool answered() const { return done_.load(); }

 private:
  void answer(bool ok, json::Json value) {
    if (done_.exchange(true)) return;
    deliver_(ok, std::move(value));
  }
  Deliver deliver_;
  std::atomic<bool> done_{false};
};

struct Invoke {
  std::string command;
  // The argument object; a payload that is not an object (e.g. raw bytes) is
  // passed as given and read as an object without keys.
  json::Json payload;
  bool binary_payload = false;
  // The window whose web view made the call; null when the caller is not a
  // top-level window's web view.
  std::shared_ptr<Window> window;
  std::shared_ptr<Responder> responder;
};

// Returns whether it took the call. A call it declines is rejected by the shell
// with "Command {name} not found".
using InvokeHandler = std::function<bool(App& app, Invoke& call)>;

// Event names hold only ASCII letters and digits, "-", "/", ":" and "_"; the shell
// delivers no event of another name.
inline bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool digit = c >= '0' && c <= '9';
    if (!letter && !digit && c != '-' && c != '/' && c != ':' && c != '_') return false;
  }
  return true;
}

inline std::string command_not_found(const std::string& name) { return "Command " + name + " not found"; }

}  // namespace vorlix::shell
