#pragma once
// JACK clients of the test's own, on the private server: a source that writes a chosen number
// of notes every cycle, each carrying a running number; a clock source that writes its clocks
// at the start of their cycle; a thru that forwards what it gets with a delay and a jitter set
// in frames; a follower that makes a clock of its own from the one it gets, through a slow
// loop; and where the test's clients go when it is done with them.

#include <jack/jack.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>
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
  /// WithInput: an input port "NAME:in" as well.
  explicit OutputClient(const char* Name, bool WithInput = false);
  ~OutputClient();
  OutputClient(const OutputClient&) = delete;
  OutputClient& operator=(const OutputClient&) = delete;

  void Activate(JackProcessCallback Process, void* Arg);
  bool Up() const { return client_ != nullptr && port_ != nullptr; }
  jack_client_t* Client() const { return client_; }
  jack_port_t* Out() const { return port_; }
  jack_port_t* In() const { return in_; }
  /// The port's full name ("NAME:out"), empty when there is none.
  std::string Port() const;
  /// The input port's full name ("NAME:in"), empty when there is none.
  std::string InPort() const;

 private:
  jack_client_t* client_ = nullptr;
  jack_port_t* port_ = nullptr;
  jack_port_t* in_ = nullptr;
};

/// The server's frame counter at this cycle's first frame, counted on in 64 bits across its
/// 32-bit wrap. JACK's process thread; Last is the thread's own (0 before the first cycle).
std::uint64_t CycleFrame(jack_client_t* Client, std::uint64_t& Last);

/// Cycles whose first frame was not where the one before ended: the client missed cycles (an
/// xrun on jackd) or the server skipped frames (seen on PipeWire's dummy driver here). A test
/// that pairs frames exactly cannot hold across one, and says so.
class CycleJumps {
 public:
  /// JACK's process thread.
  void Cycle(std::uint64_t First, jack_nframes_t Frames) {
    if (end_ != 0 && First != end_) {
      const long long n = jumps_.load(std::memory_order_relaxed);
      if (n < kKept) kept_[n] = {end_, static_cast<long long>(First - end_)};
      jumps_.store(n + 1, std::memory_order_release);
    }
    end_ = First + Frames;
  }
  long long Count() const { return jumps_.load(); }
  /// The first jumps, "at frame F by N frames", for a test's message.
  std::string Where() const {
    std::string w;
    for (long long i = 0; i < std::min<long long>(jumps_.load(std::memory_order_acquire), kKept); ++i) {
      w += (i > 0 ? ", " : "") + std::string("at frame ") + std::to_string(kept_[i].At) + " by " + std::to_string(kept_[i].By);
    }
    return w;
  }

 private:
  static constexpr long long kKept = 8;
  struct Jump {
    std::uint64_t At;
    long long By;
  };
  std::uint64_t end_ = 0;
  Jump kept_[kKept] = {};
  std::atomic<long long> jumps_{0};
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

/// A client of no ports that only watches the server's cycles, for a test whose checks need
/// every cycle: CycleJumps of its own.
class CycleWatch {
 public:
  CycleWatch();
  ~CycleWatch();
  CycleWatch(const CycleWatch&) = delete;
  CycleWatch& operator=(const CycleWatch&) = delete;
  long long Jumps() const { return jumps_.Count(); }
  std::string Where() const { return jumps_.Where(); }

 private:
  static int Process(jack_nframes_t Frames, void* Arg);
  std::uint64_t frame_ = 0;  // the process thread's
  CycleJumps jumps_;
  jack_client_t* client_ = nullptr;
};

/// Forwards each short message (up to 3 bytes) that comes to "NAME:in" to "NAME:out", Delay
/// frames later, moved by a jitter drawn uniformly from -Jitter to +Jitter frames (from Seed;
/// never before the one before it): a cable, an interface or a thru box of a latency the test
/// sets. A message whose frame has passed goes at the start of the cycle and counts as late.
class ThruClient {
 public:
  ThruClient(const char* Name, int Delay, int Jitter = 0, unsigned Seed = 1);
  ~ThruClient();
  ThruClient(const ThruClient&) = delete;
  ThruClient& operator=(const ThruClient&) = delete;

  bool Up() const { return io_.Up() && io_.In() != nullptr; }
  std::string In() const { return io_.InPort(); }
  std::string Out() const { return io_.Port(); }
  long long Forwarded() const { return forwarded_.load(); }
  long long Late() const { return late_.load(); }
  /// The server's cycle, in frames.
  int Period() const { return static_cast<int>(jack_get_buffer_size(io_.Client())); }
  long long Jumps() const { return jumps_.Count(); }
  /// The delay each clock forwarded so far was given in truth, from the frame it came at to
  /// the frame it went at, on average (frames): the one set, but where a cycle of its was late.
  double MeanClockDelay() const {
    const long long n = clocks_.load();
    return n > 0 ? static_cast<double>(delays_.load()) / static_cast<double>(n) : 0;
  }

 private:
  static int Process(jack_nframes_t Frames, void* Arg);
  struct Held {
    std::uint64_t Came;
    std::uint64_t At;
    std::uint8_t Bytes[3];
    std::uint8_t Size;
  };
  static constexpr std::size_t kHeld = 8192;
  const int delay_, jitter_;
  std::uint64_t random_;     // the process thread's (splitmix64)
  std::uint64_t frame_ = 0;  // the process thread's
  std::uint64_t last_ = 0;   // the latest frame given, the process thread's
  Held held_[kHeld];         // the process thread's ring
  std::size_t head_ = 0, tail_ = 0;
  std::atomic<long long> forwarded_{0}, late_{0}, clocks_{0}, delays_{0};
  CycleJumps jumps_;
  OutputClient io_;  // last: deactivated first, before what its process callback uses goes
};

/// A follower: makes a clock of its own on "NAME:out" from the one on "NAME:in", as a drum
/// machine that follows one does. Its period follows the intervals it gets through a loop of
/// Gain (each new interval moves it by Gain of the difference), and its phase is pulled towards
/// the last clock it got by PhaseGain of the difference at each clock of its own. It starts at
/// the second clock it gets, and stops at a Stop or when two of its intervals pass without one. DropEvery: every Nth clock of its own left out (0: none). It keeps
/// the frame of each clock it made (dropped ones too, marked), for the test to check against.
class FollowerClient {
 public:
  FollowerClient(const char* Name, double Gain, double PhaseGain, int DropEvery = 0);
  ~FollowerClient();
  FollowerClient(const FollowerClient&) = delete;
  FollowerClient& operator=(const FollowerClient&) = delete;

  bool Up() const { return io_.Up() && io_.In() != nullptr; }
  std::string In() const { return io_.InPort(); }
  std::string Out() const { return io_.Port(); }
  /// Once it has stopped (after the test's sender has): the frames of its clocks, in order;
  /// a dropped one as its frame with its top bit set.
  std::vector<std::uint64_t> Made() const;
  static constexpr std::uint64_t kDropped = 1ull << 63;
  /// The same time: the frames of the clocks it got.
  std::vector<std::uint64_t> Got() const;
  long long Jumps() const { return jumps_.Count(); }

 private:
  static int Process(jack_nframes_t Frames, void* Arg);
  static constexpr std::size_t kMade = 1 << 20;
  const double gain_, phaseGain_;
  const int dropEvery_;
  std::uint64_t frame_ = 0;        // the process thread's, as the rest but made_ and count_
  long long in_ = 0;               // clocks got
  std::uint64_t lastIn_ = 0;       // the frame of the last one
  double period_ = 0;              // frames
  double next_ = 0;                // its next clock's frame; 0: not started
  bool stopped_ = false;
  std::uint64_t lastOut_ = 0;
  std::unique_ptr<std::uint64_t[]> made_, got_;
  std::atomic<std::size_t> count_{0}, gotCount_{0};
  CycleJumps jumps_;
  OutputClient io_;  // last: deactivated first, before what its process callback uses goes
};

}  // namespace zorven::test
