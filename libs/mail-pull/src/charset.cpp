#include "charset.h"

#include <iconv.h>

#include <cerrno>
#include <string>

#include "vorlix/text/ascii.h"
#include "vorlix/text/utf8.h"

namespace vorlix::mail_pull::detail {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

std::string latin1(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char c : bytes) text::append_utf8(out, c);
  return out;
}

// A name the converter may be asked about: letters, digits and a few separators, so
// that no "//TRANSLIT"-style suffix can change how it converts.
bool plain_name(std::string_view name) {
  if (name.empty() || name.size() > 40) return false;
  for (char c : name) {
    if (!text::is_ascii_alpha(c) && !text::is_ascii_digit(c) && c != '-' && c != '_' && c != '.' && c != ':') {
      return false;
    }
  }
  return true;
}

// Senders label GBK (and GB18030) text as GB2312 so often that mail readers decode
// all three with GB18030, which reads every byte sequence of the other two the same.
std::string converter_name(const std::string& lower) {
  if (lower == "gb2312" || lower == "gbk" || lower == "x-gbk" || lower == "cp936" || lower == "euc-cn" ||
      lower == "gb_2312-80" || lower == "x-gb2312") {
    return "GB18030";
  }
  return lower;
}

class Converter {
 public:
  explicit Converter(const std::string& from) : cd_(iconv_open("UTF-8", from.c_str())) {}
  ~Converter() {
    if (ok()) iconv_close(cd_);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

  std::string run(std::string_view bytes) {
    std::string out;
    char buffer[1024];
    char* in = const_cast<char*>(bytes.data());
    std::size_t in_left = bytes.size();
    while (in_left > 0) {
      char* next = buffer;
      std::size_t room = sizeof buffer;
      const std::size_t done = iconv(cd_, &in, &in_left, &next, &room);
      const int error = errno;
      out.append(buffer, static_cast<std::size_t>(next - buffer));
      if (done != static_cast<std::size_t>(-1)) break;
      if (error == E2BIG) continue;
      // A sequence the charset cannot read (EILSEQ) or one cut off at the end (EINVAL):
      // one replacement character, and go on after its first byte.
      out += kReplacement;
      ++in;
      --in_left;
      iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    }
    // Shift-state charsets may owe a closing sequence.
    char* next = buffer;
    std::size_t room = sizeof buffer;
    iconv(cd_, nullptr, nullptr, &next, &room);
    out.append(buffer, static_cast<std::size_t>(next - buffer));
    return out;
  }

 private:
  iconv_t cd_;
};

}  // namespace

std::string decode_charset(std::string_view charset, std::string_view bytes) {
  // RFC 2231 lets an encoded word name its language after a "*": "UTF-8*en".
  std::string lower = text::ascii_lower(charset.substr(0, charset.find('*')));
  if (lower == "latin1" || lower == "iso-8859-1" || lower == "iso8859-1" || lower == "iso_8859-1") return latin1(bytes);
  if (lower == "utf-8" || lower == "utf8" || lower == "us-ascii" || lower == "ascii" || !plain_name(lower)) {
    return text::utf8_lossy(bytes);
  }
  Converter converter(converter_name(lower));
  if (!converter.ok()) return text::utf8_lossy(bytes);
  return converter.run(bytes);
}

}  // namespace vorlix::mail_pull::detail
