// Archive and restore of a generated 200 MB profile in both extension archive formats,
// beside `tar | gzip -6 | openssl enc` (and its reverse) over the same files in the same
// run. Each step runs in a child process of its own so that its peak RSS is its own.
//
//   extension_archive_timing [SIZE_MB=200] [RUNS=3]

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "vorlix/extensions/archive.h"
#include "vorlix/json/json.h"

namespace fs = std::filesystem;
namespace ext = vorlix::extensions;

namespace {

// The outcome of one timed step, filled in by the parent once the child has ended. The peak is in
// KiB, the unit Linux uses for ru_maxrss.
struct Measure {
  double seconds = 0;
  long peak_rss_kb = 0;
  bool ok = false;
};

// Runs `step` in a forked child: its wall time, and the peak RSS of it or of the
// largest process it waited for.
Measure in_child(const std::function<bool()>& step) {
  // The clock starts before the fork, so the cost of making and reaping the child counts in each
  // step alike.
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  // _exit leaves the child without flushing stdio or running exit handlers. A plain exit could
  // print again whatever the parent had buffered in stdout before the fork. Only the exit code
  // comes back; anything else a step produces has to go through files.
  if (pid == 0) ::_exit(step() ? 0 : 1);
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  Measure m;
  m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  m.peak_rss_kb = usage.ru_maxrss;
  // A child killed by a signal counts as failed too, which covers a step that throws: nothing
  // catches the exception, so the child aborts.
  m.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return m;
}

// A pipeline run by sh: the peak is that of its largest process.
Measure shell(const std::string& script) {
  return in_child([&] {
    // std::system waits for sh, which waits for the pipeline, so their usage is folded into the
    // child's and reaches wait4 above.
    return std::system(script.c_str()) == 0;
  });
}

// Extension stores as a browser leaves them: leveldb tables that compress (text-like
// records) and blobs that do not (random bytes), 512 KiB each, plus cookies and preferences.
void make_profile(const fs::path& profile, std::size_t size_mb) {
  // The fixed seed makes the generator yield the same sequence in every invocation, so timings of
  // separate invocations are over comparable data.
  std::mt19937_64 rng(42);
  const std::size_t file_size = 512 * 1024;
  // Two files of 512 KiB make one MiB, so the default of 200 gives 400 files.
  const std::size_t files = size_mb * 2;
  std::string buffer(file_size, '\0');
  for (std::size_t i = 0; i < files; ++i) {
    const bool text = i % 2 == 0;
    // Parity picks the content and the remainder by 3 picks the store, so both stores get both
    // kinds: file 0 is text and file 3 random, both under IndexedDB, while files 1 and 2 go to
    // ext1 and ext2.
    const fs::path dir = profile / (i % 3 == 0 ? "Default/IndexedDB/chrome-extension_abc_0.indexeddb.leveldb"
                                               : "Default/Local Extension Settings/ext" + std::to_string(i % 7));
    fs::create_directories(dir);
    if (text) {
      std::size_t at = 0;
      while (at < file_size) {
        const auto record = "{\"key\":\"item-" + std::to_string(rng() % 100000) + "\",\"value\":\"" +
                            std::to_string(rng()) + "\",\"seen\":" + std::to_string(rng() % 2) + "}\n";
        // The last record is cut to what still fits. Replacing n characters by n keeps the buffer
        // at exactly file_size, which lets it be reused for the next file.
        const auto n = std::min(record.size(), file_size - at);
        buffer.replace(at, n, record, 0, n);
        at += n;
      }
    } else {
      // The file size is a multiple of 8 (65536 words), so the last copy ends exactly at the end
      // of the buffer.
      for (std::size_t at = 0; at < file_size; at += 8) {
        const auto word = rng();
        std::memcpy(buffer.data() + at, &word, 8);
      }
    }
    char name[32];
    std::snprintf(name, sizeof name, "%06zu.ldb", i);
    std::ofstream(dir / name, std::ios::binary).write(buffer.data(), static_cast<std::streamsize>(buffer.size()));
  }
  // Default already exists here, because file 0 created its store below it; an ofstream does not
  // create directories.
  std::ofstream(profile / "Default/Cookies") << std::string(64 * 1024, 'c');
  std::ofstream(profile / "Default/Preferences") << R"({"extensions":{}})";
}

// Sums regular files only; directories add nothing, so the figure does not depend on how a file
// system sizes them.
std::uint64_t tree_bytes(const fs::path& dir) {
  std::uint64_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) n += e.file_size();
  }
  return n;
}

bool write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

// The string is sized from the file first and filled by one read. A missing file makes file_size
// throw, which inside a step ends the child and marks the run as failed.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes(fs::file_size(path), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

struct Row {
  std::string name;
  std::vector<Measure> runs;
};

// Sorts a copy, so the runs keep their order. With 3 runs it takes the second fastest; with 4 it
// takes index 2, the slower of the middle two. The row must hold at least one run.
double median_seconds(const Row& row) {
  std::vector<double> s;
  for (const auto& m : row.runs) s.push_back(m.seconds);
  std::sort(s.begin(), s.end());
  return s[s.size() / 2];
}
// The worst run counts here, not the median, since the question is how much memory a step may
// need.
long max_rss(const Row& row) {
  long r = 0;
  for (const auto& m : row.runs) r = std::max(r, m.peak_rss_kb);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t size_mb = argc > 1 ? std::stoul(argv[1]) : 200;
  const int runs = argc > 2 ? std::stoi(argv[2]) : 3;
  // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
  // not a pointer to a literal.
  char tmpl[] = "/tmp/vorlix-ext-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const fs::path work = tmpl;
  const fs::path profile = work / "profile";
  std::printf("making a %zu MB profile ...\n", size_mb);
  make_profile(profile, size_mb);
  std::printf("profile: %ju bytes in archived paths\n", static_cast<std::uintmax_t>(tree_bytes(profile / "Default")));

  // 64 hex digits are the 32 bytes of an AES-256 key and 32 are the 16 bytes of the counter block.
  // Both scripts must use the same pair, or the restore decrypts to noise that gzip rejects.
  const std::string key_hex(64, '7'), iv_hex(32, '1');
  const std::string pipe_out = (work / "pipeline.bin").string();
  // With -C the member names start at Default, so the restore puts the tree at
  // pipeline-restore/Default, laid out like the profile.
  const std::string archive_script = "tar -C '" + profile.string() + "' -cf - Default | gzip -6 | openssl enc -aes-256-ctr -K " +
                                     key_hex + " -iv " + iv_hex + " -out '" + pipe_out + "'";
  const fs::path pipe_restore = work / "pipeline-restore";
  // Clearing the old tree is part of the timed command, as it is in the other restore steps, so
  // the comparison stays even from the second run on.
  const std::string restore_script = "rm -rf '" + pipe_restore.string() + "' && mkdir -p '" + pipe_restore.string() +
                                     "' && openssl enc -d -aes-256-ctr -K " + key_hex + " -iv " + iv_hex + " -in '" +
                                     pipe_out + "' | gzip -d | tar -C '" + pipe_restore.string() + "' -xf -";

  const fs::path mono_blob = work / "monolithic.bin";
  const fs::path mono_restore = work / "mono-restore";
  const fs::path cas_dir = work / "cas";
  const fs::path cas_restore = work / "cas-restore";

  Row pipe_a{"pipeline archive (tar | gzip -6 | openssl enc)", {}}, pipe_r{"pipeline restore", {}};
  Row mono_a{"monolithic archive, streamed to a file", {}}, mono_r{"monolithic restore from the file", {}};
  Row cas_a{"CAS archive (blobs held in memory, then written)", {}}, cas_r{"CAS restore (blob by blob, staged)", {}};
  Row cas_fa{"CAS archive, each blob encrypted into a file", {}};
  Row cas_fr{"CAS restore, blob files decrypted from disk", {}};
  const fs::path cas_files = work / "cas-files";
  const fs::path cas_files_restore = work / "cas-files-restore";

  // All variants take turns within a run, so a change in machine load touches each of them. Every
  // archive step must precede its restore, which reads the files just written.
  for (int run = 0; run < runs; ++run) {
    pipe_a.runs.push_back(shell(archive_script));
    pipe_r.runs.push_back(shell(restore_script));
    mono_a.runs.push_back(in_child([&] {
      auto r = ext::archive_monolithic_to_file(profile, "u1", "p1", mono_blob);
      if (!r) std::fprintf(stderr, "%s\n", r.error().message.c_str());
      return r.has_value();
    }));
    mono_r.runs.push_back(in_child([&] {
      fs::remove_all(mono_restore);
      auto r = ext::restore_monolithic_from_file(mono_restore, "u1", "p1", mono_blob);
      if (!r) std::fprintf(stderr, "%s\n", r.error().message.c_str());
      return r.has_value();
    }));
    cas_a.runs.push_back(in_child([&] {
      // The whole payload stays in this child's memory until the blobs are written, so it shows in
      // this row's peak RSS.
      auto payload = ext::archive_cas_at_path(profile, "u1", "p1");
      if (!payload) {
        std::fprintf(stderr, "%s\n", payload.error().message.c_str());
        return false;
      }
      fs::remove_all(cas_dir);
      fs::create_directories(cas_dir);
      // Each blob is stored under its hash, the name by which the restore's fetch looks it up
      // through the manifest entry.
      for (const auto& [sha, blob] : payload->blobs) {
        if (!write_file(cas_dir / sha, blob)) return false;
      }
      // The manifest has to go to disk as well: the restore runs in another process and cannot see
      // this payload.
      return write_file(cas_dir / "manifest.json", vorlix::json::dump_compact(payload->manifest.to_json()));
    }));
    cas_r.runs.push_back(in_child([&] {
      fs::remove_all(cas_restore);
      auto value = vorlix::json::parse(read_file(cas_dir / "manifest.json"));
      if (!value) return false;
      auto manifest = ext::Manifest::from_json(*value);
      if (!manifest) return false;
      // Hands over a whole blob as a string, so a blob is held in memory while it is restored; the
      // later variant passes a path instead.
      auto fetch = [&](const ext::ManifestEntry& e) -> vorlix::Result<std::string> {
        return read_file(cas_dir / e.sha256);
      };
      auto r = ext::restore_cas_apply(cas_restore, "u1", *manifest, fetch);
      if (!r) std::fprintf(stderr, "%s\n", r.error().message.c_str());
      return r.has_value();
    }));
    // What the two commands do now: blobs go to files and come back from files (the
    // download is stood in for by a copy of the blob file).
    cas_fa.runs.push_back(in_child([&] {
      fs::remove_all(cas_files);
      fs::create_directories(cas_files);
      auto archived = ext::archive_cas_to_dir(profile, "u1", "p1", cas_files);
      if (!archived) {
        std::fprintf(stderr, "%s\n", archived.error().message.c_str());
        return false;
      }
      return write_file(cas_files / "manifest.json", vorlix::json::dump_compact(archived->manifest.to_json()));
    }));
    cas_fr.runs.push_back(in_child([&] {
      fs::remove_all(cas_files_restore);
      auto value = vorlix::json::parse(read_file(cas_files / "manifest.json"));
      if (!value) return false;
      auto manifest = ext::Manifest::from_json(*value);
      if (!manifest) return false;
      auto fetch = [&](const ext::ManifestEntry& e, const fs::path& into) -> vorlix::Status {
        std::error_code ec;
        // Without an overwrite option copy_file reports an error if the target exists, so `into`
        // must name a file not yet there. The error code form turns failures into a Status instead
        // of an exception.
        fs::copy_file(cas_files / e.sha256, into, ec);
        if (ec) return vorlix::fail(ec.message());
        return {};
      };
      auto r = ext::restore_cas_apply(cas_files_restore, "u1", *manifest, fetch);
      if (!r) std::fprintf(stderr, "%s\n", r.error().message.c_str());
      return r.has_value();
    }));
  }

  // Compares total bytes, not contents, and sees only the trees left by the last run, as each
  // restore clears the one before.
  const bool same = tree_bytes(mono_restore / "Default") == tree_bytes(profile / "Default") &&
                    tree_bytes(cas_restore / "Default") == tree_bytes(profile / "Default") &&
                    tree_bytes(cas_files_restore / "Default") == tree_bytes(profile / "Default");
  std::printf("restored trees match the profile's size: %s\n", same ? "yes" : "NO");
  std::printf("monolithic blob %ju bytes, pipeline output %ju bytes\n",
              static_cast<std::uintmax_t>(fs::file_size(mono_blob)), static_cast<std::uintmax_t>(fs::file_size(pipe_out)));
  std::printf("%-50s %10s %8s %14s\n", "step (median of runs)", "seconds", "x pipe", "peak RSS MiB");
  // The second row is the baseline of the ratio: a step of 3.0 s beside a pipeline of 2.0 s prints
  // 1.50. One failed run marks the whole row, though its time still enters the median.
  auto print = [&](const Row& row, const Row& pipe) {
    bool ok = std::all_of(row.runs.begin(), row.runs.end(), [](const Measure& m) { return m.ok; });
    std::printf("%-50s %10.3f %8.2f %14.1f%s\n", row.name.c_str(), median_seconds(row),
                median_seconds(row) / median_seconds(pipe), static_cast<double>(max_rss(row)) / 1024.0,
                ok ? "" : "  FAILED");
  };
  print(pipe_a, pipe_a);
  print(mono_a, pipe_a);
  print(cas_a, pipe_a);
  print(cas_fa, pipe_a);
  // Restores are set against the pipeline's restore, not its archive, so this row too reads 1.00
  // by construction.
  print(pipe_r, pipe_r);
  print(mono_r, pipe_r);
  print(cas_r, pipe_r);
  print(cas_fr, pipe_r);
  // Comes last because the size checks and figures above still read these files.
  fs::remove_all(work);
  return 0;
}
