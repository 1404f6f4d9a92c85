// zorven-clock's cost on JACK's process thread: bench_clock_generator [seconds, default 20]
//
// A private JACK server (dummy, 48 kHz, 256 frames: 187.5 cycles a second) and zorven-clock on
// it, first at 1 BPM (a clock every 2.5 s: the cost of a cycle with nothing to write), then at
// 1000 BPM (400 clocks a second, the most it sends). The CPU time of its output's process
// thread over the same stretch of each (from /proc: the thread libjack names "ZORVEN out" that
// is woken every cycle), per cycle, and the difference per clock. (The generator's own thread
// wakes every 5 ms at any tempo; what a clock adds to it is within the spread of those wakes.)

#include <dirent.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/Processes.h"

namespace {

using zorven::test::Process;

struct Thread {
  std::string Name;
  double CpuNs = 0;
  long Switches = 0;
};

std::vector<Thread> Threads(pid_t pid) {
  std::vector<Thread> all;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return all;
  for (dirent* e; (e = readdir(d)) != nullptr;) {
    if (e->d_name[0] == '.') continue;
    const std::string t = dir + "/" + e->d_name;
    Thread th;
    std::ifstream comm(t + "/comm");
    std::getline(comm, th.Name);
    std::ifstream sched(t + "/schedstat");
    sched >> th.CpuNs;
    std::ifstream status(t + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) th.Switches = std::atol(line.c_str() + 24);
    }
    all.push_back(th);
  }
  closedir(d);
  return all;
}

// The process thread: the busiest-woken of libjack's threads of our output; -1 when there is
// none (the program did not start, or did not reach the server).
double ProcessThreadNs(const std::vector<Thread>& all) {
  long most = -1;
  double ns = -1;
  for (const Thread& t : all) {
    if (t.Name == "ZORVEN out" && t.Switches > most) most = t.Switches, ns = t.CpuNs;
  }
  return ns;
}

double Measure(const std::string& clock, double bpm, double seconds) {
  Process p({clock, "-b", std::to_string(bpm), "-d", std::to_string(seconds + 3)});
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const double before = ProcessThreadNs(Threads(p.Pid()));
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const double after = ProcessThreadNs(Threads(p.Pid()));
  p.Wait(std::chrono::seconds(10));
  if (before < 0 || after < 0) {
    std::fprintf(stderr, "bench_clock_generator: no \"ZORVEN out\" thread in %s at %g BPM (is it the program's path?)\n", clock.c_str(), bpm);
    std::exit(1);
  }
  return after - before;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 20;
  const std::string clock = argc > 2 ? argv[2] : "clock/zorven-clock";
  setenv("JACK_DEFAULT_SERVER", "zorven-bench-clock", 1);
  Process server({"jackd", "-n", "zorven-bench-clock", "--no-realtime", "-d", "dummy", "-r", "48000", "-p", "256"});
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const double idle = Measure(clock, 1, seconds), busy = Measure(clock, 1000, seconds);
  const double cycles = seconds * 48000 / 256, clocks = seconds * 1000 * 24 / 60;
  const double perCycle = idle / cycles, perClock = (busy - idle) / clocks;
  std::printf("zorven-clock on JACK's process thread (%.0f s each): %.2f us a cycle with nothing to write, %.0f ns more a clock at "
              "1000 BPM\n",
              seconds, perCycle / 1000, perClock);
  std::printf("REPORT clock_cycle_us=%.2f\nREPORT clock_process_ns=%.0f\n", perCycle / 1000, perClock);
  return 0;
}
