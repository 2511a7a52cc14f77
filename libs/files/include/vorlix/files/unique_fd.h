#pragma once
// UniqueFd: the one owner of an open file descriptor, closed when the owner goes.
// Moving hands the descriptor on; release() gives it up without closing it.

#include <utility>

#include "vorlix/error/error.h"

namespace vorlix::files {

class UniqueFd {
 public:
  UniqueFd() = default;
  // Takes `fd` as it is; a negative value (a failed open()) owns nothing.
  explicit UniqueFd(int fd) noexcept : fd_(fd < 0 ? -1 : fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }

  // The descriptor, now the caller's to close.
  int release() noexcept { return std::exchange(fd_, -1); }

  // Closes the owned descriptor (its failure ignored) and owns `fd` instead.
  void reset(int fd = -1) noexcept;

  // Closes now and reports the close's own failure: some file systems report a failed
  // write only there. Owns nothing afterwards, whatever the outcome.
  Status close();

 private:
  int fd_ = -1;
};

}  // namespace vorlix::files
