#pragma once
// The window's listening session, on a thread of its own: it opens the port (or reads a
// recording), runs the analysis and publishes what the window shows, a View: while the window
// is watched, four times a second and as soon as the charts have a new point (10 a second) or
// something happens (an event, the end), never more often than every 33 ms; once a second
// while it is not. The window takes the newest View when it draws; it never waits for the
// session and the session never waits for it.
//
// Threads: Start, Stop and Views' reading side are the UI thread's; everything the session
// does runs on the runner's thread; the inputs' delivery threads only fill the session's inbox.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "analyser/Latest.h"
#include "analyser/Spill.h"
#include "analysis/ClockAnalyser.h"
#include "session/Listening.h"

namespace analyser {

struct EventRow {
  double TimeS = 0;  ///< since the session started
  std::string Text;  ///< "clock lost (100 ms since the last)"
  bool Warning = false;
};

struct View {
  std::uint64_t Session = 0;  ///< which Start it belongs to (counts from 1)
  /// Which View of its session this is (counts from 1: a reader that took fewer missed some)
  /// and when it was made (CLOCK_MONOTONIC, ns).
  std::uint64_t Number = 0;
  std::int64_t MadeNs = 0;
  bool Running = false;       ///< the session is still going
  bool Replay = false;
  int Status = 0;             ///< how it ended (session::kExitDone, or what went wrong)
  std::string Port;           ///< what is measured
  std::string Said;           ///< the session's last word for the user ("cannot open ...")
  session::Snapshot Figures;  ///< the figures now, the jitter over the session so far
  analysis::Wander Wander;    ///< the current stretch's (MTIE at 1 s for the window)
  /// The last kEventsKept, oldest first: shared by the Views until an event comes (a View is
  /// published up to 30 times a second, and 500 rows copied each time would be most of its cost).
  std::shared_ptr<const std::vector<EventRow>> Events;
  std::uint64_t EventsEver = 0;  ///< how many there have been in the session, those dropped included
  /// The transport's last Start, Continue, Stop and Song Position (s since the start; -1: none
  /// yet), and where that Song Position put the song (in sixteenths).
  double LastStartS = -1, LastContinueS = -1, LastStopS = -1, LastSongPositionS = -1;
  std::int64_t LastSongPosition = 0;
  session::Points Points;        ///< for the charts: the last kChartS of the phase, every mark
  analysis::IntervalBins Intervals;
};

inline constexpr std::size_t kEventsKept = 500;
inline constexpr double kChartS = 30;

class Runner {
 public:
  Runner();
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  /// Ends the session running, if any, and starts one with S (Points are always kept).
  void Start(session::Settings S);
  /// Ends the session running (its summary is published as its last View).
  void Stop();
  /// Saves the session's report as zorven-probe writes it (its reports, one a second, every
  /// event, the stretches and the summary as they stand), as JSON Lines or CSV, to Path. Of a
  /// session that goes on, on its thread: what became of it comes as the next View's Said, and
  /// this returns nothing. Of one that ended, at once: what became of it.
  std::optional<std::string> SaveReport(const std::string& Path, bool Csv);
  /// The number of the session last started (a View's Session), 0 before the first.
  std::uint64_t Started() const { return started_; }
  /// The newest View: Take() then Front(), on the UI thread.
  Latest<View>& Views() { return views_; }
  /// Readable when a View has been published since Heard() was last called: for the UI
  /// thread's event loop to wake on, instead of looking at a pace of its own.
  int PublishedFd() const { return publishedFd_; }
  void Heard();
  /// Whether the window can be seen: its charts then want each new point.
  void Watched(bool Yes) { watched_.store(Yes, std::memory_order_relaxed); }

 private:
  void Run(session::Settings s, std::uint64_t number);

  Latest<View> views_;
  std::atomic<bool> watched_{true};
  std::thread thread_;
  // A save asked of the running session (the UI thread asks, the runner's thread writes), and
  // the report of the last one that ended (written by its thread as it ends).
  struct Report {
    Spill Jsonl, Csv;
    std::string JsonlTail, CsvTail;
  };
  std::mutex reportMutex_;
  std::optional<std::pair<std::string, bool>> saveAsked_;
  std::optional<Report> ended_;
  bool running_ = false;  // under reportMutex_
  int stopFd_ = -1;  // an eventfd: readable when the session is to end
  int publishedFd_ = -1;  // an eventfd: a View was published
  std::uint64_t started_ = 0;
};

}  // namespace analyser
