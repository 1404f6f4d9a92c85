// zorven-probe on a real server against an independent monitor: jack_midi_dump -a on the same
// port, whose frame times are the truth of when each clock was. Fractional tempo, jitter, a
// tempo change and Song Position through the JACK transport, Start and Stop, the clock source
// killed and started again, --expect, JSON Lines that parse, --list and choosing by a part of a
// name.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/Artifacts.h"
#include "support/JackClients.h"
#include "support/JackServer.h"

namespace {

using namespace std::chrono_literals;
using zorven::test::JackServer;
using zorven::test::Process;
using zorven::test::WaitFor;


struct ProbeRun {
  int Status = -1;
  std::vector<QJsonObject> Lines;
  std::string Text;
  std::vector<QJsonObject> Of(const char* type, const char* event = nullptr) const {
    std::vector<QJsonObject> some;
    for (const QJsonObject& o : Lines) {
      if (o["type"].toString() == type && (event == nullptr || o["event"].toString() == event)) some.push_back(o);
    }
    return some;
  }
};

// The monitor's clocks from its Start on, by their frames, and the tempo they make (least
// squares of frame against clock number: the exact tempo of what was sent).
struct Monitored {
  std::vector<double> Frames;
  // Over the Last clocks (all when 0): the probe's fit covers its most recent few seconds.
  double Bpm(std::size_t last = 0) const {
    const std::size_t from = last == 0 || last >= Frames.size() ? 0 : Frames.size() - last;
    const double n = static_cast<double>(Frames.size() - from);
    double sk = 0, sf = 0, skk = 0, skf = 0;
    for (std::size_t i = from; i < Frames.size(); ++i) {
      const double k = static_cast<double>(i - from);
      sk += k, sf += Frames[i], skk += k * k, skf += k * Frames[i];
    }
    const double framesPerClock = (n * skf - sk * sf) / (n * skk - sk * sk);
    return 60.0 * JackServer::kRate / (24 * framesPerClock);
  }
  /// Intervals of about two (a clock that the monitor's client did not see).
  int Gaps() const {
    if (Frames.size() < 3) return 0;
    const double typical = (Frames.back() - Frames.front()) / static_cast<double>(Frames.size() - 1);
    int gaps = 0;
    for (std::size_t i = 1; i < Frames.size(); ++i) gaps += Frames[i] - Frames[i - 1] > 1.6 * typical;
    return gaps;
  }
  /// The intervals between the clocks, in us.
  std::vector<double> IntervalsUs() const {
    std::vector<double> us;
    for (std::size_t i = 1; i < Frames.size(); ++i) us.push_back((Frames[i] - Frames[i - 1]) * 1e6 / JackServer::kRate);
    return us;
  }
  double ShortestUs() const {
    const std::vector<double> us = IntervalsUs();
    return us.empty() ? 0 : *std::min_element(us.begin(), us.end());
  }
  double IntervalSdUs() const {
    const std::vector<double> us = IntervalsUs();
    double mean = 0, sq = 0;
    for (double v : us) mean += v;
    mean /= static_cast<double>(us.size());
    for (double v : us) sq += (v - mean) * (v - mean);
    return std::sqrt(sq / static_cast<double>(us.size() - 1));
  }
};

class Probe : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(jack_.Up()); }

  // Starts the probe with Args; Finish waits for its end and reads what it wrote.
  void Start(std::vector<std::string> args, const std::string& name) {
    log_ = zorven::test::Artifact("probe-" + name + ".log");
    args.insert(args.begin(), ZORVEN_PROBE_BINARY);
    probe_ = Process(JackServer::Client(args), log_);
  }
  ProbeRun Finish(std::chrono::milliseconds timeout = 30s) {
    ProbeRun r;
    r.Status = probe_.Wait(timeout);
    EXPECT_NE(r.Status, -1) << "the probe did not end";
    std::ifstream f(log_);
    std::stringstream all;
    all << f.rdbuf();
    r.Text = all.str();
    std::istringstream lines(r.Text);
    for (std::string line; std::getline(lines, line);) {
      if (line.empty() || line[0] != '{') continue;  // a line on stderr
      QJsonParseError error;
      const QJsonDocument d = QJsonDocument::fromJson(QByteArray::fromStdString(line), &error);
      EXPECT_EQ(error.error, QJsonParseError::NoError) << line;
      r.Lines.push_back(d.object());
    }
    return r;
  }
  ProbeRun RunProbe(std::vector<std::string> args, const std::string& name) {
    Start(std::move(args), name);
    return Finish();
  }
  Monitored Monitor() const {
    Monitored m;
    bool started = false;
    for (const auto& e : jack_.DumpedWithFrames()) {
      started = started || e.Bytes == std::vector<unsigned char>{0xFA};
      if (started && e.Bytes == std::vector<unsigned char>{0xF8}) m.Frames.push_back(static_cast<double>(e.Frame));
    }
    return m;
  }
  // The probe's port as the server lists it ("ZORVEN:ZORVEN Probe"), waiting up to 10 s for
  // it; empty, with the test failed and what the probe and the server were doing kept, when it
  // does not show.
  std::string ProbePort(const std::string& on) {
    std::string ours;
    const bool shown = WaitFor(
        [&] {
          for (const std::string& p : jack_.Ports()) {
            if (p.rfind("ZORVEN", 0) == 0 && p.find(":ZORVEN Probe") != std::string::npos) ours = p;
          }
          return !ours.empty();
        },
        10s);
    if (!shown) ADD_FAILURE() << "the probe did not open its port on " << on << WhyNoPort();
    return ours;
  }
  // What a probe whose port does not show is doing: whether it runs, what it wrote, how the
  // server's last listing went, and the probe's stacks.
  std::string WhyNoPort() {
    std::ostringstream d;
    d << " (the probe " << (probe_.Running() ? "runs" : "has ended") << "; the last listing: " << jack_.LastListing();
    if (probe_.Running()) {
      const std::string stacks = zorven::test::Artifact("probe-stacks.txt");
      d << "; its stacks " << (zorven::test::SaveStacks(probe_.Pid(), stacks) ? "are in " : "could not be taken: see ") << stacks;
    }
    std::ifstream f(log_);
    std::string line, first;
    int lines = 0;
    while (std::getline(f, line)) {
      if (lines++ == 0) first = line.substr(0, 200);
    }
    d << "; its output: " << lines << " lines" << (lines > 0 ? ", the first: " + first : "") << ")";
    return d.str();
  }
  // Waits until the probe has connected its port to the clock (its census and open done).
  void WaitForProbe(const std::string& port) {
    const std::string ours = ProbePort(port);
    if (ours.empty()) return;
    EXPECT_TRUE(WaitFor([&] { return jack_.Connected(port, ours); }, 5s)) << "the probe's port is not connected to " << port;
  }

  JackServer jack_;
  Process probe_;
  std::string log_;
};

struct ClockCase {
  const char* Name;
  std::vector<std::string> Args;
  bool Steady;  // a clock on its exact frames: the fit never starts again and spans seconds
  friend void PrintTo(const ClockCase& c, std::ostream* os) { *os << c.Name; }
};

class ProbeClock : public Probe, public ::testing::WithParamInterface<ClockCase> {};

// The probe's tempo within 0.01 BPM of the monitor's, and its interval s.d. within 5 % of the
// monitor's, over the same clocks.
TEST_P(ProbeClock, TheTempoAndTheJitterAreTheMonitors) {
  const std::string clock = jack_.StartClock(GetParam().Args);
  jack_.StartDump("jack_midi_dump.log", true);
  ASSERT_TRUE(jack_.Connect(clock, "midi-monitor:input"));
  const std::string recording = zorven::test::Artifact(std::string("probe-") + GetParam().Name + ".rec");
  Start({"-f", "jsonl", "-d", "9", "-i", "0.25", "--record", recording, clock}, GetParam().Name);
  WaitForProbe(clock);
  const std::size_t mark = jack_.LogMark();
  jack_.Transport("play");
  std::this_thread::sleep_for(6s);
  jack_.Transport("stop");
  const ProbeRun r = Finish();
  // Cycles in which the probe or the monitor had not run in time, and so lost that cycle's
  // events (at most one clock each at these tempos: a clock is longer than a cycle).
  const int missed = jack_.MissedCycles("ZORVEN", mark) + jack_.MissedCycles("midi-monitor", mark);
  ASSERT_EQ(r.Status, 0) << r.Text;
  // jack_midi_dump -a gives the events of a cycle it missed 127 frames early (seen: one interval
  // of 771 frames against 898 in a 133.7 BPM clock, and every frame after it shifted, after
  // jackd logged the monitor's cycle as not finished): its frames are no ground truth then.
  if (const int monitorMissed = jack_.MissedCycles("midi-monitor", mark); monitorMissed > 0) {
    GTEST_SKIP() << "the monitor missed " << monitorMissed << " cycle(s) (jackd's log): its frame times are not the clock's";
  }
  const auto summary = r.Of("summary");
  ASSERT_EQ(summary.size(), 1u);
  // Time jackd's driver lost is on the system's clock and not in the frames: the two do not
  // measure the same clock then.
  for (long us : jack_.LostTimeUs(mark)) {
    if (us >= 1000) GTEST_SKIP() << "jackd lost " << us << " us while the probe listened (an xrun): its frames and the clock parted";
  }
  const Monitored m = Monitor();
  ASSERT_GT(m.Frames.size(), 200u);
  const QJsonObject& s = summary[0];
  EXPECT_EQ(s["dropped"].toInt(), 0) << "the transport or the probe's inbox dropped messages";
  // A client that did not run in time loses that cycle's events, the probe's or the monitor's
  // (jackd logs it as a missed cycle; PipeWire says nothing), and PipeWire now and then hands
  // one of its clients a clock a cycle late, next to the one after it (seen in an ASan run: the
  // probe's shortest interval 771 us, its longest 43 ms, 291 clocks against the monitor's 289).
  // Then the two measured different streams: that is said, and nothing is compared.
  if (std::abs(s["clocks"].toInt() - static_cast<int>(m.Frames.size())) > 1 || s["missing"].toInt() != m.Gaps() ||
      s["interval_min_us"].toDouble() < 0.5 * m.ShortestUs()) {
    GTEST_SKIP() << "the probe and the monitor saw different streams: " << s["clocks"].toInt() << " clocks against "
                 << m.Frames.size() << ", " << s["missing"].toInt() << " missing against " << m.Gaps() << " gaps, shortest interval "
                 << s["interval_min_us"].toDouble() << " us against " << m.ShortestUs() << " us (cycles the server logged as missed: "
                 << missed << ")";
  }
  // The same clocks as the probe's fit: the last ones before the Stop.
  const double monitorBpm = m.Bpm(static_cast<std::size_t>(s["fit_clocks"].toInt()));
  std::printf("%s: probe %.4f BPM +- %.4f over %d clocks, monitor %.4f over the same (%.4f over all %zu); "
              "interval s.d. probe %.2f us, monitor %.2f us; cycles missed %d\n",
              GetParam().Name, s["bpm"].toDouble(), s["bpm_stderr"].toDouble(), s["fit_clocks"].toInt(), monitorBpm, m.Bpm(),
              m.Frames.size(), s["interval_sd_us"].toDouble(), m.IntervalSdUs(), missed);
  if (GetParam().Steady) {
    // A clock on its exact frames has one tempo: the fit may start again only where the stamps
    // themselves bent (on jackd, a line of a few seconds that a loaded machine's late wake-ups
    // still move by some ppm: seen once in CI, 133.7016 over the last 87 clocks), and never at
    // a tempo of its own.
    const auto changes = r.Of("event", "tempo_change");
    for (const QJsonObject& c : changes) {
      std::printf("the fit started again at %.4f BPM (%.4f before)\n", c["bpm"].toDouble(), c["previous_bpm"].toDouble());
      EXPECT_NEAR(c["previous_bpm"].toDouble(), monitorBpm, 0.01) << r.Text;
    }
    // A step no larger than twice the time base's standard error in rate is none the clock can
    // be said to have made: the fit starts again there without a tempo change (seen under load
    // on jackd: 133.7035 then 133.6966 BPM, 52 ppm apart, the time base 34 ppm off). Only then
    // may the fit hold fewer clocks than a Stop leaves it.
    // The time base's error as it stood when the fit started again: that of the report before
    // the first one with fewer clocks in the fit after the new stretch began (it shrinks as the
    // line from frames to the system clock grows; the summary's is the end's).
    const auto segments = r.Of("segment");
    const auto told = r.Of("report");
    for (std::size_t i = 1; i < segments.size() && changes.empty(); ++i) {
      double timeBasePpm = s["timebase_ppm"].toDouble();
      for (std::size_t k = 1; k < told.size(); ++k) {
        if (told[k]["t_s"].toDouble() > segments[i]["t_s"].toDouble() && told[k]["fit_clocks"].toInt() < told[k - 1]["fit_clocks"].toInt()) {
          timeBasePpm = told[k - 1]["timebase_ppm"].toDouble();
          break;
        }
      }
      const double was = segments[i - 1]["bpm"].toDouble(), now = segments[i]["bpm"].toDouble();
      std::printf("the fit started again within the time base: %.4f then %.4f BPM (time base %.1f ppm then)\n", was, now, timeBasePpm);
      // The stretches' tempos, not the fits' at that moment: each known to its own error.
      const double slack = 2 * (segments[i - 1]["bpm_stderr"].toDouble() + segments[i]["bpm_stderr"].toDouble());
      EXPECT_LE(std::abs(now - was), 2 * timeBasePpm * 1e-6 * was + slack) << r.Text;
    }
    if (changes.empty() && segments.size() <= 1) {
      EXPECT_GE(s["fit_clocks"].toInt(), 100);
    }
    EXPECT_NEAR(s["bpm"].toDouble(), monitorBpm, 0.01);
    // The uncertainty covers the time base too: from 2 s after the Start on, the monitor's tempo
    // (frame-exact, one tempo) within 2 of the probe's stated standard errors in 95 % of the
    // reports, however far the line from frames to the system clock still is from its rate.
    const auto starts = r.Of("event", "start");
    ASSERT_EQ(starts.size(), 1u);
    int reports = 0, covered = 0;
    double worst = 0;
    for (const QJsonObject& o : r.Of("report")) {
      if (o["t_s"].toDouble() < starts[0]["t_s"].toDouble() + 2 || o["fit_clocks"].toInt() < 24 || o["state"] == "stopped") continue;
      const double error = std::abs(o["bpm"].toDouble() - m.Bpm());
      ++reports;
      covered += error <= 2 * o["bpm_stderr"].toDouble();
      worst = std::max(worst, error / o["bpm_stderr"].toDouble());
    }
    std::printf("%s: the monitor's tempo within 2 s.e. in %d of %d reports from 2 s on (at worst %.2f s.e. off)\n", GetParam().Name,
                covered, reports, worst);
    EXPECT_GE(reports, 12);
    EXPECT_GE(covered, reports * 95 / 100) << r.Text;
  } else {
    // jack_midi_clock's -J jitters each interval on its own (their lag-1 correlation is near 0),
    // so the phase wanders and with it the tempo of the last seconds: the fit may start again on
    // such a wander at any time, a few clocks before the end too. Over the same clocks it agrees
    // with the monitor within its own uncertainty (the outlier gate may leave out a clock that
    // the monitor's line takes).
    EXPECT_NEAR(s["bpm"].toDouble(), monitorBpm, std::max(0.01, 2 * s["bpm_stderr"].toDouble()));
  }
  EXPECT_NEAR(s["interval_sd_us"].toDouble(), m.IntervalSdUs(), std::max(0.05 * m.IntervalSdUs(), 5.0));
  // Our recording replays to what the probe said live, report for report; the monitor's own
  // output replays to the monitor's tempo, on its frames.
  const ProbeRun again = RunProbe({"-f", "jsonl", "-i", "0.25", "--replay", recording}, GetParam().Name + std::string("-replay"));
  EXPECT_EQ(again.Status, 0) << again.Text;
  const auto live = r.Of("report"), replayed = again.Of("report");
  EXPECT_EQ(replayed.size(), live.size());
  for (std::size_t i = 0; i < std::min(live.size(), replayed.size()); ++i) {
    for (const char* key : {"t_s", "bpm", "bpm_stderr", "state", "noise", "clocks", "missing", "tempo_changes", "interval_sd_us"}) {
      EXPECT_EQ(replayed[i][key], live[i][key]) << "report " << i << ": " << key;
    }
  }
  ASSERT_EQ(again.Of("summary").size(), 1u);
  EXPECT_EQ(again.Of("summary")[0], s) << "the summaries";
  const ProbeRun dump = RunProbe({"-f", "jsonl", "--replay", jack_.DumpLog()}, GetParam().Name + std::string("-dump"));
  EXPECT_EQ(dump.Status, 0) << dump.Text;
  ASSERT_EQ(dump.Of("summary").size(), 1u);
  const QJsonObject d = dump.Of("summary")[0];
  EXPECT_EQ(d["clocks"].toInt(), static_cast<int>(m.Frames.size()));
  const double dumpMonitorBpm = m.Bpm(static_cast<std::size_t>(d["fit_clocks"].toInt()));
  std::printf("%s: jack_midi_dump's output replayed: %.6f BPM +- %.3g (%s), its frames' line over the same clocks %.6f\n",
              GetParam().Name, d["bpm"].toDouble(), d["bpm_stderr"].toDouble(), d["noise"].toString().toUtf8().constData(),
              dumpMonitorBpm);
  EXPECT_NEAR(d["bpm"].toDouble(), dumpMonitorBpm, std::max(1e-4, 2 * d["bpm_stderr"].toDouble()));
  EXPECT_EQ(s["lost"].toInt(), 0) << "a Stop ended the clock: no loss";
  EXPECT_EQ(r.Of("event", "start").size(), 1u);
  EXPECT_EQ(r.Of("event", "stop").size(), 1u);
  EXPECT_EQ(s["transport"].toString(), "stopped");
}

INSTANTIATE_TEST_SUITE_P(Sources, ProbeClock,
                         ::testing::Values(ClockCase{"Fractional133_7", {"-b", "133.7", "-B"}, true},
                                           ClockCase{"Jitter10", {"-b", "120", "-B", "-J", "10"}, false}),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST_F(Probe, ATempoChangeAndSongPositionThroughTheTransport) {
  // jack_transport as the timebase master: jack_midi_clock (without -B) follows its tempo and
  // sends Song Position when it locates.
  Process master(Process::Interactive{}, JackServer::Client({"jack_transport"}), zorven::test::Artifact("jack_transport.log"));
  master.Say("master\ntempo 120\n");
  // A server that has just started still settles its estimate of time against its frames: over
  // its first few seconds our stamps of a clock exact to the frame ran 0.035 % slow and then
  // caught up, which the fit takes, rightly, for a change of tempo. The change to be found here
  // comes after that.
  std::this_thread::sleep_for(3s);
  const std::string clock = jack_.StartClock({});
  jack_.StartDump("jack_midi_dump.log", true);
  ASSERT_TRUE(jack_.Connect(clock, "midi-monitor:input"));
  Start({"-f", "jsonl", "-d", "12", "-i", "0.5", clock}, "tempo-change");
  WaitForProbe(clock);
  master.Say("play\n");
  std::this_thread::sleep_for(4s);
  master.Say("tempo 140\n");
  std::this_thread::sleep_for(4s);
  master.Say("stop\n");
  std::this_thread::sleep_for(300ms);
  master.Say("locate 480000\n");
  std::this_thread::sleep_for(300ms);
  master.Say("play\n");
  std::this_thread::sleep_for(1500ms);
  const ProbeRun r = Finish();
  // What the monitor saw while the probe listened: the master's own stop comes after.
  const auto dumped = jack_.DumpedWithFrames();
  master.Say("stop\nquit\n");
  ASSERT_EQ(r.Status, 0) << r.Text;
  // The change, once; a restart of the fit at the same tempo (the server's estimate of time still
  // settling on a loaded machine) is no change.
  std::vector<QJsonObject> changes;
  for (const QJsonObject& o : r.Of("event", "tempo_change")) {
    if (std::abs(o["bpm"].toDouble() - o["previous_bpm"].toDouble()) > 5) changes.push_back(o);
  }
  ASSERT_EQ(changes.size(), 1u) << r.Text;
  // Found within a second of its beginning, and told once it held (a change that did not hold,
  // such as a start-up's settling, is never told).
  EXPECT_LE(changes[0]["began_s"].toDouble(), changes[0]["found_s"].toDouble()) << "found before it began";
  EXPECT_GE(changes[0]["began_s"].toDouble(), changes[0]["found_s"].toDouble() - 1) << "found more than a second after it began";
  EXPECT_LE(changes[0]["found_s"].toDouble(), changes[0]["t_s"].toDouble()) << "told before it was found";
  // Reports and events in the order of their times (the stretches and the summary after them).
  double last = 0;
  for (const QJsonObject& o : r.Lines) {
    if (o["type"].toString() == "summary" || o["type"].toString() == "segment") continue;
    EXPECT_GE(o["t_s"].toDouble(), last) << "a line dated before the one above it: " << QJsonDocument(o).toJson().toStdString();
    last = std::max(last, o["t_s"].toDouble());
  }
  EXPECT_NEAR(changes[0]["previous_bpm"].toDouble(), 120, 0.01) << r.Text;
  // The stretches: 120 BPM, then 140, each over its own clocks.
  const auto stretches = r.Of("segment");
  ASSERT_GE(stretches.size(), 2u) << r.Text;
  EXPECT_NEAR(stretches.back()["bpm"].toDouble(), 140, 0.01);
  EXPECT_TRUE(std::any_of(stretches.begin(), stretches.end(), [](const QJsonObject& o) {
    return std::abs(o["bpm"].toDouble() - 120) < 0.01 && o["clocks"].toInt() > 100;
  })) << r.Text;
  EXPECT_NEAR(changes[0]["bpm"].toDouble(), 140, 0.5) << "read within a beat or so of the change";
  // A report a few seconds after the change reads the new tempo.
  bool read140 = false;
  for (const QJsonObject& o : r.Of("report")) read140 = read140 || (o["t_s"].toDouble() > 7 && std::abs(o["bpm"].toDouble() - 140) < 0.01);
  EXPECT_TRUE(read140) << r.Text;
  // Every transport message the monitor saw, in its order and with its Song Position, is an
  // event of the probe.
  std::vector<std::string> monitored, probed;
  for (const auto& e : dumped) {
    if (e.Bytes.empty()) continue;
    switch (e.Bytes[0]) {
      case 0xFA: monitored.push_back("start"); break;
      case 0xFB: monitored.push_back("continue"); break;
      case 0xFC: monitored.push_back("stop"); break;
      case 0xF2:
        if (e.Bytes.size() == 3) monitored.push_back("song_position " + std::to_string(e.Bytes[1] | (e.Bytes[2] << 7)));
        break;
      default: break;
    }
  }
  for (const QJsonObject& o : r.Of("event")) {
    const std::string event = o["event"].toString().toStdString();
    if (event == "song_position") probed.push_back(event + " " + std::to_string(o["value"].toInt()));
    if (event == "start" || event == "continue" || event == "stop") probed.push_back(event);
  }
  EXPECT_EQ(probed, monitored);
  EXPECT_GE(std::count_if(monitored.begin(), monitored.end(), [](const std::string& m) { return m.rfind("song_position", 0) == 0; }), 1)
      << "no Song Position after the locate";
  EXPECT_TRUE(r.Of("event", "song_position_while_running").empty());
}

// A sender that writes each clock due in a cycle at the cycle's first frame (1,024 frames at
// 48 kHz: 21.33 ms, coarser than a clock's 20.83 ms at 120 BPM) is read at its tempo within its
// stated uncertainty, its times named as on a grid of one cycle; never 117.19 BPM (one clock a
// cycle) with full confidence.
TEST_F(Probe, ASenderThatWritesItsClocksAtItsCyclesStartIsReadAtItsTempo) {
  zorven::test::CycleClock sender(120);
  ASSERT_TRUE(sender.Up());
  // Its messages recorded (probe-cycle-start.rec in the artifacts), for a replay of a failure:
  // once, on a loaded 2-core machine, two clocks of one cycle were taken for a duplicate.
  const ProbeRun r = RunProbe({"-f", "jsonl", "-d", "8", "-r", zorven::test::Artifact("probe-cycle-start.rec"), sender.Port()}, "cycle-start");
  ASSERT_EQ(r.Status, 0) << r.Text;
  const auto summary = r.Of("summary");
  ASSERT_EQ(summary.size(), 1u) << r.Text;
  const QJsonObject& s = summary[0];
  const double bpm = s["bpm"].toDouble(), stderrBpm = s["bpm_stderr"].toDouble();
  std::printf("cycle-start sender at 120 BPM: %.4f BPM +- %.4f (1 s.e.), %s, grid %.1f us, %s\n", bpm, stderrBpm,
              s["noise"].toString().toStdString().c_str(), s["grid_us"].toDouble(), s["state"].toString().toStdString().c_str());
  EXPECT_GT(stderrBpm, 0);
  EXPECT_LE(std::abs(bpm - 120), 2 * stderrBpm) << r.Text;
  EXPECT_LT(std::abs(bpm - 120), 0.6) << "0.5 % off";
  EXPECT_EQ(s["noise"].toString(), "grid");
  EXPECT_NEAR(s["grid_us"].toDouble(), 1e6 * JackServer::kPeriod / JackServer::kRate, 1);
  EXPECT_EQ(s["tempo_changes"].toInt(), 0) << r.Text;
  EXPECT_EQ(s["missing"].toInt() + s["extra"].toInt() + s["duplicate"].toInt() + s["late"].toInt(), 0) << r.Text;
}

TEST_F(Probe, AKilledClockSourceIsLostAndResumesWhenItComesBack) {
  const std::string clock = jack_.StartClock({"-b", "120", "-B"});
  jack_.Transport("play");
  Start({"-f", "jsonl", "-d", "9", "--virtual"}, "lost");
  // Our own port: connected by hand, as a user would.
  const std::string ours = ProbePort("its own port");
  ASSERT_FALSE(ours.empty());
  ASSERT_TRUE(jack_.Connect(clock, ours));
  std::this_thread::sleep_for(3s);
  jack_.StopClock(0, SIGKILL);
  std::this_thread::sleep_for(2s);
  const std::string again = jack_.StartClock({"-b", "120", "-B"});
  ASSERT_TRUE(jack_.Connect(again, ours));
  const ProbeRun r = Finish();
  ASSERT_EQ(r.Status, 0) << r.Text;
  const auto lost = r.Of("event", "clock_lost");
  const auto resumed = r.Of("event", "clock_resumed");
  ASSERT_EQ(lost.size(), 1u) << r.Text;
  ASSERT_EQ(resumed.size(), 1u) << r.Text;
  EXPECT_LT(lost[0]["t_s"].toDouble(), resumed[0]["t_s"].toDouble());
  // Noticed 100 ms after the last clock (4 intervals are 83 ms), at the next look for an overdue
  // clock (every 10 ms), and told with the time since the last clock then.
  EXPECT_GE(lost[0]["value"].toDouble() / 1e6, 100) << r.Text;
  EXPECT_LE(lost[0]["value"].toDouble() / 1e6, 130) << r.Text;
  EXPECT_NEAR(r.Of("summary")[0]["bpm"].toDouble(), 120, 0.01);
  // Who fed our own port, as it changed: the first clock, nothing (its client killed), the
  // second; the summary names what fed it at the end.
  std::vector<std::string> fed;
  for (const QJsonObject& c : r.Of("event", "connection")) fed.push_back(c["port"].toString().toStdString());
  ASSERT_EQ(fed.size(), 3u) << r.Text;
  EXPECT_NE(fed[0].find("fed by " + clock), std::string::npos) << fed[0];
  EXPECT_NE(fed[1].find("nothing connected"), std::string::npos) << fed[1];
  EXPECT_NE(fed[2].find("fed by " + again), std::string::npos) << fed[2];
  EXPECT_EQ(r.Of("summary")[0]["port"].toString().toStdString(), fed[2]);
}

// A server held still for 80 ms (a machine that stalls it): the clock stops for as long, the
// transport's time line starts again (on jackd, said as a timebase_restart), and the clock
// comes back at its tempo: no tempo change, and the tempo at the end its own.
TEST_F(Probe, AServerThatStallsIsNoTempoChange) {
  const std::string clock = jack_.StartClock({"-b", "120", "-B"});
  jack_.Transport("play");
  // Recorded: what the probe was given, to replay where a run reads a wrong tempo.
  Start({"-f", "jsonl", "-d", "8", "-r", zorven::test::Artifact("probe-stall.rec"), clock}, "stall");
  WaitForProbe(clock);
  std::this_thread::sleep_for(3s);
  const std::size_t mark = jack_.LogMark();
  jack_.Hold(80ms);
  const ProbeRun r = Finish();
  ASSERT_EQ(r.Status, 0) << r.Text;
  const QJsonObject s = r.Of("summary")[0];
  EXPECT_EQ(s["tempo_changes"].toInt(), 0) << r.Text;
  EXPECT_NEAR(s["bpm"].toDouble(), 120, 0.01) << r.Text;
  EXPECT_NEAR(s["last_bpm"].toDouble(), 120, std::max(0.01, 2 * s["last_bpm_stderr"].toDouble())) << r.Text;
  std::printf("after the stall (jackd lost %zu stretch(es) of time): %d time base restart(s), %d lost, %d missing, %.4f BPM\n",
              jack_.LostTimeUs(mark).size(), s["timebase_restarts"].toInt(), s["lost"].toInt(), s["missing"].toInt(),
              s["bpm"].toDouble());
  if (!JackServer::PipeWire()) {
    EXPECT_GE(s["timebase_restarts"].toInt(), 1) << "jackd's time line parted from the system's: " << r.Text;
    EXPECT_FALSE(r.Of("event", "timebase_restart").empty());
  }
}

TEST_F(Probe, ExpectSaysWhetherTheClockMetItInItsExitStatus) {
  const std::string clock = jack_.StartClock({"-b", "120", "-B"});
  jack_.Transport("play");
  EXPECT_EQ(RunProbe({"-f", "jsonl", "-d", "4", "-e", "120:0.05", clock}, "expect-right").Status, 0);
  const ProbeRun wrong = RunProbe({"-f", "jsonl", "-d", "4", "-e", "121", clock}, "expect-wrong");
  EXPECT_EQ(wrong.Status, 1);
  ASSERT_FALSE(wrong.Of("summary").empty());
  EXPECT_FALSE(wrong.Of("summary")[0]["expect_met"].toBool());
  EXPECT_EQ(wrong.Of("summary")[0]["port"].toString().toStdString(), clock + " (JACK)") << "the port measured, not our own";
}

// A clock that dies is not locked: the reports after its loss say lost, and an expectation is
// not met, with the reason, however right its last tempo was.
TEST_F(Probe, AKilledSourceMeetsNoExpectationAndItsReportsSayLost) {
  const std::string clock = jack_.StartClock({"-b", "123.4", "-B"});
  jack_.Transport("play");
  Start({"-f", "jsonl", "-d", "7", "-e", "123.4:0.01", clock}, "killed-expect");
  WaitForProbe(clock);
  std::this_thread::sleep_for(3s);
  jack_.StopClock(0, SIGKILL);
  const auto killed = std::chrono::steady_clock::now();
  const ProbeRun r = Finish();
  const double killedAtS = 7 - std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count();
  EXPECT_EQ(r.Status, 1) << r.Text;
  ASSERT_EQ(r.Of("summary").size(), 1u) << r.Text;
  const QJsonObject summary = r.Of("summary")[0];
  EXPECT_EQ(summary["state"].toString(), "lost");
  EXPECT_FALSE(summary["expect_met"].toBool());
  EXPECT_NE(summary["expect_reason"].toString().indexOf("lost at the end"), -1) << r.Text;
  EXPECT_NEAR(summary["bpm"].toDouble(), 123.4, 0.01) << "the last tempo stays readable";
  int lostReports = 0;
  for (const QJsonObject& o : r.Of("report")) {
    if (o["t_s"].toDouble() > killedAtS + 1.0) {
      EXPECT_EQ(o["state"].toString(), "lost") << "at " << o["t_s"].toDouble() << " s";
      ++lostReports;
    }
  }
  EXPECT_GE(lostReports, 2) << r.Text;
}

TEST_F(Probe, TheListAndAChoiceByAPartOfAName) {
  const std::string first = jack_.StartClock({"-b", "120", "-B"});
  const std::string second = jack_.StartClock({"-b", "90", "-B"});
  jack_.Transport("play");
  const ProbeRun list = RunProbe({"--list"}, "list");
  EXPECT_EQ(list.Status, 0);
  EXPECT_NE(list.Text.find("JACK   " + first), std::string::npos) << list.Text;
  EXPECT_NE(list.Text.find("JACK   " + second), std::string::npos);
  // A part that only the second has; a part both have is an error naming both.
  const std::string part = second.substr(0, second.find(':'));  // "jack_midi_clock-NN"
  const ProbeRun chosen = RunProbe({"-f", "jsonl", "-d", "3", part}, "by-part");
  EXPECT_EQ(chosen.Status, 0) << chosen.Text;
  ASSERT_FALSE(chosen.Of("summary").empty());
  EXPECT_NEAR(chosen.Of("summary")[0]["bpm"].toDouble(), 90, 0.01);
  const ProbeRun ambiguous = RunProbe({"MCLK"}, "ambiguous");
  EXPECT_EQ(ambiguous.Status, 64);
  EXPECT_NE(ambiguous.Text.find(first), std::string::npos);
  EXPECT_NE(ambiguous.Text.find(second), std::string::npos);
  EXPECT_EQ(RunProbe({"nothing-like-it"}, "unknown").Status, 69);
}

TEST_F(Probe, TheServerGoingAwayEndsTheProbeWithAnError) {
  const std::string clock = jack_.StartClock({"-b", "120", "-B"});
  jack_.Transport("play");
  Start({"-f", "jsonl", "-d", "20", clock}, "server-gone");
  WaitForProbe(clock);
  std::this_thread::sleep_for(1s);
  jack_.Crash();
  const ProbeRun r = Finish(15s);
  EXPECT_EQ(r.Status, 69) << r.Text;
  EXPECT_NE(r.Text.find("went away"), std::string::npos);
  EXPECT_EQ(r.Of("summary").size(), 1u) << "the summary still comes";
}

// The list on a server with no MIDI port says so (exit 0); with no server and no sequencer at
// all it exits 69, as its help says.
TEST_F(Probe, TheListOfNoPortsSaysSo) {
  const ProbeRun r = RunProbe({"--list"}, "list-empty");
  EXPECT_EQ(r.Status, 0) << r.Text;
  EXPECT_NE(r.Text.find("no input port on JACK"), std::string::npos) << r.Text;
}

TEST(ProbeNoSystem, TheListWithNoMidiSystemExits69) {
  struct stat st;
  if (stat("/dev/snd/seq", &st) == 0) GTEST_SKIP() << "this machine has an ALSA sequencer";
  setenv("JACK_DEFAULT_SERVER", "zorven-absent", 1);
  char runtime[] = "/tmp/zorven-no-server-XXXXXX";  // PipeWire's JACK library finds no server there
  ASSERT_NE(mkdtemp(runtime), nullptr);
  setenv("XDG_RUNTIME_DIR", runtime, 1);
  const zorven::test::CommandResult r = zorven::test::Run({ZORVEN_PROBE_BINARY, "--list"});
  rmdir(runtime);
  EXPECT_EQ(r.Status, 69) << r.Output;
  EXPECT_NE(r.Output.find("no MIDI system is running"), std::string::npos) << r.Output;
}

}  // namespace
