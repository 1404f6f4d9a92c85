// TMidiIn over the system driver and a real JACK server, with jack_midi_clock as the source.

#include <gtest/gtest.h>
#include <jack/jack.h>
#include <jack/midiport.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "components/MidiIn.h"
#include "support/JackClients.h"
#include "support/JackServer.h"
#include "midi/detail/SharedBuffer.h"
#include "winmm/detail/DeviceNames.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Runs on the MIDI delivery thread: only the clock's arrival time and the counts.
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
    // Clocks arrive a cycle at a time (21.3 ms), so either end of the stretch may be a cycle
    // off: 2 % of its 2.2 s.
    EXPECT_NEAR(listener_.Rate(5), 48.0, 48.0 * 0.02 + 0.1);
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
  // (Another client sees a new port once the server has told it: on PipeWire a moment later.)
  ASSERT_TRUE(zorven::test::WaitFor([&] { return jack_.HasPort("ZORVEN:ZORVEN In"); }, 2s));
  ASSERT_TRUE(jack_.Connect("jack_midi_clock:mclk_out", "ZORVEN:ZORVEN In"));
  ExpectClockStartAndStop();
  // Closing takes the port out of the graph. Another client hears of it when the server tells
  // it: on jackd before the unregistration returns, on PipeWire through its JACK library's own
  // copy of the registry, a moment later (seen once in CI: still listed just after the close).
  in.SetUsing(false);
  EXPECT_EQ(in.CloseResult, 0u);
  EXPECT_TRUE(zorven::test::WaitFor([&] { return !jack_.HasPort("ZORVEN:ZORVEN In"); }, std::chrono::seconds(2)))
      << "the port is still in the graph 2 s after the close";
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

// A MIDI client of the test's own with long port names, as a USB interface shows on JACK or
// through PipeWire: ports whose names differ only at their ends, and two that differ only in
// the middle. One port at a time plays a clock (a 0xF8 every cycle).
class LongNamedPorts {
 public:
  static constexpr const char* kClient = "USB MIDI Interface";
  explicit LongNamedPorts(const std::vector<std::string>& ports) {
    client_ = jack_client_open(kClient, JackNoStartServer, nullptr);
    if (client_ == nullptr) return;
    for (const std::string& p : ports) {
      ports_.push_back(jack_port_register(client_, p.c_str(), JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0));
    }
    jack_set_process_callback(client_, &LongNamedPorts::Process, this);
    jack_activate(client_);
  }
  ~LongNamedPorts() {
    if (client_ == nullptr) return;
    jack_deactivate(client_);
    for (jack_port_t* p : ports_) {
      if (p != nullptr) jack_port_unregister(client_, p);
    }
    zorven::test::SetAside(client_);
  }
  bool Up() const { return client_ != nullptr && std::find(ports_.begin(), ports_.end(), nullptr) == ports_.end(); }
  std::string FullName(std::size_t i) const { return jack_port_name(ports_[i]); }
  void PlayOn(int port) { playing_ = port; }

 private:
  // JACK's process thread.
  static int Process(jack_nframes_t frames, void* arg) {
    auto* self = static_cast<LongNamedPorts*>(arg);
    const int playing = self->playing_.load(std::memory_order_relaxed);
    for (std::size_t i = 0; i < self->ports_.size(); ++i) {
      void* buffer = jack_port_get_buffer(self->ports_[i], frames);
      const midi::detail::SharedBuffer shared(buffer);
      jack_midi_clear_buffer(buffer);
      if (static_cast<int>(i) == playing) {
        const jack_midi_data_t clock = 0xF8;
        jack_midi_event_write(buffer, 0, &clock, 1);
      }
    }
    return 0;
  }
  jack_client_t* client_ = nullptr;
  std::vector<jack_port_t*> ports_;
  std::atomic<int> playing_{-1};
};

TEST_F(MidiInJack, LongPortNamesAreListedApartAndEachOpensItsOwnPort) {
  LongNamedPorts device({"USB MIDI Interface MIDI 1 24:0", "USB MIDI Interface MIDI 2 24:1",
                         "Rack A (capture_0) Studio Interface MIDI", "Rack B (capture_0) Studio Interface MIDI"});
  ASSERT_TRUE(device.Up());
  std::vector<std::string> full;
  for (std::size_t i = 0; i < 4; ++i) full.push_back(device.FullName(i));
  const std::vector<std::string> listed = winmm::detail::ListedNames(full);
  TMidiIn in(nullptr);
  std::vector<int> index;
  for (std::size_t i = 0; i < 4; ++i) {
    index.push_back(IndexOf(in, listed[i].c_str()));
    ASSERT_GE(index.back(), 0) << full[i] << " is not listed as " << listed[i];
    EXPECT_LE(listed[i].size(), 31u);
  }
  EXPECT_EQ(listed[0], "USB MIDI Inter\u2026ce MIDI 1 24:0");
  EXPECT_EQ(listed[1], "USB MIDI Inter\u2026ce MIDI 2 24:1");
  EXPECT_EQ(listed[3].substr(listed[3].size() - 3), " #2") << listed[3];
  EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()).size(), 4u) << "no two read alike";
  // Each listed device opens the very port it stands for: only that port's clock arrives.
  for (std::size_t playing = 0; playing < 4; ++playing) {
    device.PlayOn(static_cast<int>(playing));
    for (std::size_t open = 0; open < 4; ++open) {
      Listener heard;
      in.SetOnShort(heard.Event());
      in.SetPort(index[open]);
      in.SetUsing(true);
      ASSERT_EQ(in.OpenResult, 0u) << listed[open];
      std::this_thread::sleep_for(150ms);
      in.SetUsing(false);
      if (open == playing) {
        EXPECT_GT(heard.Clocks(), 5u) << listed[open] << " did not hear its own port";
      } else {
        EXPECT_EQ(heard.Clocks(), 0u) << listed[open] << " heard " << full[playing];
      }
    }
  }
}

TEST(MidiInNoSystem, WithNoJackServerAndNoSequencerTheCensusIsEmptyAndSilent) {
  struct stat st;
  if (stat("/dev/snd/seq", &st) == 0) GTEST_SKIP() << "this machine has an ALSA sequencer";
  setenv("JACK_DEFAULT_SERVER", "zorven-absent", 1);
  // PipeWire's JACK library looks for its server in the runtime directory: an empty one.
  char runtime[] = "/tmp/zorven-no-server-XXXXXX";
  ASSERT_NE(mkdtemp(runtime), nullptr);
  setenv("XDG_RUNTIME_DIR", runtime, 1);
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
  rmdir(runtime);
  EXPECT_EQ(devices, 0);
  EXPECT_EQ(out.st_size, 0) << "the census printed something";
}

}  // namespace
