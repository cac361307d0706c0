// The stop hooks a clean stop runs before the process ends: in the order
// added, bounded by their deadline, and never on an object whose hook was
// removed.
#include "utils/stop_signal.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace utils {
namespace {

using Clock = std::chrono::steady_clock;

TEST(StopHooksTest, RunInOrderWithinTheirDeadlineAndNotOnceRemoved) {
  std::string order;
  const uint64_t a = AddStopHook([&] { order += "a"; });
  const uint64_t b = AddStopHook([&] { order += "b"; });
  const uint64_t c = AddStopHook([&] { order += "c"; });
  RemoveStopHook(b);
  EXPECT_TRUE(RunStopHooks(std::chrono::seconds(5)));
  EXPECT_EQ(order, "ac");
  RemoveStopHook(a);
  RemoveStopHook(c);

  // A hook that hangs ends the wait at the deadline; its removal waits for
  // it to return.
  std::atomic<bool> release{false};
  std::atomic<bool> returned{false};
  const uint64_t hung = AddStopHook([&] {
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    returned = true;
  });
  const auto start = Clock::now();
  EXPECT_FALSE(RunStopHooks(std::chrono::milliseconds(200)));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    release = true;
  });
  RemoveStopHook(hung);
  EXPECT_TRUE(returned) << "the removal returned while its hook ran";
  releaser.join();
  EXPECT_TRUE(RunStopHooks(std::chrono::seconds(5)));
}

}  // namespace
}  // namespace utils
