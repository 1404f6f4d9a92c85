// The MIDI delivery chain: bytes from the loopback driver's thread through the port, the
// driver callback, TMidiIn's ShortIn and an OnShort handler, as the detector's clock path runs.

#include <benchmark/benchmark.h>

#include <atomic>
#include <vector>

#include <winmm/LoopbackDriver.h>

#include "components/MidiIn.h"

namespace {

struct Counter {
  long long clocks = 0;  // the delivery thread's own
  void Short(TObject*, Byte Status, Byte, Byte) {
    if (Status == 0xF8) ++clocks;
  }
};

void BM_DeliveryChain(benchmark::State& state) {
  winmm::LoopbackDriver drv;
  drv.AddInput("bench");
  Counter counter;
  {
    TMidiIn in(nullptr);
    in.SetOnShort(TMidiInShortEvent::Bind<&Counter::Short>(&counter));
    in.SetUsing(true);
    const std::vector<BYTE> clocks(static_cast<std::size_t>(state.range(0)), 0xF8);
    for (auto _ : state) drv.Send(0, clocks.data(), clocks.size());
    in.SetUsing(false);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.counters["per_message_ns"] =
      benchmark::Counter(static_cast<double>(state.iterations() * state.range(0)),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert, benchmark::Counter::kIs1000);
  benchmark::DoNotOptimize(counter.clocks);
}
// One message per hand-over (the cost of a lone clock) and many (the cost of a busy stream).
BENCHMARK(BM_DeliveryChain)->Arg(1)->Arg(64)->Arg(65536)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
