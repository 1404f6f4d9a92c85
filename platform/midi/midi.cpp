// The census and the opens over the systems: ALSA before JACK, or the loopback alone while a
// test has it.

#include <time.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <mutex>
#include <vector>

#include "midi/detail/Driver.h"

namespace midi {
namespace detail {
namespace {
// The fixed table of drivers: "system" (ALSA and JACK) serves unless code selects another, and
// a driver asked for is never replaced by another.
constexpr const char* kDrivers[] = {"system", "loopback"};
std::atomic<int> selected{0};
}  // namespace

bool LoopbackSelected() { return selected.load(std::memory_order_acquire) == 1; }
void SelectLoopback(bool On) { selected.store(On ? 1 : 0, std::memory_order_release); }

bool OwnClientPort(std::string_view Name) {
  const std::string_view client = Name.substr(0, Name.find(':'));
  if (client == kClientName) return true;
  return client.size() > kClientName.size() + 1 && client.substr(0, kClientName.size()) == kClientName &&
         client[kClientName.size()] == '-';
}

namespace {

// The listeners of WatchPorts; the lock is held while one is told, so that an unwatch that
// returns leaves none running.
struct Listeners {
  std::mutex Lock;
  std::vector<PortsListener*> All;
};
Listeners& TheListeners() {
  static auto* listeners = new Listeners;  // never destroyed: libjack may tell at exit
  return *listeners;
}

}  // namespace

void TellPortsChanged() {
  Listeners& l = TheListeners();
  std::lock_guard lock(l.Lock);
  for (PortsListener* p : l.All) p->PortsChanged();
}

namespace {

Driver& DriverOf(System s) {
  switch (s) {
    case System::Alsa: return AlsaDriver();
    case System::Jack: return JackDriver();
    case System::Loopback: break;
  }
  return LoopbackDriver();
}

Census Take(bool readable) {
  Census c;
  if (LoopbackSelected()) {
    c.Ports = LoopbackDriver().Ports(readable);
    return c;
  }
  for (System s : {System::Alsa, System::Jack}) {
    Driver& d = DriverOf(s);
    if (!d.Up()) continue;
    c.Systems.push_back(s);
    for (Port& p : d.Ports(readable)) c.Ports.push_back(std::move(p));
  }
  return c;
}

// A port of one system is never opened on another: a loopback test never reaches the real
// systems, and the real program never the loopback.
bool Reachable(const Port& p) { return (p.On == System::Loopback) == LoopbackSelected(); }

}  // namespace
}  // namespace detail

const char* SystemName(System S) {
  switch (S) {
    case System::Alsa: return "ALSA";
    case System::Jack: return "JACK";
    case System::Loopback: break;
  }
  return "loopback";
}

const char* ResultText(Result R) {
  switch (R) {
    case Result::Ok: return "done";
    case Result::NoSuchPort: return "the port is not there";
    case Result::Busy: return "the port is busy";
    case Result::Unavailable: return "its MIDI system is not running";
    case Result::NoMemory: return "out of memory";
    case Result::TooLong: return "the message is longer than the transport carries";
    case Result::NotReady: return "the transport is not taking messages";
    case Result::Failed: break;
  }
  return "the MIDI system refused";
}

std::vector<const char*> DriverNames() { return {std::begin(detail::kDrivers), std::end(detail::kDrivers)}; }

bool SelectDriver(std::string_view Name) {
  for (int i = 0; i < static_cast<int>(std::size(detail::kDrivers)); ++i) {
    if (Name == detail::kDrivers[i]) {
      detail::selected.store(i, std::memory_order_release);
      return true;
    }
  }
  return false;
}

const char* SelectedDriver() { return detail::kDrivers[detail::selected.load(std::memory_order_acquire)]; }

Census InputCensus() { return detail::Take(true); }

bool WatchPorts(PortsListener& L) {
  detail::Listeners& l = detail::TheListeners();
  {
    std::lock_guard lock(l.Lock);
    if (std::find(l.All.begin(), l.All.end(), &L) == l.All.end()) l.All.push_back(&L);
  }
  // Not under the listeners' lock: an activation may be told of at once.
  if (detail::LoopbackSelected()) return detail::LoopbackDriver().Watch();
  return detail::JackDriver().Watch();
}

void UnwatchPorts(PortsListener& L) {
  detail::Listeners& l = detail::TheListeners();
  std::lock_guard lock(l.Lock);
  l.All.erase(std::remove(l.All.begin(), l.All.end(), &L), l.All.end());
}
Census OutputCensus() { return detail::Take(false); }

std::unique_ptr<Input> OpenInput(const Port& P, std::string_view Ours, InputSink& Sink, Result& Why) {
  if (!detail::Reachable(P)) {
    Why = Result::NoSuchPort;
    return nullptr;
  }
  return detail::DriverOf(P.On).OpenInput(P, Ours, Sink, Why);
}

std::unique_ptr<Output> OpenOutput(const Port& P, std::string_view Ours, Result& Why) {
  if (!detail::Reachable(P)) {
    Why = Result::NoSuchPort;
    return nullptr;
  }
  return detail::DriverOf(P.On).OpenOutput(P, Ours, Why);
}

std::int64_t NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace midi
