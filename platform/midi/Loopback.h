#pragma once
// The loopback MIDI system: devices that live inside the process, for tests. While a Loopback
// exists it serves every census and open instead of ALSA and JACK.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "midi/Midi.h"

namespace midi {

class Loopback {
 public:
  /// Selects the loopback system, with no devices.
  Loopback();
  /// Selects ALSA and JACK again. Its ports must be closed first.
  ~Loopback();
  Loopback(const Loopback&) = delete;
  Loopback& operator=(const Loopback&) = delete;

  /// Declares an input device; its number is its place in the order of declaration, and its
  /// census entry says so in Port::Device. Told to the listeners of WatchPorts, as a device
  /// that comes is on JACK.
  std::uint32_t AddInput(const std::string& Name);
  /// Every open of input Id fails with Why from now on (Ok: opens succeed again).
  void FailInputOpen(std::uint32_t Id, Result Why);
  bool InputOpen(std::uint32_t Id) const;
  /// Bytes arriving at input Id at TimeNs (CLOCK_MONOTONIC), handed to the sink as one piece
  /// from the driver's own thread; returns once they are delivered. Any bytes, not only whole
  /// messages: a stream as a cable brings it. Lost when nobody has the input open.
  void Send(std::uint32_t Id, const std::uint8_t* Data, std::size_t Size, std::int64_t TimeNs);
  /// The same, stamped with the present time.
  void Send(std::uint32_t Id, const std::uint8_t* Data, std::size_t Size);
  void Send(std::uint32_t Id, std::initializer_list<std::uint8_t> Bytes);
  /// The driver's thread sends Pattern to input Id over and over until StopFlood.
  void StartFlood(std::uint32_t Id, std::vector<std::uint8_t> Pattern);
  /// Returns once the flood has stopped; the number of whole patterns sent.
  long long StopFlood();
  /// What an open input of device Id reports as dropped by the transport.
  void SetDropped(std::uint32_t Id, std::uint64_t Count);
  /// What an open input of device Id reports of its time base: its rate error (ppm) and the
  /// restarts of its line.
  void SetTimeBase(std::uint32_t Id, double RateErrorPpm, std::uint64_t Restarts);

  /// Declares an output device.
  std::uint32_t AddOutput(const std::string& Name);
  void FailOutputOpen(std::uint32_t Id, Result Why);
  bool OutputOpen(std::uint32_t Id) const;
  /// Every message sent to output Id, in order, each as its bytes.
  std::vector<std::vector<std::uint8_t>> Sent(std::uint32_t Id) const;
  /// Output Id's time line from now on, as the test moves it: Rate units a second, at Now; at
  /// most Room messages wait for their time at once (more: NotReady). Before this, it has none.
  void SetOutputClock(std::uint32_t Id, double Rate, std::int64_t Now, std::size_t Room = 1024);
  struct Timed {
    std::int64_t At;
    std::vector<std::uint8_t> Bytes;
    bool Late;  ///< due before the line's now when it was handed over
  };
  /// Every message sent to output Id with a time, in order.
  std::vector<Timed> SentAt(std::uint32_t Id) const;
  /// The inputs output Id was connected to (ConnectTo), by name.
  std::vector<std::string> ConnectedTo(std::uint32_t Id) const;
  /// While held, long messages stay in flight; otherwise the driver's thread completes each
  /// soon after it was sent.
  void HoldLongMessages(bool Hold);
  /// Completes the long messages in flight, from the driver's thread; returns once done.
  void CompleteLongMessages();
  /// The next Times closes of output Id find the device busy (-1: every one), as a device that
  /// still sends; a reset of the output ends that.
  void AnswerBusy(std::uint32_t Id, int Times);
  /// Every close of output Id is refused with Why, reset or not (Ok: closes work again).
  void FailOutputClose(std::uint32_t Id, Result Why);
  /// Long messages to output Id are refused with Why (Ok: taken again).
  void FailLongMessages(std::uint32_t Id, Result Why);

  struct Impl;
};

}  // namespace midi
