#pragma once
// How long an operation that waits on a peer may take. Every such operation names one:
// a duration, or `TimeLimit::none()` where the caller waits for the peer's own end on
// purpose (a child that runs as long as the person keeps it, say). There is no default,
// so a forgotten limit does not compile rather than waiting forever.
//
//   run_captured(io, cmd, std::chrono::seconds(45), 64 * 1024);
//   run_captured(io, cmd, TimeLimit::none(), 64 * 1024);

#include <chrono>
#include <optional>

namespace vorlix::runtime {

class TimeLimit {
 public:
  // Any duration; a negative one is taken as zero (already passed).
  template <class Rep, class Period>
  constexpr TimeLimit(std::chrono::duration<Rep, Period> limit)  // NOLINT(google-explicit-constructor)
      : limit_(limit.count() < 0 ? std::chrono::milliseconds(0)
                                 : std::chrono::ceil<std::chrono::milliseconds>(limit)) {}

  static constexpr TimeLimit none() { return TimeLimit(); }

  constexpr bool bounded() const { return limit_.has_value(); }
  // The limit as a duration, or nothing for `none()`.
  constexpr std::optional<std::chrono::milliseconds> duration() const { return limit_; }

  friend constexpr bool operator==(const TimeLimit&, const TimeLimit&) = default;

 private:
  constexpr TimeLimit() = default;
  std::optional<std::chrono::milliseconds> limit_;
};

}  // namespace vorlix::runtime
