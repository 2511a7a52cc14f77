// The display form of an interpreter error: the variant name and the carried text,
// quoted and escaped so that a control character in a page's or the cloud's text
// cannot break the line it is shown on.

#include <cstdio>

#include "vorlix/login_dsl/interpreter.h"
#include "vorlix/text/utf8.h"

namespace vorlix::login_dsl::interpreter {
namespace {

// Characters with no visible form: controls, format characters, line and paragraph
// separators, private use and non-characters.
bool printable(char32_t c) {
  if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return false;
  if (c == 0xad || c == 0x61c || c == 0x6dd || c == 0x70f || c == 0x180e || c == 0xfeff) return false;
  if (c >= 0x600 && c <= 0x605) return false;
  if (c >= 0x200b && c <= 0x200f) return false;
  if (c >= 0x2028 && c <= 0x202e) return false;
  if (c >= 0x2060 && c <= 0x206f) return false;
  if (c >= 0xe000 && c <= 0xf8ff) return false;
  if (c >= 0xfff9 && c <= 0xfffb) return false;
  if ((c & 0xfffe) == 0xfffe) return false;
  if (c >= 0xe0000 && c <= 0xe007f) return false;
  if (c >= 0xf0000) return false;
  return true;
}

void append_escaped(std::string& out, std::string_view text) {
  while (!text.empty()) {
    auto decoded = text::decode_utf8(text);
    char32_t c = decoded ? decoded->code_point : U'\uFFFD';
    text.remove_prefix(decoded ? decoded->length : 1);
    switch (c) {
      case U'"': out += "\\\""; continue;
      case U'\\': out += "\\\\"; continue;
      case U'\t': out += "\\t"; continue;
      case U'\r': out += "\\r"; continue;
      case U'\n': out += "\\n"; continue;
      case U'\0': out += "\\0"; continue;
      default: break;
    }
    if (printable(c)) {
      text::append_utf8(out, c);
    } else {
      char buffer[16];
      std::snprintf(buffer, sizeof buffer, "\\u{%x}", static_cast<unsigned>(c));
      out += buffer;
    }
  }
}

}  // namespace

std::string_view variant_name(InterpreterError::Variant variant) {
  switch (variant) {
    case InterpreterError::Variant::Cdp: return "Cdp";
    case InterpreterError::Variant::Deps: return "Deps";
    case InterpreterError::Variant::Failed: return "Failed";
    case InterpreterError::Variant::MissingSelector: return "MissingSelector";
    case InterpreterError::Variant::ElementNotFound: return "ElementNotFound";
  }
  return "Cdp";
}

std::string InterpreterError::display() const {
  std::string out(variant_name(variant));
  out += "(\"";
  append_escaped(out, text);
  out += "\")";
  return out;
}

}  // namespace vorlix::login_dsl::interpreter
