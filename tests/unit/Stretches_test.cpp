// The stretches of one tempo over all their clocks, and the wander figures of the last one:
// the Allan deviation against its closed forms for white and random-walk phase, MTIE against a
// sinusoidal wander's closed form and against the definition computed the long way; and the
// stretch's line kept true through phase steps, a change found late and clocks numbered wrong.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "analysis/ClockAnalyser.h"
#include "analysis/Stretches.h"

namespace {

using analysis::NoiseModel;
using analysis::Stretches;

constexpr double kPeriodS = 2.5 / 120;  // 120 BPM

// Clocks of a 120 BPM sender over N clocks, their phase X(n) in s as the case makes it.
template <class F>
Stretches Of(std::size_t n, F phase) {
  Stretches s;
  s.Begin();
  for (std::size_t i = 0; i < n; ++i) {
    const double t = 1.0 + static_cast<double>(i) * kPeriodS + phase(i);
    s.Add(static_cast<double>(i), static_cast<std::int64_t>(std::llround(t * 1e9)));
  }
  return s;
}

struct AdevCase {
  const char* Name;
  bool RandomWalk;  // each interval jittered on its own; else each clock about its place
  double SigmaUs;
};

class AllanDeviation : public ::testing::TestWithParam<AdevCase> {};

// White phase of s.d. s: ADEV(m periods) = sqrt(3) s / (m P). A random walk of s an interval:
// ADEV(m) = s / (P sqrt(m)). Over 16,000 clocks the estimate at m = 100 is good to some 10 %.
TEST_P(AllanDeviation, MeetsItsClosedForm) {
  const AdevCase& c = GetParam();
  std::mt19937_64 random(7);
  std::normal_distribution<double> gauss(0, c.SigmaUs * 1e-6);
  double walk = 0;
  const Stretches s = Of(16000, [&](std::size_t) { return c.RandomWalk ? (walk += gauss(random)) : gauss(random); });
  const analysis::Wander w = s.WanderOfLast();
  ASSERT_EQ(w.Clocks, 16000);
  for (int j = 0; j < 3; ++j) {
    const double m = analysis::kAdevPeriods[j];
    const double want = c.RandomWalk ? c.SigmaUs * 1e-6 / (kPeriodS * std::sqrt(m)) : std::sqrt(3.0) * c.SigmaUs * 1e-6 / (m * kPeriodS);
    std::printf("%s: ADEV(%g periods) %.4g, closed form %.4g (%+.1f %%)\n", c.Name, m, w.AdevTau[j], want, 100 * (w.AdevTau[j] / want - 1));
    EXPECT_NEAR(w.AdevTau[j], want, (m >= 100 ? 0.15 : 0.05) * want) << m << " periods";
  }
}

INSTANTIATE_TEST_SUITE_P(Phase, AllanDeviation,
                         ::testing::Values(AdevCase{"White10us", false, 10}, AdevCase{"White1ms", false, 1000},
                                           AdevCase{"RandomWalk20us", true, 20}, AdevCase{"RandomWalk200us", true, 200}),
                         [](const auto& info) { return std::string(info.param.Name); });

// x = A sin(2 pi t / T): the largest peak to peak in a window of tau is 2 A sin(pi tau / T) up
// to half a period, 2 A beyond.
TEST(Mtie, OfASinusoidalWanderIsItsClosedForm) {
  const double a = 100e-6, period = 4.0;
  const Stretches s = Of(24000, [&](std::size_t i) { return a * std::sin(2 * M_PI * static_cast<double>(i) * kPeriodS / period); });
  const analysis::Wander w = s.WanderOfLast();
  for (int j = 0; j < 3; ++j) {
    // A window holds whole clocks: the span of those that fit in tau.
    const double tau = std::floor(analysis::kMtieWindowsS[j] / kPeriodS + 1e-9) * kPeriodS;
    const double want = 2 * a * (tau < period / 2 ? std::sin(M_PI * tau / period) : 1) * 1e6;
    std::printf("MTIE(%g s) %.3f us, closed form %.3f us\n", analysis::kMtieWindowsS[j], w.MtieUs[j], want);
    EXPECT_NEAR(w.MtieUs[j], want, 0.01 * want) << tau << " s";
  }
}

// On white and random-walk phase, MTIE is its definition computed the long way: every window
// of clocks no longer than tau, its max - min, the largest of them (against the same line).
TEST(Mtie, IsTheLargestPeakToPeakOfEveryWindow) {
  for (const bool walkOn : {false, true}) {
    std::mt19937_64 random(3);
    std::normal_distribution<double> gauss(0, 30e-6);
    double walk = 0;
    std::vector<double> x;
    const Stretches s = Of(3000, [&](std::size_t) {
      x.push_back(walkOn ? (walk += gauss(random)) : gauss(random));
      return x.back();
    });
    // The same line the figures are made against.
    double sk = 0, sx = 0, skk = 0, skx = 0;
    const double n = static_cast<double>(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
      const double k = static_cast<double>(i), t = k * kPeriodS + x[i];
      sk += k, sx += t, skk += k * k, skx += k * t;
    }
    const double p = (n * skx - sk * sx) / (n * skk - sk * sk), b = (sx - p * sk) / n;
    std::vector<double> r(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) r[i] = static_cast<double>(i) * kPeriodS + x[i] - (b + p * static_cast<double>(i));
    const analysis::Wander w = s.WanderOfLast();
    for (int j = 0; j < 2; ++j) {  // 0.1 and 1 s (3,000 clocks: 62 s)
      double worst = 0;
      for (std::size_t i = 0; i < r.size(); ++i) {
        double lo = r[i], hi = r[i];
        // Whole clocks no further apart than the window, by their times (ns, as kept).
        const auto ns = [&](std::size_t q) { return std::llround((1.0 + static_cast<double>(q) * kPeriodS + x[q]) * 1e9); };
        for (std::size_t q = i; q < r.size() && ns(q) - ns(i) <= std::llround(analysis::kMtieWindowsS[j] * 1e9); ++q) {
          lo = std::min(lo, r[q]);
          hi = std::max(hi, r[q]);
        }
        worst = std::max(worst, hi - lo);
      }
      EXPECT_NEAR(w.MtieUs[j], worst * 1e6, 0.01) << (walkOn ? "random walk" : "white") << " at " << analysis::kMtieWindowsS[j] << " s";
    }
  }
}

// A stretch is one tempo over all its clocks: a step of its phase (a pause) parts it into
// pieces of one slope; clocks that turned out to be the next tempo's are given back; clocks
// numbered again supersede those that had their numbers; a young fit's misnumbered clocks leave
// it. Each case: the tempo of a stretch of exact clocks, to the ppb.
TEST(Stretch, KeepsItsOneTempoThroughStepsLateChangesAndWrongNumbers) {
  const auto at = [](double k) { return static_cast<std::int64_t>(std::llround((1.0 + k * kPeriodS) * 1e9)); };
  {  // a 30 ms pause: the clocks after it 30 ms late
    Stretches s;
    s.Begin();
    for (int k = 0; k < 500; ++k) s.Add(k, at(k));
    s.NewPiece();
    for (int k = 500; k < 1000; ++k) s.Add(k + 2, at(k + 2) + 30'000'000);
    EXPECT_NEAR(s.Current(NoiseModel::White, 0).Bpm, 120, 120e-9) << "a pause";
    EXPECT_EQ(s.Current(NoiseModel::White, 0).Clocks, 1000);
  }
  {  // 100 clocks of 121 BPM taken before the change was found
    Stretches s;
    s.Begin();
    for (int k = 0; k < 1000; ++k) s.Add(k, at(k));
    const std::int64_t began = at(1000);
    for (int k = 0; k < 100; ++k) s.Add(1000 + k, began + static_cast<std::int64_t>(k * 2.5e9 / 121));
    EXPECT_GT(std::abs(s.Current(NoiseModel::White, 0).Bpm - 120), 0.01) << "the case holds what it is meant to";
    s.GiveBackFrom(began);
    EXPECT_NEAR(s.Current(NoiseModel::White, 0).Bpm, 120, 120e-9) << "given back";
    EXPECT_EQ(s.Current(NoiseModel::White, 0).Clocks, 1000);
  }
  {  // an extra clock half way taken for clock 7, the clocks after it numbered one too many, then numbered again
    Stretches s;
    s.Begin();
    for (int k = 0; k < 7; ++k) s.Add(k, at(k));
    s.Add(7, at(6.5));
    for (int k = 7; k < 200; ++k) s.Add(k, at(k));  // 7 again: the extra clock had it
    EXPECT_NEAR(s.Current(NoiseModel::White, 0).Bpm, 120, 120e-9) << "a number taken again";
    EXPECT_EQ(s.Current(NoiseModel::White, 0).Clocks, 200 - 7 + 7);
  }
  {  // a young fit's first clocks numbered one too few, found when the stretch is looked over
    Stretches s;
    s.Begin();
    for (int k = 0; k < 8; ++k) s.Add(k, at(k + 1));
    for (int k = 9; k < 2000; ++k) {
      s.Add(k, at(k));
      s.Clean(20e-6, 2.5e9 / 120 * 1e-9);
    }
    EXPECT_NEAR(s.Current(NoiseModel::White, 0).Bpm, 120, 120e-9) << "looked over";
    EXPECT_EQ(s.Current(NoiseModel::White, 0).Clocks, 2000 - 9);
  }
}

// The session's tempo is the stretches' where they share one tempo within their uncertainty (a
// stretch shorter than a beat is listed and left out of it), weighted by how sure each is; where
// they do not (120, then 90 BPM), there is none: no tempo the clock never ran at, stated to 0.002.
TEST(Stretch, TheSessionsTempoIsTheStretchesOnlyWhereTheyShareOne) {
  struct Run {
    double Bpm;
    int Clocks;
  };
  struct Case {
    const char* Name;
    std::vector<Run> Runs;
    bool OneTempo;
    std::int64_t Stretches, Clocks;
    double Bpm;
  };
  const Case cases[] = {
      {"one tempo, stopped and started again", {{120, 1000}, {120, 3000}, {200, 10}}, true, 2, 4000, 120},
      {"two tempi", {{120, 1000}, {90, 3000}, {200, 10}}, false, 2, 0, 0},
      {"two tempi 0.1 % apart, each known far better", {{120, 3000}, {120.12, 3000}}, false, 2, 0, 0},
  };
  for (const Case& c : cases) {
    Stretches s;
    std::int64_t from = 1'000'000'000;
    std::mt19937_64 random(3);
    std::normal_distribution<double> gauss(0, 20e3);  // 20 us of white phase
    for (const Run& r : c.Runs) {
      s.Begin();
      for (int k = 0; k < r.Clocks; ++k) s.Add(k, from + static_cast<std::int64_t>(k * 2.5e9 / r.Bpm + gauss(random)));
      s.End(NoiseModel::White, 0);
      from += static_cast<std::int64_t>(r.Clocks * 2.5e9 / r.Bpm) + 10'000'000'000;
    }
    ASSERT_EQ(s.Ended().size(), c.Runs.size()) << c.Name;
    const analysis::SessionTempo t = s.Session(NoiseModel::White, 0);
    EXPECT_EQ(t.OneTempo, c.OneTempo) << c.Name;
    EXPECT_EQ(t.Stretches, c.Stretches) << c.Name;
    EXPECT_EQ(t.Clocks, c.Clocks) << c.Name;
    if (c.OneTempo) {
      EXPECT_NEAR(t.Bpm, c.Bpm, 3 * t.StderrBpm) << c.Name;
      EXPECT_GT(t.StderrBpm, 0) << c.Name;
    } else {
      EXPECT_EQ(t.Bpm, 0) << c.Name << ": a tempo of several";
    }
  }
}

}  // namespace
