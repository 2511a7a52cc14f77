#include "vorlix/vm_ssh/sftp.h"

#include <algorithm>
#include <deque>
#include <map>
#include <memory>

#include <fmt/format.h>

#include "connection.h"
#include "sftp_wire.h"
#include "vorlix/uuid/random.h"

// g++ 12 copies a class-type temporary handed to a coroutine inside a co_await
// expression bitwise; every such argument is named first and moved in.

namespace vorlix::vm_ssh {

namespace asio = boost::asio;
using std::chrono::milliseconds;

namespace {

// A reply's body past its type and id.
struct Reply {
  std::uint8_t type = 0;
  std::string body;
};

struct Fault {
  SftpFault fault;
  std::string text;
  std::optional<wire::StatusReply> status;
};

using Answer = std::expected<Reply, Fault>;

// Replies past this are refused, whatever the server advertises.
constexpr std::uint32_t kHardReplyLimit = 16u << 20;

Fault io_fault(ssh_session session) { return Fault{SftpFault::io, ssh_get_error(session)}; }

// Bytes kept asked for ahead of the replies of one download: enough to cover the
// channel's window and the round trip on a fast link, as OpenSSH's own client does.
constexpr std::uint64_t kReadAheadBytes = 4u << 20;
constexpr std::size_t kMaxReadsInFlight = 64;
// Replies taken in one step of a download at most.
constexpr std::size_t kRepliesPerStep = 64;

// A download that keeps several READ requests ahead of the replies. Each reply's bytes
// go straight to their offset; the rest of a short reply is asked for again; the
// lowest offset answered with end of file is where the file ends. After a failure
// nothing more is asked for and the replies still due are read and dropped, so the
// session stays in step for what follows.
struct ReadAhead {
  struct Range {
    std::uint64_t offset = 0;
    std::uint32_t length = 0;
  };

  std::string handle;
  std::uint64_t max_bytes = 0;
  std::optional<std::uint64_t> stated_size;  // the server's FSTAT; past it one request at a time
  std::uint32_t chunk = wire::kDefaultTransferLength;
  std::size_t depth = 1;  // requests kept in flight

  std::vector<std::uint8_t> data;            // bytes in place at their offsets
  std::uint64_t received = 0;                // bytes answered so far
  std::uint64_t next_offset = 0;             // where the next fresh request starts
  std::optional<std::uint64_t> end;          // the lowest offset answered with end of file
  std::deque<Range> remainders;              // parts of short replies still to ask for
  std::map<std::uint32_t, Range> in_flight;  // by request id
  std::optional<Fault> fault;                // the first failure
  bool too_large = false;                    // bytes past max_bytes were offered
  bool broken = false;                       // the channel is out of step: nothing more is read

  bool failed() const { return fault.has_value() || too_large; }

  // The next range to ask for, if any may be asked for now.
  std::optional<Range> next_range() {
    if (failed() || broken || in_flight.size() >= depth) return std::nullopt;
    while (!remainders.empty()) {
      const Range range = remainders.front();
      remainders.pop_front();
      if (!end || range.offset < *end) return range;
    }
    if (end || next_offset > max_bytes) return std::nullopt;
    if (stated_size && next_offset > *stated_size && !in_flight.empty()) return std::nullopt;
    const Range range{next_offset, chunk};
    next_offset += chunk;
    return range;
  }

  // Nothing is due and nothing more will be asked for.
  bool settled() const {
    if (broken) return true;
    if (!in_flight.empty()) return false;
    if (failed()) return true;
    const bool remainder_due =
        std::any_of(remainders.begin(), remainders.end(), [&](const Range& r) { return !end || r.offset < *end; });
    return !remainder_due && (end || next_offset > max_bytes);
  }
};

// Replies taken in one step of an upload at most: its progress is told after each step.
constexpr std::size_t kWriteRepliesPerStep = 16;

// An upload that keeps several WRITE requests ahead of the server's answers, each
// chunk read from the source just before it goes. After a failure nothing more is
// sent and the answers still due are read and dropped.
struct WriteAhead {
  std::string handle;
  const UploadSource* source = nullptr;
  std::uint32_t chunk = wire::kDefaultTransferLength;
  std::size_t depth = 1;  // requests kept in flight

  std::uint64_t next_offset = 0;                     // where the next request starts
  std::uint64_t acknowledged = 0;                    // bytes the server took
  std::map<std::uint32_t, std::uint32_t> in_flight;  // request id -> its length
  std::optional<Fault> fault;                        // the first failure
  bool broken = false;                               // the channel is out of step

  bool failed() const { return fault.has_value(); }
  bool settled() const { return broken || (in_flight.empty() && (failed() || next_offset >= source->size)); }
};

}  // namespace

// One SFTP session: a session channel with the "sftp" subsystem, and the connection
// it keeps open. Requests go one at a time, each as one call on the connection, but
// for a download's READs, which are kept several ahead (ReadAhead). One operation
// runs on a session at a time.
class SftpSession {
 public:
  SftpSession(ConnectionPtr conn, ssh_channel channel) : conn_(std::move(conn)), channel_(channel) {}
  ~SftpSession() {
    // Whatever thread drops it: the socket goes first, so freeing the channel never
    // waits on the server.
    conn_->abort();
    std::lock_guard lock(conn_->session_mutex());
    ssh_channel_free(channel_);
  }
  SftpSession(const SftpSession&) = delete;
  SftpSession& operator=(const SftpSession&) = delete;

  Connection& conn() { return *conn_; }
  std::uint32_t next_id() { return next_id_++; }

  // Sends `packet` and reads the reply to `id` (no id: the version reply), within the
  // request limit. Blocking; runs inside Connection::run.
  Answer exchange_blocking(ssh_session session, std::optional<std::uint32_t> id, const std::string& packet,
                           milliseconds limit) {
    if (auto sent = write_all(session, packet); !sent) return std::unexpected(sent.error());
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char head[4];
    if (auto read = read_exact(session, head, sizeof head, deadline); !read) return std::unexpected(read.error());
    std::uint32_t length = 0;
    for (char c : head) length = (length << 8) | static_cast<std::uint8_t>(c);
    if (length > reply_limit_) {
      return std::unexpected(Fault{SftpFault::limit, fmt::format("a reply of {} bytes is over the limit of {} bytes",
                                                                 length, reply_limit_)});
    }
    if (length < 1) return std::unexpected(Fault{SftpFault::malformed, "an empty reply"});
    std::string body(length, '\0');
    if (auto read = read_exact(session, body.data(), length, deadline); !read) return std::unexpected(read.error());

    Reply reply{static_cast<std::uint8_t>(body[0]), {}};
    wire::Reader reader(std::string_view(body).substr(1));
    if (id) {
      auto got = reader.u32();
      if (!got) return std::unexpected(Fault{SftpFault::malformed, "a reply without a request id"});
      if (*got != *id) return std::unexpected(Fault{SftpFault::unexpected, {}});
      reply.body = body.substr(5);
    } else {
      reply.body = body.substr(1);
    }
    return reply;
  }

  std::uint32_t max_read = wire::kDefaultTransferLength;
  std::uint32_t max_write = wire::kDefaultTransferLength;
  bool posix_rename = false;

  void set_reply_limit(std::uint32_t limit) { reply_limit_ = std::min(limit, kHardReplyLimit); }

  // One step of a download: tops the requests in flight up and takes a reply, putting
  // its bytes in place, again and again while the step is young, so that a fast
  // transfer is not a hop to the blocking pool per reply. Every reply of the step
  // comes within the request limit from the step's start, and a new one is waited for
  // only in the step's first quarter of it, so each has most of the limit. Blocking;
  // runs inside Connection::run.
  void read_ahead_blocking(ssh_session session, ReadAhead& r, milliseconds limit) {
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + limit;
    const auto last_wait = start + limit / 4;
    for (std::size_t taken = 1;; ++taken) {
      take_reply(session, r, deadline);
      if (r.broken || r.settled() || taken >= kRepliesPerStep) return;
      if (std::chrono::steady_clock::now() >= last_wait) return;
    }
  }

  // One step of an upload, as read_ahead_blocking: tops the WRITEs in flight up and
  // takes an answer, again and again while the step is young. Blocking; runs inside
  // Connection::run.
  void write_ahead_blocking(ssh_session session, WriteAhead& w, milliseconds limit) {
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + limit;
    const auto last_wait = start + limit / 4;
    for (std::size_t taken = 1;; ++taken) {
      take_write_answer(session, w, deadline);
      if (w.settled() || taken >= kWriteRepliesPerStep) return;
      if (std::chrono::steady_clock::now() >= last_wait) return;
    }
  }

 private:
  // Sends WRITEs until `depth` are in flight or the source is all sent, then takes one
  // answer by `deadline`.
  void take_write_answer(ssh_session session, WriteAhead& w, std::chrono::steady_clock::time_point deadline) {
    const auto fail = [&w](Fault fault, bool broken) {
      if (!w.fault) w.fault = std::move(fault);
      w.broken = w.broken || broken;
    };
    while (!w.failed() && !w.broken && w.in_flight.size() < w.depth && w.next_offset < w.source->size) {
      const auto length = static_cast<std::uint32_t>(std::min<std::uint64_t>(w.chunk, w.source->size - w.next_offset));
      const auto id = next_id();
      std::string packet = wire::Packet(wire::kWrite, id).str(w.handle).u64(w.next_offset).u32(length).take();
      const std::size_t head = packet.size();
      packet.resize(head + length);
      auto* into = reinterpret_cast<std::uint8_t*>(packet.data() + head);
      if (auto read = w.source->read(w.next_offset, into, length); !read) {
        fail(Fault{SftpFault::io, read.error()}, false);
        break;
      }
      // The length prefix counts the data that follows the header.
      const auto total = static_cast<std::uint32_t>(packet.size() - 4);
      for (int i = 0; i < 4; ++i) packet[i] = static_cast<char>((total >> (24 - 8 * i)) & 0xff);
      if (auto sent = write_all(session, packet); !sent) return fail(sent.error(), true);
      w.in_flight.emplace(id, length);
      w.next_offset += length;
    }
    if (w.in_flight.empty()) return;

    auto head = read_reply_head(session, deadline);
    if (!head) return fail(std::move(head.error()), true);
    const auto found = w.in_flight.find(head->id);
    if (found == w.in_flight.end()) return fail(Fault{SftpFault::unexpected, {}}, true);
    const std::uint32_t written = found->second;
    w.in_flight.erase(found);
    std::string body(head->length - 5, '\0');
    if (auto read = read_exact(session, body.data(), body.size(), deadline); !read) return fail(read.error(), true);
    if (head->type != wire::kStatus) return fail(Fault{SftpFault::unexpected, {}}, false);
    wire::Reader reader(body);
    auto code = reader.u32();
    if (!code) return fail(Fault{SftpFault::malformed, "an unreadable status"}, false);
    if (*code != wire::kOk) {
      wire::StatusReply status{*code, {}};
      if (auto message = reader.str()) status.message = std::string(*message);
      return fail(Fault{SftpFault::status, {}, std::move(status)}, false);
    }
    w.acknowledged += written;
  }

  // Tops the requests in flight up, then takes one reply by `deadline`.
  void take_reply(ssh_session session, ReadAhead& r, std::chrono::steady_clock::time_point deadline) {
    const auto fail = [&r](Fault fault, bool broken) {
      if (!r.fault) r.fault = std::move(fault);
      r.broken = r.broken || broken;
    };
    while (auto range = r.next_range()) {
      const auto id = next_id();
      auto packet = wire::Packet(wire::kRead, id).str(r.handle).u64(range->offset).u32(range->length).take();
      if (auto sent = write_all(session, packet); !sent) return fail(sent.error(), true);
      r.in_flight.emplace(id, *range);
    }
    if (r.in_flight.empty()) return;

    auto head = read_reply_head(session, deadline);
    if (!head) return fail(std::move(head.error()), true);
    const std::uint32_t length = head->length;
    const auto type = head->type;
    const auto found = r.in_flight.find(head->id);
    if (found == r.in_flight.end()) return fail(Fault{SftpFault::unexpected, {}}, true);
    const ReadAhead::Range range = found->second;
    r.in_flight.erase(found);
    std::size_t rest = length - 5;

    if (type == wire::kData && rest >= 4) {
      char size_field[4];
      if (auto read = read_exact(session, size_field, 4, deadline); !read) return fail(read.error(), true);
      rest -= 4;
      const std::uint32_t size = u32_at(size_field);
      if (size != rest) return fail(Fault{SftpFault::malformed, "an unreadable data reply"}, true);
      const std::uint64_t stop = range.offset + size;
      const bool fits = size > 0 && size <= range.length;
      if (!fits || stop > r.max_bytes || r.failed()) {
        if (auto skipped = skip(session, rest, deadline); !skipped) return fail(skipped.error(), true);
        if (!fits) return fail(Fault{SftpFault::malformed, "a data reply of another length than asked for"}, false);
        if (stop > r.max_bytes) r.too_large = true;
        return;
      }
      if (r.data.size() < stop) r.data.resize(stop);
      if (auto read = read_exact(session, reinterpret_cast<char*>(r.data.data() + range.offset), size, deadline);
          !read) {
        return fail(read.error(), true);
      }
      r.received += size;
      if (size < range.length) r.remainders.push_back({stop, range.length - size});
      return;
    }

    std::string body(rest, '\0');
    if (auto read = read_exact(session, body.data(), rest, deadline); !read) return fail(read.error(), true);
    if (type == wire::kData) return fail(Fault{SftpFault::malformed, "an unreadable data reply"}, false);
    if (type != wire::kStatus) return fail(Fault{SftpFault::unexpected, {}}, false);
    wire::Reader reader(body);
    auto code = reader.u32();
    if (!code) return fail(Fault{SftpFault::malformed, "an unreadable status"}, false);
    if (*code == wire::kEof) {
      r.end = std::min(r.end.value_or(range.offset), range.offset);
      return;
    }
    wire::StatusReply status{*code, {}};
    if (auto message = reader.str()) status.message = std::string(*message);
    fail(Fault{SftpFault::status, {}, std::move(status)}, false);
  }

  std::expected<void, Fault> write_all(ssh_session session, const std::string& packet) {
    std::size_t sent = 0;
    while (sent < packet.size()) {
      const auto chunk = static_cast<std::uint32_t>(std::min<std::size_t>(packet.size() - sent, 1u << 30));
      const int n = ssh_channel_write(channel_, packet.data() + sent, chunk);
      if (n == SSH_ERROR) return std::unexpected(io_fault(session));
      sent += static_cast<std::size_t>(n);
    }
    return {};
  }

  std::expected<void, Fault> skip(ssh_session session, std::size_t size,
                                  std::chrono::steady_clock::time_point deadline) {
    std::string scratch(std::min<std::size_t>(size, 64u << 10), '\0');
    while (size > 0) {
      const auto part = std::min(size, scratch.size());
      if (auto read = read_exact(session, scratch.data(), part, deadline); !read) return read;
      size -= part;
    }
    return {};
  }

  static std::uint32_t u32_at(const char* p) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<std::uint8_t>(p[i]);
    return v;
  }

  // The head of the next reply of a pipelined transfer: its length (within the reply
  // limit, and long enough to hold a request id), its type and its request id.
  struct ReplyHead {
    std::uint32_t length;
    std::uint8_t type;
    std::uint32_t id;
  };
  std::expected<ReplyHead, Fault> read_reply_head(ssh_session session, std::chrono::steady_clock::time_point deadline) {
    char head[9];  // length, type, request id
    if (auto read = read_exact(session, head, sizeof head, deadline); !read) return std::unexpected(read.error());
    const std::uint32_t length = u32_at(head);
    if (length > reply_limit_) {
      return std::unexpected(Fault{SftpFault::limit, fmt::format("a reply of {} bytes is over the limit of {} bytes",
                                                                 length, reply_limit_)});
    }
    if (length < 5) return std::unexpected(Fault{SftpFault::malformed, "a reply without a request id"});
    return ReplyHead{length, static_cast<std::uint8_t>(head[4]), u32_at(head + 5)};
  }

  std::expected<void, Fault> read_exact(ssh_session session, char* into, std::size_t size,
                                        std::chrono::steady_clock::time_point deadline) {
    std::size_t got = 0;
    while (got < size) {
      const auto left =
          std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) return std::unexpected(Fault{SftpFault::timeout, {}});
      const auto want = static_cast<std::uint32_t>(std::min<std::size_t>(size - got, 1u << 20));
      const int n = ssh_channel_read_timeout(channel_, into + got, want, 0, static_cast<int>(left));
      if (n == SSH_ERROR) return std::unexpected(io_fault(session));
      if (n == 0 && (ssh_channel_is_eof(channel_) || ssh_channel_is_closed(channel_))) {
        return std::unexpected(Fault{SftpFault::io, "the server closed the channel"});
      }
      got += static_cast<std::size_t>(n);
    }
    return {};
  }

  ConnectionPtr conn_;
  ssh_channel channel_;
  std::uint32_t next_id_ = 1;
  // Room for the largest data reply: a full read and its header, at least 256 KiB.
  std::uint32_t reply_limit_ = (256u << 10) + 1024;
};

namespace {

// One request and its reply, within the request limit. A request that timed out may
// still be answered later, out of turn, so the connection ends with it.
asio::awaitable<Answer> exchange(SftpPtr sftp, std::optional<std::uint32_t> id, std::string packet) {
  const milliseconds limit = sftp->conn().limits().request;
  auto call = [sftp, id, packet = std::move(packet), limit](ssh_session session) {
    return sftp->exchange_blocking(session, id, packet, limit);
  };
  // The reply's own deadline answers first; this one catches a write that cannot end.
  auto answer = co_await sftp->conn().run(std::move(call), limit + std::chrono::seconds(1));
  if (!answer) co_return std::unexpected(Fault{SftpFault::timeout, {}});
  if (!*answer && answer->error().fault == SftpFault::timeout) sftp->conn().abort();
  co_return std::move(*answer);
}

std::optional<wire::StatusReply> read_status(const Reply& reply) {
  if (reply.type != wire::kStatus) return std::nullopt;
  wire::Reader reader(reply.body);
  auto code = reader.u32();
  if (!code) return std::nullopt;
  wire::StatusReply status{*code, {}};
  if (auto message = reader.str()) status.message = std::string(*message);
  return status;
}

Fault status_fault(const wire::StatusReply& status) { return Fault{SftpFault::status, {}, status}; }

// A reply that must be a status OK.
std::expected<void, Fault> expect_ok(const Answer& answer) {
  if (!answer) return std::unexpected(answer.error());
  auto status = read_status(*answer);
  if (!status) {
    return std::unexpected(answer->type == wire::kStatus ? Fault{SftpFault::malformed, "an unreadable status"}
                                                         : Fault{SftpFault::unexpected, {}});
  }
  if (status->code != wire::kOk) return std::unexpected(status_fault(*status));
  return {};
}

std::expected<std::string, Fault> expect_handle(const Answer& answer) {
  if (!answer) return std::unexpected(answer.error());
  if (auto status = read_status(*answer)) return std::unexpected(status_fault(*status));
  if (answer->type != wire::kHandle) return std::unexpected(Fault{SftpFault::unexpected, {}});
  wire::Reader reader(answer->body);
  auto handle = reader.str();
  if (!handle) return std::unexpected(Fault{SftpFault::malformed, "an unreadable handle"});
  return std::string(*handle);
}

SshError op_error(const char* op, const Fault& fault) {
  SshError error{SshErrc::sftp, wire::describe(fault.fault, fault.text, fault.status), op, fault.fault};
  if (fault.status) error.status = fault.status->code;
  return error;
}

SshError too_large() { return SshError{SshErrc::too_large, {}}; }

asio::awaitable<std::expected<std::string, Fault>> open_handle(SftpPtr sftp, std::string path, std::uint32_t flags) {
  const auto id = sftp->next_id();
  auto packet = wire::Packet(wire::kOpen, id).str(path).u32(flags).empty_attrs().take();
  co_return expect_handle(co_await exchange(sftp, id, std::move(packet)));
}

asio::awaitable<std::expected<void, Fault>> close_handle(SftpPtr sftp, std::string handle) {
  const auto id = sftp->next_id();
  auto packet = wire::Packet(wire::kClose, id).str(handle).take();
  co_return expect_ok(co_await exchange(sftp, id, std::move(packet)));
}

// The version exchange, and the server's advertised limits where it has them.
asio::awaitable<std::expected<void, Fault>> start(SftpPtr sftp) {
  auto init = wire::Packet(wire::kInit, std::nullopt).u32(3).take();
  auto version = co_await exchange(sftp, std::nullopt, std::move(init));
  if (!version) co_return std::unexpected(version.error());
  if (version->type != wire::kVersion) co_return std::unexpected(Fault{SftpFault::unexpected, {}});
  wire::Reader reader(version->body);
  if (!reader.u32()) co_return std::unexpected(Fault{SftpFault::malformed, "an unreadable version"});
  bool limits = false;
  while (!reader.done()) {
    auto name = reader.str();
    auto data = reader.str();
    if (!name || !data) co_return std::unexpected(Fault{SftpFault::malformed, "an unreadable extension list"});
    if (*name == "posix-rename@openssh.com" && *data == "1") sftp->posix_rename = true;
    if (*name == "limits@openssh.com" && *data == "1") limits = true;
  }
  if (!limits) co_return std::expected<void, Fault>{};

  const auto id = sftp->next_id();
  auto request = wire::Packet(wire::kExtended, id).str("limits@openssh.com").take();
  auto answer = co_await exchange(sftp, id, std::move(request));
  if (!answer) co_return std::unexpected(answer.error());
  if (answer->type != wire::kExtendedReply) co_return std::expected<void, Fault>{};  // keep the defaults
  wire::Reader values(answer->body);
  auto packet_length = values.u64();
  auto read_length = values.u64();
  auto write_length = values.u64();
  if (!packet_length || !read_length || !write_length) co_return std::expected<void, Fault>{};
  const auto clamp = [](std::uint64_t v) { return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, 4u << 20)); };
  if (*read_length > 0) sftp->max_read = clamp(*read_length);
  if (*write_length > 0) sftp->max_write = clamp(*write_length);
  sftp->set_reply_limit(std::max<std::uint32_t>(clamp(*packet_length), sftp->max_read + 1024));
  co_return std::expected<void, Fault>{};
}

// Writes `data` through a fresh handle of `path` opened with `flags`, then closes it.
// `opened` tells whether the open succeeded (the file then exists).
asio::awaitable<std::expected<void, Fault>> write_through(SftpPtr sftp, std::string path, std::uint32_t flags,
                                                          const std::vector<std::uint8_t>& data, bool& opened) {
  auto handle = co_await open_handle(sftp, path, flags);
  if (!handle) co_return std::unexpected(handle.error());
  opened = true;
  std::uint64_t offset = 0;
  while (offset < data.size()) {
    const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(sftp->max_write, data.size() - offset));
    const auto id = sftp->next_id();
    auto packet = wire::Packet(wire::kWrite, id).str(*handle).u64(offset).bytes(data.data() + offset, length).take();
    if (auto written = expect_ok(co_await exchange(sftp, id, std::move(packet))); !written) {
      co_return std::unexpected(written.error());
    }
    offset += length;
  }
  co_return co_await close_handle(sftp, *handle);
}

// Writes the bytes of `source` through a fresh handle of `path` opened with `flags`,
// several WRITEs in flight, then closes it. `opened` tells whether the open succeeded.
asio::awaitable<std::expected<void, Fault>> write_streamed(SftpPtr sftp, std::string path, std::uint32_t flags,
                                                           const UploadSource& source, const WriteProgress& progress,
                                                           bool& opened) {
  auto handle = co_await open_handle(sftp, path, flags);
  if (!handle) co_return std::unexpected(handle.error());
  opened = true;
  auto ahead = std::make_unique<WriteAhead>();
  ahead->handle = *handle;
  ahead->source = &source;
  ahead->chunk = sftp->max_write;
  ahead->depth = std::clamp<std::size_t>(kReadAheadBytes / sftp->max_write, 1, kMaxReadsInFlight);
  const milliseconds limit = sftp->conn().limits().request;
  while (!ahead->settled()) {
    auto step = [sftp, ahead = std::move(ahead), limit](ssh_session session) mutable {
      sftp->write_ahead_blocking(session, *ahead, limit);
      return std::move(ahead);
    };
    // Each step waits for its answers within its own deadline; this one catches a write
    // that cannot end.
    auto stepped = co_await sftp->conn().run(std::move(step), limit + std::chrono::seconds(1));
    if (!stepped) co_return std::unexpected(Fault{SftpFault::timeout, {}});
    ahead = std::move(*stepped);
    if (progress && !ahead->failed()) progress(ahead->acknowledged, source.size);
  }
  if (ahead->broken) {
    // Answers may still be on their way, out of step with any later request.
    sftp->conn().abort();
    co_return std::unexpected(*ahead->fault);
  }
  if (ahead->fault) {
    (void)co_await close_handle(sftp, *handle);
    co_return std::unexpected(*ahead->fault);
  }
  co_return co_await close_handle(sftp, *handle);
}

asio::awaitable<std::expected<void, Fault>> rename_over(SftpPtr sftp, std::string from, std::string to) {
  const auto id = sftp->next_id();
  // Plain RENAME of version 3 refuses an existing target on OpenSSH; its POSIX rename
  // replaces it in one step.
  auto packet = sftp->posix_rename
                    ? wire::Packet(wire::kExtended, id).str("posix-rename@openssh.com").str(from).str(to).take()
                    : wire::Packet(wire::kRename, id).str(from).str(to).take();
  co_return expect_ok(co_await exchange(sftp, id, std::move(packet)));
}


}  // namespace

asio::awaitable<SshResult<SftpPtr>> open_sftp(runtime::RunTime rt, Credentials credentials, ConnectOptions options) {
  auto conn = co_await connect_password(rt, std::move(credentials), std::move(options));
  if (!conn) co_return std::unexpected(conn.error());

  auto open_channel = [](ssh_session session) -> SshResult<ssh_channel> {
    ssh_channel channel = ssh_channel_new(session);
    if (channel == nullptr) return std::unexpected(SshError{SshErrc::channel, ssh_get_error(session)});
    if (ssh_channel_open_session(channel) != SSH_OK) {
      SshError error{SshErrc::channel, ssh_get_error(session)};
      ssh_channel_free(channel);
      return std::unexpected(error);
    }
    if (ssh_channel_request_subsystem(channel, "sftp") != SSH_OK) {
      SshError error{SshErrc::sftp_init, ssh_is_connected(session) ? "the server refused the sftp subsystem"
                                                                    : ssh_get_error(session)};
      ssh_channel_free(channel);
      return std::unexpected(error);
    }
    return channel;
  };
  auto channel = co_await (*conn)->run(std::move(open_channel), (*conn)->limits().request);
  if (!channel) {
    co_return std::unexpected(SshError{SshErrc::sftp_init, "Timeout", {}, SftpFault::timeout});
  }
  if (!*channel) co_return std::unexpected(channel->error());

  auto sftp = std::make_shared<SftpSession>(*conn, **channel);
  if (auto started = co_await start(sftp); !started) {
    const auto& fault = started.error();
    co_return std::unexpected(
        SshError{SshErrc::sftp_init, wire::describe(fault.fault, fault.text, fault.status), {}, fault.fault});
  }
  co_return sftp;
}

asio::awaitable<SshResult<std::vector<Entry>>> list(SftpPtr sftp, std::string path) {
  constexpr const char* kOp = "read_dir";
  const auto open_id = sftp->next_id();
  auto opendir = wire::Packet(wire::kOpendir, open_id).str(path).take();
  auto handle = expect_handle(co_await exchange(sftp, open_id, std::move(opendir)));
  if (!handle) co_return std::unexpected(op_error(kOp, handle.error()));

  // Each answer's names go ahead of those gathered before; within one answer the
  // server's order stays.
  std::vector<std::vector<Entry>> answers;
  for (;;) {
    const auto id = sftp->next_id();
    auto readdir = wire::Packet(wire::kReaddir, id).str(*handle).take();
    auto answer = co_await exchange(sftp, id, std::move(readdir));
    if (!answer) co_return std::unexpected(op_error(kOp, answer.error()));
    if (auto status = read_status(*answer)) {
      if (status->code == wire::kEof) break;
      co_return std::unexpected(op_error(kOp, status_fault(*status)));
    }
    if (answer->type != wire::kName) co_return std::unexpected(op_error(kOp, Fault{SftpFault::unexpected, {}}));
    wire::Reader reader(answer->body);
    auto count = reader.u32();
    if (!count) co_return std::unexpected(op_error(kOp, Fault{SftpFault::malformed, "an unreadable name list"}));
    std::vector<Entry> names;
    for (std::uint32_t i = 0; i < *count; ++i) {
      auto name = reader.str();
      auto long_name = reader.str();
      auto attrs = name && long_name ? reader.attrs() : std::nullopt;
      if (!attrs) co_return std::unexpected(op_error(kOp, Fault{SftpFault::malformed, "an unreadable name list"}));
      names.push_back(wire::to_entry(*name, *attrs));
    }
    answers.push_back(std::move(names));
  }
  if (auto closed = co_await close_handle(sftp, *handle); !closed) co_return std::unexpected(op_error(kOp, closed.error()));

  std::vector<Entry> entries;
  for (auto it = answers.rbegin(); it != answers.rend(); ++it) {
    std::move(it->begin(), it->end(), std::back_inserter(entries));
  }
  wire::order_listing(entries);
  co_return entries;
}

asio::awaitable<SshResult<std::vector<std::uint8_t>>> read_file(SftpPtr sftp, std::string path,
                                                                std::uint64_t max_bytes, ReadProgress progress) {
  constexpr const char* kOp = "read";
  auto handle = co_await open_handle(sftp, path, wire::kFlagRead);
  if (!handle) co_return std::unexpected(op_error(kOp, handle.error()));

  // The size the server states lets a file over the limit be refused before reading,
  // and says how far ahead to ask; the count below still holds a file that grows while
  // it is read.
  auto ahead = std::make_unique<ReadAhead>();
  const auto stat_id = sftp->next_id();
  auto fstat = wire::Packet(wire::kFstat, stat_id).str(*handle).take();
  auto stat = co_await exchange(sftp, stat_id, std::move(fstat));
  if (stat && stat->type == wire::kAttrs) {
    wire::Reader reader(stat->body);
    if (auto attrs = reader.attrs(); attrs && attrs->size) {
      if (*attrs->size > max_bytes) {
        (void)co_await close_handle(sftp, *handle);
        co_return std::unexpected(too_large());
      }
      ahead->stated_size = attrs->size;
    }
  } else if (!stat) {
    co_return std::unexpected(op_error(kOp, stat.error()));
  }

  ahead->handle = *handle;
  ahead->max_bytes = max_bytes;
  ahead->chunk = sftp->max_read;
  ahead->depth = std::clamp<std::size_t>(kReadAheadBytes / sftp->max_read, 1, kMaxReadsInFlight);
  ahead->data.reserve(static_cast<std::size_t>(std::min(ahead->stated_size.value_or(0), max_bytes)));
  const milliseconds limit = sftp->conn().limits().request;
  for (;;) {
    auto step = [sftp, ahead = std::move(ahead), limit](ssh_session session) mutable {
      sftp->read_ahead_blocking(session, *ahead, limit);
      return std::move(ahead);
    };
    // Each step waits for one reply within its own deadline; this one catches a write
    // that cannot end.
    auto stepped = co_await sftp->conn().run(std::move(step), limit + std::chrono::seconds(1));
    if (!stepped) co_return std::unexpected(op_error(kOp, Fault{SftpFault::timeout, {}}));
    ahead = std::move(*stepped);
    if (progress && !ahead->failed() && !ahead->broken) progress(ahead->received, ahead->stated_size);
    if (ahead->settled()) break;
  }
  if (ahead->broken) {
    // Replies may still be on their way, out of step with any later request.
    sftp->conn().abort();
    co_return std::unexpected(op_error(kOp, *ahead->fault));
  }
  (void)co_await close_handle(sftp, *handle);
  if (ahead->too_large) co_return std::unexpected(too_large());
  if (ahead->fault) co_return std::unexpected(op_error(kOp, *ahead->fault));
  // Every byte below the end was answered with data.
  if (!ahead->end || ahead->data.size() < *ahead->end) {
    co_return std::unexpected(op_error(kOp, Fault{SftpFault::malformed, "the file's end was never answered"}));
  }
  ahead->data.resize(static_cast<std::size_t>(*ahead->end));
  co_return std::move(ahead->data);
}

asio::awaitable<SshStatus> write_file(SftpPtr sftp, std::string path, std::vector<std::uint8_t> data) {
  bool opened = false;
  auto written = co_await write_through(sftp, std::move(path), wire::kFlagWrite | wire::kFlagCreate | wire::kFlagTruncate,
                                        data, opened);
  if (!written) co_return std::unexpected(op_error("write", written.error()));
  co_return SshStatus{};
}

asio::awaitable<SshStatus> upload(SftpPtr sftp, std::string path, std::vector<std::uint8_t> data) {
  if (data.size() > kMaxTransferBytes) co_return std::unexpected(too_large());
  auto bytes = std::make_shared<const std::vector<std::uint8_t>>(std::move(data));
  UploadSource source{bytes->size(), [bytes](std::uint64_t offset, std::uint8_t* into, std::size_t length) {
                        std::copy_n(bytes->data() + offset, length, into);
                        return std::expected<void, std::string>{};
                      }};
  WriteProgress silent;
  co_return co_await upload_from(std::move(sftp), std::move(path), std::move(source), std::move(silent));
}

asio::awaitable<SshStatus> upload_from(SftpPtr sftp, std::string path, UploadSource source, WriteProgress progress) {
  if (source.size > kMaxTransferBytes) co_return std::unexpected(too_large());
  // A name of its own per upload, created exclusively: two uploads to one target never
  // write into one file, and nothing already there is written into.
  auto suffix = uuid::random_hex(8);
  if (!suffix) {
    co_return std::unexpected(
        SshError{SshErrc::sftp, "no random name for the temporary file: " + suffix.error().message(), "write"});
  }
  const std::string temp = fmt::format("{}.vorlix-upload-tmp.{}", path, *suffix);
  constexpr std::uint32_t kFlags = wire::kFlagWrite | wire::kFlagCreate | wire::kFlagTruncate | wire::kFlagExclusive;

  std::optional<SshError> failed;
  bool created = false;
  if (auto written = co_await write_streamed(sftp, temp, kFlags, source, progress, created); !written) {
    failed = op_error("write", written.error());
  } else if (auto renamed = co_await rename_over(sftp, temp, path); !renamed) {
    failed = op_error("rename", renamed.error());
  }
  if (!failed) co_return SshStatus{};
  // The target is as it was; the temporary file this upload made goes where the
  // server still answers.
  if (created && !sftp->conn().aborted()) {
    const auto id = sftp->next_id();
    auto packet = wire::Packet(wire::kRemove, id).str(temp).take();
    (void)co_await exchange(sftp, id, std::move(packet));
  }
  co_return std::unexpected(*failed);
}

asio::awaitable<SshResult<std::string>> real_path(SftpPtr sftp, std::string path) {
  constexpr const char* kOp = "realpath";
  const auto id = sftp->next_id();
  auto packet = wire::Packet(wire::kRealpath, id).str(path).take();
  auto answer = co_await exchange(sftp, id, std::move(packet));
  if (!answer) co_return std::unexpected(op_error(kOp, answer.error()));
  if (auto status = read_status(*answer)) co_return std::unexpected(op_error(kOp, status_fault(*status)));
  if (answer->type != wire::kName) co_return std::unexpected(op_error(kOp, Fault{SftpFault::unexpected, {}}));
  wire::Reader reader(answer->body);
  auto count = reader.u32();
  auto name = count && *count == 1 ? reader.str() : std::nullopt;
  if (!name) co_return std::unexpected(op_error(kOp, Fault{SftpFault::malformed, "an unreadable name"}));
  co_return std::string(*name);
}

asio::awaitable<SshStatus> mkdir(SftpPtr sftp, std::string path) {
  const auto id = sftp->next_id();
  auto packet = wire::Packet(wire::kMkdir, id).str(path).empty_attrs().take();
  auto made = expect_ok(co_await exchange(sftp, id, std::move(packet)));
  if (!made) co_return std::unexpected(op_error("mkdir", made.error()));
  co_return SshStatus{};
}

asio::awaitable<SshStatus> remove(SftpPtr sftp, std::string path, bool is_dir) {
  const auto id = sftp->next_id();
  auto packet = wire::Packet(is_dir ? wire::kRmdir : wire::kRemove, id).str(path).take();
  auto removed = expect_ok(co_await exchange(sftp, id, std::move(packet)));
  if (!removed) co_return std::unexpected(op_error(is_dir ? "rmdir" : "rm", removed.error()));
  co_return SshStatus{};
}

asio::awaitable<SshStatus> rename(SftpPtr sftp, std::string from, std::string to) {
  auto renamed = co_await rename_over(sftp, std::move(from), std::move(to));
  if (!renamed) co_return std::unexpected(op_error("rename", renamed.error()));
  co_return SshStatus{};
}

}  // namespace vorlix::vm_ssh
