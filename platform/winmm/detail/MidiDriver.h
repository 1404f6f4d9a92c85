#pragma once
// What the MIDI calls need of a driver: a census of devices, and connections that deliver the
// bytes arriving at an input device.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "winmm/LoopbackDriver.h"
#include "winmm/mmsystem.h"

namespace winmm::detail {

/// Receives what an open input connection delivers. Deliver runs on the driver's thread.
class InputSink {
 public:
  virtual ~InputSink() = default;
  virtual void Deliver(const BYTE* Data, std::size_t Size) = 0;
};

/// One input device opened at the driver. Destroying it ends the delivery: once the destructor
/// returns, no Deliver of this connection runs or will start.
class InputConnection {
 public:
  virtual ~InputConnection() = default;
  /// Each call the application makes on the port (the loopback driver records them).
  virtual void Note(MidiCall, const MIDIHDR*) {}
};

/// One device of a census.
struct CensusEntry {
  std::string Name;
  MMRESULT CapsResult = MMSYSERR_NOERROR;  // what a query of its capabilities answers
};

/// Told by an output connection when it no longer needs a long message's buffer; any thread.
class LongMessageSink {
 public:
  virtual ~LongMessageSink() = default;
  virtual void LongMessageDone(MIDIHDR* Header) = 0;
};

/// One output device opened at the driver.
class OutputConnection {
 public:
  virtual ~OutputConnection() = default;
  /// One complete message, sent on the caller's thread.
  virtual MMRESULT Send(const BYTE* Data, std::size_t Size) = 0;
  /// The longest message the transport carries, in bytes; 0 for no limit.
  virtual std::size_t MaxMessage() const { return 0; }
  /// A long message from the application's buffer. The connection sends it and tells Sink,
  /// now or later and from any thread, once it no longer needs the buffer.
  virtual MMRESULT SendLong(MIDIHDR* Header, LongMessageSink& Sink) {
    const MMRESULT r = Send(reinterpret_cast<const BYTE*>(Header->lpData), Header->dwBufferLength);
    if (r == MMSYSERR_NOERROR) Sink.LongMessageDone(Header);
    return r;
  }
  /// Whether the device lets itself be closed now (MIDIERR_STILLPLAYING while it is busy).
  virtual MMRESULT CanClose() { return MMSYSERR_NOERROR; }
  virtual void Note(MidiCall, const MIDIHDR*, DWORD /*Message*/) {}
};

class MidiDriver {
 public:
  virtual ~MidiDriver() = default;
  virtual const char* Name() const = 0;
  /// Takes a new census of input devices, in device order.
  virtual std::vector<CensusEntry> InputCensus() = 0;
  /// Opens input device Index of the latest census, delivering to Sink.
  virtual MMRESULT OpenInput(UINT Index, InputSink& Sink, std::unique_ptr<InputConnection>& Connection) = 0;
  /// Takes a new census of output devices, in device order.
  virtual std::vector<CensusEntry> OutputCensus() = 0;
  virtual MMRESULT OpenOutput(UINT Index, std::unique_ptr<OutputConnection>& Connection) = 0;
};

/// The driver that serves the MIDI calls now.
MidiDriver& ActiveMidiDriver();

/// Copies Name into a device-name field of 32 bytes: at most 31 bytes, never splitting a UTF-8
/// character, zero-terminated and zero-filled.
void CopyDeviceName(char (&Field)[32], const std::string& Name);

}  // namespace winmm::detail
