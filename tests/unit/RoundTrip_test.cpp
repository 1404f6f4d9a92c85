// The round trip's pairing and figures on paths of known behaviour, frame by frame: thrus of a
// set latency (shorter and longer than a clock), with a jitter, that lose or duplicate clocks;
// followers that make their own clock through a slow loop, that drop one, that run at their
// own tempo.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "clock/RoundTrip.h"
#include "clock/TripReport.h"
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
    // Its tempo since the step: ours, but for the line leaning with its phase's lag coming back
    // (up to 224 frames over the 2000 clocks after: 120 ppm at most).
    EXPECT_NEAR(r.TempoPpm, 0, 4 * r.TempoPpmSe + 40);
    std::printf("%-7s lock time %.3f s (its clocks say %.3f s), phase %.1f us mean, s.d. %.1f us, tempo %+.1f +- %.1f ppm\n", c.Name,
                r.Follows[0].LockS, truth, r.MeanUs, r.SdUs, r.TempoPpm, r.TempoPpmSe);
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
