/*
 * Checks a set that holds at most a given number of fixed-width byte keys and drops the earliest
 * recorded one when full. Each test builds its own set from a key width in bytes and a capacity.
 * The first tests pin the rules down with a few keys, the churn test compares a long random run
 * with a simple model, and the last three use large sets, two of them shared by eight threads.
 * Threads record under their own upper key half, so what each should find is known without any
 * locking in the test.
 */
#include "infra/containers/bounded_set.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <deque>
#include <random>
#include <set>
#include <thread>
#include <vector>

namespace tidemark {
namespace {

using Key = std::array<std::uint8_t, 16>;

// Packs n into bytes 0 to 7 and hi into bytes 8 to 15. The threaded tests pass the thread number
// as hi, so equal counters in two threads still make different keys.
Key key(std::uint64_t n, std::uint64_t hi = 0) {
  Key k{};
  std::memcpy(k.data(), &n, 8);
  std::memcpy(k.data() + 8, &hi, 8);
  return k;
}

TEST(BoundedSet, RecordAskRemove) {
  BoundedSet set(16, 10);
  EXPECT_FALSE(set.contains(key(1)));
  set.insert(key(1));
  set.insert(key(1));
  EXPECT_TRUE(set.contains(key(1)));
  EXPECT_EQ(set.size(), 1u);
  set.remove(key(1));
  EXPECT_FALSE(set.contains(key(1)));
  set.remove(key(1));  // absent: nothing happens
  set.remove(key(99));
  EXPECT_EQ(set.size(), 0u);
  // Keys differing only in their upper half are distinct.
  set.insert(key(5, 1));
  EXPECT_FALSE(set.contains(key(5, 2)));
}

TEST(BoundedSet, FullSetDropsTheEarliestRecordedKey) {
  BoundedSet set(16, 3);
  for (std::uint64_t i = 1; i <= 3; ++i) set.insert(key(i));
  // Neither asking nor recording again counts as a use: key 1 stays the oldest.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(set.contains(key(1)));
  set.insert(key(1));
  // The set holds 1, 2 and 3 at capacity 3, so recording 4 must push out exactly one key, and the
  // size stays at 3.
  set.insert(key(4));
  EXPECT_FALSE(set.contains(key(1)));
  EXPECT_TRUE(set.contains(key(2)));
  EXPECT_TRUE(set.contains(key(4)));
  EXPECT_EQ(set.size(), 3u);
}

TEST(BoundedSet, RemovedKeyFreesRoom) {
  BoundedSet set(16, 3);
  for (std::uint64_t i = 1; i <= 3; ++i) set.insert(key(i));
  // Removing 2 leaves 1 and 3, so 4 fits and nothing is dropped. Recording 5 then finds 1, 3 and 4
  // in a full set and drops 1. The removed key must not keep a place in the order.
  set.remove(key(2));
  set.insert(key(4));
  for (std::uint64_t i : {1, 3, 4}) EXPECT_TRUE(set.contains(key(i))) << i;
  set.insert(key(5));
  EXPECT_FALSE(set.contains(key(1)));
  EXPECT_TRUE(set.contains(key(3)));
}

TEST(BoundedSet, ZeroCapacityKeepsNothing) {
  BoundedSet set(16, 0);
  set.insert(key(1));
  EXPECT_FALSE(set.contains(key(1)));
  EXPECT_EQ(set.size(), 0u);
}

// Random records, removals and questions against a plain first-in-first-out model; a small key
// space makes probe chains collide, shift and wrap often, through every growth of the tables.
TEST(BoundedSet, MatchesFifoModelUnderChurn) {
  constexpr std::size_t kCap = 1000;  // one shard, so the whole set is one FIFO
  BoundedSet set(67, kCap);
  std::deque<std::uint64_t> order;
  std::set<std::uint64_t> held;
  std::mt19937_64 rng(7);
  auto k67 = [](std::uint64_t n) {
    std::array<std::uint8_t, 67> k{};
    // 59 + 8 = 67, so the number fills the very end of the key. A hash or comparison that stopped
    // at byte 64 would mix up different keys.
    std::memcpy(k.data() + 59, &n, 8);  // differences only in the last bytes
    return k;
  };
  for (int op = 0; op < 300000; ++op) {
    // 2500 possible keys against room for 1000 keep both hits and evictions frequent. The fixed
    // seed makes a failing op number repeatable.
    std::uint64_t n = rng() % 2500;
    switch (rng() % 8) {
      case 0:
      case 1:
        set.remove(k67(n));
        // A removed key leaves the model's order too, so recording it again later puts it at the
        // back as the newest.
        if (held.erase(n)) std::erase(order, n);
        break;
      case 2:
      case 3:
        ASSERT_EQ(set.contains(k67(n)), held.count(n) == 1) << "op " << op;
        break;
      default:
        set.insert(k67(n));
        // Recording a held key changes nothing, not even its age. A new key at full capacity first
        // drops the front of the queue.
        if (!held.count(n)) {
          if (held.size() == kCap) {
            held.erase(order.front());
            order.pop_front();
          }
          held.insert(n);
          order.push_back(n);
        }
    }
  }
  EXPECT_EQ(set.size(), held.size());
  for (std::uint64_t n = 0; n < 2500; ++n) ASSERT_EQ(set.contains(k67(n)), held.count(n) == 1);
}

TEST(BoundedSet, ShardedSetStaysWithinCapacityAndKeepsTheNewest) {
  constexpr std::uint64_t kCap = 100000;
  BoundedSet set(16, kCap);
  for (std::uint64_t i = 0; i < 3 * kCap; ++i) set.insert(key(i));
  EXPECT_EQ(set.size(), kCap);
  // Only 2000 keys at each end of the 300000 are checked, because with several shards the eviction
  // order across the whole set need not be exact.
  for (std::uint64_t i = 3 * kCap - 2000; i < 3 * kCap; ++i) ASSERT_TRUE(set.contains(key(i)));
  std::size_t old_present = 0;
  for (std::uint64_t i = 0; i < 2000; ++i) old_present += set.contains(key(i));
  EXPECT_EQ(old_present, 0u);
}

TEST(BoundedSet, ConcurrentRecordAskRemove) {
  constexpr int kThreads = 8;
  constexpr std::uint64_t kPerThread = 20000;
  BoundedSet set(16, kThreads * kPerThread);
  std::atomic<bool> wrong{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (std::uint64_t i = 0; i < kPerThread; ++i) {
        set.insert(key(i, t));
        // No other thread records or removes this key, so it must be visible at once whatever the
        // neighbours do.
        if (!set.contains(key(i, t))) wrong = true;
        if (i % 3 == 0) set.remove(key(i, t));
        set.contains(key(i, (t + 1) % kThreads));  // a neighbour's keys, present or not
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(wrong);
  for (int t = 0; t < kThreads; ++t)
    for (std::uint64_t i = 0; i < kPerThread; ++i)
      ASSERT_EQ(set.contains(key(i, t)), i % 3 != 0);
  // Multiples of 3 below 20000 number (20000 + 2) / 3 = 6667, which leaves 13333 keys per thread
  // and 106664 in all.
  EXPECT_EQ(set.size(), kThreads * (kPerThread - (kPerThread + 2) / 3));
}

TEST(BoundedSet, ConcurrentRecordingBeyondCapacityStaysBounded) {
  constexpr std::uint64_t kCap = 50000;
  BoundedSet set(16, kCap);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (std::uint64_t i = 0; i < 40000; ++i) {
        set.insert(key(i, t));
        // Asks for older keys that may already be evicted. The answer is ignored, as the point is
        // to run lookups while other threads evict.
        set.contains(key(i / 2, t));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(set.size(), kCap);
}

}  // namespace
}  // namespace tidemark
