#include "analyser/PortLister.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace analyser {
namespace {

// The first census a moment after the start: the window's first frame does not wait on the
// MIDI systems' libraries being loaded and asked.
constexpr std::chrono::milliseconds kFirstLook{150};
// A client registers its ports one by one as it starts: the census waits for the last of a
// burst of changes rather than taking one per port.
constexpr std::chrono::milliseconds kSettle{40};

}  // namespace

PortLister::PortLister(std::chrono::milliseconds Poll)
    : poll_(Poll), changedFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), thread_(&PortLister::Run, this) {}

PortLister::~PortLister() {
  midi::UnwatchPorts(*this);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
  if (changedFd_ >= 0) close(changedFd_);
}

std::optional<PortList> PortLister::Changed() {
  std::uint64_t count = 0;
  (void)!read(changedFd_, &count, sizeof count);
  std::lock_guard<std::mutex> lock(mutex_);
  if (!fresh_) return std::nullopt;
  fresh_ = false;
  return list_;
}

void PortLister::Again() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    again_ = true;
  }
  wake_.notify_all();
}

// The MIDI system's notification thread: a flag and a wake-up.
void PortLister::PortsChanged() { Again(); }

// The lister's thread.
void PortLister::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  wake_.wait_for(lock, kFirstLook, [this] { return stop_ || again_; });
  while (!stop_) {
    again_ = false;
    lock.unlock();
    // Asked at every look: a JACK server that came (back) is watched from then on.
    const bool told = midi::WatchPorts(*this);
    const midi::Census census = midi::InputCensus();
    PortList now;
    for (const midi::Port& p : census.Ports) now.Names.push_back(p.Name);
    now.AnySystem = !census.Systems.empty();
    now.Told = told;
    lock.lock();
    if (first_ || now.Names != list_.Names || now.AnySystem != list_.AnySystem) {
      list_ = std::move(now);
      fresh_ = true;
      first_ = false;
      const std::uint64_t one = 1;
      (void)!write(changedFd_, &one, sizeof one);
    }
    list_.Told = told;
    if (!wake_.wait_for(lock, poll_, [this] { return stop_ || again_; })) continue;
    // Told of a change: the rest of its burst first.
    while (!stop_ && again_) {
      again_ = false;
      wake_.wait_for(lock, kSettle, [this] { return stop_ || again_; });
    }
  }
}

}  // namespace analyser
