#pragma once
// What the session's events are in words, the same in every face of it.

#include <string>

#include "session/Snapshot.h"

namespace session {

/// An event in words: "clock lost (100 ms since the last)", "tempo change 120.00 -> 121.00 BPM
/// (began at 14.021 s)".
std::string Describe(const EventLine& E);

}  // namespace session
