#pragma once
// The names a census lists its devices by. A device-name field holds 31 bytes, and Linux port
// names are longer ("USB MIDI Interface:USB MIDI Interface MIDI 1 24:0"): cut at the end, the
// ports of one interface would all read alike. So a long name is shortened in the middle, where
// ports of one client agree, keeping its start and its end, where they differ.

#include <cstddef>
#include <string>
#include <vector>

namespace winmm::detail {

/// The longest name a device-name field holds, in bytes (without its terminating zero).
inline constexpr std::size_t kMaxDeviceName = 31;

/// Name as it is when it fits in Max bytes; otherwise its start, "…" (U+2026) and its end, in
/// Max bytes at most, never splitting a UTF-8 character.
std::string ShortenInTheMiddle(const std::string& Name, std::size_t Max = kMaxDeviceName);

/// The names of one census, in census order: each shortened to fit; a name that would still
/// read like an earlier one gets " #2", " #3", ... at its end, so that no two read alike. A name
/// ends at its first zero byte, as the field shows it.
std::vector<std::string> ListedNames(const std::vector<std::string>& Names);

}  // namespace winmm::detail
