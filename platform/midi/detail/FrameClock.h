#pragma once
// The time of a JACK frame on CLOCK_MONOTONIC, in ns.
//
// A JACK server places every event on a frame; what a frame's time is, it says through its own
// delay-locked loop (jack_get_cycle_times). That loop follows each cycle's wake-up with a
// bandwidth of 1/8 Hz, so wake-ups that come late for a while (a loaded machine, a server that
// does not run in real time) move its idea of the period: measured here on jackd's dummy
// driver, a clock exact to the frame read up to 0.09 % slow for seconds after a load, and after
// an xrun the loop took 10 s to settle, overshooting by 2.5 ms. A tool that reads a tempo to
// 0.01 BPM cannot take its times from that.
//
// So the frames are mapped by a line of our own: a least-squares fit of when our process
// callback ran against its cycle's first frame, over the last 16 s. A wake-up is never early,
// only late: each block of cycles (100 ms, and 16 cycles at least) gives one point, its earliest
// wake-up against the nominal rate, so a burst of late cycles moves nothing. The 16 cycles are
// for long cycles: the earliest of the five wake-ups of 100 ms at 1,024 frames is still tens of
// us late on a loaded machine, and a young line fitted to such points ran up to 63 ppm off over
// its first seconds in simulation (wake-ups late by 200 us on average); with 16, up to 36 ppm,
// and on jackd here 44 ppm at worst against 73. Until the blocks span a few seconds, the slope
// leans on the nominal rate (a sound card's crystal is within 100 ppm of it).
//
// When the server loses time (an xrun: its frames stop while time goes on), the line starts
// again, with the slope it had, and the times step by the time lost: that time lies between two
// events, and rightly in their interval. jackd's dummy driver, not in real time on a loaded
// machine (two busy loops and the system tests beside, or two cores for it all), loses 1.2 ms
// at a time now and then, and 4-21 ms as a client joins the graph (jack_transport, ours); jackd
// reports each such xrun to every client, as it does a client that did not finish a cycle.
// After a report, kStepCycles cycles in a row late against the line by more than 1 ms and
// alike within 0.5 ms are the loss (it shows from the report on and stays; a client's miss
// comes with single late wake-ups), and the line starts again from the earliest of them: the
// step lands within a few cycles of the loss (21 ms at 256 frames; on long cycles two 20 ms
// apart do). A report that comes while the wake-ups were late already, for longer than that,
// is of a stretch of late wake-ups. Where a late wake-up looks like a loss at once (after a
// cycle our callback missed, or a period late or more, as when the server stood still), and
// while a report is being watched, the late cycles' short messages wait (HeldEvents: a few
// cycles, 40 ms at most) until the next cycles tell, and take the line's times as it stands
// then: the step lands on the loss itself. Seen with jackd held still for 80 ms (the probe's
// system test) at 1,024 frames: the report came two callbacks after it, the first of which
// carried the cycle before's clock on the next cycle's frame; a step two clocks after that
// made the probe read a tempo change in 7 of 14 runs, and 0 of 16 with the messages held.
// Waiting for three blocks off the line instead stamps every event of the next 0.3 s early by
// the time lost and puts the step between two clocks 0.3 s after the loss: measured here on
// the same recorded cycles (bench_frame_clock, jackd on two cores with two busy loops), a
// clock's intervals had an s.d. of 300.5 and 353.6 us by that rule (13 ms lost as the
// transport started, the step among the first clocks) and 0.01 and 0.02 us by this one (the
// step before them); 69.6 against 0.01 us where three losses came in 30 s. The next block
// after such a start stands for its one wake-up, and is joined where the times are. Blocks
// off the line with no report near them are late wake-ups (a thread that holds the core for
// a while), which three blocks would take for a loss, and the wake-ups on time again after
// them for another: only 3 s of them are (a report that never came). Where the server reports
// nothing, or the points are its own cycle times, three blocks in a row off the line by more
// than 1 ms (0.3 s; 1 s at 1,024 frames) start the line again from them.
//
// The times start from the first wake-up and keep its lateness as an offset from the line
// (a new client's first cycles come late by up to tens of ms): intervals and rates are the
// line's, absolute times may be late by that much.
// Each new block moves the fitted line a little (a few us while it is short). Times given out
// never jump with it: they follow a line of their own that runs from where it is towards the
// fitted one, closing the gap over 2 s (at 5 ppm for a 10 us gap), and never faster than 5 ppm
// (0.0006 BPM at 120), so that closing a young line's larger gaps never bends a clock by more;
// the intervals between events stay as smooth as the frames. Only a restart (time the server
// lost) moves the times at once.
//
// Pure computation, no JACK type: every call runs on JACK's process thread, so nothing here
// allocates, locks or calls the system; all room is fixed at construction.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace midi::detail {

class FrameClock {
 public:
  static constexpr std::int64_t kBlockNs = 100'000'000;   ///< one point of the fit per 100 ms
  static constexpr int kBlockCycles = 16;                 ///< and per 16 cycles at least
  static constexpr std::int64_t kWindowNs = 16'000'000'000;  ///< the fit's span at most
  static constexpr std::int64_t kStepNs = 1'000'000;      ///< off the line by this: a suspect block
  static constexpr int kStepBlocks = 3;                   ///< suspects in a row: the server lost time
  static constexpr double kPriorPpm = 100;                ///< how far a rate may be from nominal
  static constexpr double kSlewS = 2;                     ///< times close a gap to the fit over 2 s
  static constexpr double kMaxSlewPpm = 5;                ///< and never faster than 5 us a second
  static constexpr double kHiddenLateNs = 250'000;       ///< a lateness all blocks may share (see RateErrorPpm)
  static constexpr int kStepCycles = 4;                   ///< after a reported xrun: late cycles in a row that show lost time
  static constexpr std::int64_t kStepSpreadNs = 500'000;  ///< and how far apart their lateness may be
  static constexpr std::int64_t kStepSpanNs = 20'000'000;  ///< or fewer of them, two at least, over 20 ms
  static constexpr int kUnreportedStepBlocks = 30;        ///< suspects in a row without a report (3 s)

  /// A cycle began: its first frame, when our process callback ran (ns), and the server's
  /// nominal rate (frames a second).
  void Cycle(std::uint32_t Frame, std::int64_t NowNs, double Rate) {
    if (!started_) {
      started_ = true;
      frame_ = Frame;
      baseNs_ = NowNs;
      nominal_ = Rate > 0 ? 1e9 / Rate : 1e9 / 48000;
      fit_.Slope = stamp_.Slope = priorSlope_ = nominal_;
      priorVar_ = fit_.Var = Sq(kPriorPpm * 1e-6 * nominal_);
      stamp_.F = 0;
      stamp_.T = NowNs;
    }
    const std::int32_t step = static_cast<std::int32_t>(Frame - frame_);
    ext_ += step;  // frames run on across their wrap
    frame_ = Frame;
    ++cycles_;
    // The cycle's length, as the shortest step between cycles: a longer one missed a cycle.
    const bool missed = periodFrames_ > 0 && step >= 2 * periodFrames_;
    if (step > 0 && (periodFrames_ == 0 || step < periodFrames_)) periodFrames_ = step;
    // How late this wake-up is against the nominal rate (plus a constant): over 100 ms the
    // nominal rate and the true one differ by 10 us at most, far less than a late wake-up.
    const double key = static_cast<double>(NowNs - baseNs_) - nominal_ * static_cast<double>(ext_);
    ++blockCycles_;
    holding_ = false;
    if (!exactPoints_) CountLate(NowNs, missed);
    if (reportPending_) {
      reportPending_ = false;
      reportNs_ = NowNs;
      // Wake-ups that were late before the report are a stretch of late wake-ups, of which a
      // client that missed a cycle is the report; lost time shows from the report on (the
      // late cycle itself, and the few until the report reached us). A report while the
      // cycles are watched already (the server lost time twice, or went on missing) watches on.
      watching_ = !exactPoints_ && (watching_ || lateRun_ <= static_cast<std::uint64_t>(kStepCycles));
      watchCycles_ = 0;
    }
    if (watching_ && LostTimeShows(NowNs)) {
      // The line started again on this cycle: the block in progress began before the loss.
      Open(NowNs, key);
      return;
    }
    // A loss may be in the making: the events wait for the next few cycles to tell (see
    // Holding), for eight cycles and 40 ms at most.
    holding_ = lateRun_ > 0 && (watching_ || runSuspect_) && lateRun_ <= static_cast<std::uint64_t>(2 * kStepCycles) &&
               NowNs - runStartNs_ <= 2 * kStepSpanNs;
    if (!blockOpen_) {
      Open(NowNs, key);
    } else if (NowNs - blockStartNs_ >= kBlockNs && blockCycles_ > kBlockCycles) {
      Add(best_);
      Open(NowNs, key);
    } else if (key < bestKey_) {
      best_ = {ext_, NowNs, false};
      bestKey_ = key;
    }
    if (count_ == 0) {
      // No block yet: the earliest wake-up so far, at the nominal rate, is what the first line
      // is fitted from. The times given out stay on the line from the first wake-up, and the
      // first fitted line is joined where they are (see Fit): a new client's first cycles come
      // late by up to tens of ms (seen on jackd), and moving the times back by that at once
      // would give one interval that much short, which a tempo fit over the first seconds
      // reads as hundreds of ppm.
      fit_.F = best_.F;
      fit_.T = best_.T;
    }
  }

  /// The points are the server's own cycle times, not our wake-ups: no lateness hides in them.
  void PointsAreExact(bool Exact) { exactPoints_ = Exact; }

  /// The server reports every time it loses time (jackd does, through the xrun callback, as it
  /// does a client that missed a cycle): a stretch of late wake-ups without a report is late
  /// wake-ups, and the line starts again on one only after kUnreportedStepBlocks.
  void XrunsAreReported(bool Reported) { reported_ = Reported; }

  /// How many xruns the server has reported so far, before each Cycle (a count that only
  /// grows): after a new one, the cycles are watched for time the server lost.
  void XrunsReported(std::uint64_t Count) {
    if (Count == xruns_) return;
    xruns_ = Count;
    reportPending_ = true;
  }

  /// Whether the events of the latest cycle are better given their times a few cycles later:
  /// its wake-up is late against the line, and time the server lost may be why (a report came,
  /// or the cycle came after one our callback missed, or a period late or more), which the next
  /// cycles tell. Their times then are those of HeldEvents::Release. False again once the line
  /// has started again on the loss, or the wake-ups are on time, or after 40 ms at most.
  bool Holding() const { return holding_; }
  /// The cycles so far, the latest counted: the tag of the events held.
  std::uint64_t Cycles() const { return cycles_; }
  /// After a restart, the first cycle the new line holds for (the first of the loss); 0 where
  /// it holds for all.
  std::uint64_t SteppedFrom() const { return steppedFrom_; }

  /// The time of Frame, which lies in the latest cycle or near it, in ns.
  std::int64_t TimeOf(std::uint32_t Frame) const {
    return stamp_.At(ext_ + static_cast<std::int32_t>(Frame - frame_));
  }

  /// How often the line started again because the server lost time (or undid such a start).
  std::uint64_t Restarts() const { return restarts_; }

  /// The line as it stands, for a bench's trace of it: the blocks held (suspects among them),
  /// the newest block against the fitted line (us, positive when later), the fitted line's and
  /// the given times' rates against the nominal one (ppm), and how far the given times are from
  /// the fitted line plus the offset they keep, at the latest cycle (us).
  struct Look {
    std::size_t Blocks = 0, Suspects = 0;
    double NewestUs = 0, FitPpm = 0, StampPpm = 0, GapUs = 0, OffsetUs = 0;
  };
  Look Inspect() const {
    Look l;
    if (!started_) return l;
    l.Blocks = count_;
    l.Suspects = suspects_;
    if (count_ > 0) l.NewestUs = Residual(At(count_ - 1)) / 1e3;
    l.FitPpm = (fit_.Slope / nominal_ - 1) * 1e6;
    l.StampPpm = (stamp_.Slope / nominal_ - 1) * 1e6;
    l.GapUs = static_cast<double>(stamp_.At(ext_) - fit_.At(ext_) - offsetNs_) / 1e3;
    l.OffsetUs = static_cast<double>(offsetNs_) / 1e3;
    return l;
  }

  /// How far the rate of the times given may be from the true one, in ppm: the fitted slope's
  /// standard error, widened for the few blocks a young line has (as Student's t would, and a
  /// little more: seen under load with it unwidened, a frame-exact clock's tempo 2.4 of its
  /// errors off in 3 of 17 reports), and what the times' line still differs from it while it
  /// closes a gap.
  ///
  /// Beside it, what the blocks' scatter cannot show where the points are our wake-ups (jackd):
  /// the earliest wake-up of a block is still late by an amount that wanders slowly, alike for
  /// many blocks in a row, and tilts the line by up to that over the blocks' span
  /// (kHiddenLateNs). Measured on jackd's dummy driver, whose own cycle times hold its rate to
  /// 48,000 within 5 ppm: a frame-exact clock's tempo 36 ppm off over a line 6 s long on an idle
  /// machine (216 us over its span) while its scatter said 10, and 11 ppm off over 2.7 s with two
  /// busy loops beside it. Points that are the server's own cycle times (PipeWire) have none.
  double RateErrorPpm() const {
    if (!started_ || nominal_ <= 0) return 0;
    const double dof = std::max(1.0, static_cast<double>(count_) - 2);
    const double fitted = std::sqrt(fit_.Var) * (1 + 2.5 / dof) / nominal_ * 1e6;
    double hidden = 0;
    if (!exactPoints_ && count_ >= 2) {
      const double span = static_cast<double>(At(count_ - 1).T - At(0).T);
      if (span > 0) hidden = kHiddenLateNs / span * 1e6;
    }
    return std::hypot(fitted, hidden) + std::abs(stamp_.Slope - fit_.Slope) / nominal_ * 1e6;
  }

 private:
  struct Point {
    std::int64_t F;  // frames since the first cycle
    std::int64_t T;  // ns
    bool Suspect;    // off the line: kept out of the fit until more follow
  };
  static constexpr std::size_t kMaxBlocks = 256;  // 16 s of blocks of at least 100 ms

  struct Line {
    std::int64_t F = 0, T = 0;  // a point of it
    double Slope = 0, Var = 0;  // ns a frame, and its variance
    double Residual(const Point& p) const {
      return static_cast<double>(p.T - T) - Slope * static_cast<double>(p.F - F);
    }
    std::int64_t At(std::int64_t f) const {
      return T + static_cast<std::int64_t>(std::llround(Slope * static_cast<double>(f - F)));
    }
  };

  static double Sq(double x) { return x * x; }

  void Open(std::int64_t nowNs, double key) {
    blockOpen_ = true;
    blockCycles_ = 1;
    blockStartNs_ = nowNs;
    best_ = {ext_, nowNs, false};
    bestKey_ = key;
  }

  double Residual(const Point& p) const { return fit_.Residual(p); }

  Point& At(std::size_t i) { return blocks_[(head_ + i) % kMaxBlocks]; }
  const Point& At(std::size_t i) const { return blocks_[(head_ + i) % kMaxBlocks]; }

  void Push(const Point& p) {
    if (count_ == kMaxBlocks) Drop();
    At(count_++) = p;
  }
  void Drop() {
    head_ = (head_ + 1) % kMaxBlocks;
    --count_;
  }

  void Add(Point p) {
    if (provisional_) {
      // The line started again from one wake-up, a few cycles into a loss; this block began
      // with it, and its earliest wake-up stands for it (one wake-up is later by tens of us,
      // and would tilt a young line by tens of ppm).
      provisional_ = false;
      rejoin_ = true;
      count_ = 0;
    }
    if (count_ > 0) {
      const double r = Residual(p);
      if (std::abs(r) > static_cast<double>(kStepNs)) {
        p.Suspect = true;
        Push(p);
        ++suspects_;
        if (r < 0) {
          // Earlier than the line by a whole ms: no wake-up is early, so the line was fitted on
          // late blocks. It starts again from this one: taken at once when it undoes a restart
          // for lost time (a long stretch of late blocks taken for one), and otherwise, on a
          // young line fitted to a new client's late first cycles, closed onto as any new fit,
          // since no time was lost.
          DropSuspects(true);
          suspects_ = 1;
          Restart(restarts_ > 0);
        } else {
          // Later for three blocks in a row, each by about as much: the server lost time. Older
          // suspects off by another amount were late blocks, and are dropped.
          std::size_t agree = 0;
          while (agree < suspects_ && std::abs(Residual(At(count_ - 1 - agree)) - r) <= static_cast<double>(kStepNs)) ++agree;
          for (std::size_t i = 0; i < agree; ++i) At(count_ - suspects_ + i) = At(count_ - agree + i);
          count_ -= suspects_ - agree;
          suspects_ = agree;
          if (suspects_ >= BlocksForAStep()) Restart();
        }
        return;
      }
      // A block on the line again: any suspects were late blocks, not a step.
      DropSuspects();
    }
    Push(p);
    while (count_ > 1 && At(count_ - 1).T - At(0).T > kWindowNs) Drop();
    Fit();
  }

  // How many suspect blocks in a row show lost time. Where the server reports its xruns and
  // none came near the first suspect (within two blocks before it, or since), they are late
  // wake-ups unless they last for 3 s: a report that never came.
  std::size_t BlocksForAStep() const {
    if (exactPoints_ || !reported_) return kStepBlocks;
    const std::int64_t first = At(count_ - suspects_).T;
    return static_cast<std::size_t>(reportNs_ >= first - 2 * kBlockNs ? kStepBlocks : kUnreportedStepBlocks);
  }

  // The latest wake-ups late against the line by more than kStepNs, in a row (before the first
  // block, against the earliest wake-up so far at the nominal rate).
  void CountLate(std::int64_t nowNs, bool missed) {
    const double r = static_cast<double>(nowNs - fit_.At(ext_));
    if (r <= static_cast<double>(kStepNs)) {
      lateRun_ = 0;
      return;
    }
    if (lateRun_ == 0) {
      runStartNs_ = nowNs;
      runSuspect_ = missed || r > nominal_ * periodFrames_;
    }
    const auto i = static_cast<std::size_t>(lateRun_ % kStepCycles);
    late_[i] = {ext_, nowNs, true};
    lateResidual_[i] = r;
    lateCycle_[i] = cycles_;
    ++lateRun_;
  }

  // After a reported xrun: whether the latest wake-ups show that the server lost time, and the
  // line started again on them. A loss shows at once and stays: every cycle from it on is late
  // against the line by the time lost, and beyond that by what wake-ups scatter. Where a client
  // missed a cycle, the report comes with late wake-ups too, but single ones, or a few that
  // differ by ms, or in a stretch that began before the report. The line starts again from the
  // earliest of kStepCycles alike, so that the step lands within a few cycles of the loss
  // (21 ms at 256 frames) rather than three blocks (0.3 s) later, with every event between
  // stamped early by the time lost. Watched for a block's length after the report, and on
  // while a run of late cycles goes on (a second at most).
  bool LostTimeShows(std::int64_t nowNs) {
    ++watchCycles_;
    // The latest late cycles, up to kStepCycles of them: all of them, or two at least that span
    // kStepSpanNs (long cycles: four of 1,024 frames would take 85 ms).
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(lateRun_, kStepCycles));
    std::size_t lo = 0, hi = 0, oldest = 0;
    for (std::size_t k = 0; k < n; ++k) {
      const auto i = static_cast<std::size_t>((lateRun_ - 1 - k) % kStepCycles);
      if (k == 0 || lateResidual_[i] < lateResidual_[lo]) lo = i;
      if (k == 0 || lateResidual_[i] > lateResidual_[hi]) hi = i;
      oldest = i;
    }
    const bool enough = n == static_cast<std::size_t>(kStepCycles) || (n >= 2 && nowNs - late_[oldest].T >= kStepSpanNs);
    if (enough) {
      if (lateResidual_[hi] - lateResidual_[lo] <= static_cast<double>(kStepSpreadNs)) {
        watching_ = false;
        // Before the first block (a loss as the client starts, when a client joining makes
        // the server late), the times keep the offset from the line they have so far, the
        // first wake-up's lateness, as a first fit would.
        if (count_ == 0) offsetNs_ = stamp_.At(ext_) - fit_.At(ext_);
        DropSuspects();
        Push(late_[lo]);
        suspects_ = 1;
        lateRun_ = 0;
        Restart();
        steppedFrom_ = lateCycle_[oldest];
        provisional_ = true;
        return true;
      }
    }
    const std::int64_t since = nowNs - reportNs_;
    if ((lateRun_ == 0 && watchCycles_ > kBlockCycles && since >= kBlockNs) || since > 10 * kBlockNs) watching_ = false;
    return false;
  }

  // Takes the suspect blocks out (all but the newest point, with KeepNewest).
  void DropSuspects(bool KeepNewest = false) {
    if (suspects_ == 0) return;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < count_; ++i) {
      if (!At(i).Suspect || (KeepNewest && i + 1 == count_)) At(kept++) = At(i);
    }
    count_ = kept;
    suspects_ = 0;
  }

  // Starts the line again from the suspect blocks, keeping the slope it had as what it leans on;
  // the times jump to it when Counted (a restart for lost time, or one that undoes it).
  void Restart(bool Counted = true) {
    const std::size_t n = suspects_;
    for (std::size_t i = 0; i < n; ++i) {
      At(i) = At(count_ - n + i);
      At(i).Suspect = false;
    }
    count_ = n;
    suspects_ = 0;
    if (Counted) ++restarts_;
    steppedFrom_ = 0;
    priorSlope_ = fit_.Slope;
    priorVar_ = std::max(fit_.Var, Sq(1e-6 * nominal_));
    leaning_ = true;
    fitted_ = false;
    restartedAt_ = At(0).T;
    Fit();
  }

  void Fit() {
    // Once the points since a restart span half a window, the nominal rate is what the slope
    // leans on again, so a slope kept across a restart is not kept for ever.
    if (leaning_ && At(count_ - 1).T - restartedAt_ > kWindowNs / 2) {
      leaning_ = false;
      priorSlope_ = nominal_;
      priorVar_ = Sq(kPriorPpm * 1e-6 * nominal_);
    }
    for (std::size_t i = 0; i < count_; ++i) used_[i] = true;
    // A block whose every wake-up was late (a burst longer than the block) lies above the
    // others: points further above the line than the earliest ones spread are left out, and
    // the line is fitted again without them. The first look is from the line as it was, which
    // the newest blocks (where a burst goes on) have not tilted yet.
    Line line = fitted_ && count_ >= 8 ? fit_ : FitUsed();
    // Only a line after a restart (time the server lost) is taken at once. The first line (and
    // one fitted again on a young line's first on-time block) is joined where the times are:
    // they keep the offset they started with, the first wake-up's lateness, rather than close a
    // gap of ms at 5 ppm for minutes, which would bend every interval by that much. So is the
    // first block after a restart from one wake-up: the times keep that wake-up's lateness
    // beyond the block's earliest (tens of us) rather than run 5 ppm off for seconds.
    const bool slew = fitted_ || restarts_ == 0;
    const bool join = (!fitted_ && restarts_ == 0) || rejoin_;
    fitted_ = true;
    rejoin_ = false;
    for (int pass = 0; pass < 3 && count_ >= 8; ++pass) {
      std::size_t n = 0;
      for (std::size_t i = 0; i < count_; ++i) residual_[i] = scratch_[n++] = line.Residual(At(i));
      const double median = Median(n);
      for (std::size_t i = 0; i < n; ++i) scratch_[i] = std::abs(residual_[i] - median);
      const double cut = median + std::max(3 * 1.4826 * Median(n), 10'000.0);
      std::size_t kept = 0;
      for (std::size_t i = 0; i < count_; ++i) kept += used_[i] = residual_[i] <= cut;
      if (kept < 3) break;
      line = FitUsed();
    }
    fit_ = line;
    if (!slew) {
      stamp_ = fit_;  // a line after a restart: taken at once, with the offset the times keep
      stamp_.T += offsetNs_;
      return;
    }
    // From where the times are now, towards the fitted line (plus the offset they keep),
    // closing the gap over kSlewS.
    const std::int64_t now = ext_;
    const std::int64_t from = stamp_.At(now);
    if (join) offsetNs_ = from - fit_.At(now);
    const double gap = static_cast<double>(fit_.At(now) + offsetNs_ - from);
    stamp_.F = now;
    stamp_.T = from;
    const double most = kMaxSlewPpm * 1e-6 * nominal_;  // ns a frame
    stamp_.Slope = fit_.Slope + std::clamp(gap / (kSlewS / (nominal_ * 1e-9)), -most, most);
  }


  // Least squares over the points in use, leaning on the prior slope as far as they leave it
  // uncertain.
  Line FitUsed() const {
    const Point& o = At(0);
    double sx = 0, sy = 0, n = 0;
    for (std::size_t i = 0; i < count_; ++i) {
      if (!used_[i]) continue;
      sx += static_cast<double>(At(i).F - o.F);
      sy += static_cast<double>(At(i).T - o.T);
      n += 1;
    }
    const double mx = sx / n, my = sy / n;
    Line line;
    line.Slope = priorSlope_;
    line.Var = priorVar_;
    double sxx = 0, sxy = 0;
    for (std::size_t i = 0; i < count_; ++i) {
      if (!used_[i]) continue;
      const double dx = static_cast<double>(At(i).F - o.F) - mx, dy = static_cast<double>(At(i).T - o.T) - my;
      sxx += dx * dx;
      sxy += dx * dy;
    }
    if (n >= 3 && sxx > 0) {
      const double b = sxy / sxx;
      double ss = 0;
      for (std::size_t i = 0; i < count_; ++i) {
        if (!used_[i]) continue;
        const double dx = static_cast<double>(At(i).F - o.F) - mx, dy = static_cast<double>(At(i).T - o.T) - my;
        ss += Sq(dy - b * dx);
      }
      // The spread of the earliest wake-ups, never taken for less than 5 us.
      const double dataVar = std::max(ss / (n - 2), Sq(5'000.0)) / sxx;
      line.Slope = (b / dataVar + priorSlope_ / priorVar_) / (1 / dataVar + 1 / priorVar_);
      line.Var = 1 / (1 / dataVar + 1 / priorVar_);
    }
    // Through the points' centre, anchored on a whole frame near it.
    line.F = o.F + static_cast<std::int64_t>(std::llround(mx));
    line.T = o.T + static_cast<std::int64_t>(std::llround(my - line.Slope * (mx - std::round(mx))));
    return line;
  }

  // The median of the first N values of scratch_, which it reorders.
  double Median(std::size_t n) {
    auto* mid = scratch_.begin() + static_cast<std::ptrdiff_t>(n / 2);
    std::nth_element(scratch_.begin(), mid, scratch_.begin() + static_cast<std::ptrdiff_t>(n));
    return *mid;
  }

  bool started_ = false;
  bool exactPoints_ = false;
  std::uint32_t frame_ = 0;  // the latest cycle's first frame, as the server counts
  std::int64_t ext_ = 0;     // the same, counted from the first cycle without wrapping
  double nominal_ = 0;       // ns a frame at the nominal rate
  Line fit_;                 // fitted to the blocks
  Line stamp_;               // what times are given by: continuous, running towards fit_
  std::int64_t offsetNs_ = 0;  // what stamp_ keeps from fit_: the first wake-up's lateness
  double priorSlope_ = 0, priorVar_ = 0;
  std::int64_t baseNs_ = 0;                 // the first cycle's wake-up
  bool blockOpen_ = false;
  int blockCycles_ = 0;  // in the open block, counting the one that opened it
  std::int64_t blockStartNs_ = 0;
  Point best_{};
  double bestKey_ = 0;
  std::array<Point, kMaxBlocks> blocks_{};
  std::array<bool, kMaxBlocks> used_{};       // in the fit (by position from the oldest)
  std::array<double, kMaxBlocks> residual_{};
  std::array<double, kMaxBlocks> scratch_{};
  std::size_t head_ = 0, count_ = 0, suspects_ = 0;
  bool fitted_ = false;   // a line has been fitted since the first block or the last restart
  bool leaning_ = false;  // on the slope kept across the last restart
  std::int64_t restartedAt_ = 0;
  std::uint64_t restarts_ = 0;
  bool reported_ = false;       // the server reports its xruns
  std::uint64_t xruns_ = 0;     // reported so far
  bool reportPending_ = false;  // a new one, not yet seen by a cycle
  std::int64_t reportNs_ = std::numeric_limits<std::int64_t>::min() / 2;  // the cycle that saw the latest report
  bool watching_ = false;       // the cycles since that report, for lost time
  int watchCycles_ = 0;
  std::uint64_t lateRun_ = 0;   // late cycles in a row, latest last
  bool provisional_ = false;    // the line started again from one wake-up, until the next block
  bool rejoin_ = false;         // the next fit is joined where the times are
  std::array<Point, kStepCycles> late_{};  // the latest of them, by lateRun_ modulo kStepCycles
  std::array<double, kStepCycles> lateResidual_{};
  std::array<std::uint64_t, kStepCycles> lateCycle_{};  // their cycles, by Cycles()
  std::uint64_t cycles_ = 0;
  std::int32_t periodFrames_ = 0;  // the shortest step between cycles so far
  std::int64_t runStartNs_ = 0;    // the first of the late cycles in a row
  bool runSuspect_ = false;        // it came after a missed cycle, or a period late or more
  bool holding_ = false;
  std::uint64_t steppedFrom_ = 0;
};

/// The short messages of the cycles a FrameClock holds (see Holding), each with the time it
/// had as it came, given its time at Release: the line's as it stands then for those of the
/// cycles of a loss that the line has started again on meanwhile, the one it had for the rest.
/// Fixed room for N: what does not fit is not held. JACK's process thread, as the clock.
template <std::size_t N>
class HeldEvents {
 public:
  static constexpr std::size_t kMaxBytes = 3;  ///< a short message at most

  bool Empty() const { return count_ == 0; }

  /// Keeps a message of the clock's latest cycle at Frame; false, and nothing kept, where it
  /// does not fit.
  bool Hold(const FrameClock& Clock, std::uint32_t Frame, const std::uint8_t* Data, std::size_t Size) {
    if (Size == 0 || Size > kMaxBytes || count_ == N) return false;
    if (count_ == 0) restarts_ = Clock.Restarts();
    Held& h = held_[count_++];
    h.At = Clock.TimeOf(Frame);
    h.Frame = Frame;
    h.Cycle = Clock.Cycles();
    h.Size = static_cast<std::uint8_t>(Size);
    std::copy(Data, Data + Size, h.Bytes.begin());
    return true;
  }

  /// Gives each held message its time, in the order they came: Give(at ns, frame, data, size).
  template <class F>
  void Release(const FrameClock& Clock, F&& Give) {
    const bool stepped = Clock.Restarts() != restarts_;
    for (std::size_t i = 0; i < count_; ++i) {
      const Held& h = held_[i];
      Give(stepped && h.Cycle >= Clock.SteppedFrom() ? Clock.TimeOf(h.Frame) : h.At, h.Frame, h.Bytes.data(), std::size_t{h.Size});
    }
    count_ = 0;
  }

 private:
  struct Held {
    std::int64_t At = 0;
    std::uint64_t Cycle = 0;
    std::uint32_t Frame = 0;
    std::uint8_t Size = 0;
    std::array<std::uint8_t, kMaxBytes> Bytes{};
  };
  std::array<Held, N> held_{};
  std::size_t count_ = 0;
  std::uint64_t restarts_ = 0;  // the clock's as the first was held
};

}  // namespace midi::detail
