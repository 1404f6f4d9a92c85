#pragma once
// The jitter figures: the intervals between consecutive clocks (mean, spread, extremes, the 99th
// percentile) and the clocks' residuals against the fitted line, over the current stretch of one
// tempo (since the last change of tempo: the figures of two tempi together would be those of no
// clock) and over each report's interval, and the stretch's intervals in 1 us bins (for
// pictures). Every buffer is made at construction; a clock's interval and residual cost O(1).

#include <cstddef>
#include <cstdint>
#include <vector>

namespace analysis {

/// Intervals between consecutive clocks, and the clocks' residuals against the fitted line, over
/// a stretch (a report interval, or the whole session). Times in us.
struct Jitter {
  std::int64_t Intervals = 0;
  double MeanUs = 0, SdUs = 0, MinUs = 0, MaxUs = 0, P99Us = 0;
  double RsdPercent = 0;                  ///< SdUs / MeanUs in %
  double PhaseRmsUs = 0, PhasePeakUs = 0;  ///< residuals of the clocks against the fit
};

/// The intervals since the start, counted in bins (for pictures).
struct IntervalBins {
  double FromUs = 0, BinUs = 1;
  std::vector<double> Counts;
};

class JitterFigures {
 public:
  JitterFigures();

  /// An interval between two clocks that follow each other, in us.
  void AddInterval(double Us);
  /// A clock's residual against the fitted line, in us.
  void AddResidual(double Us);

  /// A new tempo: the figures of the stretch start again (a report's interval goes on).
  void NewStretch();
  /// Over the stretch: the 99th percentile exact over its last 16,384 intervals (by sorting).
  Jitter Total() const;
  /// Since the last call: the 99th percentile exact over the stretch's intervals (its last
  /// 16,384 when it held more); starts the next stretch.
  Jitter TakeReport();
  /// The stretch's intervals in at most Bins bins from the shortest to the longest, each a whole
  /// number of us (kept to the us within 32.768 ms of the stretch's first interval; further ones
  /// count at that edge). Allocates.
  IntervalBins Histogram(std::size_t Bins) const;

 private:
  // Running mean and spread (Welford), extremes, and the residuals' square sum, of one stretch.
  struct Sums {
    std::int64_t n = 0;
    double mean = 0, m2 = 0, min = 0, max = 0;
    std::int64_t phaseN = 0;
    double phaseSq = 0, phasePeak = 0;
    void AddInterval(double us);
    void AddResidual(double us);
    Jitter Figures(double p99) const;
  };
  // The 99th percentile of the last of N intervals kept in Ring (by nearest rank).
  double P99(const std::vector<double>& ring, std::size_t n) const;

  Sums total_, stretch_;
  std::vector<double> totalIntervals_, stretchIntervals_;
  mutable std::vector<double> scratch_;
  std::size_t totalNext_ = 0, stretchNext_ = 0;
  std::vector<std::uint32_t> histogram_;
  double histogramAnchor_ = -1;  // us
  std::int64_t histogramCount_ = 0;
};

}  // namespace analysis
