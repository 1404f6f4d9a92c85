// The loopback driver as the MIDI calls see it: the transport's loopback devices, failures in
// the calls' own codes, and the log of the calls made on its ports.

#include <map>
#include <mutex>

#include <midi/Loopback.h>

#include "winmm/LoopbackDriver.h"
#include "winmm/detail/Transport.h"

namespace winmm {
namespace {

// Forwards loopback device operations to midi::Loopback and keeps beside them one process-wide
// record of the MIDI calls made. Ports report through NoteCall, which logs the call and then runs
// the hook; CapsAnswer supplies a forced capability result. Both act only while Active is set,
// which the LoopbackDriver constructor does and its destructor undoes. As the record is shared,
// constructing a second driver clears the first one's log, hook and failures. Lock guards every
// field.
struct Hooks {
  std::mutex Lock;
  bool Active = false;
  std::vector<LoopbackDriver::Call> Calls;
  std::function<void(const LoopbackDriver::Call&)> Hook;
  std::map<UINT, MMRESULT> CapsFailures;  // input device -> answer
};

Hooks& TheHooks() {
  static auto* hooks = new Hooks;  // never destroyed: a port may close from a static destructor
  return *hooks;
}

}  // namespace

namespace detail {

void NoteCall(MidiCall What, UINT Device, const MIDIHDR* Header, DWORD Message) {
  Hooks& h = TheHooks();
  std::function<void(const LoopbackDriver::Call&)> hook;
  const LoopbackDriver::Call call{What, Device, Header, Message};
  {
    std::lock_guard lock(h.Lock);
    if (!h.Active) return;
    h.Calls.push_back(call);
    hook = h.Hook;
  }
  // Runs a copy with the lock released, so a hook may use Calls, ClearCalls or OnCall, or make a
  // MIDI call that comes back here; the mutex is not recursive.
  if (hook) hook(call);
}

MMRESULT CapsAnswer(bool Inputs, UINT Device) {
  Hooks& h = TheHooks();
  std::lock_guard lock(h.Lock);
  // Only inputs can be given a failure; an output query gets MMSYSERR_NOERROR.
  if (!h.Active || !Inputs) return MMSYSERR_NOERROR;
  const auto it = h.CapsFailures.find(Device);
  return it == h.CapsFailures.end() ? MMSYSERR_NOERROR : it->second;
}

}  // namespace detail

LoopbackDriver::LoopbackDriver() : devices_(std::make_unique<midi::Loopback>()) {
  Hooks& h = TheHooks();
  {
    std::lock_guard lock(h.Lock);
    h.Active = true;
    h.Calls.clear();
    // Recording a call must not allocate on a delivery thread that tests count allocations on.
    h.Calls.reserve(1 << 16);
    h.Hook = nullptr;
    h.CapsFailures.clear();
  }
  detail::ForgetInputCensus();
  detail::ForgetOutputCensus();
}

LoopbackDriver::~LoopbackDriver() {
  Hooks& h = TheHooks();
  {
    // Recording stops before the devices go, and they are destroyed with the lock released, so a
    // call noted meanwhile neither deadlocks nor enters the log. The logged calls stay until the
    // next construction.
    std::lock_guard lock(h.Lock);
    h.Active = false;
    h.Hook = nullptr;
  }
  devices_.reset();
  detail::ForgetInputCensus();
  detail::ForgetOutputCensus();
}

UINT LoopbackDriver::AddInput(const std::string& Name) { return devices_->AddInput(Name); }

// The transport fails in its own midi::Result, so the code is converted here and midiInOpen
// converts it back with ToMmResult.
void LoopbackDriver::FailInputOpen(UINT Id, MMRESULT Code) { devices_->FailInputOpen(Id, detail::ToMidiResult(Code)); }

// The code is stored unconverted, because CapsAnswer returns it as it stands. It lasts until
// replaced or until the next driver is constructed.
void LoopbackDriver::FailCapsQuery(UINT Id, MMRESULT Code) {
  Hooks& h = TheHooks();
  std::lock_guard lock(h.Lock);
  h.CapsFailures[Id] = Code;
}

bool LoopbackDriver::InputOpen(UINT Id) const { return devices_->InputOpen(Id); }

void LoopbackDriver::Send(UINT Id, const BYTE* Data, std::size_t Size) { devices_->Send(Id, Data, Size); }

void LoopbackDriver::Send(UINT Id, const BYTE* Data, std::size_t Size, std::int64_t TimeNs) {
  devices_->Send(Id, Data, Size, TimeNs);
}

void LoopbackDriver::Send(UINT Id, std::initializer_list<BYTE> Bytes) { devices_->Send(Id, Bytes.begin(), Bytes.size()); }

void LoopbackDriver::StartFlood(UINT Id, std::vector<BYTE> Pattern) { devices_->StartFlood(Id, std::move(Pattern)); }

long long LoopbackDriver::StopFlood() { return devices_->StopFlood(); }

UINT LoopbackDriver::AddOutput(const std::string& Name) { return devices_->AddOutput(Name); }

void LoopbackDriver::FailOutputOpen(UINT Id, MMRESULT Code) { devices_->FailOutputOpen(Id, detail::ToMidiResult(Code)); }

bool LoopbackDriver::OutputOpen(UINT Id) const { return devices_->OutputOpen(Id); }

std::vector<std::vector<BYTE>> LoopbackDriver::Sent(UINT Id) const { return devices_->Sent(Id); }

void LoopbackDriver::HoldLongMessages(bool Hold) { devices_->HoldLongMessages(Hold); }

void LoopbackDriver::CompleteLongMessages() { devices_->CompleteLongMessages(); }

void LoopbackDriver::AnswerStillPlaying(UINT Id, int Times) { devices_->AnswerBusy(Id, Times); }

void LoopbackDriver::FailOutputClose(UINT Id, MMRESULT Code) { devices_->FailOutputClose(Id, detail::ToMidiResult(Code)); }

void LoopbackDriver::FailLongMessages(UINT Id, MMRESULT Code) { devices_->FailLongMessages(Id, detail::ToMidiResult(Code)); }

// Returns a copy, so the caller can walk it while ports go on recording.
std::vector<LoopbackDriver::Call> LoopbackDriver::Calls() const {
  Hooks& h = TheHooks();
  std::lock_guard lock(h.Lock);
  return h.Calls;
}

void LoopbackDriver::ClearCalls() {
  Hooks& h = TheHooks();
  std::lock_guard lock(h.Lock);
  // Clearing a vector keeps its capacity, so the constructor's reservation still holds afterwards.
  h.Calls.clear();
}

void LoopbackDriver::OnCall(std::function<void(const Call&)> Hook) {
  Hooks& h = TheHooks();
  std::lock_guard lock(h.Lock);
  h.Hook = std::move(Hook);
}

}  // namespace winmm
