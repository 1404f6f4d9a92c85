#pragma once
// The MIDI drivers behind the MIDI calls, in one fixed order: "system" (the ALSA sequencer and
// JACK, through RtMidi) and "loopback" (devices inside the process, for tests). The system
// driver serves unless code selects another; a driver asked for is never replaced by another.

#include <string_view>
#include <vector>

namespace winmm {

std::vector<const char*> MidiDriverNames();
/// Selects the driver named Name for every later census and open; false (and no change) for a
/// name that is not in the table.
bool SelectMidiDriver(std::string_view Name);
const char* SelectedMidiDriver();

}  // namespace winmm
