#pragma once
// The loopback MIDI driver: devices that live inside the process, for tests. While a
// LoopbackDriver exists, the MIDI calls use it instead of the system driver (ALSA and JACK).
// It is the transport's loopback (midi/Loopback.h) as the MIDI calls see it, with their codes,
// and it keeps a log of the calls made on its ports.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "winmm/mmsystem.h"

namespace midi {
class Loopback;
}

namespace winmm {

/// A call the application made on a port of the driver.
enum class MidiCall { Open, Close, Start, Stop, Reset, Prepare, Unprepare, AddBuffer, ShortMsg, LongMsg };

class LoopbackDriver {
 public:
  /// Selects the loopback driver, with no devices.
  LoopbackDriver();
  /// Selects the system driver again. Ports of the loopback driver must be closed first.
  ~LoopbackDriver();
  LoopbackDriver(const LoopbackDriver&) = delete;
  LoopbackDriver& operator=(const LoopbackDriver&) = delete;

  /// Declares an input device; its id is its place in the order of declaration.
  UINT AddInput(const std::string& Name);
  /// Every open of input device Id fails with Code from now on (0: opens succeed again).
  void FailInputOpen(UINT Id, MMRESULT Code);
  /// Queries of input device Id's capabilities fail with Code from the next census on.
  void FailCapsQuery(UINT Id, MMRESULT Code);
  bool InputOpen(UINT Id) const;

  /// Bytes arriving at input device Id, delivered on the driver's own thread; returns once they
  /// are delivered. Bytes for a device that is not open are lost, as on a cable that no one
  /// listens to. They arrive now, or at TimeNs (CLOCK_MONOTONIC) as the device stamped them.
  void Send(UINT Id, const BYTE* Data, std::size_t Size);
  void Send(UINT Id, const BYTE* Data, std::size_t Size, std::int64_t TimeNs);
  void Send(UINT Id, std::initializer_list<BYTE> Bytes);
  /// The driver's thread sends Pattern to device Id over and over until StopFlood.
  void StartFlood(UINT Id, std::vector<BYTE> Pattern);
  /// Returns once the flood has stopped; the number of whole patterns sent.
  long long StopFlood();

  /// Declares an output device; its id is its place in the order of declaration.
  UINT AddOutput(const std::string& Name);
  void FailOutputOpen(UINT Id, MMRESULT Code);
  bool OutputOpen(UINT Id) const;
  /// Every message sent to output device Id, in order, each as its bytes.
  std::vector<std::vector<BYTE>> Sent(UINT Id) const;
  /// While held, long messages stay in flight; otherwise the driver's thread completes each
  /// soon after it was sent.
  void HoldLongMessages(bool Hold);
  /// Completes the long messages in flight, from the driver's thread; returns once done.
  void CompleteLongMessages();
  /// The next Times closes of output device Id answer MIDIERR_STILLPLAYING (-1: every one), as
  /// a device does while it still sends; a reset of the port ends that.
  void AnswerStillPlaying(UINT Id, int Times);
  /// Every close of output device Id fails with Code, reset or not (0: closes work again).
  void FailOutputClose(UINT Id, MMRESULT Code);

  /// Long messages to output device Id are refused with Code (0: taken again).
  void FailLongMessages(UINT Id, MMRESULT Code);

  struct Call {
    MidiCall What;
    UINT Device;
    const MIDIHDR* Header = nullptr;  // for the buffer calls
    DWORD Message = 0;                // for ShortMsg: the packed word as the application gave it
  };
  /// The calls made on the driver's ports, in order.
  std::vector<Call> Calls() const;
  void ClearCalls();
  /// Called on the calling thread as each call is made, before it takes effect.
  void OnCall(std::function<void(const Call&)> Hook);

 private:
  std::unique_ptr<midi::Loopback> devices_;
};

}  // namespace winmm
