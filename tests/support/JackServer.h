#pragma once
// A private JACK server for the system tests, with jack_midi_clock as an independent clock
// source and the JACK command line tools: jackd with its dummy driver (no real-time
// scheduling), or, when the environment says ZORVEN_JACK_SERVER=pipewire, PipeWire with its own
// runtime directory, whose JACK clients are started through pw-jack. A test program that talks
// to PipeWire runs under pw-jack itself (its ctest entries do).

#include <chrono>
#include <string>
#include <vector>

#include <jack/types.h>

#include "support/Processes.h"

namespace zorven::test {

class JackServer {
 public:
  /// The server's name: one fixed name, as JACK keeps a registry of at most eight servers and a
  /// server that is not stopped cleanly keeps its slot. "zorven-test", or ZORVEN_TEST_SERVER from
  /// the environment (a soak running suites side by side gives each its own).
  static std::string Name();
  /// PipeWire's runtime directory, where its socket lives: /tmp/ and the server's name.
  static std::string PipeWireRuntime();

  /// Whether this run's server is PipeWire (ZORVEN_JACK_SERVER=pipewire) rather than jackd.
  static bool PipeWire();
  /// Argv, started through pw-jack when the server is PipeWire.
  static std::vector<std::string> Client(std::vector<std::string> Argv);
  /// Where the server writes what it says: the test's own artifacts ("jackd.log",
  /// "pipewire.log").
  const std::string& Log() const { return log_; }
  /// The sample rate both servers run at.
  static constexpr int kRate = 48000;
  /// Frames a cycle on both: PipeWire's dummy driver runs 1,024, and jackd is given as many.
  /// With 256 (5.3 ms), a client not in real time that the machine held up for a few ms lost
  /// its cycle several times a minute here ("was not finished"), and with it that cycle's
  /// clocks; at 21.3 ms none was lost in the same runs.
  static constexpr int kPeriod = 1024;
  /// How far a 2.5 s window's count of a clock up to 140 BPM may be off with no cycle missed:
  /// a cycle holds one or two of its clocks, which arrive together, so either edge of the
  /// window may take in or leave out two.
  static constexpr int kReadoutSlack = 2;

  /// Starts the server (this process and every client it starts use it) and waits until it
  /// answers. Fails the test when it does not come up.
  JackServer();
  /// Stops the clients it started, then the server, and waits for them.
  ~JackServer();

  bool Up() const { return up_; }
  /// The server's ports, as jack_lsp would list them, from a client of the test's own that stays
  /// open until the server stops. A listing that cannot be made is noted in the test's
  /// listing-failures.log.
  std::vector<std::string> Ports() const;
  /// How the last listing of Ports ended: "answered", or what went wrong.
  std::string LastListing() const { return lastListing_; }
  bool HasPort(const std::string& Name) const;
  /// Starts a jack_midi_clock with Args and waits for its port; the name of that port
  /// ("jack_midi_clock:mclk_out" for the first; the server names the others, jackd
  /// "jack_midi_clock-01:mclk_out", PipeWire by a number of its own).
  std::string StartClock(std::vector<std::string> Args = {"-b", "120", "-B"});
  /// Whether the server has told clock Index that it shut it down (jack_midi_clock logs
  /// "recv. shutdown request from jackd."): its port is gone.
  bool ClockShutDown(std::size_t Index) const;
  /// Stops clock Index (the first by default) with Signal, and waits until its port is gone.
  void StopClock(std::size_t Index = 0, int Signal = 15);
  /// Starts jack_midi_dump (port midi-monitor:input) writing to the test's artifact Name, and
  /// waits for its port;
  /// with Absolute, it shows each event's absolute frame time (jack_midi_dump -a).
  void StartDump(const std::string& Name = "jack_midi_dump.log", bool Absolute = false);
  /// The file the dump writes to.
  const std::string& DumpLog() const { return dumpLog_; }
  /// Each event the dump has shown so far, as its bytes.
  std::vector<std::vector<unsigned char>> Dumped() const;
  struct TimedEvent {
    unsigned long long Frame;
    std::vector<unsigned char> Bytes;
  };
  /// Each event with its frame time (an absolute dump).
  std::vector<TimedEvent> DumpedWithFrames() const;
  /// "play" or "stop": asks the server's transport to roll or to stop, and returns once the
  /// server says it does (5 s at most, or the test fails).
  void Transport(const std::string& Command) const;
  /// Whether port From is connected to port To (full names), as the server says now.
  bool Connected(const std::string& From, const std::string& To) const;
  bool Connect(const std::string& From, const std::string& To) const;
  /// The uuid of the client called Name, as the server gives it; empty when it has none.
  std::string ClientUuid(const std::string& Name) const;
  /// Kills the server outright, as when it crashes (clients first get no notice).
  void Crash();
  /// Whether jackd has logged that it woke a client it had already freed. jackd 1.9.21 does
  /// that now and then when clients close and open in quick succession (seen in a
  /// ThreadSanitizer build, in over half the runs of a thousand closes, with nothing reported
  /// about any client before it), and from that cycle on it fails every cycle: each later
  /// request waits about a second for a cycle that never completes.
  /// PipeWire logs no such line: false there.
  bool Faulted() const;
  /// Stops the server and starts a fresh one (its clients must have closed first); the faulted
  /// server's log is kept beside the new one's, as Log() with ".before-restart" added.
  void Restart();
  /// The same with jackd's cycle of Period frames (PipeWire keeps its own): for tests of many
  /// opens and closes, each of which waits a cycle or two of the server.
  void Restart(int Period);
  /// Holds the server still for For (SIGSTOP, then SIGCONT), as a machine that stalls it would:
  /// its cycles stop, and its time line parts from the system's.
  void Hold(std::chrono::milliseconds For) const;
  /// How far the server's log has come: a mark for MissedCycles.
  std::size_t LogMark() const;
  /// The cycles that the server logged, since Mark, as missed by a client whose name starts with
  /// Client ("client = ZORVEN was not finished"). A client that has not run when the next
  /// cycle starts loses that cycle's MIDI events; a machine too loaded to wake it in time (a
  /// sanitizer build, say) does that now and then, and a count over such a stretch may be off
  /// by as many clocks. PipeWire logs no such lines: 0 there.
  int MissedCycles(const std::string& Client, std::size_t Mark) const;
  /// The time jackd's driver lost since Mark, each time in us ("JackTimedDriver::Process XRun =
  /// 85031 usec": held up past its cycle, it starts its schedule again from then). The frames go
  /// on as if nothing happened, so a monitor's frame times do not show that time, while times
  /// on the system's clock do. PipeWire logs no such lines: none there.
  std::vector<long> LostTimeUs(std::size_t Mark) const;
  /// How many clocks at Bpm the time jackd lost since Mark can have kept from being sent at
  /// all: a frame-timed source (jack_midi_clock) sends none for frames that never ran, so a
  /// count over time on the system's clock comes out that many short. Said on the test's
  /// output when it is not 0, with the time lost.
  int ClocksInLostTime(double Bpm, std::size_t Mark) const;

 private:
  /// What a failure to see Client's port adds: whether Client still runs, the ends of its log
  /// and of the server's, and whether the server has broken itself.
  std::string Diagnosis(Process& Client, const std::string& ClientLog);
  void StartJackd();
  /// A server that takes no client before any of ours: started again once (true if it is up).
  bool RestartIfHungAtOnce();
  int period_ = kPeriod;  // jackd's cycle, in frames
  int clients_ = 0;       // peers started on this server since it (re)started
  int hungRestarts_ = 0;
  void StartPipeWire();
  /// The test's own client for listings, opened at the first and kept until the server stops.
  jack_client_t* Lister() const;
  void DropLister();

  std::string log_;
  mutable jack_client_t* lister_ = nullptr;
  mutable int listerStatus_ = 0;
  mutable std::string lastListing_;
  Process server_;
  std::vector<Process> clocks_;
  std::vector<std::string> clockPorts_;
  std::vector<std::string> clockLogs_;
  Process dump_;
  std::string dumpLog_;
  bool up_ = false;
};

}  // namespace zorven::test
