#pragma once
// Hand-over of work from any thread to the UI thread.
//
// Controls are touched on the UI thread only. A MIDI or timer thread that has something to show
// posts a function here; the UI thread runs it from its event loop. Posting takes one short lock
// (held only to add the entry) and never waits for the UI thread's work.

#include "vcl/System.h"

namespace vcl {

class UiQueue {
 public:
  using Work = void (*)(void* Context);

  /// Any thread. Queues Work(Context) to run on the UI thread on behalf of Target. The same
  /// Work, Context and Target queued again before it has run is queued once: posted work is a
  /// refresh that reads the latest state when it runs, so nothing is lost by merging, and the
  /// queue stays small however fast a producer posts. Allocates only when more distinct entries
  /// are waiting than ever before.
  static void Post(const TObject* Target, Work Work, void* Context);
  /// UI thread. Drops every queued entry for Target, also those of a batch being run now: work
  /// for an object that is being destroyed never runs.
  static void Drop(const TObject* Target);
  /// UI thread. Runs every entry queued so far; returns how many ran. The event loop calls it
  /// when the queue signals; tests call it to let the UI catch up.
  static int RunPending();
  /// Entries waiting (any thread; for tests).
  static int PendingCount();
  /// The file descriptor that becomes readable when entries are waiting (an eventfd).
  static int SignalFd();
};

}  // namespace vcl
