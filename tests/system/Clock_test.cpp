// zorven-clock on a real server (jackd's dummy driver, or PipeWire) against jack_midi_dump -a,
// whose frame times are the ground truth: every clock on its own frame, each command's messages
// where they belong, the schedule the same as what went out; and the probe reading the clock.
// The run's length: ZORVEN_CLOCK_TEST_S (default 20 s; 600 for the ten minutes of a soak).

#include <gtest/gtest.h>

#include <QColor>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <unistd.h>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "session/Recording.h"
#include "support/Artifacts.h"
#include "support/ClockModels.h"
#include "support/JackClients.h"
#include "support/JackServer.h"

namespace {

using namespace std::chrono_literals;
using zorven::test::JackServer;
using zorven::test::Process;

double RunSeconds() {
  const char* s = std::getenv("ZORVEN_CLOCK_TEST_S");
  return s != nullptr && std::atof(s) >= 12 ? std::atof(s) : 20;
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class Clock : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(jack_.Up()); }
  JackServer jack_;
};

TEST_F(Clock, EveryClockIsOnItsFrameAndEachCommandsMessagesWhereTheyBelong) {
  const zorven::test::CycleWatch watch;
  jack_.StartDump("jack_midi_dump.log", true);
  const std::size_t mark = jack_.LogMark();
  const double seconds = RunSeconds();
  const std::string schedulePath = zorven::test::Artifact("schedule.rec"), log = zorven::test::Artifact("zorven-clock.log");
  Process clock(Process::Interactive{}, JackServer::Client({ZORVEN_CLOCK_BINARY, "-b", "97.3", "--schedule", schedulePath, "midi-monitor"}),
                log);
  const auto at = [start = std::chrono::steady_clock::now()](double s) {
    std::this_thread::sleep_until(start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(s)));
  };
  const double change = seconds - 10;
  at(change);
  clock.Say("tempo 123.4567\n");
  at(change + 3);
  clock.Say("locate 5.3.2\n");
  at(change + 5);
  clock.Say("stop\n");
  at(change + 6);
  clock.Say("continue\n");
  at(seconds);
  clock.Say("quit\n");
  ASSERT_EQ(clock.Wait(10s), 0) << Slurp(log);
  std::this_thread::sleep_for(300ms);  // the dump's last lines
  const std::string said = Slurp(log);
  const int monitorMissed = jack_.MissedCycles("midi-monitor", mark);
  const std::vector<JackServer::TimedEvent> dumped = jack_.DumpedWithFrames();
  session::Recording schedule;
  std::string error;
  bool noInput = false;
  ASSERT_TRUE(session::ReadRecording(schedulePath, 48000, schedule, error, noInput)) << error;
  const double rate = JackServer::kRate;
  const auto meantAt = [&](std::size_t i) {
    return std::llround(static_cast<double>(schedule.Items[i].TimeNs - schedule.Items[0].TimeNs) * rate / 1e9);
  };
  // The server lost cycles: jackd's log says the monitor missed them; PipeWire logs nothing, but
  // a client of the test's saw its frames jump (seen here in a ten-minute run beside a build on
  // every core: a message of ours late, the monitor's frames two cycles on). Then what the monitor
  // saw is the schedule's, each message on its frame but those of ours that went late, and what
  // it did not see fits in the cycles lost.
  if (monitorMissed > 0 || watch.Jumps() > 0) {
    ASSERT_FALSE(dumped.empty());
    const std::size_t lateAt = said.rfind(" late;");
    const long late = lateAt == std::string::npos ? 0 : std::atol(said.c_str() + said.rfind(' ', lateAt - 1) + 1);
    // jack_midi_dump -a counts the frames of the cycles it ran: after one it missed, its frames
    // run a period behind the server's (seen in a ten-minute run: 1024 less from there on; on
    // PipeWire once 10 periods at a time). So a message not found at its frame is looked for
    // whole periods on, and the count realigned there only where the next three messages are
    // the schedule's too (a clock lies on some frame a whole number of periods on by chance).
    const long long period = JackServer::kPeriod;
    const auto where = [&](const JackServer::TimedEvent& d, long long shift, std::size_t from) -> long long {
      const long long at = static_cast<long long>(d.Frame - dumped[0].Frame) - shift;
      std::size_t j = from;
      while (j < schedule.Items.size() && meantAt(j) < at) ++j;
      for (; j < schedule.Items.size() && meantAt(j) == at; ++j) {
        if (d.Bytes.size() == schedule.Items[j].Size && std::equal(d.Bytes.begin(), d.Bytes.end(), schedule.Items[j].Bytes)) {
          return static_cast<long long>(j);
        }
      }
      return -1;
    };
    std::size_t next = 0, unseen = 0, strays = 0, realigned = 0;
    long long shift = 0;
    for (std::size_t i = 0; i < dumped.size();) {
      if (const long long j = where(dumped[i], shift, next); j >= 0) {
        unseen += static_cast<std::size_t>(j) - next, next = static_cast<std::size_t>(j) + 1, ++i;
        continue;
      }
      bool found = false;
      for (long long k = 1; k <= 64 && !found; ++k) {
        std::size_t from = next;
        found = true;
        for (std::size_t q = i; q < std::min(i + 4, dumped.size()) && found; ++q) {
          const long long j = where(dumped[q], shift - k * period, from);
          found = j >= 0;
          from = static_cast<std::size_t>(j + 1);
        }
        if (found) shift -= k * period, ++realigned;
      }
      if (!found) ++strays, ++i;
    }
    // Off its frame: ours that went late, and next to a lost cycle the monitor's own stamps (seen
    // in a ten-minute run with 7 cycles missed: two clocks stamped a period early, alone).
    const long long losses = monitorMissed + watch.Jumps();
    EXPECT_LE(static_cast<long long>(strays), late + 2 * losses) << "messages the monitor saw off their frames, beyond ours that went late and "
                                                                 << "two for each lost cycle";
    // A cycle of 1024 frames holds at most three clocks at these tempos, and a command's three
    // messages beside one; a realignment, as many cycles as it skipped.
    const long long lost = monitorMissed + watch.Jumps() - shift / period;
    EXPECT_LE(static_cast<long long>(unseen), lost * 6) << monitorMissed << " cycles missed, " << watch.Where();
    std::printf("%.0f s: the server lost cycles (the monitor missed %d by jackd's log; jumps: %s): %zu of the schedule's %zu messages unseen; "
                "of the %zu seen, %zu on their frames, %zu not (%ld of ours went late); the monitor's count realigned %zu times\n",
                seconds, monitorMissed, watch.Jumps() > 0 ? watch.Where().c_str() : "none", unseen, schedule.Items.size(), dumped.size(),
                dumped.size() - strays, strays, late, realigned);
    // A loss that touched nothing of ours or the monitor's (a client of the test's missed a
    // cycle): the whole check below holds as well.
    if (unseen + strays + realigned > 0) return;
  }
  EXPECT_EQ(jack_.MissedCycles("ZORVEN Clock", mark), 0) << "our client missed cycles (jackd's log)";
  EXPECT_NE(said.find(", 0 late;"), std::string::npos) << "every message handed over before its cycle: " << said;
  // What went out is the schedule, message for message, frame for frame.
  ASSERT_EQ(dumped.size(), schedule.Items.size()) << "the monitor saw " << dumped.size() << " messages, the schedule has " << schedule.Items.size();
  int offFrames = 0;
  for (std::size_t i = 0; i < dumped.size(); ++i) {
    const session::Recorded& s = schedule.Items[i];
    ASSERT_EQ(dumped[i].Bytes.size(), s.Size) << i;
    for (std::size_t b = 0; b < s.Size; ++b) ASSERT_EQ(dumped[i].Bytes[b], s.Bytes[b]) << "message " << i;
    const long long meant = meantAt(i);
    const long long went = static_cast<long long>(dumped[i].Frame - dumped[0].Frame);
    offFrames = std::max(offFrames, static_cast<int>(std::llabs(went - meant)));
  }
  EXPECT_EQ(offFrames, 0) << "a message away from the frame it was meant for";
  // The clocks themselves: n of a stretch at round(n x period) from its start, the second stretch
  // starting at the last clock of the first.
  std::vector<unsigned long long> clocks;
  std::vector<std::size_t> index;
  for (std::size_t i = 0; i < dumped.size(); ++i) {
    if (dumped[i].Bytes == std::vector<unsigned char>{0xF8}) clocks.push_back(dumped[i].Frame), index.push_back(i);
  }
  ASSERT_GT(clocks.size(), 500u);
  const double p1 = rate * 60 / (24 * 97.3), p2 = rate * 60 / (24 * 123.4567);
  std::size_t n = 0;
  int worst = 0;
  for (; n < clocks.size() && (n == 0 || static_cast<double>(clocks[n] - clocks[n - 1]) > (p1 + p2) / 2); ++n) {
    worst = std::max(worst, static_cast<int>(std::llabs(static_cast<long long>(clocks[n] - clocks[0]) - std::llround(static_cast<double>(n) * p1))));
  }
  const std::size_t first = n - 1;  // the last clock at 97.3 BPM
  EXPECT_NEAR(static_cast<double>(clocks[first] - clocks[0]) / rate, change, 0.5) << "the tempo changed where it was asked";
  for (; n < clocks.size(); ++n) {
    worst = std::max(worst, static_cast<int>(std::llabs(static_cast<long long>(clocks[n] - clocks[first]) -
                                                        std::llround(static_cast<double>(n - first) * p2))));
  }
  EXPECT_EQ(worst, 0) << "a clock off its own frame";
  // The transport: a Start at the first clock, the locate's Stop, Song Position (5.3.2: 73
  // sixteenths) and Continue at one clock, the stop and the continue, a Stop at the end.
  std::string transport;
  for (const auto& e : dumped) {
    if (e.Bytes[0] == 0xF8) continue;
    char word[32];
    std::snprintf(word, sizeof word, e.Bytes[0] == 0xF2 ? "%02x:%d " : "%02x ", e.Bytes[0], e.Bytes.size() == 3 ? e.Bytes[1] | e.Bytes[2] << 7 : 0);
    transport += word;
  }
  EXPECT_EQ(transport, "fa fc f2:73 fb fc fb fc ");
  std::printf("%.0f s: %zu messages, %zu clocks, the worst %d frames off; the transport %s\n", seconds, dumped.size(), clocks.size(), worst,
              transport.c_str());
}

// Faults on purpose as the monitor saw them go out, at 1000 BPM (120 frames a clock) for 10 s:
// a quarter of the clocks dropped and a white phase of 300 us, both within 5 % of what was asked.
// The seed makes the same clocks every run, so the figures are the same each time.
TEST_F(Clock, TheFaultsAsTheMonitorSawThemAreWhatWasAsked) {
  const zorven::test::CycleWatch watch;
  jack_.StartDump("jack_midi_dump.log", true);
  const std::size_t mark = jack_.LogMark();
  const std::string log = zorven::test::Artifact("zorven-clock.log");
  Process clock(JackServer::Client({ZORVEN_CLOCK_BINARY, "-b", "1000", "-d", "10", "--drop", "0.25", "--jitter", "300", "--seed", "5", "midi-monitor"}), log);
  ASSERT_EQ(clock.Wait(40s), 0) << Slurp(log);
  std::this_thread::sleep_for(300ms);
  if (const int missed = jack_.MissedCycles("midi-monitor", mark); missed > 0 || watch.Jumps() > 0) {
    GTEST_SKIP() << "the server lost cycles (the monitor missed " << missed << "; jumps: " << watch.Where() << "): the clocks are not all there to count";
  }
  std::vector<long long> frames;
  for (const auto& e : jack_.DumpedWithFrames()) {
    if (e.Bytes == std::vector<unsigned char>{0xF8}) frames.push_back(static_cast<long long>(e.Frame));
  }
  ASSERT_GT(frames.size(), 2000u);
  // Each clock's slot and its time off the slot's (a jitter of 14 frames is far within half of
  // the 120 between slots).
  const double period = JackServer::kRate * 60 / (24 * 1000.0);
  std::vector<long long> slotOf;
  std::vector<double> off;
  for (const long long f : frames) {
    slotOf.push_back(std::llround(static_cast<double>(f - frames[0]) / period));
    off.push_back(static_cast<double>(f - frames[0]) - static_cast<double>(slotOf.back()) * period);
  }
  double mean = 0, sq = 0;
  for (const double o : off) mean += o / static_cast<double>(off.size());
  for (const double o : off) sq += (o - mean) * (o - mean);
  const double jitterUs = std::sqrt(sq / static_cast<double>(off.size() - 1)) * 1e6 / JackServer::kRate;
  const double spanned = static_cast<double>(slotOf.back() - slotOf.front() + 1);
  const double dropped = 1 - static_cast<double>(frames.size()) / spanned;
  EXPECT_NEAR(dropped, 0.25, 0.05 * 0.25) << frames.size() << " clocks in " << spanned << " slots";
  EXPECT_NEAR(jitterUs, 300, 0.05 * 300);
  std::printf("the monitor saw %zu clocks in %.0f slots: %.2f %% dropped (25 asked), white phase %.1f us (300 asked)\n", frames.size(), spanned,
              dropped * 100, jitterUs);
}

// The probe on the clock at 97 BPM: 97.0000 within its uncertainty, and what the detector window
// reads of it (the probe's detector_bpm) between 96 and 98.
TEST_F(Clock, TheProbeReadsItsTempoWithinItsUncertainty) {
  const std::string log = zorven::test::Artifact("zorven-clock.log");
  Process clock(JackServer::Client({ZORVEN_CLOCK_BINARY, "-b", "97", "-d", "16"}), log);
  std::this_thread::sleep_for(500ms);
  const zorven::test::CommandResult r =
      zorven::test::Run(JackServer::Client({ZORVEN_PROBE_BINARY, "-f", "jsonl", "-d", "12", "ZORVEN Clock"}), "", 60s);
  ASSERT_EQ(r.Status, 0) << r.Output;
  const std::size_t from = r.Output.rfind("{\"type\":\"summary\"");
  ASSERT_NE(from, std::string::npos) << r.Output;
  const QJsonObject s = QJsonDocument::fromJson(QByteArray::fromStdString(r.Output.substr(from))).object();
  const double bpm = s["last_bpm"].toDouble(), se = s["last_bpm_stderr"].toDouble();
  EXPECT_LT(se, 0.01) << "12 s of an exact clock";
  EXPECT_LE(std::abs(bpm - 97), 2 * se + 1e-9) << bpm << " +- " << se;
  EXPECT_GE(s["detector_bpm"].toDouble(), 96);
  EXPECT_LE(s["detector_bpm"].toDouble(), 98);
  EXPECT_EQ(s["missing"].toInt(), 0);
  EXPECT_EQ(clock.Wait(20s), 0) << Slurp(log);
  std::printf("the probe: %.5f +- %.5f BPM, the detector %d BPM\n", bpm, se, s["detector_bpm"].toInt());
}

// The last line of Output whose type is Type (JSON Lines), or an empty object.
QJsonObject LineOfType(const std::string& Output, const std::string& Type) {
  const std::size_t from = Output.rfind("{\"type\":\"" + Type + "\"");
  if (from == std::string::npos) return {};
  return QJsonDocument::fromJson(QByteArray::fromStdString(Output.substr(from, Output.find('\n', from) - from))).object();
}

// zorven-clock's round trip: its summary line (JSON Lines), run for Seconds with its port
// connected to To and listening on From, Commands said along the way (at their second).
struct Said {
  double AtS;
  std::string Line;
};
QJsonObject RoundTrip(const std::string& To, const std::string& From, double Seconds, const std::vector<Said>& Commands, std::string& Output,
                      const std::vector<std::string>& More = {}, int Status = 0) {
  const std::string log = zorven::test::Artifact("zorven-clock-" + From.substr(0, From.find(':')) + ".log");
  std::vector<std::string> argv{ZORVEN_CLOCK_BINARY, "-b", "120", "-d", std::to_string(Seconds), "-f", "jsonl", "--return", From};
  argv.insert(argv.end(), More.begin(), More.end());
  argv.push_back(To);
  Process clock(Process::Interactive{}, JackServer::Client(argv), log);
  const auto start = std::chrono::steady_clock::now();
  for (const Said& c : Commands) {
    std::this_thread::sleep_until(start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(c.AtS)));
    clock.Say(c.Line + "\n");
  }
  const int status = clock.Wait(std::chrono::seconds(static_cast<int>(Seconds) + 20));
  Output = Slurp(log);
  EXPECT_EQ(status, Status) << Output;
  const std::size_t from = Output.rfind("{\"type\":\"round_trip\"");
  if (from == std::string::npos) return {};
  return QJsonDocument::fromJson(QByteArray::fromStdString(Output.substr(from, Output.find('\n', from) - from))).object();
}

// What disturbed a round trip's frames, in words (empty: nothing): cycles a client of the
// test's saw skipped (an xrun on jackd; PipeWire's dummy driver here skips frames now and then),
// and messages zorven-clock wrote after their frame ("N late" in its summary line).
std::string Disturbance(long long Jumps, const std::string& Said) {
  std::string d;
  if (Jumps > 0) d += std::to_string(Jumps) + " cycle(s) skipped on the server; ";
  const std::size_t late = Said.rfind(" late;");
  if (late != std::string::npos) {
    const std::size_t from = Said.rfind(' ', late - 1);
    const long n = std::atol(Said.c_str() + from + 1);
    if (n > 0) d += std::to_string(n) + " of our messages went late; ";
  }
  return d;
}

// Through a thru of the test's own that forwards each message a set number of frames late,
// with and without a jitter, the longer delay more than a clock's interval at 120 BPM (20.8 ms):
// the latency measured is the one set within a frame, its s.d. the jitter's, every clock back
// and paired, the transport passed.
TEST_F(Clock, TheRoundTripThroughAThruMeasuresTheLatencySet) {
  struct Case {
    const char* Name;
    int Delay, Jitter;
  };
  std::string disturbed;
  for (const Case c : {Case{"thru-a", 100, 0}, Case{"thru-b", 1500, 40}}) {
    SCOPED_TRACE(c.Name);
    zorven::test::ThruClient thru(c.Name, c.Delay, c.Jitter, 7);
    ASSERT_TRUE(thru.Up());
    std::string said;
    const QJsonObject r = RoundTrip(thru.In(), thru.Out(), 6, {}, said);
    ASSERT_FALSE(r.isEmpty()) << said;
    const double frames = r["latency_mean_frames"].toDouble();
    const double sd = std::sqrt((std::pow(2 * c.Jitter + 1, 2) - 1) / 12) * 1e6 / JackServer::kRate;
    // The latency the thru gave in truth: the one set, but where a cycle of its came late.
    EXPECT_NEAR(frames, thru.MeanClockDelay(), 0.25) << said;
    EXPECT_GT(r["paired"].toInt(), 250);
    // Every clock back and paired, unless the server lost cycles on the way (then a clock may
    // have gone late or been lost, and the round trip says so).
    if (const std::string d = Disturbance(thru.Jumps(), said); !d.empty()) {
      disturbed += std::string(c.Name) + ": " + d;
    } else {
      EXPECT_NEAR(frames, c.Delay, 1) << said;
      EXPECT_EQ(r["paired"].toInt(), r["clocks_sent"].toInt()) << said;
      EXPECT_EQ(r["lost"].toInt(), 0);
      EXPECT_EQ(r["added"].toInt(), 0);
      EXPECT_EQ(thru.Late(), 0);
      EXPECT_LE(std::abs(r["tempo_ppm"].toDouble()), 3 * r["tempo_ppm_se"].toDouble() + 0.5) << "its tempo is ours";
      // A uniform jitter of whole frames from -J to J: s.d. sqrt(((2J + 1)^2 - 1) / 12).
      EXPECT_NEAR(r["latency_sd_us"].toDouble(), sd, 0.1 * sd + 0.5);
      // The same clocks as the probe measures them: our tempo, every clock, and the thru's
      // jitter as the phase's wander about the line.
      const QJsonObject a = LineOfType(said, "returned");
      ASSERT_FALSE(a.isEmpty()) << said;
      EXPECT_EQ(a["clocks"].toInt(), r["clocks_back"].toInt()) << said;
      EXPECT_LE(std::abs(a["bpm"].toDouble() - 120), 4 * a["bpm_stderr"].toDouble() + 1e-4) << said;
      EXPECT_NEAR(a["phase_rms_us"].toDouble(), sd, 0.15 * sd + 25) << said;
      EXPECT_EQ(a["lost"].toInt() + a["missing"].toInt() + a["extra"].toInt() + a["duplicate"].toInt(), 0) << said;
      EXPECT_EQ(a["starts"].toInt(), 1);
      EXPECT_EQ(a["stops"].toInt(), 1);
      std::printf("%s as the probe reads it: %.5f +- %.5f BPM, phase rms %.2f us, interval s.d. %.2f us\n", c.Name, a["bpm"].toDouble(),
                  a["bpm_stderr"].toDouble(), a["phase_rms_us"].toDouble(), a["interval_sd_us"].toDouble());
    }
    const QJsonObject t = r["transport"].toObject();
    EXPECT_EQ(t["start"].toArray()[1].toInt(), 1);
    EXPECT_EQ(t["stop"].toArray()[1].toInt(), 1);
    std::printf("%s (%d frames, jitter %d): %.3f frames mean, s.d. %.2f us (%.2f set), %d pairs of %d sent, %d lost, %d added\n", c.Name,
                c.Delay, c.Jitter, frames, r["latency_sd_us"].toDouble(), sd, r["paired"].toInt(), r["clocks_sent"].toInt(), r["lost"].toInt(),
                r["added"].toInt());
  }
  if (!disturbed.empty()) GTEST_SKIP() << "the counts, the s.d. and the tempo were not checked where the server disturbed the run: " << disturbed;
}

// Through a thru of the test's own while commands change our tempo (a step, a locate, then a
// ramp and what follows it to the end): the tempo back measured stretch by stretch where ours
// held one tempo, each at our tempo there, and pooled, within 2 of its standard errors of ours. Through a thru of a fixed delay every
// stretch is ours exactly, from a beat after each change (it follows at once); through one with
// a jitter (+-40 frames, 23.4 frames s.d., more than 1 % of an interval: it never follows
// within 1 %) from 2 s after each, each stretch's standard error the one the jitter makes over
// its clocks, and the latency's s.d. once followed the jitter's. The thru's jitter comes from
// its seed, each message's in the order they come, so that the draws are the same every run.
TEST_F(Clock, TheRoundTripsTempoThroughAThruIsOursWhileCommandsChangeIt) {
  struct Case {
    const char* Name;
    int Delay, Jitter;
    double EveryS;  // between commands: a thru of a fixed delay follows at once, one with jitter from 2 s on
    double RunS;    // the ramp's stretch a second and more after it ends
  };
  struct Expected {
    const char* From;
    double Bpm;
  };
  const Expected stretches[] = {{"start", 120}, {"tempo", 132}, {"locate", 132}, {"ramp", 100}};
  std::string disturbed;
  for (const Case c : {Case{"thru-d", 300, 0, 2, 10.5}, Case{"thru-e", 1500, 40, 4, 17}}) {
    SCOPED_TRACE(c.Name);
    zorven::test::ThruClient thru(c.Name, c.Delay, c.Jitter, 11);
    ASSERT_TRUE(thru.Up());
    std::string said;
    const double e = c.EveryS;
    const QJsonObject r = RoundTrip(thru.In(), thru.Out(), c.RunS, {{e, "tempo 132"}, {2 * e, "locate 3.1.1"}, {3 * e, "ramp 100 1.5"}}, said);
    ASSERT_FALSE(r.isEmpty()) << said;
    const QJsonArray s = r["stretches"].toArray();
    ASSERT_EQ(s.size(), 4) << said;
    for (int i = 0; i < 4; ++i) {
      const QJsonObject t = s[i].toObject();
      EXPECT_EQ(t["from"].toString().toStdString(), stretches[i].From) << said;
      ASSERT_FALSE(t["bpm"].isNull()) << "every stretch holds a second to measure: " << said;
      EXPECT_NEAR(t["bpm"].toDouble(), stretches[i].Bpm, 1e-3);
    }
    if (const std::string d = Disturbance(thru.Jumps(), said); !d.empty() || thru.Late() > 0) {
      disturbed += std::string(c.Name) + ": " + d + (thru.Late() > 0 ? "the thru wrote some late; " : "");
      continue;
    }
    ASSERT_FALSE(r["tempo_ppm"].isNull()) << said;
    const double ppm = r["tempo_ppm"].toDouble(), se = r["tempo_ppm_se"].toDouble();
    EXPECT_TRUE(r["tempo_stretches_agree"].toBool()) << said;
    EXPECT_EQ(r["tempo_stretches_measured"].toInt(), 4);
    EXPECT_LE(std::abs(ppm), 2 * se) << "its tempo is ours: " << said;
    const double sd = std::sqrt((std::pow(2 * c.Jitter + 1, 2) - 1) / 12);  // frames
    double weights = 0;  // of the standard errors the jitter makes
    std::string each;
    for (int i = 0; i < 4; ++i) {
      const QJsonObject t = s[i].toObject();
      const double n = t["pairs"].toDouble(), period = JackServer::kRate * 60 / (24 * stretches[i].Bpm);
      EXPECT_EQ(t["followed"].toBool(), c.Jitter == 0) << said;
      if (c.Jitter == 0) {
        EXPECT_EQ(t["tempo_ppm"].toDouble(), 0) << "a thru's clock is ours, exactly";
        EXPECT_LT(t["tempo_ppm_se"].toDouble(), 10) << "the rounding to frames, over a second or more";
        EXPECT_NEAR(t["latency_mean_us"].toDouble(), c.Delay * 1e6 / JackServer::kRate, 1e-3);
        EXPECT_EQ(t["latency_sd_us"].toDouble(), 0);
      } else {
        // The slope of a line through n clocks a period apart, each time off by sd: its s.e. is
        // sd sqrt(12 / (n (n^2 - 1))) a clock, so much of the period.
        const double expected = sd * std::sqrt(12 / (n * (n * n - 1))) / period * 1e6;
        EXPECT_NEAR(t["tempo_ppm_se"].toDouble(), expected, 0.25 * expected) << said;
        weights += 1 / (expected * expected);
      }
      char line[160];
      std::snprintf(line, sizeof line, " %s %.1f-%.1f s %+.2f +- %.2f ppm;", t["from"].toString().toStdString().c_str(), t["measured_from_s"].toDouble(),
                    t["measured_to_s"].toDouble(), t["tempo_ppm"].toDouble(), t["tempo_ppm_se"].toDouble());
      each += line;
    }
    if (c.Jitter == 0) {
      EXPECT_EQ(ppm, 0);
      EXPECT_LT(se, 10);
    } else {
      EXPECT_NEAR(se, 1 / std::sqrt(weights), 0.25 / std::sqrt(weights)) << "the pooled figure's error is the stretches' together";
    }
    EXPECT_NEAR(r["latency_settled_sd_us"].toDouble(), sd * 1e6 / JackServer::kRate, 0.1 * sd * 1e6 / JackServer::kRate + 1e-3) << said;
    std::printf("%s (%d frames, jitter %d): its tempo against ours %+.3f +- %.3f ppm (%.2f s.e.) over 4 stretches:%s latency s.d. once followed "
                "%.2f us, over every clock %.2f us\n",
                c.Name, c.Delay, c.Jitter, ppm, se, se > 0 ? ppm / se : 0, each.c_str(), r["latency_settled_sd_us"].toDouble(),
                r["latency_sd_us"].toDouble());
  }
  if (!disturbed.empty()) GTEST_SKIP() << "the tempo was not checked where the server disturbed the run: " << disturbed;
}

// jack_midi_latency_test's mean latency, in frames, from its report ("... (N frames)" in the
// line of the average); -1 when it says none.
double LatencyTestMeanFrames(const std::string& Said) {
  for (std::size_t at = 0; (at = Said.find("verage", at)) != std::string::npos; ++at) {
    const std::size_t open = Said.find('(', at), close = Said.find("frames", at);
    if (open != std::string::npos && close != std::string::npos && open < close && Said.find('\n', at) > close) {
      return std::atof(Said.c_str() + open + 1);
    }
  }
  return -1;
}

// Ours and jack_midi_latency_test through the same thru, one after the other in one run: the two
// means agree within a frame, once jack_midi_latency_test's own loop is taken off. It sends and
// listens on one client, so its port, the thru and its port again make a loop in the server's
// graph, which the server breaks by giving one of its edges a cycle's delay: it reads the
// thru's latency and one cycle more (1024 frames here: 333 + 1024 = 1357). Our sender and our
// listener are two clients, the thru between them, so there is no loop and no cycle added.
TEST_F(Clock, TheRoundTripAgreesWithJackMidiLatencyTest) {
  zorven::test::ThruClient thru("thru-c", 333);
  ASSERT_TRUE(thru.Up());
  std::string said;
  // 333 frames are 6.9375 ms: met within 0.05 ms, and not 7.5 within 0.5 (the exit status 1).
  const QJsonObject r = RoundTrip(thru.In(), thru.Out(), 4, {}, said, {"--expect-latency", "6.9375:0.05"});
  ASSERT_FALSE(r.isEmpty()) << said;
  std::string unmet;
  RoundTrip(thru.In(), thru.Out(), 2, {}, unmet, {"--expect-latency", "7.5"}, 1);
  EXPECT_NE(unmet.find("the latency 6.9375 ms is not 7.5 ms within 0.5 ms"), std::string::npos) << unmet;
  const zorven::test::CommandResult peer = zorven::test::Run(JackServer::Client({"jack_midi_latency_test", "-s", "200", thru.In(), thru.Out()}), "", 60s);
  const double theirs = LatencyTestMeanFrames(peer.Output), ours = r["latency_mean_frames"].toDouble();
  ASSERT_GT(theirs, 0) << peer.Output;
  EXPECT_NEAR(ours, 333, 1) << said;
  EXPECT_NEAR(ours, theirs - thru.Period(), 1) << peer.Output;
  std::printf("through a thru of 333 frames: ours %.3f frames, jack_midi_latency_test's %.3f frames (a cycle of %d frames its own)\n", ours,
              theirs, thru.Period());
}

// A follower of the test's own, its period through a slow loop and its phase pulled towards
// ours, after a step from 120 to 132 BPM: its lock time as its own clocks show it (the frames of
// the clocks it got and made), within a frame; its phase offset small once locked. One that
// drops every 100th of its clocks: each drop between the first and the last clock back is a
// clock lost, a slip of its own, nothing added.
TEST_F(Clock, TheRoundTripThroughAFollowerShowsItsLockTimeAndItsDrops) {
  struct Case {
    const char* Name;
    int DropEvery;
  };
  std::string disturbed;
  for (const Case c : {Case{"follower-a", 0}, Case{"follower-b", 100}}) {
    SCOPED_TRACE(c.Name);
    zorven::test::FollowerClient follower(c.Name, 0.05, 0.3, c.DropEvery);
    ASSERT_TRUE(follower.Up());
    std::string said;
    const std::string picture = zorven::test::Artifact(std::string(c.Name) + ".png");
    const QJsonObject r = RoundTrip(follower.In(), follower.Out(), 7, {{3, "tempo 132"}}, said, {"--plot", picture});
    ASSERT_FALSE(r.isEmpty()) << said;
    std::this_thread::sleep_for(200ms);  // the follower's last cycles: it stops a beat after our last clock
    std::vector<std::int64_t> got, made;
    int dropped = 0;
    for (const std::uint64_t f : follower.Got()) got.push_back(static_cast<std::int64_t>(f));
    const std::vector<std::uint64_t> all = follower.Made();
    for (std::size_t i = 0; i < all.size(); ++i) {
      const bool drop = (all[i] & zorven::test::FollowerClient::kDropped) != 0;
      if (!drop) made.push_back(static_cast<std::int64_t>(all[i]));
      dropped += drop && i + 1 < all.size() ? 1 : 0;
    }
    ASSERT_GT(got.size(), 250u);
    if (const std::string d = Disturbance(follower.Jumps(), said); !d.empty()) {
      disturbed += std::string(c.Name) + ": " + d;
      std::printf("%s: the server disturbed the run (%s): %d lost, %d added\n", c.Name, d.c_str(), r["lost"].toInt(), r["added"].toInt());
      continue;
    }
    if (c.DropEvery > 0) {
      EXPECT_EQ(r["lost"].toInt(), dropped) << said;
      EXPECT_EQ(r["slips"].toInt(), dropped);
      EXPECT_EQ(r["added"].toInt(), 0);
      std::printf("%s drops every %dth: %d dropped, %d lost in %d slips\n", c.Name, c.DropEvery, dropped, r["lost"].toInt(), r["slips"].toInt());
      continue;
    }
    // Where our clocks stepped: the first of them after an interval of the new tempo.
    const double p2 = JackServer::kRate * 60 / (24 * 132.0);
    std::int64_t stepAt = -1;
    for (std::size_t i = 1; i < got.size() && stepAt < 0; ++i) {
      if (std::abs(static_cast<double>(got[i] - got[i - 1]) - p2) < 2) stepAt = got[i];
    }
    ASSERT_GE(stepAt, 0);
    const double truth = zorven::test::FollowLockSeconds(got, made, stepAt, JackServer::kRate);
    const QJsonArray follows = r["follows"].toArray();
    ASSERT_EQ(follows.size(), 1) << said;
    const QJsonObject f = follows[0].toObject();
    ASSERT_TRUE(f["followed"].toBool()) << said;
    ASSERT_GT(truth, 0);
    EXPECT_NEAR(f["lock_s"].toDouble(), truth, 1.5 / JackServer::kRate) << said;
    EXPECT_EQ(r["lost"].toInt(), 0);
    EXPECT_EQ(r["added"].toInt(), 0);
    EXPECT_LT(std::abs(r["latency_mean_us"].toDouble()), 2000) << "its phase offset";
    // The picture: its latency trace drawn (the phase panel's purple), its tempo line (blue).
    const QImage image(QString::fromStdString(picture));
    ASSERT_EQ(image.size(), QSize(1200, 800)) << picture;
    int trace = 0, tempo = 0;
    for (int y = 0; y < image.height(); ++y) {
      for (int x = 0; x < image.width(); ++x) {
        const QColor p = image.pixelColor(x, y);
        trace += std::abs(p.red() - 140) + std::abs(p.green() - 60) + std::abs(p.blue() - 160) < 30;
        tempo += std::abs(p.red() - 20) + std::abs(p.green() - 80) + std::abs(p.blue() - 190) < 30;
      }
    }
    EXPECT_GT(trace, 100) << "the latency trace (a bar a clock, 1 px where flat): " << picture;
    EXPECT_GT(tempo, 300) << "the tempo line: " << picture;
    std::printf("%s: lock time %.6f s after the step (its clocks say %.6f s), phase offset %.1f us mean, s.d. %.1f us\n", c.Name,
                f["lock_s"].toDouble(), truth, r["latency_mean_us"].toDouble(), r["latency_sd_us"].toDouble());
  }
  if (!disturbed.empty()) GTEST_SKIP() << "not checked where the server disturbed the run: " << disturbed;
}

// On a terminal (a tmux pane here), keys instead of lines, and a status line that follows them:
// + twice, ] once, then space stops it; q ends it, a Stop sent, and the terminal is as it was.
TEST_F(Clock, OnATerminalItTakesKeysAndShowsItsStatusOnOneLine) {
  const std::string socket = "zorven-clock-" + std::to_string(getpid()), done = zorven::test::Artifact("terminal-after.txt");
  std::string command;
  for (const std::string& a : JackServer::Client({ZORVEN_CLOCK_BINARY, "-b", "97.3", "midi-monitor"})) command += "'" + a + "' ";
  command += "; s=$?; stty -a > '" + done + ".part'; echo status=$s >> '" + done + ".part'; mv '" + done + ".part' '" + done + "'; sleep 30";
  jack_.StartDump("jack_midi_dump.log", true);
  const auto tmux = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"tmux", "-L", socket});
    return zorven::test::Run(args, "", 10s);
  };
  ASSERT_EQ(tmux({"new-session", "-d", "-s", "clock", "-x", "160", "-y", "12", command}).Status, 0);
  const auto screen = [&] { return tmux({"capture-pane", "-p"}).Output; };
  EXPECT_TRUE(zorven::test::WaitFor([&] { return screen().find("97.3000 BPM  running") != std::string::npos; }, 5s)) << screen();
  EXPECT_NE(screen().find("keys: space stop/continue"), std::string::npos) << screen();
  for (const char* key : {"+", "+", "]"}) {
    tmux({"send-keys", "-t", "clock", "-l", key});
    std::this_thread::sleep_for(150ms);
  }
  EXPECT_TRUE(zorven::test::WaitFor([&] { return screen().find("99.1000 BPM  running") != std::string::npos; }, 3s)) << screen();
  tmux({"send-keys", "-t", "clock", "-l", " "});
  EXPECT_TRUE(zorven::test::WaitFor([&] { return screen().find("99.1000 BPM  stopped") != std::string::npos; }, 3s)) << screen();
  tmux({"send-keys", "-t", "clock", "-l", "q"});
  EXPECT_TRUE(zorven::test::WaitFor([&] { return Slurp(done).find("status=0") != std::string::npos; }, 5s)) << screen();
  const std::string after = Slurp(done);
  EXPECT_NE(after.find(" icanon"), std::string::npos) << "the terminal takes lines again: " << after;
  EXPECT_NE(after.find(" echo"), std::string::npos) << after;
  tmux({"kill-server"});
  // What went out: the Start, the Stop of the space key, the Stop at the end only once the
  // transport was running (it was not), so the last message is the space's Stop.
  std::this_thread::sleep_for(300ms);
  std::string transport;
  for (const auto& e : jack_.DumpedWithFrames()) {
    if (e.Bytes[0] != 0xF8) transport += e.Bytes[0] == 0xFA ? "start " : e.Bytes[0] == 0xFC ? "stop " : "other ";
  }
  EXPECT_EQ(transport, "start stop ");
}

}  // namespace
