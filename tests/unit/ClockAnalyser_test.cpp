// The clock analysis on seeded synthetic streams: the tempo and its settling, the jitter
// figures, the change detector, anomalies, the transport, and the detector's read-out. The goals
// are checked over many seeds; each case prints the worst it saw.

#include "analysis/ClockAnalyser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "support/AllocationCounter.h"

namespace {

using analysis::ClockAnalyser;
using analysis::Event;
using analysis::EventKind;

constexpr std::int64_t kMs = 1'000'000;
constexpr std::int64_t kS = 1'000'000'000;

double PeriodNs(double bpm) { return 2.5e9 / bpm; }

// How each clock's time strays from its ideal place.
struct Noise {
  enum Kind { None, Ours, Gaussian, Uniform, Quantized } What = None;
  double Us = 0;  // s.d. (Gaussian), half width (Uniform), period (Quantized)
};

// Clock times of a source whose tempo at time t (s) is Bpm(t), with noise. The ideal times are
// integrated from the tempo; noisy ones are kept in order, as a transport delivers them.
std::vector<std::int64_t> Clocks(const std::function<double(double)>& bpm, double seconds, Noise noise, unsigned seed,
                                 std::int64_t startNs = 10 * kS) {
  std::mt19937_64 random(seed);
  std::normal_distribution<double> gauss(0, 1);
  std::uniform_real_distribution<double> uniform(-1, 1);
  std::vector<std::int64_t> out;
  double ideal = 0;  // ns since start
  const double phase = std::uniform_real_distribution<double>(0, 1)(random);
  while (ideal < seconds * 1e9) {
    double t = ideal + phase * 1000;
    switch (noise.What) {
      case Noise::None: break;
      case Noise::Ours:
        // Our JACK timestamps: each on its sample at 48 kHz, and a couple of us of the server's
        // own cycle-time estimate.
        t = std::round(t / (1e9 / 48000)) * (1e9 / 48000) + gauss(random) * 2000;
        break;
      case Noise::Gaussian: t += gauss(random) * noise.Us * 1000; break;
      case Noise::Uniform: t += uniform(random) * noise.Us * 1000; break;
      case Noise::Quantized: t = std::ceil(t / (noise.Us * 1000)) * noise.Us * 1000; break;
    }
    out.push_back(startNs + static_cast<std::int64_t>(std::llround(t)));
    ideal += PeriodNs(bpm(ideal / 1e9));
  }
  std::sort(out.begin(), out.end());
  return out;
}

auto Steady(double bpm) {
  return [bpm](double) { return bpm; };
}

void Clock(ClockAnalyser& a, std::int64_t t) {
  const std::uint8_t clock = 0xF8;
  a.Feed(t, &clock, 1);
}

void Send(ClockAnalyser& a, std::int64_t t, std::vector<std::uint8_t> bytes) { a.Feed(t, bytes.data(), bytes.size()); }

std::vector<Event> Events(ClockAnalyser& a) {
  std::vector<Event> all(8192);
  all.resize(a.TakeEvents(all.data(), all.size()));
  return all;
}

std::vector<Event> EventsOf(const std::vector<Event>& all, EventKind kind) {
  std::vector<Event> some;
  for (const Event& e : all) {
    if (e.Kind == kind) some.push_back(e);
  }
  return some;
}

// From `from` s after the first clock on, every reading stays within Tolerance BPM of the true
// tempo; the worst error seen.
double WorstError(const std::vector<std::int64_t>& clocks, double trueBpm, double from, ClockAnalyser& a) {
  double worst = 0;
  for (std::int64_t t : clocks) {
    Clock(a, t);
    if (t - clocks.front() >= static_cast<std::int64_t>(from * 1e9)) worst = std::max(worst, std::abs(a.CurrentTempo().Bpm - trueBpm));
  }
  return worst;
}

struct Goal {
  const char* Name;
  Noise With;
  std::vector<double> Tempos;
  double After;      // s after the first clock
  double Tolerance;  // BPM
  double Seconds;    // how long the stream runs
};

class TempoGoals : public ::testing::TestWithParam<Goal> {};

TEST_P(TempoGoals, AreMetOverEverySeed) {
  const Goal& g = GetParam();
  for (double bpm : g.Tempos) {
    double worst = 0, worstStderr = 0;
    int restarts = 0;
    for (unsigned seed = 1; seed <= 20; ++seed) {
      ClockAnalyser a;
      const auto clocks = Clocks(Steady(bpm), g.Seconds, g.With, seed);
      worst = std::max(worst, WorstError(clocks, bpm, g.After, a));
      worstStderr = std::max(worstStderr, a.CurrentTempo().StderrBpm);
      restarts += static_cast<int>(a.Count().TempoChanges);
      EXPECT_EQ(a.CurrentTempo().State, analysis::FitState::Locked);
    }
    std::printf("%s at %.1f BPM: worst error %.4f BPM from %.0f s on (goal %.2f), standard error up to %.4f, %d restarts\n",
                g.Name, bpm, worst, g.After, g.Tolerance, worstStderr, restarts);
    EXPECT_LE(worst, g.Tolerance) << g.Name << " at " << bpm << " BPM";
    EXPECT_EQ(restarts, 0) << "jitter alone restarted the fit";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Streams, TempoGoals,
    ::testing::Values(Goal{"OurTimestamps", {Noise::Ours}, {20, 47.3, 120, 133.7, 300}, 1, 0.01, 20},
                      Goal{"Gaussian1ms", {Noise::Gaussian, 1000}, {30, 60, 120, 200, 300}, 4, 0.05, 30},
                      Goal{"Gaussian2ms", {Noise::Gaussian, 2000}, {30, 90, 120, 200}, 4, 0.1, 30},
                      Goal{"Uniform3ms", {Noise::Uniform, 3000}, {30, 120, 200}, 4, 0.1, 30},
                      Goal{"QuantizedToAJackPeriod", {Noise::Quantized, 16000.0 / 3}, {60, 116, 118, 120, 133.7, 200}, 4, 0.1, 30}),
    [](const auto& info) { return std::string(info.param.Name); });

// A poor USB interface for ten minutes: the change detector never restarts the fit.
TEST(ClockAnalysis, TwoMillisecondsOfJitterNeverRestartTheFitInTenMinutes) {
  for (double bpm : {30.0, 120.0, 200.0}) {
    for (unsigned seed = 1; seed <= 3; ++seed) {
      ClockAnalyser a;
      const auto clocks = Clocks(Steady(bpm), 600, {Noise::Gaussian, 2000}, 100 + seed);
      const double worst = WorstError(clocks, bpm, 4, a);
      EXPECT_EQ(a.Count().TempoChanges, 0) << bpm << " BPM, seed " << seed;
      EXPECT_EQ(a.Count().Missing + a.Count().Extra, 0) << "jitter taken for missing or extra clocks";
      EXPECT_LE(worst, 0.1);
    }
  }
}

struct Step {
  const char* Name;
  Noise With;
};

class TempoStep : public ::testing::TestWithParam<Step> {};

// 120 -> 140 BPM at 10 s: within 0.5 BPM one beat after the step, 0.1 BPM 2.5 s after it.
TEST_P(TempoStep, SettlesWithinABeatAndIsExactAfterTwoAndAHalfSeconds) {
  double worstBeat = 0, worstLater = 0;
  for (unsigned seed = 1; seed <= 20; ++seed) {
    ClockAnalyser a;
    const auto clocks = Clocks([](double t) { return t < 10 ? 120.0 : 140.0; }, 20, GetParam().With, seed, 0);
    const std::int64_t step = 10 * kS;
    for (std::int64_t t : clocks) {
      Clock(a, t);
      const double error = std::abs(a.CurrentTempo().Bpm - (t < step ? 120.0 : 140.0));
      if (t < step - kS && t > 2 * kS) {
        ASSERT_LE(error, 0.1) << "before the step";
      }
      if (t >= step + static_cast<std::int64_t>(60.0 / 140 * 1e9)) worstBeat = std::max(worstBeat, error);
      if (t >= step + 2500 * kMs) worstLater = std::max(worstLater, error);
    }
    EXPECT_GE(a.Count().TempoChanges, 1);
    EXPECT_EQ(a.Count().Missing + a.Count().Extra + a.Count().Lost, 0);
    // The change is told with the tempo before it, not one that the new clocks already bent.
    const auto changes = EventsOf(Events(a), EventKind::TempoChange);
    ASSERT_FALSE(changes.empty());
    EXPECT_NEAR(changes.front().PreviousBpm, 120, 0.02) << "seed " << seed;
    // Begun at the first clock of the new tempo: the first that the source's tempo at or after the
    // step spaced (the clock at 10 s may fall either side of it by rounding); found at the clock
    // that showed it, within a beat; told once the new tempo held for 2 s (a ramp's next stretch
    // would have come by then) and a look a second later found it still (a slow ramp goes on
    // between its stretches), never later than that and a beat.
    const analysis::Event& e = changes.front();
    EXPECT_GE(e.BeganNs, step) << "seed " << seed;
    EXPECT_LE(e.BeganNs, step + static_cast<std::int64_t>(PeriodNs(120) + PeriodNs(140)) + kMs) << "seed " << seed;
    EXPECT_GE(e.FoundNs, e.BeganNs) << "found before it began";
    EXPECT_LE(e.FoundNs, e.BeganNs + static_cast<std::int64_t>(24 * PeriodNs(140))) << "seed " << seed;
    EXPECT_GE(e.TimeNs, e.FoundNs + 2 * kS) << "told before the new tempo held";
    EXPECT_LE(e.TimeNs, e.FoundNs + 3 * kS + static_cast<std::int64_t>(25 * PeriodNs(140))) << "seed " << seed;
  }
  std::printf("step 120 -> 140 (%s): worst %.4f BPM from one beat after, %.4f from 2.5 s after\n", GetParam().Name,
              worstBeat, worstLater);
  EXPECT_LE(worstBeat, 0.5);
  EXPECT_LE(worstLater, 0.1);
}

INSTANTIATE_TEST_SUITE_P(Streams, TempoStep,
                         ::testing::Values(Step{"OurTimestamps", {Noise::Ours}}, Step{"Gaussian100us", {Noise::Gaussian, 100}}),
                         [](const auto& info) { return std::string(info.param.Name); });

// A step too small to throw clocks off the gate (120 -> 120.5 BPM: 87 us a clock) is found by
// the change detector; the tempo it reports as the one before is still the old one.
TEST(ClockAnalysis, ASmallStepIsFoundByTheChangeDetectorAndToldWithTheOldTempo) {
  for (unsigned seed = 1; seed <= 20; ++seed) {
    ClockAnalyser a;
    for (std::int64_t t : Clocks([](double t) { return t < 10 ? 120.0 : 120.5; }, 20, {Noise::Gaussian, 100}, seed, 0)) {
      Clock(a, t);
    }
    const auto changes = EventsOf(Events(a), EventKind::TempoChange);
    ASSERT_EQ(changes.size(), 1u) << "seed " << seed;
    EXPECT_NEAR(changes[0].PreviousBpm, 120, 0.0015) << "seed " << seed;
    EXPECT_NEAR(a.CurrentTempo().Bpm, 120.5, 0.01) << "seed " << seed;
  }
}

TEST(ClockAnalysis, ARampIsFollowed) {
  // 120 -> 140 BPM over 10 s (2 BPM a second) and steady after: the fit restarts as the
  // residuals stray and follows about 0.7 s behind, 1.5 BPM at most; the detector's window
  // would be 1.25 s behind.
  double worst = 0;
  for (unsigned seed = 1; seed <= 10; ++seed) {
    ClockAnalyser a;
    const auto bpm = [](double t) { return t < 5 ? 120.0 : t < 15 ? 120.0 + 2.0 * (t - 5) : 140.0; };
    const auto clocks = Clocks(bpm, 25, {Noise::Ours}, seed, 0);
    for (std::int64_t t : clocks) {
      Clock(a, t);
      if (t > 2 * kS) worst = std::max(worst, std::abs(a.CurrentTempo().Bpm - bpm(static_cast<double>(t) / 1e9)));
    }
    EXPECT_NEAR(a.CurrentTempo().Bpm, 140, 0.01);
    // Told as one ramp, once the tempo held again: from, to, how long, along a straight line.
    const auto all = Events(a);
    EXPECT_TRUE(EventsOf(all, EventKind::TempoChange).empty()) << "seed " << seed << ": a stretch of the ramp told as a step";
    const auto ramps = EventsOf(all, EventKind::Ramp);
    ASSERT_EQ(ramps.size(), 1u) << "seed " << seed;
    EXPECT_NEAR(ramps[0].PreviousBpm, 120, 0.5) << "seed " << seed;
    EXPECT_NEAR(ramps[0].Bpm, 140, 0.05) << "seed " << seed;
    EXPECT_NEAR(static_cast<double>(ramps[0].BeganNs) / 1e9, 5, 1) << "seed " << seed;
    EXPECT_NEAR(static_cast<double>(ramps[0].Value) / 1e9, 10, 1.5) << "seed " << seed << ": how long";
    EXPECT_TRUE(ramps[0].Linear) << "seed " << seed;
  }
  std::printf("ramp 120 -> 140 over 10 s: worst %.3f BPM\n", worst);
  EXPECT_LE(worst, 1.5);
}

struct JitterCase {
  const char* Name;
  Noise With;
  double ModelSdUs;  // the intervals' s.d. the noise gives on average
};

class JitterFigures : public ::testing::TestWithParam<JitterCase> {};

// After 1,000 clocks the figures are those of the intervals that came (the truth of that
// stream, as a monitor would compute it), within 5 %; and over 20 seeds they scatter about the
// noise's own value as much as 1,000 intervals let them.
TEST_P(JitterFigures, AreTheIntervalsOwnAfterAThousandClocks) {
  double worst = 0, worstModel = 0;
  for (unsigned seed = 1; seed <= 20; ++seed) {
    ClockAnalyser a;
    auto clocks = Clocks(Steady(120), 30, GetParam().With, seed);
    clocks.resize(1001);
    std::vector<double> intervals;
    for (std::size_t i = 1; i < clocks.size(); ++i) intervals.push_back(static_cast<double>(clocks[i] - clocks[i - 1]) / 1000);
    double mean = 0, sq = 0;
    for (double d : intervals) mean += d;
    mean /= static_cast<double>(intervals.size());
    for (double d : intervals) sq += (d - mean) * (d - mean);
    const double sd = std::sqrt(sq / static_cast<double>(intervals.size() - 1));
    std::sort(intervals.begin(), intervals.end());
    for (std::int64_t t : clocks) Clock(a, t);
    const analysis::Jitter j = a.Total();
    ASSERT_EQ(j.Intervals, 1000);
    EXPECT_NEAR(j.MeanUs, mean, 1e-6);
    EXPECT_NEAR(j.MinUs, intervals.front(), 1e-6);
    EXPECT_NEAR(j.MaxUs, intervals.back(), 1e-6);
    EXPECT_NEAR(j.P99Us, intervals[989], 1.0) << "the 99th percentile, to the us";
    EXPECT_NEAR(j.RsdPercent, 100 * j.SdUs / j.MeanUs, 1e-9);
    worst = std::max(worst, std::abs(j.SdUs / sd - 1));
    worstModel = std::max(worstModel, std::abs(j.SdUs / GetParam().ModelSdUs - 1));
  }
  std::printf("interval s.d. (%s): worst %.3f %% off the intervals' own, %.1f %% off the noise's %.1f us\n",
              GetParam().Name, 100 * worst, 100 * worstModel, GetParam().ModelSdUs);
  EXPECT_LE(worst, 0.05);
  EXPECT_LE(worstModel, 0.12) << "more than 1,000 intervals scatter";
}

INSTANTIATE_TEST_SUITE_P(Streams, JitterFigures,
                         ::testing::Values(JitterCase{"Gaussian1ms", {Noise::Gaussian, 1000}, 1000 * std::sqrt(2.0)},
                                           JitterCase{"Uniform2ms", {Noise::Uniform, 2000}, 2000 * std::sqrt(2.0 / 3)}),
                         [](const auto& info) { return std::string(info.param.Name); });

// A perfect clock: no jitter, its exact tempo. Where its one interval is a whole number of a cell a
// sender is likely to floor its clocks to (20 ms: 15 cells of 64 frames at 48 kHz), the times may
// sit on that grid with no cell gained yet over the M intervals that came, and the tempo is known
// to 1.5 cells over them; where no likely cell divides it, to what its times are given in.
TEST(ClockAnalysis, APerfectClockShowsNoJitterAndTheExactTempo) {
  struct Case {
    const char* Name;
    std::int64_t IntervalNs;
    double MostStderrBpm;
  };
  const double cell = 64e9 / 48000, bpm20 = 2.5e9 / 20e6;
  const Case cases[] = {
      {"20 ms: 15 cells of 64 frames at 48 kHz", 20'000'000, bpm20 * 1.5 * cell / 480 / 20e6},
      {"20.0137 ms: a whole number of no likely cell", 20'013'700, 1e-4},
  };
  for (const Case& c : cases) {
    ClockAnalyser a;
    for (std::int64_t k = 0; k <= 480; ++k) Clock(a, 5 * kS + k * c.IntervalNs);
    const analysis::Tempo t = a.CurrentTempo();
    const double bpm = 2.5e9 / static_cast<double>(c.IntervalNs);
    EXPECT_NEAR(t.Bpm, bpm, 1e-6) << c.Name;
    EXPECT_LE(t.StderrBpm, c.MostStderrBpm * 1.0001) << c.Name;
    EXPECT_GT(t.StderrBpm, 0) << c.Name << ": no tempo is known to nothing";
    EXPECT_EQ(t.State, analysis::FitState::Locked) << c.Name;
    const analysis::Jitter j = a.Total();
    EXPECT_NEAR(j.SdUs, 0, 1e-3) << c.Name;
    EXPECT_NEAR(j.PhaseRmsUs, 0, 1e-3) << c.Name;
    EXPECT_NEAR(j.P99Us, static_cast<double>(c.IntervalNs) / 1e3, 1e-3) << c.Name;
  }
}

// A clock that no longer runs is never locked: lost from the loss until a clock comes again,
// stopped from a Stop until the next clock. Its last tempo stays readable.
TEST(ClockAnalysis, ADeadClockIsLostOrStoppedNeverLocked) {
  struct Case {
    const char* Name;
    bool Stop;        // a Stop after the clocks
    double SilenceS;  // then no clock for so long
    bool Again;       // then clocks again
    analysis::FitState State;
  };
  const Case cases[] = {
      {"StillRunning", false, 0.05, false, analysis::FitState::Locked},
      {"Silent", false, 0.5, false, analysis::FitState::Lost},
      {"SilentThenAgain", false, 0.5, true, analysis::FitState::Locked},
      {"Stopped", true, 0.5, false, analysis::FitState::Stopped},
      {"StoppedLongSilent", true, 5.0, false, analysis::FitState::Stopped},
      {"StoppedButClockingOn", true, 0.0, true, analysis::FitState::Locked},
  };
  for (const Case& c : cases) {
    ClockAnalyser a;
    const auto clocks = Clocks(Steady(120), 3, {Noise::Gaussian, 20}, 11);
    for (std::int64_t t : clocks) Clock(a, t);
    std::int64_t now = clocks.back();
    if (c.Stop) Send(a, now + kMs, {0xFC});
    const auto silentUntil = now + static_cast<std::int64_t>(c.SilenceS * 1e9);
    for (; now < silentUntil; now += 10 * kMs) a.Poll(now);
    if (c.Again) {
      for (std::int64_t t : Clocks(Steady(120), 3, {Noise::Gaussian, 20}, 12, now + 20 * kMs)) Clock(a, t);
    }
    const analysis::Tempo t = a.CurrentTempo();
    EXPECT_EQ(analysis::FitStateName(t.State), std::string(analysis::FitStateName(c.State))) << c.Name;
    EXPECT_NEAR(t.Bpm, 120, 0.05) << c.Name << ": the last tempo stays readable";
  }
}

// The session's p99 is counted in 1 us bins: to the us, and never past the longest interval or
// below the shortest (a clock whose intervals all fall in one bin, just below its middle).
TEST(ClockAnalysis, TheSessionsP99StaysWithinItsIntervals) {
  for (const double intervalUs : {20833.4, 20833.6, 18726.9}) {
    ClockAnalyser a;
    for (int i = 0; i < 500; ++i) Clock(a, 10 * kS + static_cast<std::int64_t>(std::llround(i * intervalUs * 1000)));
    const analysis::Jitter j = a.Total();
    EXPECT_LE(j.P99Us, j.MaxUs) << intervalUs;
    EXPECT_GE(j.P99Us, j.MinUs) << intervalUs;
    EXPECT_NEAR(j.P99Us, intervalUs, 1.0) << intervalUs;
  }
}

TEST(ClockAnalysis, TheFitsStatesAndItsReportedUncertainty) {
  ClockAnalyser a;
  EXPECT_EQ(a.CurrentTempo().State, analysis::FitState::Waiting);
  const auto clocks = Clocks(Steady(120), 20, {Noise::Gaussian, 100}, 7);
  Clock(a, clocks[0]);
  EXPECT_EQ(a.CurrentTempo().State, analysis::FitState::Waiting) << "fewer than 2 clocks";
  Clock(a, clocks[1]);
  EXPECT_EQ(a.CurrentTempo().State, analysis::FitState::Locking);
  for (std::size_t i = 2; i < 23; ++i) Clock(a, clocks[i]);
  EXPECT_EQ(a.CurrentTempo().State, analysis::FitState::Locking) << "less than a beat";
  // Locked from a beat of clocks on once the tempo is known to 0.1 %: with 100 us of jitter,
  // once the intervals have told white phase from a wander (64 spans of 8 clocks), at which
  // the uncertainty is the line's, within 2 s at 120 BPM.
  std::size_t lockedFrom = 0;
  for (std::size_t i = 23; i < clocks.size(); ++i) {
    Clock(a, clocks[i]);
    const analysis::Tempo t = a.CurrentTempo();
    EXPECT_EQ(t.State == analysis::FitState::Locked, t.StderrBpm <= 0.001 * t.Bpm) << "clock " << i;
    if (lockedFrom == 0 && t.State == analysis::FitState::Locked) lockedFrom = i;
  }
  EXPECT_GT(lockedFrom, 0u);
  EXPECT_LE(lockedFrom, 96u) << "locked later than 2 s";
  // A beat of clocks with 1 ms of jitter says the tempo to 0.14 %: locked only once it is known
  // to 0.1 %, and from then on.
  {
    ClockAnalyser c;
    const auto jittered = Clocks(Steady(120), 20, {Noise::Gaussian, 1000}, 7);
    std::size_t lockedAt = 0;
    for (std::size_t i = 0; i < jittered.size(); ++i) {
      Clock(c, jittered[i]);
      const analysis::Tempo t = c.CurrentTempo();
      EXPECT_EQ(t.State == analysis::FitState::Locked, i >= 23 && t.StderrBpm <= 0.001 * t.Bpm) << "clock " << i;
      if (lockedAt == 0 && t.State == analysis::FitState::Locked) lockedAt = i;
    }
    EXPECT_GT(lockedAt, 23u);
  }
  // The standard error is the fit's own: over many seeds the error stays within about 3 of it.
  int within = 0;
  for (unsigned seed = 1; seed <= 200; ++seed) {
    ClockAnalyser b;
    for (std::int64_t t : Clocks(Steady(120), 3, {Noise::Gaussian, 1000}, seed)) Clock(b, t);
    within += std::abs(b.CurrentTempo().Bpm - 120) <= 3 * b.CurrentTempo().StderrBpm;
  }
  EXPECT_GE(within, 190) << "the reported uncertainty is too small";
}

TEST(ClockAnalysis, AClockLostIsReportedAfterFourIntervalsAndResumedAtTheFirstNewOne) {
  // 120 BPM: four intervals are 83 ms, less than the 100 ms floor; 30 BPM: 333 ms.
  for (double bpm : {120.0, 30.0}) {
    ClockAnalyser a;
    const auto clocks = Clocks(Steady(bpm), 10, {Noise::Ours}, 3);
    for (std::int64_t t : clocks) Clock(a, t);
    const std::int64_t last = clocks.back();
    const std::int64_t due = last + std::max<std::int64_t>(100 * kMs, static_cast<std::int64_t>(4 * PeriodNs(bpm)));
    ASSERT_TRUE(EventsOf(Events(a), EventKind::ClockLost).empty());
    a.Poll(due - kMs);
    EXPECT_TRUE(EventsOf(Events(a), EventKind::ClockLost).empty()) << "not yet";
    a.Poll(due + kMs);
    auto lost = EventsOf(Events(a), EventKind::ClockLost);
    ASSERT_EQ(lost.size(), 1u) << bpm;
    EXPECT_EQ(lost[0].TimeNs, due + kMs) << "dated when noticed";
    EXPECT_EQ(lost[0].Value, due + kMs - last) << "the time since the last clock then";
    a.Poll(due + 5 * kS);
    EXPECT_TRUE(EventsOf(Events(a), EventKind::ClockLost).empty()) << "once";
    // Back after 6 s, at another tempo: resumed at its first clock, and that tempo is read.
    const auto again = Clocks(Steady(bpm * 1.5), 3, {Noise::Ours}, 4, last + 6 * kS);
    Clock(a, again[0]);
    const auto resumed = EventsOf(Events(a), EventKind::ClockResumed);
    ASSERT_EQ(resumed.size(), 1u);
    EXPECT_EQ(resumed[0].TimeNs, again[0]);
    EXPECT_EQ(resumed[0].Value, again[0] - last);
    for (std::size_t i = 1; i < again.size(); ++i) Clock(a, again[i]);
    EXPECT_NEAR(a.CurrentTempo().Bpm, bpm * 1.5, 0.01);
    EXPECT_EQ(a.Count().Lost, 1);
    EXPECT_EQ(a.Count().Resumed, 1);
    EXPECT_EQ(a.Total().Intervals, static_cast<std::int64_t>(clocks.size() + again.size() - 2)) << "the gap is no interval";
  }
}

TEST(ClockAnalysis, AClockThatStopsAfterAStopIsNotLost) {
  ClockAnalyser a;
  const auto clocks = Clocks(Steady(120), 4, {Noise::Ours}, 5);
  Send(a, clocks.front() - kMs, {0xFA});
  for (std::int64_t t : clocks) Clock(a, t);
  Send(a, clocks.back() + 5 * kMs, {0xFC});
  a.Poll(clocks.back() + 5 * kS);
  Send(a, clocks.back() + 6 * kS, {0xFA});
  Clock(a, clocks.back() + 6 * kS + kMs);
  const auto events = Events(a);
  EXPECT_TRUE(EventsOf(events, EventKind::ClockLost).empty());
  EXPECT_TRUE(EventsOf(events, EventKind::ClockResumed).empty());
  EXPECT_EQ(EventsOf(events, EventKind::Start).size(), 2u);
}

// A clock left out of a steady stream, one put in half way, one late: counted and named, and
// none of them moves the tempo or restarts the fit.
struct Glitch {
  const char* Name;
  std::function<void(std::vector<std::int64_t>&)> Apply;
  std::int64_t Missing, Extra, Outliers;
};

class Glitches : public ::testing::TestWithParam<Glitch> {};

TEST_P(Glitches, AreCountedAndLeaveTheTempoAlone) {
  for (Noise noise : {Noise{Noise::Ours}, Noise{Noise::Gaussian, 200}}) {
    ClockAnalyser a;
    auto clocks = Clocks(Steady(120), 20, noise, 9);
    GetParam().Apply(clocks);
    double worst = 0;
    for (std::int64_t t : clocks) {
      Clock(a, t);
      if (t - clocks.front() > 2 * kS) worst = std::max(worst, std::abs(a.CurrentTempo().Bpm - 120));
    }
    const auto events = Events(a);
    EXPECT_EQ(a.Count().Missing, GetParam().Missing);
    EXPECT_EQ(a.Count().Extra, GetParam().Extra);
    EXPECT_EQ(a.Count().Outliers, GetParam().Outliers);
    EXPECT_EQ(static_cast<std::int64_t>(EventsOf(events, EventKind::MissingClock).size()), GetParam().Missing);
    EXPECT_EQ(static_cast<std::int64_t>(EventsOf(events, EventKind::ExtraClock).size()), GetParam().Extra);
    // Each carries its gap: about two intervals for a missing clock, about a half for an extra one,
    // dated at the extra clock itself.
    for (const Event& e : EventsOf(events, EventKind::MissingClock)) EXPECT_NEAR(static_cast<double>(e.Value), 2 * PeriodNs(120), 2 * kMs);
    for (const Event& e : EventsOf(events, EventKind::ExtraClock)) {
      EXPECT_NEAR(static_cast<double>(e.Value), PeriodNs(120) / 2, 2 * kMs);
      EXPECT_NE(std::find(clocks.begin(), clocks.end(), e.TimeNs), clocks.end());
    }
    EXPECT_EQ(a.Count().TempoChanges, 0);
    EXPECT_LE(worst, 0.01) << "one clock moved the tempo";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Streams, Glitches,
    ::testing::Values(
        Glitch{"AMissingClock", [](std::vector<std::int64_t>& c) { c.erase(c.begin() + 500); }, 1, 0, 0},
        Glitch{"TwoMissingApart", [](std::vector<std::int64_t>& c) { c.erase(c.begin() + 700), c.erase(c.begin() + 300); }, 2, 0, 0},
        Glitch{"AnExtraClock", [](std::vector<std::int64_t>& c) { c.insert(c.begin() + 501, (c[500] + c[501]) / 2); }, 0, 1, 0},
        Glitch{"ALateClock", [](std::vector<std::int64_t>& c) { c[500] += 6 * kMs; }, 0, 0, 1},
        Glitch{"AnEarlyClock", [](std::vector<std::int64_t>& c) { c[500] -= 4 * kMs; }, 0, 0, 1}),
    [](const auto& info) { return std::string(info.param.Name); });

// A white jitter of 7 % of the period (1.5 ms at 120 BPM) puts one clock in a few million more
// than the gate early, near half way to the one before: such a clock, with the next one on time,
// is the clock's own, early; no extra clock and no missing one (each was told: an extra clock,
// then the next after a missing one).
TEST(ClockAnalysis, AClockEarlyByItsOwnJitterIsNoExtraAndNoneIsMissing) {
  for (unsigned seed = 1; seed <= 40; ++seed) {
    ClockAnalyser a;
    auto clocks = Clocks(Steady(120), 30, Noise{Noise::Gaussian, 1500}, seed);
    // (The same draw without the jitter: each clock's own place.)
    const auto places = Clocks(Steady(120), 30, Noise{}, seed);
    ASSERT_EQ(clocks.size(), places.size());
    // One clock of the second half 5.3 s.d. early (7.9 ms), past the gate of 5.
    const std::size_t i = clocks.size() / 2 + seed;
    clocks[i] = places[i] - 7'900'000;
    std::sort(clocks.begin(), clocks.end());
    for (std::int64_t t : clocks) Clock(a, t);
    EXPECT_EQ(a.Count().Extra, 0) << "seed " << seed;
    EXPECT_EQ(a.Count().Missing, 0) << "seed " << seed;
    EXPECT_EQ(a.Count().TempoChanges, 0) << "seed " << seed;
  }
  // Where the jitter is small, a clock half way with the next one missing is both.
  ClockAnalyser a;
  auto clocks = Clocks(Steady(120), 30, Noise{Noise::Gaussian, 200}, 1);
  clocks.insert(clocks.begin() + 701, (clocks[700] + clocks[701]) / 2);
  clocks.erase(clocks.begin() + 702);
  for (std::int64_t t : clocks) Clock(a, t);
  EXPECT_EQ(a.Count().Extra, 1);
  EXPECT_EQ(a.Count().Missing, 1);
}

// Clocks lost at random from an exact clock are each a clock missing, and the clock's noise
// stays white: lost ones that happen to come at one spacing a few times are no grid of its period
// (at 1.5 %, 136 of 144 counted, the noise named a grid of 11,325 us four times in two minutes),
// nor four among eight clocks a tempo half as fast (157.9 BPM, seed 10: the fit started again,
// and the eight clocks' check after it told two of them missing again).
TEST(ClockAnalysis, ClocksLostAtRandomFromAnExactClockAreEachMissingAndNoGrid) {
  for (unsigned seed = 1; seed <= 12; ++seed) {
    std::mt19937_64 random(seed);
    const double bpm = std::exp(std::uniform_real_distribution<double>(std::log(60.0), std::log(300.0))(random));
    std::bernoulli_distribution lost(std::uniform_real_distribution<double>(0.01, 0.02)(random));
    const auto all = Clocks(Steady(bpm), 120, Noise{}, seed);
    ClockAnalyser a;
    std::int64_t made = 0, gridded = 0;
    for (std::size_t i = 0; i < all.size(); ++i) {
      // (Not the first clocks: before a clock comes, no gap shows one lost.)
      if (i > 8 && i + 1 < all.size() && lost(random)) {
        ++made;
        continue;
      }
      Clock(a, all[i]);
      gridded += a.CurrentTempo().Noise == analysis::NoiseModel::Grid;
    }
    // (A Stop tells what was held for the next clocks to say.)
    Send(a, all.back() + 1'000'000, {0xFC});
    EXPECT_EQ(a.Count().Missing, made) << bpm << " BPM, seed " << seed;
    EXPECT_EQ(gridded, 0) << bpm << " BPM, seed " << seed << ": clocks on a grid";
    EXPECT_EQ(a.Count().TempoChanges, 0) << bpm << " BPM, seed " << seed;
  }
}

// Clocks missing from a slow clock's first seconds are each missing, not a wander of its own:
// taken in as the clock's before the fit knew its spread, they had made the intervals' variance
// a fifth of the period, the noise a wander and its gate wider than a period, and every later
// one went in too (26.7 BPM, 1.4 % missing: none of 8 counted, the tempo 5 % slow).
// So too two in a row among the first eight (a gap of three periods there had been told as nothing
// where no clock came at its end's time: two clocks lost without a word).
TEST(ClockAnalysis, ClocksMissingFromASlowClocksFirstSecondsAreMissingNotItsWander) {
  int worst = 0;
  for (const std::size_t firstLost : {std::size_t{1}, std::size_t{2}})
  for (const double bpm : {21.0, 26.7, 31.8, 45.0}) {
    for (unsigned seed = 1; seed <= 10; ++seed) {
      std::mt19937_64 random(seed);
      std::bernoulli_distribution lost(0.015);
      const auto all = Clocks(Steady(bpm), 30, Noise{Noise::Gaussian, 30}, seed);
      ClockAnalyser a;
      std::int64_t made = 0;
      for (std::size_t i = 0; i < all.size(); ++i) {
        // (The fifth always, and the fourth with it in the second round: among the first eight,
        // before the fit knows the clock's spread.)
        if (i == 4 || (firstLost == 2 && i == 3) || (i > 8 && i + 1 < all.size() && lost(random))) {
          ++made;
          continue;
        }
        Clock(a, all[i]);
      }
      a.Finish(all.back() + kS);
      const auto off = static_cast<int>(std::abs(a.Count().Missing - made));
      worst = std::max(worst, off);
      EXPECT_LE(off, 1) << bpm << " BPM, seed " << seed << ": " << a.Count().Missing << " missing of " << made;
      const auto stretches = a.StretchesSoFar();
      ASSERT_FALSE(stretches.empty());
      EXPECT_LE(std::abs(stretches.back().Bpm - bpm), 3 * stretches.back().StderrBpm) << bpm << " BPM, seed " << seed;
    }
  }
  std::printf("clocks missing from a slow clock's first seconds: counted within %d of those made\n", worst);
}

// A sender that stalls sends the clocks of the gap at once with the next: each of them late,
// however many, and also among the first clocks, before the fit knows the clock's spread (at 280
// BPM a gap of five periods is 45 ms, too short to be a loss: four clocks at once after it were
// told sent twice).
TEST(ClockAnalysis, EveryClockOfAStallsBurstIsLate) {
  for (const double bpm : {90.0, 140.0, 280.0, 400.0}) {
    for (const int held : {1, 2, 3, 4}) {
      for (const std::size_t at : {std::size_t{2}, std::size_t{300}}) {
        const auto due = Clocks(Steady(bpm), 20, Noise{Noise::Gaussian, 20}, 5);
        ClockAnalyser a;
        for (std::size_t i = 0; i < due.size(); ++i) Clock(a, i >= at && i < at + held ? due[at + held] : due[i]);
        a.Finish(due.back() + kS);
        const std::string what = std::to_string(held) + " held at clock " + std::to_string(at) + ", " + std::to_string(bpm) + " BPM";
        EXPECT_EQ(a.Count().Late, held) << what << ": missing " << a.Count().Missing << ", extra " << a.Count().Extra << ", duplicate " << a.Count().Duplicate << ", outliers " << a.Count().Outliers << ", changes " << a.Count().TempoChanges;
        EXPECT_EQ(a.Count().Duplicate, 0) << what;
        EXPECT_EQ(a.Count().Missing, 0) << what;
      }
    }
  }
}

// Faults zorven-clock made, counted as they show, the tempo right, and the last stretch of one
// tempo over all the clocks (from the ninth on, where the fit found at the eighth that it had
// started wrong). On an exact clock, every interval the same to the ns (zorven-clock's at a
// period of whole frames: 1,000 at 120 BPM and 48 kHz, 1,200 at 100): --extra 0.01 --seed 3 at
// 100 BPM (an extra clock's two half intervals taken for a grid of half the period, the extra
// clock then fitted as a clock), --drop 0.01 --burst 50 --seed 8 at 120 BPM (a clock held back
// and sent with the next after intervals of two held as a grid's empty cells: those forgotten,
// the stretch given back from the session's start, the late clock told sent twice). Among the
// first clocks: --extra 0.01 --jitter 200 --seed 24 at 97.3 BPM (an extra clock after the
// third, numbered as a clock: a stretch at 98.3 BPM, a tempo change, three more extra clocks
// fitted).
struct ShownCase {
  const char* Name;
  double Bpm;
  Noise Jitter;
  std::vector<int> Dropped, Held, Extra;  // clock numbers: a held one goes with the next, an extra one half way after it
  std::int64_t Missing, Late;
  double ToleranceBpm;
};

// The counts and the tempo of a clock with the faults of C, as they show.
void CountsAsTheyShow(const ShownCase& c) {
  SCOPED_TRACE(c.Name);
  const std::vector<std::int64_t> due = Clocks(Steady(c.Bpm), 20, c.Jitter, 3);
  const auto is = [](const std::vector<int>& some, std::size_t i) { return std::find(some.begin(), some.end(), static_cast<int>(i)) != some.end(); };
  std::vector<std::int64_t> clocks;
  for (std::size_t i = 0; i + 1 < due.size(); ++i) {
    if (!is(c.Dropped, i)) clocks.push_back(is(c.Held, i) ? due[i + 1] : due[i]);
    if (is(c.Extra, i)) clocks.push_back((due[i] + due[i + 1]) / 2);
  }
  ClockAnalyser a;
  for (std::int64_t t : clocks) Clock(a, t);
  a.Finish(clocks.back() + kS);
  const std::vector<analysis::Stretch> stretches = a.StretchesSoFar();
  std::printf("%s: missing %lld, late %lld, extra %lld, duplicate %lld, tempo changes %lld; %zu stretch(es), the last of %lld clocks\n", c.Name,
              static_cast<long long>(a.Count().Missing), static_cast<long long>(a.Count().Late), static_cast<long long>(a.Count().Extra),
              static_cast<long long>(a.Count().Duplicate), static_cast<long long>(a.Count().TempoChanges), stretches.size(),
              static_cast<long long>(stretches.empty() ? 0 : stretches.back().Clocks));
  EXPECT_EQ(a.Count().Missing, c.Missing);
  EXPECT_EQ(a.Count().Late, c.Late);
  EXPECT_EQ(a.Count().Extra, static_cast<std::int64_t>(c.Extra.size()));
  EXPECT_EQ(a.Count().Duplicate, 0);
  EXPECT_EQ(a.Count().TempoChanges, 0);
  EXPECT_NEAR(a.CurrentTempo().Bpm, c.Bpm, c.ToleranceBpm);
  // The last stretch holds every clock but the late and extra ones, or all but the first eight
  // where the fit found at the eighth that it started wrong, and started again.
  ASSERT_FALSE(stretches.empty());
  EXPECT_GE(stretches.back().Clocks, static_cast<std::int64_t>(clocks.size() - c.Held.size() - c.Extra.size()) - 8);
  EXPECT_NEAR(stretches.back().Bpm, c.Bpm, c.ToleranceBpm);
}

const Noise kExact{Noise::None}, kJitter200{Noise::Gaussian, 200};

TEST(ClockAnalysis, FaultsZorvenClockMadeAreCountedAsTheyShow) {
  const ShownCase cases[] = {
      {"exact: an extra clock", 120, kExact, {}, {}, {500}, 0, 0, 1e-6},
      {"exact: two extra clocks", 100, kExact, {}, {}, {300, 600}, 0, 0, 1e-6},
      {"exact: one missing, then a late one", 120, kExact, {300}, {500}, {}, 1, 1, 1e-6},
      // (Not at one spacing: an exact clock that lost one clock in every 200 is, to the last
      // ns, one of 1.005 times the period floored to cells of the period, whose empty cells come
      // so; three such gaps 200 apart are read as that grid.)
      {"exact: two missing, then a late one", 120, kExact, {300, 517}, {741}, {}, 2, 1, 1e-6},
      {"exact: two missing, then two late ones", 100, kExact, {300, 433}, {550, 719}, {}, 2, 2, 1e-6},
      {"exact: three missing, then a late one", 120, kExact, {200, 311, 457}, {600}, {}, 3, 1, 1e-6},
      {"an extra clock after the second", 97.3, kJitter200, {}, {}, {1}, 0, 0, 0.005},
      {"an extra clock after the third", 97.3, kJitter200, {}, {}, {2}, 0, 0, 0.005},
      {"an extra clock after the fourth", 97.3, kJitter200, {}, {}, {3}, 0, 0, 0.005},
      {"an extra clock after the fifth", 97.3, kJitter200, {}, {}, {4}, 0, 0, 0.005},
  };
  for (const ShownCase& c : cases) CountsAsTheyShow(c);
}

TEST(ClockAnalysis, AStreamAtTwiceTheRateIsATempoChangeNotExtraClocks) {
  for (double factor : {2.0, 0.5}) {
    ClockAnalyser a;
    const auto clocks = Clocks([factor](double t) { return t < 5 ? 120.0 : 120.0 * factor; }, 10, {Noise::Ours}, 11, 0);
    for (std::int64_t t : clocks) Clock(a, t);
    EXPECT_NEAR(a.CurrentTempo().Bpm, 120 * factor, 0.01) << factor;
    EXPECT_GE(a.Count().TempoChanges, 1);
    EXPECT_LE(a.Count().Extra + a.Count().Missing, 4) << "a few at most, before the new tempo was plain";
  }
}

// The transport: what each message does to the state and the song position, and the warnings.
TEST(ClockAnalysis, TheTransportAndTheSongPosition) {
  ClockAnalyser a;
  std::int64_t t = kS;
  auto clocks = [&](int n) {
    for (int i = 0; i < n; ++i) Clock(a, t += 20 * kMs);
  };
  auto at = [&] {
    const analysis::Position p = a.CurrentPosition();
    return std::to_string(p.Bar) + "." + std::to_string(p.Beat) + "." + std::to_string(p.Sixteenth);
  };
  // Transport messages come between clocks, which keep their steady 20 ms.
  auto send = [&](std::vector<std::uint8_t> bytes) { Send(a, t + kMs, std::move(bytes)); };
  clocks(48);
  EXPECT_EQ(a.CurrentPosition().State, analysis::TransportState::Unknown);
  EXPECT_EQ(at(), "1.1.1") << "clocks before a Start move nothing";
  send({0xFA});
  EXPECT_EQ(a.CurrentPosition().State, analysis::TransportState::Running);
  clocks(24);
  EXPECT_EQ(at(), "1.2.1") << "24 clocks a beat";
  clocks(6 * 16 - 24 + 6);
  EXPECT_EQ(at(), "2.1.2");
  send({0xFC});
  EXPECT_EQ(a.CurrentPosition().State, analysis::TransportState::Stopped);
  clocks(30);
  EXPECT_EQ(at(), "2.1.2") << "a stopped transport stays where it stopped";
  send({0xF2, 0x25, 0x01});  // 128 + 37 = 165 sixteenths: bar 11, beat 2, sixteenth 2
  EXPECT_EQ(at(), "11.2.2");
  send({0xFB});
  EXPECT_EQ(a.CurrentPosition().State, analysis::TransportState::Running);
  clocks(12);
  EXPECT_EQ(at(), "11.2.4");
  send({0xF2, 0x00, 0x00});  // while running: a warning, and it still moves
  send({0xFB});              // while running: a warning
  EXPECT_EQ(at(), "1.1.1");
  send({0xF2, 0x10});        // short: not a Song Position
  const auto events = Events(a);
  std::vector<std::string> names;
  for (const Event& e : events) names.push_back(analysis::EventName(e.Kind));
  EXPECT_EQ(names, (std::vector<std::string>{"start", "stop", "song_position", "continue", "song_position_while_running",
                                             "song_position", "continue_while_running", "continue"}));
  EXPECT_EQ(EventsOf(events, EventKind::SongPosition)[0].Value, 165);
  EXPECT_EQ(EventsOf(events, EventKind::Stop)[0].Value, 17) << "where it stopped (2.1.2), in sixteenths";
  const analysis::Counts c = a.Count();
  EXPECT_EQ(c.Starts, 1);
  EXPECT_EQ(c.Stops, 1);
  EXPECT_EQ(c.Continues, 2);
  EXPECT_EQ(c.SongPositions, 2);
  EXPECT_EQ(c.Warnings, 2);
  EXPECT_NEAR(a.CurrentTempo().Bpm, 125, 1e-6) << "transport messages leave the tempo alone";
}

// The read-out follows the detector window's rules: a Start shows "..." at once; a window with a
// Start or a Stop in it leaves the read-out as it was; a window without clocks shows "None".
TEST(ClockAnalysis, TheDetectorsReadoutFollowsTheWindowsRules) {
  using analysis::DetectorShows;
  struct Case {
    const char* Name;
    std::vector<std::uint8_t> During;  // sent in the middle of the third window
    bool SilentAfter;                  // no clock after it
    // What shows after the third window (the tempo it shows, if any), and after the fourth.
    DetectorShows Third;
    int ThirdShown;
    DetectorShows Fourth;
  };
  const Case cases[] = {
      {"Steady", {}, false, DetectorShows::Tempo, 120, DetectorShows::Tempo},
      {"AStart", {0xFA}, false, DetectorShows::Dots, 0, DetectorShows::Tempo},
      {"AStop", {0xFC}, false, DetectorShows::Tempo, 120, DetectorShows::Tempo},
      {"AStopThenSilenceHoldsTheLastReading", {0xFC}, true, DetectorShows::Tempo, 120, DetectorShows::None},
      {"SilenceWithNoStopCountsHalfAWindow", {}, true, DetectorShows::Tempo, 60, DetectorShows::None},
  };
  for (const Case& c : cases) {
    ClockAnalyser a;
    // 120 BPM from 10 s: windows from half way between the first two clocks, 2.5 s each.
    const std::int64_t first = 10 * kS, period = static_cast<std::int64_t>(PeriodNs(120));
    const std::int64_t begin = first + period / 2;
    std::int64_t t = first;
    const auto playUntil = [&](std::int64_t until) {
      for (; t < until; t += period) Clock(a, t);
      a.Poll(until);
    };
    playUntil(begin + 2 * 2500 * kMs + 60 * kMs);
    ASSERT_EQ(a.Detector().Shows, DetectorShows::Tempo) << c.Name;
    ASSERT_EQ(a.Detector().Shown, 120) << c.Name;
    playUntil(begin + 2 * 2500 * kMs + 1250 * kMs);
    for (std::uint8_t b : c.During) Send(a, t - period / 2, {b});
    if (!c.During.empty() && c.During[0] == 0xFA) {
      EXPECT_EQ(a.Detector().Shows, DetectorShows::Dots) << c.Name << ": at once";
    }
    // Just past the end of window Windows (the analysis closes a window 50 ms after its end).
    const auto after = [&](int windows, DetectorShows shows, int tempo) {
      const std::int64_t until = begin + windows * 2500 * kMs + 60 * kMs;
      if (c.SilentAfter) {
        a.Poll(until);
      } else {
        playUntil(until);
      }
      EXPECT_EQ(analysis::DetectorShowsName(a.Detector().Shows), std::string(analysis::DetectorShowsName(shows))) << c.Name << ", window " << windows;
      if (shows == DetectorShows::Tempo) {
        EXPECT_EQ(a.Detector().Shown, tempo) << c.Name << ", window " << windows;
      }
    };
    after(3, c.Third, c.ThirdShown);
    after(4, c.Fourth, 120);
  }
}

TEST(ClockAnalysis, TheDetectorsReadoutIsTheCountOfEachWindow) {
  // 123.4 BPM with jitter: each 2.5 s window from half way between the first two clocks holds
  // what a count finds.
  for (unsigned seed = 1; seed <= 5; ++seed) {
    ClockAnalyser a;
    const auto clocks = Clocks(Steady(123.4), 30, {Noise::Gaussian, 3000}, seed);
    const std::int64_t begin = clocks[0] + (clocks[1] - clocks[0]) / 2;
    std::size_t next = 0;
    for (std::int64_t w = 1; w <= 11; ++w) {
      const std::int64_t end = begin + w * 2500 * kMs;
      std::int64_t inWindow = 0;
      while (next < clocks.size() && clocks[next] < end) {
        inWindow += clocks[next] >= end - 2500 * kMs;
        Clock(a, clocks[next++]);
      }
      a.Poll(end + 50 * kMs);
      EXPECT_EQ(a.Detector().Windows, w);
      EXPECT_EQ(a.Detector().LastCount, inWindow) << "window " << w;
      EXPECT_TRUE(inWindow == 123 || inWindow == 124 || inWindow == 122) << inWindow;
    }
  }
  // A clock whose window holds a whole number of intervals reads that number in every window,
  // not one more or less as its clocks' jitter crosses the window's edge.
  for (double bpm : {120.0, 60.0, 96.0}) {
    ClockAnalyser a;
    const auto clocks = Clocks(Steady(bpm), 30, {Noise::Ours}, 7);
    std::int64_t windows = 0;
    for (std::int64_t t : clocks) {
      Clock(a, t);
      if (a.Detector().Windows > windows) {
        windows = a.Detector().Windows;
        ASSERT_EQ(a.Detector().LastCount, static_cast<std::int64_t>(bpm)) << bpm << " BPM, window " << windows;
      }
    }
    EXPECT_GE(windows, 10);
  }
  ClockAnalyser silent;
  Clock(silent, kS);
  silent.Poll(kS + 5 * kS + 50 * kMs);
  EXPECT_EQ(silent.Detector().Windows, 2);
  EXPECT_EQ(silent.Detector().LastCount, 0) << "a window with no clock reads none";
}

// Each report covers its own interval; the total, the stretch of one tempo it stands in (the
// figures of two tempi together would be those of no clock): after 100 -> 150 BPM at 10 s, the
// new tempo's intervals alone.
TEST(ClockAnalysis, ReportsCoverTheirOwnStretchAndTheTotalItsTempo) {
  ClockAnalyser a;
  const auto clocks = Clocks([](double t) { return t < 10 ? 100.0 : 150.0; }, 20, {Noise::Gaussian, 500}, 13, 0);
  std::vector<analysis::Jitter> reports;
  std::int64_t nextReport = kS;
  for (std::int64_t t : clocks) {
    while (t >= nextReport) {
      reports.push_back(a.TakeReport());
      nextReport += kS;
    }
    Clock(a, t);
  }
  reports.push_back(a.TakeReport());
  // The reports from the second the change came in (10-11 s), and from the next.
  std::int64_t fromChange = 0, fromAfter = 0;
  for (std::size_t i = 10; i < reports.size(); ++i) fromChange += reports[i].Intervals;
  for (std::size_t i = 11; i < reports.size(); ++i) fromAfter += reports[i].Intervals;
  const analysis::Jitter total = a.Total();
  EXPECT_LE(total.Intervals, fromChange);
  EXPECT_GE(total.Intervals, fromAfter);
  EXPECT_NEAR(total.MeanUs, 16666.7, 50) << "the new tempo's alone";
  EXPECT_NEAR(reports[5].MeanUs, 25000, 300) << "100 BPM";
  EXPECT_NEAR(reports[15].MeanUs, 16666.7, 300) << "150 BPM";
  EXPECT_NEAR(reports[5].SdUs, 500 * std::sqrt(2.0), 200);
}

TEST(ClockAnalysis, DroppedMessagesAreAnEventEachTimeTheCountRises) {
  ClockAnalyser a;
  a.SetDropped(0);
  a.SetDropped(5);
  a.SetDropped(5);
  a.SetDropped(12);
  const auto dropped = EventsOf(Events(a), EventKind::Dropped);
  ASSERT_EQ(dropped.size(), 2u);
  EXPECT_EQ(dropped[0].Value, 5);
  EXPECT_EQ(dropped[1].Value, 7);
  EXPECT_EQ(a.Count().Dropped, 12u);
}

TEST(ClockAnalysis, NothingIsAllocatedOnceRunning) {
  ClockAnalyser a;
  const auto clocks = Clocks([](double t) { return t < 100 ? 120.0 : 180.0; }, 200, {Noise::Gaussian, 1000}, 17);
  std::vector<Event> events(4096);
  zorven::test::AllocationCounter allocations;
  for (std::size_t i = 0; i < clocks.size(); ++i) {
    Clock(a, clocks[i]);
    if (i % 1000 == 0) {
      const std::uint8_t spp[3] = {0xF2, 1, 2};
      a.Feed(clocks[i], spp, 3);
      a.Poll(clocks[i]);
      a.TakeReport();
      a.Total();
      a.TakeEvents(events.data(), events.size());
    }
  }
  a.Poll(clocks.back() + 10 * kS);
  EXPECT_EQ(allocations.Count(), 0u);
  EXPECT_NEAR(a.CurrentTempo().Bpm, 180, 0.1);
}

}  // namespace

namespace {

// A server that stalls: its cycles of some ms come late, its time line starts again, and the
// clocks' times step by the stall. A step of phase and a restart, told as such: no tempo
// change, the tempo as before, and one stretch of one tempo across it (20 to 60 ms, at 10 seeds
// of 20 us white jitter).
TEST(ClockAnalysis, AServerStallIsAStepOfPhaseAndNoTempoChange) {
  double worstPpm = 0;
  for (const double stallMs : {20.0, 30.0, 45.0, 60.0}) {
    for (unsigned seed = 1; seed <= 10; ++seed) {
      std::mt19937_64 random(seed);
      std::normal_distribution<double> gauss(0, 20e3);
      ClockAnalyser a;
      const std::uint8_t clock = 0xF8;
      for (int i = 0; i < 1200; ++i) {  // 25 s at 120 BPM
        const double stall = i >= 480 ? stallMs * 1e6 : 0;     // from 10 s on
        a.Feed(10 * kS + static_cast<std::int64_t>(i * PeriodNs(120) + stall + gauss(random)), &clock, 1);
        if (i == 480) a.SetTimeBaseRestarts(1);
      }
      const analysis::Counts c = a.Count();
      EXPECT_EQ(c.TempoChanges, 0) << stallMs << " ms, seed " << seed;
      EXPECT_EQ(c.TimeBaseRestarts, 1u);
      EXPECT_EQ(c.Lost, 0) << stallMs << " ms is no loss at 120 BPM (100 ms)";
      const analysis::Stretch last = a.LastStretch();
      EXPECT_GT(last.Clocks, 1100) << stallMs << " ms, seed " << seed << ": the stretch went on across the stall";
      worstPpm = std::max(worstPpm, std::abs(last.Bpm - 120) / 120 * 1e6);
      EXPECT_NEAR(last.Bpm, 120, 3 * last.StderrBpm) << stallMs << " ms, seed " << seed;
    }
  }
  std::printf("a stall of 20-60 ms: the stretch across it at worst %.2f ppm off\n", worstPpm);
}

// The same as jackd makes it: the stall's cycle delivers a clock with the next and one goes
// missing, and a second later its time line starts again and the times step by the stall. The
// burst is no grid of the clock's own period, and the step is no tempo: the tempo at the end
// and the stretch across it read 120 within their uncertainty (seen once in CI, before the
// burst stopped reading as a grid: 119.80 +- 0.017, the step taken into the fit's slope).
TEST(ClockAnalysis, AStallsBurstAndTheTimeLinesStepAfterItAreNoTempo) {
  struct Burst {
    const char* Name;
    int Late;      // this clock comes at the next one's time (-1: none)
    int Twice;     // this clock comes twice (-1: none)
    int Missing;   // this clock never comes
  };
  const Burst bursts[] = {{"a clock with the next, one missing", 150, -1, 152},
                          {"a clock twice, one missing", -1, 150, 152},
                          {"one missing, then a clock with the next", 153, -1, 151}};
  double worstZ = 0;
  for (const Burst& b : bursts) {
    for (const double stepMs : {12.0, 30.0, 55.0, 80.0}) {
      ClockAnalyser a;
      const std::uint8_t clock = 0xF8;
      for (int i = 0; i < 480; ++i) {  // 10 s at 120 BPM, frame-exact
        if (i == b.Missing) continue;
        const double step = i >= 206 ? stepMs * 1e6 : 0;  // the time line starts again 1.1 s on
        const int at = i == b.Late ? i + 1 : i;
        const auto t = 10 * kS + static_cast<std::int64_t>(at * PeriodNs(120) + step);
        a.Feed(t, &clock, 1);
        if (i == b.Twice) a.Feed(t, &clock, 1);
        if (i == 207) a.SetTimeBaseRestarts(1);
      }
      const std::string where = std::string(b.Name) + ", a step of " + std::to_string(stepMs) + " ms";
      EXPECT_EQ(a.Count().TempoChanges, 0) << where;
      const analysis::Tempo t = a.CurrentTempo();
      EXPECT_NEAR(t.Bpm, 120, std::max(2 * t.StderrBpm, 1e-4)) << where;
      const analysis::Stretch last = a.LastStretch();
      EXPECT_NEAR(last.Bpm, 120, std::max(2 * last.StderrBpm, 1e-4)) << where;
      worstZ = std::max(worstZ, std::abs(t.Bpm - 120) / std::max(t.StderrBpm, 1e-9));
    }
  }
  std::printf("a stall's burst and a step of 12-80 ms after it: the tempo at worst %.2f s.e. off\n", worstZ);
}

}  // namespace

namespace {

// A change of rate no larger than what the time base may be off by is not told as a change of
// tempo (the line from frames to the system clock settles by as much after a server's stall);
// one beyond it is. Exact clocks, a bend of 48 ppm, then a step of 1 %.
TEST(ClockAnalysis, AChangeWithinTheTimeBasesErrorIsNoTempoChange) {
  struct Case {
    double TimeBasePpm, ChangePpm;
    bool Told;
  };
  for (const Case c : {Case{0, 48, true}, Case{130, 48, false}, Case{130, 10'000, true}}) {
    ClockAnalyser a;
    a.SetTimeBaseError(c.TimeBasePpm);
    const std::uint8_t clock = 0xF8;
    double t = 10.0 * kS;
    for (int i = 0; i < 1200; ++i) {
      a.Feed(static_cast<std::int64_t>(t), &clock, 1);
      t += PeriodNs(120) * (i < 480 ? 1 : 1 - c.ChangePpm * 1e-6);
    }
    EXPECT_EQ(a.Count().TempoChanges > 0, c.Told) << c.ChangePpm << " ppm with a time base sure to " << c.TimeBasePpm << " ppm";
    EXPECT_NEAR(a.CurrentTempo().Bpm, 120 / (1 - c.ChangePpm * 1e-6), 120 * 5e-6) << "the fit follows either way";
  }
}

}  // namespace

namespace {

// A restart that made no change (a bend within the time base's error) leaves the clock as
// established as before it: a true step of tempo in the beat after it is told, once (seen on
// jackd: 120 -> 140 BPM with no tempo change, the fit having started again unsaid 21 clocks
// before the step). The step comes N clocks after the restart, for N within a beat.
TEST(ClockAnalysis, AStepJustAfterARestartWithinTheTimeBaseIsStillTold) {
  const std::uint8_t clock = 0xF8;
  for (const int after : {1, 4, 12, 20, 23}) {
    ClockAnalyser a;
    a.SetTimeBaseError(130);
    double t = 10.0 * kS;
    int restartAt = -1, fitBefore = 0;
    bool stepped = false;
    for (int i = 0; i < 1200; ++i) {
      a.Feed(static_cast<std::int64_t>(t), &clock, 1);
      const int fit = static_cast<int>(a.CurrentTempo().FitClocks);
      if (restartAt < 0 && i > 480 && fit < fitBefore) restartAt = i;  // the bend's restart, unsaid
      fitBefore = fit;
      if (restartAt >= 0 && i == restartAt + after) stepped = true;
      t += stepped ? PeriodNs(140) : i < 480 ? PeriodNs(120) : PeriodNs(120) * (1 - 48e-6);
    }
    ASSERT_GE(restartAt, 0) << "the bend of 48 ppm started the fit again";
    EXPECT_EQ(a.Count().TempoChanges, 1) << "the step " << after << " clocks after the unsaid restart";
    EXPECT_NEAR(a.CurrentTempo().Bpm, 140, 1e-3);
    analysis::Event events[64];
    const std::size_t n = a.TakeEvents(events, std::size(events));
    const auto change = std::find_if(events, events + n, [](const analysis::Event& e) { return e.Kind == analysis::EventKind::TempoChange; });
    ASSERT_NE(change, events + n);
    EXPECT_NEAR(change->PreviousBpm, 120, 0.05) << after;
  }
}

}  // namespace

namespace {

// Clocks floored to a coarse grid whose every interval so far is one and the same (a slow clock
// on 128 frames, the cells a clock spans not yet gained or lost): the first second's reports do
// not take them for an exact clock (seen: 20.0079 BPM on 2,666 us cells read 19.9468 +- 4.5e-8
// at 1 s, 1.3 million standard errors off).
TEST(ClockAnalysis, TheFirstReportsOnACoarseGridAreNotSureOfWhatTheyCannotKnow) {
  struct Case {
    double Bpm, CellUs;
  };
  const Case cases[] = {{20.0079, 1e6 * 128 / 48000}, {33.3, 1e6 * 256 / 44100}, {61.7, 1000}, {97.31, 1e6 * 512 / 96000}};
  for (const Case& c : cases) {
    for (const double phase : {0.1, 0.37, 0.8}) {
      ClockAnalyser a;
      const double period = 2.5e9 / c.Bpm, cell = c.CellUs * 1e3;
      double worst = 0;
      std::int64_t nextReport = kS;
      for (int k = 0; k < 24 * 4; ++k) {
        const double t = 1e9 + std::floor((k * period + phase * cell) / cell) * cell;
        const auto ns = static_cast<std::int64_t>(t);
        for (; nextReport <= ns; nextReport += kS / 2) {
          const analysis::Tempo tempo = a.CurrentTempo();
          if (tempo.FitClocks >= 3) worst = std::max(worst, std::abs(tempo.Bpm - c.Bpm) / tempo.StderrBpm);
        }
        Clock(a, ns);
      }
      EXPECT_LE(worst, 5) << c.Bpm << " BPM on " << c.CellUs << " us cells, phase " << phase;
    }
  }
}

}  // namespace
