#pragma once
// The input ports there are, looked at on a thread of its own every 2 s: a census asks each
// MIDI system (JACK: a client opened and closed), which takes milliseconds and can take as long
// as a server that does not answer; the window's thread only takes the list when it changed.
//
// Threads: the constructor, the destructor and Changed run on the UI thread; the census on the
// lister's own.

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace analyser {

struct PortList {
  std::vector<std::string> Names;  ///< full names, as the census gives them
  bool AnySystem = false;          ///< a MIDI system is running at all
};

class PortLister {
 public:
  PortLister();
  ~PortLister();
  PortLister(const PortLister&) = delete;
  PortLister& operator=(const PortLister&) = delete;

  /// The list, when it changed since it was last taken (the first: at once when ready).
  std::optional<PortList> Changed();
  /// Look again now (after a session failed to find its port, say).
  void Again();

 private:
  void Run();

  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false, again_ = false, fresh_ = false, first_ = true;
  PortList list_;
  std::thread thread_;
};

}  // namespace analyser
