/*
 * Bridges a winmm input device to the component's event handlers. The constructor allocates the
 * SysEx memory and fills the device table. Switching Using on, or changing Port while it is on,
 * goes through Prepare, which opens and starts the device and queues the buffers; UnPrepare undoes
 * this in reverse. Messages arrive through MidiInCallback on the delivery thread, which shares the
 * switches, the handlers and the Stopping flag with the thread that sets the properties.
 */
#include "MidiIn.h"

#include <algorithm>
#include <iterator>
#include <new>

#include <win32/winbase.h>
#include <winmm/mmsystem.h>

const TTypeInfo TypeInfo_TMidiInShortEvent = EventType<TMidiInShortEvent>("TMidiInShortEvent");
const TTypeInfo TypeInfo_TMidiInSysExEvent = EventType<TMidiInSysExEvent>("TMidiInSysExEvent");

namespace {

// The defaults of true for UseShort and UseSysEx match what the constructor sets, so change both
// places together.
const TPropInfo kMidiInProperties[] = {
    OrdProperty<&TMidiIn::Using, &TMidiIn::SetUsing>("Using", TypeInfo_Boolean, false),
    OrdProperty<&TMidiIn::Port, &TMidiIn::SetPort>("Port", TypeInfo_Integer, 0),
    OrdProperty<&TMidiIn::NumDevs, nullptr>("NumDevs", TypeInfo_Integer),
    EventProperty<&TMidiIn::OnShort, &TMidiIn::SetOnShort>("OnShort", TypeInfo_TMidiInShortEvent),
    OrdProperty<&TMidiIn::UseShort, &TMidiIn::SetUseShort>("UseShort", TypeInfo_Boolean, true),
    EventProperty<&TMidiIn::OnSysEx, &TMidiIn::SetOnSysEx>("OnSysEx", TypeInfo_TMidiInSysExEvent),
    OrdProperty<&TMidiIn::UseSysEx, &TMidiIn::SetUseSysEx>("UseSysEx", TypeInfo_Boolean, true),
};

// The name a device shows when its capability query fails.
constexpr char kUnnamedDevice[] = "(unnamed MIDI input)";

char* LockedBlock(SIZE_T size) {
  HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE | GMEM_DDESHARE, size);
  return h != nullptr ? static_cast<char*>(GlobalLock(h)) : nullptr;
}

// Recovers the handle from the locked address, so the component need store only the pointer.
void FreeBlock(void* p) {
  if (p != nullptr) GlobalFree(GlobalHandle(p));
}

}  // namespace

const TClassInfo TMidiIn::StaticClass{"TMidiIn", &TComponent::StaticClass,
                                      [](TComponent* o) -> TComponent* { return new TMidiIn(o); }, kMidiInProperties};

TMidiIn::TMidiIn(TComponent* AOwner) : TComponent(AOwner) {
  FUseShort = true;
  Stopping = false;
  FUseSysEx = true;
  SysExData = LockedBlock(SysExBufferCount * SysExBufferSize);
  SysExHeaders = reinterpret_cast<MIDIHDR*>(LockedBlock(SysExBufferCount * sizeof(MIDIHDR)));
  DevCaps = new (std::nothrow) MIDIINCAPSA[MaxDevices];
  // All three pointers end up null together, which lets Prepare and UnPrepare test SysExData
  // alone.
  if (SysExData == nullptr || SysExHeaders == nullptr || DevCaps == nullptr) {
    // Without its memory the component counts no device and never opens one.
    FreeBlock(SysExData);
    FreeBlock(SysExHeaders);
    delete[] DevCaps;
    SysExData = nullptr;
    SysExHeaders = nullptr;
    DevCaps = nullptr;
    return;
  }
  FNumDevs = static_cast<int>(midiInGetNumDevs());
  // DevCaps has room for MaxDevices records: with 15 devices present, only 0 to 11 are listed.
  if (FNumDevs > MaxDevices) FNumDevs = MaxDevices;
  for (int i = 0; i < FNumDevs; ++i) {
    if (midiInGetDevCapsA(static_cast<UINT>(i), &DevCaps[i], sizeof(MIDIINCAPSA)) != MMSYSERR_NOERROR) {
      static_assert(sizeof kUnnamedDevice <= sizeof DevCaps[i].szPname);
      std::copy(std::begin(kUnnamedDevice), std::end(kUnnamedDevice), DevCaps[i].szPname);
    }
  }
}

TMidiIn::~TMidiIn() {
  // The device must be closed before the blocks are freed, since its queued headers point into
  // them.
  if (FUsing) UnPrepare();
  FreeBlock(SysExData);
  FreeBlock(SysExHeaders);
  delete[] DevCaps;
}

void TMidiIn::SetUsing(bool Value) {
  if (Value && !FUsing) {
    Prepare();
  } else if (!Value && FUsing) {
    UnPrepare();
  }
  FUsing = Value;
}

void TMidiIn::SetPort(int Value) {
  // With two devices, 0 and 1 are accepted and 2 leaves the port as it was.
  if (Value >= FNumDevs) return;
  if (!FUsing) {
    FPort = Value;
    return;
  }
  UnPrepare();
  FPort = Value;
  Prepare();
}

void TMidiIn::Prepare() {
  if (SysExData == nullptr) {
    OpenResult = MMSYSERR_NOMEM;
    return;
  }
  OpenResult = midiInOpen(&DeviceHandle, static_cast<UINT>(FPort), reinterpret_cast<DWORD_PTR>(&MidiInCallback),
                          reinterpret_cast<DWORD_PTR>(this), CALLBACK_FUNCTION);
  midiInStart(DeviceHandle);
  PrepSysEx();
}

void TMidiIn::UnPrepare() {
  if (SysExData == nullptr) return;
  // This must precede the reset, which returns the queued buffers through LongIn; without the flag
  // they would be queued again and the close would find the device still busy.
  Stopping = true;
  midiInStop(DeviceHandle);
  midiInReset(DeviceHandle);
  // Headers can be unprepared only once the reset has taken them out of the queue.
  UnPrepSysEx();
  CloseResult = midiInClose(DeviceHandle);
  BuffersQueued = false;
}

void TMidiIn::PrepSysEx() {
  Stopping = false;
  for (int i = 0; i < SysExBufferCount; ++i) {
    MIDIHDR* h = &SysExHeaders[i];
    // Each header gets its own slice of the block: header 3 starts at byte 384.
    h->lpData = SysExData + SysExBufferSize * i;
    h->dwBufferLength = SysExBufferSize;
    h->dwFlags = 0;
    midiInPrepareHeader(DeviceHandle, h, sizeof(MIDIHDR));
    if (!BuffersQueued) midiInAddBuffer(DeviceHandle, h, sizeof(MIDIHDR));
  }
  BuffersQueued = true;
}

void TMidiIn::UnPrepSysEx() {
  for (int i = 0; i < SysExBufferCount; ++i) midiInUnprepareHeader(DeviceHandle, &SysExHeaders[i], sizeof(MIDIHDR));
}

void TMidiIn::ShortIn(TMessage& Msg) {
  if (!FUseShort.load(std::memory_order_relaxed)) return;
  // One copy serves both the test and the call, so a handler replaced in between cannot leave an
  // empty one to be called.
  const TMidiInShortEvent handler = FOnShort.Load();
  if (!handler) return;
  // The status is in the lowest byte: 0x643C90 gives status 0x90, then 0x3C and 0x64.
  const auto packed = static_cast<DWORD>(Msg.LParam);
  handler(this, static_cast<Byte>(packed & 0xFF), static_cast<Byte>((packed >> 8) & 0xFF),
          static_cast<Byte>((packed >> 16) & 0xFF));
}

void TMidiIn::LongIn(TMessage& Msg) {
  if (Stopping.load(std::memory_order_acquire)) return;
  auto* h = reinterpret_cast<MIDIHDR*>(Msg.LParam);
  if (FUseSysEx.load(std::memory_order_relaxed)) {
    if (const TMidiInSysExEvent handler = FOnSysEx.Load()) handler(this, h->lpData, static_cast<int>(h->dwBytesRecorded));
  }
  // The flags still carry the marks of the finished use; they are cleared and the header is
  // prepared afresh before the buffer is queued again. This happens even with UseSysEx off or no
  // handler set, otherwise the queue would run dry after eight buffers.
  h->dwFlags = 0;
  midiInUnprepareHeader(DeviceHandle, h, sizeof(MIDIHDR));
  midiInPrepareHeader(DeviceHandle, h, sizeof(MIDIHDR));
  midiInAddBuffer(DeviceHandle, h, sizeof(MIDIHDR));
}

void MidiInCallback(HMIDIIN, UINT wMsg, DWORD_PTR dwInstance, DWORD_PTR dwParam1, DWORD_PTR dwParam2) {
  auto* midiIn = reinterpret_cast<TMidiIn*>(dwInstance);
  TMessage msg;
  msg.WParam = dwParam2;
  // For MIM_DATA this is the packed message, for MIM_LONGDATA the address of the header.
  msg.LParam = static_cast<std::intptr_t>(dwParam1);
  switch (wMsg) {
    case MIM_DATA: midiIn->ShortIn(msg); break;
    case MIM_LONGDATA: midiIn->LongIn(msg); break;
    default: break;
  }
}

namespace Midiin {
void Register() { RegisterComponents("Custom components", {&TMidiIn::StaticClass}); }
}  // namespace Midiin
