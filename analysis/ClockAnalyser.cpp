#include "analysis/ClockAnalyser.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>

#include "analysis/ChangeDetector.h"
#include "analysis/ClockFacts.h"
#include "analysis/EventQueue.h"
#include "analysis/Grid.h"
#include "analysis/Noise.h"
#include "analysis/TempoChanges.h"
#include "analysis/TempoFit.h"
#include "analysis/Transport.h"

namespace analysis {
namespace {

constexpr std::int64_t kNsPerS = 1'000'000'000;
constexpr std::int64_t kDeliveryMarginNs = 50'000'000;  // how late a message may be delivered

// A clock this many of its own standard deviations from where it was expected does not fit.
constexpr double kGate = 5.0;
// How near to the place of the next but one (or a later one) a clock must be to count as the one
// after missing clocks.
constexpr double kMissingFit = 3.0;
// Three clocks in a row that do not fit, or four of the last eight, are a new tempo.
constexpr int kSuspectsInARow = 3;
constexpr std::int64_t kRampStepClocks = 8;  // see Established
constexpr int kAnomaliesOfEight = 4;
// What a clock's place is known to for its faults to be named: where a clock may be expected
// anywhere within 0.4 of a period, one half way is no extra clock and two close together are
// no duplicate; they are numbered as they come.
constexpr double kNameableGate = 0.4;
// A clock held for an extra one, with the next a clock after a missing one, is the clock's own,
// early, where it is within this many standard deviations of its own place: the nearest a clock
// half way comes to its place where faults are nameable (half a period, where 5 s.d. are 0.4 of
// one at most: 6.25 s.d.).
constexpr double kHeldOwnFit = 6.25;
// Two clocks within a fifth of a period came at one time (a clock sent twice within 1 ms at
// 400 BPM, one held back and sent with the next).
constexpr double kOneTime = 0.2;
// Intervals the noise needs before the line's own change detector may sum: the phase must be
// known not to wander, and a few dozen spans leave that too uncertain (a wandering clock whose
// first stretch read as white had its residuals summed into a change at about 1 s).
constexpr double kLineDetectorSpans = 64;

// The ones of a byte, by table: std::popcount is a library call on the baseline x86-64 that the
// package is built for, and this is on every clock.
constexpr std::array<std::uint8_t, 256> kOnes = [] {
  std::array<std::uint8_t, 256> t{};
  for (std::size_t i = 0; i < t.size(); ++i) t[i] = static_cast<std::uint8_t>(std::popcount(i));
  return t;
}();
int Ones(std::uint8_t Bits) { return kOnes[Bits]; }

constexpr std::size_t kFitCapacity = 8192;  // clocks the fit holds at most (300 BPM: 68 s)
constexpr std::size_t kEventCapacity = 4096;

}  // namespace

const char* FitStateName(FitState S) {
  switch (S) {
    case FitState::Waiting: return "waiting";
    case FitState::Locking: return "locking";
    case FitState::Locked: return "locked";
    case FitState::Lost: return "lost";
    case FitState::Stopped: break;
  }
  return "stopped";
}

const char* NoiseModelName(NoiseModel M) {
  switch (M) {
    case NoiseModel::White: return "white";
    case NoiseModel::Wander: return "wander";
    case NoiseModel::Grid: return "grid";
    case NoiseModel::Unknown: break;
  }
  return "unknown";
}

const char* DetectorShowsName(DetectorShows S) {
  switch (S) {
    case DetectorShows::Nothing: return "waiting";
    case DetectorShows::Tempo: return "reading";
    case DetectorShows::Dots: return "start";
    case DetectorShows::None: break;
  }
  return "none";
}

const char* TransportStateName(TransportState S) {
  switch (S) {
    case TransportState::Unknown: return "unknown";
    case TransportState::Running: return "running";
    case TransportState::Stopped: break;
  }
  return "stopped";
}

const char* EventName(EventKind K) {
  switch (K) {
    case EventKind::Start: return "start";
    case EventKind::Continue: return "continue";
    case EventKind::Stop: return "stop";
    case EventKind::SongPosition: return "song_position";
    case EventKind::SongPositionWhileRunning: return "song_position_while_running";
    case EventKind::ContinueWhileRunning: return "continue_while_running";
    case EventKind::ClockLost: return "clock_lost";
    case EventKind::ClockResumed: return "clock_resumed";
    case EventKind::MissingClock: return "missing_clock";
    case EventKind::ExtraClock: return "extra_clock";
    case EventKind::TempoChange: return "tempo_change";
    case EventKind::DuplicateClock: return "duplicate_clock";
    case EventKind::LateClock: return "late_clock";
    case EventKind::Dropped: return "dropped";
    case EventKind::TimeBaseRestart: return "timebase_restart";
    case EventKind::Ramp: return "ramp";
    case EventKind::EventsLost: break;
  }
  return "events_lost";
}

bool IsWarning(EventKind K) {
  switch (K) {
    case EventKind::ClockLost:
    case EventKind::Dropped:
    case EventKind::SongPositionWhileRunning:
    case EventKind::ContinueWhileRunning:
    case EventKind::TimeBaseRestart:
    case EventKind::EventsLost: return true;
    default: return false;
  }
}

struct ClockAnalyser::Impl {
  explicit Impl(Options o) : options(o), fit(kFitCapacity, o.FitSpanS), events(kEventCapacity) {}

  Options options;
  TempoFit fit;
  Noise noise;
  GridFinder grid;
  ChangeDetector detectors;
  TempoChanges changes;
  Transport transport;
  Stretches stretches;  // every stretch of one tempo, over all its clocks
  JitterFigures jitterFigures;
  DetectorWindows detector;  // what the detector window would show
  EventQueue events;
  Counts counts;

  double timeBasePpm = 0;  // how far the transport's times may be off in rate (1 s.e.)
  double frameNs = 0;      // the frame the transport's times sit on (0: to the ns)
  double suspectedCellS = 0;  // every interval the same whole number of a likely cell: that cell (s)
  // Intervals in a row that were one and the same (within the grid's tolerance), and that one.
  std::int64_t steadyIntervals = 0, steadyNs = 0;
  double jumpSigma = 0, jumpAt = 0;  // the last phase step's uncertainty (s), and its time in the fit (s)
  double gateS = INFINITY;  // how far from its place the last clock could be and still fit (s)

  // Numbering: the last clock the fit took, the clocks taken since its (re)start, and what a
  // restart that made no change (one within the time base's error) leaves to the fit after it:
  // the clock is as established as before it, and a true change in the next beat is one to tell.
  double lastK = 0, lastT = 0;
  std::int64_t accepted = 0, carried = 0;
  // How far the fit's intervals stray from its period, those within 0.3 of it only: a mean of
  // the absolute deviations (s) over the last 64 at most, and how many. A few clocks missing,
  // taken in as the clock's own before they could be told, make the fit's variance of the
  // intervals a fifth of the period; this stays the clock's own spread.
  double intervalDevS = 0, intervalDevs = 0;
  std::int64_t lastRestartNs = INT64_MIN / 2;  // when the fit last started again at a change
  std::int64_t clocksAtChange = 0;  // the clocks counted when the last change was found
  NoiseModel lastNoise = NoiseModel::White;  // the model the line's detector last summed under

  // The clocks' recent history: their times, and which ones did not fit (a bit each).
  std::array<std::int64_t, 8> recent{};
  std::size_t recentCount = 0;
  // The last 8 clocks that were taken for one after a missing one, an extra one, or none (a bit
  // each, newest lowest): four of one kind are a new tempo (half as fast: every clock one after
  // a missing one; twice as fast: every other one extra), four of mixed kinds a faulty link.
  std::uint8_t anomalies = 0, missingBits = 0, extraBits = 0, outlierBits = 0;
  int suspectsInARow = 0;
  int pendingExtra = 0, pendingOutliers = 0;  // suspects not yet judged
  struct Suspect {
    double K, T, R, S;  // the number it would have, its time, its residual and spread on the line
  };
  std::array<Suspect, 3> suspects{};  // the outliers among them, in order
  struct Extra {
    std::int64_t TimeNs, GapNs;  // its own time, and the time since the clock before it
    double OwnZ;                 // how far from the place of the clock it would have been, in standard deviations
  };
  std::array<Extra, 3> extras{};  // the extra clocks among them, in order
  // Clocks missing before the clock just taken, not yet told: a clock that comes at its time
  // was one of them, held back and sent with it (a late clock).
  int pendingMissing = 0, pendingLate = 0;
  std::int64_t pendingMissingNs = 0, pendingMissingGapNs = 0;
  // Pairs at one time before the grid could say whether it is as coarse as the period (16
  // intervals), or on a clock whose every interval was one and the same (two clocks in one of a
  // coarse grid's cells, until such pairs recur at a steady spacing): held, and told as
  // duplicate or late clocks once it says it is not.
  struct Held {
    std::int64_t TimeNs, IntervalNs;
    bool Late;
    bool OfSteady = false;
  };
  std::array<Held, 16> held{};
  std::size_t heldCount = 0, heldOfSteady = 0, heldBeyond = 0;  // beyond: pairs past the room, a coarse grid's most likely
  std::int64_t heldSinceClocks = 0;
  bool zeroOfSteady = false;  // the interval being taken is 0 on such a clock
  int oneTimeSince = 0;       // clocks at the time of the last one the fit took
  double resumeQ = 0, resumePeriodS = 0;  // the gap the clock last resumed after, in periods of the one before
  double wanderVarNow = 0, whiteVarNow = 0;  // the fit's walk and white phase, s^2 (see Fit)
  bool varsFresh = false;
  // An interval of two on a clock whose every interval was one and the same: a clock missing, or
  // a grid a little finer than the period leaving a cell empty (1,024 frames at 48 kHz under a
  // clock of 101.7-117.19 BPM). Held untold until the grid finder says which (a grid when such
  // intervals recur at a steady spacing); a grid's, and the fit and the stretch start again,
  // rightly numbered.
  bool oddOfSteady = false;  // the interval being fitted is such an interval of two
  std::array<Held, GridFinder::kOddRegular> oddHeld{};
  std::size_t oddCount = 0;
  std::int64_t oddSinceClocks = 0;

  // A grid as coarse as the period found: the clock before (ns), and the count, when it was.
  std::int64_t coarseSinceNs = 0, coarseSinceClocks = 0;
  bool fedAny = false;
  std::int64_t lastFedNs = 0;
  bool hasClock = false;
  std::int64_t lastClockNs = 0;
  bool lostReported = false;
  bool stoppedSinceClock = false;

  PhaseSpan phase;  // the residuals since the picture last took them

  double Period() const { return fit.Period(); }
  double Bpm() const { return BpmOfPeriod(Period()); }

  void Emit(EventKind kind, std::int64_t timeNs, std::int64_t value = 0) {
    if (kind == EventKind::MissingClock || kind == EventKind::ExtraClock || kind == EventKind::LateClock || kind == EventKind::DuplicateClock) {
      toldNs = std::max(toldNs, timeNs);
    }
    events.Push(Event{kind, timeNs, value, Bpm()});
  }
  // The newest clock whose fault (a missing, extra, late or duplicate clock) has been told.
  std::int64_t toldNs = INT64_MIN;

  GridView View() const {
    GridView v;
    v.FrameS = frameNs * 1e-9;
    if (grid.PeriodNs() > 0) {
      v.CellS = grid.PeriodNs() * 1e-9;
      v.Coarse = grid.Coarse();
    } else if (suspectedCellS > 0) {
      v.CellS = suspectedCellS;
      v.Suspected = true;
      v.SteadyIntervals = static_cast<double>(steadyIntervals);
    }
    return v;
  }
  // The least spread a clock's time is taken to have, for its uncertainty: what its time is
  // known to (a frame of the time base, or the ns it is given in).
  double FloorS() const { return std::max(frameNs, 1.0) * 1e-9 / std::sqrt(12.0); }
  // The standard deviation of a clock about the line, for judging it (s). Until 8 residuals
  // have come, the residuals' lenient prior (a fifth of the period) or, as soon as a few
  // intervals have, what their spread says a clock's is (widened for how few they are),
  // whichever is the smaller: a steady clock is judged from its fifth clock on.
  double Sigma() const {
    double measured = fit.MeasuredSigma();
    if (fit.Residuals() < 8 && fit.Intervals() >= 4) {
      measured = std::min(measured, std::sqrt(fit.IntervalVar() / 2) * (1 + 2 / std::sqrt(fit.Intervals())));
    }
    // A grid only suspected (every interval one and the same) says nothing of where a clock
    // goes: a clock at one time with the one before is far likelier sent twice than floored onto
    // a cell no clock has yet shared.
    return std::max({options.JitterFloorUs * 1e-6, measured, std::max(grid.PeriodNs(), frameNs) * 1e-9 / std::sqrt(12.0)});
  }
  NoiseModel Model() const { return noise.Model(View()); }

  // No clock for four of its intervals, and 100 ms at least.
  std::int64_t LostAfterNs() const {
    return std::max<std::int64_t>(100'000'000, static_cast<std::int64_t>(4 * Period() * kNsPerS));
  }
  // Two clocks this near came at one time (ns).
  double OneTimeNs() const { return kOneTime * Period() * 1e9; }
  // Whether a clock's place is known well enough to name what is wrong with it.
  bool Nameable() const { return Period() > 0 && gateS < kNameableGate * Period(); }

  // Every 8th clock: whether every interval is one and the same whole number of a cell a sender
  // is likely to floor its clocks to (a USB poll, a power of two frames), so that the times may
  // sit on that grid with no cell gained or lost yet (1,024 frames at 48 kHz under a clock of
  // 117.5 BPM: every interval 21.333 ms for 40 clocks, 117.19 BPM read).
  void UpdateSuspectedGrid() {
    suspectedCellS = 0;
    if (grid.PeriodNs() > 0 || fit.Intervals() < 2) return;
    if (std::sqrt(fit.IntervalVar()) >= GridFinder::kToleranceNs * 1e-9) return;
    suspectedCellS = CoarsestLikelyGrid(fit.MeanInterval() * 1e9) * 1e-9;
  }

  // The variance of the fit's period (s^2), as its noise makes it, with a phase step's tilt, the
  // windows' widening and what held intervals leave open (see CurrentTempo).
  double PeriodVar() const {
    const double n = fit.N(), p = fit.Period();
    double var = noise.PeriodVar(fit, View(), FloorS());
    // A phase step that the fit's clocks span: the old clocks' times moved by an estimate of
    // it, off by jumpSigma; a step of d at a fraction f of the clocks tilts the line by
    // 6 f (1 - f) d over the clocks' span.
    if (jumpSigma > 0 && fit.Count() > 1) {
      const double first = fit.FromOldest(0).T, last = fit.FromNewest(0).T;
      const double f = last > first ? (jumpAt - first) / (last - first) : 0;
      if (f > 0 && f < 1) {
        const double tilt = 6 * f * (1 - f) * jumpSigma / (n - 1);
        var += tilt * tilt;
      }
    }
    var *= noise.Widening() * noise.Widening();
    // Intervals of two held untold (a clock missing, or a grid's cell left empty) and pairs
    // held (a clock sent twice, or two in a coarser grid's cell): until the grid finder tells,
    // the period is the fit's or that with them numbered the other way, off by as many periods
    // as they are over the numbers the fit spans (1024 frames at 48 kHz under 120 BPM: 2.4 %,
    // the truth 3 s.e. off for 250 clocks).
    const double held = static_cast<double>(oddCount + heldOfSteady);
    const double span = fit.Count() > 1 ? fit.FromNewest(0).K - fit.FromOldest(0).K : 0;
    if (held > 0 && span > 0) {
      const double d = p * held / span;
      var += d * d;
    }
    return var;
  }
  // One standard error of the fit's tempo (BPM).
  double FitSe() const {
    const double p = fit.Period();
    return fit.N() >= 3 && p > 0 ? Bpm() * std::sqrt(PeriodVar()) / p : INFINITY;
  }

  // The standard error of the tempo since the last change: its stretch's, over all its clocks
  // (only as a change is told: a stretch's figures go over its kept clocks).
  double AfterSe() const { return stretches.Current(StretchModel(), StretchGridS(), noise.SenderWalk()).StderrBpm; }
  // The stretch of one tempo ends, as its noise said.
  void EndStretch() { stretches.End(StretchModel(), StretchGridS(), noise.SenderWalk()); }
  // The noise a stretch is measured as: until the intervals have told white phase from a
  // wander, as a wander (its uncertainty the larger).
  NoiseModel StretchModel() const {
    const NoiseModel m = Model();
    return noise.Known() || m == NoiseModel::Grid ? m : NoiseModel::Wander;
  }
  // The cell a stretch's times are floored to, found, our own frame or suspected: its sawtooth
  // bounds how well the stretch's line is known, whatever the noise is named.
  double StretchGridS() const { return View().FlooringS(); }
  std::int64_t PointNs(const TempoFit::Point& p) const { return fit.Ns(p); }

  void ResetDetectors() {
    varsFresh = false;
    detectors.Reset(accepted);
    anomalies = missingBits = extraBits = outlierBits = 0;
    suspectsInARow = 0;
    pendingExtra = pendingOutliers = 0;
  }

  // A young fit starting again from its Count most recent clocks: where every interval of the
  // recent clocks is the shortest of those Count's but one of q of them (2 to 16, to a tenth),
  // that gap is told (TellGap; not where told already): two clocks missing in a row among a
  // clock's first, taken in before its intervals were known to be steady, had gone without a
  // word.
  void TellGapBeforeRecent(std::size_t count) {
    const std::size_t have = std::min(recentCount, recent.size());
    if (have < count + 2) return;
    const auto at = [&](std::size_t fromNewest) { return recent[(recentCount - 1 - fromNewest) % recent.size()]; };
    double m = INFINITY;
    for (std::size_t i = 0; i + 1 < count; ++i) m = std::min(m, static_cast<double>(at(i) - at(i + 1)));
    if (!(m > 0) || !std::isfinite(m)) return;
    std::size_t gapAt = 0;
    double q = 0;
    for (std::size_t i = 0; i + 1 < have; ++i) {
      const double d = static_cast<double>(at(i) - at(i + 1)), n = std::round(d / m);
      if (std::abs(d - n * m) > 0.1 * m || n < 1 || n > 16) return;
      if (n == 1) continue;
      if (q > 0) return;  // (one gap only)
      q = n;
      gapAt = i;
    }
    if (q < 2 || at(gapAt) <= toldNs) return;
    TellGap(at(gapAt), at(gapAt) - at(gapAt + 1), q, m);
  }

  // A gap of Q periods M that ended at EndNs, GapNs long, no fault of it told yet: the clocks held
  // at its end's time (taken for ones sent twice while no period was known, or for a stall's
  // already) were its clocks, late (a stall's burst before the second clock had been told as
  // clocks sent twice); the rest of its Q - 1 were missing.
  void TellGap(std::int64_t endNs, std::int64_t gapNs, double q, double m) {
    double late = 0;
    for (std::size_t h = 0; h < heldCount && late < q - 1; ++h) {
      if (held[h].TimeNs != endNs) continue;
      ++late;
      if (held[h].Late) continue;
      held[h].Late = true;
      held[h].IntervalNs = static_cast<std::int64_t>(late * m);
    }
    for (double missing = q - 1 - late; missing > 0; --missing) {
      ++counts.Missing;
      Emit(EventKind::MissingClock, endNs, gapNs);
    }
  }

  // The fit starts again from the Count most recent clocks (which must be there), numbered one
  // after another from the first of them.
  void RestartFromRecent(std::size_t count) {
    count = std::min(count, recentCount);
    // They began the new tempo: the stretch before gives them back.
    stretches.GiveBackFrom(recent[(recentCount - count) % recent.size()]);
    EndStretch();
    stretches.Begin();
    jitterFigures.NewStretch();  // the jitter figures are the stretch's, a restart at one tempo too
    const std::int64_t first = recent[(recentCount - count) % recent.size()];
    // Numbered by their shortest interval: a clock missing among them (a late one came with the
    // next, and was left out) is a number skipped, not the next.
    double shortest = INFINITY;
    for (std::size_t i = 1; i < count; ++i) {
      shortest = std::min(shortest, static_cast<double>(recent[(recentCount - count + i) % recent.size()] -
                                                        recent[(recentCount - count + i - 1) % recent.size()]));
    }
    const double median = std::isfinite(shortest) ? shortest : 0;
    fit.Clear(first);
    double k = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const std::int64_t t = recent[(recentCount - count + i) % recent.size()];
      if (i > 0 && median > 0) {
        const double gap = static_cast<double>(t - recent[(recentCount - count + i - 1) % recent.size()]);
        const double step = std::max(1.0, std::round(gap / median));
        k += step;
        if (step == 1) jitterFigures.AddInterval(gap * 1e-3);  // the new stretch's own intervals
      }
      fit.Add(k, static_cast<double>(t - first) * 1e-9);
      stretches.Add(k, t);
    }
    lastK = k;
    lastT = fit.Count() > 0 ? fit.FromNewest(0).T : 0;
    accepted = static_cast<std::int64_t>(count);
    lastRestartNs = recent[(recentCount - 1) % recent.size()];
    noise.NewTempo(first);
    ResetDetectors();
  }

  // The fit starts again from the points it took since the change began.
  void RestartFromFitPoints(std::size_t count) {
    const std::int64_t began = fit.Count() > 0 ? fit.Ns(fit.FromNewest(std::min(count, fit.Count()) - 1)) : 0;
    fit.KeepNewest(count);
    EndStretch();
    stretches.Begin();
    jitterFigures.NewStretch();  // the jitter figures are the stretch's, a restart at one tempo too
    for (std::size_t i = 0; i < fit.Count(); ++i) {
      const TempoFit::Point& p = fit.FromOldest(i);
      stretches.Add(p.K, PointNs(p));
      if (i > 0 && p.K - fit.FromOldest(i - 1).K == 1) jitterFigures.AddInterval((p.T - fit.FromOldest(i - 1).T) * 1e6);
    }
    accepted = static_cast<std::int64_t>(fit.Count());
    lastRestartNs = fit.Ns(fit.FromNewest(0));
    noise.NewTempo(began);
    ResetDetectors();
  }

  // Tells the changes that wait, as they stand at At, the tempo now known to Se (see
  // TempoChanges::Tell); the noise model hears whether they were any.
  void TellChanges(std::int64_t at, double se) {
    if (!changes.Waiting()) return;
    const std::int64_t before = counts.TempoChanges + counts.Ramps;
    changes.Tell(at, Bpm(), se, counts, events);
    noise.ChangesTold(counts.TempoChanges + counts.Ramps != before);
  }

  void StartFit(std::int64_t t) {
    TellChanges(lastClockNs, AfterSe());
    EndStretch();
    stretches.Begin();
    stretches.Add(0, t);
    fit.Clear(t);
    fit.Add(0, 0);
    lastK = 0;
    lastT = 0;
    accepted = 1;
    carried = 0;
    gateS = INFINITY;
    intervalDevS = intervalDevs = 0;
    lastRestartNs = INT64_MIN / 2;  // measured afresh: nothing before bends it
    noise.NewTempo(t);
    ResetDetectors();
  }

  void Clock(std::int64_t t);
  void Fit(std::int64_t tNs);
  bool PhaseJump();
  bool StartedWrong(std::int64_t tNs);
  static std::size_t OddOfSteady(const std::array<double, 7>& d, double& m);
  static std::size_t OddAt(const std::array<double, 7>& d, double m, std::size_t leastNormal, std::size_t& faults);
  static std::size_t TwiceExplainsBetter(const std::array<double, 7>& d, double& m, std::size_t Faults);
  static std::size_t Stalled(const std::array<double, 7>& d, std::size_t i, double m);
  bool Restart(std::int64_t since);
  double BpmBefore(std::size_t newest) const;
  void TempoChanged(std::int64_t began, double before);
  // Whether the fit had a tempo to change from: a beat of clocks; or, while a change waits to be
  // told, a young fit that starts again kRampStepClocks clocks or more after the change was found
  // (a ramp at a slow tempo starts the fit again at every clock, each within a beat: 29 -> 24 BPM
  // over 2.6 s had been told as one step; a step's own restarts come within a few clocks).
  bool Established() const {
    return accepted + carried >= kClocksPerBeat || (changes.Waiting() && counts.Clocks - clocksAtChange >= kRampStepClocks);
  }

  void Remember(std::int64_t t) {
    recent[recentCount % recent.size()] = t;
    ++recentCount;
  }
  // The fit, its recent clocks and the clock's state start again from the clock at T, measured
  // afresh (a gap, or clocks that the fit numbered wrong).
  void AfreshFrom(std::int64_t t) {
    recentCount = 0;
    Remember(t);
    StartFit(t);
    lastClockNs = t;
    lostReported = false;
    stoppedSinceClock = false;
  }

  // The clocks held for extra ones were the clock's own after all, each the next number.
  void TakeHeldExtras() {
    for (int i = 0; i < pendingExtra && i < static_cast<int>(extras.size()); ++i) {
      const std::int64_t tNs = extras[static_cast<std::size_t>(i)].TimeNs;
      const double t = static_cast<double>(tNs - fit.OriginNs()) * 1e-9;
      const double k = lastK + 1;
      fit.Add(k, t);
      stretches.Add(k, tNs);
      lastK = k;
      lastT = t;
      ++accepted;
    }
    pendingExtra = 0;
    extraBits = static_cast<std::uint8_t>(extraBits & ~1u);
    anomalies = static_cast<std::uint8_t>(anomalies & ~1u);
  }

  // Before the grid finder has seen its 16 intervals: whether an interval (s) that would make a
  // clock an extra one, and every interval so far, are whole numbers of a cell a sender is likely
  // to floor its clocks to, one cell apart, as flooring makes them (512 frames at 48 kHz under a
  // clock of 1.83 of them: its first interval of one cell was told an extra clock). Such a clock
  // is no fault yet. (An exact clock's half interval is no flooring's: it is half as many cells.)
  bool OnAFinerCell(double intervalS) const {
    if (grid.Count() >= 16 || fit.Intervals() < 1 || std::sqrt(fit.IntervalVar()) * 1e9 > GridFinder::kToleranceNs) return false;
    const double ns = intervalS * 1e9, mean = fit.MeanInterval() * 1e9;
    const double cell = CoarsestLikelyGrid(ns);
    if (!(cell > 0) || std::abs(mean - std::round(mean / cell) * cell) > 2'000) return false;
    return std::abs(std::round(mean / cell) - std::round(ns / cell)) == 1;
  }

  // How many clocks odd intervals of a kind (see GridFinder::OddNeeded) are held untold at
  // most: 512, twice that while those so far came at one spacing (a grid's empty cells 200
  // clocks apart need 800 to be named one).
  std::int64_t HoldFor(int kind) const { return grid.MayBeRegular(kind) ? 1024 : 512; }

  // The clock before the one just remembered.
  std::int64_t PreviousClockNs() const { return recentCount >= 2 ? recent[(recentCount - 2) % recent.size()] : lastClockNs; }
  // The 6 intervals before the clock just remembered were steady: within 2 % (see RecentSpread).
  // Only where a clock is far off (rare): sorts 6.
  bool SteadyBefore() const { return RecentSpread() < 0.02; }
  // The intervals' standard deviation (s): from the deviations within 0.3 of the period where 8
  // have come (their mean absolute deviation, 0.8 of the s.d. for a normal spread), else the fit's.
  double IntervalSpread() const { return intervalDevs >= 8 ? 1.2533 * intervalDevS : std::sqrt(fit.IntervalVar()); }
  // The 6 intervals before the clock just remembered: their median absolute deviation, as a
  // standard deviation, over their median (robust to a few odd ones among them; infinite where
  // too few have come).
  double RecentSpread() const {
    if (recentCount < recent.size()) return INFINITY;
    std::array<double, 6> d{};
    for (std::size_t i = 0; i < d.size(); ++i) {
      d[i] = static_cast<double>(recent[(recentCount - 7 + i) % recent.size()] - recent[(recentCount - 8 + i) % recent.size()]);
    }
    std::sort(d.begin(), d.end());
    const double median = (d[2] + d[3]) / 2;
    std::array<double, 6> dev{};
    for (std::size_t i = 0; i < d.size(); ++i) dev[i] = std::abs(d[i] - median);
    std::sort(dev.begin(), dev.end());
    return median > 0 ? 1.4826 * (dev[2] + dev[3]) / 2 / median : INFINITY;
  }

  // The clock is lost, noticed at time At.
  void Lose(std::int64_t at) {
    TellMissing();
    TellOdd();
    TellHeld();
    TellChanges(at, AfterSe());
    ++counts.Lost;
    Emit(EventKind::ClockLost, at, at - lastClockNs);
    lostReported = true;
  }

  // A clock at the time of the one before: late (Value: ns late) or a duplicate (ns between).
  void TellOneTime(std::int64_t at, std::int64_t value, bool late) {
    if (late) {
      ++counts.Late;
      Emit(EventKind::LateClock, at, value);
    } else {
      ++counts.Duplicate;
      Emit(EventKind::DuplicateClock, at, value);
    }
  }
  // The intervals of two held were clocks missing after all.
  void TellOdd() {
    for (std::size_t i = 0; i < oddCount; ++i) {
      ++counts.Missing;
      Emit(EventKind::MissingClock, oddHeld[i].TimeNs, oddHeld[i].IntervalNs);
    }
    oddCount = 0;
  }
  void TellHeld() {
    for (std::size_t i = 0; i < heldCount; ++i) TellOneTime(held[i].TimeNs, held[i].IntervalNs, held[i].Late);
    for (; heldBeyond > 0; --heldBeyond) TellOneTime(held[heldCount - 1].TimeNs, 0, false);
    heldCount = heldOfSteady = 0;
  }

  // Clocks taken for missing ones before the clock after them: no clock came at that one's time
  // to say it was one of them, late, so they were missing.
  void TellMissing() {
    for (; pendingMissing > 0; --pendingMissing) {
      ++counts.Missing;
      Emit(EventKind::MissingClock, pendingMissingNs, pendingMissingGapNs);
    }
    pendingLate = 0;
  }
};

void ClockAnalyser::Impl::Clock(std::int64_t t) {
  ++counts.Clocks;
  transport.Clock();
  detector.Clock(t);

  if (hasClock) {
    const std::int64_t interval = t - lastClockNs;
    // A gap: the clock was lost (or stopped after a Stop, which is no loss), and whatever tempo
    // it comes back at is measured afresh. Before there is a tempo, a second counts as a gap
    // (no clock runs slower than 10 BPM).
    const bool gap = Period() > 0 ? interval >= LostAfterNs() : interval >= kNsPerS;
    if (gap) {
      TellMissing();
      TellOdd();
      TellHeld();
      // A sender that stalled past a loss and caught up sends the clocks of the gap at once: how
      // many periods the gap was, for the clocks at this one's time to be told late.
      resumeQ = 0;
      if (!stoppedSinceClock && Period() > 0) {
        if (!lostReported) Lose(t);  // noticed only now: no Poll came between
        ++counts.Resumed;
        Emit(EventKind::ClockResumed, t, interval);
        const double q = static_cast<double>(interval) / (Period() * 1e9);
        if (std::abs(q - std::round(q)) < 0.25 && std::round(q) <= 16) {
          resumeQ = std::round(q);
          resumePeriodS = Period();
        }
      }
      AfreshFrom(t);
      return;
    }
    const double period = Period();
    oddOfSteady = grid.PeriodNs() == 0 && steadyIntervals >= 4 && std::abs(interval - 2 * steadyNs) <= GridFinder::kToleranceNs;
    zeroOfSteady = grid.PeriodNs() == 0 && interval <= GridFinder::kToleranceNs &&
                   (steadyIntervals >= 4 || (steadyIntervals >= 1 && steadyIntervals == static_cast<std::int64_t>(grid.Count())));
    if (steadyIntervals > 0 && std::abs(interval - steadyNs) <= GridFinder::kToleranceNs) {
      ++steadyIntervals;
    } else {
      steadyIntervals = 1;
      steadyNs = interval;
    }
    const bool coarseBefore = grid.Coarse();
    const double cellNs = grid.PeriodNs();
    grid.Add(interval, period > 0 && static_cast<double>(interval) < period * 1e9 / 4);
    if (!coarseBefore && grid.Coarse()) coarseSinceNs = lastClockNs;
    // A grid given up is at once what the intervals alone suggest (every one the same: a
    // suspected grid), not nothing until the next look: a fit of identical intervals with no grid
    // beside it would be an exact clock, known to a ns (a report 47 million errors off, the
    // grid's cell of two periods given up a moment after a restart).
    if (cellNs > 0 && grid.PeriodNs() == 0) UpdateSuspectedGrid();
    // A grid found only now, with a clock held for an extra one just before: that clock was one
    // floored early by the grid (its first short interval, which alone looked like an extra's
    // half), and takes its place.
    // (Only a grid coarse enough to have floored it so: a frame's is none.)
    if (cellNs == 0 && grid.PeriodNs() >= 0.25 * period * 1e9 && pendingExtra > 0 && pendingOutliers == 0) TakeHeldExtras();
    // A grid as coarse as the period, taken for one and left for a cell left empty before its
    // cells could say more: the two clocks in one cell were a burst (a clock sent twice, or with
    // the next), and the clocks since were numbered as if on a grid, one too many. The fit
    // starts again from this clock, measured afresh (no tempo change), and the stretch gives
    // those clocks back; the empty cell was a clock missing.
    if (coarseBefore && !grid.Coarse() && static_cast<double>(interval) >= 1.5 * cellNs &&
        counts.Clocks - coarseSinceClocks <= static_cast<std::int64_t>(GridFinder::kIntervals)) {
      stretches.GiveBackFrom(coarseSinceNs);
      ++counts.Missing;
      Emit(EventKind::MissingClock, t, interval);
      pendingMissing = 0;
      AfreshFrom(t);
      // Nor were their residuals the clock's jitter: a step of phase soon after must still stand
      // out of it.
      fit.ForgetResiduals();
      return;
    }
    if (!coarseBefore && grid.Coarse()) coarseSinceClocks = counts.Clocks;
    if (oddCount > 0 && grid.PeriodNs() > 0 && !grid.Coarse()) {
      // The intervals of two were a grid's empty cells: no clock was missing, and every clock
      // since the first was numbered one too many for each. Measured afresh from this clock.
      oddCount = 0;
      stretches.GiveBackFrom(0);
      AfreshFrom(t);
      return;
    }
    // (Not at a clock at the time of the one before: it may say the last of them came late.)
    // (Three of them only once the grid finder has had twice its 16 intervals to look at: a grid
    // a little finer than the period leaves its cells empty that often.)
    if (oddCount > 0 && ((oddCount >= std::min(oddHeld.size(), grid.OddNeeded(1)) && grid.Count() >= 32) || counts.Clocks - oddSinceClocks > HoldFor(1)) &&
        static_cast<double>(interval) >= OneTimeNs()) {
      TellOdd();
    }
    if (heldCount > 0 && (grid.Coarse() || grid.Count() >= 16)) {
      if (grid.Coarse()) {
        // The pairs held were a coarse grid's cells of two: clocks all, which the fit and the
        // stretch left out. Both start again from this clock, measured afresh.
        heldCount = heldOfSteady = heldBeyond = 0;
        stretches.GiveBackFrom(0);
        pendingMissing = 0;
        AfreshFrom(t);
        return;
      }
      // (Not while the pairs so far come at one spacing, too few yet to make a grid's.)
      if ((!grid.MayBeRegular(0) && (heldOfSteady == 0 || heldOfSteady >= grid.OddNeeded(0))) || counts.Clocks - heldSinceClocks > HoldFor(0)) {
        TellHeld();
      }
    }
    // Two clocks at one time, where no grid as coarse as the period puts them so: a clock held
    // back and sent with this one (one of those taken for missing before it), or this one sent
    // twice. Neither goes into the fit, the count of intervals or the figures. Before the grid
    // has the 16 intervals it needs to tell whether it is as coarse as the period, held.
    // (Before the line has 8 residuals to judge by, the intervals so far: if they stay within a
    // tenth of a period, a clock within a fifth of one of the one before is no interval of the
    // clock's.)
    // No clock runs at intervals under a millisecond (2,500 BPM): before there is a period, two
    // that close came at one time.)
    const bool steady = fit.Residuals() < 8 && fit.Intervals() >= 1 && std::sqrt(fit.IntervalVar()) < 0.1 * period;
    const bool first = fit.N() == 1 && interval < 1'000'000;
    // (Nor need the fit know the clock's places where the one before was taken for one after a
    // missing one: a clock at its time is the missing one, late.)
    const bool afterMissing = pendingMissing > 0 && static_cast<double>(interval) < 0.05 * period * 1e9;
    // (Nor for a clock within a fiftieth of a period of the one before, where the intervals spread
    // a tenth of the period at most: no jitter makes it. Held like the rest until the grid says.)
    const bool atOnce = static_cast<double>(interval) < 0.02 * period * 1e9 && fit.IntervalVar() < 0.01 * period * period;
    if ((first || afterMissing || atOnce || (static_cast<double>(interval) < OneTimeNs() && (Nameable() || steady))) && !grid.Coarse()) {
      // The clock before was taken for one after a missing one (or an interval of two held): this
      // one at its time says the missing one came late, with it.
      const bool heldOdd = oddCount > 0 && oddHeld[oddCount - 1].TimeNs == lastClockNs;
      // Or the clock before ended a gap of q periods (2 to 16, as after a loss: a gap under the
      // 100 ms a loss takes is 5 or more periods above 240 BPM) in which no clock was named
      // missing: a sender that stalled sends the q - 1 clocks of the gap at its time, late.
      bool stalled = false;
      double stallPeriod = period;
      if (period > 0 && recentCount >= 2) {
        const double gap = static_cast<double>(lastClockNs - recent[(recentCount - 2) % recent.size()]) / (period * 1e9);
        const double q = std::round(gap);
        stalled = q >= 2 && q <= 16 && std::abs(gap - q) < 0.25 && oneTimeSince < q - 1;
      } else if (resumeQ >= 2 && oneTimeSince < resumeQ - 1) {
        stalled = true;  // the clock before resumed after such a gap
        stallPeriod = resumePeriodS;
      }
      ++oneTimeSince;
      const bool late = pendingMissing > 0 || heldOdd || stalled;
      if (heldOdd) {
        --oddCount;
        pendingLate = 1;
      } else if (pendingMissing > 0) {
        --pendingMissing;
        ++pendingLate;
      } else if (late) {
        ++pendingLate;
      }
      // The clock before was no anomaly after all: it came on time, a late one with it.
      if (late && pendingMissing == 0) {
        anomalies = static_cast<std::uint8_t>(anomalies & ~1u);
        missingBits = static_cast<std::uint8_t>(missingBits & ~1u);
      }
      const bool ofSteady = zeroOfSteady && !late;
      // (Held too while such pairs have come at one spacing, too few yet for the grid finder.)
      if (grid.Count() < 16 || ofSteady || (!late && grid.MayBeRegular(0))) {
        if (heldCount == 0) heldSinceClocks = counts.Clocks;
        if (heldCount < held.size()) {
          held[heldCount++] = {t, late ? static_cast<std::int64_t>(pendingLate * stallPeriod * 1e9) : interval, late, ofSteady};
          heldOfSteady += ofSteady;
        } else {
          ++heldBeyond;
        }
      } else {
        TellOneTime(t, late ? static_cast<std::int64_t>(pendingLate * stallPeriod * 1e9) : interval, late);
      }
      lostReported = false;
      stoppedSinceClock = false;
      return;
    }
    TellMissing();
  }
  hasClock = true;
  lastClockNs = t;
  lostReported = false;
  stoppedSinceClock = false;
  oneTimeSince = 0;
  resumeQ = 0;
  Remember(t);
  Fit(t);
}

void ClockAnalyser::Impl::Fit(std::int64_t tNs) {
  if (fit.N() == 0) {
    StartFit(tNs);
    return;
  }
  const double t = static_cast<double>(tNs - fit.OriginNs()) * 1e-9;
  if (fit.N() < 2) {
    jitterFigures.AddInterval((t - lastT) * 1e6);
    fit.Add(lastK + 1, t);
    stretches.Add(lastK + 1, tNs);
    lastK += 1;
    lastT = t;
    ++accepted;
    return;
  }
  if (accepted == 7 && recentCount >= recent.size() && StartedWrong(tNs)) return;
  // Which clock number fits it: the next (a normal clock), one after missing ones, or none (an
  // extra clock, before the next is due). A clock that fits no number is a suspect until the
  // next clocks tell. Where a clock is expected follows the noise: on the line for white phase;
  // for a wandering phase, a period after the clock before, as far off as the intervals since
  // then spread.
  const double sigma = Sigma();
  // The noise model changes slowly: looked at every 8th clock.
  // Whether the times may sit on a likely grid: on every clock of the first 64 (a report of
  // the first second must not take 7 equal intervals for an exact clock), every 8th after.
  if (accepted < 64 && (accepted & 7) != 0) UpdateSuspectedGrid();
  if ((accepted & 7) == 0) {
    UpdateSuspectedGrid();
    // Settled: no change waiting to be told, and a whole fit's span since the fit last started
    // again (a ramp's last stretch bends the fit that follows it for as long).
    const bool settled = !changes.Waiting() && static_cast<double>(tNs - lastRestartNs) > options.FitSpanS * 1e9;
    // (With no change waiting, what the fits before held is the sender's.)
    if (!changes.Waiting()) noise.ChangesTold(false);
    noise.Update(fit, View(), settled);
    if ((accepted & 63) == 0) noise.Look(fit, tNs);
  }
  const NoiseModel model = Model();
  // Where a clock is expected, and which detectors may sum, follow whether the phase wanders,
  // whatever the name the noise has (a wandering clock that strays beyond the models is unknown
  // and still wanders).
  const bool wander = noise.Wandering() && model != NoiseModel::Grid;
  if (model != lastNoise) {
    detectors.ResetLine(accepted);
    lastNoise = model;
  }
  const double period = Period();
  const double floor = options.JitterFloorUs * 1e-6;
  // The walk and the white phase as the fit's sums say them: made afresh every 8th clock (they
  // move slowly, and the sums behind them are dear to turn into them on every clock).
  if (wander && ((accepted & 7) == 0 || !varsFresh)) {
    fit.WanderAndWhiteVar(wanderVarNow, whiteVarNow);
    varsFresh = true;
  }
  const double wanderVar = wander ? wanderVarNow : 0, whiteVar = wander ? std::max(whiteVarNow, floor * floor) : 0;
  const LineFit& line = fit.Line();
  const auto predict = [&](double k) { return wander ? lastT + period * (k - lastK) : line.At(k); };
  const auto spread = [&](double k) {
    return wander ? std::sqrt(wanderVar * (k - lastK) + 2 * whiteVar) : sigma * std::sqrt(line.Spread(k));
  };
  // A clock that came too early or too late still took its place in the count.
  const double kNext = lastK + 1 + pendingOutliers;
  const double r1 = t - predict(kNext);
  const double s1 = spread(kNext);
  gateS = kGate * s1;
  enum { Normal, Missing, Extra, Outlier } kind = Normal;
  double k = kNext;
  // The gate of a young fit is wide (its clocks' spread not known yet), and where the phase is
  // taken to wander it widens with the intervals' spread, which extra clocks taken in widen
  // themselves (extras at 1 % read 98.0 BPM for 97.3 for 12 s): a clock half way between two,
  // where the intervals before it were steady, is no clock of the sender's, whatever the gate.
  // So too a clock a whole period late, two after the one before: one between them is missing
  // (a wandering fit took 2 % of them missing as clocks, 392.6 BPM for 394.0 for 6 s).
  const double half = period > 0 ? (t - lastT) / period : 0;
  // (Not where a grid coarse enough to floor it so is known, nor where the intervals spread 8 %
  // of the period: six of them steady by chance beside a clock as far off are no sign.)
  const bool farOff = ((half > 0.35 && half < 0.65) || (half > 1.65 && half < 2.35));
  const bool offSteady = pendingOutliers == 0 && farOff && grid.PeriodNs() < 0.25 * period * 1e9 && suspectedCellS < 0.25 * period &&
                         IntervalSpread() < 0.08 * period && SteadyBefore();
  const bool halfWay = offSteady && half < 1;
  if (std::abs(r1) > kGate * s1 || offSteady) {
    // Missing only when a later number fits well: with jitter near a tenth of the period, a
    // late clock is as near to it as to its own place. Nothing is named before the intervals
    // have said whether the times sit on a grid (16 of them), or that they are steady (4, each
    // within a tenth of a period: a grid as coarse as the period leaves no cell empty, and one a
    // little finer leaves them at a steady spacing, held for the grid finder to tell): until
    // then a clock that does not fit is a suspect, renumbered with the next ones if they agree.
    const bool known = grid.Count() >= 16 || (fit.Intervals() >= 4 && IntervalSpread() < 0.1 * period);
    const double skipped = std::round(r1 / period);
    const double fits = Nameable() ? kGate : kMissingFit;  // where places are known, as a normal clock fits its own
    if (known && skipped >= 1 && skipped <= 15 && std::abs(t - predict(kNext + skipped)) <= fits * spread(kNext + skipped)) {
      kind = Missing;
      k = kNext + skipped;
      // One held for an extra clock just before, and this one after a missing one: where the
      // held one is near its own place, it was the clock's own, early by its jitter, and none
      // is missing (a white jitter of a twelfth of the period puts one clock in a few million a
      // gate early, half way to the clock before: told as an extra and a missing clock).
      if (skipped == 1 && pendingExtra == 1 && pendingOutliers == 0 && extras[0].OwnZ <= kHeldOwnFit) {
        const double before = lastT;
        TakeHeldExtras();
        jitterFigures.AddInterval((lastT - before) * 1e6);
        kind = Normal;
        k = lastK + 1;
      }
    } else if (const double ratio = (t - predict(kNext - 1)) / period;
               known && (Nameable() || halfWay) && ratio > 0.35 && ratio < 0.65 && !OnAFinerCell(t - lastT)) {
      kind = Extra;  // about half way to the next
    } else {
      kind = Outlier;
    }
  }
  anomalies = static_cast<std::uint8_t>((anomalies << 1) | (kind != Normal ? 1 : 0));
  missingBits = static_cast<std::uint8_t>((missingBits << 1) | (kind == Missing ? 1 : 0));
  extraBits = static_cast<std::uint8_t>((extraBits << 1) | (kind == Extra ? 1 : 0));
  outlierBits = static_cast<std::uint8_t>((outlierBits << 1) | (kind == Outlier ? 1 : 0));
  if (kind == Normal || kind == Missing) {
    // Only an interval between two clocks that follow each other, both taken, is jitter.
    const bool follows = kind == Normal && pendingOutliers == 0 && pendingExtra == 0;
    if (follows) jitterFigures.AddInterval((t - lastT) * 1e6);
    if (follows && period > 0) {
      const double dev = std::abs(t - lastT - period);
      if (dev < 0.3 * period) {
        // (A running mean of the first 64, then one that forgets at that rate: no division a clock.)
        const double w = intervalDevs < 64 ? 1 / ++intervalDevs : 1.0 / 64;
        intervalDevS += (dev - intervalDevS) * w;
      }
    }
    // The line's own residual: what the phase figures and the white jitter are made of.
    const double rLine = t - line.At(k);
    // (The line's spread at the next number is the gate's, where the gate is the line's.)
    const double rootSpread = !wander && k == kNext && sigma > 0 ? s1 / sigma : std::sqrt(line.Spread(k));
    const double sLine = sigma * rootSpread;
    fit.Add(k, t, follows);
    stretches.Add(k, tNs);
    if (!wander) stretches.Clean(std::max(sigma, View().FlooringS() / std::sqrt(12.0)), period);
    lastK = k;
    lastT = t;
    ++accepted;
    fit.NoteResidual(rLine * rLine / (sLine * sLine) * sigma * sigma);
    // The phase figures from a line of a beat of clocks at least: the first clocks' predictions
    // are no residuals of the clock's.
    if (fit.N() > kClocksPerBeat) {
      const double residualUs = (t - fit.Line().At(k)) * 1e6;
      jitterFigures.AddResidual(residualUs);
      phase.MinUs = phase.Clocks == 0 ? residualUs : std::min(phase.MinUs, residualUs);
      phase.MaxUs = phase.Clocks == 0 ? residualUs : std::max(phase.MaxUs, residualUs);
      ++phase.Clocks;
    }
    // What did not fit before this clock, and this one fits again: they were glitches.
    counts.Extra += pendingExtra;
    counts.Outliers += pendingOutliers;
    for (int i = 0; i < pendingExtra; ++i) Emit(EventKind::ExtraClock, extras[static_cast<std::size_t>(i)].TimeNs, extras[static_cast<std::size_t>(i)].GapNs);
    pendingExtra = pendingOutliers = 0;
    suspectsInARow = 0;
    if (kind == Missing && oddOfSteady && k - kNext == 1 && oddCount < oddHeld.size()) {
      if (oddCount == 0) oddSinceClocks = counts.Clocks;
      oddHeld[oddCount++] = {tNs, tNs - PreviousClockNs(), false};
    } else if (kind == Missing) {
      // Told once the moment for clocks at this one's time has passed: any that come were among
      // them, late.
      pendingMissing = static_cast<int>(k - kNext);
      pendingLate = 0;
      pendingMissingNs = tNs;
      pendingMissingGapNs = tNs - PreviousClockNs();
    }
    if (noise.WindowDue(fit)) noise.NoteWindow(fit, std::sqrt(noise.PeriodVar(fit, View(), FloorS())), tNs);
    if (changes.Due(tNs)) {
      const double se = AfterSe();
      // (Whether the tempo goes on moving is judged by the fit's own error: its tempo over the
      // last seconds strays from look to look by that, more than the stretch's.)
      if (!changes.GoesOn(tNs, Bpm(), FitSe())) TellChanges(tNs, se);
    }
    // The line's residuals stray with a wander by themselves: summed only once the intervals
    // have said there is none, over 64 spans of 8 clocks at least.
    std::int64_t since = 0;
    if (!wander && noise.Known() && model != NoiseModel::Unknown && !noise.Straying() && fit.Spans() >= kLineDetectorSpans &&
        detectors.OnLine(rLine / std::max(sLine, ChangeDetector::kLineFloorS * rootSpread),
                         model == NoiseModel::Grid ? ChangeDetector::kGridSlack : ChangeDetector::kLineSlack, accepted, since) &&
        Restart(since)) {
      return;
    }
    if (follows && fit.Intervals() >= 16) {
      const double dv = fit.FromNewest(0).Dv;
      // An interval's spread, the floor's at least (an interval is two clocks' times apart).
      const double spread1 = std::max(std::sqrt(fit.IntervalVar()), std::sqrt(2.0) * floor);
      if (detectors.OnInterval(dv, spread1, fit, accepted, since) && Restart(since)) return;
      // Only where the phase wanders: with white phase or on a grid the line's own detector
      // finds such a step within a second.
      if (wander && detectors.OnStretch(dv + fit.ReferenceInterval(), spread1, stretches, accepted, since) && Restart(since)) {
        return;
      }
    }
  } else {
    ++suspectsInARow;
    if (kind == Extra) extras[static_cast<std::size_t>(std::min(pendingExtra, 2))] = {tNs, tNs - PreviousClockNs(), std::abs(r1) / s1};
    (kind == Extra ? pendingExtra : pendingOutliers) += 1;
    if (kind == Outlier) {
      suspects[static_cast<std::size_t>(std::min(pendingOutliers, 3) - 1)] = {kNext, t, t - line.At(kNext), sigma * std::sqrt(line.Spread(kNext))};
    }
  }
  if (suspectsInARow >= kSuspectsInARow && pendingExtra == 0 && PhaseJump()) return;
  // (Half as fast, every clock is one after a missing one: the last four in a row. Clocks lost
  // at random, one in 70, put four among eight now and then, which were no new tempo.)
  const bool ofOneKind = (missingBits | extraBits | outlierBits) != 0 &&
                         ((missingBits & 0xF) == 0xF || Ones(extraBits) >= kAnomaliesOfEight || Ones(outlierBits) >= kAnomaliesOfEight);
  if (suspectsInARow >= kSuspectsInARow || ofOneKind) {
    // The new tempo began with the first of the clocks that did not fit.
    const std::int64_t began = recent[(recentCount - std::min<std::size_t>(3, recentCount)) % recent.size()];
    const double before = Bpm();
    const bool established = Established();
    if (!established) TellGapBeforeRecent(4);
    RestartFromRecent(4);
    if (established) TempoChanged(began, before);
  }
}

// Three clocks in a row off the line by about the same: the clock's phase moved, not its tempo
// (a pause of some ms, or timestamps on a coarse grid that jump so, by a step of the grid). Off
// by about a whole period, they are numbered one too many or too few (a late clock taken for a
// missing one, an early one for the next), and numbered again. The line then moves to the new
// phase, its slope kept: the old clocks' times move by the step, so that the step is no residual
// that the change detector would sum into a tempo change. A tempo change shows instead as a
// residual that grows by the tempo's difference with every clock.
// The first 8 clocks, at the eighth: a fit's first clocks are judged leniently (too few to know
// the clock's jitter by), so an extra clock among the first, or one missing, is taken in and
// bends the line for seconds (an extra clock second of all made the period half the clock's).
// Where the last 4 intervals agree within a tenth and an earlier one does not by a third, the
// fit starts again from the clocks after it, measured afresh, and what the odd intervals were is
// named: two that make one together an extra clock between them, one of two a clock missing.
// Where the odd intervals are among the last four: every interval within a tenth of their
// median M but those that a fault explains (two that make one together, one of two then one of
// none: neither comes of flooring onto a grid), four of them at least the clock's own and the
// last one among them (three, where two extra clocks among them made their halves the median
// and twice it explains them with fewer faults). The index of the last odd one (for the fit to
// start again after it), or 0 where they are not so.
// Whether D[I] is a gap of q periods M (2 to 4) and the q - 1 intervals after it are clocks at
// its end's time (a sender that stalled and sent the clocks of the gap with the next): q, or 0.
std::size_t ClockAnalyser::Impl::Stalled(const std::array<double, 7>& d, std::size_t i, double m) {
  const double q = std::round(d[i] / m);
  if (q < 2 || q > 4 || std::abs(d[i] - q * m) > 0.1 * m || i + static_cast<std::size_t>(q) > d.size()) return 0;
  for (std::size_t j = 1; j < static_cast<std::size_t>(q); ++j) {
    if (d[i + j] > 0.1 * m) return 0;
  }
  return static_cast<std::size_t>(q);
}

std::size_t ClockAnalyser::Impl::OddOfSteady(const std::array<double, 7>& d, double& m) {
  std::array<double, 7> sorted = d;
  std::nth_element(sorted.begin(), sorted.begin() + 3, sorted.end());
  m = sorted[3];
  std::size_t faults = 0;
  const std::size_t odd = OddAt(d, m, 4, faults);
  // Two extra clocks among the first eight make the halves the median: the clock's interval is
  // twice it where that takes fewer faults to explain the intervals (two extra clocks, three of
  // their own) than the median does (as many clocks missing as intervals of two; or the faults
  // it names: F F H H F H H, two extra clocks, had been told as three missing).
  std::size_t missing = 0;
  for (const double v : d) missing += std::abs(v - 2 * m) <= 0.1 * m;
  if (const std::size_t twice = TwiceExplainsBetter(d, m, odd > 0 ? faults : missing); twice > 0) return twice;
  return odd;
}

// Whether twice M, the clock's interval taken as twice the one that M says, explains the first
// eight's intervals D with fewer faults than Faults (those M's reading names): the index of the
// last odd interval then, M doubled; 0 where it does not. (Not where every interval is a whole
// number of M to the grid finder's tolerance: on a grid of it, or of half the clock's interval,
// the grid finder tells.)
std::size_t ClockAnalyser::Impl::TwiceExplainsBetter(const std::array<double, 7>& d, double& m, std::size_t Faults) {
  bool onCells = true;
  for (const double v : d) onCells = onCells && std::abs(v - std::round(v / m) * m) <= static_cast<double>(GridFinder::kToleranceNs);
  std::size_t pairs = 0;
  const std::size_t twice = onCells ? 0 : OddAt(d, 2 * m, 3, pairs);
  if (twice == 0 || pairs >= Faults) return 0;
  m *= 2;
  return twice;
}

// The index of the last odd interval of D where M is the clock's interval (see OddOfSteady), with
// LeastNormal of its own among them at least, and how many faults it took; 0 where they are not so
// (the last interval the clock's own, or the last two an extra clock's halves).
std::size_t ClockAnalyser::Impl::OddAt(const std::array<double, 7>& d, double m, std::size_t leastNormal, std::size_t& faults) {
  faults = 0;
  const auto near = [&](double v, double to) { return std::abs(v - to) <= 0.1 * m; };
  if (!(m > 0)) return 0;
  // The last clock the clock's own: its interval one, or the end of a fault that leaves it so (an
  // extra clock between the last two, a stall's late clocks), not a lone interval of two.
  bool endsOwn = false;
  // Whether the times may sit on a grid: the intervals of about M all one to the grid finder's
  // tolerance.
  bool gridded = true;
  for (const double v : d) gridded = gridded && (!near(v, m) || std::abs(v - m) <= static_cast<double>(GridFinder::kToleranceNs));
  std::size_t normal = 0, lastOdd = d.size(), lone = 0;
  for (std::size_t i = 0; i < d.size(); ++i) {
    endsOwn = true;
    if (near(d[i], m)) {
      ++normal;
    } else if (i + 1 < d.size() && d[i] > 0.1 * m && d[i + 1] > 0.1 * m && near(d[i] + d[i + 1], m)) {
      // (Each of the two well apart from both clocks: a clock at the time of one is no extra one.)
      lastOdd = ++i;
      ++faults;
    } else if (const std::size_t q = Stalled(d, i, m); q > 0) {
      lastOdd = i += q - 1;
      faults += q - 1;
    } else if (!gridded && near(d[i], 2 * m)) {
      endsOwn = false;
      ++faults;
      ++lone;
      // A lone interval of two among intervals that sit on no grid: a clock missing (taken in
      // as the next, it had made a slow clock's period 14 % long, and every later one it lost
      // seem the clock's own wander).
      lastOdd = i;
    } else {
      // (A lone interval of two among intervals that may sit on a grid is no sure fault here: a
      // grid a little finer than the period leaves a cell empty now and then, and the grid
      // finder has yet to see enough to tell.)
      return 0;
    }
  }
  // (Three of the clock's own are enough where every odd one is a pattern no jitter makes, an
  // extra clock's halves or a stall's clocks at once: two stalls among the first eight leave
  // three, and their late clocks had gone uncounted.)
  const bool enough = normal >= leastNormal || (normal >= 3 && lone == 0);
  return endsOwn && enough && lastOdd < d.size() ? lastOdd : 0;
}

bool ClockAnalyser::Impl::StartedWrong(std::int64_t tNs) {
  std::array<double, 7> d{};
  const auto at = [&](std::size_t i) { return recent[(recentCount - recent.size() + i) % recent.size()]; };
  for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<double>(at(i + 1) - at(i));
  std::array<double, 4> last{d[3], d[4], d[5], d[6]};
  std::nth_element(last.begin(), last.begin() + 2, last.end());
  double m = last[2];
  if (!(m > 0)) return false;
  bool steadyLast = true;
  for (std::size_t i = 3; i < d.size(); ++i) steadyLast = steadyLast && std::abs(d[i] - m) <= 0.1 * m;
  std::size_t odd = d.size();
  if (steadyLast) {
    std::size_t faults = 0;
    for (std::size_t i = 3; i-- > 0;) {
      if (std::abs(d[i] - m) > m / 3) {
        if (odd == d.size()) odd = i;
        ++faults;
      }
    }
    // (Unless twice the last four's interval names fewer faults: two extra clocks one after
    // another at the end, F F F H H H H, had been told as three clocks missing.)
    if (const std::size_t twice = TwiceExplainsBetter(d, m, faults); twice > 0) odd = twice;
  } else if (anomalies != 0 || pendingExtra > 0 || pendingOutliers > 0 || pendingMissing > 0 || oddCount > 0 || heldCount > 0 ||
             !(odd = OddOfSteady(d, m)) || odd == d.size()) {
    // (Only where the fit took every one of them in as a clock: what it named itself is told.)
    return false;
  }
  if (odd == d.size()) return false;
  // Intervals of one and two of a likely cell (a power of two frames at a common rate) are as
  // likely a grid a little finer than the period, its cells left empty now and then: the grid
  // finder tells, not the first eight.
  if (IsAudioPeriod(m)) {
    bool lone = true;
    for (std::size_t i = 0; i <= odd; ++i) lone = lone && (std::abs(d[i] - m) <= 0.1 * m || std::abs(d[i] - 2 * m) <= 0.1 * m);
    if (lone) return false;
  }
  // What the odd ones were, from the first. (Not those told already: after a restart the clocks
  // before it are among the eight, their faults named as they came; told again, a clock lost was
  // two.)
  for (std::size_t i = 0; i <= odd; ++i) {
    if (at(i + 1) <= toldNs) continue;
    if (i + 1 <= odd && std::abs(d[i] + d[i + 1] - m) <= 0.1 * m) {
      ++counts.Extra;
      Emit(EventKind::ExtraClock, at(i + 1), static_cast<std::int64_t>(d[i]));
      ++i;
    } else if (const std::size_t q = Stalled(d, i, m); q > 0 && i + q - 1 <= odd) {
      // A gap of q, then q - 1 clocks at the time of the one that ended it: those late, with it.
      for (std::size_t j = 1; j < q; ++j) {
        ++counts.Late;
        Emit(EventKind::LateClock, at(i + 1 + j), static_cast<std::int64_t>(static_cast<double>(j) * m));
      }
      i += q - 1;
    } else if (const double q = std::round(d[i] / m); q >= 2 && q <= 16 && std::abs(d[i] - q * m) <= 0.1 * m) {
      TellGap(at(i + 1), static_cast<std::int64_t>(d[i]), q, m);
    }
  }
  (void)tNs;
  RestartFromRecent(d.size() - odd);
  return true;
}

bool ClockAnalyser::Impl::PhaseJump() {
  const Suspect& a = suspects[0];
  const Suspect& c = suspects[2];
  const double period = Period();
  // Only a line that runs forward can renumber a clock (time stepped back can leave it flat or
  // running backwards, and a slip of infinitely many clocks would poison every figure).
  if (!(period > 0) || !(c.K > a.K)) return false;
  const double growth = (c.R - a.R) / (c.K - a.K);
  if (std::abs(growth) * 4 > std::abs(a.R)) return false;
  // A step comes at once: the clock before the three sat on the line. Where it was already half
  // as far off the same way, the clocks bend away from the line (a ramp's, whose residuals grow
  // as the square of the clocks since it began and look alike over any three): a change of
  // tempo, not of phase. (Taken for two phase steps of 0.3 and 0.5 ms within a ramp at 43 BPM,
  // the fit's older clocks moved by them read 12 of its errors off.)
  // Nor while a change of tempo waits to be told: a ramp goes on bending a young fit as it
  // started again (taken for a step of 1.3 ms 15 clocks into a fit begun in a ramp, 7.5 s.e.).
  if (changes.Waiting()) return false;
  if (fit.Count() > 0) {
    const TempoFit::Point& before = fit.FromNewest(0);
    const double r = before.T - fit.Line().At(before.K);
    if (r * a.R > 0 && std::abs(r) * 2 > std::abs(a.R)) return false;
  }
  const double slip = std::round((a.R + c.R) / 2 / period);
  double step = 0;
  for (const Suspect& x : suspects) step += (x.T - fit.Line().At(x.K + slip)) / 3;
  if (std::abs(step) > kGate * Sigma()) {
    fit.Shift(step);
    lastT += step;
    stretches.NewPiece();
    // The step is known to the three clocks' jitter: the line's slope is off by as much as the
    // old clocks' part in it leaves it (see CurrentTempo), until they have left the fit.
    jumpSigma = Sigma() / std::sqrt(3.0);
    jumpAt = suspects[0].T;
  }
  const double sigma = Sigma();
  bool first = true;
  for (const Suspect& x : suspects) {
    const double k = x.K + slip;
    const double r = x.T - fit.Line().At(k);
    fit.NoteResidual(r * r / (x.S * x.S) * sigma * sigma);
    fit.Add(k, x.T, !first);
    stretches.Add(k, fit.OriginNs() + static_cast<std::int64_t>(std::llround(x.T * 1e9)));
    first = false;
    lastK = k;
    lastT = x.T;
    ++accepted;
  }
  pendingOutliers = 0;
  suspectsInARow = 0;
  anomalies = missingBits = extraBits = outlierBits = 0;
  detectors.Reset(accepted);
  return true;
}

// A change found by a detector whose sum began to stray after the clock numbered Since.
bool ClockAnalyser::Impl::Restart(std::int64_t since) {
  // The fit starts again from the newer half of the clocks since the residuals began to stray:
  // after a step those are the new tempo's own; in a ramp the newest say most of it.
  const double before = BpmBefore(static_cast<std::size_t>(std::max<std::int64_t>(0, accepted - since)));
  const bool established = Established();
  // The clocks since the sum began to stray are the change's: none of them is the old tempo's.
  if (const auto straying = static_cast<std::size_t>(std::clamp<std::int64_t>(accepted - since, 0, static_cast<std::int64_t>(fit.Count())));
      straying > 0) {
    stretches.GiveBackFrom(PointNs(fit.FromNewest(straying - 1)));
  }
  RestartFromFitPoints(static_cast<std::size_t>(std::max<std::int64_t>(4, (accepted - since + 1) / 2)));
  if (established) TempoChanged(PointNs(fit.FromOldest(0)), before);
  return true;
}

// The tempo of the fit without its Newest points: the clocks that went into it while the change
// detector was still summing belong to the new tempo, not the old one. Only at a change,
// O(Newest).
double ClockAnalyser::Impl::BpmBefore(std::size_t newest) const {
  LineFit old = fit.Line();
  for (std::size_t i = 0; i < newest && i < fit.Count() && old.N() > 2; ++i) {
    const TempoFit::Point& p = fit.FromNewest(i);
    old.Remove(p.K, p.T);
  }
  return old.N() >= 2 && old.Slope() > 0 ? BpmOfPeriod(old.Slope()) : Bpm();
}

// A new tempo that began at time Began, found now (at the clock just taken). Only a fit of a
// beat of clocks at least had a tempo to change from: a younger one starts again unsaid (a
// restart that made no change leaves the clock as established as it was).
void ClockAnalyser::Impl::TempoChanged(std::int64_t began, double before) {
  // A change no larger than what the time base may be off in rate (twice its standard error)
  // is none the clock can be said to have made: a young line from frames to the system clock
  // (a server's start, or its restart after a stall) settles by as much. The fit starts again
  // all the same.
  if (timeBasePpm > 0 && std::abs(Bpm() - before) <= 2 * timeBasePpm * 1e-6 * before) {
    carried = kClocksPerBeat;
    return;
  }
  carried = 0;
  jitterFigures.NewStretch();
  // The tempo before as sure as its stretch knew it (the stretch has just ended).
  const double seBefore = stretches.Ended().empty() ? 0 : stretches.Ended().back().StderrBpm;
  // (A change the other way settles the ones that waited first: the noise model hears how.)
  const std::int64_t settled = changes.Settled(), told = counts.TempoChanges + counts.Ramps;
  changes.Changed(lastClockNs, began, before, seBefore, Bpm(), counts, events);
  if (changes.Settled() != settled) noise.ChangesTold(counts.TempoChanges + counts.Ramps != told);
  clocksAtChange = counts.Clocks;
}

ClockAnalyser::ClockAnalyser(Options O) : impl_(std::make_unique<Impl>(O)) {}
ClockAnalyser::~ClockAnalyser() = default;

void ClockAnalyser::Feed(std::int64_t TimeNs, const std::uint8_t* Data, std::size_t Size) {
  if (Size == 0) return;
  Impl& m = *impl_;
  // A time before the last one (two sources interleaved, a driver's slip) is taken as the last:
  // the fit and the figures only ever see time going forwards.
  if (m.fedAny && TimeNs < m.lastFedNs) TimeNs = m.lastFedNs;
  m.fedAny = true;
  m.lastFedNs = TimeNs;
  if (Data[0] == status::kClock) {
    m.Clock(TimeNs);
    return;
  }
  if (!m.transport.Message(TimeNs, Data, Size, m.counts, m.events)) return;
  switch (Data[0]) {
    case status::kStart: m.detector.Start(); break;
    case status::kStop:
      m.TellOdd();
      m.TellHeld();
      m.detector.Stop();
      m.stoppedSinceClock = true;
      m.TellChanges(TimeNs, m.AfterSe());
      break;
    default: break;
  }
}

void ClockAnalyser::Poll(std::int64_t NowNs) {
  Impl& m = *impl_;
  // A window is closed by the clock only some ms after its end: a clock stamped just before the
  // end may still be on its way.
  m.detector.CloseUntil(NowNs - kDeliveryMarginNs);
  // Missing clocks are told once the moment for a late clock to come with the one after them
  // has passed.
  if (m.pendingMissing > 0 && static_cast<double>(NowNs - m.pendingMissingNs) > m.OneTimeNs()) m.TellMissing();
  if (m.hasClock && !m.lostReported && !m.stoppedSinceClock && m.Period() > 0 && NowNs - m.lastClockNs >= m.LostAfterNs()) {
    m.Lose(NowNs);
  }
}

std::int64_t ClockAnalyser::NextPollNs() const {
  const Impl& m = *impl_;
  std::int64_t next = m.detector.EndNs() == INT64_MAX ? INT64_MAX : m.detector.EndNs() + kDeliveryMarginNs;
  if (m.pendingMissing > 0) next = std::min(next, m.pendingMissingNs + static_cast<std::int64_t>(m.OneTimeNs()) + 1);
  if (m.hasClock && !m.lostReported && !m.stoppedSinceClock && m.Period() > 0) next = std::min(next, m.lastClockNs + m.LostAfterNs());
  return next;
}

void ClockAnalyser::Finish(std::int64_t NowNs) {
  Impl& m = *impl_;
  m.TellMissing();
  m.TellOdd();
  m.TellHeld();
  m.TellChanges(NowNs, m.AfterSe());
}

void ClockAnalyser::SetDropped(std::uint64_t Total) {
  Impl& m = *impl_;
  if (Total <= m.counts.Dropped) return;
  m.Emit(EventKind::Dropped, m.lastClockNs, static_cast<std::int64_t>(Total - m.counts.Dropped));
  m.counts.Dropped = Total;
}

void ClockAnalyser::SetTimeBaseError(double Ppm) { impl_->timeBasePpm = std::isfinite(Ppm) ? std::max(0.0, Ppm) : 0; }

void ClockAnalyser::SetTimeBaseFrame(double Ns) { impl_->frameNs = std::isfinite(Ns) && Ns > 0 ? Ns : 0; }

void ClockAnalyser::SetTimeBaseRestarts(std::uint64_t Total) {
  Impl& m = *impl_;
  if (Total <= m.counts.TimeBaseRestarts) return;
  m.Emit(EventKind::TimeBaseRestart, m.lastFedNs, static_cast<std::int64_t>(Total - m.counts.TimeBaseRestarts));
  m.counts.TimeBaseRestarts = Total;
}

std::size_t ClockAnalyser::TakeEvents(Event* Out, std::size_t Max) {
  Impl& m = *impl_;
  const std::int64_t lostBefore = m.events.Lost();
  const std::size_t n = m.events.Take(Out, Max);
  // What was lost is a warning, counted as the others are.
  if (n > 0 && Out[0].Kind == EventKind::EventsLost) ++m.counts.Warnings;
  m.counts.EventsLost = lostBefore;
  return n;
}

std::int64_t ClockAnalyser::EventsLost() const { return impl_->events.Lost(); }

std::vector<Stretch> ClockAnalyser::StretchesSoFar() const {
  const Impl& m = *impl_;
  std::vector<Stretch> all = m.stretches.Ended();
  if (m.stretches.Open()) {
    const Stretch now = m.stretches.Current(m.StretchModel(), m.StretchGridS(), m.noise.SenderWalk());
    if (now.Clocks >= 2 && now.Bpm > 0) all.push_back(now);
  }
  return all;
}

Stretch ClockAnalyser::LastStretch() const {
  const Impl& m = *impl_;
  if (m.stretches.Open()) return m.stretches.Current(m.StretchModel(), m.StretchGridS(), m.noise.SenderWalk());
  return m.stretches.Ended().empty() ? Stretch{} : m.stretches.Ended().back();
}

SessionTempo ClockAnalyser::Session() const {
  const Impl& m = *impl_;
  return m.stretches.Session(m.StretchModel(), m.StretchGridS(), m.noise.SenderWalk());
}

Wander ClockAnalyser::WanderFigures() const { return impl_->stretches.WanderOfLast(); }

PhaseSpan ClockAnalyser::TakePhase() {
  const PhaseSpan p = impl_->phase;
  impl_->phase = PhaseSpan{};
  return p;
}

Tempo ClockAnalyser::CurrentTempo() const {
  const Impl& m = *impl_;
  Tempo t;
  const double n = m.fit.N();
  t.FitClocks = static_cast<std::int64_t>(n);
  t.State = n < 2 ? FitState::Waiting : n < kClocksPerBeat ? FitState::Locking : FitState::Locked;
  // A clock that no longer runs is not locked, whatever its last fit: it is lost until a clock
  // comes again, and stopped from a Stop until the next clock (gear that goes on clocking while
  // stopped is measured on).
  if (m.hasClock && m.lostReported) {
    t.State = FitState::Lost;
  } else if (m.hasClock && m.stoppedSinceClock && m.transport.State() == TransportState::Stopped) {
    t.State = FitState::Stopped;
  }
  if (n < 2) return t;
  const double p = m.fit.Period();
  const GridView view = m.View();
  t.Bpm = m.Bpm();
  t.Noise = m.Model();
  // The grid is told where it is what the times stray by (a frame grid under tens of us of
  // jitter is no news).
  if (t.Noise == NoiseModel::Grid) {
    t.GridUs = (view.Suspected ? view.FrameS : view.FlooringS()) * 1e6;
    t.GridIsTimeBase = view.Suspected || view.IsFrame();
  }
  if (n >= 3 && p > 0) t.StderrBpm = t.Bpm * std::sqrt(m.PeriodVar()) / p;
  // Locked: a beat of clocks at least, and a tempo known to 0.1 % (one standard error), so that
  // a locked reading is never 0.5 % off. A clock that wanders by several % an interval may never
  // be locked within the fit's span; it is measured all the same, its uncertainty beside it.
  if (t.State == FitState::Locked && !(t.StderrBpm <= 0.001 * t.Bpm)) t.State = FitState::Locking;
  t.FitSpanS = m.fit.SpanS();
  if (m.fit.Count() > 0) t.FitLastNs = m.fit.Ns(m.fit.FromNewest(0));
  return t;
}

Jitter ClockAnalyser::Total() const {
  Jitter j = impl_->jitterFigures.Total();
  // The phase against the stretch's own line through all its clocks.
  if (const Stretches::Phase p = impl_->stretches.PhaseOfLast(); p.Clocks > 0) {
    j.PhaseRmsUs = p.RmsUs;
    j.PhasePeakUs = p.PeakUs;
  }
  return j;
}

Jitter ClockAnalyser::TakeReport() { return impl_->jitterFigures.TakeReport(); }

Counts ClockAnalyser::Count() const {
  Counts c = impl_->counts;
  c.EventsLost = impl_->events.Lost();
  return c;
}

Position ClockAnalyser::CurrentPosition() const { return impl_->transport.Now(); }

DetectorReadout ClockAnalyser::Detector() const { return impl_->detector.Readout(); }

IntervalBins ClockAnalyser::IntervalHistogram(std::size_t Bins) const { return impl_->jitterFigures.Histogram(Bins); }

std::int64_t ClockAnalyser::LastClockNs() const { return impl_->lastClockNs; }

}  // namespace analysis
