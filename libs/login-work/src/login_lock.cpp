/*
 * Keeps a mutex-guarded set of keys in which a key's presence is the lock itself. acquire adds the
 * key and returns a guard, and the guard's end removes it. Moving a guard passes on the duty to
 * remove the key.
 */
#include "vorlix/login_work/login_lock.h"

#include <mutex>
#include <set>
#include <utility>

namespace vorlix::login_work::login_lock {

struct HeldKeys {
  std::mutex mutex;
  std::set<std::string, std::less<>> keys;
};

LoginLocks::LoginLocks() : keys_(std::make_shared<HeldKeys>()) {}

std::optional<LoginGuard> acquire(const LoginLocks& locks, std::string_view key) {
  auto& held = *locks.keys_;
  std::lock_guard hold(held.mutex);
  // Lookup and insert share one hold of the mutex, so two callers can't both find the key free.
  if (held.keys.contains(key)) return std::nullopt;
  held.keys.emplace(key);
  return LoginGuard(locks.keys_, std::string(key));
}

LoginGuard::LoginGuard(LoginGuard&& other) noexcept
    : keys_(std::move(other.keys_)), key_(std::move(other.key_)), held_(std::exchange(other.held_, false)) {}

LoginGuard& LoginGuard::operator=(LoginGuard&& other) noexcept {
  if (this != &other) {
    // The key held so far is freed before the other guard's key overwrites it.
    release();
    keys_ = std::move(other.keys_);
    key_ = std::move(other.key_);
    held_ = std::exchange(other.held_, false);
  }
  return *this;
}

LoginGuard::~LoginGuard() { release(); }

void LoginGuard::release() {
  // Clearing held_ first makes a second release do nothing, and a moved-from guard leaves the key
  // to its new owner.
  if (!std::exchange(held_, false) || !keys_) return;
  std::lock_guard hold(keys_->mutex);
  if (auto it = keys_->keys.find(key_); it != keys_->keys.end()) keys_->keys.erase(it);
}

}  // namespace vorlix::login_work::login_lock
