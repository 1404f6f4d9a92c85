#include "support/JackServer.h"

#include "support/Artifacts.h"
#include "support/JackClients.h"

#include <gtest/gtest.h>
#include <jack/jack.h>
#include <jack/transport.h>
#include <pthread.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

namespace zorven::test {

namespace {

std::vector<std::string> LogLines(const std::string& Path) {
  std::vector<std::string> lines;
  std::ifstream log(Path);
  for (std::string line; std::getline(log, line);) lines.push_back(line);
  return lines;
}

// The last Count lines of the file at Path, each ending in a line feed.
std::string LastLines(const std::string& Path, std::size_t Count) {
  const std::vector<std::string> lines = LogLines(Path);
  std::string last;
  for (std::size_t i = lines.size() > Count ? lines.size() - Count : 0; i < lines.size(); ++i) last += "  " + lines[i] + "\n";
  return last;
}

}  // namespace

namespace {

// The lanes a suite's system tests run in at once (ctest -j2 uses two; more wait for one).
constexpr int kLanes = 4;

// This process's lane: the first of the lock files /dev/shm/BASE-lane-N.lock that no other
// process holds, held until this one exits (the kernel lets go of it however the test ends).
// Each lane has a server name of its own, so two tests at once never meet, and a lane's server
// that was not stopped cleanly is the one its next test finds and stops. Where every lane is
// taken, the wait is for the last.
int TakeLane(const std::string& Base) {
  for (int lane = 0; lane < kLanes; ++lane) {
    const std::string path = "/dev/shm/" + Base + "-lane-" + std::to_string(lane) + ".lock";
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return 0;  // nowhere to lock: one lane, as a plain ctest runs them
    // The last lane is waited for; fd stays open: the lane is ours until the process ends.
    if (flock(fd, lane + 1 < kLanes ? LOCK_EX | LOCK_NB : LOCK_EX) == 0) return lane;
    close(fd);
  }
  return 0;
}

}  // namespace

std::string JackServer::Name() {
  static const std::string name = [] {
    const char* v = std::getenv("ZORVEN_TEST_SERVER");
    const std::string base = v != nullptr && *v != '\0' ? v : "zorven-test";
    return base + "-" + std::to_string(TakeLane(base));
  }();
  return name;
}

std::string JackServer::PipeWireRuntime() { return "/tmp/" + Name() + "-pipewire"; }

bool JackServer::PipeWire() {
  const char* v = std::getenv("ZORVEN_JACK_SERVER");
  return v != nullptr && std::string(v) == "pipewire";
}

std::vector<std::string> JackServer::Client(std::vector<std::string> Argv) {
  if (PipeWire()) Argv.insert(Argv.begin(), "pw-jack");
  return Argv;
}

JackServer::JackServer() : log_(Artifact(PipeWire() ? "pipewire.log" : "jackd.log")) {
  if (PipeWire()) {
    StartPipeWire();
  } else {
    StartJackd();
  }
  if (!up_) ADD_FAILURE() << "the " << (PipeWire() ? "PipeWire" : "JACK") << " server did not come up (see " << log_ << ")";
}

namespace {

// Whether this process may run a thread in real time (SCHED_FIFO): root, or a user with an
// rtprio limit.
bool RealTimeAllowed() {
  bool allowed = false;
  std::thread([&] {
    sched_param p{};
    p.sched_priority = 1;
    allowed = pthread_setschedparam(pthread_self(), SCHED_FIFO, &p) == 0;
  }).join();
  return allowed;
}

}  // namespace

namespace {

// Held while a jackd of ours starts, until it answers: the servers of the suite's two lanes share
// the registry of servers and shared memory that jackd keeps in /dev/shm, and two started at the
// same moment on a fresh one each took the other's half-made registry (the first client of
// either failed, "Init not done for -1", in the first two tests of a clean run). One at a time,
// a server starts beside one that runs, as jackd is made to.
class StartLock {
 public:
  StartLock() : fd_(open("/dev/shm/zorven-test-jackd-start.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666)) {
    if (fd_ >= 0) flock(fd_, LOCK_EX);
  }
  ~StartLock() {
    if (fd_ >= 0) close(fd_);  // and with it the lock
  }
  StartLock(const StartLock&) = delete;
  StartLock& operator=(const StartLock&) = delete;

 private:
  int fd_;
};

}  // namespace

void JackServer::StartJackd() {
  clients_ = 0;
  const std::string name = Name();
  const StartLock starting;
  setenv("JACK_DEFAULT_SERVER", name.c_str(), 1);
  // A server of this name left over from an earlier run (a test process that crashed leaves
  // its server shutting down) would answer, or keep the new one from starting: it is stopped
  // first, and waited for until its process is gone. It is found by the name on its command
  // line, so no other JACK server is touched.
  const std::string leftover = "^jackd -n " + name + " ";
  const auto gone = [&] { return Run({"pgrep", "-f", leftover}).Status != 0; };
  if (!gone()) {
    Run({"pkill", "-TERM", "-f", leftover});
    if (!WaitFor(gone, std::chrono::seconds(5))) {
      Run({"pkill", "-KILL", "-f", leftover});
      WaitFor(gone, std::chrono::seconds(5));
    }
  }
  // A server that died unreaped (its parent gone) stays registered as running until the system
  // reaps it, and a new server of its name refuses to start ("server already active") and
  // exits: it is started again until the name is free.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!up_ && std::chrono::steady_clock::now() < deadline) {
    // In real time where the machine allows it. Not in real time, a loaded machine makes jackd
    // (1.9.21) free a closing client's semaphore while its graph still wakes that client; from
    // then on every cycle fails ("JackLinuxFutex::Signal ... already deallocated", then
    // "Process error"), each open and close waits a second, and the server never recovers.
    // Seen here in every run of a thousand quick port choices with two busy loops beside them,
    // and in none of three with the server in real time. (Most likely its driver thread is held
    // up between a look for a graph switch and the signal that one came, which its request
    // thread takes for the switch.)
    server_ = Process({"jackd", "-n", name, RealTimeAllowed() ? "-R" : "--no-realtime", "-d", "dummy", "-r", std::to_string(kRate),
                       "-p", std::to_string(period_)},
                      log_);
    up_ = WaitFor(
        [&] { return !server_.Running() || Run({"jack_lsp"}, "", std::chrono::seconds(2)).Status == 0; },
        std::chrono::seconds(15));
    up_ = up_ && server_.Running();
    if (!up_) std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
}

// PipeWire without a session manager, in a runtime directory of its own: it brings its dummy
// driver (1,024-frame cycles at 48 kHz), and its JACK library finds it through
// XDG_RUNTIME_DIR, which every client of this process inherits.
void JackServer::StartPipeWire() {
  clients_ = 0;
  const std::string runtime = PipeWireRuntime();
  mkdir(runtime.c_str(), 0700);
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  unsetenv("PIPEWIRE_REMOTE");
  // A server left over from an earlier run (its test process crashed) is found by the pid it
  // left here, and stopped if it is still a pipewire.
  const std::string pidFile = runtime + "/zorven-test.pid";
  if (std::ifstream f(pidFile); f) {
    pid_t old = 0;
    f >> old;
    std::ifstream comm("/proc/" + std::to_string(old) + "/comm");
    std::string name;
    if (old > 0 && comm >> name && name == "pipewire") {
      kill(old, SIGTERM);
      WaitFor([&] { return kill(old, 0) != 0; }, std::chrono::seconds(5));
    }
  }
  for (const char* stale : {"pipewire-0", "pipewire-0.lock", "pipewire-0-manager", "pipewire-0-manager.lock"}) {
    unlink((runtime + "/" + stale).c_str());
  }
  server_ = Process({"pipewire"}, log_);
  std::ofstream(pidFile) << server_.Pid() << "\n";
  up_ = WaitFor(
      [&] { return !server_.Running() || Run(Client({"jack_lsp"}), "", std::chrono::seconds(2)).Status == 0; },
      std::chrono::seconds(15));
  up_ = up_ && server_.Running();
}

JackServer::~JackServer() {
  dump_.Stop();
  for (Process& c : clocks_) c.Stop();
  server_.Stop(SIGTERM, std::chrono::seconds(10));
  DropLister();
  // Said on every test that met it, so that a failure it caused can be told from ours.
  if (Faulted()) std::cout << "jackd broke itself during this test (see Faulted); its log: " << log_ << "\n";
}

jack_client_t* JackServer::Lister() const {
  if (lister_ == nullptr) {
    jack_status_t status{};
    lister_ = jack_client_open("zorven-lsp", JackNoStartServer, &status);
    if (lister_ == nullptr) listerStatus_ = static_cast<int>(status);
  }
  return lister_;
}

void JackServer::DropLister() {
  SetAside(lister_);
  lister_ = nullptr;
}

// Listed by a client of the test's own that stays open: a jack_lsp every 100 ms would make a
// client come and go ten times a second, and every coming and going is a notification to each
// client of the server, the program under test among them (see SetAside for what that does to
// a client that closes just then).
std::vector<std::string> JackServer::Ports() const {
  std::vector<std::string> ports;
  jack_client_t* c = Lister();
  if (c == nullptr) {
    lastListing_ = "the test's own client could not open (status 0x" + [&] {
      char hex[16];
      std::snprintf(hex, sizeof hex, "%x", listerStatus_);
      return std::string(hex);
    }() + ")";
    std::ofstream(Artifact("listing-failures.log"), std::ios::app) << lastListing_ << "\n";
    return ports;
  }
  if (const char** names = jack_get_ports(c, nullptr, nullptr, 0)) {
    for (const char** n = names; *n != nullptr; ++n) ports.emplace_back(*n);
    jack_free(names);
  }
  lastListing_ = "answered";
  return ports;
}

bool JackServer::HasPort(const std::string& Name) const {
  for (const std::string& p : Ports()) {
    if (p == Name) return true;
  }
  return false;
}

std::string JackServer::StartClock(std::vector<std::string> Args) {
  const std::size_t n = clocks_.size();
  const std::vector<std::string> before = Ports();
  std::vector<std::string> argv{"jack_midi_clock"};
  argv.insert(argv.end(), Args.begin(), Args.end());
  const std::string clockLog = Artifact("jack_midi_clock-" + std::to_string(n) + ".log");
  clocks_.emplace_back(Client(argv), clockLog);
  clockLogs_.push_back(clockLog);
  // Its port is the new one of a jack_midi_clock client.
  std::string port;
  const auto registered = [&] {
    for (const std::string& p : Ports()) {
      if (p.rfind("jack_midi_clock", 0) == 0 && p.size() > 9 && p.compare(p.size() - 9, 9, ":mclk_out") == 0 &&
          std::find(before.begin(), before.end(), p) == before.end()) {
        port = p;
        return true;
      }
    }
    return false;
  };
  if (!WaitFor(registered, std::chrono::seconds(10))) {
    if (RestartIfHungAtOnce()) {
      clocks_.back().Stop();
      clocks_.pop_back();
      clockLogs_.pop_back();
      return StartClock(Args);
    }
    ADD_FAILURE() << "jack_midi_clock did not register its port" << Diagnosis(clocks_.back(), clockLog);
  }
  ++clients_;
  clockPorts_.push_back(port);
  return port;
}

bool JackServer::ClockShutDown(std::size_t Index) const {
  if (Index >= clockLogs_.size()) return false;
  for (const std::string& line : LogLines(clockLogs_[Index])) {
    if (line.find("shutdown request") != std::string::npos) return true;
  }
  return false;
}

void JackServer::StopClock(std::size_t Index, int Signal) {
  if (Index >= clocks_.size()) return;
  clocks_[Index].Stop(Signal);
  WaitFor([&] { return !HasPort(clockPorts_[Index]); }, std::chrono::seconds(5));
}

void JackServer::StartDump(const std::string& Name, bool Absolute) {
  const std::string logPath = Artifact(Name);
  dumpLog_ = logPath;
  // Line-buffered, so that each event is in the file as soon as it is shown.
  std::vector<std::string> argv{"stdbuf", "-oL", "jack_midi_dump"};
  if (Absolute) argv.push_back("-a");
  dump_ = Process(Client(argv), logPath);
  if (!WaitFor([&] { return HasPort("midi-monitor:input"); }, std::chrono::seconds(10))) {
    if (RestartIfHungAtOnce()) {
      dump_.Stop();
      return StartDump(Name, Absolute);
    }
    ADD_FAILURE() << "jack_midi_dump did not register its port" << Diagnosis(dump_, logPath);
  }
  ++clients_;
}

// Twice in CI a jackd just started (in real time, its log showing nothing after its banner)
// answered the fixture's first jack_lsp and then took no client at all: the first peer never
// registered its port, and our own open was refused. Nothing of ours had talked to it yet, so
// such a server is started again, once, and said so.
bool JackServer::RestartIfHungAtOnce() {
  if (clients_ > 0 || hungRestarts_ > 0 || PipeWire()) return false;
  if (Run({"jack_lsp"}, "", std::chrono::seconds(2)).Status == 0) return false;
  ++hungRestarts_;
  std::cout << "jackd took no client after it started (jack_lsp gets no answer): started again\n";
  Restart();
  return up_;
}

// Lines look like "   0: 90 3c 64 note on (channel  0): ...": the frame, then the bytes in
// hex, then a description.
void JackServer::Hold(std::chrono::milliseconds For) const {
  const pid_t pid = server_.Pid();
  if (pid <= 0) {
    ADD_FAILURE() << "no server to hold";
    return;
  }
  kill(pid, SIGSTOP);
  std::this_thread::sleep_for(For);
  kill(pid, SIGCONT);
}

std::vector<std::vector<unsigned char>> JackServer::Dumped() const {
  std::vector<std::vector<unsigned char>> events;
  std::ifstream log(dumpLog_);
  for (std::string line; std::getline(log, line);) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::istringstream words(line.substr(colon + 1));
    std::vector<unsigned char> bytes;
    for (std::string w; words >> w;) {
      if (w.size() != 2 || !std::isxdigit(static_cast<unsigned char>(w[0])) ||
          !std::isxdigit(static_cast<unsigned char>(w[1]))) {
        break;
      }
      bytes.push_back(static_cast<unsigned char>(std::stoul(w, nullptr, 16)));
    }
    if (!bytes.empty()) events.push_back(bytes);
  }
  return events;
}

std::vector<JackServer::TimedEvent> JackServer::DumpedWithFrames() const {
  std::vector<TimedEvent> events;
  std::ifstream log(dumpLog_);
  for (std::string line; std::getline(log, line);) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    TimedEvent e{};
    try {
      e.Frame = std::stoull(line.substr(0, colon));
    } catch (const std::exception&) {
      continue;
    }
    std::istringstream words(line.substr(colon + 1));
    for (std::string w; words >> w;) {
      if (w.size() != 2 || !std::isxdigit(static_cast<unsigned char>(w[0])) ||
          !std::isxdigit(static_cast<unsigned char>(w[1]))) {
        break;
      }
      e.Bytes.push_back(static_cast<unsigned char>(std::stoul(w, nullptr, 16)));
    }
    if (!e.Bytes.empty()) events.push_back(std::move(e));
  }
  return events;
}

// A client of the test's own asks for the transport's state and waits until the server reports
// it (Rolling after "play", Stopped after "stop"), then closes: a client that closed at once
// could take the request along on PipeWire, whose JACK library hands it to the server in the
// client's next cycles (seen with jack_transport: with "play" and "quit" at once, the transport
// of two short tests did not start or stop in 4 of 8 runs on a loaded machine).
void JackServer::Transport(const std::string& Command) const {
  const bool play = Command == "play";
  if (!play && Command != "stop") {
    ADD_FAILURE() << "no transport command '" << Command << "' (play, stop)";
    return;
  }
  jack_status_t status{};
  jack_client_t* client = jack_client_open("zorven-transport", JackNoStartServer, &status);
  if (client == nullptr) {
    ADD_FAILURE() << "no client for the transport's " << Command << " (status " << status << ")";
    return;
  }
  // A client with cycles of its own: PipeWire's JACK library hands a transport request to the
  // server in the client's cycles.
  jack_set_process_callback(client, [](jack_nframes_t, void*) { return 0; }, nullptr);
  if (jack_activate(client) != 0) ADD_FAILURE() << "the transport's client did not activate";
  const jack_transport_state_t wanted = play ? JackTransportRolling : JackTransportStopped;
  // PipeWire has let a request go now and then (seen: 2 of 9 runs of a thousand quick choices on
  // a loaded machine, the transport still stopped 5 s after a "play" from a client that had
  // cycles): one not taken within a second is made again, and said.
  bool reached = false;
  for (int ask = 0; ask < 5 && !reached; ++ask) {
    if (ask > 0) std::cout << "the transport did not " << (play ? "roll" : "stop") << " 1 s after '" << Command << "': asked again\n";
    if (play) {
      jack_transport_start(client);
    } else {
      jack_transport_stop(client);
    }
    reached = WaitFor([&] { return jack_transport_query(client, nullptr) == wanted; }, std::chrono::seconds(1));
  }
  jack_deactivate(client);
  SetAside(client);
  if (!reached) ADD_FAILURE() << "the transport did not " << (play ? "roll" : "stop") << " after five requests of '" << Command << "'";
}

bool JackServer::Connected(const std::string& From, const std::string& To) const {
  jack_client_t* c = Lister();
  if (c == nullptr) return false;
  const jack_port_t* port = jack_port_by_name(c, From.c_str());
  return port != nullptr && jack_port_connected_to(port, To.c_str()) != 0;
}

std::string JackServer::ClientUuid(const std::string& Name) const {
  jack_client_t* c = Lister();
  if (c == nullptr) return "";
  char* uuid = jack_get_uuid_for_client_name(c, Name.c_str());
  if (uuid == nullptr) return "";
  std::string s = uuid;
  jack_free(uuid);
  return s;
}

bool JackServer::Connect(const std::string& From, const std::string& To) const {
  return Run(Client({"jack_connect", From, To})).Status == 0;
}

std::size_t JackServer::LogMark() const { return LogLines(log_).size(); }

int JackServer::MissedCycles(const std::string& Client, std::size_t Mark) const {
  if (PipeWire()) return 0;
  const auto lines = LogLines(log_);
  int missed = 0;
  for (std::size_t i = Mark; i < lines.size(); ++i) {
    const auto at = lines[i].find("client = " + Client);
    missed += at != std::string::npos && lines[i].find("was not finished", at) != std::string::npos;
  }
  return missed;
}

std::vector<long> JackServer::LostTimeUs(std::size_t Mark) const {
  std::vector<long> lost;
  if (PipeWire()) return lost;
  const auto lines = LogLines(log_);
  const std::string tag = "JackTimedDriver::Process XRun = ";
  for (std::size_t i = Mark; i < lines.size(); ++i) {
    if (const auto at = lines[i].find(tag); at != std::string::npos) lost.push_back(std::atol(lines[i].c_str() + at + tag.size()));
  }
  return lost;
}

int JackServer::ClocksInLostTime(double Bpm, std::size_t Mark) const {
  long lostUs = 0;
  for (long us : LostTimeUs(Mark)) lostUs += us;
  if (lostUs == 0) return 0;
  const double intervalUs = 60e6 / (24 * Bpm);
  const int clocks = static_cast<int>(std::ceil(static_cast<double>(lostUs) / intervalUs));
  std::cout << "jackd lost " << lostUs << " us of time here (see " << log_ << "): up to " << clocks
            << " clock(s) at " << Bpm << " BPM were never sent, and a count may be as many short\n";
  return clocks;
}

std::string JackServer::Diagnosis(Process& Client, const std::string& ClientLog) {
  std::string d = Client.Running() ? " (it runs" : " (it has exited";
  d += "; its log ends:\n" + LastLines(ClientLog, 10) + "the server's log ends:\n" + LastLines(log_, 10);
  d += std::string("the server ") + (server_.Running() ? "runs" : "has exited") + " and " +
       (Run(JackServer::Client({"jack_lsp"}), "", std::chrono::seconds(2)).Status == 0 ? "answers" : "does not answer") + " jack_lsp\n";
  if (Faulted()) d += "jackd has broken itself: see JackServer::Faulted";
  return d + ")";
}

bool JackServer::Faulted() const {
  if (PipeWire()) return false;
  for (const std::string& line : LogLines(log_)) {
    if (line.find("already deallocated") != std::string::npos) return true;
  }
  return false;
}

void JackServer::Restart(int Period) {
  period_ = Period;
  Restart();
}

void JackServer::Restart() {
  server_.Stop(SIGTERM, std::chrono::seconds(10));
  DropLister();
  std::rename(log_.c_str(), (log_ + ".before-restart").c_str());
  up_ = false;
  if (PipeWire()) {
    StartPipeWire();
  } else {
    StartJackd();
  }
  if (!up_) ADD_FAILURE() << "the server did not come up again (see " << log_ << ")";
}

void JackServer::Crash() {
  server_.Stop(SIGKILL);
  DropLister();
  up_ = false;
}

}  // namespace zorven::test
