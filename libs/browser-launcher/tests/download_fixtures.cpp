#include "download_fixtures.h"

#include <bzlib.h>
#include <lzma.h>
#include <sys/stat.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace vorlix::browser_launcher::fixtures {
namespace {

void put16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>(v >> 8);
}
void put32(std::string& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v & 0xFFFF));
  put16(out, static_cast<std::uint16_t>(v >> 16));
}

std::string deflate_raw(const std::string& data) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate failed");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string bzip2(const std::string& data) {
  std::string out(data.size() + data.size() / 100 + 700, '\0');
  auto size = static_cast<unsigned>(out.size());
  if (BZ2_bzBuffToBuffCompress(out.data(), &size, const_cast<char*>(data.data()), static_cast<unsigned>(data.size()), 9,
                               0, 30) != BZ_OK) {
    throw std::runtime_error("bzip2 failed");
  }
  out.resize(size);
  return out;
}

std::string zstd(const std::string& data) {
  std::string out(ZSTD_compressBound(data.size()), '\0');
  const auto size = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3);
  if (ZSTD_isError(size)) throw std::runtime_error("zstd failed");
  out.resize(size);
  return out;
}

std::string xz(const std::string& data) {
  std::string out(lzma_stream_buffer_bound(data.size()), '\0');
  size_t position = 0;
  if (lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, nullptr, reinterpret_cast<const uint8_t*>(data.data()), data.size(),
                              reinterpret_cast<uint8_t*>(out.data()), &position, out.size()) != LZMA_OK) {
    throw std::runtime_error("xz failed");
  }
  out.resize(position);
  return out;
}

std::string compress(const std::string& data, ZipMethod method) {
  switch (method) {
    case ZipMethod::store: return data;
    case ZipMethod::deflate: return deflate_raw(data);
    case ZipMethod::bzip2: return bzip2(data);
    case ZipMethod::zstd: return zstd(data);
    case ZipMethod::xz: return xz(data);
  }
  return data;
}

}  // namespace

std::string make_zip(const std::vector<Entry>& entries, ZipMethod method, const std::vector<std::string>& unlisted) {
  std::string out;
  std::string central;
  std::uint16_t listed = 0;
  const std::uint16_t needed = method == ZipMethod::zstd || method == ZipMethod::xz ? 63 : 20;
  for (const auto& e : entries) {
    const bool is_dir = e.kind == Entry::Kind::dir;
    const std::string& data = e.content;  // a link's data is its target
    const auto entry_method = is_dir ? ZipMethod::store : method;
    const std::string packed = compress(data, entry_method);
    const auto crc = static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()),
                                                      static_cast<uInt>(data.size())));
    const auto offset = static_cast<std::uint32_t>(out.size());
    std::uint32_t type_bits = is_dir ? S_IFDIR : e.kind == Entry::Kind::symlink ? S_IFLNK : S_IFREG;

    auto header = [&](std::string& to, bool central_record) {
      put32(to, central_record ? 0x02014b50 : 0x04034b50);
      if (central_record) put16(to, static_cast<std::uint16_t>((3 << 8) | 63));  // made by Unix
      put16(to, needed);
      put16(to, 0x0800);  // UTF-8 names
      put16(to, static_cast<std::uint16_t>(entry_method));
      put16(to, 0);       // time
      put16(to, 0x5821);  // date 2024-01-01
      put32(to, crc);
      put32(to, static_cast<std::uint32_t>(packed.size()));
      put32(to, static_cast<std::uint32_t>(data.size()));
      put16(to, static_cast<std::uint16_t>(e.name.size()));
      put16(to, 0);  // extra
      if (central_record) {
        put16(to, 0);  // comment
        put16(to, 0);  // disk
        put16(to, 0);  // internal attributes
        put32(to, ((type_bits | e.mode) << 16) | (is_dir ? 0x10 : 0));
        put32(to, offset);
      }
      to += e.name;
    };
    header(out, false);
    out += packed;
    if (std::find(unlisted.begin(), unlisted.end(), e.name) != unlisted.end()) continue;
    header(central, true);
    ++listed;
  }
  const auto central_offset = static_cast<std::uint32_t>(out.size());
  out += central;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, listed);
  put16(out, listed);
  put32(out, static_cast<std::uint32_t>(central.size()));
  put32(out, central_offset);
  put16(out, 0);
  return out;
}

std::string fake_browser_script(const std::string& name) { return "#!/bin/sh\necho " + name + "\n"; }

std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937_64 engine(seed);
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; i += 8) {
    const auto v = engine();
    for (std::size_t k = 0; k < 8 && i + k < size; ++k) out[i + k] = static_cast<char>(v >> (8 * k));
  }
  return out;
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

}  // namespace vorlix::browser_launcher::fixtures
