#pragma once
// The hand-over of messages from a MIDI input's delivery thread to the session's thread,
// which runs the analysis: a single-producer single-consumer ring of fixed entries, made once.
// Each message keeps its own time and the moment it was delivered (the detector window counts a
// clock then: see analysis/DetectorWindows.h).
// The delivery thread only copies a message in (no allocation, no lock); when it finds the ring
// empty it also wakes the session's thread, once, through an eventfd.

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

namespace session {

class Inbox {
 public:
  struct Message {
    std::int64_t TimeNs;
    std::int64_t DeliveredNs;  ///< when the delivery thread handed it over; TimeNs where not told
    std::uint8_t Size;
    std::uint8_t Bytes[3];
  };

  explicit Inbox(std::size_t Capacity = 1 << 16) : entries_(std::make_unique<Message[]>(Capacity)), mask_(Capacity - 1) {
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  ~Inbox() {
    if (wake_ >= 0) close(wake_);
  }
  Inbox(const Inbox&) = delete;
  Inbox& operator=(const Inbox&) = delete;

  /// Readable when messages wait (or the input ended).
  int WakeFd() const { return wake_; }

  /// The delivery thread. False (and counted) when the ring is full.
  bool Push(std::int64_t timeNs, const std::uint8_t* data, std::size_t size) { return Push(timeNs, timeNs, data, size); }
  /// The same, delivered at DeliveredNs.
  bool Push(std::int64_t timeNs, std::int64_t deliveredNs, const std::uint8_t* data, std::size_t size) {
    const std::size_t head = head_.load(std::memory_order_relaxed);
    const std::size_t tail = tail_.load(std::memory_order_acquire);
    if (head - tail > mask_) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    Message& m = entries_[head & mask_];
    m.TimeNs = timeNs;
    m.DeliveredNs = deliveredNs;
    m.Size = static_cast<std::uint8_t>(size < 3 ? size : 3);
    std::memcpy(m.Bytes, data, m.Size);
    head_.store(head + 1, std::memory_order_release);
    if (head == tail) Wake();
    return true;
  }

  /// Any thread: wakes the session's thread.
  void Wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = write(wake_, &one, sizeof one);
  }

  /// The session's thread: the next message, if any.
  bool Pop(Message& out) {
    const std::size_t tail = tail_.load(std::memory_order_relaxed);
    if (tail == head_.load(std::memory_order_acquire)) return false;
    out = entries_[tail & mask_];
    tail_.store(tail + 1, std::memory_order_release);
    return true;
  }

  /// The session's thread: takes the wake-up (after it has emptied the ring, a new message wakes it
  /// again).
  void Drain() {
    std::uint64_t n = 0;
    [[maybe_unused]] const ssize_t r = read(wake_, &n, sizeof n);
  }

  std::uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  std::unique_ptr<Message[]> entries_;
  const std::size_t mask_;
  int wake_ = -1;
  alignas(64) std::atomic<std::size_t> head_{0};
  alignas(64) std::atomic<std::size_t> tail_{0};
  std::atomic<std::uint64_t> dropped_{0};
};

}  // namespace session
