// zorven-clock's parts without a server: the plan's exact times, its commands and its faults,
// the generator on the loopback system's timed output, and the command line.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <midi/Loopback.h>

#include "clock/Generator.h"
#include "clock/Keys.h"
#include "clock/Options.h"
#include "clock/Plan.h"
#include "session/Recording.h"

namespace {

using refclock::Faults;
using refclock::Message;
using refclock::Plan;

std::vector<Message> Make(Plan& p, std::int64_t until, std::int64_t step) {
  std::vector<Message> out;
  for (std::int64_t t = step; t <= until; t += step) p.MakeUntil(std::min(t, until), out);
  p.MakeUntil(until, out);
  return out;
}

std::vector<std::int64_t> ClockTimes(const std::vector<Message>& m) {
  std::vector<std::int64_t> at;
  for (const Message& x : m) {
    if (x.Bytes[0] == 0xF8) at.push_back(x.At);
  }
  return at;
}

// Clock n at round(n x rate x 60 / (24 x bpm)) from the start, for every n, however the plan is
// asked for its messages: no rounding adds up over a day of clocks.
TEST(ClockPlan, EveryClockIsOnItsOwnFrame) {
  struct Case {
    double Rate, Bpm;
    std::int64_t Start;
  };
  const Case cases[] = {{48000, 97.3, 1000}, {48000, 120, 0}, {44100, 133.7, 77}, {96000, 123.4567, 5}, {48000, 1, 0}, {48000, 1000, 3}};
  for (const Case& c : cases) {
    Plan p(c.Rate, c.Start, c.Bpm, false, {});
    const double period = c.Rate * 60 / (24 * c.Bpm);
    const std::int64_t until = c.Start + static_cast<std::int64_t>(std::min(200000.0, 86400 * 24 * c.Bpm / 60) * period);
    const std::vector<std::int64_t> at = ClockTimes(Make(p, until, static_cast<std::int64_t>(c.Rate / 7)));
    ASSERT_GT(at.size(), 1000u) << c.Bpm;
    std::int64_t worst = 0;
    for (std::size_t n = 0; n < at.size(); ++n) {
      worst = std::max<std::int64_t>(worst, std::abs(at[n] - (c.Start + std::llround(static_cast<double>(n) * period))));
    }
    EXPECT_EQ(worst, 0) << c.Rate << " Hz, " << c.Bpm << " BPM";
    std::printf("%6.0f Hz %9.4f BPM: %zu clocks, worst %lld units off\n", c.Rate, c.Bpm, at.size(), static_cast<long long>(worst));
  }
}

// A tempo change starts a stretch at the last clock: the next comes one new interval after it,
// and each after on the new stretch's own frames.
TEST(ClockPlan, ATempoChangeIsPhaseContinuousFromTheLastClock) {
  Plan p(48000, 0, 120, false, {});
  std::vector<Message> out;
  p.MakeUntil(48000, out);  // 1 s: 48 clocks at 0 .. 47 x 1000
  const std::int64_t last = ClockTimes(out).back();
  EXPECT_EQ(last, 47000);
  p.SetTempo(97.3);
  const double period = 48000 * 60 / (24 * 97.3);
  std::vector<Message> more;
  p.MakeUntil(48000 * 100, more);
  const std::vector<std::int64_t> at = ClockTimes(more);
  for (std::size_t n = 0; n < at.size(); ++n) ASSERT_EQ(at[n], last + std::llround(static_cast<double>(n + 1) * period)) << n;
  EXPECT_DOUBLE_EQ(p.Bpm(), 97.3);
}

// The transport goes before the clock it comes with, at its frame; a locate while running is a
// Stop, the Song Position and a Continue; the position counts the clocks since the start.
TEST(ClockPlan, TheTransportGoesWithTheNextClockAndTheSongPositionFollowsIt) {
  Plan p(48000, 0, 120, true, {});
  std::vector<Message> out;
  p.MakeUntil(1, out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].Bytes[0], 0xFA);
  EXPECT_EQ(out[1].Bytes[0], 0xF8);
  EXPECT_EQ(out[0].At, out[1].At);
  p.MakeUntil(24000, out);  // to 0.5 s: 24 clocks, a beat
  EXPECT_EQ(p.PositionClocks(), 24);
  p.Locate(2 * 16 + 4 + 1);  // 3.2.2
  out.clear();
  p.MakeUntil(25000, out);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].Bytes[0], 0xFC);
  EXPECT_EQ(out[1].Bytes[0], 0xF2);
  EXPECT_EQ(out[1].Bytes[1] | out[1].Bytes[2] << 7, 37);
  EXPECT_EQ(out[2].Bytes[0], 0xFB);
  EXPECT_EQ(out[3].Bytes[0], 0xF8);
  EXPECT_EQ(out[0].At, 24000);
  EXPECT_EQ(p.PositionClocks(), 37 * 6 + 1);
  p.Stop();
  out.clear();
  p.MakeUntil(26000, out);
  EXPECT_EQ(out.front().Bytes[0], 0xFC);
  EXPECT_FALSE(p.Running());
  p.Locate(0);
  out.clear();
  p.MakeUntil(27000, out);
  ASSERT_EQ(out.size(), 2u) << "stopped, a locate is the Song Position alone";
  EXPECT_EQ(out[0].Bytes[0], 0xF2);
  p.End();
  out.clear();
  p.MakeUntil(INT64_MAX, out);
  EXPECT_TRUE(out.empty()) << "stopped already: no Stop at the end, and no clock after it";
  EXPECT_TRUE(p.Ended());
}

// A clock held back for a burst when the clock ends has no next one to go with: it goes at the
// time the next was due, before the Stop, never after it (a follower that is stopped does not
// count it, and a Timing Clock after the Stop resumes an analysis' clock).
TEST(ClockPlan, AClockHeldBackAtTheEndGoesBeforeTheStop) {
  Faults f;
  f.Burst = 4;  // slots 3, 7, 11, ... held back one interval
  Plan p(48000, 0, 120, true, f);
  std::vector<Message> out;
  p.MakeUntil(3500, out);  // slots 0, 1, 2 at 0, 1000, 2000; slot 3 held
  ASSERT_EQ(ClockTimes(out).size(), 3u);
  p.End();
  out.clear();
  p.MakeUntil(INT64_MAX, out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].Bytes[0], 0xF8);
  EXPECT_EQ(out[1].Bytes[0], 0xFC);
  EXPECT_EQ(out[0].At, 4000);
  EXPECT_EQ(out[1].At, 4000);
  EXPECT_EQ(p.Counts().Clocks, 4u) << "the clock held back is sent, not lost";
  EXPECT_TRUE(p.Ended());
}

// A ramp goes from the tempo now to the one asked along a straight line in time: the intervals
// shrink clock by clock, the ramp's clocks add up to its span, and after it the new tempo holds
// on exact frames.
TEST(ClockPlan, ARampReachesItsTempoInItsTimeAndHoldsIt) {
  Plan p(48000, 0, 100, false, {});
  std::vector<Message> out;
  p.MakeUntil(48000, out);
  const std::int64_t from = ClockTimes(out).back();
  p.Ramp(200, 4);
  out.clear();
  p.MakeUntil(48000 * 20, out);
  const std::vector<std::int64_t> at = ClockTimes(out);
  std::int64_t previous = from, widest = 0;
  std::size_t endOfRamp = 0;
  for (std::size_t i = 0; i < at.size(); ++i) {
    const std::int64_t interval = at[i] - previous;
    if (at[i] - from <= 4 * 48000) {
      EXPECT_LE(interval, i == 0 ? 1200 : widest + 1) << "the intervals shrink along the ramp";
      widest = interval;
      endOfRamp = i;
    }
    previous = at[i];
  }
  // Over the ramp the mean tempo is 150 BPM: 4 s hold 240 clocks (one either way at its ends).
  EXPECT_NEAR(static_cast<double>(endOfRamp + 1), 240, 2);
  const double period = 48000 * 60 / (24 * 200.0);
  const std::int64_t base = at[endOfRamp];
  for (std::size_t i = endOfRamp + 1; i < at.size(); ++i) {
    ASSERT_EQ(at[i], base + std::llround(static_cast<double>(i - endOfRamp) * period)) << "after the ramp, exact at 200 BPM";
  }
  EXPECT_DOUBLE_EQ(p.Bpm(), 200);
}

// The faults are what was asked, within 5 % of it, on every seed; the same seed makes the same
// messages however the plan is asked for them. Half an hour at 400 BPM: 288,000 clocks, so that a
// probability of 2 % is 5,760 events, whose count chance spreads by 1.3 % (1 s.d., binomial):
// 5 % is nearly 4 of those, and a miss is a fault of the plan, not of chance.
TEST(ClockPlan, FaultsAreWhatWasAskedOnEverySeed) {
  const double period = 48000 * 60 / (24 * 400.0);  // 300 frames
  const std::int64_t span = 48000LL * 1800;
  struct Case {
    const char* Name;
    Faults F;
  };
  const Case cases[] = {
      {"drop 2 %", [] { Faults f; f.Drop = 0.02; return f; }()},
      {"duplicate 2 %", [] { Faults f; f.Duplicate = 0.02; return f; }()},
      {"extra 2 %", [] { Faults f; f.Extra = 0.02; return f; }()},
      {"jitter 200 us", [] { Faults f; f.JitterUs = 200; return f; }()},
      {"wander 1 %", [] { Faults f; f.WanderPct = 1; return f; }()},
      {"grid 1/3 ms", [] { Faults f; f.GridUs = 1000.0 / 3; return f; }()},
      {"burst every 48", [] { Faults f; f.Burst = 48; return f; }()},
  };
  for (const Case& c : cases) {
    double worst = 0;
    for (std::uint64_t seed = 1; seed <= 5; ++seed) {
      Faults f = c.F;
      f.Seed = seed;
      Plan p(48000, 0, 400, false, f);
      const std::vector<Message> m = Make(p, span, 4800);
      Plan again(48000, 0, 400, false, f);
      const std::vector<Message> same = Make(again, 48000 * 600, 48000 * 7);
      ASSERT_LE(same.size(), m.size()) << c.Name;
      for (std::size_t i = 0; i < same.size(); ++i) ASSERT_EQ(m[i].At, same[i].At) << c.Name << " seed " << seed << " message " << i;
      const std::vector<std::int64_t> at = ClockTimes(m);
      for (std::size_t i = 1; i < at.size(); ++i) ASSERT_LE(at[i - 1], at[i]) << c.Name << ": out of order";
      const double slots = static_cast<double>(p.Counts().Slots);
      double asked = 0, got = 0;
      if (f.Drop > 0) asked = f.Drop, got = static_cast<double>(p.Counts().Dropped) / slots;
      if (f.Duplicate > 0) asked = f.Duplicate, got = static_cast<double>(p.Counts().Duplicated) / slots;
      if (f.Extra > 0) asked = f.Extra, got = static_cast<double>(p.Counts().Extra) / slots;
      if (f.JitterUs > 0 || f.WanderPct > 0) {
        // White phase: the times' s.d. about their own frames; wander: the intervals' s.d.
        double sum = 0, squares = 0;
        const std::size_t n = at.size() - 1;
        for (std::size_t i = 1; i <= n; ++i) {
          const double x = f.JitterUs > 0 ? static_cast<double>(at[i]) - static_cast<double>(i) * period
                                          : static_cast<double>(at[i] - at[i - 1]) - period;
          sum += x, squares += x * x;
        }
        const double sd = std::sqrt(squares / static_cast<double>(n) - (sum / static_cast<double>(n)) * (sum / static_cast<double>(n)));
        asked = f.JitterUs > 0 ? f.JitterUs * 48000 / 1e6 : f.WanderPct / 100 * period;
        got = sd;
      }
      if (f.GridUs > 0) {
        for (std::int64_t t : at) ASSERT_EQ(t % 16, 0) << "a time off its cell (16 frames)";
        asked = 1, got = 1;
      }
      if (f.Burst > 0) {
        // Every 48th slot goes out with the next, at its time: a burst each.
        asked = slots / 48, got = static_cast<double>(p.Counts().Bursts);
        EXPECT_EQ(p.Counts().Clocks, p.Counts().Slots - (p.Counts().Slots % 48 == 0 ? 1 : 0)) << "no clock lost in a burst";
      }
      const double off = std::abs(got / asked - 1);
      worst = std::max(worst, off);
      EXPECT_LT(off, 0.05) << c.Name << " seed " << seed << ": asked " << asked << ", got " << got;
    }
    std::printf("%-16s worst of 5 seeds: %.2f %% from what was asked\n", c.Name, worst * 100);
  }
}

// The generator on a timed output: the clocks handed over ahead of the output's time line, each
// with its time; a full hand-over waits, losing nothing; the schedule holds every message with
// the time it was meant for; commands come in at the next clock.
TEST(ClockGenerator, HandsEveryMessageOverAheadAndTheScheduleIsTheirTruth) {
  midi::Loopback loopback;
  const std::uint32_t device = loopback.AddOutput("Follower:in");
  loopback.SetOutputClock(device, 48000, 100000, 3);  // room for 3 at a time: the hand-over fills
  midi::Result why = midi::Result::Failed;
  const midi::Census census = midi::OutputCensus();
  ASSERT_EQ(census.Ports.size(), 1u);
  const std::unique_ptr<midi::Output> out = midi::OpenOutput(census.Ports[0], "ZORVEN Clock", why);
  ASSERT_TRUE(out) << midi::ResultText(why);
  refclock::Options o;
  o.Bpm = 97.3;
  const std::string path = "/tmp/zorven-clock-schedule.rec";
  session::RecordingWriter schedule;
  std::string error;
  ASSERT_TRUE(schedule.Open(path, error)) << error;
  refclock::Generator g(*out, o, &schedule);
  EXPECT_EQ(g.StartAt(), 100000 + 2400) << "the first clock kAheadS after now";
  std::int64_t now = 100000;
  const double period = 48000 * 60 / (24 * 97.3);
  for (int step = 0; step < 2000; ++step) {  // 10 s in 5 ms steps
    now += 240;
    loopback.SetOutputClock(device, 48000, now, 3);
    if (step == 1000) g.Ask({refclock::Command::What::Tempo, 140});
    ASSERT_TRUE(g.Step());
  }
  const std::vector<midi::Loopback::Timed> sent = loopback.SentAt(device);
  ASSERT_GT(sent.size(), 400u);
  EXPECT_EQ(sent[0].Bytes, std::vector<std::uint8_t>{0xFA});
  std::size_t clocks = 0, late = 0;
  std::int64_t lastBefore = 0;
  for (const auto& m : sent) {
    late += m.Late;
    if (m.Bytes[0] != 0xF8) continue;
    if (m.At < 100000 + 2400 + 48000 * 5) {
      ASSERT_EQ(m.At, g.StartAt() + std::llround(static_cast<double>(clocks) * period)) << clocks;
      lastBefore = m.At;
    }
    ++clocks;
  }
  EXPECT_EQ(late, 0u) << "each handed over before its time";
  EXPECT_GT(lastBefore, 0);
  EXPECT_EQ(g.Now().Bpm, 140);
  g.Ask({refclock::Command::What::Quit});
  for (int step = 0; step < 100 && g.Step(); ++step) loopback.SetOutputClock(device, 48000, now += 240, 3);
  EXPECT_FALSE(g.Step()) << "over after the quit";
  const std::vector<midi::Loopback::Timed> all = loopback.SentAt(device);
  EXPECT_EQ(all.back().Bytes, std::vector<std::uint8_t>{0xFC}) << "a Stop at the end";
  ASSERT_TRUE(schedule.Close(g.StartNs() + 11'000'000'000));
  session::Recording r;
  bool noInput = false;
  ASSERT_TRUE(session::ReadRecording(path, 48000, r, error, noInput)) << error;
  ASSERT_EQ(r.Items.size(), all.size()) << "the schedule holds every message sent";
  for (std::size_t i = 0; i < all.size(); ++i) {
    ASSERT_EQ(r.Items[i].Bytes[0], all[i].Bytes[0]);
    ASSERT_EQ(r.Items[i].TimeNs, g.StartNs() + std::llround(static_cast<double>(all[i].At - g.StartAt()) * 1e9 / 48000)) << i;
  }
  std::remove(path.c_str());
}

// The generator with a round trip: what it hands over is what the round trip pairs what comes
// back with (here every message 100 frames after its time, put into the inbox as the return
// port's delivery thread does), and a tempo change is followed from the first clock made after
// it, not from one made before.
TEST(ClockGenerator, TheRoundTripPairsWhatItHandedOverAndFollowsAChangeFromItsFirstClock) {
  midi::Loopback loopback;
  const std::uint32_t device = loopback.AddOutput("Thru:in");
  loopback.SetOutputClock(device, 48000, 100000, 1000);
  midi::Result why = midi::Result::Failed;
  const std::unique_ptr<midi::Output> out = midi::OpenOutput(midi::OutputCensus().Ports.at(0), "ZORVEN Clock", why);
  ASSERT_TRUE(out) << midi::ResultText(why);
  refclock::Options o;
  o.Bpm = 120;  // 1000 frames a clock
  session::Inbox back;
  refclock::Generator g(*out, o, nullptr, back);
  std::int64_t now = 100000;
  std::size_t returned = 0;
  std::int64_t firstNew = -1;
  for (int step = 0; step < 1000; ++step) {  // 5 s
    now += 240;
    loopback.SetOutputClock(device, 48000, now, 1000);
    if (step == 500) g.Ask({refclock::Command::What::Tempo, 150});
    ASSERT_TRUE(g.Step());
    // What has gone out by now comes back 100 frames later.
    const std::vector<midi::Loopback::Timed> sent = loopback.SentAt(device);
    for (; returned < sent.size() && sent[returned].At + 100 <= now; ++returned) {
      const auto& m = sent[returned];
      back.Push(m.At + 100, m.Bytes.data(), m.Bytes.size());
      if (returned > 0 && m.Bytes[0] == 0xF8 && firstNew < 0 && m.At - sent[returned - 1].At == 800) firstNew = m.At;
    }
  }
  const std::optional<refclock::RoundTripFigures> f = g.Trip(true);
  ASSERT_TRUE(f.has_value());
  EXPECT_GT(f->Paired, 200u);
  EXPECT_EQ(f->Lost + f->Added, 0u);
  EXPECT_DOUBLE_EQ(f->MeanFrames, 100);
  ASSERT_EQ(f->Follows.size(), 1u);
  ASSERT_GT(firstNew, 0);
  // At 150 BPM a clock is 800 frames; the change's time is its first clock's.
  EXPECT_DOUBLE_EQ(f->Follows[0].AtS, static_cast<double>(firstNew - g.StartAt()) / 48000);
  ASSERT_TRUE(f->Follows[0].Followed);
  EXPECT_NEAR(f->Follows[0].LockS, 100.0 / 48000, 1e-9) << "a thru follows at once: its lock time is its latency";
}

TEST(ClockCommandLine, OptionsAndCommandsAreReadOrRefusedInOneLine) {
  struct Line {
    std::vector<const char*> Args;
    const char* Error;  // "" for none
  };
  const Line lines[] = {
      {{"zorven-clock", "-b", "97.3", "--jitter", "20", "--seed", "7", "clock"}, ""},
      {{"zorven-clock", "-b", "0.5"}, "-b takes a tempo from 1 to 1000 BPM, not '0.5'"},
      {{"zorven-clock", "--drop", "2"}, "--drop takes a probability, 0 to 1, not '2'"},
      {{"zorven-clock", "--burst", "1"}, "--burst takes a whole number of clocks, 2 or more, not '1'"},
      {{"zorven-clock", "--grid"}, "--grid needs a value"},
      {{"zorven-clock", "--fast"}, "unknown option '--fast' (see --help)"},
      {{"zorven-clock", "-r", "thru:out", "-f", "jsonl", "--expect-latency", "2.5:0.1", "thru:in"}, ""},
      {{"zorven-clock", "-f", "csv"}, "--format needs --return PORT"},
      {{"zorven-clock", "--expect-latency", "3"}, "--expect-latency needs --return PORT"},
      {{"zorven-clock", "-r", "x", "--expect-latency", "3:"}, "--expect-latency takes MS or MS:TOL, such as 2.7 or 2.7:0.1, not '3:'"},
      {{"zorven-clock", "-r", "x", "-f", "xml"}, "-f takes text, jsonl or csv, not 'xml'"},
      {{"zorven-clock", "--return"}, "--return needs a port"},
  };
  for (const Line& l : lines) {
    const refclock::Parsed p = refclock::Parse(static_cast<int>(l.Args.size()), l.Args.data());
    EXPECT_EQ(p.Error, l.Error) << l.Args[1];
  }
  const refclock::Parsed ok = refclock::Parse(static_cast<int>(lines[0].Args.size()), lines[0].Args.data());
  EXPECT_EQ(ok.Opt.Bpm, 97.3);
  EXPECT_EQ(ok.Opt.Faults.JitterUs, 20);
  EXPECT_EQ(ok.Opt.Faults.Seed, 7u);
  EXPECT_EQ(ok.Opt.Ports, std::vector<std::string>{"clock"});
  const refclock::Parsed trip = refclock::Parse(static_cast<int>(lines[6].Args.size()), lines[6].Args.data());
  EXPECT_EQ(trip.Opt.Return, "thru:out");
  EXPECT_EQ(trip.Opt.Report, refclock::Options::Format::Jsonl);
  EXPECT_TRUE(trip.Opt.ExpectLatency);
  EXPECT_EQ(trip.Opt.ExpectLatencyMs, 2.5);
  EXPECT_EQ(trip.Opt.ExpectToleranceMs, 0.1);
  EXPECT_EQ(trip.Opt.Ports, std::vector<std::string>{"thru:in"});

  struct Said {
    const char* Line;
    bool Taken;
    refclock::Command::What Kind;
    double Bpm, Seconds;
    std::int64_t Sixteenths;
  };
  using W = refclock::Command::What;
  const Said said[] = {
      {"start", true, W::Start, 0, 0, 0},
      {"  tempo 97.25 ", true, W::Tempo, 97.25, 0, 0},
      {"ramp 140 8", true, W::Ramp, 140, 8, 0},
      {"locate 3.2.1", true, W::Locate, 0, 0, 36},
      {"locate 1.1.1", true, W::Locate, 0, 0, 0},
      {"quit", true, W::Quit, 0, 0, 0},
      {"tempo", false, W::Start, 0, 0, 0},
      {"tempo 2000", false, W::Start, 0, 0, 0},
      {"locate 3.5.1", false, W::Start, 0, 0, 0},
      {"stop now", false, W::Start, 0, 0, 0},
      {"play", false, W::Start, 0, 0, 0},
  };
  for (const Said& s : said) {
    std::string error;
    const std::optional<refclock::Command> c = refclock::ParseCommand(s.Line, error);
    ASSERT_EQ(c.has_value(), s.Taken) << s.Line << ": " << error;
    if (!s.Taken) {
      EXPECT_FALSE(error.empty()) << s.Line;
      continue;
    }
    EXPECT_EQ(c->Kind, s.Kind) << s.Line;
    EXPECT_EQ(c->Bpm, s.Bpm) << s.Line;
    EXPECT_EQ(c->Seconds, s.Seconds) << s.Line;
    EXPECT_EQ(c->Sixteenths, s.Sixteenths) << s.Line;
  }
  std::string error;
  EXPECT_FALSE(refclock::ParseCommand("   ", error));
  EXPECT_TRUE(error.empty()) << "an empty line is no command and no error";
}

}  // namespace

namespace {

TEST(ClockKeys, EachKeyIsItsCommandAndTheTempoStepsLandOnTheirGrid) {
  using W = refclock::Command::What;
  struct Key {
    char K;
    double Bpm;
    bool Running;
    bool Taken;
    W Kind;
    double Asked;
  };
  const Key keys[] = {
      {' ', 120, true, true, W::Stop, 0},      {' ', 120, false, true, W::Continue, 0}, {'s', 120, false, true, W::Start, 0},
      {'+', 97.3, true, true, W::Tempo, 98},  {'-', 97.3, true, true, W::Tempo, 97},    {']', 119.95, true, true, W::Tempo, 120},
      {'[', 120, true, true, W::Tempo, 119.9}, {'+', 1000, true, true, W::Tempo, 1000}, {'-', 1.5, true, true, W::Tempo, 1},
      {'0', 120, true, true, W::Locate, 0},    {'q', 120, true, true, W::Quit, 0},      {'x', 120, true, false, W::Start, 0},
  };
  for (const Key& k : keys) {
    const std::optional<refclock::Command> c = refclock::KeyCommand(k.K, k.Bpm, k.Running);
    ASSERT_EQ(c.has_value(), k.Taken) << "'" << k.K << "'";
    if (!k.Taken) continue;
    EXPECT_EQ(c->Kind, k.Kind) << "'" << k.K << "'";
    if (k.Kind == W::Tempo) {
      EXPECT_NEAR(c->Bpm, k.Asked, 1e-9) << "'" << k.K << "' at " << k.Bpm;
    }
    if (k.Kind == W::Locate) {
      EXPECT_EQ(c->Sixteenths, 0);
    }
  }
}

}  // namespace
