// A flood source in a process of its own, for the tests of many closes: PipeWire's JACK library
// (0.3.65) has crashed in the data thread of a source that floods while its links come and go
// a thousand times, and such a crash must end the source, not the test that watches it.
//   zorven_flood_source PER: PER notes a cycle on flood:out until SIGTERM.

#include <signal.h>

#include <cstdio>
#include <cstdlib>

#include "support/JackClients.h"

int main(int argc, char** argv) {
  const int per = argc > 1 ? std::atoi(argv[1]) : 200;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before libjack starts its threads
  zorven::test::FloodSource flood(per);
  if (!flood.Up()) {
    std::fputs("zorven_flood_source: no JACK client or port\n", stderr);
    return 69;
  }
  flood.Flood(true);
  int signal = 0;
  sigwait(&set, &signal);
  flood.Flood(false);
  return 0;
}
