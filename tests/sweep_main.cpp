// zorven_sweep: the clock analysis over random draws of every family of clock models (see
// support/Sweep.h), with the goals each family must meet and the worst case of each, with the
// command that runs it alone.
//
//   zorven_sweep [N] [--seed S] [--family F]... [--case I] [-j THREADS]
//
// N cases a family (2,000 by default); the seed is printed, and drawn from the time when none is
// given. With --case, that case of the (one) family is run alone and every report printed.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/Sweep.h"

namespace {

using namespace zorven::test::sweep;

// Holds the largest value seen and the case it came from. Both numbers start at -1, so a first
// value of 0 is already taken, and an Index still at -1 means that nothing was.
struct Worst {
  double Value = -1;
  int Index = -1;
  std::string Note;
  // The comparison is strict, so of equal values the first one taken stays; the commas keep all
  // three assignments under the one if.
  void Take(double value, int index, const std::string& note = {}) {
    if (value > Value) Value = value, Index = index, Note = note;
  }
};

// The totals of one family, filled from its verdicts after the worker threads have ended, so
// nothing here needs a lock. In the two-element arrays, [0] sums the verdict's Counted part and
// [1] the figures beside it.
struct Row {
  std::int64_t Cases = 0, Reports = 0, Covered = 0, Segments = 0, SegmentsCovered = 0;
  std::int64_t CountsOff = 0, WithChanges = 0, WithLabelChanges = 0, Found = 0, Missed = 0, OneRamp = 0;
  std::int64_t Missing[2] = {}, Extra[2] = {}, Duplicate[2] = {}, Late[2] = {};  // counted, made
  std::int64_t Clocks = 0;
  double WorstFoundS = 0;
  std::vector<double> FoundS;
  Worst Z, SegmentZ, Counts, Change, Label, Coverage, FoundLate, RampTold, AsRamp;
  std::int64_t AsRamps = 0;  // steps told as a ramp
};

// Returns the exit status as well, so that main can leave with it wherever an argument does not
// fit.
int Usage() {
  std::fprintf(stderr, "usage: zorven_sweep [N] [--seed S] [--family F]... [--case I] [-j THREADS]\nfamilies:");
  for (Family f : Families()) std::fprintf(stderr, " %s", FamilyName(f));
  std::fprintf(stderr, "\n");
  return 64;
}

}  // namespace

// Ends with 0 when every family met its goals, 1 when one did not, and 64 on a bad argument. A run
// with --case ends with 0 whatever its verdict, since it is there to be read.
int main(int argc, char** argv) {
  int n = 2000, only = -1;
  bool failures = false;
  // hardware_concurrency may return 0 when the number is not known; with no worker at all no case
  // would be judged.
  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  std::uint64_t seed = static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()) % 1000000007u;
  std::vector<Family> families;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // An option that needs a value but stands last matches none of the branches that ask for more,
    // and so ends in Usage.
    const bool more = i + 1 < argc;
    if (a == "--seed" && more) {
      seed = std::strtoull(argv[++i], nullptr, 10);
    } else if (a == "--family" && more) {
      const auto f = FamilyByName(argv[++i]);
      if (!f) return Usage();
      families.push_back(*f);
    } else if (a == "--case" && more) {
      only = std::atoi(argv[++i]);
    } else if (a == "--failures") {
      failures = true;
    } else if (a == "-j" && more) {
      // Zero, a negative number or text that is no number all come out as one thread.
      threads = static_cast<unsigned>(std::max(1, std::atoi(argv[++i])));
    } else if (!a.empty() && std::isdigit(static_cast<unsigned char>(a[0]))) {
      // A bare argument that starts with a digit is N, and the last one given wins. One like -5
      // starts with a minus and is refused, so n is not negative through its sign.
      n = std::atoi(a.c_str());
    } else {
      return Usage();
    }
  }
  if (families.empty()) families = Families();
  if (only >= 0) {
    // An index names a case only together with its family. With no --family the list has just been
    // filled with all of them, so --case then needs one named.
    if (families.size() != 1) return Usage();
    const Case c = Draw(families.front(), seed, only);
    std::printf("%s\n", c.Describe().c_str());
    const Stream s = Make(c);
    const Verdict v = Judge(c, s, true);
    std::printf("reports %lld, within 2 s.e. %lld, worst %.2f s.e. at %.1f s; segments %lld, within 2 s.e. %lld (worst %.2f); "
                "counts %s; tempo changes %lld; noise label changes after 10 s %lld%s%s\n",
                static_cast<long long>(v.Reports), static_cast<long long>(v.Covered), v.WorstZ, v.WorstZAtS, static_cast<long long>(v.Segments),
                static_cast<long long>(v.SegmentsCovered), v.WorstSegmentZ, v.CountsOk ? "right" : v.CountsText.c_str(),
                static_cast<long long>(v.TempoChanges), static_cast<long long>(v.LabelChanges), v.Labels.empty() ? "" : ": ", v.Labels.c_str());
    return 0;
  }
  std::printf("sweep of %d cases a family, seed %" PRIu64 " (re-run: scripts/sweep.sh %d --seed %" PRIu64 ")\n", n, seed, n, seed);
  std::vector<Row> rows(families.size());
  // Every slot exists before the threads start, and each job writes to a slot of its own, so the
  // workers share the vectors without a lock and nothing is moved under them.
  std::vector<std::vector<Verdict>> verdicts(families.size(), std::vector<Verdict>(static_cast<std::size_t>(n)));
  // The one thing the workers change in common: fetch_add hands each job number out once,
  // whichever thread asks.
  std::atomic<std::int64_t> next{0};
  const std::int64_t total = static_cast<std::int64_t>(families.size()) * n;
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      // A thread stops at the first number past the end, so next finishes above total by one for
      // each thread.
      for (std::int64_t job; (job = next.fetch_add(1)) < total;) {
        // The jobs go round the families: with 3 of them, job 7 is family 1 (7 % 3), case 2 (7 /
        // 3).
        const auto f = static_cast<std::size_t>(job % static_cast<std::int64_t>(families.size()));
        const int index = static_cast<int>(job / static_cast<std::int64_t>(families.size()));
        const Case c = Draw(families[f], seed, index);
        verdicts[f][static_cast<std::size_t>(index)] = Judge(c, Make(c));
      }
    });
  }
  // From here on the verdicts are read by this thread alone; the joins make sure that all of them
  // are written.
  for (std::thread& t : pool) t.join();

  if (failures) {
    // Every case that missed a goal of its own, one a line.
    for (std::size_t f = 0; f < families.size(); ++f) {
      for (int i = 0; i < n; ++i) {
        const Verdict& v = verdicts[f][static_cast<std::size_t>(i)];
        const bool steady = Steady(families[f]);
        // True for the other families, so that the test below asks for a single ramp of the Ramp
        // family only.
        const bool oneRamp = families[f] != Family::Ramp || (v.RampEvents == 1 && v.StepEvents == 0);
        if (v.WorstZ <= 5 && v.WorstSegmentZ <= 5 && v.CountsOk && oneRamp && (!steady || (v.TempoChanges == 0 && v.LabelChanges == 0))) continue;
        // The verdicts do not keep their cases, so the case is drawn again from the same family,
        // seed and index.
        const Case c = Draw(families[f], seed, i);
        if (families[f] == Family::Ramp) std::printf("%-18s #%-5d told: ramps %lld, steps %lld\n", FamilyName(families[f]), i, static_cast<long long>(v.RampEvents), static_cast<long long>(v.StepEvents));
        std::printf("%-18s #%-5d z %8.2f at %6.1f s (of %lld reports %lld in 2 se), segment z %6.2f, %s, changes %lld, labels %lld  | %s\n",
                    FamilyName(families[f]), i, v.WorstZ, v.WorstZAtS, static_cast<long long>(v.Reports), static_cast<long long>(v.Covered),
                    v.WorstSegmentZ, v.CountsOk ? "counts right" : v.CountsText.c_str(), static_cast<long long>(v.TempoChanges),
                    static_cast<long long>(v.LabelChanges), c.Describe().c_str());
      }
    }
  }
  bool allMet = true;
  std::printf("\n%-18s %6s %9s %8s %7s %8s %6s %9s %8s %8s %s\n", "family", "cases", "reports", "in 2 se", "worst", "segments", "counts",
              "no change", "1 label", "found", "goals");
  std::printf("%-18s %6s %9s %8s %7s %8s %6s %9s %8s %8s\n", "", "", "", "", "|err|/se", "in 2 se", "off", "(steady)", "after 10s",
              "(s / 1 ramp)");
  for (std::size_t f = 0; f < families.size(); ++f) {
    Row& r = rows[f];
    const Family family = families[f];
    for (int i = 0; i < n; ++i) {
      const Verdict& v = verdicts[f][static_cast<std::size_t>(i)];
      ++r.Cases;
      r.Reports += v.Reports, r.Covered += v.Covered, r.Segments += v.Segments, r.SegmentsCovered += v.SegmentsCovered;
      r.Clocks += v.Clocks;
      // The larger of the two distances is kept, so the one limit of 5 below holds for the reports
      // and the segments alike.
      r.Z.Take(std::max(v.WorstZ, v.WorstSegmentZ), i);
      // Kept as the share not covered, so that the largest is the worst: 93 of 100 reports covered
      // gives 0.07. A case without reports has no share and is passed over.
      if (v.Reports > 0) r.Coverage.Take(1 - static_cast<double>(v.Covered) / static_cast<double>(v.Reports), i);
      r.Missing[0] += v.Counted.Missing, r.Missing[1] += v.Missing;
      r.Extra[0] += v.Counted.Extra, r.Extra[1] += v.Extra;
      r.Duplicate[0] += v.Counted.Duplicate, r.Duplicate[1] += v.Duplicate;
      r.Late[0] += v.Counted.Late, r.Late[1] += v.Late;
      if (!v.CountsOk) {
        ++r.CountsOff;
        // Ranked by the length of the text that says what is off. The tiny term lets the later of
        // two equal lengths win: 20 characters at cases 4 and 9 give 20.000000004 and
        // 20.000000009, so case 9 stays.
        r.Counts.Take(static_cast<double>(v.CountsText.size()) + 1e-9 * i, i, v.CountsText);
      }
      if (Steady(family)) {
        // Counts cases, not changes: one case with three changes adds 1 here and ranks with 3
        // among the worst.
        if (v.TempoChanges > 0) ++r.WithChanges, r.Change.Take(static_cast<double>(v.TempoChanges), i);
        if (v.LabelChanges > 0) ++r.WithLabelChanges, r.Label.Take(static_cast<double>(v.LabelChanges), i, v.Labels);
      } else if (family == Family::Ramp) {
        // Told as one ramp, and as nothing else.
        if (v.RampEvents == 1 && v.StepEvents == 0) {
          ++r.OneRamp;
        } else {
          // A ramp of which nothing was told gives 0, which still beats the starting -1 and is
          // kept until a case with more events comes.
          r.RampTold.Take(static_cast<double>(v.RampEvents + v.StepEvents), i, "ramps " + std::to_string(v.RampEvents) + ", steps " + std::to_string(v.StepEvents));
        }
      } else if (family == Family::Step) {
        if (v.RampEvents > 0) ++r.AsRamps, r.AsRamp.Take(static_cast<double>(v.RampEvents), i, "ramps " + std::to_string(v.RampEvents));
        if (v.FoundAfterS < 0) {
          ++r.Missed;
          // A change not told at all has no delay; 1e9 s puts it above the delays that were
          // measured, and the first such case stays.
          r.FoundLate.Take(1e9, i, "never told");
        } else {
          ++r.Found;
          // Holds the delays of the changes that were told, so the median printed later leaves the
          // missed ones out.
          r.FoundS.push_back(v.FoundAfterS);
          r.FoundLate.Take(v.FoundAfterS, i);
        }
      }
    }
    // A family without a single report counts as fully covered here, and likewise for segments
    // below, instead of dividing by zero.
    const double coverage = r.Reports > 0 ? static_cast<double>(r.Covered) / static_cast<double>(r.Reports) : 1;
    const double segments = r.Segments > 0 ? static_cast<double>(r.SegmentsCovered) / static_cast<double>(r.Segments) : 1;
    const double steady = 1 - static_cast<double>(r.WithChanges) / static_cast<double>(r.Cases);
    const double labels = 1 - static_cast<double>(r.WithLabelChanges) / static_cast<double>(r.Cases);
    // The goals of one kind of family are switched off for the others by the test before each
    // "or". Of 2,000 steady cases, 9 with a tempo change pass (0.9955) and 11 fail (0.9945), while
    // one label change fails the family. The ramp goal is in whole numbers and rounds down: 1,900
    // of 2,000, but 9 of 10.
    const bool met = coverage >= 0.95 && segments >= 0.95 && r.Z.Value <= 5 && r.CountsOff == 0 &&
                     (!Steady(family) || (steady >= 0.995 && r.WithLabelChanges == 0)) && (family != Family::Step || (r.Missed == 0 && r.AsRamps == 0)) &&
                     (family != Family::Ramp || r.OneRamp >= r.Cases * 95 / 100);
    allMet = allMet && met;
    std::string found = "-";
    if (family == Family::Step && !r.FoundS.empty()) {
      // Sorted for the two figures below: the middle delay and the longest. With an even number
      // the upper of the middle two is taken, the third of four.
      std::sort(r.FoundS.begin(), r.FoundS.end());
      char text[32];
      std::snprintf(text, sizeof text, "%.1f/%.1f", r.FoundS[r.FoundS.size() / 2], r.FoundS.back());
      found = text;
    }
    if (family == Family::Ramp) {
      char text[32];
      std::snprintf(text, sizeof text, "%.0f%% one", 100.0 * static_cast<double>(r.OneRamp) / static_cast<double>(r.Cases));
      found = text;
    }
    // The two columns about steadiness have no meaning for a family that is not steady, and are
    // given NAN there.
    std::printf("%-18s %6lld %9lld %7.2f%% %7.2f %7.2f%% %6lld %8.2f%% %7.2f%% %8s %s\n", FamilyName(family), static_cast<long long>(r.Cases),
                static_cast<long long>(r.Reports), 100 * coverage, r.Z.Value, 100 * segments, static_cast<long long>(r.CountsOff),
                Steady(family) ? 100 * steady : NAN, Steady(family) ? 100 * labels : NAN, found.c_str(), met ? "met" : "NOT met");
  }
  std::printf("\ncounted/made: ");
  for (std::size_t f = 0; f < families.size(); ++f) {
    const Row& r = rows[f];
    std::printf("%s%s missing %lld/%lld extra %lld/%lld duplicate %lld/%lld late %lld/%lld", f ? "; " : "", FamilyName(families[f]),
                static_cast<long long>(r.Missing[0]), static_cast<long long>(r.Missing[1]), static_cast<long long>(r.Extra[0]),
                static_cast<long long>(r.Extra[1]), static_cast<long long>(r.Duplicate[0]), static_cast<long long>(r.Duplicate[1]),
                static_cast<long long>(r.Late[0]), static_cast<long long>(r.Late[1]));
  }
  std::printf("\n\nworst cases (run alone with the command):\n");
  for (std::size_t f = 0; f < families.size(); ++f) {
    const Row& r = rows[f];
    // Prints nothing for a Worst that took no value, which is why most of the calls below need no
    // test of their own. The case is drawn again from its index, for its command and description.
    const auto show = [&](const char* what, const Worst& w) {
      if (w.Index < 0) return;
      const Case c = Draw(families[f], seed, w.Index);
      std::printf("  %-18s %-22s %-10.4g %s\n      %s\n", FamilyName(families[f]), what, w.Value, w.Note.c_str(), c.Command().c_str());
      std::printf("      %s\n", c.Describe().c_str());
    };
    show("worst |error|/s.e.", r.Z);
    show("least covered", r.Coverage);
    if (r.CountsOff > 0) show("counts off", r.Counts);
    if (r.WithChanges > 0) show("false tempo changes", r.Change);
    if (r.WithLabelChanges > 0) show("noise label changes", r.Label);
    if (families[f] == Family::Step) show("change told after (s)", r.FoundLate);
    if (families[f] == Family::Step && r.AsRamps > 0) show("told as a ramp", r.AsRamp);
    // Ramps told as one ramp are not put into RampTold, so this line appears only when some case
    // went otherwise.
    if (families[f] == Family::Ramp) show("ramp told otherwise", r.RampTold);
  }
  std::printf("\n%s\n", allMet ? "every family met its goals" : "some families did NOT meet their goals");
  // The status lets a script tell a family that missed its goals without reading the table.
  return allMet ? 0 : 1;
}
