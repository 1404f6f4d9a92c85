// The round trip's pairing and figures on paths of known behaviour, frame by frame: thrus of a
// set latency (shorter and longer than a clock), with a jitter, that lose or duplicate clocks;
// followers that make their own clock through a slow loop, that drop one, that run at their
// own tempo, that take up our tempo a set time late; and its tempo figures while commands
// change ours, on zorven-clock's own generator.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <midi/Loopback.h>

#include "clock/Generator.h"
#include "clock/RoundTrip.h"
#include "clock/TripReport.h"
#include "session/Inbox.h"
#include "support/ClockModels.h"

namespace {

using refclock::RoundTrip;
using refclock::RoundTripFigures;

constexpr double kRate = 48000;
constexpr std::uint8_t kClock = 0xF8, kStart = 0xFA, kStop = 0xFC, kContinue = 0xFB;

struct Event {
  std::int64_t At;
  std::vector<std::uint8_t> Bytes;
};

// A clock at Bpm from frame 0, a Start before it, Clocks of them; a tempo step to Step BPM at
// clock StepAt (0: none), phase-continuous, told to the round trip as the generator does.
std::vector<Event> Sent(int Clocks, double Bpm, int StepAt = 0, double Step = 0) {
  std::vector<Event> out{{0, {kStart}}};
  double at = 0;
  for (int n = 0; n < Clocks; ++n) {
    if (n > 0) at += kRate * 60 / (24 * (StepAt > 0 && n >= StepAt ? Step : Bpm));
    out.push_back({std::llround(at), {kClock}});
  }
  out.push_back({out.back().At + 1, {kStop}});
  return out;
}

// Feeds the sent and the returned messages as the generator does: each sent one 50 ms ahead of
// its time (a follower's clock may come back a little before ours), the tempo step told with
// the first clock after it.
RoundTripFigures Trip(const std::vector<Event>& sent, const std::vector<Event>& back, std::int64_t stepAt = -1) {
  RoundTrip trip(kRate);
  std::size_t s = 0, b = 0;
  bool told = false;
  while (s < sent.size() || b < back.size()) {
    if (s < sent.size() && (b >= back.size() || sent[s].At <= back[b].At + 2400)) {
      if (!told && stepAt >= 0 && sent[s].At >= stepAt) trip.Changed(stepAt, "tempo"), told = true;
      trip.Sent(sent[s].At, sent[s].Bytes.data(), sent[s].Bytes.size());
      ++s;
    } else {
      trip.Back(back[b].At, back[b].Bytes.data(), back[b].Bytes.size());
      ++b;
    }
  }
  return trip.Figures();
}

// A thru: every message Delay frames later, moved by a uniform jitter of whole frames (never
// before the one before), every LoseEvery-th clock lost, every DupEvery-th clock sent twice.
std::vector<Event> Thru(const std::vector<Event>& sent, int Delay, int Jitter, int LoseEvery, int DupEvery, unsigned Seed) {
  std::mt19937 random(Seed);
  std::uniform_int_distribution<int> move(-Jitter, Jitter);
  std::vector<Event> out;
  int clocks = 0;
  for (const Event& e : sent) {
    const bool clock = e.Bytes[0] == kClock;
    if (clock && ++clocks % (LoseEvery > 0 ? LoseEvery : 1 << 30) == 0) continue;
    std::int64_t at = e.At + Delay + (Jitter > 0 ? move(random) : 0);
    if (!out.empty()) at = std::max(at, out.back().At);
    out.push_back({at, e.Bytes});
    if (clock && DupEvery > 0 && clocks % DupEvery == 0) out.push_back({at + 3, e.Bytes});
  }
  return out;
}

TEST(RoundTrip, AThruIsMeasuredAsItIs) {
  struct Case {
    const char* Name;
    int Delay, Jitter, LoseEvery, DupEvery;
    double Bpm;
  };
  // An interval is 1000 frames at 120 BPM, 160 at 750 BPM.
  const Case cases[] = {
      {"short", 100, 0, 0, 0, 120},        {"longer than two clocks", 2600, 0, 0, 0, 120}, {"many clocks at 750 BPM", 2600, 0, 0, 0, 750},
      {"jitter", 500, 150, 0, 0, 120},     {"loses every 50th", 300, 20, 50, 0, 120},      {"duplicates every 40th", 300, 20, 0, 40, 120},
      {"zero", 0, 0, 0, 0, 120},
  };
  for (const Case& c : cases) {
    double worstMean = 0, worstSd = 0;
    for (unsigned seed = 1; seed <= 5; ++seed) {
      SCOPED_TRACE(std::string(c.Name) + ", seed " + std::to_string(seed));
      const std::vector<Event> sent = Sent(2000, c.Bpm);
      const RoundTripFigures f = Trip(sent, Thru(sent, c.Delay, c.Jitter, c.LoseEvery, c.DupEvery, seed));
      // A clock lost after the last one back cannot be told from one still on its way: the
      // 2000th, lost, is not counted.
      const int lost = c.LoseEvery > 0 ? 2000 / c.LoseEvery : 0, seen = c.LoseEvery > 0 ? 1999 / c.LoseEvery : 0;
      const int added = c.DupEvery > 0 ? 2000 / c.DupEvery : 0;
      EXPECT_EQ(f.SentClocks, 2000u);
      EXPECT_EQ(f.Lost, static_cast<std::uint64_t>(seen));
      EXPECT_EQ(f.Added, static_cast<std::uint64_t>(added));
      EXPECT_EQ(f.Paired, 2000u - lost);
      EXPECT_EQ(f.Slips, static_cast<std::uint64_t>(seen + added));
      // A uniform jitter of whole frames: s.d. sqrt(((2J + 1)^2 - 1) / 12); the mean within 4 of
      // its standard errors.
      const double sd = std::sqrt((std::pow(2 * c.Jitter + 1, 2) - 1) / 12);
      EXPECT_NEAR(f.MeanFrames, c.Delay, 4 * sd / std::sqrt(2000.0) + 1e-9);
      EXPECT_NEAR(f.SdUs, sd * 1e6 / kRate, 0.06 * sd * 1e6 / kRate + 1e-9);
      EXPECT_LE(f.MinUs, f.MeanUs);
      EXPECT_LE(f.P99Us, f.MaxUs);
      EXPECT_GE(f.P99Us, f.MeanUs);
      EXPECT_EQ(f.Start.Back, 1u);
      EXPECT_EQ(f.Stop.Back, 1u);
      // The tempo is of the clocks that came back, by their count: fewer or more than were sent
      // make it slower or faster by as much.
      ASSERT_TRUE(f.HaveTempo);
      EXPECT_NEAR(f.TempoPpm, 1e6 * (added - lost) / 2000.0, 4 * f.TempoPpmSe + 2e6 / 2000);
      std::uint64_t counted = 0;
      for (std::uint64_t n : f.Counts) counted += n;
      EXPECT_EQ(counted, f.Paired);
      worstMean = std::max(worstMean, std::abs(f.MeanFrames - c.Delay));
      worstSd = std::max(worstSd, std::abs(f.SdUs - sd * 1e6 / kRate));
    }
    std::printf("%-24s worst mean off by %.3f frames, s.d. off by %.2f us\n", c.Name, worstMean, worstSd);
  }
}

// A follower, as tests/support's client of the same name: its period follows the intervals it
// gets through a loop of Gain, its phase pulled towards the last clock it got by PhaseGain; it
// starts at the second clock it gets; every DropEvery-th of its clocks left out; Ppm: its own
// time base's error (a free-running follower, Gain 0, keeps the first interval on its crystal).
struct Followed {
  std::vector<Event> Back;
  std::vector<std::int64_t> Made;  // every clock it made, the dropped ones too
};
Followed Follower(const std::vector<Event>& sent, double Gain, double PhaseGain, int DropEvery, double Ppm = 0) {
  Followed out;
  std::vector<std::int64_t> in;
  for (const Event& e : sent) {
    if (e.Bytes[0] == kClock) in.push_back(e.At);
  }
  double period = static_cast<double>(in[1] - in[0]) / (1 + Ppm * 1e-6), next = static_cast<double>(in[1]);
  std::size_t got = 2;  // clocks it has got by now
  while (next < static_cast<double>(in.back())) {
    // What came in before its next clock moves its period.
    for (; got < in.size() && static_cast<double>(in[got]) <= next; ++got) period += Gain * (static_cast<double>(in[got] - in[got - 1]) - period);
    const std::int64_t at = std::llround(next);
    out.Made.push_back(at);
    if (DropEvery == 0 || out.Made.size() % static_cast<std::size_t>(DropEvery) != 0) out.Back.push_back({at, {kClock}});
    double off = static_cast<double>(in[got - 1]) - next;
    off -= period * std::round(off / period);
    next += period + PhaseGain * off;
  }
  return out;
}

// After a step from 120 to 132 BPM: a follower whose phase loop holds it within half a clock
// (its lag at most the period's error over PhaseGain, 91 / 0.3 frames) is paired clock by clock,
// and its lock time is the one its own clocks show; one whose phase loop is too slow for its
// period's loop slips clocks, and says so.
TEST(RoundTrip, AFollowersLockTimeAfterATempoStepIsItsOwn) {
  struct Case {
    const char* Name;
    double Gain, PhaseGain;
  };
  {
    const std::vector<Event> sent = Sent(3000, 120, 1000, 132);
    const Followed f = Follower(sent, 0.02, 0.03, 0);
    const RoundTripFigures r = Trip(sent, f.Back, sent[1 + 1000].At);
    EXPECT_GT(r.Slips, 0u) << "a follower whose phase runs away slips";
    std::printf("slipping: %llu slips, %llu lost, %llu added\n", static_cast<unsigned long long>(r.Slips), static_cast<unsigned long long>(r.Lost),
                static_cast<unsigned long long>(r.Added));
  }
  for (const Case c : {Case{"slow", 0.05, 0.3}, Case{"slower", 0.02, 0.3}, Case{"quick", 0.2, 0.3}}) {
    SCOPED_TRACE(c.Name);
    const std::vector<Event> sent = Sent(3000, 120, 1000, 132);
    const std::int64_t stepAt = sent[1 + 1000].At;
    const Followed f = Follower(sent, c.Gain, c.PhaseGain, 0);
    const RoundTripFigures r = Trip(sent, f.Back, stepAt);
    ASSERT_EQ(r.Follows.size(), 1u);
    ASSERT_TRUE(r.Follows[0].Followed);
    std::vector<std::int64_t> ours;
    for (const Event& e : sent) {
      if (e.Bytes[0] == kClock) ours.push_back(e.At);
    }
    const double truth = zorven::test::FollowLockSeconds(ours, f.Made, stepAt, kRate);
    ASSERT_GT(truth, 0);
    EXPECT_NEAR(r.Follows[0].LockS, truth, 1 / kRate) << "truth " << truth;
    EXPECT_EQ(r.Lost, 0u);
    EXPECT_EQ(r.Added, 0u);
    // Its tempo before the step (it starts on our first interval: ours exactly), and since it
    // followed the step: ours, but for the line leaning with its phase's lag coming back (up to
    // 224 frames over the 2000 clocks after: 120 ppm at most).
    ASSERT_EQ(r.Stretches.size(), 2u);
    const refclock::Stretch &before = r.Stretches[0], &after = r.Stretches[1];
    ASSERT_TRUE(before.Measured && after.Measured);
    EXPECT_NEAR(before.TempoPpm, 0, 2 * before.TempoPpmSe);
    EXPECT_TRUE(after.Followed);
    EXPECT_NEAR(after.LockS, truth, 1 / kRate) << "the stretch is measured from the follow";
    EXPECT_NEAR(after.TempoPpm, 0, 4 * after.TempoPpmSe + 40);
    std::printf("%-7s lock time %.3f s (its clocks say %.3f s), phase %.1f us mean, s.d. %.1f us (%.1f us once followed), tempo %+.1f +- %.1f ppm "
                "before, %+.1f +- %.1f ppm after\n",
                c.Name, r.Follows[0].LockS, truth, r.MeanUs, r.SdUs, r.SettledSdUs, before.TempoPpm, before.TempoPpmSe, after.TempoPpm,
                after.TempoPpmSe);
  }
}

TEST(RoundTrip, AFollowerThatDropsAClockOrRunsOnItsOwnIsReported) {
  const std::vector<Event> sent = Sent(3000, 120);
  const Followed dropping = Follower(sent, 0.05, 0.05, 300);
  const RoundTripFigures d = Trip(sent, dropping.Back);
  EXPECT_EQ(d.Lost, dropping.Made.size() / 300);
  EXPECT_EQ(d.Slips, d.Lost);
  EXPECT_EQ(d.Added, 0u);
  // A follower that keeps its own tempo, 200 ppm fast: its phase moves 0.2 frames a clock, which
  // the pairing follows (it looks for each clock by the latency of the last ones), no slip.
  const Followed free = Follower(sent, 0, 0, 0, 200);
  const RoundTripFigures r = Trip(sent, free.Back);
  ASSERT_TRUE(r.HaveTempo);
  EXPECT_NEAR(r.TempoPpm, 200, 4 * r.TempoPpmSe + 1) << r.TempoPpmSe;
  EXPECT_EQ(r.Lost + r.Added, 0u);
  std::printf("drops every 300th: %llu lost in %llu slips; free at +200 ppm: %+.2f +- %.2f ppm\n", static_cast<unsigned long long>(d.Lost),
              static_cast<unsigned long long>(d.Slips), r.TempoPpm, r.TempoPpmSe);
}

TEST(RoundTrip, TheTransportPassedAndItsValuesAreCounted) {
  RoundTrip trip(kRate);
  const std::uint8_t start = kStart, stop = kStop, cont = kContinue, clock = kClock;
  const std::uint8_t position[3] = {0xF2, 73, 0}, other[3] = {0xF2, 5, 0};
  trip.Sent(0, &start, 1);
  trip.Sent(0, &clock, 1);
  trip.Sent(1000, &stop, 1);
  trip.Sent(1000, position, 3);
  trip.Sent(1000, &cont, 1);
  trip.Sent(1000, &clock, 1);
  trip.Sent(2000, &stop, 1);
  trip.Sent(2000, other, 3);
  trip.Back(10, &start, 1);
  trip.Back(10, &clock, 1);
  trip.Back(1010, &stop, 1);
  trip.Back(1010, other, 3);  // another value than the one sent
  trip.Back(1010, &clock, 1);
  const RoundTripFigures f = trip.Figures();
  EXPECT_EQ(f.Start.Sent, 1u);
  EXPECT_EQ(f.Start.Back, 1u);
  EXPECT_EQ(f.Stop.Sent, 2u);
  EXPECT_EQ(f.Stop.Back, 1u);
  EXPECT_EQ(f.Continue.Sent, 1u);
  EXPECT_EQ(f.Continue.Back, 0u);
  EXPECT_EQ(f.Position.Sent, 2u);
  EXPECT_EQ(f.Position.Back, 1u);
  EXPECT_EQ(f.PositionsWrong, 1u);
  EXPECT_EQ(f.Paired, 2u);
  EXPECT_DOUBLE_EQ(f.MeanFrames, 10);
  // The summary says each of them, with its unit.
  const std::string text = refclock::TripSummary(refclock::Options::Format::Text, f, "thru:out");
  for (const char* part : {"2 clocks back of 2 sent", "latency 0.208 ms mean (10.00 frames", "Start 1 of 1", "Stop 1 of 2", "Continue 0 of 1",
                           "Song Position 1 of 2 (1 with another value)"}) {
    EXPECT_NE(text.find(part), std::string::npos) << part << " in " << text;
  }
}

// The tempo back against ours in the digits its standard error supports, in each format: a
// small error is no 0.000, an error of 0 no claim of exactness.
TEST(RoundTrip, TheTempoBackHasTheDigitsItsErrorSupports) {
  struct Case {
    double Ppm, Se;
    const char* Text;   // in the text summary
    const char* Json;   // in the JSON summary
    const char* Csv;    // the CSV's rows
  };
  const Case cases[] = {
      {1.234, 0.0456, "its tempo against ours: +1.23 +- 0.05 ppm", "\"tempo_ppm\":1.234,\"tempo_ppm_se\":0.046",
       "tempo,,,,,1.234,ppm\ntempo_se,,,,,0.046,ppm\n"},
      {-0.00021, 0.00012, "its tempo against ours: -0.00021 +- 0.00012 ppm", "\"tempo_ppm\":-0.00021,\"tempo_ppm_se\":0.00012",
       "tempo,,,,,-0.00021,ppm\ntempo_se,,,,,0.00012,ppm\n"},
      {200, 0, "its tempo against ours: +200.000000000 +- <0.5e-9 ppm", "\"tempo_ppm\":200,\"tempo_ppm_se\":0",
       "tempo,,,,,200,ppm\ntempo_se,,,,,0,ppm\n"},
  };
  for (const Case& c : cases) {
    RoundTripFigures f;
    f.HaveTempo = true;
    f.TempoPpm = c.Ppm;
    f.TempoPpmSe = c.Se;
    const std::string text = refclock::TripSummary(refclock::Options::Format::Text, f, "thru:out");
    EXPECT_NE(text.find(c.Text), std::string::npos) << text;
    const std::string json = refclock::TripSummary(refclock::Options::Format::Jsonl, f, "thru:out");
    EXPECT_NE(json.find(c.Json), std::string::npos) << json;
    const std::string csv = refclock::TripSummary(refclock::Options::Format::Csv, f, "thru:out");
    EXPECT_NE(csv.find(c.Csv), std::string::npos) << csv;
  }
}

TEST(RoundTrip, AClockBackBeforeAnyWasSentIsAddedAndNothingBackMeansNoFigures) {
  RoundTrip trip(kRate);
  const std::uint8_t clock = kClock;
  trip.Back(5, &clock, 1);
  RoundTripFigures f = trip.Figures();
  EXPECT_EQ(f.Added, 1u);
  EXPECT_EQ(f.Paired, 0u);
  EXPECT_FALSE(f.HaveTempo);
  const std::string json = refclock::TripSummary(refclock::Options::Format::Jsonl, f, "x");
  EXPECT_EQ(json.find("latency_mean_us"), std::string::npos) << "no latency where nothing was paired: " << json;
  trip.Sent(10, &clock, 1);
  f = trip.Figures();
  EXPECT_EQ(f.SentClocks, 1u);
  EXPECT_EQ(f.Paired, 0u);
}

// zorven-clock's generator on the loopback system, stepped every 5 ms as its thread steps it, for
// Seconds, the commands of Script said at their times (s from the first step); what comes back
// made by a path from what went out. The generator runs twice the same way: first to learn what
// it sends, then with what the path makes of that put into its inbox as it comes due (as the
// return port's delivery thread puts it).
struct Said {
  double AtS;
  refclock::Command C;
};
using Path = std::function<std::vector<Event>(const std::vector<Event>&)>;

std::vector<Event> GeneratorRun(double Bpm, double Seconds, const std::vector<Said>& Script, const std::vector<Event>* Back,
                                RoundTripFigures* Figures) {
  midi::Loopback loopback;
  const std::uint32_t device = loopback.AddOutput("path:in");
  std::int64_t now = 0;
  loopback.SetOutputClock(device, kRate, now, 4096);
  midi::Result why = midi::Result::Failed;
  const std::unique_ptr<midi::Output> out = midi::OpenOutput(midi::OutputCensus().Ports.at(0), "ZORVEN Clock", why);
  if (out == nullptr) {
    ADD_FAILURE() << midi::ResultText(why);
    return {};
  }
  refclock::Options o;
  o.Bpm = Bpm;
  o.DurationS = Seconds;
  session::Inbox inbox;
  refclock::Generator g(*out, o, nullptr, inbox);
  std::size_t said = 0, back = 0;
  const auto push = [&](std::int64_t until) {
    for (; Back != nullptr && back < Back->size() && (*Back)[back].At <= until; ++back) {
      inbox.Push((*Back)[back].At, (*Back)[back].Bytes.data(), (*Back)[back].Bytes.size());
    }
  };
  bool going = true;
  for (int step = 0; going && step < static_cast<int>(Seconds * 200) + 200; ++step) {
    now += 240;
    loopback.SetOutputClock(device, kRate, now, 4096);
    for (; said < Script.size() && step * 0.005 >= Script[said].AtS; ++said) g.Ask(Script[said].C);
    push(now);
    going = g.Step();
  }
  EXPECT_FALSE(going) << "the clock ends after its duration";
  push(INT64_MAX);  // the last ones back, taken once our clock has ended
  g.Step();
  if (Figures != nullptr) *Figures = *g.Trip(true);
  std::vector<Event> sent;
  for (const midi::Loopback::Timed& m : loopback.SentAt(device)) sent.push_back({m.At, m.Bytes});
  return sent;
}

struct Generated {
  std::vector<Event> Sent, Back;
  RoundTripFigures F;
};
Generated Generate(double Bpm, double Seconds, const std::vector<Said>& Script, const Path& P) {
  Generated r;
  r.Sent = GeneratorRun(Bpm, Seconds, Script, nullptr, nullptr);
  r.Back = P(r.Sent);
  EXPECT_EQ(GeneratorRun(Bpm, Seconds, Script, &r.Back, &r.F).size(), r.Sent.size()) << "the generator sends the same every run";
  return r;
}

std::vector<std::int64_t> ClockTimes(const std::vector<Event>& Messages) {
  std::vector<std::int64_t> out;
  for (const Event& e : Messages) {
    if (e.Bytes[0] == kClock) out.push_back(e.At);
  }
  return out;
}

// A follower that keeps its own time base, Ppm fast, and takes up each tempo of ours LagS after it
// came: our clocks as they went out, LagS later, their times from our first clock shortened by its
// time base's error (so that each of its intervals is ours over 1 + Ppm x 1e-6), on whole frames.
// It passes no transport, and its phase follows nothing: a change moves it by the clocks ours
// gained in the lag.
std::vector<Event> Lagging(const std::vector<Event>& sent, double LagS, double Ppm) {
  const std::vector<std::int64_t> ours = ClockTimes(sent);
  std::vector<Event> out;
  for (const std::int64_t at : ours) {
    out.push_back({ours[0] + std::llround((static_cast<double>(at - ours[0]) + LagS * kRate) / (1 + Ppm * 1e-6)), {kClock}});
  }
  return out;
}

refclock::Command Tempo(double Bpm) { return {refclock::Command::What::Tempo, Bpm}; }
refclock::Command Ramp(double Bpm, double Seconds) { return {refclock::Command::What::Ramp, Bpm, Seconds}; }
refclock::Command Locate(std::int64_t Sixteenths) { return {refclock::Command::What::Locate, 0, 0, Sixteenths}; }

// Commands said during a run, with the stretches of one tempo of ours they make, as the round
// trip must tell them: what began each, its tempo, and after a ramp, how fast the ramp moved.
struct Script {
  const char* Name;
  double Seconds;
  std::vector<Said> Commands;
  struct Expected {
    const char* From;
    double Bpm;
    double RampBpmPerS = 0;
  };
  std::vector<Expected> Stretches;
};
const Script kScripts[] = {
    {"steps, a ramp, a locate", 16, {{4, Tempo(126)}, {8, Ramp(110, 1)}, {12, Locate(73)}}, {{"start", 120}, {"tempo", 126}, {"ramp", 110, 16}, {"locate", 110}}},
    {"a locate, steps, then a ramp to the end",
     15,
     {{3, Tempo(132)}, {6, Locate(0)}, {7.5, Tempo(128)}, {10, Ramp(100, 4)}},
     {{"start", 120}, {"tempo", 132}, {"locate", 132}, {"tempo", 128}, {"ramp", 100, 7}}},
};

// Paths whose tempo against ours the test knows in each stretch (Truth, ppm, of our BPM there):
// thrus (exactly ours), followers that take up our tempo a set time late with a time base of
// their own (its error), and one that runs on at the tempo it started at (ours at 120 BPM, on its
// own time base): it never follows a change, and its stretches disagree.
struct PathCase {
  const char* Name;
  Path P;
  std::function<double(double)> Truth;
  double LagS;         // how late it takes up a change
  int LatencyFrames;   // a thru's, exactly (-1: a follower's phase)
  bool Follows;        // each change within 1 %
};

double FreeAt120(double Ppm, double Bpm) { return (120 * (1 + Ppm * 1e-6) / Bpm - 1) * 1e6; }

// The round trip's tempo while commands change ours: each stretch of one tempo of ours measured
// on its own once the clock back has followed it (from the follow, or from the settle where it
// did not), each against the truth the test knows, within 2 of its standard errors; the stretches
// pooled only where they agree. Through a thru, exactly ours; never a figure that blends a ramp,
// a step or a follower's lag.
TEST(RoundTrip, TheTempoBackIsMeasuredStretchByStretchWhileCommandsChangeOurs) {
  const PathCase paths[] = {
      {"a thru of 300 frames", [](const std::vector<Event>& s) { return Thru(s, 300, 0, 0, 0, 1); }, [](double) { return 0.0; }, 0, 300, true},
      {"a thru of 2600 frames", [](const std::vector<Event>& s) { return Thru(s, 2600, 0, 0, 0, 1); }, [](double) { return 0.0; }, 0, 2600, true},
      {"a follower 250 ms late, 150 ppm fast", [](const std::vector<Event>& s) { return Lagging(s, 0.25, 150); }, [](double) { return 150.0; }, 0.25,
       -1, true},
      {"a follower 500 ms late, 300 ppm slow", [](const std::vector<Event>& s) { return Lagging(s, 0.5, -300); }, [](double) { return -300.0; }, 0.5,
       -1, true},
      {"a free follower, 200 ppm fast", [](const std::vector<Event>& s) { return Follower(s, 0, 0, 0, 200).Back; },
       [](double bpm) { return FreeAt120(200, bpm); }, 0, -1, false},
  };
  for (const Script& script : kScripts) {
    for (const PathCase& path : paths) {
      SCOPED_TRACE(std::string(script.Name) + " through " + path.Name);
      const Generated g = Generate(120, script.Seconds, script.Commands, path.P);
      const RoundTripFigures& f = g.F;
      const std::vector<std::int64_t> ours = ClockTimes(g.Sent);
      ASSERT_EQ(f.Stretches.size(), script.Stretches.size());
      std::vector<double> truths;
      double leastSe = 1e300;
      for (std::size_t i = 0; i < f.Stretches.size(); ++i) {
        const refclock::Stretch& s = f.Stretches[i];
        SCOPED_TRACE("the stretch from " + std::string(s.From) + " at " + std::to_string(s.BeganS) + " s");
        EXPECT_STREQ(s.From, script.Stretches[i].From);
        // Where it began: the first clock of ours at its tempo (after a ramp, the first of the
        // intervals that are its tempo again).
        const double period = kRate * 60 / (24 * script.Stretches[i].Bpm);
        const auto first = static_cast<std::size_t>(std::lower_bound(ours.begin(), ours.end(), ours[0] + std::llround(s.BeganS * kRate)) - ours.begin());
        ASSERT_LT(first + 2, ours.size());
        EXPECT_EQ(ours[first], ours[0] + std::llround(s.BeganS * kRate)) << "it begins at a clock of ours";
        EXPECT_NEAR(static_cast<double>(ours[first + 1] - ours[first]), period, 1) << "its first interval is its tempo's";
        const bool changed = std::string_view(s.From) != "locate";  // a locate keeps our tempo
        if (i > 0 && changed) {
          EXPECT_GT(std::abs(static_cast<double>(ours[first - 1] - ours[first - 2]) - period), 1) << "and the one before it is not";
        }
        // How long the clock back took to follow it: a thru at once (its lock time its latency),
        // a lagging follower after its lag (a locate it follows at once: its lock time its phase
        // offset; after a ramp it is within 1 % of ours as much sooner as the ramp's last 1 %
        // took); the part measured from a beat after that (the beat that shows it), or from the
        // settle where it did not follow.
        EXPECT_EQ(s.Followed, path.Follows || std::string_view(s.From) == "start");
        if (s.Followed) {
          const double ramp = script.Stretches[i].RampBpmPerS, within = ramp > 0 ? std::min(path.LagS, 0.01 * script.Stretches[i].Bpm / ramp) : 0;
          const double lag = path.LatencyFrames >= 0 ? path.LatencyFrames / kRate : changed ? path.LagS - within : s.LatencyMeanUs / 1e6;
          EXPECT_NEAR(s.LockS, lag, 1.5 * period / kRate);
          // (the lock time is to a clock back, the part measured from a clock sent)
          EXPECT_NEAR(s.FromS, s.BeganS + s.LockS - s.LatencyMeanUs / 1e6 + 24 * period / kRate, 1.5 * period / kRate) << "from the beat that shows the follow on";
        } else if (s.Pairs > 0) {
          EXPECT_NEAR(s.FromS, s.BeganS + refclock::kSettleS, 1.5 * period / kRate) << "from the settle";
        }
        if (!s.Measured) {
          EXPECT_LT(s.ToS - s.FromS, 1.05) << "nothing left to measure only where less than a second was";
          continue;
        }
        EXPECT_NEAR(s.Bpm, script.Stretches[i].Bpm, 1e-3) << "our tempo there";
        const double truth = path.Truth(script.Stretches[i].Bpm);
        truths.push_back(truth);
        // On whole frames and without a jitter, the lines' residuals are the frames' rounding.
        EXPECT_LT(s.TempoPpmSe, 10) << "an error of the rounding to frames, over a second or more";
        if (path.LatencyFrames >= 0) {
          EXPECT_EQ(s.TempoPpm, 0) << "a thru's clock is ours, exactly";
          EXPECT_DOUBLE_EQ(s.LatencyMeanUs, path.LatencyFrames * 1e6 / kRate);
          EXPECT_EQ(s.LatencySdUs, 0);
        } else {
          EXPECT_NEAR(s.TempoPpm, truth, 2 * s.TempoPpmSe) << "truth " << truth;
        }
        leastSe = std::min(leastSe, s.TempoPpmSe);
        std::printf("%-42s %-38s from %-6s at %6.3f s: %s %5.3f s, %6.3f-%6.3f s, %8.2f +- %.2f ppm (truth %.2f)\n", script.Name, path.Name, s.From,
                    s.BeganS, s.Followed ? "followed in" : "settled, not followed in", s.Followed ? s.LockS : refclock::kSettleS, s.FromS, s.ToS,
                    s.TempoPpm, s.TempoPpmSe, truth);
      }
      ASSERT_FALSE(truths.empty());
      const bool agree = std::all_of(truths.begin(), truths.end(), [&](double t) { return std::abs(t - truths[0]) < 1e-6; });
      EXPECT_EQ(f.Pooled.Stretches, truths.size());
      EXPECT_EQ(f.Pooled.Agree, agree) << "chi-square " << f.Pooled.Chi2;
      EXPECT_EQ(f.HaveTempo, agree);
      if (agree) {
        EXPECT_NEAR(f.TempoPpm, truths[0], 2 * f.TempoPpmSe + (path.LatencyFrames >= 0 ? 0 : 1e-9));
        EXPECT_LE(f.TempoPpmSe, leastSe) << "pooled, it is known better than any stretch alone";
      }
      // Each command was followed where the path follows (a ramp: once its end is), before the
      // next one came.
      ASSERT_EQ(f.Follows.size(), script.Commands.size());
      for (const refclock::Follow& c : f.Follows) EXPECT_EQ(c.Followed, path.Follows) << c.What << " at " << c.AtS;
      if (path.LatencyFrames >= 0) {
        EXPECT_EQ(f.Lost + f.Added, 0u);
        EXPECT_EQ(f.SettledSdUs, 0) << "a thru of a fixed delay adds no jitter";
      }
    }
  }
}

// Two steps a fifth of a second apart (less than a beat): a thru follows the first at once (its
// beat within 1 % begins before the second, and goes on through it); a follower 250 ms late
// takes up the second before it has taken up the first, and the first is said not followed
// before the next change, not followed in the time it took to follow the second.
TEST(RoundTrip, AChangeIsFollowedOnlyWhereItsBeatBeginsBeforeTheNext) {
  struct Case {
    const char* Name;
    Path P;
    bool First;      // the first step followed
    double SecondS;  // the lock time after the second
  };
  const Case cases[] = {
      {"a thru of 300 frames", [](const std::vector<Event>& s) { return Thru(s, 300, 0, 0, 0, 1); }, true, 300 / kRate},
      {"a follower 250 ms late", [](const std::vector<Event>& s) { return Lagging(s, 0.25, 0); }, false, 0.25},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const RoundTripFigures f = Generate(120, 8, {{4, Tempo(126)}, {4.2, Tempo(132)}}, c.P).F;
    ASSERT_EQ(f.Follows.size(), 2u);
    EXPECT_EQ(f.Follows[0].Followed, c.First);
    EXPECT_EQ(f.Follows[0].Cut, !c.First);
    if (c.First) {
      EXPECT_NEAR(f.Follows[0].LockS, c.SecondS, 1 / kRate);
    }
    ASSERT_TRUE(f.Follows[1].Followed);
    EXPECT_NEAR(f.Follows[1].LockS, c.SecondS, 1.5 * kRate * 60 / (24 * 132) / kRate);
    // The fifth of a second at 126 BPM holds no tempo; the stretch at 132 does.
    ASSERT_EQ(f.Stretches.size(), 3u);
    EXPECT_FALSE(f.Stretches[1].Measured);
    EXPECT_TRUE(f.Stretches[2].Measured);
    const std::string text = refclock::TripSummary(refclock::Options::Format::Text, f, "path:out");
    EXPECT_EQ(text.find("not followed within 1 % before the next change") != std::string::npos, !c.First) << text;
  }
}

// A follower that takes up a step later than the settle: its stretch is measured from the settle
// until it has followed, then from a beat after the follow again, so that its tempo there is its
// own, not a mix with its time at our old tempo (with the 2.5 s late one, half a second of it at
// 120 BPM against our 126: 4.8 % slow for a sixth of the part measured).
TEST(RoundTrip, AFollowerSlowerThanTheSettleIsMeasuredFromItsFollow) {
  struct Case {
    double LagS, Ppm;
  };
  for (const Case c : {Case{2.5, 100}, Case{3.5, -250}}) {
    SCOPED_TRACE(std::to_string(c.LagS) + " s late");
    const RoundTripFigures f = Generate(120, 12, {{3, Tempo(126)}}, [&](const std::vector<Event>& s) { return Lagging(s, c.LagS, c.Ppm); }).F;
    ASSERT_EQ(f.Stretches.size(), 2u);
    const refclock::Stretch& s = f.Stretches[1];
    const double period = kRate * 60 / (24 * 126) / kRate;
    ASSERT_TRUE(s.Followed);
    EXPECT_NEAR(s.LockS, c.LagS, 1.5 * period);
    EXPECT_GT(s.FromS, s.BeganS + c.LagS) << "measured from the follow, not from the settle";
    ASSERT_TRUE(s.Measured);
    EXPECT_NEAR(s.TempoPpm, c.Ppm, 2 * s.TempoPpmSe);
    EXPECT_LT(s.TempoPpmSe, 10);
    std::printf("%.1f s late, %+.0f ppm: followed in %.3f s, measured %.3f to %.3f s: %+.2f +- %.2f ppm\n", c.LagS, c.Ppm, s.LockS, s.FromS, s.ToS,
                s.TempoPpm, s.TempoPpmSe);
  }
}

// Through a thru with a jitter (uniform, +-40 frames: 23.4 frames s.d.), which never follows
// within 1 % (its intervals move by up to 8 % at 120 BPM), so that each stretch is measured from
// the settle on, over many seeds: the errors (the truth is ours exactly) in standard errors of a
// root mean square of 1, each stretch's and the pooled figure's (neither too small nor too large:
// within 10 %, about 3 of its own s.d. over these draws); the truth within 2 s.e. as often as
// that makes it (95.4 %, one s.d. 1.1 % over 400 draws: 93 % at least); the stretches agreeing
// as often as they should (at their 99.9 % point); the latency's jitter once followed the thru's.
TEST(RoundTrip, TheTempoBacksStandardErrorCoversTheTruthThroughAJitteringThru) {
  const Script& script = kScripts[0];
  // Our clocks and changes are the same for every seed: made once by the generator, then told
  // to a round trip of each seed's as the generator told its own (checked on the first seed).
  const Generated made = Generate(120, script.Seconds, script.Commands, [](const std::vector<Event>& s) { return Thru(s, 300, 0, 0, 0, 1); });
  const std::int64_t firstAt = ClockTimes(made.Sent)[0];
  std::vector<std::pair<std::int64_t, const char*>> changes;  // "steady": a ramp's end
  for (const refclock::Follow& c : made.F.Follows) changes.push_back({firstAt + std::llround(c.AtS * kRate), c.What});
  for (const refclock::Stretch& t : made.F.Stretches) {
    if (std::string_view(t.From) == "ramp") changes.push_back({firstAt + std::llround(t.BeganS * kRate), "steady"});
  }
  std::sort(changes.begin(), changes.end());
  const auto replay = [&](const std::vector<Event>& back) {
    RoundTrip trip(kRate);
    std::size_t s = 0, b = 0, c = 0;
    while (s < made.Sent.size() || b < back.size()) {
      if (s < made.Sent.size() && (b >= back.size() || made.Sent[s].At <= back[b].At + 2400)) {
        for (; c < changes.size() && made.Sent[s].At >= changes[c].first; ++c) {
          if (std::string_view(changes[c].second) == "steady") {
            trip.Steady(changes[c].first);
          } else {
            trip.Changed(changes[c].first, changes[c].second);
          }
        }
        trip.Sent(made.Sent[s].At, made.Sent[s].Bytes.data(), made.Sent[s].Bytes.size());
        ++s;
      } else {
        trip.Back(back[b].At, back[b].Bytes.data(), back[b].Bytes.size());
        ++b;
      }
    }
    return trip.Figures();
  };
  {
    const std::vector<Event> back = Thru(made.Sent, 1500, 40, 0, 0, 1);
    RoundTripFigures generated;
    GeneratorRun(120, script.Seconds, script.Commands, &back, &generated);
    const RoundTripFigures replayed = replay(back);
    ASSERT_EQ(replayed.Stretches.size(), generated.Stretches.size());
    for (std::size_t i = 0; i < generated.Stretches.size(); ++i) {
      EXPECT_STREQ(replayed.Stretches[i].From, generated.Stretches[i].From);
      EXPECT_EQ(replayed.Stretches[i].TempoPpm, generated.Stretches[i].TempoPpm) << "the replay is the generator's run";
    }
  }
  const int kSeeds = 400;
  int stretches = 0, covered = 0, pooled = 0, pooledCovered = 0, disagree = 0;
  double zz = 0, pooledZz = 0, worst = 0, sdWorst = 0;
  const double sd = std::sqrt((std::pow(2 * 40 + 1, 2) - 1) / 12) * 1e6 / kRate;
  for (unsigned seed = 1; seed <= kSeeds; ++seed) {
    const RoundTripFigures f = replay(Thru(made.Sent, 1500, 40, 0, 0, seed));
    for (const refclock::Stretch& t : f.Stretches) {
      if (!t.Measured) continue;
      EXPECT_FALSE(t.Followed);
      const double z = t.TempoPpm / t.TempoPpmSe;
      ++stretches, zz += z * z, covered += std::abs(z) <= 2;
      worst = std::max(worst, std::abs(z));
    }
    disagree += !f.Pooled.Agree;
    if (f.HaveTempo) {
      const double z = f.TempoPpm / f.TempoPpmSe;
      ++pooled, pooledZz += z * z, pooledCovered += std::abs(z) <= 2;
    }
    sdWorst = std::max(sdWorst, std::abs(f.SettledSdUs - sd) / sd);
  }
  const double spread = std::sqrt(zz / stretches), pooledSpread = std::sqrt(pooledZz / pooled);
  EXPECT_EQ(stretches, 3 * kSeeds) << "3 of the 4 stretches hold a second after the settle";
  EXPECT_NEAR(spread, 1, 0.1) << "each stretch's errors, in its standard errors";
  EXPECT_NEAR(pooledSpread, 1, 0.1) << "the pooled figure's";
  EXPECT_GE(covered, 0.93 * stretches);
  EXPECT_GE(pooledCovered, 0.93 * pooled);
  EXPECT_LE(disagree, 3) << "of " << kSeeds << " (1 in 1000 by chance)";
  EXPECT_LT(sdWorst, 0.1) << "the latency's s.d. once followed against the thru's " << sd << " us";
  std::printf("%d seeds: %d of %d stretches within 2 s.e. (worst %.2f s.e., root mean square %.3f s.e.), the pooled figure in %d of %d "
              "(%.3f s.e.), %d disagreed; the latency's s.d. once followed within %.1f %% of the thru's %.1f us\n",
              kSeeds, covered, stretches, worst, spread, pooledCovered, pooled, pooledSpread, disagree, 100 * sdWorst, sd);
}

// The stretches' figures pooled: the weighted mean and its error as the closed form gives them
// where the stretches agree, and no one figure where their chi-square passes its 99.9 % point
// (10.83 at one degree of freedom, 13.82 at two); stretches with no tempo left out.
TEST(RoundTrip, StretchesArePooledOnlyWhereTheyAgree) {
  const auto stretch = [](double ppm, double se, bool measured = true) {
    refclock::Stretch s;
    s.Measured = measured, s.TempoPpm = ppm, s.TempoPpmSe = se;
    return s;
  };
  struct Case {
    const char* Name;
    std::vector<refclock::Stretch> Stretches;
    std::size_t Measured;
    bool Agree;
    double Ppm, Se;
  };
  const Case cases[] = {
      {"none", {}, 0, false, 0, 0},
      {"none measured", {stretch(5, 1, false)}, 0, false, 0, 0},
      {"one", {stretch(5, 2)}, 1, true, 5, 2},
      {"two the same", {stretch(3, 1), stretch(3, 1)}, 2, true, 3, 1 / std::sqrt(2.0)},
      {"weighted by their errors", {stretch(0, 1), stretch(3, 2)}, 2, true, 0.6, 2 / std::sqrt(5.0)},
      {"3 s.e. apart: chi-square 9", {stretch(0, 1), stretch(3 * std::sqrt(2.0), 1)}, 2, true, 1.5 * std::sqrt(2.0), 1 / std::sqrt(2.0)},
      {"4 s.e. apart: chi-square 16", {stretch(0, 1), stretch(4 * std::sqrt(2.0), 1)}, 2, false, 0, 0},
      {"a follower 9 % slow after a step", {stretch(0, 0.1), stretch(-90909, 0.2)}, 2, false, 0, 0},
      {"one of three off: chi-square 18", {stretch(0, 1), stretch(0, 1), stretch(3 * std::sqrt(3.0), 1)}, 3, false, 0, 0},
      {"an unmeasured one left out", {stretch(0, 1), stretch(1000, 1, false), stretch(1, 1)}, 2, true, 0.5, 1 / std::sqrt(2.0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const refclock::PooledTempo p = refclock::PoolTempo(c.Stretches);
    EXPECT_EQ(p.Stretches, c.Measured);
    EXPECT_EQ(p.Agree, c.Agree) << "chi-square " << p.Chi2;
    EXPECT_NEAR(p.Ppm, c.Ppm, 1e-9);
    EXPECT_NEAR(p.PpmSe, c.Se, 1e-9);
  }
}

// What the summary says of the tempo, in each format: the pooled figure where the stretches agree,
// with each stretch's own where there are several; where they disagree, no one figure (null in
// JSON Lines and CSV, words in text) and each stretch's; where nothing was left to measure, the
// same nulls and words; never a figure with a blended uncertainty.
TEST(RoundTrip, TheSummarySaysEachStretchAndNeverABlend) {
  struct Case {
    const char* Name;
    double Seconds;
    std::vector<Said> Commands;
    Path P;
    bool Have;
    std::vector<const char*> Text, Json, Csv;
  };
  const Case cases[] = {
      {"through a thru, a ramp at the end",
       15,
       {{3, Tempo(132)}, {6, Locate(0)}, {10, Ramp(100, 4)}},
       [](const std::vector<Event>& s) { return Thru(s, 300, 0, 0, 0, 1); },
       true,
       {"its tempo against ours: +0.0 +- 0.", "3 stretches of one tempo of ours pooled (they agree", "from the tempo change at 2.99",
        "at 132.0000 BPM: +0.0 +- 1.", "from the end of the ramp at 13.99", "too few for a tempo"},
       {"\"tempo_ppm\":0,\"tempo_ppm_se\":0.", "\"tempo_stretches_measured\":3,\"tempo_stretches_agree\":true",
        "{\"from\":\"ramp\",\"began_s\":13.99", "\"bpm\":null,\"tempo_ppm\":null,\"tempo_ppm_se\":null"},
       {"tempo,,,,,0,ppm\n", "tempo_stretches_agree,,,,,1.000000,boolean\n", "stretch_after_ramp,3,,,,13.99", "stretch_tempo,3,,,,,ppm\n",
        "stretch_latency_mean,1,,,,6250.000000,us\n"}},
      {"through a follower that keeps its own tempo, a step",
       9,
       {{4, Tempo(132)}},
       [](const std::vector<Event>& s) { return Follower(s, 0, 0, 0, 200).Back; },
       false,
       {"its tempo against ours: no one figure, its 2 stretches of one tempo of ours disagree", "from the start at 0.000 s, followed in 0.02",
        "at 120.0000 BPM: +200.", "not followed within 1 % (measured from 2 s after it on)", "at 132.0000 BPM: -90727."},
       {"\"tempo_ppm\":null,\"tempo_ppm_se\":null", "\"tempo_stretches_measured\":2,\"tempo_stretches_agree\":false",
        "{\"from\":\"tempo\",\"began_s\":3.99", "\"followed\":false,\"lock_s\":null"},
       {"tempo,,,,,,ppm\ntempo_se,,,,,,ppm\n", "tempo_stretches_agree,,,,,0.000000,boolean\n", "stretch_lock,1,,,,,s\n"}},
      {"through a jittering thru, too short for the settle",
       2.5,
       {},
       [](const std::vector<Event>& s) { return Thru(s, 1500, 40, 0, 0, 3); },
       false,
       {"its tempo against ours: nothing to measure"},
       {"\"tempo_ppm\":null,\"tempo_ppm_se\":null", "\"tempo_stretches_measured\":0,\"tempo_stretches_agree\":null,\"tempo_chi2\":null"},
       {"tempo,,,,,,ppm\n", "tempo_stretches_measured,,,,,0.000000,stretches\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const RoundTripFigures f = Generate(120, c.Seconds, c.Commands, c.P).F;
    EXPECT_EQ(f.HaveTempo, c.Have);
    const std::string text = refclock::TripSummary(refclock::Options::Format::Text, f, "path:out");
    const std::string json = refclock::TripSummary(refclock::Options::Format::Jsonl, f, "path:out");
    const std::string csv = refclock::TripSummary(refclock::Options::Format::Csv, f, "path:out");
    for (const char* part : c.Text) EXPECT_NE(text.find(part), std::string::npos) << part << " in\n" << text;
    for (const char* part : c.Json) EXPECT_NE(json.find(part), std::string::npos) << part << " in\n" << json;
    for (const char* part : c.Csv) EXPECT_NE(csv.find(part), std::string::npos) << part << " in\n" << csv;
    // Every stretch of ours said, and every CSV row of the summary's columns.
    EXPECT_EQ(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= f.Stretches.size(), true);
    const std::string header = refclock::TripCsvHeader();
    for (std::size_t at = 0; at < csv.size();) {
      const std::size_t end = csv.find('\n', at);
      ASSERT_NE(end, std::string::npos);
      const std::string row = csv.substr(at, end - at);
      EXPECT_EQ(std::count(row.begin(), row.end(), ','), std::count(header.begin(), header.end(), ',')) << row;
      at = end + 1;
    }
    std::printf("%s:\n%s", c.Name, text.c_str());
  }
}

}  // namespace

// What came back as the probe measures it, in each format: in JSON Lines the probe's own summary
// line but of its own type (so that a reader tells it from ours and from a probe's), in text
// under its heading, in CSV rows of our summary's schema with their units.
TEST(RoundTrip, WhatCameBackIsReportedAsTheProbeReportsIt) {
  session::Snapshot s;
  s.TimeS = 6.2;
  s.Port = "thru:out (JACK)";
  s.Tempo.Bpm = 120.0009;
  s.Tempo.StderrBpm = 0.0058;
  s.Tempo.State = analysis::FitState::Locked;
  s.Tempo.FitClocks = 288;
  s.Tempo.FitSpanS = 5.98;
  s.Jitter = {287, 20833.3, 0.28, 20832.9, 20833.8, 20833.7, 0.0013, 9.6, 21.0};
  s.Counts.Clocks = 288;
  s.Counts.Missing = 2;
  s.Counts.Starts = 1;

  const std::string json = refclock::ReturnedSummary(refclock::Options::Format::Jsonl, s);
  EXPECT_EQ(json.rfind("{\"type\":\"returned\",", 0), 0u) << json;
  EXPECT_NE(json.find("\"bpm\":120.0009"), std::string::npos) << json;
  EXPECT_NE(json.find("\"missing\":2"), std::string::npos) << json;
  EXPECT_EQ(json.find("\"type\":\"summary\""), std::string::npos) << json;
  EXPECT_EQ(std::count(json.begin(), json.end(), '\n'), 1) << "one line";

  const std::string text = refclock::ReturnedSummary(refclock::Options::Format::Text, s);
  EXPECT_EQ(text.rfind("what came back, as zorven-probe measures it:\n", 0), 0u) << text;
  EXPECT_NE(text.find("\n    tempo      120.001 BPM"), std::string::npos) << "indented under its heading:\n" << text;

  const std::string csv = refclock::ReturnedSummary(refclock::Options::Format::Csv, s);
  const std::string header = refclock::TripCsvHeader();
  const auto commas = [](const std::string& line) { return std::count(line.begin(), line.end(), ','); };
  std::size_t rows = 0;
  for (std::size_t at = 0; at < csv.size(); ++rows) {
    const std::size_t end = csv.find('\n', at);
    ASSERT_NE(end, std::string::npos) << csv;
    const std::string row = csv.substr(at, end - at);
    EXPECT_EQ(row.rfind("returned_", 0), 0u) << row;
    EXPECT_EQ(commas(row), commas(header)) << "the columns of " << header << row;
    at = end + 1;
  }
  EXPECT_GT(rows, 10u);
  EXPECT_NE(csv.find("returned_tempo,,,,,120.0009,BPM\n"), std::string::npos) << csv;
  EXPECT_NE(csv.find("returned_tempo_se,,,,,0.0058,BPM\n"), std::string::npos) << csv;
  EXPECT_NE(csv.find("returned_interval_sd,,,,,0.280000,us\n"), std::string::npos) << csv;
  EXPECT_NE(csv.find("returned_missing,,,,,2.000000,clocks\n"), std::string::npos) << csv;
}
