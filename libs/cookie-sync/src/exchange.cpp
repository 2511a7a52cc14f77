/*
 * Runs one HTTP request as a stream and gathers it into an Exchanged, where a status already
 * received survives a later failure but a partial body does not.
 */
#include "exchange.h"

namespace vorlix::cookie_sync::detail {

Exchanged exchange(const http::Request& request) {
  Exchanged out;
  http::StreamHandlers handlers{
      .on_head = [&](const http::ReplyHead& head) -> Status {
        out.status = head.status;
        return {};
      },
      .on_body = [&](std::string_view piece) -> Status {
        out.body.append(piece);
        return {};
      },
  };
  auto head = http::stream(request, handlers);
  if (!head) {
    out.failure = head.error().message;
    out.body.clear();
  }
  return out;
}

}  // namespace vorlix::cookie_sync::detail
