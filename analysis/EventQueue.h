#pragma once
// The events of one analysis, oldest first, in a ring made once. Should more pile up than it
// holds, the oldest are lost and counted; the next take says so first, as a warning event of its
// own, so that a front end that fell behind learns what it missed.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "analysis/Events.h"

namespace analysis {

class EventQueue {
 public:
  explicit EventQueue(std::size_t Capacity) : ring_(Capacity) {}

  /// The event put in, for its caller to finish (a tempo change's tempi).
  Event& Push(const Event& E) {
    if (count_ == ring_.size()) {
      head_ = (head_ + 1) % ring_.size();
      --count_;
      ++lost_;
    }
    Event& slot = ring_[(head_ + count_) % ring_.size()];
    slot = E;
    ++count_;
    return slot;
  }
  /// Up to Max of the events since the last take, oldest first: how many. Events lost since the
  /// last take come first as one EventsLost (Value: how many), at the time of the oldest kept.
  std::size_t Take(Event* Out, std::size_t Max) {
    std::size_t n = 0;
    if (Max > 0 && lost_ > told_) {
      Event e{};
      e.Kind = EventKind::EventsLost;
      e.TimeNs = count_ > 0 ? ring_[head_].TimeNs : lastTimeNs_;
      e.Value = lost_ - told_;
      told_ = lost_;
      Out[n++] = e;
    }
    while (n < Max && count_ > 0) {
      Out[n] = ring_[head_];
      lastTimeNs_ = Out[n].TimeNs;
      ++n;
      head_ = (head_ + 1) % ring_.size();
      --count_;
    }
    return n;
  }
  std::int64_t Lost() const { return lost_; }
  /// The newest event put in (there must be one).
  Event& Newest() { return ring_[(head_ + count_ - 1) % ring_.size()]; }
  bool Empty() const { return count_ == 0; }

 private:
  std::vector<Event> ring_;
  std::size_t head_ = 0, count_ = 0;
  std::int64_t lost_ = 0, told_ = 0;
  std::int64_t lastTimeNs_ = 0;
};

}  // namespace analysis
