#pragma once
// zorven-probe's command line.

#include <optional>
#include <string>

namespace probe {

// Exit statuses, as sysexits.h names them.
inline constexpr int kExitDone = 0;         // done; with --expect: the clock met it
inline constexpr int kExitNotMet = 1;       // --expect: the clock did not meet it
inline constexpr int kExitUsage = 64;       // EX_USAGE: the command line is wrong
inline constexpr int kExitDataErr = 65;     // EX_DATAERR: a recording to replay has a line that is wrong
inline constexpr int kExitNoInput = 66;     // EX_NOINPUT: a recording to replay cannot be read
inline constexpr int kExitUnavailable = 69;  // EX_UNAVAILABLE: no such port, no MIDI system
inline constexpr int kExitIoErr = 74;       // EX_IOERR: the output could not be written
inline constexpr int kExitCantCreate = 73;  // EX_CANTCREAT: the picture or the recording could not be written

enum class Format { Live, Text, Jsonl, Csv };

struct Options {
  bool Help = false;
  bool Version = false;
  bool List = false;
  bool Virtual = false;  ///< our own port, for others to connect to (also without a PORT)
  std::string Port;      ///< what the user named: a full name, a part of one, or a number of --list
  std::optional<Format> Chosen;  ///< --format; without it: live on a terminal, text otherwise
  double IntervalS = 1.0;
  double DurationS = 0;  ///< 0: until interrupted
  std::optional<double> ExpectBpm;
  double ExpectToleranceBpm = 0.1;
  std::string PlotPath;
  int PlotWidth = 1200, PlotHeight = 800;
  std::string RecordPath;  ///< every real-time and Song Position message with its time, as it comes
  std::string ReplayPath;  ///< a recording analysed instead of a port
  double RateHz = 48000;   ///< the frames of a monitor's recording (jack_midi_dump -a) are at this rate
  bool RateGiven = false;
};

struct Parsed {
  Options Opt;
  std::string Error;  ///< a usage error, said in one line; empty when the line is right
};

Parsed Parse(int Argc, const char* const* Argv);

/// The --help text: usage, options, exit statuses.
const char* HelpText();
const char* VersionText();

}  // namespace probe
