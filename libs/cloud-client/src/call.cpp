/*
 * Turns the parts of a call into the URL that is requested. A call keeps its path segments as
 * given, and url_of encodes them when it joins them to the endpoint's base, so callers pass ids
 * unencoded. Endpoint::below encodes its segments at once, because they become part of the new
 * base. Both go through encode_segment.
 */
#include "vorlix/cloud_client/call.h"

#include "vorlix/text/ascii.h"
#include "vorlix/text/percent.h"

namespace vorlix::cloud_client {
namespace {

constexpr auto kComponent = text::PercentSet::all_but_unreserved();

std::vector<std::string> segments(std::initializer_list<std::string_view> path) {
  return std::vector<std::string>(path.begin(), path.end());
}

}  // namespace

std::string encode_segment(std::string_view segment) {
  // Dots are unreserved, so percent-encoding would leave these two as they are, and a URL treats
  // them as steps in the path. ".." becomes "%2E%2E"; "v1..2" goes the normal way and keeps its
  // dots.
  if (segment == "." || segment == "..") {
    std::string out;
    for (std::size_t i = 0; i < segment.size(); ++i) out += "%2E";
    return out;
  }
  return text::percent_encode(segment, kComponent);
}

Call Call::get(std::initializer_list<std::string_view> path) {
  Call call;
  call.path = segments(path);
  return call;
}

Call Call::post(std::initializer_list<std::string_view> path) {
  Call call;
  call.method = "POST";
  call.path = segments(path);
  return call;
}

Call Call::json(std::string method, std::initializer_list<std::string_view> path, const json::Json& body) {
  Call call;
  call.method = std::move(method);
  call.path = segments(path);
  call.with_json_text(json::dump_compact(body));
  return call;
}

Call Call::get_url(std::string url) {
  Call call;
  call.url = std::move(url);
  return call;
}

Call& Call::with_json_text(std::string text) & {
  body = std::move(text);
  headers.emplace_back("Content-Type", "application/json");
  return *this;
}

Endpoint Endpoint::below(std::initializer_list<std::string_view> segments) const {
  std::string base = base_;
  for (auto segment : segments) {
    base += '/';
    base += encode_segment(segment);
  }
  return at(base);
}

std::string location_url(const Endpoint& endpoint, std::string_view location) {
  if (text::starts_with_ascii_ci(location, "http://") || text::starts_with_ascii_ci(location, "https://")) {
    return std::string(location);
  }
  std::string out = endpoint.base();
  if (!location.starts_with('/')) out += '/';
  out += location;
  return out;
}

std::string url_of(const Endpoint& endpoint, const Call& call) {
  std::string out = call.url ? *call.url : endpoint.base();
  if (!call.url) {
    for (const auto& segment : call.path) {
      out += '/';
      out += encode_segment(segment);
    }
  }
  char separator = out.find('?') == std::string::npos ? '?' : '&';
  for (const auto& [name, value] : call.query) {
    out += separator;
    out += text::percent_encode(name, kComponent);
    out += '=';
    out += text::percent_encode(value, kComponent);
    separator = '&';
  }
  return out;
}

}  // namespace vorlix::cloud_client
