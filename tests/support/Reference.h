#pragma once
// A second opinion on every figure of a clock: slow, plainly correct textbook forms, for the tests
// only, run on the same clocks as the analysis. Least squares over all the clocks with its
// textbook standard error, the intervals' percentiles by sorting, MTIE by looking at every window,
// the overlapping Allan deviation by its formula (ITU-T G.810). Nothing here is clever or fast.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zorven::test::reference {

/// A clock: its number (whole; numbers may skip where clocks are missing) and its time in ns.
struct Clock {
  double K;
  std::int64_t TimeNs;
};

/// Least squares of time against clock number: the period, the tempo, and their textbook
/// standard errors (the residuals' spread over n - 2 degrees of freedom, over the numbers').
struct Line {
  double PeriodS = 0, Bpm = 0;
  double PeriodStderrS = 0, BpmStderr = 0;
  double InterceptS = 0, MeanK = 0;  ///< the line passes through (MeanK, InterceptS), times from the first clock
  double ResidualSdS = 0;
  std::int64_t Clocks = 0;
};
Line FitLine(const std::vector<Clock>& Clocks);

/// The variance (s^2) of the least-squares period over these clocks' numbers where each clock's
/// time strays about its place by white phase of WhiteVar (s^2) and the place itself walks by
/// WalkVar (s^2) a clock number, the walk going on through numbers no clock has: the line's
/// weights w_k = (k - mean k) / sum (k - mean k)^2, the white part WhiteVar sum w_k^2, the walk's
/// WalkVar times the sum over each step j of (sum of w_k over k >= j)^2. Over N clocks one after
/// another the walk's part is 6 (N^2 + 1) / (5 N (N^2 - 1)) WalkVar.
double LinePeriodVar(const std::vector<Clock>& Clocks, double WhiteVar, double WalkVar);

/// The intervals between clocks numbered one after the other, in us; the 99th percentile over
/// the last P99Last of them only (all by default).
struct Intervals {
  std::int64_t Count = 0;
  double MeanUs = 0, SdUs = 0, MinUs = 0, MaxUs = 0, P99Us = 0;
};
Intervals IntervalFigures(const std::vector<Clock>& Clocks, std::size_t P99Last = SIZE_MAX);
/// The same of intervals already picked, in us, in their order.
Intervals IntervalFigures(std::vector<double> Us, std::size_t P99Last = SIZE_MAX);

/// The P-th percentile (0-100) of Values by the nearest rank: the smallest value that at least
/// P % of them do not exceed.
double Percentile(std::vector<double> Values, double P);

/// Each clock's time error against the line through all of them (TIE), in s.
std::vector<double> TimeError(const std::vector<Clock>& Clocks);

/// The clocks' phase residuals against their line: rms and the largest magnitude, in us.
struct Phase {
  double RmsUs = 0, PeakUs = 0;
};
Phase PhaseFigures(const std::vector<Clock>& Clocks);

/// MTIE over windows of WindowS: the largest peak-to-peak of the time error over the clocks of
/// any window that long (every window that starts at a clock), in us; 0 where the clocks span
/// less.
double Mtie(const std::vector<Clock>& Clocks, double WindowS);

/// The overlapping Allan deviation at tau = M periods, from the time error of clocks numbered
/// one after another: sqrt(sum (x[i+2M] - 2 x[i+M] + x[i])^2 / (2 tau^2 (N - 2M))), over the i
/// whose three clocks are all there; 0 where none are.
double OverlappingAdev(const std::vector<Clock>& Clocks, int M);

}  // namespace zorven::test::reference
