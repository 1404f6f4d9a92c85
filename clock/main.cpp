// zorven-clock: an exact MIDI clock, with faults on purpose, from a port of its own.

#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <optional>
#include <cstdio>
#include <string>
#include <thread>

#include <midi/Midi.h>

#include "clock/Generator.h"
#include "clock/Keys.h"
#include "clock/Options.h"
#include "clock/TripReport.h"
#include "session/Inbox.h"
#include "session/Interrupt.h"
#include "session/Listening.h"
#include "session/Ports.h"
#include "session/Recording.h"
#include "session/Status.h"

namespace {

int interruptPipe[2] = {-1, -1};

void Say(const std::string& text) { std::fprintf(stderr, "zorven-clock: %s\n", text.c_str()); }

// The ports of JACK that take MIDI, which our port can be connected to.
std::vector<midi::Port> Writable() {
  std::vector<midi::Port> jack;
  for (const midi::Port& p : midi::OutputCensus().Ports) {
    if (p.On == midi::System::Jack) jack.push_back(p);
  }
  return jack;
}

// The ports of JACK that can be read, which the round trip can listen to.
std::vector<midi::Port> Readable() {
  std::vector<midi::Port> jack;
  for (const midi::Port& p : midi::InputCensus().Ports) {
    if (p.On == midi::System::Jack) jack.push_back(p);
  }
  return jack;
}

// What comes back, handed to the generator's thread with its time on the output's time line:
// the server's frame, counted on in 64 bits from a frame the output told before the first.
// Runs on the input's delivery thread: a copy into the inbox, nothing more.
class Returned final : public midi::InputSink {
 public:
  Returned(session::Inbox& Box, std::int64_t From) : box_(Box), last_(From) {}
  void ReceiveFramed(std::int64_t, std::uint32_t Frame, const std::uint8_t* Data, std::size_t Size) override {
    last_ += static_cast<std::int32_t>(Frame - static_cast<std::uint32_t>(last_));
    box_.Push(last_, Data, Size);
  }
  // A system without frames: its times are not on the output's line, so they are not paired.
  void Receive(std::int64_t, const std::uint8_t*, std::size_t) override { unframed_.fetch_add(1, std::memory_order_relaxed); }
  void Ended() override { ended_ = true; }
  bool Gone() const { return ended_.load(); }
  std::uint64_t Unframed() const { return unframed_.load(); }

 private:
  session::Inbox& box_;
  std::int64_t last_;  // the delivery thread's
  std::atomic<bool> ended_{false};
  std::atomic<std::uint64_t> unframed_{0};
};

// The shared session's words on what came back; its events and reports are in its summary.
class Told final : public session::Teller {
 public:
  void Event(const session::EventLine&) override {}
  void Report(const session::Snapshot&) override {}
  void Connection(double, std::size_t, const std::string&) override {}
  void Say(const std::string& Text) override { ::Say("what came back: " + Text); }
};

// A terminal on standard input takes keys, not lines: no echo, no waiting for Enter (Ctrl-C
// still interrupts). What it was is put back when this goes, however the program ends but by a
// crash.
class KeyMode {
 public:
  KeyMode() {
    if (isatty(STDIN_FILENO) == 0 || tcgetattr(STDIN_FILENO, &was_) != 0) return;
    termios raw = was_;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    on_ = tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
  }
  ~KeyMode() {
    if (on_) tcsetattr(STDIN_FILENO, TCSANOW, &was_);
  }
  KeyMode(const KeyMode&) = delete;
  KeyMode& operator=(const KeyMode&) = delete;
  bool On() const { return on_; }

 private:
  termios was_{};
  bool on_ = false;
};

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
    const std::vector<midi::Port> readable = Readable();
    if (!readable.empty()) std::printf("to listen to with --return:\n");
    for (std::size_t i = 0; i < readable.size(); ++i) std::printf("%s\n", session::ListLine(i + 1, readable[i]).c_str());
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
  midi::Port returnPort;
  if (!o.Return.empty()) {
    const session::Choice c = session::ChoosePort(Readable(), o.Return);
    if (!c.Found) {
      Say(c.Error);
      return c.Exit;
    }
    returnPort = c.Port;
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
  session::CatchInterrupts(interruptPipe);
  // The round trip's input, opened before the clock starts so that its first clocks come back
  // to it.
  session::Inbox back;
  Returned returned(back, out->Clock().Now);
  std::unique_ptr<midi::Input> in;
  if (!o.Return.empty()) {
    in = midi::OpenInput(returnPort, "return", returned, why);
    if (in == nullptr) {
      Say("cannot listen to " + returnPort.Name + ": " + midi::ResultText(why));
      return session::kExitUnavailable;
    }
  }
  // What comes back, also measured as the probe measures a clock, on a port of its own beside
  // the pairing's.
  Told told;
  std::optional<session::Listening> analysed;
  if (in != nullptr) {
    session::Settings settings;
    settings.Program = "zorven-clock";
    settings.OwnPortName = "ZORVEN Clock analysis";
    settings.Port = returnPort.Name;
    analysed.emplace(settings, told);
    if (const int failed = analysed->Open(midi::NowNs()); failed != session::kExitDone) return failed;
  }
  session::RecordingWriter* const scheduleTo = o.SchedulePath.empty() ? nullptr : &schedule;
  std::optional<refclock::Generator> made;
  if (in != nullptr) {
    made.emplace(*out, o, scheduleTo, back);
  } else {
    made.emplace(*out, o, scheduleTo);
  }
  refclock::Generator& generator = *made;
  if (o.Report == refclock::Options::Format::Csv) std::fputs(refclock::TripCsvHeader().c_str(), stdout);
  // The clocks back, as the generator's thread paired them (the main thread's, 4 times a second),
  // each on its line and kept for the picture.
  std::vector<refclock::Pair> kept;
  const auto pairs = [&] {
    const std::vector<refclock::Pair> taken = generator.TakePairs();
    if (!o.PlotPath.empty()) kept.insert(kept.end(), taken.begin(), taken.end());
    if (o.Report == refclock::Options::Format::Text) return;
    for (const refclock::Pair& p : taken) std::fputs(refclock::TripPairLine(o.Report, p, generator.Rate(), generator.StartAt()).c_str(), stdout);
    std::fflush(stdout);
  };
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
  const KeyMode keys;
  if (keys.On()) std::fprintf(stderr, "zorven-clock: %s\n", refclock::KeysText());
  double keyBpm = o.Bpm;  // the tempo the keys asked last: two quick presses make two steps
  std::string line;
  bool input = true;
  std::int64_t nextShowNs = 0;
  while (!over) {
    // Awake 4 times a second for the status line and the pairs, and whenever the analysis of
    // what came back has messages waiting or something due.
    int waitMs = 250;
    if (analysed) {
      const std::int64_t now = midi::NowNs();
      analysed->Process(now);
      waitMs = static_cast<int>(std::clamp<std::int64_t>((analysed->NextDueNs(now) - now + 999'999) / 1'000'000, 0, 250));
    }
    pollfd fds[3] = {{interruptPipe[0], POLLIN, 0}, {input ? fileno(stdin) : -1, POLLIN, 0}, {analysed ? analysed->WakeFd() : -1, POLLIN, 0}};
    const int n = poll(fds, 3, waitMs);
    if (n > 0 && (fds[0].revents & POLLIN) != 0) {
      char c = 0;
      if (read(interruptPipe[0], &c, 1) == 1 && c == 1) generator.Ask({refclock::Command::What::Quit});
    }
    if (n > 0 && (fds[1].revents & (POLLIN | POLLHUP)) != 0) {
      char buffer[512];
      const ssize_t got = read(fileno(stdin), buffer, sizeof buffer);
      if (got <= 0) {
        input = false;  // the end of the commands, not of the clock
      } else if (keys.On()) {
        for (ssize_t i = 0; i < got; ++i) {
          const refclock::Status now = generator.Now();
          if (const auto c = refclock::KeyCommand(buffer[i], keyBpm, now.Running)) {
            if (c->Kind == refclock::Command::What::Tempo) keyBpm = c->Bpm;
            generator.Ask(*c);
          }
        }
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
    // The pairs and the status line 4 times a second, however often the analysis wakes us.
    if (const std::int64_t now = midi::NowNs(); now < nextShowNs) continue;
    else nextShowNs = now + 250'000'000;
    pairs();
    if (terminal) {
      std::string status = StatusLine(generator.Now());
      if (const auto trip = generator.Trip(false)) status += "  " + refclock::TripStatus(*trip);
      // Flushed: a JACK library may have given standard error a buffer (PipeWire's does), and
      // the line ends in no newline.
      std::fprintf(stderr, "\r%s ", status.c_str());
      std::fflush(stderr);
    }
  }
  work.join();
  // The last clocks back come within a cycle or two of the last sent; what comes later is not
  // of this run.
  if (in != nullptr) {
    const timespec wait{0, 100'000'000};
    nanosleep(&wait, nullptr);
    generator.Step();
    pairs();
  }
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
  if (in != nullptr) {
    const refclock::RoundTripFigures trip = *generator.Trip(true);
    std::fputs(refclock::TripSummary(o.Report, trip, returnPort.Name).c_str(), stdout);
    const session::Ending ending = analysed->Finish(midi::NowNs());
    std::fputs(refclock::ReturnedSummary(o.Report, ending.Summary).c_str(), stdout);
    if (in->Dropped() + back.Dropped() > 0) {
      Say(std::to_string(in->Dropped() + back.Dropped()) + " messages back were dropped before they could be paired (they came faster than they were taken)");
    }
    if (!o.PlotPath.empty()) {
      std::string error;
      if (!plot::WritePng(refclock::TripPicture(trip, kept, generator.Rate(), generator.StartAt(), returnPort.Name), o.PlotPath, 1200, 800, error)) {
        Say(error);
        status = session::kExitCantCreate;
      }
    }
    if (returned.Unframed() > 0) Say(std::to_string(returned.Unframed()) + " messages came back without a frame and were not paired");
    if (o.ExpectLatency && status == session::kExitDone) {
      const bool met = trip.Paired > 0 && std::abs(trip.MeanUs / 1000 - o.ExpectLatencyMs) <= o.ExpectToleranceMs;
      if (!met) {
        char why[160];
        std::snprintf(why, sizeof why, "the latency %.4f ms is not %g ms within %g ms", trip.MeanUs / 1000, o.ExpectLatencyMs, o.ExpectToleranceMs);
        Say(trip.Paired == 0 ? "no clock came back: the latency was not met" : why);
        status = session::kExitNotMet;
      }
    }
  }
  const refclock::Made& m = s.Counts;
  // On standard output with a text report; beside JSON Lines or CSV, on standard error.
  std::fprintf(o.Report == refclock::Options::Format::Text ? stdout : stderr, "zorven-clock: %llu clocks at %.4f BPM over %.3f s, %llu late; faults: %llu dropped, %llu duplicated, %llu extra, %llu bursts\n",
              static_cast<unsigned long long>(m.Clocks), s.Bpm, s.ElapsedS, static_cast<unsigned long long>(s.Late),
              static_cast<unsigned long long>(m.Dropped), static_cast<unsigned long long>(m.Duplicated),
              static_cast<unsigned long long>(m.Extra), static_cast<unsigned long long>(m.Bursts));
  return status;
}
