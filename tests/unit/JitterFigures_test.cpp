// The jitter figures on their own: the 99th percentile exact over a report's intervals and over
// the session's last 16,384, never past its own extremes, the spread about the mean.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "analysis/JitterFigures.h"

namespace {

struct PercentileCase {
  const char* Name;
  std::vector<double> Us;
  double P99;  // the ceil(0.99 n)-th smallest
};

class Percentile : public ::testing::TestWithParam<PercentileCase> {};

TEST_P(Percentile, IsExactInAReportAndWithinItsExtremesInTheTotal) {
  const PercentileCase& c = GetParam();
  analysis::JitterFigures f;
  for (double us : c.Us) f.AddInterval(us);
  const analysis::Jitter total = f.Total();
  const analysis::Jitter report = f.TakeReport();
  EXPECT_EQ(report.P99Us, c.P99);
  EXPECT_NEAR(total.P99Us, c.P99, 0.5) << "to the us";
  EXPECT_LE(total.P99Us, total.MaxUs);
  EXPECT_GE(total.P99Us, total.MinUs);
  EXPECT_EQ(f.TakeReport().Intervals, 0) << "the next report starts afresh";
  EXPECT_EQ(f.Total().Intervals, static_cast<std::int64_t>(c.Us.size())) << "the total goes on";
}

std::vector<double> Ramp(int n, double from) {
  std::vector<double> v;
  for (int i = 0; i < n; ++i) v.push_back(from + i);
  return v;
}

INSTANTIATE_TEST_SUITE_P(Intervals, Percentile,
                         ::testing::Values(PercentileCase{"OneHundred", Ramp(100, 20001), 20099},
                                           PercentileCase{"One", {20833.3}, 20833.3},
                                           PercentileCase{"TwoHundredFractions", Ramp(200, 20000.25), 20197.25},
                                           // 40 ms off the first: past the bins' edge, still within the extremes.
                                           PercentileCase{"AFarOutlier", [] { auto v = std::vector<double>(99, 20000.0); v.push_back(60000); return v; }(), 20000}),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(JitterFigures, TheSpreadIsAboutTheMeanAndTheResidualsAreTheirOwn) {
  analysis::JitterFigures f;
  for (double us : {20000.0, 20010.0, 19990.0, 20000.0}) f.AddInterval(us);
  for (double us : {3.0, -4.0}) f.AddResidual(us);
  const analysis::Jitter j = f.TakeReport();
  EXPECT_DOUBLE_EQ(j.MeanUs, 20000);
  EXPECT_NEAR(j.SdUs, std::sqrt(200.0 / 3), 1e-9);
  EXPECT_EQ(j.MinUs, 19990);
  EXPECT_EQ(j.MaxUs, 20010);
  EXPECT_NEAR(j.PhaseRmsUs, std::sqrt(12.5), 1e-12);
  EXPECT_EQ(j.PhasePeakUs, 4);
}

}  // namespace

namespace {

// The percentile over every count of intervals from 1 to 1,200 in random order, ties among them,
// the report's and the session's both exact: the ceil(0.99 n)-th smallest of them sorted.
TEST(JitterFigures, ThePercentileIsTheNearestRankOfAnyCount) {
  std::uint64_t x = 12345;
  const auto next = [&] {
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(x >> 40) / 1e3;  // us, with ties now and then at this coarseness
  };
  for (std::size_t n = 1; n <= 1200; n += n < 130 ? 1 : 37) {
    analysis::JitterFigures f;
    std::vector<double> us;
    for (std::size_t i = 0; i < n; ++i) {
      us.push_back(20000 + std::floor(next()) / 8);
      f.AddInterval(us.back());
    }
    std::vector<double> sorted = us;
    std::sort(sorted.begin(), sorted.end());
    const double expected = sorted[static_cast<std::size_t>(std::ceil(0.99 * static_cast<double>(n))) - 1];
    EXPECT_EQ(f.Total().P99Us, expected) << n << " intervals";
    EXPECT_EQ(f.TakeReport().P99Us, expected) << n << " intervals";
  }
}

}  // namespace
