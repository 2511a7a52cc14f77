// Serving the embedded front end: the boot page (decompress, policy with hashes and a
// fresh nonce) and the largest script module (decompress only).

#include <benchmark/benchmark.h>

#include <string>

#include "context.h"
#include "vorlix/embedded_assets/serve.h"

// Both benchmarks pass this one table to serve, with the policy built once before the timed loop,
// so its construction stays out of the figures.
const vorlix::embedded_assets::AssetTable& frontend_assets();

namespace {

using namespace vorlix;

// One scan keeps the biggest ".js" entry; the strict comparison lets the first of equals win
// (sizes 5, 9, 9 pick the second), and a table with no non-empty script yields an empty key.
std::string largest_script() {
  std::string key;
  std::size_t size = 0;
  for (const auto& entry : frontend_assets().entries) {
    if (entry.key.ends_with(".js") && entry.size > size) {
      size = entry.size;
      key = entry.key;
    }
  }
  return key;
}

void BM_ServeBootPage(benchmark::State& state) {
  const auto csp = desktop::production_csp();
  for (auto _ : state) {
    auto served = embedded_assets::serve(frontend_assets(), "/", csp);
    if (!served) state.SkipWithError("boot page not served");
    benchmark::DoNotOptimize(served);
  }
}
BENCHMARK(BM_ServeBootPage);

void BM_ServeLargestScript(benchmark::State& state) {
  const auto csp = desktop::production_csp();
  const auto key = largest_script();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto served = embedded_assets::serve(frontend_assets(), key, csp);
    if (!served) state.SkipWithError("script not served");
    bytes += served->body.size();
    benchmark::DoNotOptimize(served);
  }
  // The library expects the total over the whole run, hence the sum across iterations, counted
  // from the bodies served rather than the table's sizes.
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.SetLabel(key);
}
BENCHMARK(BM_ServeLargestScript);

}  // namespace

BENCHMARK_MAIN();
