/*
 * Drives ThreadPool<void> through its blocking and refusing adds and checks order, parallelism,
 * exceptions and destruction. The constructor takes the number of workers and a bound on pending
 * tasks, and a running task counts against that bound. Tests that need a full pool park its worker
 * on a shared future and let it go by setting the promise. Results and exceptions come back
 * through the shared future each add hands out.
 */
#include "hana_backint_legacy/include/utils/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace utils {
namespace {

using std::chrono::milliseconds;

TEST(ThreadPoolTest, BlockingAddWaitsUntilTheRunningTaskHasFinished) {
  ThreadPool<void> pool(1, 1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> first_done{false};
  auto first = pool.AddAndGetFuture([&] {
    released.wait();
    first_done = true;
  });
  std::atomic<bool> second_added{false};
  std::atomic<bool> first_done_when_added{false};
  // The second add blocks while the pool is full, so it needs its own thread; the test thread must
  // stay free to release the first task.
  std::thread adder([&] {
    auto second = pool.AddAndGetFuture([] {});
    // Sampled as soon as the add returns, so it shows that the first task had finished before room
    // was given.
    first_done_when_added = first_done.load();
    second_added = true;
    second.wait();
  });
  // Gives the adder time to reach the blocking add. A slow adder can only let the next check pass,
  // never make it fail.
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_FALSE(second_added.load());
  release.set_value();
  adder.join();
  EXPECT_TRUE(first_done_when_added.load());
  first.get();
}

TEST(ThreadPoolTest, TryAddRefusesAFullPoolAndKeepsTheHandle) {
  ThreadPool<void> pool(1, 1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto running = pool.AddAndGetFuture([&] { released.wait(); });

  // The handle starts out valid, so a refused add that cleared it would be noticed.
  std::promise<void> marker;
  marker.set_value();
  std::shared_future<void> handle = marker.get_future().share();
  const std::shared_future<void> before = handle;
  bool ran = false;
  EXPECT_EQ(-11, pool.TryAddAndGetFuture([&] { ran = true; }, &handle));
  EXPECT_TRUE(handle.valid());
  EXPECT_TRUE(before.valid());
  release.set_value();
  running.get();

  // Room again once the task's count has been dropped.
  int rc = -11;
  // The future can be ready slightly before the pool drops the task from its count, so one attempt
  // after get() could still be refused. The loop allows about one second, 200 tries 5 ms apart.
  for (int i = 0; i < 200 && rc != 0; ++i) {
    rc = pool.TryAddAndGetFuture([&] { ran = true; }, &handle);
    if (rc != 0) std::this_thread::sleep_for(milliseconds(5));
  }
  ASSERT_EQ(0, rc);
  handle.get();
  EXPECT_TRUE(ran);
}

TEST(ThreadPoolTest, OneWorkerRunsTasksInOrderAndDestructionDrainsTheQueue) {
  std::vector<int> order;
  std::mutex mu;
  std::shared_future<void> last;
  {
    // Eight tasks fit the bound of 8, so the loop outruns the 2 ms tasks and leaves work queued
    // when the scope ends. The destructor has to run it all before order is read without the lock.
    ThreadPool<void> pool(1, 8);
    for (int i = 0; i < 8; ++i) {
      last = pool.AddAndGetFuture([&, i] {
        std::this_thread::sleep_for(milliseconds(2));
        std::lock_guard<std::mutex> lock(mu);
        order.push_back(i);
      });
    }
  }
  EXPECT_EQ((std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}), order);
  // The handle outlives the pool.
  EXPECT_EQ(std::future_status::ready, last.wait_for(milliseconds(0)));
  last.get();
}

TEST(ThreadPoolTest, RunsUpToItsWorkersAtOnce) {
  ThreadPool<void> pool(4, 4);
  std::atomic<int> running{0}, peak{0};
  std::vector<std::shared_future<void>> handles;
  for (int i = 0; i < 16; ++i) {
    handles.push_back(pool.AddAndGetFuture([&] {
      const int now = ++running;
      int seen = peak.load();
      // Raises peak to now unless another task has already stored more. A failed exchange reloads
      // seen, so with now at 3 and a stored 4 the loop ends.
      while (now > seen && !peak.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(milliseconds(20));
      --running;
    }));
  }
  for (auto& h : handles) h.get();
  // Exactly 4: more would break the worker limit, fewer would mean that workers stood idle while
  // 16 tasks of 20 ms were waiting.
  EXPECT_EQ(4, peak.load());
}

TEST(ThreadPoolTest, AnEscapingExceptionReachesTheHandleAndTheWorkerGoesOn) {
  ThreadPool<void> pool(1, 1);
  auto failing = pool.AddAndGetFuture([] { throw std::runtime_error("boom"); });
  EXPECT_THROW(failing.get(), std::runtime_error);
  // An empty function is accepted by the add and fails only when the worker calls it, so the error
  // arrives through the handle too.
  auto empty = pool.AddAndGetFuture(std::function<void()>());
  EXPECT_THROW(empty.get(), std::bad_function_call);
  bool ran = false;
  pool.AddAndGetFuture([&] { ran = true; }).get();
  EXPECT_TRUE(ran);
}

TEST(ThreadPoolTest, IdlePoolIsDestroyedPromptly) {
  const auto start = std::chrono::steady_clock::now();
  { ThreadPool<void> pool(3, 3); }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(ThreadPoolDeathTest, InvalidBoundsAreFatalChecks) {
  // The pattern is a regular expression, hence the escaped brackets; the numbers are the compared
  // values, left side first.
  EXPECT_DEATH({ ThreadPool<void> pool(0, 0); },
               "Check failed: num_worker_threads > 0 \\(0 vs. 0\\)");
  EXPECT_DEATH({ ThreadPool<void> pool(3, 2); },
               "Check failed: max_pending_tasks >= num_worker_threads \\(2 vs. 3\\)");
}

}  // namespace
}  // namespace utils
