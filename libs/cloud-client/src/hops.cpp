/*
 * Keeps the state one call carries across redirects and decides what the end of each hop means.
 * Hops holds the current URL, the method and one deadline; request() builds a request from them,
 * and follow(), run from the head handler, moves them on. Buffered collects a hop's body, and
 * outcome() either clears it for the next hop or gives the final result, so it must run after each
 * transfer.
 */
#include "hops.h"

#include <algorithm>

namespace vorlix::cloud_client::detail {
namespace {

using Clock = std::chrono::steady_clock;

// A handler's way of ending a hop early; never reaches the caller.
constexpr std::string_view kEndHop = "cloud client: hop ended";

http::Proxy proxy_of(ProxyRule rule) { return rule == ProxyRule::system ? http::Proxy::system : http::Proxy::off; }

}  // namespace

// Endpoint and call are kept by reference, so both must outlive this object. The deadline is fixed
// here and covers all hops together.
Hops::Hops(const Endpoint& endpoint, const Call& call)
    : endpoint_(endpoint),
      call_(call),
      deadline_(Clock::now() + call.limit.value_or(endpoint.default_limit())),
      url_(url_of(endpoint, call)),
      method_(call.method) {}

std::expected<http::Request, CloudError> Hops::request() const {
  // A call with its own URL does not use the base, so it may go ahead on an invalid endpoint.
  if (!call_.url && !endpoint_.valid()) {
    return std::unexpected(CloudError{CloudErrc::invalid_request, 0, "", "not an http(s) API base: " + endpoint_.base()});
  }
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
  // With a limit of 30 s and 12 s spent on the first hop, the second gets 18 s. Less than a whole
  // millisecond is cut to 0 and counts as passed.
  if (left.count() <= 0) {
    return std::unexpected(CloudError{CloudErrc::timeout, 0, "", "the call's time limit passed before " + url_});
  }
  http::Request r{.timeout = left, .max_body = http::BodyCap{call_.max_body}};
  r.method = method_;
  r.url = url_;
  r.headers = call_.headers;
  if (keeps_body_) {
    r.body = call_.body;
    r.body_file = call_.body_file;
  } else {
    std::erase_if(r.headers, [](const auto& h) { return h.first == "Content-Type"; });
  }
  // Judged by this hop's URL: a redirect to another origin goes out without the token, and one
  // that leads back carries it again.
  if (call_.bearer && endpoint_.same_origin(url_)) r.bearer = call_.bearer;
  if (call_.connect_limit) r.connect_timeout = std::min(*call_.connect_limit, left);
  r.stall_timeout = call_.stall;
  r.proxy = proxy_of(call_.proxy.value_or(endpoint_.proxy()));
  r.ca_file = endpoint_.ca_file();
  return r;
}

http::StreamOptions Hops::options() const {
  return http::StreamOptions{.protocols = hops_ == 0 ? call_.protocols : call_.redirect_protocols};
}

bool Hops::follow(const http::ReplyHead& head) {
  // Once the limit is reached, the redirect itself becomes the final reply, which a buffered call
  // reports as rejected.
  if (hops_ >= call_.max_redirects || !head.redirect_url) return false;
  if (head.status != 301 && head.status != 302 && head.status != 303 && head.status != 307 && head.status != 308) {
    return false;
  }
  ++hops_;
  url_ = *head.redirect_url;
  // As browsers do: 303, and 301/302 after a POST, continue as a GET without the body.
  if (head.status == 303 || ((head.status == 301 || head.status == 302) && method_ == "POST")) {
    method_ = "GET";
    keeps_body_ = false;
  }
  return true;
}

CloudError transport_error(const http::TransferError& error) {
  CloudErrc kind = CloudErrc::network;
  switch (error.kind) {
    case http::TransferErrc::setup:
    case http::TransferErrc::bad_url: kind = CloudErrc::invalid_request; break;
    case http::TransferErrc::network:
    case http::TransferErrc::handler: kind = CloudErrc::network; break;
    case http::TransferErrc::timeout:
    case http::TransferErrc::stalled: kind = CloudErrc::timeout; break;
    case http::TransferErrc::too_large: kind = CloudErrc::too_large; break;
    case http::TransferErrc::cancelled: kind = CloudErrc::cancelled; break;
  }
  return CloudError{kind, 0, "", error.message};
}

http::StreamHandlers Buffered::handlers() {
  return http::StreamHandlers{
      .on_head = [this](const http::ReplyHead& head) -> Status {
        head_ = head;
        if (hops_.follow(head)) {
          redirecting_ = true;
          return fail(std::string(kEndHop));
        }
        return {};
      },
      .on_body = [this](std::string_view piece) -> Status {
        // The transfer's own max_body bounds a good body; an error body is cut here. With 65,000
        // bytes held, a piece of 1,000 adds only 536, and the hop is then stopped.
        if (head_->ok()) {
          body_.append(piece);
          return {};
        }
        body_.append(piece.substr(0, kErrorBodyCap - std::min(kErrorBodyCap, body_.size())));
        if (body_.size() < kErrorBodyCap) return {};
        enough_ = true;
        return fail(std::string(kEndHop));
      },
  };
}

std::optional<CloudResult<Reply>> Buffered::outcome(http::TransferResult result) {
  // An error reply's body that broke off is not half a message: it counts as empty.
  if (!result && !enough_) body_.clear();
  if (redirecting_) {
    // If the old head stayed and the next hop failed before its own head came, the call would
    // report the redirect's status instead of the real failure.
    head_.reset();
    body_.clear();
    redirecting_ = false;
    enough_ = false;
    return std::nullopt;
  }
  // An error reply stays the error its status says, even when its body broke off.
  if (head_ && !head_->ok() && (result || enough_ || result.error().kind != http::TransferErrc::too_large)) {
    return std::unexpected(status_error(head_->status, std::move(body_)));
  }
  if (!result) return std::unexpected(transport_error(result.error()));
  Reply reply;
  reply.status = result->status;
  reply.headers = std::move(result->headers);
  reply.body = std::move(body_);
  return reply;
}

}  // namespace vorlix::cloud_client::detail
