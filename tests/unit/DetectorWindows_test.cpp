// The detector's windows on their own: where they begin, what a window counts, what it shows.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "analysis/DetectorWindows.h"

namespace {

using analysis::DetectorShows;
using analysis::DetectorWindows;

constexpr std::int64_t kMs = 1'000'000;
constexpr std::int64_t kS = 1'000'000'000;

// The windows begin half way between the first two clocks: a clock whose 2.5 s hold a whole
// number of its intervals sits mid-interval from every edge, and each window counts it whole.
TEST(DetectorWindows, BeginHalfWayBetweenTheFirstTwoClocksAndCountWhole) {
  DetectorWindows w;
  const std::int64_t period = 2500 * kMs / 120;  // 120 BPM: 120 clocks a window
  for (int i = 0; i <= 120 * 4; ++i) w.Clock(1000 * kMs + i * period);
  // The first clock is before the first window; the windows that ended: 3 whole ones.
  EXPECT_EQ(w.Readout().Windows, 3);
  EXPECT_EQ(w.Readout().Shows, DetectorShows::Tempo);
  EXPECT_EQ(w.Readout().Shown, 120);
  EXPECT_EQ(w.Readout().LastCount, 120);
}

// A window with a Start or a Stop leaves the read-out as it was (a Start shows "..." at once);
// an empty one shows None; nothing until a window has ended.
TEST(DetectorWindows, AStartOrAStopLeavesTheReadoutAndSilenceShowsNone) {
  DetectorWindows w;
  EXPECT_EQ(w.Readout().Shows, DetectorShows::Nothing);
  std::int64_t t = 1000 * kMs;
  const std::int64_t period = 2500 * kMs / 100;
  for (int i = 0; i < 260; ++i) w.Clock(t += period);
  ASSERT_EQ(w.Readout().Shown, 100);
  w.Start();
  EXPECT_EQ(w.Readout().Shows, DetectorShows::Dots) << "at once";
  for (int i = 0; i < 100; ++i) w.Clock(t += period);
  EXPECT_EQ(w.Readout().Shows, DetectorShows::Dots) << "the window with the Start left it";
  for (int i = 0; i < 120; ++i) w.Clock(t += period);
  EXPECT_EQ(w.Readout().Shows, DetectorShows::Tempo) << "a window without one reads again";
  const std::int64_t windows = w.Readout().Windows;
  w.CloseUntil(t + 10'000 * kMs);
  EXPECT_EQ(w.Readout().Windows, windows + 4);
  EXPECT_EQ(w.Readout().Shows, DetectorShows::None);
  EXPECT_EQ(w.Readout().LastCount, 0);
}

}  // namespace

// The windows placed as the detector window's own: from its first evaluation (5 ms after the
// port was chosen), each message counted in the window in which it was delivered. One case a
// row: what was delivered when (ms after the choice), and what shows once the windows up to
// CloseMs have closed.
namespace {

struct Delivered {
  char What;  // 'c' a clock, 's' a Start, 'p' a Stop
  double AtMs;
  int Times = 1;       // as many,
  double EveryMs = 0;  // this far apart
};

struct PlacedCase {
  const char* Name;
  std::vector<Delivered> Messages;
  double CloseMs;
  std::int64_t Windows;
  DetectorShows Shows;
  std::int64_t Shown;      // Shows == Tempo
  std::int64_t LastCount;
  friend void PrintTo(const PlacedCase& c, std::ostream* os) { *os << c.Name; }
};

constexpr double kTick = 2500.0 / 120;  // a 120 BPM clock, ms
constexpr double kFirst = 5;            // the first evaluation, ms after the choice
constexpr double kEnd1 = kFirst + 2500, kEnd2 = kFirst + 5000;
constexpr double kMid = kFirst + kTick / 2;  // a steady clock from here is never near an edge

const PlacedCase kPlaced[] = {
    {"WhatCameBeforeTheFirstEvaluationIsLeftOut", {{'c', 0, 5, 1}, {'c', kMid, 120, kTick}}, kEnd1, 1, DetectorShows::Tempo, 120, 120},
    {"NothingShowsBeforeTheFirstFullWindowEnds", {{'c', kMid, 120, kTick}}, kEnd1 - 0.001, 0, DetectorShows::Nothing, -1, -1},
    {"AClockDeliveredAtAnEvaluationCountsInTheWindowItBegins", {{'c', kMid, 120, kTick}, {'c', kEnd1}}, kEnd1, 1, DetectorShows::Tempo, 120, 120},
    {"AClockDeliveredJustBeforeItCountsInTheWindowThatEnds", {{'c', kMid, 120, kTick}, {'c', kEnd1 - 0.001}}, kEnd1, 1, DetectorShows::Tempo, 121, 121},
    {"AStartBeforeTheFirstEvaluationShowsDotsUntilTheFirstFullWindow", {{'s', 2}, {'c', kMid, 120, kTick}}, kEnd1, 1, DetectorShows::Tempo, 120, 120},
    {"AStartJustBeforeAnEvaluationHoldsTheWindowThatEnds", {{'c', kMid, 120, kTick}, {'s', kEnd1 - 0.001}}, kEnd1, 1, DetectorShows::Dots, -1, 120},
    {"AStartJustAfterAnEvaluationHoldsTheNextWindow",
     {{'c', kMid, 120, kTick}, {'s', kEnd1 + 0.001}, {'c', kEnd1 + kTick / 2, 120, kTick}},
     kEnd2, 2, DetectorShows::Dots, -1, 120},
    {"AStopHoldsTheReadingBeforeIt", {{'c', kMid, 240, kTick}, {'p', kEnd1 + 10}}, kEnd2, 2, DetectorShows::Tempo, 120, 120},
    {"AWindowWithoutAClockReadsNone", {}, kEnd1, 1, DetectorShows::None, -1, 0},
};

class PlacedWindows : public ::testing::TestWithParam<PlacedCase> {};

TEST_P(PlacedWindows, CountWhatWasDeliveredBetweenTheEvaluations) {
  const PlacedCase& c = GetParam();
  const std::int64_t chosen = 7000 * kMs;  // any moment: the windows are placed from it
  const auto at = [&](double ms) { return chosen + static_cast<std::int64_t>(ms * 1e6); };
  DetectorWindows w(chosen + DetectorWindows::kFirstEvaluationNs);
  for (const Delivered& m : c.Messages) {
    for (int i = 0; i < m.Times; ++i) {
      const std::int64_t t = at(m.AtMs + i * m.EveryMs);
      if (m.What == 'c') w.Clock(t);
      if (m.What == 's') w.Start(t);
      if (m.What == 'p') w.Stop(t);
    }
  }
  w.CloseUntil(at(c.CloseMs));
  EXPECT_EQ(w.Readout().Windows, c.Windows);
  EXPECT_STREQ(analysis::DetectorShowsName(w.Readout().Shows), analysis::DetectorShowsName(c.Shows));
  if (c.Shows == DetectorShows::Tempo) {
    EXPECT_EQ(w.Readout().Shown, c.Shown);
  }
  EXPECT_EQ(w.Readout().LastCount, c.LastCount);
}

INSTANTIATE_TEST_SUITE_P(Cases, PlacedWindows, ::testing::ValuesIn(kPlaced), [](const auto& info) { return std::string(info.param.Name); });

// A 120 BPM clock on the frames of a server that hands a cycle's events over as the cycle begins
// (1,024 frames at 48 kHz; a clock every 1,000 frames): each clock delivered at the first frame
// of the cycle that holds its own, up to a cycle before it. Every window counts the clocks
// delivered between its evaluations (a count over the sorted deliveries says how many), which at
// some phases of the choice is 119 or 121 where the clocks' own times hold 120 in every window.
TEST(PlacedWindows, CountEachClockWhereItWasDeliveredNotAtItsOwnTime) {
  constexpr double kRate = 48000, kFrames = 1024;
  const auto ns = [&](double frames) { return static_cast<std::int64_t>(std::llround(frames / kRate * 1e9)); };
  std::map<std::int64_t, int> readings;
  int ownOff = 0;
  for (const double clockFrame : {0.0, 333.0, 999.0}) {
    for (const double chosenMs : {0.0, 3.1, 7.7, 12.9, 17.3}) {
      std::vector<std::int64_t> own, delivered;
      for (int n = 0; n < 120 * 40; ++n) {
        const double frame = 48000 + clockFrame + 1000.0 * n;
        own.push_back(ns(frame));
        delivered.push_back(ns(std::floor(frame / kFrames) * kFrames));
      }
      const std::int64_t first = 2 * kS + static_cast<std::int64_t>(chosenMs * 1e6) + DetectorWindows::kFirstEvaluationNs;
      DetectorWindows w(first);
      std::int64_t windows = 0;
      for (const std::int64_t t : delivered) {
        w.Clock(t);
        if (w.Readout().Windows == windows) continue;
        ASSERT_EQ(w.Readout().Windows, windows + 1) << "one window at a time: a clock every 20.8 ms";
        const std::int64_t from = first + windows * DetectorWindows::kWindowNs, to = from + DetectorWindows::kWindowNs;
        const auto in = [&](const std::vector<std::int64_t>& v) {
          return std::lower_bound(v.begin(), v.end(), to) - std::lower_bound(v.begin(), v.end(), from);
        };
        EXPECT_EQ(w.Readout().LastCount, in(delivered)) << "the clock at frame " << clockFrame << ", chosen at " << chosenMs << " ms, window " << windows;
        ownOff += in(own) != 120;
        ++readings[w.Readout().LastCount];
        windows = w.Readout().Windows;
      }
      EXPECT_GE(windows, 30);
    }
  }
  EXPECT_EQ(ownOff, 0) << "by their own times, every window holds 120";
  EXPECT_GT(readings[119], 0);
  EXPECT_GT(readings[121], 0);
  EXPECT_EQ(readings.size(), 3u) << "only 119, 120 and 121";
}

}  // namespace
