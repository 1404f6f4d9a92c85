#pragma once
// Whether a clock's times sit on a grid, and its period. A sender that writes its clocks at the
// start of its audio cycle, a USB interface that hands them over once a poll, a transport that
// stamps them by frame: each puts every time on a multiple of its period (plus a phase), so that
// every interval is a whole number of periods. Found from the last 64 intervals: they fall into
// at least two values a whole number of periods apart (0 and 1,024 frames, or 149 and 150 polls
// of 125 us), and every one of them is within 2.5 us of a whole number of periods (times mapped
// from frames by a young line stray by up to 2 us: seen on jackd in a clock's first seconds).
// Jittered times fall on no grid of 10 us or more: each of 64 intervals would have to land
// within 2.5 us of one by chance. A whole fraction of the step between the values is a grid
// only where 4 intervals at least need it (149 and 151 polls, with no 150), never because the
// step itself missed by a little: every grid's fractions fit its intervals too. A grid about as coarse as the clock's interval must show two clocks in one
// cell: a steady clock that lost one clock has intervals of one and two periods too.
//
// O(1) a clock amortised (the 64 intervals are looked at once they are in, then every 128,
// every 16 while a grid is found, and at once when one is much shorter than the rest, as two clocks at one time are, or
// the first unlike a long run of equal ones), and nothing allocated.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace analysis {

class GridFinder {
 public:
  static constexpr std::size_t kIntervals = 64;
  static constexpr std::int64_t kToleranceNs = 2'500;  ///< how far from a whole number of periods
  static constexpr std::int64_t kFinestNs = 10'000;    ///< no grid is finer than this (a frame at 96 kHz)

  /// The interval from one clock to the next (ns; two clocks at one time: 0). Short: much
  /// shorter than the clock's period, which is looked at at once.
  void Add(std::int64_t IntervalNs, bool Short);
  /// Forgets every interval (a new stretch of clocks).
  void Clear();
  /// Intervals looked at (the last 64 at most).
  std::size_t Count() const { return count_; }
  /// The grid's period in ns, 0 when the times sit on none.
  double PeriodNs() const { return periodNs_; }

 private:
  void Find();

  std::array<std::int64_t, kIntervals> intervals_{};
  std::array<std::int64_t, kIntervals> sorted_{};
  std::size_t next_ = 0, count_ = 0, sinceLook_ = 0;
  std::int64_t last_ = 0;  // the latest interval
  std::size_t same_ = 0;   // intervals before it equal to it, in a row
  bool coarse_ = false;    // the grid last looked at is about as coarse as the clock's interval
  double periodNs_ = 0;
};

/// Whether an interval is an audio period (a power of two frames, 32 to 8,192, at 44.1, 48, 88.2,
/// 96 or 192 kHz, within 2 us): a clock whose every interval is one is more likely written at a
/// sender's cycle than timed by itself.
bool IsAudioPeriod(double Ns);

/// What a grid of this period most likely comes from, for people: "1 ms: USB full-speed
/// polling", "5,333 us: 256 frames at 48 kHz". Allocates: not for the clock path.
std::string GridCause(double PeriodUs);

}  // namespace analysis
