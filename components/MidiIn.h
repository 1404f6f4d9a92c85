#pragma once
// TMidiIn: one MIDI input port. Takes a census of the input devices when created, opens the
// device Port while Using is true, delivers every short message to OnShort and every SysEx
// buffer to OnSysEx, keeping eight SysEx buffers of 128 bytes queued.

#include <atomic>

#include <vcl/Classes.h>
#include <winmm/mmsystem.h>

/// Runs on the MIDI delivery thread, for each short message: status and two data bytes.
using TMidiInShortEvent = TClosure<void(TObject* Sender, Byte Status, Byte First, Byte Second)>;
/// Runs on the MIDI delivery thread, for each filled SysEx buffer; SysExAdd is valid only
/// during the call (the buffer goes back into the queue when the handler returns).
using TMidiInSysExEvent = TClosure<void(TObject* Sender, char* SysExAdd, int MsgSize)>;
extern const TTypeInfo TypeInfo_TMidiInShortEvent;
extern const TTypeInfo TypeInfo_TMidiInSysExEvent;

class TMidiIn : public TComponent {
 public:
  static constexpr int MaxDevices = 12;
  static constexpr int SysExBufferCount = 8;
  static constexpr int SysExBufferSize = 128;

 protected:
  bool FUsing = false;
  int FPort = 0;
  int FNumDevs = 0;
  std::atomic<bool> FUseShort{false};  // read on the delivery thread, may change at any time
  TSharedClosure<void(TObject*, Byte, Byte, Byte)> FOnShort;
  HMIDIIN DeviceHandle = nullptr;
  char* SysExData = nullptr;           // SysExBufferCount buffers of SysExBufferSize bytes
  std::atomic<bool> FUseSysEx{false};
  TSharedClosure<void(TObject*, char*, int)> FOnSysEx;
  MIDIHDR* SysExHeaders = nullptr;     // header i describes buffer i

 public:
  /// MaxDevices records; the first NumDevs are filled, each with a zero-terminated name.
  MIDIINCAPSA* DevCaps = nullptr;
  MMRESULT OpenResult = 0;
  MMRESULT CloseResult = 0;

 protected:
  // Set from the first step of a close until the next open readies the buffers: buffers that
  // the device hands back meanwhile are dropped. The delivery thread reads it.
  std::atomic<bool> Stopping{false};
  bool BuffersQueued = false;

 public:
  explicit TMidiIn(TComponent* AOwner);
  ~TMidiIn() override;

  static const TClassInfo StaticClass;
  const TClassInfo& ClassType() const override { return StaticClass; }

  bool Using() const { return FUsing; }
  void SetUsing(bool Value);
  int Port() const { return FPort; }
  void SetPort(int Value);
  int NumDevs() const { return FNumDevs; }
  TMidiInShortEvent OnShort() const { return FOnShort.Load(); }
  void SetOnShort(TMidiInShortEvent Value) { FOnShort.Store(Value); }
  bool UseShort() const { return FUseShort.load(std::memory_order_relaxed); }
  void SetUseShort(bool Value) { FUseShort.store(Value, std::memory_order_relaxed); }
  TMidiInSysExEvent OnSysEx() const { return FOnSysEx.Load(); }
  void SetOnSysEx(TMidiInSysExEvent Value) { FOnSysEx.Store(Value); }
  bool UseSysEx() const { return FUseSysEx.load(std::memory_order_relaxed); }
  void SetUseSysEx(bool Value) { FUseSysEx.store(Value, std::memory_order_relaxed); }

 protected:
  void Prepare();
  void UnPrepare();
  void PrepSysEx();
  void UnPrepSysEx();
  /// The delivery thread: one short message in Msg.LParam.
  void ShortIn(TMessage& Msg);
  /// The delivery thread: one returned buffer, whose header is at Msg.LParam.
  void LongIn(TMessage& Msg);

  friend void MidiInCallback(HMIDIIN hMidiIn, UINT wMsg, DWORD_PTR dwInstance, DWORD_PTR dwParam1, DWORD_PTR dwParam2);
};

/// The driver callback handed to midiInOpen; dwInstance is the TMidiIn. Runs on the MIDI
/// delivery thread: no allocation and no lock on the way to OnShort.
void MidiInCallback(HMIDIIN hMidiIn, UINT wMsg, DWORD_PTR dwInstance, DWORD_PTR dwParam1, DWORD_PTR dwParam2);

namespace Midiin {
/// Places TMidiIn on the palette page "Custom components" of a design environment.
void Register();
}  // namespace Midiin
