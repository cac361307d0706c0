// utils::PeriodicAsyncLooper: timing, stopping, restarting, the hooks and the
// fatal checks.
#include "utils/threading/periodic_async_looper.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace utils {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Waits until the count passes at least, with the wall clock only a margin
// against a hang: a loaded machine runs the looper's thread late.
void WaitForMore(const std::atomic<int>& count, int at_least) {
  const auto give_up = Clock::now() + 10s;
  while (count.load() < at_least && Clock::now() < give_up) {
    std::this_thread::sleep_for(1ms);
  }
}

TEST(PeriodicAsyncLooperTest, CallsArePeriodApartAndTheFirstComesAtOnce) {
  // Never closer than a period; over ten periods more than half of the
  // calls (a period read twice as long gives five), whatever the delays of
  // a busy machine.
  std::mutex mu;
  std::vector<Clock::time_point> calls;
  PeriodicAsyncLooper looper(40, [&] {
    std::lock_guard<std::mutex> lock(mu);
    calls.push_back(Clock::now());
  });
  looper.Start();
  std::this_thread::sleep_for(390ms);
  looper.Stop();
  {
    std::lock_guard<std::mutex> lock(mu);
    ASSERT_GE(calls.size(), 6u);
    for (size_t i = 1; i < calls.size(); ++i) {
      EXPECT_GE(calls[i] - calls[i - 1], 39ms) << i;
    }
  }

  // The first call does not wait a period: with a period of a minute it
  // comes within the margin against a hang.
  std::atomic<int> first{0};
  PeriodicAsyncLooper slow(60000, [&] { ++first; });
  const auto start = Clock::now();
  slow.Start();
  while (first.load() == 0 && Clock::now() - start < 10s) std::this_thread::sleep_for(1ms);
  slow.Stop();
  EXPECT_EQ(1, first.load());
}

TEST(PeriodicAsyncLooperTest, ZeroPeriodRunsBackToBackAndOverrunsDoNotWait) {
  // Back-to-back calls never hold Stop off, round after round (a loop that
  // kept the mutex between calls made Stop wait for seconds or minutes).
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    std::atomic<int> count{0};
    PeriodicAsyncLooper fast(0, [&] { ++count; });
    fast.Start();
    std::this_thread::sleep_for(round == 0 ? 50ms : 2ms);
    const auto stop = Clock::now();
    fast.Stop();
    const auto took = Clock::now() - stop;
    // A margin against a hang: the mutex kept between calls held Stop off
    // for seconds.
    EXPECT_LT(took, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                        << " ms";
    if (round == 0) {
      EXPECT_GT(count.load(), 100);
    }
  }

  std::vector<Clock::time_point> calls;
  // A period of 200 ms and calls of 250 ms: the next call comes about 250 ms
  // after the one before when an overrun is followed at once, 450 ms when it
  // waits a further period. The wide gap keeps a loaded machine from
  // blurring the two.
  PeriodicAsyncLooper slow(200, [&] {
    calls.push_back(Clock::now());
    std::this_thread::sleep_for(250ms);
  });
  slow.Start();
  std::this_thread::sleep_for(600ms);
  slow.Stop();
  ASSERT_GE(calls.size(), 2u);
  // The next call follows an overrun at once, not a further period later.
  EXPECT_LT(calls[1] - calls[0], 400ms)
      << std::chrono::duration_cast<std::chrono::milliseconds>(calls[1] - calls[0]).count()
      << " ms";
}

TEST(PeriodicAsyncLooperTest, StopTwiceRestartAndHooks) {
  std::atomic<int> loops{0}, stops{0}, exits{0};
  PeriodicAsyncLooper looper(
      5, [&] { ++loops; }, [&] { ++stops; }, [&] { ++exits; });
  looper.Stop();  // never started: only the stop function runs
  EXPECT_EQ(1, stops.load());
  EXPECT_EQ(0, exits.load());

  looper.Start();
  WaitForMore(loops, 1);
  looper.Stop();
  looper.Stop();
  EXPECT_EQ(3, stops.load());
  EXPECT_EQ(1, exits.load());
  const int after_first = loops.load();
  EXPECT_GE(after_first, 1);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(after_first, loops.load()) << "loop ran after Stop";

  looper.Start();
  WaitForMore(loops, after_first + 1);
  looper.Stop();
  EXPECT_GT(loops.load(), after_first);
  EXPECT_EQ(2, exits.load());
}

// Stop during a call: that call ends, no other begins, whatever the period.
TEST(PeriodicAsyncLooperTest, StopEndsTheLoopAfterTheCallInProgress) {
  for (const long period : {0L, 5L, 60000L}) {
    SCOPED_TRACE(period);
    std::atomic<int> calls{0};
    std::atomic<bool> inside{false};
    PeriodicAsyncLooper looper(period, [&] {
      ++calls;
      inside = true;
      std::this_thread::sleep_for(80ms);
      inside = false;
    });
    looper.Start();
    while (!inside.load()) std::this_thread::sleep_for(1ms);
    const auto stop = Clock::now();
    looper.Stop();
    EXPECT_LT(Clock::now() - stop, 500ms);
    EXPECT_EQ(1, calls.load());
    EXPECT_FALSE(inside.load());
  }
}

TEST(PeriodicAsyncLooperTest, StopWakesALongSleep) {
  std::atomic<int> loops{0};
  PeriodicAsyncLooper looper(60000, [&] { ++loops; });
  looper.Start();
  WaitForMore(loops, 1);
  std::this_thread::sleep_for(10ms);
  const auto start = Clock::now();
  looper.Stop();
  EXPECT_LT(Clock::now() - start, 1s);
  EXPECT_EQ(1, loops.load());
}

TEST(PeriodicAsyncLooperTest, NegativePeriodNeverRuns) {
  std::atomic<int> loops{0}, stops{0};
  PeriodicAsyncLooper looper(-1, [&] { ++loops; }, [&] { ++stops; });
  looper.Start();
  std::this_thread::sleep_for(10ms);
  looper.Stop();
  EXPECT_EQ(0, loops.load());
  EXPECT_EQ(1, stops.load());
}

TEST(PeriodicAsyncLooperTest, ThrowingLoopFunctionKeepsLooping) {
  std::atomic<int> loops{0};
  PeriodicAsyncLooper looper(1, [&] {
    ++loops;
    throw std::runtime_error("loop boom");
  });
  looper.Start();
  // Three calls, each of which threw, show it kept looping.
  WaitForMore(loops, 3);
  looper.Stop();
  EXPECT_GT(loops.load(), 2);
}

TEST(PeriodicAsyncLooperDeathTest, MisuseIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        PeriodicAsyncLooper looper(10, [] {});
        looper.Start();
        looper.Start();
      },
      "Check failed: stopped_");
  EXPECT_DEATH(
      {
        auto* looper = new PeriodicAsyncLooper(10, [] {});
        looper->Start();
        delete looper;
      },
      "PeriodicAsyncLooper subclasses must call Stop in their destructor");
}

}  // namespace
}  // namespace utils
