#include "analysis/ClockAnalyser.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <vector>

namespace analysis {
namespace {

constexpr std::int64_t kNsPerS = 1'000'000'000;
constexpr std::int64_t kDetectorWindowNs = 2'500'000'000;  // the detector's evaluation window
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
// The residuals that the jitter estimate is taken from. Until there are this many, the missing
// ones count as a fifth of the period each, so that the first clocks are judged leniently and
// no clock is judged on a handful of lucky residuals.
constexpr std::size_t kJitterSamples = 64;

constexpr std::size_t kFitCapacity = 8192;      // clocks the fit holds at most (300 BPM: 68 s)
constexpr std::size_t kStretchCapacity = 16384;  // intervals of one report kept for its p99
constexpr std::size_t kEventCapacity = 4096;
constexpr int kHistogramHalf = 32768;  // 1 us bins either side of the first interval

// Least squares of time against clock number over a sliding set of points, in running centred
// sums (Welford's, with removal): O(1) a point, and no loss of precision however long it runs.
class LineFit {
 public:
  void Clear() { n_ = 0, mk_ = mt_ = ckk_ = ckt_ = 0; }
  void Add(double k, double t) {
    n_ += 1;
    const double dk = k - mk_;
    mk_ += dk / n_;
    mt_ += (t - mt_) / n_;
    ckk_ += dk * (k - mk_);
    ckt_ += dk * (t - mt_);
  }
  void Remove(double k, double t) {
    if (n_ <= 1) {
      Clear();
      return;
    }
    const double n = n_ - 1;
    const double mk = mk_ - (k - mk_) / n;
    const double mt = mt_ - (t - mt_) / n;
    ckk_ -= (k - mk) * (k - mk_);
    ckt_ -= (k - mk) * (t - mt_);
    n_ = n, mk_ = mk, mt_ = mt;
  }
  double N() const { return n_; }
  /// Seconds per clock.
  double Slope() const { return ckk_ > 0 ? ckt_ / ckk_ : 0; }
  double At(double k) const { return mt_ + Slope() * (k - mk_); }
  /// How much the line's own uncertainty widens a prediction at k: 1 + leverage.
  double Spread(double k) const { return 1.0 + 1.0 / n_ + (ckk_ > 0 ? (k - mk_) * (k - mk_) / ckk_ : 0); }
  double Ckk() const { return ckk_; }

 private:
  double n_ = 0, mk_ = 0, mt_ = 0, ckk_ = 0, ckt_ = 0;
};

// Running mean and spread (Welford), extremes, and the residuals' square sum, of one stretch.
struct Stretch {
  std::int64_t n = 0;
  double mean = 0, m2 = 0, min = 0, max = 0;
  std::int64_t phaseN = 0;
  double phaseSq = 0, phasePeak = 0;
  void AddInterval(double us) {
    ++n;
    const double d = us - mean;
    mean += d / static_cast<double>(n);
    m2 += d * (us - mean);
    min = n == 1 ? us : std::min(min, us);
    max = n == 1 ? us : std::max(max, us);
  }
  void AddResidual(double us) {
    ++phaseN;
    phaseSq += us * us;
    phasePeak = std::max(phasePeak, std::abs(us));
  }
  Jitter Figures(double p99) const {
    Jitter j;
    j.Intervals = n;
    j.MeanUs = mean;
    j.SdUs = n > 1 ? std::sqrt(m2 / static_cast<double>(n - 1)) : 0;
    j.MinUs = min;
    j.MaxUs = max;
    j.P99Us = p99;
    j.RsdPercent = mean > 0 ? 100.0 * j.SdUs / mean : 0;
    j.PhaseRmsUs = phaseN > 0 ? std::sqrt(phaseSq / static_cast<double>(phaseN)) : 0;
    j.PhasePeakUs = phasePeak;
    return j;
  }
};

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
    case EventKind::Dropped: break;
  }
  return "dropped";
}

struct ClockAnalyser::Impl {
  explicit Impl(Options o)
      : options(o), fitPoints(kFitCapacity), stretchIntervals(kStretchCapacity), scratch(kStretchCapacity),
        histogram(2 * kHistogramHalf + 1, 0), events(kEventCapacity) {}

  Options options;

  // The fit: its points (clock number and time since the fit's origin, in s), oldest first.
  struct Point {
    double K, T;
  };
  LineFit fit;
  std::vector<Point> fitPoints;
  std::size_t fitHead = 0, fitCount = 0;  // ring: oldest at fitHead
  std::size_t sinceRebuild = 0;
  std::int64_t originNs = 0;
  double lastK = 0, lastT = 0;  // the last clock the fit took
  std::int64_t accepted = 0;    // clocks the fit took since its (re)start

  // The clocks' recent history: their times, and which ones did not fit (a bit each).
  std::array<std::int64_t, 8> recent{};
  std::size_t recentCount = 0;
  std::uint8_t anomalies = 0;
  int suspectsInARow = 0;
  int pendingExtra = 0, pendingOutliers = 0;  // suspects not yet judged
  struct Suspect {
    double K, R, S;  // the number it would have, its residual, and the spread it was judged by
  };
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
  double cusumUp = 0, cusumDown = 0;
  std::int64_t upSince = 0, downSince = 0;  // `accepted` when each side was last 0

  // Clocks, transport, loss.
  bool fedAny = false;
  std::int64_t lastFedNs = 0;
  bool hasClock = false;
  std::int64_t lastClockNs = 0;
  bool lostReported = false;
  bool stoppedSinceClock = false;
  TransportState transport = TransportState::Unknown;
  std::int64_t position = 0;  // clocks

  // Jitter figures.
  Stretch total, stretch;
  std::vector<double> stretchIntervals, scratch;
  std::size_t stretchNext = 0;
  std::vector<std::uint32_t> histogram;
  double histogramAnchor = -1;  // us
  std::int64_t histogramCount = 0;

  // The detector's windows.
  std::int64_t windowStart = 0;
  bool windowsStarted = false;
  bool awaitingSecondClock = false;
  std::int64_t firstClockNs = 0;
  std::int64_t windowCount = 0;
  int startsInWindow = 0, stopsInWindow = 0;
  DetectorReadout detector;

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
  double Sigma() const { return std::max(options.JitterFloorUs * 1e-6, MeasuredSigma()); }
  // The same without the floor: what the tempo's uncertainty is made of.
  double MeasuredSigma() const {
    const double prior = Period() / 5;
    const double missing = static_cast<double>(jitter.size() - jitterCount);
    return std::sqrt((jitterSum + missing * prior * prior) / static_cast<double>(jitter.size()));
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

  void AddPoint(double k, double t) {
    if (fitCount == fitPoints.size()) DropOldest();
    fitPoints[(fitHead + fitCount) % fitPoints.size()] = {k, t};
    ++fitCount;
    fit.Add(k, t);
    // The span the fit keeps.
    while (fitCount > 2 && t - fitPoints[fitHead].T > options.FitSpanS) DropOldest();
    // Now and then the sums are made afresh from the points, so that no rounding piles up
    // over hours of adding and removing: amortised, O(1) a clock.
    if (++sinceRebuild >= fitPoints.size()) Rebuild();
  }
  void DropOldest() {
    const Point& p = fitPoints[fitHead];
    fit.Remove(p.K, p.T);
    fitHead = (fitHead + 1) % fitPoints.size();
    --fitCount;
  }
  void Rebuild() {
    fit.Clear();
    for (std::size_t i = 0; i < fitCount; ++i) {
      const Point& p = fitPoints[(fitHead + i) % fitPoints.size()];
      fit.Add(p.K, p.T);
    }
    sinceRebuild = 0;
  }

  // The fit starts again from the Count most recent clocks (which must be there), numbered
  // one after another from the first of them.
  void RestartFromRecent(std::size_t count) {
    fit.Clear();
    fitHead = fitCount = 0;
    sinceRebuild = 0;
    count = std::min(count, recentCount);
    const std::int64_t first = recent[(recentCount - count) % recent.size()];
    originNs = first;
    for (std::size_t i = 0; i < count; ++i) {
      const std::int64_t t = recent[(recentCount - count + i) % recent.size()];
      AddPoint(static_cast<double>(i), static_cast<double>(t - originNs) * 1e-9);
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
    accepted = static_cast<std::int64_t>(fitCount);
    ResetDetectors();
  }

  void ResetDetectors() {
    cusumUp = cusumDown = 0;
    upSince = downSince = accepted;
    anomalies = 0;
    suspectsInARow = 0;
    pendingExtra = pendingOutliers = 0;
  }

  void StartFit(std::int64_t t) {
    fit.Clear();
    fitHead = fitCount = 0;
    sinceRebuild = 0;
    originNs = t;
    AddPoint(0, 0);
    lastK = 0;
    lastT = 0;
    accepted = 1;
    ResetDetectors();
  }

  void Clock(std::int64_t t) {
    ++counts.Clocks;
    if (transport == TransportState::Running) ++position;
    Detect(t);
    ++windowCount;

    if (hasClock) {
      const std::int64_t interval = t - lastClockNs;
      // A gap: the clock was lost (or stopped after a Stop, which is no loss), and whatever
      // tempo it comes back at is measured afresh. Before there is a tempo, a second counts as
      // a gap (no clock runs slower than 10 BPM).
      const bool gap = Period() > 0 ? interval >= LostAfterNs() : interval >= kNsPerS;
      if (gap) {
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
      NoteInterval(static_cast<double>(interval) / 1000.0);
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
      AddPoint(lastK + 1, t);
      lastK += 1;
      lastT = t;
      ++accepted;
      return;
    }
    // Which clock number fits it: the next (a normal clock), the one after (the clock between
    // was missing), or none (an extra clock, before the next is due). A clock that fits no
    // number, or only the next but one, is a suspect until the next clocks tell.
    const double sigma = Sigma();
    // A clock that came too early or too late still took its place in the count.
    const double kNext = lastK + 1 + pendingOutliers;
    const double r1 = t - fit.At(kNext);
    const double s1 = sigma * std::sqrt(fit.Spread(kNext));
    enum { Normal, Missing, Extra, Outlier } kind = Normal;
    double k = kNext, r = r1, s = s1;
    if (std::abs(r1) > kGate * s1) {
      const double r2 = t - fit.At(kNext + 1);
      const double s2 = sigma * std::sqrt(fit.Spread(kNext + 1));
      // Missing only when the next but one fits well: with jitter near a tenth of the period, a
      // late clock is as near to it as to its own place.
      if (r1 > 0 && std::abs(r2) <= kMissingFit * s2) {
        kind = Missing;
        k = kNext + 1, r = r2, s = s2;
      } else if (const double ratio = (t - fit.At(kNext - 1)) / Period(); ratio > 0.35 && ratio < 0.65) {
        kind = Extra;  // about half way to the next
      } else {
        kind = Outlier;
      }
    }
    anomalies = static_cast<std::uint8_t>((anomalies << 1) | (kind != Normal ? 1 : 0));
    if (kind == Normal || kind == Missing) {
      AddPoint(k, t);
      lastK = k;
      lastT = t;
      ++accepted;
      NoteResidual(r * r / (s * s) * sigma * sigma);
      const double residualUs = r * 1e6;
      total.AddResidual(residualUs);
      stretch.AddResidual(residualUs);
      // What did not fit before this clock, and this one fits again: they were glitches.
      counts.Extra += pendingExtra;
      counts.Outliers += pendingOutliers;
      for (int i = 0; i < pendingExtra; ++i) Emit(EventKind::ExtraClock, extras[static_cast<std::size_t>(i)].TimeNs, extras[static_cast<std::size_t>(i)].GapNs);
      pendingExtra = pendingOutliers = 0;
      suspectsInARow = 0;
      if (kind == Missing) {
        ++counts.Missing;
        Emit(EventKind::MissingClock, tNs, tNs - PreviousClockNs());
      }
      if (Cusum(r / std::max(s, kCusumFloorS * std::sqrt(fit.Spread(k))))) return;
    } else {
      ++suspectsInARow;
      if (kind == Extra) extras[static_cast<std::size_t>(std::min(pendingExtra, 2))] = {tNs, tNs - PreviousClockNs()};
      (kind == Extra ? pendingExtra : pendingOutliers) += 1;
      if (kind == Outlier) {
        suspects[static_cast<std::size_t>(std::min(pendingOutliers, 3) - 1)] = {kNext, r1, s1};
      }
    }
    if (suspectsInARow >= kSuspectsInARow && pendingExtra == 0 && PhaseJump()) return;
    if (suspectsInARow >= kSuspectsInARow || std::popcount(anomalies) >= kAnomaliesOfEight) {
      // The new tempo began with the first of the clocks that did not fit.
      const std::int64_t began = recent[(recentCount - std::min<std::size_t>(3, recentCount)) % recent.size()];
      const double before = Bpm();
      RestartFromRecent(4);
      TempoChanged(began, before);
    }
  }

  // Three clocks in a row off the line by about the same: the clock's phase moved, not its tempo
  // (timestamps on a coarse grid jump so, by a step of the grid, every few dozen clocks). They
  // are taken into the fit after all, and the jitter estimate learns of the step; a tempo change
  // shows instead as a residual that grows by the tempo's difference with every clock.
  //
  // Off by about a whole period, they are numbered one too many or too few (a late clock taken
  // for a missing one, an early one for the next): they are numbered again, and taken.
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
    const double sigma = Sigma();
    for (const Suspect& x : suspects) {
      const double k = x.K + slip;
      const double t = fit.At(x.K) + x.R;
      const double r = t - fit.At(k);
      NoteResidual(r * r / (x.S * x.S) * sigma * sigma);
      AddPoint(k, t);
      lastK = k;
      lastT = t;
      ++accepted;
    }
    pendingOutliers = 0;
    suspectsInARow = 0;
    anomalies = 0;
    return true;
  }

  // True when the change detector restarted the fit.
  bool Cusum(double z) {
    cusumUp = std::max(0.0, cusumUp + z - kCusumSlack);
    cusumDown = std::max(0.0, cusumDown - z - kCusumSlack);
    if (cusumUp == 0) upSince = accepted;
    if (cusumDown == 0) downSince = accepted;
    if (cusumUp < kCusumLimit && cusumDown < kCusumLimit) return false;
    // The fit starts again from the newer half of the clocks since the residuals began to
    // stray: after a step those are the new tempo's own; in a ramp the newest say most of it.
    const std::int64_t since = cusumUp >= kCusumLimit ? upSince : downSince;
    const double before = BpmBefore(static_cast<std::size_t>(std::max<std::int64_t>(0, accepted - since)));
    RestartFromFitPoints(static_cast<std::size_t>(std::max<std::int64_t>(4, (accepted - since + 1) / 2)));
    TempoChanged(originNs + static_cast<std::int64_t>(fitPoints[fitHead].T * 1e9), before);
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

  // A new tempo that began at time Began, found now (at the clock just taken).
  void TempoChanged(std::int64_t began, double before) {
    ++counts.TempoChanges;
    Emit(EventKind::TempoChange, lastClockNs);
    Event& e = events[(eventHead + eventCount - 1) % events.size()];
    e.PreviousBpm = before;
    e.BeganNs = began;
  }

  // The clock before the one just remembered.
  std::int64_t PreviousClockNs() const { return recentCount >= 2 ? recent[(recentCount - 2) % recent.size()] : lastClockNs; }

  void NoteInterval(double us) {
    total.AddInterval(us);
    stretch.AddInterval(us);
    stretchIntervals[stretchNext % stretchIntervals.size()] = us;
    ++stretchNext;
    if (histogramAnchor < 0) histogramAnchor = std::round(us);
    const double bin = std::round(us - histogramAnchor) + kHistogramHalf;
    const auto i = static_cast<std::size_t>(std::clamp(bin, 0.0, 2.0 * kHistogramHalf));
    ++histogram[i];
    ++histogramCount;
  }

  // The detector's windows that end by T. They begin half way between the first two clocks, so
  // that a clock whose 2.5 s hold a whole number of its intervals (120 BPM: 120) is never on a
  // window's edge, where the least jitter would move it in and out: the window's own timer has
  // some phase of its own, and this is the one that reads such a clock steadily. Until a second
  // clock comes they begin at the first.
  void Detect(std::int64_t t) {
    if (!windowsStarted) {
      windowsStarted = true;
      awaitingSecondClock = true;
      firstClockNs = windowStart = t;
      return;
    }
    if (awaitingSecondClock) {
      awaitingSecondClock = false;
      if (detector.Windows == 0 && t < windowStart + kDetectorWindowNs) {
        windowStart = firstClockNs + (t - firstClockNs) / 2;
        windowCount = 0;  // the first clock is before the first window now, and so is all before it
        startsInWindow = stopsInWindow = 0;
      }
    }
    while (t >= windowStart + kDetectorWindowNs) CloseWindow();
  }

  // The window's evaluation at its end, by the detector's rules.
  void CloseWindow() {
    ++detector.Windows;
    detector.LastCount = windowCount;
    if (startsInWindow > 0 || stopsInWindow > 0) {
      // A window with a Start or a Stop leaves the read-out as it was.
    } else if (windowCount == 0) {
      detector.Shows = DetectorShows::None;
    } else {
      detector.Shows = DetectorShows::Tempo;
      detector.Shown = windowCount;
    }
    windowCount = 0;
    startsInWindow = stopsInWindow = 0;
    windowStart += kDetectorWindowNs;
  }

  double TotalP99() const {
    if (histogramCount == 0) return 0;
    const auto want = static_cast<std::int64_t>(std::ceil(0.99 * static_cast<double>(histogramCount)));
    std::int64_t seen = 0;
    for (std::size_t i = 0; i < histogram.size(); ++i) {
      seen += histogram[i];
      // The bin's value is to the us: never past the intervals' own extremes.
      if (seen >= want) return std::clamp(histogramAnchor + static_cast<double>(i) - kHistogramHalf, total.min, total.max);
    }
    return total.max;
  }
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
      ++m.startsInWindow;
      m.detector.Shows = DetectorShows::Dots;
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
      ++m.stopsInWindow;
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
  if (m.windowsStarted) {
    // A window is closed by the clock only some ms after its end: a clock stamped just before
    // the end may still be on its way.
    while (NowNs - kDeliveryMarginNs >= m.windowStart + kDetectorWindowNs) m.CloseWindow();
  }
  if (m.hasClock && !m.lostReported && !m.stoppedSinceClock && m.Period() > 0 &&
      NowNs - m.lastClockNs >= m.LostAfterNs()) {
    m.Lose(NowNs);
  }
}

void ClockAnalyser::SetDropped(std::uint64_t Total) {
  Impl& m = *impl_;
  if (Total <= m.counts.Dropped) return;
  m.Emit(EventKind::Dropped, m.lastClockNs, static_cast<std::int64_t>(Total - m.counts.Dropped));
  m.counts.Dropped = Total;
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
  if (n >= 3 && m.fit.Ckk() > 0 && p > 0) t.StderrBpm = t.Bpm * (m.MeasuredSigma() / std::sqrt(m.fit.Ckk())) / p;
  if (m.fitCount > 0) {
    t.FitSpanS = m.fitPoints[(m.fitHead + m.fitCount - 1) % m.fitPoints.size()].T - m.fitPoints[m.fitHead].T;
  }
  return t;
}

Jitter ClockAnalyser::Total() const { return impl_->total.Figures(impl_->TotalP99()); }

Jitter ClockAnalyser::TakeReport() {
  Impl& m = *impl_;
  const std::size_t n = std::min(m.stretchNext, m.stretchIntervals.size());
  double p99 = 0;
  if (n > 0) {
    std::copy_n(m.stretchIntervals.begin(), n, m.scratch.begin());
    const auto at = static_cast<std::ptrdiff_t>(std::ceil(0.99 * static_cast<double>(n))) - 1;
    std::nth_element(m.scratch.begin(), m.scratch.begin() + at, m.scratch.begin() + static_cast<std::ptrdiff_t>(n));
    p99 = m.scratch[static_cast<std::size_t>(at)];
  }
  const Jitter j = m.stretch.Figures(p99);
  m.stretch = Stretch{};
  m.stretchNext = 0;
  return j;
}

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

DetectorReadout ClockAnalyser::Detector() const { return impl_->detector; }

IntervalBins ClockAnalyser::IntervalHistogram(std::size_t Bins) const {
  const Impl& m = *impl_;
  IntervalBins out;
  if (m.histogramCount == 0 || Bins == 0) return out;
  std::size_t first = 0, last = m.histogram.size() - 1;
  while (m.histogram[first] == 0) ++first;
  while (m.histogram[last] == 0) --last;
  const std::size_t span = last - first + 1;
  const std::size_t width = (span + Bins - 1) / Bins;
  out.FromUs = m.histogramAnchor + static_cast<double>(first) - kHistogramHalf - 0.5;
  out.BinUs = static_cast<double>(width);
  out.Counts.assign((span + width - 1) / width, 0);
  for (std::size_t i = first; i <= last; ++i) out.Counts[(i - first) / width] += m.histogram[i];
  return out;
}

bool ClockAnalyser::HasClock() const { return impl_->hasClock; }

std::int64_t ClockAnalyser::LastClockNs() const { return impl_->lastClockNs; }

}  // namespace analysis
