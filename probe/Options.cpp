/*
 * Turns the command line into an Options value or one line of error text, and holds the help and
 * version texts. Parse walks the words once from left to right, and the first bad one ends the
 * walk. Each option goes into its field as it is read, so a later value replaces an earlier one,
 * while a second PORT is refused. Rules that join several options are checked after the walk, so
 * that their order on the line does not matter. Nothing is printed or opened here: the caller must
 * look at Error before it uses Opt.
 */
#include "probe/Options.h"

#include <cerrno>
#include <cstdio>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace probe {
namespace {

bool Number(std::string_view text, double& out) {
  if (text.empty()) return false;
  const std::string s(text);
  char* end = nullptr;
  // strtod sets errno on a range error but does not clear it on success, so an old value would be
  // taken for a failure.
  errno = 0;
  const double v = std::strtod(s.c_str(), &end);
  // Three ways to be wrong: 1e999 is out of range and sets errno, 12x stops with end before the x,
  // and inf or nan parse whole but are not finite. out is then left as it was.
  if (errno != 0 || end != s.c_str() + s.size() || !std::isfinite(v)) return false;
  out = v;
  return true;
}

}  // namespace

// One literal that lives as long as the program, so the caller frees nothing. The defaults in it
// (1 s, 0.1 BPM, 48000 Hz, 1200x800) are written by hand and must follow those in Options.
const char* HelpText() {
  return "Usage: zorven-probe [OPTION]... [PORT]\n"
         "Measures the MIDI clock arriving on one input port: its tempo to 0.01 BPM with its\n"
         "uncertainty (one standard error, as the noise found makes it: white, wander or a\n"
         "grid), its jitter in us, the transport (Start, Continue, Stop, Song Position) and\n"
         "what goes wrong (a clock lost, missing, extra, duplicate or late clocks, a tempo\n"
         "change).\n"
         "\n"
         "PORT is a full port name, a part of one that only one port has (case ignored), or\n"
         "its number in --list. Without PORT, or with --virtual, the probe offers a port of its\n"
         "own, \"ZORVEN Probe\", on each MIDI system that is up, and waits for a connection.\n"
         "\n"
         "  -l, --list              list the input ports (number, system, full name) and exit\n"
         "      --virtual           offer our own port even when PORT is given\n"
         "  -f, --format FORMAT     text, jsonl or csv: one report per interval and one line per\n"
         "                          event (default: a live view on a terminal, text otherwise)\n"
         "  -i, --interval S        seconds between reports (default 1)\n"
         "  -d, --duration S        stop after S seconds (default: at Ctrl-C)\n"
         "  -e, --expect BPM[:TOL]  exit 0 when the tempo of the last stretch of one\n"
         "                          tempo, over all its clocks, is BPM within TOL\n"
         "                          (default 0.1) and known to it, whatever the lock\n"
         "                          state: |bpm - BPM| + 2 s.e. <= TOL; 1 when not, and\n"
         "                          for a clock lost or stopped at the end or without a\n"
         "                          tempo; the summary says what decided, with figures\n"
         "  -r, --record FILE       write every real-time and Song Position message with its\n"
         "                          time to FILE, one a line: '<ns> <hex bytes>' (for a bug\n"
         "                          report to a gear maker)\n"
         "      --replay FILE       analyse a recording instead of a port, as fast as it reads:\n"
         "                          ours, or jack_midi_dump -a's output (frames at --rate)\n"
         "      --rate HZ           the sample rate of a jack_midi_dump recording (default 48000)\n"
         "  -p, --plot FILE.png     draw the session: tempo and its uncertainty over time, the\n"
         "                          clocks' phase under it, the intervals' histogram, the events\n"
         "      --plot-size WxH     the picture's size in pixels (default 1200x800)\n"
         "  -h, --help              show this help and exit\n"
         "  -V, --version           show the version and exit\n"
         "\n"
         "Exit status: 0 done (or the clock met --expect), 1 it did not, 64 a wrong command\n"
         "line, 65 a line of the recording to replay is wrong (its number is said), 66 the\n"
         "recording cannot be read, 69 no such port or no MIDI system running (or it went\n"
         "away), 73 the picture or the recording could not be written, 74 the output could\n"
         "not be written.\n";
}

const char* VersionText() { return "zorven-probe 1.0\n"; }

// When Error is set, Opt holds what was read up to then. --help and --version do not stop the
// walk, so '--help --bogus' is an error.
Parsed Parse(int Argc, const char* const* Argv) {
  Parsed p;
  Options& o = p.Opt;
  auto fail = [&](const std::string& why) {
    p.Error = why;
    return p;
  };
  for (int i = 1; i < Argc; ++i) {
    std::string_view arg = Argv[i];
    std::string_view value;
    bool inlineValue = false;
    if (arg.size() > 2 && arg.substr(0, 2) == "--") {
      if (const auto eq = arg.find('='); eq != std::string_view::npos) {
        // Cut at the first '=' only: --plot=a=b.png gives the value a=b.png. The value is taken
        // before arg is shortened, since eq + 1 would then lie past its end.
        value = arg.substr(eq + 1);
        arg = arg.substr(0, eq);
        inlineValue = true;
      }
    }
    auto takes = [&](std::string_view shortName, std::string_view longName) { return arg == shortName || arg == longName; };
    // The option's value: after '=', or the next word.
    auto next = [&](std::string_view& out) {
      if (inlineValue) {
        out = value;
        return true;
      }
      if (i + 1 >= Argc) return false;
      // The next word is taken as it stands, even one that starts with '-'. Moving i, the loop's
      // own index, keeps the word from being read again as an option or PORT.
      out = Argv[++i];
      return true;
    };
    std::string_view v;
    if (takes("-h", "--help")) {
      o.Help = true;
    } else if (takes("-V", "--version")) {
      o.Version = true;
    } else if (takes("-l", "--list")) {
      o.List = true;
    } else if (arg == "--virtual") {
      o.Virtual = true;
    } else if (takes("-f", "--format")) {
      if (!next(v)) return fail("--format needs a value: text, jsonl or csv");
      if (v == "text") o.Chosen = Format::Text;
      else if (v == "jsonl") o.Chosen = Format::Jsonl;
      else if (v == "csv") o.Chosen = Format::Csv;
      else return fail("--format takes text, jsonl or csv, not '" + std::string(v) + "'");
    } else if (takes("-i", "--interval")) {
      double s = 0;
      // The lower limit matters to the session: its next report is set one interval on, and a step
      // of 0 would never get past the present.
      if (!next(v) || !Number(v, s) || s < 0.05 || s > 3600) return fail("--interval takes seconds from 0.05 to 3600");
      o.IntervalS = s;
    } else if (takes("-d", "--duration")) {
      double s = 0;
      // 0 is refused because in Options it means no limit. The upper end, 1e7 s, is 1e16 ns and
      // fits a signed 64-bit count.
      if (!next(v) || !Number(v, s) || s <= 0 || s > 1e7) return fail("--duration takes a number of seconds above 0");
      o.DurationS = s;
    } else if (takes("-e", "--expect")) {
      if (!next(v)) return fail("--expect needs BPM or BPM:TOL");
      const auto colon = v.find(':');
      double bpm = 0, tolerance = o.ExpectToleranceBpm;
      // Without a colon, substr(0, npos) is the whole word. '133.7:0.05' gives 133.7 and 0.05;
      // '120:' is refused, as Number takes no empty text.
      if (!Number(v.substr(0, colon), bpm) || bpm <= 0 || bpm > 10000 ||
          (colon != std::string_view::npos && (!Number(v.substr(colon + 1), tolerance) || tolerance < 0))) {
        return fail("--expect takes BPM or BPM:TOL, such as 120 or 133.7:0.05, not '" + std::string(v) + "'");
      }
      o.ExpectBpm = bpm;
      o.ExpectToleranceBpm = tolerance;
    } else if (takes("-p", "--plot")) {
      if (!next(v) || v.empty()) return fail("--plot needs a file name");
      o.PlotPath = v;
    } else if (takes("-r", "--record")) {
      if (!next(v) || v.empty()) return fail("--record needs a file name");
      o.RecordPath = v;
    } else if (arg == "--replay") {
      if (!next(v) || v.empty()) return fail("--replay needs a file name");
      o.ReplayPath = v;
    } else if (arg == "--rate") {
      double hz = 0;
      if (!next(v) || !Number(v, hz) || hz < 1000 || hz > 1e6) return fail("--rate takes a sample rate in Hz, from 1000 to 1000000");
      o.RateHz = hz;
      // RateHz has a default, so its value cannot show whether the user gave one; the check after
      // the loop needs to know.
      o.RateGiven = true;
    } else if (arg == "--plot-size") {
      const std::string s = next(v) ? std::string(v) : "";
      int w = 0, h = 0;
      char x = 0, extra = 0;
      // Exactly 3 items means that nothing follows the height: 1200x800 gives 3, 1200x800p gives 4
      // and 1200x gives 2. A missing value became an empty string, for which sscanf returns EOF.
      if (std::sscanf(s.c_str(), "%d%c%d%c", &w, &x, &h, &extra) != 3 || x != 'x' || w < 200 || h < 150 || w > 10000 ||
          h > 10000) {
        return fail("--plot-size takes WIDTHxHEIGHT in pixels, such as 1200x800 (200x150 at least)");
      }
      o.PlotWidth = w;
      o.PlotHeight = h;
    } else if (arg == "--") {
      // After '--' a word starting with '-' can name a port. This loop uses up the words, so the
      // outer one ends too.
      for (++i; i < Argc; ++i) {
        if (!o.Port.empty()) return fail("one PORT at most");
        o.Port = Argv[i];
      }
    } else if (!arg.empty() && arg[0] == '-' && arg != "-") {
      return fail("unknown option '" + std::string(arg) + "' (see --help)");
    } else {
      if (!o.Port.empty()) return fail("one PORT at most, not both '" + o.Port + "' and '" + std::string(arg) + "'");
      o.Port = arg;
    }
  }
  if (o.List && (o.Virtual || !o.Port.empty())) return fail("--list takes no PORT");
  if (!o.ReplayPath.empty() && (o.List || o.Virtual || !o.Port.empty())) return fail("--replay takes no PORT, --list or --virtual: it reads the file alone");
  if (!o.ReplayPath.empty() && !o.RecordPath.empty()) return fail("--record and --replay do not go together");
  if (o.RateGiven && o.ReplayPath.empty()) return fail("--rate is for --replay");
  return p;
}

}  // namespace probe
