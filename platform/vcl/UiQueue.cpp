#include "vcl/UiQueue.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace vcl {
namespace {

struct Entry {
  const TObject* Target;
  UiQueue::Work Function;
  void* Context;
  bool operator==(const Entry&) const = default;
};

// Room for this many distinct entries before a post allocates. Each producer posts one refresh
// per target, so a handful is the working size.
constexpr std::size_t kInitialCapacity = 64;

class Queue {
 public:
  Queue() {
    fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd_ < 0) {
      std::perror("zorven: eventfd");
      std::abort();
    }
    pending_.reserve(kInitialCapacity);
    running_.reserve(kInitialCapacity);
  }

  void Post(const Entry& e) {
    bool signal = false;
    {
      std::lock_guard lock(lock_);
      if (std::find(pending_.begin(), pending_.end(), e) != pending_.end()) return;
      signal = pending_.empty();
      pending_.push_back(e);
    }
    if (signal) {
      const std::uint64_t one = 1;
      // A full counter (never reached) or an interrupted write leaves the queue signalled anyway.
      [[maybe_unused]] ssize_t n = write(fd_, &one, sizeof one);
    }
  }

  void Drop(const TObject* target) {
    {
      std::lock_guard lock(lock_);
      std::erase_if(pending_, [&](const Entry& e) { return e.Target == target; });
    }
    // The batch being run belongs to the UI thread; only it may clear entries there.
    if (std::this_thread::get_id() == runner_.load(std::memory_order_relaxed)) {
      for (std::size_t i = next_; i < running_.size(); ++i) {
        if (running_[i].Target == target) running_[i].Function = nullptr;
      }
    }
  }

  int RunPending() {
    std::uint64_t count = 0;
    [[maybe_unused]] ssize_t n = read(fd_, &count, sizeof count);
    if (runner_.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
      // A nested call (a modal loop started by queued work) has just taken the wake-up, so it
      // also takes what is waiting: it finishes the outer batch, then runs what was posted
      // since. Whatever is posted after this finds pending_ empty and signals again.
      {
        std::lock_guard lock(lock_);
        running_.insert(running_.end(), pending_.begin(), pending_.end());
        pending_.clear();
      }
      return RunBatch();
    }
    runner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    {
      std::lock_guard lock(lock_);
      running_.swap(pending_);
    }
    next_ = 0;
    const int ran = RunBatch();
    running_.clear();
    next_ = 0;
    runner_.store(std::thread::id(), std::memory_order_relaxed);
    return ran;
  }

  int PendingCount() {
    std::lock_guard lock(lock_);
    return static_cast<int>(pending_.size());
  }

  int Fd() const { return fd_; }

 private:
  int RunBatch() {
    int ran = 0;
    while (next_ < running_.size()) {
      const Entry e = running_[next_++];
      if (e.Function == nullptr) continue;
      e.Function(e.Context);
      ++ran;
    }
    return ran;
  }

  std::mutex lock_;
  std::vector<Entry> pending_;
  // UI thread only: the batch taken out of pending_, and the index of its next entry.
  std::vector<Entry> running_;
  std::size_t next_ = 0;
  std::atomic<std::thread::id> runner_{};
  int fd_ = -1;
};

Queue& TheQueue() {
  // Never destroyed: producers on other threads may post until the process ends.
  static Queue* q = new Queue;
  return *q;
}

}  // namespace

void UiQueue::Post(const TObject* Target, Work Work, void* Context) { TheQueue().Post({Target, Work, Context}); }

void UiQueue::Drop(const TObject* Target) { TheQueue().Drop(Target); }

int UiQueue::RunPending() { return TheQueue().RunPending(); }

int UiQueue::PendingCount() { return TheQueue().PendingCount(); }

int UiQueue::SignalFd() { return TheQueue().Fd(); }

}  // namespace vcl
