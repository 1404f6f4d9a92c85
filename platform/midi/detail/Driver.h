#pragma once
// Inside the MIDI transport: the systems behind the census and the opens.

#include <memory>
#include <string_view>
#include <vector>

#include "midi/Midi.h"

namespace midi::detail {

/// One MIDI system: its ports, and the opens on it.
class Driver {
 public:
  virtual ~Driver() = default;
  /// Whether the system is up now; asked without starting anything and without a word on the
  /// terminal when it is not.
  virtual bool Up() = 0;
  virtual std::vector<Port> Ports(bool Readable) = 0;
  /// Opens a port of ours named Ours, connected from P (or for others to connect to, when P is
  /// one of our own).
  virtual std::unique_ptr<Input> OpenInput(const Port& P, std::string_view Ours, InputSink& Sink, Result& Why) = 0;
  virtual std::unique_ptr<Output> OpenOutput(const Port& P, std::string_view Ours, Result& Why) = 0;
  /// Whether the system tells of its ports' changes now (through TellPortsChanged), making its
  /// watch if it has none yet; any thread.
  virtual bool Watch() { return false; }
};

/// Tells every listener of WatchPorts that ports changed; on any thread that is not JACK's
/// process thread (it takes the listeners' lock).
void TellPortsChanged();

Driver& AlsaDriver();
Driver& JackDriver();
Driver& LoopbackDriver();
/// Whether the loopback system serves now (a midi::Loopback exists).
bool LoopbackSelected();
void SelectLoopback(bool On);

/// Ports of our own clients ("ZORVEN", "ZORVEN-01", ...) are never offered: reading our own
/// output would be a loop. Name is a full port name, "client:port".
bool OwnClientPort(std::string_view Name);

}  // namespace midi::detail
