#pragma once
// A cold start measured from outside: a fresh process of this program in Mode, from before it
// is made to when it says its first paint is done. The child writes one line on its standard
// output, "<CLOCK_MONOTONIC ns at the paint> <peak RSS then, MB>", and exits.

#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace bench {

inline long long MonotonicNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1'000'000'000LL + ts.tv_nsec;
}

/// One run: ms from before the fork to the child's first paint, and its peak RSS then (MB).
/// Exits the program when the child says nothing.
inline std::pair<double, double> ColdStart(const char* self, const char* mode) {
  int out[2];
  if (pipe(out) != 0) std::exit(1);
  const long long start = MonotonicNs();
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    execl("/proc/self/exe", self, mode, static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  char buf[128] = {};
  const ssize_t n = read(out[0], buf, sizeof buf - 1);
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  long long painted = 0;
  double mb = 0;
  if (n <= 0 || std::sscanf(buf, "%lld %lf", &painted, &mb) != 2) {
    std::fprintf(stderr, "%s: a %s run reported nothing\n", self, mode);
    std::exit(1);
  }
  return {static_cast<double>(painted - start) / 1e6, mb};
}

}  // namespace bench
