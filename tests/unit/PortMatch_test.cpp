// Finding the port a census saw among the ports a client knows, when the names of clients that
// share a name are not the same for every client (PipeWire), or a port is not known yet.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "midi/detail/PortMatch.h"

namespace {

using midi::detail::KnownPort;
using midi::detail::MatchPort;

struct MatchCase {
  const char* Name;
  std::vector<KnownPort> Known;  // as the opening client knows the graph
  std::string Wanted;            // as the census saw it
  std::uint64_t Uuid;
  std::string Expected;          // the name to connect, or "" for none
  friend void PrintTo(const MatchCase& c, std::ostream* os) { *os << c.Name; }
};

class PortMatchCases : public ::testing::TestWithParam<MatchCase> {};

TEST_P(PortMatchCases, TheCensusPortIsFoundByItsUuidAndNeverAnotherByItsName) {
  const MatchCase& c = GetParam();
  EXPECT_EQ(MatchPort(c.Known, c.Wanted, c.Uuid), c.Expected);
}

// Two jack_midi_clock clients, uuids 336 (the first) and 345 (the second), as seen on PipeWire.
const KnownPort kFirst{"jack_midi_clock:mclk_out", 336};
const KnownPort kSecond{"jack_midi_clock-34:mclk_out", 345};
const KnownPort kSecondRenamed{"jack_midi_clock:mclk_out", 345};  // named as the first, here
const KnownPort kOurs{"ZORVEN:ZORVEN In", 941};

INSTANTIATE_TEST_SUITE_P(
    Views, PortMatchCases,
    ::testing::Values(
        MatchCase{"SameViewAsTheCensus", {kFirst, kSecond, kOurs}, "jack_midi_clock-34:mclk_out", 345, "jack_midi_clock-34:mclk_out"},
        MatchCase{"SecondNamedAsTheFirstHere", {kSecondRenamed, kOurs}, "jack_midi_clock-34:mclk_out", 345, "jack_midi_clock:mclk_out"},
        // The census's first port is not known here, and the port of its name here is the second.
        MatchCase{"TheNameHereIsAnotherPort", {kSecondRenamed, kOurs}, "jack_midi_clock:mclk_out", 336, ""},
        MatchCase{"NotKnownYet", {kOurs}, "jack_midi_clock:mclk_out", 336, ""},
        MatchCase{"NoUuidFromTheCensusGoesByName", {kFirst, kSecond}, "jack_midi_clock:mclk_out", 0, "jack_midi_clock:mclk_out"},
        MatchCase{"NoUuidAndNoSuchName", {kSecond}, "jack_midi_clock:mclk_out", 0, ""}),
    [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
