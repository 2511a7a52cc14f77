#pragma once
// One exchange's libcurl easy handle with its callbacks, shared by the blocking form
// (curl_easy_perform) and the asynchronous form (a multi handle driven by Asio).

#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorlix/http/client.h"
#include "vorlix/http/transfer.h"

namespace vorlix::http::detail {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct FileCloser {
  void operator()(FILE* file) const { std::fclose(file); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using List = std::unique_ptr<curl_slist, ListDeleter>;

void ensure_global_init();
std::string_view trim(std::string_view text);
bool has_header(const Headers& headers, std::string_view name);

// Replaces every occurrence of the secret by "***".
std::string redact(std::string text, const std::optional<std::string>& secret);

// The handle and the state its callbacks share. It refers to the request, handlers and
// options it was made from, which must outlive it.
class Exchange {
 public:
  Exchange(const Request& request, const StreamHandlers& handlers, const StreamOptions& options);
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // Builds the handle; a failure is a setup error.
  std::optional<TransferError> configure();
  CURL* easy() const { return easy_.get(); }
  bool head_seen() const { return head_delivered_; }

  // The outcome once libcurl has ended the transfer with `code`.
  TransferResult finish(CURLcode code);

  // The stall limit (Request::stall_timeout) is watched by the caller rather than from
  // libcurl's progress calls: bytes moving are still noted, the decision is the caller's.
  void watch_stall_elsewhere() { stall_checked_here_ = false; }
  // Whether nothing has moved either way for the stall limit: neither libcurl's counts
  // nor the bytes waiting in the connection's send queue (a body written whole to the
  // socket still moves while the peer takes it in).
  // `moved`: libcurl's count of bytes received and sent, when it gave one.
  bool idle_past_limit(std::chrono::steady_clock::time_point now, std::optional<curl_off_t> moved = std::nullopt);
  // The failure of a transfer ended for its stall limit.
  TransferError stall_error() const;

 private:
  using Clock = std::chrono::steady_clock;

  static size_t on_header_line(char* data, size_t size, size_t count, void* user);
  static size_t on_body_piece(char* data, size_t size, size_t count, void* user);
  static int on_progress(void* user, curl_off_t, curl_off_t download_now, curl_off_t, curl_off_t upload_now);
  static int on_socket_made(void* user, curl_socket_t socket, curlsocktype purpose);

  bool is_final_block() const;
  ReplyHead head() const;
  bool deliver_head();
  std::optional<TransferError> build_headers();
  void set_method_and_body();
  std::optional<TransferError> set_upload();

  const Request& request_;
  const StreamHandlers& handlers_;
  const StreamOptions& options_;
  Easy easy_;
  List header_list_;
  std::unique_ptr<FILE, FileCloser> upload_;
  char error_buffer_[CURL_ERROR_SIZE] = {};

  Headers headers_;
  bool head_complete_ = false;   // the last header block seen has ended
  bool head_delivered_ = false;  // on_head has run
  std::optional<Error> handler_error_;
  std::size_t body_bytes_ = 0;
  bool too_large_ = false;

  Clock::time_point last_progress_ = Clock::now();
  curl_off_t last_moved_ = 0;  // bytes received and sent
  bool stalled_ = false;
  bool stall_checked_here_ = true;
  curl_socket_t socket_ = CURL_SOCKET_BAD;  // the connection's, once made
  int last_queued_ = -1;                    // bytes in its send queue when last looked at
};

}  // namespace vorlix::http::detail
