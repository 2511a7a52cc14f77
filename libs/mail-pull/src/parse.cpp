#include "vorlix/mail_pull/parse.h"

#include <algorithm>

#include <fmt/format.h>

#include "charset.h"
#include "vorlix/text/ascii.h"
#include "vorlix/text/utf8.h"
#include "vorlix/rfc3339/rfc3339.h"
#include "vorlix/text/white_space.h"

namespace vorlix::mail_pull {
namespace {

using text::trim;

std::string_view header_block(std::string_view raw) {
  if (auto end = raw.find("\r\n\r\n"); end != std::string_view::npos) return raw.substr(0, end);
  if (auto end = raw.find("\n\n"); end != std::string_view::npos) return raw.substr(0, end);
  return raw;
}

// The header lines looked up, each the first line of its name, unfolded; no other line
// is kept, so a header section of many lines costs nothing beyond these few. Only the
// first kHeaderSectionRead bytes of the section are read.
class HeaderScan {
 public:
  static constexpr std::size_t kNames = 7;
  static constexpr std::string_view kLookedUp[kNames] = {"subject",     "from",       "to",  "message-id",
                                                          "in-reply-to", "references", "date"};

  explicit HeaderScan(std::string_view block) {
    block = block.substr(0, kHeaderSectionRead);
    bool any_line = false;
    std::optional<std::size_t> unfolding;  // the looked-up line the pieces continue
    for (;;) {
      const auto nl = block.find('\n');
      auto piece = block.substr(0, nl);
      if (piece.ends_with('\r')) piece.remove_suffix(1);
      if (!piece.empty()) {
        if ((piece.front() == ' ' || piece.front() == '\t') && any_line) {
          if (unfolding) {
            auto& value = *values_[*unfolding];
            value += ' ';
            value += text::trim_start(piece);
          }
        } else {
          any_line = true;
          unfolding = start_line(piece);
        }
      }
      if (nl == std::string_view::npos) break;
      block.remove_prefix(nl + 1);
    }
  }

  // The value of the first line named `name` (no blank before its colon), whatever it is.
  std::optional<std::string_view> find(std::string_view name) const {
    for (std::size_t i = 0; i < kNames; ++i) {
      if (kLookedUp[i] == name) {
        if (!values_[i]) return std::nullopt;
        return trim(*values_[i]);
      }
    }
    return std::nullopt;
  }

 private:
  // A line that begins a header: kept when it is the first of a name looked up. The
  // name is matched on the line's first piece alone: unfolding puts a blank after that
  // piece, and neither a name nor its colon is a blank.
  std::optional<std::size_t> start_line(std::string_view piece) {
    for (std::size_t i = 0; i < kNames; ++i) {
      const auto name = kLookedUp[i];
      if (values_[i] || piece.size() <= name.size() || piece[name.size()] != ':' ||
          !text::iequals_ascii(piece.substr(0, name.size()), name)) {
        continue;
      }
      values_[i] = std::string(piece.substr(name.size() + 1));
      return i;
    }
    return std::nullopt;
  }

  std::optional<std::string> values_[kNames];
};

std::optional<std::string> non_empty(std::string value) {
  if (value.empty()) return std::nullopt;
  return value;
}

// The bytes of an encoded word's text, or nothing when it cannot be decoded.
std::optional<std::string> decode_q(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '_') {
      out += ' ';
    } else if (c == '=' && i + 2 < text.size() && text::is_ascii_hex(text[i + 1]) && text::is_ascii_hex(text[i + 2])) {
      out += static_cast<char>(text::hex_digit_value(text[i + 1]) * 16 + text::hex_digit_value(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::optional<std::string> decode_b(std::string_view text) {
  std::string out;
  unsigned bits = 0;
  int count = 0;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '=') continue;
    const int v = base64_value(c);
    if (v < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<unsigned>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  return out;
}

struct EncodedWord {
  std::string text;   // decoded
  std::size_t end;    // offset after "?=" in the scanned text
};

// Reads an encoded word whose "=?" ends right before `start`.
std::optional<EncodedWord> read_encoded_word(std::string_view rest, std::size_t start) {
  const auto charset_end = rest.find('?', start);
  if (charset_end == std::string_view::npos) return std::nullopt;
  const auto charset = rest.substr(start, charset_end - start);
  if (charset_end + 2 >= rest.size()) return std::nullopt;
  const char encoding = rest[charset_end + 1];
  if (rest[charset_end + 2] != '?') return std::nullopt;
  const auto text_start = charset_end + 3;
  const auto text_end = rest.find("?=", text_start);
  if (text_end == std::string_view::npos) return std::nullopt;
  const auto encoded = rest.substr(text_start, text_end - text_start);
  std::optional<std::string> bytes;
  switch (text::ascii_lower(encoding)) {
    case 'q': bytes = decode_q(encoded); break;
    case 'b': bytes = decode_b(encoded); break;
    default: return std::nullopt;
  }
  if (!bytes) return std::nullopt;
  return EncodedWord{detail::decode_charset(charset, *bytes), text_end + 2};
}

std::string_view without_angle_brackets(std::string_view value) {
  auto s = trim(value);
  while (s.starts_with('<')) s.remove_prefix(1);
  while (s.ends_with('>')) s.remove_suffix(1);
  return trim(s);
}

bool blanks_only(std::string_view text) {
  return text.find_first_not_of(" \t") == std::string_view::npos;
}

}  // namespace

std::string decode_header_text(std::string_view value) {
  std::string out;
  std::string_view rest = value;
  bool after_word = false;
  for (;;) {
    const auto open = rest.find("=?");
    if (open == std::string_view::npos) {
      out += rest;
      return out;
    }
    const auto gap = rest.substr(0, open);
    if (auto word = read_encoded_word(rest, open + 2)) {
      if (!(after_word && blanks_only(gap))) out += gap;
      out += word->text;
      rest.remove_prefix(word->end);
      after_word = true;
    } else {
      out += gap;
      out += "=?";
      rest.remove_prefix(open + 2);
      after_word = false;
    }
  }
}

std::string strip_angle_brackets(std::string_view value) { return std::string(without_angle_brackets(value)); }

namespace {

// The ids of a References value, at most kReferencesKept of them: the first (the thread's
// start) and the last ones (the closest ancestors), in header order. The pieces are walked
// twice rather than held: a header of many short ids costs no more than the ids kept.
std::vector<std::string> kept_references(std::string_view value) {
  auto each_id = [value](auto&& take) {
    std::string_view rest = value;
    std::size_t index = 0;
    for (auto piece = text::take_piece(rest); !piece.empty(); piece = text::take_piece(rest)) {
      if (const auto id = without_angle_brackets(piece); !id.empty()) take(index++, id);
    }
    return index;
  };
  const auto count = each_id([](std::size_t, std::string_view) {});
  const auto tail_from = count > kReferencesKept ? count - (kReferencesKept - 1) : 0;
  std::vector<std::string> kept;
  kept.reserve(std::min(count, kReferencesKept));
  each_id([&](std::size_t index, std::string_view id) {
    if (index == 0 || index >= tail_from) kept.emplace_back(id);
  });
  return kept;
}

}  // namespace

std::pair<std::optional<std::string>, std::string> parse_address(std::string_view value) {
  const auto s = trim(value);
  const auto open = s.rfind('<');
  if (open != std::string_view::npos) {
    const auto close = s.find('>', open + 1);
    if (close != std::string_view::npos) {
      auto address = std::string(trim(s.substr(open + 1, close - open - 1)));
      auto name = trim(s.substr(0, open));
      while (name.starts_with('"')) name.remove_prefix(1);
      while (name.ends_with('"')) name.remove_suffix(1);
      name = trim(name);
      if (name.empty()) return {std::nullopt, std::move(address)};
      return {decode_header_text(name), std::move(address)};
    }
  }
  return {std::nullopt, std::string(s)};
}

std::string fallback_message_id(std::string_view binding_id, std::uint32_t uid_validity, std::uint32_t uid) {
  return fmt::format("imap-uid-{}-{}-{}", binding_id, uid_validity, uid);
}

ParsedHeaders parse_headers(std::string_view raw) {
  const HeaderScan lines(header_block(raw));
  ParsedHeaders out;
  out.subject = decode_header_text(lines.find("subject").value_or(""));
  auto [from_name, from_address] = parse_address(lines.find("from").value_or(""));
  out.from_name = std::move(from_name);
  out.from_address = std::move(from_address);
  if (auto to = lines.find("to")) out.to = non_empty(parse_address(*to).second);
  if (auto id = lines.find("message-id")) out.message_id = non_empty(strip_angle_brackets(*id));
  if (auto id = lines.find("in-reply-to")) out.in_reply_to = non_empty(strip_angle_brackets(*id));
  if (auto refs = lines.find("references")) out.references = kept_references(*refs);
  if (auto date = lines.find("date")) out.date = rfc2822_to_rfc3339(*date);
  return out;
}

namespace {

// The record's fields from its text, already in `email.raw_mime`.
void fill_from_text(FetchedEmail& email, const MessageOrigin& origin, std::chrono::system_clock::time_point now) {
  auto headers = parse_headers(email.raw_mime);
  email.from_address = std::move(headers.from_address);
  email.from_name = std::move(headers.from_name);
  email.to_address = headers.to ? std::move(*headers.to) : origin.mailbox_address;
  email.subject = std::move(headers.subject);
  email.message_id = headers.message_id ? std::move(*headers.message_id)
                                        : fallback_message_id(origin.binding_id, origin.uid_validity, email.uid);
  email.in_reply_to = std::move(headers.in_reply_to);
  email.references = std::move(headers.references);
  email.received_at = headers.date ? std::move(*headers.date) : rfc3339::utc(now);
}

}  // namespace

FetchedEmail fill_fetched_email(std::uint32_t uid, std::string_view raw_bytes, const MessageOrigin& origin,
                                std::chrono::system_clock::time_point now) {
  FetchedEmail email;
  email.uid = uid;
  email.raw_mime = text::utf8_lossy(raw_bytes);
  fill_from_text(email, origin, now);
  return email;
}

FetchedEmail fetched_email_of(std::uint32_t uid, std::string&& raw_bytes, const MessageOrigin& origin,
                              std::chrono::system_clock::time_point now) {
  FetchedEmail email;
  email.uid = uid;
  if (text::valid_utf8(raw_bytes)) {
    email.raw_mime = std::move(raw_bytes);
  } else {
    email.raw_mime = text::utf8_lossy(raw_bytes);
    std::string().swap(raw_bytes);
  }
  fill_from_text(email, origin, now);
  return email;
}

}  // namespace vorlix::mail_pull
