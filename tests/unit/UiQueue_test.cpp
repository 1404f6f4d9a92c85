// Hand-over of work to the UI thread.

#include <vcl/UiQueue.h>

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <thread>
#include <vector>

#include <vcl/Classes.h>

namespace {

struct Counter {
  int runs = 0;
  static void Run(void* c) { ++static_cast<Counter*>(c)->runs; }
};

class Queue : public ::testing::Test {
 protected:
  void SetUp() override { vcl::UiQueue::RunPending(); }
};

TEST_F(Queue, WorkPostedFromAnotherThreadRunsOnTheUiThread) {
  TComponent target(nullptr);
  std::thread::id ranOn;
  struct Ctx {
    std::thread::id* id;
  } ctx{&ranOn};
  std::thread producer([&] {
    vcl::UiQueue::Post(&target, [](void* c) { *static_cast<Ctx*>(c)->id = std::this_thread::get_id(); }, &ctx);
  });
  producer.join();
  EXPECT_EQ(vcl::UiQueue::RunPending(), 1);
  EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST_F(Queue, TheSameWorkPostedTwiceRunsOnce) {
  TComponent target(nullptr);
  Counter a, b;
  vcl::UiQueue::Post(&target, &Counter::Run, &a);
  vcl::UiQueue::Post(&target, &Counter::Run, &a);
  vcl::UiQueue::Post(&target, &Counter::Run, &b);
  EXPECT_EQ(vcl::UiQueue::PendingCount(), 2);
  vcl::UiQueue::RunPending();
  EXPECT_EQ(a.runs, 1);
  EXPECT_EQ(b.runs, 1);
  vcl::UiQueue::Post(&target, &Counter::Run, &a);  // after it ran, it queues again
  vcl::UiQueue::RunPending();
  EXPECT_EQ(a.runs, 2);
}

TEST_F(Queue, WorkForAFreedComponentNeverRuns) {
  Counter kept, dropped;
  TComponent stays(nullptr);
  auto* goes = new TComponent(nullptr);
  vcl::UiQueue::Post(goes, &Counter::Run, &dropped);
  vcl::UiQueue::Post(&stays, &Counter::Run, &kept);
  goes->Free();
  vcl::UiQueue::RunPending();
  EXPECT_EQ(dropped.runs, 0);
  EXPECT_EQ(kept.runs, 1);
}

TEST_F(Queue, WorkThatFreesATargetDropsItsLaterEntriesInTheSameBatch) {
  struct Ctx {
    TComponent* victim;
    Counter* after;
  };
  Counter after;
  auto* victim = new TComponent(nullptr);
  Ctx ctx{victim, &after};
  TComponent killer(nullptr);
  vcl::UiQueue::Post(&killer, [](void* c) { static_cast<Ctx*>(c)->victim->Free(); }, &ctx);
  vcl::UiQueue::Post(victim, &Counter::Run, &after);
  EXPECT_EQ(vcl::UiQueue::RunPending(), 1);
  EXPECT_EQ(after.runs, 0);
}

TEST_F(Queue, ManyProducersLoseNothing) {
  // Distinct entries from four threads: every one runs exactly once.
  constexpr int kPerThread = 2000;
  std::vector<Counter> counters(4 * kPerThread);
  TComponent target(nullptr);
  std::atomic<int> finished{0};
  std::vector<std::thread> producers;
  for (int t = 0; t < 4; ++t) {
    producers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) vcl::UiQueue::Post(&target, &Counter::Run, &counters[t * kPerThread + i]);
      ++finished;
    });
  }
  int ran = 0;
  while (finished < 4) ran += vcl::UiQueue::RunPending();
  for (auto& p : producers) p.join();
  ran += vcl::UiQueue::RunPending();
  EXPECT_EQ(ran, 4 * kPerThread);
  for (const Counter& c : counters) ASSERT_EQ(c.runs, 1);
}

// The event loop runs the queue when its descriptor is readable: whatever waits must keep it so.
bool Signalled() {
  pollfd p{vcl::UiQueue::SignalFd(), POLLIN, 0};
  return poll(&p, 1, 0) == 1;
}

// Queued work that opens a modal loop (a window shown modally from a display update): the loop
// runs the queue from inside that work. What another thread posts before and after the nested
// run must still run, and the queue must still signal while anything waits.
TEST_F(Queue, WorkPostedAroundANestedRunIsNeverStranded) {
  TComponent target(nullptr);
  static Counter before, during, after;
  before = during = after = Counter{};
  static int nestedRan = -1;
  static TComponent* on = nullptr;
  on = &target;
  auto postFromAnotherThread = [](Counter* c) {
    std::thread([c] { vcl::UiQueue::Post(on, &Counter::Run, c); }).join();
  };
  struct Modal {
    static void Run(void* f) {
      auto post = *static_cast<decltype(postFromAnotherThread)*>(f);
      post(&before);
      nestedRan = vcl::UiQueue::RunPending();  // the modal loop's own turn of the queue
      post(&after);
    }
  };
  vcl::UiQueue::Post(&target, &Modal::Run, &postFromAnotherThread);
  vcl::UiQueue::Post(&target, &Counter::Run, &during);
  EXPECT_EQ(vcl::UiQueue::RunPending(), 1) << "the modal work; the nested run counts its own";
  EXPECT_EQ(nestedRan, 2) << "the rest of the outer batch and what was posted before the nested run";
  EXPECT_EQ(during.runs, 1);
  EXPECT_EQ(before.runs, 1);
  EXPECT_EQ(after.runs, 0);
  EXPECT_EQ(vcl::UiQueue::PendingCount(), 1);
  EXPECT_TRUE(Signalled()) << "what was posted after the nested run waits, and the queue says so";
  EXPECT_EQ(vcl::UiQueue::RunPending(), 1);
  EXPECT_EQ(after.runs, 1);
  EXPECT_FALSE(Signalled());
}

}  // namespace
