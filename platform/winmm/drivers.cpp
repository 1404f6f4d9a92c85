// The fixed table of MIDI drivers, the selection among them, and what every driver shares.

#include <algorithm>
#include <atomic>
#include <cstring>

#include "winmm/Drivers.h"
#include "winmm/detail/MidiDriver.h"

namespace winmm::detail {

MidiDriver& SystemMidiDriver();
MidiDriver& LoopbackMidiDriver();
void ForgetInputCensus();
void ForgetOutputCensus();

namespace {

struct Entry {
  const char* Name;
  MidiDriver& (*Get)();
};

constexpr Entry kDrivers[] = {{"system", &SystemMidiDriver}, {"loopback", &LoopbackMidiDriver}};

std::atomic<int> selected{0};

}  // namespace

MidiDriver& ActiveMidiDriver() { return kDrivers[selected.load(std::memory_order_acquire)].Get(); }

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

namespace winmm {

std::vector<const char*> MidiDriverNames() {
  std::vector<const char*> names;
  for (const auto& e : detail::kDrivers) names.push_back(e.Name);
  return names;
}

bool SelectMidiDriver(std::string_view Name) {
  for (int i = 0; i < static_cast<int>(std::size(detail::kDrivers)); ++i) {
    if (Name == detail::kDrivers[i].Name) {
      detail::selected.store(i, std::memory_order_release);
      detail::ForgetInputCensus();
      detail::ForgetOutputCensus();
      return true;
    }
  }
  return false;
}

const char* SelectedMidiDriver() { return detail::kDrivers[detail::selected.load()].Name; }

}  // namespace winmm
