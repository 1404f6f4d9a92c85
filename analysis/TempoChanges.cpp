#include "analysis/TempoChanges.h"

#include <algorithm>
#include <cmath>

#include "analysis/ClockFacts.h"

namespace analysis {
namespace {

// A change is told once the tempo after it has held for 2 s and two beats of clocks; a change
// in the same direction within that is the next stretch of a ramp. Each stretch of a ramp, found
// by the change detector, lasts 0.5-1.5 s at 120 BPM with 20-200 us of white phase, and some 30
// clocks at 25 BPM.
constexpr std::int64_t kHoldNs = 2'000'000'000;
constexpr std::int64_t kHoldClocks = 2 * kClocksPerBeat;
// A small change (under 2 %) may be a slow ramp's stretch, whose next comes later (0.25 % a
// second under 90 us of white phase: every 2.5-3.3 s): it is held for 4 s.
constexpr double kSmallChange = 0.02;
constexpr std::int64_t kSmallHoldNs = 4'000'000'000;
// A ramp is linear where no step of it lies further from the straight line through its ends
// than a tenth of its whole change (a straight line through all of them, as least squares
// would put it, would hide a bend at one end).
constexpr double kLinearWithin = 0.1;

}  // namespace

void TempoChanges::Changed(std::int64_t FoundNs, std::int64_t BeganNs, double Before, double Bpm, Counts& C, EventQueue& Events) {
  const int sign = Bpm > Before ? 1 : -1;
  // A change against the direction of the ones waiting: those were a change (or a ramp) of
  // their own, told now as they stood before this one.
  if (changes_ > 0 && sign != lastSign_) Tell(FoundNs, Before, C, Events);
  if (changes_ == 0) {
    from_ = Before;
    firstBeganNs_ = BeganNs;
    firstFoundNs_ = FoundNs;
  }
  steps_[std::min(changes_, kSteps - 1)] = {BeganNs, Bpm};
  ++changes_;
  lastSign_ = sign;
  lastFoundNs_ = FoundNs;
  clocksSince_ = 0;
}

void TempoChanges::Clock(std::int64_t TimeNs, double Bpm, Counts& C, EventQueue& Events) {
  if (changes_ == 0) return;
  ++clocksSince_;
  const std::size_t kept = std::min(changes_, kSteps);
  const double lastBefore = kept >= 2 ? steps_[kept - 2].Bpm : from_;
  const bool small = std::abs(steps_[kept - 1].Bpm - lastBefore) < kSmallChange * lastBefore;
  if (TimeNs - lastFoundNs_ < (small ? kSmallHoldNs : kHoldNs) || clocksSince_ < kHoldClocks) return;
  Tell(TimeNs, Bpm, C, Events);
}

void TempoChanges::Flush(std::int64_t TimeNs, double Bpm, Counts& C, EventQueue& Events) {
  if (changes_ > 0) Tell(TimeNs, Bpm, C, Events);
}

void TempoChanges::Tell(std::int64_t TimeNs, double Bpm, Counts& C, EventQueue& Events) {
  const std::size_t kept = std::min(changes_, kSteps);
  const Step& last = steps_[kept - 1];
  const double to = Bpm > 0 ? Bpm : last.Bpm;
  if (changes_ == 1) {
    ++C.TempoChanges;
    Event& e = Events.Push(Event{EventKind::TempoChange, TimeNs, 0, to});
    e.PreviousBpm = from_;
    e.BeganNs = firstBeganNs_;
    e.FoundNs = firstFoundNs_;
  } else {
    ++C.Ramps;
    // Along a straight line in time from where it began to where it ended?
    const double span = static_cast<double>(last.BeganNs - firstBeganNs_), change = to - from_;
    double worst = 0;
    for (std::size_t i = 0; i + 1 < kept && span > 0; ++i) {
      const double f = static_cast<double>(steps_[i].BeganNs - firstBeganNs_) / span;
      worst = std::max(worst, std::abs(steps_[i].Bpm - (from_ + change * f)));
    }
    Event& e = Events.Push(Event{EventKind::Ramp, TimeNs, last.BeganNs - firstBeganNs_, to});
    e.PreviousBpm = from_;
    e.BeganNs = firstBeganNs_;
    e.FoundNs = firstFoundNs_;
    e.Linear = worst <= kLinearWithin * std::abs(change);
  }
  changes_ = 0;
}

}  // namespace analysis
