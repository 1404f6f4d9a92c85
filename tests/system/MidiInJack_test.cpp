// TMidiIn over the system driver and a real JACK server, with jack_midi_clock as the source.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <vector>

#include "components/MidiIn.h"
#include "support/JackServer.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Runs on JACK's process thread: only the clock's arrival time and the counts.
class Listener {
 public:
  void Short(TObject*, Byte Status, Byte, Byte) {
    std::lock_guard lock(lock_);
    if (Status == 0xF8) clocks_.push_back(Clock::now());
    if (Status == 0xFA) ++starts_;
    if (Status == 0xFC) ++stops_;
  }
  TMidiInShortEvent Event() { return TMidiInShortEvent::Bind<&Listener::Short>(this); }
  int Starts() {
    std::lock_guard lock(lock_);
    return starts_;
  }
  int Stops() {
    std::lock_guard lock(lock_);
    return stops_;
  }
  std::size_t Clocks() {
    std::lock_guard lock(lock_);
    return clocks_.size();
  }
  /// Clocks per second over the arrivals after the first Skip of them.
  double Rate(std::size_t skip) {
    std::lock_guard lock(lock_);
    if (clocks_.size() < skip + 2) return 0;
    const double seconds = std::chrono::duration<double>(clocks_.back() - clocks_[skip]).count();
    return static_cast<double>(clocks_.size() - skip - 1) / seconds;
  }

 private:
  std::mutex lock_;
  std::vector<Clock::time_point> clocks_;
  int starts_ = 0;
  int stops_ = 0;
};

int IndexOf(const TMidiIn& in, const char* name) {
  for (int i = 0; i < in.NumDevs(); ++i) {
    if (std::string(in.DevCaps[i].szPname) == name) return i;
  }
  return -1;
}

class MidiInJack : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(jack_.Up());
    jack_.StartClock();
  }
  // Rolls the transport for about two seconds and checks what arrived.
  void ExpectClockStartAndStop() {
    jack_.Transport("play");
    ASSERT_TRUE(zorven::test::WaitFor([&] { return listener_.Clocks() >= 110; }, 10s)) << listener_.Clocks();
    jack_.Transport("stop");
    ASSERT_TRUE(zorven::test::WaitFor([&] { return listener_.Stops() >= 1; }, 5s));
    EXPECT_EQ(listener_.Starts(), 1);
    EXPECT_EQ(listener_.Stops(), 1);
    // 120 BPM is 48 clocks a second; the first few arrive in one JACK period after the start.
    EXPECT_NEAR(listener_.Rate(5), 48.0, 1.0);
  }

  zorven::test::JackServer jack_;
  Listener listener_;
};

TEST_F(MidiInJack, TheCensusOffersOurVirtualPortFirstThenTheClockSource) {
  TMidiIn in(nullptr);
  ASSERT_GE(in.NumDevs(), 2);
  EXPECT_STREQ(in.DevCaps[0].szPname, "ZORVEN In (JACK)");
  EXPECT_GE(IndexOf(in, "jack_midi_clock:mclk_out"), 1);
}

TEST_F(MidiInJack, ReceivesClockStartAndStopFromTheClockSource) {
  TMidiIn in(nullptr);
  const int port = IndexOf(in, "jack_midi_clock:mclk_out");
  ASSERT_GE(port, 0);
  in.SetOnShort(listener_.Event());
  in.SetPort(port);
  in.SetUsing(true);
  ASSERT_EQ(in.OpenResult, 0u);
  ExpectClockStartAndStop();
  in.SetUsing(false);
  EXPECT_EQ(in.CloseResult, 0u);
}

TEST_F(MidiInJack, TheVirtualPortReceivesTheSameOnceConnected) {
  TMidiIn in(nullptr);
  ASSERT_EQ(IndexOf(in, "ZORVEN In (JACK)"), 0);
  in.SetOnShort(listener_.Event());
  in.SetUsing(true);
  ASSERT_EQ(in.OpenResult, 0u);
  ASSERT_TRUE(jack_.HasPort("ZORVEN:ZORVEN In"));
  ASSERT_TRUE(jack_.Connect("jack_midi_clock:mclk_out", "ZORVEN:ZORVEN In"));
  ExpectClockStartAndStop();
  // Closing takes the port out of the graph.
  in.SetUsing(false);
  EXPECT_EQ(in.CloseResult, 0u);
  EXPECT_FALSE(jack_.HasPort("ZORVEN:ZORVEN In"));
}

TEST_F(MidiInJack, APortThatHasGoneFailsToOpen) {
  TMidiIn in(nullptr);
  const int port = IndexOf(in, "jack_midi_clock:mclk_out");
  ASSERT_GE(port, 0);
  jack_.StopClock();
  in.SetPort(port);
  in.SetUsing(true);
  EXPECT_NE(in.OpenResult, 0u);
}

TEST(MidiInNoSystem, WithNoJackServerAndNoSequencerTheCensusIsEmptyAndSilent) {
  struct stat st;
  if (stat("/dev/snd/seq", &st) == 0) GTEST_SKIP() << "this machine has an ALSA sequencer";
  setenv("JACK_DEFAULT_SERVER", "zorven-absent", 1);
  // Everything the libraries would print goes to a file for the length of the census.
  std::fflush(stderr);
  std::fflush(stdout);
  char path[] = "/tmp/zorven-census-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const int savedErr = dup(2), savedOut = dup(1);
  dup2(fd, 2);
  dup2(fd, 1);
  int devices = -1;
  {
    TMidiIn in(nullptr);
    devices = in.NumDevs();
  }
  std::fflush(stderr);
  std::fflush(stdout);
  dup2(savedErr, 2);
  dup2(savedOut, 1);
  close(savedErr);
  close(savedOut);
  struct stat out;
  fstat(fd, &out);
  close(fd);
  unlink(path);
  EXPECT_EQ(devices, 0);
  EXPECT_EQ(out.st_size, 0) << "the census printed something";
}

}  // namespace
