#pragma once
// A loopback port bound but not listening: connecting to it is refused, and nobody else
// can take it while the object lives.

#include <string>

namespace vorlix::testsupport {

class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;

  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_;
  int port_ = 0;
};

}  // namespace vorlix::testsupport
