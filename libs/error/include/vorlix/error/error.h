#pragma once
// One failure, as one message written for the user, passed on unchanged and never wrapped twice. Errors crossing a
// library keep their kind (an enum beside the text): callers match the kind, never the words.
//
//   auto text = files::read_all(path);
//   if (!text && text.error().kind == Errc::not_found) return std::nullopt;  // decide on the kind
//   if (!text) return std::unexpected(text.error());                         // pass the words on as they are

#include <expected>
#include <string>
#include <utility>

namespace vorlix {

// What a caller may decide by. A failure that none of these names is `failed`.
enum class Errc {
  failed,       // nothing below: the words say what happened
  invalid,      // a value was refused by a rule: malformed, out of range, of an unknown name
  not_found,    // what was named does not exist: a missing file, an unknown entry
  denied,       // not allowed: the system's permissions, or a peer that refused this caller
  busy,         // held by someone else for now: a later try may pass
  timeout,      // the time limit passed first
  unavailable,  // a peer or service could not be reached, or did not answer usably
  cancelled,    // stopped before it finished, on purpose
  io,           // the system failed a file, pipe or device operation
};

struct Error {
  std::string message;
  Errc kind = Errc::failed;
};

template <class T>
using Result = std::expected<T, Error>;

using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error{std::move(message)});
}

inline std::unexpected<Error> fail(Errc kind, std::string message) {
  return std::unexpected(Error{std::move(message), kind});
}

// The C library's text for an errno value, as strerror gives it: "No such file or directory".
std::string os_error_text(int errno_value);

// The kind of an errno value: ENOENT is `not_found`, EACCES `denied`, ETIMEDOUT `timeout` …, any
// other `io`.
Errc os_error_kind(int errno_value);

// A failure of the system, with its text and kind.
inline Error os_error(int errno_value) { return Error{os_error_text(errno_value), os_error_kind(errno_value)}; }

}  // namespace vorlix
