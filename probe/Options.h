#pragma once
// zorven-probe's command line.

#include <optional>
#include <string>

#include "session/Status.h"

namespace probe {

// Exit statuses, as sysexits.h names them.
using session::kExitCantCreate;
using session::kExitDataErr;
using session::kExitDone;
using session::kExitIoErr;
using session::kExitNoInput;
using session::kExitNotMet;
using session::kExitUnavailable;
using session::kExitUsage;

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
