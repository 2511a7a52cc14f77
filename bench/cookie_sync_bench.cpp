// Cookie deltas and set digests of a 5,000-cookie jar, each beside its floors, with the
// ratios printed at the end of the run:
// - the digest against one SHA-256 over the same bytes;
// - the delta (one cookie in ten changed) against the SHA-256 of the changed cookies'
//   canonical texts alone, and against that plus one plain pass over both jars comparing
//   each cookie with its counterpart at the same place (the least any delta must read).
// The allocation count of one `between` call is reported as the counter "allocs".

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "vorlix/cookie_sync/delta.h"

namespace {

std::atomic<std::size_t> g_allocations{0};

}  // namespace

void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace vorlix::cookie_sync;

constexpr int kCookies = 5000;

// A jar shaped like a marketplace session: several domains, long opaque values.
std::vector<CookieRecord> make_jar(int changed_every) {
  std::vector<CookieRecord> jar;
  jar.reserve(kCookies);
  for (int i = 0; i < kCookies; ++i) {
    CookieRecord c;
    c.name = "cookie-" + std::to_string(i);
    c.value = std::string(120, static_cast<char>('a' + i % 26)) + std::to_string(i);
    if (changed_every > 0 && i % changed_every == 0) c.value += "-changed";
    c.domain = ".shop" + std::to_string(i % 40) + ".example.com";
    c.path = i % 3 == 0 ? "/" : "/gp/" + std::to_string(i % 7);
    c.expires = 1767225600 + i;
    c.http_only = i % 2 == 0;
    c.secure = true;
    c.same_site = i % 5 == 0 ? SameSite(SameSite::None) : SameSite(SameSite::Lax);
    jar.push_back(std::move(c));
  }
  return jar;
}

const std::vector<CookieRecord>& before_jar() {
  static const auto jar = make_jar(0);
  return jar;
}
const std::vector<CookieRecord>& after_jar() {
  static const auto jar = make_jar(10);  // one cookie in ten changed
  return jar;
}

void BM_DigestFloorSha256(benchmark::State& state) {
  const std::string bytes = digest_input(before_jar());
  for (auto _ : state) benchmark::DoNotOptimize(sha256_hex(bytes));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_DigestFloorSha256);

void BM_CookieDigest(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(cookie_digest(before_jar()));
}
BENCHMARK(BM_CookieDigest);

// The bytes a delta hashes: the canonical texts of the changed cookies' previous states,
// one SHA-256 each.
void BM_DeltaFloorSha256(benchmark::State& state) {
  std::vector<std::string> texts;
  for (int i = 0; i < kCookies; i += 10) texts.push_back(canonical(before_jar()[static_cast<std::size_t>(i)]));
  for (auto _ : state) {
    for (const auto& t : texts) benchmark::DoNotOptimize(sha256_hex(t));
  }
}
BENCHMARK(BM_DeltaFloorSha256);

// The plain pass: both jars read once, cookie against cookie at the same place (the
// bench's jars hold the same identities in the same order), the changed ones' previous
// canonical texts written and hashed.
void BM_DeltaFloorPass(benchmark::State& state) {
  const auto& before = before_jar();
  const auto& after = after_jar();
  std::string text;
  for (auto _ : state) {
    for (std::size_t i = 0; i < before.size(); ++i) {
      if (before[i] == after[i]) continue;
      text = canonical(before[i]);
      benchmark::DoNotOptimize(sha256_hex(text));
    }
  }
}
BENCHMARK(BM_DeltaFloorPass);

void BM_Between(benchmark::State& state) {
  std::size_t allocations = 0;
  for (auto _ : state) {
    const std::size_t start = g_allocations.load(std::memory_order_relaxed);
    auto delta = between(before_jar(), after_jar());
    allocations = g_allocations.load(std::memory_order_relaxed) - start;
    benchmark::DoNotOptimize(delta);
  }
  state.counters["allocs"] = static_cast<double>(allocations);
  state.counters["changed"] = kCookies / 10;
}
BENCHMARK(BM_Between);

void BM_BetweenAndDigest(benchmark::State& state) {
  for (auto _ : state) {
    auto delta = between(before_jar(), after_jar());
    benchmark::DoNotOptimize(delta);
    benchmark::DoNotOptimize(cookie_digest(after_jar()));
  }
}
BENCHMARK(BM_BetweenAndDigest);

// Keeps each benchmark's median CPU time (or its one run's) for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type == Run::RT_Iteration || median) {
        auto& slot = cpu_[run.run_name.function_name];
        if (median || !slot.second) slot = {run.GetAdjustedCPUTime(), median};
      }
    }
  }
  void print_ratio(const std::string& what, const std::string& of, const std::string& floor) const {
    const auto a = cpu_.find(of), b = cpu_.find(floor);
    if (a == cpu_.end() || b == cpu_.end() || b->second.first <= 0) return;
    std::printf("ratio %-44s %6.2f  (%s %.3f ms / %s %.3f ms)\n", what.c_str(), a->second.first / b->second.first,
                of.c_str(), a->second.first / 1e6, floor.c_str(), b->second.first / 1e6);
  }

 private:
  std::map<std::string, std::pair<double, bool>> cpu_;  // name -> (ns, from a median)
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::fflush(stdout);
  std::printf("\n");  // the console reporter's last colour reset stays on a line of its own
  reporter.print_ratio("delta / SHA-256 of the changed texts", "BM_Between", "BM_DeltaFloorSha256");
  reporter.print_ratio("delta / plain pass over both jars", "BM_Between", "BM_DeltaFloorPass");
  reporter.print_ratio("digest / SHA-256 of its input", "BM_CookieDigest", "BM_DigestFloorSha256");
  benchmark::Shutdown();
  return 0;
}
