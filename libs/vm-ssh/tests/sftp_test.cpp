// SFTP against OpenSSH's sftp-server on loopback: listings, downloads, uploads over
// existing files and side by side, directory requests, and the failures the user
// reads.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <set>
#include <sstream>

#include <openssl/sha.h>

#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "peer.h"
#include "vorlix/vm_ssh/sftp.h"
#include "test_paths.h"

namespace vorlix::vm_ssh {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using testing::credentials_of;
using testing::options_in;
using testsupport::block_on;
using testsupport::Sshd;

namespace fs = std::filesystem;

// A server, a private known-hosts file and a working directory the test account owns.
class SftpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testsupport::sshd_unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(sshd_.ok()) << sshd_.error();
    root_ = sshd_.user_dir();
  }

  SftpPtr open(Limits limits = {}) {
    auto sftp = block_on(open_sftp(testsupport::run_time(), credentials_of(sshd_), options_in(dir_, limits)));
    if (!sftp) ADD_FAILURE() << sftp.error().message();
    return sftp ? *sftp : nullptr;
  }

  // Files made here as root belong to the test account, as its own would.
  void put(const fs::path& file, const std::string& text) {
    std::ofstream(file, std::ios::binary) << text;
    give(file);
  }
  void make_dir(const fs::path& dir) {
    fs::create_directory(dir);
    give(dir);
  }
  void give(const fs::path& path) { (void)!::chown(path.c_str(), sshd_.user_uid(), sshd_.user_gid()); }

  static std::string read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  std::set<std::string> leftovers(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
      const auto name = entry.path().filename().string();
      if (name.find(".vorlix-upload-tmp") != std::string::npos) names.insert(name);
    }
    return names;
  }

  Sshd sshd_;
  testsupport::TempDir dir_;
  fs::path root_;
};

Bytes random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  Bytes out(size);
  for (auto& b : out) b = static_cast<std::uint8_t>(gen());
  return out;
}

std::string text_of(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

std::string sha256_of(const Bytes& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(bytes.data(), bytes.size(), digest);
  std::string hex;
  for (unsigned char b : digest) hex += fmt::format("{:02x}", b);
  return hex;
}

TEST_F(SftpTest, ListingsAreOrderedRowsWithoutDotEntries) {
  make_dir(root_ / "b");
  make_dir(root_ / "A");
  put(root_ / "c", "abc");
  put(root_ / "B", "");
  put(root_ / "x\xff", "?");
  const timespec times[2] = {{1600000000, 0}, {1700000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root_ / "c").c_str(), times, 0), 0);
  make_dir(root_ / "empty");

  auto listed = block_on(list(open(), root_.string()));
  ASSERT_TRUE(listed) << listed.error().message();
  std::vector<std::string> names;
  for (const auto& e : *listed) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"A", "b", "empty", "B", "c", "x\xEF\xBF\xBD"}));
  const Entry& c = (*listed)[4];
  EXPECT_FALSE(c.is_dir);
  EXPECT_EQ(c.size, 3u);
  EXPECT_EQ(c.mtime, 1700000000);
  EXPECT_TRUE((*listed)[0].is_dir);

  auto empty = block_on(list(open(), (root_ / "empty").string()));
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_TRUE(empty->empty());

  auto missing = block_on(list(open(), (root_ / "nope").string()));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "read_dir: No such file");
}

TEST_F(SftpTest, DownloadsAreWholeAndCapped) {
  const Bytes big = random_bytes(700 * 1024 + 17, 1);  // several reads of the advertised length
  put(root_ / "big", text_of(big));
  put(root_ / "empty", "");
  put(root_ / "eleven", "hello world");

  auto sftp = open();
  auto whole = block_on(read_file(sftp, (root_ / "big").string()));
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_TRUE(*whole == big);
  auto empty = block_on(read_file(sftp, (root_ / "empty").string()));
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_TRUE(empty->empty());

  // The cap: that many bytes pass, one more does not.
  auto at_cap = block_on(read_file(sftp, (root_ / "eleven").string(), 11));
  ASSERT_TRUE(at_cap) << at_cap.error().message();
  EXPECT_EQ(text_of(*at_cap), "hello world");
  auto over = block_on(read_file(sftp, (root_ / "eleven").string(), 10));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, SshErrc::too_large);
  EXPECT_EQ(over.error().message(), "单文件上限 100MB");

  auto missing = block_on(read_file(sftp, (root_ / "nope").string()));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "read: No such file");
}

// Several reads are in flight at once; whatever the size, the bytes come back whole
// and in order, and the session is ready for the next request after each download,
// also after one that failed.
TEST_F(SftpTest, DownloadsOfAnySizeMatchTheFile) {
  constexpr std::size_t kChunk = 261120;  // the read length OpenSSH's server advertises
  struct Case {
    const char* name;
    std::size_t size;
  };
  const Case cases[] = {
      {"empty", 0},
      {"one byte", 1},
      {"one read exactly", kChunk},
      {"one byte past a read", kChunk + 1},
      {"a multiple of the read length", 24 * kChunk},
      {"several megabytes, not a multiple of the read length", 9 * 1024 * 1024 + 12345},
  };
  auto sftp = open();
  unsigned seed = 100;
  for (const auto& c : cases) {
    const Bytes content = random_bytes(c.size, ++seed);
    const auto file = root_ / fmt::format("f{}", seed);
    put(file, text_of(content));
    auto got = block_on(read_file(sftp, file.string()));
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->size(), c.size) << c.name;
    EXPECT_EQ(sha256_of(*got), sha256_of(content)) << c.name;
  }

  // A directory opens but cannot be read: the failure is the server's, and the session
  // goes on.
  make_dir(root_ / "a-directory");
  auto refused = block_on(read_file(sftp, (root_ / "a-directory").string()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message().rfind("read: Failure", 0), 0u) << refused.error().message();
  put(root_ / "after", "still here");
  auto after = block_on(read_file(sftp, (root_ / "after").string()));
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(text_of(*after), "still here");
}

TEST_F(SftpTest, UploadsReplaceTheTargetInOneStep) {
  const auto target = root_ / "target.bin";
  auto sftp = open();
  const Bytes first = random_bytes(300 * 1024, 2);
  ASSERT_TRUE(block_on(upload(sftp, target.string(), first)));
  EXPECT_EQ(read(target), text_of(first));

  // Over an existing file, also a longer one, and down to nothing.
  const Bytes second = random_bytes(1000, 3);
  auto replaced = block_on(upload(sftp, target.string(), second));
  ASSERT_TRUE(replaced) << replaced.error().message();
  EXPECT_EQ(read(target), text_of(second));
  ASSERT_TRUE(block_on(upload(sftp, target.string(), {})));
  EXPECT_TRUE(fs::exists(target));
  EXPECT_EQ(fs::file_size(target), 0u);
  EXPECT_TRUE(leftovers(root_).empty());

  // The plain write of the whole file, created or emptied in place.
  ASSERT_TRUE(block_on(write_file(sftp, (root_ / "plain").string(), {'h', 'i'})));
  EXPECT_EQ(read(root_ / "plain"), "hi");
}

TEST_F(SftpTest, UploadsSideBySideToOneTargetNeverMix) {
  const auto target = root_ / "shared.bin";
  put(target, "old");
  std::vector<Bytes> bodies;
  for (unsigned i = 0; i < 3; ++i) bodies.push_back(random_bytes(600 * 1024, 10 + i));

  auto rt = testsupport::run_time();
  auto one = [](runtime::RunTime rt, Credentials credentials, ConnectOptions options, std::string path,
                Bytes data) -> boost::asio::awaitable<SshStatus> {
    auto sftp = co_await open_sftp(rt, std::move(credentials), std::move(options));
    if (!sftp) co_return std::unexpected(sftp.error());
    co_return co_await upload(*sftp, std::move(path), std::move(data));
  };
  using namespace boost::asio::experimental::awaitable_operators;
  auto all = block_on(one(rt, credentials_of(sshd_), options_in(dir_), target.string(), bodies[0]) &&
                      one(rt, credentials_of(sshd_), options_in(dir_), target.string(), bodies[1]) &&
                      one(rt, credentials_of(sshd_), options_in(dir_), target.string(), bodies[2]));
  EXPECT_TRUE(std::get<0>(all)) << std::get<0>(all).error().message();
  EXPECT_TRUE(std::get<1>(all)) << std::get<1>(all).error().message();
  EXPECT_TRUE(std::get<2>(all)) << std::get<2>(all).error().message();
  const std::string final_text = read(target);
  EXPECT_TRUE(final_text == text_of(bodies[0]) || final_text == text_of(bodies[1]) || final_text == text_of(bodies[2]))
      << "the target holds one upload whole";
  EXPECT_TRUE(leftovers(root_).empty());
}

TEST_F(SftpTest, FailedUploadsLeaveTheTargetAndNoTemporaryFile) {
  // A directory the account may not write in.
  const auto locked = root_ / "locked";
  fs::create_directory(locked);
  ::chmod(locked.c_str(), 0755);
  std::ofstream(locked / "kept") << "kept";
  auto sftp = open();
  auto refused = block_on(upload(sftp, (locked / "kept").string(), {'n', 'e', 'w'}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "write: Permission denied");
  EXPECT_EQ(read(locked / "kept"), "kept");

  // A target the rename cannot replace: a directory with something in it.
  const auto in_the_way = root_ / "in-the-way";
  make_dir(in_the_way);
  put(in_the_way / "inside", "x");
  auto blocked = block_on(upload(sftp, in_the_way.string(), {'n', 'e', 'w'}));
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().op, "rename");
  EXPECT_EQ(blocked.error().message().rfind("rename: ", 0), 0u) << blocked.error().message();
  EXPECT_EQ(read(in_the_way / "inside"), "x");
  EXPECT_TRUE(leftovers(root_).empty()) << "the temporary file of the failed rename is removed";
}

// An upload read from a source as it goes: several chunks in flight, its progress only
// growing to the whole; a source that fails part way leaves the target as it was and
// no temporary file.
TEST_F(SftpTest, UploadsFromASourceChunkByChunk) {
  const auto target = root_ / "streamed.bin";
  put(target, "before");
  const Bytes body = random_bytes(5 * 1024 * 1024 + 3, 21);
  const auto source_failing_at = [&body](std::uint64_t fail_at) {
    return UploadSource{body.size(), [&body, fail_at](std::uint64_t offset, std::uint8_t* into, std::size_t length)
                                         -> std::expected<void, std::string> {
                          if (offset + length > fail_at) return std::unexpected(std::string("the disk went away"));
                          std::copy_n(body.data() + offset, length, into);
                          return {};
                        }};
  };
  auto sftp = open();

  auto failed = block_on(upload_from(sftp, target.string(), source_failing_at(3 * 1024 * 1024)));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "write: I/O: the disk went away");
  EXPECT_EQ(read(target), "before");
  EXPECT_TRUE(leftovers(root_).empty());

  std::vector<std::uint64_t> told;
  WriteProgress progress = [&](std::uint64_t sent, std::uint64_t size) {
    EXPECT_EQ(size, body.size());
    told.push_back(sent);
  };
  auto sent = block_on(upload_from(sftp, target.string(), source_failing_at(body.size()), progress));
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_EQ(read(target), text_of(body));
  ASSERT_FALSE(told.empty());
  EXPECT_TRUE(std::ranges::is_sorted(told));
  EXPECT_EQ(told.back(), body.size());
  EXPECT_TRUE(leftovers(root_).empty());
}

TEST_F(SftpTest, UploadSizeLimitIsInclusive) {
  auto over = block_on(upload(nullptr, "/never/used", Bytes(kMaxTransferBytes + 1)));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "单文件上限 100MB");

  const auto target = root_ / "limit.bin";
  auto at_limit = block_on(upload(open(), target.string(), Bytes(kMaxTransferBytes, 7)));
  ASSERT_TRUE(at_limit) << at_limit.error().message();
  EXPECT_EQ(fs::file_size(target), kMaxTransferBytes);
}

TEST_F(SftpTest, DirectoriesAndRemovals) {
  make_dir(root_ / "full");
  put(root_ / "full" / "f", "x");
  put(root_ / "file", "x");
  put(root_ / "file2", "x");
  make_dir(root_ / "dir");
  make_dir(root_ / "dir2");
  auto sftp = open();

  struct Case {
    const char* name;
    std::function<boost::asio::awaitable<SshStatus>()> op;
    std::string failure;  // empty: succeeds; else how the message starts
    std::optional<std::uint32_t> status;
  };
  const auto at = [&](const char* leaf) { return (root_ / leaf).string(); };
  const Case cases[] = {
      {"mkdir of a new directory", [&] { return mkdir(sftp, at("new")); }, "", {}},
      {"mkdir of one that exists", [&] { return mkdir(sftp, at("new")); }, "mkdir: Failure", 4},
      {"mkdir under a missing parent", [&] { return mkdir(sftp, at("no/such")); }, "mkdir: No such file", 2},
      {"rm of a file", [&] { return remove(sftp, at("file"), false); }, "", {}},
      {"rmdir of an empty directory", [&] { return remove(sftp, at("dir"), true); }, "", {}},
      {"rmdir of a plain file", [&] { return remove(sftp, at("file2"), true); }, "rmdir: ", {}},
      {"rm of a directory", [&] { return remove(sftp, at("dir2"), false); }, "rm: ", {}},
      {"rm of nothing", [&] { return remove(sftp, at("gone"), false); }, "rm: No such file", 2},
      {"rmdir of a directory with contents", [&] { return remove(sftp, at("full"), true); }, "rmdir: Failure", 4},
  };
  for (const auto& c : cases) {
    auto done = block_on(c.op());
    if (c.failure.empty()) {
      EXPECT_TRUE(done) << c.name << ": " << done.error().message();
      continue;
    }
    ASSERT_FALSE(done) << c.name;
    EXPECT_EQ(done.error().message().rfind(c.failure, 0), 0u) << c.name << ": " << done.error().message();
    if (c.status) {
      EXPECT_EQ(done.error().status, c.status) << c.name;
    }
  }
  EXPECT_TRUE(fs::is_directory(root_ / "new"));
  EXPECT_FALSE(fs::exists(root_ / "file"));
  EXPECT_FALSE(fs::exists(root_ / "dir"));
  EXPECT_TRUE(fs::exists(root_ / "file2"));
  EXPECT_TRUE(fs::exists(root_ / "dir2"));
  EXPECT_TRUE(fs::exists(root_ / "full" / "f"));
}

TEST(SftpStart, AServerWithoutTheSubsystemFailsTheStart) {
  VORLIX_REQUIRE_SSHD();
  Sshd sshd({.sftp = false});
  ASSERT_TRUE(sshd.ok()) << sshd.error();
  testsupport::TempDir dir;
  auto sftp = block_on(open_sftp(testsupport::run_time(), credentials_of(sshd), options_in(dir)));
  ASSERT_FALSE(sftp);
  EXPECT_EQ(sftp.error().kind, SshErrc::sftp_init);
  EXPECT_EQ(sftp.error().message().rfind("sftp init: ", 0), 0u) << sftp.error().message();
}

// The server's SFTP process is stopped mid-session: the next request ends at its limit.
TEST_F(SftpTest, ARequestWithoutAnswerEndsAtItsLimit) {
  Limits limits;
  limits.request = 500ms;
  // The start is held to the same short limit, which a busy machine can miss: only
  // the stalled request below is what this test waits on, so a start that ran out of
  // time is tried again.
  SftpPtr sftp;
  for (int attempt = 0; attempt < 20 && !sftp; ++attempt) {
    auto started = block_on(open_sftp(testsupport::run_time(), credentials_of(sshd_), options_in(dir_, limits)));
    if (started) {
      sftp = *started;
    } else if (started.error().kind != SshErrc::timeout && started.error().fault != SftpFault::timeout) {
      FAIL() << started.error().message();
    }
  }
  ASSERT_TRUE(sftp) << "no start within the short limit";
  const auto servers = sshd_.descendants_named("sftp-server");
  ASSERT_EQ(servers.size(), 1u);
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{servers.front()};
  ASSERT_EQ(::kill(servers.front(), SIGSTOP), 0);
  auto listed = block_on(list(sftp, root_.string()));
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().message(), "read_dir: Timeout");
  EXPECT_EQ(listed.error().fault, SftpFault::timeout);
}

// A server whose files behave as their paths say (see scripted_sftp_server.py): short
// replies, replies out of order, an end of file before the stated size, a refusal part
// way, a read that is never answered.
class ScriptedSftpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testsupport::sshd_unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(sshd_.ok()) << sshd_.error();
  }

  // Byte i of every scripted file.
  static Bytes scripted(std::size_t size) {
    Bytes out(size);
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>((i * 131 + (i >> 8)) & 255);
    return out;
  }

  SftpPtr open(Limits limits = {}) {
    auto sftp = block_on(open_sftp(testsupport::run_time(), credentials_of(sshd_), options_in(dir_, limits)));
    if (!sftp) ADD_FAILURE() << sftp.error().message();
    return sftp ? *sftp : nullptr;
  }

  Sshd sshd_{{.sftp_server = std::string("/usr/bin/python3 ") + VORLIX_SCRIPTED_SFTP_SERVER}};
  testsupport::TempDir dir_;
};

TEST_F(ScriptedSftpTest, DownloadsPutEveryReplyInPlace) {
  struct Case {
    const char* name;
    std::string path;
    std::uint64_t max_bytes;
    std::optional<std::size_t> size;  // the bytes that come back; none: the download fails
    std::string failure;              // its message
  };
  const Case cases[] = {
      {"many reads in flight, answered out of order", "/bytes/1048576", kMaxTransferBytes, 1048576, ""},
      {"a size that is no multiple of the read length", "/bytes/1000123", kMaxTransferBytes, 1000123, ""},
      {"an empty file", "/bytes/0", kMaxTransferBytes, 0, ""},
      {"short replies in the middle", "/short/300007", kMaxTransferBytes, 300007, ""},
      {"a file cut short while read", "/shrunk/2000000/777777", kMaxTransferBytes, 777777, ""},
      {"a file emptied while read", "/shrunk/2000000/0", kMaxTransferBytes, 0, ""},
      {"a file grown past its stated size", "/shrunk/10/100000", kMaxTransferBytes, 100000, ""},
      {"at the cap", "/bytes/100000", 100000, 100000, ""},
      {"over the cap", "/bytes/100001", 100000, std::nullopt, "单文件上限 100MB"},
      {"grown over the cap while read", "/shrunk/10/100001", 100000, std::nullopt, "单文件上限 100MB"},
      {"refused part way", "/fail/2000000/700000", kMaxTransferBytes, std::nullopt, "read: Failure: injected failure"},
      {"refused from the start", "/fail/2000000/0", kMaxTransferBytes, std::nullopt, "read: Failure: injected failure"},
      // Asked for again it would be answered the same way for ever.
      {"replies without data that are no end of file", "/hollow/1000", kMaxTransferBytes, std::nullopt,
       "read: a data reply of another length than asked for"},
  };
  auto sftp = open();
  for (const auto& c : cases) {
    auto got = block_on(read_file(sftp, c.path, c.max_bytes));
    if (c.size) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(got->size(), *c.size) << c.name;
      EXPECT_TRUE(*got == scripted(*c.size)) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name << ": " << got->size() << " bytes came back";
      EXPECT_EQ(got.error().message(), c.failure) << c.name;
    }
    // Every reply still due was taken in: the next request is answered as its own.
    auto next = block_on(read_file(sftp, "/bytes/5000"));
    ASSERT_TRUE(next) << c.name << ", then: " << next.error().message();
    EXPECT_TRUE(*next == scripted(5000)) << c.name;
  }
}

// A download that is cancelled while its reads wait ends at once, and its connection
// with it.
TEST_F(ScriptedSftpTest, ACancelledDownloadEndsItsConnection) {
  Limits limits;
  limits.request = std::chrono::minutes(5);  // only the cancellation may end the wait
  auto sftp = open(limits);
  ASSERT_TRUE(sftp);
  auto cancelled = [](SftpPtr sftp) -> boost::asio::awaitable<bool> {
    using namespace boost::asio::experimental::awaitable_operators;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 200ms);
    auto first = co_await (read_file(sftp, "/stall/2000000/500000") || timer.async_wait(boost::asio::use_awaitable));
    co_return first.index() == 1;
  };
  EXPECT_TRUE(block_on(cancelled(sftp))) << "the download ended before it was cancelled";
  auto next = block_on(read_file(sftp, "/bytes/10"));
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().fault, SftpFault::io) << next.error().message();
}

}  // namespace
}  // namespace vorlix::vm_ssh
