// Streaming exchanges: the body is handed over piece by piece, and a transfer that stops
// making progress is ended instead of holding its caller forever.

#include <curl/curl.h>

#include <chrono>
#include <string>
#include <string_view>

#include "easy.h"
#include "vorlix/http/client.h"
#include "vorlix/text/ascii.h"

namespace vorlix::http {
namespace {

using Clock = std::chrono::steady_clock;
using detail::Headers;

struct Exchange {
  CURL* easy = nullptr;
  const StreamHandlers* handlers = nullptr;
  const StreamOptions* options = nullptr;

  Headers headers;
  bool head_complete = false;   // the last header block seen has ended
  bool head_delivered = false;  // on_head has run
  std::optional<Error> handler_error;

  Clock::time_point last_progress = Clock::now();
  curl_off_t last_received = -1;
  bool stalled = false;

  // A reply libcurl answers itself (interim 1xx, a redirect it will follow) is not the
  // head the caller waits for.
  bool is_final_block() const {
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    if (status / 100 == 1) return false;
    if (options->max_redirects > 0 && status / 100 == 3 && detail::has_header(headers, "location")) return false;
    return true;
  }

  ReplyHead head() const {
    ReplyHead head;
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    head.status = static_cast<int>(status);
    head.headers = headers;
    curl_off_t length = -1;
    if (curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0) {
      head.content_length = static_cast<std::uint64_t>(length);
    }
    return head;
  }

  // Runs on_head once; false when the handler refused.
  bool deliver_head() {
    if (head_delivered) return !handler_error;
    head_delivered = true;
    if (!handlers->on_head) return true;
    if (auto taken = handlers->on_head(head()); !taken) {
      handler_error = taken.error();
      return false;
    }
    return true;
  }
};

size_t on_header_line(char* data, size_t size, size_t count, void* user) {
  auto& exchange = *static_cast<Exchange*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) exchange.head_complete = false;
  const size_t taken = detail::on_header(data, size, count, &exchange.headers);
  if (line == "\r\n" || line == "\n") exchange.head_complete = exchange.is_final_block();
  return taken;
}

size_t on_body_piece(char* data, size_t size, size_t count, void* user) {
  auto& exchange = *static_cast<Exchange*>(user);
  if (!exchange.deliver_head()) return 0;
  const std::string_view piece(data, size * count);
  if (piece.empty() || !exchange.handlers->on_body) return piece.size();
  if (auto kept = exchange.handlers->on_body(piece); !kept) {
    exchange.handler_error = kept.error();
    return 0;  // not the size offered: libcurl ends the transfer
  }
  return piece.size();
}

int on_progress(void* user, curl_off_t /*download_total*/, curl_off_t download_now, curl_off_t /*upload_total*/,
                curl_off_t /*upload_now*/) {
  auto& exchange = *static_cast<Exchange*>(user);
  const auto now = Clock::now();
  if (download_now != exchange.last_received) {
    exchange.last_received = download_now;
    exchange.last_progress = now;
    return 0;
  }
  if (now - exchange.last_progress >= *exchange.options->stall_timeout) {
    exchange.stalled = true;
    return 1;  // libcurl ends the transfer with CURLE_ABORTED_BY_CALLBACK
  }
  return 0;
}

std::unexpected<StreamError> stream_fail(StreamError::Stage stage, std::string message) {
  return std::unexpected(StreamError{stage, std::move(message)});
}

}  // namespace

std::optional<std::string> ReplyHead::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (text::iequals_ascii(key, name)) return value;
  }
  return std::nullopt;
}

std::expected<ReplyHead, StreamError> stream(const Request& request, const StreamHandlers& handlers,
                                             const StreamOptions& options) {
  using Stage = StreamError::Stage;
  detail::ensure_global_init();
  detail::Easy easy(curl_easy_init());
  if (!easy) return stream_fail(Stage::setup, "http: could not create a libcurl handle");
  CURL* h = easy.get();

  auto headers = detail::header_list(request);
  if (!headers) return stream_fail(Stage::setup, headers.error().message);
  detail::set_method_and_body(h, request, *headers);

  Exchange exchange;
  exchange.easy = h;
  exchange.handlers = &handlers;
  exchange.options = &options;

  char error_buffer[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers->get());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, options.protocols.c_str());
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, options.redirect_protocols.c_str());
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, options.max_redirects > 0 ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, options.max_redirects);
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(options.buffer_size));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body_piece);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &exchange);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header_line);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &exchange);
  if (options.stall_timeout) {
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &exchange);
  }
  if (request.timeout) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout->count()));
  if (request.connect_timeout) {
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout->count()));
  }
  if (request.proxy == Proxy::off) {
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  }
  if (request.ca_file) curl_easy_setopt(h, CURLOPT_CAINFO, request.ca_file->c_str());

  exchange.last_progress = Clock::now();
  const CURLcode code = curl_easy_perform(h);

  if (exchange.handler_error) return stream_fail(Stage::handler, exchange.handler_error->message);
  // A head that arrived without a body byte after it (an empty body, or a body that broke
  // off at once) is still handed over first: the caller sees the reply, then the break.
  if ((code == CURLE_OK || exchange.head_complete) && !exchange.deliver_head()) {
    return stream_fail(Stage::handler, exchange.handler_error->message);
  }
  if (code == CURLE_OK) return exchange.head();

  std::string text;
  if (exchange.stalled) {
    text = "Transfer stalled: no data received for " + std::to_string(options.stall_timeout->count()) + " ms";
  } else {
    text = curl_easy_strerror(code);
    if (error_buffer[0] != '\0') text += std::string(": ") + error_buffer;
    text = detail::redact(std::move(text), request.bearer);
  }
  return stream_fail(exchange.head_delivered ? Stage::body : Stage::connect, std::move(text));
}

}  // namespace vorlix::http
