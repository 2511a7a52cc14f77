#pragma once
// A shop id → counter map behind a mutex that remembers a holder which failed while
// holding it: from then on every operation refuses, rather than trust a counter that
// may be half-changed. Entries are never removed.

#include <cstdint>
#include <exception>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "vorlix/error/error.h"

namespace vorlix::login_work::detail {

inline constexpr char kLockUnavailable[] = "登录辅助锁不可用";

class CounterMap {
 public:
  // Runs `change` on the shop's counter (an absent shop starts at 0) under the lock and
  // gives the counter's value afterwards.
  template <class Change>
  Result<std::uint64_t> update(std::string_view shop_id, Change change) {
    std::lock_guard hold(mutex_);
    if (broken_) return fail(kLockUnavailable);
    BreakOnUnwind watch{broken_};
    auto [it, inserted] = values_.try_emplace(std::string(shop_id), 0);
    change(it->second);
    return it->second;
  }

  Result<std::uint64_t> read(std::string_view shop_id) {
    return update(shop_id, [](std::uint64_t&) {});
  }

  Result<std::uint64_t> increment(std::string_view shop_id) {
    return update(shop_id, [](std::uint64_t& value) { ++value; });
  }

 private:
  struct BreakOnUnwind {
    bool& broken;
    int exceptions = std::uncaught_exceptions();
    ~BreakOnUnwind() {
      if (std::uncaught_exceptions() > exceptions) broken = true;
    }
  };

  std::mutex mutex_;
  bool broken_ = false;
  std::map<std::string, std::uint64_t, std::less<>> values_;
};

}  // namespace vorlix::login_work::detail
