#include "MidiOut.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iterator>
#include <new>
#include <thread>

namespace {

const TPropInfo kMidiOutProperties[] = {
    OrdProperty<&TMidiOut::Using, &TMidiOut::SetUsing>("Using", TypeInfo_Boolean, false),
    OrdProperty<&TMidiOut::Port, &TMidiOut::SetPort>("Port", TypeInfo_Integer, 0),
    OrdProperty<&TMidiOut::NumDevs, nullptr>("NumDevs", TypeInfo_Integer, 0),
};

// The name a device shows when its capability query fails.
constexpr char kUnnamedDevice[] = "(unnamed MIDI output)";

// A close that answers "still playing" is retried at once, up to kCloseRetriesAtOnce times; a
// device still busy after that (a long SysEx at MIDI speed) gets a millisecond between further
// tries, for up to kCloseRetryLimit in all. Then the port is reset, which hands back what it
// still holds, and closed once more: a device that never lets go cannot hang the caller.
constexpr int kCloseRetriesAtOnce = 100;
constexpr std::chrono::seconds kCloseRetryLimit{2};

// How long a SysEx may take to leave: MIDI's own speed (31,250 baud, 3,125 bytes a second)
// plus a second of slack for the driver. A wait past that ends with a reset of the port.
std::chrono::milliseconds SysExLimit(int length) { return std::chrono::milliseconds(1000 + length * 1000LL / 3125); }

}  // namespace

const TClassInfo TMidiOut::StaticClass{"TMidiOut", &TComponent::StaticClass,
                                       [](TComponent* o) -> TComponent* { return new TMidiOut(o); },
                                       kMidiOutProperties};

TMidiOut::TMidiOut(TComponent* AOwner) : TComponent(AOwner) {
  DevCaps = new (std::nothrow) MIDIOUTCAPSA[MaxDevices];
  if (DevCaps == nullptr) return;  // without its table the component counts no device
  FNumDevs = static_cast<int>(midiOutGetNumDevs());
  if (FNumDevs > MaxDevices) FNumDevs = MaxDevices;
  for (int i = 0; i < FNumDevs; ++i) {
    if (midiOutGetDevCapsA(static_cast<UINT>(i), &DevCaps[i], sizeof(MIDIOUTCAPSA)) != MMSYSERR_NOERROR) {
      // An unfilled record would hold whatever the heap gave: a reader of its name would run
      // past it.
      static_assert(sizeof kUnnamedDevice <= sizeof DevCaps[i].szPname);
      std::copy(std::begin(kUnnamedDevice), std::end(kUnnamedDevice), DevCaps[i].szPname);
    }
  }
}

TMidiOut::~TMidiOut() {
  if (FUsing) ClosePort();
  delete[] DevCaps;
}

void TMidiOut::OpenPort(int Device) {
  OpenResult = midiOutOpen(&DeviceHandle, static_cast<UINT>(Device), 0, 0, CALLBACK_NULL);
}

void TMidiOut::ClosePort() {
  const auto until = std::chrono::steady_clock::now() + kCloseRetryLimit;
  for (int attempt = 1;; ++attempt) {
    CloseResult = midiOutClose(DeviceHandle);
    if (CloseResult != MIDIERR_STILLPLAYING || std::chrono::steady_clock::now() >= until) break;
    if (attempt >= kCloseRetriesAtOnce) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (CloseResult == MIDIERR_STILLPLAYING) {
    midiOutReset(DeviceHandle);
    CloseResult = midiOutClose(DeviceHandle);
  }
}

namespace {
// A close that fails for any reason but a handle that is no port (the handle of a failed open)
// leaves the port open at the layer.
bool StillOpen(MMRESULT closeResult) { return closeResult != MMSYSERR_NOERROR && closeResult != MMSYSERR_INVALHANDLE; }
}  // namespace

// A port that is still open after its close goes on being reported as open (Using stays true)
// and keeps its handle, so that a later close or the destructor can still close it, and no open
// overwrites the handle.
void TMidiOut::SetUsing(bool Value) {
  if (Value && !FUsing) {
    OpenPort(FPort);
  } else if (!Value && FUsing) {
    ClosePort();
    if (StillOpen(CloseResult)) return;
  }
  FUsing = Value;
}

void TMidiOut::SetPort(int Value) {
  if (Value >= FNumDevs) return;
  if (!FUsing) {
    FPort = Value;
    return;
  }
  ClosePort();
  if (StillOpen(CloseResult)) return;
  FPort = Value;
  OpenPort(Value);
}

void TMidiOut::Put(char Status, char First, char Second) {
  if (!FUsing) return;
  const DWORD word = static_cast<DWORD>(static_cast<unsigned char>(Status)) |
                     (static_cast<DWORD>(static_cast<unsigned char>(First)) << 8) |
                     (static_cast<DWORD>(static_cast<unsigned char>(Second)) << 16);
  midiOutShortMsg(DeviceHandle, word);
}

void TMidiOut::Reset() {
  if (FUsing) midiOutReset(DeviceHandle);
}

void TMidiOut::SysEx(char* Data, int Length) {
  if (!FUsing || Length < 3) return;
  MIDIHDR header{};
  header.lpData = Data;
  header.dwBufferLength = static_cast<DWORD>(Length);
  header.dwFlags = 0;
  const MMRESULT prepared = midiOutPrepareHeader(DeviceHandle, &header, sizeof header);
  const MMRESULT sent = prepared == MMSYSERR_NOERROR ? midiOutLongMsg(DeviceHandle, &header, sizeof header) : prepared;
  // Only a message the driver took will ever be marked done. The flag may be set by another
  // thread: each pass reads it from memory.
  if (sent == MMSYSERR_NOERROR) {
    const std::atomic_ref<DWORD> flags(header.dwFlags);
    const auto until = std::chrono::steady_clock::now() + SysExLimit(Length);
    for (unsigned spins = 0; (flags.load(std::memory_order_acquire) & MHDR_DONE) == 0; ++spins) {
      if ((spins & 0x3FF) == 0 && std::chrono::steady_clock::now() > until) {
        midiOutReset(DeviceHandle);  // hands the buffer back, marked done
        break;
      }
      std::this_thread::yield();
    }
  }
  midiOutUnprepareHeader(DeviceHandle, &header, sizeof header);
}

namespace Midiout {
void Register() { RegisterComponents("Custom components", {&TMidiOut::StaticClass}); }
}  // namespace Midiout
