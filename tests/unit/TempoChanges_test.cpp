// Changes of tempo as they are told: a step once it has held, steps one after another in one
// direction as one ramp with its shape, a change that the tempi beside it do not bear out not
// at all.

#include "analysis/TempoChanges.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using analysis::Event;
using analysis::EventKind;

constexpr std::int64_t kS = 1'000'000'000;

// One step of the fit starting again: when it was found (s), the tempo before (with its s.e.)
// and after.
struct Step {
  double FoundS, Before, SeBefore, After;
};

struct Case {
  const char* Name;
  std::vector<Step> Steps;
  double EndS;     // clocks every 20 ms up to here, the tempo after the last step, known to 0.001
  bool Lost;       // the clock is lost at EndS: what waits is told then
  bool Told;       // whether anything is
  EventKind Kind;  // what is told: TempoChange or Ramp
  double From, To;
  double ToldAfterS;  // the event no sooner than this
  bool Linear;
};

TEST(TempoChanges, EachIsToldOnceItHoldsAsAStepOrOneRamp) {
  const Case cases[] = {
      {"a step, told once it held 2 s", {{5, 120, 0.001, 130}}, 12, false, true, EventKind::TempoChange, 120, 130, 7, false},
      {"a small step (under 2 %) held 4 s", {{5, 120, 0.001, 121}}, 12, false, true, EventKind::TempoChange, 120, 121, 9, false},
      {"three steps up at an even pace: one linear ramp",
       {{5, 120, 0.001, 125}, {6, 125, 0.01, 130}, {7, 130, 0.01, 135}}, 14, false, true, EventKind::Ramp, 120, 135, 9, true},
      {"steps up, the last one much the largest: not linear",
       {{5, 120, 0.001, 121}, {6, 121, 0.01, 122}, {7, 122, 0.01, 140}}, 14, false, true, EventKind::Ramp, 120, 140, 9, false},
      {"a change the tempi beside it do not bear out: none", {{5, 120, 0.01, 120.02}}, 12, false, false, EventKind::TempoChange, 0, 0, 0, false},
      {"steps one way that end within the tempo before's error (a walk the fit strayed with): none",
       {{5, 120, 0.01, 120.01}, {6, 120.01, 0.01, 120.02}, {7, 120.02, 0.01, 120.025}}, 14, false, false, EventKind::Ramp, 0, 0, 0, false},
      {"a step back to the tempo the change before went to (that change's end in the fit before): none",
       {{5, 120, 0.001, 130}, {9, 129.9, 0.001, 130.002}}, 16, false, true, EventKind::TempoChange, 120, 130, 7, false},
      {"the clock lost before the step held: told at the loss", {{5, 120, 0.001, 130}}, 6, true, true, EventKind::TempoChange, 120, 130, 6, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    analysis::TempoChanges changes;
    analysis::Counts counts;
    analysis::EventQueue queue(64);
    std::size_t next = 0;
    double bpm = c.Steps.front().Before;
    for (std::int64_t t = 0; t <= static_cast<std::int64_t>(c.EndS * kS); t += 20'000'000) {
      if (next < c.Steps.size() && t >= static_cast<std::int64_t>(c.Steps[next].FoundS * kS)) {
        const Step& s = c.Steps[next++];
        changes.Changed(t, t - 100'000'000, s.Before, s.SeBefore, s.After, counts, queue);
        bpm = s.After;
      }
      if (changes.Due(t)) changes.Tell(t, bpm, 0.001, counts, queue);
    }
    if (c.Lost) changes.Tell(static_cast<std::int64_t>(c.EndS * kS), bpm, 0.001, counts, queue);
    std::vector<Event> told(64);
    told.resize(queue.Take(told.data(), told.size()));
    if (!c.Told) {
      EXPECT_TRUE(told.empty());
      EXPECT_EQ(counts.TempoChanges + counts.Ramps, 0);
      continue;
    }
    ASSERT_EQ(told.size(), 1u);
    const Event& e = told.front();
    EXPECT_EQ(e.Kind, c.Kind);
    EXPECT_EQ(e.PreviousBpm, c.From);
    EXPECT_EQ(e.Bpm, c.To);
    EXPECT_GE(e.TimeNs, static_cast<std::int64_t>(c.ToldAfterS * kS));
    EXPECT_EQ(e.FoundNs, static_cast<std::int64_t>(c.Steps.front().FoundS * kS));
    EXPECT_EQ(e.BeganNs, e.FoundNs - 100'000'000);
    EXPECT_EQ(counts.TempoChanges, c.Kind == EventKind::TempoChange ? 1 : 0);
    EXPECT_EQ(counts.Ramps, c.Kind == EventKind::Ramp ? 1 : 0);
    if (c.Kind == EventKind::Ramp) {
      EXPECT_EQ(e.Linear, c.Linear);
      EXPECT_EQ(e.Value, static_cast<std::int64_t>((c.Steps.back().FoundS - c.Steps.front().FoundS) * kS));
    }
  }
}

// A change against the direction of those waiting tells them first, as they stood.
TEST(TempoChanges, AChangeBackTellsTheOneBeforeItFirst) {
  analysis::TempoChanges changes;
  analysis::Counts counts;
  analysis::EventQueue queue(16);
  changes.Changed(5 * kS, 5 * kS, 120, 0.001, 130, counts, queue);
  changes.Changed(6 * kS, 6 * kS, 130, 0.01, 110, counts, queue);  // before the first held
  std::vector<Event> told(16);
  told.resize(queue.Take(told.data(), told.size()));
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].Kind, EventKind::TempoChange);
  EXPECT_EQ(told[0].PreviousBpm, 120);
  EXPECT_EQ(told[0].Bpm, 130);
  EXPECT_TRUE(changes.Waiting()) << "the change back waits to hold";
}

}  // namespace
