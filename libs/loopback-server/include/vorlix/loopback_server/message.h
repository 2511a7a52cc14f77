#pragma once
// The HTTP messages a loopback server reads and answers.

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace vorlix::loopback_server {

using Request = boost::beast::http::request<boost::beast::http::string_body>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;

}  // namespace vorlix::loopback_server
