#pragma once
// The libcurl set-up that the buffered and the streaming exchanges share.

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorlix/http/client.h"

namespace vorlix::http::detail {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using List = std::unique_ptr<curl_slist, ListDeleter>;

void ensure_global_init();
std::string_view trim(std::string_view text);
bool has_header(const Headers& headers, std::string_view name);

// CURLOPT_HEADERFUNCTION collecting the final response's fields into a Headers.
size_t on_header(char* data, size_t size, size_t count, void* user);

// Replaces every occurrence of the secret by "***".
std::string redact(std::string text, const std::optional<std::string>& secret);

Status append(List& list, const std::string& line);
Result<List> header_list(const Request& request);
void set_method_and_body(CURL* easy, const Request& request, List& headers);

}  // namespace vorlix::http::detail
