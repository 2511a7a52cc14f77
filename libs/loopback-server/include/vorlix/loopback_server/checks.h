#pragma once
// The checks every loopback server makes before it serves a request.

#include <cstdint>
#include <string_view>

#include "vorlix/loopback_server/message.h"

namespace vorlix::loopback_server {

// The request names the server exactly as its clients were told to: one Host header,
// "127.0.0.1:<port>". A page elsewhere that rebinds its own name to 127.0.0.1 still
// sends its own name, and is not served.
bool names_this_server(const Request& request, std::uint16_t port);

// Byte-for-byte equality that takes as long whatever prefix matched, so the time of a
// refusal says nothing about how much of a guess was right.
bool tokens_equal(std::string_view given, std::string_view expected);

// "Bearer <token>" exactly; a value holding a byte outside printable ASCII (tab aside)
// never matches.
bool bearer_matches(std::string_view header, std::string_view token);

}  // namespace vorlix::loopback_server
