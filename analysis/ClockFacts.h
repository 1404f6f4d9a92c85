#pragma once
// The MIDI clock's facts, in one place: its status bytes, 24 clocks a beat and 6 a sixteenth, a
// tempo from a clock's period and back, and a song position as bar, beat and sixteenth (4/4,
// counted from 1.1.1).

#include <cstdint>

namespace analysis {

inline constexpr int kClocksPerBeat = 24;
inline constexpr int kClocksPerSixteenth = 6;

namespace status {
inline constexpr std::uint8_t kSongPosition = 0xF2;
inline constexpr std::uint8_t kClock = 0xF8;
inline constexpr std::uint8_t kStart = 0xFA;
inline constexpr std::uint8_t kContinue = 0xFB;
inline constexpr std::uint8_t kStop = 0xFC;
}  // namespace status

/// The tempo of a clock whose period is PeriodS s (0 for none).
inline double BpmOfPeriod(double PeriodS) { return PeriodS > 0 ? 60.0 / (kClocksPerBeat * PeriodS) : 0; }
/// A clock's period at Bpm, in s.
inline double PeriodOfBpm(double Bpm) { return Bpm > 0 ? 60.0 / (kClocksPerBeat * Bpm) : 0; }

/// A song position for people: 4/4, from 1.1.1.
struct MusicalPosition {
  std::int64_t Bar = 1;
  int Beat = 1, Sixteenth = 1;
  static MusicalPosition FromSixteenths(std::int64_t Sixteenths) {
    if (Sixteenths < 0) Sixteenths = 0;
    return {Sixteenths / 16 + 1, static_cast<int>(Sixteenths % 16 / 4 + 1), static_cast<int>(Sixteenths % 4 + 1)};
  }
};

}  // namespace analysis
