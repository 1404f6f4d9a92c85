// TMidiOut over the system driver and a real JACK server, with jack_midi_dump as an
// independent receiver; and ZORVEN's own output port feeding its own input port.

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "components/MidiIn.h"
#include "components/MidiOut.h"
#include "support/Artifacts.h"
#include "support/JackServer.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<unsigned char>;


int IndexOf(const TMidiOut& out, const char* name) {
  for (int i = 0; i < out.NumDevs(); ++i) {
    if (std::string(out.DevCaps[i].szPname) == name) return i;
  }
  return -1;
}

class MidiOutJack : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(jack_.Up()); }
  // Opens the tool's own output port ("ZORVEN Out", first in the census).
  void OpenOwnPort(TMidiOut& out) {
    ASSERT_EQ(IndexOf(out, "ZORVEN Out (JACK)"), 0);
    out.SetUsing(true);
    ASSERT_EQ(out.OpenResult, 0u);
    // (Another client sees a new port once the server has told it: on PipeWire a moment later.)
    ASSERT_TRUE(zorven::test::WaitFor([&] { return jack_.HasPort("ZORVEN:ZORVEN Out"); }, 2s));
  }
  zorven::test::JackServer jack_;
};

TEST_F(MidiOutJack, AnIndependentReceiverSeesExactlyTheBytesSent) {
  jack_.StartDump("jack_midi_dump.log");
  TMidiOut out(nullptr);
  OpenOwnPort(out);
  ASSERT_TRUE(jack_.Connect("ZORVEN:ZORVEN Out", "midi-monitor:input"));
  std::vector<char> sysex300(300, 0x2A);
  sysex300.front() = '\xF0';
  sysex300.back() = '\xF7';
  char sysex3[] = {'\xF0', 0x7D, '\xF7'};
  out.Put('\x90', 0x3C, 0x64);
  out.Put('\xF8', 0, 0);
  out.SysEx(sysex3, 3);
  out.SysEx(sysex300.data(), 300);
  ASSERT_TRUE(zorven::test::WaitFor([&] { return jack_.Dumped().size() >= 4; }, 5s)) << jack_.Dumped().size();
  const auto events = jack_.Dumped();
  EXPECT_EQ(events[0], (Bytes{0x90, 0x3C, 0x64}));
  EXPECT_EQ(events[1], (Bytes{0xF8})) << "a clock is one byte on the wire";
  EXPECT_EQ(events[2], (Bytes{0xF0, 0x7D, 0xF7}));
  EXPECT_EQ(events[3], Bytes(sysex300.begin(), sysex300.end()));
}

TEST_F(MidiOutJack, ASysExTheTransportCannotCarryIsRefusedNotDropped) {
  jack_.StartDump("jack_midi_dump-long.log");
  TMidiOut out(nullptr);
  OpenOwnPort(out);
  ASSERT_TRUE(jack_.Connect("ZORVEN:ZORVEN Out", "midi-monitor:input"));
  // The layer's answer, seen directly (the component reports nothing to its caller), on a
  // second port of the tool that sends straight to the receiver.
  const int monitor = IndexOf(out, "midi-monitor:input");
  ASSERT_GT(monitor, 0);
  midiOutGetNumDevs();
  HMIDIOUT h = nullptr;
  ASSERT_EQ(midiOutOpen(&h, static_cast<UINT>(monitor), 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
  // A megabyte: longer than any port buffer of a JACK server carries.
  std::vector<char> big(1 << 20, 0x01);
  big.front() = '\xF0';
  big.back() = '\xF7';
  MIDIHDR header{};
  header.lpData = big.data();
  header.dwBufferLength = static_cast<DWORD>(big.size());
  ASSERT_EQ(midiOutPrepareHeader(h, &header, sizeof header), MMSYSERR_NOERROR);
  EXPECT_EQ(midiOutLongMsg(h, &header, sizeof header), MMSYSERR_NOTSUPPORTED);
  EXPECT_EQ(midiOutUnprepareHeader(h, &header, sizeof header), MMSYSERR_NOERROR);
  EXPECT_EQ(midiOutClose(h), MMSYSERR_NOERROR);
  // Through the component: it returns at once, and the receiver sees nothing of it.
  out.SysEx(big.data(), static_cast<int>(big.size()));
  out.Put('\xFE', 0, 0);
  ASSERT_TRUE(zorven::test::WaitFor([&] { return !jack_.Dumped().empty(); }, 5s));
  EXPECT_EQ(jack_.Dumped(), (std::vector<Bytes>{{0xFE}}));
}

// Runs on JACK's process thread.
class Received {
 public:
  void Short(TObject*, Byte Status, Byte, Byte) {
    std::lock_guard lock(lock_);
    shorts_.push_back(Status);
  }
  void SysEx(TObject*, char* Data, int Size) {
    std::lock_guard lock(lock_);
    sysex_.append(Data, static_cast<std::size_t>(Size));
  }
  std::vector<Byte> Shorts() {
    std::lock_guard lock(lock_);
    return shorts_;
  }
  std::string SysExBytes() {
    std::lock_guard lock(lock_);
    return sysex_;
  }

 private:
  std::mutex lock_;
  std::vector<Byte> shorts_;
  std::string sysex_;
};

TEST_F(MidiOutJack, OurOwnPortsCarryClockActiveSensingAndSysExUnfiltered) {
  TMidiOut out(nullptr);
  OpenOwnPort(out);
  TMidiIn in(nullptr);
  Received got;
  in.SetOnShort(TMidiInShortEvent::Bind<&Received::Short>(&got));
  in.SetOnSysEx(TMidiInSysExEvent::Bind<&Received::SysEx>(&got));
  in.SetUsing(true);
  ASSERT_EQ(in.OpenResult, 0u);
  // The second client of the tool is numbered by JACK.
  std::string inPort;
  for (const std::string& p : jack_.Ports()) {
    if (p.find("ZORVEN") == 0 && p.find(":ZORVEN In") != std::string::npos) inPort = p;
  }
  ASSERT_FALSE(inPort.empty());
  ASSERT_TRUE(jack_.Connect("ZORVEN:ZORVEN Out", inPort));
  std::this_thread::sleep_for(200ms);
  std::vector<char> sysex(300, 0x33);
  sysex.front() = '\xF0';
  sysex.back() = '\xF7';
  out.Put('\xF8', 0, 0);
  out.Put('\xFE', 0, 0);
  out.SysEx(sysex.data(), 300);
  ASSERT_TRUE(zorven::test::WaitFor([&] { return got.SysExBytes().size() >= 300; }, 5s));
  EXPECT_EQ(got.Shorts(), (std::vector<Byte>{0xF8, 0xFE}));
  EXPECT_EQ(got.SysExBytes(), std::string(sysex.begin(), sysex.end()));
  // Closing both takes their ports out of the graph.
  out.SetUsing(false);
  in.SetUsing(false);
  for (const std::string& p : jack_.Ports()) EXPECT_NE(p.rfind("ZORVEN", 0), 0u) << p << " is still there";
}

}  // namespace
