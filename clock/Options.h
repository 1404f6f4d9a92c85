#pragma once
// zorven-clock's command line, and the commands it takes on standard input, one a line.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "clock/Plan.h"

namespace refclock {

struct Options {
  bool Help = false, Version = false, List = false;
  double Bpm = 120;
  bool Start = true;       ///< a Start at launch (--no-start: wait for one)
  double DurationS = 0;    ///< 0: until interrupted or told to quit
  refclock::Faults Faults;
  std::string SchedulePath;  ///< every message with the time it was meant for
  std::vector<std::string> Ports;  ///< to connect our port to: full names, unique parts, numbers of --list
  /// The round trip: the port to listen on to what comes back (as Ports name them, numbers
  /// of --list's readable ports); empty: none.
  std::string Return;
  enum class Format : std::uint8_t { Text, Jsonl, Csv } Report = Format::Text;
  std::string PlotPath;  ///< the round trip's picture (PNG)
  bool ExpectLatency = false;
  double ExpectLatencyMs = 0, ExpectToleranceMs = 0.5;
};

struct Parsed {
  Options Opt;
  std::string Error;  ///< a usage error in one line; empty when the line is right
};

Parsed Parse(int Argc, const char* const* Argv);
const char* HelpText();
const char* VersionText();

struct Command {
  enum class What : std::uint8_t { Start, Stop, Continue, Tempo, Ramp, Locate, Quit };
  What Kind = What::Start;
  double Bpm = 0, Seconds = 0;
  std::int64_t Sixteenths = 0;  ///< Locate: the position in MIDI beats (bar 1 beat 1 is 0)
};

/// One line of standard input ("tempo 97.5", "locate 3.2.1"); nothing, with Error, when it
/// is not a command (an empty line: nothing, no error).
std::optional<Command> ParseCommand(const std::string& Line, std::string& Error);

}  // namespace refclock
