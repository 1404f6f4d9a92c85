// The detector's windows on their own: where they begin, what a window counts, what it shows.

#include <gtest/gtest.h>

#include "analysis/DetectorWindows.h"

namespace {

using analysis::DetectorShows;
using analysis::DetectorWindows;

constexpr std::int64_t kMs = 1'000'000;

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
