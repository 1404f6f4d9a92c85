// The clock analysis on every model of clock that real gear sends (see support/ClockModels.h),
// each at 20 seeds, reported as the probe reports: four times a second. What it must never do:
// read a wrong tempo with a confident uncertainty, call a steady clock's jitter a tempo change,
// or miss a real change. Each model prints the worst it saw over its seeds.

#include <gtest/gtest.h>
#include <unistd.h>

#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "analysis/ClockAnalyser.h"
#include "support/ClockModels.h"
#include "support/Figures.h"
#include "support/Processes.h"

namespace {

using analysis::ClockAnalyser;
using analysis::EventKind;
using analysis::FitState;
using zorven::test::ClockModel;
using zorven::test::ClockStream;
using zorven::test::TrueStretch;

constexpr std::int64_t kReportNs = 250'000'000;
// How often the probe looks for an overdue clock between messages (live, and in a replay).
constexpr std::int64_t kCheckNs = 10'000'000;
constexpr unsigned kSeeds = 20;

// The stretch of one true tempo that holds [From, To], if any.
const TrueStretch* OneTempo(const ClockStream& s, std::int64_t from, std::int64_t to) {
  for (const TrueStretch& t : s.Truth) {
    if (from >= t.FromNs && to <= t.ToNs) return &t;
  }
  return nullptr;
}

// What one seed's stream showed.
struct Seen {
  int Reports = 0;        // locked, over one true tempo
  int Covered = 0;        // of them, within 2 s.e. of the truth
  int Measured = 0, MeasuredCovered = 0;  // the same over every report from a beat of clocks
  double WorstPpm = 0;    // the largest error while locked over one true tempo
  double WorstZ = 0;      // the largest error in standard errors
  std::int64_t Changes = 0;
  std::vector<double> Found;  // s from each true change of tempo to the first tempo_change after it
  analysis::Counts Counted;   // at the end
  std::int64_t GridFoundAt = -1;  // clocks when the grid was first reported right
  analysis::NoiseModel Noise = analysis::NoiseModel::White;  // at the last report
  double WrongGridUs = 0;         // a grid reported that the times do not sit on
  double LockedAfterS = -1;   // s from the Start to the first locked report
  struct Report {
    analysis::Tempo Tempo;
    analysis::Counts Counts;
  };
  std::vector<Report> Said;  // every report, as the probe would give it
  analysis::SessionTempo Session;
  std::vector<analysis::Stretch> Stretches;
};

Seen Analyse(const ClockModel& model, const ClockStream& s) {
  ClockAnalyser a;
  Seen seen;
  std::int64_t nextReport = s.Messages.front().TimeNs + kReportNs;
  std::vector<analysis::Event> events(4096);
  std::vector<std::int64_t> changesAt;
  const auto report = [&](std::int64_t now) {
    a.Poll(now);
    const std::size_t n = a.TakeEvents(events.data(), events.size());
    for (std::size_t i = 0; i < n; ++i) {
      // When the change was found (the fit followed it then; it is told once the new tempo held).
      if (events[i].Kind == EventKind::TempoChange || events[i].Kind == EventKind::Ramp) changesAt.push_back(events[i].FoundNs);
    }
    const analysis::Tempo t = a.CurrentTempo();
    seen.Said.push_back({t, a.Count()});
    if (t.GridUs > 0) {
      // The grid the model floors to (or one of its whole multiples that the clocks' intervals
      // happen to sit on alone); before a cell held two clocks, the interval itself.
      const double g = model.Faults.GridUs;
      const double cells = g > 0 ? t.GridUs / g : 0;
      if (g > 0 && std::abs(cells - std::round(cells)) < 0.005 && std::round(cells) >= 1) {
        if (seen.GridFoundAt < 0 && std::round(cells) == 1) seen.GridFoundAt = a.Count().Clocks;
      } else {
        seen.WrongGridUs = t.GridUs;
      }
    }
    if (t.State != FitState::Locked && t.State != FitState::Locking) return;
    seen.Noise = t.Noise;
    const std::int64_t last = a.LastClockNs();
    // The clocks' own times stray from the truth's by the grid's flooring and the jitter.
    const auto margin = static_cast<std::int64_t>((model.Faults.GridUs + 4 * model.Faults.WhiteUs) * 1000);
    const TrueStretch* truth = OneTempo(s, last - static_cast<std::int64_t>(t.FitSpanS * 1e9) + margin, last);
    const double error = truth != nullptr ? t.Bpm - truth->Bpm : 0;
    // Locked or not, a tempo from a beat of clocks on states its uncertainty.
    if (truth != nullptr && t.FitClocks >= 24) {
      ++seen.Measured;
      if (std::abs(error) <= 2 * t.StderrBpm) ++seen.MeasuredCovered;
    }
    if (t.State != FitState::Locked) return;
    if (seen.LockedAfterS < 0) seen.LockedAfterS = static_cast<double>(now - s.Messages.front().TimeNs) / 1e9;
    if (truth == nullptr) return;  // the fit spans a change: judged by how soon it is found
    ++seen.Reports;
    if (std::abs(error) <= 2 * t.StderrBpm) ++seen.Covered;
    seen.WorstPpm = std::max(seen.WorstPpm, std::abs(error) / truth->Bpm * 1e6);
    seen.WorstZ = std::max(seen.WorstZ, t.StderrBpm > 0 ? std::abs(error) / t.StderrBpm : (error == 0 ? 0 : INFINITY));
  };
  // As the probe goes: a look for an overdue clock every 10 ms between the messages, and the
  // reports.
  std::int64_t nextCheck = s.Messages.front().TimeNs + kCheckNs;
  for (const auto& m : s.Messages) {
    while (std::min(nextCheck, nextReport) <= m.TimeNs) {
      if (nextCheck <= nextReport) {
        a.Poll(nextCheck);
        nextCheck += kCheckNs;
      } else {
        report(nextReport);
        nextReport += kReportNs;
      }
    }
    a.Feed(m.TimeNs, m.Data(), m.Size());
  }
  report(nextReport);
  seen.Session = a.Session();
  seen.Stretches = a.StretchesSoFar();
  seen.Changes = a.Count().TempoChanges;
  seen.Counted = a.Count();
  // Each true change of tempo (not a ramp's small ones, nor a Start at a new tempo after a Stop,
  // which is measured afresh) and the first tempo_change found after it.
  for (std::size_t i = 1; i < s.Truth.size(); ++i) {
    const TrueStretch& before = s.Truth[i - 1];
    const TrueStretch& after = s.Truth[i];
    if (after.FromNs != before.ToNs || std::abs(after.Bpm - before.Bpm) < 0.004 * before.Bpm) continue;
    double found = INFINITY;
    for (std::int64_t at : changesAt) {
      if (at >= after.FromNs) {
        found = static_cast<double>(at - after.FromNs) / 1e9;
        break;
      }
    }
    seen.Found.push_back(found);
  }
  return seen;
}

class ClockModels : public ::testing::TestWithParam<ClockModel> {};

// The mean tempo over a stretch's clocks, as the sender made it (the stretches of the truth it
// spans, each as many times as it holds clocks).
double TrueMeanBpm(const ClockStream& s, std::int64_t from, std::int64_t to) {
  double beats = 0, seconds = 0;
  for (const TrueStretch& t : s.Truth) {
    const double a = static_cast<double>(std::max(from, t.FromNs)), b = static_cast<double>(std::min(to, t.ToNs));
    if (b <= a) continue;
    seconds += (b - a) * 1e-9;
    beats += (b - a) * 1e-9 * t.Bpm;
  }
  return seconds > 0 ? beats / seconds : 0;
}

// Each stretch of one tempo, over all its clocks, and the session's tempo made of them: the
// truth within 2 s.e. (of every stretch of a beat or more, pooled over the seeds), and never a
// stretch whose tempo is that of two.
TEST_P(ClockModels, EachStretchAndTheSessionReadTheirTrueTempo) {
  const ClockModel& model = GetParam();
  int stretches = 0, covered = 0, sessions = 0, sessionsCovered = 0;
  double worstZ = 0, worstSessionZ = 0, worstPpm = 0;
  for (unsigned seed = 1; seed <= kSeeds; ++seed) {
    const ClockStream s = model.Make(seed);
    const Seen seen = Analyse(model, s);
    for (const analysis::Stretch& st : seen.Stretches) {
      if (st.Clocks < 24) continue;
      // A ramp's stretches have no one tempo; a stretch's first clocks may be a step's own.
      const auto margin = static_cast<std::int64_t>((model.Faults.GridUs + 4 * model.Faults.WhiteUs) * 1000);
      const TrueStretch* one = OneTempo(s, st.FromNs + margin, st.ToNs - margin);
      if (one == nullptr) continue;
      const double z = std::abs(st.Bpm - one->Bpm) / st.StderrBpm;
      ++stretches;
      covered += z <= 2;
      worstZ = std::max(worstZ, z);
      worstPpm = std::max(worstPpm, std::abs(st.Bpm - one->Bpm) / one->Bpm * 1e6);
      EXPECT_LT(std::abs(st.Bpm - one->Bpm) / one->Bpm, 0.005) << model.Name << " seed " << seed << ": a stretch 0.5 % off";
    }
    // One tempo throughout, pauses and Stops apart.
    const bool oneTempo = std::all_of(s.Truth.begin(), s.Truth.end(), [&](const TrueStretch& t) { return t.Bpm == s.Truth.front().Bpm; });
    if (seen.Session.Clocks > 0 && oneTempo) {
      const double truth = TrueMeanBpm(s, 0, INT64_MAX);
      const double z = std::abs(seen.Session.Bpm - truth) / seen.Session.StderrBpm;
      ++sessions;
      sessionsCovered += z <= 2;
      worstSessionZ = std::max(worstSessionZ, z);
    }
  }
  std::printf("%-30s stretches within 2 s.e. in %d of %d (worst %.2f s.e., %.1f ppm); the session's tempo in %d of %d (worst %.2f s.e.)\n",
              model.Name.c_str(), covered, stretches, worstZ, worstPpm, sessionsCovered, sessions, worstSessionZ);
  if (stretches > 0) {
    EXPECT_GE(covered, stretches * 9 / 10) << model.Name;
  }
  if (sessions > 0) {
    EXPECT_GE(sessionsCovered, sessions * 9 / 10) << model.Name;
  }
}

TEST_P(ClockModels, NeverAWrongTempoWithAConfidentUncertainty) {
  const ClockModel& model = GetParam();
  double worstCoverage = 1, worstPpm = 0, worstZ = 0, worstLock = 0, worstFound = 0;
  std::int64_t changes = 0, reports = 0, covered = 0, measured = 0, measuredCovered = 0;
  std::int64_t worstGrid = 0;  // clocks until the grid was found
  ClockStream made;           // what the streams did wrong on purpose, over every seed
  analysis::Counts counted;   // and what the analysis counted
  for (unsigned seed = 1; seed <= kSeeds; ++seed) {
    const ClockStream s = model.Make(seed);
    const Seen seen = Analyse(model, s);
    const double coverage = seen.Reports > 0 ? static_cast<double>(seen.Covered) / seen.Reports : 0;
    worstCoverage = std::min(worstCoverage, coverage);
    worstPpm = std::max(worstPpm, seen.WorstPpm);
    worstZ = std::max(worstZ, seen.WorstZ);
    worstLock = std::max(worstLock, seen.LockedAfterS < 0 ? INFINITY : seen.LockedAfterS);
    for (double f : seen.Found) worstFound = std::max(worstFound, f);
    if (model.Steady()) changes += seen.Changes;
    // A tempo known to 0.1 % is locked; a clock that wanders by several % an interval, or whose
    // times are floored to cells as long as its interval, is not known so well over the fit's
    // span, and says so.
    if (model.Faults.WanderPercent < 5 && model.Faults.GridUs * 1000 < 2.5e9 / model.Bpm) {
      EXPECT_GT(seen.Reports, 10) << model.Name << " seed " << seed << ": hardly ever locked";
    }
    reports += seen.Reports;
    covered += seen.Covered;
    measured += seen.Measured;
    measuredCovered += seen.MeasuredCovered;
    EXPECT_LE(seen.WorstPpm, 5000) << model.Name << " seed " << seed << ": more than 0.5 % off while locked";
    if (model.Steady()) {
      EXPECT_EQ(seen.Changes, 0) << model.Name << " seed " << seed << ": a tempo change in a steady clock";
    }
    for (double f : seen.Found) EXPECT_LE(f, model.FindWithinS) << model.Name << " seed " << seed << ": a change of tempo found late";
    // The noise named for what the sender does: a grid where its times sit on one, a wander
    // where its intervals wander, white phase otherwise (a perfect clock too).
    const analysis::NoiseModel expected = model.Faults.GridUs > 0         ? analysis::NoiseModel::Grid
                                          : model.Faults.WanderPercent > 0 ? analysis::NoiseModel::Wander
                                                                           : analysis::NoiseModel::White;
    EXPECT_EQ(analysis::NoiseModelName(seen.Noise), std::string(analysis::NoiseModelName(expected)))
        << model.Name << " seed " << seed << ": the noise model at the end";
    // A grid where there is one, within 300 clocks (one 2.4 % coarser than the period puts two
    // clocks in a cell every 43, six such are asked for); none where there is none.
    EXPECT_EQ(seen.WrongGridUs, 0) << model.Name << " seed " << seed << ": a grid of " << seen.WrongGridUs << " us reported";
    if (model.Faults.GridUs > 0) {
      EXPECT_GE(seen.GridFoundAt, 0) << model.Name << " seed " << seed << ": its grid never found";
      EXPECT_LE(seen.GridFoundAt, 300) << model.Name << " seed " << seed << ": its grid found late";
      worstGrid = std::max(worstGrid, seen.GridFoundAt < 0 ? 1 << 30 : seen.GridFoundAt);
    }
    made.Missing += s.Missing, made.Extra += s.Extra, made.Duplicate += s.Duplicate, made.Late += s.Late;
    counted.Missing += seen.Counted.Missing, counted.Extra += seen.Counted.Extra;
    counted.Duplicate += seen.Counted.Duplicate, counted.Late += seen.Counted.Late;
  }
  // A stated uncertainty is a statement about all the clocks of a kind: the truth lies within
  // 2 s.e. of 95 % of readings over them. One stream's reports follow each other closely (a
  // fit of 6 s reported four times a second), so a single seed may lie lower by chance.
  const double pooled = reports > 0 ? static_cast<double>(covered) / static_cast<double>(reports) : 0;
  // Each kind of fault named for what it is: at least 90 % of those made counted as that, and
  // no more than 10 % more counted, and 2 in the 20 streams (some 30,000 clocks) where none was
  // made: a jitter of 3 deviations makes a late clock look like none (seen once, in
  // late_every_48_120 seed 5: a duplicate and a missing clock counted instead).
  const auto near = [](std::int64_t counted, std::int64_t made) { return counted >= made * 9 / 10 && counted <= made + made / 10 + 2; };
  EXPECT_TRUE(near(counted.Missing, made.Missing)) << model.Name << ": missing " << counted.Missing << " counted, " << made.Missing << " made";
  EXPECT_TRUE(near(counted.Extra, made.Extra)) << model.Name << ": extra " << counted.Extra << " counted, " << made.Extra << " made";
  EXPECT_TRUE(near(counted.Duplicate, made.Duplicate)) << model.Name << ": duplicate " << counted.Duplicate << " counted, " << made.Duplicate << " made";
  EXPECT_TRUE(near(counted.Late, made.Late)) << model.Name << ": late " << counted.Late << " counted, " << made.Late << " made";
  if (model.Faults.GridUs > 0) std::printf("%-30s its grid found within %lld clocks\n", model.Name.c_str(), static_cast<long long>(worstGrid));
  std::printf("%-30s missing %lld/%lld, extra %lld/%lld, duplicate %lld/%lld, late %lld/%lld (counted/made)\n", model.Name.c_str(),
              static_cast<long long>(counted.Missing), static_cast<long long>(made.Missing), static_cast<long long>(counted.Extra),
              static_cast<long long>(made.Extra), static_cast<long long>(counted.Duplicate), static_cast<long long>(made.Duplicate),
              static_cast<long long>(counted.Late), static_cast<long long>(made.Late));
  const double all = measured > 0 ? static_cast<double>(measuredCovered) / static_cast<double>(measured) : 0;
  EXPECT_GE(all, 0.95) << model.Name << ": the truth within 2 s.e. in " << measuredCovered << " of " << measured
                       << " reports from a beat of clocks on";
  if (reports > 0) {
    EXPECT_GE(pooled, 0.95) << model.Name << ": the truth within 2 s.e. in " << covered << " of " << reports << " locked reports";
  }
  std::printf("%-30s %u seeds: truth within 2 s.e. in %5.1f %% of locked reports (worst seed %5.1f %%; of all %5.1f %%), "
              "worst error %8.1f ppm (%6.2f s.e.), locked after %.2f s, false tempo changes %lld, a change found after %.2f s\n",
              model.Name.c_str(), kSeeds, 100 * pooled, 100 * worstCoverage, 100 * all, worstPpm, worstZ, worstLock,
              static_cast<long long>(changes), worstFound);
}

// Each model, recorded as the probe records a port and replayed through the program itself: its
// reports are the library's, figure for figure, so what a user reads is what is tested above.
class ThroughTheProbe : public ::testing::TestWithParam<ClockModel> {};

TEST_P(ThroughTheProbe, AReplayOfEachModelReadsWhatTheAnalysisRead) {
  const ClockModel& model = GetParam();
  const ClockStream s = model.Make(1);
  const Seen seen = Analyse(model, s);
  char path[] = "/tmp/zorven-model-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  std::string text = "# " + model.Name + ", seed 1\n# zorven start " + std::to_string(s.Messages.front().TimeNs) + "\n";
  char line[40];
  for (const auto& m : s.Messages) {
    text.append(line, static_cast<std::size_t>(std::snprintf(line, sizeof line, "%lld %02x\n", static_cast<long long>(m.TimeNs), m.Status)));
  }
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  const zorven::test::CommandResult r =
      zorven::test::Run({ZORVEN_PROBE_BINARY, "--replay", path, "-f", "jsonl", "-i", "0.25"}, "", std::chrono::seconds(120));
  std::remove(path);
  ASSERT_EQ(r.Status, 0) << r.Output.substr(0, 2000);
  std::size_t n = 0, worst = 0;
  double worstBpm = 0;
  std::size_t at = 0;
  for (std::size_t end; (end = r.Output.find('\n', at)) != std::string::npos; at = end + 1) {
    const QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(r.Output.substr(at, end - at))).object();
    if (o["type"].toString() != "report") continue;
    ASSERT_LT(n, seen.Said.size()) << "more reports than the stream has";
    const Seen::Report& lib = seen.Said[n++];
    const std::string where = model.Name + " report " + std::to_string(n) + " at " + std::to_string(o["t_s"].toDouble()) + " s";
    EXPECT_EQ(o["state"].toString().toStdString(), analysis::FitStateName(lib.Tempo.State)) << where;
    EXPECT_EQ(o["clocks"].toInteger(), lib.Counts.Clocks) << where;
    EXPECT_EQ(o["tempo_changes"].toInteger(), lib.Counts.TempoChanges) << where;
    EXPECT_EQ(o["missing"].toInteger(), lib.Counts.Missing) << where;
    EXPECT_EQ(o["lost"].toInteger(), lib.Counts.Lost) << where;
    if (lib.Tempo.FitClocks < 3) continue;
    EXPECT_EQ(o["noise"].toString().toStdString(), analysis::NoiseModelName(lib.Tempo.Noise)) << where;
    const double bpm = o["bpm"].toDouble(), se = o["bpm_stderr"].toDouble();
    EXPECT_DOUBLE_EQ(bpm, lib.Tempo.Bpm) << where;  // printed to full precision
    EXPECT_TRUE(zorven::test::StderrAsPrinted(se, lib.Tempo.StderrBpm)) << where;
    if (std::abs(bpm - lib.Tempo.Bpm) > worstBpm) {
      worstBpm = std::abs(bpm - lib.Tempo.Bpm);
      worst = n;
    }
  }
  // Every report but the library's last, which falls after the recording's last message.
  EXPECT_GE(n + 1, seen.Said.size()) << model.Name << ": reports missing from the replay";
  std::printf("%-30s %zu reports through the program, the largest difference %.2g BPM (report %zu)\n", model.Name.c_str(), n,
              worstBpm, worst);
}

// Ten minutes of each steady clock that wanders or sits on a grid, at 20 seeds: not one tempo
// change (the detectors' false alarms are rarer than one in the 11 million clocks of them all).
class TenMinutes : public ::testing::TestWithParam<ClockModel> {};

TEST_P(TenMinutes, OfASteadyClockNeverMakeATempoChange) {
  ClockModel model = GetParam();
  model.Seconds = 600;
  std::int64_t changes = 0, clocks = 0;
  for (unsigned seed = 1; seed <= kSeeds; ++seed) {
    const ClockStream s = model.Make(seed);
    ClockAnalyser a;
    std::int64_t next = s.Messages.front().TimeNs + kReportNs;
    for (const auto& m : s.Messages) {
      for (; m.TimeNs >= next; next += kReportNs) a.Poll(next);
      a.Feed(m.TimeNs, m.Data(), m.Size());
    }
    EXPECT_EQ(a.Count().TempoChanges, 0) << model.Name << " seed " << seed;
    changes += a.Count().TempoChanges;
    clocks += a.Count().Clocks;
  }
  std::printf("%-30s %u x 600 s, %lld clocks: %lld tempo changes\n", model.Name.c_str(), kSeeds, static_cast<long long>(clocks),
              static_cast<long long>(changes));
}

std::vector<ClockModel> WanderingAndGridded() {
  std::vector<ClockModel> some;
  for (const ClockModel& m : zorven::test::ClockModels()) {
    if (m.Script.empty() && (m.Faults.WanderPercent > 0 || m.Faults.GridUs > 0)) some.push_back(m);
  }
  return some;
}

std::string ModelName(const ::testing::TestParamInfo<ClockModel>& info) {
  std::string name = info.param.Name;
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Models, ClockModels, ::testing::ValuesIn(zorven::test::ClockModels()), ModelName);
INSTANTIATE_TEST_SUITE_P(Models, ThroughTheProbe, ::testing::ValuesIn(zorven::test::ClockModels()), ModelName);
INSTANTIATE_TEST_SUITE_P(Models, TenMinutes, ::testing::ValuesIn(WanderingAndGridded()), ModelName);

}  // namespace
