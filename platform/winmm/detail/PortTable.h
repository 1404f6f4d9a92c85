#pragma once
// The open ports of one direction, by handle, and the census their device ids refer to: the
// same for MIDI input and output.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "winmm/detail/Transport.h"

namespace winmm::detail {

template <class Port>
class PortTable {
 public:
  explicit PortTable(bool Inputs) : inputs_(Inputs) {}

  /// A new census from the transport; how many devices it holds.
  UINT Census() {
    std::lock_guard lock(lock_);
    TakeLocked();
    return static_cast<UINT>(census_.size());
  }
  /// Device Id of the latest census (taken now if there is none yet).
  std::optional<CensusEntry> Device(UINT Id) {
    std::lock_guard lock(lock_);
    if (!taken_) TakeLocked();
    if (Id >= census_.size()) return std::nullopt;
    return census_[Id];
  }
  UINT Devices() {
    std::lock_guard lock(lock_);
    if (!taken_) TakeLocked();
    return static_cast<UINT>(census_.size());
  }
  /// The driver changed: the next call takes a new census.
  void Forget() {
    std::lock_guard lock(lock_);
    census_.clear();
    taken_ = false;
  }

  void Add(const void* Handle, std::shared_ptr<Port> P) {
    std::lock_guard lock(lock_);
    open_.emplace(Handle, std::move(P));
  }
  /// The port a handle stands for; null for a handle that is not an open port. The port stays
  /// alive while the caller holds it, also if another thread closes it meanwhile.
  std::shared_ptr<Port> Find(const void* Handle) {
    if (Handle == nullptr) return nullptr;
    std::lock_guard lock(lock_);
    auto it = open_.find(Handle);
    return it == open_.end() ? nullptr : it->second;
  }
  void Remove(const void* Handle) {
    std::lock_guard lock(lock_);
    open_.erase(Handle);
  }

 private:
  void TakeLocked() {
    census_ = TakeCensus(inputs_);
    taken_ = true;
  }

  const bool inputs_;
  std::mutex lock_;
  std::map<const void*, std::shared_ptr<Port>> open_;
  std::vector<CensusEntry> census_;
  bool taken_ = false;
};

/// A header the buffer calls can work with: the right size, with a buffer.
inline bool HeaderOk(const MIDIHDR* H, UINT Size) {
  return H != nullptr && Size == sizeof(MIDIHDR) && H->lpData != nullptr && H->dwBufferLength > 0;
}

}  // namespace winmm::detail
