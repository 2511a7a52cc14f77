#include "vorlix/http/client.h"

#include "vorlix/http/transfer.h"
#include "vorlix/text/ascii.h"

namespace vorlix::http {

Request Request::json(std::string method, std::string url, const json::Json& body) {
  Request request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.body = json::dump_compact(body);
  request.headers.emplace_back("Content-Type", "application/json");
  return request;
}

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (text::iequals_ascii(key, name)) return value;
  }
  return std::nullopt;
}

Result<Response> send(const Request& request) {
  Response response;
<<<<<<< HEAD
  char error_buffer[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers->get());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  BodySink sink{&response.body, request.max_body};
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  if (request.max_body) {
    // A Content-Length over the cap is refused before any of the body is taken in.
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(*request.max_body));
  }
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &response.headers);
  if (request.timeout) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout->count()));
  if (request.connect_timeout) {
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout->count()));
  }
  if (request.proxy == Proxy::off) {
    // An explicit empty proxy overrides http_proxy/https_proxy/all_proxy from the environment.
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  }

  const CURLcode code = curl_easy_perform(h);
  if (sink.over || (request.max_body && code == CURLE_FILESIZE_EXCEEDED)) {
    std::string text(kBodyTooLarge);
    text.append(" of ").append(std::to_string(*request.max_body)).append(" bytes");
    return fail(std::move(text));
  }
  if (code != CURLE_OK) {
    std::string text = curl_easy_strerror(code);
    if (error_buffer[0] != '\0') text += std::string(": ") + error_buffer;
    return fail(redact(std::move(text), request.bearer));
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  response.status = static_cast<int>(status);
=======
  const StreamHandlers handlers{
      .on_body = [&](std::string_view piece) -> Status {
        response.body.append(piece);
        return {};
      },
  };
  auto head = transfer(request, handlers);
  if (!head) return fail(std::move(head.error().message));
  response.status = head->status;
  response.headers = std::move(head->headers);
>>>>>>> main
  return response;
}

}  // namespace vorlix::http
