#include "analysis/ClockAnalyser.h"

#include "analysis/Grid.h"
#include "analysis/LineFit.h"
#include "analysis/Stretches.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <vector>

namespace analysis {
namespace {

constexpr std::int64_t kNsPerS = 1'000'000'000;
constexpr std::int64_t kDeliveryMarginNs = 50'000'000;      // how late a message may be delivered
constexpr int kClocksPerBeat = 24;
constexpr double kBpmPerClockRate = 60.0 / kClocksPerBeat;  // BPM = this / (s per clock)

// A clock this many of its own standard deviations from the fitted line does not fit it.
constexpr double kGate = 5.0;
// How near to the next but one a clock must be to count as the one after a missing clock.
constexpr double kMissingFit = 3.0;
// Three clocks in a row that do not fit, or four of the last eight, are a new tempo.
constexpr int kSuspectsInARow = 3;
constexpr int kAnomaliesOfEight = 4;
// The change detector on the fit's residuals (two-sided CUSUM on residuals in units of their
// standard deviation): slack per clock and the sum that means a change. Residuals within one
// standard deviation never count: timestamps on a grid (samples, a transport's cycles) stray in
// slow, bounded patterns, one-sided for dozens of clocks, which are jitter and no change. Below
// 25 us (a sample at 44.1 kHz) nothing counts at all.
constexpr double kCusumSlack = 1.0;
constexpr double kCusumLimit = 12.0;
constexpr double kCusumFloorS = 25e-6;
// The detector on intervals sums each interval's distance from the fit's other intervals, in
// units of an interval's spread: white under a wander, so a small slack (widened by its
// reference's own error, see IntervalStep) finds a step of a whole spread (1 % at 1 % interval
// jitter) within 1.9 s at 120 BPM, and the high limit left no false one in 11.6 million clocks
// of wandering and gridded models (the model bench, ClockModels_test).
constexpr double kWanderSlack = 0.25;
constexpr double kWanderLimit = 35.0;
// The same against a stretch's long mean: from 480 of its intervals on (10 s at 120 BPM), a
// slack of a fifth of a spread (a little under half the smallest step to find, 0.5 % at 1 %
// interval jitter, so that a step sums faster and its delay's tail is shorter) and a quarter of
// the reference's own error (1 / sqrt(n) of a spread), and a limit that keeps the false alarms
// rarer than one in ten million clocks. Chosen on 200 seeds of the step and 100 of ten
// minutes of each wandering model (ClockModels_test): the step found after 2.1 s in the
// median, 3.7 s at the 95th percentile; with the slack at a quarter and the whole error, 2.5 s
// and 5.2 s, for the same false alarms.
constexpr double kLongIntervals = 480;
constexpr double kLongSlack = 0.2;
constexpr double kLongReference = 0.25;
constexpr double kLongLimit = 33.0;
// On a grid the times are floored into its cells: a clock anywhere within half a cell of the
// line (sqrt(3) of the flooring's standard deviation) says nothing of a change.
constexpr double kGridSlack = 1.7320508;
// Whether the phase wanders, from how the clocks' time over 8 clocks spreads against over one:
// alike for white phase (each a difference of two clocks' errors), 8 times as much for a random
// walk (each the sum of 8 intervals' errors). Estimated over a fit's few hundred intervals to
// about a quarter: above 1.75 the phase is taken to wander, below 1.4 for white again. (The
// intervals' lag-1 autocorrelation, -0.5 for white phase and 0 for a walk, tells the two apart
// far less surely where both are present: a clock with 1 % wander and 100 us of white jitter
// sits at -0.23.)
constexpr std::size_t kSpanClocks = 8;
constexpr double kSpan = kSpanClocks;
constexpr double kWanderEnter = 1.75;
constexpr double kWanderLeave = 1.4;
// Intervals between consecutive clocks of the fit that the noise model needs at least.
constexpr double kNoiseIntervals = 16;
// Two clocks nearer than this (and an eighth of the period) came at one time.
constexpr std::int64_t kSameTimeNs = 100'000;
// The residuals that the jitter estimate is taken from, the last 64. Until there are 8, the
// missing ones count as a fifth of the period each, so that the first clocks are judged
// leniently and no clock is judged on a handful of lucky residuals; from 8 on, the spread is
// theirs (the uncertainty takes it at the upper end of what as few leave it, see DataSigma): an
// extra clock half way between two is told from the clocks by the tenth clock.
constexpr std::size_t kJitterSamples = 64;
constexpr std::size_t kJitterTrusted = 8;

constexpr std::size_t kFitCapacity = 8192;      // clocks the fit holds at most (300 BPM: 68 s)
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
    case NoiseModel::Grid: break;
  }
  return "grid";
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
    case EventKind::TimeBaseRestart: break;
  }
  return "timebase_restart";
}

struct ClockAnalyser::Impl {
  explicit Impl(Options o)
      : options(o), fitPoints(kFitCapacity), events(kEventCapacity) {}

  Options options;

  // The fit: its points (clock number and time since the fit's origin, in s), oldest first,
  // each with the interval from the point before it when that is its own clock's predecessor,
  // and the time since the clock 8 numbers before when that is kept (each less as many ivRef,
  // in s; NaN when none): the noise model's running sums.
  struct Point {
    double K, T;
    double Dv = NAN, D8 = NAN;
  };
  double ivRef = 0;  // an interval of the fit, that the sums are kept about (precision)
  bool ivRefSet = false;
  double ivN = 0, ivS = 0, ivSS = 0, d8N = 0, d8S = 0, d8SS = 0;
  GridFinder grid;
  Stretches stretches;  // every stretch of one tempo, over all its clocks
  double timeBasePpm = 0;  // how far the transport's times may be off in rate (1 s.e.)
  double jumpSigma = 0, jumpAt = 0;  // the last phase step's uncertainty (s), and its time in the fit (s)
  bool wandering = false;  // the phase wanders (see UpdateWander)
  bool suspected = false;  // every interval one audio period (see SuspectedGrid)
  // A clock taken as the one after a missing clock, not yet told: the next one may come at its
  // time, which makes it a late clock instead.
  bool pendingMissing = false;
  std::int64_t pendingMissingNs = 0, pendingMissingGapNs = 0;
  LineFit fit;
  std::vector<Point> fitPoints;
  std::size_t fitHead = 0, fitCount = 0;  // ring: oldest at fitHead
  std::size_t sinceRebuild = 0;
  std::int64_t originNs = 0;
  double lastK = 0, lastT = 0;  // the last clock the fit took
  std::int64_t accepted = 0;    // clocks the fit took since its (re)start
  // Clocks a restart that made no change (one within the time base's error) leaves to the fit
  // after it: the clock is as established as before it, and a true change in the next beat is
  // one to tell.
  std::int64_t carried = 0;

  // The clocks' recent history: their times, and which ones did not fit (a bit each).
  std::array<std::int64_t, 8> recent{};
  std::size_t recentCount = 0;
  std::uint8_t anomalies = 0;
  int suspectsInARow = 0;
  int pendingExtra = 0, pendingOutliers = 0;  // suspects not yet judged
  struct Suspect {
    double K, T, R, S;  // the number it would have, its time, its residual and spread on the line
  };
  NoiseModel lastNoise = NoiseModel::White;  // the model the change detector last summed under
  std::array<Suspect, 3> suspects{};  // the outliers among them, in order
  struct Extra {
    std::int64_t TimeNs, GapNs;  // its own time, and the time since the clock before it
  };
  std::array<Extra, 3> extras{};  // the extra clocks among them, in order

  // The jitter estimate: residuals squared, each over its prediction's spread (s^2).
  std::array<double, kJitterSamples> jitter{};
  std::size_t jitterNext = 0, jitterCount = 0;
  double jitterSum = 0;

  // The change detector.
  // Two of them: on the line's residuals (white phase: most sensitive, a step's residual grows
  // with every clock) and on each clock's distance from the one before plus a period (bounded
  // under white phase, white under a wander: safe on every clock).
  struct Cusum2 {
    double Up = 0, Down = 0;
    std::int64_t UpSince = 0, DownSince = 0;  // `accepted` when each side was last 0
    // On intervals: the intervals each side has summed since it was last 0 (their deviations
    // from ivRef, s, and how many), which its reference leaves out.
    double UpRunS = 0, UpRunN = 0, DownRunS = 0, DownRunN = 0;
    void Reset(std::int64_t at) {
      Up = Down = 0;
      UpSince = DownSince = at;
      UpRunS = UpRunN = DownRunS = DownRunN = 0;
    }
    // After each side took Value: a side at 0 begins its run after this clock, one that sums
    // holds Value in its run.
    void TakeRun(double value, std::int64_t at) {
      if (Up == 0) {
        UpSince = at;
        UpRunS = UpRunN = 0;
      } else {
        UpRunS += value;
        UpRunN += 1;
      }
      if (Down == 0) {
        DownSince = at;
        DownRunS = DownRunN = 0;
      } else {
        DownRunS += value;
        DownRunN += 1;
      }
    }
  };
  Cusum2 onLine, onInterval, onStretch;

  // Clocks, transport, loss.
  // When the grid last became one as coarse as the period: the clock before (ns), and the count.
  std::int64_t coarseSinceNs = 0, coarseSinceClocks = 0;
  bool fedAny = false;
  std::int64_t lastFedNs = 0;
  bool hasClock = false;
  std::int64_t lastClockNs = 0;
  bool lostReported = false;
  bool stoppedSinceClock = false;
  TransportState transport = TransportState::Unknown;
  std::int64_t position = 0;  // clocks

  // Jitter figures.
  JitterFigures jitterFigures;
  PhaseSpan phase;  // the residuals since the picture last took them

  DetectorWindows detector;  // what the detector window would show

  Counts counts;
  std::vector<Event> events;
  std::size_t eventHead = 0, eventCount = 0;
  std::int64_t eventsLost = 0;

  double Period() const { return fit.N() >= 2 ? fit.Slope() : 0; }
  double Bpm() const {
    const double p = Period();
    return p > 0 ? kBpmPerClockRate / p : 0;
  }

  void Emit(EventKind kind, std::int64_t timeNs, std::int64_t value = 0) {
    if (eventCount == events.size()) {
      eventHead = (eventHead + 1) % events.size();
      --eventCount;
      ++eventsLost;
    }
    events[(eventHead + eventCount) % events.size()] = {kind, timeNs, value, Bpm(), 0, 0};
    ++eventCount;
  }

  // The standard deviation of a clock about the line, in s.
  double Sigma() const { return std::max({options.JitterFloorUs * 1e-6, MeasuredSigma(), grid.PeriodNs() * 1e-9 / std::sqrt(12.0)}); }
  // The same without the floor, the first clocks judged leniently (see kJitterSamples).
  double MeasuredSigma() const {
    if (jitterCount >= kJitterTrusted) return std::sqrt(jitterSum / static_cast<double>(jitterCount));
    const double prior = Period() / 5;
    const double missing = static_cast<double>(kJitterTrusted - jitterCount);
    return std::sqrt((jitterSum + missing * prior * prior) / static_cast<double>(kJitterTrusted));
  }
  // What the tempo's uncertainty is made of: the clocks' spread as their residuals say it
  // (each taken before the line had it), at the upper end of what N of them leave it (one
  // standard deviation of the estimate, 1 / sqrt(2 N) of it): a spread taken as it came out
  // would be too small as often as too large, and its tempo's 2 s.e. then hold the truth in
  // fewer than 95 readings of 100 as often as not.
  double DataSigma() const {
    if (jitterCount < 3) return MeasuredSigma();
    const double n = static_cast<double>(jitterCount);
    return std::sqrt(jitterSum / n) * (1 + 1 / std::sqrt(2 * n));
  }

  void NoteResidual(double normalisedSq) {
    if (jitterCount == jitter.size()) jitterSum -= jitter[jitterNext];
    jitter[jitterNext] = normalisedSq;
    jitterSum += normalisedSq;
    jitterNext = (jitterNext + 1) % jitter.size();
    jitterCount = std::min(jitterCount + 1, jitter.size());
    if (jitterSum < 0) jitterSum = 0;
  }

  // No clock for four of its intervals, and 100 ms at least.
  std::int64_t LostAfterNs() const {
    const double p = Period();
    return std::max<std::int64_t>(100'000'000, static_cast<std::int64_t>(4 * p * kNsPerS));
  }

  void AddPoint(double k, double t, bool interval = true) {
    if (fitCount == fitPoints.size()) DropOldest();
    Point p{k, t};
    if (interval && fitCount > 0) {
      const Point& before = fitPoints[(fitHead + fitCount - 1) % fitPoints.size()];
      if (k - before.K == 1) {
        if (!ivRefSet) ivRef = t - before.T, ivRefSet = true;
        p.Dv = t - before.T - ivRef;
      }
    }
    if (fitCount >= kSpanClocks) {
      const Point& back = fitPoints[(fitHead + fitCount - kSpanClocks) % fitPoints.size()];
      if (k - back.K == kSpan && ivRefSet) p.D8 = t - back.T - kSpan * ivRef;
    }
    fitPoints[(fitHead + fitCount) % fitPoints.size()] = p;
    ++fitCount;
    fit.Add(k, t);
    AddNoise(p, 1);
    // The span the fit keeps.
    while (fitCount > 2 && t - fitPoints[fitHead].T > options.FitSpanS) DropOldest();
    // Now and then the sums are made afresh from the points, so that no rounding piles up
    // over hours of adding and removing: amortised, O(1) a clock.
    if (++sinceRebuild >= fitPoints.size()) Rebuild();
  }
  void ClearNoise() {
    ivN = ivS = ivSS = d8N = d8S = d8SS = 0;
    ivRefSet = false;
    suspected = false;
  }
  void AddNoise(const Point& p, double sign) {
    if (!std::isnan(p.Dv)) {
      ivN += sign;
      ivS += sign * p.Dv;
      ivSS += sign * p.Dv * p.Dv;
    }
    if (!std::isnan(p.D8)) {
      d8N += sign;
      d8S += sign * p.D8;
      d8SS += sign * p.D8 * p.D8;
    }
    ivN = std::max(ivN, 0.0);
    d8N = std::max(d8N, 0.0);
  }
  void DropOldest() {
    const Point& p = fitPoints[fitHead];
    fit.Remove(p.K, p.T);
    AddNoise(p, -1);
    fitHead = (fitHead + 1) % fitPoints.size();
    --fitCount;
  }
  void Rebuild() {
    fit.Clear();
    ivN = ivS = ivSS = d8N = d8S = d8SS = 0;  // the points keep their deviations from ivRef
    for (std::size_t i = 0; i < fitCount; ++i) {
      Point& p = fitPoints[(fitHead + i) % fitPoints.size()];
      // The oldest point's interval reaches back to a point no longer kept.
      if (i == 0) p.Dv = NAN;
      if (i < kSpanClocks) p.D8 = NAN;
      fit.Add(p.K, p.T);
      AddNoise(p, 1);
    }
    sinceRebuild = 0;
  }

  // The noise model's figures over the fit's intervals: their variance about their mean (s^2).
  double IntervalVar() const {
    if (ivN < 2) return 0;
    const double mean = ivS / ivN;
    return std::max(0.0, ivSS / ivN - mean * mean);
  }
  // A clock whose every interval is one audio period, to the us: a sender that writes its clocks
  // at its cycle's start, until a cycle holds two of them, shows so, at any tempo a little
  // faster than one clock a cycle. So it is taken for one, and its uncertainty that of times
  // floored by a cycle (see CurrentTempo) until the intervals differ.
  bool SuspectedGrid() const { return grid.PeriodNs() == 0 && suspected; }
  // Every 8th clock, with the noise model (a found grid takes over from it at once).
  void UpdateSuspectedGrid() {
    suspected = ivN >= 8 && std::sqrt(IntervalVar()) < GridFinder::kToleranceNs * 1e-9 && IsAudioPeriod((ivRef + ivS / ivN) * 1e9);
  }
  // The grid's period (s): the one found, or the suspected one; 0 for none.
  double GridS() const {
    if (grid.PeriodNs() > 0) return grid.PeriodNs() * 1e-9;
    return SuspectedGrid() ? ivRef + ivS / ivN : 0;
  }
  // A grid as coarse as the period: two clocks in one of its cells are normal.
  bool CoarseGrid() const { return grid.PeriodNs() > 0 && grid.PeriodNs() * 1e-9 >= 0.9 * Period(); }
  NoiseModel Noise() const {
    const double var = IntervalVar();
    const double g = GridS();
    // The grid when its flooring explains a quarter of the white phase's variance at least
    // (an interval's variance is twice its clocks').
    if (g > 0 && (g * g / 12 >= 0.25 * var / 2 || CoarseGrid())) return NoiseModel::Grid;
    return wandering ? NoiseModel::Wander : NoiseModel::White;
  }
  // At each clock: whether the phase wanders. A sender's nature outlasts its tempo: the answer
  // stays as it was while a new fit has too few intervals to tell, and it changes only when the
  // intervals say so clearly (see kWanderEnter).
  void UpdateWander() {
    const double var = IntervalVar();
    if (d8N < kNoiseIntervals || !(var > 0)) return;
    if (std::sqrt(var) <= options.JitterFloorUs * 1e-6) {
      wandering = false;
      return;
    }
    const double ratio = SpanVar() / var;
    if (!wandering && ratio > kWanderEnter) wandering = true;
    if (wandering && ratio < kWanderLeave) wandering = false;
  }
  // The spread of the time over 8 clocks, about its mean (s^2). With white phase of variance W
  // and a wander of V an interval, an interval's variance is V + 2 W and that of 8 of them
  // 8 V + 2 W: the two give V and W.
  double SpanVar() const {
    if (d8N < 2) return 0;
    const double mean = d8S / d8N;
    return std::max(0.0, d8SS / d8N - mean * mean);
  }
  double WanderVar() const { return d8N >= kNoiseIntervals ? std::max(0.0, (SpanVar() - IntervalVar()) / (kSpan - 1)) : 0; }
  double WhiteVar() const {
    if (d8N < kNoiseIntervals) return IntervalVar() / 2;
    return std::max(0.0, (kSpan * IntervalVar() - SpanVar()) / (2 * (kSpan - 1)));
  }

  // The stretch of one tempo ends, as its noise said.
  void EndStretch() { stretches.End(Noise(), Noise() == NoiseModel::Grid ? GridS() : 0); }
  std::int64_t PointNs(const Point& p) const { return originNs + static_cast<std::int64_t>(std::llround(p.T * 1e9)); }

  // The fit starts again from the Count most recent clocks (which must be there), numbered
  // one after another from the first of them.
  void RestartFromRecent(std::size_t count) {
    {
      // They began the new tempo: the stretch before gives them back.
      const std::size_t n = std::min(count, recentCount);
      stretches.GiveBackFrom(recent[(recentCount - n) % recent.size()]);
      EndStretch();
      stretches.Begin();
    }
    fit.Clear();
    ClearNoise();
    fitHead = fitCount = 0;
    sinceRebuild = 0;
    count = std::min(count, recentCount);
    const std::int64_t first = recent[(recentCount - count) % recent.size()];
    originNs = first;
    for (std::size_t i = 0; i < count; ++i) {
      const std::int64_t t = recent[(recentCount - count + i) % recent.size()];
      AddPoint(static_cast<double>(i), static_cast<double>(t - originNs) * 1e-9);
      stretches.Add(static_cast<double>(i), t);
    }
    lastK = static_cast<double>(count - 1);
    lastT = fitCount > 0 ? fitPoints[(fitHead + fitCount - 1) % fitPoints.size()].T : 0;
    accepted = static_cast<std::int64_t>(count);
    ResetDetectors();
  }

  // The fit starts again from the points it took since the change began.
  void RestartFromFitPoints(std::size_t count) {
    count = std::min(std::max<std::size_t>(count, 2), fitCount);
    while (fitCount > count) DropOldest();
    Rebuild();
    EndStretch();
    stretches.Begin();
    for (std::size_t i = 0; i < fitCount; ++i) {
      const Point& p = fitPoints[(fitHead + i) % fitPoints.size()];
      stretches.Add(p.K, PointNs(p));
    }
    accepted = static_cast<std::int64_t>(fitCount);
    ResetDetectors();
  }

  void ResetDetectors() {
    onLine.Reset(accepted);
    onInterval.Reset(accepted);
    onStretch.Reset(accepted);
    anomalies = 0;
    suspectsInARow = 0;
    pendingExtra = pendingOutliers = 0;
  }

  void StartFit(std::int64_t t) {
    EndStretch();
    stretches.Begin();
    stretches.Add(0, t);
    fit.Clear();
    ClearNoise();
    fitHead = fitCount = 0;
    sinceRebuild = 0;
    originNs = t;
    AddPoint(0, 0);
    lastK = 0;
    lastT = 0;
    accepted = 1;
    carried = 0;
    ResetDetectors();
  }

  void Clock(std::int64_t t) {
    ++counts.Clocks;
    if (transport == TransportState::Running) ++position;
    detector.Clock(t);

    if (hasClock) {
      const std::int64_t interval = t - lastClockNs;
      // A gap: the clock was lost (or stopped after a Stop, which is no loss), and whatever
      // tempo it comes back at is measured afresh. Before there is a tempo, a second counts as
      // a gap (no clock runs slower than 10 BPM).
      const bool gap = Period() > 0 ? interval >= LostAfterNs() : interval >= kNsPerS;
      if (gap) {
        TellMissing();
        if (!stoppedSinceClock && Period() > 0) {
          if (!lostReported) Lose(t);  // noticed only now: no Poll came between
          ++counts.Resumed;
          Emit(EventKind::ClockResumed, t, interval);
        }
        recentCount = 0;
        Remember(t);
        StartFit(t);
        lastClockNs = t;
        lostReported = false;
        stoppedSinceClock = false;
        return;
      }
      const double period = Period();
      const bool coarseBefore = CoarseGrid();
      const double cellNs = grid.PeriodNs();
      grid.Add(interval, period > 0 && static_cast<double>(interval) < period * 1e9 / 4);
      if (!coarseBefore && CoarseGrid()) coarseSinceNs = lastClockNs;
      // A grid as coarse as the period, taken for one at two clocks in one cell and left for a
      // cell left empty before its cells could say more: the two were a burst (a clock sent
      // twice, or with the next), and the clocks since were numbered as if on a grid, one too
      // many. The fit starts again from this clock, measured afresh (no tempo change), and the
      // stretch gives those clocks back; the empty cell was a clock missing.
      if (coarseBefore && !CoarseGrid() && static_cast<double>(interval) >= 1.5 * cellNs &&
          counts.Clocks - coarseSinceClocks <= static_cast<std::int64_t>(GridFinder::kIntervals)) {
        stretches.GiveBackFrom(coarseSinceNs);
        ++counts.Missing;
        Emit(EventKind::MissingClock, t, interval);
        pendingMissing = false;
        recentCount = 0;
        Remember(t);
        StartFit(t);
        // Nor were their residuals the clock's jitter: a step of phase soon after must still
        // stand out of it.
        jitterNext = jitterCount = 0;
        jitterSum = 0;
        lastClockNs = t;
        lostReported = false;
        stoppedSinceClock = false;
        return;
      }
      if (!coarseBefore && CoarseGrid()) coarseSinceClocks = counts.Clocks;
      // Two clocks at one time, where no grid as coarse as the period puts them so: after a gap
      // of two periods the first was late and this is the next one on time (the late one took
      // this one's place in the fit); otherwise this one is a duplicate. Neither goes into the
      // fit, the count of intervals or the figures.
      if (period > 0 && grid.Count() >= 16 && !CoarseGrid() &&
          interval < std::min<std::int64_t>(kSameTimeNs, static_cast<std::int64_t>(period * 1e9 / 8))) {
        if (pendingMissing) {
          pendingMissing = false;
          ++counts.Late;
          Emit(EventKind::LateClock, t, pendingMissingGapNs - static_cast<std::int64_t>(period * 1e9));
        } else {
          ++counts.Duplicate;
          Emit(EventKind::DuplicateClock, t, interval);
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
    Remember(t);
    Fit(t);
  }

  void Remember(std::int64_t t) {
    recent[recentCount % recent.size()] = t;
    ++recentCount;
  }

  // The clock is lost, noticed at time At.
  void Lose(std::int64_t at) {
    TellMissing();
    ++counts.Lost;
    Emit(EventKind::ClockLost, at, at - lastClockNs);
    lostReported = true;
  }

  void Fit(std::int64_t tNs) {
    if (fit.N() == 0) {
      StartFit(tNs);
      return;
    }
    const double t = static_cast<double>(tNs - originNs) * 1e-9;
    if (fit.N() < 2) {
      NoteInterval((t - lastT) * 1e6);
      AddPoint(lastK + 1, t);
      stretches.Add(lastK + 1, tNs);
      lastK += 1;
      lastT = t;
      ++accepted;
      return;
    }
    // Which clock number fits it: the next (a normal clock), the one after (the clock between
    // was missing), or none (an extra clock, before the next is due). A clock that fits no
    // number, or only the next but one, is a suspect until the next clocks tell. Where a clock
    // is expected follows the noise: on the line for white phase; for a wandering phase, a
    // period after the clock before, as far off as the intervals since then spread.
    const double sigma = Sigma();
    // The noise model changes slowly: looked at every 8th clock (two divisions and a root).
    if ((accepted & 7) == 0) {
      UpdateWander();
      UpdateSuspectedGrid();
    }
    const NoiseModel noise = Noise();
    const bool wander = noise == NoiseModel::Wander;
    if (noise != lastNoise) {
      onLine.Reset(accepted);
      lastNoise = noise;
    }
    const double period = Period();
    const double floor = options.JitterFloorUs * 1e-6;
    const double wanderVar = wander ? WanderVar() : 0, whiteVar = wander ? std::max(WhiteVar(), floor * floor) : 0;
    const auto predict = [&](double k) { return wander ? lastT + period * (k - lastK) : fit.At(k); };
    const auto spread = [&](double k) {
      return wander ? std::sqrt(wanderVar * (k - lastK) + 2 * whiteVar) : sigma * std::sqrt(fit.Spread(k));
    };
    // A clock that came too early or too late still took its place in the count.
    const double kNext = lastK + 1 + pendingOutliers;
    const double r1 = t - predict(kNext);
    const double s1 = spread(kNext);
    enum { Normal, Missing, Extra, Outlier } kind = Normal;
    double k = kNext;
    if (std::abs(r1) > kGate * s1) {
      const double r2 = t - predict(kNext + 1);
      const double s2 = spread(kNext + 1);
      // Missing only when the next but one fits well: with jitter near a tenth of the period, a
      // late clock is as near to it as to its own place.
      // Nothing is named before 16 intervals have said whether the times sit on a grid (on a
      // grid as coarse as the period, an interval of two cells is no missing clock): until then
      // a clock that does not fit is a suspect, renumbered with the next ones if they agree.
      const bool known = grid.Count() >= 16;
      if (known && r1 > 0 && std::abs(r2) <= kMissingFit * s2) {
        kind = Missing;
        k = kNext + 1;
      } else if (const double ratio = (t - predict(kNext - 1)) / period; known && ratio > 0.35 && ratio < 0.65) {
        kind = Extra;  // about half way to the next
      } else {
        kind = Outlier;
      }
    }
    anomalies = static_cast<std::uint8_t>((anomalies << 1) | (kind != Normal ? 1 : 0));
    if (kind == Normal || kind == Missing) {
      // Only an interval between two clocks that follow each other, both taken, is jitter.
      const bool follows = kind == Normal && pendingOutliers == 0 && pendingExtra == 0;
      if (follows) NoteInterval((t - lastT) * 1e6);
      // The line's own residual: what the phase figures and the white jitter are made of.
      const double rLine = t - fit.At(k);
      const double sLine = sigma * std::sqrt(fit.Spread(k));
      AddPoint(k, t, follows);
      stretches.Add(k, tNs);
      if (!wander) stretches.Clean(std::max(sigma, GridS() / std::sqrt(12.0)));
      lastK = k;
      lastT = t;
      ++accepted;
      NoteResidual(rLine * rLine / (sLine * sLine) * sigma * sigma);
      const double residualUs = rLine * 1e6;
      jitterFigures.AddResidual(residualUs);
      phase.MinUs = phase.Clocks == 0 ? residualUs : std::min(phase.MinUs, residualUs);
      phase.MaxUs = phase.Clocks == 0 ? residualUs : std::max(phase.MaxUs, residualUs);
      ++phase.Clocks;
      // What did not fit before this clock, and this one fits again: they were glitches.
      counts.Extra += pendingExtra;
      counts.Outliers += pendingOutliers;
      for (int i = 0; i < pendingExtra; ++i) Emit(EventKind::ExtraClock, extras[static_cast<std::size_t>(i)].TimeNs, extras[static_cast<std::size_t>(i)].GapNs);
      pendingExtra = pendingOutliers = 0;
      suspectsInARow = 0;
      if (kind == Missing) {
        // Told at the next clock: one that comes at this one's time makes this a late clock.
        pendingMissing = true;
        pendingMissingNs = tNs;
        pendingMissingGapNs = tNs - PreviousClockNs();
      }
      // The line's residuals stray with a wander by themselves: summed only once the intervals
      // have said there is none, over 32 spans of 8 clocks at least.
      if (!wander && d8N >= 2 * kNoiseIntervals && Cusum(onLine, rLine / std::max(sLine, kCusumFloorS * std::sqrt(fit.Spread(k))),
                           noise == NoiseModel::Grid ? kGridSlack : kCusumSlack, kCusumLimit)) {
        return;
      }
      if (follows && ivN >= kNoiseIntervals && IntervalStep(fitPoints[(fitHead + fitCount - 1) % fitPoints.size()].Dv)) return;
    } else {
      ++suspectsInARow;
      if (kind == Extra) extras[static_cast<std::size_t>(std::min(pendingExtra, 2))] = {tNs, tNs - PreviousClockNs()};
      (kind == Extra ? pendingExtra : pendingOutliers) += 1;
      if (kind == Outlier) {
        suspects[static_cast<std::size_t>(std::min(pendingOutliers, 3) - 1)] = {kNext, t, t - fit.At(kNext), sigma * std::sqrt(fit.Spread(kNext))};
      }
    }
    if (suspectsInARow >= kSuspectsInARow && pendingExtra == 0 && PhaseJump()) return;
    if (suspectsInARow >= kSuspectsInARow || std::popcount(anomalies) >= kAnomaliesOfEight) {
      // The new tempo began with the first of the clocks that did not fit.
      const std::int64_t began = recent[(recentCount - std::min<std::size_t>(3, recentCount)) % recent.size()];
      const double before = Bpm();
      const bool established = accepted + carried >= kClocksPerBeat;
      RestartFromRecent(4);
      if (established) TempoChanged(began, before);
    }
  }

  // Three clocks in a row off the line by about the same: the clock's phase moved, not its tempo
  // (a pause of some ms, or timestamps on a coarse grid that jump so, by a step of the grid).
  // Off by about a whole period, they are numbered one too many or too few (a late clock taken
  // for a missing one, an early one for the next), and numbered again. The line then moves to
  // the new phase, its slope kept: the old clocks' times move by the step, so that the step is
  // no residual that the change detector would sum into a tempo change. A tempo change shows
  // instead as a residual that grows by the tempo's difference with every clock.
  bool PhaseJump() {
    const Suspect& a = suspects[0];
    const Suspect& c = suspects[2];
    const double period = Period();
    // Only a line that runs forward can renumber a clock (time stepped back can leave it flat
    // or running backwards, and a slip of infinitely many clocks would poison every figure).
    if (!(period > 0) || !(c.K > a.K)) return false;
    const double growth = (c.R - a.R) / (c.K - a.K);
    if (std::abs(growth) * 4 > std::abs(a.R)) return false;
    const double slip = std::round((a.R + c.R) / 2 / period);
    double step = 0;
    for (const Suspect& x : suspects) step += (x.T - fit.At(x.K + slip)) / 3;
    if (std::abs(step) > kGate * Sigma()) {
      for (std::size_t i = 0; i < fitCount; ++i) fitPoints[(fitHead + i) % fitPoints.size()].T += step;
      lastT += step;
      Rebuild();
      stretches.NewPiece();
      // The step is known to the three clocks' jitter: the line's slope is off by as much as
      // the old clocks' part in it leaves it (see CurrentTempo), until they have left the fit.
      jumpSigma = Sigma() / std::sqrt(3.0);
      jumpAt = suspects[0].T;
    }
    const double sigma = Sigma();
    bool first = true;
    for (const Suspect& x : suspects) {
      const double k = x.K + slip;
      const double r = x.T - fit.At(k);
      NoteResidual(r * r / (x.S * x.S) * sigma * sigma);
      AddPoint(k, x.T, !first);
      stretches.Add(k, originNs + static_cast<std::int64_t>(std::llround(x.T * 1e9)));
      first = false;
      lastK = k;
      lastT = x.T;
      ++accepted;
    }
    pendingOutliers = 0;
    suspectsInARow = 0;
    anomalies = 0;
    onLine.Reset(accepted);
    onInterval.Reset(accepted);
    return true;
  }

  // A clock taken for the one after a missing clock, and the next did not come at its time:
  // the clock between was missing.
  void TellMissing() {
    if (!pendingMissing) return;
    pendingMissing = false;
    ++counts.Missing;
    Emit(EventKind::MissingClock, pendingMissingNs, pendingMissingGapNs);
  }

  // The detector on intervals, at an interval Dv (its deviation from ivRef, s) just taken into
  // the fit. Each side measures it against the mean of the fit's other intervals, those it has
  // summed since it was last 0 left out: the fit takes in a new tempo's intervals as they come,
  // and a reference that took them in too would hide the step. That mean is itself off by
  // 1 / sqrt(n) of a spread over n intervals: the slack is wider by two of that, or a stretch of
  // the wander's own that the fit's first clocks happened to sit low in reads as a step (seen:
  // 100 clocks 3.8 of their deviations low, the next 90 2.5 high). True when it restarted the fit.
  bool IntervalStep(double dv) {
    const double floor = options.JitterFloorUs * 1e-6;
    const double spread1 = std::max(std::sqrt(IntervalVar()), std::sqrt(2.0) * floor), perSpread = 1 / spread1;
    Cusum2& c = onInterval;
    const auto side = [&](double runS, double runN, double& sum, bool up) {
      const double n = ivN - 1 - runN;
      if (n < kNoiseIntervals) {
        sum = 0;
        return;
      }
      const double root = 1 / std::sqrt(n);  // one root and one division a side, on every clock
      const double z = (dv - (ivS - dv - runS) * root * root) * perSpread;
      sum = std::max(0.0, sum + (up ? z : -z) - (kWanderSlack + 2 * root));
    };
    side(c.UpRunS, c.UpRunN, c.Up, true);
    side(c.DownRunS, c.DownRunN, c.Down, false);
    c.TakeRun(dv, accepted);
    if (c.Up >= kWanderLimit || c.Down >= kWanderLimit) return Restart(c.Up >= kWanderLimit ? c.UpSince : c.DownSince);
    // Only where the phase wanders: with white phase or on a grid the line's own detector finds
    // such a step within a second.
    return Noise() == NoiseModel::Wander && StretchStep(dv + ivRef, spread1);
  }

  // The same against the stretch's own mean interval, over all its intervals before the sum
  // began (those since left out): a reference that the fit's few seconds cannot drag along
  // after a step too small for the fit's own mean to tell, and known well enough
  // (kLongIntervals at least) for a slack near half the smallest step to be safe. True when it
  // restarted the fit.
  bool StretchStep(double iv, double spread1) {
    Cusum2& c = onStretch;
    const double all = stretches.Intervals();
    if (all <= kLongIntervals) {  // a young stretch: nothing summed yet
      c.Reset(accepted);
      return false;
    }
    const double sum = stretches.IntervalMean() * all, perSpread = 1 / spread1;
    // A side not summing leaves no run out: its reference is every interval but this one.
    const double rootAll = 1 / std::sqrt(all - 1), perAll = rootAll * rootAll;
    const double slackAll = kLongSlack + kLongReference * rootAll;
    const auto side = [&](double runS, double runN, double& total, bool up) {
      const double n = all - 1 - runN;
      if (n < kLongIntervals) {
        total = 0;
        return;
      }
      if (runN == 0) {
        const double z = (iv - (sum - iv) * perAll) * perSpread;
        total = std::max(0.0, total + (up ? z : -z) - slackAll);
        return;
      }
      const double root = 1 / std::sqrt(n);
      const double z = (iv - (sum - iv - runS) * root * root) * perSpread;
      total = std::max(0.0, total + (up ? z : -z) - (kLongSlack + kLongReference * root));
    };
    side(c.UpRunS, c.UpRunN, c.Up, true);
    side(c.DownRunS, c.DownRunN, c.Down, false);
    c.TakeRun(iv, accepted);
    if (c.Up < kLongLimit && c.Down < kLongLimit) return false;
    return Restart(c.Up >= kLongLimit ? c.UpSince : c.DownSince);
  }

  // True when the change detector restarted the fit.
  bool Cusum(Cusum2& c, double z, double slack, double limit) {
    c.Up = std::max(0.0, c.Up + z - slack);
    c.Down = std::max(0.0, c.Down - z - slack);
    if (c.Up == 0) c.UpSince = accepted;
    if (c.Down == 0) c.DownSince = accepted;
    if (c.Up < limit && c.Down < limit) return false;
    return Restart(c.Up >= limit ? c.UpSince : c.DownSince);
  }

  // A change found by a detector whose sum began to stray after the clock numbered Since.
  bool Restart(std::int64_t since) {
    // The fit starts again from the newer half of the clocks since the residuals began to
    // stray: after a step those are the new tempo's own; in a ramp the newest say most of it.
    const double before = BpmBefore(static_cast<std::size_t>(std::max<std::int64_t>(0, accepted - since)));
    const bool established = accepted + carried >= kClocksPerBeat;
    // The clocks since the sum began to stray are the change's: none of them is the old tempo's.
    if (const auto straying = static_cast<std::size_t>(std::clamp<std::int64_t>(accepted - since, 0, static_cast<std::int64_t>(fitCount))); straying > 0) {
      stretches.GiveBackFrom(PointNs(fitPoints[(fitHead + fitCount - straying) % fitPoints.size()]));
    }
    RestartFromFitPoints(static_cast<std::size_t>(std::max<std::int64_t>(4, (accepted - since + 1) / 2)));
    if (established) TempoChanged(originNs + static_cast<std::int64_t>(fitPoints[fitHead].T * 1e9), before);
    return true;
  }

  // The tempo of the fit without its Newest points: the clocks that went into it while the
  // change detector was still summing belong to the new tempo, not the old one. Only at a
  // change, O(Newest).
  double BpmBefore(std::size_t newest) const {
    LineFit old = fit;
    for (std::size_t i = 0; i < newest && old.N() > 2; ++i) {
      const Point& p = fitPoints[(fitHead + fitCount - 1 - i) % fitPoints.size()];
      old.Remove(p.K, p.T);
    }
    return old.N() >= 2 && old.Slope() > 0 ? kBpmPerClockRate / old.Slope() : Bpm();
  }

  // A new tempo that began at time Began, found now (at the clock just taken). Only a fit of a
  // beat of clocks at least had a tempo to change from: a younger one starts again unsaid (a
  // restart that made no change leaves the clock as established as it was).
  void TempoChanged(std::int64_t began, double before) {
    // A change no larger than what the time base may be off in rate (twice its standard error)
    // is none the clock can be said to have made: a young line from frames to the system clock
    // (a server's start, or its restart after a stall) settles by as much. The fit starts
    // again all the same.
    if (timeBasePpm > 0 && std::abs(Bpm() - before) <= 2 * timeBasePpm * 1e-6 * before) {
      carried = kClocksPerBeat;
      return;
    }
    carried = 0;
    ++counts.TempoChanges;
    Emit(EventKind::TempoChange, lastClockNs);
    Event& e = events[(eventHead + eventCount - 1) % events.size()];
    e.PreviousBpm = before;
    e.BeganNs = began;
  }

  // The clock before the one just remembered.
  std::int64_t PreviousClockNs() const { return recentCount >= 2 ? recent[(recentCount - 2) % recent.size()] : lastClockNs; }

  void NoteInterval(double us) { jitterFigures.AddInterval(us); }

};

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
  switch (Data[0]) {
    case 0xF8: m.Clock(TimeNs); break;
    case 0xFA:
      ++m.counts.Starts;
      m.detector.Start();
      m.transport = TransportState::Running;
      m.position = 0;
      m.Emit(EventKind::Start, TimeNs);
      break;
    case 0xFB:
      ++m.counts.Continues;
      if (m.transport == TransportState::Running) {
        ++m.counts.Warnings;
        m.Emit(EventKind::ContinueWhileRunning, TimeNs);
      }
      m.transport = TransportState::Running;
      m.Emit(EventKind::Continue, TimeNs, m.position / 6);
      break;
    case 0xFC:
      ++m.counts.Stops;
      m.detector.Stop();
      m.transport = TransportState::Stopped;
      m.stoppedSinceClock = true;
      m.Emit(EventKind::Stop, TimeNs, m.position / 6);
      break;
    case 0xF2: {
      if (Size < 3) return;
      const std::int64_t sixteenths = (Data[1] & 0x7F) | ((Data[2] & 0x7F) << 7);
      ++m.counts.SongPositions;
      if (m.transport == TransportState::Running) {
        ++m.counts.Warnings;
        m.Emit(EventKind::SongPositionWhileRunning, TimeNs, sixteenths);
      }
      m.position = sixteenths * 6;
      m.Emit(EventKind::SongPosition, TimeNs, sixteenths);
      break;
    }
    default: break;
  }
}

void ClockAnalyser::Poll(std::int64_t NowNs) {
  Impl& m = *impl_;
  // A window is closed by the clock only some ms after its end: a clock stamped just before
  // the end may still be on its way.
  m.detector.CloseUntil(NowNs - kDeliveryMarginNs);
  // A clock after a missing one is told once the time for a late clock's partner has passed.
  if (m.pendingMissing && NowNs - m.pendingMissingNs > kSameTimeNs) m.TellMissing();
  if (m.hasClock && !m.lostReported && !m.stoppedSinceClock && m.Period() > 0 &&
      NowNs - m.lastClockNs >= m.LostAfterNs()) {
    m.Lose(NowNs);
  }
}

std::int64_t ClockAnalyser::NextPollNs() const {
  const Impl& m = *impl_;
  std::int64_t next = m.detector.EndNs() == INT64_MAX ? INT64_MAX : m.detector.EndNs() + kDeliveryMarginNs;
  if (m.pendingMissing) next = std::min(next, m.pendingMissingNs + kSameTimeNs + 1);
  if (m.hasClock && !m.lostReported && !m.stoppedSinceClock && m.Period() > 0) next = std::min(next, m.lastClockNs + m.LostAfterNs());
  return next;
}

void ClockAnalyser::SetDropped(std::uint64_t Total) {
  Impl& m = *impl_;
  if (Total <= m.counts.Dropped) return;
  m.Emit(EventKind::Dropped, m.lastClockNs, static_cast<std::int64_t>(Total - m.counts.Dropped));
  m.counts.Dropped = Total;
}

void ClockAnalyser::SetTimeBaseError(double Ppm) { impl_->timeBasePpm = std::isfinite(Ppm) ? std::max(0.0, Ppm) : 0; }

void ClockAnalyser::SetTimeBaseRestarts(std::uint64_t Total) {
  Impl& m = *impl_;
  if (Total <= m.counts.TimeBaseRestarts) return;
  m.Emit(EventKind::TimeBaseRestart, m.lastFedNs, static_cast<std::int64_t>(Total - m.counts.TimeBaseRestarts));
  m.counts.TimeBaseRestarts = Total;
}

std::size_t ClockAnalyser::TakeEvents(Event* Out, std::size_t Max) {
  Impl& m = *impl_;
  std::size_t n = 0;
  while (n < Max && m.eventCount > 0) {
    Out[n++] = m.events[m.eventHead];
    m.eventHead = (m.eventHead + 1) % m.events.size();
    --m.eventCount;
  }
  return n;
}

std::int64_t ClockAnalyser::EventsLost() const { return impl_->eventsLost; }

std::vector<Stretch> ClockAnalyser::StretchesSoFar() const {
  const Impl& m = *impl_;
  std::vector<Stretch> all = m.stretches.Ended();
  if (m.stretches.Open()) {
    const Stretch now = m.stretches.Current(m.Noise(), m.Noise() == NoiseModel::Grid ? m.GridS() : 0);
    if (now.Clocks >= 2 && now.Bpm > 0) all.push_back(now);
  }
  return all;
}

Stretch ClockAnalyser::LastStretch() const {
  const Impl& m = *impl_;
  if (m.stretches.Open()) return m.stretches.Current(m.Noise(), m.Noise() == NoiseModel::Grid ? m.GridS() : 0);
  return m.stretches.Ended().empty() ? Stretch{} : m.stretches.Ended().back();
}

SessionTempo ClockAnalyser::Session() const {
  const Impl& m = *impl_;
  return m.stretches.Session(m.Noise(), m.Noise() == NoiseModel::Grid ? m.GridS() : 0);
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
  } else if (m.hasClock && m.stoppedSinceClock && m.transport == TransportState::Stopped) {
    t.State = FitState::Stopped;
  }
  if (n < 2) return t;
  const double p = m.fit.Slope();
  t.Bpm = m.Bpm();
  t.Noise = m.Noise();
  // The grid is told where it is what the times stray by (a frame grid under tens of us of
  // jitter is no news, and through a young JACK line a frame grid shows only now and then).
  t.GridUs = t.Noise == NoiseModel::Grid ? m.GridS() * 1e6 : 0;
  if (n >= 3 && m.fit.Ckk() > 0 && p > 0) {
    // The period's variance: the line's for the white phase (its clocks' spread, the grid's
    // flooring at least, over the clock numbers' spread), and for a wander that of the line
    // through a random walk, 6/5 of an interval's variance over their count.
    const double white = std::max(m.DataSigma(), m.GridS() / std::sqrt(12.0));
    double var = white * white / m.fit.Ckk();
    // The wander's variance is estimated from the spans of 8 clocks, of which the fit holds
    // d8N / 8 apart: taken at the upper end of what as few leave it, as the white spread is.
    if (t.Noise == NoiseModel::Wander && m.ivN > 0) {
      const double widen = 1 + 1 / std::sqrt(2 * std::max(1.0, m.d8N / kSpan));
      var += 1.2 * m.WanderVar() / m.ivN * widen * widen;
    }
    if (const double g = m.GridS(); g > 0 && t.Noise == NoiseModel::Grid) {
      // Times floored onto a grid stray from the clock's own in a sawtooth, not at random: by a
      // ramp across a cell that wraps every 1 / d clocks, d how far the period is from a whole
      // number of cells (cells a clock). The line through N clocks is off by about a cell over
      // their span while the ramp has not wrapped, and by that over the W = N d wraps once it
      // has (a whole ramp's tilt, averaged): 1.5 g / (N max(1, W)) a clock, a bound taken as
      // the standard error, which a line's would far understate. (A suspected grid, one that
      // no two cells have yet told apart, has d unknown: not a wrap is counted.)
      const double cells = p / g;
      const double d = m.SuspectedGrid() ? 0 : std::abs(cells - std::round(cells));
      const double span = m.fit.N() - 1;
      const double bound = 1.5 * g / (span * std::max(1.0, span * d));
      var = std::max(var, bound * bound);
    }
    // A phase step that the fit's clocks span: the old clocks' times moved by an estimate of
    // it, off by jumpSigma; a step of d at a fraction f of the clocks tilts the line by
    // 6 f (1 - f) d over the clocks' span.
    if (m.jumpSigma > 0 && m.fitCount > 1) {
      const double first = m.fitPoints[m.fitHead].T;
      const double last = m.fitPoints[(m.fitHead + m.fitCount - 1) % m.fitPoints.size()].T;
      const double f = last > first ? (m.jumpAt - first) / (last - first) : 0;
      if (f > 0 && f < 1) {
        const double tilt = 6 * f * (1 - f) * m.jumpSigma / (m.fit.N() - 1);
        var += tilt * tilt;
      }
    }
    t.StderrBpm = t.Bpm * std::sqrt(var) / p;
  }
  // Locked: a beat of clocks at least, and a tempo known to 0.1 % (one standard error), so that
  // a locked reading is never 0.5 % off. A clock that wanders by several % an interval may never
  // be locked within the fit's span; it is measured all the same, its uncertainty beside it.
  if (t.State == FitState::Locked && !(t.StderrBpm <= 0.001 * t.Bpm)) t.State = FitState::Locking;
  if (m.fitCount > 0) {
    t.FitSpanS = m.fitPoints[(m.fitHead + m.fitCount - 1) % m.fitPoints.size()].T - m.fitPoints[m.fitHead].T;
  }
  return t;
}

Jitter ClockAnalyser::Total() const { return impl_->jitterFigures.Total(); }

Jitter ClockAnalyser::TakeReport() { return impl_->jitterFigures.TakeReport(); }

Counts ClockAnalyser::Count() const { return impl_->counts; }

Position ClockAnalyser::CurrentPosition() const {
  const Impl& m = *impl_;
  Position p;
  p.State = m.transport;
  p.Clocks = m.position;
  const std::int64_t sixteenths = m.position / 6;
  p.Bar = static_cast<int>(sixteenths / 16 + 1);
  p.Beat = static_cast<int>(sixteenths % 16 / 4 + 1);
  p.Sixteenth = static_cast<int>(sixteenths % 4 + 1);
  return p;
}

DetectorReadout ClockAnalyser::Detector() const { return impl_->detector.Readout(); }

IntervalBins ClockAnalyser::IntervalHistogram(std::size_t Bins) const { return impl_->jitterFigures.Histogram(Bins); }

bool ClockAnalyser::HasClock() const { return impl_->hasClock; }

std::int64_t ClockAnalyser::LastClockNs() const { return impl_->lastClockNs; }

}  // namespace analysis
