// Any stream as the messages of a port: each record is a time step (2 bytes, in 10 us) and a
// message (1 to 3 bytes, by its status). The analysis never crashes, never reports a figure that
// is not a number, and its counts agree with what it was given.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "analysis/ClockAnalyser.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

bool Finite(double v) { return std::isfinite(v); }

void CheckFigures(analysis::ClockAnalyser& a) {
  const analysis::Tempo t = a.CurrentTempo();
  Check(Finite(t.Bpm) && t.Bpm >= 0 && Finite(t.StderrBpm) && t.StderrBpm >= 0 && Finite(t.FitSpanS));
  for (const analysis::Jitter& j : {a.Total(), a.TakeReport()}) {
    Check(j.Intervals >= 0 && Finite(j.MeanUs) && Finite(j.SdUs) && j.SdUs >= 0 && Finite(j.MinUs) && Finite(j.MaxUs));
    Check(Finite(j.P99Us) && Finite(j.RsdPercent) && Finite(j.PhaseRmsUs) && Finite(j.PhasePeakUs));
    if (j.Intervals > 0) Check(j.MinUs <= j.MaxUs);
  }
  for (const analysis::Stretch& s : {a.LastStretch(), analysis::Stretch{}}) {
    Check(Finite(s.Bpm) && s.Bpm >= 0 && Finite(s.StderrBpm) && s.StderrBpm >= 0 && s.Clocks >= 0 && s.ToNs >= s.FromNs);
  }
  const analysis::SessionTempo session = a.Session();
  Check(Finite(session.Bpm) && session.Bpm >= 0 && Finite(session.StderrBpm) && session.StderrBpm >= 0);
  const analysis::Position p = a.CurrentPosition();
  Check(p.Clocks >= 0 && p.Bar >= 1 && p.Beat >= 1 && p.Beat <= 4 && p.Sixteenth >= 1 && p.Sixteenth <= 4);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  analysis::ClockAnalyser a;
  std::int64_t t = 1'000'000'000;
  std::int64_t clocks = 0, starts = 0;
  std::size_t i = 0;
  analysis::Event events[64];
  while (i + 3 <= size) {
    const int step = data[i] | (data[i + 1] << 8);
    // The top bit sends the time back, to see that backwards time is taken in its stride.
    t += (step & 0x8000) != 0 ? -static_cast<std::int64_t>(step & 0x7FFF) * 10'000 : static_cast<std::int64_t>(step) * 10'000;
    const std::uint8_t status = data[i + 2];
    const std::size_t length = status == 0xF2 ? 3 : status >= 0xF8 ? 1 : 2;
    if (i + 2 + length > size) break;
    a.Feed(t, data + i + 2, length);
    clocks += status == 0xF8;
    starts += status == 0xFA;
    i += 2 + length;
    if ((i & 15) == 0) {
      a.Poll(t + 50'000'000);
      a.TakeEvents(events, 64);
    }
    if ((i & 63) == 0) CheckFigures(a);
  }
  a.Poll(t + 10'000'000'000);
  CheckFigures(a);
  // The summary's figures: every stretch and the wander, finite.
  for (const analysis::Stretch& s : a.StretchesSoFar()) Check(Finite(s.Bpm) && s.Bpm > 0 && Finite(s.StderrBpm) && s.Clocks >= 2);
  const analysis::Wander w = a.WanderFigures();
  for (int j = 0; j < 3; ++j) Check(Finite(w.MtieUs[j]) && w.MtieUs[j] >= 0 && Finite(w.AdevTau[j]) && w.AdevTau[j] >= 0);
  const analysis::Counts c = a.Count();
  Check(c.Clocks == clocks && c.Starts == starts);
  Check(c.Resumed <= c.Lost);
  return 0;
}
