#pragma once
// The latest of a value that one thread makes and another reads, without a lock: three slots,
// one the writer fills, one the reader holds, one between them, handed over by an atomic
// exchange. The reader always gets a whole value, the newest published; the writer never waits
// for it (a reader that falls behind misses values, it never holds the writer up).

#include <array>
#include <atomic>
#include <cstdint>

namespace analyser {

template <class T>
class Latest {
 public:
  /// The writer's thread: the slot to fill before Publish.
  T& Back() { return slots_[back_]; }
  /// The writer's thread: Back becomes the newest value.
  void Publish() { back_ = middle_.exchange(static_cast<std::uint8_t>(back_ | kFresh), std::memory_order_acq_rel) & kIndex; }
  /// The reader's thread: true when a newer value than the last taken was published; Front
  /// then holds it.
  bool Take() {
    if ((middle_.load(std::memory_order_relaxed) & kFresh) == 0) return false;
    front_ = middle_.exchange(front_, std::memory_order_acq_rel) & kIndex;
    return true;
  }
  /// The reader's thread: the value last taken.
  const T& Front() const { return slots_[front_]; }

 private:
  static constexpr std::uint8_t kIndex = 3, kFresh = 4;
  std::array<T, 3> slots_{};
  std::uint8_t back_ = 0, front_ = 1;
  std::atomic<std::uint8_t> middle_{2};
};

}  // namespace analyser
