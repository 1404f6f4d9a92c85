// The loopback driver: devices declared by tests, fed from a thread of the driver's own.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "winmm/Drivers.h"
#include "winmm/LoopbackDriver.h"
#include "winmm/detail/MidiDriver.h"

namespace winmm {

// Simulates MIDI devices in memory for tests, with one mutex guarding the state and one condition
// variable announcing changes to it. Opening a device hands the caller a connection and keeps a
// bare pointer to it, which the connection's destructor clears. Input bytes and long-message
// completions are handed over by a single thread running Loop, while output bytes are recorded on
// the sender's thread. Loop drops the lock around each call into a sink and marks the connection
// it is serving, so a closing connection can wait until that mark is gone. The public
// LoopbackDriver methods work on one shared instance of this state.
struct LoopbackDriver::Impl final : detail::MidiDriver {
  class Connection final : public detail::InputConnection {
   public:
    Connection(Impl& driver, UINT id, detail::InputSink& sink) : driver_(driver), id_(id), sink_(sink) {}
    // Blocks while the driver's thread is inside this connection's Deliver, so the sink must
    // outlive the connection. Destroying the connection from within its own Deliver would wait for
    // itself.
    ~Connection() override { driver_.Disconnect(this); }
    void Note(MidiCall call, const MIDIHDR* h) override { driver_.Record({call, id_, h}); }
    detail::InputSink& Sink() { return sink_; }
    UINT Id() const { return id_; }

   private:
    Impl& driver_;
    const UINT id_;
    detail::InputSink& sink_;
  };

  struct Device {
    std::string Name;
    MMRESULT FailWith = MMSYSERR_NOERROR;
    MMRESULT CapsFail = MMSYSERR_NOERROR;
    // Not owned: the caller of OpenInput holds the connection. Null means the device is free to be
    // opened.
    Connection* Open = nullptr;
  };

  class Output final : public detail::OutputConnection {
   public:
    Output(Impl& driver, UINT id) : driver_(driver), id_(id) {}
    ~Output() override { driver_.DisconnectOutput(this); }
    MMRESULT Send(const BYTE* data, std::size_t size) override { return driver_.Record(id_, data, size); }
    MMRESULT SendLong(MIDIHDR* h, detail::LongMessageSink& sink) override {
      // The refusal comes before Send, so a refused long message is neither recorded in Sent nor
      // queued for completion.
      if (const MMRESULT refused = driver_.LongAnswer(id_); refused != MMSYSERR_NOERROR) return refused;
      const MMRESULT r = Send(reinterpret_cast<const BYTE*>(h->lpData), h->dwBufferLength);
      // Only queued here: LongMessageDone comes later from the driver's thread, so the header and
      // its buffer must stay valid until then.
      if (r == MMSYSERR_NOERROR) driver_.QueueCompletion(this, h, sink);
      return r;
    }
    MMRESULT CanClose() override { return driver_.CloseAnswer(id_); }
    void Note(MidiCall call, const MIDIHDR* h, DWORD message) override { driver_.Record({call, id_, h, message}); }

   private:
    Impl& driver_;
    const UINT id_;
  };

  struct OutDevice {
    std::string Name;
    MMRESULT FailWith = MMSYSERR_NOERROR;
    Output* Open = nullptr;
    std::vector<std::vector<BYTE>> Sent;
    // Closes still to be refused: a positive count runs down to 0, a negative one refuses for
    // good.
    int StillPlaying = 0;
    MMRESULT LongFail = MMSYSERR_NOERROR;
  };

  struct Completion {
    Output* From;
    MIDIHDR* Header;
    detail::LongMessageSink* Sink;
  };

  // Started in the body, when all members are initialised, because Loop takes lock_ at once. Loop
  // has no exit and the thread is not joined.
  Impl() { thread_ = std::thread([this] { Loop(); }); }

  const char* Name() const override { return "loopback"; }

  std::vector<detail::CensusEntry> InputCensus() override {
    std::lock_guard lock(lock_);
    std::vector<detail::CensusEntry> census;
    for (const Device& d : inputs_) census.push_back({d.Name, d.CapsFail});
    return census;
  }

  MMRESULT OpenInput(UINT index, detail::InputSink& sink, std::unique_ptr<detail::InputConnection>& out) override {
    std::lock_guard lock(lock_);
    if (index >= inputs_.size()) return MMSYSERR_BADDEVICEID;
    Device& d = inputs_[index];
    // A planned failure wins over MMSYSERR_ALLOCATED, so it is answered even while the device is
    // open.
    if (d.FailWith != MMSYSERR_NOERROR) return d.FailWith;
    if (d.Open != nullptr) return MMSYSERR_ALLOCATED;
    auto c = std::make_unique<Connection>(*this, index, sink);
    d.Open = c.get();
    out = std::move(c);
    return MMSYSERR_NOERROR;
  }

  std::vector<detail::CensusEntry> OutputCensus() override {
    std::lock_guard lock(lock_);
    std::vector<detail::CensusEntry> census;
    for (const OutDevice& d : outputs_) census.push_back({d.Name});
    return census;
  }

  MMRESULT OpenOutput(UINT index, std::unique_ptr<detail::OutputConnection>& out) override {
    std::lock_guard lock(lock_);
    if (index >= outputs_.size()) return MMSYSERR_BADDEVICEID;
    OutDevice& d = outputs_[index];
    if (d.FailWith != MMSYSERR_NOERROR) return d.FailWith;
    if (d.Open != nullptr) return MMSYSERR_ALLOCATED;
    auto c = std::make_unique<Output>(*this, index);
    d.Open = c.get();
    out = std::move(c);
    return MMSYSERR_NOERROR;
  }

  MMRESULT Record(UINT id, const BYTE* data, std::size_t size) {
    std::lock_guard lock(lock_);
    // An id without a device, as after a Reset, drops the bytes but still reports success.
    if (id < outputs_.size()) outputs_[id].Sent.emplace_back(data, data + size);
    return MMSYSERR_NOERROR;
  }

  void QueueCompletion(Output* from, MIDIHDR* h, detail::LongMessageSink& sink) {
    std::lock_guard lock(lock_);
    completions_.push_back({from, h, &sink});
    changed_.notify_all();
  }

  MMRESULT LongAnswer(UINT id) {
    std::lock_guard lock(lock_);
    return id < outputs_.size() ? outputs_[id].LongFail : MMSYSERR_NOERROR;
  }

  MMRESULT CloseAnswer(UINT id) {
    std::lock_guard lock(lock_);
    if (id >= outputs_.size() || outputs_[id].StillPlaying == 0) return MMSYSERR_NOERROR;
    // With StillPlaying at 2, two calls answer MIDIERR_STILLPLAYING and leave 1, then 0; the third
    // answers MMSYSERR_NOERROR. A value of -1 is not decremented, so it keeps refusing.
    if (outputs_[id].StillPlaying > 0) --outputs_[id].StillPlaying;
    return MIDIERR_STILLPLAYING;
  }

  // As an output goes, its completions still waiting go with it.
  void DisconnectOutput(Output* c) {
    std::unique_lock lock(lock_);
    for (OutDevice& d : outputs_) {
      if (d.Open == c) d.Open = nullptr;
    }
    // Headers dropped here get no LongMessageDone. Only a completion already taken off the queue
    // can still be running, and the wait below lasts until it has returned.
    std::erase_if(completions_, [&](const Completion& x) { return x.From == c; });
    changed_.wait(lock, [&] { return completing_ != c; });
  }

  // Delivers the queued completions even under a hold, and returns once the queue is empty and the
  // last callback has ended. Calling it from LongMessageDone would wait for itself, since
  // completing_ is still set there.
  void CompleteLongMessages() {
    std::unique_lock lock(lock_);
    completeNow_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return completions_.empty() && completing_ == nullptr; });
    completeNow_ = false;
  }

  // Called as a connection goes: once the driver's thread is no longer delivering to it, it
  // never will again.
  void Disconnect(Connection* c) {
    std::unique_lock lock(lock_);
    // A Reset may have removed the device, and a new one may have taken the same id, so the slot
    // is cleared only if it still points to this connection.
    if (c->Id() < inputs_.size() && inputs_[c->Id()].Open == c) inputs_[c->Id()].Open = nullptr;
    changed_.wait(lock, [&] { return delivering_ != c; });
  }

  void Record(const Call& call) {
    // The hook is copied under the lock and run without it, so it can call back into the driver,
    // for instance to read Calls, without locking lock_ twice.
    std::function<void(const Call&)> hook;
    {
      std::lock_guard lock(lock_);
      calls_.push_back(call);
      hook = hook_;
    }
    if (hook) hook(call);
  }

  void Reset() {
    // Must come before the lock is taken: StopFlood locks lock_ itself and waits for the delivery
    // in progress.
    StopFlood();
    std::lock_guard lock(lock_);
    inputs_.clear();
    outputs_.clear();
    completions_.clear();
    holdLong_ = false;
    calls_.clear();
    // Recording a call must not allocate on a delivery thread that tests count allocations on.
    calls_.reserve(1 << 16);
    hook_ = nullptr;
  }

  // Blocks until the driver's thread has delivered the bytes, so the caller's buffer is borrowed,
  // not copied. If the device is unknown or not open, the request still completes and the bytes
  // are dropped. Calling this from inside a Deliver would hang, as the same thread has to serve
  // it.
  void Send(UINT id, const BYTE* data, std::size_t size) {
    std::unique_lock lock(lock_);
    // One request at a time; a second sender waits for the first.
    changed_.wait(lock, [&] { return requested_ == served_; });
    sendId_ = id;
    sendData_ = data;
    sendSize_ = size;
    const unsigned long long ticket = ++requested_;
    changed_.notify_all();
    // With both counters at 4, the ticket is 5 and the wait ends when served_ reaches 5. The test
    // is >= because another sender's request may take served_ to 6 before this thread wakes.
    changed_.wait(lock, [&] { return served_ >= ticket; });
  }

  void StartFlood(UINT id, std::vector<BYTE> pattern) {
    // Once this returns, the driver's thread no longer reads pattern_, which it does without the
    // lock during a flood delivery.
    StopFlood();
    std::lock_guard lock(lock_);
    floodId_ = id;
    pattern_ = std::move(pattern);
    floods_ = 0;
    flooding_ = true;
    changed_.notify_all();
  }

  // Returns the number of deliveries completed since the last StartFlood, counting the one it may
  // have waited for. A repeated call returns the same number.
  long long StopFlood() {
    std::unique_lock lock(lock_);
    flooding_ = false;
    changed_.wait(lock, [&] { return !floodRunning_; });
    return floods_;
  }

  // Call with lock_ held. A hold keeps completions queued unless CompleteLongMessages overrides
  // it.
  bool CompletionsDue() const { return !completions_.empty() && (!holdLong_ || completeNow_); }

  void Loop() {
    std::unique_lock lock(lock_);
    for (;;) {
      changed_.wait(lock, [&] { return requested_ != served_ || flooding_ || CompletionsDue(); });
      // Completions go first, then a Send request, then the flood. Each branch starts the loop
      // over, so a Send gets its turn between two flood deliveries.
      if (CompletionsDue()) {
        // Copied out and removed before unlocking, since other threads may change the queue during
        // the callback. Completions run in the order they were queued.
        const Completion c = completions_.front();
        completions_.erase(completions_.begin());
        completing_ = c.From;
        lock.unlock();
        c.Sink->LongMessageDone(c.Header);
        lock.lock();
        completing_ = nullptr;
        changed_.notify_all();
        continue;
      }
      if (requested_ != served_) {
        Connection* c = sendId_ < inputs_.size() ? inputs_[sendId_].Open : nullptr;
        // Set before the lock is released: a Disconnect that gets the lock next sees the mark and
        // waits, so c stays alive through Deliver.
        delivering_ = c;
        lock.unlock();
        if (c != nullptr) c->Sink().Deliver(sendData_, sendSize_);
        lock.lock();
        delivering_ = nullptr;
        // Only one request is outstanding at a time, so this marks exactly the one just delivered.
        served_ = requested_;
        changed_.notify_all();
        continue;
      }
      Connection* c = floodId_ < inputs_.size() ? inputs_[floodId_].Open : nullptr;
      // OpenInput does not signal changed_, hence the polling. The timed wait also releases lock_,
      // which the wait at the top would not do while flooding_ is true, so another thread can open
      // the device.
      if (c == nullptr) {
        // Nobody listens yet: look again shortly rather than spin.
        changed_.wait_for(lock, std::chrono::milliseconds(1));
        continue;
      }
      delivering_ = c;
      floodRunning_ = true;
      lock.unlock();
      c->Sink().Deliver(pattern_.data(), pattern_.size());
      lock.lock();
      delivering_ = nullptr;
      floodRunning_ = false;
      ++floods_;
      changed_.notify_all();
    }
  }

  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::vector<Device> inputs_;
  std::vector<OutDevice> outputs_;
  std::vector<Completion> completions_;
  Output* completing_ = nullptr;
  bool holdLong_ = false;
  bool completeNow_ = false;
  std::vector<Call> calls_;
  std::function<void(const Call&)> hook_;
  Connection* delivering_ = nullptr;
  // The request of Send.
  UINT sendId_ = 0;
  const BYTE* sendData_ = nullptr;
  std::size_t sendSize_ = 0;
  // Requests made and requests finished; they are equal when no Send is pending.
  unsigned long long requested_ = 0;
  unsigned long long served_ = 0;
  // The flood; pattern_ changes only while no flood runs.
  bool flooding_ = false;
  bool floodRunning_ = false;
  UINT floodId_ = 0;
  std::vector<BYTE> pattern_;
  long long floods_ = 0;
  std::thread thread_;
};

namespace {
LoopbackDriver::Impl& TheLoopback() {
  // Never destroyed: its thread serves every LoopbackDriver of the process.
  static auto* impl = new LoopbackDriver::Impl;
  return *impl;
}
}  // namespace

namespace detail {
MidiDriver& LoopbackMidiDriver() { return TheLoopback(); }
}  // namespace detail

// All instances share one state, so creating one wipes the devices, calls and hook left by an
// earlier one.
LoopbackDriver::LoopbackDriver() {
  TheLoopback().Reset();
  SelectMidiDriver("loopback");
}

LoopbackDriver::~LoopbackDriver() {
  TheLoopback().Reset();
  SelectMidiDriver("system");
}

UINT LoopbackDriver::AddInput(const std::string& Name) {
  Impl& d = TheLoopback();
  std::lock_guard lock(d.lock_);
  d.inputs_.push_back({Name});
  // Ids count from 0 in the order of declaration, starting again after a Reset.
  return static_cast<UINT>(d.inputs_.size() - 1);
}

void LoopbackDriver::FailInputOpen(UINT Id, MMRESULT Code) {
  Impl& d = TheLoopback();
  std::lock_guard lock(d.lock_);
  if (Id < d.inputs_.size()) d.inputs_[Id].FailWith = Code;
}

void LoopbackDriver::FailCapsQuery(UINT Id, MMRESULT Code) {
  Impl& d = TheLoopback();
  std::lock_guard lock(d.lock_);
  if (Id < d.inputs_.size()) d.inputs_[Id].CapsFail = Code;
}

bool LoopbackDriver::InputOpen(UINT Id) const {
  Impl& d = TheLoopback();
  std::lock_guard lock(d.lock_);
  return Id < d.inputs_.size() && d.inputs_[Id].Open != nullptr;
}

void LoopbackDriver::Send(UINT Id, const BYTE* Data, std::size_t Size) { TheLoopback().Send(Id, Data, Size); }

void LoopbackDriver::Send(UINT Id, std::initializer_list<BYTE> Bytes) {
  // The list's bytes live until the call ends, which is long enough because Send blocks until
  // delivery.
  TheLoopback().Send(Id, Bytes.begin(), Bytes.size());
}

void LoopbackDriver::StartFlood(UINT Id, std::vector<BYTE> Pattern) { TheLoopback().StartFlood(Id, std::move(Pattern)); }

long long LoopbackDriver::StopFlood() { return TheLoopback().StopFlood(); }

UINT LoopbackDriver::AddOutput(const std::string& Name) {
  Impl& d = TheLoopback();
  std::lock_guard lock(d.lock_);
  Impl::OutDevice device;
  device.Name = Name;
  d.outputs_.push_back(std::move(device));
  return static_cast<UINT>(d.outputs_.size() - 1);
}

void LoopbackDriver::FailOutputOpen(UINT Id, MMRESULT Code) {
  Impl& d = TheLoopback();
  std::lock_guard lock(d.lock_);
  if (Id < d.outputs_.size()) d.outputs_[Id].FailWith = Code;
}

bool LoopbackDriver::OutputOpen(UINT Id) const {
  Impl& d = TheLoopback();
  std::lock_guard lock(d.lock_);
  return Id < d.outputs_.size() && d.outputs_[Id].Open != nullptr;
}

std::vector<std::vector<BYTE>> LoopbackDriver::Sent(UINT Id) const {
  Impl& d = TheLoopback();
  std::lock_guard lock(d.lock_);
  return Id < d.outputs_.size() ? d.outputs_[Id].Sent : std::vector<std::vector<BYTE>>{};
}

void LoopbackDriver::FailLongMessages(UINT Id, MMRESULT Code) {
  Impl& d = TheLoopback();
  std::lock_guard lock(d.lock_);
  if (Id < d.outputs_.size()) d.outputs_[Id].LongFail = Code;
}

void LoopbackDriver::HoldLongMessages(bool Hold) {
  Impl& d = TheLoopback();
  std::lock_guard lock(d.lock_);
  d.holdLong_ = Hold;
  // Wakes the driver's thread so that lifting the hold releases the completions already queued.
  d.changed_.notify_all();
}

void LoopbackDriver::CompleteLongMessages() { TheLoopback().CompleteLongMessages(); }

void LoopbackDriver::AnswerStillPlaying(UINT Id, int Times) {
  Impl& d = TheLoopback();
  std::lock_guard lock(d.lock_);
  if (Id < d.outputs_.size()) d.outputs_[Id].StillPlaying = Times;
}

std::vector<LoopbackDriver::Call> LoopbackDriver::Calls() const {
  Impl& d = TheLoopback();
  std::lock_guard lock(d.lock_);
  return d.calls_;
}

void LoopbackDriver::ClearCalls() {
  Impl& d = TheLoopback();
  std::lock_guard lock(d.lock_);
  // Clearing a vector keeps its capacity, so the room for 65,536 calls reserved by Reset remains.
  d.calls_.clear();
}

void LoopbackDriver::OnCall(std::function<void(const Call&)> Hook) {
  Impl& d = TheLoopback();
  std::lock_guard lock(d.lock_);
  // An empty function removes the hook. A call that has already copied the earlier hook may still
  // run it after this returns.
  d.hook_ = std::move(Hook);
}

}  // namespace winmm
