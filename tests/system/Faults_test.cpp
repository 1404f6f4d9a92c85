// The detector window when its surroundings misbehave, on a real JACK server with the real
// timer: the clock source dies, the server dies, the clock jitters, the user switches ports as
// fast as the window lets them.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include <vcl/UiQueue.h>

#include "Unit1.h"
#include "support/JackServer.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using zorven::test::WaitFor;

struct Shown {
  std::string Readout;
  std::string Status;
  TColor Color;
};

class Faults : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(jack_.Up()); }
  void TearDown() override {
    vcl::UiQueue::RunPending();
    if (form_ != nullptr) form_->Free();
  }
  void CreateWindow() {
    form_ = new TDaxMIDIMain(nullptr);
    vcl::UiQueue::RunPending();
  }
  int Item(const std::string& name) {
    const auto items = form_->MIDIInComboBox->Items()->ToVector();
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (items[i] == name) return static_cast<int>(i);
    }
    ADD_FAILURE() << name << " is not in the port list";
    return -1;
  }
  void Choose(int item) { form_->MIDIInComboBox->UserSelected(item); }
  Shown Display() {
    vcl::UiQueue::RunPending();
    return {form_->BPMLabel->Caption(), form_->StatusLabel->Caption(), form_->StatusLabel->Font()->Color()};
  }
  // Lets the UI thread run until the next evaluation has been shown; what it showed.
  Shown NextEvaluation(std::chrono::milliseconds timeout = 4s) {
    const std::int32_t seen = WindowsElapsed;
    WaitFor(
        [&] {
          vcl::UiQueue::RunPending();
          return WindowsElapsed != seen;
        },
        timeout);
    EXPECT_NE(WindowsElapsed, seen) << "no evaluation came";
    std::this_thread::sleep_for(5ms);
    return Display();
  }
  static ::testing::AssertionResult Tempo(const Shown& s) {
    if (std::abs(std::atoi(s.Readout.c_str()) - 120) <= zorven::test::JackServer::kReadoutSlack && s.Readout != "None") {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "read \"" << s.Readout << "\" with \"" << s.Status << "\"";
  }
  // That the clock is being read before a fault is brought on. On a loaded machine the
  // dummy-driver server now and then runs a cycle late or a client misses one (its log then
  // shows an XRun), and the window around it may read one clock off; the read-out's own
  // precision is what the other tests check. So the first of up to three full windows that
  // reads the tempo counts.
  ::testing::AssertionResult ReadsTheTempo() {
    ::testing::AssertionResult last = ::testing::AssertionFailure();
    for (int window = 0; window < 3 && !last; ++window) last = Tempo(NextEvaluation());
    return last;
  }

  zorven::test::JackServer jack_;
  TDaxMIDIMain* form_ = nullptr;
};

TEST_F(Faults, TheClockSourceDiesWhileListening) {
  const std::string port = jack_.StartClock();
  jack_.Transport("play");
  CreateWindow();
  const int item = Item(port);
  Choose(item);
  NextEvaluation();  // the first, 5 ms after the choice
  ASSERT_TRUE(ReadsTheTempo());
  jack_.StopClock(0, SIGKILL);
  // The window in which it died still holds its clocks; the one after holds none.
  NextEvaluation();
  const Shown silent = NextEvaluation();
  EXPECT_EQ(silent.Readout, "None");
  EXPECT_EQ(silent.Status, "No MIDI Clock ...");
  EXPECT_EQ(silent.Color, clRed);
  // Choosing it again: the port has gone.
  Choose(item);
  EXPECT_EQ(Display().Status, "MIDI Port not ready!");
  EXPECT_EQ(Display().Color, clRed);
  EXPECT_FALSE(form_->TempoTimer1->Enabled());
  // The tool's own port still works.
  Choose(Item("ZORVEN In (JACK)"));
  EXPECT_EQ(Display().Status, "MIDI Port Selected ...");
  EXPECT_EQ(Display().Color, clTeal);
  EXPECT_TRUE(WaitFor([&] { return jack_.HasPort("ZORVEN:ZORVEN In"); }, std::chrono::seconds(2)));
}

TEST_F(Faults, TheJackServerDiesWhileListening) {
  const std::string port = jack_.StartClock();
  jack_.Transport("play");
  CreateWindow();
  Choose(Item(port));
  NextEvaluation();
  ASSERT_TRUE(ReadsTheTempo());
  // What the libraries print as the server goes is caught in a file.
  std::fflush(stderr);
  char path[] = "/tmp/zorven-stderr-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const int saved = dup(2);
  dup2(fd, 2);
  jack_.Crash();
  // The timer and the UI go on: the next evaluations come on time, and the first full one of
  // them shows that nothing arrives any more.
  NextEvaluation();
  const Shown silent = NextEvaluation();
  EXPECT_EQ(silent.Status, "No MIDI Clock ...");
  EXPECT_EQ(silent.Color, clRed);
  // Closing the window ends cleanly, and soon.
  const auto start = Clock::now();
  form_->Free();
  form_ = nullptr;
  const auto took = Clock::now() - start;
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
  struct stat st;
  fstat(fd, &st);
  close(fd);
  unlink(path);
  EXPECT_LT(took, 3s) << "closing the window waited for the dead server";
  EXPECT_LT(st.st_size, 512) << "the server's end flooded stderr";
}

// jack_midi_clock -J 10 moves each interval by up to 10 % on its own, so the phase wanders:
// measured on its own sample clock (jack_midi_dump -a), 2.5 s windows hold 118 to 122 of its
// clocks, and what arrives through a dummy-driver server strays further. An honest read-out
// therefore cannot stay within 119-121 in every window. What it must do is show what arrived:
// each window within two clocks of what an independent monitor on the same port saw over the
// same stretch (the monitor is read a few ms after each evaluation, so the clocks of a cycle at
// either edge may fall on the other side: two in the test servers' 21.3 ms cycles, as -J 10
// brings clocks as close as 18.8 ms), the whole run as near, and 120 on average.
TEST_F(Faults, AJitteringClockReadsWhatArrived) {
  const std::string port = jack_.StartClock({"-b", "120", "-B", "-J", "10"});
  jack_.StartDump();
  ASSERT_TRUE(jack_.Connect(port, "midi-monitor:input"));
  const auto monitored = [&] {
    int clocks = 0;
    for (const auto& event : jack_.Dumped()) clocks += event == std::vector<unsigned char>{0xF8};
    return clocks;
  };
  jack_.Transport("play");
  CreateWindow();
  Choose(Item(port));
  NextEvaluation();
  NextEvaluation();  // the first full window starts here
  // A cycle that the tool or the monitor missed loses its clocks for that one of the two.
  const auto missed = [&](std::size_t mark) {
    return jack_.MissedCycles("ZORVEN", mark) + jack_.MissedCycles("midi-monitor", mark);
  };
  const int edges = 2 * zorven::test::JackServer::kReadoutSlack;
  const std::size_t start = jack_.LogMark();
  const int first = monitored();
  int before = first, shownInAll = 0;
  constexpr int kWindows = 6;
  for (int window = 0; window < kWindows; ++window) {
    const std::size_t mark = jack_.LogMark();
    const Shown s = NextEvaluation();
    const int now = monitored();
    const int shown = std::atoi(s.Readout.c_str());
    EXPECT_NEAR(shown, now - before, edges + missed(mark)) << "window " << window << " read " << s.Readout;
    EXPECT_EQ(s.Status, "Receiving MIDI Clock ...");
    shownInAll += shown;
    before = now;
  }
  EXPECT_NEAR(shownInAll, before - first, edges + missed(start));
  EXPECT_NEAR(shownInAll, 120 * kWindows, kWindows + missed(start)) << "the source runs at 120 BPM on average";
}

TEST_F(Faults, AThousandQuickChoicesEndInTheStateTheLastOneGives) {
  // A server that has broken itself (JackServer::Faulted: a jackd not in real time can, under
  // such churn of clients) makes every open wait a second: the choices go on against a fresh
  // one, seven times at most.
  // Each choice waits for cycles of the server (an open, its activation and a close, a cycle
  // or so each): with 256-frame cycles the thousand take a quarter of the time.
  jack_.Restart(256);
  ASSERT_TRUE(jack_.Up());
  int first = -1;
  // The choices go on from where a broken server stopped them, on a fresh one (the ten since
  // the last look again): a thousand in all, the last of them on the server that saw them end.
  int done = 0;
  for (int attempt = 0;; ++attempt) {
    const std::size_t clocks = 2 * static_cast<std::size_t>(attempt);
    const std::string a = jack_.StartClock();
    const std::string b = jack_.StartClock();
    jack_.Transport("play");
    CreateWindow();
    const int items[] = {Item(a), Item(b), form_->MidiIn1->NumDevs()};
    first = items[0];
    // PipeWire (0.3.65) shuts a clock source down under this churn on a loaded machine: its
    // log says "recv. shutdown request from jackd." after "error ... no global 42 ... unknown
    // resource 6": the source's JACK library bound our port as it was announced, the port was
    // gone by the time the server read that (a choice a few ms later closed it), and the
    // library takes the server's error for a fatal one and shuts its client down. Seen beside
    // two busy loops and two other runs in 9 of 9 runs, once to three times each (run with
    // PIPEWIRE_DEBUG=3). Then its port is gone, and PipeWire gives the other source, of the same
    // client name, the name the census had for it; our open rightly fails rather than listen to
    // the other clock (see PortMatch.h), after looking for the port for half a second. That, as
    // a jackd that broke itself, is said, and the choices go on against a fresh server; it is
    // looked for every ten choices, as the rest would each wait that half second.
    bool faulted = false, sourceShut = false;
    int i = done;
    for (; i < 1000 && !faulted && !sourceShut; ++i) {
      Choose(items[i % 3]);
      if (i % 50 == 0) vcl::UiQueue::RunPending();
      if (i % 10 == 0) {
        faulted = jack_.Faulted();
        sourceShut = !faulted && (jack_.ClockShutDown(clocks) || jack_.ClockShutDown(clocks + 1));
      }
    }
    if (!faulted && !sourceShut) sourceShut = jack_.ClockShutDown(clocks) || jack_.ClockShutDown(clocks + 1);
    if (!faulted && !sourceShut) break;
    done = std::max(done, i - 11);
    if (faulted) std::cout << "jackd broke itself (see " << jack_.Log() << ".before-restart)";
    if (sourceShut) std::cout << "the server shut a clock source down (see its log)";
    std::cout << " after " << i << " choices; they go on from " << done << " against a fresh server\n";
    ASSERT_LT(attempt, 7) << "the server broke itself or shut a source down eight times";
    vcl::UiQueue::RunPending();
    form_->Free();
    form_ = nullptr;
    jack_.StopClock(clocks);
    jack_.StopClock(clocks + 1);
    jack_.Restart();
    ASSERT_TRUE(jack_.Up());
  }
  // The last choice (999 % 3 == 0) was the first clock source: listening there.
  EXPECT_TRUE(form_->MidiIn1->Using());
  EXPECT_EQ(form_->MidiIn1->Port(), first);
  EXPECT_EQ(form_->MidiIn1->OpenResult, 0u);
  EXPECT_TRUE(form_->TempoTimer1->Enabled());
  NextEvaluation();
  EXPECT_TRUE(ReadsTheTempo());
}

}  // namespace
