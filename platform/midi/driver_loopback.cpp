// The loopback system: devices declared by tests, fed from a thread of the driver's own.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "midi/Loopback.h"

#include "midi/detail/Driver.h"

namespace midi {

// Stands in for a MIDI system with devices that are entries in two vectors, an id being an index
// into one of them. One thread, running Loop, makes every call into a sink. It does so with lock_
// released, having first noted in delivering_ or completing_ whom it is calling. A closing
// connection or output waits on that note, so its sink is not called after its destructor returns.
// The other threads leave requests under lock_ and wait on changed_.
struct Loopback::Impl final : detail::Driver {
  class Connection final : public Input {
   public:
    Connection(Impl& driver, std::uint32_t id, InputSink& sink) : driver_(driver), id_(id), sink_(sink) {}
    ~Connection() override { driver_.Disconnect(this); }
    std::uint64_t Dropped() const override { return driver_.DroppedOf(id_); }
    double RateErrorPpm() const override { return driver_.TimeBaseOf(id_).first; }
    std::uint64_t TimeBaseRestarts() const override { return driver_.TimeBaseOf(id_).second; }
    std::string Name() const override { return driver_.NameOf(id_); }
    InputSink& Sink() { return sink_; }
    std::uint32_t Id() const { return id_; }

   private:
    Impl& driver_;
    const std::uint32_t id_;
    InputSink& sink_;
  };

  struct Device {
    std::string Name;
    Result FailWith = Result::Ok;
    // Not owned: the opener holds the connection. Set by OpenInput and cleared by Disconnect, so a
    // non-null value also means the device is taken.
    Connection* Open = nullptr;
    std::uint64_t Dropped = 0;
    double RateErrorPpm = 0;
    std::uint64_t Restarts = 0;
  };

  class Output final : public midi::Output {
   public:
    Output(Impl& driver, std::uint32_t id) : driver_(driver), id_(id) {}
    ~Output() override { driver_.DisconnectOutput(this); }
    Result Send(const std::uint8_t* data, std::size_t size) override { return driver_.Record(id_, data, size); }
    // Three steps, each taking lock_ by itself: a refusal set by the test comes first and leaves
    // nothing in Sent, then the bytes are recorded at once, and only the completion is left for
    // the driver's thread.
    Result SendLong(const std::uint8_t* data, std::size_t size, LongSink& done, void* tag) override {
      if (const Result refused = driver_.LongAnswer(id_); refused != Result::Ok) return refused;
      const Result r = Send(data, size);
      if (r == Result::Ok) driver_.QueueCompletion(this, tag, done);
      return r;
    }
    Result CanClose() override { return driver_.CloseAnswer(id_); }
    void Reset() override { driver_.DeviceReset(id_); }
    std::string Name() const override { return driver_.OutputNameOf(id_); }
    OutputClock Clock() const override { return driver_.ClockOf(id_); }
    Result SendAt(std::int64_t at, const std::uint8_t* data, std::size_t size) override { return driver_.RecordAt(id_, at, data, size); }
    std::uint64_t Late() const override { return driver_.LateOf(id_); }
    Result ConnectTo(const Port& p) override { return driver_.ConnectOutput(id_, p); }

   private:
    Impl& driver_;
    const std::uint32_t id_;
  };

  struct OutDevice {
    std::string Name;
    Result FailWith = Result::Ok;
    Output* Open = nullptr;
    std::vector<std::vector<std::uint8_t>> Sent;
    // How many more times CloseAnswer says Busy. A negative count is not used up and lasts until
    // DeviceReset or a new AnswerBusy.
    int Busy = 0;
    Result CloseFail = Result::Ok;
    Result LongFail = Result::Ok;
    OutputClock Clock;  // the test's: Rate 0 until it sets one
    // How many messages of SentAt may be due at or after Clock.Now before RecordAt refuses more.
    // At 0 it refuses all of them.
    std::size_t Room = 0;
    std::vector<Loopback::Timed> SentAt;
    std::uint64_t Late = 0;
    std::vector<std::string> ConnectedTo;
  };

  struct Completion {
    Output* From;
    void* Tag;
    LongSink* Sink;
  };

  // Started in the body rather than in the initializer list, since Loop reads the other members at
  // once and they must be built by then.
  Impl() { thread_ = std::thread([this] { Loop(); }); }

  bool Up() override { return true; }
  bool Watch() override { return true; }

  std::vector<Port> Ports(bool readable) override {
    std::lock_guard lock(lock_);
    std::vector<Port> ports;
    if (readable) {
      for (std::uint32_t i = 0; i < inputs_.size(); ++i) ports.push_back({System::Loopback, inputs_[i].Name, false, i});
    } else {
      for (std::uint32_t i = 0; i < outputs_.size(); ++i) ports.push_back({System::Loopback, outputs_[i].Name, false, i});
    }
    return ports;
  }

  std::unique_ptr<Input> OpenInput(const Port& p, std::string_view, InputSink& sink, Result& why) override {
    std::lock_guard lock(lock_);
    // The bounds check also turns away a port listed before a Reset whose index no longer exists.
    // Own ports cannot be made here.
    if (p.Own || p.Device >= inputs_.size()) {
      why = Result::NoSuchPort;
      return nullptr;
    }
    Device& d = inputs_[p.Device];
    // A failure set by the test wins over Busy. A device takes one connection at a time, and a
    // refused open leaves it as it was.
    why = d.FailWith != Result::Ok ? d.FailWith : d.Open != nullptr ? Result::Busy : Result::Ok;
    if (why != Result::Ok) return nullptr;
    auto c = std::make_unique<Connection>(*this, p.Device, sink);
    d.Open = c.get();
    return c;
  }

  std::unique_ptr<midi::Output> OpenOutput(const Port& p, std::string_view, Result& why) override {
    std::lock_guard lock(lock_);
    if (p.Own || p.Device >= outputs_.size()) {
      why = Result::NoSuchPort;
      return nullptr;
    }
    OutDevice& d = outputs_[p.Device];
    why = d.FailWith != Result::Ok ? d.FailWith : d.Open != nullptr ? Result::Busy : Result::Ok;
    if (why != Result::Ok) return nullptr;
    auto c = std::make_unique<Output>(*this, p.Device);
    d.Open = c.get();
    return c;
  }

  std::uint64_t DroppedOf(std::uint32_t id) {
    std::lock_guard lock(lock_);
    return id < inputs_.size() ? inputs_[id].Dropped : 0;
  }
  std::pair<double, std::uint64_t> TimeBaseOf(std::uint32_t id) {
    std::lock_guard lock(lock_);
    return id < inputs_.size() ? std::pair{inputs_[id].RateErrorPpm, inputs_[id].Restarts} : std::pair{0.0, std::uint64_t{0}};
  }
  std::string NameOf(std::uint32_t id) {
    std::lock_guard lock(lock_);
    return id < inputs_.size() ? inputs_[id].Name : std::string();
  }
  std::string OutputNameOf(std::uint32_t id) {
    std::lock_guard lock(lock_);
    return id < outputs_.size() ? outputs_[id].Name : std::string();
  }

  OutputClock ClockOf(std::uint32_t id) {
    std::lock_guard lock(lock_);
    return id < outputs_.size() ? outputs_[id].Clock : OutputClock{};
  }

  // As a transport's hand-over: a message due before the line's now is late; at most Room wait
  // for their time.
  Result RecordAt(std::uint32_t id, std::int64_t at, const std::uint8_t* data, std::size_t size) {
    std::lock_guard lock(lock_);
    if (id >= outputs_.size()) return Result::NoSuchPort;
    OutDevice& d = outputs_[id];
    if (d.Clock.Rate <= 0) return Result::Unavailable;
    // Entries stay in SentAt for the test to read, so those still waiting are counted afresh
    // against the present clock. With Now 1000, Room 2 and entries at 900, 1000 and 1200, two wait
    // and the next message gets NotReady. Once the test moves Now to 1100 only the one at 1200
    // waits, and a message is taken again.
    const auto waiting = std::count_if(d.SentAt.begin(), d.SentAt.end(), [&](const Loopback::Timed& t) { return t.At >= d.Clock.Now; });
    if (static_cast<std::size_t>(waiting) >= d.Room) return Result::NotReady;
    // Judged once, at the hand-over, and kept with the entry: moving the clock later does not
    // change it. A message due exactly at Now is not late.
    const bool late = at < d.Clock.Now;
    d.SentAt.push_back({at, std::vector<std::uint8_t>(data, data + size), late});
    d.Late += late;
    return Result::Ok;
  }

  std::uint64_t LateOf(std::uint32_t id) {
    std::lock_guard lock(lock_);
    return id < outputs_.size() ? outputs_[id].Late : 0;
  }

  Result ConnectOutput(std::uint32_t id, const Port& p) {
    std::lock_guard lock(lock_);
    if (id >= outputs_.size()) return Result::NoSuchPort;
    // Index and name must both fit, so a port remembered from before a Reset does not pass for a
    // new device at the same index. The connection is only noted down: what the output sends is
    // not passed to that input.
    if (p.On != System::Loopback || p.Device >= inputs_.size() || inputs_[p.Device].Name != p.Name) return Result::NoSuchPort;
    outputs_[id].ConnectedTo.push_back(p.Name);
    return Result::Ok;
  }

  Result Record(std::uint32_t id, const std::uint8_t* data, std::size_t size) {
    std::lock_guard lock(lock_);
    // An id that a Reset has removed records nothing, yet the sender still gets Ok.
    if (id < outputs_.size()) outputs_[id].Sent.emplace_back(data, data + size);
    return Result::Ok;
  }

  void QueueCompletion(Output* from, void* tag, LongSink& sink) {
    std::lock_guard lock(lock_);
    // Only the sink's address is kept, so the sink must live until LongDone has returned or the
    // output is destroyed.
    completions_.push_back({from, tag, &sink});
    changed_.notify_all();
  }

  Result LongAnswer(std::uint32_t id) {
    std::lock_guard lock(lock_);
    return id < outputs_.size() ? outputs_[id].LongFail : Result::Ok;
  }

  Result CloseAnswer(std::uint32_t id) {
    std::lock_guard lock(lock_);
    if (id >= outputs_.size()) return Result::Ok;
    // A set failure is answered before Busy is looked at and uses up none of its count. With Busy
    // at 2 and no failure, three calls answer Busy, Busy, Ok.
    if (outputs_[id].CloseFail != Result::Ok) return outputs_[id].CloseFail;
    if (outputs_[id].Busy == 0) return Result::Ok;
    if (outputs_[id].Busy > 0) --outputs_[id].Busy;
    return Result::Busy;
  }

  // A reset ends what the device was still sending.
  void DeviceReset(std::uint32_t id) {
    std::lock_guard lock(lock_);
    if (id < outputs_.size()) outputs_[id].Busy = 0;
  }

  // As an output goes, its completions still waiting go with it.
  void DisconnectOutput(Output* c) {
    std::unique_lock lock(lock_);
    // Compared by pointer, so an output that outlived a Reset finds no entry and leaves a new
    // device with its old index alone.
    for (OutDevice& d : outputs_) {
      if (d.Open == c) d.Open = nullptr;
    }
    std::erase_if(completions_, [&](const Completion& x) { return x.From == c; });
    // The erase above cannot reach a completion Loop has already taken out, so that one is waited
    // for. An output must therefore not be destroyed inside its own LongDone: the driver's thread
    // would wait for itself.
    changed_.wait(lock, [&] { return completing_ != c; });
  }

  void CompleteLongMessages() {
    std::unique_lock lock(lock_);
    // Overrides holdLong_ until the queue is empty and the last LongDone has returned. The hold
    // then applies again to completions queued later. Calling this from a LongDone would never
    // return.
    completeNow_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return completions_.empty() && completing_ == nullptr; });
    completeNow_ = false;
  }

  // Called as a connection goes: once the driver's thread is no longer delivering to it, it
  // never will again.
  void Disconnect(Connection* c) {
    std::unique_lock lock(lock_);
    // After a Reset the id may be out of range or belong to a new device, hence both the bounds
    // check and the pointer check.
    if (c->Id() < inputs_.size() && inputs_[c->Id()].Open == c) inputs_[c->Id()].Open = nullptr;
    changed_.wait(lock, [&] { return delivering_ != c; });
  }

  void Reset() {
    // Before the lock is taken, because StopFlood locks the same non-recursive mutex. Connections
    // still open are not closed: their ids simply find no device any more.
    StopFlood();
    std::lock_guard lock(lock_);
    inputs_.clear();
    outputs_.clear();
    completions_.clear();
    holdLong_ = false;
  }

  // Returns only after the sink's Receive has returned, or at once after the request is taken up
  // if nobody has the input open. That is why the bytes are passed by pointer without a copy. A
  // sink must not call this from Receive, as the thread that would serve it is the one waiting.
  void Send(std::uint32_t id, const std::uint8_t* data, std::size_t size, std::int64_t timeNs) {
    std::unique_lock lock(lock_);
    // One request at a time; a second sender waits for the first.
    changed_.wait(lock, [&] { return requested_ == served_; });
    sendId_ = id;
    sendData_ = data;
    sendSize_ = size;
    sendTime_ = timeNs;
    // With both counters at 4 the ticket is 5, and the wait ends when Loop sets served_ to 5. The
    // test is "at least", since another sender's request may have been served before this thread
    // wakes.
    const unsigned long long ticket = ++requested_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return served_ >= ticket; });
  }

  void StartFlood(std::uint32_t id, std::vector<std::uint8_t> pattern) {
    // Ends a running flood and waits out its current delivery, which reads pattern_ without the
    // lock, before the pattern is replaced.
    StopFlood();
    std::lock_guard lock(lock_);
    floodId_ = id;
    pattern_ = std::move(pattern);
    floods_ = 0;
    flooding_ = true;
    changed_.notify_all();
  }

  // Gives the number of deliveries completed since the last StartFlood. Waiting for floodRunning_
  // makes the count final, with no delivery still under way. For that reason it must not be called
  // from the flooded sink's Receive.
  long long StopFlood() {
    std::unique_lock lock(lock_);
    flooding_ = false;
    changed_.wait(lock, [&] { return !floodRunning_; });
    return floods_;
  }

  // To be called with lock_ held, as it reads the queue and both flags.
  bool CompletionsDue() const { return !completions_.empty() && (!holdLong_ || completeNow_); }

  // Does one piece of work per turn, completions first, then a request of Send, then one delivery
  // of the flood, so a flood without end cannot hold up the other two. Each callback runs
  // unlocked, and the state is looked at anew afterwards because it may have changed meanwhile.
  void Loop() {
    std::unique_lock lock(lock_);
    for (;;) {
      changed_.wait(lock, [&] { return requested_ != served_ || flooding_ || CompletionsDue(); });
      if (CompletionsDue()) {
        // Copied and removed before the unlock: other threads may add to or erase from the vector
        // while LongDone runs.
        const Completion c = completions_.front();
        completions_.erase(completions_.begin());
        // Set before the unlock, so that DisconnectOutput, once it gets the lock, sees that this
        // output is still in use.
        completing_ = c.From;
        lock.unlock();
        c.Sink->LongDone(c.Tag);
        lock.lock();
        completing_ = nullptr;
        changed_.notify_all();
        continue;
      }
      if (requested_ != served_) {
        Connection* c = sendId_ < inputs_.size() ? inputs_[sendId_].Open : nullptr;
        delivering_ = c;
        lock.unlock();
        if (c != nullptr) c->Sink().Receive(sendTime_, sendData_, sendSize_);
        lock.lock();
        delivering_ = nullptr;
        // Advances by exactly one, since a sender raises requested_ only when the two are equal.
        // It happens with no connection too, or the sender would wait forever.
        served_ = requested_;
        changed_.notify_all();
        continue;
      }
      Connection* c = floodId_ < inputs_.size() ? inputs_[floodId_].Open : nullptr;
      if (c == nullptr) {
        // Nobody listens yet: look again shortly rather than spin.
        changed_.wait_for(lock, std::chrono::milliseconds(1));
        // Back to the wait at the top, which checks flooding_ again: StopFlood may have cleared it
        // during the pause.
        continue;
      }
      delivering_ = c;
      // Set under the same hold of the lock in which flooding_ was last seen true, so StopFlood
      // cannot slip in between and return before this delivery.
      floodRunning_ = true;
      lock.unlock();
      c->Sink().Receive(NowNs(), pattern_.data(), pattern_.size());
      lock.lock();
      delivering_ = nullptr;
      floodRunning_ = false;
      ++floods_;
      changed_.notify_all();
    }
  }

  // Guards all the state below. During a callback Loop reads sendTime_, sendData_, sendSize_ and
  // pattern_ without it, which works because Send and StartFlood do not change them until that
  // callback is over.
  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::vector<Device> inputs_;
  std::vector<OutDevice> outputs_;
  std::vector<Completion> completions_;
  Output* completing_ = nullptr;
  bool holdLong_ = false;
  bool completeNow_ = false;
  Connection* delivering_ = nullptr;
  // The request of Send.
  std::uint32_t sendId_ = 0;
  const std::uint8_t* sendData_ = nullptr;
  std::size_t sendSize_ = 0;
  std::int64_t sendTime_ = 0;
  unsigned long long requested_ = 0;
  unsigned long long served_ = 0;
  // The flood; pattern_ changes only while no flood runs.
  bool flooding_ = false;
  bool floodRunning_ = false;
  std::uint32_t floodId_ = 0;
  std::vector<std::uint8_t> pattern_;
  long long floods_ = 0;
  // Loop never returns, so this thread cannot be joined, and destroying a joinable std::thread
  // ends the process.
  std::thread thread_;
};

namespace {
Loopback::Impl& TheLoopback() {
  // Never destroyed: its thread serves every Loopback of the process.
  static auto* impl = new Loopback::Impl;
  return *impl;
}
}  // namespace

namespace detail {
Driver& LoopbackDriver() { return TheLoopback(); }
}  // namespace detail

// All Loopback objects share one Impl, so building a second one removes the devices of the first.
// The reset comes before the selection, so that the loopback is empty when it is chosen.
Loopback::Loopback() {
  TheLoopback().Reset();
  detail::SelectLoopback(true);
}

Loopback::~Loopback() {
  TheLoopback().Reset();
  detail::SelectLoopback(false);
}

// Ids count up from 0 after each Reset, in the order the inputs are added.
std::uint32_t Loopback::AddInput(const std::string& Name) {
  Impl& d = TheLoopback();
  std::uint32_t id = 0;
  {
    std::lock_guard lock(d.lock_);
    d.inputs_.push_back({Name});
    id = static_cast<std::uint32_t>(d.inputs_.size() - 1);
  }
  // Called with the lock released, so that whatever it sets off may call Ports, which takes the
  // same lock.
  detail::TellPortsChanged();
  return id;
}

// Affects later opens only, and Result::Ok lets them succeed again. A connection already open
// stays.
void Loopback::FailInputOpen(std::uint32_t Id, Result Why) {
  Impl& d = TheLoopback();
  std::lock_guard lock(d.lock_);
  if (Id < d.inputs_.size()) d.inputs_[Id].FailWith = Why;
}

bool Loopback::InputOpen(std::uint32_t Id) const {
  Impl& d = TheLoopback();
  std::lock_guard lock(d.lock_);
  return Id < d.inputs_.size() && d.inputs_[Id].Open != nullptr;
}

void Loopback::SetDropped(std::uint32_t Id, std::uint64_t Count) {
  Impl& d = TheLoopback();
  std::lock_guard lock(d.lock_);
  if (Id < d.inputs_.size()) d.inputs_[Id].Dropped = Count;
}

void Loopback::SetTimeBase(std::uint32_t Id, double RateErrorPpm, std::uint64_t Restarts) {
  Impl& d = TheLoopback();
  std::lock_guard lock(d.lock_);
  if (Id < d.inputs_.size()) d.inputs_[Id].RateErrorPpm = RateErrorPpm, d.inputs_[Id].Restarts = Restarts;
}

void Loopback::Send(std::uint32_t Id, const std::uint8_t* Data, std::size_t Size, std::int64_t TimeNs) {
  TheLoopback().Send(Id, Data, Size, TimeNs);
}

void Loopback::Send(std::uint32_t Id, const std::uint8_t* Data, std::size_t Size) {
  TheLoopback().Send(Id, Data, Size, NowNs());
}

// The list's bytes last only as long as the caller's expression, which is enough because
// Impl::Send waits for the delivery.
void Loopback::Send(std::uint32_t Id, std::initializer_list<std::uint8_t> Bytes) {
  TheLoopback().Send(Id, Bytes.begin(), Bytes.size(), NowNs());
}

void Loopback::StartFlood(std::uint32_t Id, std::vector<std::uint8_t> Pattern) {
  TheLoopback().StartFlood(Id, std::move(Pattern));
}

long long Loopback::StopFlood() { return TheLoopback().StopFlood(); }

std::uint32_t Loopback::AddOutput(const std::string& Name) {
  Impl& d = TheLoopback();
  std::uint32_t id = 0;
  {
    std::lock_guard lock(d.lock_);
    Impl::OutDevice device;
    device.Name = Name;
    d.outputs_.push_back(std::move(device));
    id = static_cast<std::uint32_t>(d.outputs_.size() - 1);
  }
  detail::TellPortsChanged();
  return id;
}

void Loopback::FailOutputOpen(std::uint32_t Id, Result Why) {
  Impl& d = TheLoopback();
  std::lock_guard lock(d.lock_);
  if (Id < d.outputs_.size()) d.outputs_[Id].FailWith = Why;
}

bool Loopback::OutputOpen(std::uint32_t Id) const {
  Impl& d = TheLoopback();
  std::lock_guard lock(d.lock_);
  return Id < d.outputs_.size() && d.outputs_[Id].Open != nullptr;
}

// Clock and Room change together under one lock, so RecordAt never sees one without the other.
// Until a Rate above 0 is set here, timed messages get Unavailable.
void Loopback::SetOutputClock(std::uint32_t Id, double Rate, std::int64_t Now, std::size_t Room) {
  Impl& d = TheLoopback();
  std::lock_guard lock(d.lock_);
  if (Id < d.outputs_.size()) d.outputs_[Id].Clock = {Rate, Now}, d.outputs_[Id].Room = Room;
}

std::vector<Loopback::Timed> Loopback::SentAt(std::uint32_t Id) const {
  Impl& d = TheLoopback();
  std::lock_guard lock(d.lock_);
  return Id < d.outputs_.size() ? d.outputs_[Id].SentAt : std::vector<Timed>{};
}

std::vector<std::string> Loopback::ConnectedTo(std::uint32_t Id) const {
  Impl& d = TheLoopback();
  std::lock_guard lock(d.lock_);
  return Id < d.outputs_.size() ? d.outputs_[Id].ConnectedTo : std::vector<std::string>{};
}

// Returns a copy made under the lock, so the test can read it while other threads go on sending.
std::vector<std::vector<std::uint8_t>> Loopback::Sent(std::uint32_t Id) const {
  Impl& d = TheLoopback();
  std::lock_guard lock(d.lock_);
  return Id < d.outputs_.size() ? d.outputs_[Id].Sent : std::vector<std::vector<std::uint8_t>>{};
}

void Loopback::HoldLongMessages(bool Hold) {
  Impl& d = TheLoopback();
  std::lock_guard lock(d.lock_);
  d.holdLong_ = Hold;
  // Letting go of the hold can make queued completions due, and Loop checks that only when it is
  // woken.
  d.changed_.notify_all();
}

void Loopback::CompleteLongMessages() { TheLoopback().CompleteLongMessages(); }

void Loopback::AnswerBusy(std::uint32_t Id, int Times) {
  Impl& d = TheLoopback();
  std::lock_guard lock(d.lock_);
  if (Id < d.outputs_.size()) d.outputs_[Id].Busy = Times;
}

void Loopback::FailOutputClose(std::uint32_t Id, Result Why) {
  Impl& d = TheLoopback();
  std::lock_guard lock(d.lock_);
  if (Id < d.outputs_.size()) d.outputs_[Id].CloseFail = Why;
}

// Concerns SendLong alone: a plain Send to the same output is still recorded.
void Loopback::FailLongMessages(std::uint32_t Id, Result Why) {
  Impl& d = TheLoopback();
  std::lock_guard lock(d.lock_);
  if (Id < d.outputs_.size()) d.outputs_[Id].LongFail = Why;
}

}  // namespace midi
