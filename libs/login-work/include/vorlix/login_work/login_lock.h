#pragma once
// At most one piece of login work (the automatic login or the login assistant) per
// shop at a time. The guard is moved into the task doing the work and dropped when
// that work ends, whatever the outcome.
//
//   login_lock::LoginLocks locks;                  // the app's, built once
//   auto guard = login_lock::acquire(locks, shop_id);
//   if (!guard) return fail("login already running");

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vorlix::login_work::login_lock {

struct HeldKeys;
class LoginGuard;
class LoginLocks;

// A guard for `key`, or nothing at once when another guard of `locks` holds it. Never waits.
std::optional<LoginGuard> acquire(const LoginLocks& locks, std::string_view key);

// The set of keys held now. A handle: copies share one set, and a guard keeps the set
// it came from alive, so it may be dropped after the handle that made it.
class LoginLocks {
 public:
  LoginLocks();

 private:
  friend std::optional<LoginGuard> acquire(const LoginLocks& locks, std::string_view key);
  std::shared_ptr<HeldKeys> keys_;
};

class LoginGuard {
 public:
  LoginGuard(LoginGuard&& other) noexcept;
  LoginGuard& operator=(LoginGuard&& other) noexcept;
  LoginGuard(const LoginGuard&) = delete;
  LoginGuard& operator=(const LoginGuard&) = delete;
  ~LoginGuard();  // the key leaves the set

  const std::string& key() const { return key_; }

 private:
  friend std::optional<LoginGuard> acquire(const LoginLocks& locks, std::string_view key);
  LoginGuard(std::shared_ptr<HeldKeys> keys, std::string key) : keys_(std::move(keys)), key_(std::move(key)) {}
  void release();

  std::shared_ptr<HeldKeys> keys_;
  std::string key_;
  bool held_ = true;
};

}  // namespace vorlix::login_work::login_lock
