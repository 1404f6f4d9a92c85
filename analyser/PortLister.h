#pragma once
// The input ports there are, for the window's list. A census asks each MIDI system (JACK: a
// client opened and closed), which takes milliseconds and can take as long as a server that
// does not answer, so it runs on a thread of its own: at once when JACK tells that ports came,
// went or were renamed (its registration callback), and every Poll besides, for the ALSA
// sequencer, which does not tell, and for a JACK server that starts. The window's thread only
// takes the list when it changed.
//
// Threads: the constructor, the destructor, Changed and Again run on the UI thread; the census
// on the lister's own; PortsChanged on the MIDI system's notification thread.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <midi/Midi.h>

namespace analyser {

struct PortList {
  std::vector<std::string> Names;  ///< full names, as the census gives them
  bool AnySystem = false;          ///< a MIDI system is running at all
  bool Told = false;               ///< a system tells of its changes (JACK is up)
};

class PortLister final : midi::PortsListener {
 public:
  explicit PortLister(std::chrono::milliseconds Poll = std::chrono::seconds(2));
  ~PortLister();
  PortLister(const PortLister&) = delete;
  PortLister& operator=(const PortLister&) = delete;

  /// The list, when it changed since it was last taken (the first: at once when ready).
  std::optional<PortList> Changed();
  /// Readable when the list has changed: for the UI thread's event loop to wake on. Changed()
  /// empties it.
  int ChangedFd() const { return changedFd_; }
  /// Look again now (after a session failed to find its port, say).
  void Again();

 private:
  void PortsChanged() override;
  void Run();

  const std::chrono::milliseconds poll_;
  const int changedFd_;  // an eventfd
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false, again_ = false, fresh_ = false, first_ = true;
  PortList list_;
  std::thread thread_;
};

}  // namespace analyser
