#pragma once
// Ctrl-C and SIGTERM for a program that waits in poll(2): each becomes a byte 1 on a pipe that
// its loop watches, and the loop ends the run as it would end it itself.

#include <signal.h>
#include <unistd.h>

namespace session {
namespace detail {
inline int interruptWrite = -1;  // the pipe's writing end, for the handler
// A signal handler: only write(2).
inline void OnInterrupt(int) {
  const char c = 1;
  [[maybe_unused]] const ssize_t n = write(interruptWrite, &c, 1);
}
}  // namespace detail

/// Makes the pipe into Fds (Fds[0] to read; Fds[1] may be written by others too) and catches
/// SIGINT and SIGTERM onto it. False when no pipe could be made: the signals then end the
/// program as they would.
inline bool CatchInterrupts(int (&Fds)[2]) {
  if (pipe(Fds) != 0) return false;
  detail::interruptWrite = Fds[1];
  struct sigaction a {};
  a.sa_handler = &detail::OnInterrupt;
  sigemptyset(&a.sa_mask);
  sigaction(SIGINT, &a, nullptr);
  sigaction(SIGTERM, &a, nullptr);
  return true;
}

}  // namespace session
