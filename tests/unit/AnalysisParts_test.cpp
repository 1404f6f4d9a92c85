// The analysis' smaller parts on their own: the event queue and the change detectors' sums.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "analysis/ChangeDetector.h"
#include "analysis/ClockAnalyser.h"
#include "analysis/EventQueue.h"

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

}  // namespace
