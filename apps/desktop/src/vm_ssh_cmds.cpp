/*
 * Serves the page's remote terminals and SFTP requests. A terminal lives on between commands:
 * opening one marks its id, connects, starts a pump that emits output as events, and stores the
 * session handle in a table that the write, resize and close commands look up. One mutex guards
 * that table and the marks, which let a close reach a terminal that is still connecting. The SFTP
 * commands keep nothing between calls: they log in anew, hand the session to one operation and
 * turn its error into a rejection.
 */
#include "vm_ssh_cmds.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>

#include "vorlix/files/files.h"
#include "vorlix/files/unique_fd.h"
#include "vorlix/paths/paths.h"
#include "vorlix/runtime/blocking.h"
#include "vorlix/shell/ipc.h"
#include "vorlix/vm_ssh/sftp.h"

namespace vorlix::desktop {

namespace asio = boost::asio;

VmSshState::VmSshState(VmSshSettings settings)
    : settings_(std::move(settings)), pumps_(runtime::TaskGroup::create()) {}

// Covers an owner that never called close; after an explicit close the group is already closed and
// the wait is not repeated.
VmSshState::~VmSshState() {
  if (!pumps_->closed()) close(std::chrono::seconds(10));
}

// Several opens of one id can run at once, so each gets a mark of its own in the id's list. The
// caller must end the mark with finish_open or abandon_open, or opening() keeps reporting the id.
std::shared_ptr<VmSshState::Opening> VmSshState::begin_open(const std::string& id) {
  auto opening = std::make_shared<Opening>();
  std::lock_guard lock(mutex_);
  opening_[id].push_back(opening);
  return opening;
}

// Erasing by pointer leaves the marks of other opens of the same id alone. The list goes with its
// last mark, because opening() tests only whether the key exists.
void VmSshState::abandon_open(const std::string& id, const std::shared_ptr<Opening>& opening) {
  std::lock_guard lock(mutex_);
  auto it = opening_.find(id);
  if (it == opening_.end()) return;
  std::erase(it->second, opening);
  if (it->second.empty()) opening_.erase(it);
}

// Ends the mark and stores the session in one locked step, so a remove comes either before it and
// sets `closed`, or after it and finds the session in the table. Returns false, with the session
// killed, when the id was closed during the open.
bool VmSshState::finish_open(const std::string& id, const std::shared_ptr<Opening>& opening,
                             vm_ssh::TerminalSession session) {
  // Declared outside the locked block so that a handle displaced by a second open of the same id
  // is destroyed only after the mutex is released.
  std::optional<vm_ssh::TerminalSession> replaced;
  {
    std::lock_guard lock(mutex_);
    if (auto it = opening_.find(id); it != opening_.end()) {
      std::erase(it->second, opening);
      if (it->second.empty()) opening_.erase(it);
    }
    if (!opening->closed) {
      if (auto it = terminals_.find(id); it != terminals_.end()) replaced = std::move(it->second);
      terminals_.insert_or_assign(id, std::move(session));
      return true;
    }
  }
  session.kill();
  return false;
}

std::optional<vm_ssh::TerminalSession> VmSshState::find(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto it = terminals_.find(id);
  if (it == terminals_.end()) return std::nullopt;
  // Hands out a copy of the handle, so the caller can use it without the mutex, even if the table
  // entry is removed meanwhile.
  return it->second;
}

// Handles both stages of a terminal: opens in progress are flagged, and a stored session is taken
// out and returned for the caller to kill. An empty result therefore does not mean that nothing
// was closed.
std::optional<vm_ssh::TerminalSession> VmSshState::remove(const std::string& id) {
  std::lock_guard lock(mutex_);
  if (auto it = opening_.find(id); it != opening_.end()) {
    // The marks stay in the list; the open that owns each one removes it when it finishes or gives
    // up.
    for (auto& opening : it->second) opening->closed = true;
  }
  auto it = terminals_.find(id);
  if (it == terminals_.end()) return std::nullopt;
  auto session = std::move(it->second);
  terminals_.erase(it);
  return session;
}

bool VmSshState::opening(const std::string& id) {
  std::lock_guard lock(mutex_);
  return opening_.contains(id);
}

std::size_t VmSshState::size() {
  std::lock_guard lock(mutex_);
  return terminals_.size();
}

// Closes the group before clearing the table, and waits only after the mutex is released, so a
// pump or command that needs the state is not blocked by the wait. Returns false when pumps are
// still running at the limit.
bool VmSshState::close(std::chrono::steady_clock::duration limit) {
  pumps_->close();
  {
    // The pumps end on their own cancellation; the handles go with the table.
    std::lock_guard lock(mutex_);
    terminals_.clear();
    opening_.clear();
  }
  return pumps_->wait_idle(limit);
}

std::string vm_term_data_event(const std::string& session_id) { return "vm-term://data/" + session_id; }
std::string vm_term_exit_event(const std::string& session_id) { return "vm-term://exit/" + session_id; }

namespace {

std::shared_ptr<VmSshState> vm_state(CallContext& ctx) { return ctx.app.state<VmSshState>(); }

vm_ssh::Credentials credentials(const Args& args) {
  return vm_ssh::Credentials{args.text("host"), static_cast<std::uint16_t>(args.unsigned_int("port")),
                             args.text("user"), args.text("password")};
}

// Settings supply the limits and the known-hosts file, the page an optional fingerprint. Only a
// missing app data directory makes this fail, and only when no known-hosts path is configured.
Result<vm_ssh::ConnectOptions> connect_options(const VmSshState& state, const Args& args) {
  vm_ssh::ConnectOptions options;
  options.limits = state.settings().limits;
  options.host_keys.fingerprint = args.opt_text("hostKeyFingerprint");
  options.host_keys.known_hosts = state.settings().known_hosts;
  if (options.host_keys.known_hosts.empty()) {
    auto dir = paths::app_data_dir();
    if (!dir) return std::unexpected(dir.error());
    options.host_keys.known_hosts = *dir / "ssh_known_hosts";
  }
  return options;
}

// A failure the page words by its kind rejects with the kind beside the text: a refused
// host key (not worth trying again), a refused login (check the user and password), a
// machine not reached, an SFTP request the login has no right to. Every other failure
// rejects with its text alone.
const char* rejection_kind(const vm_ssh::SshError& error) {
  // SFTP's status code for a request the server's access rights refuse.
  constexpr std::uint32_t kPermissionDenied = 3;
  switch (error.kind) {
    case vm_ssh::SshErrc::sftp:
      // Both the fault and the status must match; other SFTP failures, such as a missing file,
      // reach the page as text without a kind.
      if (error.fault == vm_ssh::SftpFault::status && error.status == kPermissionDenied) return kSftpDenied;
      return nullptr;
    case vm_ssh::SshErrc::host_key:
      return kHostKeyRefused;
    case vm_ssh::SshErrc::auth:
      return kLoginRefused;
    case vm_ssh::SshErrc::too_large:
      return kTooLarge;
    case vm_ssh::SshErrc::resolve:
    // A name that does not resolve, a failed connection and a timeout are one case to the page:
    // the machine was not reached.
    case vm_ssh::SshErrc::connect:
    case vm_ssh::SshErrc::timeout:
      return kUnreachable;
    default:
      return nullptr;
  }
}

// The kind also decides the failure code: errors with a kind are `refused` and carry {"kind":
// ...}, the rest are `failed`.
Outcome reject(const vm_ssh::SshError& error) {
  if (const char* kind = rejection_kind(error)) {
    return Outcome::reject({FailureCode::refused, error.message()}, json::Json{{"kind", kind}});
  }
  return Outcome::reject({FailureCode::failed, error.message()});
}

// Removes the open's mark however the body ends, cancellation included.
struct OpenGuard {
  // Both references point at what the opening coroutine holds, so the state pointer and the id
  // must be declared before the guard and outlive it.
  VmSshState& state;
  const std::string& id;
  std::shared_ptr<VmSshState::Opening> opening;
  // Set once finish_open is about to take over the mark; until then the destructor abandons it.
  bool done = false;
  ~OpenGuard() {
    if (!done) state.abandon_open(id, opening);
  }
};

// The command's own SFTP session, or the rejection that ends the command.
asio::awaitable<std::expected<vm_ssh::SftpPtr, Outcome>> open_sftp(CallContext& ctx) {
  // Options are settled before any network work, so a missing data directory is reported without a
  // login attempt.
  auto options = connect_options(*vm_state(ctx), ctx.args);
  if (!options) co_return std::unexpected(Outcome::reject({FailureCode::invalid_argument, options.error().message}));
  auto login = credentials(ctx.args);
  auto sftp = co_await vm_ssh::open_sftp(ctx.rt, std::move(login), std::move(*options));
  if (!sftp) co_return std::unexpected(reject(sftp.error()));
  co_return std::move(*sftp);
}

json::Json entry_json(const vm_ssh::Entry& entry) {
  json::Json out = json::Json::object();
  out["name"] = entry.name;
  out["is_dir"] = entry.is_dir;
  out["size"] = entry.size;
  out["mtime"] = entry.mtime;
  return out;
}

// The last part of a remote path, as a local file name ("download" when it has none).
std::string local_name(const std::string& remote) {
  // "/var/log/app.log" gives "app.log", and "/var/log/" gives an empty part and so "download". The
  // result holds no slash, and "." and ".." are replaced because they would name a directory
  // instead of a new file.
  const auto slash = remote.find_last_of('/');
  std::string name = slash == std::string::npos ? remote : remote.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") name = "download";
  return name;
}

// "stem (n).ext" for the n-th other name; a leading dot is part of the stem.
std::string numbered(const std::string& name, int n) {
  // Only the last dot splits the name: "report.tar.gz" with 1 becomes "report.tar (1).gz", and
  // ".profile" with 2 becomes ".profile (2)".
  const auto dot = name.find_last_of('.');
  if (dot == std::string::npos || dot == 0) return fmt::format("{} ({})", name, n);
  return fmt::format("{} ({}){}", name.substr(0, dot), n, name.substr(dot));
}

}  // namespace

std::string vm_sftp_progress_event(const std::string& transfer_id) { return "vm-sftp://progress/" + transfer_id; }

// The configured folder wins, then the environment's, then Downloads under the home directory. The
// folder need not exist yet, since save_new_file creates it; the result is empty only when the
// home directory is needed and cannot be found.
std::optional<std::filesystem::path> download_folder(const std::filesystem::path& configured) {
  if (!configured.empty()) return configured;
  // A relative value is ignored, as it would depend on the directory the program was started in.
  if (const char* xdg = std::getenv("XDG_DOWNLOAD_DIR"); xdg && xdg[0] == '/') return std::filesystem::path(xdg);
  auto home = paths::home_dir();
  if (!home) return std::nullopt;
  return *home / "Downloads";
}

// Writes the bytes under a temporary name, flushes them, then renames the file to the first free
// name and returns that path. An existing file is never overwritten, and the error texts are
// worded for the person.
std::expected<std::filesystem::path, std::string> save_new_file(const std::filesystem::path& folder, const std::string& name,
                                                                const std::vector<std::uint8_t>& bytes) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(fmt::format("无法创建下载目录 {}: {}", folder.string(), ec.message()));
  // The bytes go to a temporary file first, so that no name shows a partial file. It is
  // created as any new file of the person's is, with the mode their umask leaves.
  std::string temp;
  files::UniqueFd fd;
  // Only a name collision is worth another try, up to 8 times; O_EXCL guarantees that the file
  // opened is one this call created. The temporary file sits in the target folder because a rename
  // cannot cross file systems.
  for (int attempt = 0; attempt < 8 && !fd; ++attempt) {
    auto name = files::temp_beside(folder / ".vorlix-download");
    if (!name) return std::unexpected(fmt::format("无法在 {} 写入文件: {}", folder.string(), name.error().message));
    temp = name->string();
    fd.reset(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd && errno != EEXIST) break;
  }
  if (!fd) return std::unexpected(fmt::format("无法在 {} 写入文件: {}", folder.string(), std::strerror(errno)));
  // Armed only after the file was created, so each early return below unlinks this call's own
  // temporary file and nothing else.
  struct Remove {
    std::string path;
    bool keep = false;
    ~Remove() {
      if (!keep) ::unlink(path.c_str());
    }
  } remove{temp};
  // One write may take only part of the data: if 4096 of 10000 bytes went out, the next round
  // offers the remaining 5904 from offset 4096. An interrupted write is simply repeated.
  for (std::size_t done = 0; done < bytes.size();) {
    const auto n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(fmt::format("写入 {} 失败: {}", folder.string(), std::strerror(errno)));
    done += static_cast<std::size_t>(n);
  }
  // Flushed before the rename, so the final name does not appear ahead of its data. The descriptor
  // is released into close so that its owner does not close it twice, and a close error still
  // counts as a failed write.
  if (::fsync(fd.get()) != 0 || ::close(fd.release()) != 0) {
    return std::unexpected(fmt::format("写入 {} 失败: {}", folder.string(), std::strerror(errno)));
  }
  // Tries "a.txt", then "a (1).txt" up to "a (999).txt", 1000 names in all.
  for (int n = 0; n < 1000; ++n) {
    const auto target = folder / (n == 0 ? name : numbered(name, n));
    // The kernel checks and renames in one step, so a file created by another program in between
    // yields EEXIST and the next number, not a lost file.
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
      remove.keep = true;
      return target;
    }
    // Any other error would meet the next name as well, so the search stops here.
    if (errno != EEXIST) return std::unexpected(fmt::format("无法保存 {}: {}", target.string(), std::strerror(errno)));
  }
  return std::unexpected(fmt::format("{} 中同名文件过多,请先整理下载目录", folder.string()));
}

// Checks the arguments, marks the id, connects, opens a shell and starts its pump. The command
// resolves once the terminal is running; output and the end of the session then arrive as events
// named after the id.
asio::awaitable<Outcome> vm_term_open(CallContext ctx) {
  auto state = vm_state(ctx);
  const std::string id = ctx.args.text("sessionId");
  const std::string data_event = vm_term_data_event(id);
  const std::string exit_event = vm_term_exit_event(id);
  // Events of other names never reach the page, so such a terminal could not be seen.
  if (!shell::valid_event_name(data_event)) {
    co_return Outcome::reject(
        {FailureCode::invalid_argument, "invalid session id: only letters, digits, '-', '/', ':' and '_' are allowed"});
  }
  auto options = connect_options(*state, ctx.args);
  if (!options) co_return Outcome::reject({FailureCode::invalid_argument, options.error().message});

  // Marked before the first suspension, so a close that arrives during the connection or the shell
  // request is noticed when the open finishes.
  OpenGuard guard{*state, id, state->begin_open(id)};
  auto login = credentials(ctx.args);
  auto conn = co_await vm_ssh::connect_password(ctx.rt, std::move(login), std::move(*options));
  if (!conn) co_return reject(conn.error());
  vm_ssh::TerminalSettings terminal;
  auto shell = co_await vm_ssh::open_shell(*conn, std::move(terminal));
  if (!shell) co_return reject(shell.error());

  // The callbacks belong to a pump that outlives this command, so they hold the app weakly and
  // drop their events once it is gone.
  auto app = ctx.app.weak_from_this();
  auto on_output = [app, data_event](std::vector<std::uint8_t> bytes) {
    if (auto live = app.lock()) (void)live->emit_all(data_event, json::Json(std::move(bytes)));
  };
  auto on_end = [app, exit_event] {
    if (auto live = app.lock()) (void)live->emit_all(exit_event, nullptr);
  };
  // The pump joins the state's task group, which is how VmSshState::close can wait for it. An
  // empty result is answered as shutting down.
  auto session = vm_ssh::spawn(state->pumps(), ctx.rt, std::move(*shell), std::move(on_output), std::move(on_end),
                               vm_ssh::PumpSettings{state->settings().idle});
  if (!session) co_return Outcome::reject(shutting_down());
  guard.done = true;
  // The result is not needed: if the page closed the id meanwhile, the session has been killed and
  // the command still resolves.
  state->finish_open(id, guard.opening, std::move(*session));
  co_return Outcome::resolve();
}

asio::awaitable<Outcome> vm_term_write(CallContext ctx) {
  auto session = vm_state(ctx)->find(ctx.args.text("sessionId"));
  if (!session) co_return Outcome::reject({FailureCode::not_found, kNoSession});
  const auto wrote = session->write(ctx.args.bytes("data"));
  // Tested before the general failure, so a full input queue is reported as a backlog and not as a
  // closed terminal.
  if (wrote.backlog_full) co_return Outcome::reject({FailureCode::refused, kTerminalInputBacklog});
  if (!wrote) co_return Outcome::reject({FailureCode::not_found, kTerminalClosed});
  co_return Outcome::resolve();
}

asio::awaitable<Outcome> vm_term_resize(CallContext ctx) {
  auto session = vm_state(ctx)->find(ctx.args.text("sessionId"));
  // An unknown id and a session that has already ended are both `not_found`, told apart by their
  // text.
  if (!session) co_return Outcome::reject({FailureCode::not_found, kNoSession});
  const auto rows = static_cast<std::uint16_t>(ctx.args.unsigned_int("rows"));
  const auto cols = static_cast<std::uint16_t>(ctx.args.unsigned_int("cols"));
  if (!session->resize(rows, cols)) co_return Outcome::reject({FailureCode::not_found, kTerminalClosed});
  co_return Outcome::resolve();
}

// Resolves even when there is no such terminal, so closing twice is no error. For an id still
// being opened, remove leaves the flag that makes finish_open kill the new session.
asio::awaitable<Outcome> vm_term_close(CallContext ctx) {
  if (auto session = vm_state(ctx)->remove(ctx.args.text("sessionId"))) session->kill();
  co_return Outcome::resolve();
}

asio::awaitable<Outcome> vm_sftp_list(CallContext ctx) {
  auto sftp = co_await open_sftp(ctx);
  if (!sftp) co_return sftp.error();
  std::string path = ctx.args.text("path");
  auto entries = co_await vm_ssh::list(std::move(*sftp), std::move(path));
  if (!entries) co_return reject(entries.error());
  json::Json out = json::Json::array();
  // Entries keep the order in which the listing returned them; an empty directory gives an empty
  // array.
  for (const auto& entry : *entries) out.push_back(entry_json(entry));
  co_return Outcome::resolve(std::move(out));
}

// Returns the whole file inside the reply, so its bytes pass through JSON to the page;
// vm_sftp_save writes to disk instead and returns only a path and a size.
asio::awaitable<Outcome> vm_sftp_download(CallContext ctx) {
  auto sftp = co_await open_sftp(ctx);
  if (!sftp) co_return sftp.error();
  std::string path = ctx.args.text("remotePath");
  auto bytes = co_await vm_ssh::read_file(std::move(*sftp), std::move(path));
  if (!bytes) co_return reject(bytes.error());
  co_return Outcome::resolve(json::Json(std::move(*bytes)));
}

// The transfer id and the download folder are checked before the login, so neither problem costs a
// connection. The file is read fully into memory and only then written to disk.
asio::awaitable<Outcome> vm_sftp_save(CallContext ctx) {
  const std::string event = vm_sftp_progress_event(ctx.args.text("transferId"));
  if (!shell::valid_event_name(event)) {
    co_return Outcome::reject(
        {FailureCode::invalid_argument, "invalid transfer id: only letters, digits, '-', '/', ':' and '_' are allowed"});
  }
  auto folder = download_folder(vm_state(ctx)->settings().downloads);
  if (!folder) co_return Outcome::reject({FailureCode::failed, std::string(paths::kNoHomeMessage)});
  auto sftp = co_await open_sftp(ctx);
  if (!sftp) co_return sftp.error();
  std::string path = ctx.args.text("remotePath");
  // Taken now because the path is moved into the read below.
  const std::string name = local_name(path);
  auto app = ctx.app.weak_from_this();
  auto progress = [app, event](std::uint64_t received, std::optional<std::uint64_t> size) {
    // `size` is null when the total is not known, so the page must not count on a percentage.
    json::Json payload{{"received", received}, {"size", size ? json::Json(*size) : json::Json(nullptr)}};
    if (auto live = app.lock()) (void)live->emit_all(event, payload);
  };
  auto bytes = co_await vm_ssh::read_file(std::move(*sftp), std::move(path), vm_ssh::kMaxTransferBytes, progress);
  if (!bytes) co_return reject(bytes.error());
  // Kept before the bytes are moved into the save.
  const auto size = bytes->size();
  // Writing, flushing and renaming can block, so they run on the blocking pool and not on the
  // coroutine's thread.
  auto saved = co_await runtime::on_blocking(ctx.rt.blocking, save_new_file, *folder, name, std::move(*bytes));
  if (!saved) co_return Outcome::reject({FailureCode::refused, saved.error()});
  co_return Outcome::resolve(json::Json{{"path", saved->string()}, {"size", size}});
}

asio::awaitable<Outcome> vm_sftp_upload(CallContext ctx) {
  auto data = ctx.args.bytes("data");
  // Refused before any connection, reachable host or not.
  if (data.size() > vm_ssh::kMaxTransferBytes) co_return reject(vm_ssh::SshError{vm_ssh::SshErrc::too_large, {}});
  auto sftp = co_await open_sftp(ctx);
  if (!sftp) co_return sftp.error();
  std::string path = ctx.args.text("remotePath");
  auto uploaded = co_await vm_ssh::upload(std::move(*sftp), std::move(path), std::move(data));
  if (!uploaded) co_return reject(uploaded.error());
  co_return Outcome::resolve();
}

namespace {

// The local file an upload reads: open for reading, a regular file, and its size.
struct LocalFile {
  // Shared so that copies of the read function use one descriptor, which closes with the last of
  // them.
  std::shared_ptr<files::UniqueFd> fd;
  // Measured once at opening; it serves both the size limit and the length announced for the
  // upload.
  std::uint64_t size = 0;
};

// Opens `path` for an upload; a path that is not absolute, or names no regular file, is
// refused with the words the person reads.
std::expected<LocalFile, std::string> open_local_file_for_upload(const std::filesystem::path& path) {
  // A relative path would be resolved against the program's working directory, which the person
  // does not see.
  if (!path.is_absolute()) return std::unexpected(fmt::format("无法读取本地文件 {}: 需要完整路径", path.string()));
  // Without waiting: a named pipe would otherwise hold the open until a writer comes.
  auto fd = std::make_shared<files::UniqueFd>(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!*fd) return std::unexpected(fmt::format("无法读取本地文件 {}: {}", path.string(), std::strerror(errno)));
  // Asks the open descriptor, not the path, so the file that is checked is the one that will be
  // read even if the path is replaced meanwhile.
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) {
    return std::unexpected(fmt::format("无法读取本地文件 {}: {}", path.string(), std::strerror(errno)));
  }
  // A directory can be opened for reading too, so the type has to be tested here.
  if (!S_ISREG(st.st_mode)) return std::unexpected(fmt::format("无法读取本地文件 {}: 不是普通文件", path.string()));
  return LocalFile{std::move(fd), static_cast<std::uint64_t>(st.st_size)};
}

// The file's bytes at each offset, read on the blocking executor as they are sent. A file
// that gets shorter meanwhile fails the upload rather than sending less than it said.
vm_ssh::UploadSource local_source(LocalFile file, std::string path) {
  auto read = [fd = file.fd, path = std::move(path)](std::uint64_t offset, std::uint8_t* into,
                                                     std::size_t length) -> std::expected<void, std::string> {
    // Fills the whole range or fails. For offset 65536 and length 32768, a first read of 20000
    // bytes is followed by one at 85536 for the remaining 12768. pread leaves the file position
    // alone, so calls do not depend on their order.
    for (std::size_t done = 0; done < length;) {
      const auto n = ::pread(fd->get(), into + done, length - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(fmt::format("reading {}: {}", path, std::strerror(errno)));
      // Zero bytes means the end of the file came before the range was filled.
      if (n == 0) return std::unexpected(fmt::format("{} got shorter while it was sent", path));
      done += static_cast<std::size_t>(n);
    }
    return {};
  };
  return vm_ssh::UploadSource{file.size, std::move(read)};
}

}  // namespace

// Streams a local file by path, unlike vm_sftp_upload, whose bytes arrive in the command's
// arguments. The file is opened and measured first, so a bad path or an oversized file is refused
// without a login.
asio::awaitable<Outcome> vm_sftp_upload_file(CallContext ctx) {
  const std::string event = vm_sftp_progress_event(ctx.args.text("transferId"));
  if (!shell::valid_event_name(event)) {
    co_return Outcome::reject(
        {FailureCode::invalid_argument, "invalid transfer id: only letters, digits, '-', '/', ':' and '_' are allowed"});
  }
  const std::string local = ctx.args.text("localPath");
  std::filesystem::path local_path(local);
  auto file = co_await runtime::on_blocking(ctx.rt.blocking, open_local_file_for_upload, std::move(local_path));
  // The kind lets the page tell a problem with the local file from one on the remote side.
  if (!file) co_return Outcome::reject({FailureCode::refused, file.error()}, json::Json{{"kind", kLocalFile}});
  // Refused before any connection, reachable host or not.
  if (file->size > vm_ssh::kMaxTransferBytes) co_return reject(vm_ssh::SshError{vm_ssh::SshErrc::too_large, {}});
  auto sftp = co_await open_sftp(ctx);
  if (!sftp) co_return sftp.error();
  auto app = ctx.app.weak_from_this();
  vm_ssh::WriteProgress progress = [app, event](std::uint64_t sent, std::uint64_t size) {
    if (auto live = app.lock()) (void)live->emit_all(event, json::Json{{"sent", sent}, {"size", size}});
  };
  // The path goes along only for error texts; reading uses the descriptor that is already open.
  auto source = local_source(std::move(*file), local);
  std::string path = ctx.args.text("remotePath");
  auto uploaded = co_await vm_ssh::upload_from(std::move(*sftp), std::move(path), std::move(source), std::move(progress));
  if (!uploaded) co_return reject(uploaded.error());
  co_return Outcome::resolve();
}

asio::awaitable<Outcome> vm_sftp_home(CallContext ctx) {
  auto sftp = co_await open_sftp(ctx);
  if (!sftp) co_return sftp.error();
  // The server resolves "." to an absolute path; it names the directory an SFTP session starts in,
  // usually the login's home.
  std::string here = ".";
  auto home = co_await vm_ssh::real_path(std::move(*sftp), std::move(here));
  if (!home) co_return reject(home.error());
  co_return Outcome::resolve(json::Json(std::move(*home)));
}

asio::awaitable<Outcome> vm_sftp_mkdir(CallContext ctx) {
  auto sftp = co_await open_sftp(ctx);
  if (!sftp) co_return sftp.error();
  std::string path = ctx.args.text("path");
  auto made = co_await vm_ssh::mkdir(std::move(*sftp), std::move(path));
  if (!made) co_return reject(made.error());
  co_return Outcome::resolve();
}

asio::awaitable<Outcome> vm_sftp_delete(CallContext ctx) {
  auto sftp = co_await open_sftp(ctx);
  if (!sftp) co_return sftp.error();
  std::string path = ctx.args.text("path");
  // The caller says whether the path is a directory, because SFTP has separate requests for
  // removing files and directories.
  auto removed = co_await vm_ssh::remove(std::move(*sftp), std::move(path), ctx.args.boolean("isDir"));
  if (!removed) co_return reject(removed.error());
  co_return Outcome::resolve();
}

}  // namespace vorlix::desktop
