#include "core/concurrent_map.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace fg {
namespace {

TEST(ConcurrentMap, StoreLoadDelete) {
  ConcurrentMap<int> m;
  EXPECT_FALSE(m.Load("a"));
  m.Store("a", 1);
  m.Store("a", 2);  // replaces
  m.Store("b", 3);
  EXPECT_EQ(m.Load("a"), 2);
  EXPECT_EQ(m.Size(), 2u);
  EXPECT_EQ(m.LoadAndDelete("a"), 2);
  EXPECT_FALSE(m.LoadAndDelete("a"));
  m.Delete("missing");
  EXPECT_FALSE(m.DeleteIf("b", [](const int& v) { return v != 3; }));
  EXPECT_TRUE(m.DeleteIf("b", [](const int& v) { return v == 3; }));
  EXPECT_EQ(m.Size(), 0u);
}

TEST(ConcurrentMap, RangeStopsWhenVisitorSaysSo) {
  ConcurrentMap<int> m;
  for (int i = 0; i < 50; ++i) m.Store("k" + std::to_string(i), i);
  int visits = 0;
  m.Range([&](const std::string&, const int&) { return ++visits < 7; });
  EXPECT_EQ(visits, 7);
}

TEST(ConcurrentMap, VisitorMayDeleteAndStore) {
  ConcurrentMap<int> m;
  for (int i = 0; i < 200; ++i) m.Store("k" + std::to_string(i), i);
  std::map<std::string, int> seen;
  m.Range([&](const std::string& k, const int& v) {
    ++seen[k];
    m.Delete(k);                      // the entry being visited
    m.Store("new-" + k, v);           // may or may not be visited later
    return true;
  });
  for (int i = 0; i < 200; ++i) EXPECT_EQ(seen["k" + std::to_string(i)], 1) << i;
  for (int i = 0; i < 200; ++i) EXPECT_FALSE(m.Load("k" + std::to_string(i)));
  EXPECT_EQ(m.Size(), 200u);  // each visit removed one entry and added one
}

// Walks run while other threads store and delete: entries that stay the whole time are
// visited exactly once per walk, and every value seen is one that was stored under its key.
TEST(ConcurrentMap, RangeDuringConcurrentChurn) {
  ConcurrentMap<int> m;
  constexpr int kStable = 100, kChurn = 200, kRounds = 300;
  for (int i = 0; i < kStable; ++i) m.Store("stable" + std::to_string(i), i);
  std::atomic<bool> done{false};
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w)
    writers.emplace_back([&, w] {
      for (int r = 0; r < kRounds; ++r)
        for (int i = w; i < kChurn; i += 2) {
          const std::string k = "churn" + std::to_string(i);
          if (r % 2) m.Delete(k); else m.Store(k, -i);
        }
    });
  int walks = 0;
  std::thread walker([&] {
    // At least one walk, even if the writers finish before this thread is scheduled.
    do {
      std::map<std::string, int> seen;
      m.Range([&](const std::string& k, const int& v) {
        ++seen[k];
        if (k.rfind("stable", 0) == 0) EXPECT_EQ("stable" + std::to_string(v), k);
        else EXPECT_EQ("churn" + std::to_string(-v), k);
        return true;
      });
      for (int i = 0; i < kStable; ++i) ASSERT_EQ(seen["stable" + std::to_string(i)], 1);
      ++walks;
    } while (!done.load() && walks < 10000);
  });
  for (auto& t : writers) t.join();
  done = true;
  walker.join();
  EXPECT_GT(walks, 0);
}

// Many threads race to take the same entries: each value is taken by exactly one of them.
TEST(ConcurrentMap, LoadAndDeleteIsAtomicUnderContention) {
  ConcurrentMap<int> m;
  constexpr int kKeys = 2000, kThreads = 4;
  for (int i = 0; i < kKeys; ++i) m.Store("k" + std::to_string(i), i);
  std::vector<std::vector<int>> taken(kThreads);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      for (int i = 0; i < kKeys; ++i)
        if (auto v = m.LoadAndDelete("k" + std::to_string(i))) taken[t].push_back(*v);
    });
  for (auto& th : threads) th.join();
  std::vector<int> count(kKeys, 0);
  for (const auto& list : taken)
    for (int v : list) ++count[v];
  for (int i = 0; i < kKeys; ++i) ASSERT_EQ(count[i], 1) << i;
  EXPECT_EQ(m.Size(), 0u);
}

}  // namespace
}  // namespace fg
