#pragma once
// The faults a stream of clocks shows to an analysis that sees only its messages, from the
// clocks' times and the period they were sent at: the truth a count of missing, extra,
// duplicate and late clocks is judged against.
//
// Why not the sender's own count of what it did: some of its faults leave messages that another
// fault, or none, would have left too, and no analysis can tell them apart. zorven-clock's plan
// makes an extra clock half way between the last message sent and the clock it comes before; so
// an extra clock before a clock that follows a dropped one lands on the dropped clock's time
// (that clock on time: nothing wrong to see), and one before the clock after a held-back one
// lands where the held-back clock was due (that clock on time, and the held-back one, sent with
// the next, a duplicate of it). A clock dropped just before a duplicate of the next leaves an
// empty slot and two clocks at the next: exactly the messages of a clock held back one interval
// and sent with the next (a late clock). Each of these is counted as it shows.
//
// How: each clock sits on the slot nearest its time on the grid of the period (the grid's phase
// is the median of the clocks' own), or, more than a quarter period from every slot, between two
// (an extra clock: one half way is a quarter period from either). Then from the first clock's
// slot to the last one's, in order: an empty slot whose next slot holds two clocks or more is a
// late clock (one of those two is it); another empty slot a missing clock; every clock beyond
// the first of a slot a duplicate; every clock between two slots an extra one. Meant for
// jitter well below a quarter period, the mean period of one tempo, and clocks in time order.

#include <cstdint>
#include <vector>

namespace zorven::test {

struct ObservedFaults {
  std::int64_t Slots = 0;  ///< from the first clock's slot to the last one's, both in
  std::int64_t Missing = 0, Extra = 0, Duplicate = 0, Late = 0;
  /// Where each one shows, in ns: a missing clock's slot (when it was due), an extra or a
  /// duplicate clock's own time, a late clock's time of arrival (the next slot's).
  std::vector<std::int64_t> MissingNs, ExtraNs, DuplicateNs, LateNs;
};

/// ClockNs: every clock's time, in ns, in the order they came; PeriodNs: the period they were
/// sent at.
ObservedFaults ObservableFaults(const std::vector<std::int64_t>& ClockNs, double PeriodNs);

}  // namespace zorven::test
