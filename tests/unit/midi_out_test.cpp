// The MIDI output calls on the loopback driver.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include <winmm/LoopbackDriver.h>
#include <winmm/mmsystem.h>

namespace {

using Bytes = std::vector<BYTE>;

// Each test starts with the driver's one output port already open, without a callback. Calls go in
// through h_, and what reached the driver is read back with drv_.Sent(0), one entry per message. A
// test that closes the port itself sets h_ to null for TearDown.
class MidiOutLayer : public ::testing::Test {
 protected:
  void SetUp() override {
    drv_.AddOutput("Out A");
    ASSERT_EQ(midiOutGetNumDevs(), 1u);
    ASSERT_EQ(midiOutOpen(&h_, 0, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
  }
  void TearDown() override {
    if (h_ != nullptr) {
      // A long message still in flight would make the close fail, so it is handed back first.
      midiOutReset(h_);
      midiOutClose(h_);
    }
  }
  // The header points at the caller's array, which must outlive its use by the driver.
  MIDIHDR Header(char* data, DWORD length) {
    MIDIHDR h{};
    h.lpData = data;
    h.dwBufferLength = length;
    return h;
  }
  // Read atomically, as the flags can be changed from the driver's thread.
  static DWORD Flags(MIDIHDR& h) { return std::atomic_ref<DWORD>(h.dwFlags).load(); }

  winmm::LoopbackDriver drv_;
  HMIDIOUT h_ = nullptr;
};

TEST_F(MidiOutLayer, ShortMessagesSendAsManyBytesAsTheirStatusCallsFor) {
  // The lowest byte is the status and decides the length: 0x0005C2 is a program change and sends
  // C2 05, without the unused third byte.
  for (DWORD word : {0x643C90u, 0x0005C2u, 0x0000F8u, 0x0001F1u, 0x0201F2u, 0x0000F6u, 0x0000FEu}) {
    ASSERT_EQ(midiOutShortMsg(h_, word), MMSYSERR_NOERROR);
  }
  EXPECT_EQ(drv_.Sent(0), (std::vector<Bytes>{{0x90, 0x3C, 0x64}, {0xC2, 0x05}, {0xF8}, {0xF1, 0x01},
                                                {0xF2, 0x01, 0x02}, {0xF6}, {0xFE}}));
}

TEST_F(MidiOutLayer, RunningStatusNeedsAStatusToRunOn) {
  EXPECT_EQ(midiOutShortMsg(h_, 0x00003C), MMSYSERR_INVALPARAM) << "no status yet";
  midiOutShortMsg(h_, 0x643C90);
  midiOutShortMsg(h_, 0x0000F8);  // real time leaves running status alone
  // The word has no status of its own, so the earlier 0x90 is put in front and the driver receives
  // a complete message.
  EXPECT_EQ(midiOutShortMsg(h_, 0x004040), MMSYSERR_NOERROR);
  midiOutShortMsg(h_, 0x0000F6);  // system common ends it
  EXPECT_EQ(midiOutShortMsg(h_, 0x004040), MMSYSERR_INVALPARAM);
  // Index 2 because the refused first call sent nothing: the note is 0 and the real-time byte is
  // 1.
  EXPECT_EQ(drv_.Sent(0)[2], (Bytes{0x90, 0x40, 0x40}));
}

TEST_F(MidiOutLayer, SysExIsNotAShortMessage) {
  EXPECT_EQ(midiOutShortMsg(h_, 0x0000F0), MMSYSERR_INVALPARAM);
  EXPECT_TRUE(drv_.Sent(0).empty());
}

TEST_F(MidiOutLayer, ALongMessageIsDoneFromTheDriversThreadAndUntilThenHeldInFlight) {
  // Keeps the message in flight until CompleteLongMessages, so the states in between can be
  // checked without a race.
  drv_.HoldLongMessages(true);
  char data[] = {'\xF0', 0x01, 0x02, '\xF7'};
  MIDIHDR h = Header(data, 4);
  EXPECT_EQ(midiOutLongMsg(h_, &h, sizeof h), MIDIERR_UNPREPARED);
  ASSERT_EQ(midiOutPrepareHeader(h_, &h, sizeof h), MMSYSERR_NOERROR);
  ASSERT_EQ(midiOutLongMsg(h_, &h, sizeof h), MMSYSERR_NOERROR);
  EXPECT_EQ(Flags(h) & MHDR_DONE, 0u);
  EXPECT_NE(Flags(h) & MHDR_INQUEUE, 0u);
  // The refused repeat must not send anything either, as the single entry in the final comparison
  // shows.
  EXPECT_EQ(midiOutLongMsg(h_, &h, sizeof h), MIDIERR_STILLPLAYING);
  EXPECT_EQ(midiOutUnprepareHeader(h_, &h, sizeof h), MIDIERR_STILLPLAYING);
  EXPECT_EQ(midiOutClose(h_), MIDIERR_STILLPLAYING);
  std::thread other([&] { drv_.CompleteLongMessages(); });
  // Joined first, so the completion has surely happened when the flags are read.
  other.join();
  EXPECT_NE(Flags(h) & MHDR_DONE, 0u);
  EXPECT_EQ(midiOutUnprepareHeader(h_, &h, sizeof h), MMSYSERR_NOERROR);
  EXPECT_EQ(Flags(h) & MHDR_PREPARED, 0u);
  EXPECT_EQ(drv_.Sent(0), (std::vector<Bytes>{{0xF0, 0x01, 0x02, 0xF7}}));
}

TEST_F(MidiOutLayer, ResetHandsBackWhatIsInFlightMarkedDone) {
  drv_.HoldLongMessages(true);
  char data[] = {'\xF0', 0x01, '\xF7'};
  MIDIHDR h = Header(data, 3);
  midiOutPrepareHeader(h_, &h, sizeof h);
  midiOutLongMsg(h_, &h, sizeof h);
  ASSERT_EQ(midiOutReset(h_), MMSYSERR_NOERROR);
  EXPECT_NE(Flags(h) & MHDR_DONE, 0u);
  // The header was already given back by the reset, so this completion must leave it alone and the
  // calls below must still succeed.
  drv_.CompleteLongMessages();  // the driver's late completion changes nothing
  EXPECT_EQ(midiOutUnprepareHeader(h_, &h, sizeof h), MMSYSERR_NOERROR);
  EXPECT_EQ(midiOutClose(h_), MMSYSERR_NOERROR);
  h_ = nullptr;
}

TEST_F(MidiOutLayer, BadHandlesAndArgumentsAreRefused) {
  char data[] = {'\xF0', '\xF7'};
  MIDIHDR h = Header(data, 2);
  // The second value is a real address, but of a header and not of an open port.
  for (HMIDIOUT bad : {static_cast<HMIDIOUT>(nullptr), reinterpret_cast<HMIDIOUT>(&h)}) {
    EXPECT_EQ(midiOutShortMsg(bad, 0x90), MMSYSERR_INVALHANDLE);
    EXPECT_EQ(midiOutReset(bad), MMSYSERR_INVALHANDLE);
    EXPECT_EQ(midiOutPrepareHeader(bad, &h, sizeof h), MMSYSERR_INVALHANDLE);
    EXPECT_EQ(midiOutLongMsg(bad, &h, sizeof h), MMSYSERR_INVALHANDLE);
    EXPECT_EQ(midiOutUnprepareHeader(bad, &h, sizeof h), MMSYSERR_INVALHANDLE);
    EXPECT_EQ(midiOutClose(bad), MMSYSERR_INVALHANDLE);
  }
  EXPECT_EQ(midiOutPrepareHeader(h_, &h, sizeof h + 1), MMSYSERR_INVALPARAM);
  MIDIHDR empty = Header(data, 0);
  EXPECT_EQ(midiOutPrepareHeader(h_, &empty, sizeof empty), MMSYSERR_INVALPARAM);
  HMIDIOUT other = nullptr;
  // Port 0 is already open, yet the flag is what gets reported, so flags are checked before
  // availability.
  EXPECT_EQ(midiOutOpen(&other, 0, 0, 0, CALLBACK_FUNCTION), MMSYSERR_INVALFLAG);
  EXPECT_EQ(midiOutOpen(&other, 0, 0, 0, CALLBACK_NULL), MMSYSERR_ALLOCATED);
  EXPECT_EQ(midiOutOpen(&other, 5, 0, 0, CALLBACK_NULL), MMSYSERR_BADDEVICEID);
  // None of the three failed opens may leave a handle behind.
  EXPECT_EQ(other, nullptr);
  MIDIOUTCAPSA caps;
  EXPECT_EQ(midiOutGetDevCapsA(1, &caps, sizeof caps), MMSYSERR_BADDEVICEID);
  EXPECT_EQ(midiOutGetDevCapsA(0, &caps, sizeof caps - 1), MMSYSERR_INVALPARAM);
  // The mapper is accepted as a device id here and answers with the name of the one port there is.
  ASSERT_EQ(midiOutGetDevCapsA(MIDI_MAPPER, &caps, sizeof caps), MMSYSERR_NOERROR);
  EXPECT_STREQ(caps.szPname, "Out A");
}

}  // namespace
