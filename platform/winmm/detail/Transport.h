#pragma once
// Inside the multimedia layer: what the MIDI calls take from the MIDI transport (midi/), the
// one mapping of its results onto MMRESULT codes, and the hooks of the loopback driver.

#include <string>
#include <vector>

#include <midi/Midi.h>

#include "winmm/LoopbackDriver.h"
#include "winmm/mmsystem.h"

namespace winmm::detail {

/// One device of a census: the transport's port, the name it is listed by, and what a query
/// of its capabilities answers.
struct CensusEntry {
  midi::Port Port;
  std::string Name;
  MMRESULT CapsResult = MMSYSERR_NOERROR;
};

/// The devices of one direction: our own port first on each system that is up ("ZORVEN In
/// (JACK)"), then that system's ports, ALSA before JACK; each listed by a name that fits its
/// field and reads unlike the others.
std::vector<CensusEntry> TakeCensus(bool Inputs);

/// The nearest code for what the transport answered. Busy reads as MMSYSERR_ALLOCATED at an
/// open and as MIDIERR_STILLPLAYING at a close.
MMRESULT ToMmResult(midi::Result R);
midi::Result ToMidiResult(MMRESULT R);

/// A call the application made on a port, kept while a LoopbackDriver exists (no allocation:
/// the log is sized when the driver is made). Device is the port's device id.
void NoteCall(MidiCall What, UINT Device, const MIDIHDR* Header = nullptr, DWORD Message = 0);

/// Copies Name into a device-name field of 32 bytes: at most 31 bytes, never splitting a UTF-8
/// character, zero-terminated and zero-filled.
void CopyDeviceName(char (&Field)[32], const std::string& Name);

void ForgetInputCensus();
void ForgetOutputCensus();

}  // namespace winmm::detail
