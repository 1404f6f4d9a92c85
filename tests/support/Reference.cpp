/*
 * Computes reference figures for a run of clocks, with a least-squares line at the centre.
 * TimeError subtracts that line from the clocks' times, and the phase, MTIE and Allan figures are
 * built on what remains. The interval figures need no line, only neighbouring clocks. No state is
 * kept between calls, so each function fits afresh what it needs, and input too short for a figure
 * gives zeros or an empty list.
 */
#include "support/Reference.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <utility>

namespace zorven::test::reference {

Line FitLine(const std::vector<Clock>& clocks) {
  Line line;
  const auto n = static_cast<double>(clocks.size());
  line.Clocks = static_cast<std::int64_t>(clocks.size());
  if (clocks.size() < 2) return line;
  // Subtracting in integers first keeps whole ns: a double is exact only up to 2^53, which large
  // absolute times can exceed.
  const std::int64_t origin = clocks.front().TimeNs;
  double sk = 0, st = 0;
  for (const Clock& c : clocks) {
    sk += c.K;
    st += static_cast<double>(c.TimeNs - origin) * 1e-9;
  }
  const double mk = sk / n, mt = st / n;
  double skk = 0, skt = 0;
  for (const Clock& c : clocks) {
    const double dk = c.K - mk, dt = static_cast<double>(c.TimeNs - origin) * 1e-9 - mt;
    skk += dk * dk;
    skt += dk * dt;
  }
  // If all clocks share one number the slope is undefined, and only the Clocks count is filled in.
  if (!(skk > 0)) return line;
  const double b = skt / skk;
  double ss = 0;
  for (const Clock& c : clocks) {
    const double r = static_cast<double>(c.TimeNs - origin) * 1e-9 - (mt + b * (c.K - mk));
    ss += r * r;
  }
  line.PeriodS = b;
  line.MeanK = mk;
  line.InterceptS = mt;
  // Two clocks lie exactly on their line and leave no degrees of freedom, so dividing by n - 2
  // must be avoided.
  line.ResidualSdS = clocks.size() > 2 ? std::sqrt(ss / (n - 2)) : 0;
  line.PeriodStderrS = line.ResidualSdS / std::sqrt(skk);
  // At 24 clocks a beat, a period of 0.02 s gives 60 / 0.48 = 125 BPM. The tempo's relative error
  // is taken as equal to the period's, which holds to first order.
  line.Bpm = b > 0 ? 60.0 / (24.0 * b) : 0;
  line.BpmStderr = b > 0 ? line.Bpm * line.PeriodStderrS / b : 0;
  return line;
}

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // For the 99th percentile of 250 values the rank is ceil(247.5) = 248, so index 247 is returned.
  // The clamp below lifts rank 0, which p = 0 gives, to the first value.
  const auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(values.size())));
  return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

double LinePeriodVar(const std::vector<Clock>& clocks, double whiteVar, double walkVar) {
  if (clocks.size() < 2) return 0;
  std::vector<double> k;
  for (const Clock& c : clocks) k.push_back(c.K);
  std::sort(k.begin(), k.end());
  double mean = 0;
  for (double v : k) mean += v / static_cast<double>(k.size());
  double s = 0;
  for (double v : k) s += (v - mean) * (v - mean);
  if (!(s > 0)) return 0;
  double white = 0, walk = 0, suffix = 0;
  // Going backwards lets suffix hold the weights of this clock and all later ones, which is why k
  // must be sorted. Steps across a gap share one suffix, hence the factor of the gap's width:
  // clocks 0 and 2 have weights -0.5 and 0.5, so white is 0.5 and walk is 2 * 0.25 = 0.5.
  for (std::size_t i = k.size(); i-- > 0;) {
    const double w = (k[i] - mean) / s;
    white += w * w;
    suffix += w;
    // The steps from the clock before up to this one: each moves this clock and all after it.
    if (i > 0) walk += (k[i] - k[i - 1]) * suffix * suffix;
  }
  return whiteVar * white + walkVar * walk;
}

Intervals IntervalFigures(const std::vector<Clock>& clocks, std::size_t p99Last) {
  std::vector<double> us;
  for (std::size_t i = 1; i < clocks.size(); ++i) {
    // An interval across a missing number is left out, as it would span several periods.
    if (clocks[i].K - clocks[i - 1].K == 1) us.push_back(static_cast<double>(clocks[i].TimeNs - clocks[i - 1].TimeNs) * 1e-3);
  }
  return IntervalFigures(std::move(us), p99Last);
}

Intervals IntervalFigures(std::vector<double> us, std::size_t p99Last) {
  Intervals f;
  f.Count = static_cast<std::int64_t>(us.size());
  if (us.empty()) return f;
  double sum = 0;
  for (double v : us) sum += v;
  f.MeanUs = sum / static_cast<double>(us.size());
  double ss = 0;
  for (double v : us) ss += (v - f.MeanUs) * (v - f.MeanUs);
  f.SdUs = us.size() > 1 ? std::sqrt(ss / static_cast<double>(us.size() - 1)) : 0;
  f.MinUs = *std::min_element(us.begin(), us.end());
  f.MaxUs = *std::max_element(us.begin(), us.end());
  // The min keeps the start inside the vector when p99Last exceeds the count, as its default does.
  f.P99Us = Percentile(std::vector<double>(us.end() - static_cast<std::ptrdiff_t>(std::min(p99Last, us.size())), us.end()), 99);
  return f;
}

std::vector<double> TimeError(const std::vector<Clock>& clocks) {
  const Line line = FitLine(clocks);
  std::vector<double> x;
  if (clocks.empty()) return x;
  const std::int64_t origin = clocks.front().TimeNs;
  for (const Clock& c : clocks) x.push_back(static_cast<double>(c.TimeNs - origin) * 1e-9 - (line.InterceptS + line.PeriodS * (c.K - line.MeanK)));
  return x;
}

Phase PhaseFigures(const std::vector<Clock>& clocks) {
  Phase p;
  const std::vector<double> x = TimeError(clocks);
  if (x.empty()) return p;
  double ss = 0;
  for (double v : x) {
    ss += v * v;
    p.PeakUs = std::max(p.PeakUs, std::abs(v) * 1e6);
  }
  p.RmsUs = std::sqrt(ss / static_cast<double>(x.size())) * 1e6;
  return p;
}

double Mtie(const std::vector<Clock>& clocks, double windowS) {
  if (clocks.size() < 2) return 0;
  const auto window = static_cast<std::int64_t>(windowS * 1e9);
  if (clocks.back().TimeNs - clocks.front().TimeNs < window) return 0;
  const std::vector<double> x = TimeError(clocks);
  double worst = 0;
  for (std::size_t i = 0; i < clocks.size(); ++i) {
    double hi = x[i], lo = x[i];
    // Stopping at the first clock past the window relies on clocks being in time order.
    for (std::size_t j = i; j < clocks.size() && clocks[j].TimeNs - clocks[i].TimeNs <= window; ++j) {
      hi = std::max(hi, x[j]);
      lo = std::min(lo, x[j]);
    }
    worst = std::max(worst, hi - lo);
  }
  return worst * 1e6;
}

double OverlappingAdev(const std::vector<Clock>& clocks, int m) {
  const Line line = FitLine(clocks);
  if (!(line.PeriodS > 0)) return 0;
  const std::vector<double> x = TimeError(clocks);
  // Keyed by clock number, so that k + m is truly m periods on even where clocks are missing. If a
  // number occurs twice, the later entry replaces the earlier.
  std::map<std::int64_t, double> byNumber;
  for (std::size_t i = 0; i < clocks.size(); ++i) byNumber[std::llround(clocks[i].K)] = x[i];
  double sum = 0, count = 0;
  for (const auto& [k, xi] : byNumber) {
    const auto b = byNumber.find(k + m), c = byNumber.find(k + 2 * m);
    if (b == byNumber.end() || c == byNumber.end()) continue;
    // The second difference cancels any constant offset and constant rate, leaving only the change
    // of rate between the two spans of m periods.
    const double d = c->second - 2 * b->second + xi;
    sum += d * d;
    count += 1;
  }
  if (count == 0) return 0;
  const double tau = m * line.PeriodS;
  return std::sqrt(sum / (2 * tau * tau * count));
}

}  // namespace zorven::test::reference
