// zorven-clock on a real server (jackd's dummy driver, or PipeWire) against jack_midi_dump -a,
// whose frame times are the ground truth: every clock on its own frame, each command's messages
// where they belong, the schedule the same as what went out; and the probe reading the clock.
// The run's length: ZORVEN_CLOCK_TEST_S (default 30 s; 600 for the ten minutes of a soak).

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "session/Recording.h"
#include "support/Artifacts.h"
#include "support/JackServer.h"

namespace {

using namespace std::chrono_literals;
using zorven::test::JackServer;
using zorven::test::Process;

double RunSeconds() {
  const char* s = std::getenv("ZORVEN_CLOCK_TEST_S");
  return s != nullptr && std::atof(s) >= 12 ? std::atof(s) : 30;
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
  if (const int missed = jack_.MissedCycles("midi-monitor", mark); missed > 0) {
    GTEST_SKIP() << "the monitor missed " << missed << " cycle(s) (jackd's log): its frames are not all there";
  }
  EXPECT_EQ(jack_.MissedCycles("ZORVEN Clock", mark), 0) << "our client missed cycles (jackd's log)";
  EXPECT_NE(said.find(", 0 late;"), std::string::npos) << "every message handed over before its cycle: " << said;

  const std::vector<JackServer::TimedEvent> dumped = jack_.DumpedWithFrames();
  session::Recording schedule;
  std::string error;
  bool noInput = false;
  ASSERT_TRUE(session::ReadRecording(schedulePath, 48000, schedule, error, noInput)) << error;
  // What went out is the schedule, message for message, frame for frame.
  ASSERT_EQ(dumped.size(), schedule.Items.size()) << "the monitor saw " << dumped.size() << " messages, the schedule has " << schedule.Items.size();
  const double rate = JackServer::kRate;
  int offFrames = 0;
  for (std::size_t i = 0; i < dumped.size(); ++i) {
    const session::Recorded& s = schedule.Items[i];
    ASSERT_EQ(dumped[i].Bytes.size(), s.Size) << i;
    for (std::size_t b = 0; b < s.Size; ++b) ASSERT_EQ(dumped[i].Bytes[b], s.Bytes[b]) << "message " << i;
    const long long meant = std::llround(static_cast<double>(s.TimeNs - schedule.Items[0].TimeNs) * rate / 1e9);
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

}  // namespace
