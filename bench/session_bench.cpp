// Session store costs: an unlocked read, and a write that takes and releases the
// session lock, as a credential write from the front end does.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "vorlix/session/lock.h"
#include "vorlix/session/store.h"

namespace {

namespace fs = std::filesystem;
using namespace vorlix::session;

// A private runtime directory for the whole run.
struct BenchDir {
  BenchDir() {
    char pattern[] = "/tmp/vorlix-bench-XXXXXX";
    dir = mkdtemp(pattern);
    setenv(kRuntimeDirEnv, dir.c_str(), 1);
  }
  ~BenchDir() { fs::remove_all(dir); }
  fs::path dir;
};

Session sample(std::int64_t expires_at) {
  Session s;
  s.access_token = std::string(900, 'a');
  s.refresh_token = std::string(200, 'r');
  s.id_token = std::string(900, 'i');
  s.expires_at = expires_at;
  s.org_id = "org-1";
  s.user_key = "user-1";
  s.scopes = {"openid", "profile", "seller"};
  s.updated_at = now_ms();
  s.updated_by = "bench";
  return s;
}

void BM_SessionRead(benchmark::State& state) {
  BenchDir dir;
  (void)store::write_unlocked(sample(now_ms() + 3'600'000));
  for (auto _ : state) {
    auto s = store::read();
    if (!s) state.SkipWithError("no session read back");
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_SessionRead);

void BM_SessionWriteUnderLock(benchmark::State& state) {
  BenchDir dir;
  std::int64_t expires = now_ms() + 3'600'000;
  for (auto _ : state) {
    auto held = lock::acquire_default();
    if (!held) state.SkipWithError("lock not taken");
    if (!store::write_unlocked(sample(++expires))) state.SkipWithError("write failed");
  }
}
BENCHMARK(BM_SessionWriteUnderLock);

}  // namespace

BENCHMARK_MAIN();
