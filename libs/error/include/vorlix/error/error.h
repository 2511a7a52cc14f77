#pragma once
// One failure, as one message written for the user, passed on unchanged and never wrapped twice. Errors crossing a
// library keep their kind (an enum beside the text): callers match the kind, never the words.

#include <expected>
#include <string>
#include <utility>

namespace vorlix {

struct Error {
  std::string message;
};

template <class T>
using Result = std::expected<T, Error>;

using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error{std::move(message)});
}

// The C library's text for an errno value, as strerror gives it: "No such file or directory".
std::string os_error_text(int errno_value);

}  // namespace vorlix
