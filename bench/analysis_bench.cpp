// The clock analysis per clock: time and allocations, on a 120 BPM stream exact, with 1 ms of
// white jitter, and with 1 % of interval jitter (-1000: a wander; the fit, the change detectors,
// the jitter figures and the detector's windows all at work).

#include <benchmark/benchmark.h>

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

void BM_AnalysisPerClock(benchmark::State& state) {
  const auto times = Stream(1 << 20, static_cast<double>(state.range(0)));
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
BENCHMARK(BM_AnalysisPerClock)->Arg(0)->Arg(1'000'000)->Arg(-1000)->Name("BM_AnalysisPerClock/jitter_ns");

}  // namespace

BENCHMARK_MAIN();
