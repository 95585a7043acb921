#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "core/lifecycle.hpp"
#include "core/stop_signal.hpp"

namespace fg {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

struct Pass {
  Clock::duration start, end;
};

// Runs RunPeriodic on a thread; `body(i)` is pass i (from 0). Stops after `passes` passes.
std::vector<Pass> Record(milliseconds period, int passes, const std::function<void(int)>& body) {
  StopSignal stop;
  std::vector<Pass> got;
  std::atomic<int> inFlight{0};
  bool overlapped = false;
  const auto t0 = Clock::now();
  std::thread runner([&] {
    RunPeriodic(period, stop, [&] {
      if (inFlight.fetch_add(1) != 0) overlapped = true;
      const auto s = Clock::now() - t0;
      body(static_cast<int>(got.size()));
      got.push_back({s, Clock::now() - t0});
      inFlight.fetch_sub(1);
      if (static_cast<int>(got.size()) == passes) stop.Set();
    });
  });
  runner.join();
  EXPECT_FALSE(overlapped);
  return got;
}

TEST(RunPeriodic, PassesFollowTheGridAndNeverComeEarly) {
  const milliseconds period(40);
  const auto got = Record(period, 4, [](int) {});
  ASSERT_EQ(got.size(), 4u);
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_GE(got[i].start, period * static_cast<int>(i + 1)) << i;  // first tick one period after start
    if (i) {
      EXPECT_GE(got[i].start, got[i - 1].end);
    }
  }
}

TEST(RunPeriodic, LongPassIsFollowedByOneHeldTickThenTheGrid) {
  const milliseconds period(100);
  // Pass 0 starts at 100 ms and lasts 330 ms: ticks at 200, 300 and 400 fall due during it.
  const auto got = Record(period, 3, [](int i) {
    if (i == 0) std::this_thread::sleep_for(milliseconds(330));
  });
  ASSERT_EQ(got.size(), 3u);
  EXPECT_LT(got[1].start - got[0].end, milliseconds(60));  // the held tick runs at once
  EXPECT_LT(got[1].start, milliseconds(500));
  EXPECT_GE(got[2].start, milliseconds(500));               // then the grid again; the rest were dropped
}

TEST(RunPeriodic, StopEndsTheWaitWithoutAPass) {
  StopSignal stop;
  int passes = 0;
  const auto t0 = Clock::now();
  std::thread setter([&] {
    std::this_thread::sleep_for(milliseconds(50));
    stop.Set();
  });
  RunPeriodic(std::chrono::seconds(30), stop, [&] { ++passes; });
  setter.join();
  EXPECT_EQ(passes, 0);
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(10));
  // Once set, every later wait returns at once.
  RunPeriodic(std::chrono::seconds(30), stop, [&] { ++passes; });
  EXPECT_EQ(passes, 0);
  EXPECT_TRUE(stop.WaitUntil(Clock::now() + std::chrono::seconds(30)));
}

}  // namespace
}  // namespace fg
