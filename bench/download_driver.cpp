// The browser download benchmark's three roles, driven by download_bench.sh:
//
//   download_driver make-archive FILE MEGABYTES [tar.gz|zip]
//       a browser archive of incompressible bytes plus a small executable, made here
//   download_driver serve FILE PORT_FILE [tar.gz|zip]
//       a loopback HTTP server for the manifest and the archive (sendfile), in its own
//       process so that its memory is not counted against the download
//   download_driver fetch BASE CACHE_ROOT
//       one ensure_binary against BASE; prints "seconds=<s> manifest_ms=<ms> transfer_ms=<ms>
//       unpack_ms=<ms> peak_rss_kb=<kb>"

#include <archive.h>
#include <archive_entry.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include "vorlix/browser_launcher/download.h"

namespace {

namespace fs = std::filesystem;
namespace bl = vorlix::browser_launcher;

// Shared buffer size of the noise writer and the hash reader. It is a multiple of 8, so
// Noise::fill leaves no stale bytes at the end of a chunk.
constexpr std::size_t kChunk = 1 << 20;

// splitmix64: fast, and its output does not compress.
struct Noise {
  // Carried from one fill to the next, so successive chunks differ, while the same seed gives the
  // same byte sequence on every run.
  std::uint64_t state;
  // Overwrites the string in place, eight bytes at a time, and never resizes it. A length that is
  // not a multiple of 8 keeps its last few bytes as they were: with 20 bytes, only the first 16
  // are written.
  void fill(std::string& out) {
    for (std::size_t i = 0; i + 8 <= out.size(); i += 8) {
      std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
      z ^= z >> 31;
      std::memcpy(out.data() + i, &z, 8);
    }
  }
};

// Returns 1 so that a caller can report and leave in one statement, with the value ending up as
// the process's exit code.
int die(const std::string& what) {
  std::cerr << "download_driver: " << what << "\n";
  return 1;
}

// Writes one regular file entry. With noise, `size` bytes are generated and `content` is ignored;
// without it, `content` is written whole, so `size` must equal its length because the header has
// already announced it.
bool add_file(archive* a, const std::string& name, std::uint64_t size, mode_t mode, Noise* noise,
              const std::string& content = "") {
  archive_entry* entry = archive_entry_new();
  archive_entry_set_pathname(entry, name.c_str());
  archive_entry_set_filetype(entry, AE_IFREG);
  archive_entry_set_perm(entry, mode);
  archive_entry_set_size(entry, static_cast<la_int64_t>(size));
  bool ok = archive_write_header(a, entry) == ARCHIVE_OK;
  // Freed before the result is looked at, so both outcomes release it; the data calls below need
  // only the archive.
  archive_entry_free(entry);
  if (!ok) return false;
  if (noise == nullptr) return archive_write_data(a, content.data(), content.size()) >= 0;
  std::string chunk(kChunk, '\0');
  for (std::uint64_t left = size; left > 0;) {
    noise->fill(chunk);
    // The last piece may be shorter than a chunk: a 64 KiB file fills the whole 1 MiB buffer but
    // writes only its first 65536 bytes.
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
    if (archive_write_data(a, chunk.data(), n) < 0) return false;
    left -= n;
  }
  return true;
}

// Any type other than "zip" produces a gzip-compressed tar. The format and filter must be set
// before the file is opened for writing.
int make_archive(const fs::path& file, std::uint64_t megabytes, const std::string& type) {
  archive* a = archive_write_new();
  if (type == "zip") {
    archive_write_set_format_zip(a);
    // The noise would not shrink, so entries are stored as they are; the gzip branch likewise uses
    // its lowest level of compression.
    archive_write_set_options(a, "zip:compression=store");
  } else {
    archive_write_add_filter_gzip(a);
    archive_write_set_filter_option(a, "gzip", "compression-level", "1");
    archive_write_set_format_pax_restricted(a);
  }
  if (archive_write_open_filename(a, file.c_str()) != ARCHIVE_OK) return die(archive_error_string(a));
  Noise noise{42};
  const std::string script = "#!/bin/sh\necho lightpanda\n";
  bool ok = add_file(a, "lightpanda", script.size(), 0755, nullptr, script);
  // A browser is a few large files and many small ones.
  const std::uint64_t total = megabytes << 20;
  // Nine tenths of the total is split over four files. For 100 MB that is 23592960 bytes each,
  // leaving 10485760 bytes, or 160 files of 64 KiB, for the loop below.
  const std::uint64_t large = total * 9 / 10 / 4;
  for (int i = 0; ok && i < 4; ++i) ok = add_file(a, "lib/part" + std::to_string(i) + ".so", large, 0644, &noise);
  // Subtracting the rounded sizes rather than taking a tenth gives the division's remainder to the
  // small files, so the payload adds up to exactly `total`.
  const std::uint64_t small_total = total - 4 * large;
  const std::uint64_t small = 64 * 1024;
  for (std::uint64_t i = 0; ok && i * small < small_total; ++i) {
    ok = add_file(a, "resources/r" + std::to_string(i / 100) + "/f" + std::to_string(i) + ".pak",
                  std::min(small, small_total - i * small), 0644, &noise);
  }
  if (!ok) return die(archive_error_string(a));
  // Closing writes the archive's trailer and flushes what is buffered, so a late write error shows
  // up here.
  if (archive_write_close(a) != ARCHIVE_OK) return die(archive_error_string(a));
  archive_write_free(a);
  return 0;
}

std::string sha256_of(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
  std::string chunk(kChunk, '\0');
  // The final short read fails the stream yet still delivers bytes, hence the gcount test. A 2.5
  // MiB file takes two full reads and one of 524288 bytes; the next read yields zero and ends the
  // loop.
  while (in.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || in.gcount() > 0) {
    EVP_DigestUpdate(context, chunk.data(), static_cast<std::size_t>(in.gcount()));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned size = 0;
  EVP_DigestFinal_ex(context, digest, &size);
  EVP_MD_CTX_free(context);
  std::string hex;
  // Two hex digits and the terminating NUL; the zero padding keeps a byte such as 10 as "0a".
  char two[3];
  for (unsigned i = 0; i < size; ++i) {
    std::snprintf(two, sizeof two, "%02x", digest[i]);
    hex += two;
  }
  return hex;
}

bool send_all(int fd, const std::string& bytes) {
  for (std::size_t sent = 0; sent < bytes.size();) {
    // A send may accept only part of the bytes, so the loop resumes at `sent`. MSG_NOSIGNAL turns
    // a closed peer into an error return instead of a SIGPIPE that would end the whole server.
    const auto n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Serves one request and closes the connection. Headers may arrive in several pieces, so reading
// goes on until the blank line, the peer's end or an error.
void answer(int client, const fs::path& file, const std::string& manifest) {
  std::string request;
  char buffer[4096];
  while (request.find("\r\n\r\n") == std::string::npos) {
    const auto n = ::recv(client, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    request.append(buffer, static_cast<std::size_t>(n));
  }
  const auto line_end = request.find("\r\n");
  const auto target = request.substr(0, line_end);
  // The trailing space marks the end of the path in the request line, so any prefix before
  // /manifest matches but a query string after it does not.
  if (target.find("/manifest ") != std::string::npos) {
    send_all(client, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                         std::to_string(manifest.size()) + "\r\nConnection: close\r\n\r\n" + manifest);
  } else if (target.find("/archive ") != std::string::npos) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st{};
    ::fstat(fd, &st);
    if (send_all(client, "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                             std::to_string(st.st_size) + "\r\nConnection: close\r\n\r\n")) {
      off_t offset = 0;
      while (offset < st.st_size) {
        // sendfile advances `offset` itself, so a partial transfer continues where it stopped.
        if (::sendfile(client, fd, &offset, static_cast<std::size_t>(st.st_size - offset)) <= 0) break;
      }
    }
    ::close(fd);
  } else {
    send_all(client, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  }
  ::shutdown(client, SHUT_WR);
  // Waits for the client to finish before closing, since closing with unread input can reset the
  // connection and lose the tail of the response.
  while (::recv(client, buffer, sizeof buffer, 0) > 0) {
  }
  ::close(client);
}

int serve(const fs::path& file, const fs::path& port_file, const std::string& type) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port is still zero here, so the kernel picks a free one and getsockname reads it back into
  // `address`.
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener, 16) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return die("cannot listen on loopback");
  }
  const int port = ntohs(address.sin_port);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  // Hash and size are computed once, so the archive must stay unchanged while it is served. `type`
  // is copied as given and has to match how the archive was made.
  const std::string manifest = R"({"kind":"lightpanda","platform":"ubuntu","version":"bench","downloadUrl":")" + base +
                               R"(/archive","sha256":")" + sha256_of(file) + R"(","sizeBytes":)" +
                               std::to_string(fs::file_size(file)) + R"(,"archiveType":")" + type + R"("})";
  // Announced only once the manifest is ready: the script starts measuring after this.
  const auto temp = port_file.string() + ".tmp";
  std::ofstream(temp) << port << "\n";
  // The temporary stream is closed, and so flushed, by the end of its statement; the rename then
  // makes the complete file appear at once, never a half-written port.
  fs::rename(temp, port_file);
  for (;;) {
    const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    // The thread is detached and outlives this iteration, so it takes its own copies.
    std::thread([client, file, manifest] { answer(client, file, manifest); }).detach();
  }
}

// The phases come from the progress reports: the first one follows the manifest and the
// archive's response head, the last one the archive's last byte (written and hashed);
// what follows it is the checksum comparison, the unpack, the move into place and the
// executable's check.
int fetch(const std::string& base, const fs::path& cache_root) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  std::optional<Clock::time_point> first_report;
  Clock::time_point last_report = start;
  auto path = bl::ensure_binary(bl::BrowserKind::lightpanda, cache_root, vorlix::cloud_client::Endpoint(base),
                                "bench-token", [&](std::uint64_t, std::uint64_t) {
                                  // Every report moves the end of the transfer, only the first
                                  // sets its start. Reports at 12 and 812 ms with the return at
                                  // 1500 give 12, 800 and 688 ms for the three phases.
                                  last_report = Clock::now();
                                  if (!first_report) first_report = last_report;
                                });
  const auto end = Clock::now();
  if (!path) return die(path.error().message);
  if (!first_report) return die("no progress was reported");
  auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  std::cout << "seconds=" << std::chrono::duration<double>(end - start).count() << " manifest_ms=" << ms(*first_report - start)
            << " transfer_ms=" << ms(last_report - *first_report) << " unpack_ms=" << ms(end - last_report)
            << " peak_rss_kb=" << usage.ru_maxrss << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string role = argc > 1 ? argv[1] : "";
  if (role == "make-archive" && argc >= 4) {
    return make_archive(argv[2], std::stoull(argv[3]), argc > 4 ? argv[4] : "tar.gz");
  }
  if (role == "serve" && argc >= 4) return serve(argv[2], argv[3], argc > 4 ? argv[4] : "tar.gz");
  if (role == "fetch" && argc >= 4) return fetch(argv[2], argv[3]);
  std::cerr << "usage: download_driver make-archive FILE MB [tar.gz|zip] | serve FILE PORT_FILE [tar.gz|zip] | "
               "fetch BASE CACHE_ROOT\n";
  // Wrong usage exits with 2, apart from the 1 of a failed role.
  return 2;
}
