// The census of the MIDI calls over the transport, the result codes, and the device names.

#include <algorithm>
#include <cstring>

#include "winmm/detail/DeviceNames.h"
#include "winmm/detail/Transport.h"

namespace winmm::detail {

MMRESULT CapsAnswer(bool Inputs, UINT Device);

std::vector<CensusEntry> TakeCensus(bool Inputs) {
  const midi::Census census = Inputs ? midi::InputCensus() : midi::OutputCensus();
  std::vector<CensusEntry> entries;
  for (midi::System s : census.Systems) {
    entries.push_back({midi::Port{s, "", true, 0},
                       std::string(Inputs ? "ZORVEN In (" : "ZORVEN Out (") + midi::SystemName(s) + ")"});
    for (const midi::Port& p : census.Ports) {
      if (p.On == s) entries.push_back({p, p.Name});
    }
  }
  for (const midi::Port& p : census.Ports) {
    if (p.On == midi::System::Loopback) entries.push_back({p, p.Name});
  }
  std::vector<std::string> names;
  names.reserve(entries.size());
  for (const CensusEntry& e : entries) names.push_back(e.Name);
  names = ListedNames(names);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    entries[i].Name = std::move(names[i]);
    entries[i].CapsResult = CapsAnswer(Inputs, static_cast<UINT>(i));
  }
  return entries;
}

MMRESULT ToMmResult(midi::Result R) {
  switch (R) {
    case midi::Result::Ok: return MMSYSERR_NOERROR;
    case midi::Result::NoSuchPort: return MMSYSERR_NODRIVER;  // the port has gone since the census
    case midi::Result::Busy: return MMSYSERR_ALLOCATED;
    case midi::Result::Unavailable: return MMSYSERR_NODRIVER;
    case midi::Result::NoMemory: return MMSYSERR_NOMEM;
    case midi::Result::TooLong: return MMSYSERR_NOTSUPPORTED;
    case midi::Result::NotReady: return MIDIERR_NOTREADY;
    case midi::Result::Failed: break;
  }
  return MMSYSERR_ERROR;
}

midi::Result ToMidiResult(MMRESULT R) {
  switch (R) {
    case MMSYSERR_NOERROR: return midi::Result::Ok;
    case MMSYSERR_BADDEVICEID: return midi::Result::NoSuchPort;
    case MMSYSERR_ALLOCATED:
    case MIDIERR_STILLPLAYING: return midi::Result::Busy;
    case MMSYSERR_NODRIVER: return midi::Result::Unavailable;
    case MMSYSERR_NOMEM: return midi::Result::NoMemory;
    case MMSYSERR_NOTSUPPORTED: return midi::Result::TooLong;
    case MIDIERR_NOTREADY: return midi::Result::NotReady;
    default: return midi::Result::Failed;
  }
}

void CopyDeviceName(char (&Field)[32], const std::string& Name) {
  auto continuation = [&](std::size_t i) { return (static_cast<unsigned char>(Name[i]) & 0xC0) == 0x80; };
  auto lead = [&](std::size_t i) { return (static_cast<unsigned char>(Name[i]) & 0xC0) == 0xC0; };
  std::size_t n = std::min<std::size_t>(Name.size(), sizeof Field - 1);
  if (n < Name.size()) {
    // The cut falls inside a character when the first byte left out continues one: back up to
    // that character's lead byte (a character has at most three continuation bytes). Bytes that
    // are not UTF-8 at all are cut where they stand.
    std::size_t j = n;
    while (j > 0 && n - j < 3 && continuation(j)) --j;
    if (j < n && lead(j)) n = j;
  }
  std::memset(Field, 0, sizeof Field);
  std::memcpy(Field, Name.data(), n);
}

}  // namespace winmm::detail
