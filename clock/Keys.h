#pragma once
// zorven-clock's keys on a terminal: the commands of standard input, one key each.
//
//   space  stop while running, continue while stopped    s  start (from the top)
//   + -    tempo up or down 1 BPM     ] [  0.1 BPM        0  locate to 1.1.1
//   q      quit (a Stop, then the end)

#include <optional>

#include "clock/Options.h"

namespace refclock {

/// The command of Key at the tempo Bpm and with the transport Running; nothing for a key
/// that is none (a tempo beyond 1 to 1000 BPM is held at its end).
std::optional<Command> KeyCommand(char Key, double Bpm, bool Running);

/// The keys' line for the help and the terminal.
const char* KeysText();

}  // namespace refclock
