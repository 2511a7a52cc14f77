// Cookie deltas and set digests of a 5,000-cookie jar, each beside its floor: one
// SHA-256 over the same bytes. The goal is within 3x of the floor. The allocation
// count of one `between` call is reported as the counter "allocs".

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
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
// one SHA-256 each, plus one pass over both jars' identity keys.
void BM_DeltaFloorSha256(benchmark::State& state) {
  std::vector<std::string> texts;
  for (int i = 0; i < kCookies; i += 10) texts.push_back(canonical(before_jar()[static_cast<std::size_t>(i)]));
  for (auto _ : state) {
    for (const auto& t : texts) benchmark::DoNotOptimize(sha256_hex(t));
  }
}
BENCHMARK(BM_DeltaFloorSha256);

void BM_Between(benchmark::State& state) {
  std::size_t allocations = 0;
  for (auto _ : state) {
    const std::size_t start = g_allocations.load(std::memory_order_relaxed);
    auto delta = between(before_jar(), after_jar());
    allocations = g_allocations.load(std::memory_order_relaxed) - start;
    benchmark::DoNotOptimize(delta);
  }
  state.counters["allocs"] = static_cast<double>(allocations);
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

}  // namespace

BENCHMARK_MAIN();
