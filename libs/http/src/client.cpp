#include "vorlix/http/client.h"

#include <curl/curl.h>

#include "easy.h"
#include "vorlix/text/ascii.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <string_view>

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

namespace {
struct BodySink {
  std::string* body;
  std::optional<std::size_t> max;
  bool over = false;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& sink = *static_cast<BodySink*>(user);
  const size_t n = size * count;
  if (sink.max && n > *sink.max - std::min(*sink.max, sink.body->size())) {
    sink.over = true;
    return 0;  // libcurl ends the transfer
  }
  sink.body->append(data, n);
  return n;
}
}  // namespace

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& headers = *static_cast<Headers*>(user);
  const std::string_view line(data, size * count);
  // Every status line opens a new block (interim 1xx answers, a proxy's CONNECT reply):
  // only the final response's fields are kept.
  if (line.starts_with("HTTP/")) {
    headers.clear();
    return line.size();
  }
  const auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    headers.emplace_back(text::ascii_lower(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  }
  return line.size();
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

Status append(List& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (grown == nullptr) return fail("http: out of memory building request headers");
  (void)list.release();
  list.reset(grown);
  return {};
}

Result<List> header_list(const Request& request) {
  List list;
  for (const auto& [name, value] : request.headers) {
    // "Name:" would tell libcurl to drop the header; "Name;" sends it with an empty value.
    const auto line = value.empty() ? name + ";" : name + ": " + value;
    if (auto added = append(list, line); !added) return std::unexpected(added.error());
  }
  if (request.bearer) {
    if (auto added = append(list, "Authorization: Bearer " + *request.bearer); !added) {
      return std::unexpected(added.error());
    }
  }
  // libcurl would announce "Expect: 100-continue" for large bodies and then stall a second
  // on servers that never answer it.
  if (!has_header(request.headers, "expect")) {
    if (auto added = append(list, "Expect:"); !added) return std::unexpected(added.error());
  }
  return list;
}

namespace {
bool sends_empty_body(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH";
}
}  // namespace

void set_method_and_body(CURL* easy, const Request& request, List& headers) {
  const auto& method = request.method;
  if (request.body) {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body->data());
  } else if (method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (sends_empty_body(method)) {
    // Some servers refuse these methods without a length (411); announce an empty body
    // without libcurl's default form content type.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "");
    if (!has_header(request.headers, "content-type")) (void)append(headers, "Content-Type:");
  }
  curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
}

}  // namespace detail

using namespace detail;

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
  ensure_global_init();
  Easy easy(curl_easy_init());
  if (!easy) return fail("http: could not create a libcurl handle");
  CURL* h = easy.get();

  auto headers = header_list(request);
  if (!headers) return std::unexpected(headers.error());
  set_method_and_body(h, request, *headers);

  struct FileClose {
    void operator()(FILE* f) const { std::fclose(f); }
  };
  std::unique_ptr<FILE, FileClose> upload;
  if (request.body_file) {
    upload.reset(std::fopen(request.body_file->c_str(), "rb"));
    if (!upload) return fail("http: cannot open the request body file: " + os_error_text(errno));
    std::fseek(upload.get(), 0, SEEK_END);
    const long size = std::ftell(upload.get());
    std::fseek(upload.get(), 0, SEEK_SET);
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_READDATA, upload.get());
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size));
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.ca_file) curl_easy_setopt(h, CURLOPT_CAINFO, request.ca_file->c_str());

  Response response;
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
  return response;
}

}  // namespace vorlix::http
