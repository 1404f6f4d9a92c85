// The clock evaluation's costs: one Timing Clock through MidiIn1Short (the path that runs up to
// 120 times a second), and one evaluation with the hand-over of its display to the UI queue.

#include <benchmark/benchmark.h>

#include <cstdlib>

#include <vcl/UiQueue.h>

#include "Unit1.h"

namespace {

TDaxMIDIMain* Form() {
  static TDaxMIDIMain* form = [] {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    Application->Initialize();
    return new TDaxMIDIMain(nullptr);
  }();
  return form;
}

void BM_ClockMessage(benchmark::State& state) {
  TDaxMIDIMain* form = Form();
  for (auto _ : state) form->MidiIn1Short(form, 0xF8, 0, 0);
  benchmark::DoNotOptimize(ClocksInWindow.load());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ClockMessage);

// Clocks from another thread at the same time: the cost when the evaluation's cache line is
// shared.
void BM_ClockMessageContended(benchmark::State& state) {
  TDaxMIDIMain* form = Form();
  for (auto _ : state) form->MidiIn1Short(form, 0xF8, 0, 0);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ClockMessageContended)->Threads(2);

// One evaluation and its hand-over to the UI queue: the display lock, the counters, the
// pending display and the post (the queue holds the window's one refresh entry).
void BM_Evaluation(benchmark::State& state) {
  TDaxMIDIMain* form = Form();
  for (auto _ : state) {
    ClocksInWindow.store(120, std::memory_order_relaxed);
    form->TempoTimer1Timer(form, 1);
  }
  vcl::UiQueue::RunPending();
}
BENCHMARK(BM_Evaluation);

// The evaluation and the UI thread's showing of it in the labels.
void BM_EvaluationShown(benchmark::State& state) {
  TDaxMIDIMain* form = Form();
  for (auto _ : state) {
    ClocksInWindow.store(120, std::memory_order_relaxed);
    form->TempoTimer1Timer(form, 1);
    vcl::UiQueue::RunPending();
  }
}
BENCHMARK(BM_EvaluationShown);

}  // namespace

BENCHMARK_MAIN();
