#pragma once
// One run of zorven-probe: a listening session (the port or our own ones, or a recording, and
// the analysis) told in the format chosen, the summary, the picture, the exit status.
//
// Threads: the session's inputs' delivery threads only fill its inbox. Everything else (the
// analysis, the output, the picture) runs on the thread that calls Open, Process and Finish.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "probe/Options.h"

namespace probe {

struct Io {
  std::FILE* Out = stdout;
  std::FILE* Err = stderr;
  bool Terminal = false;  ///< Out is a terminal: the live view, colours and cursor moves
};

class Session {
 public:
  Session(const Options& O, Io Streams);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  /// Takes the census and opens the port named (or offers our own): 0, or the exit status of
  /// what went wrong, said on Err. With --list, lists and returns 0 (nothing is opened). With
  /// --replay, reads the recording instead (a wrong line: 65, naming it; no file: 66).
  int Open(std::int64_t NowNs);
  /// What arrived by NowNs goes through the analysis; events are written at once, and the
  /// reports that are due.
  void Process(std::int64_t NowNs);
  /// Whether the session is over: its duration has passed, or its MIDI system went away.
  bool Over(std::int64_t NowNs) const;
  /// The next moment something is due (a report, a check for a lost clock).
  std::int64_t NextDueNs(std::int64_t NowNs) const;
  /// The summary, the picture, and the exit status.
  int Finish(std::int64_t NowNs);
  /// A replay (--replay): the whole recording through the analysis as if live, its reports and
  /// events as they fall due on the recording's own clock, then Finish at its end; the exit status.
  int Replay();
  /// Readable while messages wait (for poll).
  int WakeFd() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

/// The whole program after its command line: runs until the duration passes, the MIDI system
/// goes away or Interrupt becomes readable (a signal handler writes to it); the exit status.
int Run(const Options& O, Io Streams, int Interrupt);

}  // namespace probe
