// TMidiIn on the loopback driver: census, opening and closing, delivery, and the SysEx buffers.

#include "components/MidiIn.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <string>
#include <vector>

#include <win32/winbase.h>
#include <winmm/LoopbackDriver.h>

#include "support/AllocationCounter.h"

namespace {

using winmm::MidiCall;

// Records what the component delivers so that a test can compare it afterwards. Short and SysEx
// are the recorders Make sets; Clock has the same signature as Short but only counts 0xF8, for the
// test in which delivery must not allocate. The events are bound to this object's address, so it
// has to outlive the component they are set on.
class Handlers {
 public:
  void Short(TObject* Sender, Byte Status, Byte First, Byte Second) {
    sender = Sender;
    shorts.push_back({Status, First, Second});
  }
  // Copies by the given size, not up to a terminator, so zero bytes inside a message are kept and
  // the record no longer depends on the buffer.
  void SysEx(TObject*, char* Data, int Size) { sysex.emplace_back(Data, static_cast<std::size_t>(Size)); }
  void Clock(TObject*, Byte Status, Byte, Byte) {
    if (Status == 0xF8) ++clocks;
  }
  TMidiInShortEvent ShortEvent() { return TMidiInShortEvent::Bind<&Handlers::Short>(this); }
  TMidiInSysExEvent SysExEvent() { return TMidiInSysExEvent::Bind<&Handlers::SysEx>(this); }

  TObject* sender = nullptr;
  std::vector<std::array<Byte, 3>> shorts;
  std::vector<std::string> sysex;
  long long clocks = 0;
};

class MidiIn : public ::testing::Test {
 protected:
  void Devices(int n) {
    for (int i = 0; i < n; ++i) drv_.AddInput("Device " + std::to_string(i));
  }
  // Builds the component with both recorders set. Devices and census faults have to be in place
  // before the call, since the tests read the census straight after it.
  TMidiIn& Make() {
    in_ = std::make_unique<TMidiIn>(nullptr);
    in_->SetOnShort(h_.ShortEvent());
    in_->SetOnSysEx(h_.SysExEvent());
    return *in_;
  }
  // Counts from the driver's log, which runs from the start of the test or the last ClearCalls.
  int CallsOf(MidiCall what) {
    const auto calls = drv_.Calls();
    return static_cast<int>(std::count_if(calls.begin(), calls.end(), [&](const auto& c) { return c.What == what; }));
  }
  void Send(const std::vector<BYTE>& bytes, UINT id = 0) { drv_.Send(id, bytes.data(), bytes.size()); }

  // Members are destroyed in reverse order: the component goes first and can still close its port
  // while the handlers and the driver exist. Keep in_ last.
  winmm::LoopbackDriver drv_;
  Handlers h_;
  std::unique_ptr<TMidiIn> in_;
};

TEST_F(MidiIn, AFreshComponentHasItsDefaultsAndIsClosed) {
  Devices(2);
  TMidiIn& in = Make();
  EXPECT_FALSE(in.Using());
  EXPECT_EQ(in.Port(), 0);
  EXPECT_TRUE(in.UseShort());
  EXPECT_TRUE(in.UseSysEx());
  EXPECT_EQ(in.OpenResult, 0u);
  EXPECT_EQ(in.CloseResult, 0u);
  EXPECT_EQ(in.NumDevs(), 2);
  EXPECT_STREQ(in.DevCaps[1].szPname, "Device 1");
  EXPECT_TRUE(drv_.Calls().empty()) << "the census opens nothing";
}

// Indices run from 0 to 11, so port 12 is refused by the same upper limit as any port at or above
// NumDevs, although the driver does have a device 12.
TEST_F(MidiIn, MoreThanTwelveDevicesCountAsTwelve) {
  Devices(13);
  TMidiIn& in = Make();
  EXPECT_EQ(in.NumDevs(), 12);
  EXPECT_STREQ(in.DevCaps[11].szPname, "Device 11");
  in.SetPort(12);
  EXPECT_EQ(in.Port(), 0) << "device 12 cannot be chosen";
}

TEST_F(MidiIn, WithNoDeviceTheOpenOfDevice0FailsWithItsCode) {
  TMidiIn& in = Make();
  EXPECT_EQ(in.NumDevs(), 0);
  in.SetPort(0);
  in.SetPort(3);
  EXPECT_EQ(in.Port(), 0);
  in.SetUsing(true);
  EXPECT_TRUE(in.Using()) << "Using tells what was asked for";
  EXPECT_EQ(in.OpenResult, MMSYSERR_BADDEVICEID);
  in.SetUsing(false);
  EXPECT_FALSE(in.Using());
  EXPECT_EQ(in.CloseResult, MMSYSERR_INVALHANDLE) << "the close runs on the failed device without effect";
}

// Only the upper end of the range is checked when a port is set: -1 is stored, and it is the open
// that rejects it.
TEST_F(MidiIn, ANegativePortGoesToTheOpenUnchangedAndFailsCleanly) {
  Devices(2);
  TMidiIn& in = Make();
  in.SetPort(-1);
  EXPECT_EQ(in.Port(), -1);
  in.SetUsing(true);
  EXPECT_EQ(in.OpenResult, MMSYSERR_BADDEVICEID);
  EXPECT_FALSE(drv_.InputOpen(0));
  EXPECT_FALSE(drv_.InputOpen(1));
}

TEST_F(MidiIn, APortAtOrAboveNumDevsIsIgnoredOpenOrClosed) {
  Devices(3);
  TMidiIn& in = Make();
  in.SetPort(1);
  in.SetPort(3);
  EXPECT_EQ(in.Port(), 1);
  in.SetUsing(true);
  drv_.ClearCalls();
  in.SetPort(7);
  EXPECT_EQ(in.Port(), 1);
  EXPECT_TRUE(drv_.InputOpen(1));
  EXPECT_TRUE(drv_.Calls().empty()) << "no device is touched";
}

TEST_F(MidiIn, SettingThePortOfTheOpenDeviceReopensIt) {
  Devices(2);
  TMidiIn& in = Make();
  in.SetUsing(true);
  ASSERT_EQ(in.OpenResult, 0u);
  // Port 0 is already open, so a reopen would leave no trace in OpenResult if it succeeded. The
  // injected failure turns the stored 0 into MMSYSERR_ALLOCATED, which only a second open can do.
  drv_.FailInputOpen(0, MMSYSERR_ALLOCATED);
  in.SetPort(0);
  EXPECT_EQ(CallsOf(MidiCall::Close), 1);
  EXPECT_EQ(in.OpenResult, MMSYSERR_ALLOCATED) << "the open ran again and its result was stored";
  drv_.FailInputOpen(0, 0);
  // Using is still true after the failed reopen, so choosing another port opens it without a new
  // SetUsing.
  in.SetPort(1);
  EXPECT_EQ(in.OpenResult, 0u);
  EXPECT_TRUE(drv_.InputOpen(1));
}

TEST_F(MidiIn, UsingTrueTwiceOpensOnceAndFalseWhileClosedDoesNothing) {
  Devices(1);
  TMidiIn& in = Make();
  in.SetUsing(false);
  EXPECT_TRUE(drv_.Calls().empty());
  in.SetUsing(true);
  in.SetUsing(true);
  EXPECT_EQ(CallsOf(MidiCall::Open), 1);
}

TEST_F(MidiIn, OpeningStartsAndQueuesEightBuffersClosingTakesThemBack) {
  Devices(1);
  TMidiIn& in = Make();
  in.SetUsing(true);
  EXPECT_EQ(CallsOf(MidiCall::Start), 1);
  EXPECT_EQ(CallsOf(MidiCall::Prepare), 8);
  EXPECT_EQ(CallsOf(MidiCall::AddBuffer), 8);
  drv_.ClearCalls();
  in.SetUsing(false);
  std::vector<MidiCall> what;
  for (const auto& c : drv_.Calls()) what.push_back(c.What);
  // The order matters to winmm: the reset hands back the queued buffers, a buffer still queued
  // cannot be unprepared, and the close comes last because the calls before it need the handle.
  std::vector<MidiCall> want{MidiCall::Stop, MidiCall::Reset};
  want.insert(want.end(), 8, MidiCall::Unprepare);
  want.push_back(MidiCall::Close);
  EXPECT_EQ(what, want);
  EXPECT_EQ(in.CloseResult, 0u);
}

TEST_F(MidiIn, ShortMessagesAreUnpackedIntoTheirThreeBytes) {
  Devices(1);
  TMidiIn& in = Make();
  in.SetUsing(true);
  // Nine bytes make four messages: 0xF8 stands alone and is padded with two zeros, and the final
  // 7E 00 has no status byte, so it takes 0xB3 from the message before it.
  Send({0x90, 0x3C, 0x64, 0xF8, 0xB3, 0x07, 0x7F, 0x7E, 0x00});
  ASSERT_EQ(h_.shorts.size(), 4u);
  EXPECT_EQ(h_.shorts[0], (std::array<Byte, 3>{0x90, 0x3C, 0x64}));
  EXPECT_EQ(h_.shorts[1], (std::array<Byte, 3>{0xF8, 0, 0}));
  EXPECT_EQ(h_.shorts[2], (std::array<Byte, 3>{0xB3, 0x07, 0x7F}));
  EXPECT_EQ(h_.shorts[3], (std::array<Byte, 3>{0xB3, 0x7E, 0})) << "running status";
  EXPECT_EQ(h_.sender, &in);
}

TEST_F(MidiIn, WithoutAHandlerOrWithUseShortFalseShortMessagesAreDropped) {
  Devices(1);
  TMidiIn& in = Make();
  in.SetUsing(true);
  in.SetUseShort(false);
  Send({0xF8});
  in.SetUseShort(true);
  in.SetOnShort(nullptr);
  Send({0xF8});
  EXPECT_TRUE(h_.shorts.empty());
  in.SetOnShort(h_.ShortEvent());
  // A single message in the record shows that the two dropped ones were not kept for later
  // delivery.
  Send({0xF8});
  EXPECT_EQ(h_.shorts.size(), 1u);
}

struct SysExCase {
  const char* Name;
  int Length;  // bytes of the whole message, 0xF0 and 0xF7 included
  friend void PrintTo(const SysExCase& c, std::ostream* os) { *os << c.Name; }
};

// Takes WithParamInterface instead of TestWithParam because MidiIn already derives from
// ::testing::Test, and a second Test base would be ambiguous.
class MidiInSysEx : public MidiIn, public ::testing::WithParamInterface<SysExCase> {};

TEST_P(MidiInSysEx, ArrivesInOrderOverTheBuffers) {
  Devices(1);
  TMidiIn& in = Make();
  in.SetUsing(true);
  const int n = GetParam().Length;
  std::vector<BYTE> msg{0xF0};
  // The remainder keeps the filling below 0x80; a byte with the high bit set would be a status
  // byte, not SysEx data.
  for (int i = 1; i < n - 1; ++i) msg.push_back(static_cast<BYTE>(i % 0x80));
  if (n > 1) msg.push_back(0xF7);
  Send(msg);
  std::string joined;
  for (const std::string& s : h_.sysex) {
    EXPECT_LE(s.size(), 128u);
    joined += s;
  }
  EXPECT_EQ(joined, std::string(msg.begin(), msg.end()));
  // Rounds up to whole buffers: 128 bytes give 255 / 128 = 1, 129 give 256 / 128 = 2, and 1000
  // give 1127 / 128 = 8.
  EXPECT_EQ(h_.sysex.size(), static_cast<std::size_t>((n + 127) / 128));
  // All eight buffers are back in the queue: eight more full buffers fit.
  std::vector<BYTE> big{0xF0};
  // 0xF0 and the filling make 1,023 bytes, and 0xF7 completes 1,024, exactly eight buffers of 128.
  big.resize(8 * 128 - 1, 0x11);
  big.push_back(0xF7);
  h_.sysex.clear();
  Send(big);
  EXPECT_EQ(h_.sysex.size(), 8u);
}

INSTANTIATE_TEST_SUITE_P(Lengths, MidiInSysEx,
                         ::testing::Values(SysExCase{"Two", 2}, SysExCase{"Three", 3}, SysExCase{"OneBuffer", 128},
                                           SysExCase{"OneByteMore", 129}, SysExCase{"Thousand", 1000}),
                         [](const auto& info) { return std::string(info.param.Name); });

// MIDI lets real-time bytes fall inside a SysEx without ending it, so 0xF8 goes to the short
// handler and the other five bytes stay one message.
TEST_F(MidiIn, ARealTimeByteInsideSysExArrivesOnItsOwn) {
  Devices(1);
  TMidiIn& in = Make();
  in.SetUsing(true);
  Send({0xF0, 0x7E, 0x01, 0xF8, 0x02, 0xF7});
  ASSERT_EQ(h_.shorts.size(), 1u);
  EXPECT_EQ(h_.shorts[0][0], 0xF8);
  ASSERT_EQ(h_.sysex.size(), 1u);
  EXPECT_EQ(h_.sysex[0], std::string("\xF0\x7E\x01\x02\xF7", 5));
}

TEST_F(MidiIn, WithoutASysExHandlerOrWithUseSysExFalseBuffersGoStraightBack) {
  Devices(1);
  TMidiIn& in = Make();
  in.SetUsing(true);
  in.SetUseSysEx(false);
  // Ten messages are more than the eight buffers: if dropped ones were not queued again, the queue
  // would run dry here.
  for (int i = 0; i < 10; ++i) Send({0xF0, 0x01, 0xF7});
  in.SetUseSysEx(true);
  in.SetOnSysEx(nullptr);
  for (int i = 0; i < 10; ++i) Send({0xF0, 0x02, 0xF7});
  EXPECT_TRUE(h_.sysex.empty());
  in.SetOnSysEx(h_.SysExEvent());
  Send({0xF0, 0x03, 0xF7});
  ASSERT_EQ(h_.sysex.size(), 1u) << "twenty buffers came back and went into the queue again";
}

TEST_F(MidiIn, BuffersHandedBackDuringACloseReachNoHandler) {
  Devices(1);
  TMidiIn& in = Make();
  in.SetUsing(true);
  Send({0xF0, 0x01, 0x02});  // a SysEx in progress: its buffer is handed back by the stop
  in.SetUsing(false);
  EXPECT_TRUE(h_.sysex.empty());
  in.SetUsing(true);
  Send({0xF0, 0x05, 0xF7});
  ASSERT_EQ(h_.sysex.size(), 1u) << "after the next open the buffers work again";
  // Exactly these three bytes: nothing of the unfinished 0xF0 0x01 0x02 carries over into the new
  // session.
  EXPECT_EQ(h_.sysex[0], std::string("\xF0\x05\xF7", 3));
}

TEST_F(MidiIn, ABufferLostToAnIncompleteSysExStaysLostUntilTheNextOpen) {
  Devices(1);
  TMidiIn& in = Make();
  in.SetUsing(true);
  // The note-on status 0x90 ends the SysEx before its 0xF7, so every round costs one buffer and
  // still delivers one short message. Eight rounds empty the queue, and the complete SysEx that
  // follows finds no buffer.
  for (int i = 0; i < 8; ++i) Send({0xF0, 0x01, 0x90, 0x3C, 0x64});  // each SysEx cut short
  Send({0xF0, 0x02, 0xF7});
  EXPECT_TRUE(h_.sysex.empty()) << "all eight buffers came back in error and were not queued again";
  EXPECT_EQ(h_.shorts.size(), 8u) << "short messages are unaffected";
  in.SetUsing(false);
  in.SetUsing(true);
  Send({0xF0, 0x02, 0xF7});
  EXPECT_EQ(h_.sysex.size(), 1u);
}

TEST_F(MidiIn, DestroyingAnOpenComponentClosesThePortBeforeFreeingItsBuffers) {
  Devices(1);
  // Taken before the component exists, so the difference of two is what it holds while open.
  const int blocksBefore = win32::LiveGlobalBlocks();
  Make().SetUsing(true);
  EXPECT_EQ(win32::LiveGlobalBlocks(), blocksBefore + 2);
  // No block count can be -1, so the check below also fails if the port is never closed.
  int blocksAtClose = -1;
  drv_.OnCall([&](const winmm::LoopbackDriver::Call& c) {
    if (c.What == MidiCall::Close) blocksAtClose = win32::LiveGlobalBlocks();
  });
  in_.reset();
  EXPECT_EQ(blocksAtClose, blocksBefore + 2);
  EXPECT_EQ(win32::LiveGlobalBlocks(), blocksBefore);
  EXPECT_FALSE(drv_.InputOpen(0));
}

TEST_F(MidiIn, DestroyingAClosedComponentTouchesNoDevice) {
  Devices(1);
  Make();
  in_.reset();
  EXPECT_TRUE(drv_.Calls().empty());
}

TEST_F(MidiIn, WithoutItsMemoryItCountsNoDeviceAndNeverOpens) {
  Devices(2);
  const int blocksBefore = win32::LiveGlobalBlocks();
  // One allocation fails while the component is built. The block count then has to be back at its
  // old value, so the other block must not be left behind.
  win32::FailNextGlobalAllocs(1);
  TMidiIn& in = Make();
  EXPECT_EQ(in.NumDevs(), 0);
  EXPECT_EQ(win32::LiveGlobalBlocks(), blocksBefore) << "what it did get is given back";
  in.SetUsing(true);
  EXPECT_EQ(in.OpenResult, MMSYSERR_NOMEM);
  EXPECT_TRUE(drv_.Calls().empty());
  in.SetUsing(false);
}

// The failing device still counts, which keeps the indices of DevCaps equal to the device numbers.
TEST_F(MidiIn, ADeviceWhoseQueryFailsGetsATerminatedName) {
  Devices(2);
  drv_.FailCapsQuery(1, MMSYSERR_NODRIVER);
  TMidiIn& in = Make();
  ASSERT_EQ(in.NumDevs(), 2);
  EXPECT_STREQ(in.DevCaps[0].szPname, "Device 0");
  EXPECT_STREQ(in.DevCaps[1].szPname, "(unnamed MIDI input)");
}

TEST_F(MidiIn, TheDeliveryPathAllocatesNothing) {
  Devices(1);
  TMidiIn& in = Make();
  // The usual recorders append to vectors and would allocate themselves, so Clock only counts and
  // the SysEx handler is removed.
  in.SetOnShort(TMidiInShortEvent::Bind<&Handlers::Clock>(&h_));
  in.SetOnSysEx(nullptr);
  in.SetUsing(true);
  const std::vector<BYTE> clocks(100000, 0xF8);
  std::vector<BYTE> sysex{0xF0};
  sysex.resize(1000 * 128 - 1, 0x22);  // fills 1,000 buffers, each handed back and queued again
  sysex.push_back(0xF7);
  // Counting starts after the port is open and both messages are built, since those steps may
  // allocate.
  zorven::test::AllocationCounter allocations;
  drv_.Send(0, clocks.data(), clocks.size());
  drv_.Send(0, sysex.data(), sysex.size());
  EXPECT_EQ(allocations.Count(), 0u);
  EXPECT_EQ(h_.clocks, 100000);
  // Eight buffers queued by the open, then one requeue for each of the 1000 * 128 / 128 = 1,000
  // filled ones.
  EXPECT_EQ(CallsOf(MidiCall::AddBuffer), 8 + 1000);
}

TEST(MidiInRegistration, PlacesItOnCustomComponents) {
  Midiin::Register();
  const auto classes = PaletteClasses("Custom components");
  // Compares addresses, so the palette has to hold TMidiIn's own class object.
  EXPECT_NE(std::find(classes.begin(), classes.end(), &TMidiIn::StaticClass), classes.end());
}

}  // namespace
