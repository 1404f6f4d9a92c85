#include "analysis/ChangeDetector.h"

#include <algorithm>
#include <cmath>

#include "analysis/Stretches.h"
#include "analysis/TempoFit.h"

namespace analysis {
namespace {

// Intervals the interval detector needs in its reference.
constexpr double kReferenceIntervals = 16;
// The detector on intervals sums each interval's distance from the fit's other intervals, in
// units of an interval's spread: white under a wander, so a small slack (widened by its
// reference's own error: that mean is itself off by 1 / sqrt(n) of a spread over n intervals,
// and a stretch of the wander's own that the fit's first clocks happened to sit low in would
// read as a step) finds a step of a whole spread (1 % at 1 % interval jitter) within 1.9 s at
// 120 BPM, and the high limit left no false one in 11.6 million clocks of wandering and gridded
// models.
constexpr double kIntervalSlack = 0.25;
constexpr double kIntervalLimit = 35.0;
// The same against a stretch's long mean: from 480 of its intervals on (10 s at 120 BPM), a
// slack of a fifth of a spread (a little under half the smallest step to find, 0.5 % at 1 %
// interval jitter) and a quarter of the reference's own error (1 / sqrt(n) of a spread), and a
// limit that keeps the false alarms rarer than one in ten million clocks: the step found after
// 2.1 s in the median, 3.7 s at the 95th percentile, over 200 seeds of the step.
constexpr double kLongIntervals = 480;
constexpr double kLongSlack = 0.2;
constexpr double kLongReference = 0.25;
constexpr double kLongLimit = 33.0;

}  // namespace

void ChangeDetector::Cusum::Reset(std::int64_t at) {
  Up = Down = 0;
  UpSince = DownSince = at;
  UpRunS = UpRunN = DownRunS = DownRunN = 0;
}

// After each side took Value: a side at 0 begins its run after this clock, one that sums holds
// Value in its run.
void ChangeDetector::Cusum::TakeRun(double value, std::int64_t at) {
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

void ChangeDetector::Reset(std::int64_t At) {
  line_.Reset(At);
  interval_.Reset(At);
  stretch_.Reset(At);
}

bool ChangeDetector::OnLine(double Z, double Slack, std::int64_t Accepted, std::int64_t& Since) {
  Cusum& c = line_;
  c.Up = std::max(0.0, c.Up + Z - Slack);
  c.Down = std::max(0.0, c.Down - Z - Slack);
  if (c.Up == 0) c.UpSince = Accepted;
  if (c.Down == 0) c.DownSince = Accepted;
  if (c.Up < kLineLimit && c.Down < kLineLimit) return false;
  Since = c.Up >= kLineLimit ? c.UpSince : c.DownSince;
  return true;
}

bool ChangeDetector::OnInterval(double Dv, double Spread, const TempoFit& Fit, std::int64_t Accepted, std::int64_t& Since) {
  const double perSpread = 1 / Spread;
  const double ivN = Fit.Intervals(), ivS = Fit.IntervalDeviations();
  Cusum& c = interval_;
  // One root and one division a side, on every clock; both sides' references are the same
  // intervals while neither sums a run (most clocks), and then made once.
  double upRoot = 0, downRoot = 0;
  const double upN = ivN - 1 - c.UpRunN, downN = ivN - 1 - c.DownRunN;
  if (upN >= kReferenceIntervals) upRoot = 1 / std::sqrt(upN);
  if (downN >= kReferenceIntervals) downRoot = c.DownRunN == c.UpRunN ? upRoot : 1 / std::sqrt(downN);
  const auto side = [&](double runS, double root, double& sum, bool up) {
    if (root == 0) {
      sum = 0;
      return;
    }
    const double z = (Dv - (ivS - Dv - runS) * root * root) * perSpread;
    sum = std::max(0.0, sum + (up ? z : -z) - (kIntervalSlack + 2 * root));
  };
  side(c.UpRunS, upRoot, c.Up, true);
  side(c.DownRunS, downRoot, c.Down, false);
  c.TakeRun(Dv, Accepted);
  if (c.Up < kIntervalLimit && c.Down < kIntervalLimit) return false;
  Since = c.Up >= kIntervalLimit ? c.UpSince : c.DownSince;
  return true;
}

bool ChangeDetector::OnStretch(double Interval, double Spread, const Stretches& Stretch, std::int64_t Accepted, std::int64_t& Since) {
  Cusum& c = stretch_;
  const double all = Stretch.Intervals();
  if (all <= kLongIntervals) {  // a young stretch: nothing summed yet
    c.Reset(Accepted);
    return false;
  }
  const double sum = Stretch.IntervalMean() * all, perSpread = 1 / Spread;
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
      const double z = (Interval - (sum - Interval) * perAll) * perSpread;
      total = std::max(0.0, total + (up ? z : -z) - slackAll);
      return;
    }
    const double root = 1 / std::sqrt(n);
    const double z = (Interval - (sum - Interval - runS) * root * root) * perSpread;
    total = std::max(0.0, total + (up ? z : -z) - (kLongSlack + kLongReference * root));
  };
  side(c.UpRunS, c.UpRunN, c.Up, true);
  side(c.DownRunS, c.DownRunN, c.Down, false);
  c.TakeRun(Interval, Accepted);
  if (c.Up < kLongLimit && c.Down < kLongLimit) return false;
  Since = c.Up >= kLongLimit ? c.UpSince : c.DownSince;
  return true;
}

}  // namespace analysis
