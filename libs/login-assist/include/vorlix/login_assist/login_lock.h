#pragma once
// At most one piece of login work (the automatic login or the login assistant) per
// shop at a time. The guard is moved into the task doing the work and dropped when
// that work ends, whatever the outcome.
//
//   auto guard = login_lock::acquire(shop_id);
//   if (!guard) return fail("login already running");

#include <optional>
#include <string>
#include <string_view>

namespace vorlix::login_assist::login_lock {

class LoginGuard {
 public:
  LoginGuard(LoginGuard&& other) noexcept;
  LoginGuard& operator=(LoginGuard&& other) noexcept;
  LoginGuard(const LoginGuard&) = delete;
  LoginGuard& operator=(const LoginGuard&) = delete;
  ~LoginGuard();  // the key leaves the set

  const std::string& key() const { return key_; }

 private:
  friend std::optional<LoginGuard> acquire(std::string_view key);
  explicit LoginGuard(std::string key) : key_(std::move(key)) {}
  void release();

  std::string key_;
  bool held_ = true;
};

// A guard for `key`, or nothing at once when another guard holds it. Never waits.
std::optional<LoginGuard> acquire(std::string_view key);

}  // namespace vorlix::login_assist::login_lock
