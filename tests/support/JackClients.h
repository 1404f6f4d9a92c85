#pragma once
// JACK clients of the test's own, on the private server: a source that writes a chosen number
// of notes every cycle, each carrying a running number; a clock source that writes its clocks
// at the start of their cycle; and where the test's clients go when it is done with them.

#include <jack/jack.h>

#include <atomic>
#include <string>

namespace zorven::test {

/// Keeps a client of the test's own, deactivated and without ports, open to the end of the test
/// process instead of closing it (a close can hang in jackd's libjack).
void SetAside(jack_client_t* Client);

/// A client of the test's own with one MIDI output port, "NAME:out": opened and registered at
/// construction, run by a process callback from Activate on, deactivated and set aside at
/// destruction.
class OutputClient {
 public:
  explicit OutputClient(const char* Name);
  ~OutputClient();
  OutputClient(const OutputClient&) = delete;
  OutputClient& operator=(const OutputClient&) = delete;

  void Activate(JackProcessCallback Process, void* Arg);
  bool Up() const { return client_ != nullptr && port_ != nullptr; }
  jack_client_t* Client() const { return client_; }
  jack_port_t* Out() const { return port_; }
  /// The port's full name ("NAME:out"), empty when there is none.
  std::string Port() const;

 private:
  jack_client_t* client_ = nullptr;
  jack_port_t* port_ = nullptr;
};

class FloodSource {
 public:
  /// Per notes a cycle while flooding, at frames 0, 1, 2, ... of the cycle (AtStart: all at
  /// frame 0, so that each carries the cycle's own start time).
  explicit FloodSource(int Per, bool AtStart = false);
  ~FloodSource();
  FloodSource(const FloodSource&) = delete;
  FloodSource& operator=(const FloodSource&) = delete;

  bool Up() const { return out_.Up(); }
  /// Its output port's full name ("flood:out").
  std::string Port() const;
  void Flood(bool On) { flooding_ = On; }
  /// Notes written so far; note n carries n modulo 8,192 in its two data bytes: the low seven
  /// bits in the first, the next six in the second, whose top bit is set.
  long long Sent() const { return sent_.load(); }
  /// Cycles run so far.
  long long Cycles() const { return cycles_.load(); }

 private:
  static int Process(jack_nframes_t Frames, void* Arg);
  const int per_;
  const bool atStart_;
  std::atomic<bool> flooding_{false};
  std::atomic<long long> sent_{0};
  std::atomic<long long> cycles_{0};
  OutputClient out_;  // last: deactivated first, before what its process callback uses goes
};

/// A clock source as a sender that runs its MIDI once a cycle makes one: clock n is due at
/// frame n * rate * 60 / (24 * Bpm) from its first cycle, and goes out at frame 0 of the cycle
/// that holds that frame, with every other clock due in that cycle. On a server at 1,024 frames
/// its times sit on a grid of 21.33 ms, coarser than a clock's interval at 120 BPM.
class CycleClock {
 public:
  explicit CycleClock(double Bpm);
  ~CycleClock();
  CycleClock(const CycleClock&) = delete;
  CycleClock& operator=(const CycleClock&) = delete;

  bool Up() const { return out_.Up(); }
  /// Its output port's full name ("cycle-clock:out").
  std::string Port() const;
  long long Sent() const { return sent_.load(); }

 private:
  static int Process(jack_nframes_t Frames, void* Arg);
  double framesPerClock_ = 0;
  unsigned long long frame_ = 0;  // the process thread's: frames since its first cycle
  long long next_ = 0;            // the process thread's: the next clock's number
  std::atomic<long long> sent_{0};
  OutputClient out_;  // last: deactivated first, before what its process callback uses goes
};

}  // namespace zorven::test
