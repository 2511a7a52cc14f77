#pragma once
// SFTP (protocol version 3) over the "sftp" subsystem of one SSH session channel:
// listing, whole-file transfer and the directory and rename requests of the remote
// file commands. Each request waits at most the connection's request limit for its
// answer. A download keeps several READ requests in flight and an upload several
// WRITEs; every other request is answered before the next goes. One operation at a
// time per session.
//
// An operation's failure reads "{operation}: {description}" ("rm: No such file",
// "read: Timeout"; a server message that only repeats the status name is said once);
// the session is released by dropping it, which closes its channel and, with it, the
// connection.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vorlix/runtime/runtime.h"
#include "vorlix/vm_ssh/conn.h"
#include "vorlix/vm_ssh/error.h"

namespace vorlix::vm_ssh {

// One row of a listing.
struct Entry {
  std::string name;     // as the server sent it (no directory part); invalid UTF-8 replaced by U+FFFD
  bool is_dir = false;  // the permissions' directory bit (040000) is set; false without permissions
  std::uint64_t size = 0;
  std::int64_t mtime = 0;  // seconds since the Unix epoch; 0 when the server sent none

  bool operator==(const Entry&) const = default;
};

class SftpSession;
using SftpPtr = std::shared_ptr<SftpSession>;

// A connection of its own (connect_password), a session channel with the "sftp"
// subsystem, and the protocol's start. A failed start reads "sftp init: {description}".
boost::asio::awaitable<SshResult<SftpPtr>> open_sftp(runtime::RunTime rt, Credentials credentials,
                                                     ConnectOptions options);

// The directory's entries without "." and "..": directories first, then by the names'
// lower-case forms. Failure: "read_dir: ...".
boost::asio::awaitable<SshResult<std::vector<Entry>>> list(SftpPtr sftp, std::string path);

// How far a read has come: the bytes received, and the file's size as the server states
// it (none when it states none).
using ReadProgress = std::function<void(std::uint64_t received, std::optional<std::uint64_t> size)>;

// The whole file, read in chunks with several requests in flight, each chunk put at
// its offset; a file larger than `max_bytes` is refused (kind too_large) without being
// read whole. A failure part way gives no bytes at all. Failure: "read: ...".
// `progress`, when given, is called on the reading task after each batch of replies.
boost::asio::awaitable<SshResult<std::vector<std::uint8_t>>> read_file(SftpPtr sftp, std::string path,
                                                                       std::uint64_t max_bytes = kMaxTransferBytes,
                                                                       ReadProgress progress = {});

// Writes `data` to `path`, created when missing and emptied when it exists. Failure:
// "write: ...".
boost::asio::awaitable<SshStatus> write_file(SftpPtr sftp, std::string path, std::vector<std::uint8_t> data);

// Replaces the file at `path` with `data` in one step: the bytes go to a temporary
// file of a name no other upload uses, beside the target, which is then renamed over
// the target (with the server's POSIX rename where it offers one, so an existing
// target is replaced). On failure the target is untouched and the temporary file is
// removed where the server still answers. Failure: "write: ..." or "rename: ...";
// more than kMaxTransferBytes: kind too_large, before any request.
boost::asio::awaitable<SshStatus> upload(SftpPtr sftp, std::string path, std::vector<std::uint8_t> data);

// Where an upload's bytes come from: `size` bytes in all, read in order of offset by
// `read`, which fills `into` with the `length` bytes at `offset` or gives the reason it
// cannot (a local file that went away or got shorter). Called on the blocking executor.
struct UploadSource {
  std::uint64_t size = 0;
  std::function<std::expected<void, std::string>(std::uint64_t offset, std::uint8_t* into, std::size_t length)> read;
};

// How far an upload has come: the bytes the server has taken, of `size`.
using WriteProgress = std::function<void(std::uint64_t sent, std::uint64_t size)>;

// upload's course with the bytes of `source`, sent in chunks with several WRITE requests
// in flight, so that no more than a few megabytes are held at a time. A source that
// fails ends the upload with "write: I/O: {its reason}" (the target untouched).
// `progress`, when given, is called on the uploading task as the server takes the bytes.
boost::asio::awaitable<SshStatus> upload_from(SftpPtr sftp, std::string path, UploadSource source,
                                              WriteProgress progress = {});

// The server's absolute form of `path`; "." gives the directory a login starts in (its
// home directory). Failure: "realpath: ...".
boost::asio::awaitable<SshResult<std::string>> real_path(SftpPtr sftp, std::string path);

// Failure: "mkdir: ...". Missing parents are not created.
boost::asio::awaitable<SshStatus> mkdir(SftpPtr sftp, std::string path);

// RMDIR when `is_dir`, else REMOVE; never recursive. Failure: "rmdir: ..." or "rm: ...".
boost::asio::awaitable<SshStatus> remove(SftpPtr sftp, std::string path, bool is_dir);

// Failure: "rename: ...".
boost::asio::awaitable<SshStatus> rename(SftpPtr sftp, std::string from, std::string to);

}  // namespace vorlix::vm_ssh
