/*
 * Turns the piecewise transfer into whole-reply calls: fetch gathers the body into one string and
 * keeps the failure's kind, while send wraps fetch and passes on only the failure's message.
 */
#include "vorlix/http/client.h"

#include "vorlix/http/transfer.h"
#include "vorlix/text/ascii.h"

namespace vorlix::http {

Request Request::json(std::string method, std::string url, const json::Json& body, BodyCap max_body,
                      runtime::TimeLimit timeout) {
  Request request{.timeout = timeout, .max_body = max_body};
  request.method = std::move(method);
  request.url = std::move(url);
  request.body = json::dump_compact(body);
  request.headers.emplace_back("Content-Type", "application/json");
  return request;
}

// When a field repeats, such as Set-Cookie, only the first value is returned.
std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (text::iequals_ascii(key, name)) return value;
  }
  return std::nullopt;
}

std::expected<Response, TransferError> fetch(const Request& request) {
  Response response;
  const StreamHandlers handlers{
      .on_body = [&](std::string_view piece) -> Status {
        // The exchange counts each piece against max_body before calling this, so the string
        // cannot outgrow the cap.
        response.body.append(piece);
        return {};
      },
  };
  auto head = transfer(request, handlers);
  // A body that broke off midway is discarded here, even if its head arrived.
  if (!head) return std::unexpected(std::move(head.error()));
  response.status = head->status;
  response.headers = std::move(head->headers);
  return response;
}

Result<Response> send(const Request& request) {
  auto response = fetch(request);
  if (!response) return fail(std::move(response.error().message));
  return std::move(*response);
}

}  // namespace vorlix::http
