#pragma once
// Programs that the system tests start beside the tool: a private JACK server, JACK's command
// line clients, an X server. Each child ends when its Process does, and also when the test
// process dies (it is sent SIGTERM), so that nothing outlives a failed test.

#include <sys/types.h>

#include <chrono>
#include <thread>
#include <string>
#include <vector>

namespace zorven::test {

class Process {
 public:
  Process() = default;
  /// Starts Argv[0] (searched on PATH) with Argv; its output goes to LogPath (or /dev/null).
  explicit Process(std::vector<std::string> Argv, const std::string& LogPath = "");
  /// The same, its standard input a pipe that Say writes to (for an interactive program).
  struct Interactive {};
  Process(Interactive, std::vector<std::string> Argv, const std::string& LogPath);
  /// The same, with Fd of this process as the child's descriptor 3 (for a program that tells
  /// something on a descriptor it is given, as Xvfb -displayfd does).
  struct PassFd {
    int Fd;
  };
  Process(PassFd Pass, std::vector<std::string> Argv, const std::string& LogPath);
  /// Writes Text to its standard input (an Interactive process).
  void Say(const std::string& Text);
  /// Waits up to Timeout for it to end by itself; its exit status, or -1 when it did not end.
  int Wait(std::chrono::milliseconds Timeout);
  Process(Process&& Other) noexcept;
  Process& operator=(Process&& Other) noexcept;
  ~Process();

  bool Running();
  pid_t Pid() const { return pid_; }
  /// Sends Signal and waits for the exit (SIGKILL after Timeout); the exit status.
  int Stop(int Signal = 15, std::chrono::milliseconds Timeout = std::chrono::seconds(5));

 private:
  pid_t pid_ = -1;
  int status_ = 0;
  int input_ = -1;  // the write end of an Interactive process's standard input
};

struct CommandResult {
  int Status = -1;  // exit status, or -1 when it could not run or did not end in time
  std::string Output;  // stdout and stderr
};

/// Time on a CPU of all threads of process Pid so far, in seconds (from /proc/PID/task/*/schedstat).
double ProcessCpuSeconds(pid_t Pid);

/// Every thread's stack of the running process Pid, as gdb shows them, written to Path: what a
/// test that waited in vain for a peer keeps, to tell a hang from a slow start. Whether gdb
/// could take them.
bool SaveStacks(pid_t Pid, const std::string& Path);

/// Runs a command to its end with Input on its standard input.
CommandResult Run(std::vector<std::string> Argv, const std::string& Input = "",
                  std::chrono::milliseconds Timeout = std::chrono::seconds(10));

/// Waits until Condition holds or Timeout passes; whether it held.
template <class F>
bool WaitFor(F&& Condition, std::chrono::milliseconds Timeout) {
  const auto until = std::chrono::steady_clock::now() + Timeout;
  while (!Condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace zorven::test
