// The faults a stream of clocks shows, the truth the system tests judge the probe's counts by:
// each way zorven-clock's faults show, alone and where one hides another, on an exact clock and
// under jitter; the plan's own counts where its faults are of one kind (none can hide another);
// and, for its faults mixed, the same counts as the sweep's, which finds them another way (from
// the slots of the same plan made without the faults).

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "clock/Plan.h"
#include "support/ObservableFaults.h"
#include "support/Sweep.h"

namespace {

using zorven::test::ObservableFaults;
using zorven::test::ObservedFaults;

constexpr double kPeriodNs = 25e6;  // 100 BPM
constexpr std::int64_t kOriginNs = 7'000'123'456;

// A clock at Position (in periods from the first slot), moved by a jitter of up to Jitter
// periods that is the same for every clock at that position (a duplicate goes at the time of
// the clock it copies).
std::int64_t At(double position, double jitter) {
  return kOriginNs + std::llround((position + jitter * std::sin(7.3 * position + 0.4)) * kPeriodNs);
}

std::vector<std::int64_t> Times(const std::vector<double>& positions, double jitter) {
  std::vector<std::int64_t> t;
  for (const double p : positions) t.push_back(At(p, jitter));
  return t;
}

struct ShowCase {
  const char* Name;
  std::vector<double> Clocks;  // positions, in periods
  // Where each fault shows (positions of the slot or the clock).
  std::vector<double> Missing, Extra, Duplicate, Late;
};

TEST(ObservableFaults, EachFaultShowsAsItsMessagesShowIt) {
  const ShowCase cases[] = {
      {"nothing wrong", {0, 1, 2, 3, 4, 5}, {}, {}, {}, {}},
      {"a clock dropped", {0, 1, 2, 4, 5}, {3}, {}, {}, {}},
      {"two dropped in a row", {0, 1, 4, 5}, {2, 3}, {}, {}, {}},
      {"a clock sent twice", {0, 1, 2, 2, 3, 4}, {}, {}, {2}, {}},
      {"an extra clock half way", {0, 1, 1.5, 2, 3}, {}, {1.5}, {}, {}},
      // Held back one interval and sent with the next; or dropped, and the next sent twice: the
      // same messages.
      {"a clock late with the next", {0, 1, 3, 3, 4}, {}, {}, {}, {3}},
      {"held back two intervals (the next dropped)", {0, 1, 4, 4, 5}, {2}, {}, {}, {4}},
      // Half way from the clock before the dropped one to the one after: at the dropped one's time.
      {"an extra clock over a dropped one", {0, 1, 2, 3, 4}, {}, {}, {}, {}},
      // Half way from the clock before the held one to the one after: where the held one was
      // due, which then looks sent twice with the next.
      {"an extra clock where a held-back one was due", {0, 1, 2, 3, 3, 4}, {}, {}, {3}, {}},
      {"an extra clock before a held-back one", {0, 1, 1.5, 3, 3, 4}, {}, {1.5}, {}, {3}},
      {"an extra clock before a dropped one", {0, 1, 1.5, 3, 4}, {2}, {1.5}, {}, {}},
      {"an extra clock after two dropped", {0, 1, 2.5, 4, 5}, {2, 3}, {2.5}, {}, {}},
      {"a late clock with the next sent twice", {0, 1, 3, 3, 3, 4}, {}, {}, {3}, {3}},
      {"a late clock at the very end", {0, 1, 2, 4, 4}, {}, {}, {}, {4}},
  };
  for (const ShowCase& c : cases) {
    for (const double jitter : {0.0, 0.09}) {
      SCOPED_TRACE(std::string(c.Name) + (jitter > 0 ? ", jittered" : ""));
      const ObservedFaults f = ObservableFaults(Times(c.Clocks, jitter), kPeriodNs);
      const auto where = [&](const std::vector<double>& positions, bool slot) {
        std::vector<std::int64_t> t;
        // A missing clock's slot is where it was due; the grid's phase is the clocks' median
        // offset, a fraction of the jitter.
        for (const double p : positions) t.push_back(slot ? kOriginNs + std::llround(p * kPeriodNs) : At(p, jitter));
        return t;
      };
      EXPECT_EQ(f.Missing, static_cast<std::int64_t>(c.Missing.size()));
      EXPECT_EQ(f.Extra, static_cast<std::int64_t>(c.Extra.size()));
      EXPECT_EQ(f.Duplicate, static_cast<std::int64_t>(c.Duplicate.size()));
      EXPECT_EQ(f.Late, static_cast<std::int64_t>(c.Late.size()));
      EXPECT_EQ(f.ExtraNs, where(c.Extra, false));
      EXPECT_EQ(f.DuplicateNs, where(c.Duplicate, false));
      EXPECT_EQ(f.LateNs, where(c.Late, false));
      ASSERT_EQ(f.MissingNs.size(), c.Missing.size());
      for (std::size_t i = 0; i < c.Missing.size(); ++i) {
        EXPECT_NEAR(static_cast<double>(f.MissingNs[i]), static_cast<double>(where(c.Missing, true)[i]), 0.1 * kPeriodNs) << i;
      }
      EXPECT_EQ(f.Slots, static_cast<std::int64_t>(std::llround(c.Clocks.back() - c.Clocks.front())) + 1);
    }
  }
}

// zorven-clock's plan at 48 kHz with the faults of one kind: each shows as what it is, so the
// counts are the plan's own. The plan is made up to a slot whose clock went out, as a fault in
// the slots after the last clock shows in no message.
TEST(ObservableFaults, FaultsOfOneKindAreThePlansOwnCounts) {
  struct Case {
    const char* Name;
    refclock::Faults F;
  };
  const auto faults = [](double drop, double duplicate, double extra, int burst, double jitterUs) {
    refclock::Faults f;
    f.Drop = drop, f.Duplicate = duplicate, f.Extra = extra, f.Burst = burst, f.JitterUs = jitterUs;
    return f;
  };
  const Case cases[] = {
      {"drop 1 %", faults(0.01, 0, 0, 0, 0)},          {"duplicate 1 %", faults(0, 0.01, 0, 0, 0)},
      {"extra 1 %", faults(0, 0, 0.01, 0, 0)},         {"burst every 37", faults(0, 0, 0, 37, 0)},
      {"drop 3 %, jitter 500 us", faults(0.03, 0, 0, 0, 500)}, {"extra 3 %, jitter 500 us", faults(0, 0, 0.03, 0, 500)},
      {"duplicate 3 %, jitter 500 us", faults(0, 0.03, 0, 0, 500)}, {"burst every 11, jitter 500 us", faults(0, 0, 0, 11, 500)},
  };
  constexpr double kRate = 48000, kBpm = 97.3;
  const double periodFrames = kRate * 60 / (24 * kBpm);
  for (const Case& c : cases) {
    for (std::uint64_t seed = 1; seed <= 5; ++seed) {
      SCOPED_TRACE(std::string(c.Name) + ", seed " + std::to_string(seed));
      refclock::Faults f = c.F;
      f.Seed = seed;
      refclock::Plan plan(kRate, 0, kBpm, true, f);
      std::vector<refclock::Message> made;
      plan.MakeUntil(static_cast<std::int64_t>(120 * kRate), made);
      // On, a slot at a time, to one whose clock went out (a held-back one went with it).
      for (std::int64_t until = static_cast<std::int64_t>(120 * kRate);;) {
        const std::size_t before = made.size();
        const std::uint64_t dropped = plan.Counts().Dropped;
        until += static_cast<std::int64_t>(std::ceil(periodFrames));
        plan.MakeUntil(until, made);
        bool clock = false;
        for (std::size_t i = before; i < made.size(); ++i) clock = clock || made[i].Bytes[0] == 0xF8;
        if (clock && plan.Counts().Dropped == dropped && made.back().Bytes[0] == 0xF8) break;
      }
      std::vector<std::int64_t> clocks;
      for (const refclock::Message& m : made) {
        if (m.Bytes[0] == 0xF8) clocks.push_back(std::llround(static_cast<double>(m.At) * 1e9 / kRate));
      }
      const ObservedFaults o = ObservableFaults(clocks, periodFrames * 1e9 / kRate);
      const refclock::Made& m = plan.Counts();
      EXPECT_GT(m.Dropped + m.Duplicated + m.Extra + m.Bursts, 20u);
      EXPECT_EQ(o.Missing, static_cast<std::int64_t>(m.Dropped));
      EXPECT_EQ(o.Duplicate, static_cast<std::int64_t>(m.Duplicated));
      EXPECT_EQ(o.Extra, static_cast<std::int64_t>(m.Extra));
      EXPECT_EQ(o.Late, static_cast<std::int64_t>(m.Bursts));
      EXPECT_EQ(o.Slots, static_cast<std::int64_t>(m.Slots));
    }
  }
}

// zorven-clock's faults mixed, with a white phase up to 200 us, at 20-400 BPM for 10 s to 10
// min (the sweep's mix family): the same counts as the sweep finds from the slots of the same
// plan made without the faults. A first clock dropped after the Start is counted by neither: no
// analysis can, as nothing says a clock was due at the Start (seen in mix case 50 of seed 17).
TEST(ObservableFaults, MixedFaultsAreCountedAsTheSweepCountsThem) {
  namespace sweep = zorven::test::sweep;
  std::int64_t made = 0, droppedFirst = 0;
  for (int index = 0; index < 60; ++index) {
    const sweep::Case c = sweep::Draw(sweep::Family::Mix, 17, index);
    SCOPED_TRACE(c.Command());
    const sweep::Stream s = sweep::Make(c);
    const double period = 60e9 / (24 * c.Bpm);
    std::vector<std::int64_t> clocks;
    std::int64_t startNs = -1;
    for (const auto& m : s.Messages) {
      if (m.Status == 0xF8) clocks.push_back(m.TimeNs);
      if (m.Status == 0xFA && startNs < 0) startNs = m.TimeNs;
    }
    ASSERT_GE(startNs, 0);
    ASSERT_FALSE(clocks.empty());
    const std::int64_t beforeFirst = std::llround(static_cast<double>(clocks.front() - startNs) / period);
    droppedFirst += beforeFirst;
    const ObservedFaults o = ObservableFaults(clocks, period);
    EXPECT_EQ(o.Missing, s.Missing);
    EXPECT_EQ(o.Extra, s.Extra);
    EXPECT_EQ(o.Duplicate, s.Duplicate);
    EXPECT_EQ(o.Late, s.Late);
    made += s.Missing + s.Extra + s.Duplicate + s.Late;
  }
  std::printf("60 mixed cases, %lld faults as they show, %lld first clocks dropped after the Start\n", static_cast<long long>(made),
              static_cast<long long>(droppedFirst));
  EXPECT_GT(made, 1000);
}

}  // namespace
