#pragma once
// Which input port the user means.

#include <string>
#include <vector>

#include <midi/Midi.h>

namespace session {

struct Choice {
  bool Found = false;
  midi::Port Port;
  std::string Error;  ///< why none was chosen, naming the candidates
  int Exit = 0;       ///< the exit status for that: unknown 69, ambiguous 64
};

/// Wanted is a full port name (exactly), a number of the list (from 1), or a part of a name,
/// case ignored, that one port alone has.
Choice ChoosePort(const std::vector<midi::Port>& Ports, const std::string& Wanted);

/// One line of --list: "  1  JACK  jack_midi_clock:mclk_out".
std::string ListLine(std::size_t Number, const midi::Port& Port);

}  // namespace session
