// vorlix-seller: the desktop workstation. The window shell is not part of this build
// yet; until it is, the program reports the state of what it can already reach.

#include <cstdio>
#include <string>

#include "vorlix/paths/paths.h"
#include "vorlix/session/ipc.h"
#include "vorlix/session/session.h"

int main() {
  using namespace vorlix;
  std::printf("vorlix-seller: the desktop window is not available in this build yet.\n");
  std::printf("session directory: %s\n", session::runtime_dir().c_str());
  if (auto data = paths::app_data_dir()) std::printf("app data directory: %s\n", data->c_str());
  auto view = session::ipc::read_session_credential();
  if (!view) {
    std::printf("session: nobody has signed in on this machine\n");
  } else if (view->logged_out) {
    std::printf("session: signed out\n");
  } else {
    std::printf("session: signed in as %s (token %s)\n", view->user_key.c_str(),
                session::is_fresh_at(session::Session{.expires_at = view->expires_at}, session::now_ms())
                    ? "fresh"
                    : "expired");
  }
  return 0;
}
