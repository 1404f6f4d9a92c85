#pragma once
// Inside the JACK driver: where our libjack clients come from and where they go.
//
// jackd's libjack (1.9.21) can hang for ever in jack_client_close: the close cancels the client's
// notification thread, and a thread cancelled while it handles a notification (another client
// came or went, an xrun) keeps the channel's lock that the close then waits for; a close that
// hangs also holds libjack's lock on every open of the process, so that no port opens again.
// Seen here: jack_lsp hung in jack_client_close (its notification thread gone, its main thread
// waiting for a mutex) in 224 of the runs of three loops listing ports side by side for a few
// minutes, and a probe hung at its exit in the close of its input, after Ctrl-C. So on jackd no
// client of ours is ever closed: the census keeps one of its own, and a port's client, once the
// port has closed, waits (inactive, without ports) for the next open. A client the server shut
// down is set aside, not closed (that close can block as well); the process's exit ends them.
// PipeWire's JACK library closes without that hang, and tells a client that is not active nothing
// of its server going away: there every open gets a client of its own and every close closes it.

#include <jack/jack.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string_view>

#include "midi/Midi.h"

namespace midi::detail {

/// Whether this process's libjack is PipeWire's.
bool PipeWiresLibrary();

/// The owner of a lent client hears through this that the server shut the client down: on any
/// libjack thread, as a signal handler would run (a flag and a wake-up only).
class ServerGoneListener {
 public:
  virtual void ServerGone() = 0;

 protected:
  ~ServerGoneListener() = default;
};

/// One client of ours, as the pool lends it. Never freed on jackd: libjack may call its shutdown
/// callback at any time.
struct Lent {
  jack_client_t* Client = nullptr;
  std::mutex Guard;  // the owner against the shutdown callback (never the process thread)
  ServerGoneListener* Owner = nullptr;
  std::atomic<bool> Gone{false};
  std::atomic<std::uint64_t> Xruns{0};  // the xruns the server reported to it so far
  bool Pooled = true;  // named "ZORVEN" (JACK numbering): lent again after its port closed
};

/// Any thread. A client named Name ("ZORVEN": JACK numbers further ones), inactive and without
/// ports, whose shutdown Owner hears from now on; nullptr when no server takes a client. A
/// client of another name is made for its owner alone and never lent again.
Lent* BorrowClient(ServerGoneListener& Owner, std::string_view Name = kClientName);
/// Any thread. Gives back a client from BorrowClient, deactivated, its ports unregistered (or
/// its server gone); its owner hears nothing more once this returns. Reusable false: the client
/// is not lent again (an open that failed half-way leaves it in a state nobody knows).
void ReturnClient(Lent* Client, bool Reusable);

/// Any thread, one census at a time: F gets a client for the census, or nullptr when no server
/// takes one. On jackd it is one client that stays open ("ZORVEN census").
class CensusClient {
 public:
  template <class F>
  void With(F f) {
    std::lock_guard lock(mutex_);
    jack_client_t* c = Take();
    f(c);
    Done(c);
  }

 private:
  jack_client_t* Take();
  void Done(jack_client_t* c);
  static void Shutdown(void* arg);

  std::mutex mutex_;
  jack_client_t* client_ = nullptr;
  std::atomic<bool> gone_{false};
};

/// The port watch: one client of the process ("ZORVEN watch"), active and without ports, whose
/// port registration and rename callbacks call TellPortsChanged, as does its server's going.
/// Any thread, one call at a time.
class WatchClient {
 public:
  /// True while a server holds the watch; makes it on a server that takes a client.
  bool Up();

 private:
  static void Registered(jack_port_id_t, int, void*);
  static void Renamed(jack_port_id_t, const char*, const char*, void*);
  static void Shutdown(void* arg);

  std::mutex mutex_;
  jack_client_t* client_ = nullptr;
  std::atomic<bool> gone_{false};
};

}  // namespace midi::detail
