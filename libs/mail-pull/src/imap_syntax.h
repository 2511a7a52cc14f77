#pragma once
// Reading IMAP responses once their bytes are in: a response is its line text with
// each literal taken out (the text holds "{N}" where the literal stood), tokenised into
// atoms, strings, NIL and parenthesised lists.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorlix::mail_pull::detail {

// One response as read from the wire: text pieces, each but the last ending where a
// literal was announced, and the literals between them.
struct RawResponse {
  std::vector<std::string> pieces;
  std::vector<std::string> literals;  // literals[i] follows pieces[i]
  // For each literal, its announced size when it was too large to keep (it is then
  // empty), else 0.
  std::vector<std::uint64_t> dropped;
};

struct Item {
  enum class Kind { atom, string, nil, list, dropped };
  Kind kind = Kind::atom;
  std::string value;         // atom or string; for dropped, the literal's announced size
  std::vector<Item> items;   // list
};

// Tokens of a response, in order. Nothing when the text cannot be read (an unclosed
// list or quote, a stray ")").
std::optional<std::vector<Item>> tokenize(const RawResponse& response);
// The same, each kept literal moved into its item (the response's literals are left
// empty): a message's body is then held once.
std::optional<std::vector<Item>> tokenize_taking(RawResponse& response);

// The announced size when `line` ends with a literal's "{N}" or "{N+}".
std::optional<std::uint64_t> literal_size(std::string_view line);

// A status response's parts after its tag: "OK [UIDVALIDITY 3] Ready".
struct Status {
  std::string word;                 // OK, NO, BAD, BYE, PREAUTH (upper case)
  std::optional<std::string> code;  // inside the brackets
  std::string text;                 // everything after the word, code included
};

// Reads "WORD [code] text" from the start of a response's first piece (after the tag).
std::optional<Status> read_status(std::string_view rest);

std::optional<std::uint32_t> parse_u32(std::string_view digits);

}  // namespace vorlix::mail_pull::detail
