/*
 * Runs the blocking forms of a cloud call and reads a kept reply as JSON. send and stream both
 * loop over the hops of one call: Hops builds a request, the transfer runs the handlers, and a
 * followed redirect goes round again. send leaves collecting and judging the body to Buffered,
 * while stream hands pieces to the caller and works out afterwards, from its flags, why the
 * transfer stopped.
 */
#include "vorlix/cloud_client/client.h"

#include <limits>

#include "hops.h"
#include "vorlix/http/transfer.h"
#include "vorlix/text/ascii.h"

namespace vorlix::cloud_client {
namespace {

// A handler's way of ending a hop early (a redirect, the cap); never reaches the caller.
constexpr std::string_view kRedirected = "cloud client: hop ended";

CloudError bad_reply(std::string detail) { return CloudError{CloudErrc::bad_reply, 0, "", std::move(detail)}; }

}  // namespace

std::optional<std::string> Reply::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (text::iequals_ascii(key, name)) return value;
  }
  return std::nullopt;
}

CloudResult<json::Json> Reply::json() const {
  auto parsed = json::parse(body);
  if (!parsed) return std::unexpected(bad_reply(parsed.error().message));
  return std::move(*parsed);
}

CloudResult<json::Json> Reply::json_object() const {
  auto parsed = json();
  // A parse failure passes through unchanged; a body such as "[1]" parses but is refused here.
  if (parsed && !parsed->is_object()) return std::unexpected(bad_reply("the reply is no JSON object"));
  return parsed;
}

CloudResult<Reply> send(const Endpoint& endpoint, const Call& call) {
  detail::Hops hops(endpoint, call);
  detail::Buffered buffered(hops);
  for (;;) {
    auto request = hops.request();
    if (!request) return std::unexpected(std::move(request.error()));
    auto result = http::transfer(*request, buffered.handlers(), hops.options());
    if (auto outcome = buffered.outcome(std::move(result))) return std::move(*outcome);
  }
}

std::expected<Head, StreamFailure> stream(const Endpoint& endpoint, const Call& call, const StreamHandlers& handlers) {
  detail::Hops hops(endpoint, call);
  for (;;) {
    auto request = hops.request();
    if (!request) return std::unexpected(StreamFailure{std::move(request.error())});
    // The cap is counted here, after the caller's own handlers saw each piece (and the
    // head with its announced length): a caller's own, lower limit keeps its own words.
    // The transfer itself takes any size.
    request->max_body = http::BodyCap{std::numeric_limits<std::size_t>::max()};
    // A handler can stop a transfer only by failing, so these flags tell this loop's own stops
    // from a refusal by the caller. They start afresh with each hop.
    bool redirecting = false;
    bool over_cap = false;
    std::size_t received = 0;
    const http::StreamHandlers hop{
        .on_head = [&](const http::ReplyHead& head) -> Status {
          if (hops.follow(head)) {
            redirecting = true;
            return fail(std::string(kRedirected));
          }
          return handlers.on_head ? handlers.on_head(head) : Status{};
        },
        .on_body = [&](std::string_view piece) -> Status {
          if (handlers.on_body) {
            if (auto kept = handlers.on_body(piece); !kept) return kept;
          }
          received += piece.size();
          // With a cap of 10, pieces of 6 and 4 bytes pass; one more byte makes 11 and ends the
          // transfer.
          if (received <= call.max_body) return {};
          over_cap = true;
          return fail(std::string(kRedirected));
        },
    };
    auto result = http::transfer(*request, hop, hops.options());
    // Must come before the result is read: following a redirect makes the transfer fail on
    // purpose, and that failure is not the call's.
    if (redirecting) continue;
    if (result) return std::move(*result);
    auto& error = result.error();
    // Comes before the handler check, because the cap also stops the transfer through a failing
    // handler and would otherwise be reported as the caller's own refusal.
    if (over_cap) {
      return std::unexpected(StreamFailure{
          CloudError{CloudErrc::too_large, 0, "", "body larger than " + std::to_string(call.max_body) + " bytes"},
          true});
    }
    if (error.kind == http::TransferErrc::handler) {
      return std::unexpected(StreamFailure{CloudError{}, error.head_seen, Error{std::move(error.message)}});
    }
    return std::unexpected(StreamFailure{detail::transport_error(error), error.head_seen});
  }
}

}  // namespace vorlix::cloud_client
