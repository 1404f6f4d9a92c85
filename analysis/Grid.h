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
// step itself missed by a little: every grid's fractions fit its intervals too.
//
// A grid about as coarse as the clock's interval is told apart from a clock that goes wrong by
// how its odd intervals recur. A grid as coarse as the period puts two clocks in one cell (an
// interval of 0) and never leaves one empty; one a little finer than the period leaves a cell
// empty now and then (an interval of two cells) and never holds two. Either way the odd interval
// comes back at a steady spacing (a cell gained or lost every 1 / d clocks, d how far the period
// is from a whole number of cells), or often. A clock sent twice, or one lost, comes at random:
// two clocks in one cell, or an empty one, that neither recur at one spacing (as many of the
// last seen, however long ago, as faults at random would not put at one spacing: see
// OddNeeded) nor make a quarter of the intervals, are faults on a clock of one interval, not a
// grid.
//
// O(1) a clock amortised (the 64 intervals are looked at once they are in, then every 128,
// every 16 while a grid is found, and at once when one is much shorter than the rest, as two
// clocks at one time are, or the first unlike a long run of equal ones), and nothing allocated.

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
  /// The most odd intervals at one spacing a grid about as coarse as the clock's interval needs.
  static constexpr std::size_t kOddRegular = 8;

  /// The interval from one clock to the next (ns; two clocks at one time: 0). Short: much
  /// shorter than the clock's period, which is looked at at once.
  void Add(std::int64_t IntervalNs, bool Short);
  /// Forgets every interval (a new stretch of clocks).
  void Clear();
  /// Intervals looked at (the last 64 at most).
  std::size_t Count() const { return count_; }
  /// The grid's period in ns, 0 when the times sit on none.
  double PeriodNs() const { return periodNs_; }
  /// The grid is as coarse as the clock's interval: two clocks in one cell are its normal.
  bool Coarse() const { return periodNs_ > 0 && coarse_; }
  /// How many odd intervals of a kind (0: two clocks in one cell; 1: a cell left empty) at the
  /// spacing of the last ones make a grid of them (see Regular): 3 before two have come.
  std::size_t OddNeeded(int Kind) const;
  /// The odd intervals of a kind seen so far (two at least) came at one spacing, fewer than
  /// OddNeeded: the next ones may make them a grid's.
  bool MayBeRegular(int Kind) const;

 private:
  void Find();

  std::array<std::int64_t, kIntervals> intervals_{};
  std::array<std::int64_t, kIntervals> sorted_{};
  bool recheck_ = false;  // the last look left a grid for the next interval to tell
  std::size_t next_ = 0, count_ = 0, sinceLook_ = 0;
  std::int64_t last_ = 0;  // the latest interval
  std::size_t same_ = 0;   // intervals before it equal to it, in a row
  std::size_t scattered_ = 0;  // looks in a row that found the intervals in more values than half their count
  bool coarse_ = false;    // the grid last looked at is about as coarse as the clock's interval
  double periodNs_ = 0;
  // The odd intervals of a grid about as coarse as the clock's (0: two clocks in one cell; 1: an
  // empty cell): where the last few came, counted in intervals since the first.
  std::int64_t added_ = 0;
  std::array<std::array<std::int64_t, kOddRegular>, 2> odd_{};
  std::array<std::size_t, 2> oddSeen_{};
  std::array<double, 2> oddCell_{};  // the cell they were odd by
  bool Regular(int kind, double cell) const;
  bool OneSpacing(int kind, std::size_t count) const;
  int NoteOdd(std::int64_t intervalNs);
};

/// The coarsest grid a sender is likely to floor its clocks to (a USB poll of 1 ms or 125 us, an
/// audio period of 32 to 4,096 frames, a power of two, at 44.1, 48 or 96 kHz) of which
/// IntervalNs is a whole multiple within 2 us, or 0: where every interval of a clock is that one,
/// the times may sit on it with no cell gained or lost yet.
double CoarsestLikelyGrid(double IntervalNs);

/// Whether an interval is an audio period (a power of two frames, 32 to 8,192, at 44.1, 48, 88.2,
/// 96 or 192 kHz, within 2 us): a clock whose every interval is one is more likely written at a
/// sender's cycle than timed by itself.
bool IsAudioPeriod(double Ns);

/// How far a line through clocks floored onto a grid may be off, in cells a clock, as a bound
/// taken for its standard error: the times stray from the clock's own in a sawtooth, not at
/// random. With CellsPerClock near p / q (q up to 8), the q clocks of each turn take q places a
/// q-th of a cell apart, and their mean moves by that q-th every 1 / d clocks, d = |q CellsPerClock
/// - p|: the line through N clocks (SpanClocks between the first and the last) is off by about
/// that q-th over their span while it has not moved, and by that over the W = N d moves once it
/// has, 1.5 / (q N max(1, W)); the worst of the q.
double FlooringBound(double CellsPerClock, double SpanClocks);

/// What a grid of this period most likely comes from, for people: "1 ms: USB full-speed
/// polling", "5,333 us: 256 frames at 48 kHz". Allocates: not for the clock path.
std::string GridCause(double PeriodUs);

}  // namespace analysis
