// The analysis' smaller parts on their own: the event queue and the change detectors' sums.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "analysis/ChangeDetector.h"
#include "analysis/ClockAnalyser.h"
#include "analysis/EventQueue.h"
#include "analysis/TempoFit.h"

namespace {

using analysis::Event;
using analysis::EventKind;

// Events that pile up beyond the queue are lost, counted, and the next take says so first, once,
// at the time of the oldest kept; none is lost where they are taken in time.
TEST(EventQueue, EventsLostAreToldFirstWithTheirCount) {
  struct Case {
    std::size_t Capacity, Pushed;
    std::int64_t Lost;
  };
  const Case cases[] = {{8, 8, 0}, {8, 9, 1}, {8, 30, 22}, {1, 5, 4}};
  for (const Case& c : cases) {
    analysis::EventQueue q(c.Capacity);
    for (std::size_t i = 0; i < c.Pushed; ++i) q.Push(Event{EventKind::MissingClock, static_cast<std::int64_t>(100 + i)});
    EXPECT_EQ(q.Lost(), c.Lost);
    std::vector<Event> out(64);
    out.resize(q.Take(out.data(), out.size()));
    const std::size_t kept = c.Pushed - static_cast<std::size_t>(c.Lost);
    ASSERT_EQ(out.size(), kept + (c.Lost > 0 ? 1 : 0)) << c.Pushed << " into " << c.Capacity;
    if (c.Lost > 0) {
      EXPECT_EQ(out[0].Kind, EventKind::EventsLost);
      EXPECT_EQ(out[0].Value, c.Lost);
      EXPECT_EQ(out[0].TimeNs, static_cast<std::int64_t>(100 + c.Lost)) << "at the oldest kept";
    }
    EXPECT_EQ(out.back().TimeNs, static_cast<std::int64_t>(100 + c.Pushed - 1)) << "the newest last";
    // Told once: the next take has only what came since.
    q.Push(Event{EventKind::ExtraClock, 1000});
    out.assign(64, Event{});
    out.resize(q.Take(out.data(), out.size()));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].Kind, EventKind::ExtraClock);
  }
}

// The analysis' own queue: a front end that takes no events for a long while learns how many it
// missed, in the counts and as a warning, and the counts hold every one of them.
TEST(EventQueue, TheAnalysisCountsWhatAFrontEndTookTooLate) {
  analysis::ClockAnalyser a;
  const std::uint8_t start = 0xFA, stop = 0xFC, clock = 0xF8;
  std::int64_t t = 1'000'000'000;
  for (int i = 0; i < 3000; ++i) {  // 6,000 events, none taken: more than the queue holds
    a.Feed(t += 1'000'000, &start, 1);
    a.Feed(t += 1'000'000, &clock, 1);
    a.Feed(t += 1'000'000, &stop, 1);
  }
  EXPECT_EQ(a.Count().Starts, 3000);
  EXPECT_GT(a.EventsLost(), 0);
  std::vector<Event> out(8192);
  out.resize(a.TakeEvents(out.data(), out.size()));
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out[0].Kind, EventKind::EventsLost);
  EXPECT_EQ(out[0].Value, a.EventsLost());
  EXPECT_EQ(a.Count().EventsLost, a.EventsLost());
  EXPECT_EQ(static_cast<std::int64_t>(out.size()) - 1 + a.EventsLost(), 6000);
}

// The line's detector sums each residual beyond its slack: a change is said once the sum passes
// its limit, after the clock before the run that made it; a lone clock far off, or residuals
// within the slack, never make one.
TEST(ChangeDetector, TheLinesSumFindsARunAndNotALoneClock) {
  struct Case {
    const char* Name;
    std::vector<double> Z;  // residuals over their spread, from clock 100 on
    int FoundAt;            // the clock it is found at (-1: never)
    std::int64_t Since;
  };
  const double slack = analysis::ChangeDetector::kLineSlack, limit = analysis::ChangeDetector::kLineLimit;
  const Case cases[] = {
      {"within the slack", std::vector<double>(200, 0.9 * slack), -1, 0},
      {"alternating beyond it", [] { std::vector<double> z; for (int i = 0; i < 200; ++i) z.push_back(i % 2 ? 2.5 : -2.5); return z; }(), -1, 0},
      {"a lone clock far off", {0, 0, 0.9 * limit, 0, 0, 0, 0}, -1, 0},
      {"a run of 3", std::vector<double>(20, 3), 105, 99},  // (3 - 1) a clock: past 12 at the 7th
      {"a run of -5 down", std::vector<double>(20, -5), 102, 99},
  };
  for (const Case& c : cases) {
    analysis::ChangeDetector d;
    d.Reset(99);
    int found = -1;
    std::int64_t since = 0;
    for (std::size_t i = 0; i < c.Z.size() && found < 0; ++i) {
      const auto at = static_cast<std::int64_t>(100 + i);
      if (d.OnLine(c.Z[i], slack, at, since)) found = static_cast<int>(at);
    }
    EXPECT_EQ(found, c.FoundAt) << c.Name;
    if (c.FoundAt >= 0) {
      EXPECT_EQ(since, c.Since) << c.Name;
    }
  }
}

// The spans of 8 against the intervals, over fits of a few dozen clocks (a slow clock's few
// seconds), pooled over many fits: 1 for white phase, whatever the fit's length (spans measured
// about the intervals' own trend pick up 64 times its error: 1.07 at 60 intervals, and a white
// clock of 25 BPM was named a wander), and about 8 for a random walk of the phase.
TEST(TempoFit, TheSpansAgainstTheIntervalsAreOneForWhitePhaseInShortFits) {
  struct Case {
    const char* Name;
    int Clocks;
    double WhiteUs, WalkUs;  // white phase a clock; a walk's step an interval
    double Low, High;        // the pooled ratio's bounds
  };
  const Case cases[] = {
      {"white, 24 clocks (no trend fitted)", 24, 100, 0, 0.97, 1.03},
      {"white, 40 clocks", 40, 100, 0, 0.97, 1.03},
      {"white, 60 clocks", 60, 100, 0, 0.97, 1.03},
      {"white, 200 clocks", 200, 100, 0, 0.97, 1.03},
      {"a walk, 200 clocks", 200, 0, 30, 7.0, 8.2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::mt19937_64 random(7);
    std::normal_distribution<double> gauss;
    double spans = 0, intervals = 0;
    for (int fit = 0; fit < 2000; ++fit) {
      analysis::TempoFit f(256, 600);
      f.Clear(0);
      double walk = 0;
      for (int k = 0; k < c.Clocks; ++k) {
        walk += c.WalkUs * 1e-6 * gauss(random);
        f.Add(k, 0.025 * k + walk + c.WhiteUs * 1e-6 * gauss(random));
      }
      spans += f.Spans() * f.SpanVar();
      intervals += f.Spans() * f.IntervalVarAboutTrend();
    }
    const double ratio = spans / intervals;
    EXPECT_GE(ratio, c.Low);
    EXPECT_LE(ratio, c.High);
  }
}

}  // namespace
