// The time of a JACK frame, on a synthetic server whose true cycle times are known: wake-ups
// that come late, in bursts as a loaded machine gives them, a sound card off its nominal rate,
// a server that loses time in an xrun, a frame counter that wraps, PipeWire's long cycles.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "midi/detail/FrameClock.h"

namespace {

using midi::detail::FrameClock;
using midi::detail::HeldEvents;

struct ServerCase {
  const char* Name;
  unsigned Period = 256;       // frames a cycle
  double Ppm = 0;              // how far the card's true rate is from the nominal 48 kHz
  double BurstLateMs = 0;      // every 3 s a 0.6 s burst of wake-ups up to this much later
  double XrunAtS = -1;         // the server loses XrunMs of time here
  double XrunMs = 0;
  std::uint32_t FirstFrame = 0;
  double MaxPpm = 15;          // over 1 s; 15 ppm is 0.0018 BPM at 120 BPM
  double LateUs = 80;          // how late a wake-up is on average (exponentially distributed)
  friend void PrintTo(const ServerCase& c, std::ostream* os) { *os << c.Name; }
};

// Runs a server for 30 s: every cycle the clock hears of it when our callback runs (the true
// time of the cycle plus a wake-up delay that is never negative), and stamps an event 100
// frames into the cycle, as a process callback does. From 1.2 s on, every stamp is
// checked against the event's true time: the rate over the last second (what a tempo is read
// from), the step from the last cycle's event (a jump in the times would show as jitter that
// the clock never had), and the time itself.
class FrameClockOnAServer : public ::testing::TestWithParam<ServerCase> {};

TEST_P(FrameClockOnAServer, EventTimesAreTrueToTheFrameWhateverTheWakeUps) {
  const ServerCase& c = GetParam();
  const double nsPerFrame = 1e9 / 48000 * (1 + c.Ppm * 1e-6);
  const std::size_t perSecond = 48000 / c.Period;
  for (unsigned seed = 1; seed <= 5; ++seed) {
    std::mt19937_64 random(seed);
    std::exponential_distribution<double> late(1 / (c.LateUs * 1e3));
    std::uniform_real_distribution<double> burst(0, c.BurstLateMs * 1e6);
    FrameClock clock;
    double worstPpm = 0, worstStepUs = 0, worstTimeUs = 0, lostNs = 0, firstLateUs = 0;
    const double t0 = 1e12;
    const std::size_t cycles = 30 * perSecond;
    std::vector<double> stamps(cycles), truths(cycles);
    for (std::size_t k = 0; k < cycles; ++k) {
      const std::uint32_t frame = c.FirstFrame + static_cast<std::uint32_t>(k * c.Period);
      const double s = static_cast<double>(k) / static_cast<double>(perSecond);
      if (c.XrunAtS >= 0 && lostNs == 0 && s >= c.XrunAtS) lostNs = c.XrunMs * 1e6;
      const double truth = t0 + static_cast<double>(k) * c.Period * nsPerFrame + lostNs;
      double delay = late(random);
      if (c.BurstLateMs > 0 && std::fmod(s, 3.0) > 2.4) delay += burst(random);
      clock.Cycle(frame, static_cast<std::int64_t>(truth + delay), 48000);
      stamps[k] = static_cast<double>(clock.TimeOf(frame + 100));
      truths[k] = truth + 100 * nsPerFrame;
      // Time the server lost shows in the stamps once three blocks have shown it (0.3 s, or 1 s
      // of 1,024-frame cycles): until then, and for the second over which a rate spans the step,
      // nothing is asked.
      const bool nearXrun = c.XrunAtS >= 0 && s >= c.XrunAtS && s < c.XrunAtS + 2.5;
      if (k == 0) firstLateUs = delay / 1e3;
      // From the very first cycle, times never jump: a new client's first wake-ups may be the
      // latest, and a line that moved back when earlier ones came would make one interval short.
      if (k > 0 && !nearXrun) {
        worstStepUs = std::max(worstStepUs, std::abs((stamps[k] - stamps[k - 1]) - (truths[k] - truths[k - 1])) / 1e3);
      }
      if (s < 1.2 || nearXrun) continue;
      // The events of the first 100 ms have no more to go by than the first wake-ups.
      const std::size_t j = k - perSecond;
      worstPpm = std::max(worstPpm, std::abs((stamps[k] - stamps[j]) / (truths[k] - truths[j]) - 1) * 1e6);
      // The times start from the first wake-up and keep its lateness as an offset from the line
      // through the earliest ones, across a restart too: off by as much as the first wake-up was
      // late, and no more.
      const double offsetUs = firstLateUs;
      if (s >= c.XrunAtS + 0.5 || c.XrunAtS < 0) worstTimeUs = std::max(worstTimeUs, std::abs(stamps[k] - truths[k]) / 1e3 - offsetUs);
    }
    std::printf("%s seed %u: rate over 1 s %.2f ppm, step %.2f us, time %.1f us beyond the first wake-up's %.1f us at worst; %llu restarts\n",
                c.Name, seed, worstPpm, worstStepUs, worstTimeUs, firstLateUs, static_cast<unsigned long long>(clock.Restarts()));
    EXPECT_LE(worstPpm, c.MaxPpm) << c.Name << " seed " << seed;
    EXPECT_LE(worstStepUs, 1.0) << c.Name << " seed " << seed;
    // The line runs through the earliest wake-ups: beyond the first one's lateness, a constant
    // offset of tens of us at most.
    EXPECT_LE(worstTimeUs, 250) << c.Name << " seed " << seed;
    EXPECT_EQ(clock.Restarts(), c.XrunMs >= 2 ? 1u : 0u) << c.Name << " seed " << seed;
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, FrameClockOnAServer,
                         ::testing::Values(ServerCase{"Idle"}, ServerCase{"LoadedBursts", 256, 0, 3.0},
                                           ServerCase{"CardOffBy80ppm", 256, 80, 1.0}, ServerCase{"CardOffByMinus60ppm", 256, -60},
                                           ServerCase{"XrunLoses10ms", 256, 0, 0, 12.0, 10.5},
                                           ServerCase{"XrunLoses10msUnderLoad", 256, 30, 2.0, 12.0, 10.5},
                                           ServerCase{"FramesWrap", 256, 0, 1.0, -1, 0, 0xFFFFFFFFu - 48000 * 10},
                                           ServerCase{"PipeWirePeriod1024", 1024, 0, 2.0, -1, 0, 0, 40},
                                           // A loaded machine at 1,024 frames: blocks of five
                                           // wake-ups let a young line wander by 63 ppm.
                                           ServerCase{"LateWakeUpsPeriod1024", 1024, 0, 0, -1, 0, 0, 40, 200},
                                           ServerCase{"LateWakeUpsAndAnXrunPeriod1024", 1024, 30, 2.0, 12.0, 10.5, 0, 40, 200}),
                         [](const auto& info) { return std::string(info.param.Name); });

// A loaded machine's wake-ups on a server that reports its xruns as jackd does: every cycle
// our callback missed (it ran a period or more late: the server has gone on, and the callback
// runs on the next cycle it is given), and every time its driver lost time; our process thread
// sees a report from the cycle after it on. Lateness comes from a model of load; in some cases
// the server loses time once as well.
constexpr std::size_t kAgainCycles = 3;

struct LoadCase {
  const char* Name;
  double (*LateNs)(double S, std::mt19937_64& Random);  // how late the wake-up of a cycle at S is
  double LossAtS = -1;  // the server loses LossMs of time here
  double LossMs = 0;
  int ReportCycles = 1;  // the loss reported this many cycles after it (-1: never)
  std::uint64_t Restarts = 0;
  unsigned Period = 256;
  double WanderUs = 0;  // how far the earliest wake-ups wander (the times may follow them)
  double AgainMs = 0;   // lost again kAgainCycles after the loss
  bool Exact = false;   // told from its first cycle on (a loss longer than a cycle)
  friend void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.Name; }
};

double Exponential(std::mt19937_64& random, double meanNs) { return std::exponential_distribution<double>(1 / meanNs)(random); }

// An idle machine: 80 us on average.
double Quiet(double, std::mt19937_64& r) { return Exponential(r, 80e3); }
// Every 3 s, 0.6 s in which every wake-up is 1.5 ms late and more (another thread holds the
// core), alike from one cycle to the next: longer than three blocks, and under a period, so the
// server reports none of it.
double BurstsOfLateCycles(double s, std::mt19937_64& r) {
  return Exponential(r, 80e3) + (std::fmod(s, 3.0) > 2.4 ? 1.5e6 + Exponential(r, 100e3) : 0);
}
// The earliest wake-ups wander slowly, by up to 100 us over 30 s, under 1.2 ms late stretches
// of 0.5 s every 4 s.
constexpr double kWanderNs = 100e3;
double WanderingLateness(double s, std::mt19937_64& r) {
  return kWanderNs / 2 * (1 - std::cos(2 * M_PI * s / 30)) + Exponential(r, 60e3) + (std::fmod(s, 4.0) > 3.5 ? 1.2e6 : 0);
}
// Every 5 s our thread stalls for 120 ms: the cycles meanwhile are missed (and reported).
double LongStalls(double s, std::mt19937_64& r) {
  const double in = std::fmod(s, 5.0) - 4.0;
  return in >= 0 && in < 0.12 ? 1e9 : Exponential(r, 80e3);
}
// A loaded machine's heavy tail: most wake-ups within 100 us, one in twenty 1-4 ms late, one
// in two hundred 5-30 ms (at 256 frames a missed cycle, reported).
double HeavyTail(double, std::mt19937_64& r) {
  const double u = std::uniform_real_distribution<double>(0, 1)(r);
  if (u < 0.005) return std::uniform_real_distribution<double>(5e6, 30e6)(r);
  if (u < 0.05) return std::uniform_real_distribution<double>(1e6, 4e6)(r);
  return Exponential(r, 40e3);
}

// 30 s of cycles; an event 100 frames into each that our callback ran, given its time as the
// input driver gives it (held while the clock holds, never running backwards). The step from
// the last event against the true one from the first cycle on; from 1.2 s on, each event's time
// against the truth, beyond the first wake-up's lateness (which the times keep as their
// offset), and the rate over the last second; all but where a loss is still being told: from
// it to 2 * kStepCycles cycles past its (last) report (3.5 s for one never reported). A loss
// longer than a cycle (Exact) is told from its first cycle on: only the step across it may be
// off, by the lateness of the wake-ups it was taken from. The server's lost time is in the
// truth: the times must step by it, where it was.
class FrameClockUnderLoad : public ::testing::TestWithParam<LoadCase> {};

TEST_P(FrameClockUnderLoad, LostTimeStepsTheTimesWhereItWasAndLateWakeUpsNever) {
  const LoadCase& c = GetParam();
  const double nsPerFrame = 1e9 / 48000;
  const double perSecond = 48000.0 / c.Period;
  const double periodNs = c.Period * nsPerFrame;
  const auto cycles = static_cast<std::size_t>(30 * perSecond);
  const std::size_t lossCycle = c.LossAtS >= 0 ? static_cast<std::size_t>(c.LossAtS * perSecond) : cycles;
  const std::size_t lastLoss = lossCycle + (c.AgainMs > 0 ? kAgainCycles : 0);
  const std::size_t toldBy =
      c.LossAtS < 0 || c.Exact ? lossCycle
      : c.ReportCycles >= 0    ? lastLoss + static_cast<std::size_t>(c.ReportCycles + 2 * FrameClock::kStepCycles)
                               : lastLoss + static_cast<std::size_t>(3.5 * perSecond);
  for (unsigned seed = 1; seed <= 5; ++seed) {
    std::mt19937_64 random(seed);
    FrameClock clock;
    HeldEvents<64> held;
    clock.XrunsAreReported(true);
    std::uint64_t reports = 0;
    std::vector<std::size_t> due;  // reports, each seen from its cycle on
    std::vector<double> stamps(cycles, -1), truths(cycles);
    double firstLateUs = -1;
    std::int64_t last = 0;
    const auto give = [&](std::int64_t at, std::uint32_t frame, const std::uint8_t*, std::size_t) {
      last = std::max(at, last);
      stamps[(frame - 100) / c.Period] = static_cast<double>(last);
    };
    for (std::size_t k = 0; k < cycles; ++k) {
      const double s = static_cast<double>(k) / perSecond;
      const double truth = 1e12 + static_cast<double>(k) * periodNs + (k >= lossCycle ? c.LossMs * 1e6 : 0) +
                           (c.AgainMs > 0 && k >= lastLoss ? c.AgainMs * 1e6 : 0);
      truths[k] = truth + 100 * nsPerFrame;
      if ((k == lossCycle || (c.AgainMs > 0 && k == lastLoss)) && c.ReportCycles >= 0) {
        due.push_back(k + static_cast<std::size_t>(c.ReportCycles));
      }
      const double delay = c.LateNs(s, random);
      if (delay >= periodNs) {
        due.push_back(k + 1);
        continue;
      }
      reports += static_cast<std::uint64_t>(std::count_if(due.begin(), due.end(), [&](std::size_t d) { return d <= k; }));
      std::erase_if(due, [&](std::size_t d) { return d <= k; });
      clock.XrunsReported(reports);
      const auto frame = static_cast<std::uint32_t>(k * c.Period);
      clock.Cycle(frame, static_cast<std::int64_t>(truth + delay), 48000);
      if (firstLateUs < 0) firstLateUs = delay / 1e3;
      const bool hold = clock.Holding();
      if (!hold && !held.Empty()) held.Release(clock, give);
      const std::uint8_t f8 = 0xF8;
      if (hold && held.Hold(clock, frame + 100, &f8, 1)) continue;
      if (!held.Empty()) held.Release(clock, give);
      give(clock.TimeOf(frame + 100), frame + 100, &f8, 1);
    }
    held.Release(clock, give);
    double worstPpm = 0, worstStepUs = 0, worstTimeUs = 0, worstAcrossUs = 0;
    std::size_t before = cycles;  // the last cycle our callback ran
    for (std::size_t k = 0; k < cycles; ++k) {
      if (stamps[k] < 0) continue;
      const double s = static_cast<double>(k) / perSecond;
      const std::size_t previous = before;
      before = k;
      if (k >= lossCycle && k <= toldBy && !c.Exact) continue;
      // From the very first cycle, times never jump but by the time lost.
      if (previous < cycles) {
        const double offUs = std::abs((stamps[k] - stamps[previous]) - (truths[k] - truths[previous])) / 1e3;
        const bool across = c.Exact && previous < lossCycle && k >= lossCycle;
        (across ? worstAcrossUs : worstStepUs) = std::max(across ? worstAcrossUs : worstStepUs, offUs);
      }
      if (s < 1.2) continue;
      worstTimeUs = std::max(worstTimeUs, std::abs(stamps[k] - truths[k]) / 1e3 - firstLateUs);
      // The rate over the last second, from the first event in it; one over the loss holds
      // whatever the step was off by, and the step itself is checked.
      std::size_t j = k - static_cast<std::size_t>(perSecond);
      while (stamps[j] < 0) ++j;
      if (j > std::max(toldBy, lastLoss) || k < lossCycle) {
        worstPpm = std::max(worstPpm, std::abs((stamps[k] - stamps[j]) / (truths[k] - truths[j]) - 1) * 1e6);
      }
    }
    std::printf("%s seed %u: rate over 1 s %.2f ppm, step %.2f us (%.1f us across the loss), time %.1f us beyond the first "
                "wake-up's %.1f us at worst; %llu reports, %llu restarts\n",
                c.Name, seed, worstPpm, worstStepUs, worstAcrossUs, worstTimeUs, firstLateUs, static_cast<unsigned long long>(reports),
                static_cast<unsigned long long>(clock.Restarts()));
    // 15 ppm is 0.0018 BPM at 120 BPM; where the earliest wake-ups wander, the line may follow
    // them by as much as their steepest slope.
    EXPECT_LE(worstPpm, 15 + c.WanderUs * M_PI / 30) << c.Name << " seed " << seed;
    EXPECT_LE(worstStepUs, 1.0) << c.Name << " seed " << seed;
    EXPECT_LE(worstAcrossUs, 250) << c.Name << " seed " << seed;
    EXPECT_LE(worstTimeUs, 250 + c.WanderUs) << c.Name << " seed " << seed;
    EXPECT_EQ(clock.Restarts(), c.Restarts) << c.Name << " seed " << seed;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Loads, FrameClockUnderLoad,
    ::testing::Values(LoadCase{"BurstsOfLateCycles", &BurstsOfLateCycles},
                      LoadCase{"WanderingLateness", &WanderingLateness, -1, 0, 1, 0, 256, kWanderNs / 1e3},
                      LoadCase{"LongStalls", &LongStalls}, LoadCase{"HeavyTail", &HeavyTail},
                      // As seen on jackd's dummy driver under load: 1.2 ms lost at a time.
                      LoadCase{"LosesTimeOnAQuietMachine", &Quiet, 12.3, 1.2, 1, 1},
                      LoadCase{"LosesTimeBetweenBurstsOfLateCycles", &BurstsOfLateCycles, 11.1, 1.2, 1, 1},
                      LoadCase{"LosesTimeUnderAHeavyTail", &HeavyTail, 12.3, 1.2, 1, 1},
                      LoadCase{"LosesTimeReportedLate", &Quiet, 12.3, 1.2, 3, 1},
                      // The whole machine held up (a virtual machine's host, or the server
                      // stopped): the driver loses it all, and the report comes two cycles on.
                      LoadCase{"LosesTimeWhenTheMachineStalls", &Quiet, 9.05, 120, 2, 1, 256, 0, 0, true},
                      // A client joining under load: 13 ms lost at once (seen as jack_transport came),
                      // or in two goes 16 ms apart, each reported.
                      LoadCase{"LosesTimeBetweenStalls", &LongStalls, 6.3, 13, 1, 1, 256, 0, 0, true},
                      LoadCase{"LosesTimeTwiceInARow", &Quiet, 12.3, 10.6, 1, 1, 256, 0, 2.7},
                      // ... as our client starts, before the line has a block.
                      LoadCase{"LosesTimeAsTheClientStarts", &Quiet, 0.05, 13, 1, 1, 256, 0, 0, true},
                      LoadCase{"LosesTimeAtLongCycles", &HeavyTail, 12.3, 1.2, 1, 1, 1024},
                      LoadCase{"LosesTimeHeldUpAtLongCycles", &Quiet, 12.3, 50, 2, 1, 1024, 0, 0, true},
                      LoadCase{"LosesTimeUnreported", &Quiet, 12.3, 1.2, -1, 1}),
    [](const auto& info) { return std::string(info.param.Name); });

// Before a line can be fitted, a frame's time follows the nominal rate from the first wake-up;
// within the cycle frames keep their order. Neither a later wake-up nor an earlier one moves the
// times at once: an earlier one is what the first line is fitted from, and the times close
// onto that line without a jump.
TEST(FrameClock, FromTheFirstCycleFramesGetTheNominalRate) {
  FrameClock clock;
  clock.Cycle(5000, 2'000'000'000, 48000);
  EXPECT_EQ(clock.TimeOf(5000), 2'000'000'000);
  EXPECT_NEAR(static_cast<double>(clock.TimeOf(5000 + 48) - clock.TimeOf(5000)), 1e6, 1);
  clock.Cycle(5256, 2'000'000'000 + 5'333'333 + 400'000, 48000);
  EXPECT_EQ(clock.TimeOf(5000), 2'000'000'000);
  clock.Cycle(5512, 2'000'000'000 + 2 * 5'333'333 - 1'500'000, 48000);
  EXPECT_NEAR(static_cast<double>(clock.TimeOf(5512)), 2'000'000'000.0 + 2 * 5'333'333, 2);
}

// A new client's first cycles come late by ms (seen on jackd: its first events stamped 16 ms
// after they were delivered), then on time: the times of a clock exact to the frame keep their
// intervals through it, and a tempo read from the first seconds is the true one.
TEST(FrameClock, LateFirstCyclesOfANewClientBendNoInterval) {
  FrameClock clock;
  const double nsPerFrame = 1e9 / 48000;
  const std::int64_t t0 = 1'000'000'000;
  double worstStepUs = 0, worstPpm = 0;
  std::int64_t firstStamp = 0, previous = 0;
  for (std::size_t k = 0; k < 5 * 48000 / 1024; ++k) {
    // 15 ms late at first, then less and less, and on time from the 40th cycle (0.85 s) on:
    // the first two blocks are late by ms throughout.
    const double delay = k < 40 ? 15e6 - static_cast<double>(k) * 0.37e6 : 20e3;
    const auto frame = static_cast<std::uint32_t>(k * 1024);
    clock.Cycle(frame, t0 + static_cast<std::int64_t>(static_cast<double>(k) * 1024 * nsPerFrame + delay), 48000);
    const std::int64_t stamp = clock.TimeOf(frame + 100);
    if (k == 0) firstStamp = stamp;
    if (k > 0) {
      const double interval = static_cast<double>(stamp - previous);
      worstStepUs = std::max(worstStepUs, std::abs(interval - 1024 * nsPerFrame) / 1e3);
      const double rate = static_cast<double>(stamp - firstStamp) / (static_cast<double>(k) * 1024 * nsPerFrame);
      worstPpm = std::max(worstPpm, std::abs(rate - 1) * 1e6);
    }
    previous = stamp;
  }
  std::printf("late first cycles: step %.2f us, rate since the first %.2f ppm at worst\n", worstStepUs, worstPpm);
  EXPECT_LE(worstStepUs, 1.0);
  EXPECT_LE(worstPpm, 10);
  EXPECT_EQ(clock.Restarts(), 0u);
}

// A stretch of late wake-ups that outlasts three blocks, then ends, on a server that reports no
// xruns: the line starts again on it (it cannot tell it from lost time), and once the wake-ups
// are early again by more than a ms it starts again from them. Its rate is kept throughout.
TEST(FrameClock, ALongStretchOfLateWakeUpsMovesTheTimesButNeverTheRate) {
  FrameClock clock;
  const double nsPerFrame = 1e9 / 48000;
  const std::int64_t t0 = 1'000'000'000;
  double worstPpm = 0;
  for (std::size_t k = 0; k < 30 * 48000 / 256; ++k) {
    const double s = static_cast<double>(k) * 256 / 48000;
    const double delay = s > 10 && s < 11 ? 4e6 : 20e3;
    const auto frame = static_cast<std::uint32_t>(k * 256);
    clock.Cycle(frame, t0 + static_cast<std::int64_t>(static_cast<double>(k) * 256 * nsPerFrame + delay), 48000);
    if (s > 2) {
      const double interval = static_cast<double>(clock.TimeOf(frame + 1000) - clock.TimeOf(frame));
      worstPpm = std::max(worstPpm, std::abs(interval / (1000 * nsPerFrame) - 1) * 1e6);
    }
  }
  EXPECT_LE(worstPpm, 10);
  EXPECT_EQ(clock.Restarts(), 2u);
  EXPECT_NEAR(static_cast<double>(clock.TimeOf(30 * 48000)), static_cast<double>(t0) + 1e9 * 30 + 20e3, 100e3);
}

// The line's rate error, as it states it, covers how far its times' rate is from the truth,
// from the first block on, and shrinks as the blocks add up; a server 30 ppm off its nominal
// rate, waking up with 0-200 us of lateness.
TEST(FrameClock, ItsStatedRateErrorCoversItsRate) {
  long long checked = 0, covered = 0;
  double worstRatio = 0;
  for (unsigned seed = 1; seed <= 20; ++seed) {
    std::mt19937_64 random(seed);
    std::uniform_real_distribution<double> late(0, 200e3);
    FrameClock clock;
    const double nsPerFrame = 1e9 / 48000 * (1 + 30e-6);
    const std::int64_t t0 = 1'000'000'000;
    double early = 0;
    for (std::size_t k = 0; k < 20 * 48000 / 1024; ++k) {
      const auto frame = static_cast<std::uint32_t>(k * 1024);
      clock.Cycle(frame, t0 + static_cast<std::int64_t>(static_cast<double>(k) * 1024 * nsPerFrame + late(random)), 48000);
      const double s = static_cast<double>(k) * 1024 / 48000;
      if (s < 1) continue;
      const double interval = static_cast<double>(clock.TimeOf(frame + 48000) - clock.TimeOf(frame));
      const double off = std::abs(interval / (48000 * nsPerFrame) - 1) * 1e6;
      worstRatio = std::max(worstRatio, off / (clock.RateErrorPpm() + 1e-9));
      ++checked;
      covered += off <= 2 * clock.RateErrorPpm();
      if (s < 2) early = std::max(early, clock.RateErrorPpm());
    }
    EXPECT_LT(clock.RateErrorPpm(), early) << "seed " << seed << ": the error did not shrink";
    EXPECT_GT(clock.RateErrorPpm(), 0);
  }
  std::printf("rate within 2 stated errors in %.1f %% of %lld looks, at worst %.2f of them off\n",
              100.0 * static_cast<double>(covered) / static_cast<double>(checked), checked, worstRatio);
  EXPECT_GE(static_cast<double>(covered), 0.95 * static_cast<double>(checked));
}

}  // namespace
