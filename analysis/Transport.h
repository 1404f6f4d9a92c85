#pragma once
// The transport as the messages tell it: running or stopped, the song position (in clocks, 24 a
// beat, counted while running), and the warnings a follower would trip on (a Song Position or a
// Continue while running). One object serves one thread; nothing allocates.

#include <cstddef>
#include <cstdint>

#include "analysis/EventQueue.h"
#include "analysis/Figures.h"

namespace analysis {

class Transport {
 public:
  /// A Start, Continue, Stop or Song Position at TimeNs (other messages are no business of it):
  /// true when it was one. Its counts go into C, what it tells into Events.
  bool Message(std::int64_t TimeNs, const std::uint8_t* Data, std::size_t Size, Counts& C, EventQueue& Events);
  /// A clock came: the song moves on while running.
  void Clock() {
    if (state_ == TransportState::Running) ++clocks_;
  }
  TransportState State() const { return state_; }
  Position Now() const;

 private:
  TransportState state_ = TransportState::Unknown;
  std::int64_t clocks_ = 0;  // the song position
};

}  // namespace analysis
