// zorven-probe's parts on the loopback system: the command line, the choice of a port, the
// output formats (JSON Lines that parse, with their units in their names), a whole session fed
// with exact timestamps, the exit statuses, and the picture.

#include <gtest/gtest.h>
#include <plot/Plot.h>
#include <unistd.h>

#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <charconv>
#include <cstdio>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <midi/Loopback.h>

#include "probe/Options.h"
#include "session/Listening.h"
#include "session/Ports.h"
#include "session/Recording.h"
#include "support/Figures.h"
#include "probe/Report.h"
#include "probe/Session.h"

namespace {

// Takes a MIDI clock probe from its command line to its exit status inside the test process, with
// no real time passing. Arguments go through probe::Parse into options; a Session opened with
// these gets its messages from the loopback system with exact timestamps, is told the time by each
// Process call, and gives its exit status from Finish. Output goes to temporary streams that are
// read back and parsed, and recordings are replayed through probe::Run. A session must be opened
// before anything is sent or processed, and finished before its summary is looked for.
constexpr std::int64_t kMs = 1'000'000;
constexpr std::int64_t kS = 1'000'000'000;

// A session told a time line of the test's own reads the times it takes itself off that line
// too: a message the test sends is delivered at the time Now holds then, and the ports are open
// at the time Now holds as the session opens them.
class DeliveredAt {
 public:
  explicit DeliveredAt(const std::int64_t& Now) {
    now_ = &Now;
    session::SetClock([] { return *now_; });
  }
  ~DeliveredAt() { session::SetClock(nullptr); }
  DeliveredAt(const DeliveredAt&) = delete;
  DeliveredAt& operator=(const DeliveredAt&) = delete;

 private:
  static inline const std::int64_t* now_ = nullptr;
};

// Puts the program's name in front, as Parse expects in a real argv. The vector is a copy, so the
// caller's list, such as one in kUsage, stays as it was.
probe::Parsed ParseLine(std::vector<const char*> args) {
  args.insert(args.begin(), "zorven-probe");
  return probe::Parse(static_cast<int>(args.size()), args.data());
}

// Wrong says whether Parse must leave an error; the wording of the error is not compared.
struct UsageCase {
  const char* Name;
  std::vector<const char*> Args;
  bool Wrong;
};

// A line with nothing on it is right: no port is required at this stage. The replay cases pin what
// goes together: --rate needs --replay, while a port, --list and --record are each refused beside
// it.
const UsageCase kUsage[] = {
    {"Nothing", {}, false},
    {"AllTheOptions", {"-f", "jsonl", "-i", "0.5", "-d", "3", "-e", "120:0.2", "-p", "a.png", "--plot-size", "800x600", "port"}, false},
    {"LongFormsWithEquals", {"--format=csv", "--interval=2", "--duration=1.5", "--expect=133.7", "--plot=b.png"}, false},
    {"UnknownOption", {"--speed", "2"}, true},
    {"UnknownFormat", {"--format", "xml"}, true},
    {"FormatWithoutValue", {"--format"}, true},
    {"IntervalNotANumber", {"-i", "soon"}, true},
    {"IntervalTooShort", {"-i", "0.001"}, true},
    {"DurationZero", {"-d", "0"}, true},
    {"ExpectWithoutTempo", {"-e", ":0.1"}, true},
    {"ExpectNegativeTolerance", {"-e", "120:-1"}, true},
    {"ExpectTrailingText", {"-e", "120bpm"}, true},
    {"PlotSizeTooSmall", {"--plot-size", "10x10"}, true},
    {"PlotSizeWrongShape", {"--plot-size", "800*600"}, true},
    {"TwoPorts", {"a", "b"}, true},
    {"ListWithAPort", {"--list", "a"}, true},
    {"RecordAndReplayEach", {"--record", "a.rec"}, false},
    {"ReplayAMonitorsFile", {"--replay", "dump.log", "--rate", "44100"}, false},
    {"ReplayWithAPort", {"--replay", "a.rec", "port"}, true},
    {"ReplayWithTheList", {"--replay", "a.rec", "--list"}, true},
    {"RecordWhileReplaying", {"--replay", "a.rec", "--record", "b.rec"}, true},
    {"RateWithoutReplay", {"--rate", "48000"}, true},
    {"RateTooLow", {"--replay", "a.rec", "--rate", "8"}, true},
    {"RecordWithoutFile", {"--record"}, true},
};

class Usage : public ::testing::TestWithParam<UsageCase> {};

TEST_P(Usage, ARightLineParsesAndAWrongOneSaysWhy) {
  const probe::Parsed p = ParseLine(GetParam().Args);
  // Compared both ways, so a wrong line that is accepted fails as well as a right one that is
  // refused; for the latter the error is printed.
  EXPECT_EQ(!p.Error.empty(), GetParam().Wrong) << p.Error;
  if (GetParam().Wrong) {
    EXPECT_EQ(p.Error.find('\n'), std::string::npos) << "one line";
  }
}

// The case's Name becomes part of the test's name, so it has to be unique in the table and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Lines, Usage, ::testing::ValuesIn(kUsage), [](const auto& info) { return std::string(info.param.Name); });

TEST(ProbeOptions, TheValuesAreTaken) {
  const probe::Parsed p = ParseLine({"-f", "jsonl", "-i", "0.5", "-d", "3", "-e", "120:0.2", "-p", "a.png", "--plot-size", "800x600", "jack"});
  ASSERT_TRUE(p.Error.empty());
  EXPECT_EQ(p.Opt.Chosen, probe::Format::Jsonl);
  EXPECT_EQ(p.Opt.IntervalS, 0.5);
  EXPECT_EQ(p.Opt.DurationS, 3);
  EXPECT_EQ(p.Opt.ExpectBpm, 120);
  // "120:0.2" is split at the colon into tempo and tolerance. Exact comparison is meant: the text
  // has to convert to the same double as the literal.
  EXPECT_EQ(p.Opt.ExpectToleranceBpm, 0.2);
  EXPECT_EQ(p.Opt.PlotPath, "a.png");
  EXPECT_EQ(p.Opt.PlotWidth, 800);
  EXPECT_EQ(p.Opt.PlotHeight, 600);
  EXPECT_EQ(p.Opt.Port, "jack");
  EXPECT_NE(std::string(probe::HelpText()).find("Exit status"), std::string::npos);
}

// The order matters, since numbers typed by the user count from 1 in it: "2" is index 1. The first
// two share "jack_midi_clock" so that a part of a name can fit more than one port.
const std::vector<midi::Port> kPorts = {
    {midi::System::Jack, "jack_midi_clock:mclk_out", false, 0},
    {midi::System::Jack, "jack_midi_clock-01:mclk_out", false, 0},
    {midi::System::Jack, "system:midi_capture_1", false, 0},
    {midi::System::Alsa, "USB MIDI Interface:USB MIDI Interface MIDI 1 24:0", false, 0},
};

// Exit is compared only when no port is to be chosen; for a found port it stays 0 and also
// switches off the checks of the error's text.
struct PortCase {
  const char* Name;
  const char* Wanted;
  int Chosen;  // index into kPorts, -1: none
  int Exit;
};

// "jack_midi_clock" is no port's full name but a part of two, hence ambiguous and a usage error. A
// name or number that fits nothing, such as "9" in a list of four, is unavailable instead.
const PortCase kPortCases[] = {
    {"ExactName", "jack_midi_clock:mclk_out", 0, 0},
    {"ExactNameThatIsAlsoAPartOfAnother", "jack_midi_clock", -1, probe::kExitUsage},
    {"NumberOfTheList", "2", 1, 0},
    {"NumberPastTheList", "9", -1, probe::kExitUnavailable},
    {"UniquePartIgnoringCase", "USB midi", 3, 0},
    {"UniquePart", "capture", 2, 0},
    {"AmbiguousPart", "mclk", -1, probe::kExitUsage},
    {"Unknown", "fantasy", -1, probe::kExitUnavailable},
};

class PortChoice : public ::testing::TestWithParam<PortCase> {};

TEST_P(PortChoice, ByNameNumberOrAUniquePart) {
  const session::Choice c = session::ChoosePort(kPorts, GetParam().Wanted);
  EXPECT_EQ(c.Found, GetParam().Chosen >= 0) << c.Error;
  if (GetParam().Chosen >= 0) {
    EXPECT_EQ(c.Port, kPorts[static_cast<std::size_t>(GetParam().Chosen)]);
  } else {
    // The status a failed choice carries is the one the probe can exit with, so the two kinds of
    // failure must stay apart.
    EXPECT_EQ(c.Exit, GetParam().Exit);
  }
  if (GetParam().Exit == probe::kExitUsage) {
    EXPECT_NE(c.Error.find("jack_midi_clock:mclk_out"), std::string::npos) << "the candidates are named";
    EXPECT_NE(c.Error.find("jack_midi_clock-01:mclk_out"), std::string::npos);
  }
  if (GetParam().Exit == probe::kExitUnavailable) {
    // This port resembles none of the unknown names asked for, so finding it shows that the error
    // lists what there is and not just near matches.
    EXPECT_NE(c.Error.find("system:midi_capture_1"), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(Choices, PortChoice, ::testing::ValuesIn(kPortCases), [](const auto& info) { return std::string(info.param.Name); });

TEST(ProbePorts, TheListShowsNumberSystemAndFullName) {
  // The number is right-aligned in three columns, so 1 and 12 line up and the names begin at the
  // same place.
  EXPECT_EQ(session::ListLine(1, kPorts[0]), "  1  JACK   jack_midi_clock:mclk_out");
  EXPECT_EQ(session::ListLine(12, kPorts[3]), " 12  ALSA   USB MIDI Interface:USB MIDI Interface MIDI 1 24:0");
}

// All that a stream holds, from its start.
std::string ReadAll(std::FILE* f) {
  // Output still buffered is written first, and the rewind is also what C requires between writing
  // a stream and reading it. Reading on to the end leaves the position there, so a session can go
  // on writing after its output was read midway.
  std::fflush(f);
  std::rewind(f);
  std::string s;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, n);
  return s;
}

// A whole session on the loopback system, on a time line of the test's own: the messages carry
// exact times, and the session is told what time it is.
class ProbeSession : public ::testing::Test {
 protected:
  void SetUp() override {
    device_ = loopback_.AddInput("Clock Box:out");
    out_ = std::tmpfile();
    err_ = std::tmpfile();
  }
  void TearDown() override {
    session_.reset();
    std::fclose(out_);
    std::fclose(err_);
  }
  int Start(std::vector<const char*> args) {
    const probe::Parsed p = ParseLine(args);
    EXPECT_TRUE(p.Error.empty()) << p.Error;
    session_ = std::make_unique<probe::Session>(p.Opt, probe::Io{out_, err_, false});
    return session_->Open(now_);
  }
  void Send(std::int64_t at, std::vector<std::uint8_t> bytes) {
    loopback_.Send(device_, bytes.data(), bytes.size(), at);
    ++sent_;
  }
  // A clock at Bpm from now for Seconds, the session processing as time goes by; with
  // WanderPercent, each interval on its own stretched by a Gaussian of that s.d. (a sender that
  // sleeps from one clock to the next; seeded, so the same each run).
  void Play(double bpm, double seconds, double wanderPercent = 0) {
    const double period = 2.5e9 / bpm;
    const std::int64_t until = now_ + static_cast<std::int64_t>(seconds * 1e9);
    std::normal_distribution<double> jitter(0, wanderPercent / 100);
    while (next_ < until) {
      const std::int64_t at = static_cast<std::int64_t>(next_);
      while (now_ + 10 * kMs <= at) Advance(10 * kMs);
      Send(at, {0xF8});
      next_ += period * (wanderPercent > 0 ? 1 + jitter(random_) : 1);
    }
    while (now_ < until) Advance(std::min<std::int64_t>(10 * kMs, until - now_));
  }
  void Advance(std::int64_t by) {
    now_ += by;
    session_->Process(now_);
  }
  void Silence(double seconds) {
    const std::int64_t until = now_ + static_cast<std::int64_t>(seconds * 1e9);
    while (now_ < until) Advance(10 * kMs);
    next_ = static_cast<double>(now_);
  }
  static std::string Read(std::FILE* f) { return ReadAll(f); }
  std::vector<QJsonObject> JsonLines() {
    std::vector<QJsonObject> lines;
    const std::string all = Read(out_);
    std::size_t at = 0;
    for (std::size_t end; (end = all.find('\n', at)) != std::string::npos; at = end + 1) {
      QJsonParseError error;
      const QJsonDocument d = QJsonDocument::fromJson(QByteArray::fromStdString(all.substr(at, end - at)), &error);
      EXPECT_EQ(error.error, QJsonParseError::NoError) << all.substr(at, end - at);
      EXPECT_TRUE(d.isObject());
      lines.push_back(d.object());
    }
    EXPECT_EQ(at, all.size()) << "every line ends";
    return lines;
  }

  midi::Loopback loopback_;
  std::uint32_t device_ = 0;
  std::FILE* out_ = nullptr;
  std::FILE* err_ = nullptr;
  std::unique_ptr<probe::Session> session_;
  std::int64_t now_ = 100 * kS;
  DeliveredAt delivered_{now_};
  double next_ = 100.0 * kS + 3 * kMs;
  std::size_t sent_ = 0;
  std::mt19937 random_{1};
};

TEST_F(ProbeSession, JsonLinesReportEveryIntervalAndEveryEventAtOnce) {
  ASSERT_EQ(Start({"--format", "jsonl", "--interval", "1", "Clock Box"}), 0);
  Send(now_ + kMs, {0xFA});
  Play(133.7, 5.0);
  Send(now_ + kMs, {0xFC});
  // Takes the session past the Stop, which was stamped 1 ms ahead.
  Advance(2 * kMs);
  Silence(1.0);
  const int status = session_->Finish(now_);
  EXPECT_EQ(status, 0);
  const auto lines = JsonLines();
  std::vector<QJsonObject> reports, events, segments, summaries;
  for (const QJsonObject& o : lines) {
    const QString type = o["type"].toString();
    (type == "report" ? reports : type == "event" ? events : type == "segment" ? segments : summaries).push_back(o);
  }
  // 5 s of clock, 2 ms for the Stop and 1 s of silence make 6.002 s, which hold six whole
  // intervals.
  ASSERT_EQ(reports.size(), 6u) << "one a second";
  ASSERT_EQ(summaries.size(), 1u);
  // One stretch of one tempo, over every clock: the tempo to its last digit, and the session's.
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_NEAR(segments[0]["bpm"].toDouble(), 133.7, 1e-4);
  EXPECT_EQ(segments[0]["clocks"].toInt(), summaries[0]["clocks"].toInt());
  // The stretch begins at its first clock, 3 ms after the opening, not at the Start.
  EXPECT_NEAR(segments[0]["t_s"].toDouble(), 0.003, 1e-3);
  EXPECT_EQ(summaries[0]["segments"].toInt(), 1);
  EXPECT_NEAR(summaries[0]["session_bpm"].toDouble(), 133.7, 1e-4);
  EXPECT_EQ(summaries[0]["last_clocks"].toInt(), summaries[0]["clocks"].toInt());
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0]["event"].toString(), "start");
  EXPECT_NEAR(events[0]["t_s"].toDouble(), 0.001, 1e-6) << "the event's own time";
  EXPECT_EQ(events[1]["event"].toString(), "stop");
  for (const char* key : {"t_s", "bpm", "bpm_stderr", "state", "fit_clocks", "fit_span_s", "detector_bpm", "interval_mean_us",
                          "interval_sd_us", "interval_min_us", "interval_max_us", "interval_p99_us", "interval_rsd_pct",
                          "phase_rms_us", "phase_peak_us", "transport", "position", "clocks", "lost", "missing", "extra",
                          "tempo_changes", "dropped"}) {
    // Report 4 is the one at 5 s, the last before the Stop, so the clock is still running and
    // locked in it.
    EXPECT_TRUE(reports[4].contains(key)) << key;
    EXPECT_TRUE(summaries[0].contains(key)) << key;
  }
  EXPECT_NEAR(reports[4]["bpm"].toDouble(), 133.7, 0.001);
  EXPECT_EQ(reports[4]["state"].toString(), "locked");
  EXPECT_NEAR(reports[4]["interval_mean_us"].toDouble(), 2.5e6 / 133.7, 0.1);
  EXPECT_NEAR(reports[1]["t_s"].toDouble(), 2.0, 1e-9);
  // The detector's reading is checked as a whole number, and 133.7 lies between two of them;
  // either is accepted.
  EXPECT_TRUE(reports[4]["detector_bpm"].toInt() == 133 || reports[4]["detector_bpm"].toInt() == 134);
  EXPECT_EQ(summaries[0]["transport"].toString(), "stopped");
  // Clocks stand at 0.003 s plus whole periods, below 5 s. At 53.48 a second that is 4.997 * 53.48
  // = 267.24, rounded up to 268 because the first one counts too.
  EXPECT_EQ(summaries[0]["clocks"].toInt(), static_cast<int>(std::ceil(5.0 * 133.7 / 2.5 - 0.003 * 133.7 / 2.5)));
  EXPECT_FALSE(summaries[0].contains("expect_met")) << "nothing was expected";
  EXPECT_EQ(summaries[0]["port"].toString(), "Clock Box:out (loopback)") << "the port measured, by its name";
  EXPECT_EQ(Read(err_), "");
}

// How a session ends: the clock still running, gone silent (lost), or stopped; a clock of a
// fifth of a second (fewer clocks than a beat: its fit still locking); a minute of a clock that
// wanders by 7 % an interval (its fit locking throughout).
enum class Ending { Running, Silent, Stopped, TooShort, Wandering };

struct ExpectCase {
  const char* Name;
  const char* Expect;
  Ending End;
  int Status;
  const char* Reason;  // in the summary's expect_reason when not met
  const char* State;   // the fit's at the end
};

class ProbeExpect : public ProbeSession, public ::testing::WithParamInterface<ExpectCase> {};

TEST_P(ProbeExpect, TheExitStatusSaysWhetherTheClockMetItAndWhyNot) {
  const ExpectCase& c = GetParam();
  ASSERT_EQ(Start({"-f", "jsonl", "-e", c.Expect, "Clock Box"}), 0);
  Send(now_ + kMs, {0xFA});
  Advance(2 * kMs);
  if (c.End == Ending::Wandering) {
    Play(141.162, 60, 7);
  } else {
    Play(120.0, c.End == Ending::TooShort ? 0.2 : 3.0);
  }
  if (c.End == Ending::Silent) Silence(1.0);
  if (c.End == Ending::Stopped) {
    Send(now_ + kMs, {0xFC});
    Advance(2 * kMs);
    Silence(1.0);
  }
  EXPECT_EQ(session_->Finish(now_), c.Status);
  const auto lines = JsonLines();
  ASSERT_FALSE(lines.empty());
  const QJsonObject& summary = lines.back();
  EXPECT_EQ(summary["expect_met"].toBool(), c.Status == 0);
  if (c.Status == 0) {
    EXPECT_TRUE(summary["expect_reason"].isNull());
  } else {
    EXPECT_NE(summary["expect_reason"].toString().toStdString().find(c.Reason), std::string::npos)
        << summary["expect_reason"].toString().toStdString();
  }
  EXPECT_EQ(summary["state"].toString().toStdString(), c.State);
  const std::string said = summary["expect_met"].toBool() ? "met" : summary["expect_reason"].toString().toStdString();
  std::printf("%s: %s; last_bpm %.6f +- %.2g\n", c.Name, said.c_str(), summary["last_bpm"].toDouble(), summary["last_bpm_stderr"].toDouble());
}

INSTANTIATE_TEST_SUITE_P(
    Tempos, ProbeExpect,
    ::testing::Values(ExpectCase{"Right", "120", Ending::Running, 0, "", "locked"},
                      ExpectCase{"RightWithinTolerance", "120.05:0.1", Ending::Running, 0, "", "locked"},
                      ExpectCase{"Wrong", "121", Ending::Running, 1, " BPM from 121, more than the tolerance 0.1", "locked"},
                      ExpectCase{"WrongByMoreThanTolerance", "120.2:0.1", Ending::Running, 1, "more than the tolerance 0.1", "locked"},
                      ExpectCase{"RightButLostAtTheEnd", "120", Ending::Silent, 1, "lost at the end", "lost"},
                      ExpectCase{"RightButStoppedAtTheEnd", "120", Ending::Stopped, 1, "stopped at the end", "stopped"},
                      // Whatever the fit's state: a short exact clock is known far better than asked.
                      ExpectCase{"ShortButKnownToTheTolerance", "120", Ending::TooShort, 0, "", "locking"},
                      ExpectCase{"WanderingButKnownToTheTolerance", "141.162:1", Ending::Wandering, 0, "", "locking"},
                      ExpectCase{"WanderingAndNotKnownToTheTolerance", "141.162:0.3", Ending::Wandering, 1, "but not known to it",
                                 "locking"}),
    [](const auto& info) { return std::string(info.param.Name); });

// What --expect judges, over snapshots as a session's end gives them: the last stretch's tempo
// over all its clocks against BPM, met when |bpm - BPM| + 2 s.e. <= TOL whatever the fit's state;
// never on a clock lost or stopped at the end or without a tempo; and always the true reason,
// with the figures that decided.
struct JudgeCase {
  const char* Name;
  analysis::FitState State;
  analysis::Stretch Last;
  std::int64_t Clocks;  // that came in all
  double Bpm, Tolerance;
  bool Met;
  std::vector<const char*> Said;  // in the reason, each
};

constexpr std::int64_t kStartNs = 50 * kS;

// A stretch from 0.5 s to EndS (s since the session's start).
analysis::Stretch StretchOf(double bpm, double se, std::int64_t clocks, double endS = 59.5,
                            analysis::NoiseModel noise = analysis::NoiseModel::White) {
  return {.Bpm = bpm, .StderrBpm = se, .Noise = noise, .FromNs = kStartNs + kS / 2,
          .ToNs = kStartNs + static_cast<std::int64_t>(endS * 1e9), .Clocks = clocks};
}

const JudgeCase kJudged[] = {
    // A clock that sleeps from one clock to the next, 7 % an interval, for three minutes: its fit
    // is never sure to 0.1 % in 6 s (locking), its tempo over all 10,162 clocks far surer.
    {"AWanderingClockLockingAndKnownInsideTheTolerance", analysis::FitState::Locking,
     StretchOf(141.1647, 0.109, 10162, 180, analysis::NoiseModel::Wander), 10162, 141.162, 0.5, true,
     {"141.16 BPM \u00b1 0.11 (1 s.e.) over 10162 clocks", "is 0.00 BPM from 141.162", "with 2 s.e. 0.22 BPM, within the tolerance 0.5"}},
    {"ALockedClockKnownInsideTheTolerance", analysis::FitState::Locked, StretchOf(120.00012, 0.0000042, 1400), 1400, 120, 0.01, true,
     {"120.000120 BPM \u00b1 0.000004 (1 s.e.)", "0.000120 BPM from 120", "with 2 s.e. 0.000128 BPM, within the tolerance 0.01"}},
    {"ALockedClockOffByMoreThanTheTolerance", analysis::FitState::Locked, StretchOf(121.0003, 0.0012, 1400), 1400, 120, 0.5, false,
     {"121.0003 BPM \u00b1 0.0012 (1 s.e.) over 1400 clocks", "is 1.0003 BPM from 120, more than the tolerance 0.5"}},
    {"NearerThanTheToleranceButNotKnownToIt", analysis::FitState::Locking, StretchOf(150.86, 0.36, 728, 12, analysis::NoiseModel::Wander),
     728, 151.2, 0.5, false,
     {"150.9 BPM \u00b1 0.4 (1 s.e.) over 728 clocks",
      "is 0.3 BPM from 151.2, within the tolerance 0.5 but not known to it: with 2 s.e. 1.1 BPM"}},
    // On the line, |bpm - BPM| + 2 s.e. = TOL: met.
    {"KnownExactlyToTheTolerance", analysis::FitState::Locked, StretchOf(120.25, 0.125, 1400), 1400, 120, 0.5, true,
     {"is 0.25 BPM from 120; with 2 s.e. 0.50 BPM, within the tolerance 0.5"}},
    // Off by a hair more than the tolerance: said with the digits that show it.
    {"OffByAHairMoreThanTheTolerance", analysis::FitState::Locked, StretchOf(120.1004, 0.004, 1400), 1400, 120, 0.1, false,
     {"120.100 BPM \u00b1 0.004 (1 s.e.)", "is 0.1004 BPM from 120, more than the tolerance 0.1"}},
    {"NoErrorFoundIsNoClaimOfNone", analysis::FitState::Locked, StretchOf(120, 0, 1400), 1400, 120, 0, true,
     {"120.000000000 BPM \u00b1 <0.5e-9 (1 s.e.)", "within the tolerance 0"}},
    {"LostAtTheEnd", analysis::FitState::Lost, StretchOf(120, 0.0000012, 1400, 59.5), 1400, 120, 0.1, false,
     {"the clock was lost at the end", "120.0000000 BPM \u00b1 0.0000012 (1 s.e.) over 1400 clocks",
      "ended at 59.500 s, 0.500 s before the end"}},
    {"StoppedAtTheEnd", analysis::FitState::Stopped, StretchOf(120, 0.0000012, 1400, 58.25), 1400, 120, 0.1, false,
     {"the clock was stopped at the end", "which ended at 58.250 s, and no clock in the 1.750 s since"}},
    {"LostWithNoTempoBefore", analysis::FitState::Lost, {}, 1, 120, 0.1, false, {"lost at the end, with no tempo before it (1 clock came)"}},
    {"NoClockCame", analysis::FitState::Waiting, {}, 0, 120, 0.1, false, {"no tempo: no clock came"}},
    {"OneClockIsNoTempo", analysis::FitState::Waiting, {.Clocks = 1}, 1, 120, 0.1, false,
     {"no tempo: no stretch of one tempo has 2 clocks (1 clock came)"}},
    // A line through two clocks has no residual: its error is none of the clock's.
    {"TwoClocksAreKnownToNoTolerance", analysis::FitState::Locking, StretchOf(120.0012, 0.0000001, 2), 2, 120, 0.1, false,
     {"the tempo 120.00 BPM is known to no tolerance: its last stretch of one tempo has 2 clocks"}},
    {"AnUnknownErrorIsKnownToNoTolerance", analysis::FitState::Locked, StretchOf(120.0012, std::numeric_limits<double>::infinity(), 1400),
     1400, 120, 0.1, false, {"known to no tolerance"}},
};

class Judged : public ::testing::TestWithParam<JudgeCase> {};

TEST_P(Judged, TheTempoOfTheLastStretchMeetsItWhenKnownWithinTheTolerance) {
  const JudgeCase& c = GetParam();
  probe::Snapshot s;
  s.TimeS = 60;
  s.StartNs = kStartNs;
  s.Tempo = {.Bpm = c.Last.Bpm + 0.3, .StderrBpm = 0.5, .State = c.State, .FitClocks = std::min<std::int64_t>(c.Last.Clocks, 338)};
  s.Counts.Clocks = c.Clocks;
  s.Last = c.Last;
  const probe::Expectation x = probe::Judge(c.Bpm, c.Tolerance, s);
  EXPECT_TRUE(x.Asked);
  EXPECT_EQ(x.Met, c.Met) << x.Reason;
  for (const char* part : c.Said) EXPECT_NE(x.Reason.find(part), std::string::npos) << "'" << part << "' in: " << x.Reason;
  // The formats say it: JSON's reason only when not met, the text always.
  const std::string text = probe::TextSummary(s, x);
  EXPECT_NE(text.find(std::string(c.Met ? ": met: " : ": NOT met: ") + x.Reason), std::string::npos) << text;
  const QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(probe::JsonSummary(s, x))).object();
  EXPECT_EQ(o["expect_met"].toBool(), c.Met);
  EXPECT_EQ(o["expect_reason"].isNull(), c.Met);
  if (!c.Met) {
    EXPECT_EQ(o["expect_reason"].toString().toStdString(), x.Reason);
  }
}

INSTANTIATE_TEST_SUITE_P(Snapshots, Judged, ::testing::ValuesIn(kJudged), [](const auto& info) { return std::string(info.param.Name); });

TEST_F(ProbeSession, NoClockAtAllMeetsNoExpectation) {
  ASSERT_EQ(Start({"-f", "jsonl", "-e", "120", "Clock Box"}), 0);
  Silence(2);
  // Opening succeeded and no tempo was ever measured; an expectation must then count as not met,
  // not as unchecked.
  EXPECT_EQ(session_->Finish(now_), probe::kExitNotMet);
}

TEST_F(ProbeSession, ALostClockIsAnEventAtOnceAndItsReturnToo) {
  ASSERT_EQ(Start({"-f", "text", "Clock Box"}), 0);
  Play(120, 3);
  const std::int64_t last = static_cast<std::int64_t>(next_ - 2.5e9 / 120);
  Silence(0.5);
  // Read before Finish, so the loss must have been written while the session ran and not just in
  // the summary.
  const std::string afterLoss = Read(out_);
  EXPECT_NE(afterLoss.find("event: clock lost"), std::string::npos) << afterLoss;
  Play(120, 1);
  session_->Finish(now_);
  const std::string all = Read(out_);
  EXPECT_NE(all.find("event: clock resumed"), std::string::npos);
  EXPECT_NE(all.find("1 lost, 1 resumed"), std::string::npos) << all;
  (void)last;
}

TEST_F(ProbeSession, CsvHasOneHeaderAndRowsOfItsColumns) {
  ASSERT_EQ(Start({"-f", "csv", "Clock Box"}), 0);
  Send(now_ + kMs, {0xFA});
  Play(100, 2.5);
  session_->Finish(now_);
  const std::string all = Read(out_);
  std::vector<std::string> rows;
  std::size_t at = 0;
  // Only lines that end are taken, so a last row cut short would be missing and the summary check
  // below would fail.
  for (std::size_t end; (end = all.find('\n', at)) != std::string::npos; at = end + 1) rows.push_back(all.substr(at, end - at));
  ASSERT_GE(rows.size(), 4u);
  // Counting commas is enough here because the port's name holds neither comma nor quote; quoted
  // fields have a test of their own.
  const auto columns = [](const std::string& r) { return std::count(r.begin(), r.end(), ',') + 1; };
  // rfind with position 0 can match only at the start, so this tests what the line begins with.
  EXPECT_EQ(rows[0].rfind("type,t_s,event", 0), 0u);
  for (const std::string& r : rows) EXPECT_EQ(columns(r), columns(rows[0])) << r;
  EXPECT_EQ(rows[1].rfind("event,", 0), 0u) << "the Start, at once";
  EXPECT_EQ(rows.back().rfind("summary,", 0), 0u);
  EXPECT_EQ(all.find('\x1b'), std::string::npos) << "no colours or cursor moves off a terminal";
}

// The CSV carries every figure the JSON does, with the same value, line for line: a session fed
// the same messages twice, once in each format (a tempo change, a Stop, and an expectation in
// it, so that events and the summary's own fields are there).
TEST(ProbeFormats, TheCsvCarriesEveryJsonFieldWithItsValue) {
  const auto run = [](const char* format) {
    midi::Loopback loopback;
    const std::uint32_t device = loopback.AddInput("Clock Box:out");
    std::FILE* out = std::tmpfile();
    const probe::Parsed p = ParseLine({"-f", format, "-e", "140:0.5", "Clock Box"});
    std::int64_t now = 100 * kS;
    const DeliveredAt delivered(now);
    probe::Session session(p.Opt, probe::Io{out, std::tmpfile(), false});
    EXPECT_EQ(session.Open(now), 0);
    const auto send = [&](std::int64_t at, std::uint8_t b) { loopback.Send(device, &b, 1, at); };
    send(now + kMs, 0xFA);
    double next = static_cast<double>(now + 3 * kMs);
    for (const double bpm : {120.0, 140.0}) {
      const std::int64_t until = now + 4 * kS;
      for (; next < static_cast<double>(until); next += 2.5e9 / bpm) {
        while (now + 10 * kMs <= static_cast<std::int64_t>(next)) session.Process(now += 10 * kMs);
        send(static_cast<std::int64_t>(next), 0xF8);
      }
    }
    send(now + kMs, 0xFC);
    session.Process(now += 5 * kMs);
    session.Finish(now);
    const std::string all = ReadAll(out);
    std::fclose(out);
    std::vector<std::string> lines;
    std::size_t at = 0;
    for (std::size_t end; (end = all.find('\n', at)) != std::string::npos; at = end + 1) lines.push_back(all.substr(at, end - at));
    return lines;
  };
  const std::vector<std::string> json = run("jsonl"), csv = run("csv");
  ASSERT_EQ(csv.size(), json.size() + 1) << "a header, then a row for each JSON line";
  // RFC 4180 fields.
  const auto split = [](const std::string& row) {
    std::vector<std::string> f(1);
    bool quoted = false;
    for (std::size_t i = 0; i < row.size(); ++i) {
      const char c = row[i];
      if (quoted && c == '"' && i + 1 < row.size() && row[i + 1] == '"') {
        f.back() += '"';
        ++i;
      } else if (c == '"') {
        quoted = !quoted;
      } else if (c == ',' && !quoted) {
        f.emplace_back();
      } else {
        f.back() += c;
      }
    }
    return f;
  };
  const std::vector<std::string> header = split(csv[0]);
  bool sawChange = false, sawSummary = false;
  for (std::size_t i = 0; i < json.size(); ++i) {
    const QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(json[i])).object();
    const std::vector<std::string> row = split(csv[i + 1]);
    ASSERT_EQ(row.size(), header.size()) << csv[i + 1];
    const auto column = [&](const std::string& name) -> std::string {
      const auto at = std::find(header.begin(), header.end(), name);
      return at == header.end() ? "<no column " + name + ">" : row[static_cast<std::size_t>(at - header.begin())];
    };
    EXPECT_EQ(column("type"), o["type"].toString().toStdString());
    sawChange = sawChange || o["event"].toString() == "tempo_change";
    sawSummary = sawSummary || o["type"].toString() == "summary";
    for (auto it = o.begin(); it != o.end(); ++it) {
      const std::string key = it.key().toStdString();
      if (key == "type") continue;
      const std::string name = key == "value" ? "event_value" : key;
      const QJsonValue v = it.value();
      const std::string want = v.isNull() ? "" : v.isString() ? v.toString().toStdString() : v.isBool() ? (v.toBool() ? "true" : "false") : "";
      if (v.isDouble()) {
        EXPECT_NEAR(std::stod(column(name).empty() ? "nan" : column(name)), v.toDouble(), 1e-6) << name << " in " << json[i];
      } else {
        EXPECT_EQ(column(name), want) << name << " in " << json[i];
      }
    }
  }
  EXPECT_TRUE(sawChange) << "no tempo change to compare";
  EXPECT_TRUE(sawSummary);
}

TEST_F(ProbeSession, ThePictureHasTheSizeAskedFor) {
  char dir[] = "/tmp/zorven-probe-plot-XXXXXX";
  // Makes a directory of its own for each run and fills in the X's in place, so dir holds the real
  // name afterwards.
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/session.png";
  ASSERT_EQ(Start({"-f", "jsonl", "--plot", path.c_str(), "--plot-size", "900x600", "Clock Box"}), 0);
  Send(now_ + kMs, {0xFA});
  Play(120, 3);
  Play(140, 3);
  Send(now_ + kMs, {0xFC});
  Silence(1);
  EXPECT_EQ(session_->Finish(now_), 0);
  const QImage image(QString::fromStdString(path));
  ASSERT_FALSE(image.isNull()) << "the PNG does not decode";
  EXPECT_EQ(image.width(), 900);
  EXPECT_EQ(image.height(), 600);
  // Not blank: the curve and the bars are there.
  int inked = 0;
  for (int y = 0; y < image.height(); y += 3) {
    // Looks at every third pixel both ways: 300 * 200 = 60,000 of them. More than 2,000 that are
    // not white are asked for, about one in thirty.
    for (int x = 0; x < image.width(); x += 3) inked += image.pixelColor(x, y) != Qt::white;
  }
  EXPECT_GT(inked, 2000);
  unlink(path.c_str());
  rmdir(dir);
}

// F drawn as the probe writes it, read back (a null image when it could not be written).
QImage Drawn(const plot::Figure& f, int width, int height) {
  char dir[] = "/tmp/zorven-plot-XXXXXX";
  // The empty image is null, so a caller's isNull check covers this failure as well as a file that
  // does not decode.
  if (mkdtemp(dir) == nullptr) return {};
  const std::string path = std::string(dir) + "/figure.png";
  std::string error;
  EXPECT_TRUE(plot::WritePng(f, path, width, height, error)) << error;
  // The pixels are in memory once this is built, so the file can be removed before the image is
  // used.
  const QImage image(QString::fromStdString(path));
  unlink(path.c_str());
  rmdir(dir);
  return image;
}

// The tempo's axis fits the tempo: a tempo that moves by 0.01 BPM is drawn over much of the
// panel's height, however far off the detector's read-out (in a lane of its own) or the wide band
// of a fit's first clocks.
TEST(ProbePicture, TheTempoAxisFitsTheTempoNotTheDetectorNorTheFirstBand) {
  plot::Figure f;
  f.Tempo.push_back({0.1, 118, 20});  // a fit's first clocks: a band of 20 BPM
  // The tempo steps up by 0.01 BPM after 5 s, and the band is now narrow. An axis that took in the
  // 20 BPM band or the detector's 140 would give 700 px to 20 BPM or more, and the step would be
  // about a third of a pixel.
  for (int i = 1; i <= 100; ++i) f.Tempo.push_back({0.1 * i, i <= 50 ? 120.0 : 120.01, 0.0005});
  f.Detector.push_back({5, 140, 0});
  const QImage image = Drawn(f, 1000, 700);
  ASSERT_FALSE(image.isNull());
  // The fitted line's colour, in a column of each half.
  const auto lineAt = [&](int x) {
    // Searches from the top down and gives the first row near the line's colour; the margin of 30
    // on each channel allows for smoothed edges.
    for (int y = 0; y < image.height(); ++y) {
      const QColor c = image.pixelColor(x, y);
      if (std::abs(c.red() - 20) < 30 && std::abs(c.green() - 80) < 30 && std::abs(c.blue() - 190) < 30) return y;
    }
    return -1;
  };
  // The drawing area starts at x = 110 and is 140 narrower than the image, 860 px for 10 s. These
  // columns are x = 368 and x = 798, at 3 s and 8 s, well away from the step at 5 s.
  const int left = lineAt(110 + (1000 - 140) * 3 / 10), right = lineAt(110 + (1000 - 140) * 8 / 10);
  ASSERT_GE(left, 0);
  ASSERT_GE(right, 0);
  // Rows count downwards, so the higher tempo on the right has the smaller y and the difference is
  // positive.
  EXPECT_GT(left - right, 100) << "0.01 BPM drawn over " << left - right << " px: the axis does not fit the tempo";
}

// Under the tempo, on its time axis, the clocks' residuals: a bar for each 0.1 s that had
// clocks, nothing where none came (a Stop, a loss); a burst of 300 us shows as a taller bar.
TEST(ProbePicture, ThePhaseShowsUnderTheTempoWithGapsWhereNoClockCame) {
  plot::Figure f;
  for (int i = 1; i <= 100; ++i) {
    f.Tempo.push_back({0.1 * i, 120, 0.001});
    // No residuals from 4 s to 6 s, while the tempo goes on through that time: the gap belongs to
    // the phase panel alone. The burst of 300 stands at 8 s.
    if (i < 40 || i > 60) f.Phase.push_back({0.1 * i, 0, i == 80 ? 300.0 : 20.0});
  }
  const QImage image = Drawn(f, 1200, 800);
  ASSERT_FALSE(image.isNull());
  // The phase's colour in a column at time T, and how tall it stands (px), below the tempo.
  const auto bar = [&](double t) {
    // The same mapping as in the test before, for this width: 1060 px for 10 s, so t = 5 is x =
    // 640.
    const int x = static_cast<int>(std::lround(110 + (1200 - 140) * t / 10));
    int top = -1, bottom = -1;
    // Only the rows of the phase panel are searched, so a similar colour elsewhere in the picture
    // is not measured.
    for (int y = 380; y < 560; ++y) {
      const QColor c = image.pixelColor(x, y);
      // Accepts a purple: red and blue both high, with green clearly below red, which keeps out
      // greys and the tempo's blue.
      if (c.red() > 100 && c.green() < 120 && c.blue() > 120 && c.red() - c.green() > 40) {
        if (top < 0) top = y;
        bottom = y;
      }
    }
    return top < 0 ? 0 : bottom - top + 1;
  };
  EXPECT_GT(bar(2.0), 3) << "a bar where clocks came";
  EXPECT_EQ(bar(5.0), 0) << "none where no clock came";
  // The burst is 15 times the usual residual; asking for more than 5 leaves room for how the panel
  // scales and rounds its bars.
  EXPECT_GT(bar(8.0), 5 * bar(2.0)) << "the burst stands out";
}

TEST_F(ProbeSession, APictureThatCannotBeWrittenIsSaid) {
  ASSERT_EQ(Start({"-f", "jsonl", "--plot", "/nonexistent-dir/x.png", "Clock Box"}), 0);
  Play(120, 1);
  // The session opens and measures as usual, and the picture is tried only at the end, so the
  // failure shows in the status of Finish.
  EXPECT_EQ(session_->Finish(now_), probe::kExitCantCreate);
  EXPECT_NE(Read(err_).find("cannot write the picture"), std::string::npos);
}

TEST_F(ProbeSession, TheListNamesEachPortByNumber) {
  EXPECT_EQ(Start({"--list"}), 0);
  // The whole output is compared, so a header or a second port would fail the test.
  EXPECT_EQ(Read(out_), "  1  loopback  Clock Box:out\n");
  EXPECT_EQ(Read(err_), "");
}

// With no port and no MIDI system, the list says so and exits as its help says (69).
TEST(ProbeList, NoMidiSystemAtAllIsSaidAndExits69) {
  const midi::Loopback empty;  // a system of no ports, and no other
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  const probe::Parsed p = ParseLine({"--list"});
  probe::Session session(p.Opt, probe::Io{out, err, false});
  EXPECT_EQ(session.Open(0), probe::kExitUnavailable);
  char text[256] = {};
  std::rewind(err);
  const std::size_t n = std::fread(text, 1, sizeof text - 1, err);
  EXPECT_NE(std::string(text, n).find("no MIDI system is running"), std::string::npos) << std::string(text, n);
  // The position of a stream never written to is 0.
  EXPECT_EQ(std::ftell(out), 0) << "nothing on standard output";
  std::fclose(out);
  std::fclose(err);
}

TEST_F(ProbeSession, AnUnknownPortIsAnErrorNamingThePorts) {
  EXPECT_EQ(Start({"nowhere"}), probe::kExitUnavailable);
  EXPECT_NE(Read(err_).find("Clock Box:out"), std::string::npos);
}

TEST_F(ProbeSession, TheTransportsDropsAreReported) {
  ASSERT_EQ(Start({"-f", "jsonl", "Clock Box"}), 0);
  Play(120, 1);
  loopback_.SetDropped(device_, 7);
  Play(120, 1);
  session_->Finish(now_);
  bool event = false;
  for (const QJsonObject& o : JsonLines()) {
    // Each such event overwrites the flag, so it is the last one that has to carry the 7.
    if (o["type"] == "event" && o["event"] == "dropped") event = o["value"].toInt() == 7;
    if (o["type"] == "summary") {
      EXPECT_EQ(o["dropped"].toInt(), 7);
    }
  }
  EXPECT_TRUE(event);
}

// The transport's time base is part of the tempo's uncertainty: a line from frames to the
// system clock that may be 40 ppm off in rate makes a 120 BPM tempo 0.0048 BPM less sure at
// least, however exact the clocks; a restart of that line is an event, and no tempo change.
TEST_F(ProbeSession, TheTimeBasesErrorIsInTheUncertaintyAndItsRestartsAreEvents) {
  ASSERT_EQ(Start({"-f", "jsonl", "Clock Box"}), 0);
  Play(120, 2);
  // Only the time base changes between the two plays. The clocks go on with even stamps, so a
  // tempo change reported here would be a false one.
  loopback_.SetTimeBase(device_, 40, 1);
  Play(120, 2);
  session_->Finish(now_);
  int restarts = 0;
  for (const QJsonObject& o : JsonLines()) {
    if (o["type"] == "event" && o["event"] == "timebase_restart") restarts += o["value"].toInt();
    if (o["type"] == "summary") {
      EXPECT_DOUBLE_EQ(o["timebase_ppm"].toDouble(), 40);
      EXPECT_EQ(o["timebase_restarts"].toInt(), 1);
      // 120 BPM * 40e-6 = 0.0048 BPM. The standard error must not be below that, and at most 3 %
      // above it, as the evenly stamped clocks add almost nothing.
      const double rate = o["bpm"].toDouble() * 40e-6;  // the time base's share
      EXPECT_GE(o["bpm_stderr"].toDouble(), rate * (1 - 1e-6)) << "the exact clocks' own error is far smaller";
      EXPECT_LT(o["bpm_stderr"].toDouble(), rate * 1.03);
      // The session's tempo and the last stretch's, over all their clocks, no surer than it.
      EXPECT_GE(o["session_bpm_stderr"].toDouble(), rate * (1 - 1e-6));
      EXPECT_GE(o["last_bpm_stderr"].toDouble(), rate * (1 - 1e-6));
      EXPECT_EQ(o["tempo_changes"].toInt(), 0);
      EXPECT_EQ(o["host_clock"].toString(), "CLOCK_MONOTONIC");
    }
  }
  // Summed over the events, so a restart reported twice would fail as well as one left out.
  EXPECT_EQ(restarts, 1);
}

// A recording replays to what the live session said: the same reports, events (a loss, the
// time base's restart, the transport's drops) and summary, line for line, and the same exit
// status; and it holds every message the analysis takes, with its own time.
TEST_F(ProbeSession, ARecordingReplaysToWhatTheLiveSessionSaid) {
  char path[] = "/tmp/zorven-recording-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // Only the name is wanted: the session opens the file itself, and each format's run records to
  // the same path again.
  close(fd);
  for (const char* format : {"jsonl", "text", "csv"}) {
    SCOPED_TRACE(format);
    std::rewind(out_);
    // Empties the stream for this format. Rewound alone, it would keep the tail of a longer output
    // from the run before, and the comparison would read that too.
    ASSERT_EQ(ftruncate(fileno(out_), 0), 0);
    // Each run starts at the same time with the same phase. Starting sent_ at 0 lets it match the
    // recording of the last run, the one left in the file.
    now_ = 100 * kS;
    next_ = 100.0 * kS + 3 * kMs;
    sent_ = 0;
    ASSERT_EQ(Start({"-f", format, "-i", "0.5", "-e", "133.7:0.01", "--record", path, "Clock Box"}), 0);
    Send(now_ + kMs, {0xFA});
    Play(120, 3);
    Silence(0.4);  // lost, and resumed
    loopback_.SetTimeBase(device_, 12.5, 1);
    Play(133.7, 2);
    // A song position: the low seven bits come first, so 0x10 and 0x02 mean 16 + 2 * 128 = 272. It
    // gives the recording a message longer than one byte.
    Send(now_ + kMs, {0xF2, 0x10, 0x02});
    loopback_.SetDropped(device_, 3);
    Play(133.7, 2.2);
    const int liveStatus = session_->Finish(now_);
    const std::string live = Read(out_);
    EXPECT_EQ(liveStatus, probe::kExitDone) << live;

    std::FILE* replayed = std::tmpfile();
    // The same format, interval and expectation as the live run, since the output depends on them;
    // the port comes from the recording.
    const probe::Parsed p = ParseLine({"-f", format, "-i", "0.5", "-e", "133.7:0.01", "--replay", path});
    ASSERT_TRUE(p.Error.empty()) << p.Error;
    // session_ still exists here, so Finish must already have written the recording out in full.
    const int status = probe::Run(p.Opt, probe::Io{replayed, err_, false}, -1);
    EXPECT_EQ(status, liveStatus);
    EXPECT_EQ(Read(replayed), live);
    std::fclose(replayed);
    const bool text = std::string(format) == "text";
    EXPECT_NE(live.find(text ? "clock lost" : "clock_lost"), std::string::npos) << "the case holds what it is meant to";
    if (!text) {
      EXPECT_NE(live.find("timebase_restart"), std::string::npos);
    }
    session_.reset();
    // Puts the shared loopback back to no error before the next format, which would otherwise
    // start with this run's 12.5.
    loopback_.SetTimeBase(device_, 0, 1);
  }
  session::Recording r;
  std::string error;
  bool noInput = false;
  ASSERT_TRUE(session::ReadRecording(path, 48000, r, error, noInput)) << error;
  EXPECT_EQ(r.Port, "Clock Box:out (loopback)");
  EXPECT_TRUE(r.HasStart && r.HasEnd);
  EXPECT_EQ(r.StartNs, 100 * kS);
  std::size_t messages = 0;
  // Items also hold other kinds of entries, so only messages are counted against what was sent.
  for (const session::Recorded& m : r.Items) messages += m.Kind == session::Recorded::What::Message;
  EXPECT_EQ(messages, sent_) << "every message of the last run";
  EXPECT_EQ(r.Items.front().TimeNs, 100 * kS + kMs) << "the Start, with its own time";
  std::remove(path);
}

TEST_F(ProbeSession, ARecordingThatCannotBeWrittenIsSaidOnceAndTheExitStatusSaysSo) {
  // Nowhere to make it: said before a port is taken.
  EXPECT_EQ(Start({"-f", "jsonl", "--record", "/nonexistent-dir/a.rec", "Clock Box"}), probe::kExitCantCreate);
  EXPECT_NE(Read(err_).find("cannot write the recording /nonexistent-dir/a.rec"), std::string::npos);
  session_.reset();
  // A disk that fills: the session goes on and measures, says so once, and exits 73.
  std::rewind(err_);
  ASSERT_EQ(ftruncate(fileno(err_), 0), 0);
  // This device opens like a file and refuses what is written to it as a full disk does, so the
  // failure comes after Open has succeeded.
  ASSERT_EQ(Start({"-f", "jsonl", "--record", "/dev/full", "Clock Box"}), 0);
  Play(120, 3);
  EXPECT_EQ(session_->Finish(now_), probe::kExitCantCreate);
  const std::string said = Read(err_);
  EXPECT_NE(said.find("cannot write the recording /dev/full: No space left on device"), std::string::npos) << said;
  // Searches again from one character past the first match; finding nothing shows that the message
  // is not repeated at each further write.
  EXPECT_EQ(said.find("cannot write", said.find("cannot write") + 1), std::string::npos) << "once: " << said;
  // 3 s at 48 clocks a second. The first comes at 3 ms, and the 144th still falls before the end.
  EXPECT_EQ(JsonLines().back()["clocks"].toInt(), 144) << "the measurement went on";
}

TEST(ProbeReplay, AFileThatIsMissingOrWrongGivesItsStatusAndNamesTheLine) {
  char path[] = "/tmp/zorven-replay-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const std::string text = "# a clock box\n1000000000 fa\n1020833333 f8\n1041666666 f8 f8\n";
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  const auto run = [&](std::vector<const char*> args) {
    const probe::Parsed p = ParseLine(args);
    EXPECT_TRUE(p.Error.empty()) << p.Error;
    return probe::Run(p.Opt, probe::Io{out, err, false}, -1);
  };
  EXPECT_EQ(run({"--replay", path}), probe::kExitDataErr);
  EXPECT_EQ(run({"--replay", "/nonexistent-dir/a.rec"}), probe::kExitNoInput);
  std::fflush(err);
  std::rewind(err);
  char said[512] = {};
  ASSERT_GT(std::fread(said, 1, sizeof said - 1, err), 0u);
  EXPECT_NE(std::string(said).find(std::string(path) + ":4: a line holds one message and nothing after it"), std::string::npos) << said;
  EXPECT_NE(std::string(said).find("cannot read /nonexistent-dir/a.rec: No such file or directory"), std::string::npos) << said;
  std::fflush(out);
  EXPECT_EQ(std::ftell(out), 0) << "nothing of a replay that cannot be read whole";
  // A right file, and an output that cannot take it: no success.
  const std::string right = "1000000000 fa\n1020833333 f8\n";
  std::FILE* f = std::fopen(path, "w");
  std::fputs(right.c_str(), f);
  std::fclose(f);
  // The input is right this time and only the output fails, so the status has to come from
  // writing, not from reading.
  std::FILE* full = std::fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  const probe::Parsed p = ParseLine({"--replay", path});
  EXPECT_EQ(probe::Run(p.Opt, probe::Io{full, err, false}, -1), probe::kExitIoErr);
  std::fclose(full);
  std::fclose(out);
  std::fclose(err);
  std::remove(path);
}

// A minute of a real software clock that jitters each interval on its own (jack_midi_clock -J
// 10 at 163 BPM, recorded on jackd): a wander, never a tempo change, and over the minute's one
// stretch its tempo within 2 s.e. of what was asked of it.
TEST(ProbeReplay, AMinuteOfASoftwareClockThatJittersEachIntervalIsOneTempo) {
  std::FILE* out = std::tmpfile();
  const probe::Parsed p = ParseLine({"-f", "jsonl", "--replay", ZORVEN_TEST_DATA "/jack_midi_clock_J10_163.rec"});
  ASSERT_EQ(probe::Run(p.Opt, probe::Io{out, stderr, false}, -1), 0);
  const std::string all = ReadAll(out);
  std::fclose(out);
  std::vector<QJsonObject> segments;
  QJsonObject summary;
  int changes = 0;
  std::size_t at = 0;
  for (std::size_t end; (end = all.find('\n', at)) != std::string::npos; at = end + 1) {
    const QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(all.substr(at, end - at))).object();
    if (o["type"] == "segment") segments.push_back(o);
    if (o["type"] == "summary") summary = o;
    // A line without an event yields an undefined value, which equals no text and adds 0.
    changes += o["event"] == "tempo_change";
  }
  EXPECT_EQ(changes, 0);
  EXPECT_EQ(summary["tempo_changes"].toInt(), 0);
  EXPECT_EQ(summary["noise"].toString(), "wander");
  ASSERT_EQ(segments.size(), 1u);
  // 163 BPM is 3,912 clocks a minute, so one stretch of more than 3,800 covers nearly the whole
  // recording.
  EXPECT_GT(segments[0]["clocks"].toInt(), 3800);
  // The bound is the error the probe itself states, so both a wrong tempo and an error stated too
  // small can fail this.
  EXPECT_NEAR(segments[0]["bpm"].toDouble(), 163, 2 * segments[0]["bpm_stderr"].toDouble());
  EXPECT_NEAR(summary["session_bpm"].toDouble(), 163, 2 * summary["session_bpm_stderr"].toDouble());
}

TEST(ProbeReport, TheLiveViewIsForATerminalAndTheTextFormatIsNot) {
  probe::Snapshot s;
  s.Tempo.Bpm = 120;
  s.Tempo.FitClocks = 100;
  s.Tempo.State = analysis::FitState::Locked;
  const std::string live = probe::LiveBlock(s, s, "a:b (JACK)", "");
  EXPECT_NE(live.find("\x1b["), std::string::npos);
  // Redrawing moves the cursor up by LiveLines, so a block with another number of line ends would
  // creep up or down the screen.
  EXPECT_EQ(std::count(live.begin(), live.end(), '\n'), probe::LiveLines());
  EXPECT_EQ(probe::TextReport(s).find('\x1b'), std::string::npos);
  EXPECT_EQ(probe::TextSummary(s, {}).find('\x1b'), std::string::npos);
}

// The live view redraws itself by moving up its own number of lines: a line wider than an
// 80-column terminal would wrap into two and break that. Wide figures everywhere.
TEST(ProbeReport, EachLineOfTheLiveViewFitsEightyColumns) {
  // The tempo as long as its digits make it: a fast clock known to a nanosecond's digits.
  for (const double bpm : {133.7, 999.9}) {
    for (const double se : {0.0000042, 1.2e-9, 0.0, std::numeric_limits<double>::quiet_NaN(), 10.0}) {
      SCOPED_TRACE(std::to_string(bpm) + " +- " + std::to_string(se));
      probe::Snapshot s;
      s.Tempo = {.Bpm = bpm, .StderrBpm = se, .Noise = analysis::NoiseModel::Grid, .GridUs = 46439.9,
                 .State = analysis::FitState::Locking, .FitClocks = 12345, .FitSpanS = 16};
      s.Jitter = {.Intervals = 99999, .MeanUs = 41666.7, .SdUs = 12345.6, .MinUs = 1.5, .MaxUs = 99999.9, .P99Us = 99999.9,
                  .RsdPercent = 12.345, .PhaseRmsUs = 12345.6, .PhasePeakUs = 99999.9};
      // A day at 120 BPM, and hundreds of each anomaly.
      s.Counts = {.Clocks = 4'147'200, .Lost = 999, .Resumed = 999, .Missing = 9999, .Extra = 9999, .TempoChanges = 999,
                  .Duplicate = 9999, .Late = 9999, .Dropped = 999999};
      s.Position = {.State = analysis::TransportState::Running, .Clocks = 4'147'200, .Bar = 43201, .Beat = 4, .Sixteenth = 4};
      const std::string live = probe::LiveBlock(s, s, "jack_midi_clock:mclk_out (JACK)", "tempo change 120.00 -> 121.00 BPM");
      std::string line;
      for (char c : live) {
        if (c != '\n') {
          line += c;
          continue;
        }
        std::string shown;
        for (std::size_t i = 0; i < line.size(); ++i) {
          if (line[i] == '\x1b') {
            while (i < line.size() && !std::isalpha(static_cast<unsigned char>(line[i]))) ++i;  // an escape sequence
            continue;
          }
          if ((static_cast<unsigned char>(line[i]) & 0xC0) != 0x80) shown += line[i];  // one column a character
        }
        EXPECT_LE(shown.size(), 80u) << shown;
        line.clear();
      }
    }
  }
}

// A port's name is the system's: whatever it holds, the JSON stays JSON and names it exactly, and
// a CSV field holding a comma or a quote stays one field.
TEST(ProbeReport, APortsNameOfAnyCharactersIsQuotedRightInJsonAndCsv) {
  probe::Snapshot s;
  // Holds what each format has to treat specially: quote and backslash, a control character and a
  // tab for JSON, comma and quote for CSV.
  s.Port = "Box \"A\", \\ port\x01\ttwo (JACK)";
  const std::string json = probe::JsonSummary(s, {});
  QJsonParseError error;
  const QJsonDocument d = QJsonDocument::fromJson(QByteArray::fromStdString(json), &error);
  ASSERT_EQ(error.error, QJsonParseError::NoError) << json;
  EXPECT_EQ(d.object()["port"].toString().toStdString(), s.Port);
  const std::string csv = probe::CsvSummary(s, {});
  // In CSV a quote is doubled inside a quoted field, while the backslash has no meaning there and
  // stays single.
  EXPECT_NE(csv.find("\"Box \"\"A\"\", \\ port"), std::string::npos) << csv;
  // Outside quotes, as many commas as the header has.
  const std::string header = probe::CsvHeader();
  int commas = 0;
  bool quoted = false;
  for (char c : csv) {
    // A doubled quote flips this twice and so leaves it unchanged, which is why pairs need no case
    // of their own.
    if (c == '"') quoted = !quoted;
    commas += !quoted && c == ',';
  }
  EXPECT_EQ(commas, std::count(header.begin(), header.end(), ','));
}

}  // namespace

// The noise model and a grid with its likely cause come with the tempo, in text and in JSON;
// a grid that is our own time base's frame is named as that, never as the sender's.
TEST(ProbeReport, TheNoiseModelAndAGridWithItsCauseComeWithTheTempo) {
  struct Case {
    double GridUs, FrameNs;
    const char* FrameName;
    const char* Cause;
  };
  const Case cases[] = {
      {1e6 * 256 / 48000, 0, "", "5,333 us: 256 frames at 48 kHz"},
      {1e6 * 256 / 48000, 1e9 / 48000, "the JACK frame", "5,333 us: 256 frames at 48 kHz"},
      {1e6 / 48000, 1e9 / 48000, "the JACK frame", "the JACK frame, 20.833 us"},
      {0, 1e9 / 48000, "the JACK frame", nullptr},
  };
  for (const Case& c : cases) {
    probe::Snapshot s;
    s.Tempo.Bpm = 120;
    s.Tempo.FitClocks = 100;
    s.Tempo.StderrBpm = 0.0004;
    s.Tempo.Noise = c.Cause ? analysis::NoiseModel::Grid : analysis::NoiseModel::White;
    s.Tempo.GridUs = c.GridUs;
    s.TimeBaseFrameNs = c.FrameNs;
    s.TimeBaseFrameName = c.FrameName;
    const std::string text = probe::TextSummary(s, {});
    const std::string noise = c.Cause ? std::string("grid (") + c.Cause + ")" : std::string("white\n");
    EXPECT_NE(text.find("  noise      " + noise), std::string::npos) << text;
    QJsonParseError error;
    const QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(probe::JsonSummary(s, {})), &error).object();
    ASSERT_EQ(error.error, QJsonParseError::NoError);
    EXPECT_EQ(o["noise"].toString(), c.Cause ? "grid" : "white");
    if (c.Cause) {
      EXPECT_NEAR(o["grid_us"].toDouble(), c.GridUs, 0.001);
      EXPECT_EQ(o["grid_cause"].toString().toStdString(), c.Cause);
    } else {
      EXPECT_TRUE(o["grid_us"].isNull());
      EXPECT_TRUE(o["grid_cause"].isNull());
    }
  }
}

namespace {

// A terminal's line without its colours and cursor moves.
std::string Plain(const std::string& line) {
  std::string shown;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\x1b') {
      while (i < line.size() && !std::isalpha(static_cast<unsigned char>(line[i]))) ++i;
      continue;
    }
    shown += line[i];
  }
  return shown;
}

// RFC 4180 fields of a row without quotes, by the header's names.
std::string CsvColumn(const std::string& header, const std::string& row, const std::string& name) {
  const auto fields = [](const std::string& line) {
    std::vector<std::string> f(1);
    for (char c : line) {
      if (c == ',') {
        f.emplace_back();
      } else if (c != '\n') {
        f.back() += c;
      }
    }
    return f;
  };
  const std::vector<std::string> names = fields(header), values = fields(row);
  const auto at = std::find(names.begin(), names.end(), name);
  if (at == names.end() || names.size() != values.size()) return "<no column " + name + ">";
  return values[static_cast<std::size_t>(at - names.begin())];
}

// The text of a JSON object's number (or null) by its key, as the line has it.
std::string JsonText(const std::string& line, const std::string& key) {
  const std::string name = "\"" + key + "\":";
  const std::size_t at = line.find(name);
  if (at == std::string::npos) return "<no " + key + ">";
  const std::size_t from = at + name.size();
  return line.substr(from, line.find_first_of(",}", from) - from);
}

struct DigitsCase {
  double Value, Se;
  const char* Text;     // the figure in every text output: its value, unit and standard error
  const char* JsonSe;   // the standard error in JSON Lines and CSV
};

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

const DigitsCase kDigits[] = {
    {120, 0, "120.000000000 BPM \u00b1 <0.5e-9 (1 s.e.)", "0"},  // none found: what the text is known to
    {120, 0.4e-9, "120.000000000 BPM \u00b1 <0.5e-9 (1 s.e.)", "4.0e-10"},
    {133.7, 1e-9, "133.7000000000 BPM \u00b1 0.0000000010 (1 s.e.)", "1.0e-09"},
    {120.00000012345, 3.4e-8, "120.00000012 BPM \u00b1 0.00000003 (1 s.e.)", "3.4e-08"},
    {120.000001, 1.2e-7, "120.00000100 BPM \u00b1 0.00000012 (1 s.e.)", "1.2e-07"},
    {119.9999987, 3e-6, "119.999999 BPM \u00b1 0.000003 (1 s.e.)", "3.0e-06"},
    {120.0000031, 0.0000042, "120.000003 BPM \u00b1 0.000004 (1 s.e.)", "4.2e-06"},
    {97.00001, 0.00031, "97.0000 BPM \u00b1 0.0003 (1 s.e.)", "0.00031"},
    {120.00012, 0.0123, "120.000 BPM \u00b1 0.012 (1 s.e.)", "0.013"},  // JSON's rounded up
    {120, 0.0296, "120.00 BPM \u00b1 0.03 (1 s.e.)", "0.030"},  // 0.030 to two digits: a 3, so one
    {99.99996, 0.096, "100.00 BPM \u00b1 0.10 (1 s.e.)", "0.096"},  // 0.1 to one digit: a 1, so two
    {141.1647, 0.109, "141.16 BPM \u00b1 0.11 (1 s.e.)", "0.11"},
    {163.2273, 0.168, "163.23 BPM \u00b1 0.17 (1 s.e.)", "0.17"},
    {120, 0.25, "120.00 BPM \u00b1 0.25 (1 s.e.)", "0.25"},
    {150.86, 0.36, "150.9 BPM \u00b1 0.4 (1 s.e.)", "0.36"},
    {163.286, 0.607, "163.3 BPM \u00b1 0.6 (1 s.e.)", "0.61"},
    {133.7, 2.6, "133.7 BPM \u00b1 2.6 (1 s.e.)", "2.6"},
    {133.7, 10, "134 BPM \u00b1 10 (1 s.e.)", "10"},
    {133.7, 57, "130 BPM \u00b1 60 (1 s.e.)", "57"},
    {60, kInf, "60.00 BPM (uncertainty unknown)", "null"},
    {60, kNaN, "60.00 BPM (uncertainty unknown)", "null"},
    {60, -1, "60.00 BPM (uncertainty unknown)", "null"},
};

class Digits : public ::testing::TestWithParam<DigitsCase> {};

// Text shows one or two significant digits of the standard error and the tempo to the same
// decimal, in every output that people read; JSON and CSV carry the tempo so that it reads back
// within a tenth of its standard error, and that error to two significant digits.
TEST_P(Digits, EveryOutputHasTheDigitsTheUncertaintySupports) {
  const DigitsCase& c = GetParam();
  EXPECT_EQ(session::FigureText(c.Value, c.Se, "BPM"), c.Text);
  probe::Snapshot s;
  s.TimeS = 30;
  s.Port = "Clock Box:out (loopback)";
  s.Tempo = {.Bpm = c.Value, .StderrBpm = c.Se, .State = analysis::FitState::Locked, .FitClocks = 288, .FitSpanS = 6};
  s.Last = {.Bpm = c.Value, .StderrBpm = c.Se, .FromNs = 1'000'000'000, .ToNs = 29'000'000'000, .Clocks = 1345};
  s.Session = {.Bpm = c.Value, .StderrBpm = c.Se, .Clocks = 1345, .Stretches = 1};
  s.Stretches = {s.Last};
  const std::string text = probe::TextSummary(s, {});
  std::size_t seen = 0;
  for (std::size_t at = text.find(c.Text); at != std::string::npos; at = text.find(c.Text, at + 1)) ++seen;
  EXPECT_EQ(seen, 3u) << "the tempo, the session and the stretch:\n" << text;
  EXPECT_NE(probe::TextReport(s).find(c.Text), std::string::npos) << probe::TextReport(s);
  EXPECT_NE(Plain(probe::LiveBlock(s, s, "Clock Box:out (loopback)", "")).find(c.Text), std::string::npos)
      << Plain(probe::LiveBlock(s, s, "Clock Box:out (loopback)", ""));

  const double within = std::isfinite(c.Se) && c.Se > 0 ? c.Se / 10 : 0;
  const std::string summary = probe::JsonSummary(s, {}), report = probe::JsonReport(s), segment = probe::JsonStretches(s);
  for (const auto& [line, pairs] : std::vector<std::pair<std::string, std::vector<std::pair<const char*, const char*>>>>{
           {summary, {{"bpm", "bpm_stderr"}, {"session_bpm", "session_bpm_stderr"}, {"last_bpm", "last_bpm_stderr"}}},
           {report, {{"bpm", "bpm_stderr"}}},
           {segment, {{"bpm", "bpm_stderr"}}}}) {
    QJsonParseError error;
    const QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(line), &error).object();
    ASSERT_EQ(error.error, QJsonParseError::NoError) << line;
    for (const auto& [value, se] : pairs) {
      EXPECT_NEAR(o[value].toDouble(), c.Value, within) << value << " in " << line;
      EXPECT_EQ(JsonText(line, se), c.JsonSe) << line;
      if (std::isfinite(c.Se) && c.Se >= 0) {
        EXPECT_TRUE(zorven::test::StderrAsPrinted(o[se].toDouble(), c.Se)) << se;
      } else {
        EXPECT_TRUE(o[se].isNull()) << se;
      }
    }
  }
  // The CSV's columns hold what JSON does.
  const std::string header = probe::CsvHeader(), row = probe::CsvSummary(s, {});
  QJsonParseError error;
  const QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(summary), &error).object();
  for (const char* name : {"bpm", "session_bpm", "last_bpm"}) {
    const std::string v = CsvColumn(header, row, name);
    EXPECT_NEAR(std::stod(v), c.Value, within) << name << " " << v;
  }
  for (const char* name : {"bpm_stderr", "session_bpm_stderr", "last_bpm_stderr"}) {
    EXPECT_EQ(CsvColumn(header, row, name), std::string(c.JsonSe) == "null" ? "" : c.JsonSe) << name;
  }
}

INSTANTIATE_TEST_SUITE_P(Figures, Digits, ::testing::ValuesIn(kDigits), [](const auto& info) {
  char se[32];
  std::string name = "Se" + std::string(se, std::to_chars(se, se + sizeof se, info.param.Se).ptr);
  for (char& ch : name) {
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return name;
});

}  // namespace

// A session at several tempi has no tempo of its own: none is said, in no format, and each
// stretch's is; a session of one tempo says it.
TEST(ProbeReport, SeveralTempiHaveNoSessionTempoAndTheStretchesAreListed) {
  struct Case {
    bool OneTempo;
    const char* Text;  // the session's line
    const char* Json;  // session_bpm
  };
  const Case cases[] = {
      {true, "  session    120.0000 BPM \u00b1 0.0003 (1 s.e.) over 2000 clocks in 2 stretches of one tempo\n", "120"},
      {false, "  session    several tempi: 120.0000 BPM \u00b1 0.0003 (1 s.e.), 133.7000 BPM \u00b1 0.0004 (1 s.e.)\n", nullptr},
  };
  for (const Case& c : cases) {
    probe::Snapshot s;
    s.TimeS = 30;
    s.Stretches = {{.Bpm = 120, .StderrBpm = 0.0003, .FromNs = 0, .ToNs = 10'000'000'000, .Clocks = 1000},
                   {.Bpm = c.OneTempo ? 120 : 133.7, .StderrBpm = 0.0004, .FromNs = 10'000'000'000, .ToNs = 20'000'000'000, .Clocks = 1000},
                   {.Bpm = 90, .StderrBpm = 0.5, .FromNs = 20'000'000'000, .ToNs = 20'100'000'000, .Clocks = 3}};  // under a beat
    s.Session = c.OneTempo ? analysis::SessionTempo{.Bpm = 120, .StderrBpm = 0.0003, .Clocks = 2000, .Stretches = 2, .OneTempo = true}
                           : analysis::SessionTempo{.OneTempo = false};
    const std::string text = probe::TextSummary(s, {});
    EXPECT_NE(text.find(c.Text), std::string::npos) << text;
    QJsonParseError error;
    const std::string json = probe::JsonSummary(s, {});
    const QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(json), &error).object();
    ASSERT_EQ(error.error, QJsonParseError::NoError) << json;
    EXPECT_EQ(o["session_one_tempo"].toBool(), c.OneTempo) << json;
    if (c.Json) {
      EXPECT_EQ(JsonText(json, "session_bpm"), c.Json);
    } else {
      EXPECT_TRUE(o["session_bpm"].isNull()) << json;
      EXPECT_TRUE(o["session_bpm_stderr"].isNull()) << json;
      EXPECT_EQ(CsvColumn(probe::CsvHeader(), probe::CsvSummary(s, {}), "session_bpm"), "");
    }
    const std::string segments = probe::JsonStretches(s);
    EXPECT_EQ(std::count(segments.begin(), segments.end(), '\n'), 3) << segments;  // every stretch, the short one too
  }
}

// A ramp is one event with where it went from and to, over how long, when it began and was
// found, and its shape; events lost to a full queue are a warning with their count, in every
// format.
TEST(ProbeReport, ARampAndLostEventsAreToldWithTheirFigures) {
  session::EventLine ramp{.TimeS = 12.5, .BeganS = 4.25, .FoundS = 6.5};
  ramp.Event = {.Kind = analysis::EventKind::Ramp, .TimeNs = 0, .Value = 8'000'000'000, .Bpm = 90, .PreviousBpm = 120, .Linear = true};
  EXPECT_EQ(probe::TextEvent(ramp), "   12.500 s  event: ramp 120.00 -> 90.00 BPM over 8.000 s (began at 4.250 s, linear)\n");
  const std::string json = probe::JsonEvent(ramp);
  QJsonParseError error;
  const QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(json), &error).object();
  ASSERT_EQ(error.error, QJsonParseError::NoError) << json;
  EXPECT_EQ(o["event"].toString(), "ramp");
  EXPECT_EQ(o["previous_bpm"].toDouble(), 120);
  EXPECT_EQ(o["bpm"].toDouble(), 90);
  EXPECT_EQ(o["began_s"].toDouble(), 4.25);
  EXPECT_EQ(o["found_s"].toDouble(), 6.5);
  EXPECT_EQ(o["duration_s"].toDouble(), 8);
  EXPECT_TRUE(o["linear"].toBool());
  const std::string header = probe::CsvHeader(), row = probe::CsvEvent(ramp);
  EXPECT_EQ(std::count(row.begin(), row.end(), ','), std::count(header.begin(), header.end(), ','));
  EXPECT_EQ(CsvColumn(header, row, "event"), "ramp");
  EXPECT_EQ(CsvColumn(header, row, "previous_bpm"), "120");
  EXPECT_EQ(CsvColumn(header, row, "began_s"), "4.250000");
  EXPECT_EQ(CsvColumn(header, row, "found_s"), "6.500000");
  EXPECT_EQ(CsvColumn(header, row, "linear"), "true");

  session::EventLine lost{.TimeS = 3};
  lost.Event = {.Kind = analysis::EventKind::EventsLost, .TimeNs = 0, .Value = 17};
  EXPECT_EQ(probe::TextEvent(lost), "    3.000 s  event: warning: 17 events lost (taken too late)\n");
  EXPECT_EQ(JsonText(probe::JsonEvent(lost), "value"), "17");
  probe::Snapshot s;
  s.Counts.EventsLost = 17;
  s.Counts.Ramps = 1;
  EXPECT_EQ(JsonText(probe::JsonSummary(s, {}), "events_lost"), "17");
  EXPECT_EQ(JsonText(probe::JsonSummary(s, {}), "ramps"), "1");
  EXPECT_NE(probe::TextSummary(s, {}).find("17 events lost"), std::string::npos) << probe::TextSummary(s, {});
}

// A clock exact but for the frames it is written on (jack_midi_clock's: each clock at the frame
// nearest its time, intervals of 897 and 898 frames at 133.7 BPM) keeps one noise label from 10 s
// on, and where that is a grid it is named as the frame the times sit on, not as the sender's.
TEST(ProbeReplay, AClockOnTheFramesKeepsOneLabelAndTheFrameIsNamedAsOurs) {
  struct Case {
    double Bpm, Rate;
  };
  const Case cases[] = {{133.7, 48000}, {120, 48000}, {97.31, 44100}, {151.2, 96000}, {61.7, 44100}};
  for (const Case& c : cases) {
    std::string dump = "  1000: fa\n";
    const double period = c.Rate * 60 / (24 * c.Bpm);  // frames
    for (int k = 0; k < static_cast<int>(60 * c.Bpm / 60 * 24); ++k) {
      dump += std::to_string(std::llround(2000 + k * period)) + ": f8\n";
    }
    char path[] = "/tmp/zorven-frames-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, dump.data(), dump.size()), static_cast<ssize_t>(dump.size()));
    close(fd);
    std::FILE* out = std::tmpfile();
    const std::string rate = std::to_string(static_cast<int>(c.Rate));
    const probe::Parsed p = ParseLine({"-f", "jsonl", "--rate", rate.c_str(), "--replay", path});
    ASSERT_EQ(probe::Run(p.Opt, probe::Io{out, stderr, false}, -1), 0);
    std::remove(path);
    const std::string all = ReadAll(out);
    std::fclose(out);
    std::set<std::string> labels;
    char frame[64];
    std::snprintf(frame, sizeof frame, "the monitor's frame, %.3f us", 1e6 / c.Rate);
    std::size_t at = 0;
    for (std::size_t end; (end = all.find('\n', at)) != std::string::npos; at = end + 1) {
      const QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(all.substr(at, end - at))).object();
      if (o["type"].toString() != "report" || o["t_s"].toDouble() <= 10) continue;
      labels.insert(o["noise"].toString().toStdString() + " " + o["grid_cause"].toString().toStdString());
      if (!o["grid_cause"].isNull()) {
        EXPECT_EQ(o["grid_cause"].toString().toStdString(), frame) << c.Bpm << " BPM at " << c.Rate;
      }
    }
    EXPECT_EQ(labels.size(), 1u) << c.Bpm << " BPM at " << c.Rate << ": " << ::testing::PrintToString(labels);
  }
}
