#pragma once
// The requests one call makes (the first, then one per redirect followed), shared by the
// blocking and the asynchronous form. Internal.

#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include "vorlix/cloud_client/call.h"
#include "vorlix/cloud_client/client.h"
#include "vorlix/cloud_client/endpoint.h"
#include "vorlix/cloud_client/error.h"
#include "vorlix/http/client.h"
#include "vorlix/http/transfer.h"

namespace vorlix::cloud_client::detail {

// An error reply's body is kept only this far: enough for the cloud's code and message.
inline constexpr std::size_t kErrorBodyCap = 64 * 1024;

class Hops {
 public:
  Hops(const Endpoint& endpoint, const Call& call);

  // The request of the next hop; the first one at first.
  std::expected<http::Request, CloudError> request() const;
  // How it goes: the schemes allowed for it (the call's own list for the first hop, its
  // redirect list after).
  http::StreamOptions options() const;

  // Whether a reply with this head is a redirect to follow; if so the next request()
  // goes there.
  bool follow(const http::ReplyHead& head);

 private:
  const Endpoint& endpoint_;
  const Call& call_;
  std::chrono::steady_clock::time_point deadline_;
  std::string url_;
  std::string method_;
  bool keeps_body_ = true;
  int hops_ = 0;
};

// The error a transfer's failure stands for (not a handler's refusal).
CloudError transport_error(const http::TransferError& error);

// The buffered reply of one hop, and the call's result once the hop has ended.
class Buffered {
 public:
  explicit Buffered(Hops& hops) : hops_(hops) {}
  http::StreamHandlers handlers();
  // Nothing when the hop ended in a redirect to follow.
  std::optional<CloudResult<Reply>> outcome(http::TransferResult result);

 private:
  Hops& hops_;
  std::optional<http::ReplyHead> head_;
  std::string body_;
  bool redirecting_ = false;
  bool enough_ = false;
};

}  // namespace vorlix::cloud_client::detail
