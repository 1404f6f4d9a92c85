#pragma once
// TMidiOut: one MIDI output port. Takes a census of the output devices when created, opens the
// device Port while Using is true, and sends short messages, resets and SysEx messages to it.
// Every operation runs on the caller's thread; an instance is for one thread at a time.

#include <vcl/Classes.h>
#include <winmm/mmsystem.h>

class TMidiOut : public TComponent {
 public:
  static constexpr int MaxDevices = 12;

 protected:
  bool FUsing = false;
  int FPort = 0;
  int FNumDevs = 0;
  HMIDIOUT DeviceHandle = nullptr;

 public:
  /// MaxDevices records; the first NumDevs are filled, each with a zero-terminated name.
  MIDIOUTCAPSA* DevCaps = nullptr;
  MMRESULT OpenResult = 0;
  MMRESULT CloseResult = 0;

  explicit TMidiOut(TComponent* AOwner);
  ~TMidiOut() override;

  static const TClassInfo StaticClass;
  const TClassInfo& ClassType() const override { return StaticClass; }

  bool Using() const { return FUsing; }
  void SetUsing(bool Value);
  int Port() const { return FPort; }
  void SetPort(int Value);
  int NumDevs() const { return FNumDevs; }

  /// One short message, the three bytes packed as they are (no validation, no running status).
  void Put(char Status, char First, char Second);
  void Reset();
  /// One system-exclusive message of Length bytes (3 at least) straight from Data, as it is;
  /// returns when the driver no longer needs the buffer.
  void SysEx(char* Data, int Length);

 private:
  void OpenPort(int Device);
  void ClosePort();
};

namespace Midiout {
/// Places TMidiOut on the palette page "Custom components" of a design environment.
void Register();
}  // namespace Midiout
