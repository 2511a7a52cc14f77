#pragma once
// The handshake between a running desktop program and its local clients: the program
// publishes the port and token of its loopback control server in two files of the
// user's runtime directory (<app>-app.port, <app>-app.token); a client reads them for
// every request.
//
// The files hold a secret: the directory is made 0700 and the files 0600 from the
// start. An existing directory or file with a weaker mode is repaired when it is this
// user's, refused when it is not; a file is never written in place while anyone else
// could have it open.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vorlix/error/error.h"

namespace vorlix::control_client::daemon {

namespace fs = std::filesystem;

// The seller desktop program's app name.
inline constexpr char kSellerApp[] = "seller";

// Whether `app` names one of the desktop programs that publish a control endpoint
// ("seller", "buyer"). An app name becomes part of the endpoint files' names, so
// nothing else is ever looked up.
bool known_app(std::string_view app);
// The refusal of any other app word, for the person who typed it.
std::string unknown_app_text(std::string_view app);

// <home>/.vorlix/runtime; never moved by the session store's directory setting.
Result<fs::path> endpoint_dir();

fs::path port_file(const fs::path& dir, std::string_view app);
fs::path token_file(const fs::path& dir, std::string_view app);
// <app>-app.pid: the process that serves the endpoint, so that a client can prove the
// port is still that program's before it sends the token.
fs::path pid_file(const fs::path& dir, std::string_view app);

// Creates the directory (and missing parents, each new one 0700) and makes it private
// to this user: a weaker mode is repaired when the directory is this user's, refused
// when it is not.
Status make_endpoint_dir(const fs::path& dir);

// Writes <dir>/<app>-app.port (decimal, no line end), then <dir>/<app>-app.token, then
// <dir>/<app>-app.pid (this process's id, decimal). A failure (the system's text) stops
// at that file: the directory failing touches no file, the port file failing leaves the
// token file as it was.
Status write_endpoint_to(const fs::path& dir, std::string_view app, std::uint16_t port, std::string_view token);
Status write_endpoint(std::string_view app, std::uint16_t port, std::string_view token);

struct Endpoint {
  std::uint16_t port = 0;
  std::string token;
};

// Both files read as UTF-8 with Unicode white space trimmed at both ends; the port an
// unsigned decimal up to 65535 with an optional single "+". Errors:
// "读 {app}-app.port 失败: {system text}", "{app}-app.port 非数字",
// "读 {app}-app.token 失败: {system text}". A missing file is `Errc::not_found` (no
// program has published its endpoint), text that is not UTF-8 or not a port, or an app
// of another name, `Errc::invalid`; any other read failure keeps the system's kind.
Result<Endpoint> read_endpoint_from(const fs::path& dir, std::string_view app);
Result<Endpoint> read_endpoint(std::string_view app);

// The serving process's id from <dir>/<app>-app.pid. Errors: "读 {app}-app.pid 失败:
// {system text}", "{app}-app.pid 非数字", with their kinds as above.
Result<pid_t> read_endpoint_pid_from(const fs::path& dir, std::string_view app);

// `text` without Unicode White_Space at either end (the text must be valid UTF-8).
std::string_view trim_white_space(std::string_view text);

}  // namespace vorlix::control_client::daemon
