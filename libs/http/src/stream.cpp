// Streaming exchanges: the body is handed over piece by piece, and a transfer that stops
// making progress is ended instead of holding its caller forever.

#include "vorlix/http/client.h"
#include "vorlix/http/transfer.h"
#include "vorlix/text/ascii.h"

namespace vorlix::http {

std::optional<std::string> ReplyHead::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (text::iequals_ascii(key, name)) return value;
  }
  return std::nullopt;
}

std::expected<ReplyHead, StreamError> stream(const Request& request, const StreamHandlers& handlers,
                                             const StreamOptions& options) {
  using Stage = StreamError::Stage;
  auto head = transfer(request, handlers, options);
  if (head) return std::move(*head);
  auto& error = head.error();
  switch (error.kind) {
    case TransferErrc::setup: return std::unexpected(StreamError{Stage::setup, std::move(error.message)});
    case TransferErrc::handler: return std::unexpected(StreamError{Stage::handler, std::move(error.message)});
    default: break;
  }
  return std::unexpected(StreamError{error.head_seen ? Stage::body : Stage::connect, std::move(error.message)});
}

}  // namespace vorlix::http
