// SFTP upload and download of 100 MB through the remote-file library, beside OpenSSH's
// own `sftp` program against the same server, in the same run and interleaved so both
// see the same machine load. Each transfer counts from the connection to the last byte
// (connection, authentication and SFTP start included). The server is OpenSSH's, on
// loopback, started as root.
//
//   sftp_timing [SIZE=100] [ROUNDS=3]
//
// SIZE is in megabytes (10^6 bytes), or in mebibytes with "MiB" after the number
// ("64MiB"). The library uploads twice: from memory (the bytes the page hands over) and
// from the local file, read chunk by chunk as it is sent (the file the person chose,
// as the remote file view's upload sends it); `sftp` puts the same file.
//
// Prints each measure's median, its throughput and the library's ratio to `sftp`, and
// for the library the part of it that went to the connection and the SFTP start.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "vorlix/process/command.h"
#include "vorlix/testsupport/block_on.h"
#include "vorlix/testsupport/sshd.h"
#include "vorlix/testsupport/temp_home.h"
#include "vorlix/vm_ssh/sftp.h"

namespace fs = std::filesystem;
namespace ts = vorlix::testsupport;
namespace vm = vorlix::vm_ssh;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool run_sftp(const ts::Sshd& sshd, const fs::path& key, const fs::path& dir, const std::string& command) {
  const fs::path batch = dir / "batch";
  std::ofstream(batch) << command << "\n";
  auto out = vorlix::process::command("sftp")
                 .args({"-q", "-b", batch.string(), "-P", std::to_string(sshd.port()), "-i", key.string(), "-o",
                        "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR",
                        sshd.user() + "@" + sshd.host()})
                 .output(64 << 20, std::chrono::minutes(10));
  if (!out || !out->success()) {
    std::fprintf(stderr, "sftp failed: %s\n", out ? out->stderr_text.c_str() : out.error().message.c_str());
    return false;
  }
  return true;
}

}  // namespace

// The local file's bytes at each offset, read as they are sent.
vm::UploadSource file_source(int fd, std::uint64_t size) {
  return vm::UploadSource{size, [fd](std::uint64_t offset, std::uint8_t* into, std::size_t length)
                                    -> std::expected<void, std::string> {
                            for (std::size_t done = 0; done < length;) {
                              const auto n = ::pread(fd, into + done, length - done, static_cast<off_t>(offset + done));
                              if (n <= 0) return std::unexpected(std::string("short read"));
                              done += static_cast<std::size_t>(n);
                            }
                            return {};
                          }};
}

int main(int argc, char** argv) {
  const std::string size_arg = argc > 1 ? argv[1] : "100";
  const bool mebibytes = size_arg.ends_with("MiB");
  const std::size_t megabytes = std::strtoul(size_arg.c_str(), nullptr, 10);
  const std::size_t bytes = mebibytes ? megabytes << 20 : megabytes * 1000 * 1000;
  const char* unit = mebibytes ? "MiB" : "MB";
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  if (auto why = ts::sshd_unavailable_reason(); !why.empty()) {
    std::printf("skipped: %s\n", why.c_str());
    return 0;
  }
  ts::TempDir dir;
  const fs::path key = dir / "client_key";
  auto made = vorlix::process::command("ssh-keygen")
                  .args({"-q", "-t", "ed25519", "-N", "", "-f", key.string()})
                  .output(64 << 20, std::chrono::minutes(10));
  if (!made || !made->success()) {
    std::fprintf(stderr, "ssh-keygen failed\n");
    return 1;
  }
  ts::Sshd sshd({.authorized_keys = read_file(key.string() + ".pub")});
  if (!sshd.ok()) {
    std::fprintf(stderr, "%s\n", sshd.error().c_str());
    return 1;
  }

  std::vector<std::uint8_t> data(bytes);
  std::mt19937 gen(7);
  for (auto& b : data) b = static_cast<std::uint8_t>(gen());
  const fs::path local = dir / "local.bin";
  std::ofstream(local, std::ios::binary).write(reinterpret_cast<const char*>(data.data()),
                                               static_cast<std::streamsize>(data.size()));
  const fs::path ours = sshd.user_dir() / "ours.bin";
  const fs::path theirs = sshd.user_dir() / "theirs.bin";
  const vm::Credentials login{sshd.host(), sshd.port(), sshd.user(), sshd.password()};
  vm::ConnectOptions options;
  options.host_keys.known_hosts = dir / "known_hosts";
  auto rt = ts::run_time();

  const int local_fd = ::open(local.c_str(), O_RDONLY | O_CLOEXEC);
  if (local_fd < 0) {
    std::fprintf(stderr, "cannot open %s\n", local.c_str());
    return 1;
  }
  std::vector<double> up_ours, up_sftp, down_ours, down_sftp, up_open, down_open, up_file, up_file_open;
  for (int round = 0; round < rounds; ++round) {
    auto start = Clock::now();
    auto streamed = ts::block_on(vm::open_sftp(rt, login, options));
    if (!streamed) {
      std::fprintf(stderr, "%s\n", streamed.error().message().c_str());
      return 1;
    }
    up_file_open.push_back(seconds_since(start));
    if (auto sent = ts::block_on(vm::upload_from(*streamed, ours.string(), file_source(local_fd, data.size()))); !sent) {
      std::fprintf(stderr, "%s\n", sent.error().message().c_str());
      return 1;
    }
    streamed->reset();
    up_file.push_back(seconds_since(start));
    if (fs::file_size(ours) != data.size()) {
      std::fprintf(stderr, "the upload from the file left a file of another size\n");
      return 1;
    }

    start = Clock::now();
    auto sftp = ts::block_on(vm::open_sftp(rt, login, options));
    if (!sftp) {
      std::fprintf(stderr, "%s\n", sftp.error().message().c_str());
      return 1;
    }
    up_open.push_back(seconds_since(start));
    if (auto sent = ts::block_on(vm::upload(*sftp, ours.string(), data)); !sent) {
      std::fprintf(stderr, "%s\n", sent.error().message().c_str());
      return 1;
    }
    sftp->reset();
    up_ours.push_back(seconds_since(start));

    start = Clock::now();
    if (!run_sftp(sshd, key, dir.path(), "put " + local.string() + " " + theirs.string())) return 1;
    up_sftp.push_back(seconds_since(start));

    start = Clock::now();
    auto reader = ts::block_on(vm::open_sftp(rt, login, options));
    if (!reader) {
      std::fprintf(stderr, "%s\n", reader.error().message().c_str());
      return 1;
    }
    down_open.push_back(seconds_since(start));
    auto got = ts::block_on(vm::read_file(*reader, theirs.string(), data.size()));
    if (!got || *got != data) {
      std::fprintf(stderr, "download failed: %s\n", got ? "content differs" : got.error().message().c_str());
      return 1;
    }
    reader->reset();
    down_ours.push_back(seconds_since(start));

    start = Clock::now();
    if (!run_sftp(sshd, key, dir.path(), "get " + ours.string() + " " + (dir / "fetched.bin").string())) return 1;
    down_sftp.push_back(seconds_since(start));
    if (fs::file_size(dir / "fetched.bin") != data.size()) {
      std::fprintf(stderr, "sftp fetched a file of another size\n");
      return 1;
    }
  }

  const double mb = static_cast<double>(data.size()) / 1e6;
  auto line = [&](const char* what, const std::vector<double>& ours_s, const std::vector<double>& open_s,
                  const std::vector<double>& sftp_s) {
    const double a = median(ours_s), b = median(sftp_s);
    std::printf(
        "%s %zu %s: library %.2f s (%.0f MB/s; connection and start %.3f s), sftp %.2f s (%.0f MB/s), ratio %.2f\n",
        what, megabytes, unit, a, mb / a, median(open_s), b, mb / b, a / b);
  };
  line("upload from file  ", up_file, up_file_open, up_sftp);
  line("upload from memory", up_ours, up_open, up_sftp);
  line("download          ", down_ours, down_open, down_sftp);
  return 0;
}
