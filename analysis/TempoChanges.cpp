#include "analysis/TempoChanges.h"

#include <algorithm>
#include <array>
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
// A ramp is linear where no step of it lies further from the straight line through its steps
// than a tenth of its whole change.
constexpr double kLinearWithin = 0.1;

}  // namespace

void TempoChanges::Changed(std::int64_t FoundNs, std::int64_t BeganNs, double Before, double SeBefore, double Bpm, Counts& C,
                           EventQueue& Events) {
  const int sign = Bpm > Before ? 1 : -1;
  // A change against the direction of the ones waiting: those were a change (or a ramp) of
  // their own, told now as they stood before this one.
  if (changes_ > 0 && sign != lastSign_) Tell(FoundNs, Before, SeBefore, C, Events);
  if (changes_ == 0) {
    from_ = Before;
    fromSe_ = std::isfinite(SeBefore) ? SeBefore : 0;
    firstBeganNs_ = BeganNs;
    firstFoundNs_ = FoundNs;
  }
  steps_[std::min(changes_, kSteps - 1)] = {BeganNs, Bpm};
  ++changes_;
  lookSe_ = 0;  // a new step: looked at afresh
  lastSign_ = sign;
  lastFoundNs_ = FoundNs;
  clocksSince_ = 0;
}

bool TempoChanges::Due(std::int64_t TimeNs) {
  if (changes_ == 0) return false;
  ++clocksSince_;
  const std::size_t kept = std::min(changes_, kSteps);
  const double lastBefore = kept >= 2 ? steps_[kept - 2].Bpm : from_;
  const bool small = std::abs(steps_[kept - 1].Bpm - lastBefore) < kSmallChange * lastBefore;
  return TimeNs - lastFoundNs_ >= (small ? kSmallHoldNs : kHoldNs) && clocksSince_ >= kHoldClocks;
}

bool TempoChanges::GoesOn(std::int64_t TimeNs, double Bpm, double Se) {
  if (changes_ == 0 || !std::isfinite(Se) || !(Se > 0)) return false;
  // Against the tempo a look before (the first look takes it, and looks again a second later):
  // the tempo the fit had as it started again is known to too few clocks to judge by.
  const bool first = !(lookSe_ > 0);
  const bool moved = !first && lastSign_ * (Bpm - lookBpm_) > 3 * std::sqrt(lookSe_ * lookSe_ + Se * Se);
  if (!first && !moved) return false;
  lookBpm_ = Bpm;
  lookSe_ = Se;
  // Wait on: a second after a first look, a whole hold after a look that saw the tempo go on.
  lastFoundNs_ = first ? TimeNs - kHoldNs + 1'000'000'000 : TimeNs;
  clocksSince_ = first ? kHoldClocks : 0;
  return true;
}

void TempoChanges::Tell(std::int64_t TimeNs, double Bpm, double Se, Counts& C, EventQueue& Events) {
  if (changes_ == 0) return;
  ++settled_;
  lookSe_ = 0;
  const std::size_t kept = std::min(changes_, kSteps);
  const Step& last = steps_[kept - 1];
  const double to = Bpm > 0 ? Bpm : last.Bpm;
  // The fit left its line, but the tempo after it is the one before, as sure as both are known
  // (a start-up's wander, a burst of faults, a walk the model took for white phase): no change.
  // So for several in one direction too: a ramp's steps all go one way, and where they end where
  // they began they were the fit's straying, not the sender's tempo.
  const double se = std::isfinite(Se) ? Se : 0;
  if (std::abs(to - from_) <= 3 * std::sqrt(fromSe_ * fromSe_ + se * se)) {
    changes_ = 0;
    return;
  }
  // Nor where it is the tempo the last change told went to: the tempo before was a fit bent by
  // that change's end (a ramp's last seconds, told as a step of their own after it).
  if (toldBpm_ > 0 && std::abs(to - toldBpm_) <= 3 * std::sqrt(toldSe_ * toldSe_ + se * se)) {
    changes_ = 0;
    return;
  }
  toldBpm_ = to;
  toldSe_ = se;
  if (changes_ == 1) {
    ++C.TempoChanges;
    Event& e = Events.Push(Event{EventKind::TempoChange, TimeNs, 0, to});
    e.PreviousBpm = from_;
    e.BeganNs = firstBeganNs_;
    e.FoundNs = firstFoundNs_;
  } else {
    ++C.Ramps;
    // Along a straight line in time? Each step's tempo holds from its beginning to the next's
    // (the last's for as long as the one before it): it is the line's at the middle of that. The
    // least-squares line through them, and no step further from it than a tenth of the whole
    // change. (Only the kept steps: a ramp of more is judged by its first 63 and its last.)
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    std::array<double, kSteps> mid{};
    for (std::size_t i = 0; i < kept; ++i) {
      const double began = static_cast<double>(steps_[i].BeganNs - firstBeganNs_) * 1e-9;
      const double next = i + 1 < kept ? static_cast<double>(steps_[i + 1].BeganNs - firstBeganNs_) * 1e-9
                                       : began + (i > 0 ? began - static_cast<double>(steps_[i - 1].BeganNs - firstBeganNs_) * 1e-9 : 0);
      mid[i] = (began + next) / 2;
      sx += mid[i];
      sy += steps_[i].Bpm;
      sxx += mid[i] * mid[i];
      sxy += mid[i] * steps_[i].Bpm;
    }
    const double n = static_cast<double>(kept), d = n * sxx - sx * sx;
    const double slope = d > 0 ? (n * sxy - sx * sy) / d : 0, at0 = (sy - slope * sx) / n;
    const double change = to - from_;
    double worst = 0;
    for (std::size_t i = 0; i < kept; ++i) worst = std::max(worst, std::abs(steps_[i].Bpm - (at0 + slope * mid[i])));
    Event& e = Events.Push(Event{EventKind::Ramp, TimeNs, last.BeganNs - firstBeganNs_, to});
    e.PreviousBpm = from_;
    e.BeganNs = firstBeganNs_;
    e.FoundNs = firstFoundNs_;
    e.Linear = worst <= kLinearWithin * std::abs(change);
  }
  changes_ = 0;
}

}  // namespace analysis
