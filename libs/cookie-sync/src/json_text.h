#pragma once
// Writing JSON text directly, byte for byte as the cloud writes it. Internal.
//
// Strings: '"' and '\' escaped with a backslash; \b \t \n \f \r for those five controls;
// every other byte below 0x20 as \u00xx (lower-case hex); everything else, '/', DEL and
// non-ASCII bytes included, as it is. No blank anywhere.

#include <cstdint>
#include <string>
#include <string_view>

namespace vorlix::cookie_sync::detail {

void append_string(std::string& out, std::string_view text);
void append_int(std::string& out, std::int64_t value);
void append_uint(std::string& out, std::uint64_t value);
// Shortest text that reads back to the same double; integral values keep ".0";
// plain decimals for exponents from -5 to 16 (0.00001, 1e16 written "1e16"),
// exponent form outside ("1e-7", "1.5e300"). NaN and infinities are written null.
void append_double(std::string& out, double value);

}  // namespace vorlix::cookie_sync::detail
