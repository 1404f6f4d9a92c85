// Reading a recording: our own lines and a monitor's (jack_midi_dump -a), the lines that say
// what a replay needs, and every wrong line refused by its number, never skipped.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include <string>

#include "session/Recording.h"

namespace {

using session::Recorded;
using session::Recording;

// A bad recording and the refusal it must meet. Each row of kWrong becomes a test of its own: the
// text goes through ParseRecording under the name "f.rec", which must fail and give an error that
// opens with that name, the line's number and the reason.
struct WrongCase {
  const char* Name;
  const char* Text;
  // Compared as a prefix, so it may stop where the message goes on to quote the line or explain
  // further.
  const char* Said;  // "LINE: why", after the file's name
};

const WrongCase kWrong[] = {
    {"NoTime", "1 fa\nf8\n", "2: a line begins with its time"},
    {"NegativeTime", "-5 f8\n", "1: a line begins with its time"},
    {"TimeOutOfRange", "99999999999999999999 f8\n", "1: the time is out of range"},
    {"NoSpaceAfterTheTime", "123f8\n", "1: the time is followed by the bytes"},
    {"NoBytes", "123\n", "1: the time is followed by the bytes"},
    {"NotHex", "123 g8\n", "1: no message"},
    {"ThreeDigits", "123 f8f\n", "1: no message"},
    {"DataByteFirst", "123 40\n", "1: a message begins with a status byte"},
    {"SongPositionCutShort", "123 f2 10\n", "1: the message is cut short"},
    {"DataByteAbove7f", "123 f2 10 80\n", "1: the message is cut short"},
    {"TwoMessages", "# ours\n\n123 f8 f8\n", "3: a line holds one message and nothing after it"},
    {"TrailingWords", "123 f8 clock\n", "1: a line holds one message and nothing after it"},
    {"MonitorAmongOurs", "1 f8\n  48: f8\n", "2: a monitor's line"},
    {"OursAmongAMonitors", "  48: f8\n1 f8\n", "2: a line of ours"},
    {"StartNotANumber", "# zorven start soon\n", "1: '# zorven start' takes a time in ns"},
    {"EndNegative", "# zorven end -1\n", "1: '# zorven end' takes a time in ns"},
    {"ListeningNotATime", "# zorven listening at once\n", "1: '# zorven listening' takes a time in ns"},
    {"FrameNotANumber", "# zorven frame one\n", "1: '# zorven frame' takes 'NS'"},
    {"FrameNegative", "# zorven frame -20833\n", "1: '# zorven frame' takes 'NS'"},
    {"FrameOverAMillisecond", "# zorven frame 2e6\n", "1: '# zorven frame' takes 'NS'"},
    {"TimeBaseShort", "# zorven timebase 5 ppm 1\n", "1: '# zorven timebase' takes"},
    {"TimeBaseNegativePpm", "# zorven timebase 5 ppm -1 restarts 0 dropped 0\n", "1: '# zorven timebase' takes"},
    {"HostOutOfRange", "# zorven host synchronised 2 error_us 5\n", "1: '# zorven host' takes"},
    {"UnknownDirective", "# zorven speed 3\n", "1: no such line as '# zorven speed'"},
    {"DeliveredNotATime", "123 f8 @soon\n", "1: '@' is followed by the time it was delivered"},
    {"DeliveredNegative", "123 f8 @-5\n", "1: '@' is followed by the time it was delivered"},
    {"DeliveredThenMore", "123 f8 @120 f8\n", "1: '@' is followed by the time it was delivered"},
    {"DeliveredBeforeTheBytes", "123 @120 f8\n", "1: no message"},
};

class WrongLine : public ::testing::TestWithParam<WrongCase> {};

TEST_P(WrongLine, IsRefusedByItsNumber) {
  Recording r;
  std::string error;
  EXPECT_FALSE(session::ParseRecording(GetParam().Text, "f.rec", 48000, r, error));
  // rfind from position 0 can match only at the very start, so this is a "begins with" check;
  // anything else gives npos.
  EXPECT_EQ(error.rfind(std::string("f.rec:") + GetParam().Said, 0), 0u) << error;
}

// The row's Name becomes part of the test's name, so it must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Lines, WrongLine, ::testing::ValuesIn(kWrong), [](const auto& info) { return std::string(info.param.Name); });

TEST(Recording, OurLinesKeepTheClockMessagesWithTheirTimesAndWhatTheReplayNeeds) {
  // The blanks are part of the test: a CRLF ending, a trailing tab, and an indented line that is
  // still ours because no colon follows its number. "# start:" has a colon as "# port:" does, yet
  // must stay a plain comment.
  const std::string text =
      "# zorven-probe recording: <ns> <hex bytes>\n"
      "# port: Clock Box:out (JACK)\n"
      "# zorven start 1000\n"
      "# zorven host synchronised 1 error_us 16\n"
      "# start: a comment of somebody's, with a colon\n"
      "\n"
      "1500 FA\r\n"
      "  1600 f8\t\n"
      "1700 90 3c 64\n"  // a note: read, and left out
      "1800 f2 10 02\n"
      "# zorven timebase 1900 ppm 0.52 restarts 1 dropped 7\n"
      "2000 fc\n"
      "# zorven end 9000\n";
  Recording r;
  std::string error;
  ASSERT_TRUE(session::ParseRecording(text, "f.rec", 48000, r, error)) << error;
  EXPECT_FALSE(r.FromMonitor);
  EXPECT_FALSE(r.HasListening) << "an older recording says nothing of it";
  EXPECT_EQ(r.FrameNs, 0) << "nor of a frame";
  EXPECT_EQ(r.Port, "Clock Box:out (JACK)");
  EXPECT_TRUE(r.HasStart);
  EXPECT_EQ(r.StartNs, 1000);
  EXPECT_TRUE(r.HasEnd);
  EXPECT_EQ(r.EndNs, 9000);
  EXPECT_EQ(r.HostSynchronised, 1);
  EXPECT_EQ(r.HostErrorUs, 16);
  // Four clock messages and the time base line; the note at 1700 is gone, so index 2 is the song
  // position at 1800. Asserted, because the checks below index into Items.
  ASSERT_EQ(r.Items.size(), 5u);
  EXPECT_EQ(r.Items[0].TimeNs, 1500);
  EXPECT_EQ(r.Items[0].Bytes[0], 0xFA);
  EXPECT_EQ(r.Items[1].TimeNs, 1600);
  EXPECT_EQ(r.Items[2].Size, 3);
  EXPECT_EQ(r.Items[2].Bytes[1], 0x10);
  EXPECT_EQ(r.Items[2].Bytes[2], 0x02);
  // A time base line is an item among the messages, in its place by order, rather than a field of
  // the recording.
  EXPECT_EQ(r.Items[3].Kind, Recorded::What::TimeBase);
  EXPECT_EQ(r.Items[3].TimeNs, 1900);
  EXPECT_EQ(r.Items[3].Ppm, 0.52);
  EXPECT_EQ(r.Items[3].Restarts, 1u);
  EXPECT_EQ(r.Items[3].Dropped, 7u);
  EXPECT_EQ(r.Items[4].Bytes[0], 0xFC);
}

// When each message was delivered, where the session knew it: after an "@"; a line that does
// not say was delivered at its own time. When the ports were open. What the writer writes reads
// back the same.
TEST(Recording, EachMessageKeepsWhenItWasDeliveredAndTheSessionWhenItListened) {
  // An array, not a pointer to a literal: mkstemp writes the chosen name over the X's.
  char path[] = "/tmp/zorven-delivered-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // Only the name is wanted; the writer opens the path itself.
  close(fd);
  session::RecordingWriter w;
  std::string error;
  ASSERT_TRUE(w.Open(path, error)) << error;
  w.Header("zorven-probe", "Clock Box:out (JACK)", 1000, 1, 16, 1200);
  // 20833.33... ns has no finite decimal form, so the exact comparison below holds only if enough
  // digits are written to restore the same double.
  w.Frame(1e9 / 48000);
  const std::uint8_t clock = 0xF8, start = 0xFA, position[3] = {0xF2, 0x10, 0x02};
  w.Message(1500, &start, 1, 1490);
  // Delivered at 1400, before the previous message's 1490: delivery times need not rise with the
  // messages' own times.
  w.Message(1600, &clock, 1, 1400);
  w.Message(1700, position, 3, 1700);
  // With no delivery time given, it must read back as the message's own, 1800.
  w.Message(1800, &clock, 1);
  ASSERT_TRUE(w.Close(9000));
  Recording r;
  bool noInput = false;
  ASSERT_TRUE(session::ReadRecording(path, 48000, r, error, noInput)) << error;
  // The checks from here on need r alone.
  std::remove(path);
  EXPECT_EQ(r.StartNs, 1000);
  EXPECT_TRUE(r.HasListening);
  EXPECT_EQ(r.ListeningNs, 1200);
  EXPECT_EQ(r.FrameNs, 1e9 / 48000) << "the frame its times sit on, read back to the bit";
  ASSERT_EQ(r.Items.size(), 4u);
  const std::int64_t own[] = {1500, 1600, 1700, 1800}, delivered[] = {1490, 1400, 1700, 1800};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(r.Items[i].TimeNs, own[i]) << i;
    EXPECT_EQ(r.Items[i].DeliveredNs, delivered[i]) << i;
  }
  EXPECT_EQ(r.Items[2].Size, 3);
  EXPECT_EQ(r.Items[2].Bytes[2], 0x02);
  // Written by hand, with blanks around it; a monitor's lines never say.
  ASSERT_TRUE(session::ParseRecording("5 f8 \t@ 3 \n6 fc\n", "f.rec", 48000, r, error)) << error;
  // r still held four items from the file, so a count of two also shows that parsing replaces what
  // was there.
  ASSERT_EQ(r.Items.size(), 2u);
  EXPECT_EQ(r.Items[0].DeliveredNs, 3);
  EXPECT_EQ(r.Items[1].DeliveredNs, 6);
  ASSERT_TRUE(session::ParseRecording("  48: f8\n", "dump.log", 48000, r, error)) << error;
  // Frame 48 at 48000 a second is 1,000,000 ns, and delivery takes that converted time, not the
  // frame number.
  EXPECT_EQ(r.Items[0].DeliveredNs, r.Items[0].TimeNs);
}

// What jack_midi_dump -a prints: a frame since it started, the bytes, and for some messages
// what they mean; frames at the rate given, from the monitor's start.
TEST(Recording, AMonitorsLinesAreFramesAtTheRateGiven) {
  // Unlike in our lines, words after the bytes are accepted here, and so is a system exclusive
  // message cut short.
  const std::string text =
      "  26624: fa\n"
      "  27648: f8\n"
      "  28000: 90 3c 64 note on (channel  0): pitch  60, velocity 100\n"
      "  28100: f0 7e 7f 06 01 f7\n"
      "  28200: f0 7e 7f (cut short by the monitor)\n"
      "  28648: f8\n"
      "4410000: fc\n";
  Recording r;
  std::string error;
  ASSERT_TRUE(session::ParseRecording(text, "dump.log", 44100, r, error)) << error;
  EXPECT_TRUE(r.FromMonitor);
  EXPECT_EQ(r.FrameNs, 1e9 / 44100) << "a monitor's times are its frames";
  // No line of the text gives a start: frame 0 is taken for it.
  EXPECT_TRUE(r.HasStart);
  EXPECT_EQ(r.StartNs, 0);
  // fa, two f8 and fc; the note and both system exclusive lines are left out without an error.
  ASSERT_EQ(r.Items.size(), 4u);
  // Rounded to the nearest ns, not cut off: the quotient is 603718820.86.
  EXPECT_EQ(r.Items[0].TimeNs, 603718821);  // 26624 / 44100 s
  EXPECT_EQ(r.Items[1].TimeNs, 626938776);
  EXPECT_EQ(r.Items[2].TimeNs, 649614512);
  // 4410000 / 44100 is exactly 100 s, far beyond what 32 bits of ns can hold.
  EXPECT_EQ(r.Items[3].TimeNs, 100'000'000'000);
}

}  // namespace
