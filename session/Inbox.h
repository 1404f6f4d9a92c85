#pragma once
// The hand-over of messages from the MIDI inputs' delivery threads to the session's thread,
// which runs the analysis: a ring of fixed entries, made once, that several delivery threads
// may fill at once (a port named and our own port beside it, or our own port on two systems,
// each deliver on a thread of their own) and one thread empties. Each message keeps its own
// time and the moment it was delivered (the detector window counts a clock then: see
// analysis/DetectorWindows.h).
// A delivery thread only claims an entry, copies the message in and marks it written (no
// allocation, no lock); when the session's thread has found the ring empty since its last
// wake-up, the message also wakes it, once, through an eventfd.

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

  /// Capacity: a power of two.
  explicit Inbox(std::size_t Capacity = 1 << 16) : entries_(std::make_unique<Entry[]>(Capacity)), mask_(Capacity - 1) {
    for (std::size_t i = 0; i < Capacity; ++i) entries_[i].Turn.store(i, std::memory_order_relaxed);
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  ~Inbox() {
    if (wake_ >= 0) close(wake_);
  }
  Inbox(const Inbox&) = delete;
  Inbox& operator=(const Inbox&) = delete;

  /// Readable when messages wait (or the input ended).
  int WakeFd() const { return wake_; }

  /// A delivery thread. False (and counted) when the ring is full.
  bool Push(std::int64_t timeNs, const std::uint8_t* data, std::size_t size) { return Push(timeNs, timeNs, data, size); }
  /// The same, delivered at DeliveredNs.
  bool Push(std::int64_t timeNs, std::int64_t deliveredNs, const std::uint8_t* data, std::size_t size) {
    // An entry whose turn is the place claimed is free for it; one a lap behind still holds the
    // message of the lap before, which the session's thread has not taken: the ring is full.
    std::size_t place = head_.load(std::memory_order_relaxed);
    Entry* e = nullptr;
    for (;;) {
      e = &entries_[place & mask_];
      const std::size_t turn = e->Turn.load(std::memory_order_acquire);
      if (turn == place) {
        if (head_.compare_exchange_weak(place, place + 1, std::memory_order_relaxed)) break;
      } else if (turn < place) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return false;
      } else {
        place = head_.load(std::memory_order_relaxed);  // another thread claimed it first
      }
    }
    Message& m = e->M;
    m.TimeNs = timeNs;
    m.DeliveredNs = deliveredNs;
    m.Size = static_cast<std::uint8_t>(size < 3 ? size : 3);
    std::memcpy(m.Bytes, data, m.Size);
    // Written, then the look at whether the session's thread sleeps, both in the one order all
    // threads agree on: either it sees this message before it sleeps, or this sees it asleep.
    e->Turn.store(place + 1, std::memory_order_seq_cst);
    if (idle_.exchange(false, std::memory_order_seq_cst)) Wake();
    return true;
  }

  /// Any thread: wakes the session's thread.
  void Wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = write(wake_, &one, sizeof one);
  }

  /// The session's thread: the next message, if any, in the order the delivery threads claimed
  /// their entries (one still being written waits for the next call, and wakes the thread when
  /// written). False: none waits, and the next message wakes the thread.
  bool Pop(Message& out) {
    if (Take(out)) return true;
    idle_.store(true, std::memory_order_seq_cst);
    if (!Take(out)) return false;
    idle_.store(false, std::memory_order_relaxed);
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
  struct Entry {
    std::atomic<std::size_t> Turn;  // the place it is free for; that place + 1 once written
    Message M;
  };

  bool Take(Message& out) {
    const std::size_t place = tail_;
    Entry& e = entries_[place & mask_];
    if (e.Turn.load(std::memory_order_seq_cst) != place + 1) return false;
    out = e.M;
    e.Turn.store(place + mask_ + 1, std::memory_order_release);  // free for the next lap
    tail_ = place + 1;
    return true;
  }

  std::unique_ptr<Entry[]> entries_;
  const std::size_t mask_;
  int wake_ = -1;
  alignas(64) std::atomic<std::size_t> head_{0};  // the next place to claim
  alignas(64) std::size_t tail_ = 0;              // the session's thread's: the next place to take
  std::atomic<bool> idle_{true};                  // the session's thread found the ring empty
  std::atomic<std::uint64_t> dropped_{0};
};

}  // namespace session
