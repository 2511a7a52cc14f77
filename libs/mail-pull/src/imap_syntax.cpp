/*
 * Turns the text of a received IMAP response into nested items, and splits a status line into its
 * word, code and text. One cursor, a piece index and an offset, moves through the pieces and is
 * shared by the nested list calls, so a list can open before a literal and close after it. Where
 * the rest of a piece is an announcement, the literal at that piece's index becomes the next item.
 * Text the tokenizer cannot read gives an empty optional, never a partial list.
 */
#include "imap_syntax.h"

#include <charconv>

#include "vorlix/text/ascii.h"

namespace vorlix::mail_pull::detail {

std::optional<std::uint32_t> parse_u32(std::string_view digits) {
  // Ten digits are enough for 4294967295 and cannot overflow the 64-bit sum, so the range check
  // after the loop sees the true value: 4294967296 is refused there, not wrapped to 0.
  if (digits.empty() || digits.size() > 10) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (!text::is_ascii_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 0xFFFFFFFFu) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

std::optional<std::uint64_t> literal_size(std::string_view line) {
  if (!line.ends_with('}')) return std::nullopt;
  const auto open = line.rfind('{');
  if (open == std::string_view::npos) return std::nullopt;
  // For `BODY[] {12+}` the brace is at 7 and the size is 12, so 3 characters from 8 are taken,
  // `12+`, and the plus is then cut.
  auto digits = line.substr(open + 1, line.size() - open - 2);
  if (digits.ends_with('+')) digits.remove_suffix(1);
  // Nineteen digits stay below 2^64, so the sum cannot wrap.
  if (digits.empty() || digits.size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (!text::is_ascii_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value;
}

namespace {

class Tokenizer {
 public:
  explicit Tokenizer(const RawResponse& r, RawResponse* owned = nullptr) : r_(r), owned_(owned) {}

  // Items up to the end, or up to a ")" when `in_list`.
  bool items(std::vector<Item>& out, bool in_list) {
    for (;;) {
      skip_blanks();
      if (at_piece_end()) {
        // A literal follows this piece's "{N}", which the atom reader already took.
        if (piece_ + 1 >= r_.pieces.size()) return !in_list;
        // Text such as `x{5}` gets here: the atom swallowed the announcement, so the literal would
        // have no item of its own.
        return false;
      }
      const char c = current()[pos_];
      if (c == ')') {
        if (!in_list) return false;
        ++pos_;
        return true;
      }
      if (c == '(') {
        ++pos_;
        Item list{Item::Kind::list, {}, {}};
        if (!items(list.items, true)) return false;
        out.push_back(std::move(list));
        continue;
      }
      if (c == '"') {
        auto quoted = read_quoted();
        if (!quoted) return false;
        out.push_back(Item{Item::Kind::string, std::move(*quoted), {}});
        continue;
      }
      if (c == '{' && literal_size(current().substr(pos_))) {
        // The literal's bytes follow this piece.
        if (piece_ + 1 >= r_.pieces.size()) return false;
        // An index past the end of `dropped` counts as a kept literal. A dropped one still takes
        // its place in the list, so later items do not shift.
        if (piece_ < r_.dropped.size() && r_.dropped[piece_] > 0) {
          out.push_back(Item{Item::Kind::dropped, std::to_string(r_.dropped[piece_]), {}});
        } else {
          out.push_back(owned_ != nullptr ? Item{Item::Kind::string, std::move(owned_->literals[piece_]), {}}
                                          : Item{Item::Kind::string, r_.literals[piece_], {}});
        }
        // The cursor moves on for the enclosing calls too: with pieces `(BODY[] {5}` and `)`, the
        // list opened in the first closes in the second.
        ++piece_;
        pos_ = 0;
        continue;
      }
      auto atom = read_atom();
      if (atom.empty()) return false;
      // Only the bare word becomes nil; a quoted "NIL" was read above and stays a string.
      if (text::iequals_ascii(atom, "NIL")) {
        out.push_back(Item{Item::Kind::nil, {}, {}});
      } else {
        out.push_back(Item{Item::Kind::atom, std::move(atom), {}});
      }
    }
  }

 private:
  std::string_view current() const { return r_.pieces[piece_]; }
  bool at_piece_end() const { return pos_ >= current().size(); }
  void skip_blanks() {
    while (!at_piece_end() && current()[pos_] == ' ') ++pos_;
  }

  std::optional<std::string> read_quoted() {
    ++pos_;
    std::string out;
    const auto text = current();
    while (pos_ < text.size()) {
      const char c = text[pos_++];
      if (c == '"') return out;
      if (c == '\\') {
        if (pos_ >= text.size()) return std::nullopt;
        // The character after a backslash is taken as it is, so an escaped quote does not end the
        // string.
        out += text[pos_++];
      } else {
        out += c;
      }
    }
    return std::nullopt;
  }

  // Up to a blank, a parenthesis or the end; a "[...]" section (which may hold blanks
  // and parentheses) belongs to the atom, as in BODY[HEADER.FIELDS (SUBJECT)].
  std::string read_atom() {
    const auto text = current();
    const auto start = pos_;
    int depth = 0;
    while (pos_ < text.size()) {
      const char c = text[pos_];
      if (c == '[') {
        // While a section is open nothing ends the atom, so an unclosed `[` runs to the end of the
        // piece.
        ++depth;
      } else if (c == ']' && depth > 0) {
        --depth;
      } else if (depth == 0 && (c == ' ' || c == '(' || c == ')' || c == '"')) {
        break;
      }
      ++pos_;
    }
    return std::string(text.substr(start, pos_ - start));
  }

  const RawResponse& r_;
  RawResponse* owned_;  // literals are moved out of it when set
  std::size_t piece_ = 0;
  std::size_t pos_ = 0;
};

}  // namespace

std::optional<std::vector<Item>> tokenize(const RawResponse& response) {
  // The tokenizer reads its first piece without checking that there is one, so an empty response
  // is answered here, with no items.
  if (response.pieces.empty()) return std::vector<Item>{};
  std::vector<Item> out;
  Tokenizer tokenizer(response);
  if (!tokenizer.items(out, false)) return std::nullopt;
  return out;
}

std::optional<std::vector<Item>> tokenize_taking(RawResponse& response) {
  if (response.pieces.empty()) return std::vector<Item>{};
  std::vector<Item> out;
  // The same object is both read and emptied, so after a failure the literals already passed are
  // gone and the response cannot be tokenised again.
  Tokenizer tokenizer(response, &response);
  if (!tokenizer.items(out, false)) return std::nullopt;
  return out;
}

std::optional<Status> read_status(std::string_view rest) {
  while (rest.starts_with(' ')) rest.remove_prefix(1);
  const auto end = rest.find(' ');
  Status status;
  for (char c : rest.substr(0, end)) status.word += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  if (status.word != "OK" && status.word != "NO" && status.word != "BAD" && status.word != "BYE" &&
      status.word != "PREAUTH") {
    return std::nullopt;
  }
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  status.text = std::string(rest);
  if (rest.starts_with('[')) {
    const auto close = rest.find(']');
    // `[UIDVALIDITY 3] Ready` gives `UIDVALIDITY 3`; without a closing bracket the code stays
    // unset and the status is still returned.
    if (close != std::string_view::npos) status.code = std::string(rest.substr(1, close - 1));
  }
  return status;
}

}  // namespace vorlix::mail_pull::detail
