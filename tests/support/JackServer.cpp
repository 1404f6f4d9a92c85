#include "support/JackServer.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <cctype>
#include <fstream>
#include <sstream>
#include <thread>

namespace zorven::test {

namespace {
constexpr const char* kServerLog = "/tmp/zorven-jackd.log";

std::vector<std::string> LogLines() {
  std::vector<std::string> lines;
  std::ifstream log(kServerLog);
  for (std::string line; std::getline(log, line);) lines.push_back(line);
  return lines;
}
}  // namespace

JackServer::JackServer() {
  setenv("JACK_DEFAULT_SERVER", kName, 1);
  // A server of this name left over from an earlier run (a test process that crashed leaves
  // its server shutting down) would answer, or keep the new one from starting: it is stopped
  // first, and waited for until its process is gone. It is found by the name on its command
  // line, so no other JACK server is touched.
  const std::string leftover = std::string("^jackd -n ") + kName + " ";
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
    server_ = Process({"jackd", "-n", kName, "--no-realtime", "-d", "dummy", "-r", "48000", "-p", "256"},
                      kServerLog);
    up_ = WaitFor(
        [&] { return !server_.Running() || Run({"jack_lsp"}, "", std::chrono::seconds(2)).Status == 0; },
        std::chrono::seconds(15));
    up_ = up_ && server_.Running();
    if (!up_) std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  if (!up_) ADD_FAILURE() << "the JACK server did not come up (see " << kServerLog << ")";
}

JackServer::~JackServer() {
  dump_.Stop();
  for (Process& c : clocks_) c.Stop();
  server_.Stop(SIGTERM, std::chrono::seconds(10));
}

std::vector<std::string> JackServer::Ports() const {
  std::vector<std::string> ports;
  std::istringstream lines(Run({"jack_lsp"}).Output);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) ports.push_back(line);
  }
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
  const std::string port =
      n == 0 ? "jack_midi_clock:mclk_out" : "jack_midi_clock-0" + std::to_string(n) + ":mclk_out";
  std::vector<std::string> argv{"jack_midi_clock"};
  argv.insert(argv.end(), Args.begin(), Args.end());
  clocks_.emplace_back(argv, "/tmp/zorven-jack_midi_clock-" + std::to_string(n) + ".log");
  clockPorts_.push_back(port);
  if (!WaitFor([&] { return HasPort(port); }, std::chrono::seconds(10))) {
    ADD_FAILURE() << "jack_midi_clock did not register " << port;
  }
  return port;
}

void JackServer::StopClock(std::size_t Index, int Signal) {
  if (Index >= clocks_.size()) return;
  clocks_[Index].Stop(Signal);
  WaitFor([&] { return !HasPort(clockPorts_[Index]); }, std::chrono::seconds(5));
}

void JackServer::StartDump(const std::string& LogPath) {
  dumpLog_ = LogPath;
  // Line-buffered, so that each event is in the file as soon as it is shown.
  dump_ = Process({"stdbuf", "-oL", "jack_midi_dump"}, LogPath);
  if (!WaitFor([&] { return HasPort("midi-monitor:input"); }, std::chrono::seconds(10))) {
    ADD_FAILURE() << "jack_midi_dump did not register its port";
  }
}

// Lines look like "   0: 90 3c 64 note on (channel  0): ...": the frame, then the bytes in
// hex, then a description.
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

void JackServer::Transport(const std::string& Command) const { Run({"jack_transport"}, Command + "\nquit\n"); }

bool JackServer::Connect(const std::string& From, const std::string& To) const {
  return Run({"jack_connect", From, To}).Status == 0;
}

std::size_t JackServer::LogMark() const { return LogLines().size(); }

int JackServer::MissedCycles(const std::string& Client, std::size_t Mark) const {
  const auto lines = LogLines();
  int missed = 0;
  for (std::size_t i = Mark; i < lines.size(); ++i) {
    const auto at = lines[i].find("client = " + Client);
    missed += at != std::string::npos && lines[i].find("was not finished", at) != std::string::npos;
  }
  return missed;
}

void JackServer::Crash() {
  server_.Stop(SIGKILL);
  up_ = false;
}

}  // namespace zorven::test
