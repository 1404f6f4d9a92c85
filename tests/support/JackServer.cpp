#include "support/JackServer.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <cctype>
#include <fstream>
#include <sstream>

namespace zorven::test {

JackServer::JackServer() {
  setenv("JACK_DEFAULT_SERVER", kName, 1);
  // A server of this name left over from an earlier run answers at once: stop it first (it is
  // found by the name on its command line, so no other JACK server is touched).
  if (Run({"jack_lsp"}).Status == 0) {
    Run({"pkill", "-TERM", "-f", std::string("^jackd -n ") + kName});
    WaitFor([] { return Run({"jack_lsp"}).Status != 0; }, std::chrono::seconds(10));
  }
  server_ = Process({"jackd", "-n", kName, "--no-realtime", "-d", "dummy", "-r", "48000", "-p", "256"},
                    "/tmp/zorven-jackd.log");
  up_ = WaitFor([] { return Run({"jack_lsp"}, "", std::chrono::seconds(2)).Status == 0; }, std::chrono::seconds(15));
  if (!up_) ADD_FAILURE() << "the JACK server did not come up (see /tmp/zorven-jackd.log)";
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

void JackServer::Crash() {
  server_.Stop(SIGKILL);
  up_ = false;
}

}  // namespace zorven::test
