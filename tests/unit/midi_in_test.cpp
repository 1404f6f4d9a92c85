// The MIDI input calls on the loopback driver: what a port promises its application.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <winmm/Clock.h>
#include <midi/Midi.h>
#include <winmm/LoopbackDriver.h>
#include <winmm/detail/Transport.h>
#include <winmm/detail/MidiParser.h>
#include <winmm/mmsystem.h>

namespace {

// What a callback received, message by message.
struct Received {
  // P1 and P2 are kept as they came: the packed message and its time for MIM_DATA, the header's
  // address for a returned buffer.
  struct Message {
    UINT Msg;
    DWORD_PTR P1;
    DWORD_PTR P2;
    std::string Bytes;  // a returned buffer's recorded bytes
  };
  // Guards the list of messages, which a driver thread may append to while a test reads it.
  std::mutex lock;
  std::vector<Message> all;
  HMIDIIN self = nullptr;
  bool requeue = false;          // put each returned buffer back, as an application does
  MMRESULT closeFromInside = 0;  // what a close from inside the callback answered

  // The instance value given to midiInOpen is the address of a Received, so that object has to
  // outlive the open port and must not be null.
  static void Callback(HMIDIIN h, UINT msg, DWORD_PTR instance, DWORD_PTR p1, DWORD_PTR p2) {
    auto* r = reinterpret_cast<Received*>(instance);
    Message m{msg, p1, p2, {}};
    if (msg == MIM_LONGDATA || msg == MIM_LONGERROR) {
      auto* hdr = reinterpret_cast<MIDIHDR*>(p1);
      // The bytes are copied before the buffer is queued again, because from then on new input may
      // overwrite them.
      m.Bytes.assign(hdr->lpData, hdr->dwBytesRecorded);
      // Buffers returned with MIM_LONGERROR are recorded but not put back.
      if (r->requeue && msg == MIM_LONGDATA) {
        EXPECT_EQ(midiInPrepareHeader(h, hdr, sizeof(MIDIHDR)), MMSYSERR_NOERROR);
        EXPECT_EQ(midiInAddBuffer(h, hdr, sizeof(MIDIHDR)), MMSYSERR_NOERROR);
      }
    }
    // An active sensing byte, 0xFE, is the tests' signal to try a close from within the callback.
    if (msg == MIM_DATA && p1 == 0xFE) r->closeFromInside = midiInClose(h);
    // Locked after the calls above, so none of them runs with the mutex held. It is not recursive,
    // and a callback nested in one of them would deadlock.
    std::lock_guard lock(r->lock);
    r->all.push_back(m);
  }
  // Returns copies taken under the lock, so the result stays valid while further messages arrive.
  std::vector<Message> Of(UINT msg) {
    std::lock_guard lock(this->lock);
    std::vector<Message> out;
    for (const auto& m : all) {
      if (m.Msg == msg) out.push_back(m);
    }
    return out;
  }
};

// A loopback driver with two input ports, at most one open handle, and the buffers to queue on it.
// Tests push bytes in with Send and look at rx_ straight afterwards, which relies on the callbacks
// having run by the time Send returns. A test that closes the port itself sets h_ to null so that
// TearDown leaves it alone.
class MidiInLayer : public ::testing::Test {
 protected:
  void SetUp() override {
    a_ = drv_.AddInput("Port A");
    b_ = drv_.AddInput("Port B");
  }
  void TearDown() override {
    if (h_ != nullptr) {
      // Reset comes first because a close is refused while buffers are queued.
      midiInReset(h_);
      midiInClose(h_);
    }
  }
  // Id 0 is Port A and id 1 is Port B. A failed assertion here leaves this helper but does not
  // stop the test that called it.
  void Open(UINT id = 0) {
    ASSERT_EQ(midiInGetNumDevs(), 2u);
    ASSERT_EQ(midiInOpen(&h_, id, reinterpret_cast<DWORD_PTR>(&Received::Callback), reinterpret_cast<DWORD_PTR>(&rx_),
                         CALLBACK_FUNCTION),
              MMSYSERR_NOERROR);
    ASSERT_NE(h_, nullptr);
  }
  // Starts from the first header each time and overwrites it, so the headers it reuses must not be
  // in the queue. There is room for 16 buffers of up to 256 bytes.
  void Queue(int count, DWORD length) {
    for (int i = 0; i < count; ++i) {
      MIDIHDR& h = headers_[static_cast<std::size_t>(i)];
      h = MIDIHDR{};
      h.lpData = data_[static_cast<std::size_t>(i)].data();
      h.dwBufferLength = length;
      ASSERT_EQ(midiInPrepareHeader(h_, &h, sizeof h), MMSYSERR_NOERROR);
      ASSERT_EQ(midiInAddBuffer(h_, &h, sizeof h), MMSYSERR_NOERROR);
    }
  }
  void Send(std::vector<BYTE> bytes, UINT id = 0) { drv_.Send(id, bytes.data(), bytes.size()); }

  winmm::LoopbackDriver drv_;
  UINT a_ = 0, b_ = 0;
  HMIDIIN h_ = nullptr;
  Received rx_;
  // Header i points into data_[i]. Both are members so that they stay in place while the port
  // holds them.
  std::array<MIDIHDR, 16> headers_{};
  std::array<std::array<char, 256>, 16> data_{};
};

TEST_F(MidiInLayer, CensusAndCapabilities) {
  EXPECT_EQ(midiInGetNumDevs(), 2u);
  MIDIINCAPSA caps;
  ASSERT_EQ(midiInGetDevCapsA(1, &caps, sizeof caps), MMSYSERR_NOERROR);
  EXPECT_STREQ(caps.szPname, "Port B");
  MIDIINCAPSA untouched;
  // A recognisable fill, so that a write by one of the refused calls shows up in the comparison
  // below.
  std::memset(&untouched, 0x5A, sizeof untouched);
  const MIDIINCAPSA before = untouched;
  EXPECT_EQ(midiInGetDevCapsA(2, &untouched, sizeof untouched), MMSYSERR_BADDEVICEID);
  // This is the value of MIDI_MAPPER. It names a usable device for output, but not for input.
  EXPECT_EQ(midiInGetDevCapsA(static_cast<UINT>(-1), &untouched, sizeof untouched), MMSYSERR_BADDEVICEID);
  EXPECT_EQ(midiInGetDevCapsA(0, &untouched, sizeof untouched - 1), MMSYSERR_INVALPARAM);
  EXPECT_EQ(midiInGetDevCapsA(0, nullptr, sizeof untouched), MMSYSERR_INVALPARAM);
  EXPECT_EQ(std::memcmp(&untouched, &before, sizeof before), 0) << "a refused call changes nothing";
}

TEST_F(MidiInLayer, OpenRefusesWhatCannotWork) {
  midiInGetNumDevs();
  // Starts out non-null so that the null found afterwards must have been written by the failed
  // open.
  HMIDIIN h = reinterpret_cast<HMIDIIN>(0x1234);
  const auto cb = reinterpret_cast<DWORD_PTR>(&Received::Callback);
  // The instance is 0, which Callback would dereference, so none of these opens may get as far as
  // calling it.
  EXPECT_EQ(midiInOpen(&h, 2, cb, 0, CALLBACK_FUNCTION), MMSYSERR_BADDEVICEID);
  EXPECT_EQ(h, nullptr) << "a failed open leaves no handle";
  EXPECT_EQ(midiInOpen(&h, static_cast<UINT>(-1), cb, 0, CALLBACK_FUNCTION), MMSYSERR_BADDEVICEID);
  EXPECT_EQ(midiInOpen(nullptr, 0, cb, 0, CALLBACK_FUNCTION), MMSYSERR_INVALPARAM);
  EXPECT_EQ(midiInOpen(&h, 0, 0, 0, CALLBACK_FUNCTION), MMSYSERR_INVALPARAM);
  EXPECT_EQ(midiInOpen(&h, 0, cb, 0, CALLBACK_WINDOW), MMSYSERR_INVALFLAG);
  // The driver's own error code must reach the caller unchanged.
  drv_.FailInputOpen(b_, MMSYSERR_ALLOCATED);
  EXPECT_EQ(midiInOpen(&h, 1, cb, 0, CALLBACK_FUNCTION), MMSYSERR_ALLOCATED);
  EXPECT_EQ(h, nullptr);
}

TEST_F(MidiInLayer, ADeviceOpensOnce) {
  Open(0);
  HMIDIIN second = nullptr;
  EXPECT_EQ(midiInOpen(&second, 0, reinterpret_cast<DWORD_PTR>(&Received::Callback), 0, CALLBACK_FUNCTION),
            MMSYSERR_ALLOCATED);
}

TEST_F(MidiInLayer, BadHandlesAreRefusedByEveryCall) {
  MIDIHDR h{};
  char buf[16];
  h.lpData = buf;
  h.dwBufferLength = sizeof buf;
  Open(0);
  ASSERT_EQ(midiInClose(h_), MMSYSERR_NOERROR);
  const HMIDIIN closed = h_;
  h_ = nullptr;
  // The three kinds of bad handle are null, the address of something that is not a handle, and a
  // handle that was valid until its close.
  for (HMIDIIN bad : {static_cast<HMIDIIN>(nullptr), reinterpret_cast<HMIDIIN>(&h), closed}) {
    EXPECT_EQ(midiInStart(bad), MMSYSERR_INVALHANDLE);
    EXPECT_EQ(midiInStop(bad), MMSYSERR_INVALHANDLE);
    EXPECT_EQ(midiInReset(bad), MMSYSERR_INVALHANDLE);
    EXPECT_EQ(midiInPrepareHeader(bad, &h, sizeof h), MMSYSERR_INVALHANDLE);
    EXPECT_EQ(midiInUnprepareHeader(bad, &h, sizeof h), MMSYSERR_INVALHANDLE);
    EXPECT_EQ(midiInAddBuffer(bad, &h, sizeof h), MMSYSERR_INVALHANDLE);
    EXPECT_EQ(midiInClose(bad), MMSYSERR_INVALHANDLE);
  }
  EXPECT_EQ(h.dwFlags, 0u) << "and changes nothing";
}

TEST_F(MidiInLayer, BufferCallsCheckTheirArguments) {
  Open(0);
  MIDIHDR h{};
  EXPECT_EQ(midiInPrepareHeader(h_, &h, sizeof h), MMSYSERR_INVALPARAM) << "no data";
  char buf[8];
  h.lpData = buf;
  h.dwBufferLength = sizeof buf;
  EXPECT_EQ(midiInPrepareHeader(h_, &h, sizeof h - 1), MMSYSERR_INVALPARAM);
  EXPECT_EQ(midiInPrepareHeader(h_, nullptr, sizeof h), MMSYSERR_INVALPARAM);
  // The header is filled in properly but not prepared, which has an error code of its own.
  EXPECT_EQ(midiInAddBuffer(h_, &h, sizeof h), MIDIERR_UNPREPARED);
  ASSERT_EQ(midiInPrepareHeader(h_, &h, sizeof h), MMSYSERR_NOERROR);
  ASSERT_EQ(midiInAddBuffer(h_, &h, sizeof h), MMSYSERR_NOERROR);
  EXPECT_NE(h.dwFlags & MHDR_INQUEUE, 0u);
  EXPECT_EQ(midiInAddBuffer(h_, &h, sizeof h), MIDIERR_STILLPLAYING) << "already queued";
  EXPECT_EQ(midiInUnprepareHeader(h_, &h, sizeof h), MIDIERR_STILLPLAYING);
  EXPECT_EQ(midiInClose(h_), MIDIERR_STILLPLAYING);
  // Takes the header out of the queue, which unpreparing requires. It also has to happen before h
  // and buf go out of scope, as TearDown runs after that.
  midiInReset(h_);
  EXPECT_EQ(midiInUnprepareHeader(h_, &h, sizeof h), MMSYSERR_NOERROR);
  EXPECT_EQ(h.dwFlags & MHDR_PREPARED, 0u);
}

TEST_F(MidiInLayer, ShortMessagesArrivePackedWithTheirOwnTimeSinceStart) {
  Open(0);
  const std::int64_t before = midi::NowNs();
  ASSERT_EQ(midiInStart(h_), MMSYSERR_NOERROR);
  const std::int64_t after = midi::NowNs();
  // Stamped by the device 250 ms and 1,000 ms after the start, delivered at once: the time is
  // the event's own, not the moment it was handed over.
  const std::vector<BYTE> note{0x90, 0x3C, 0x64}, clock{0xF8};
  drv_.Send(0, note.data(), note.size(), after + 250'000'000);
  drv_.Send(0, clock.data(), clock.size(), after + 1'000'000'000);
  drv_.Send(0, clock.data(), clock.size(), before - 5'000'000);
  const auto data = rx_.Of(MIM_DATA);
  ASSERT_EQ(data.size(), 3u);
  // The start happened somewhere between the two clock readings, so a time may exceed its nominal
  // value by that gap, plus one for rounding. If the start took 3.4 ms, this is 3 + 1 = 4 and the
  // note may read 250 to 254.
  const auto uncertain = static_cast<DWORD>((after - before) / 1'000'000 + 1);  // when the start fell
  // The status is in the lowest byte, with the data bytes above it: 0x90, then 0x3C shifted by 8,
  // then 0x64 shifted by 16.
  EXPECT_EQ(data[0].P1, 0x643C90u);
  EXPECT_GE(data[0].P2, 250u);
  EXPECT_LE(data[0].P2, 250u + uncertain);
  EXPECT_EQ(data[1].P1, 0xF8u);
  EXPECT_GE(data[1].P2, 1000u);
  EXPECT_LE(data[1].P2, 1000u + uncertain);
  EXPECT_EQ(data[2].P2, 0u) << "an event stamped before the start counts from the start";
  EXPECT_EQ(rx_.Of(MIM_OPEN).size(), 1u);
}

// Three identical clock bytes are sent, and just the one between start and stop may arrive.
TEST_F(MidiInLayer, NothingArrivesBeforeStartOrAfterStop) {
  Open(0);
  Send({0xF8});
  ASSERT_EQ(midiInStart(h_), MMSYSERR_NOERROR);
  Send({0xF8});
  ASSERT_EQ(midiInStop(h_), MMSYSERR_NOERROR);
  Send({0xF8});
  EXPECT_EQ(rx_.Of(MIM_DATA).size(), 1u);
}

TEST_F(MidiInLayer, SysExFillsTheQueuedBuffersInArrivalOrder) {
  Open(0);
  midiInStart(h_);
  Queue(3, 4);
  // A buffer goes back when it is full or when 0xF7 ends the message. The first message's eight
  // bytes fill two buffers of four exactly, with no empty buffer after them, and the second goes
  // back with three bytes.
  Send({0xF0, 1, 2, 3, 4, 5, 6, 0xF7, 0xF0, 9, 0xF7});
  const auto longs = rx_.Of(MIM_LONGDATA);
  ASSERT_EQ(longs.size(), 3u);
  EXPECT_EQ(longs[0].Bytes, std::string("\xF0\x01\x02\x03", 4));
  EXPECT_EQ(longs[1].Bytes, std::string("\x04\x05\x06\xF7", 4));
  EXPECT_EQ(longs[2].Bytes, std::string("\xF0\x09\xF7", 3));
  EXPECT_NE(headers_[0].dwFlags & MHDR_DONE, 0u);
  EXPECT_EQ(headers_[0].dwFlags & MHDR_INQUEUE, 0u);
}

TEST_F(MidiInLayer, BytesThatFindNoBufferAreLost) {
  Open(0);
  midiInStart(h_);
  Queue(1, 4);
  // The single buffer takes F0 01 02 03 and goes back. 04 05 F7 find none queued and are dropped.
  Send({0xF0, 1, 2, 3, 4, 5, 0xF7});
  ASSERT_EQ(rx_.Of(MIM_LONGDATA).size(), 1u);
  rx_.requeue = true;
  // The header is still prepared from Queue; preparing it again is allowed.
  midiInPrepareHeader(h_, &headers_[0], sizeof(MIDIHDR));
  midiInAddBuffer(h_, &headers_[0], sizeof(MIDIHDR));
  Send({0xF0, 7, 0xF7});
  const auto longs = rx_.Of(MIM_LONGDATA);
  ASSERT_EQ(longs.size(), 2u);
  EXPECT_EQ(longs[1].Bytes, std::string("\xF0\x07\xF7", 3)) << "the lost tail of the first does not leak in";
}

TEST_F(MidiInLayer, AStatusInsideSysExCutsItShortWithAnError) {
  Open(0);
  midiInStart(h_);
  Queue(2, 16);
  // The note's status byte ends the SysEx early. The partly filled buffer comes back as an error
  // holding the three bytes received so far, and the note itself is still delivered.
  Send({0xF0, 1, 2, 0x90, 0x3C, 0x64});
  const auto errors = rx_.Of(MIM_LONGERROR);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].Bytes, std::string("\xF0\x01\x02", 3));
  ASSERT_EQ(rx_.Of(MIM_DATA).size(), 1u);
  EXPECT_EQ(rx_.Of(MIM_DATA)[0].P1, 0x643C90u);
}

TEST_F(MidiInLayer, ResetHandsEveryQueuedBufferBack) {
  Open(0);
  midiInStart(h_);
  Queue(5, 16);
  Send({0xF0, 1});  // the first is partly filled
  // Returned buffers arrive as MIM_LONGDATA, not as errors, in the order they were queued. The
  // partly filled one keeps its two bytes, and afterwards the port can be closed.
  ASSERT_EQ(midiInReset(h_), MMSYSERR_NOERROR);
  const auto longs = rx_.Of(MIM_LONGDATA);
  ASSERT_EQ(longs.size(), 5u);
  EXPECT_EQ(longs[0].Bytes, std::string("\xF0\x01", 2));
  for (int i = 0; i < 5; ++i) EXPECT_NE(headers_[static_cast<std::size_t>(i)].dwFlags & MHDR_DONE, 0u);
  EXPECT_EQ(midiInClose(h_), MMSYSERR_NOERROR);
  h_ = nullptr;
}

TEST_F(MidiInLayer, CallsFromInsideTheCallbackWorkButCloseIsRefused) {
  Open(0);
  midiInStart(h_);
  rx_.requeue = true;
  Queue(1, 8);
  // One buffer, re-queued from inside the callback each time it comes back: 40 bytes of SysEx
  // pass through it five times.
  std::vector<BYTE> sysex{0xF0};
  // The values 0 to 37 stay below 0x80, so none is taken for a status. With the start and end
  // bytes that makes 40, or five fills of the eight-byte buffer.
  for (int i = 0; i < 38; ++i) sysex.push_back(static_cast<BYTE>(i));
  sysex.push_back(0xF7);
  Send(sysex);
  std::string all;
  for (const auto& m : rx_.Of(MIM_LONGDATA)) all += m.Bytes;
  EXPECT_EQ(all, std::string(sysex.begin(), sysex.end()));
  Send({0xFE});
  EXPECT_EQ(rx_.closeFromInside, MMSYSERR_HANDLEBUSY);
}

// Closes the port while another thread floods it, 50 times over, since a callback slipping through
// would depend on timing.
TEST_F(MidiInLayer, AfterCloseReturnsNoCallbackRuns) {
  std::atomic<long long> calls{0};
  // A plain function pointer cannot capture, so the counter's address travels as the instance
  // value.
  struct Count {
    static void Callback(HMIDIIN, UINT msg, DWORD_PTR instance, DWORD_PTR, DWORD_PTR) {
      if (msg == MIM_DATA) reinterpret_cast<std::atomic<long long>*>(instance)->fetch_add(1);
    }
  };
  midiInGetNumDevs();
  for (int round = 0; round < 50; ++round) {
    HMIDIIN h = nullptr;
    ASSERT_EQ(midiInOpen(&h, 0, reinterpret_cast<DWORD_PTR>(&Count::Callback), reinterpret_cast<DWORD_PTR>(&calls),
                         CALLBACK_FUNCTION),
              MMSYSERR_NOERROR);
    midiInStart(h);
    drv_.StartFlood(0, std::vector<BYTE>(64, 0xF8));
    while (calls.load() == 0) std::this_thread::yield();
    // At least one callback has run by now and the flood goes on, so the close has to contend with
    // live deliveries.
    ASSERT_EQ(midiInClose(h), MMSYSERR_NOERROR);
    const long long atClose = calls.load();
    // The flood is still running during this wait. Stopping it first would hide a late callback.
    std::this_thread::sleep_for(std::chrono::microseconds(500));
    EXPECT_EQ(calls.load(), atClose) << "round " << round;
    drv_.StopFlood();
    calls = 0;
  }
}

TEST_F(MidiInLayer, TheLoopbackDriverRecordsTheCalls) {
  Open(1);
  midiInStart(h_);
  Queue(1, 8);
  midiInReset(h_);
  midiInUnprepareHeader(h_, &headers_[0], sizeof(MIDIHDR));
  midiInClose(h_);
  h_ = nullptr;
  using winmm::MidiCall;
  std::vector<MidiCall> what;
  for (const auto& c : drv_.Calls()) {
    EXPECT_EQ(c.Device, 1u);
    what.push_back(c.What);
  }
  // The whole log is compared, so an extra, missing or reordered driver call fails the test.
  EXPECT_EQ(what, (std::vector<MidiCall>{MidiCall::Open, MidiCall::Start, MidiCall::Prepare, MidiCall::AddBuffer,
                                         MidiCall::Reset, MidiCall::Unprepare, MidiCall::Close}));
}

// Uses no fixture, because a LoopbackDriver is the selected driver for as long as it exists and
// the test needs to start from "system".
TEST(MidiDrivers, AreAFixedTableAndAnUnknownNameChangesNothing) {
  const auto names = midi::DriverNames();
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.end()), (std::vector<std::string>{"system", "loopback"}));
  EXPECT_STREQ(midi::SelectedDriver(), "system");
  EXPECT_FALSE(midi::SelectDriver("alsa"));
  EXPECT_STREQ(midi::SelectedDriver(), "system");
  {
    winmm::LoopbackDriver drv;
    EXPECT_STREQ(midi::SelectedDriver(), "loopback");
  }
  EXPECT_STREQ(midi::SelectedDriver(), "system");
}

// The stream parser, byte arrays in, messages out.
struct Parsed {
  // One entry for each call the parser makes: S and six hex digits for a short message, X and the
  // bytes for a piece of SysEx, and END or ABORT for how it finished.
  std::vector<std::string> out;
  void Short(DWORD p) {
    char b[16];
    std::snprintf(b, sizeof b, "S%06X", p);
    out.push_back(b);
  }
  void SysEx(const BYTE* p, std::size_t n) {
    std::string s = "X";
    for (std::size_t i = 0; i < n; ++i) {
      char b[4];
      std::snprintf(b, sizeof b, "%02X", p[i]);
      s += b;
    }
    out.push_back(s);
  }
  void SysExEnd() { out.push_back("END"); }
  void SysExAbort() { out.push_back("ABORT"); }
};

struct ParserCase {
  const char* Name;
  std::vector<BYTE> In;
  std::vector<std::string> Out;
  friend void PrintTo(const ParserCase& c, std::ostream* os) { *os << c.Name; }
};

// Running status lets data bytes reuse the last channel status: 90 1 2 3 4 gives two notes.
// Real-time bytes are passed on at once, even between a note's data bytes, and split a SysEx into
// pieces: F0 1 F8 2 F7 gives F0 01, then F8, then 02 F7. Data bytes with no status to belong to
// are dropped, as 3 and 4 are after F1 5.
const ParserCase kParserCases[] = {
    {"NoteOn", {0x90, 0x3C, 0x64}, {"S643C90"}},
    {"RunningStatus", {0x90, 1, 2, 3, 4}, {"S020190", "S040390"}},
    {"ProgramChangeOneDataByte", {0xC5, 7, 8}, {"S0007C5", "S0008C5"}},
    {"RealTimeBetweenDataBytes", {0x90, 1, 0xF8, 2}, {"S0000F8", "S020190"}},
    {"DataWithoutStatusIsDropped", {1, 2, 3, 0xF8}, {"S0000F8"}},
    {"SystemCommonEndsRunningStatus", {0x90, 1, 2, 0xF1, 5, 3, 4}, {"S020190", "S0005F1"}},
    {"SongPosition", {0xF2, 1, 2}, {"S0201F2"}},
    {"TuneRequestStandsAlone", {0xF6}, {"S0000F6"}},
    {"SysEx", {0xF0, 1, 2, 0xF7}, {"XF00102F7", "END"}},
    {"RealTimeInsideSysEx", {0xF0, 1, 0xF8, 2, 0xF7}, {"XF001", "S0000F8", "X02F7", "END"}},
    {"StatusCutsSysExShort", {0xF0, 1, 0x80, 2, 3}, {"XF001", "ABORT", "S030280"}},
    {"EndWithoutSysExIsIgnored", {0xF7, 0x90, 1, 2}, {"S020190"}},
    {"NewSysExCutsTheOld", {0xF0, 1, 0xF0, 2, 0xF7}, {"XF001", "ABORT", "XF002F7", "END"}},
};

class Parser : public ::testing::TestWithParam<ParserCase> {};

TEST_P(Parser, SplitsTheStream) {
  winmm::detail::MidiParser parser;
  Parsed sink;
  parser.Feed(GetParam().In.data(), GetParam().In.size(), sink);
  EXPECT_EQ(sink.out, GetParam().Out);
}

// The case name becomes part of the test's name, so it must be unique and consist of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Streams, Parser, ::testing::ValuesIn(kParserCases),
                         [](const auto& info) { return std::string(info.param.Name); });

// An unfinished short message is held until its last byte comes, while SysEx bytes are passed on
// at the end of each delivery: 90 3C gives nothing until 64 follows, but F0 1 is reported before
// the rest arrives.
TEST(ParserAcrossBatches, KeepsItsStateBetweenDeliveries) {
  winmm::detail::MidiParser parser;
  Parsed sink;
  const BYTE a[] = {0x90, 0x3C};
  const BYTE b[] = {0x64, 0xF0, 1};
  const BYTE c[] = {2, 0xF7};
  parser.Feed(a, sizeof a, sink);
  parser.Feed(b, sizeof b, sink);
  parser.Feed(c, sizeof c, sink);
  EXPECT_EQ(sink.out, (std::vector<std::string>{"S643C90", "XF001", "X02F7", "END"}));
}

struct NameCase {
  const char* Name;
  std::string In;
  std::string Out;
  friend void PrintTo(const NameCase& c, std::ostream* os) { *os << c.Name; }
};

// The field holds 31 bytes and a terminator. Thirty letters and a two-byte character make 32, so
// the whole character goes; with 29 letters it just fits. Continuation bytes with no lead byte are
// not a character to protect, so 28 letters keep three of the five.
const NameCase kNames[] = {
    {"Short", "jack_midi_clock:mclk_out", "jack_midi_clock:mclk_out"},
    {"Empty", "", ""},
    {"Exactly31", std::string(31, 'a'), std::string(31, 'a')},
    {"LongAscii", std::string(40, 'b'), std::string(31, 'b')},
    {"TwoByteCharacterAcrossTheCut", std::string(30, 'c') + "\xC3\xA9" + "x", std::string(30, 'c')},
    {"TwoByteCharacterBeforeTheCut", std::string(29, 'c') + "\xC3\xA9" + "xy", std::string(29, 'c') + "\xC3\xA9"},
    {"FourByteCharacterAcrossTheCut", std::string(29, 'd') + "\xF0\x9F\x8E\xB9" + "z", std::string(29, 'd')},
    {"StrayContinuationBytes", std::string(28, 'e') + "\x80\x80\x80\x80\x80", std::string(28, 'e') + "\x80\x80\x80"},
    {"MarkupAndControls", "<b>&amp;\x01\x7F</b>", "<b>&amp;\x01\x7F</b>"},
};

class DeviceNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(DeviceNames, AreCutToAtMost31BytesWithoutSplittingACharacter) {
  char field[32];
  // Filled with a letter so that any byte the copy fails to clear is noticed.
  std::memset(field, 'Z', sizeof field);
  winmm::detail::CopyDeviceName(field, GetParam().In);
  EXPECT_EQ(std::string(field), GetParam().Out);
  EXPECT_LE(std::strlen(field), 31u);
  for (std::size_t i = std::strlen(field); i < sizeof field; ++i) EXPECT_EQ(field[i], 0) << "zero-filled";
}

INSTANTIATE_TEST_SUITE_P(Names, DeviceNames, ::testing::ValuesIn(kNames),
                         [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
