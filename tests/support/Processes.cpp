#include "support/Processes.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <thread>

extern char** environ;

namespace zorven::test {
namespace {

// Forks and execs Argv with the given descriptors as stdin, stdout and stderr, and Extra (when
// not -1) as descriptor 3. Only calls that are safe between fork and exec in a threaded program
// run in the child.
pid_t Spawn(const std::vector<std::string>& argv, int in, int out, int err, int extra = -1) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid != 0) return pid;
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != parent) _exit(127);  // the parent is already gone
  dup2(in, 0);
  dup2(out, 1);
  dup2(err, 2);
  // A copy made by dup2 stays open across exec; a descriptor that is 3 already is only made so.
  if (extra == 3) fcntl(3, F_SETFD, 0);
  else if (extra >= 0) dup2(extra, 3);
  setpgid(0, 0);
  execvp(args[0], args.data());
  _exit(127);
}

}  // namespace

// A log that cannot be opened is a failure of the test, not a reason to let the peer write to
// the test's own terminal (where nothing reads it): the folder is made when missing.
Process::Process(std::vector<std::string> Argv, const std::string& LogPath) {
  if (!LogPath.empty()) {
    const auto folder = std::filesystem::path(LogPath).parent_path();
    if (!folder.empty()) std::filesystem::create_directories(folder);
  }
  const int out = open(LogPath.empty() ? "/dev/null" : LogPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) throw std::system_error(errno, std::generic_category(), "cannot open the log " + LogPath);
  const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  pid_ = Spawn(Argv, in, out, out);
  close(in);
  close(out);
}

Process::Process(PassFd Pass, std::vector<std::string> Argv, const std::string& LogPath) {
  const auto folder = std::filesystem::path(LogPath).parent_path();
  if (!folder.empty()) std::filesystem::create_directories(folder);
  const int out = open(LogPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) throw std::system_error(errno, std::generic_category(), "cannot open the log " + LogPath);
  const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  pid_ = Spawn(Argv, in, out, out, Pass.Fd);
  close(in);
  close(out);
}

Process::Process(Interactive, std::vector<std::string> Argv, const std::string& LogPath) {
  const int out = open(LogPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) throw std::system_error(errno, std::generic_category(), "cannot open the log " + LogPath);
  int in[2];
  if (pipe2(in, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  pid_ = Spawn(Argv, in[0], out, out);
  close(in[0]);
  close(out);
  // The write end stays here and is close-on-exec, so other programs started meanwhile do not hold
  // it open and closing it gives the child end of input.
  input_ = in[1];
}

void Process::Say(const std::string& Text) {
  if (input_ < 0) return;
  [[maybe_unused]] const ssize_t n = write(input_, Text.data(), Text.size());
}

int Process::Wait(std::chrono::milliseconds Timeout) {
  if (!WaitFor([&] { return !Running(); }, Timeout)) return -1;
  // Running has stored the status by now. A child that calls exit(3) gives 3; one ended by a
  // signal gives -1, the same as a timeout.
  return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

Process::Process(Process&& Other) noexcept : pid_(Other.pid_), status_(Other.status_), input_(Other.input_) {
  // Without this the moved-from object's destructor would stop the child that now belongs to this
  // one.
  Other.pid_ = -1;
  Other.input_ = -1;
}

Process& Process::operator=(Process&& Other) noexcept {
  if (this != &Other) {
    Stop();
    pid_ = Other.pid_;
    status_ = Other.status_;
    input_ = Other.input_;
    Other.pid_ = -1;
    Other.input_ = -1;
  }
  return *this;
}

Process::~Process() { Stop(); }

bool Process::Running() {
  if (pid_ <= 0) return false;
  int status = 0;
  const pid_t r = waitpid(pid_, &status, WNOHANG);
  // Zero means the child exists but has not changed state. Any other result ends the tracking, and
  // status_ is replaced only when this child was really reaped.
  if (r == 0) return true;
  if (r == pid_) status_ = status;
  pid_ = -1;
  return false;
}

int Process::Stop(int Signal, std::chrono::milliseconds Timeout) {
  // End of input comes before the signal, and also when the child has already ended, so the pipe
  // is released either way.
  if (input_ >= 0) {
    close(input_);
    input_ = -1;
  }
  if (!Running()) return status_;
  kill(pid_, Signal);
  if (!WaitFor([&] { return !Running(); }, Timeout)) {
    kill(pid_, SIGKILL);
    // This wait may block, since SIGKILL cannot be caught or ignored.
    waitpid(pid_, &status_, 0);
    pid_ = -1;
  }
  return status_;
}

CommandResult Run(std::vector<std::string> Argv, const std::string& Input, std::chrono::milliseconds Timeout) {
  CommandResult result;
  int inPipe[2], outPipe[2];
  if (pipe2(inPipe, O_CLOEXEC) != 0) return result;
  if (pipe2(outPipe, O_CLOEXEC) != 0) {
    close(inPipe[0]);
    close(inPipe[1]);
    return result;
  }
  const pid_t pid = Spawn(Argv, inPipe[0], outPipe[1], outPipe[1]);
  close(inPipe[0]);
  // While this process held a write end, the read below would never see end of file.
  close(outPipe[1]);
  if (!Input.empty()) {
    [[maybe_unused]] ssize_t n = write(inPipe[1], Input.data(), Input.size());
  }
  close(inPipe[1]);
  // One deadline for the whole output: after 4 s of a 10 s Timeout, the next poll waits at most 6
  // s, however often data arrives.
  const auto until = std::chrono::steady_clock::now() + Timeout;
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{outPipe[0], POLLIN, 0};
    // A signal to the test process (a child of its own that ended) interrupts the wait, which
    // is no end of the command's output.
    const int ready = poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    const ssize_t n = read(outPipe[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.Output.append(buf, static_cast<std::size_t>(n));
  }
  close(outPipe[0]);
  int status = 0;
  // The loop also ends on a timeout, so the command may still be running. It gets 2 s more to
  // exit; after that it is killed, and the output so far is returned with Status still -1.
  if (!WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::milliseconds(2000))) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return result;
  }
  result.Status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

bool SaveStacks(pid_t Pid, const std::string& Path) {
  const CommandResult r = Run({"gdb", "-p", std::to_string(Pid), "-batch", "-nx", "-ex", "thread apply all bt"}, "",
                              std::chrono::seconds(60));
  std::ofstream(Path) << r.Output;
  return r.Status == 0;
}

double ProcessCpuSeconds(pid_t Pid) {
  long long ns = 0;
  const std::string tasks = "/proc/" + std::to_string(Pid) + "/task";
  if (DIR* d = opendir(tasks.c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream f(tasks + "/" + e->d_name + "/schedstat");
      // The first field is the thread's time on a CPU in nanoseconds: two threads at 1,000,000,000
      // and 500,000,000 give 1.5 s. A thread that ends during the walk has no readable file and
      // adds nothing.
      long long t = 0;
      if (f >> t) ns += t;
    }
    closedir(d);
  }
  return static_cast<double>(ns) / 1e9;
}

}  // namespace zorven::test
