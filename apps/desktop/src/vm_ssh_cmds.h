#pragma once
// Remote machines: SSH terminals (vm_term_*) with their output and exit as events
// "vm-term://data/{id}" and "vm-term://exit/{id}", and the SFTP file commands
// (vm_sftp_*). Every terminal and every file command makes its own connection from
// the address and credentials the page sends; nothing is pooled and no credential is
// kept. The open terminals live in VmSshState, which the app owns.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "dispatcher.h"
#include "vorlix/runtime/task_group.h"
#include "vorlix/vm_ssh/conn.h"
#include "vorlix/vm_ssh/terminal.h"

namespace vorlix::desktop {

struct VmSshSettings {
  vm_ssh::Limits limits;
  // A terminal without input for this long ends.
  std::chrono::steady_clock::duration idle = std::chrono::seconds(1800);
  // The app's record of the servers' host keys; empty: "ssh_known_hosts" in the app
  // data directory.
  std::filesystem::path known_hosts;
  // Where a file saved from a machine goes; empty: the user's download folder.
  std::filesystem::path downloads;
};

// The open terminals by session id, and the pumps that run them. Built with the app's
// managed state (after the run time's pools) and closed at shut-down before the pools
// stop.
class VmSshState {
 public:
  explicit VmSshState(VmSshSettings settings = {});
  ~VmSshState();
  VmSshState(const VmSshState&) = delete;
  VmSshState& operator=(const VmSshState&) = delete;

  const VmSshSettings& settings() const { return settings_; }
  runtime::TaskGroup& pumps() { return *pumps_; }

  // An open under way for `id`; a close meanwhile marks it, so the terminal ends as
  // soon as it opens.
  struct Opening {
    bool closed = false;
  };
  std::shared_ptr<Opening> begin_open(const std::string& id);
  void abandon_open(const std::string& id, const std::shared_ptr<Opening>& opening);
  // Puts the new terminal under `id` (the one there before is dropped, which ends it),
  // unless it was closed while it opened: then it is ended at once. False in that case.
  bool finish_open(const std::string& id, const std::shared_ptr<Opening>& opening, vm_ssh::TerminalSession session);

  std::optional<vm_ssh::TerminalSession> find(const std::string& id);
  // Takes the terminal out of the table and marks the opens under way for `id`.
  std::optional<vm_ssh::TerminalSession> remove(const std::string& id);

  // Whether an open for `id` is under way (tests wait on it).
  bool opening(const std::string& id);
  std::size_t size();

  // Ends every terminal and waits up to `limit` for their pumps to finish; no terminal
  // starts afterwards. True when all finished.
  bool close(std::chrono::steady_clock::duration limit);

 private:
  VmSshSettings settings_;
  std::shared_ptr<runtime::TaskGroup> pumps_;
  std::mutex mutex_;
  std::map<std::string, vm_ssh::TerminalSession> terminals_;
  std::map<std::string, std::vector<std::shared_ptr<Opening>>> opening_;
};

// The event of one saving's progress.
std::string vm_sftp_progress_event(const std::string& transfer_id);

// The folder a saved file goes to: `configured` when set, else $XDG_DOWNLOAD_DIR when it
// is absolute, else Downloads in the home folder.
std::optional<std::filesystem::path> download_folder(const std::filesystem::path& configured);

// Writes `bytes` as a new file in `folder` named `name`, or the first of "stem (1).ext",
// "stem (2).ext" ... not taken there; never replaces a file. The path written, or the
// error's text.
std::expected<std::filesystem::path, std::string> save_new_file(const std::filesystem::path& folder, const std::string& name,
                                                                const std::vector<std::uint8_t>& bytes);

// The event names of one terminal.
std::string vm_term_data_event(const std::string& session_id);
std::string vm_term_exit_event(const std::string& session_id);

boost::asio::awaitable<Outcome> vm_term_open(CallContext ctx);
boost::asio::awaitable<Outcome> vm_term_write(CallContext ctx);
boost::asio::awaitable<Outcome> vm_term_resize(CallContext ctx);
boost::asio::awaitable<Outcome> vm_term_close(CallContext ctx);

boost::asio::awaitable<Outcome> vm_sftp_list(CallContext ctx);
boost::asio::awaitable<Outcome> vm_sftp_download(CallContext ctx);
// Saves a remote file into the download folder under its own name (a name already
// taken there gets " (1)", " (2)" ... before its extension; nothing there is replaced)
// and answers {path, size}. While it reads, "vm-sftp://progress/{transferId}" carries
// {received, size} (size null when the server states none).
boost::asio::awaitable<Outcome> vm_sftp_save(CallContext ctx);
boost::asio::awaitable<Outcome> vm_sftp_upload(CallContext ctx);
// Sends the local file at `localPath` (the one the person chose in the file dialog) to
// `remotePath`, read and sent in chunks, so that the page carries none of its bytes.
// While it goes, "vm-sftp://progress/{transferId}" carries {sent, size}. Only a regular
// file of at most 100 MiB is sent; the target is replaced in one step.
boost::asio::awaitable<Outcome> vm_sftp_upload_file(CallContext ctx);
boost::asio::awaitable<Outcome> vm_sftp_mkdir(CallContext ctx);
// The directory the login starts in (SFTP's realpath of "."), where the file browser opens.
boost::asio::awaitable<Outcome> vm_sftp_home(CallContext ctx);
boost::asio::awaitable<Outcome> vm_sftp_delete(CallContext ctx);

// The kind of a rejection {kind, message} for a server whose host key was refused (changed
// since it was recorded, or not the one the cloud vouches for): the same key will be
// refused again, so the page offers no retry.
inline constexpr char kHostKeyRefused[] = "host_key";
// The kind of a rejection {kind, message} for a login the machine refused; the message is
// "authentication failed for {user}@{host}".
inline constexpr char kLoginRefused[] = "auth";
// The kind of a rejection {kind, message} for a machine not reached: its name did not
// resolve, no connection came about, or a connection step ran out of time.
inline constexpr char kUnreachable[] = "unreachable";
// The kind of a rejection {kind, message} for an SFTP request the server refused because
// the login may not do it (a folder it cannot read, a file it cannot write); the message
// is the operation and the server's words ("read_dir: Permission denied").
inline constexpr char kSftpDenied[] = "denied";
// The kind of a rejection {kind, message} for a file over the transfer limit (100 MiB).
inline constexpr char kTooLarge[] = "too_large";
// The kind of a rejection {kind, message} for a local file that could not be read (gone,
// not a regular file, no permission); the message names the file and why.
inline constexpr char kLocalFile[] = "local_file";

inline constexpr char kNoSession[] = "no session";
inline constexpr char kTerminalClosed[] = "terminal closed";
// The program on the remote machine is not reading its input and much is still waiting.
inline constexpr char kTerminalInputBacklog[] =
    "远程程序没有读取输入,之前粘贴的内容还在等待发送;请等它读完,或关闭此终端后重新连接";

}  // namespace vorlix::desktop
