// The clock evaluation: what the read-out and the status line show for a stream of messages
// and evaluations, as the real labels show it.

#include "Unit1.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <atomic>
#include <barrier>
#include <string>
#include <thread>
#include <vector>

#include <vcl/UiQueue.h>
#include <vcl/detail/Widgets.h>

#include "support/AllocationCounter.h"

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
  constexpr int kClocks = 300000;
  std::atomic<bool> done{false};
  std::thread sender([&] {
    for (int i = 0; i < kClocks; ++i) form_->MidiIn1Short(form_, 0xF8, 0, 0);
    done = true;
  });
  long long shown = 0;
  int evaluations = 0;
  auto evaluate = [&] {
    Evaluate();
    ++evaluations;
    const std::string readout = Display().Readout;
    if (readout != "None") shown += std::stoll(readout);
  };
  while (!done) evaluate();
  sender.join();
  evaluate();
  EXPECT_EQ(shown, kClocks);
  EXPECT_GT(evaluations, 1);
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
