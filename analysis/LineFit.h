#pragma once
// Least squares of time against clock number over a sliding set of points, in running centred
// sums (Welford's, with removal): O(1) a point, and no loss of precision however long it runs.
// The fit's line, and each stretch's.

namespace analysis {

class LineFit {
 public:
  void Clear() { n_ = 0, mk_ = mt_ = ckk_ = ckt_ = ctt_ = 0; }
  void Add(double k, double t) {
    n_ += 1;
    const double dk = k - mk_, dt = t - mt_;
    mk_ += dk / n_;
    mt_ += dt / n_;
    ckk_ += dk * (k - mk_);
    ckt_ += dk * (t - mt_);
    ctt_ += dt * (t - mt_);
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
    ctt_ -= (t - mt) * (t - mt_);
    if (ckk_ < 0) ckk_ = 0;  // rounding, never a negative spread
    if (ctt_ < 0) ctt_ = 0;
    n_ = n, mk_ = mk, mt_ = mt;
  }
  double N() const { return n_; }
  /// Seconds per clock.
  double Slope() const { return ckk_ > 0 ? ckt_ / ckk_ : 0; }
  double At(double k) const { return mt_ + Slope() * (k - mk_); }
  /// How much the line's own uncertainty widens a prediction at k: 1 + leverage.
  double Spread(double k) const { return 1.0 + 1.0 / n_ + (ckk_ > 0 ? (k - mk_) * (k - mk_) / ckk_ : 0); }
  /// The means of the numbers and the times, and the centred sums of squares and products.
  double Mk() const { return mk_; }
  double Mt() const { return mt_; }
  double Ckk() const { return ckk_; }
  double Ckt() const { return ckt_; }
  double Ctt() const { return ctt_; }

 private:
  double n_ = 0, mk_ = 0, mt_ = 0, ckk_ = 0, ckt_ = 0, ctt_ = 0;
};

}  // namespace analysis
