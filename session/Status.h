#pragma once
// How a session, and a program on it, ends: exit statuses as sysexits.h names them.

namespace session {

inline constexpr int kExitDone = 0;          // done; with an expectation: the clock met it
inline constexpr int kExitNotMet = 1;        // an expectation the clock did not meet
inline constexpr int kExitUsage = 64;        // EX_USAGE: the command line is wrong (a port name two ports share)
inline constexpr int kExitDataErr = 65;      // EX_DATAERR: a recording to replay has a line that is wrong
inline constexpr int kExitNoInput = 66;      // EX_NOINPUT: a recording to replay cannot be read
inline constexpr int kExitUnavailable = 69;  // EX_UNAVAILABLE: no such port, no MIDI system
inline constexpr int kExitCantCreate = 73;   // EX_CANTCREAT: the picture or the recording could not be written
inline constexpr int kExitIoErr = 74;        // EX_IOERR: the output could not be written

}  // namespace session
