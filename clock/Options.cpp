/*
 * Turns the program's arguments into Options and lines of standard input into Commands, and holds
 * the help and version texts. Parse walks the arguments once and then checks the options that
 * depend on another; ParseCommand reads one line word by word. Both read their decimal numbers
 * through Number and compare them with limits that include their ends. Wrong input comes back as
 * one line of text, in Parsed::Error or in the Error argument, so a caller has to look there
 * before it uses the result. Nothing is kept from one call to the next.
 */
#include "clock/Options.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>


namespace refclock {
namespace {

// Takes the text only as a whole: "120" passes, "120x" fails because the end pointer stops at the
// x. The empty text needs its own test, since strtod would consume nothing and leave the end
// pointer on the terminator, which looks like success. May change out even when it returns false.
bool Number(const std::string& text, double& out) {
  if (text.empty()) return false;
  char* end = nullptr;
  // strtod sets errno on a range error but does not clear it, so a value left by an earlier call
  // would make a good number fail.
  errno = 0;
  out = std::strtod(text.c_str(), &end);
  // isfinite refuses "inf" and "nan", which strtod reads. A NaN compares false with both limits,
  // so it would pass the callers' range tests.
  return errno == 0 && end != nullptr && *end == '\0' && std::isfinite(out);
}

// The limits of an option's value, both included, and the words that follow "takes" in its error
// message.
struct Range {
  double Lo, Hi;
  const char* Says;
};

}  // namespace

// The ranges and defaults are typed into this text by hand. A change to kMinBpm or kMaxBpm, to a
// default in Options or to an option in Parse has to be made here as well.
const char* HelpText() {
  return "Usage: zorven-clock [OPTION]... [PORT]...\n"
         "Sends an exact MIDI clock from its own port, \"ZORVEN Clock:out\" on JACK, connected to each\n"
         "PORT (a full name, a part of one that one port alone has, or a number of --list).\n"
         "Clock n of a stretch of one tempo goes at its own frame, round(n x rate x 60 / (24 x bpm))\n"
         "after the stretch's start, so that no rounding adds up.\n"
         "\n"
         "  -b, --bpm BPM        the tempo, 1 to 1000 BPM, to 0.0001 (default 120)\n"
         "      --no-start       no Start at launch: the clock runs, the transport waits\n"
         "  -d, --duration S     stop after S seconds (a Stop, then the end)\n"
         "      --schedule FILE  every message sent, with the time it was meant for, in\n"
         "                       zorven-probe's recording format (the ground truth of a run)\n"
         "  -l, --list           the ports it can connect to, numbered, then those it can\n"
         "                       listen to with --return, numbered, and exit\n"
         "  -h, --help           this help;  --version  the version\n"
         "\n"
         "Faults on purpose, for testing a follower (the same for the same --seed):\n"
         "      --seed N         the faults' seed (default 1)\n"
         "      --jitter US      each clock's time moved by a Gaussian of this s.d. (white phase)\n"
         "      --wander PCT     each interval stretched by a Gaussian of this s.d., in % of it\n"
         "      --grid US        times put onto a grid of this cell (USB polling: 1000 or 125)\n"
         "      --drop P         each clock left out with probability P\n"
         "      --duplicate P    each clock sent twice with probability P\n"
         "      --extra P        an extra clock half way before each with probability P\n"
         "      --burst N        every Nth clock late by one interval, then two at once\n"
         "\n"
         "The round trip, through a cable, an interface, a thru box or a follower:\n"
         "  -r, --return PORT    listen on PORT to what comes back and pair each clock with the\n"
         "                       one sent: latency (for a follower: its phase offset) in us,\n"
         "                       clocks lost and added, the transport passed, its tempo against\n"
         "                       ours in ppm over each stretch where ours held one tempo (pooled\n"
         "                       where they agree), how long it took to follow each tempo change,\n"
         "                       ramp or locate within 1 %; and what came back measured on its\n"
         "                       own as zorven-probe does (tempo +- s.e., jitter, counts)\n"
         "  -f, --format F       text (default: a summary at the end), jsonl or csv (a line for\n"
         "                       each clock back, then the summary)\n"
         "  -p, --plot FILE.png  draw the round trip: the tempo of the clock back, each clock's\n"
         "                       latency, and their histogram\n"
         "      --expect-latency MS[:TOL]  exit 0 when the mean latency is MS within TOL ms\n"
         "                       (default 0.5), 1 when not or nothing came back\n"
         "\n"
         "Commands on standard input, one a line: start, stop, continue, tempo BPM,\n"
         "ramp BPM SECONDS, locate BAR.BEAT.SIXTEENTH (a Song Position Pointer, 4/4), quit.\n"
         "From a terminal, keys instead: space stop/continue, s start, + - tempo by 1 BPM,\n"
         "] [ by 0.1 BPM, 0 locate to 1.1.1, q quit.\n"
         "A tempo change takes effect at the next clock not yet handed to the server (about 50 ms\n"
         "ahead), phase-continuous. Ctrl-C sends a Stop and ends.\n"
         "\n"
         "Exit status: 0 done (or the latency met --expect-latency), 1 it did not, 64 a wrong\n"
         "command line, 69 no JACK server or no such port,\n"
         "73 the schedule or the picture cannot be written, 74 the server went away.\n";
}

const char* VersionText() { return "zorven-clock 1.0\n"; }

// Stops at the first error, so Error tells of the leftmost wrong argument. An option given twice
// keeps its later value, while ports add up in the order given. Help, Version and List only set
// flags: the arguments after them are still read and can still be wrong.
Parsed Parse(int Argc, const char* const* Argv) {
  Parsed p;
  Options& o = p.Opt;
  // Reads the argument after option i and moves i onto it, so that the loop does not take the
  // value for a port. The value is taken whatever it looks like: in "--drop --seed" the text
  // "--seed" is tried as a number and refused.
  const auto value = [&](int& i, const std::string& name, double& out, Range r) {
    if (i + 1 >= Argc) {
      p.Error = name + " needs a value";
      return;
    }
    const std::string text = Argv[++i];
    // For example "--bpm 1000" passes, and "--bpm 1000.5" gives "--bpm takes a tempo from 1 to
    // 1000 BPM, not '1000.5'".
    if (!Number(text, out) || out < r.Lo || out > r.Hi) p.Error = name + " takes " + r.Says + ", not '" + text + "'";
  };
  for (int i = 1; i < Argc && p.Error.empty(); ++i) {
    const std::string a = Argv[i];
    double v = 0;
    if (a == "-h" || a == "--help") {
      o.Help = true;
    } else if (a == "--version") {
      o.Version = true;
    } else if (a == "-l" || a == "--list") {
      o.List = true;
    } else if (a == "-b" || a == "--bpm") {
      value(i, a, o.Bpm, {kMinBpm, kMaxBpm, "a tempo from 1 to 1000 BPM"});
    } else if (a == "--no-start") {
      o.Start = false;
    } else if (a == "-d" || a == "--duration") {
      // The lower limit is above 0 because a DurationS of 0 means no time limit.
      value(i, a, o.DurationS, {0.001, 1e9, "a number of seconds"});
    } else if (a == "--schedule") {
      if (i + 1 >= Argc) {
        p.Error = a + " needs a file";
      } else {
        o.SchedulePath = Argv[++i];
      }
    } else if (a == "--seed") {
      // The upper limit is 2^53; up to there a double holds each whole number exactly.
      value(i, a, v, {0, 9.007199254740992e15, "a whole number"});
      if (p.Error.empty() && v != std::floor(v)) p.Error = a + " takes a whole number";
      o.Faults.Seed = static_cast<std::uint64_t>(v);
    } else if (a == "--jitter") {
      value(i, a, o.Faults.JitterUs, {0, 1e6, "a s.d. in us, 0 to 1000000"});
    } else if (a == "--wander") {
      value(i, a, o.Faults.WanderPct, {0, 50, "a s.d. in %, 0 to 50"});
    } else if (a == "--grid") {
      value(i, a, o.Faults.GridUs, {0, 1e6, "a cell in us, 0 to 1000000"});
    } else if (a == "--drop") {
      value(i, a, o.Faults.Drop, {0, 1, "a probability, 0 to 1"});
    } else if (a == "--duplicate") {
      value(i, a, o.Faults.Duplicate, {0, 1, "a probability, 0 to 1"});
    } else if (a == "--extra") {
      value(i, a, o.Faults.Extra, {0, 1, "a probability, 0 to 1"});
    } else if (a == "--burst") {
      // Starts at 2 because with 1 the test in Plan::Next would hold back each clock that is not
      // dropped. The upper limit still fits an int.
      value(i, a, v, {2, 1e9, "a whole number of clocks, 2 or more"});
      // The range alone lets 2.5 through, which the cast would cut to 2.
      if (p.Error.empty() && v != std::floor(v)) p.Error = a + " takes a whole number";
      o.Faults.Burst = static_cast<int>(v);
    } else if (a == "-r" || a == "--return") {
      if (i + 1 >= Argc) {
        p.Error = a + " needs a port";
      } else {
        o.Return = Argv[++i];
      }
    } else if (a == "-f" || a == "--format") {
      // A missing value becomes an empty text, which matches no format; the message then leaves
      // out its "not '...'" part.
      const std::string f = i + 1 < Argc ? Argv[++i] : "";
      if (f == "text") {
        o.Report = Options::Format::Text;
      } else if (f == "jsonl") {
        o.Report = Options::Format::Jsonl;
      } else if (f == "csv") {
        o.Report = Options::Format::Csv;
      } else {
        p.Error = a + " takes text, jsonl or csv" + (f.empty() ? std::string() : ", not '" + f + "'");
      }
    } else if (a == "-p" || a == "--plot") {
      // An empty name is refused here because an empty PlotPath stands for no picture at all.
      if (i + 1 >= Argc || *Argv[i + 1] == '\0') {
        p.Error = a + " needs a file name";
      } else {
        o.PlotPath = Argv[++i];
      }
    } else if (a == "--expect-latency") {
      const std::string e = i + 1 < Argc ? Argv[++i] : "";
      const std::size_t colon = e.find(':');
      // Read into locals first, so the options change only when both parts are right. Without a
      // colon the tolerance stays what Options already holds.
      double ms = 0, tolerance = o.ExpectToleranceMs;
      // With "2.7:0.1" the colon is at 3 and the parts are "2.7" and "0.1". Without one, substr up
      // to npos is the whole text. "2.7:" fails, as its second part is empty and Number refuses
      // that.
      if (!Number(e.substr(0, colon), ms) || ms < 0 || (colon != std::string::npos && (!Number(e.substr(colon + 1), tolerance) || tolerance < 0))) {
        p.Error = a + " takes MS or MS:TOL, such as 2.7 or 2.7:0.1, not '" + e + "'";
      } else {
        o.ExpectLatency = true;
        o.ExpectLatencyMs = ms;
        o.ExpectToleranceMs = tolerance;
      }
    } else if (!a.empty() && a[0] == '-' && a != "-") {
      // Comes after the known options, so anything else with a leading dash ends here. A lone "-"
      // goes on to the ports.
      p.Error = "unknown option '" + a + "' (see --help)";
    } else {
      o.Ports.push_back(a);
    }
  }
  // These checks wait for the end of the loop because --return may stand after the options that
  // need it. Each runs only while Error is empty, so an earlier message is not overwritten.
  if (p.Error.empty() && o.ExpectLatency && o.Return.empty()) p.Error = "--expect-latency needs --return PORT";
  if (p.Error.empty() && o.Report != Options::Format::Text && o.Return.empty()) p.Error = "--format needs --return PORT";
  if (p.Error.empty() && !o.PlotPath.empty() && o.Return.empty()) p.Error = "--plot needs --return PORT";
  return p;
}

// Error is cleared first, so after a call that returns nothing an empty Error means a blank line
// and a filled one a wrong command. The command is filled in a local and returned only when the
// whole line is right.
std::optional<Command> ParseCommand(const std::string& Line, std::string& Error) {
  std::istringstream in(Line);
  std::string word, extra;
  Error.clear();
  if (!(in >> word)) return std::nullopt;
  Command c;
  // Reads exactly n words into a and b, and fails if one is missing or if another follows. The
  // pointers beyond n are not touched and may be null.
  const auto rest = [&](int n, std::string* a, std::string* b) {
    if (n >= 1 && !(in >> *a)) return false;
    if (n >= 2 && !(in >> *b)) return false;
    return !(in >> extra);
  };
  std::string a, b;
  if (word == "start" || word == "stop" || word == "continue" || word == "quit") {
    if (!rest(0, nullptr, nullptr)) {
      Error = word + " takes nothing after it";
      return std::nullopt;
    }
    c.Kind = word == "start" ? Command::What::Start : word == "stop" ? Command::What::Stop : word == "continue" ? Command::What::Continue : Command::What::Quit;
    return c;
  }
  if (word == "tempo") {
    // The order matters: rest has to fill a before Number reads it, and Number has to succeed
    // before the limits are compared.
    if (!rest(1, &a, nullptr) || !Number(a, c.Bpm) || c.Bpm < kMinBpm || c.Bpm > kMaxBpm) {
      Error = "tempo takes a tempo from 1 to 1000 BPM";
      return std::nullopt;
    }
    c.Kind = Command::What::Tempo;
    return c;
  }
  if (word == "ramp") {
    // 0 seconds is allowed; Plan::Ramp makes a plain tempo change of it.
    if (!rest(2, &a, &b) || !Number(a, c.Bpm) || c.Bpm < kMinBpm || c.Bpm > kMaxBpm || !Number(b, c.Seconds) || c.Seconds < 0 ||
        c.Seconds > 1e6) {
      Error = "ramp takes a tempo from 1 to 1000 BPM and a number of seconds";
      return std::nullopt;
    }
    c.Kind = Command::What::Ramp;
    return c;
  }
  if (word == "locate") {
    unsigned bar = 0, beat = 0, sixteenth = 0;
    char tail = 0;
    // The %c catches text left over: "3.2.1" converts three fields, "3.2.1x" four and "3.2" two,
    // so only a count of 3 is a full position.
    if (!rest(1, &a, nullptr) || std::sscanf(a.c_str(), "%u.%u.%u%c", &bar, &beat, &sixteenth, &tail) != 3 || bar < 1 || beat < 1 ||
        beat > 4 || sixteenth < 1 || sixteenth > 4) {
      Error = "locate takes BAR.BEAT.SIXTEENTH (4/4: beats 1 to 4, sixteenths 1 to 4), as 3.2.1";
      return std::nullopt;
    }
    // Bars, beats and sixteenths count from 1, the result from 0: 3.2.1 gives 2 x 16 + 1 x 4 + 0 =
    // 36. The bar is widened before the arithmetic so that a large one does not wrap around and
    // pass the test below.
    c.Sixteenths = (static_cast<std::int64_t>(bar) - 1) * 16 + (beat - 1) * 4 + (sixteenth - 1);
    // 16383 is the most that the message's two 7-bit bytes hold, and is 1024.4.4: 1023 x 16 + 12 +
    // 3. Plan::Locate would clamp a larger position; here it is refused, so the user hears of it.
    if (c.Sixteenths > 16383) {
      Error = "locate: a Song Position Pointer reaches bar 1024 at most";
      return std::nullopt;
    }
    c.Kind = Command::What::Locate;
    return c;
  }
  Error = "not a command: '" + word + "' (start, stop, continue, tempo BPM, ramp BPM SECONDS, locate BAR.BEAT.SIXTEENTH, quit)";
  return std::nullopt;
}

}  // namespace refclock
