// Hand-over of work to the UI thread.

#include <vcl/UiQueue.h>

#include <gtest/gtest.h>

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

}  // namespace
