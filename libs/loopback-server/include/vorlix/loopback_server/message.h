#pragma once
// The HTTP messages a loopback server reads and answers.

#include <string>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

namespace vorlix::loopback_server {

using Request = boost::beast::http::request<boost::beast::http::string_body>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;

// A short answer to `request`: `body` as UTF-8 plain text (no content type when it is
// empty), kept alive exactly when the request asked for it.
Response plain(const Request& request, boost::beast::http::status status, std::string body);

}  // namespace vorlix::loopback_server
