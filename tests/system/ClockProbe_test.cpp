// Our programs against each other: zorven-clock sends its faults on purpose, each run writing its
// schedule (every message with the time it was meant for), and zorven-probe measures them twice,
// live on the server beside it and from the schedule replayed. Whatever the faults, the probe
// counts the missing, extra, duplicate and late clocks that the messages show (ObservableFaults:
// the schedule's truth as an analysis that sees only the messages can know it), finds no change
// of tempo, and reads the last stretch's tempo within 2 s.e. of the one asked.

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "session/Recording.h"
#include "support/Artifacts.h"
#include "support/JackClients.h"
#include "support/JackServer.h"
#include "support/ObservableFaults.h"
#include "support/Reference.h"
#include "support/Sweep.h"

namespace {

using namespace std::chrono_literals;
using zorven::test::JackServer;
using zorven::test::ObservedFaults;
using zorven::test::Process;

// The clock's run, in s: 15 s hold 600 clocks at 100 BPM, 6 of each fault at 1 %.
constexpr double kRunS = 15;

struct Row {
  const char* Name;
  double Bpm;
  std::vector<std::string> Faults;  // zorven-clock's options
};

// Each fault alone at 1 %, bursts, and all of them mixed, with and without a white phase, at
// round tempi and odd ones. Without a jitter, a period of a whole number of frames (100 and 120
// BPM at 48 kHz: 1,200 and 1,000) makes every interval the same to the ns, one of an odd tempo
// (133.7 BPM: 897.5) two lengths a frame apart. The jitter is far below a quarter period
// (ObservableFaults' bound: 3.8 ms at the fastest here, 163.3 BPM).
//
// A jitter's draw puts its clocks' own tempo (the textbook line through them) off the one asked
// by about its standard error, and beyond two in one draw of twenty; there no reading of them,
// however right, is within 2 s.e. of the tempo asked, and the check would say nothing of the
// probe. So each row with a jitter takes the first seed from 21 on, not taken by a row above it,
// whose draw is within 1 s.e. (the test checks that it still is). A seed's draw is about the same
// at any tempo and jitter (each clock's numbers come from the seed and its number alone), so a
// seed far off in one row is as far off in every other.
const std::vector<Row>& Rows() {
  static const std::vector<Row> rows = {
      {"drop", 100, {"--drop", "0.01", "--seed", "3"}},
      {"duplicate", 100, {"--duplicate", "0.01", "--seed", "3"}},
      {"extra", 100, {"--extra", "0.01", "--seed", "3"}},
      {"extra-odd", 133.7, {"--extra", "0.01", "--seed", "3"}},
      {"bursts", 133.7, {"--burst", "50", "--seed", "3"}},
      {"mix", 100, {"--drop", "0.01", "--extra", "0.005", "--duplicate", "0.005", "--burst", "500", "--seed", "7"}},
      {"mix-bursts", 120, {"--drop", "0.01", "--extra", "0.01", "--duplicate", "0.01", "--burst", "50", "--seed", "8"}},
      {"drop-jitter", 141.3, {"--drop", "0.01", "--jitter", "500", "--seed", "23"}},
      {"duplicate-jitter", 163.3, {"--duplicate", "0.01", "--jitter", "400", "--seed", "21"}},
      {"extra-jitter", 97.3, {"--extra", "0.01", "--jitter", "200", "--seed", "24"}},
      {"bursts-jitter", 111.11, {"--burst", "37", "--jitter", "250", "--seed", "25"}},
      {"mix-jitter", 87.65, {"--drop", "0.01", "--extra", "0.01", "--duplicate", "0.01", "--burst", "100", "--jitter", "300", "--seed", "28"}},
  };
  return rows;
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The JSON lines of a probe's output (other lines, its words on stderr, left out).
std::vector<QJsonObject> JsonLines(const std::string& text) {
  std::vector<QJsonObject> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] != '{') continue;
    QJsonParseError error;
    const QJsonDocument d = QJsonDocument::fromJson(QByteArray::fromStdString(line), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << line;
    lines.push_back(d.object());
  }
  return lines;
}

// The number before Word in zorven-clock's last line ("... 3 dropped, ..."), or -1.
long long MadeCount(const std::string& said, const std::string& word) {
  const std::size_t line = said.rfind("zorven-clock: ");
  const std::size_t at = line == std::string::npos ? std::string::npos : said.find(" " + word, line);
  if (at == std::string::npos) return -1;
  const std::size_t from = said.rfind(' ', at - 1);
  return std::atoll(said.c_str() + from + 1);
}

// The messages of a recording (its time-base lines left out).
std::vector<session::Recorded> Messages(const session::Recording& r) {
  std::vector<session::Recorded> m;
  for (const session::Recorded& i : r.Items) {
    if (i.Kind == session::Recorded::What::Message) m.push_back(i);
  }
  return m;
}

std::vector<std::int64_t> ClockTimes(const std::vector<session::Recorded>& messages) {
  std::vector<std::int64_t> t;
  for (const session::Recorded& m : messages) {
    if (m.Bytes[0] == 0xF8) t.push_back(m.TimeNs);
  }
  return t;
}

// The textbook line through the clocks, each numbered by its slot (the first of a slot; one
// between slots left out): a second opinion on the tempo, which says how far the jitter's own
// draw put the clocks' tempo from the one asked.
zorven::test::reference::Line LineThrough(const std::vector<std::int64_t>& clocks, double periodNs) {
  std::vector<zorven::test::reference::Clock> numbered;
  for (const std::int64_t t : clocks) {
    const double x = static_cast<double>(t - clocks.front()) / periodNs;
    const double k = std::round(x);
    if (std::abs(x - k) <= 0.25 && (numbered.empty() || k > numbered.back().K)) numbered.push_back({k, t});
  }
  return zorven::test::reference::FitLine(numbered);
}

// Whether Got is the end of Sent, message for message, each interval the same within 200 us
// (the probe's times are the frames mapped onto the system clock, true to some us; a message
// gone astray moves one by a period). Empty when it is; what differs first, when not.
std::string TailDiffers(const std::vector<session::Recorded>& got, const std::vector<session::Recorded>& sent) {
  if (got.empty()) return "the probe was given nothing";
  if (got.size() > sent.size()) {
    return "the probe was given " + std::to_string(got.size()) + " messages, more than the " + std::to_string(sent.size()) + " sent";
  }
  const std::size_t from = sent.size() - got.size();
  for (std::size_t i = 0; i < got.size(); ++i) {
    const session::Recorded& a = got[i];
    const session::Recorded& b = sent[from + i];
    if (a.Size != b.Size || a.Bytes[0] != b.Bytes[0]) return "message " + std::to_string(i) + " of the probe's is not the one sent";
    if (i == 0) continue;
    const std::int64_t ours = a.TimeNs - got[i - 1].TimeNs, theirs = b.TimeNs - sent[from + i - 1].TimeNs;
    if (std::llabs(ours - theirs) > 200'000) {
      return "message " + std::to_string(i) + " of the probe's came " + std::to_string(ours / 1000) + " us after the one before, sent " +
             std::to_string(theirs / 1000) + " us after";
    }
  }
  return {};
}

struct Counted {
  long long Missing, Extra, Duplicate, Late;
};

Counted CountsOf(const QJsonObject& summary) {
  return {summary["missing"].toInteger(), summary["extra"].toInteger(), summary["duplicate"].toInteger(), summary["late"].toInteger()};
}

// Each kind of fault, for the checks and the words: the truth's count and times, the probe's
// count and its event's name.
struct Kind {
  const char* Name;
  const char* Event;
  std::int64_t Truth;
  const std::vector<std::int64_t>* TruthNs;
  long long Counted;
};

std::vector<Kind> Kinds(const ObservedFaults& truth, const Counted& c) {
  return {{"missing", "missing_clock", truth.Missing, &truth.MissingNs, c.Missing},
          {"extra", "extra_clock", truth.Extra, &truth.ExtraNs, c.Extra},
          {"duplicate", "duplicate_clock", truth.Duplicate, &truth.DuplicateNs, c.Duplicate},
          {"late", "late_clock", truth.Late, &truth.LateNs, c.Late}};
}

// Where a count is off: the truth's faults of that kind with no event of the probe's near them,
// and the probe's events with no fault near them, in s from StartNs (the probe's own t_s). A
// missing clock is told at the clock after its gap, up to a few periods after its slot.
std::string WhereOff(const Kind& k, const std::vector<QJsonObject>& lines, std::int64_t startNs, double periodNs) {
  std::vector<double> told, truth;
  for (const QJsonObject& o : lines) {
    if (o["type"].toString() == "event" && o["event"].toString() == k.Event) told.push_back(o["t_s"].toDouble());
  }
  for (const std::int64_t t : *k.TruthNs) truth.push_back(static_cast<double>(t - startNs) / 1e9);
  const double p = periodNs / 1e9, before = 0.5 * p, after = (std::string(k.Name) == "missing" ? 4.5 : 0.5) * p;
  const auto near = [&](double t, const std::vector<double>& others, double lo, double hi) {
    return std::any_of(others.begin(), others.end(), [&](double o) { return o >= t - lo && o <= t + hi; });
  };
  std::ostringstream w;
  w.precision(4);
  w << std::fixed;
  for (const double t : truth) {
    if (!near(t, told, before, after)) w << " not told at " << t << " s;";
  }
  for (const double t : told) {
    if (!near(t, truth, after, before)) w << " told at " << t << " s, none there;";
  }
  return w.str();
}

// What a probe's summary said, checked against the truth of what it was given, and told.
void Judge(const std::string& what, const Row& row, const std::vector<QJsonObject>& lines, const ObservedFaults& truth, std::int64_t startNs,
           std::string& table) {
  SCOPED_TRACE(what);
  const double periodNs = 60e9 / (24 * row.Bpm);
  const auto summary = std::find_if(lines.begin(), lines.end(), [](const QJsonObject& o) { return o["type"].toString() == "summary"; });
  ASSERT_NE(summary, lines.end()) << "no summary";
  const QJsonObject& s = *summary;
  const Counted c = CountsOf(s);
  for (const Kind& k : Kinds(truth, c)) {
    const std::int64_t slack = zorven::test::sweep::CountTolerance(k.Truth);
    EXPECT_LE(std::llabs(k.Counted - k.Truth), slack) << k.Name << ": " << k.Counted << " counted, " << k.Truth << " shown;"
                                                      << WhereOff(k, lines, startNs, periodNs);
  }
  int changes = 0;
  for (const QJsonObject& o : lines) {
    changes += o["type"].toString() == "event" && (o["event"].toString() == "tempo_change" || o["event"].toString() == "ramp");
  }
  EXPECT_EQ(s["tempo_changes"].toInt(), 0) << "a change of tempo found in a clock of one tempo";
  EXPECT_EQ(changes, 0) << "a change of tempo or a ramp told in a clock of one tempo";
  const double bpm = s["last_bpm"].toDouble(), se = s["last_bpm_stderr"].toDouble();
  const double z = se > 0 ? std::abs(bpm - row.Bpm) / se : (bpm == row.Bpm ? 0 : INFINITY);
  EXPECT_LE(z, 2) << "the last stretch read " << bpm << " +- " << se << " BPM (" << s["last_clocks"].toInt() << " clocks), " << row.Bpm
                  << " asked";
  char line[400];
  std::snprintf(line, sizeof line,
                "  %-7s missing %lld/%lld  extra %lld/%lld  duplicate %lld/%lld  late %lld/%lld  (counted/shown)  last %.5f +- %.2g BPM (%.2f s.e. "
                "off, %d clocks), %d tempo changes\n",
                what.c_str(), c.Missing, static_cast<long long>(truth.Missing), c.Extra, static_cast<long long>(truth.Extra), c.Duplicate,
                static_cast<long long>(truth.Duplicate), c.Late, static_cast<long long>(truth.Late), bpm, se, z, s["last_clocks"].toInt(),
                s["tempo_changes"].toInt());
  table += line;
}

class ClockProbe : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(jack_.Up()); }
  JackServer jack_;
};

// Every row's clock at once on one server (a minute in all would not hold them one after
// another), each with a probe naming its port: started once the port shows, so that it sees all
// but the first clocks, and ended 2 s after the clock, so that it sees the Stop. What it was
// given is its recording: the schedule's end, message for message, unless the server lost a cycle
// of its or the clock's, or the clock wrote a message after its frame (then its figures are of
// another stream: said, not checked).
TEST_F(ClockProbe, EveryFaultIsCountedAsItShowsAndTheTempoIsTheOneAsked) {
  const zorven::test::CycleWatch watch;
  const std::size_t mark = jack_.LogMark();
  struct Run {
    const Row* Of;
    std::string Schedule, ClockLog, Live, ProbeLog, Port;
    Process Clock, Probe;
  };
  std::vector<Run> runs;
  std::set<std::string> seen;
  for (const Row& row : Rows()) {
    Run r;
    r.Of = &row;
    r.Schedule = zorven::test::Artifact(std::string(row.Name) + ".schedule.rec");
    r.ClockLog = zorven::test::Artifact(std::string(row.Name) + ".zorven-clock.log");
    r.Live = zorven::test::Artifact(std::string(row.Name) + ".probe.rec");
    r.ProbeLog = zorven::test::Artifact(std::string(row.Name) + ".probe.jsonl");
    char bpm[32];
    std::snprintf(bpm, sizeof bpm, "%g", row.Bpm);
    std::vector<std::string> argv{ZORVEN_CLOCK_BINARY, "-b", bpm, "-d", std::to_string(kRunS), "--schedule", r.Schedule};
    argv.insert(argv.end(), row.Faults.begin(), row.Faults.end());
    r.Clock = Process(JackServer::Client(argv), r.ClockLog);
    // Its port: the one of "ZORVEN Clock" that was not there before (the server names a second
    // client of that name its own way).
    const bool shown = zorven::test::WaitFor(
        [&] {
          for (const std::string& p : jack_.Ports()) {
            if (p.rfind("ZORVEN Clock", 0) == 0 && p.size() > 4 && p.substr(p.size() - 4) == ":out" && seen.count(p) == 0) r.Port = p;
          }
          return !r.Port.empty();
        },
        10s);
    ASSERT_TRUE(shown) << row.Name << ": zorven-clock's port did not show: " << Slurp(r.ClockLog);
    seen.insert(r.Port);
    r.Probe = Process(JackServer::Client({ZORVEN_PROBE_BINARY, "-f", "jsonl", "-d", std::to_string(kRunS + 2), "-r", r.Live, r.Port}),
                      r.ProbeLog);
    runs.push_back(std::move(r));
  }
  for (Run& r : runs) {
    ASSERT_EQ(r.Clock.Wait(std::chrono::seconds(static_cast<int>(kRunS) + 30)), 0) << r.Of->Name << ": " << Slurp(r.ClockLog);
  }
  for (Run& r : runs) ASSERT_EQ(r.Probe.Wait(30s), 0) << r.Of->Name << ": " << Slurp(r.ProbeLog);
  const int missed = jack_.MissedCycles("ZORVEN", mark);
  std::string table, disturbed;
  for (Run& r : runs) {
    const Row& row = *r.Of;
    SCOPED_TRACE(row.Name);
    const double periodNs = 60e9 / (24 * row.Bpm);
    const std::string said = Slurp(r.ClockLog);
    session::Recording schedule, live;
    std::string error;
    bool noInput = false;
    ASSERT_TRUE(session::ReadRecording(r.Schedule, 48000, schedule, error, noInput)) << error;
    ASSERT_TRUE(session::ReadRecording(r.Live, 48000, live, error, noInput)) << error;
    const std::vector<session::Recorded> sent = Messages(schedule), got = Messages(live);
    // The schedule holds every clock the clock says it sent.
    EXPECT_EQ(static_cast<long long>(ClockTimes(sent).size()), MadeCount(said, "clocks at")) << said;
    const ObservedFaults truth = zorven::test::ObservableFaults(ClockTimes(sent), periodNs);
    const zorven::test::reference::Line line = LineThrough(ClockTimes(sent), periodNs);
    // Times on their line to the ns (a period of whole frames, no jitter) have no error to
    // measure a distance by.
    const bool exact = line.ResidualSdS < 1e-7;
    std::string faults, off = "its times exact";
    for (const std::string& a : row.Faults) faults += (faults.empty() ? "" : " ") + a;
    if (!exact) {
      char z[64];
      std::snprintf(z, sizeof z, "%.2f s.e. off", std::abs(line.Bpm - row.Bpm) / line.BpmStderr);
      off = z;
      EXPECT_LE(std::abs(line.Bpm - row.Bpm), line.BpmStderr) << "the draw of this seed is itself more than 1 s.e. off the tempo asked: take "
                                                               << "the next seed as the table's rule says";
    }
    char head[500];
    std::snprintf(head, sizeof head,
                  "%s, %g BPM, %s: made %lld dropped, %lld duplicated, %lld extra, %lld bursts; shown missing %lld, extra %lld, duplicate %lld, "
                  "late %lld; the line through its clocks %.5f +- %.2g BPM (%s)\n",
                  row.Name, row.Bpm, faults.c_str(), MadeCount(said, "dropped"), MadeCount(said, "duplicated"), MadeCount(said, "extra"),
                  MadeCount(said, "bursts"), static_cast<long long>(truth.Missing), static_cast<long long>(truth.Extra),
                  static_cast<long long>(truth.Duplicate), static_cast<long long>(truth.Late), line.Bpm, line.BpmStderr, off.c_str());
    table += head;
    // Replayed: the schedule's own truth.
    const zorven::test::CommandResult replay = zorven::test::Run({ZORVEN_PROBE_BINARY, "--replay", r.Schedule, "-f", "jsonl"}, "", 60s);
    EXPECT_EQ(replay.Status, 0) << replay.Output;
    std::ofstream(zorven::test::Artifact(std::string(row.Name) + ".replay.jsonl")) << replay.Output;
    Judge("replay", row, JsonLines(replay.Output), truth, schedule.StartNs, table);
    // Live: what the probe was given, if it is what was sent.
    const std::vector<QJsonObject> lines = JsonLines(Slurp(r.ProbeLog));
    const std::string differs = TailDiffers(got, sent);
    const long long late = MadeCount(said, "late;");
    if (!differs.empty()) {
      disturbed += std::string(row.Name) + ": " + differs + "; ";
      table += "  live    not checked: " + differs + "\n";
      EXPECT_TRUE(missed > 0 || watch.Jumps() > 0 || late > 0)
          << "the probe was given other messages than the schedule's, with no cycle lost and no message of the clock's late: " << differs;
      continue;
    }
    Judge("live", row, lines, zorven::test::ObservableFaults(ClockTimes(got), periodNs), live.StartNs, table);
  }
  std::printf("%s", table.c_str());
  std::fflush(stdout);
  if (!disturbed.empty()) {
    GTEST_SKIP() << "live, not checked where the stream was disturbed (" << missed << " cycles missed by jackd's log, " << watch.Jumps()
                 << " jumps " << watch.Where() << "): " << disturbed;
  }
}

}  // namespace
