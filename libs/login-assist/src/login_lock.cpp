/*
 * Keeps a process-wide set of the keys in use: acquire() adds a key and hands out a guard, and the
 * guard's release takes the key out again, with one mutex around each change.
 */
#include "vorlix/login_assist/login_lock.h"

#include <mutex>
#include <set>
#include <utility>

namespace vorlix::login_assist::login_lock {
namespace {

struct Locks {
  std::mutex mutex;
  std::set<std::string, std::less<>> keys;
};

// Created on first use, kept until exit: a guard may be dropped during shut-down.
Locks& locks() {
  static auto* instance = new Locks();
  return *instance;
}

}  // namespace

std::optional<LoginGuard> acquire(std::string_view key) {
  auto& l = locks();
  std::lock_guard hold(l.mutex);
  // A key already held is refused at once, not waited for.
  if (l.keys.contains(key)) return std::nullopt;
  l.keys.emplace(key);
  return LoginGuard(std::string(key));
}

LoginGuard::LoginGuard(LoginGuard&& other) noexcept
    : key_(std::move(other.key_)), held_(std::exchange(other.held_, false)) {}

LoginGuard& LoginGuard::operator=(LoginGuard&& other) noexcept {
  if (this != &other) {
    release();
    key_ = std::move(other.key_);
    held_ = std::exchange(other.held_, false);
  }
  return *this;
}

LoginGuard::~LoginGuard() { release(); }

void LoginGuard::release() {
  // Clearing held_ first makes a second release, or one on a moved-from guard, do nothing.
  if (!std::exchange(held_, false)) return;
  auto& l = locks();
  std::lock_guard hold(l.mutex);
  if (auto it = l.keys.find(key_); it != l.keys.end()) l.keys.erase(it);
}

}  // namespace vorlix::login_assist::login_lock
