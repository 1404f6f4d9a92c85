// The clock evaluation: what the read-out and the status line show for a stream of messages
// and evaluations, as the real labels show it.

#include "Unit1.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <barrier>
#include <cmath>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <win32/shellapi.h>
#include <winmm/Clock.h>

#include <vcl/UiQueue.h>
#include <vcl/detail/Widgets.h>
#include <winmm/LoopbackDriver.h>

#include "Unit2.h"
#include "analysis/ClockAnalyser.h"
#include "session/Listening.h"
#include "support/AllocationCounter.h"
#include "support/Processes.h"

namespace {

struct Shown {
  std::string Readout;
  std::string Status;
  TColor Color;
};

class ClockEvaluation : public ::testing::Test {
 protected:
  void SetUp() override {
    ClocksInWindow = 0;
    StartsInWindow = 0;
    StopsInWindow = 0;
    WindowsElapsed = 0;
    form_ = new TDaxMIDIMain(nullptr);
  }
  void TearDown() override {
    vcl::UiQueue::RunPending();
    form_->Free();
  }

  void Send(Byte status, Byte first = 0, Byte second = 0) { form_->MidiIn1Short(form_, status, first, second); }
  void Clocks(int n) {
    for (int i = 0; i < n; ++i) Send(0xF8);
  }
  void Evaluate() { form_->TempoTimer1Timer(form_, 1); }

  // What the labels show once the UI thread has caught up; checked against the widgets too.
  Shown Display() {
    vcl::UiQueue::RunPending();
    Shown s{form_->BPMLabel->Caption(), form_->StatusLabel->Caption(), form_->StatusLabel->Font()->Color()};
    auto* bpm = static_cast<QLabel*>(vcl::detail::WidgetOf(form_->BPMLabel));
    auto* status = static_cast<QLabel*>(vcl::detail::WidgetOf(form_->StatusLabel));
    EXPECT_EQ(bpm->text().toStdString(), s.Readout);
    EXPECT_EQ(status->text().toStdString(), s.Status);
    EXPECT_EQ(status->palette().color(QPalette::WindowText), vcl::detail::ToQColor(s.Color));
    return s;
  }

  winmm::LoopbackDriver drv_;  // no MIDI system is asked: the window's census is empty
  TDaxMIDIMain* form_ = nullptr;
};

// One step of a scripted stream: n clocks, a message, or an evaluation.
struct Step {
  enum Kind { Clock, Message, Eval } What;
  int Value = 0;
};
Step C(int n) { return {Step::Clock, n}; }
Step M(int status) { return {Step::Message, status}; }
Step E() { return {Step::Eval}; }

struct Case {
  const char* Name;
  std::vector<Step> Steps;
  Shown Expected;
  friend void PrintTo(const Case& c, std::ostream* os) { *os << c.Name; }
};

const char* kReceiving = "Receiving MIDI Clock ...";
const char* kNoClock = "No MIDI Clock ...";
const char* kStart = "Clock Start Received ...";
const char* kStop = "Clock Stop Received ...";

const Case kCases[] = {
    {"StartUpState", {}, {"None", "No MIDI Port Selected", clRed}},
    {"SteadyClockFirstWindowIsGreen", {C(120), E()}, {"120", kReceiving, clGreen}},
    {"SecondWindowIsLime", {C(120), E(), C(120), E()}, {"120", kReceiving, clLime}},
    {"ThirdWindowIsGreenAgain", {C(120), E(), C(120), E(), C(120), E()}, {"120", kReceiving, clGreen}},
    {"WindowBoundaryBefore", {C(119), E()}, {"119", kReceiving, clGreen}},
    {"WindowBoundaryAfter", {C(119), E(), C(121), E()}, {"121", kReceiving, clLime}},
    {"OneClockIsATempo", {C(1), E()}, {"1", kReceiving, clGreen}},
    {"NoClockIsRed", {E()}, {"None", kNoClock, clRed}},
    {"SilenceAfterClockIsRed", {C(120), E(), E()}, {"None", kNoClock, clRed}},
    {"StartShowsAtOnce", {M(0xFA)}, {"...", kStart, clPurple}},
    {"StopShowsAtOnceAndKeepsTempo", {C(120), E(), M(0xFC)}, {"120", kStop, clPurple}},
    {"EvaluationAfterStartChangesNothing", {C(120), M(0xFA), C(30), E()}, {"...", kStart, clPurple}},
    {"EvaluationAfterStopChangesNothing", {C(90), E(), M(0xFC), C(10), E()}, {"90", kStop, clPurple}},
    {"AfterStartNextWindowShowsTempo", {M(0xFA), C(50), E(), C(120), E()}, {"120", kReceiving, clLime}},
    {"AfterStartSilentWindowIsRed", {M(0xFA), E(), E()}, {"None", kNoClock, clRed}},
    {"DiscardedCountIsNotCarriedOver", {C(100), M(0xFA), E(), C(20), E()}, {"20", kReceiving, clLime}},
    {"StartThenStopShowsStop", {M(0xFA), M(0xFC)}, {"...", kStop, clPurple}},
    {"StopThenStartShowsStart", {C(60), E(), M(0xFC), M(0xFA)}, {"...", kStart, clPurple}},
    {"StartThenStopSurvivesEvaluation", {M(0xFA), C(5), M(0xFC), E()}, {"...", kStop, clPurple}},
    {"ContinueIsIgnored", {M(0xFB), E()}, {"None", kNoClock, clRed}},
    {"ActiveSensingIsIgnored", {C(120), E(), M(0xFE), C(120), E()}, {"120", kReceiving, clLime}},
    {"NotesAndOtherStatusesAreIgnored",
     {M(0x90), M(0x80), M(0xB0), M(0xF0), M(0xF7), M(0xF9), M(0xFF), M(0x00), C(48), E()},
     {"48", kReceiving, clGreen}},
    {"ContinueDoesNotHoldTheWindow", {C(120), M(0xFB), E()}, {"120", kReceiving, clGreen}},
};

class ClockEvaluationTable : public ClockEvaluation, public ::testing::WithParamInterface<Case> {};

TEST_P(ClockEvaluationTable, ShowsTheRowOfTheDisplayTable) {
  for (const Step& s : GetParam().Steps) {
    switch (s.What) {
      case Step::Clock: Clocks(s.Value); break;
      case Step::Message: Send(static_cast<Byte>(s.Value)); break;
      case Step::Eval: Evaluate(); break;
    }
  }
  const Shown shown = Display();
  const Shown& want = GetParam().Expected;
  EXPECT_EQ(shown.Readout, want.Readout);
  EXPECT_EQ(shown.Status, want.Status);
  EXPECT_EQ(shown.Color, want.Color);
}

INSTANTIATE_TEST_SUITE_P(Rows, ClockEvaluationTable, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST_F(ClockEvaluation, OnlyTheStatusByteCounts) {
  // Data bytes of any value beside a clock status are not looked at.
  Send(0xF8, 0x12, 0x34);
  Send(0xF8, 0xFF, 0xFF);
  Send(0x12, 0xF8, 0xF8);
  Evaluate();
  EXPECT_EQ(Display().Readout, "2");
}

TEST_F(ClockEvaluation, ParityCountsEveryEvaluationShownOrNot) {
  // Evaluations 0 (shown), 1 (discarded), 2 (silent) and 3 (shown, odd: lime).
  Clocks(10);
  Evaluate();
  Send(0xFA);
  Evaluate();
  Evaluate();
  Clocks(10);
  Evaluate();
  EXPECT_EQ(WindowsElapsed, 4);
  EXPECT_EQ(Display().Color, clLime);
}

TEST_F(ClockEvaluation, EvaluationClearsTheCounters) {
  Clocks(7);
  Send(0xFA);
  Send(0xFC);
  Evaluate();
  EXPECT_EQ(ClocksInWindow.load(), 0);
  EXPECT_EQ(StartsInWindow, 0);
  EXPECT_EQ(StopsInWindow, 0);
  EXPECT_EQ(WindowsElapsed, 1);
}

TEST_F(ClockEvaluation, ClockPathAllocatesNothing) {
  zorven::test::AllocationCounter allocations;
  for (int i = 0; i < 100000; ++i) Send(0xF8);
  EXPECT_EQ(allocations.Count(), 0u);
  EXPECT_EQ(ClocksInWindow.load(), 100000);
}

TEST_F(ClockEvaluation, StartStopAndEvaluationAllocateNothing) {
  // Warm up: the first showing sizes the labels' text buffers.
  Clocks(120);
  Evaluate();
  Send(0xFA);
  vcl::UiQueue::RunPending();
  zorven::test::AllocationCounter allocations;
  for (int i = 0; i < 100; ++i) {
    Send(0xFA);
    Send(0xFC);
    Clocks(120);
    Evaluate();
    Evaluate();
  }
  EXPECT_EQ(allocations.Count(), 0u);
}

TEST_F(ClockEvaluation, ClocksFromAnotherThreadAreNeitherLostNorCountedTwice) {
  // The evaluation runs here, on the UI thread, so every evaluation's read-out can be read
  // before the next one; a second thread sends clocks as fast as it can meanwhile.
  // The sender waits for an evaluation after each tenth of its clocks, so that however the
  // two threads are scheduled, evaluations fall in the middle of the stream.
  constexpr int kClocks = 300000;
  std::atomic<bool> done{false};
  std::atomic<int> evaluations{0};
  std::thread sender([&] {
    for (int i = 0; i < kClocks; ++i) {
      form_->MidiIn1Short(form_, 0xF8, 0, 0);
      if (i % (kClocks / 10) == kClocks / 10 - 1) {
        const int seen = evaluations.load();
        while (evaluations.load() == seen) std::this_thread::yield();
      }
    }
    done = true;
  });
  long long shown = 0;
  auto evaluate = [&] {
    Evaluate();
    const std::string readout = Display().Readout;
    if (readout != "None") shown += std::stoll(readout);
    ++evaluations;
  };
  while (!done) evaluate();
  sender.join();
  evaluate();
  EXPECT_EQ(shown, kClocks);
  EXPECT_GT(evaluations.load(), 10);
}

TEST_F(ClockEvaluation, StartRacingAnEvaluationAlwaysEndsWithTheStartUp) {
  // Whichever comes first, the Start text must be what stays: an evaluation that read the
  // counters before the Start must not overwrite it.
  for (int round = 0; round < 500; ++round) {
    Clocks(120);
    Evaluate();  // a tempo is up, and the window is clean
    Display();
    std::barrier sync(2);
    std::thread midi([&] {
      sync.arrive_and_wait();
      form_->MidiIn1Short(form_, 0xFA, 0, 0);
    });
    sync.arrive_and_wait();
    Evaluate();
    midi.join();
    const Shown s = Display();
    ASSERT_EQ(s.Status, kStart) << "round " << round;
    ASSERT_EQ(s.Color, clPurple) << "round " << round;
    ASSERT_EQ(s.Readout, "...") << "round " << round;
    Evaluate();  // clears the Start for the next round
  }
}

TEST_F(ClockEvaluation, WorkQueuedForADestroyedWindowNeverRuns) {
  Send(0xFA);
  ASSERT_GT(vcl::UiQueue::PendingCount(), 0);
  form_->Free();
  form_ = new TDaxMIDIMain(nullptr);
  EXPECT_EQ(vcl::UiQueue::RunPending(), 0);
}

}  // namespace

// The detector window as the user meets it: the port list, the port choice and its status rows,
// the first evaluation after a choice, the link and the help button. Loopback driver, manual
// clock.
namespace {

class DetectorWindow : public ::testing::Test {
 protected:
  explicit DetectorWindow(DWORD start = 1000) : clock_(start) {}
  void SetUp() override {
    ClocksInWindow = 0;
    StartsInWindow = 0;
    StopsInWindow = 0;
    WindowsElapsed = 0;
  }
  void TearDown() override {
    vcl::UiQueue::RunPending();
    if (form_ != nullptr) form_->Free();
    if (HelpForm != nullptr) FreeAndNil(HelpForm);
  }
  // Declares the devices (a failing one gets MMSYSERR_ALLOCATED), then creates the window.
  void Create(int devices, int failing = -1) {
    for (int i = 0; i < devices; ++i) drv_.AddInput("Device " + std::to_string(i));
    if (failing >= 0) drv_.FailInputOpen(static_cast<UINT>(failing), MMSYSERR_ALLOCATED);
    form_ = new TDaxMIDIMain(nullptr);
  }
  void Choose(int index) { form_->MIDIInComboBox->UserSelected(index); }
  void ChooseNone() { Choose(form_->MidiIn1->NumDevs()); }
  Shown Display() {
    vcl::UiQueue::RunPending();
    return {form_->BPMLabel->Caption(), form_->StatusLabel->Caption(), form_->StatusLabel->Font()->Color()};
  }
  bool AnyOpen() {
    for (UINT i = 0; i < 13; ++i) {
      if (drv_.InputOpen(i)) return true;
    }
    return false;
  }

  winmm::ManualClock clock_;
  winmm::LoopbackDriver drv_;
  TDaxMIDIMain* form_ = nullptr;
};

const char* kNoPort = "No MIDI Port Selected";
const char* kNotReady = "MIDI Port not ready!";
const char* kSelected = "MIDI Port Selected ...";

struct ListCase {
  int Devices;
  int Listed;
  friend void PrintTo(const ListCase& c, std::ostream* os) { *os << c.Devices << " devices"; }
};

class DetectorWindowList : public DetectorWindow, public ::testing::WithParamInterface<ListCase> {};

TEST_P(DetectorWindowList, ListsTheDevicesThenNoneSelectedAndOpensNothing) {
  Create(GetParam().Devices);
  const std::vector<AnsiString> items = form_->MIDIInComboBox->Items()->ToVector();
  ASSERT_EQ(static_cast<int>(items.size()), GetParam().Listed + 1);
  for (int i = 0; i < GetParam().Listed; ++i) EXPECT_EQ(items[static_cast<std::size_t>(i)], "Device " + std::to_string(i));
  EXPECT_EQ(items.back(), "None");
  EXPECT_EQ(form_->MIDIInComboBox->ItemIndex(), GetParam().Listed);
  EXPECT_FALSE(AnyOpen());
  EXPECT_FALSE(form_->TempoTimer1->Enabled());
  const Shown s = Display();
  EXPECT_EQ(s.Readout, "None");
  EXPECT_EQ(s.Status, kNoPort);
  EXPECT_EQ(s.Color, clRed);
}

INSTANTIATE_TEST_SUITE_P(Devices, DetectorWindowList,
                         ::testing::Values(ListCase{0, 0}, ListCase{3, 3}, ListCase{13, 12}),
                         [](const auto& info) { return std::to_string(info.param.Devices); });

TEST_F(DetectorWindow, WithNoDeviceChoosingNoneAgainShowsNoPort) {
  Create(0);
  ChooseNone();
  EXPECT_EQ(Display().Status, kNoPort);
  EXPECT_EQ(Display().Color, clRed);
}

// Every choice from every state: the state it leads to, by its status row, port and timer.
enum class State { NoPort, NotReady, Listening };
struct Transition {
  State From;
  State To;
};

class DetectorWindowStates : public DetectorWindow, public ::testing::WithParamInterface<Transition> {
 protected:
  // Device 0 works, device 1 fails to open.
  void Enter(State s) {
    switch (s) {
      case State::NoPort: ChooseNone(); break;
      case State::NotReady: Choose(1); break;
      case State::Listening: Choose(0); break;
    }
  }
};

TEST_P(DetectorWindowStates, EveryChoiceLeadsToTheStateItsOutcomeGives) {
  Create(2, 1);
  Enter(GetParam().From);
  clock_.Advance(10);  // a first evaluation, if the timer runs
  Display();
  form_->BPMLabel->SetCaption("kept");
  Enter(GetParam().To);
  const Shown s = Display();
  EXPECT_EQ(s.Readout, "kept") << "no choice touches the read-out";
  switch (GetParam().To) {
    case State::NoPort:
      EXPECT_EQ(s.Status, kNoPort);
      EXPECT_EQ(s.Color, clRed);
      EXPECT_FALSE(AnyOpen());
      EXPECT_FALSE(form_->TempoTimer1->Enabled());
      break;
    case State::NotReady:
      EXPECT_EQ(s.Status, kNotReady);
      EXPECT_EQ(s.Color, clRed);
      EXPECT_FALSE(drv_.InputOpen(0));
      EXPECT_FALSE(form_->TempoTimer1->Enabled());
      break;
    case State::Listening:
      EXPECT_EQ(s.Status, kSelected);
      EXPECT_EQ(s.Color, clTeal);
      EXPECT_TRUE(drv_.InputOpen(0));
      EXPECT_TRUE(form_->TempoTimer1->Enabled());
      break;
  }
  if (GetParam().To != State::Listening) {
    clock_.Advance(5000);
    EXPECT_EQ(Display().Status, s.Status) << "no evaluations without a port";
  }
}

std::vector<Transition> AllTransitions() {
  std::vector<Transition> all;
  for (State from : {State::NoPort, State::NotReady, State::Listening}) {
    for (State to : {State::NoPort, State::NotReady, State::Listening}) all.push_back({from, to});
  }
  return all;
}

std::string StateName(State s) {
  return s == State::NoPort ? "NoPort" : s == State::NotReady ? "NotReady" : "Listening";
}

INSTANTIATE_TEST_SUITE_P(Choices, DetectorWindowStates, ::testing::ValuesIn(AllTransitions()),
                         [](const auto& info) { return StateName(info.param.From) + "To" + StateName(info.param.To); });

// Clock sources on the loopback devices, on the manual clock's time line: a source at Tempo BPM
// sends a clock every 2500 / Tempo ms, whether or not anybody listens.
class DetectorWindowWithSources : public DetectorWindow {
 protected:
  struct Source {
    UINT Device;
    double Tempo;
    double NextMs;
  };
  void Play(UINT device, double tempo) { sources_.push_back({device, tempo, static_cast<double>(now_)}); }
  void StopSources() { sources_.clear(); }
  // Lets Ms pass, one millisecond at a time, each source sending the clocks that fall due.
  void Run(int ms) {
    for (int i = 0; i < ms; ++i) {
      ++now_;
      clock_.Advance(1);
      for (Source& s : sources_) {
        while (s.NextMs <= static_cast<double>(now_)) {
          drv_.Send(s.Device, {0xF8});
          s.NextMs += 2500.0 / s.Tempo;
        }
      }
    }
  }
  long long now_ = 0;
  std::vector<Source> sources_;
};

TEST_F(DetectorWindowWithSources, AChoiceShowsSelectedUntilTheFirstFullWindowThenItsTempo) {
  Create(1);
  Play(0, 120);
  Run(3000);  // the clock has been running for a while when the port is chosen
  Choose(0);
  Run(5);
  EXPECT_EQ(WindowsElapsed, 1) << "the first evaluation came 5 ms after the choice";
  Shown s = Display();
  EXPECT_EQ(s.Status, kSelected) << "and showed nothing: it only started the first full window";
  EXPECT_EQ(s.Color, clTeal);
  EXPECT_EQ(s.Readout, "None");
  Run(2499);
  EXPECT_EQ(Display().Status, kSelected) << "still up just before the first full window ends";
  Run(1);
  s = Display();
  EXPECT_EQ(WindowsElapsed, 2);
  EXPECT_TRUE(s.Readout == "119" || s.Readout == "120" || s.Readout == "121") << s.Readout;
  EXPECT_EQ(s.Status, "Receiving MIDI Clock ...");
  EXPECT_EQ(s.Color, clLime) << "the second evaluation: the parity counts the unshown first one";
}

TEST_F(DetectorWindowWithSources, WithNoClockTheFirstFullWindowShowsNone) {
  Create(1);
  Choose(0);
  Run(2504);
  EXPECT_EQ(Display().Status, kSelected);
  Run(1);
  const Shown s = Display();
  EXPECT_EQ(s.Readout, "None");
  EXPECT_EQ(s.Status, "No MIDI Clock ...");
  EXPECT_EQ(s.Color, clRed);
}

// Switching from a port at one tempo to a port at another, at every phase of the old port's
// window: the first reading after the switch is the new port's tempo, never a partial count
// of the old one.
class DetectorWindowSwitch : public DetectorWindowWithSources, public ::testing::WithParamInterface<int> {};

TEST_P(DetectorWindowSwitch, TheFirstReadingAfterASwitchIsTheNewPortsTempo) {
  Create(2);
  Play(0, 120);
  Play(1, 90);
  Choose(0);
  Run(5 + 2500);
  ASSERT_EQ(WindowsElapsed, 2);
  Run(GetParam());  // into the old port's unfinished window
  Choose(1);
  EXPECT_FALSE(drv_.InputOpen(0));
  const std::int32_t before = WindowsElapsed;
  Run(5);
  EXPECT_EQ(WindowsElapsed, before + 1);
  EXPECT_EQ(Display().Status, kSelected) << "the first evaluation after the switch shows nothing";
  Run(2500);
  const Shown s = Display();
  EXPECT_TRUE(s.Readout == "89" || s.Readout == "90" || s.Readout == "91") << "read " << s.Readout;
  EXPECT_EQ(s.Status, "Receiving MIDI Clock ...");
}

INSTANTIATE_TEST_SUITE_P(MsIntoTheWindow, DetectorWindowSwitch, ::testing::Values(1, 600, 1250, 2000, 2499));

// A server that hands its clients their events once a cycle: jackd and PipeWire in the system
// tests run 1,024-frame cycles at 48 kHz (21.333 ms), so a 140 BPM clock (17.857 ms) arrives as
// one or two clocks at each cycle's end. The grid and the clock come back into one phase every
// 8 s (the least common multiple of 64/3 and 125/7 ms). A switch from a 120 BPM port to it at
// every ms of the first three cycles, and then every 97 ms across those 8 s: the first full
// window after it holds 2,500 ms of clocks, whole cycles of them, and so reads 139, 140 or
// 141 and never further off, whatever the phase of the choice.
class DetectorWindowOnACycleGrid : public DetectorWindowWithSources {
 protected:
  static constexpr double kCycleMs = 1024.0 * 1000.0 / 48000.0;
  // Lets Ms pass: each source's clocks fall due on its own time line and are delivered together
  // in the first ms after the end of the cycle that holds them (after that ms's timer callbacks).
  void RunOnGrid(int ms) {
    const long long until = now_ + ms;
    while (now_ < until) {
      const long long nextCycle = static_cast<long long>(std::floor(static_cast<double>(now_) / kCycleMs) + 1);
      const long long step = std::min(until, static_cast<long long>(std::ceil(static_cast<double>(nextCycle) * kCycleMs))) - now_;
      clock_.Advance(static_cast<DWORD>(step));
      now_ += step;
      const double cycleEnd = std::floor(static_cast<double>(now_) / kCycleMs) * kCycleMs;
      for (Source& s : sources_) {
        while (s.NextMs < cycleEnd) {
          drv_.Send(s.Device, {0xF8});
          s.NextMs += 2500.0 / s.Tempo;
        }
      }
    }
  }
};

TEST_F(DetectorWindowOnACycleGrid, TheFirstReadingAfterATypedSwitchIsTheTempoAtEveryPhase) {
  Create(2);
  Play(0, 120);
  Play(1, 140);
  std::vector<int> phases;
  for (int ms = 0; ms < 64; ++ms) phases.push_back(ms);
  for (int ms = 64; ms < 8000; ms += 97) phases.push_back(ms);
  int lowest = 140, highest = 140, worst = -1, worstPhase = -1;
  for (const int phase : phases) {
    Choose(0);
    RunOnGrid(1000 + phase);  // listening to the first port for a while, into its window
    Choose(1);
    RunOnGrid(5);
    ASSERT_EQ(Display().Status, kSelected) << "phase " << phase;
    RunOnGrid(2499);
    ASSERT_EQ(Display().Status, kSelected) << "phase " << phase << ": up until the first full window ends";
    RunOnGrid(1);
    const Shown s = Display();
    ASSERT_EQ(s.Status, "Receiving MIDI Clock ...") << "phase " << phase;
    const int read = std::atoi(s.Readout.c_str());
    if (std::abs(read - 140) > worst) {
      worst = std::abs(read - 140);
      worstPhase = phase;
    }
    lowest = std::min(lowest, read);
    highest = std::max(highest, read);
    EXPECT_TRUE(read >= 139 && read <= 141) << "read " << s.Readout << " for 140 BPM, the choice " << phase << " ms into the phase";
    // The choices start 8,000 ms apart in the pattern plus Phase: the next one starts afresh.
    RunOnGrid(8000 - ((1000 + phase + 2505) % 8000));
  }
  std::printf("over %zu phases of the choice: read %d to %d for 140 BPM (furthest off at %d ms)\n", phases.size(), lowest,
              highest, worstPhase);
}

// The clock analysis's own read-out against the window itself, where every message is
// delivered at its own time: one sequence of messages, fed to the window's own evaluation on
// the manual clock and to the clock analysis with the same times, reads the same after every
// window: tempo, "..." after a Start, the
// reading held over a window with a Start or a Stop, "None" once the clock is silent. At 300
// BPM the analysis's windows (from half way between its first two clocks) begin half a ms after
// the window's own (5 ms after the choice), and no clock falls between.
TEST_F(DetectorWindowWithSources, TheAnalysisReadsWhatTheWindowShows) {
  Create(1);
  analysis::ClockAnalyser model;
  const auto send = [&](std::uint8_t b) {
    drv_.Send(0, {b});
    model.Feed(now_ * 1'000'000, &b, 1);
  };
  Choose(0);
  const long long chosen = now_;
  // A 300 BPM source from the first ms after the choice, sending to both.
  double next = static_cast<double>(now_ + 1);
  bool playing = true;
  const auto run = [&](long long until) {
    while (now_ < until) {
      ++now_;
      clock_.Advance(1);
      while (playing && next <= static_cast<double>(now_)) {
        send(0xF8);
        next += 2500.0 / 300;
      }
    }
    model.Poll(now_ * 1'000'000);
  };
  const auto shown = [&] {
    const analysis::DetectorReadout d = model.Detector();
    switch (d.Shows) {
      case analysis::DetectorShows::Tempo: return std::to_string(d.Shown);
      case analysis::DetectorShows::Dots: return std::string("...");
      case analysis::DetectorShows::None: return std::string("None");
      case analysis::DetectorShows::Nothing: break;
    }
    return std::string("(nothing)");
  };
  const auto windowEnd = [&](int k) { return chosen + 5 + 2500LL * k; };
  for (int k = 1; k <= 9; ++k) {
    // Within window k + 1: a Start in the third, a Stop in the sixth, then silence.
    run(windowEnd(k) + 60);
    EXPECT_EQ(shown(), Display().Readout) << "after window " << k;
    run(windowEnd(k) + 1250);
    if (k == 2) send(0xFA);
    if (k == 5) {
      send(0xFC);
      playing = false;
    }
    if (k == 2) {
      EXPECT_EQ(shown(), Display().Readout) << "at the Start";
    }
  }
  EXPECT_EQ(Display().Readout, "None") << "the sequence ends silent";
}

// The probe's detector column beside the window itself, on a server that hands its clients a
// cycle's events together as the cycle begins (1,024 frames at 48 kHz, as jackd and PipeWire run
// in the system tests), up to a cycle before the clocks' own times: a 120 BPM clock exact to the
// frame, to the window on one device and to a listening session on the other, both choosing
// their port at one moment, at several phases of that moment against the cycles and the clock.
// After every window the column reads what the window shows: 119, 120 or 121, as the window
// reads them, where the clocks' own times hold 120 in every window.
class DetectorWindowBesideTheColumn : public DetectorWindow {
 protected:
  void TearDown() override {
    session_.reset();
    session::SetClock(nullptr);
    DetectorWindow::TearDown();
  }
  class Quiet final : public session::Teller {
   public:
    void Event(const session::EventLine&) override {}
    void Report(const session::Snapshot&) override {}
    void Connection(double, std::size_t, const std::string&) override {}
    void Say(const std::string&) override {}
  };
  static std::int64_t Ns(double ms) { return std::llround(ms * 1e6); }
  // A frame's time on the manual clock's line: frame 0 at 1,000 ms.
  static double FrameMs(double frame) { return 1000 + frame / 48.0; }
  // Lets time come to Ms: each cycle that begins meanwhile hands its clocks (one every 1,000
  // frames) to both devices at the first ms of the cycle, each clock with its own time to the
  // session, which is told the time then.
  void RunTo(double ms) {
    for (;;) {
      const double due = std::ceil(FrameMs(1024.0 * static_cast<double>(cycle_)));
      if (due > ms) break;
      clock_.Advance(static_cast<DWORD>(due - clock_.Now()));
      now_ = Ns(due);
      for (; 1000.0 * static_cast<double>(clock_n_) < 1024.0 * static_cast<double>(cycle_ + 1); ++clock_n_) {
        const std::uint8_t f8 = 0xF8;
        drv_.Send(0, &f8, 1);
        drv_.Send(1, &f8, 1, Ns(FrameMs(1000.0 * static_cast<double>(clock_n_))));
      }
      if (session_) session_->Process(now_);
      ++cycle_;
    }
    clock_.Advance(static_cast<DWORD>(ms - clock_.Now()));
    now_ = Ns(ms);
    if (session_) session_->Process(now_);
  }
  std::string Column() const {
    const analysis::DetectorReadout d = session_->SoFar(now_).Detector;
    switch (d.Shows) {
      case analysis::DetectorShows::Tempo: return std::to_string(d.Shown);
      case analysis::DetectorShows::Dots: return "...";
      case analysis::DetectorShows::None: return "None";
      case analysis::DetectorShows::Nothing: break;
    }
    return "(nothing)";
  }

  static inline std::atomic<std::int64_t> now_{0};  // the test's time line, ns
  long long cycle_ = 0, clock_n_ = 0;
  Quiet quiet_;
  std::unique_ptr<session::Listening> session_;
};

TEST_F(DetectorWindowBesideTheColumn, TheColumnReadsWhatTheWindowShowsAfterEveryWindow) {
  Create(2);
  session::SetClock([] { return now_.load(); });
  std::map<std::string, int> readings;
  double at = 2000;
  for (const double phase : {0.0, 3.0, 7.0, 10.0, 14.0, 17.0}) {
    RunTo(at + phase);
    Choose(0);
    session::Settings s;
    s.Port = "Device 1";
    session_ = std::make_unique<session::Listening>(s, quiet_);
    ASSERT_EQ(session_->Open(now_), 0);
    const double chosen = at + phase;
    for (int k = 1; k <= 17; ++k) {
      // Past the end of window K (the column closes a window 50 ms after its end).
      RunTo(chosen + 5 + 2500.0 * k + 60);
      const std::string window = Display().Readout;
      EXPECT_EQ(Column(), window) << "the choice " << phase << " ms into the phase, after window " << k;
      ++readings[window];
    }
    session_.reset();
    ChooseNone();
    at = chosen + 5 + 2500.0 * 17 + 1000;
  }
  EXPECT_GT(readings["119"], 0);
  EXPECT_GT(readings["121"], 0);
  EXPECT_EQ(readings["119"] + readings["120"] + readings["121"], 6 * 17) << "nothing else";
  std::printf("the window read 119 %d, 120 %d, 121 %d times\n", readings["119"], readings["120"], readings["121"]);
}

TEST_F(DetectorWindowWithSources, AStartInTheFirstWindowShowsAtOnceAndThatWindowIsDiscarded) {
  Create(1);
  Play(0, 120);
  Choose(0);
  Run(1000);
  drv_.Send(0, {0xFA});
  Shown s = Display();
  EXPECT_EQ(s.Status, "Clock Start Received ...");
  EXPECT_EQ(s.Readout, "...");
  Run(1505);
  EXPECT_EQ(WindowsElapsed, 2);
  EXPECT_EQ(Display().Status, "Clock Start Received ...") << "the first full window is discarded";
  Run(2500);
  s = Display();
  EXPECT_TRUE(s.Readout == "119" || s.Readout == "120" || s.Readout == "121") << s.Readout;
  EXPECT_EQ(s.Color, clGreen) << "WindowsElapsed 2 at the third evaluation";
}

TEST_F(DetectorWindowWithSources, AChoiceThatFailsClearsNothing) {
  // Only a port that opens starts a fresh window; the counters of a failed choice stay.
  Create(2, 1);
  Play(0, 120);
  Choose(0);
  Run(1000);
  const std::int32_t counted = ClocksInWindow;
  ASSERT_GT(counted, 40);
  Choose(1);
  EXPECT_EQ(Display().Status, kNotReady);
  EXPECT_EQ(ClocksInWindow, counted);
}

TEST_F(DetectorWindow, ChoosingNoneWhileListeningStopsTheTimerAndClosesThePort) {
  Create(1);
  Choose(0);
  clock_.Advance(5);
  std::vector<BYTE> clocks(120, 0xF8);
  drv_.Send(0, clocks.data(), clocks.size());
  clock_.Advance(2500);
  ASSERT_EQ(Display().Readout, "120");
  ChooseNone();
  const Shown s = Display();
  EXPECT_EQ(s.Readout, "120");
  EXPECT_EQ(s.Status, kNoPort);
  EXPECT_FALSE(AnyOpen());
  EXPECT_EQ(clock_.ActiveTimers(), 0);
}

TEST_F(DetectorWindow, AnEditedTextIsAChoiceOfPortMinusOneThatFailsCleanly) {
  Create(2);
  Choose(0);
  form_->MIDIInComboBox->UserEdited("Devise");  // starts no item
  EXPECT_EQ(form_->MIDIInComboBox->ItemIndex(), -1);
  EXPECT_EQ(form_->MidiIn1->Port(), -1);
  EXPECT_EQ(form_->MidiIn1->OpenResult, MMSYSERR_BADDEVICEID);
  EXPECT_EQ(Display().Status, kNotReady);
  EXPECT_FALSE(AnyOpen());
  EXPECT_FALSE(form_->TempoTimer1->Enabled());
  Choose(1);
  EXPECT_EQ(Display().Status, kSelected) << "the next choice works again";
}

TEST_F(DetectorWindow, TheKeyboardChoosesAPortAsTheUserWould) {
  Create(2);
  form_->Show();
  QWidget* combo = vcl::detail::WidgetOf(form_->MIDIInComboBox);
  QTest::keyClick(combo, Qt::Key_Up);
  EXPECT_EQ(form_->MIDIInComboBox->ItemIndex(), 1);
  EXPECT_TRUE(drv_.InputOpen(1));
  EXPECT_EQ(Display().Status, kSelected);
}

TEST_F(DetectorWindow, TheLinkHandsExactlyItsTextToTheOpener) {
  Create(0);
  char dir[] = "/tmp/zorven-opener-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string script = std::string(dir) + "/opener";
  const std::string record = std::string(dir) + "/args";
  {
    std::ofstream f(script);
    f << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" << record << "'\n";
  }
  chmod(script.c_str(), 0755);
  win32::SetShellOpener(script.c_str());
  auto opened = [&] {
    std::ifstream f(record);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  };
  auto click = [&](const char* text) {
    unlink(record.c_str());
    form_->URLLabel->SetCaption(text);
    form_->URLLabel->Click();
  };
  click(form_->URLLabel->Caption().c_str());
  EXPECT_TRUE(zorven::test::WaitFor([&] { return !opened().empty(); }, std::chrono::seconds(5)));
  EXPECT_EQ(opened(), "1\nhttp://www.zorven.example.org\n");
  // A text that a shell would take apart reaches the opener whole, as one argument.
  click("http://x.example/a b;touch /tmp/zorven-pwned $(id)");
  EXPECT_TRUE(zorven::test::WaitFor([&] { return !opened().empty(); }, std::chrono::seconds(5)));
  EXPECT_EQ(opened(), "1\nhttp://x.example/a b;touch /tmp/zorven-pwned $(id)\n");
  // An empty text opens nothing.
  click("");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(opened(), "");
  win32::SetShellOpener(nullptr);
  unlink(script.c_str());
  rmdir(dir);
}

TEST_F(DetectorWindow, TheHelpButtonShowsTheOneHelpWindowModally) {
  Create(0);
  HelpForm = new THelpForm(nullptr);
  form_->Show();
  int shown = 0;
  std::function<void()> closeWhenUp = [&] {
    if (!HelpForm->Modal()) {
      QTimer::singleShot(1, closeWhenUp);
      return;
    }
    ++shown;
    EXPECT_EQ(QApplication::activeModalWidget(), vcl::detail::WidgetOf(HelpForm));
    vcl::detail::WidgetOf(HelpForm)->close();
  };
  for (int i = 0; i < 2; ++i) {
    QTimer::singleShot(1, closeWhenUp);
    QTest::mouseClick(static_cast<QPushButton*>(vcl::detail::WidgetOf(form_->HelpButton)), Qt::LeftButton);
    EXPECT_FALSE(HelpForm->Modal());
    EXPECT_FALSE(vcl::detail::WidgetOf(HelpForm)->isVisible()) << "closing hides it";
  }
  EXPECT_EQ(shown, 2);
}

struct ControlCase {
  const char* Name;
  int Left, Top, Width, Height;  // the description's values
  const char* Face;
  int Pixels;
  bool Bold, Underline;
  TColor Color;
  bool AutoSized;
  friend void PrintTo(const ControlCase& c, std::ostream* os) { *os << c.Name; }
};

const ControlCase kControls[] = {
    {"Label1", 8, 40, 37, 16, "Liberation Sans", 13, true, false, clBlue, true},
    {"BPMLabel", 8, 56, 94, 45, "Liberation Sans", 40, false, false, clBlue, true},
    {"Label6", 8, 0, 76, 13, "Liberation Sans", 11, false, false, clWindowText, true},
    {"StatusLabel", 8, 104, 191, 22, "Liberation Sans", 19, false, false, clRed, true},
    {"URLLabel", 8, 152, 147, 13, "Liberation Sans", 11, false, true, clBlue, true},
    {"Label3", 8, 136, 146, 13, "Liberation Sans", 11, false, false, clWindowText, true},
    {"MIDIInComboBox", 8, 16, 201, 21, "Liberation Sans", 11, false, false, clWindowText, false},
    {"HelpButton", 168, 152, 17, 17, "Liberation Sans", 11, false, false, clWindowText, false},
};

class DetectorWindowLayout : public DetectorWindow, public ::testing::WithParamInterface<ControlCase> {};

TEST_P(DetectorWindowLayout, EachControlSitsAndLooksAsDescribed) {
  Create(0);
  form_->Show();
  const ControlCase& c = GetParam();
  auto* control = static_cast<TControl*>(form_->FindComponent(c.Name));
  ASSERT_NE(control, nullptr);
  const QWidget* w = vcl::detail::WidgetOf(control);
  EXPECT_EQ(w->x(), c.Left);
  EXPECT_EQ(w->y(), c.Top);
  if (c.AutoSized) {
    // A label takes the size of its text in its face; the face has Arial's metrics, so the
    // description's size is met within a few pixels.
    EXPECT_NEAR(w->width(), c.Width, 8);
    EXPECT_NEAR(w->height(), c.Height, 3);
  } else {
    EXPECT_EQ(w->width(), c.Width);
    EXPECT_EQ(w->height(), c.Height);
  }
  EXPECT_EQ(w->font().family(), QString::fromLatin1(c.Face));
  EXPECT_EQ(w->font().pixelSize(), c.Pixels);
  EXPECT_EQ(w->font().bold(), c.Bold);
  EXPECT_EQ(w->font().underline(), c.Underline);
  EXPECT_EQ(w->palette().color(QPalette::WindowText), vcl::detail::ToQColor(c.Color));
  EXPECT_TRUE(w->geometry().right() < 217 && w->geometry().bottom() < 175) << "inside the client area";
}

INSTANTIATE_TEST_SUITE_P(Controls, DetectorWindowLayout, ::testing::ValuesIn(kControls),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST_F(DetectorWindow, TheWindowItselfAsDescribed) {
  Create(0);
  form_->Show();
  const QWidget* w = vcl::detail::WidgetOf(form_);
  EXPECT_EQ(w->windowTitle(), QStringLiteral("ZORVEN v 1.00b"));
  EXPECT_EQ(w->size(), QSize(217, 175));
  EXPECT_EQ(w->minimumSize(), w->maximumSize()) << "a single fixed border: not resizable";
  EXPECT_EQ(form_->Left(), 303);
  EXPECT_EQ(form_->Top(), 139);
  EXPECT_EQ(form_->BorderStyle(), bsSingle);
  EXPECT_TRUE(w->windowFlags() & Qt::WindowMinimizeButtonHint);
  EXPECT_EQ(w->palette().color(QPalette::Window), vcl::detail::ToQColor(clBtnFace));
  EXPECT_EQ(form_->Font()->Name(), "MS Sans Serif");
  EXPECT_EQ(form_->Font()->Height(), -11);
  EXPECT_EQ(form_->BPMLabel->Alignment(), taCenter);
  EXPECT_EQ(form_->URLLabel->Cursor(), crHandPoint);
  EXPECT_EQ(form_->MIDIInComboBox->Cursor(), crHandPoint);
  EXPECT_EQ(vcl::detail::WidgetOf(form_->URLLabel)->cursor().shape(), Qt::PointingHandCursor);
  EXPECT_EQ(form_->MIDIInComboBox->ItemHeight(), 13);
  EXPECT_EQ(form_->MIDIInComboBox->Style(), csDropDown);
  EXPECT_FALSE(form_->MIDIInComboBox->Sorted());
  EXPECT_EQ(form_->TabList(), (std::vector<TWinControl*>{form_->MIDIInComboBox, form_->HelpButton}));
  QApplication::processEvents();
  EXPECT_TRUE(form_->MIDIInComboBox->Focused()) << "the port list has the focus when the window opens";
  EXPECT_EQ(form_->Label3->ShowHint(), false);
  // The two components, in the order the description creates them, with their settings.
  std::vector<std::string> nonVisual;
  for (int i = 0; i < form_->ComponentCount(); ++i) {
    if (!form_->Components(i)->InheritsFrom(TControl::StaticClass)) nonVisual.push_back(form_->Components(i)->Name());
  }
  EXPECT_EQ(nonVisual, (std::vector<std::string>{"TempoTimer1", "MidiIn1"}));
  EXPECT_EQ(form_->TempoTimer1->Tempo(), 1);
  EXPECT_EQ(form_->TempoTimer1->Resolution(), 5);
  EXPECT_EQ(form_->TempoTimer1->Accuracy(), 5u);
  EXPECT_EQ(form_->TempoTimer1->MaxPending(), 2);
  EXPECT_FALSE(form_->MidiIn1->Using());
  EXPECT_TRUE(form_->MidiIn1->UseShort());
  EXPECT_FALSE(form_->MidiIn1->OnSysEx());
}

TEST(DetectorWindowTeardown, ClosingWhileClocksFloodStopsEverythingFirst) {
  // The real clock and a flood of clocks from the driver's thread: each window is destroyed
  // while both run. The sanitizers watch for a handler that outlives its controls.
  winmm::LoopbackDriver drv;
  drv.AddInput("Flood");
  drv.StartFlood(0, std::vector<BYTE>(32, 0xF8));
  for (int round = 0; round < 200; ++round) {
    auto* form = new TDaxMIDIMain(nullptr);
    form->MIDIInComboBox->UserSelected(0);
    ASSERT_TRUE(drv.InputOpen(0));
    std::this_thread::sleep_for(std::chrono::microseconds(round % 7 * 100));
    if (round % 5 == 0) form->MidiIn1Short(form, 0xFA, 0, 0);
    if (round % 3 == 0) QApplication::processEvents();
    form->Free();
    ASSERT_FALSE(drv.InputOpen(0)) << "round " << round;
  }
  EXPECT_GT(drv.StopFlood(), 0);
  EXPECT_EQ(vcl::UiQueue::RunPending(), 0) << "nothing queued for a window that is gone";
}

}  // namespace

// Long runs on the manual clock: the evaluation keeps its schedule for hours, across the wrap of
// the millisecond clock, and comes back after a stall of the timer thread.
namespace {

class LongRun : public DetectorWindow {
 protected:
  explicit LongRun(DWORD start = 1000) : DetectorWindow(start) {}
  // The clock of a 120 BPM source: clock j arrives at j x 125/6 ms after the first.
  static constexpr long long kNumerator = 125;
  static constexpr long long kDenominator = 6;

  // Sends every clock due before Until (ms since the port was chosen) that was not sent yet.
  void SendClocksBefore(long long until) {
    long long n = 0;
    while ((sent_ + n) * kNumerator < until * kDenominator) ++n;
    if (n == 0) return;
    buffer_.assign(static_cast<std::size_t>(n), 0xF8);
    drv_.Send(0, buffer_.data(), buffer_.size());
    sent_ += n;
  }
  // Moves the manual clock to At ms since the port was chosen.
  void AdvanceTo(long long at) {
    clock_.Advance(static_cast<DWORD>(at - now_));
    now_ = at;
  }
  long long Readout() {
    const std::string r = Display().Readout;
    return r == "None" ? 0 : std::stoll(r);
  }

  long long sent_ = 0;
  long long now_ = 0;
  std::vector<BYTE> buffer_;
};

class LongRunNearTheWrap : public LongRun {
 protected:
  LongRunNearTheWrap() : LongRun(0xFFFFFFFFu - 3'600'000u + 1) {}  // an hour before the wrap
};

TEST_F(LongRunNearTheWrap, TwoHoursAtTempo1KeepTheScheduleToTheCallback) {
  Create(1);
  Choose(0);
  const DWORD start = clock_.Now();
  // The first evaluation comes one callback after the start, each next one 500 callbacks later.
  constexpr long long kWindows = 2 * 3600 * 1000 / 2500;
  long long shown = 0;
  for (long long k = 0; k <= kWindows; ++k) {
    const long long due = 5 + 2500 * k;
    SendClocksBefore(due);
    AdvanceTo(due - 1);
    ASSERT_EQ(WindowsElapsed, k) << "evaluation " << k << " came early";
    AdvanceTo(due);
    ASSERT_EQ(WindowsElapsed, k + 1) << "evaluation " << k << " did not come on its callback";
    const long long r = Readout();
    if (k > 0) {
      ASSERT_GE(r, 119) << "window " << k;
      ASSERT_LE(r, 121) << "window " << k;
    }
    shown += r;
  }
  // The first clock (at 0 ms) falls into the 5 ms after the choice, which the first
  // evaluation only closes; every later one is shown once.
  EXPECT_EQ(shown, sent_ - 1) << "every clock sent after the first evaluation was shown once";
  EXPECT_EQ(sent_, 120 * kWindows + 1) << "the clock source's own count";
  EXPECT_LT(clock_.Now(), start) << "the millisecond clock has wrapped";
  const TColor shade = form_->StatusLabel->Font()->Color();
  EXPECT_TRUE(shade == clGreen || shade == clLime);
}

TEST_F(LongRun, AStallOfTenSecondsCatchesUpTwoEvaluationsAndTheNextFullWindowIsRightAgain) {
  Create(1);
  Choose(0);
  for (long long k = 0; k < 4; ++k) {  // four evaluations on schedule
    SendClocksBefore(5 + 2500 * k);
    AdvanceTo(5 + 2500 * k);
  }
  ASSERT_EQ(WindowsElapsed, 4);
  ASSERT_EQ(Readout(), 120);
  // The timer thread stalls for 10 s while the clock goes on arriving.
  clock_.Hold();
  const long long stallStart = now_;
  for (long long t = stallStart + 100; t <= stallStart + 10000; t += 100) {
    SendClocksBefore(t);
    AdvanceTo(t);
  }
  EXPECT_EQ(WindowsElapsed, 4) << "nothing runs while the timer thread is held";
  const long long heldBefore = clock_.CallbacksRun();
  clock_.Release();
  // 2,000 callbacks come back to back at the present time. Each that finds 5000 ms or more
  // since the reference (5000 / TickLength lies just above MaxPending, 2) is dropped and moves
  // the reference 5 ms on: 1,001 of them. The other 999 are processed, and the count climbs past
  // the one tick that falls due among them: one evaluation is caught up, within MaxPending.
  EXPECT_EQ(clock_.CallbacksRun() - heldBefore, 2000);
  EXPECT_EQ(WindowsElapsed, 5);
  EXPECT_EQ(Readout(), 480) << "the caught-up window holds the clocks of the whole stall";
  // The next tick was due at the very next count: one callback on. Then the schedule goes on,
  // 5005 ms later than before the stall (the dropped time is lost), window after window.
  SendClocksBefore(now_ + 5);
  AdvanceTo(now_ + 5);
  EXPECT_EQ(WindowsElapsed, 6);
  EXPECT_LE(Readout(), 1);
  for (int w = 0; w < 3; ++w) {
    SendClocksBefore(now_ + 2500);
    AdvanceTo(now_ + 2499);
    EXPECT_EQ(WindowsElapsed, 6 + w);
    AdvanceTo(now_ + 1);
    EXPECT_EQ(WindowsElapsed, 7 + w);
    const long long r = Readout();
    EXPECT_GE(r, 119) << "window " << w << " after the stall";
    EXPECT_LE(r, 121) << "window " << w << " after the stall";
  }
}

}  // namespace
