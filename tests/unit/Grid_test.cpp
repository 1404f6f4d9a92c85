// The grid finder on its own: the times' grid from their intervals, and what it is named.

#include "analysis/Grid.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace {

using analysis::GridFinder;

TEST(Grid, AGridIsFoundFromTwoOfItsMultiplesAndNoneFromOneOrFromJitter) {
  struct Case {
    const char* Name;
    double GridNs, PeriodNs, JitterNs;  // times floored to GridNs (0: none) of a clock of PeriodNs
    double Found;                       // the grid expected, 0 for none
  };
  const Case cases[] = {
      {"a sender's 1,024-frame cycle, coarser than the clock", 1e9 * 1024 / 48000, 2.5e9 / 120, 0, 1e9 * 1024 / 48000},
      {"USB full-speed polling", 1e6, 2.5e9 / 133.7, 0, 1e6},
      {"a frame at 48 kHz", 1e9 / 48000, 2.5e9 / 133.7, 0, 1e9 / 48000},
      {"a perfect clock: one interval, no grid to tell", 0, 2.5e9 / 120, 0, 0},
      {"a perfect clock that lost a clock: no grid of its own period", -1, 2.5e9 / 120, 0, 0},
      {"20 us of white jitter", 0, 2.5e9 / 120, 20'000, 0},
      {"1 ms of white jitter", 0, 2.5e9 / 120, 1'000'000, 0},
  };
  for (const Case& c : cases) {
    for (unsigned seed = 1; seed <= 20; ++seed) {
      std::mt19937_64 random(seed);
      std::normal_distribution<double> gauss(0, 1);
      const double phase = std::uniform_real_distribution<double>(0, 1)(random) * 1e6;
      GridFinder g;
      double last = 0;
      // (300 clocks: a grid a little coarser than the clock shows two clocks in a cell every 43,
      // and six such at one spacing are asked for, see OddNeeded.)
      for (int n = 0; n <= 300; ++n) {
        double t = phase + n * c.PeriodNs + c.JitterNs * gauss(random);
        if (c.GridNs > 0) t = std::floor(t / c.GridNs) * c.GridNs;
        if (c.GridNs < 0 && n == 30) continue;  // the clock lost
        const double time = std::round(t);
        if (n > 0) g.Add(static_cast<std::int64_t>(time - last), time - last < c.PeriodNs / 4);
        last = time;
      }
      if (c.Found > 0) {
        EXPECT_NEAR(g.PeriodNs(), c.Found, 1) << c.Name << ", seed " << seed;
      } else {
        EXPECT_EQ(g.PeriodNs(), 0) << c.Name << ", seed " << seed;
      }
    }
  }
}

// Clocks lost, or sent twice, at random on an exact clock are no grid of its period however
// long it runs: each odd interval's spacing from the last is within one of the one before by
// chance now and then (at 1.5 % lost, three at one spacing of 40 made a grid of the period for a
// while, its empty cells then no clock missing), never as many times as the spacing asks.
TEST(Grid, FaultsAtRandomOnAnExactClockAreNeverAGrid) {
  for (const bool twice : {false, true}) {
    for (unsigned seed = 1; seed <= 20; ++seed) {
      std::mt19937_64 random(seed);
      const double rate = std::uniform_real_distribution<double>(0.005, 0.02)(random);
      std::bernoulli_distribution fault(rate);
      const auto periodNs = static_cast<std::int64_t>(std::uniform_real_distribution<double>(2.5e9 / 400, 2.5e9 / 20)(random));
      GridFinder g;
      int lost = 0, named = 0;
      for (int n = 0; n < 30'000; ++n) {
        if (!fault(random)) {
          g.Add(periodNs * (1 + lost), false);
          lost = 0;
        } else if (twice) {
          g.Add(periodNs, false), g.Add(0, true);
        } else {
          ++lost;
        }
        named += g.PeriodNs() > 0;
      }
      EXPECT_EQ(named, 0) << (twice ? "sent twice" : "lost") << " at " << 100 * rate << " %, a period of " << periodNs << " ns, seed " << seed;
    }
  }
}

// A burst is no grid: two clocks at one time beside a gap of two intervals (a JACK server that
// stalled delivers a clock with the next, and one goes missing) fit a "grid" of the clock's own
// period, which would let every later clock sit anywhere in its cell.
TEST(Grid, TwoClocksAtOneTimeBesideAGapOfTwoAreNoGridOfThePeriod) {
  const std::int64_t period = 20'833'333;
  struct Case {
    const char* Name;
    std::vector<std::int64_t> Burst;  // intervals in place of one, among steady ones
  };
  const Case cases[] = {
      {"a clock with the next, then one missing", {0, 2 * period}},
      {"one missing, then a clock with the next", {2 * period, 0}},
      {"a clock with the next, and one missing a few clocks on", {0, period, period, 2 * period}},
  };
  for (const Case& c : cases) {
    GridFinder g;
    std::vector<std::int64_t> intervals(40, period);
    intervals.insert(intervals.end(), c.Burst.begin(), c.Burst.end());
    intervals.insert(intervals.end(), 100, period);
    // Two clocks in one cell is how a coarse grid shows first: it may be taken for one while
    // the burst lasts, and is gone with its gap.
    for (std::size_t i = 0; i < intervals.size(); ++i) {
      g.Add(intervals[i], intervals[i] < period / 4);
      if (i + 1 < 40 || i >= 40 + c.Burst.size() - 1) {
        ASSERT_EQ(g.PeriodNs(), 0) << c.Name << ": a grid after interval " << i;
      }
    }
  }
}

// The finder looks now and then, not at every interval: a grid that begins after a stretch of
// jittered clocks (a sender that moves to stamping by its cycle) is found within 200 clocks of
// its start wherever the start falls between two looks, and the jittered clocks before it never
// read as one.
TEST(Grid, AGridThatBeginsLaterIsFoundWithin200ClocksWhereverItBegins) {
  const double period = 2.5e9 / 120, grid = 1e6;  // a 1 ms poll
  std::size_t worst = 0;
  for (int start = 300; start < 300 + 2 * static_cast<int>(GridFinder::kIntervals); ++start) {
    std::mt19937_64 random(static_cast<unsigned>(start));
    std::normal_distribution<double> gauss(0, 1);
    GridFinder g;
    double last = 0;
    std::size_t foundAfter = 0;
    for (int n = 0; n < start + 400 && foundAfter == 0; ++n) {
      double t = n * period;
      t = n < start ? t + 200'000 * gauss(random) : std::floor(t / grid) * grid;
      const double time = std::round(t);
      if (n > 0) g.Add(static_cast<std::int64_t>(time - last), false);
      last = time;
      if (n < start) {
        ASSERT_EQ(g.PeriodNs(), 0) << "a grid read into jitter, clock " << n;
      } else if (g.PeriodNs() > 0) {
        EXPECT_NEAR(g.PeriodNs(), grid, 1) << "start " << start;
        foundAfter = static_cast<std::size_t>(n - start + 1);
      }
    }
    EXPECT_GT(foundAfter, 0u) << "a grid from clock " << start << " never found";
    EXPECT_LE(foundAfter, 200u) << "a grid from clock " << start << " found late";
    worst = std::max(worst, foundAfter);
  }
  std::printf("a grid begun later: found within %zu clocks of its start at worst\n", worst);
}

TEST(Grid, EachGridIsNamedForItsLikelyCause) {
  struct Case {
    double Us;
    const char* Name;
  };
  const Case cases[] = {
      {1000, "1 ms: USB full-speed polling"},
      {125.1, "125 us: USB high-speed polling"},
      {1e6 * 256 / 48000, "5,333 us: 256 frames at 48 kHz"},
      {1e6 * 2048 / 44100, "46,440 us: 2048 frames at 44.1 kHz"},
      {1e6 / 48000, "20.8 us: 1 frame at 48 kHz"},
      {777, "777 us: a sender's or a transport's cycle"},
  };
  for (const Case& c : cases) EXPECT_EQ(analysis::GridCause(c.Us), c.Name) << c.Us;
}

TEST(Grid, AnAudioPeriodIsAPowerOfTwoFramesAtACommonRate) {
  EXPECT_TRUE(analysis::IsAudioPeriod(1e9 * 1024 / 48000));
  EXPECT_TRUE(analysis::IsAudioPeriod(1e9 * 64 / 96000));
  EXPECT_FALSE(analysis::IsAudioPeriod(1e9 * 1000 / 48000)) << "120 BPM at 48 kHz: 1,000 frames a clock";
  EXPECT_FALSE(analysis::IsAudioPeriod(2.5e9 / 133.7));
}

}  // namespace

// Extra clocks half way between two make intervals of half the period, in pairs: no grid of
// half the period, whose cells would let the extra clocks in as clocks; a clock whose period is
// a little under two cells of a real grid has its short intervals one at a time, and is on it.
TEST(Grid, AnExtraClockHalfWayIsNoGridOfHalfThePeriod) {
  struct Case {
    const char* Name;
    double PeriodNs, GridNs;  // 0: no grid
    std::vector<int> Extras;  // after which clocks an extra comes, half way to the next
    double Found;
  };
  const double p = 2.5e9 / 141.3103, cell = 1e9 * 1024 / 48000;
  const Case cases[] = {
      {"an extra clock among 80", p, 0, {40}, 0},
      {"two extra clocks far apart", p, 0, {20, 70}, 0},
      {"a period of 1.95 cells (60 BPM on 1,024 frames)", 2.5e9 / 60, cell, {}, cell},
      {"a period of 2.05 cells", 2.05 * cell, cell, {}, cell},
  };
  for (const Case& c : cases) {
    GridFinder g;
    double last = -1;
    const auto add = [&](double t) {
      if (c.GridNs > 0) t = std::floor(t / c.GridNs) * c.GridNs;
      if (last >= 0) g.Add(static_cast<std::int64_t>(std::round(t - last)), false);
      last = t;
    };
    for (int n = 0; n < 100; ++n) {
      add(1e6 + n * c.PeriodNs);
      if (std::find(c.Extras.begin(), c.Extras.end(), n) != c.Extras.end()) add(1e6 + (n + 0.5) * c.PeriodNs);
    }
    EXPECT_NEAR(g.PeriodNs(), c.Found, 1) << c.Name;
  }
}
