// zorven-clock: an exact MIDI clock, with faults on purpose, from a port of its own.

#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include <midi/Midi.h>

#include "clock/Generator.h"
#include "clock/Options.h"
#include "session/Ports.h"
#include "session/Recording.h"
#include "session/Status.h"

namespace {

int interruptPipe[2] = {-1, -1};

// A signal handler: only write(2).
void OnSignal(int) {
  const char c = 1;
  [[maybe_unused]] const ssize_t n = write(interruptPipe[1], &c, 1);
}

void Say(const std::string& text) { std::fprintf(stderr, "zorven-clock: %s\n", text.c_str()); }

// The ports of JACK that take MIDI, which our port can be connected to.
std::vector<midi::Port> Writable() {
  std::vector<midi::Port> jack;
  for (const midi::Port& p : midi::OutputCensus().Ports) {
    if (p.On == midi::System::Jack) jack.push_back(p);
  }
  return jack;
}

std::string StatusLine(const refclock::Status& s) {
  char line[200];
  const std::int64_t p = s.PositionClocks / 6;  // sixteenths
  std::snprintf(line, sizeof line, "%9.4f BPM  %-7s %lld.%lld.%lld  %llu clocks  %llu late  %.1f s", s.Bpm, s.Running ? "running" : "stopped",
                static_cast<long long>(p / 16 + 1), static_cast<long long>(p % 16 / 4 + 1), static_cast<long long>(p % 4 + 1),
                static_cast<unsigned long long>(s.Counts.Clocks), static_cast<unsigned long long>(s.Late), s.ElapsedS);
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  const refclock::Parsed parsed = refclock::Parse(argc, argv);
  if (!parsed.Error.empty()) {
    Say(parsed.Error);
    return session::kExitUsage;
  }
  const refclock::Options& o = parsed.Opt;
  if (o.Help) {
    std::fputs(refclock::HelpText(), stdout);
    return session::kExitDone;
  }
  if (o.Version) {
    std::fputs(refclock::VersionText(), stdout);
    return session::kExitDone;
  }
  const std::vector<midi::Port> ports = Writable();
  const midi::Census census = midi::OutputCensus();
  bool jackUp = false;
  for (midi::System s : census.Systems) jackUp |= s == midi::System::Jack;
  if (!jackUp) {
    Say("no JACK server is running (the clock is sent on JACK: start jackd, or PipeWire's JACK)");
    return session::kExitUnavailable;
  }
  if (o.List) {
    for (std::size_t i = 0; i < ports.size(); ++i) std::printf("%s\n", session::ListLine(i + 1, ports[i]).c_str());
    return session::kExitDone;
  }
  std::vector<midi::Port> to;
  for (const std::string& wanted : o.Ports) {
    const session::Choice c = session::ChoosePort(ports, wanted);
    if (!c.Found) {
      Say(c.Error);
      return c.Exit;
    }
    to.push_back(c.Port);
  }
  session::RecordingWriter schedule;
  if (!o.SchedulePath.empty()) {
    std::string error;
    if (!schedule.Open(o.SchedulePath, error)) {
      Say(error);
      return session::kExitCantCreate;
    }
  }
  midi::Result why = midi::Result::Failed;
  // A client of its own name: the detector, the probe and the analyser list its port (they
  // leave out the ports of their own clients, "ZORVEN").
  const std::unique_ptr<midi::Output> out = midi::OpenOutput(midi::Port{midi::System::Jack, "ZORVEN Clock", true, 0}, "out", why);
  if (out == nullptr || out->Clock().Rate <= 0) {
    Say(std::string("cannot offer our port on JACK: ") + midi::ResultText(why));
    return session::kExitUnavailable;
  }
  for (const midi::Port& p : to) {
    if (const midi::Result r = out->ConnectTo(p); r != midi::Result::Ok) {
      Say("cannot connect " + out->Name() + " to " + p.Name + ": " + midi::ResultText(r));
      return session::kExitUnavailable;
    }
  }
  if (pipe(interruptPipe) == 0) {
    struct sigaction a {};
    a.sa_handler = &OnSignal;
    sigemptyset(&a.sa_mask);
    sigaction(SIGINT, &a, nullptr);
    sigaction(SIGTERM, &a, nullptr);
  }
  refclock::Generator generator(*out, o, o.SchedulePath.empty() ? nullptr : &schedule);
  std::atomic<bool> over{false};
  // The generator's thread: a step every 5 ms, far within the time it looks ahead.
  std::thread work([&] {
    const timespec pause{0, 5'000'000};
    while (generator.Step()) nanosleep(&pause, nullptr);
    over = true;
    const char c = 0;
    [[maybe_unused]] const ssize_t n = write(interruptPipe[1], &c, 1);
  });
  const bool terminal = isatty(fileno(stderr)) != 0;
  std::fprintf(stderr, "zorven-clock: sending from %s at %.4f BPM\n", out->Name().c_str(), o.Bpm);
  std::string line;
  bool input = true;
  while (!over) {
    pollfd fds[2] = {{interruptPipe[0], POLLIN, 0}, {input ? fileno(stdin) : -1, POLLIN, 0}};
    const int n = poll(fds, 2, 250);
    if (n > 0 && (fds[0].revents & POLLIN) != 0) {
      char c = 0;
      if (read(interruptPipe[0], &c, 1) == 1 && c == 1) generator.Ask({refclock::Command::What::Quit});
    }
    if (n > 0 && (fds[1].revents & (POLLIN | POLLHUP)) != 0) {
      char buffer[512];
      const ssize_t got = read(fileno(stdin), buffer, sizeof buffer);
      if (got <= 0) {
        input = false;  // the end of the commands, not of the clock
      } else {
        line.append(buffer, static_cast<std::size_t>(got));
        for (std::size_t end; (end = line.find('\n')) != std::string::npos; line.erase(0, end + 1)) {
          std::string error;
          if (const auto c = refclock::ParseCommand(line.substr(0, end), error)) {
            generator.Ask(*c);
          } else if (!error.empty()) {
            Say(error);
          }
        }
      }
    }
    if (terminal) std::fprintf(stderr, "\r%s ", StatusLine(generator.Now()).c_str());
  }
  work.join();
  const refclock::Status s = generator.Now();
  if (terminal) std::fputc('\n', stderr);
  int status = session::kExitDone;
  if (!o.SchedulePath.empty() && !schedule.Close(generator.StartNs() + static_cast<std::int64_t>(s.ElapsedS * 1e9))) {
    Say(schedule.Error());
    status = session::kExitCantCreate;
  }
  if (s.Gone) {
    Say("the JACK server went away");
    status = session::kExitIoErr;
  }
  const refclock::Made& m = s.Counts;
  std::printf("zorven-clock: %llu clocks at %.4f BPM over %.3f s, %llu late; faults: %llu dropped, %llu duplicated, %llu extra, %llu bursts\n",
              static_cast<unsigned long long>(m.Clocks), s.Bpm, s.ElapsedS, static_cast<unsigned long long>(s.Late),
              static_cast<unsigned long long>(m.Dropped), static_cast<unsigned long long>(m.Duplicated),
              static_cast<unsigned long long>(m.Extra), static_cast<unsigned long long>(m.Bursts));
  return status;
}
