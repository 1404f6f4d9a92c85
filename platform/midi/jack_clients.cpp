// Our libjack clients: lent to the opens and kept for the next one on jackd (see JackClients.h).

#include <cstring>
#include <string>
#include <vector>

#include "midi/Midi.h"
#include "midi/detail/Driver.h"
#include "midi/detail/JackClients.h"

namespace midi::detail {
namespace {

// libjack writes its complaints to stderr (a server that is not running): the user can do
// nothing about them at every census, so they stay quiet.
void Quiet(const char*) {}

jack_client_t* Open(const char* name) {
  static std::once_flag once;
  std::call_once(once, [] {
    jack_set_error_function(&Quiet);
    jack_set_info_function(&Quiet);
  });
  jack_status_t status{};
  return jack_client_open(name, JackNoStartServer, &status);
}

// A request that the server must answer: a jackd that was killed leaves its shared graph
// behind, and a client of it would go on reading the dead server's ports from there.
bool Answers(jack_client_t* c) {
  char* uuid = jack_get_uuid_for_client_name(c, jack_get_client_name(c));
  if (uuid == nullptr) return false;
  jack_free(uuid);
  return true;
}

// Clients whose server shut them down: kept, never closed, to the end of the process.
void SetAside(void* c) {
  static auto* setAside = new std::vector<void*>;  // reachable to the end: not a leak
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  setAside->push_back(c);
}

// Any libjack thread.
void LentShutdown(void* arg) {
  auto* lent = static_cast<Lent*>(arg);
  std::lock_guard lock(lent->Guard);
  lent->Gone = true;
  if (lent->Owner != nullptr) lent->Owner->ServerGone();
}

// libjack's notification thread: the server reported an xrun (its driver lost time, or a
// client did not finish a cycle). Counted for the process thread, which reads it every cycle.
int LentXrun(void* arg) {
  static_cast<Lent*>(arg)->Xruns.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

class Pool {
 public:
  Lent* Borrow(ServerGoneListener& owner, std::string_view name) {
    Lent* lent = nullptr;
    const bool ours = name == kClientName;
    if (ours && !PipeWiresLibrary()) {
      std::lock_guard lock(mutex_);
      while (lent == nullptr && !idle_.empty()) {
        Lent* c = idle_.back();
        idle_.pop_back();
        if (!c->Gone.load() && Answers(c->Client)) {
          lent = c;
        } else {
          SetAside(c);
        }
      }
    }
    if (lent == nullptr) {
      jack_client_t* client = Open(std::string(name).c_str());
      if (client == nullptr) return nullptr;
      lent = new Lent;  // freed at the close on PipeWire; on jackd kept (see Lent)
      lent->Client = client;
      lent->Pooled = ours;
      jack_on_shutdown(client, &LentShutdown, lent);
      jack_set_xrun_callback(client, &LentXrun, lent);
    }
    std::lock_guard guard(lent->Guard);
    lent->Owner = &owner;
    return lent;
  }

  void Return(Lent* lent, bool reusable) {
    {
      std::lock_guard guard(lent->Guard);
      lent->Owner = nullptr;
    }
    if (PipeWiresLibrary()) {
      jack_client_close(lent->Client);  // no shutdown callback comes after this
      delete lent;
      return;
    }
    if (!reusable || !lent->Pooled || lent->Gone.load()) {
      SetAside(lent);
      return;
    }
    std::lock_guard lock(mutex_);
    idle_.push_back(lent);
  }

 private:
  std::mutex mutex_;
  std::vector<Lent*> idle_;
};

Pool& ThePool() {
  static auto* pool = new Pool;  // never destroyed: ports may close at exit
  return *pool;
}

}  // namespace

bool PipeWiresLibrary() { return std::strstr(jack_get_version_string(), "PipeWire") != nullptr; }

Lent* BorrowClient(ServerGoneListener& Owner, std::string_view Name) { return ThePool().Borrow(Owner, Name); }
void ReturnClient(Lent* Client, bool Reusable) { ThePool().Return(Client, Reusable); }

jack_client_t* CensusClient::Take() {
  if (PipeWiresLibrary()) return Open(std::string(kClientName).c_str());
  if (client_ != nullptr && (gone_.load() || !Answers(client_))) {
    SetAside(client_);
    client_ = nullptr;
  }
  if (client_ == nullptr) {
    gone_ = false;
    client_ = Open("ZORVEN census");
    if (client_ != nullptr) jack_on_shutdown(client_, &CensusClient::Shutdown, this);
  }
  return client_;
}

void CensusClient::Done(jack_client_t* c) {
  if (PipeWiresLibrary() && c != nullptr) jack_client_close(c);
}

// Any libjack thread: a flag only.
void CensusClient::Shutdown(void* arg) { static_cast<CensusClient*>(arg)->gone_ = true; }

bool WatchClient::Up() {
  std::lock_guard lock(mutex_);
  if (client_ != nullptr && (gone_.load() || !Answers(client_))) {
    // PipeWire's library closes a client whose server went without a hang; jackd's may not.
    if (PipeWiresLibrary()) {
      jack_client_close(client_);
    } else {
      SetAside(client_);
    }
    client_ = nullptr;
  }
  if (client_ != nullptr) return true;
  jack_client_t* c = Open("ZORVEN watch");
  if (c == nullptr) return false;
  gone_ = false;
  jack_on_shutdown(c, &WatchClient::Shutdown, this);
  // Only an active client hears of other clients' ports.
  if (jack_set_port_registration_callback(c, &WatchClient::Registered, nullptr) != 0 ||
      jack_set_port_rename_callback(c, &WatchClient::Renamed, nullptr) != 0 || jack_activate(c) != 0) {
    SetAside(c);
    return false;
  }
  client_ = c;
  return true;
}

// libjack's notification thread.
void WatchClient::Registered(jack_port_id_t, int, void*) { TellPortsChanged(); }
void WatchClient::Renamed(jack_port_id_t, const char*, const char*, void*) { TellPortsChanged(); }

// Any libjack thread: the census will find the server gone.
void WatchClient::Shutdown(void* arg) {
  static_cast<WatchClient*>(arg)->gone_ = true;
  TellPortsChanged();
}

}  // namespace midi::detail
