// The names a census lists its devices by: long Linux port names shortened in the middle so
// that the ends where ports differ stay, names that would still read alike numbered, and
// nothing that splits a character. Through the MIDI calls on the loopback driver, as the port
// components see them.

#include "winmm/detail/DeviceNames.h"

#include <gtest/gtest.h>

#include <QString>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <winmm/LoopbackDriver.h>
#include <winmm/mmsystem.h>

#include "components/MidiIn.h"
#include "components/MidiOut.h"

namespace {

using Names = std::vector<std::string>;

// Given and Listed go by index: the device given at i must be listed under Listed[i], so both
// lists are equally long. gtest calls PrintTo to show a failing case by its name.
struct CensusCase {
  const char* Name;
  Names Given;
  Names Listed;
  friend void PrintTo(const CensusCase& c, std::ostream* os) { *os << c.Name; }
};

// The sums behind the shortened names: 31 bytes less 3 for the ellipsis leave 28, so 14 for each
// end. Where the head's cut would fall inside a character, the head stops before it and the tail
// gets the spare byte: "Gerät für B" is 13 bytes, so 15 follow the ellipsis. In the four-byte case
// the tail may also use 15, but a third such character would need 17, so only 29 bytes are listed.
// A " #2" comes out of the same field: 12 + 3 + 13 + 3 = 31.
const CensusCase kCensuses[] = {
    {"JackNamesThatFitStayAsTheyAre",
     {"system:midi_capture_1", "system:midi_capture_2", "jack_midi_clock:mclk_out"},
     {"system:midi_capture_1", "system:midi_capture_2", "jack_midi_clock:mclk_out"}},
    {"AlsaTwoPortInterfaceKeepsThePortNumbers",
     {"USB MIDI Interface:USB MIDI Interface MIDI 1 24:0", "USB MIDI Interface:USB MIDI Interface MIDI 2 24:1"},
     {"USB MIDI Inter\u2026ce MIDI 1 24:0", "USB MIDI Inter\u2026ce MIDI 2 24:1"}},
    {"AlsaThroughPort", {"Midi Through:Midi Through Port-0 14:0"}, {"Midi Through:M\u2026gh Port-0 14:0"}},
    {"PipeWireBridgePortsKeepTheirEnds",
     {"Midi-Bridge:USB Midi:(capture_0) USB Midi MIDI 1", "Midi-Bridge:USB Midi:(capture_1) USB Midi MIDI 2"},
     {"Midi-Bridge:US\u2026SB Midi MIDI 1", "Midi-Bridge:US\u2026SB Midi MIDI 2"}},
    {"ExactlyThirtyOneBytesFit", {std::string(31, 'a')}, {std::string(31, 'a')}},
    {"TwoByteCharactersAtTheHeadsCut",
     {"Ger\u00e4t f\u00fcr B\u00fchnen:Ger\u00e4t f\u00fcr B\u00fchnen MIDI 1 20:0"},
     {"Ger\u00e4t f\u00fcr B\u2026nen MIDI 1 20:0"}},
    {"FourByteCharactersAtTheTailsCut",
     {"Yamaha \u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9:Port MIDI 1 \U0001F3B9\U0001F3B9\U0001F3B9 24:0"},
     {"Yamaha \u00e9\u00e9\u00e9\u2026\U0001F3B9\U0001F3B9 24:0"}},
    {"SameNamesAreNumbered", {"Synth", "Synth", "Synth"}, {"Synth", "Synth #2", "Synth #3"}},
    {"NamesThatDifferOnlyInTheMiddleAreNumberedWithinTheField",
     {"Midi-Bridge:Studio Rack A (capture_0) Studio Interface MIDI",
      "Midi-Bridge:Studio Rack B (capture_0) Studio Interface MIDI"},
     {"Midi-Bridge:St\u2026Interface MIDI", "Midi-Bridge:\u2026nterface MIDI #2"}},
    {"ANumberNeverTakesAnotherDevicesOwnName", {"Synth", "Synth", "Synth #2"}, {"Synth", "Synth #3", "Synth #2"}},
    {"ANameEndsAtItsFirstZeroByte", {std::string("Synth\0one", 9), std::string("Synth\0two", 9)}, {"Synth", "Synth #2"}},
};

bool ValidUtf8(const std::string& s) {
  const QString decoded = QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
  // Decoding turns malformed bytes into U+FFFD, which encodes to other bytes, so half a character
  // fails the comparison. A name that really holds U+FFFD is refused too.
  return decoded.toUtf8().toStdString() == s && !decoded.contains(QChar::ReplacementCharacter);
}

class CensusNames : public ::testing::TestWithParam<CensusCase> {};

TEST_P(CensusNames, AreShortenedInTheMiddleAndNeverReadAlike) {
  // The whole list goes in at once because a number depends on the other names, later ones
  // included: in Synth, Synth, Synth #2 the second becomes Synth #3.
  const Names listed = winmm::detail::ListedNames(GetParam().Given);
  EXPECT_EQ(listed, GetParam().Listed);
  std::set<std::string> distinct;
  for (const std::string& n : listed) {
    EXPECT_LE(n.size(), 31u) << n;
    EXPECT_TRUE(ValidUtf8(n)) << "a character was split: " << n;
    EXPECT_TRUE(distinct.insert(n).second) << "two devices read " << n;
  }
}

TEST_P(CensusNames, ReachThePortComponentsThroughTheCensus) {
  winmm::LoopbackDriver drv;
  for (const std::string& n : GetParam().Given) {
    drv.AddInput(n);
    drv.AddOutput(n);
  }
  const std::size_t count = GetParam().Listed.size();
  ASSERT_EQ(midiInGetNumDevs(), count);
  for (UINT i = 0; i < count; ++i) {
    // Cleared for each device, so that a name left from the one before cannot pass for this one's.
    MIDIINCAPSA caps{};
    ASSERT_EQ(midiInGetDevCapsA(i, &caps, sizeof caps), MMSYSERR_NOERROR);
    EXPECT_EQ(std::string(caps.szPname), GetParam().Listed[i]);
  }
  TMidiIn in(nullptr);
  TMidiOut out(nullptr);
  // These are ASSERTs because the loop below indexes DevCaps up to count, and a shorter census
  // would be read past its end.
  ASSERT_EQ(in.NumDevs(), static_cast<int>(count));
  ASSERT_EQ(out.NumDevs(), static_cast<int>(count));
  for (std::size_t i = 0; i < count; ++i) {
    EXPECT_EQ(std::string(in.DevCaps[i].szPname), GetParam().Listed[i]) << "the component copies 31 bytes";
    EXPECT_EQ(std::string(out.DevCaps[i].szPname), GetParam().Listed[i]);
  }
}

// The returned string becomes part of the test's name, so each Name must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Censuses, CensusNames, ::testing::ValuesIn(kCensuses),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(ShortenInTheMiddle, StraysThatAreNotUtf8AreCutWhereTheyStand) {
  // Bytes that are no character at all: nothing to keep whole, and the field still holds 31.
  const std::string strays = std::string(20, 'x') + std::string(20, '\x80') + std::string(20, 'y');
  // 60 bytes go in and 14 + 3 + 14 = 31 come out, the ellipsis at offset 14.
  const std::string shown = winmm::detail::ShortenInTheMiddle(strays);
  EXPECT_EQ(shown.size(), 31u);
  EXPECT_EQ(shown.substr(0, 14), std::string(14, 'x'));
  EXPECT_EQ(shown.substr(14, 3), "\u2026");
}

}  // namespace
