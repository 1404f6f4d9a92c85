// The MIDI input calls: the port a handle stands for, its SysEx buffer queue, and the delivery
// of what the transport receives to the application's callback. Everything here is the same
// for every MIDI system; the transport only hands over bytes with their times.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "winmm/detail/MidiParser.h"
#include "winmm/detail/PortTable.h"
#include "winmm/mmsystem.h"

struct HMIDIIN__ {};

namespace winmm::detail {
namespace {

// More queued buffers than this are refused (MMSYSERR_NOMEM): the queue is sized at the open,
// never on the delivery path.
constexpr std::size_t kMaxQueued = 64;

class MidiInPort final : public HMIDIIN__, public midi::InputSink {
 public:
  MidiInPort(UINT device, MIDIINPROC callback, DWORD_PTR instance)
      : device_(device), callback_(callback), instance_(instance) {
    queue_.reserve(kMaxQueued);
  }

  void Attach(std::unique_ptr<midi::Input> c) { connection_ = std::move(c); }
  void Note(MidiCall call, const MIDIHDR* h = nullptr) { NoteCall(call, device_, h); }
  void Notify(UINT msg, DWORD_PTR p1, DWORD_PTR p2) {
    if (callback_ != nullptr) callback_(this, msg, instance_, p1, p2);
  }
  bool OnDeliveryThread() const { return deliverer_.load(std::memory_order_relaxed) == std::this_thread::get_id(); }

  // The transport's delivery thread. One message (or any batch of bytes, from the loopback):
  // short messages straight to the callback, SysEx bytes into the queued buffers. Their time
  // is the event's own, in ms since midiInStart.
  void Receive(std::int64_t timeNs, const std::uint8_t* data, std::size_t size) override {
    active_.fetch_add(1, std::memory_order_seq_cst);
    if (started_.load(std::memory_order_seq_cst)) {
      deliverer_.store(std::this_thread::get_id(), std::memory_order_relaxed);
      if (resetParser_.exchange(false, std::memory_order_acquire)) parser_.Reset();
      stamp_ = timeNs > startNs_ ? static_cast<DWORD>((timeNs - startNs_) / 1'000'000) : 0;
      parser_.Feed(data, size, *this);
      deliverer_.store(std::thread::id(), std::memory_order_relaxed);
    }
    active_.fetch_sub(1, std::memory_order_release);
  }

  // The parser's sink, on the driver's thread.
  void Short(DWORD packed) { Notify(MIM_DATA, packed, stamp_); }

  void SysEx(const BYTE* p, std::size_t n) {
    while (n > 0) {
      std::unique_lock lock(lock_);
      if (queue_.empty()) return;  // no buffer: the bytes are lost, as with a full queue
      MIDIHDR* h = queue_.front();
      const std::size_t room = h->dwBufferLength - h->dwBytesRecorded;
      const std::size_t c = std::min(room, n);
      std::memcpy(h->lpData + h->dwBytesRecorded, p, c);
      h->dwBytesRecorded += static_cast<DWORD>(c);
      p += c;
      n -= c;
      if (h->dwBytesRecorded < h->dwBufferLength) return;
      PopFront();
      lock.unlock();
      HandBack(h, MIM_LONGDATA);
    }
  }

  void SysExEnd() { HandBackPartial(MIM_LONGDATA); }
  void SysExAbort() { HandBackPartial(MIM_LONGERROR); }

  // The application's calls.
  MMRESULT Start() {
    startNs_ = midi::NowNs();
    resetParser_.store(true, std::memory_order_release);
    started_.store(true, std::memory_order_seq_cst);
    return MMSYSERR_NOERROR;
  }

  MMRESULT Stop() {
    started_.store(false, std::memory_order_seq_cst);
    WaitForDelivery();
    resetParser_.store(true, std::memory_order_release);
    // A buffer that holds part of a message goes back to the application.
    HandBackPartial(MIM_LONGDATA);
    return MMSYSERR_NOERROR;
  }

  MMRESULT Reset() {
    started_.store(false, std::memory_order_seq_cst);
    WaitForDelivery();
    resetParser_.store(true, std::memory_order_release);
    std::vector<MIDIHDR*> back;
    {
      std::lock_guard lock(lock_);
      back.swap(queue_);
      queue_.reserve(kMaxQueued);
    }
    for (MIDIHDR* h : back) {
      h->dwFlags &= ~MHDR_INQUEUE;
      h->dwFlags |= MHDR_DONE;
      Notify(MIM_LONGDATA, reinterpret_cast<DWORD_PTR>(h), 0);
    }
    return MMSYSERR_NOERROR;
  }

  bool Queued(const MIDIHDR* h) {
    std::lock_guard lock(lock_);
    return std::find(queue_.begin(), queue_.end(), h) != queue_.end();
  }

  MMRESULT AddBuffer(MIDIHDR* h) {
    std::lock_guard lock(lock_);
    if (std::find(queue_.begin(), queue_.end(), h) != queue_.end()) return MIDIERR_STILLPLAYING;
    if (queue_.size() >= kMaxQueued) return MMSYSERR_NOMEM;
    h->dwBytesRecorded = 0;
    h->dwFlags = (h->dwFlags & ~MHDR_DONE) | MHDR_INQUEUE;
    queue_.push_back(h);
    return MMSYSERR_NOERROR;
  }

  MMRESULT Close() {
    {
      std::lock_guard lock(lock_);
      if (!queue_.empty()) return MIDIERR_STILLPLAYING;
    }
    started_.store(false, std::memory_order_seq_cst);
    connection_.reset();  // the driver delivers no more
    WaitForDelivery();
    Notify(MIM_CLOSE, 0, 0);
    return MMSYSERR_NOERROR;
  }

 private:
  void PopFront() { queue_.erase(queue_.begin()); }

  void HandBack(MIDIHDR* h, UINT msg) {
    h->dwFlags &= ~MHDR_INQUEUE;
    h->dwFlags |= MHDR_DONE;
    Notify(msg, reinterpret_cast<DWORD_PTR>(h), stamp_);
  }

  // The buffer being filled, if it holds anything, goes back with Msg.
  void HandBackPartial(UINT msg) {
    std::unique_lock lock(lock_);
    if (queue_.empty() || queue_.front()->dwBytesRecorded == 0) return;
    MIDIHDR* h = queue_.front();
    PopFront();
    lock.unlock();
    HandBack(h, msg);
  }

  // When a delivery is running on another thread, waits until it has ended; none starts after
  // started_ is clear. From the delivery thread itself there is nothing to wait for.
  void WaitForDelivery() {
    if (OnDeliveryThread()) return;
    while (active_.load(std::memory_order_seq_cst) != 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
  }

  const UINT device_;
  const MIDIINPROC callback_;
  const DWORD_PTR instance_;
  std::unique_ptr<midi::Input> connection_;
  std::atomic<bool> started_{false};
  std::atomic<int> active_{0};
  std::atomic<std::thread::id> deliverer_{};
  std::atomic<bool> resetParser_{true};
  std::int64_t startNs_ = 0;  // written before started_ is set, read after it is seen
  // The delivery thread's own.
  MidiParser parser_;
  DWORD stamp_ = 0;
  // The SysEx buffers, oldest first.
  std::mutex lock_;
  std::vector<MIDIHDR*> queue_;
};

PortTable<MidiInPort>& Ports() {
  // Never destroyed: a port may close from a static destructor.
  static auto* table = new PortTable<MidiInPort>(true);
  return *table;
}

}  // namespace

void ForgetInputCensus() { Ports().Forget(); }

}  // namespace winmm::detail

using winmm::MidiCall;
using winmm::detail::HeaderOk;
using winmm::detail::Ports;

namespace {
std::shared_ptr<winmm::detail::MidiInPort> Find(HMIDIIN h) { return Ports().Find(h); }
}  // namespace

UINT midiInGetNumDevs() { return Ports().Census(); }

MMRESULT midiInGetDevCapsA(UINT uDeviceID, LPMIDIINCAPSA pmic, UINT cbmic) {
  if (pmic == nullptr || cbmic != sizeof(MIDIINCAPSA)) return MMSYSERR_INVALPARAM;
  const auto device = Ports().Device(uDeviceID);
  if (!device) return MMSYSERR_BADDEVICEID;
  if (device->CapsResult != MMSYSERR_NOERROR) return device->CapsResult;
  MIDIINCAPSA caps{};
  caps.wMid = MM_UNMAPPED;
  caps.wPid = MM_UNMAPPED;
  caps.vDriverVersion = 0x0100;
  winmm::detail::CopyDeviceName(caps.szPname, device->Name);
  *pmic = caps;
  return MMSYSERR_NOERROR;
}

MMRESULT midiInOpen(LPHMIDIIN phmi, UINT uDeviceID, DWORD_PTR dwCallback, DWORD_PTR dwInstance, DWORD fdwOpen) {
  if (phmi == nullptr) return MMSYSERR_INVALPARAM;
  *phmi = nullptr;
  const DWORD kind = fdwOpen & CALLBACK_TYPEMASK;
  if ((fdwOpen & ~CALLBACK_TYPEMASK) != 0 || (kind != CALLBACK_FUNCTION && kind != CALLBACK_NULL)) {
    return MMSYSERR_INVALFLAG;
  }
  if (kind == CALLBACK_FUNCTION && dwCallback == 0) return MMSYSERR_INVALPARAM;
  const auto device = Ports().Device(uDeviceID);
  if (!device) return MMSYSERR_BADDEVICEID;
  auto port = std::make_shared<winmm::detail::MidiInPort>(
      uDeviceID, kind == CALLBACK_FUNCTION ? reinterpret_cast<MIDIINPROC>(dwCallback) : nullptr, dwInstance);
  // Opening at the transport may take a while (a JACK client starts): the port table stays
  // free for the other ports meanwhile.
  midi::Result why = midi::Result::Ok;
  std::unique_ptr<midi::Input> connection = midi::OpenInput(device->Port, "ZORVEN In", *port, why);
  if (!connection) return winmm::detail::ToMmResult(why);
  port->Attach(std::move(connection));
  Ports().Add(port.get(), port);
  port->Note(MidiCall::Open);
  *phmi = port.get();
  port->Notify(MIM_OPEN, 0, 0);
  return MMSYSERR_NOERROR;
}

MMRESULT midiInClose(HMIDIIN hmi) {
  const auto port = Find(hmi);
  if (!port) return MMSYSERR_INVALHANDLE;
  if (port->OnDeliveryThread()) return MMSYSERR_HANDLEBUSY;
  port->Note(MidiCall::Close);
  const MMRESULT r = port->Close();
  if (r != MMSYSERR_NOERROR) return r;
  Ports().Remove(hmi);
  return MMSYSERR_NOERROR;
}

MMRESULT midiInStart(HMIDIIN hmi) {
  const auto port = Find(hmi);
  if (!port) return MMSYSERR_INVALHANDLE;
  port->Note(MidiCall::Start);
  return port->Start();
}

MMRESULT midiInStop(HMIDIIN hmi) {
  const auto port = Find(hmi);
  if (!port) return MMSYSERR_INVALHANDLE;
  port->Note(MidiCall::Stop);
  return port->Stop();
}

MMRESULT midiInReset(HMIDIIN hmi) {
  const auto port = Find(hmi);
  if (!port) return MMSYSERR_INVALHANDLE;
  port->Note(MidiCall::Reset);
  return port->Reset();
}

MMRESULT midiInPrepareHeader(HMIDIIN hmi, LPMIDIHDR pmh, UINT cbmh) {
  const auto port = Find(hmi);
  if (!port) return MMSYSERR_INVALHANDLE;
  if (!HeaderOk(pmh, cbmh)) return MMSYSERR_INVALPARAM;
  port->Note(MidiCall::Prepare, pmh);
  pmh->dwFlags |= MHDR_PREPARED;
  return MMSYSERR_NOERROR;
}

MMRESULT midiInUnprepareHeader(HMIDIIN hmi, LPMIDIHDR pmh, UINT cbmh) {
  const auto port = Find(hmi);
  if (!port) return MMSYSERR_INVALHANDLE;
  if (pmh == nullptr || cbmh != sizeof(MIDIHDR)) return MMSYSERR_INVALPARAM;
  port->Note(MidiCall::Unprepare, pmh);
  if (port->Queued(pmh)) return MIDIERR_STILLPLAYING;
  pmh->dwFlags &= ~MHDR_PREPARED;
  return MMSYSERR_NOERROR;
}

MMRESULT midiInAddBuffer(HMIDIIN hmi, LPMIDIHDR pmh, UINT cbmh) {
  const auto port = Find(hmi);
  if (!port) return MMSYSERR_INVALHANDLE;
  if (!HeaderOk(pmh, cbmh)) return MMSYSERR_INVALPARAM;
  port->Note(MidiCall::AddBuffer, pmh);
  if ((pmh->dwFlags & MHDR_PREPARED) == 0) return MIDIERR_UNPREPARED;
  return port->AddBuffer(pmh);
}
