// JACK, through libjack. One client per open port, named "ZORVEN" (JACK numbers further ones
// "ZORVEN-01", ...), so that closing one port never disturbs another; the clients come from
// JackClients.h, which keeps them on jackd instead of closing them (see there why).
//
// Input: the process callback reads the port's events, stamps each with the time of its own
// frame (the cycle's first frame from jack_get_cycle_times plus the event's offset, mapped onto
// CLOCK_MONOTONIC by a FrameClock: see there why not by jackd's own filter, and why it hears
// of the xruns the server reports) and pushes it into a fixed ring. A delivery thread of
// normal priority drains the ring and calls the sink. On the process thread: no allocation,
// no lock, no call that can block; its one system call is the wake-up of the delivery thread
// (sem_post), once per cycle that carried events.
// Output: messages go through a ring to the process callback and out in the next cycle.
// Lifecycle: a client is deactivated before its port is unregistered and it is given back. A
// server that goes away ends the connection: the port reports that it is no longer alive, and
// its close does not wait for it.

#include <jack/jack.h>
#include <jack/midiport.h>
#include <pthread.h>
#include <semaphore.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "midi/detail/Driver.h"
#include "midi/detail/FrameClock.h"
#include "midi/detail/JackClients.h"
#include "midi/detail/PortMatch.h"
#include "midi/detail/Ring.h"
#include "midi/detail/SharedBuffer.h"

namespace midi::detail {
namespace {

// An input's ring, in entries of 16 bytes: 16,383 short messages, 34 cycles of a dense stream
// at 480 events per cycle, far more than a slow delivery thread leaves waiting (256 KB).
constexpr std::size_t kInputRingEntries = 16384;

// The name under which this client knows the port P (see PortMatch.h: seen here, with two
// jack_midi_clock clients on PipeWire, our client knew the port the census had as
// "jack_midi_clock-34:mclk_out" as "jack_midi_clock:mclk_out", after PipeWire had shut the first
// one down: by name it would have listened to the wrong clock). Empty while this client knows
// no such port.
std::string NameHere(jack_client_t* client, const Port& p) {
  std::vector<KnownPort> known;
  if (const char** names = jack_get_ports(client, nullptr, JACK_DEFAULT_MIDI_TYPE, 0)) {
    for (const char** n = names; *n != nullptr; ++n) {
      const jack_port_t* port = jack_port_by_name(client, *n);
      known.push_back({*n, port != nullptr ? jack_port_uuid(port) : 0});
    }
    jack_free(names);
  }
  return MatchPort(known, p.Name, p.Uuid);
}

// Connects port P, found as this client knows it, to ours (an input's) or ours to P (an
// output's), looking for P every 2 ms for half a second: a client that has just opened
// may not know every port of the graph yet (PipeWire's JACK library learns them after the open,
// and on a loaded machine that takes a few ms). A port it does not know by then counts as gone.
Result Connect(jack_client_t* client, const Port& p, const std::string& ours, bool intoOurs) {
  constexpr int tries = 250;
  for (int attempt = 0;; ++attempt) {
    const std::string theirs = NameHere(client, p);
    if (!theirs.empty()) {
      const std::string& from = intoOurs ? theirs : ours;
      const std::string& to = intoOurs ? ours : theirs;
      return jack_connect(client, from.c_str(), to.c_str()) == 0 ? Result::Ok : Result::Failed;
    }
    if (attempt + 1 >= tries) return Result::NoSuchPort;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// What JACK's clock reads against CLOCK_MONOTONIC, in ns. libjack's clock is CLOCK_MONOTONIC in
// microseconds (jackd2 and PipeWire alike); should a server use another source, the offset
// measured here maps its times onto ours.
std::int64_t JackClockOffsetNs() {
  std::int64_t best = 0, spread = -1;
  for (int i = 0; i < 5; ++i) {
    const std::int64_t before = NowNs();
    const std::int64_t jack = static_cast<std::int64_t>(jack_get_time()) * 1000;
    const std::int64_t after = NowNs();
    if (spread < 0 || after - before < spread) {
      spread = after - before;
      best = (before + after) / 2 - jack;
    }
  }
  // Within what the microsecond reading and the sampling leave uncertain, the clocks are one.
  return best > -50'000 && best < 50'000 ? 0 : best;
}

// Which time a cycle's first frame is given, as the FrameClock's point. PipeWire's JACK library
// takes each cycle's time from its driver's own clock: measured here, its cycle times lie on a
// line through its frames within 0.5 us, while our process callback there wakes up to 15 ms
// late. jackd's cycle times come from a loop that follows its driver's wake-ups (see
// FrameClock), and our own wake-up is the better point there.
bool ServerTimesAreExact() { return PipeWiresLibrary(); }

class JackInput final : public Input, ServerGoneListener {
 public:
  JackInput(InputSink& sink) : sink_(sink), ring_(kInputRingEntries) { sem_init(&wake_, 0, 0); }

  ~JackInput() override {
    if (lent_ != nullptr) {
      const bool alive = alive_.load();
      // A server in real time ends the process thread at jack_deactivate with an asynchronous
      // cancel, which inside our callback would unwind through its frames (a destructor there
      // cannot be left so: the process aborts). So the callback is shut first and waited out
      // (it is microseconds long; 100 ms at most, for a callback held up on a loaded machine).
      running_.store(false);
      for (int i = 0; i < 1000 && inside_.load(); ++i) std::this_thread::sleep_for(std::chrono::microseconds(100));
      if (alive) jack_deactivate(client_);  // no process callback runs after this
      quit_ = true;
      sem_post(&wake_);
      if (delivery_.joinable()) delivery_.join();
      if (alive && port_ != nullptr) jack_port_unregister(client_, port_);
      ReturnClient(lent_, alive && activated_);
    }
    sem_destroy(&wake_);
  }

  Result Open(const Port& p, std::string_view ours) {
    lent_ = BorrowClient(*this);
    if (lent_ == nullptr) return Result::Unavailable;
    client_ = lent_->Client;
    port_ = jack_port_register(client_, std::string(ours).c_str(), JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    if (port_ == nullptr) return Result::Failed;
    // The reassembly buffer holds the longest message the ring does.
    message_.resize(ring_.Capacity());
    rate_ = jack_get_sample_rate(client_);
    serverTimes_ = ServerTimesAreExact();
    clock_.PointsAreExact(serverTimes_);
    // jackd tells every client of each xrun (JackClients.h counts them for the client): the
    // clock hears of each new one, from the count as it stands now on.
    clock_.XrunsAreReported(true);
    clock_.XrunsReported(lent_->Xruns.load());
    offsetNs_ = JackClockOffsetNs();
    jack_set_process_callback(client_, &JackInput::Process, this);
    delivery_ = std::thread([this] { Deliver(); });
    running_ = true;
    if (jack_activate(client_) != 0) return Result::Failed;
    activated_ = true;
    name_ = jack_port_name(port_);
    return p.Own ? Result::Ok : Connect(client_, p, name_, true);
  }

  std::uint64_t Dropped() const override { return dropped_.load(std::memory_order_relaxed); }
  bool Alive() const override { return alive_.load(); }
  double RateErrorPpm() const override { return rateErrorPpm_.load(std::memory_order_relaxed); }
  std::uint64_t TimeBaseRestarts() const override { return restarts_.load(std::memory_order_relaxed); }
  double FrameNs() const override { return rate_ > 0 ? 1e9 / static_cast<double>(rate_) : 0; }
  std::string Name() const override { return name_; }
  std::optional<std::vector<std::string>> Peers() const override {
    std::vector<std::string> peers;
    if (!alive_.load() || port_ == nullptr) return peers;
    if (const char** names = jack_port_get_all_connections(client_, port_); names != nullptr) {
      for (const char** n = names; *n != nullptr; ++n) peers.emplace_back(*n);
      jack_free(names);
    }
    return peers;
  }

 private:
  // JACK's process thread: no allocation, no lock, no blocking call.
  static int Process(jack_nframes_t frames, void* arg) {
    auto* self = static_cast<JackInput*>(arg);
    // Sequentially consistent with the close's store and load: either the close sees us inside
    // and waits, or we see it and leave at once.
    self->inside_.store(true);
    if (!self->running_.load()) {
      self->inside_.store(false);
      return 0;
    }
    Work(self, frames);
    self->inside_.store(false);
    return 0;
  }

  // The callback's work, between its marks.
  static void Work(JackInput* self, jack_nframes_t frames) {
    // Every cycle, with events or without, is a point for the frames' times.
    jack_nframes_t first = 0;
    jack_time_t cycleUs = 0, nextUs = 0;
    float periodUs = 0;
    std::int64_t point = NowNs();
    if (jack_get_cycle_times(self->client_, &first, &cycleUs, &nextUs, &periodUs) != 0) {
      first = jack_last_frame_time(self->client_);
    } else if (self->serverTimes_) {
      point = static_cast<std::int64_t>(cycleUs) * 1000 + self->offsetNs_;
    }
    self->clock_.XrunsReported(self->lent_->Xruns.load(std::memory_order_relaxed));
    self->clock_.Cycle(first, point, static_cast<double>(self->rate_));
    self->rateErrorPpm_.store(self->clock_.RateErrorPpm(), std::memory_order_relaxed);
    self->restarts_.store(self->clock_.Restarts(), std::memory_order_relaxed);
    void* buffer = jack_port_get_buffer(self->port_, frames);
    const SharedBuffer shared(buffer);
    const jack_nframes_t count = jack_midi_get_event_count(buffer);
    bool pushed = false;
    // Times never run backwards, even when the line starts again.
    const auto give = [self, &pushed](std::int64_t at, std::uint32_t frame, const std::uint8_t* data, std::size_t size) {
      at = std::max(at, self->lastNs_);
      self->lastNs_ = at;
      if (self->ring_.Push(at, data, size, frame)) {
        pushed = true;
      } else {
        self->dropped_.fetch_add(1, std::memory_order_relaxed);
      }
    };
    // While the clock cannot tell yet whether the server lost time, the cycle's short messages
    // wait (a few cycles at most), so that a loss the next cycles show is in their times too.
    const bool hold = self->clock_.Holding();
    if (!hold && !self->held_.Empty()) self->held_.Release(self->clock_, give);
    for (jack_nframes_t i = 0; i < count; ++i) {
      jack_midi_event_t e;
      if (jack_midi_event_get(&e, buffer, i) != 0 || e.size == 0) continue;
      const std::uint32_t frame = first + e.time;  // the event's own frame
      if (hold && self->held_.Hold(self->clock_, frame, e.buffer, e.size)) continue;
      if (!self->held_.Empty()) self->held_.Release(self->clock_, give);  // in their order
      give(self->clock_.TimeOf(frame), frame, e.buffer, e.size);
    }
    if (pushed) sem_post(&self->wake_);
  }

  // Any libjack thread, as a signal handler would run: a flag and a wake-up only.
  void ServerGone() override {
    alive_ = false;
    sem_post(&wake_);
  }

  // The delivery thread: drains the ring whenever the process callback says it holds events.
  void Deliver() {
    bool ended = false;
    for (;;) {
      while (sem_wait(&wake_) != 0 && errno == EINTR) {
      }
      std::int64_t at = 0;
      std::uint32_t frame = 0;
      for (std::size_t size; (size = ring_.Peek(at, &frame)) != 0;) {
        ring_.Pop(message_.data());
        sink_.ReceiveFramed(at, frame, message_.data(), size);
      }
      if (!alive_.load() && !ended) {
        ended = true;
        sink_.Ended();
      }
      if (quit_.load()) return;
    }
  }

  InputSink& sink_;
  MessageRing ring_;
  std::vector<std::uint8_t> message_;  // the delivery thread's: one message, reassembled
  Lent* lent_ = nullptr;
  jack_client_t* client_ = nullptr;  // lent_'s
  bool activated_ = false;
  jack_port_t* port_ = nullptr;
  std::string name_;
  jack_nframes_t rate_ = 48000;
  bool serverTimes_ = false;  // the server's cycle times are the points (PipeWire), not our wake-ups
  std::int64_t offsetNs_ = 0;  // JACK's clock against ours
  FrameClock clock_;          // the process thread's
  HeldEvents<512> held_;      // the same: messages waiting while clock_ holds
  std::atomic<double> rateErrorPpm_{0};    // clock_'s, as the process thread last saw it
  std::atomic<std::uint64_t> restarts_{0};  // the same
  std::int64_t lastNs_ = 0;   // the process thread's: the latest time given
  sem_t wake_;
  std::thread delivery_;
  std::atomic<bool> running_{false};
  std::atomic<bool> inside_{false};  // the process callback is at work
  std::atomic<bool> quit_{false};
  std::atomic<bool> alive_{true};
  std::atomic<std::uint64_t> dropped_{0};
};

// Room always left free in an output's port buffer. PipeWire's JACK library (0.3.65) accepts an
// event of the full size it reports free and then overruns its own buffer with it (seen here: a
// 32,736-byte event in an empty buffer crashes it, 32,735 bytes arrive whole).
constexpr std::size_t kPortBufferMargin = 64;

class JackOutput final : public Output, ServerGoneListener {
 public:
  JackOutput() = default;

  ~JackOutput() override {
    if (lent_ == nullptr) return;
    const bool alive = alive_.load();
    if (alive) {
      // What was sent is still in the ring: it goes out in the next cycle or two.
      for (int i = 0; i < 200 && !ring_->Empty() && alive_.load(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      jack_deactivate(client_);
      if (port_ != nullptr) jack_port_unregister(client_, port_);
    }
    ReturnClient(lent_, alive && activated_);
  }

  Result Open(const Port& p, std::string_view ours) {
    lent_ = p.Own && !p.Name.empty() ? BorrowClient(*this, p.Name) : BorrowClient(*this);
    if (lent_ == nullptr) return Result::Unavailable;
    client_ = lent_->Client;
    port_ = jack_port_register(client_, std::string(ours).c_str(), JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    if (port_ == nullptr) return Result::Failed;
    // Room for two of the longest messages a port buffer can carry.
    const std::size_t buffer = std::max<std::size_t>(jack_port_type_get_buffer_size(client_, JACK_DEFAULT_MIDI_TYPE), 4096);
    ring_ = std::make_unique<MessageRing>(2 * buffer / MessageRing::kBytesPerEntry + 64);
    rate_ = jack_get_sample_rate(client_);
    jack_set_process_callback(client_, &JackOutput::Process, this);
    jack_set_thread_init_callback(client_, &JackOutput::NameThread, nullptr);
    if (jack_activate(client_) != 0) return Result::Failed;
    activated_ = true;
    // The first cycle measures the longest event an empty port buffer takes; until then no
    // message can be judged, so the open waits for it (one period, a few ms).
    for (int i = 0; i < 2000 && maxMessage_.load() == 0 && alive_.load(); ++i) {
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    if (maxMessage_.load() == 0) return Result::Failed;
    name_ = jack_port_name(port_);
    return p.Own ? Result::Ok : Connect(client_, p, name_, false);
  }

  // The caller's thread. A message waits for room in the ring for at most a second: past
  // that, the server is not taking what it is given, and the sender learns so.
  Result Send(const std::uint8_t* data, std::size_t size) override {
    if (!alive_.load()) return Result::Unavailable;
    if (size > MaxMessage()) return Result::TooLong;
    std::lock_guard lock(sending_);
    for (int i = 0; !ring_->Push(kAtOnce, data, size); ++i) {
      if (i >= 1000 || !alive_.load()) return Result::NotReady;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return Result::Ok;
  }

  // The caller's thread; never waits.
  Result SendAt(std::int64_t at, const std::uint8_t* data, std::size_t size) override {
    if (!alive_.load()) return Result::Unavailable;
    if (size > MaxMessage()) return Result::TooLong;
    std::lock_guard lock(sending_);
    return ring_->Push(std::max<std::int64_t>(at, 0), data, size) ? Result::Ok : Result::NotReady;
  }

  // Any thread: the frame the server is at (jack_frame_time, 32 bits), placed on our line by
  // the last cycle's start.
  OutputClock Clock() const override {
    if (!alive_.load()) return {};
    const std::int64_t start = cycleStart_.load(std::memory_order_acquire);
    const auto now = static_cast<std::uint32_t>(jack_frame_time(client_));
    return {rate_, start + static_cast<std::int32_t>(now - static_cast<std::uint32_t>(start))};
  }

  std::uint64_t Late() const override { return late_.load(std::memory_order_relaxed); }

  std::size_t TakeLate(LateMessage* out, std::size_t room) override {
    std::size_t n = 0;
    const std::size_t head = lateHead_.load(std::memory_order_acquire);
    std::size_t tail = lateTail_.load(std::memory_order_relaxed);
    for (; tail != head && n < room; ++tail) out[n++] = lateKept_[tail % kLateKept];
    lateTail_.store(tail, std::memory_order_release);
    return n;
  }

  Result ConnectTo(const Port& p) override {
    if (!alive_.load()) return Result::Unavailable;
    return Connect(client_, p, name_, false);
  }

  std::size_t MaxMessage() const override { return maxMessage_.load(std::memory_order_relaxed); }
  std::string Name() const override { return name_; }

 private:
  // Each thread libjack makes for the client (its process thread among them), once as it
  // starts: named, so that a measurement of the process thread's cost finds it among the
  // process's threads (it is the one of them woken every cycle).
  static void NameThread(void*) { pthread_setname_np(pthread_self(), "ZORVEN out"); }

  // An untimed message's time in the ring: at once, after what the cycle already holds.
  static constexpr std::int64_t kAtOnce = -1;

  // JACK's process thread: moves whole messages from the ring into the port's buffer, each
  // timed one at its frame when this cycle holds it, as many as fit; the rest waits for the
  // next cycle. No allocation, lock or system call.
  static int Process(jack_nframes_t frames, void* arg) {
    auto* self = static_cast<JackOutput*>(arg);
    void* buffer = jack_port_get_buffer(self->port_, frames);
    const SharedBuffer shared(buffer);
    jack_midi_clear_buffer(buffer);
    if (self->maxMessage_.load(std::memory_order_relaxed) == 0) {
      const std::size_t empty = jack_midi_max_event_size(buffer);
      self->maxMessage_.store(empty > 2 * kPortBufferMargin ? empty - kPortBufferMargin : 1, std::memory_order_release);
    }
    // The cycle's first frame, counted on in 64 bits across the 32-bit frame time's wrap
    // (every 24.9 h at 48 kHz).
    const jack_nframes_t first32 = jack_last_frame_time(self->client_);
    std::int64_t start = self->cycleStart_.load(std::memory_order_relaxed);
    start = start < 0 ? first32 : start + static_cast<std::uint32_t>(first32 - static_cast<std::uint32_t>(start));
    self->cycleStart_.store(start, std::memory_order_release);
    jack_nframes_t last = 0;  // events go into the buffer in the order of their frames
    std::int64_t at = 0;
    for (std::size_t size; (size = self->ring_->Peek(at)) != 0;) {
      jack_nframes_t frame = last;
      bool late = false;
      if (at != kAtOnce) {
        if (at >= start + frames) break;  // a later cycle's
        late = at < start;
        if (!late) frame = std::max(last, static_cast<jack_nframes_t>(at - start));
      }
      if (size + kPortBufferMargin > jack_midi_max_event_size(buffer)) break;
      jack_midi_data_t* room = jack_midi_event_reserve(buffer, frame, size);
      if (room == nullptr) break;
      self->ring_->Pop(room);
      last = frame;
      if (late) {
        self->late_.fetch_add(1, std::memory_order_relaxed);
        // Kept for the caller to learn where it went, while there is room (a caller that does
        // not ask has them counted only).
        const std::size_t head = self->lateHead_.load(std::memory_order_relaxed);
        if (head - self->lateTail_.load(std::memory_order_acquire) < kLateKept) {
          self->lateKept_[head % kLateKept] = {at, start + frame};
          self->lateHead_.store(head + 1, std::memory_order_release);
        }
      }
    }
    return 0;
  }

  // Any libjack thread.
  void ServerGone() override { alive_ = false; }

  Lent* lent_ = nullptr;
  jack_client_t* client_ = nullptr;  // lent_'s
  bool activated_ = false;
  jack_port_t* port_ = nullptr;
  std::string name_;
  std::unique_ptr<MessageRing> ring_;
  std::mutex sending_;  // one sender at a time: the ring has one producer
  std::atomic<std::size_t> maxMessage_{0};
  std::atomic<bool> alive_{true};
  double rate_ = 0;  // frames a second
  std::atomic<std::int64_t> cycleStart_{-1};  // the last cycle's first frame; -1 before the first
  std::atomic<std::uint64_t> late_{0};
  static constexpr std::size_t kLateKept = 256;
  LateMessage lateKept_[kLateKept];  // a ring: the process thread writes at lateHead_, TakeLate reads at lateTail_
  std::atomic<std::size_t> lateHead_{0}, lateTail_{0};
};

class Jack final : public Driver {
 public:
  bool Up() override {
    bool up = false;
    census_.With([&](jack_client_t* c) { up = c != nullptr; });
    return up;
  }

  // The ports in the order the server gives them (the order they were registered in).
  std::vector<Port> Ports(bool readable) override {
    std::vector<Port> found;
    census_.With([&](jack_client_t* c) {
      if (c == nullptr) return;
      const char** names = jack_get_ports(c, nullptr, JACK_DEFAULT_MIDI_TYPE, readable ? JackPortIsOutput : JackPortIsInput);
      if (names == nullptr) return;
      for (const char** n = names; *n != nullptr; ++n) {
        if (**n == '\0' || OwnClientPort(*n)) continue;
        const jack_port_t* port = jack_port_by_name(c, *n);
        found.push_back({System::Jack, *n, false, 0, port != nullptr ? jack_port_uuid(port) : 0});
      }
      jack_free(names);
    });
    return found;
  }

  std::unique_ptr<Input> OpenInput(const Port& p, std::string_view ours, InputSink& sink, Result& why) override {
    auto in = std::make_unique<JackInput>(sink);
    why = in->Open(p, ours);
    if (why != Result::Ok) return nullptr;
    return in;
  }

  std::unique_ptr<Output> OpenOutput(const Port& p, std::string_view ours, Result& why) override {
    auto out = std::make_unique<JackOutput>();
    why = out->Open(p, ours);
    if (why != Result::Ok) return nullptr;
    return out;
  }

  bool Watch() override { return watch_.Up(); }

 private:
  CensusClient census_;
  WatchClient watch_;
};

}  // namespace

Driver& JackDriver() {
  static Jack* driver = new Jack;  // never destroyed: ports may close at exit
  return *driver;
}

}  // namespace midi::detail
