#pragma once
// Which of the ports a client knows is the one a census saw: pure computation over names and
// uuids, so that it is tested without a server.
//
// A JACK port's name does not stay with the port on PipeWire: its JACK library (0.3.65) names a
// second client of one name "jack_midi_clock-34", and once the first is gone (seen: PipeWire
// shut it down) gives the second the plain name, so the census's "jack_midi_clock:mclk_out" can
// later be another port. The uuid is the server's own, and the same for every client.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace midi::detail {

struct KnownPort {
  std::string Name;    ///< as this client knows it
  std::uint64_t Uuid;  ///< 0: not told
};

/// The name under which Known holds the port a census saw as Name with Uuid: by the uuid where
/// the census had one (a port of that name with another uuid is another port, never taken for
/// it), by the name where it had none. Empty when Known holds no such port.
inline std::string MatchPort(const std::vector<KnownPort>& Known, std::string_view Name, std::uint64_t Uuid) {
  for (const KnownPort& k : Known) {
    if (Uuid != 0 ? k.Uuid == Uuid : k.Name == Name) return k.Name;
  }
  return {};
}

}  // namespace midi::detail
