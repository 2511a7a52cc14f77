// The exchange every request form runs on: handle set-up, the head and body callbacks,
// and the failure's kind.

#include "vorlix/http/transfer.h"

#include <curl/curl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>

#include "easy.h"
#include "vorlix/text/ascii.h"

namespace vorlix::http {
namespace detail {

void ensure_global_init() {
  // curl_global_init must run once before any handle exists and is not itself thread-safe.
  static const CURLcode init = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)init;
}

std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

bool has_header(const Headers& headers, std::string_view name) {
  return std::ranges::any_of(headers, [&](const auto& h) { return text::iequals_ascii(h.first, name); });
}

// The token must not leak through a diagnostic, whatever libcurl chose to quote.
std::string redact(std::string text, const std::optional<std::string>& secret) {
  if (!secret || secret->empty()) return text;
  constexpr std::string_view kMask = "***";
  for (auto pos = text.find(*secret); pos != std::string::npos; pos = text.find(*secret, pos + kMask.size())) {
    text.replace(pos, secret->size(), kMask);
  }
  return text;
}

namespace {

TransferError setup_error(std::string message) { return TransferError{TransferErrc::setup, false, std::move(message)}; }

bool append(List& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (grown == nullptr) return false;
  (void)list.release();
  list.reset(grown);
  return true;
}

bool sends_empty_body(std::string_view method) { return method == "POST" || method == "PUT" || method == "PATCH"; }

}  // namespace

Exchange::Exchange(const Request& request, const StreamHandlers& handlers, const StreamOptions& options)
    : request_(request), handlers_(handlers), options_(options) {}

std::optional<TransferError> Exchange::build_headers() {
  const auto out_of_memory = setup_error("http: out of memory building request headers");
  for (const auto& [name, value] : request_.headers) {
    // "Name:" would tell libcurl to drop the header; "Name;" sends it with an empty value.
    if (!append(header_list_, value.empty() ? name + ";" : name + ": " + value)) return out_of_memory;
  }
  if (request_.bearer && !append(header_list_, "Authorization: Bearer " + *request_.bearer)) return out_of_memory;
  // libcurl would announce "Expect: 100-continue" for large bodies and then stall a second
  // on servers that never answer it.
  if (!has_header(request_.headers, "expect") && !append(header_list_, "Expect:")) return out_of_memory;
  return std::nullopt;
}

void Exchange::set_method_and_body() {
  CURL* h = easy_.get();
  const auto& method = request_.method;
  if (request_.body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request_.body->size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request_.body->data());
  } else if (method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (sends_empty_body(method) && !request_.body_file) {
    // Some servers refuse these methods without a length (411); announce an empty body
    // without libcurl's default form content type.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
    if (!has_header(request_.headers, "content-type")) (void)append(header_list_, "Content-Type:");
  }
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
}

std::optional<TransferError> Exchange::set_upload() {
  upload_.reset(std::fopen(request_.body_file->c_str(), "rb"));
  if (!upload_) return setup_error("http: cannot open the request body file: " + os_error_text(errno));
  std::fseek(upload_.get(), 0, SEEK_END);
  const long size = std::ftell(upload_.get());
  std::fseek(upload_.get(), 0, SEEK_SET);
  CURL* h = easy_.get();
  curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(h, CURLOPT_READDATA, upload_.get());
  curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size));
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request_.method.c_str());
  return std::nullopt;
}

std::optional<TransferError> Exchange::configure() {
  ensure_global_init();
  easy_.reset(curl_easy_init());
  if (!easy_) return setup_error("http: could not create a libcurl handle");
  CURL* h = easy_.get();
  if (auto failed = build_headers()) return failed;
  set_method_and_body();
  if (request_.body_file) {
    if (auto failed = set_upload()) return failed;
  }

  curl_easy_setopt(h, CURLOPT_URL, request_.url.c_str());
  // The URL is sent as written: dot segments are not squashed.
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list_.get());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer_);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, options_.protocols.c_str());
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, options_.redirect_protocols.c_str());
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, options_.max_redirects > 0 ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, options_.max_redirects);
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(options_.buffer_size));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body_piece);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header_line);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(h, CURLOPT_PRIVATE, this);
  if (request_.max_body.bytes <= static_cast<std::uint64_t>(std::numeric_limits<curl_off_t>::max())) {
    // A Content-Length over the cap is refused before any of the body is taken in.
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request_.max_body.bytes));
  }
  if (request_.stall_timeout) {
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, on_socket_made);
    curl_easy_setopt(h, CURLOPT_SOCKOPTDATA, this);
  }
  if (const auto limit = request_.timeout.duration()) {
    // libcurl reads 0 as "no limit": a limit already passed ends the exchange at once.
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(limit->count(), 1)));
  }
  if (request_.connect_timeout) {
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request_.connect_timeout->count()));
  }
  if (request_.proxy == Proxy::off) {
    // An explicit empty proxy overrides http_proxy/https_proxy/all_proxy from the environment.
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  }
  if (request_.ca_file) curl_easy_setopt(h, CURLOPT_CAINFO, request_.ca_file->c_str());
  last_progress_ = Clock::now();
  return std::nullopt;
}

// A reply libcurl answers itself (interim 1xx, a redirect it will follow) is not the
// head the caller waits for.
bool Exchange::is_final_block() const {
  long status = 0;
  curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &status);
  if (status / 100 == 1) return false;
  if (options_.max_redirects > 0 && status / 100 == 3 && has_header(headers_, "location")) return false;
  return true;
}

ReplyHead Exchange::head() const {
  ReplyHead head;
  long status = 0;
  curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &status);
  head.status = static_cast<int>(status);
  head.headers = headers_;
  curl_off_t length = -1;
  if (curl_easy_getinfo(easy_.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0) {
    head.content_length = static_cast<std::uint64_t>(length);
  }
  char* redirect = nullptr;
  if (curl_easy_getinfo(easy_.get(), CURLINFO_REDIRECT_URL, &redirect) == CURLE_OK && redirect != nullptr) {
    head.redirect_url = redirect;
  }
  return head;
}

// Runs on_head once; false when the handler refused.
bool Exchange::deliver_head() {
  if (head_delivered_) return !handler_error_;
  head_delivered_ = true;
  if (!handlers_.on_head) return true;
  if (auto taken = handlers_.on_head(head()); !taken) {
    handler_error_ = taken.error();
    return false;
  }
  return true;
}

size_t Exchange::on_header_line(char* data, size_t size, size_t count, void* user) {
  auto& self = *static_cast<Exchange*>(user);
  const std::string_view line(data, size * count);
  // Every status line opens a new block (interim 1xx answers, a proxy's CONNECT reply, a
  // redirect being followed): only the final response's fields are kept.
  if (line.starts_with("HTTP/")) {
    self.headers_.clear();
    self.head_complete_ = false;
    return line.size();
  }
  if (line == "\r\n" || line == "\n") {
    self.head_complete_ = self.is_final_block();
    return line.size();
  }
  const auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    self.headers_.emplace_back(text::ascii_lower(trim(line.substr(0, colon))),
                               std::string(trim(line.substr(colon + 1))));
  }
  return line.size();
}

size_t Exchange::on_body_piece(char* data, size_t size, size_t count, void* user) {
  auto& self = *static_cast<Exchange*>(user);
  const std::string_view piece(data, size * count);
  const std::size_t max = self.request_.max_body.bytes;
  if (piece.size() > max - std::min(max, self.body_bytes_)) {
    self.too_large_ = true;
    return 0;  // not the size offered: libcurl ends the transfer
  }
  self.body_bytes_ += piece.size();
  if (!self.deliver_head()) return 0;
  if (piece.empty() || !self.handlers_.on_body) return piece.size();
  if (auto kept = self.handlers_.on_body(piece); !kept) {
    self.handler_error_ = kept.error();
    return 0;
  }
  return piece.size();
}

int Exchange::on_progress(void* user, curl_off_t, curl_off_t download_now, curl_off_t, curl_off_t upload_now) {
  auto& self = *static_cast<Exchange*>(user);
  // A body going out is progress as much as one coming in.
  const bool idle = self.idle_past_limit(Clock::now(), download_now + upload_now);
  if (idle && self.stall_checked_here_) {
    self.stalled_ = true;
    return 1;  // libcurl ends the transfer with CURLE_ABORTED_BY_CALLBACK
  }
  return 0;
}

int Exchange::on_socket_made(void* user, curl_socket_t socket, curlsocktype) {
  static_cast<Exchange*>(user)->socket_ = socket;
  static_cast<Exchange*>(user)->last_queued_ = -1;
  // What the connection may hold unsent is bounded, so a body written to it is seen
  // moving as the peer takes it in, not long after.
  const int send_buffer = 1 << 20;
  (void)::setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
  return CURL_SOCKOPT_OK;
}

bool Exchange::idle_past_limit(Clock::time_point now, std::optional<curl_off_t> moved) {
  if (!request_.stall_timeout) return false;
  if (moved && *moved != last_moved_) {
    last_moved_ = *moved;
    last_progress_ = now;
  }
  // Looked at every time, so that any change between two looks counts.
  int queued = 0;
  if (socket_ != CURL_SOCKET_BAD && ::ioctl(socket_, TIOCOUTQ, &queued) == 0) {
    if (last_queued_ >= 0 && queued != last_queued_) last_progress_ = now;
    last_queued_ = queued;
  }
  return now - last_progress_ >= *request_.stall_timeout;
}

TransferError Exchange::stall_error() const {
  return TransferError{TransferErrc::stalled, head_delivered_,
                       "Transfer stalled: no data received for " + std::to_string(request_.stall_timeout->count()) + " ms"};
}

TransferResult Exchange::finish(CURLcode code) {
  auto failed = [&](TransferErrc kind, std::string message) {
    return std::unexpected(TransferError{kind, head_delivered_, std::move(message)});
  };
  if (too_large_ || code == CURLE_FILESIZE_EXCEEDED) {
    return failed(TransferErrc::too_large, std::string(kBodyTooLarge) + " of " + std::to_string(request_.max_body.bytes) +
                                               " bytes");
  }
  if (handler_error_) return failed(TransferErrc::handler, handler_error_->message);
  // A head that arrived without a body byte after it (an empty body, or a body that broke
  // off at once) is still handed over first: the caller sees the reply, then the break.
  if ((code == CURLE_OK || head_complete_) && !deliver_head()) return failed(TransferErrc::handler, handler_error_->message);
  if (code == CURLE_OK) return head();
  if (stalled_) return std::unexpected(stall_error());
  std::string text = curl_easy_strerror(code);
  if (error_buffer_[0] != '\0') text += std::string(": ") + error_buffer_;
  text = redact(std::move(text), request_.bearer);
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: return failed(TransferErrc::timeout, std::move(text));
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL: return failed(TransferErrc::bad_url, std::move(text));
    default: return failed(TransferErrc::network, std::move(text));
  }
}

}  // namespace detail

TransferResult transfer(const Request& request, const StreamHandlers& handlers, const StreamOptions& options) {
  detail::Exchange exchange(request, handlers, options);
  if (auto failed = exchange.configure()) return std::unexpected(std::move(*failed));
  return exchange.finish(curl_easy_perform(exchange.easy()));
}

}  // namespace vorlix::http
