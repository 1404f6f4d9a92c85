// The MIDI output calls: the port a handle stands for, its running status and its long messages
// in flight. Everything here is the same for every MIDI system; the transport only sends bytes.

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "winmm/detail/PortTable.h"
#include "winmm/mmsystem.h"

// Turns output calls on a handle into sends on a transport connection. An open stores a shared
// MidiOutPort in the port table under its own address; each later call on the handle looks it up,
// keeps it alive for the length of the call, notes the call for the log and lets the port do any
// sending. The port's running status and its list of headers in flight share one lock. A header
// joins the list before it is sent and leaves it through LongDone, a failed send or a reset, and a
// close is refused while the list holds anything.
struct HMIDIOUT__ {};

namespace winmm::detail {
namespace {

// dwFlags of a header in flight is written here (possibly on a driver's thread) while the
// application polls it: every access goes through an atomic reference.
DWORD Flags(MIDIHDR* h) { return std::atomic_ref<DWORD>(h->dwFlags).load(std::memory_order_acquire); }
// Clears first and then sets, in one atomic step, so a concurrent change to another bit is not
// lost. With flags 6 (prepared, in queue), set 1 and clear 4 give 3 (prepared, done). A failed
// exchange reloads v and the loop tries again.
void SetFlags(MIDIHDR* h, DWORD set, DWORD clear) {
  std::atomic_ref<DWORD> flags(h->dwFlags);
  DWORD v = flags.load(std::memory_order_relaxed);
  while (!flags.compare_exchange_weak(v, (v & ~clear) | set, std::memory_order_acq_rel)) {
  }
}

// Data bytes after a status byte.
int DataBytes(BYTE status) {
  // The high nibble decides for channel messages: 0xC5 takes one byte, 0x95 two. System messages
  // need the whole status: 0xF1 and 0xF3 take one, 0xF2 two, the others none.
  switch (status & 0xF0) {
    case 0xC0:
    case 0xD0: return 1;
    case 0xF0: return status == 0xF1 || status == 0xF3 ? 1 : status == 0xF2 ? 2 : 0;
    default: return 2;
  }
}

class MidiOutPort final : public HMIDIOUT__, public midi::LongSink {
 public:
  MidiOutPort(UINT device, std::unique_ptr<midi::Output> c) : device_(device), connection_(std::move(c)) {}

  void Note(MidiCall call, const MIDIHDR* h = nullptr, DWORD message = 0) { NoteCall(call, device_, h, message); }

  // The status byte is written out even when the caller relied on running status. 0x00643C90 sends
  // 90 3C 64 and leaves 0x90 running; 0x0000403E then has a first byte below 0x80, so its bytes
  // shift down by one and 90 3E 40 is sent.
  MMRESULT ShortMsg(DWORD msg) {
    BYTE bytes[3] = {static_cast<BYTE>(msg & 0xFF), static_cast<BYTE>((msg >> 8) & 0xFF),
                     static_cast<BYTE>((msg >> 16) & 0xFF)};
    // Held through the send, so short messages from several threads go out in the order in which
    // they changed running_.
    std::lock_guard lock(lock_);
    BYTE status = bytes[0];
    const BYTE* data = bytes + 1;
    if (status < 0x80) {
      // Running status: the word holds the data bytes only.
      if (running_ == 0) return MMSYSERR_INVALPARAM;
      status = running_;
      data = bytes;
    }
    if (status == 0xF0 || status == 0xF7) return MMSYSERR_INVALPARAM;  // SysEx goes as a long message
    if (status >= 0x80 && status < 0xF0) {
      running_ = status;
    } else if (status < 0xF8) {
      running_ = 0;  // system common ends running status; real time leaves it alone
    }
    BYTE out[3] = {status, data[0], data[1]};
    return ToMmResult(connection_->Send(out, 1 + static_cast<std::size_t>(status >= 0xF8 ? 0 : DataBytes(status))));
  }

  MMRESULT LongMsg(MIDIHDR* h) {
    const std::size_t max = connection_->MaxMessage();
    if (max != 0 && h->dwBufferLength > max) return MMSYSERR_NOTSUPPORTED;
    {
      // The header is listed before the send, because LongDone may come before SendLong returns
      // and ignores a header that is not listed.
      std::lock_guard lock(lock_);
      if (std::find(inFlight_.begin(), inFlight_.end(), h) != inFlight_.end()) return MIDIERR_STILLPLAYING;
      inFlight_.push_back(h);
      // A SysEx message ends running status, so the next short message must bring its own status
      // byte.
      running_ = 0;
    }
    SetFlags(h, MHDR_INQUEUE, MHDR_DONE);
    // Called without the lock, which LongDone takes and which cannot be taken twice by one thread.
    const MMRESULT r = ToMmResult(connection_->SendLong(reinterpret_cast<const BYTE*>(h->lpData), h->dwBufferLength, *this, h));
    if (r != MMSYSERR_NOERROR) {
      std::lock_guard lock(lock_);
      std::erase(inFlight_, h);
      // A refused message ends with neither MHDR_INQUEUE nor MHDR_DONE; the result code alone
      // tells of the failure.
      SetFlags(h, 0, MHDR_INQUEUE);
    }
    return r;
  }

  // Any thread.
  void LongDone(void* tag) override {
    auto* h = static_cast<MIDIHDR*>(tag);
    // The flags change under the same lock as the list, so once InFlight no longer finds a
    // completed header, its MHDR_DONE is already set.
    std::lock_guard lock(lock_);
    auto it = std::find(inFlight_.begin(), inFlight_.end(), h);
    if (it == inFlight_.end()) return;  // handed back by a reset already
    inFlight_.erase(it);
    SetFlags(h, MHDR_DONE, MHDR_INQUEUE);
  }

  bool InFlight(const MIDIHDR* h) {
    std::lock_guard lock(lock_);
    return std::find(inFlight_.begin(), inFlight_.end(), h) != inFlight_.end();
  }

  MMRESULT Reset() {
    std::vector<MIDIHDR*> back;
    {
      std::lock_guard lock(lock_);
      back.swap(inFlight_);
      running_ = 0;
    }
    for (MIDIHDR* h : back) SetFlags(h, MHDR_DONE, MHDR_INQUEUE);
    connection_->Reset();  // and what the device itself still sends
    // Sustain goes off as well, since a held pedal can keep notes sounding after All Notes Off.
    // Channel index 3 gets B3 40 00, then B3 7B 00.
    for (BYTE channel = 0; channel < 16; ++channel) {
      const BYTE sustainOff[3] = {static_cast<BYTE>(0xB0 | channel), 0x40, 0x00};
      const BYTE allNotesOff[3] = {static_cast<BYTE>(0xB0 | channel), 0x7B, 0x00};
      connection_->Send(sustainOff, 3);
      connection_->Send(allNotesOff, 3);
    }
    return MMSYSERR_NOERROR;
  }

  MMRESULT Close() {
    {
      std::lock_guard lock(lock_);
      if (!inFlight_.empty()) return MIDIERR_STILLPLAYING;
    }
    // The transport can still refuse. The connection is released only on Ok, so after a refusal
    // the port stays open and the close can be tried again.
    const midi::Result r = connection_->CanClose();
    if (r == midi::Result::Busy) return MIDIERR_STILLPLAYING;
    if (r != midi::Result::Ok) return ToMmResult(r);
    connection_.reset();
    return MMSYSERR_NOERROR;
  }

 private:
  const UINT device_;
  std::unique_ptr<midi::Output> connection_;
  std::mutex lock_;
  // The application owns these headers and must keep them alive while they are listed.
  std::vector<MIDIHDR*> inFlight_;
  // The last channel status sent, 0x80 to 0xEF, or 0 when none is running.
  BYTE running_ = 0;
};

PortTable<MidiOutPort>& Ports() {
  // Never destroyed: a port may close from a static destructor.
  static auto* table = new PortTable<MidiOutPort>(false);
  return *table;
}

}  // namespace

void ForgetOutputCensus() { Ports().Forget(); }

}  // namespace winmm::detail

using winmm::MidiCall;
using winmm::detail::HeaderOk;
using winmm::detail::Ports;

namespace {
std::shared_ptr<winmm::detail::MidiOutPort> Find(HMIDIOUT h) { return Ports().Find(h); }
}  // namespace

UINT midiOutGetNumDevs() { return Ports().Census(); }

MMRESULT midiOutGetDevCapsA(UINT uDeviceID, LPMIDIOUTCAPSA pmoc, UINT cbmoc) {
  if (pmoc == nullptr || cbmoc != sizeof(MIDIOUTCAPSA)) return MMSYSERR_INVALPARAM;
  if (uDeviceID == MIDI_MAPPER && Ports().Devices() > 0) uDeviceID = 0;
  const auto device = Ports().Device(uDeviceID);
  if (!device) return MMSYSERR_BADDEVICEID;
  if (device->CapsResult != MMSYSERR_NOERROR) return device->CapsResult;
  MIDIOUTCAPSA caps{};
  caps.wMid = MM_UNMAPPED;
  caps.wPid = MM_UNMAPPED;
  caps.vDriverVersion = 0x0100;
  caps.wTechnology = MOD_MIDIPORT;
  caps.wChannelMask = 0xFFFF;
  winmm::detail::CopyDeviceName(caps.szPname, device->Name);
  *pmoc = caps;
  return MMSYSERR_NOERROR;
}

MMRESULT midiOutOpen(LPHMIDIOUT phmo, UINT uDeviceID, DWORD_PTR, DWORD_PTR, DWORD fdwOpen) {
  if (phmo == nullptr) return MMSYSERR_INVALPARAM;
  *phmo = nullptr;
  // The whole word is compared, so any flag bit at all is refused.
  if (fdwOpen != CALLBACK_NULL) return MMSYSERR_INVALFLAG;
  const UINT devices = Ports().Devices();
  if (uDeviceID == MIDI_MAPPER) {
    // The mapper plays on the first output device; with none there is nothing to map to.
    if (devices == 0) return MIDIERR_NODEVICE;
    uDeviceID = 0;
  }
  const auto device = Ports().Device(uDeviceID);
  if (!device) return MMSYSERR_BADDEVICEID;
  midi::Result why = midi::Result::Ok;
  std::unique_ptr<midi::Output> connection = midi::OpenOutput(device->Port, "ZORVEN Out", why);
  if (!connection) return winmm::detail::ToMmResult(why);
  auto port = std::make_shared<winmm::detail::MidiOutPort>(uDeviceID, std::move(connection));
  Ports().Add(port.get(), port);
  port->Note(MidiCall::Open);
  *phmo = port.get();
  return MMSYSERR_NOERROR;
}

MMRESULT midiOutClose(HMIDIOUT hmo) {
  const auto port = Find(hmo);
  if (!port) return MMSYSERR_INVALHANDLE;
  port->Note(MidiCall::Close);
  // A refused close leaves the handle in the table and valid; the attempt has been logged all the
  // same.
  const MMRESULT r = port->Close();
  if (r != MMSYSERR_NOERROR) return r;
  Ports().Remove(hmo);
  return MMSYSERR_NOERROR;
}

MMRESULT midiOutShortMsg(HMIDIOUT hmo, DWORD dwMsg) {
  const auto port = Find(hmo);
  if (!port) return MMSYSERR_INVALHANDLE;
  port->Note(MidiCall::ShortMsg, nullptr, dwMsg);
  return port->ShortMsg(dwMsg);
}

MMRESULT midiOutReset(HMIDIOUT hmo) {
  const auto port = Find(hmo);
  if (!port) return MMSYSERR_INVALHANDLE;
  port->Note(MidiCall::Reset);
  return port->Reset();
}

MMRESULT midiOutPrepareHeader(HMIDIOUT hmo, LPMIDIHDR pmh, UINT cbmh) {
  const auto port = Find(hmo);
  if (!port) return MMSYSERR_INVALHANDLE;
  if (!HeaderOk(pmh, cbmh)) return MMSYSERR_INVALPARAM;
  port->Note(MidiCall::Prepare, pmh);
  winmm::detail::SetFlags(pmh, MHDR_PREPARED, 0);
  return MMSYSERR_NOERROR;
}

MMRESULT midiOutLongMsg(HMIDIOUT hmo, LPMIDIHDR pmh, UINT cbmh) {
  const auto port = Find(hmo);
  if (!port) return MMSYSERR_INVALHANDLE;
  if (!HeaderOk(pmh, cbmh)) return MMSYSERR_INVALPARAM;
  port->Note(MidiCall::LongMsg, pmh);
  if ((winmm::detail::Flags(pmh) & MHDR_PREPARED) == 0) return MIDIERR_UNPREPARED;
  return port->LongMsg(pmh);
}

MMRESULT midiOutUnprepareHeader(HMIDIOUT hmo, LPMIDIHDR pmh, UINT cbmh) {
  const auto port = Find(hmo);
  if (!port) return MMSYSERR_INVALHANDLE;
  if (pmh == nullptr || cbmh != sizeof(MIDIHDR)) return MMSYSERR_INVALPARAM;
  port->Note(MidiCall::Unprepare, pmh);
  // Refused while the transport may still be reading the buffer; MHDR_PREPARED then stays set.
  if (port->InFlight(pmh)) return MIDIERR_STILLPLAYING;
  winmm::detail::SetFlags(pmh, 0, MHDR_PREPARED);
  return MMSYSERR_NOERROR;
}
