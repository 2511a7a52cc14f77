#pragma once
// Bytes in a named charset as UTF-8 text.

#include <string>
#include <string_view>

namespace vorlix::mail_pull::detail {

// ISO-8859-1 maps each byte to the character of the same number; UTF-8 and names the
// system's converter does not know are read as UTF-8; every other charset goes
// through the system's converter. Bytes the charset cannot read become U+FFFD.
std::string decode_charset(std::string_view charset, std::string_view bytes);

}  // namespace vorlix::mail_pull::detail
