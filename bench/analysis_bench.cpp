// The clock analysis per clock: time and allocations, on a 120 BPM stream exact, with 1 ms of
// white jitter, and with 1 % of interval jitter (-1000: a wander; the fit, the change detectors,
// the jitter figures and the detector's windows all at work); and a 400 BPM clock written at the
// start of 1,024-frame cycles at 48 kHz (a coarse grid: two or three clocks in each cell).

#include <benchmark/benchmark.h>

#include <cmath>
#include <optional>
#include <random>
#include <vector>

#include "analysis/ClockAnalyser.h"
#include "support/AllocationCounter.h"

namespace {

// Jitter in ns: white phase; below 0, each interval jittered by -jitter/1000 % (a wander).
std::vector<std::int64_t> Stream(std::size_t n, double jitterNs) {
  std::mt19937_64 random(1);
  std::normal_distribution<double> gauss(0, std::abs(jitterNs));
  std::vector<std::int64_t> t(n);
  double walk = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double p = 2.5e9 / 120;
    if (jitterNs < 0) walk += p * gauss(random) / 1e5;  // -1000: 1 % an interval
    t[i] = 1'000'000'000 + static_cast<std::int64_t>(static_cast<double>(i) * p + (jitterNs < 0 ? walk : gauss(random)));
  }
  for (std::size_t i = 1; i < n; ++i) t[i] = std::max(t[i], t[i - 1]);
  return t;
}

// 400 BPM floored to cells of 1,024 frames at 48 kHz (21.3 ms, 3.4 periods).
std::vector<std::int64_t> CoarseGrid(std::size_t n) {
  std::vector<std::int64_t> t(n);
  const double cell = 1e9 * 1024 / 48000, p = 2.5e9 / 400;
  for (std::size_t i = 0; i < n; ++i) t[i] = 1'000'000'000 + static_cast<std::int64_t>(std::floor((static_cast<double>(i) * p + 1e6) / cell) * cell);
  return t;
}

void BM_AnalysisPerClock(benchmark::State& state) {
  const auto times = state.range(0) == 1 ? CoarseGrid(1 << 20) : Stream(1 << 20, static_cast<double>(state.range(0)));
  analysis::ClockAnalyser a;
  const std::uint8_t clock = 0xF8;
  std::size_t i = 0;
  // Warm: the fit full, every ring in use.
  for (; i < 4096; ++i) a.Feed(times[i], &clock, 1);
  std::size_t allocations = 0;
  std::optional<zorven::test::AllocationCounter> counting(std::in_place);
  for (auto _ : state) {
    a.Feed(times[i], &clock, 1);
    if (++i == times.size()) {
      // A fresh analyser for the next million clocks: its construction is not what is measured.
      state.PauseTiming();
      allocations += counting->Count();
      counting.reset();
      i = 4096;
      a.~ClockAnalyser();
      new (&a) analysis::ClockAnalyser();
      for (std::size_t j = 0; j < 4096; ++j) a.Feed(times[j], &clock, 1);
      counting.emplace();
      state.ResumeTiming();
    }
  }
  allocations += counting->Count();
  counting.reset();
  state.counters["allocations"] = static_cast<double>(allocations);
  state.counters["bpm"] = a.CurrentTempo().Bpm;
}
// (1: the coarse grid.)
BENCHMARK(BM_AnalysisPerClock)->Arg(0)->Arg(1'000'000)->Arg(-1000)->Arg(1)->Name("BM_AnalysisPerClock/jitter_ns");

}  // namespace

BENCHMARK_MAIN();
