// TMidiOut on the loopback driver: census, opening and closing, and what reaches the device.

#include "components/MidiOut.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include <winmm/LoopbackDriver.h>

namespace {

using winmm::MidiCall;
using Bytes = std::vector<BYTE>;

// Each test runs one TMidiOut against a loopback driver that logs the calls made to it and keeps
// the bytes each output received, so results are read from the driver as well as from the
// component. Devices are added first and the component is made after them, because its device
// count and names are checked right after it is made. Tests that start from an open port clear the
// log after the opening, so that they see just the calls they cause themselves.
class MidiOut : public ::testing::Test {
 protected:
  // Numbering starts at 0 in each call, so Devices(2) gives "Synth 0" and "Synth 1", and the
  // number in a name is the device's index.
  void Devices(int n) {
    for (int i = 0; i < n; ++i) drv_.AddOutput("Synth " + std::to_string(i));
  }
  // The fixture keeps ownership: the reference returned is good until out_ is reset or Make is
  // called again.
  TMidiOut& Make() {
    out_ = std::make_unique<TMidiOut>(nullptr);
    return *out_;
  }
  TMidiOut& Opened(int devices = 1) {
    Devices(devices);
    TMidiOut& out = Make();
    out.SetUsing(true);
    // Drops the Open just made; a test that expects exactly Close, Open would otherwise find one
    // more Open in front.
    drv_.ClearCalls();
    return out;
  }
  // Counts from the last ClearCalls, or from the start of the test when there was none.
  int CallsOf(MidiCall what) {
    const auto calls = drv_.Calls();
    return static_cast<int>(std::count_if(calls.begin(), calls.end(), [&](const auto& c) { return c.What == what; }));
  }
  // Keeps the kinds in the order they were made and drops the arguments, so that a whole sequence
  // can be compared at once.
  std::vector<MidiCall> Calls() {
    std::vector<MidiCall> what;
    for (const auto& c : drv_.Calls()) what.push_back(c.What);
    return what;
  }

  // Declared before out_ and so destroyed after it: a component still open at the end of a test
  // closes on a driver that still exists.
  winmm::LoopbackDriver drv_;
  std::unique_ptr<TMidiOut> out_;
};

TEST_F(MidiOut, AFreshComponentHasItsDefaultsAndIsClosed) {
  Devices(2);
  TMidiOut& out = Make();
  EXPECT_FALSE(out.Using());
  EXPECT_EQ(out.Port(), 0);
  EXPECT_EQ(out.NumDevs(), 2);
  EXPECT_STREQ(out.DevCaps[1].szPname, "Synth 1");
  EXPECT_EQ(out.OpenResult, 0u);
  EXPECT_EQ(out.CloseResult, 0u);
  // The two devices were counted and named above, yet the log is empty: the census is not among
  // the calls it records.
  EXPECT_TRUE(drv_.Calls().empty());
}

TEST_F(MidiOut, WithNoDeviceUsingStillOpensDevice0AndRecordsTheFailure) {
  TMidiOut& out = Make();
  EXPECT_EQ(out.NumDevs(), 0);
  // With no device even port 0 is at or above the count, so both calls are ignored and Port stays
  // at 0.
  out.SetPort(0);
  out.SetPort(4);
  EXPECT_EQ(out.Port(), 0);
  out.SetUsing(true);
  // Using follows the request even though the open failed; the failure is found in OpenResult
  // alone.
  EXPECT_TRUE(out.Using());
  EXPECT_EQ(out.OpenResult, MMSYSERR_BADDEVICEID);
  char sysex[] = {'\xF0', 0x7E, '\xF7'};
  out.Put('\x90', 0x3C, 0x64);
  out.Reset();
  out.SysEx(sysex, 3);  // refused by the layer: no wait
  out.SetUsing(false);
  EXPECT_EQ(out.CloseResult, MMSYSERR_INVALHANDLE) << "one attempt: the answer is not still-playing";
}

TEST_F(MidiOut, MoreThanTwelveDevicesCountAsTwelve) {
  Devices(14);
  TMidiOut& out = Make();
  EXPECT_EQ(out.NumDevs(), 12);
  // Index 11 is the last of the twelve kept, and its name shows that the first twelve stay: "Synth
  // 12" and "Synth 13" are left out.
  EXPECT_STREQ(out.DevCaps[11].szPname, "Synth 11");
}

TEST_F(MidiOut, UsingTrueTwiceOpensOnce) {
  Devices(1);
  TMidiOut& out = Make();
  out.SetUsing(true);
  out.SetUsing(true);
  EXPECT_EQ(CallsOf(MidiCall::Open), 1);
  out.SetUsing(false);
  out.SetUsing(false);
  EXPECT_EQ(CallsOf(MidiCall::Close), 1);
}

TEST_F(MidiOut, ThePortOfTheOpenDeviceClosesAndOpensAgain) {
  TMidiOut& out = Opened(2);
  out.SetPort(0);
  // Setting the port already in use is not skipped as a change of nothing: the device is closed
  // and opened again, in that order.
  EXPECT_EQ(Calls(), (std::vector<MidiCall>{MidiCall::Close, MidiCall::Open}));
  EXPECT_TRUE(drv_.OutputOpen(0));
  out.SetPort(1);
  EXPECT_TRUE(drv_.OutputOpen(1));
  EXPECT_FALSE(drv_.OutputOpen(0));
}

TEST_F(MidiOut, APortAtOrAboveNumDevsIsIgnoredOpenOrClosed) {
  Devices(2);
  TMidiOut& out = Make();
  // With two devices the valid ports are 0 and 1, so 2 is the first one refused.
  out.SetPort(2);
  EXPECT_EQ(out.Port(), 0);
  out.SetUsing(true);
  drv_.ClearCalls();
  out.SetPort(9);
  EXPECT_EQ(out.Port(), 0);
  EXPECT_TRUE(drv_.Calls().empty());
}

TEST_F(MidiOut, PortMinusOneIsTheMapperWhichPlaysOnTheFirstDevice) {
  Devices(2);
  TMidiOut& out = Make();
  out.SetPort(-1);
  EXPECT_EQ(out.Port(), -1);
  out.SetUsing(true);
  EXPECT_EQ(out.OpenResult, 0u);
  EXPECT_TRUE(drv_.OutputOpen(0));
}

TEST_F(MidiOut, TheMapperWithNoDeviceFailsCleanly) {
  TMidiOut& out = Make();
  out.SetPort(-1);
  out.SetUsing(true);
  // Not the MMSYSERR_BADDEVICEID that port 0 gives when there is no device: the mapper has an
  // answer of its own.
  EXPECT_EQ(out.OpenResult, MIDIERR_NODEVICE);
}

// Word is what Put hands to the driver, Wire is what then leaves the device; the two differ in
// length when the status takes fewer than two data bytes.
struct PutCase {
  const char* Name;
  char Status, First, Second;
  DWORD Word;
  Bytes Wire;
  friend void PrintTo(const PutCase& c, std::ostream* os) { *os << c.Name; }
};

// The status is the lowest byte, the first data byte comes next and the second above it: 0x90,
// 0x3C, 0x64 pack into 0x00643C90. The last case also guards the widening of char: where char is
// signed, '\xFF' is negative, and without a cast to an unsigned byte its sign would fill the top
// byte of the word.
const PutCase kPuts[] = {
    {"NoteOn", '\x90', 0x3C, 0x64, 0x00643C90, {0x90, 0x3C, 0x64}},
    {"NoteOffZero", '\x80', 0, 0, 0x00000080, {0x80, 0, 0}},
    {"ClockIsOneByteOnTheWire", '\xF8', 0, 0, 0x000000F8, {0xF8}},
    {"ProgramChangeIsTwo", '\xC3', 0x05, 0x00, 0x000005C3, {0xC3, 0x05}},
    {"DataBytesAboveSevenBitsGoAsTheyAre", '\x90', '\x80', '\xFF', 0x00FF8090, {0x90, 0x80, 0xFF}},
};

class MidiOutPut : public MidiOut, public ::testing::WithParamInterface<PutCase> {};

TEST_P(MidiOutPut, PacksTheBytesIntoTheWordAndSendsTheMessage) {
  TMidiOut& out = Opened();
  const PutCase& c = GetParam();
  out.Put(c.Status, c.First, c.Second);
  const auto calls = drv_.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].What, MidiCall::ShortMsg);
  EXPECT_EQ(calls[0].Message, c.Word);
  EXPECT_EQ(drv_.Sent(0), (std::vector<Bytes>{c.Wire}));
}

INSTANTIATE_TEST_SUITE_P(Bytes, MidiOutPut, ::testing::ValuesIn(kPuts),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST_F(MidiOut, AStatusBelow0x80GoesUnchangedAndPlaysAsRunningStatus) {
  TMidiOut& out = Opened();
  out.Put('\x90', 0x3C, 0x64);
  // 0x40 is below 0x80 and so is a data byte: the device reuses the status 0x90 before it, and the
  // word 0x00005040 plays as 90 40 50.
  out.Put(0x40, 0x50, 0);
  const auto calls = drv_.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].Message, 0x00005040u);
  EXPECT_EQ(drv_.Sent(0).back(), (Bytes{0x90, 0x40, 0x50}));
}

TEST_F(MidiOut, NothingIsSentWhileClosed) {
  Devices(1);
  TMidiOut& out = Make();
  // Three bytes are long enough for SysEx to send, so it is the closed port and not the length
  // that stops it here.
  char sysex[] = {'\xF0', 0x01, '\xF7'};
  out.Put('\x90', 0x3C, 0x64);
  out.Reset();
  out.SysEx(sysex, 3);
  EXPECT_TRUE(drv_.Calls().empty());
}

TEST_F(MidiOut, ResetTurnsEveryChannelsNotesOff) {
  TMidiOut& out = Opened();
  out.Reset();
  const auto sent = drv_.Sent(0);
  // Two messages for each of 16 channels. Channel 3 is at 6 and 7: B3 40 00, then B3 7B 00. The
  // pedal comes first because a held sustain keeps notes sounding after all notes off.
  ASSERT_EQ(sent.size(), 32u);
  for (BYTE ch = 0; ch < 16; ++ch) {
    EXPECT_EQ(sent[2 * ch], (Bytes{static_cast<BYTE>(0xB0 | ch), 0x40, 0x00})) << "sustain off";
    EXPECT_EQ(sent[2 * ch + 1], (Bytes{static_cast<BYTE>(0xB0 | ch), 0x7B, 0x00})) << "all notes off";
  }
}

TEST_F(MidiOut, SysExShorterThanThreeBytesSendsNothing) {
  TMidiOut& out = Opened();
  char data[] = {'\xF0', 0x7E, '\xF7'};
  for (int length : {0, 1, 2}) out.SysEx(data, length);
  EXPECT_TRUE(drv_.Calls().empty());
  out.SysEx(data, 3);
  EXPECT_EQ(drv_.Sent(0), (std::vector<Bytes>{{0xF0, 0x7E, 0xF7}}));
  EXPECT_EQ(Calls(), (std::vector<MidiCall>{MidiCall::Prepare, MidiCall::LongMsg, MidiCall::Unprepare}));
}

TEST_F(MidiOut, SysExSendsTheBytesAsTheyAre) {
  TMidiOut& out = Opened();
  char data[] = {0x01, 0x02, 0x03, 0x04};  // no 0xF0, no 0xF7: nothing is added
  out.SysEx(data, 4);
  EXPECT_EQ(drv_.Sent(0), (std::vector<Bytes>{{0x01, 0x02, 0x03, 0x04}}));
}

TEST_F(MidiOut, SysExReturnsOnlyOnceTheDriverIsDoneAndTheBufferIsThenFree) {
  TMidiOut& out = Opened();
  drv_.HoldLongMessages(true);
  std::atomic<bool> completed{false};
  std::thread driver([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Set before the completion, not after it: SysEx may return as soon as the driver is done, and
    // the check below must then find the flag already true.
    completed = true;
    drv_.CompleteLongMessages();
  });
  char data[300];
  data[0] = '\xF0';
  std::memset(data + 1, 0x55, 298);
  data[299] = '\xF7';
  out.SysEx(data, 300);
  EXPECT_TRUE(completed) << "SysEx returned before the driver was done";
  std::memset(data, 0, sizeof data);  // the caller may reuse the buffer at once
  // Joined before the assertion below, which returns on failure: a std::thread destroyed while
  // still joinable ends the whole program.
  driver.join();
  ASSERT_EQ(drv_.Sent(0).size(), 1u);
  EXPECT_EQ(drv_.Sent(0)[0].size(), 300u);
  EXPECT_EQ(drv_.Sent(0)[0][1], 0x55);
  EXPECT_EQ(Calls().back(), MidiCall::Unprepare);
}

TEST_F(MidiOut, AFailedPrepareOrLongMessageReturnsAtOnceAndUnprepares) {
  TMidiOut& out = Opened();
  out.SysEx(nullptr, 3);  // the header is refused at its preparation
  // The log holds no Prepare: a refused one is not recorded, while the Unprepare that follows it
  // is.
  EXPECT_EQ(Calls(), (std::vector<MidiCall>{MidiCall::Unprepare}));
  drv_.ClearCalls();
  drv_.FailLongMessages(0, MIDIERR_NOTREADY);
  char data[] = {'\xF0', 0x01, '\xF7'};
  const auto start = std::chrono::steady_clock::now();
  out.SysEx(data, 3);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  EXPECT_EQ(Calls(), (std::vector<MidiCall>{MidiCall::Prepare, MidiCall::LongMsg, MidiCall::Unprepare}));
  EXPECT_TRUE(drv_.Sent(0).empty());
}

TEST_F(MidiOut, AMessageThatNeverCompletesEndsWithAResetNotAHang) {
  TMidiOut& out = Opened();
  drv_.HoldLongMessages(true);
  char data[] = {'\xF0', 0x01, '\xF7'};
  out.SysEx(data, 3);
  const auto calls = Calls();
  // The reset has to come before Unprepare, since it makes the driver give back a buffer it still
  // holds.
  EXPECT_EQ(calls, (std::vector<MidiCall>{MidiCall::Prepare, MidiCall::LongMsg, MidiCall::Reset, MidiCall::Unprepare}));
  out.SetUsing(false);
  EXPECT_EQ(out.CloseResult, 0u) << "nothing is left in flight";
}

TEST_F(MidiOut, ACloseThatAnswersStillPlayingIsRetriedAtOnce) {
  TMidiOut& out = Opened();
  drv_.AnswerStillPlaying(0, 3);
  out.SetUsing(false);
  // Three refusals and then the close that succeeds make four calls.
  EXPECT_EQ(CallsOf(MidiCall::Close), 4);
  EXPECT_EQ(CallsOf(MidiCall::Reset), 0) << "no reset between the attempts";
  EXPECT_EQ(out.CloseResult, 0u);
  EXPECT_FALSE(drv_.OutputOpen(0));
}

TEST_F(MidiOut, ACloseThatAnswersStillPlayingForeverEndsWithAResetAndOneLastTry) {
  TMidiOut& out = Opened();
  drv_.AnswerStillPlaying(0, -1);
  out.SetUsing(false);
  // The case before needed four closes, so the limit on attempts must lie above that.
  EXPECT_GT(CallsOf(MidiCall::Close), 4);
  EXPECT_EQ(Calls().back(), MidiCall::Close);
  EXPECT_EQ(Calls()[Calls().size() - 2], MidiCall::Reset);
  // The reset stopped what the device was sending: the last try closes it.
  EXPECT_EQ(out.CloseResult, 0u);
  EXPECT_FALSE(out.Using());
  EXPECT_FALSE(drv_.OutputOpen(0));
  out.SetUsing(true);
  EXPECT_EQ(out.OpenResult, 0u) << "the device is free for the next open";
}

TEST_F(MidiOut, APortThatCannotBeClosedStaysOpenAndSaysSo) {
  TMidiOut& out = Opened(2);
  drv_.FailOutputClose(0, MMSYSERR_ERROR);
  out.SetUsing(false);
  EXPECT_EQ(out.CloseResult, MMSYSERR_ERROR);
  EXPECT_TRUE(out.Using()) << "the layer still holds the port";
  EXPECT_TRUE(drv_.OutputOpen(0));
  out.SetPort(1);
  EXPECT_FALSE(drv_.OutputOpen(1)) << "no open overwrites the handle of a port that is still open";
  // Moving to port 1 needs port 0 closed first; that close fails, so the move is given up and Port
  // still names the open device.
  EXPECT_EQ(out.Port(), 0);
  out.Put('\x90', 0x3C, 0x64);
  EXPECT_EQ(drv_.Sent(0).size(), 1u) << "and it goes on sending there";
  drv_.FailOutputClose(0, MMSYSERR_NOERROR);
  out.SetUsing(false);
  EXPECT_EQ(out.CloseResult, 0u);
  EXPECT_FALSE(out.Using());
  EXPECT_FALSE(drv_.OutputOpen(0));
}

TEST_F(MidiOut, DestroyingAnOpenComponentClosesBeforeItsTableGoes) {
  TMidiOut& out = Opened(1);
  std::string nameAtClose;
  drv_.OnCall([&](const winmm::LoopbackDriver::Call& c) {
    // Runs inside the component's destructor and reads the table through the reference, which
    // works only while DevCaps is still alive at the close.
    if (c.What == MidiCall::Close) nameAtClose = out.DevCaps[0].szPname;  // freed already would be a fault
  });
  out_.reset();
  EXPECT_EQ(nameAtClose, "Synth 0");
  EXPECT_FALSE(drv_.OutputOpen(0));
}

TEST_F(MidiOut, DestroyingAClosedComponentMakesNoCall) {
  Devices(1);
  Make();
  out_.reset();
  EXPECT_TRUE(drv_.Calls().empty());
}

// Needs neither driver nor component, so it does not use the fixture; the class is looked up by
// the address of its StaticClass.
TEST(MidiOutRegistration, PlacesItOnCustomComponents) {
  Midiout::Register();
  const auto classes = PaletteClasses("Custom components");
  EXPECT_NE(std::find(classes.begin(), classes.end(), &TMidiOut::StaticClass), classes.end());
}

}  // namespace
