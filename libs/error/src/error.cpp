/*
 * Turns errno values into the message and the kind that os_error puts in an Error. Neither
 * function reads errno itself, so the caller passes the value it got.
 */
#include "vorlix/error/error.h"

#include <cerrno>
#include <cstring>
#include <string>

namespace vorlix {

std::string os_error_text(int errno_value) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* text = strerror_r(errno_value, buf, sizeof buf);
  // The copy is made while buf, which text may point into, still exists.
  return std::string(text);
}

Errc os_error_kind(int errno_value) {
  switch (errno_value) {
    case ENOENT:
    case ENOTDIR:
    case ESRCH:
    case ECHILD: return Errc::not_found;
    case EACCES:
    case EPERM:
    case EROFS: return Errc::denied;
    case EAGAIN:
    case EBUSY: return Errc::busy;
    case ETIMEDOUT: return Errc::timeout;
    case ECANCELED: return Errc::cancelled;
    case EINVAL:
    case EILSEQ:
    case ENAMETOOLONG: return Errc::invalid;
    case ECONNREFUSED:
    case ECONNRESET:
    case EHOSTUNREACH:
    case ENETUNREACH: return Errc::unavailable;
    // Zero, which means no error, also lands here.
    default: return Errc::io;
  }
}

}  // namespace vorlix
