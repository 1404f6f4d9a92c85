#pragma once
// Changes of tempo as a listener hears them. The fit starts again whenever the clocks leave its
// line (a step, or each stretch of a ramp); this tells them: a step once the new tempo has held
// for a while, changes one after another in one direction, each soon after the one before, as
// one ramp (from, to, how long, along a straight line or not) once the tempo holds again.
// O(1) a clock; nothing allocates.

#include <array>
#include <cstddef>
#include <cstdint>

#include "analysis/EventQueue.h"
#include "analysis/Figures.h"

namespace analysis {

class TempoChanges {
 public:
  /// The fit started again at a new tempo: found at FoundNs, begun at BeganNs, from Before BPM
  /// (known to SeBefore, one standard error) to Bpm. A change against the direction of those
  /// waiting tells them first.
  void Changed(std::int64_t FoundNs, std::int64_t BeganNs, double Before, double SeBefore, double Bpm, Counts& C, EventQueue& Events);
  /// A clock the fit took at TimeNs: whether a change waiting has held long enough to be told
  /// (by Tell, with the tempo now).
  bool Due(std::int64_t TimeNs);
  /// Tells what waits as it stands, the tempo now Bpm known to Se: the clock went (lost,
  /// stopped, a gap), or it was due. A change (or a ramp) that the tempi on either side of it do
  /// not bear out (within 3 of their combined standard errors), or that goes to the tempo the last
  /// one told went to, is none, and is not told.
  void Tell(std::int64_t TimeNs, double Bpm, double Se, Counts& C, EventQueue& Events);
  bool Waiting() const { return changes_ > 0; }
  /// How often changes that waited have been settled, told or found to be none (by Tell, or by
  /// Changed for the ones before a change the other way).
  std::int64_t Settled() const { return settled_; }
  /// Whether the tempo, Bpm known to Se, has gone on in the direction of the changes waiting
  /// since the last of them (a slow ramp between the steps the fit finds): then they wait on,
  /// from TimeNs, as the ramp's.
  bool GoesOn(std::int64_t TimeNs, double Bpm, double Se);

 private:
  struct Step {
    std::int64_t BeganNs;
    double Bpm;  // the tempo after it
  };
  static constexpr std::size_t kSteps = 64;  // a ramp's steps kept for its shape (the first and the latest beyond)
  std::array<Step, kSteps> steps_{};
  std::size_t changes_ = 0;  // since the last told
  double from_ = 0, fromSe_ = 0;  // the tempo before the first of them, and its standard error
  std::int64_t firstBeganNs_ = 0, firstFoundNs_ = 0, lastFoundNs_ = 0;
  int lastSign_ = 0;
  std::int64_t clocksSince_ = 0;  // clocks the fit took since the last change
  double lookBpm_ = 0, lookSe_ = 0;  // the tempo at the last look whether it goes on (0: none yet)
  double toldBpm_ = 0, toldSe_ = 0;  // the tempo the last change told went to (0: none told)
  std::int64_t settled_ = 0;
};

}  // namespace analysis
