#include "analyser/PortLister.h"

#include <chrono>

#include <midi/Midi.h>

namespace analyser {
namespace {

constexpr int kFirstLookMs = 150;

}  // namespace

PortLister::PortLister() : thread_(&PortLister::Run, this) {}

PortLister::~PortLister() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

std::optional<PortList> PortLister::Changed() {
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

// The lister's thread.
void PortLister::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  // The first census a moment after the start: the window's first frame does not wait on the
  // MIDI systems' libraries being loaded and asked.
  wake_.wait_for(lock, std::chrono::milliseconds(kFirstLookMs), [this] { return stop_ || again_; });
  while (!stop_) {
    lock.unlock();
    const midi::Census census = midi::InputCensus();
    PortList now;
    for (const midi::Port& p : census.Ports) now.Names.push_back(p.Name);
    now.AnySystem = !census.Systems.empty();
    lock.lock();
    if (first_ || now.Names != list_.Names || now.AnySystem != list_.AnySystem) {
      list_ = std::move(now);
      fresh_ = true;
      first_ = false;
    }
    wake_.wait_for(lock, std::chrono::seconds(2), [this] { return stop_ || again_; });
    again_ = false;
  }
}

}  // namespace analyser
