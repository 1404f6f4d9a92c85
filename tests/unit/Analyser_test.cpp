// zorven-analyser's parts offscreen: the figures in words, the hand-over of the views between
// the session's thread and the window's, and the window on recordings and on the loopback system.

#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QTest>

#include <atomic>
#include <fstream>
#include <sstream>
#include <functional>
#include <optional>
#include <limits>
#include <climits>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <midi/Loopback.h>

#include "analyser/Latest.h"
#include "analyser/PortLister.h"
#include "analyser/Runner.h"
#include "analyser/Spill.h"
#include "analyser/Readout.h"
#include "analyser/Window.h"
#include "session/Report.h"
#include "session/Status.h"
#include "support/ClockModels.h"
#include "support/Figures.h"
#include "support/Processes.h"

namespace {

using analyser::TempoText;

TEST(AnalyserReadout, TheTempoHasTheDecimalsItsUncertaintySupports) {
  struct Case {
    double Bpm, Se;
    const char* Shown;
  };
  const Case cases[] = {
      {163.2273, 0.168, "163.23 \u00b1 0.17 BPM"},  // a first digit of 1: two of them
      {163.286, 0.607, "163.3 \u00b1 0.6 BPM"},
      {120.00012, 0.0123, "120.000 \u00b1 0.012 BPM"},
      {120.0012, 0.004, "120.001 \u00b1 0.004 BPM"},
      {97.00001, 0.00031, "97.0000 \u00b1 0.0003 BPM"},
      {133.7, 2.6, "133.7 \u00b1 2.6 BPM"},  // a first digit of 2: two of them
      {133.7, 0.00001, "133.700000 \u00b1 0.000010 BPM"},  // as many decimals as the error supports
      {120.0000012, 1.2e-7, "120.00000120 \u00b1 0.00000012 BPM"},
      {120, 0, "120.000000000 \u00b1 <0.5e-9 BPM"},  // never a claim of no error at all
      {60, std::numeric_limits<double>::infinity(), "60.00 BPM (uncertainty unknown)"},
      {0, 0.1, "- BPM"},
  };
  for (const Case& c : cases) EXPECT_EQ(TempoText(c.Bpm, c.Se), c.Shown) << c.Bpm << " +- " << c.Se;
  analysis::Tempo t;
  t.Bpm = 120;
  t.StderrBpm = 0.01;
  t.FitClocks = 1;
  EXPECT_EQ(analyser::TempoText(t), "- BPM") << "one clock is no tempo";
  t.FitClocks = 2;
  EXPECT_EQ(analyser::TempoText(t), "120.00 BPM (uncertainty unknown)") << "a line through two clocks has no error of its own";
  EXPECT_EQ(analyser::TempoShown(t, analysis::Stretch{}).Known, true);
  EXPECT_FALSE(std::isfinite(analyser::TempoShown(t, analysis::Stretch{}).StderrBpm));
  t.FitClocks = 3;
  EXPECT_EQ(analyser::TempoText(t), "120.000 \u00b1 0.010 BPM");
}

TEST(AnalyserReadout, EveryStateHasAWordAndItsOwnColour) {
  using analysis::FitState;
  const FitState states[] = {FitState::Waiting, FitState::Locking, FitState::Locked, FitState::Lost, FitState::Stopped};
  std::vector<std::string> words, colours;
  for (FitState s : states) {
    words.emplace_back(analyser::StateWord(s));
    colours.emplace_back(analyser::StateColour(s));
  }
  EXPECT_EQ(words, (std::vector<std::string>{"Waiting", "Locking", "Locked", "Lost", "Stopped"}));
  for (std::size_t i = 0; i < colours.size(); ++i) {
    for (std::size_t j = i + 1; j < colours.size(); ++j) EXPECT_NE(colours[i], colours[j]) << words[i] << " and " << words[j];
  }
}

// The window names a grid as the probe does: our own frame as our own, a sender's by its cause.
TEST(AnalyserReadout, AGridIsNamedAsTheProbeNamesIt) {
  struct Case {
    double GridUs, FrameNs;
    const char* FrameName;
    const char* Cause;
  };
  const Case cases[] = {
      {1000, 0, "", "1 ms: USB full-speed polling"},
      {1000, 1e9 / 48000, "the JACK frame", "1 ms: USB full-speed polling"},  // a sender's poll on a JACK session
      {1e6 / 48000, 1e9 / 48000, "the JACK frame", "the JACK frame, 20.833 us"},
      {1e6 / 44100, 1e9 / 44100, "the monitor's frame", "the monitor's frame, 22.676 us"},
      {1e6 / 48000, 0, "", "20.8 us: 1 frame at 48 kHz"},  // no frame of ours: the sender's
  };
  for (const Case& c : cases) {
    session::Snapshot s;
    s.Tempo.Noise = analysis::NoiseModel::Grid;
    s.Tempo.GridUs = c.GridUs;
    s.TimeBaseFrameNs = c.FrameNs;
    s.TimeBaseFrameName = c.FrameName;
    EXPECT_EQ(session::GridCauseText(s), c.Cause);
    EXPECT_EQ(analyser::NoiseText(s), std::string("on a grid: ") + c.Cause);
  }
}

// The reader gets whole values, each newer than the last, however the two threads interleave;
// the writer is never held up by a reader that does not read.
TEST(AnalyserLatest, TheReaderGetsWholeValuesEachNewerAndTheWriterNeverWaits) {
  struct Value {
    std::uint64_t Number = 0;
    std::vector<std::uint64_t> Copies;  // as many copies of Number as Number % 50
  };
  analyser::Latest<Value> latest;
  constexpr std::uint64_t kValues = 200'000;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (std::uint64_t n = 1; n <= kValues; ++n) {
      Value& v = latest.Back();
      v.Number = n;
      v.Copies.assign(n % 50, n);
      latest.Publish();
    }
    done = true;
  });
  std::uint64_t last = 0, taken = 0, torn = 0, backwards = 0;
  for (;;) {
    // Done read before the look: a look that finds nothing after it saw the writer done has
    // taken the last value already.
    const bool finished = done.load();
    if (!latest.Take()) {
      if (finished) break;
      continue;
    }
    const Value& v = latest.Front();
    ++taken;
    backwards += v.Number <= last;
    for (std::uint64_t c : v.Copies) torn += c != v.Number;
    torn += v.Copies.size() != v.Number % 50;
    last = v.Number;
  }
  writer.join();
  EXPECT_EQ(torn, 0u) << "a value read while it was written";
  EXPECT_EQ(backwards, 0u) << "an older value after a newer one";
  EXPECT_EQ(last, kValues) << "the newest value is the last one read";
  EXPECT_GT(taken, 0u);
  // Nobody reads: the writer goes on all the same.
  analyser::Latest<int> unread;
  for (int i = 0; i < 1000; ++i) {
    unread.Back() = i;
    unread.Publish();
  }
  ASSERT_TRUE(unread.Take());
  EXPECT_EQ(unread.Front(), 999);
}

// The command line: the help needs no display; a line that is wrong is said, exit 64.
// The lister's own census comes once a minute here: a port seen sooner was told of.
TEST(AnalyserPortLister, APortThatComesIsListedWhenItsSystemTellsNotAtTheNextLook) {
  midi::Loopback loop;
  loop.AddInput("first");
  analyser::PortLister lister(std::chrono::seconds(60));
  const auto next = [&lister](double withinS) -> std::optional<analyser::PortList> {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < withinS * 1000) {
      if (std::optional<analyser::PortList> l = lister.Changed()) return l;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::nullopt;
  };
  const std::optional<analyser::PortList> first = next(5);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Names, std::vector<std::string>{"first"});
  EXPECT_TRUE(first->Told);
  EXPECT_FALSE(next(0.3)) << "nothing changed, nothing to take";
  QElapsedTimer since;
  since.start();
  loop.AddInput("second");
  loop.AddInput("third");
  const std::optional<analyser::PortList> later = next(5);
  ASSERT_TRUE(later) << "not told within 5 s";
  std::printf("listed %lld ms after the ports came\n", static_cast<long long>(since.elapsed()));
  EXPECT_EQ(later->Names, (std::vector<std::string>{"first", "second", "third"})) << "a burst of changes is one census after its last";
}

// While the window is watched the session publishes a View for each new point of the charts (10
// a second) and for each event, never two within 33 ms; while it is not, once a second.
TEST(AnalyserRunner, ViewsComeAtTheChartsPaceWhileWatchedAndOnceASecondWhileNot) {
  midi::Loopback loopback;
  const std::uint32_t clock = loopback.AddInput("Clock Box:out");
  for (const bool watched : {true, false}) {
    analyser::Runner runner;
    runner.Watched(watched);
    session::Settings s;
    s.Port = "Clock Box";
    runner.Start(s);
    std::atomic<bool> done{false};
    std::thread source([&] {
      loopback.Send(clock, {0xFA});
      while (!done) {
        loopback.Send(clock, {0xF8});
        std::this_thread::sleep_for(std::chrono::microseconds(20833));  // 120 BPM
      }
    });
    // By the Views' own numbers and times: a reader held up by a busy machine misses some, and
    // that is no fault of the session's pace. The charts' points begin a beat after the first
    // clock (the phase against a line of a beat at least).
    // The pace is the session's where the machine let it run: how late it made a View after the
    // newest point it carries (each point is due at its own time), and the events between.
    std::uint64_t first = 0, last = 0, previous = 0, firstPoint = 0, firstEvents = 0, lastEvents = 0;
    std::int64_t previousNs = 0, firstPointNs = 0, lastNs = 0, closest = INT64_MAX, latest = 0;
    const std::int64_t from = midi::NowNs();
    while (midi::NowNs() - from < 2'000'000'000) {
      if (runner.Views().Take() && runner.Views().Front().Running) {
        const analyser::View& v = runner.Views().Front();
        if (first == 0) first = v.Number, firstEvents = v.EventsEver;
        lastEvents = v.EventsEver;
        if (firstPoint == 0 && !v.Points.Phase.empty()) {
          firstPoint = v.Number;
          firstPointNs = v.MadeNs;
        }
        if (!v.Points.Phase.empty()) {
          const auto pointNs = v.Figures.StartNs + static_cast<std::int64_t>(v.Points.Phase.back().TimeS * 1e9);
          latest = std::max(latest, v.MadeNs - pointNs);
        }
        if (previous != 0 && v.Number == previous + 1) closest = std::min(closest, v.MadeNs - previousNs);
        last = previous = v.Number;
        lastNs = previousNs = v.MadeNs;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    done = true;
    source.join();
    runner.Stop();
    const std::uint64_t made = first == 0 ? 0 : last - first + 1;
    const std::uint64_t events = lastEvents - firstEvents;
    std::printf("%s: %llu Views in 2 s, %llu over %.2f s of points, the closest %.1f ms apart, %llu events, at most %.1f ms after a point\n",
                watched ? "watched" : "not watched", static_cast<unsigned long long>(made),
                static_cast<unsigned long long>(firstPoint ? last - firstPoint : 0), static_cast<double>(lastNs - firstPointNs) / 1e9,
                static_cast<double>(closest) / 1e6, static_cast<unsigned long long>(events), static_cast<double>(latest) / 1e6);
    EXPECT_GE(closest, 30'000'000) << "more than 30 Views a second";
    if (watched) {
      ASSERT_NE(firstPoint, 0u) << "no point of the charts in 2 s";
      EXPECT_LE(made, 61u);
      // A point each 100 ms: one View each, a tenth of a second's slack at either end. (Where
      // the machine held the session up past the next point's time, several came in one View:
      // said, and not judged.)
      const double points = static_cast<double>(lastNs - firstPointNs) / 100e6;
      if (latest < 100'000'000) {
        EXPECT_GE(static_cast<double>(last - firstPoint), points - 2) << "the charts' points are not each shown";
      } else {
        std::printf("the session was held up %.1f ms after a point: its pace not judged\n", static_cast<double>(latest) / 1e6);
      }
    } else {
      // Once a second, and at once for each event (a Start; a clock lost where the source's
      // thread was held up).
      EXPECT_LE(made, 4u + events) << "a window that cannot be seen is published to as if it could";
      EXPECT_GE(made, 2u);
    }
  }
}

// The report's lines are kept out of memory, and saved whole, in the order they came, with the
// tail after them, as often as asked, between further lines; where no temporary file can be
// made they are kept in memory, the same.
TEST(AnalyserSpill, WhatIsKeptIsSavedWholeWithItsTail) {
  const auto slurp = [](const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  };
  const char* const before = std::getenv("TMPDIR");
  const std::string saved = before != nullptr ? before : "";
  for (const char* tmp : {"", "/nonexistent/dir"}) {
    setenv("TMPDIR", tmp, 1);
    analyser::Spill spill;
    std::string expected;
    for (int i = 0; i < 20000; ++i) {  // 300 KB: more than a chunk of the copy
      const std::string line = "{\"type\":\"report\",\"n\":" + std::to_string(i) + "}\n";
      spill.Add(line);
      expected += line;
    }
    const std::string path = "/tmp/zorven-spill-test.jsonl";
    EXPECT_EQ(spill.WriteTo(path, "{\"type\":\"summary\"}\n"), "Saved the report to " + path) << tmp;
    EXPECT_EQ(slurp(path), expected + "{\"type\":\"summary\"}\n") << tmp;
    spill.Add("{\"more\":1}\n");
    EXPECT_EQ(spill.WriteTo(path, ""), "Saved the report to " + path);
    EXPECT_EQ(slurp(path), expected + "{\"more\":1}\n") << tmp << ": the lines after a save are kept after the first";
    std::remove(path.c_str());
    EXPECT_EQ(spill.WriteTo("/nonexistent/report.jsonl", ""), "cannot write the report to /nonexistent/report.jsonl: No such file or directory");
  }
  if (before != nullptr) {
    setenv("TMPDIR", saved.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
}

TEST(AnalyserCommandLine, TheHelpNeedsNoDisplayAndAWrongLineIsSaid) {
  const zorven::test::CommandResult help =
      zorven::test::Run({"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM=xcb", ZORVEN_ANALYSER_BINARY, "--help"}, "",
                        std::chrono::seconds(30));
  EXPECT_EQ(help.Status, 0) << help.Output;
  EXPECT_EQ(help.Output.rfind("Usage: zorven-analyser [PORT | --open FILE]", 0), 0u) << help.Output;
  struct Case {
    std::vector<std::string> Args;
    const char* Says;
  };
  const Case cases[] = {{{"--open"}, "--open takes a FILE"}, {{"--bogus"}, "unknown option '--bogus'"}, {{"a", "b"}, "one port at a time"}};
  for (const Case& c : cases) {
    std::vector<std::string> argv = {"env", "QT_QPA_PLATFORM=offscreen", ZORVEN_ANALYSER_BINARY};
    argv.insert(argv.end(), c.Args.begin(), c.Args.end());
    const zorven::test::CommandResult r = zorven::test::Run(argv, "", std::chrono::seconds(30));
    EXPECT_EQ(r.Status, 64) << c.Says;
    EXPECT_NE(r.Output.find(c.Says), std::string::npos) << r.Output;
  }
}

// The window on views made by hand (a session of the test's own): every line as it reads.
TEST(AnalyserWindow, ShowsAViewAsItsLinesSayIt) {
  analyser::Window w;
  analyser::View v;
  v.Session = 1;
  v.Running = true;
  v.Port = "Clock Box:out (loopback)";
  session::Snapshot& s = v.Figures;
  s.TimeS = 12.5;
  s.StartNs = 0;
  s.Tempo = {133.7012, 0.0123, analysis::NoiseModel::Grid, 1000, false, analysis::FitState::Locked, 300, 5.9};
  s.Last = {133.70031, 0.00412, analysis::NoiseModel::Grid, 2'000'000'000, 12'000'000'000, 1200};
  s.Jitter = {1199, 18700.1, 10.4, 18686.2, 18708.9, 18708.3, 0.0556, 8.1, 20.8};
  s.Counts.Clocks = 1200;
  s.Counts.Lost = 1;
  s.Counts.Missing = 2;
  s.Counts.Starts = 1;
  s.Counts.Stops = 1;
  s.Position = {analysis::TransportState::Stopped, 96, 2, 1, 1};
  v.Wander.Clocks = 1200;
  v.Wander.MtieUs[1] = 27.6;
  v.LastStartS = 2.0;
  v.LastStopS = 11.0;
  std::vector<analyser::EventRow> rows = {{2.0, "start", false}, {6.25, "clock lost (109 ms since the last)", true}, {11.0, "stop", false}};
  const auto events_of = [&v](const std::vector<analyser::EventRow>& r, std::uint64_t ever) {
    v.Events = std::make_shared<const std::vector<analyser::EventRow>>(r);
    v.EventsEver = ever;
  };
  events_of(rows, 3);
  w.Show(v);
  const auto text = [&](const char* name) { return w.findChild<QLabel*>(name)->text().toStdString(); };
  EXPECT_EQ(text("tempo"), "133.700 \u00b1 0.004 BPM") << "the stretch's, over more clocks than the fit";
  EXPECT_EQ(text("detail"), "over 1200 clocks since 2.0 s (1 s.e.); the last 5.9 s: 133.701 \u00b1 0.012 BPM");
  EXPECT_EQ(text("state"), "Locked");
  EXPECT_EQ(text("transport"),
            "Transport: stopped at 2.1.1;  1 starts, 0 continues, 1 stops, 0 song positions, the last Start at 2.000 s, the last Stop "
            "at 11.000 s");
  const auto* events = w.findChild<QListWidget*>();
  ASSERT_EQ(events->count(), 3);
  EXPECT_EQ(events->item(0)->text().toStdString(), "11.000 s  stop") << "newest first";
  EXPECT_EQ(events->item(1)->foreground().color(), QColor(200, 30, 30)) << "a loss in red";
  EXPECT_NE(w.findChild<QLabel*>("state")->styleSheet().toStdString().find(analyser::StateColour(analysis::FitState::Locked)),
            std::string::npos);
  // The next view of the same session adds only its new events; a session that ended with an
  // error says it, its figures kept.
  rows.push_back({12.0, "start", false});
  events_of(rows, 4);
  v.Running = false;
  v.Status = session::kExitUnavailable;
  v.Said = "the MIDI system went away (the JACK server stopped)";
  s.Tempo.State = analysis::FitState::Lost;
  w.Show(v);
  EXPECT_EQ(events->count(), 4);
  EXPECT_EQ(events->item(0)->text().toStdString(), "12.000 s  start");
  EXPECT_EQ(text("state"), "Lost");
  EXPECT_EQ(text("said"), "Not listening: the MIDI system went away (the JACK server stopped)");
  EXPECT_EQ(text("tempo"), "133.700 \u00b1 0.004 BPM") << "the figures stay readable";
  // A new session starts its list afresh.
  v.Session = 2;
  events_of({{0.5, "start", false}}, 1);
  w.Show(v);
  EXPECT_EQ(events->count(), 1);
  // Past the rows a View keeps, the list keeps as many: the newest come in at the top, the
  // oldest go at the foot.
  v.Session = 3;
  rows.clear();
  for (int i = 0; i < static_cast<int>(analyser::kEventsKept); ++i) rows.push_back({i + 500.0, "clock lost " + std::to_string(i + 500), true});
  events_of(rows, 1000);
  w.Show(v);
  ASSERT_EQ(events->count(), static_cast<int>(analyser::kEventsKept));
  rows.erase(rows.begin(), rows.begin() + 3);
  for (int i = 1000; i < 1003; ++i) rows.push_back({i + 0.0, "clock lost " + std::to_string(i), true});
  events_of(rows, 1003);
  w.Show(v);
  ASSERT_EQ(events->count(), static_cast<int>(analyser::kEventsKept));
  EXPECT_EQ(events->item(0)->text().toStdString(), "1002.000 s  clock lost 1002");
  EXPECT_EQ(events->item(2)->text().toStdString(), "1000.000 s  clock lost 1000");
  EXPECT_EQ(events->item(3)->text().toStdString(), "999.000 s  clock lost 999");
  EXPECT_EQ(events->item(events->count() - 1)->text().toStdString(), "503.000 s  clock lost 503");
}

std::string WriteRecording(const zorven::test::ClockStream& s, const std::string& name) {
  char path[] = "/tmp/zorven-analyser-XXXXXX";
  const int fd = mkstemp(path);
  std::string text = "# " + name + "\n# zorven start " + std::to_string(s.Messages.front().TimeNs) + "\n";
  char line[40];
  for (const auto& m : s.Messages) {
    text.append(line, static_cast<std::size_t>(std::snprintf(line, sizeof line, "%lld %02x\n", static_cast<long long>(m.TimeNs), m.Status)));
  }
  EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  return path;
}

// Until the window shows the session last begun ended (a replay's last view), at most 30 s.
bool UntilEnded(analyser::Window& w) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < 30'000) {
    QTest::qWait(20);
    w.Refresh();
    if (w.Shown().Session == w.Begun() && !w.Shown().Running) return true;
  }
  return false;
}

QJsonObject ProbeSummary(const std::string& path) {
  const zorven::test::CommandResult r = zorven::test::Run({ZORVEN_PROBE_BINARY, "--replay", path, "-f", "jsonl"}, "", std::chrono::seconds(60));
  EXPECT_EQ(r.Status, 0) << r.Output.substr(0, 500);
  const std::size_t at = r.Output.rfind("{\"type\":\"summary\"");
  return at == std::string::npos ? QJsonObject() : QJsonDocument::fromJson(QByteArray::fromStdString(r.Output.substr(at))).object();
}

// A recording opened in the window reads as zorven-probe --replay reads the same file: the
// tempo of its last stretch with its uncertainty, the counts, the state.
TEST(AnalyserWindow, ARecordingOpenedShowsWhatTheProbeReadsFromIt) {
  struct Case {
    std::string Name, Path;
    bool Remove;
  };
  std::vector<Case> cases = {{"a minute of jack_midi_clock -J 10", std::string(ZORVEN_TEST_DATA) + "/jack_midi_clock_J10_163.rec", false}};
  for (const auto& m : zorven::test::ClockModels()) {
    if (m.Name == "missing_1pct_120" || m.Name == "step_2pct_120" || m.Name == "grid_1ms_usb_120") {
      cases.push_back({m.Name, WriteRecording(m.Make(3), m.Name), true});
    }
  }
  for (const Case& c : cases) {
    analyser::Window w;
    w.show();
    w.Open(c.Path);
    ASSERT_TRUE(UntilEnded(w)) << c.Name << ": the replay never ended";
    const analyser::View& v = w.Shown();
    const QJsonObject probe = ProbeSummary(c.Path);
    EXPECT_EQ(v.Status, session::kExitDone) << c.Name;
    EXPECT_DOUBLE_EQ(v.Figures.Last.Bpm, probe["last_bpm"].toDouble()) << c.Name;
    EXPECT_TRUE(zorven::test::StderrAsPrinted(probe["last_bpm_stderr"].toDouble(), v.Figures.Last.StderrBpm)) << c.Name;
    EXPECT_EQ(v.Figures.Counts.Clocks, probe["clocks"].toInteger()) << c.Name;
    EXPECT_EQ(v.Figures.Counts.Missing, probe["missing"].toInteger()) << c.Name;
    EXPECT_EQ(v.Figures.Counts.TempoChanges, probe["tempo_changes"].toInteger()) << c.Name;
    EXPECT_EQ(analysis::FitStateName(v.Figures.Tempo.State), probe["state"].toString().toStdString()) << c.Name;
    // What the window shows is made of those figures.
    const auto* tempo = w.findChild<QLabel*>("tempo");
    const auto* state = w.findChild<QLabel*>("state");
    ASSERT_TRUE(tempo && state);
    EXPECT_EQ(tempo->text().toStdString(), TempoText(v.Figures.Last.Bpm, v.Figures.Last.StderrBpm)) << c.Name;
    EXPECT_EQ(state->text().toStdString(), analyser::StateWord(v.Figures.Tempo.State)) << c.Name;
    // The transport's last Start, with its time, as the events have it.
    double lastStart = -1;
    ASSERT_TRUE(v.Events) << c.Name;
    for (const analyser::EventRow& e : *v.Events) {
      if (e.Text == "start") lastStart = e.TimeS;
    }
    EXPECT_EQ(v.LastStartS, lastStart) << c.Name;
    const auto* transport = w.findChild<QLabel*>("transport");
    ASSERT_TRUE(transport);
    if (lastStart >= 0) {
      char said[64];
      std::snprintf(said, sizeof said, "the last Start at %.3f s", lastStart);
      EXPECT_NE(transport->text().toStdString().find(said), std::string::npos) << transport->text().toStdString();
    }
    const auto* events = w.findChild<QListWidget*>();
    ASSERT_TRUE(events);
    EXPECT_EQ(static_cast<std::int64_t>(events->count()),
              std::min<std::int64_t>(static_cast<std::int64_t>(v.EventsEver), static_cast<std::int64_t>(analyser::kEventsKept)))
        << c.Name << ": an event row for each event";
    std::printf("%-36s window %s, probe %.4f +- %.6g, %lld clocks, %lld missing, %lld tempo changes\n", c.Name.c_str(),
                tempo->text().toStdString().c_str(), probe["last_bpm"].toDouble(), probe["last_bpm_stderr"].toDouble(),
                static_cast<long long>(v.Figures.Counts.Clocks), static_cast<long long>(v.Figures.Counts.Missing),
                static_cast<long long>(v.Figures.Counts.TempoChanges));
    if (c.Remove) std::remove(c.Path.c_str());
  }
}

// The report saved from the window is the probe's, line for line: a recording replayed into the
// window and saved as JSON Lines and as CSV reads as zorven-probe --replay writes the same file.
TEST(AnalyserWindow, ASavedReportIsTheProbesForTheSameRecording) {
  const std::string recording = std::string(ZORVEN_TEST_DATA) + "/jack_midi_clock_J10_163.rec";
  analyser::Window w;
  w.Open(recording);
  ASSERT_TRUE(UntilEnded(w));
  for (const char* format : {"jsonl", "csv"}) {
    const std::string path = std::string("/tmp/zorven-analyser-report.") + format;
    w.SaveReport(path, std::string(format) == "csv");
    EXPECT_EQ(w.findChild<QLabel*>("said")->text().toStdString(), "Saved the report to " + path);
    std::ifstream in(path);
    std::stringstream saved;
    saved << in.rdbuf();
    const zorven::test::CommandResult probe =
        zorven::test::Run({ZORVEN_PROBE_BINARY, "--replay", recording, "-f", format}, "", std::chrono::seconds(60));
    ASSERT_EQ(probe.Status, 0);
    EXPECT_EQ(saved.str(), probe.Output) << format;
    std::printf("%s: %zu bytes saved, the same as zorven-probe --replay wrote\n", format, saved.str().size());
    std::remove(path.c_str());
  }
  w.SaveReport("/nonexistent/report.jsonl", false);
  EXPECT_EQ(w.findChild<QLabel*>("said")->text().toStdString(),
            "cannot write the report to /nonexistent/report.jsonl: No such file or directory");
}

// What cannot be done is said in the window, the figures stay, and choosing again works.
TEST(AnalyserWindow, WhatCannotBeOpenedIsSaidAndChoosingAgainWorks) {
  midi::Loopback loopback;
  loopback.AddInput("Clock Box:out");
  analyser::Window w;
  w.show();
  const auto* said = w.findChild<QLabel*>("said");
  ASSERT_TRUE(said);
  struct Case {
    const char* What;
    std::function<void()> Do;
    int Status;
    const char* Says;
  };
  const Case cases[] = {
      {"a port that is not there", [&] { w.Listen("Drum Machine"); }, session::kExitUnavailable, "Clock Box:out"},
      {"a recording that is not there", [&] { w.Open("/nonexistent/clock.rec"); }, session::kExitNoInput, "/nonexistent/clock.rec"},
  };
  for (const Case& c : cases) {
    c.Do();
    ASSERT_TRUE(UntilEnded(w)) << c.What;
    EXPECT_EQ(w.Shown().Status, c.Status) << c.What;
    EXPECT_NE(said->text().toStdString().find("Not listening: "), std::string::npos) << c.What << ": " << said->text().toStdString();
    EXPECT_NE(said->text().toStdString().find(c.Says), std::string::npos) << c.What << ": " << said->text().toStdString();
  }
  w.Listen("Clock Box");
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < 10'000 && !(w.Shown().Session == w.Begun() && w.Shown().Running)) {
    QTest::qWait(20);
    w.Refresh();
  }
  EXPECT_TRUE(w.Shown().Running) << "a port chosen after a failure is listened to";
  EXPECT_EQ(w.Shown().Port, "Clock Box:out (loopback)");
  EXPECT_TRUE(loopback.InputOpen(0));
  // A save asked of the session going on is made on its thread and said in the window.
  const std::string path = "/tmp/zorven-analyser-live.csv";
  std::remove(path.c_str());
  w.SaveReport(path, true);
  t.restart();
  while (t.elapsed() < 10'000 && said->text().toStdString() != "Saved the report to " + path) {
    QTest::qWait(20);
    w.Refresh();
  }
  EXPECT_EQ(said->text().toStdString(), "Saved the report to " + path);
  std::ifstream in(path);
  std::string header, last;
  std::getline(in, header);
  for (std::string line; std::getline(in, line);) last = line;
  EXPECT_EQ(header.rfind("type,", 0), 0u) << header;
  EXPECT_EQ(last.rfind("summary,", 0), 0u) << "the summary as it stands ends it: " << last;
  std::remove(path.c_str());
}


// The port list follows the ports as they come, while the user types a name in it: what is typed
// and where the cursor is stay.
TEST(AnalyserWindow, APortThatComesJoinsTheListUnderTheTypedName) {
  midi::Loopback loopback;
  loopback.AddInput("Clock Box:out");
  analyser::Window w;
  w.show();
  auto* port = w.findChild<QComboBox*>();
  ASSERT_TRUE(port);
  const auto items = [port] {
    std::vector<std::string> all;
    for (int i = 0; i < port->count(); ++i) all.push_back(port->itemText(i).toStdString());
    return all;
  };
  const auto until = [&](std::size_t n) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 5'000 && items().size() != n) QTest::qWait(20);
  };
  until(2);
  ASSERT_EQ(items(), (std::vector<std::string>{"Clock Box:out", "our own port (ZORVEN Analyser)"}));
  port->setFocus();
  port->lineEdit()->setText("Drum");
  port->lineEdit()->setCursorPosition(2);
  loopback.AddInput("Drum Machine:clock");
  until(3);
  EXPECT_EQ(items(), (std::vector<std::string>{"Clock Box:out", "Drum Machine:clock", "our own port (ZORVEN Analyser)"}));
  EXPECT_EQ(port->currentText().toStdString(), "Drum");
  EXPECT_EQ(port->lineEdit()->cursorPosition(), 2);
}

}  // namespace
