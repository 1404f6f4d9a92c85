#pragma once
// The tempo fit: a least-squares line of time against clock number over the clocks of the last
// seconds, and the sums its uncertainty is made from, all kept as clocks come and go in O(1):
//
// - the line itself (LineFit), the points oldest first in a ring made once;
// - the intervals between clocks numbered one after the other, and the spans of 8 clocks, about
//   an interval of the fit (for precision): how the phase strays from clock to clock and over 8
//   (white phase spreads both alike, a random walk 8 times as much over 8);
// - the clocks' spread about the line as each came (its residual against the line that predicted
//   it, the last 64), with a lenient prior until 8 have come;
// - block sums over clocks numbered in blocks of 4, 16, 64, 256 and 1,024: the means of blocks of
//   clocks against the line tell a slow straying of the phase (a random walk too small for the
//   spans of 8 to show, a flicker, a drift) far better than single clocks, whose white phase the
//   means average away.
//
// Times are in s from the fit's origin (ns on the clocks' own clock), clock numbers whole.

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "analysis/LineFit.h"

namespace analysis {

class TempoFit {
 public:
  struct Point {
    double K, T;        ///< clock number, time (s) since the origin
    double Dv = NAN;    ///< the interval from the clock numbered one before, less the reference interval (s)
    double D8 = NAN;    ///< the same over the clock numbered 8 before, less 8 reference intervals
  };
  static constexpr std::size_t kSpan = 8;  ///< clocks a span

  /// Capacity: the most points kept; SpanS: the longest time the points span.
  TempoFit(std::size_t Capacity, double SpanS);

  /// Empties the fit; times from then on count from OriginNs.
  void Clear(std::int64_t OriginNs);
  /// A clock numbered K at T (s from the origin); Interval: whether its interval from the clock
  /// before counts as one (both taken, one after the other, and on time).
  void Add(double K, double T, bool Interval = true);
  /// Keeps only the Count newest points (two at least), their sums made afresh.
  void KeepNewest(std::size_t Count);
  /// Every point's time moves by StepS (a step of phase), the line's slope kept.
  void Shift(double StepS);

  std::int64_t OriginNs() const { return originNs_; }
  std::size_t Count() const { return count_; }
  const Point& FromOldest(std::size_t I) const { return points_[(head_ + I) & mask_]; }
  const Point& FromNewest(std::size_t I) const { return points_[(head_ + count_ - 1 - I) & mask_]; }
  const LineFit& Line() const { return line_; }
  double N() const { return line_.N(); }
  /// s a clock (0 before two clocks).
  double Period() const { return line_.N() >= 2 ? line_.Slope() : 0; }
  double SpanS() const { return count_ > 1 ? FromNewest(0).T - FromOldest(0).T : 0; }
  /// The longest time its points may span (s).
  double SpanLimitS() const { return spanS_; }
  /// The time of a point, on the clocks' own clock (ns).
  std::int64_t Ns(const Point& P) const { return originNs_ + static_cast<std::int64_t>(std::llround(P.T * 1e9)); }

  // The intervals and the spans of 8 in the fit: how many, their mean, their variance (s^2),
  // about their mean and about the intervals' own trend over the fit: a change of tempo under
  // way (a ramp) makes the intervals grow steadily, which is no spread of the clock's and would
  // read as a wander.
  double Intervals() const { return ivN_; }
  double Spans() const { return d8N_; }
  double MeanInterval() const { return ivN_ > 0 ? ivRef_ + ivS_ / ivN_ : 0; }
  double IntervalVar() const;  ///< about their mean: the spread a detector judges by
  double IntervalVarAboutTrend() const;
  double SpanVar() const;      ///< about 8 times the intervals' trend
  /// By how much more the spans of 8 about 8 times the intervals' trend spread than the
  /// intervals about it, as a share of the intervals', under white phase alone: N intervals,
  /// M spans, the trend a line (Sloped) or a mean. The trend's own error, in every span; taken
  /// out of SpanVar.
  static double WhiteSpanExcess(double N, double M, bool Sloped);
  /// The random walk's variance an interval, and the white phase's variance a clock, from the
  /// two (an interval's variance is V + 2 W, a span's 8 V + 2 W), s^2.
  double WanderVar() const;
  double WhiteVar() const;
  /// Both at once, on every clock of a wandering clock: the trend made once.
  void WanderAndWhiteVar(double& Wander, double& White) const;
  double ReferenceInterval() const { return ivRef_; }
  /// The intervals' deviations from the reference interval, summed (s).
  double IntervalDeviations() const { return ivS_; }

  // The clocks' spread about the line as each came.
  /// A clock's residual against the line that predicted it, over the spread that prediction
  /// had (Spread of the line at its number): as a residual of a clock's own (s^2).
  void NoteResidual(double NormalisedSq);
  void ForgetResiduals();
  std::size_t Residuals() const { return residualCount_; }
  /// The spread, the first clocks judged leniently (a fifth of the period each until 8 came).
  double MeasuredSigma() const;
  /// The same, at the upper end of what so few residuals leave it (one standard deviation of the
  /// estimate, 1 / sqrt(2 n) of it): what an uncertainty is made of.
  double DataSigma() const;

  /// How much the means of blocks of clocks stray from the line beyond what a white phase of
  /// variance WhiteVar (s^2) would let them: the blocks are the largest of 4 ... 1,024 clocks of
  /// which the fit holds 12 whole ones (at least 8).
  struct Slow {
    int Blocks = 0;         ///< whole blocks looked at (0: too few clocks)
    double Excess = 0;      ///< their chi-square less its expectation under white phase alone
    bool Significant = false;  ///< beyond twice the chi-square's own spread
    double WanderVar = 0;   ///< the random walk (s^2 an interval) that would stray so (0: they stray less than white phase)
    double SignedWanderVar = 0;  ///< the same, below 0 where they stray less (an unbiased estimate to pool)
    double UpperWanderVar = 0;   ///< the walk they leave room for: the chi-square's excess plus its spread
  };
  Slow SlowStraying(double WhiteVar) const;

 private:
  struct Block {
    std::int64_t J = -1;  // which block of clocks it holds (its first number / its size)
    double N = 0, K = 0, T = 0, MinK = 0;
  };
  static constexpr std::size_t kScales = 5;
  static constexpr std::array<double, kScales> kBlockClocks = {4, 16, 64, 256, 1024};
  static constexpr std::array<double, kScales> kPerBlock = {1.0 / 4, 1.0 / 16, 1.0 / 64, 1.0 / 256, 1.0 / 1024};  // exact

  void AddNoise(const Point& p, double sign);
  void AddBlocks(double k, double t);
  void DropOldest();
  void Rebuild();

  const double spanS_;
  // A ring of a power of two (a mask, not a division, on every look), Capacity of it in use.
  std::size_t capacity_;
  std::vector<Point> points_;
  std::size_t mask_;
  std::size_t head_ = 0, count_ = 0, sinceRebuild_ = 0;
  std::int64_t originNs_ = 0;
  LineFit line_;
  double ivRef_ = 0;
  bool ivRefSet_ = false;
  double ivN_ = 0, ivS_ = 0, ivSS_ = 0, d8N_ = 0, d8S_ = 0, d8SS_ = 0;
  // The same against the clock numbers (from the fit's first), for the trend a change of tempo
  // gives the intervals: the sums of K, K^2 and K times the deviation.
  double ivK_ = 0, ivKK_ = 0, ivKD_ = 0, d8K_ = 0, d8KK_ = 0, d8KD_ = 0;
  double kBase_ = 0;  // the clock number the K sums count from
  // The intervals' trend: their deviation's slope (s a clock) and its value at the mean K.
  void Trend(double& slope, double& mean, double& meanK) const;
  double SpanVarAbout(double slope, double mean, double meanK) const;
  double IntervalVarAbout(double slope, double mean) const;
  std::array<double, 64> residuals_{};
  std::size_t residualNext_ = 0, residualCount_ = 0;
  double residualSum_ = 0;
  std::array<std::vector<Block>, kScales> blocks_;
};

}  // namespace analysis
