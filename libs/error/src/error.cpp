#include "vorlix/error/error.h"

#include <cstring>
#include <string>

namespace vorlix {

std::string os_error_text(int errno_value) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* text = strerror_r(errno_value, buf, sizeof buf);
  return std::string(text);
}

}  // namespace vorlix
