/*
 * Turns a list of clock times into counts and times of visible faults, in two passes. The first
 * estimates the grid's phase from the clocks themselves and gives each clock its nearest slot and
 * whether it is close enough to sit on it. The second groups the on-slot clocks by slot and walks
 * the slots in order, since a late clock is told by looking one slot ahead.
 */
#include "support/ObservableFaults.h"

#include <algorithm>
#include <cmath>

namespace zorven::test {

ObservedFaults ObservableFaults(const std::vector<std::int64_t>& ClockNs, double PeriodNs) {
  ObservedFaults f;
  // Written as a negation so that a NaN period is turned away along with zero and negative ones.
  if (ClockNs.empty() || !(PeriodNs > 0)) return f;
  const std::int64_t first = ClockNs.front();
  const auto position = [&](std::int64_t t) { return static_cast<double>(t - first) / PeriodNs; };
  // The grid's phase: the median of each clock's offset from its nearest slot (the extra ones,
  // half way, are too few to move it).
  std::vector<double> offsets;
  offsets.reserve(ClockNs.size());
  for (const std::int64_t t : ClockNs) offsets.push_back(position(t) - std::round(position(t)));
  std::nth_element(offsets.begin(), offsets.begin() + static_cast<std::ptrdiff_t>(offsets.size() / 2), offsets.end());
  const double phase = offsets[offsets.size() / 2];
  struct Placed {
    std::int64_t Slot;
    bool OnSlot;
    std::int64_t TimeNs;
  };
  std::vector<Placed> placed;
  placed.reserve(ClockNs.size());
  std::int64_t lo = INT64_MAX, hi = INT64_MIN;
  for (const std::int64_t t : ClockNs) {
    const double x = position(t) - phase;
    const auto k = static_cast<std::int64_t>(std::llround(x));
    const bool on = std::abs(x - static_cast<double>(k)) <= 0.25;
    placed.push_back({k, on, t});
    // Clocks off the grid do not widen the range, so a stray one at either end adds no empty
    // slots.
    if (on) lo = std::min(lo, k), hi = std::max(hi, k);
  }
  if (lo > hi) return f;
  f.Slots = hi - lo + 1;
  std::vector<std::vector<std::int64_t>> at(static_cast<std::size_t>(f.Slots));
  for (const Placed& p : placed) {
    if (p.Slot < lo || p.Slot > hi) continue;  // before the first slot or after the last: nothing to tell it by
    if (p.OnSlot) {
      at[static_cast<std::size_t>(p.Slot - lo)].push_back(p.TimeNs);
    } else {
      ++f.Extra;
      f.ExtraNs.push_back(p.TimeNs);
    }
  }
  for (std::size_t i = 0; i < at.size(); ++i) {
    if (at[i].empty()) {
      // Taking the late clock out of the next slot keeps it from being counted again as a
      // duplicate: slots holding 1, 0, 2 clocks give one late and no duplicate, and 1, 0, 0, 2
      // give one missing and one late.
      if (i + 1 < at.size() && at[i + 1].size() >= 2) {
        ++f.Late;
        f.LateNs.push_back(at[i + 1].front());
        at[i + 1].erase(at[i + 1].begin());
      } else {
        ++f.Missing;
        // Undoes position() and the phase shift to get from a slot back to ns.
        f.MissingNs.push_back(first + std::llround((static_cast<double>(static_cast<std::int64_t>(i) + lo) + phase) * PeriodNs));
      }
      continue;
    }
    for (std::size_t j = 1; j < at[i].size(); ++j) {
      ++f.Duplicate;
      f.DuplicateNs.push_back(at[i][j]);
    }
  }
  return f;
}

}  // namespace zorven::test
