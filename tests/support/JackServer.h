#pragma once
// A private JACK server for the system tests (dummy driver, no real-time scheduling), with
// jack_midi_clock as an independent clock source and the JACK command line tools.

#include <string>
#include <vector>

#include "support/Processes.h"

namespace zorven::test {

class JackServer {
 public:
  /// One fixed name: JACK keeps a registry of at most eight servers, and a server that is not
  /// stopped cleanly keeps its slot.
  static constexpr const char* kName = "zorven-test";

  /// Starts the server (this process and every client it starts use it) and waits until it
  /// answers. Fails the test when it does not come up.
  JackServer();
  /// Stops the clients it started, then the server, and waits for them.
  ~JackServer();

  bool Up() const { return up_; }
  std::vector<std::string> Ports() const;
  bool HasPort(const std::string& Name) const;
  /// Starts a jack_midi_clock with Args and waits for its port; the name of that port
  /// ("jack_midi_clock:mclk_out" for the first, "jack_midi_clock-01:mclk_out" for the second).
  std::string StartClock(std::vector<std::string> Args = {"-b", "120", "-B"});
  /// Stops clock Index (the first by default) with Signal, and waits until its port is gone.
  void StopClock(std::size_t Index = 0, int Signal = 15);
  /// Starts jack_midi_dump (port midi-monitor:input) writing to LogPath, and waits for its port.
  void StartDump(const std::string& LogPath);
  /// Each event the dump has shown so far, as its bytes.
  std::vector<std::vector<unsigned char>> Dumped() const;
  /// "play" or "stop".
  void Transport(const std::string& Command) const;
  bool Connect(const std::string& From, const std::string& To) const;
  /// Kills the server outright, as when it crashes (clients first get no notice).
  void Crash();
  /// How far the server's log has come: a mark for MissedCycles.
  std::size_t LogMark() const;
  /// The cycles that the server logged, since Mark, as missed by a client whose name starts with
  /// Client ("client = ZORVEN was not finished"). A client that has not run when the next
  /// cycle starts loses that cycle's MIDI events; a machine too loaded to wake it in time (a
  /// sanitizer build, say) does that now and then, and a count over such a stretch may be off
  /// by as many clocks.
  int MissedCycles(const std::string& Client, std::size_t Mark) const;

 private:
  Process server_;
  std::vector<Process> clocks_;
  std::vector<std::string> clockPorts_;
  Process dump_;
  std::string dumpLog_;
  bool up_ = false;
};

}  // namespace zorven::test
