// zorven-probe's replay of a recording: messages per second read, analysed and reported (JSON
// Lines to /dev/null, a report a second), and the reading alone. A day of a 120 BPM clock is
// 4.1 M messages; the recordings here are 2 M (11.6 hours): a clock on a 48 kHz server's frames
// (what a JACK port records) and one with 1 ms of white jitter (the analysis' hardest work).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <string>

#include "probe/Options.h"
#include "session/Recording.h"
#include "probe/Session.h"

namespace {

constexpr std::size_t kMessages = 2'000'000;

std::string MakeRecording(double jitterNs) {
  {
    char name[] = "/tmp/zorven-replay-bench-XXXXXX";
    const int fd = mkstemp(name);
    std::FILE* f = fdopen(fd, "w");
    std::mt19937_64 random(1);
    std::normal_distribution<double> gauss(0, jitterNs);
    std::fprintf(f, "# zorven start 1000000000\n1000000000 fa\n");
    std::int64_t last = 0;
    for (std::size_t i = 0; i + 1 < kMessages; ++i) {
      double t = static_cast<double>(i) * 2.5e9 / 120;
      t = jitterNs > 0 ? t + gauss(random) : std::floor(t * 48e3 / 1e9) * 1e9 / 48e3;
      last = std::max(last, 1'001'000'000 + static_cast<std::int64_t>(t));
      std::fprintf(f, "%lld f8\n", static_cast<long long>(last));
    }
    std::fclose(f);
    return std::string(name);
  }
}

const std::string& RecordingPath(int jittered) {
  static const std::string paths[2] = {MakeRecording(0), MakeRecording(1e6)};
  return paths[jittered];
}

void BM_ReplayWhole(benchmark::State& state) {
  probe::Options o;
  o.ReplayPath = RecordingPath(static_cast<int>(state.range(0)));
  o.Chosen = probe::Format::Jsonl;
  std::FILE* null = std::fopen("/dev/null", "w");
  for (auto _ : state) {
    const int status = probe::Run(o, probe::Io{null, stderr, false}, -1);
    if (status != probe::kExitDone) state.SkipWithError("the replay failed");
  }
  std::fclose(null);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kMessages));
}
BENCHMARK(BM_ReplayWhole)->Arg(0)->Arg(1)->ArgName("jittered")->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ReadRecording(benchmark::State& state) {
  for (auto _ : state) {
    session::Recording r;
    std::string error;
    bool noInput = false;
    if (!session::ReadRecording(RecordingPath(0), 48000, r, error, noInput)) state.SkipWithError(error.c_str());
    benchmark::DoNotOptimize(r.Items.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kMessages));
}
BENCHMARK(BM_ReadRecording)->Unit(benchmark::kMillisecond)->Iterations(3);

// The check a replay makes before it says anything: every line read, nothing kept.
void BM_CheckRecording(benchmark::State& state) {
  session::RecordingText text;
  std::string error;
  if (!text.Open(RecordingPath(0), error)) state.SkipWithError(error.c_str());
  for (auto _ : state) {
    session::Recording r;
    if (!session::ScanRecording(text.Text(), "bench", 48000, r, error, nullptr, nullptr)) state.SkipWithError(error.c_str());
    benchmark::DoNotOptimize(r.ItemCount);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kMessages));
}
BENCHMARK(BM_CheckRecording)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::remove(RecordingPath(0).c_str());
  std::remove(RecordingPath(1).c_str());
  return 0;
}
