#include "vorlix/session/store.h"

#include <unistd.h>

#include <string>

#include "vorlix/files/files.h"

namespace vorlix::session::store {
namespace {

bool is_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xe0) == 0xc0) {
      len = 2, cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      len = 3, cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      len = 4, cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    const bool overlong = (len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
    if (overlong || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += len;
  }
  return true;
}

fs::path temp_path_for(const fs::path& file) {
  fs::path temp = file;
  temp.replace_extension("tmp." + std::to_string(::getpid()));
  return temp;
}

}  // namespace

fs::path session_file() { return runtime_dir() / kSessionFileName; }

std::optional<Session> read() {
  auto stored = read_from(session_file());
  if (!stored) return std::nullopt;
  return std::move(*stored);
}

SessionResult<Session> read_from(const fs::path& file) {
  auto text = files::read_all(file);
  if (!text) return std::unexpected(SessionError::io(text.error().message));
  if (!is_utf8(*text)) return std::unexpected(SessionError::io("stream did not contain valid UTF-8"));
  auto parsed = parse_file_text(*text);
  if (!parsed) return std::unexpected(SessionError::io(parsed.error().message));
  return std::move(*parsed);
}

bool replaces(const Session& stored, const Session& incoming) {
  if (user_key_of(stored) != user_key_of(incoming)) return true;
  const bool same_tokens =
      stored.access_token == incoming.access_token && stored.refresh_token == incoming.refresh_token;
  return same_tokens ? incoming.expires_at >= stored.expires_at : incoming.expires_at > stored.expires_at;
}

SessionResult<void> write_unlocked(const Session& session) { return write_to(session_file(), session); }

SessionResult<void> write_to(const fs::path& file, const Session& session) {
  const fs::path parent = file.parent_path();
  if (!parent.empty()) {
    if (auto made = files::create_dirs(parent); !made) return std::unexpected(SessionError::io(made.error().message));
    (void)files::set_mode(parent, 0700);
  }
  if (auto stored = read_from(file); stored && !replaces(*stored, session)) return {};

  const std::string text = to_file_text(session);
  // Synced before the rename: a power cut must leave the old or the new credential,
  // never an empty file.
  auto written = files::write_atomic(file, text, {.mode = 0600, .sync = true, .temp_path = temp_path_for(file)});
  if (!written) return std::unexpected(SessionError::io(written.error().message));
  return {};
}

SessionResult<void> clear() { return clear_at(session_file()); }

SessionResult<void> clear_at(const fs::path& file) {
  if (auto removed = files::remove_file(file); !removed) {
    return std::unexpected(SessionError::io(removed.error().message));
  }
  return {};
}

}  // namespace vorlix::session::store
