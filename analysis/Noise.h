#pragma once
// What the clock's times stray by, and so how sure its tempo is: the noise model of the fit
// (white phase, a wander, a grid, or none of them) and the variance of the fit's period that it
// makes. The model changes slowly and only on clear evidence (each decision has a threshold to
// enter and a lower one to leave), so that a steady clock keeps one name; the variance is made
// from every part the data show, whatever the name.
//
// Three looks at the data, each for what it sees best:
// - the intervals against the spans of 8 clocks: alike for white phase (each a difference of two
//   clocks' errors), 8 times as much for a random walk (each the sum of 8 intervals' errors);
// - the means of blocks of clocks against the line (TempoFit::SlowStraying): a walk far too
//   small for the spans to show still moves the line's slope by more than white phase does;
// - the fit's tempo over windows one after another, each of new clocks: where it strays from
//   window to window further than its own uncertainty lets it (beyond a steady drift, which the
//   windows' second differences leave out), the clock is none of the models, and its
//   uncertainty is widened by as much (the noise then is unknown).

#include <array>
#include <cstddef>
#include <cstdint>

#include "analysis/Figures.h"
#include "analysis/TempoFit.h"

namespace analysis {

/// The grid as the fit needs it: the cell the times sit on (s; the one found, or one suspected
/// where every interval is the same whole number of a likely cell, and for how many intervals
/// in a row), whether only suspected,
/// whether as coarse as the period, and our own time base's frame (s; 0: times to the ns).
struct GridView {
  double CellS = 0;
  bool Suspected = false;
  double SteadyIntervals = 0;  ///< a suspected grid: how many intervals in a row have been that one
  bool Coarse = false;
  double FrameS = 0;
  /// The cell the times are floored to, the frame where no coarser one is known. A cell found
  /// within 1 % of the frame is the frame (the finder's estimate of it a ns or two off: a
  /// sender's grid that close to ours could not be told from it).
  bool IsFrame() const { return FrameS > 0 && !(CellS > FrameS * 1.01); }
  double FlooringS() const { return IsFrame() ? FrameS : CellS; }
};

class Noise {
 public:
  /// Every 8th clock of the fit: whether the phase wanders, whether the grid's flooring is what
  /// the times stray by. Settled: no change of tempo is under way (a ramp's trend within the
  /// fit spreads its spans as a wander would), so that whether the phase wanders may change.
  void Update(const TempoFit& Fit, const GridView& Grid, bool Settled);
  /// After each clock the fit took: whether a window of the fit's tempo is due (its clocks are
  /// all new since the last), and then that window with PeriodSe, the period's standard error
  /// as the model alone makes it (s). Apart, since that error is dear to make for every clock.
  bool WindowDue(const TempoFit& Fit) const;
  void NoteWindow(const TempoFit& Fit, double PeriodSe, std::int64_t NewestNs);
  /// Every 64th clock the fit took, the newest of them at NewestNs: how its blocks stray, kept to
  /// be pooled as the sender's if the fit ends before a window of it is due, from before the
  /// change that ends it (a fit that starts again every second under a rate that wanders would
  /// otherwise never say so).
  /// Its spans and intervals too, held when the fit ends until it is known whether a change of
  /// tempo ended it (ChangesTold): a ramp's bends spread the spans of the fits within it as a
  /// walk would (and a change is found after it began), and a walk makes changes that come to
  /// nothing.
  void Look(const TempoFit& Fit, std::int64_t NewestNs);
  /// No change waits to be told (Told false), or the ones that waited were told, as a change or
  /// a ramp (Told): the spans held are pooled as the sender's, or dropped as the tempo's.
  void ChangesTold(bool Told);
  /// The fit starts again at a new tempo, the change begun at BeganNs: its windows start again
  /// (the rest stays: a sender's nature outlasts its tempo).
  void NewTempo(std::int64_t BeganNs);

  NoiseModel Model(const GridView& Grid) const;
  bool Wandering() const { return wandering_; }
  /// The fit's blocks of clocks strayed from its line beyond white phase in two of its last
  /// three windows: its residuals wander, if too little for the spans to tell.
  bool Straying() const { return straying_; }
  /// The variance of the fit's period (s^2), as every part of the noise makes it, before any
  /// widening for straying windows. FloorS: the least spread a clock is taken to have.
  double PeriodVar(const TempoFit& Fit, const GridView& Grid, double FloorS) const;
  /// The walk the sender is known to have from every fit so far, whatever the current one says:
  /// its variance an interval as a share of the period squared, at the upper end of what the
  /// pool leaves it (Upper) or as it stands (0: none known).
  double SenderWalk(bool Upper = true) const;
  /// How much the windows' straying widens the uncertainty (1: not at all).
  double Widening() const { return widening_; }
  /// The noise model is known: enough spans, in the fit and in the windows before it, to tell
  /// white from wander, at the last look (Update).
  bool Known() const { return known_; }

 private:
  bool wandering_ = false;
  bool straying_ = false;
  std::uint8_t strayed_ = 0;  // whether each of the last windows strayed, newest lowest
  bool known_ = false;
  bool onGrid_ = false;
  // The spans' and the intervals' variances of every window so far, each as many times as it
  // had spans: whether the phase wanders is a sender's nature, told far more surely by all its
  // windows than by the one in the fit.
  double pooledSpanVar_ = 0, pooledIntervalVar_ = 0, pooledSpans_ = 0;
  // The walk the blocks of every window so far said (each as a share of its period squared, as
  // many times as its blocks' degrees of freedom; none where they strayed less than white phase).
  double pooledWalk_ = 0, pooledWalkBlocks_ = 0;
  // The same without the clipping at 0 (an unbiased estimate, pooled), with its chi-square
  // excesses: a walk the pool as a whole is sure of, whatever the last windows said.
  double pooledSignedWalk_ = 0, pooledExcess_ = 0;
  void Pool(const TempoFit::Slow& S, double Period, double Sign = 1);
  // The last two looks of the fit (Look), older first: what they saw, and when.
  struct Seen {
    std::int64_t Ns = 0;
    TempoFit::Slow Blocks;
    double Period = 0;
    // Its spans of 8 and its intervals: how many spans, and the variance of each.
    double Spans = 0, SpanVar = 0, IntervalVar = 0;
  };
  // Spans of fits that ended, held until it is known whether a change ended them (see Look).
  double heldSpanVar_ = 0, heldIntervalVar_ = 0, heldSpans_ = 0, heldWalk_ = 0;
  // The walk the pooled spans say, each fit's as a share of its period squared, as many times as
  // it had spans.
  double pooledSpanWalk_ = 0;
  void HoldSpans(const Seen& S);
  std::array<Seen, 2> seen_{};
  std::size_t looks_ = 0;
  // The last window's blocks as pooled: taken out again where the change that ends the fit had
  // begun within it (a change strays as a walk does, before the detectors find it).
  Seen lastWindow_{};
  bool lastWindowPooled_ = false;
  bool unknown_ = false;
  int turns_ = 0;         // how often the phase was named wandering, or no longer
  bool between_ = false;  // named so by turns too often: neither, from then on
  double widening_ = 1;
  bool everStrayed_ = false;  // the windows have strayed beyond their errors once
  static constexpr std::size_t kWindows = 10;
  std::array<double, kWindows> windowP_{}, windowSe_{};
  std::size_t windows_ = 0;
  double windowAfterK_ = -1;  // the next window's clocks are all numbered after this
};

}  // namespace analysis
