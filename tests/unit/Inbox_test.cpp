// The inbox between the delivery threads and the session's thread: several threads filling it
// at once, the session's thread taking every message once and whole, in each thread's order,
// woken whenever one waits.

#include "session/Inbox.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace {

struct FillCase {
  const char* Name;
  int Threads;
  std::size_t Capacity;
  friend void PrintTo(const FillCase& c, std::ostream* os) { *os << c.Name; }
};

const FillCase kFills[] = {
    {"OneThread", 1, 1 << 16},
    {"ThreeThreads", 3, 1 << 16},
    {"ThreeThreadsThroughARingThatFills", 3, 64},
};

class InboxFilled : public ::testing::TestWithParam<FillCase> {};

// Each thread sends 200,000 messages numbered in its own order, retrying one the full ring
// refused; the session's thread sleeps on the wake-up alone, so a message that waits without
// one leaves it asleep (10 s: far past any scheduling).
TEST_P(InboxFilled, EveryMessageArrivesOnceWholeInItsThreadsOrderAndWakesTheTaker) {
  constexpr int kEach = 200000;
  const FillCase& c = GetParam();
  session::Inbox inbox(c.Capacity);
  std::vector<std::uint64_t> refused(static_cast<std::size_t>(c.Threads), 0);
  std::atomic<bool> gaveUp{false};  // the taker: a sender stops retrying
  std::vector<std::thread> senders;
  for (int t = 0; t < c.Threads; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::int64_t time = static_cast<std::int64_t>(t) * 1'000'000'000'000 + i;
        const std::uint8_t bytes[3] = {0xF2, static_cast<std::uint8_t>(t), static_cast<std::uint8_t>(i & 0x7F)};
        while (!inbox.Push(time, time + 7, bytes, 3)) {
          ++refused[static_cast<std::size_t>(t)];
          if (gaveUp.load()) return;
          std::this_thread::yield();
        }
      }
    });
  }
  std::vector<int> next(static_cast<std::size_t>(c.Threads), 0);
  long long taken = 0, torn = 0, outOfOrder = 0;
  bool asleep = false;
  while (taken < static_cast<long long>(c.Threads) * kEach) {
    pollfd p{inbox.WakeFd(), POLLIN, 0};
    if (poll(&p, 1, 10'000) == 0) {
      asleep = true;
      gaveUp = true;
      break;
    }
    inbox.Drain();
    for (session::Inbox::Message m; inbox.Pop(m);) {
      ++taken;
      const int t = static_cast<int>(m.TimeNs / 1'000'000'000'000);
      const int i = static_cast<int>(m.TimeNs % 1'000'000'000'000);
      if (t < 0 || t >= c.Threads || m.DeliveredNs != m.TimeNs + 7 || m.Size != 3 || m.Bytes[0] != 0xF2 || m.Bytes[1] != t ||
          m.Bytes[2] != (i & 0x7F)) {
        ++torn;
        continue;
      }
      outOfOrder += i != next[static_cast<std::size_t>(t)];
      next[static_cast<std::size_t>(t)] = i + 1;
    }
  }
  for (std::thread& s : senders) s.join();
  EXPECT_FALSE(asleep) << "messages waited without a wake-up, " << taken << " taken";
  EXPECT_EQ(taken, static_cast<long long>(c.Threads) * kEach);
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(outOfOrder, 0);
  std::uint64_t refusals = 0;
  for (std::uint64_t r : refused) refusals += r;
  EXPECT_EQ(inbox.Dropped(), refusals) << "each refusal counted";
  session::Inbox::Message m;
  EXPECT_FALSE(inbox.Pop(m)) << "nothing more";
}

INSTANTIATE_TEST_SUITE_P(Fills, InboxFilled, ::testing::ValuesIn(kFills), [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
