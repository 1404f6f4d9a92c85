#include "analysis/TempoFit.h"

#include <algorithm>
#include <bit>

namespace analysis {
namespace {

// Until 8 residuals are in, the missing ones count as a fifth of the period each, so that the
// first clocks are judged leniently and no clock is judged on a handful of lucky residuals.
constexpr std::size_t kTrusted = 8;
// A random walk of variance V an interval, its blocks' means against the line through them: on
// average N V / 15 squared (the mean square of a Brownian path less its least-squares line is
// its span over 15).
constexpr double kWalkPerClock = 1.0 / 15;

}  // namespace

TempoFit::TempoFit(std::size_t Capacity, double SpanS)
    : spanS_(SpanS), capacity_(std::max<std::size_t>(Capacity, 2)), points_(std::bit_ceil(capacity_)), mask_(points_.size() - 1) {
  for (std::size_t s = 0; s < kScales; ++s) {
    blocks_[s].assign(std::bit_ceil(static_cast<std::size_t>(static_cast<double>(capacity_) / kBlockClocks[s]) + 2), Block{});
  }
}

void TempoFit::Clear(std::int64_t OriginNs) {
  line_.Clear();
  head_ = count_ = sinceRebuild_ = 0;
  originNs_ = OriginNs;
  ivN_ = ivS_ = ivSS_ = d8N_ = d8S_ = d8SS_ = 0;
  ivK_ = ivKK_ = ivKD_ = d8K_ = d8KK_ = d8KD_ = 0;
  kBase_ = 0;
  ivRefSet_ = false;
  for (auto& scale : blocks_) std::fill(scale.begin(), scale.end(), Block{});
}

void TempoFit::Add(double K, double T, bool Interval) {
  if (count_ == capacity_) DropOldest();
  if (count_ == 0) kBase_ = K;
  Point p{K, T};
  if (Interval && count_ > 0) {
    const Point& before = FromNewest(0);
    if (K - before.K == 1) {
      if (!ivRefSet_) ivRef_ = T - before.T, ivRefSet_ = true;
      p.Dv = T - before.T - ivRef_;
    }
  }
  if (count_ >= kSpan && ivRefSet_) {
    const Point& back = FromNewest(kSpan - 1);
    if (K - back.K == static_cast<double>(kSpan)) p.D8 = T - back.T - static_cast<double>(kSpan) * ivRef_;
  }
  points_[(head_ + count_) & mask_] = p;
  ++count_;
  line_.Add(K, T);
  AddNoise(p, 1);
  AddBlocks(K, T);
  while (count_ > 2 && T - FromOldest(0).T > spanS_) DropOldest();
  // Now and then the sums are made afresh from the points, so that no rounding piles up over
  // hours of adding and removing: amortised, O(1) a clock.
  if (++sinceRebuild_ >= capacity_) Rebuild();
}

void TempoFit::AddNoise(const Point& p, double sign) {
  const double k = p.K - kBase_;
  if (!std::isnan(p.Dv)) {
    ivN_ += sign;
    ivS_ += sign * p.Dv;
    ivSS_ += sign * p.Dv * p.Dv;
    ivK_ += sign * k;
    ivKK_ += sign * k * k;
    ivKD_ += sign * k * p.Dv;
  }
  if (!std::isnan(p.D8)) {
    d8N_ += sign;
    d8S_ += sign * p.D8;
    d8SS_ += sign * p.D8 * p.D8;
    d8K_ += sign * k;
    d8KK_ += sign * k * k;
    d8KD_ += sign * k * p.D8;
  }
  ivN_ = std::max(ivN_, 0.0);
  d8N_ = std::max(d8N_, 0.0);
}

void TempoFit::AddBlocks(double k, double t) {
  for (std::size_t s = 0; s < kScales; ++s) {
    const auto j = static_cast<std::int64_t>(std::floor(k * kPerBlock[s]));
    if (j < 0) continue;
    Block& b = blocks_[s][static_cast<std::size_t>(j) & (blocks_[s].size() - 1)];
    if (b.J != j) b = Block{j, 0, 0, 0, k};
    b.N += 1;
    b.K += k;
    b.T += t;
  }
}

void TempoFit::DropOldest() {
  const Point& p = points_[head_];
  line_.Remove(p.K, p.T);
  AddNoise(p, -1);
  head_ = (head_ + 1) & mask_;
  --count_;
}

void TempoFit::Rebuild() {
  line_.Clear();
  ivN_ = ivS_ = ivSS_ = d8N_ = d8S_ = d8SS_ = 0;  // the points keep their deviations from the reference
  ivK_ = ivKK_ = ivKD_ = d8K_ = d8KK_ = d8KD_ = 0;
  if (count_ > 0) kBase_ = points_[head_].K;
  for (auto& scale : blocks_) std::fill(scale.begin(), scale.end(), Block{});
  for (std::size_t i = 0; i < count_; ++i) {
    Point& p = points_[(head_ + i) & mask_];
    // The oldest point's interval reaches back to a point no longer kept.
    if (i == 0) p.Dv = NAN;
    if (i < kSpan) p.D8 = NAN;
    line_.Add(p.K, p.T);
    AddNoise(p, 1);
    AddBlocks(p.K, p.T);
  }
  sinceRebuild_ = 0;
}

void TempoFit::KeepNewest(std::size_t Count) {
  Count = std::min(std::max<std::size_t>(Count, 2), count_);
  while (count_ > Count) DropOldest();
  Rebuild();
}

void TempoFit::Shift(double StepS) {
  for (std::size_t i = 0; i < count_; ++i) points_[(head_ + i) & mask_].T += StepS;
  Rebuild();
}

void TempoFit::Trend(double& slope, double& mean, double& meanK) const {
  mean = ivN_ > 0 ? ivS_ / ivN_ : 0;
  meanK = ivN_ > 0 ? ivK_ / ivN_ : 0;
  const double skk = ivKK_ - ivK_ * meanK, skd = ivKD_ - ivK_ * mean;
  // A trend only from enough intervals to tell one (a line through a handful is their noise).
  slope = ivN_ >= 16 && skk > 0 ? skd / skk : 0;
}

double TempoFit::IntervalVar() const {
  if (ivN_ < 2) return 0;
  const double mean = ivS_ / ivN_;
  return std::max(0.0, ivSS_ / ivN_ - mean * mean);
}

double TempoFit::IntervalVarAboutTrend() const {
  double slope = 0, mean = 0, meanK = 0;
  Trend(slope, mean, meanK);
  return IntervalVarAbout(slope, mean);
}

// About 8 times the intervals' mean, not the spans' own: a fit's spans overlap, and a walk's
// move so slowly from one to the next that a few seconds of them sit close to their own mean,
// far from the walk's (the first 24 spans of a 5 % walk spread 0.6 times as much as its
// intervals, for 8 times).
double TempoFit::SpanVar() const {
  if (d8N_ < 2 || ivN_ < 1) return 0;
  double slope = 0, mean = 0, meanK = 0;
  Trend(slope, mean, meanK);
  return SpanVarAbout(slope, mean, meanK);
}

double TempoFit::SpanVarAbout(double slope, double mean, double meanK) const {
  if (d8N_ < 2 || ivN_ < 1) return 0;
  // Each span about 8 times the intervals' trend over its 8 intervals (centred 3.5 numbers
  // before its own): c(k) = 8 (a + b k), a = mean - b (meanK + 3.5).
  const double span = static_cast<double>(kSpan);
  const double a = mean - slope * (meanK + 3.5);
  const double sumCC = span * span * (a * a * d8N_ + 2 * a * slope * d8K_ + slope * slope * d8KK_);
  const double sumDC = span * (a * d8S_ + slope * d8KD_);
  // Less what the trend's own error adds to the spans under white phase, beyond an interval's
  // variance (see WhiteSpanExcess): 4.2 % of a span's at 60 intervals (a white clock of 25 BPM
  // read 1.07 times as much spread over 8 as over one, and was named a wander).
  const double excess = WhiteSpanExcess(ivN_, d8N_, ivN_ >= 16 && slope != 0);
  return std::max(0.0, (d8SS_ - 2 * sumDC + sumCC) / d8N_ - excess * IntervalVarAbout(slope, mean));
}

// Under white phase of variance w a clock, N intervals one after another and the M = N - 7 spans
// of 8 among them: the intervals about their trend (a line where Sloped, their mean where not)
// average 2 w (1 - 4 / N^2) (1 - 1 / N^2 without a slope); the spans about 8 times that trend
// average 2 w + (64 / N^2) 2 w + 64 x^2 Var(slope) less the terms the spans share with the
// trend, summed in closed form over the spans (x: a span's middle from the intervals'):
//   M E[S] / w = 2 M + 128 M / N^2 - 32 / N + [384 M (M^2 - 1) / (N^2 (N^2 - 1)) - 96 (N - 8) / (N (N - 1))],
// the bracket only with a slope. The excess: E[S] / E[I] - 1, about 192 / N^2 for long fits.
double TempoFit::WhiteSpanExcess(double N, double M, bool Sloped) {
  if (!(N > 8) || !(M > 0)) return 0;
  const double n2 = N * N;
  double spans = 2 * M + 128 * M / n2 - 32 / N;
  if (Sloped) spans += 384 * M * (M * M - 1) / (n2 * (n2 - 1)) - 96 * (N - 8) / (N * (N - 1));
  const double intervals = Sloped ? 2 - 8 / n2 : 2 - 2 / n2;
  return std::max(0.0, spans / M / intervals - 1);
}

double TempoFit::IntervalVarAbout(double slope, double mean) const {
  if (ivN_ < 2) return 0;
  const double sdd = ivSS_ - ivS_ * mean, skd = ivKD_ - ivK_ * mean;
  return std::max(0.0, (sdd - slope * skd) / ivN_);
}

void TempoFit::WanderAndWhiteVar(double& Wander, double& White) const {
  double slope = 0, mean = 0, meanK = 0;
  Trend(slope, mean, meanK);
  const double intervals = IntervalVarAbout(slope, mean);
  const double span = static_cast<double>(kSpan);
  if (d8N_ < 16) {
    Wander = 0;
    White = intervals / 2;
    return;
  }
  const double spans = SpanVarAbout(slope, mean, meanK);
  Wander = std::max(0.0, (spans - intervals) / (span - 1));
  White = std::max(0.0, (span * intervals - spans) / (2 * (span - 1)));
}

double TempoFit::WanderVar() const {
  double wander = 0, white = 0;
  WanderAndWhiteVar(wander, white);
  return wander;
}

double TempoFit::WhiteVar() const {
  double wander = 0, white = 0;
  WanderAndWhiteVar(wander, white);
  return white;
}

void TempoFit::NoteResidual(double NormalisedSq) {
  if (residualCount_ == residuals_.size()) residualSum_ -= residuals_[residualNext_];
  residuals_[residualNext_] = NormalisedSq;
  residualSum_ += NormalisedSq;
  residualNext_ = (residualNext_ + 1) % residuals_.size();
  residualCount_ = std::min(residualCount_ + 1, residuals_.size());
  if (residualSum_ < 0) residualSum_ = 0;
}

void TempoFit::ForgetResiduals() {
  residualNext_ = residualCount_ = 0;
  residualSum_ = 0;
}

double TempoFit::MeasuredSigma() const {
  if (residualCount_ >= kTrusted) return std::sqrt(residualSum_ / static_cast<double>(residualCount_));
  const double prior = Period() / 5;
  const double missing = static_cast<double>(kTrusted - residualCount_);
  return std::sqrt((residualSum_ + missing * prior * prior) / static_cast<double>(kTrusted));
}

double TempoFit::DataSigma() const {
  if (residualCount_ < 3) return MeasuredSigma();
  const double n = static_cast<double>(residualCount_);
  return std::sqrt(residualSum_ / n) * (1 + 1 / std::sqrt(2 * n));
}

TempoFit::Slow TempoFit::SlowStraying(double WhiteVar) const {
  Slow s;
  if (count_ < 32 || !(WhiteVar > 0) || line_.Ckk() <= 0) return s;
  const double oldest = FromOldest(0).K, newest = FromNewest(0).K;
  for (std::size_t scale = kScales; scale-- > 0;) {
    const double size = kBlockClocks[scale];
    const auto first = static_cast<std::int64_t>(std::ceil(oldest / size));
    const auto last = static_cast<std::int64_t>(std::floor(newest / size)) - 1;  // the newest block is still open
    if (last - first + 1 < (scale == 0 ? 8 : 12)) continue;
    const std::vector<Block>& ring = blocks_[scale];
    double q = 0, n = 0;
    int blocks = 0;
    for (std::int64_t j = first; j <= last; ++j) {
      const Block& b = ring[static_cast<std::size_t>(j) & (ring.size() - 1)];
      if (b.J != j || b.N < 1 || b.MinK < oldest) continue;
      const double r = b.T / b.N - line_.At(b.K / b.N);
      q += b.N * r * r;
      n += b.N;
      ++blocks;
    }
    if (blocks < 8) continue;
    q /= WhiteVar;
    s.Blocks = blocks;
    s.Excess = q - (blocks - 2);
    s.Significant = s.Excess > 2 * std::sqrt(2.0 * (blocks - 2));
    s.SignedWanderVar = WhiteVar * s.Excess / (kWalkPerClock * n * n);
    s.UpperWanderVar = WhiteVar * std::max(0.0, s.Excess + std::sqrt(2.0 * (blocks - 2))) / (kWalkPerClock * n * n);
    if (s.Excess > 0) s.WanderVar = s.SignedWanderVar;
    return s;
  }
  return s;
}

}  // namespace analysis
