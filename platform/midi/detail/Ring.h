#pragma once
// A single-producer single-consumer ring of timed MIDI messages: the hand-over between JACK's
// real-time process thread and a thread of ours, in either direction. Entries are plain data of
// fixed size, allocated once at construction: neither side allocates, locks or waits. A message
// takes one entry per 16 bytes (a short message one), and all of them are published at once, so
// the consumer only ever sees whole messages.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

namespace midi::detail {

class MessageRing {
 public:
  static constexpr std::size_t kBytesPerEntry = 16;

  /// Room for Entries entries (rounded up to a power of two); one is always left free.
  explicit MessageRing(std::size_t Entries) {
    std::size_t n = 2;
    while (n < Entries) n *= 2;
    entries_ = std::make_unique<Entry[]>(n);
    mask_ = n - 1;
  }

  /// The longest message that fits an empty ring, in bytes.
  std::size_t Capacity() const { return mask_ * kBytesPerEntry; }

  /// Producer. Writes the whole message, or nothing (false) when it does not fit now. Frame: a
  /// second time that goes with it (an input's: the server's frame of the message).
  bool Push(std::int64_t TimeNs, const std::uint8_t* Data, std::size_t Size, std::uint32_t Frame = 0) {
    if (Size == 0) return true;
    const std::size_t need = (Size + kBytesPerEntry - 1) / kBytesPerEntry;
    const std::size_t head = head_.load(std::memory_order_relaxed);
    const std::size_t tail = tail_.load(std::memory_order_acquire);
    if (need > mask_ - (head - tail)) return false;
    for (std::size_t i = 0; i < need; ++i) {
      Entry& e = entries_[(head + i) & mask_];
      const std::size_t n = i + 1 < need ? kBytesPerEntry : Size - i * kBytesPerEntry;
      e.TimeNs = TimeNs;
      e.Total = i == 0 ? static_cast<std::uint32_t>(Size) : 0;
      e.Frame = Frame;
      std::memcpy(e.Bytes, Data + i * kBytesPerEntry, n);
    }
    head_.store(head + need, std::memory_order_release);
    return true;
  }

  /// Whether nothing waits. Any thread.
  bool Empty() const { return tail_.load(std::memory_order_acquire) == head_.load(std::memory_order_acquire); }

  /// Consumer. The size of the next message (0: none), and its time (and its Frame).
  std::size_t Peek(std::int64_t& TimeNs, std::uint32_t* Frame = nullptr) const {
    const std::size_t tail = tail_.load(std::memory_order_relaxed);
    if (tail == head_.load(std::memory_order_acquire)) return 0;
    const Entry& e = entries_[tail & mask_];
    TimeNs = e.TimeNs;
    if (Frame != nullptr) *Frame = e.Frame;
    return e.Total;
  }

  /// Consumer. Copies the next message (Peek's size, which Out must hold) and takes it out.
  void Pop(std::uint8_t* Out) {
    std::int64_t time = 0;
    const std::size_t size = Peek(time);
    if (size == 0) return;
    const std::size_t tail = tail_.load(std::memory_order_relaxed);
    const std::size_t need = (size + kBytesPerEntry - 1) / kBytesPerEntry;
    for (std::size_t i = 0; i < need; ++i) {
      const std::size_t n = i + 1 < need ? kBytesPerEntry : size - i * kBytesPerEntry;
      std::memcpy(Out + i * kBytesPerEntry, entries_[(tail + i) & mask_].Bytes, n);
    }
    tail_.store(tail + need, std::memory_order_release);
  }

 private:
  struct Entry {
    std::int64_t TimeNs;
    std::uint32_t Total;  // the message's size, in its first entry
    std::uint32_t Frame;
    std::uint8_t Bytes[kBytesPerEntry];
  };

  std::unique_ptr<Entry[]> entries_;
  std::size_t mask_ = 0;
  // Counters that only grow (wrapping harmlessly); an index is the counter & mask_.
  alignas(64) std::atomic<std::size_t> head_{0};  // written by the producer
  alignas(64) std::atomic<std::size_t> tail_{0};  // written by the consumer
};

}  // namespace midi::detail
