#pragma once
// Archives built in the test itself: tar.gz through test support's writer, and zip written
// byte by byte so every entry method the reader must take (stored, deflate, bzip2, zstd,
// xz) can be produced, with Unix modes and links as a Unix zip tool records them.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "vorlix/testsupport/archives.h"

namespace vorlix::browser_launcher::fixtures {

using Entry = testsupport::ArchiveEntry;
using testsupport::make_tar_gz;
using testsupport::sha256_hex;

enum class ZipMethod { store = 0, deflate = 8, bzip2 = 12, zstd = 93, xz = 95 };

// Entries named in `unlisted` get a local header and data but no central-directory
// record: a reader going front to back sees them, one using the directory does not.
std::string make_zip(const std::vector<Entry>& entries, ZipMethod method,
                     const std::vector<std::string>& unlisted = {});

// A stand-in browser: a shell script that prints its name.
std::string fake_browser_script(const std::string& name);

// Random bytes that do not compress.
std::string random_bytes(std::size_t size, unsigned seed);

void write_file(const std::filesystem::path& path, const std::string& bytes);
std::string read_file(const std::filesystem::path& path);

// Sets (or, with nullopt, removes) an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace vorlix::browser_launcher::fixtures
