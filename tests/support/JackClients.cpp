/*
 * Runs small JACK clients that generate, forward, follow or watch MIDI cycle by cycle, so that
 * tests have senders and receivers with known timing. OutputClient owns the JACK handle and ports
 * of those that send, and each class passes it a static Process callback with itself as the
 * argument. State used in a callback is plain where the process thread alone touches it, and
 * atomic where the test reads it meanwhile. CycleFrame gives the watcher, the thru and the
 * follower a 64-bit time line, on which CycleJumps notes breaks.
 */
#include "support/JackClients.h"

#include <jack/midiport.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "midi/detail/SharedBuffer.h"

namespace zorven::test {

// libjack (jackd2 1.9.21) can hang for ever in jack_client_close when a notification reaches the
// closing client (its notification thread is cancelled holding a lock that the close then waits
// for): seen here in 224 of the jack_lsp processes of three loops that listed ports side by side
// for a few minutes, each hung until killed. So a client the test is done with is kept here and
// goes with the test process.
void SetAside(jack_client_t* Client) {
  static auto* setAside = new std::vector<jack_client_t*>;  // reachable to the end: not a leak
  // No lock guards the vector, so clients must be handed over from one thread at a time.
  if (Client != nullptr) setAside->push_back(Client);
}

OutputClient::OutputClient(const char* Name, bool WithInput) {
  // With JackNoStartServer the open fails when no server runs, instead of starting one. The null
  // handle is then what Up() reports and what the other methods check.
  client_ = jack_client_open(Name, JackNoStartServer, nullptr);
  if (client_ != nullptr) port_ = jack_port_register(client_, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
  if (client_ != nullptr && WithInput) in_ = jack_port_register(client_, "in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
}

void OutputClient::Activate(JackProcessCallback Process, void* Arg) {
  if (client_ == nullptr) return;
  // JACK takes a process callback only while the client is inactive, so this comes before
  // jack_activate.
  jack_set_process_callback(client_, Process, Arg);
  jack_activate(client_);
}

OutputClient::~OutputClient() {
  if (client_ == nullptr) return;
  // Deactivating first ends the callbacks, so none can still be using a port when it is
  // unregistered.
  jack_deactivate(client_);
  if (port_ != nullptr) jack_port_unregister(client_, port_);
  if (in_ != nullptr) jack_port_unregister(client_, in_);
  SetAside(client_);
}

std::string OutputClient::Port() const { return port_ != nullptr ? jack_port_name(port_) : ""; }
std::string OutputClient::InPort() const { return in_ != nullptr ? jack_port_name(in_) : ""; }

std::uint64_t CycleFrame(jack_client_t* Client, std::uint64_t& Last) {
  const jack_nframes_t now = jack_last_frame_time(Client);
  // The 32-bit difference stays right across the wrap: with Last at 4294967040 and now at 256 it
  // is 512, so Last becomes 4294967552. This holds while fewer than 2^32 frames pass between two
  // calls.
  Last = Last == 0 ? now : Last + static_cast<std::uint32_t>(now - static_cast<std::uint32_t>(Last));
  return Last;
}

FloodSource::FloodSource(int Per, bool AtStart) : per_(Per), atStart_(AtStart), out_("flood") {
  out_.Activate(&FloodSource::Process, this);
}

FloodSource::~FloodSource() = default;

std::string FloodSource::Port() const { return out_.Port(); }

// JACK's process thread.
int FloodSource::Process(jack_nframes_t Frames, void* Arg) {
  auto* self = static_cast<FloodSource*>(Arg);
  void* buffer = jack_port_get_buffer(self->out_.Out(), Frames);
  // Made before the first write to the buffer and kept until the callback returns.
  const midi::detail::SharedBuffer shared(buffer);
  jack_midi_clear_buffer(buffer);
  self->cycles_.fetch_add(1, std::memory_order_relaxed);
  if (!self->flooding_.load(std::memory_order_relaxed)) return 0;
  for (int i = 0; i < self->per_; ++i) {
    // The running number is split over the two data bytes: 300 gives 44 in the first (300 - 2 *
    // 128) and 0x42 in the second.
    const long long n = self->sent_.load(std::memory_order_relaxed);
    // Never velocity 0: PipeWire (0.3.65) rewrites a note-on of velocity 0 on its way.
    const jack_midi_data_t note[3] = {0x90, static_cast<jack_midi_data_t>(n & 0x7F),
                                      static_cast<jack_midi_data_t>(0x40 | ((n >> 7) & 0x3F))};
    const jack_nframes_t at = self->atStart_ ? 0 : static_cast<jack_nframes_t>(i) % Frames;
    // A full buffer ends the cycle's notes before the number moves on, so the same number is tried
    // again next cycle and the sequence has no gap.
    if (jack_midi_event_write(buffer, at, note, 3) != 0) break;
    self->sent_.store(n + 1, std::memory_order_relaxed);
  }
  return 0;
}

CycleClock::CycleClock(double Bpm) : out_("cycle-clock") {
  if (!out_.Up()) return;
  // At 48,000 Hz and 120 BPM this is 1,000 frames. It is set before Activate, as the callback
  // reads it from its first cycle on.
  framesPerClock_ = static_cast<double>(jack_get_sample_rate(out_.Client())) * 60.0 / (24.0 * Bpm);
  out_.Activate(&CycleClock::Process, this);
}

CycleClock::~CycleClock() = default;

std::string CycleClock::Port() const { return out_.Port(); }

// JACK's process thread.
int CycleClock::Process(jack_nframes_t Frames, void* Arg) {
  auto* self = static_cast<CycleClock*>(Arg);
  void* buffer = jack_port_get_buffer(self->out_.Out(), Frames);
  const midi::detail::SharedBuffer shared(buffer);
  jack_midi_clear_buffer(buffer);
  const auto end = static_cast<double>(self->frame_ + Frames);
  const jack_midi_data_t clock = 0xF8;
  // Each due time is computed from the clock's number, so rounding does not add up. With 1,000
  // frames a clock and cycles of 1,024, the first cycle sends clocks 0 and 1 and the second only
  // clock 2. A clock whose write fails keeps its number and stays due.
  while (static_cast<double>(self->next_) * self->framesPerClock_ < end && jack_midi_event_write(buffer, 0, &clock, 1) == 0) {
    ++self->next_;
  }
  self->sent_.store(self->next_, std::memory_order_relaxed);
  self->frame_ += Frames;
  return 0;
}

}  // namespace zorven::test

namespace zorven::test {
namespace {

// The start of a cycle of a client with an input and an output, on JACK's process thread: the
// cycle's first frame (a jump counted), the input's buffer with its events, the output's
// buffer, cleared; both held for the cycle (see SharedBuffer).
class IoCycle {
 public:
  // Build one a callback: it moves last on and reports the cycle to jumps, and a second in the
  // same cycle would be counted as a jump.
  IoCycle(const OutputClient& io, jack_nframes_t frames, std::uint64_t& last, CycleJumps& jumps)
      : First(CycleFrame(io.Client(), last)),
        In(jack_port_get_buffer(io.In(), frames)),
        Out(jack_port_get_buffer(io.Out(), frames)),
        sharedIn_(In),
        sharedOut_(Out) {
    jumps.Cycle(First, frames);
    jack_midi_clear_buffer(Out);
    Events = jack_midi_get_event_count(In);
  }
  const std::uint64_t First;
  void* const In;
  void* const Out;

 private:
  // Members are initialised in the order they are declared, so these must stay below In and Out,
  // from which they are made.
  const midi::detail::SharedBuffer sharedIn_, sharedOut_;

 public:
  jack_nframes_t Events = 0;
};

}  // namespace

CycleWatch::CycleWatch() {
  client_ = jack_client_open("cycle-watch", JackNoStartServer, nullptr);
  if (client_ == nullptr) return;
  jack_set_process_callback(client_, &CycleWatch::Process, this);
  jack_activate(client_);
}

CycleWatch::~CycleWatch() {
  if (client_ == nullptr) return;
  jack_deactivate(client_);
  SetAside(client_);
}

// JACK's process thread.
int CycleWatch::Process(jack_nframes_t Frames, void* Arg) {
  auto* self = static_cast<CycleWatch*>(Arg);
  // frame_ and jumps_ are written here alone; the test reads the jumps through the atomic count in
  // CycleJumps.
  self->jumps_.Cycle(CycleFrame(self->client_, self->frame_), Frames);
  return 0;
}

ThruClient::ThruClient(const char* Name, int Delay, int Jitter, unsigned Seed)
    : delay_(Delay), jitter_(Jitter), random_(Seed), io_(Name, true) {
  if (Up()) io_.Activate(&ThruClient::Process, this);
}

ThruClient::~ThruClient() = default;

// JACK's process thread.
int ThruClient::Process(jack_nframes_t Frames, void* Arg) {
  auto* self = static_cast<ThruClient*>(Arg);
  // Reads and queues the cycle's input first and writes what is due afterwards, so a message with
  // a short delay can leave in the cycle it came in.
  const IoCycle cycle(self->io_, Frames, self->frame_, self->jumps_);
  for (jack_nframes_t i = 0; i < cycle.Events; ++i) {
    jack_midi_event_t e;
    if (jack_midi_event_get(&e, cycle.In, i) != 0 || e.size == 0 || e.size > 3) continue;
    // head_ and tail_ only count up and are reduced modulo kHeld at use, so their difference is
    // the number held. When the ring is full the new message is dropped and those waiting stay.
    if (self->head_ - self->tail_ >= kHeld) continue;
    long long move = 0;
    if (self->jitter_ > 0) {
      // splitmix64
      std::uint64_t z = (self->random_ += 0x9E3779B97F4A7C15ull);
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
      z ^= z >> 31;
      // Maps the draw onto -Jitter to +Jitter: for a jitter of 3, z % 7 is 0 to 6, less 3 is -3 to
      // 3.
      move = static_cast<long long>(z % static_cast<std::uint64_t>(2 * self->jitter_ + 1)) - self->jitter_;
    }
    const long long at = static_cast<long long>(cycle.First + e.time) + self->delay_ + move;
    Held& h = self->held_[self->head_++ % kHeld];
    h.Came = cycle.First + e.time;
    // Never earlier than the message before: one due at 1060 after one given 1080 goes at 1080
    // too. The ring is thus in time order, which lets the loop below stop at the first message not
    // yet due.
    h.At = std::max<std::uint64_t>(self->last_, static_cast<std::uint64_t>(std::max(0LL, at)));
    self->last_ = h.At;
    h.Size = static_cast<std::uint8_t>(e.size);
    std::copy(e.buffer, e.buffer + e.size, h.Bytes);
  }
  while (self->tail_ != self->head_) {
    const Held& h = self->held_[self->tail_ % kHeld];
    if (h.At >= cycle.First + Frames) break;
    const bool late = h.At < cycle.First;
    // If the write fails the message stays at the tail and is tried again next cycle, where it
    // counts as late.
    if (jack_midi_event_write(cycle.Out, late ? 0 : static_cast<jack_nframes_t>(h.At - cycle.First), h.Bytes, h.Size) != 0) break;
    if (h.Bytes[0] == 0xF8) {
      self->clocks_.fetch_add(1, std::memory_order_relaxed);
      // Counts from where the clock really went, the cycle's start if late. This can be negative
      // when the jitter outweighs the delay.
      self->delays_.fetch_add(static_cast<long long>((late ? cycle.First : h.At) - h.Came), std::memory_order_relaxed);
    }
    ++self->tail_;
    self->forwarded_.fetch_add(1, std::memory_order_relaxed);
    if (late) self->late_.fetch_add(1, std::memory_order_relaxed);
  }
  return 0;
}

// Both logs are allocated here at full size, so that the process thread never allocates.
FollowerClient::FollowerClient(const char* Name, double Gain, double PhaseGain, int DropEvery)
    : gain_(Gain),
      phaseGain_(PhaseGain),
      dropEvery_(DropEvery),
      made_(std::make_unique<std::uint64_t[]>(kMade)),
      got_(std::make_unique<std::uint64_t[]>(kMade)),
      io_(Name, true) {
  if (Up()) io_.Activate(&FollowerClient::Process, this);
}

FollowerClient::~FollowerClient() = default;

std::vector<std::uint64_t> FollowerClient::Made() const {
  // Pairs with the release store in Process: the entries below n are fully written by the time n
  // is seen.
  const std::size_t n = count_.load(std::memory_order_acquire);
  return {made_.get(), made_.get() + n};
}

std::vector<std::uint64_t> FollowerClient::Got() const {
  const std::size_t n = gotCount_.load(std::memory_order_acquire);
  return {got_.get(), got_.get() + n};
}

// JACK's process thread.
int FollowerClient::Process(jack_nframes_t Frames, void* Arg) {
  auto* self = static_cast<FollowerClient*>(Arg);
  const IoCycle cycle(self->io_, Frames, self->frame_, self->jumps_);
  for (jack_nframes_t i = 0; i < cycle.Events; ++i) {
    jack_midi_event_t e;
    if (jack_midi_event_get(&e, cycle.In, i) != 0 || e.size != 1) continue;
    // Stays set: a later Start or Continue does not clear it. Clocks that come after it are still
    // logged in got_.
    if (e.buffer[0] == 0xFC) self->stopped_ = true;
    if (e.buffer[0] != 0xF8) continue;
    const std::uint64_t at = cycle.First + e.time;
    if (const std::size_t n = self->gotCount_.load(std::memory_order_relaxed); n < kMade) {
      self->got_[n] = at;
      self->gotCount_.store(n + 1, std::memory_order_release);
    }
    // The first clock only sets lastIn_. The second gives the first whole interval as the period,
    // and the follower's own first clock falls on that same frame.
    if (self->in_ == 1) {
      self->period_ = static_cast<double>(at - self->lastIn_);
      self->next_ = static_cast<double>(at);
    } else if (self->in_ > 1) {
      // With a gain of 0.1, a period of 1,000 and a new interval of 1,100 give 1,010.
      self->period_ += self->gain_ * (static_cast<double>(at - self->lastIn_) - self->period_);
    }
    self->lastIn_ = at;
    ++self->in_;
  }
  const bool following = self->next_ > 0 && !self->stopped_ && self->next_ < static_cast<double>(self->lastIn_) + 2 * self->period_;
  jack_nframes_t last = 0;
  // The limit is tested again for each clock, as next_ moves in the loop: with the last clock in
  // at 10,000 and a period of 1,000, none is made from 12,000 on.
  while (following && self->next_ < static_cast<double>(cycle.First + Frames) && self->next_ < static_cast<double>(self->lastIn_) + 2 * self->period_) {
    const auto at = static_cast<std::uint64_t>(std::max(self->next_, static_cast<double>(cycle.First)));
    const std::size_t n = self->count_.load(std::memory_order_relaxed);
    // n counts dropped clocks too, so with DropEvery at 4 the 4th, 8th and 12th are left out. A
    // dropped clock still goes into the log and moves the phase on.
    const bool drop = self->dropEvery_ > 0 && (n + 1) % static_cast<std::size_t>(self->dropEvery_) == 0;
    // JACK wants a buffer's events in time order, so an offset is never below the one before.
    const jack_nframes_t offset = std::max(last, static_cast<jack_nframes_t>(at - cycle.First));
    const jack_midi_data_t clock = 0xF8;
    if (!drop && jack_midi_event_write(cycle.Out, offset, &clock, 1) != 0) break;
    last = offset;
    if (n < kMade) {
      self->made_[n] = drop ? (at | kDropped) : at;
      self->count_.store(n + 1, std::memory_order_release);
    }
    // The phase: the offset of its own clock from the last one it got, within half a period.
    const double was = std::max(self->next_, static_cast<double>(cycle.First));  // its time, before the frame's rounding
    double offBy = static_cast<double>(self->lastIn_) - was;
    // Takes off whole periods, leaving the distance to the nearest beat of the incoming clock.
    // With a period of 1,000, last in at 5,000 and its own clock at 5,980, -980 becomes 20: its
    // own is 20 frames early.
    offBy -= self->period_ * std::round(offBy / self->period_);
    self->lastOut_ = at;
    // Goes on from the unrounded time, so fractions of a frame are not lost. In that example a
    // phase gain of 0.1 puts the next clock at 6,982 instead of 6,980.
    self->next_ = was + self->period_ + self->phaseGain_ * offBy;
  }
  return 0;
}

}  // namespace zorven::test
