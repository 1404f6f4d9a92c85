// The whole program in a real X window, listening to jack_midi_clock on a private JACK server,
// used as a user would: the keyboard picks the port, the transport rolls and stops, the clock
// source goes away. What the window shows is read from screenshots (kept in artifacts/).

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>

#include <QColor>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <midi/Midi.h>

#include "analysis/DetectorWindows.h"
#include "session/Recording.h"

#include "support/Artifacts.h"
#include "support/JackServer.h"
#include "support/Shots.h"
#include "support/XServer.h"

namespace {

using namespace std::chrono_literals;
using zorven::test::Run;
using zorven::test::WaitFor;


// Areas of the client area: the read-out, the status line.
const QRect kReadout(8, 56, 100, 46);
const QRect kStatus(8, 104, 205, 24);

int CountColor(const QImage& image, const QRect& area, QColor color) { return zorven::test::CountColor(image, area, color); }

// Text in an area, as tesseract reads it from an enlarged copy.
std::string Read(const QImage& image, const QRect& area, const std::string& name) {
  return zorven::test::Ocr(image.copy(area), name, 3, "7");
}

class Program : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x_.Up()) << "Xvfb did not start";
    ASSERT_TRUE(jack_.Up());
    StartClocks();
    setenv("DISPLAY", x_.Display().c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    app_ = zorven::test::Process({ZORVEN_BINARY}, zorven::test::Artifact("zorven.log"));
    // A sanitizer build on a busy machine has taken more than 10 s to show its window.
    main_ = x_.FindWindow("ZORVEN v 1.00b", std::chrono::seconds(30));
    if (main_ == 0) {
      std::ifstream log(zorven::test::Artifact("zorven.log"));
      std::stringstream text;
      text << log.rdbuf();
      FAIL() << "no window appeared; the program " << (app_.Running() ? "still runs" : "has ended") << " and wrote:\n" << text.str();
    }
  }

  // The clock sources, before the program takes its census.
  virtual void StartClocks() { jack_.StartClock(); }

  QImage Shot(const std::string& name) { return zorven::test::Shot(x_, main_, name); }

  template <class F>
  QImage ShotUntil(const std::string& name, F&& condition, std::chrono::milliseconds timeout) {
    return zorven::test::ShotUntil(x_, main_, name, condition, timeout);
  }

  zorven::test::XServer x_;
  zorven::test::JackServer jack_;
  zorven::test::Process app_;
  std::uint32_t main_ = 0;
};

const QColor kTeal(0, 128, 128);
int Shaded(const QImage& i) { return CountColor(i, kStatus, QColor(0, 128, 0)) + CountColor(i, kStatus, QColor(0, 255, 0)); }

// Two clock sources at two tempos (the server names the second client jack_midi_clock-NN). The port
// is chosen by typing into the port list, which completes the name; after each choice the status
// stays teal for the first full window, and the first reading after it is the new tempo.
class TwoClocks : public Program {
 protected:
  void StartClocks() override {
    jack_.StartClock();
    second_ = jack_.StartClock({"-b", "140", "-B"});
  }
  // Types Text over the whole field, then waits for the first reading after the choice; the
  // tempo it shows, within the cycles the server logged as missed.
  void ChooseByTypingAndRead(const std::string& text, int tempo, const std::string& name) {
    const std::size_t mark = jack_.LogMark();
    x_.Focus(main_);
    x_.Key("ctrl+a");
    x_.Type(text);
    // Each key typed is a choice, each choice an open and a close of a JACK client: under
    // ThreadSanitizer on two cores the sixteen keys of a name have taken more than 5 s to go
    // through (the teal still up when the reading was due), so the waits are for the events,
    // with room.
    QImage shot = ShotUntil(name + "-selected", [](const QImage& i) { return CountColor(i, kStatus, kTeal) > 20; }, 10s);
    ASSERT_GT(CountColor(shot, kStatus, kTeal), 20) << "MIDI Port Selected ..., in teal";
    EXPECT_NE(Read(shot, kStatus, name + "-selected").find("MIDI Port Selected"), std::string::npos);
    shot = ShotUntil(name + "-reading", [](const QImage& i) { return CountColor(i, kStatus, kTeal) <= 20; }, 15s);
    ASSERT_GT(Shaded(shot), 20) << "the first full window shows a tempo in green or lime";
    const std::string read = Read(shot, kReadout, name);
    const int missed = jack_.MissedCycles("ZORVEN", mark) + jack_.MissedCycles("jack_midi_clock", mark);
    const int lost = jack_.ClocksInLostTime(tempo, mark);
    const int value = std::atoi(read.c_str());
    const int slack = zorven::test::JackServer::kReadoutSlack + missed;
    EXPECT_TRUE(value >= tempo - slack - lost && value <= tempo + slack)
        << "read-out '" << read << "' for " << text << " at " << tempo << " BPM; missed cycles: " << missed
        << ", clocks in time jackd lost: " << lost << "; the shots are " << zorven::test::Artifact(name + "-reading.png");
  }
  std::string second_;
};

TEST_F(TwoClocks, TypingAPortsNameListensThereAndEachReadingIsItsOwnTempo) {
  ASSERT_EQ(second_.rfind("jack_midi_clock-", 0), 0u) << second_;
  jack_.Transport("play");
  // "jack_midi_clock:" completes to the first source only.
  ChooseByTypingAndRead("jack_midi_clock:", 120, "first");
  // Switching mid-window: the first reading is the second source's, never the rest of the
  // first one's window.
  std::this_thread::sleep_for(1200ms);
  ChooseByTypingAndRead("JACK_MIDI_CLOCK-", 140, "second");
  std::this_thread::sleep_for(700ms);
  ChooseByTypingAndRead("jack_midi_clock:m", 120, "back");
  // A text that starts no port: "MIDI Port not ready!" in red, and no reading follows.
  x_.Key("ctrl+a");
  x_.Type("nothing here");
  const QImage shot = ShotUntil("not-ready", [](const QImage& i) { return CountColor(i, kStatus, QColor(255, 0, 0)) > 20; }, 3s);
  EXPECT_NE(Read(shot, kStatus, "not-ready").find("not ready"), std::string::npos);
  std::this_thread::sleep_for(3s);
  EXPECT_NE(Read(Shot("still-not-ready"), kStatus, "still-not-ready").find("not ready"), std::string::npos)
      << "no evaluation without a port";
  jack_.Transport("stop");
  EXPECT_TRUE(WaitFor(
      [&] {
        if (app_.Running()) x_.Close(main_);
        return WaitFor([&] { return !app_.Running(); }, 1s);
      },
      10s));
}

TEST_F(Program, ShowsTheTempoOfARealClockAndItsStartStopAndSilence) {
  QImage shot = Shot("1-started");
  EXPECT_GT(CountColor(shot, kStatus, QColor(255, 0, 0)), 20) << "No MIDI Port Selected, in red";

  // The port list has the focus: one step up from "None" is the clock source. A key pressed
  // before the window has taken the focus is lost, and pressed again.
  // "MIDI Port Selected ..." in teal stays up for the first full window, which ends 2.5 s after
  // the choice with "No MIDI Clock ..." (the transport does not roll yet).
  const auto firstEvaluation = [](const QImage& i) {
    return Read(i, kStatus, "chosen").find("No MIDI Clock") != std::string::npos;
  };
  // A key is pressed again only while no port is chosen yet (teal shows the choice): on a
  // loaded machine the first evaluation has come later than 5 s, and a second key then chose
  // the port above the clock source.
  for (int attempt = 0; attempt < 3 && !firstEvaluation(shot); ++attempt) {
    if (CountColor(shot, kStatus, kTeal) <= 20) {
      x_.Focus(main_);
      x_.Key("Up");
    }
    shot = ShotUntil("2-chosen", firstEvaluation, 10s);
  }
  EXPECT_NE(Read(shot, kStatus, "chosen").find("No MIDI Clock"), std::string::npos) << "the first full window";
  EXPECT_GT(CountColor(shot, kStatus, QColor(255, 0, 0)), 20) << "in red";

  const std::size_t mark = jack_.LogMark();
  jack_.Transport("play");
  const auto fullWindow = [](const QImage& i) {
    return CountColor(i, kStatus, QColor(0, 128, 0)) + CountColor(i, kStatus, QColor(0, 255, 0)) > 20;
  };
  // The window of the Start is discarded; the next full one shows the tempo (green or lime:
  // until the Start the status is red, and after it purple).
  shot = ShotUntil("3-receiving", fullWindow, 12s);
  ASSERT_TRUE(fullWindow(shot)) << "no green or lime status";
  const std::string tempo = Read(shot, kReadout, "tempo");
  // 120 within the read-out's slack, or as many clocks further off as the tool and the clock
  // source missed cycles.
  const int missed = jack_.MissedCycles("ZORVEN", mark) + jack_.MissedCycles("jack_midi_clock", mark);
  const int lost = jack_.ClocksInLostTime(120, mark);
  const int read = std::atoi(tempo.c_str());
  const int slack = zorven::test::JackServer::kReadoutSlack + missed;
  EXPECT_TRUE(read >= 120 - slack - lost && read <= 120 + slack)
      << "read-out: '" << tempo << "', cycles the server logged as missed: " << missed << ", clocks in time jackd lost: " << lost;
  EXPECT_NE(Read(shot, kStatus, "receiving").find("Receiving MIDI Clock"), std::string::npos);

  jack_.Transport("stop");
  shot = ShotUntil("4-stopped", [](const QImage& i) { return CountColor(i, kStatus, QColor(128, 0, 128)) > 20; }, 3s);
  EXPECT_GT(CountColor(shot, kStatus, QColor(128, 0, 128)), 20) << "Clock Stop Received, in purple";
  EXPECT_NE(Read(shot, kStatus, "stopped").find("Clock Stop Received"), std::string::npos);

  jack_.StopClock();
  shot = ShotUntil("5-silent", [](const QImage& i) { return CountColor(i, kStatus, QColor(255, 0, 0)) > 20; }, 8s);
  EXPECT_GT(CountColor(shot, kStatus, QColor(255, 0, 0)), 20);
  EXPECT_NE(Read(shot, kStatus, "silent").find("No MIDI Clock"), std::string::npos);
  EXPECT_EQ(Read(shot, kReadout, "none"), "None");

  // The help button opens the help window, which closes and leaves the program running.
  x_.Click(303 + 168 + 8, 139 + 152 + 8);
  const std::uint32_t help = x_.FindWindow("ZORVEN Info", 5s);
  ASSERT_NE(help, 0u);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(x_.Screenshot(help, zorven::test::Artifact("6-help.png")));
  // A close asked for before the modal window is ready to take it is asked for again.
  EXPECT_TRUE(WaitFor(
      [&] {
        if (x_.Viewable(help)) x_.Close(help);
        std::this_thread::sleep_for(200ms);
        return !x_.Viewable(help);
      },
      10s))
      << "the help window does not close";
  EXPECT_TRUE(app_.Running()) << "closing the help window leaves the program running";

  // Closing the detector window ends the program, with success. While the help window is still
  // going, the detector window is blocked and a close is ignored: it is asked for again.
  EXPECT_TRUE(WaitFor(
      [&] {
        if (app_.Running()) x_.Close(main_);
        return WaitFor([&] { return !app_.Running(); }, 1s);
      },
      10s));
  EXPECT_EQ(app_.Stop(), 0);
}

// The window and zorven-probe on one jack_midi_clock at 120 BPM: both read 119, 120 or 121,
// each window the clocks delivered in it. The probe's column in every report is the count of
// the deliveries its recording holds, from when its port was open; the window, chosen at another moment,
// reads in every window what the same deliveries give at one phase of its own (its
// evaluations, 2500 ms apart, found within 2 ms each: they run late by tens of us here and by ms
// on a loaded machine, and a cycle's clocks come to the window's client and the probe's within
// tens of us of each other). Counted by the clocks' own times, every window would read 120,
// whatever the phase.
class BesideTheProbe : public Program {};

TEST_F(BesideTheProbe, TheWindowReadsWhatTheProbesColumnCounts) {
  constexpr int kWindows = 10;
  constexpr std::int64_t kWindowNs = analysis::DetectorWindows::kWindowNs;
  jack_.Transport("play");
  const std::size_t mark = jack_.LogMark();
  const std::string recording = zorven::test::Artifact("probe.rec"), log = zorven::test::Artifact("probe.log");
  zorven::test::Process probe(zorven::test::JackServer::Client({ZORVEN_PROBE_BINARY, "-f", "jsonl", "-i", "0.25", "-d", "120", "--record",
                                                                recording, "jack_midi_clock:mclk_out"}),
                              log);
  // The window is chosen once the probe listens (its recording says so), so that the probe's
  // deliveries cover every window the window reads.
  const auto listening = [&] {
    std::ifstream f(recording);
    for (std::string line; std::getline(f, line);) {
      if (line.rfind("# zorven listening", 0) == 0) return true;
    }
    return false;
  };
  ASSERT_TRUE(WaitFor(listening, 20s)) << "the probe did not open the port; see " << log;
  // The port list has the focus: one step up from "None" is the clock source (a key pressed
  // before the window has taken the focus is lost, and pressed again).
  QImage shot = Shot("choosing");
  for (int attempt = 0; attempt < 3 && CountColor(shot, kStatus, kTeal) <= 20; ++attempt) {
    x_.Focus(main_);
    x_.Key("Up");
    shot = ShotUntil("chosen", [](const QImage& i) { return CountColor(i, kStatus, kTeal) > 20; }, 5s);
  }
  ASSERT_GT(CountColor(shot, kStatus, kTeal), 20) << "MIDI Port Selected ..., in teal";

  // Each window's reading as it comes: the status turns green and lime by turns, one a window.
  // Shots a few hundred ms apart see every window; the first window's end lies between the
  // shot before its colour and the first shot with it.
  struct Reading {
    int Value;
    std::string Shot;
  };
  std::vector<Reading> readings;
  std::int64_t firstEndFrom = 0, firstEndTo = 0, lastShotNs = midi::NowNs();  // after the teal shot
  int colour = 0;  // 1 green, 2 lime, 0 neither yet
  const std::int64_t giveUp = midi::NowNs() + 30'000'000'000LL + kWindows * kWindowNs;
  while (static_cast<int>(readings.size()) < kWindows && midi::NowNs() < giveUp) {
    const std::int64_t before = midi::NowNs();
    const std::string name = "window-" + std::to_string(readings.size());
    shot = Shot(name);
    const std::int64_t after = midi::NowNs();
    const int now = CountColor(shot, kStatus, QColor(0, 128, 0)) > 20 ? 1 : CountColor(shot, kStatus, QColor(0, 255, 0)) > 20 ? 2 : 0;
    if (now != 0 && now != colour) {
      ASSERT_TRUE(colour != 0 || readings.empty());
      ASSERT_LT(before - lastShotNs, kWindowNs - 200'000'000) << "the shots came too far apart to see every window";
      if (readings.empty()) {
        firstEndFrom = lastShotNs - 50'000'000;  // the display follows the evaluation by a few ms
        firstEndTo = after;
      }
      const std::string read = zorven::test::Ocr(shot.copy(kReadout), name, 3, "7", "0123456789");
      readings.push_back({std::atoi(read.c_str()), zorven::test::Artifact(name + ".png")});
    } else if (now == 0 && colour != 0) {
      FAIL() << "the status left green and lime: " << zorven::test::Artifact(name + ".png");
    }
    colour = now;
    lastShotNs = before;
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_EQ(static_cast<int>(readings.size()), kWindows) << "the window's readings did not come";
  EXPECT_EQ(probe.Stop(SIGINT, 10s), 0) << "the probe ends on Ctrl-C with its summary; see " << log;
  const int missed = jack_.MissedCycles("ZORVEN", mark) + jack_.MissedCycles("jack_midi_clock", mark);

  // The probe's deliveries and its column as it reported it.
  session::Recording r;
  std::string error;
  bool noInput = false;
  ASSERT_TRUE(session::ReadRecording(recording, 48000, r, error, noInput)) << error;
  std::vector<std::int64_t> delivered;
  for (const session::Recorded& m : r.Items) {
    if (m.Kind == session::Recorded::What::Message && m.Bytes[0] == 0xF8) delivered.push_back(m.DeliveredNs);
  }
  ASSERT_GT(delivered.size(), 1000u);
  std::sort(delivered.begin(), delivered.end());
  const auto count = [&](std::int64_t from, std::int64_t to) {
    return static_cast<int>(std::lower_bound(delivered.begin(), delivered.end(), to) - std::lower_bound(delivered.begin(), delivered.end(), from));
  };
  std::ifstream lines(log);
  std::map<int, int> column;  // window (from 1) -> the probe's reading
  int reports = 0, reportsOff = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] != '{') continue;
    const QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(line)).object();
    if (o["type"].toString() != "report" || o["detector_state"].toString() != "reading") continue;
    // The window it shows: the last one that ended (closed 50 ms after its end, or by a clock
    // delivered after it: a report less than 60 ms after an end is passed over).
    const std::int64_t t = r.StartNs + static_cast<std::int64_t>(std::llround(o["t_s"].toDouble() * 1e9));
    ASSERT_TRUE(r.HasListening);
    const std::int64_t first = r.ListeningNs + analysis::DetectorWindows::kFirstEvaluationNs;
    const std::int64_t k = (t - first) / kWindowNs;
    if (k < 1 || t - first - k * kWindowNs < 60'000'000) continue;
    ++reports;
    const int counted = count(first + (k - 1) * kWindowNs, first + k * kWindowNs);
    reportsOff += o["detector_bpm"].toInt() != counted;
    column[static_cast<int>(k)] = o["detector_bpm"].toInt();
  }
  EXPECT_GT(reports, 4 * kWindows);
  EXPECT_EQ(reportsOff, 0) << "reports whose column is not the count of the deliveries in its window";

  // The window's evaluations, found: the end of its first window read, to 50 us, for which
  // every reading is the deliveries' count within 2 ms of its own end (all but as many as the
  // server logged cycles missed).
  constexpr std::int64_t kStepNs = 50'000, kSlackCells = 40;
  const std::size_t cells = static_cast<std::size_t>((firstEndTo - firstEndFrom) / kStepNs) + 1 + 2 * kSlackCells;
  const std::int64_t from = firstEndFrom - kSlackCells * kStepNs;
  std::vector<int> off(cells, 0);
  for (int j = 0; j < kWindows; ++j) {
    std::vector<char> fits(cells, 0);
    for (std::size_t i = 0; i < cells; ++i) {
      const std::int64_t end = from + static_cast<std::int64_t>(i) * kStepNs + j * kWindowNs;
      fits[i] = count(end - kWindowNs, end) == readings[static_cast<std::size_t>(j)].Value;
    }
    for (std::size_t i = 0; i < cells; ++i) {
      bool near = false;
      for (std::size_t n = i > kSlackCells ? i - kSlackCells : 0; n < std::min(cells, i + kSlackCells + 1) && !near; ++n) near = fits[n] != 0;
      off[i] += !near;
    }
  }
  const int best = *std::min_element(off.begin(), off.end());
  std::map<int, int> windowSpread, columnSpread;
  std::string shown;
  for (const Reading& w : readings) {
    ++windowSpread[w.Value];
    shown += ' ';
    shown += std::to_string(w.Value);
    EXPECT_TRUE(w.Value >= 119 - missed && w.Value <= 121 + missed) << "read " << w.Value << ": " << w.Shot;
  }
  for (const auto& [k, v] : column) {
    ++columnSpread[v];
    EXPECT_TRUE(v >= 119 - missed && v <= 121 + missed) << "the column read " << v << " in window " << k;
  }
  EXPECT_LE(best, missed) << "the window read" << shown << "; no phase of the probe's deliveries gives all of these (cycles missed: " << missed
                          << ")";
  std::printf("the window read%s (119: %d, 120: %d, 121: %d); the probe's column over %zu windows: 119: %d, 120: %d, 121: %d\n",
              shown.c_str(), windowSpread[119], windowSpread[120], windowSpread[121], column.size(), columnSpread[119], columnSpread[120],
              columnSpread[121]);
  jack_.Transport("stop");
  x_.Close(main_);
}

// zorven-clock at 97 BPM, chosen by typing its client's name: two full windows read 96 to 98
// (a window of 2.5 s holds 97 clocks, give or take the one at either edge), in green or lime.
class ReferenceClock : public Program {
 protected:
  void StartClocks() override {
    clock_ = zorven::test::Process(zorven::test::JackServer::Client({ZORVEN_CLOCK_BINARY, "-b", "97"}), zorven::test::Artifact("zorven-clock.log"));
    ASSERT_TRUE(WaitFor([&] { return jack_.HasPort("ZORVEN Clock:out"); }, 10s)) << "zorven-clock offered no port";
  }
  zorven::test::Process clock_;
};

TEST_F(ReferenceClock, TheWindowReadsItsTempo) {
  const std::size_t mark = jack_.LogMark();
  x_.Focus(main_);
  x_.Key("ctrl+a");
  x_.Type("ZORVEN Clock");
  QImage shot = ShotUntil("selected", [](const QImage& i) { return CountColor(i, kStatus, kTeal) > 20; }, 10s);
  ASSERT_GT(CountColor(shot, kStatus, kTeal), 20) << "MIDI Port Selected ..., in teal";
  int worst = 0;
  for (int window = 0; window < 2; ++window) {
    const std::string name = "reading-" + std::to_string(window);
    // Each window's reading, once the one before has gone (2.5 s apart).
    std::this_thread::sleep_for(window == 0 ? 0s : 2500ms);
    // Each key typed is a choice (see TwoClocks): under ThreadSanitizer the twelve of the name
    // may take seconds, and the first full window after the last one comes 2.5 s later still.
    shot = ShotUntil(name, [](const QImage& i) { return CountColor(i, kStatus, kTeal) <= 20 && Shaded(i) > 20; }, 30s);
    ASSERT_GT(Shaded(shot), 20) << "a tempo in green or lime: " << zorven::test::Artifact(name + ".png");
    const std::string read = zorven::test::Ocr(shot.copy(kReadout), name, 3, "7", "0123456789");
    const int value = std::atoi(read.c_str());
    const int missed = jack_.MissedCycles("ZORVEN", mark) + jack_.MissedCycles("ZORVEN Clock", mark);
    EXPECT_TRUE(value >= 96 - missed && value <= 98) << "read-out '" << read << "' at 97 BPM; missed cycles: " << missed << "; the shot is "
                                                   << zorven::test::Artifact(name + ".png");
    worst = std::max(worst, std::abs(value - 97));
  }
  std::printf("the detector window on zorven-clock at 97 BPM: 2 windows, the worst %d BPM off\n", worst);
  x_.Close(main_);
}

}  // namespace
