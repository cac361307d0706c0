/*
 * Checks the retry loop, channel paths, time stamps and the Thread wrapper. The retry table passes
 * in a sleep function that records its argument, so waits of seconds are compared exactly without
 * being spent; one further test sleeps for real. The stamp tests depend on the process-wide time
 * zone, which their fixture sets to UTC and puts back afterwards.
 */
#include "hana_backint_legacy/time_util.h"

#include <stdlib.h>
#include <time.h>

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "hana_backint_legacy/thread.h"

namespace utils {
namespace {

// One call of RetryWithBackoff and what it must do. Times are in microseconds, attempts count from
// 0, and no sleep follows the last attempt, so sleeps is one shorter than attempts.
struct RetryCase {
  const char* name;
  int32_t max_attempts;
  int64_t first;
  int64_t max;
  double multiplier;
  int succeed_at;  // -1: never
  bool result;
  std::vector<int> attempts;
  std::vector<int64_t> sleeps;
};

TEST(RetryWithBackoffTest, AttemptsAndSleepsFollowTheBackoff) {
  // In "capped" the third wait would be 8000000 and is cut to 5000000, where it stays. The cap
  // does not touch the first wait: "max below first" sleeps 3000000, then 1000000. A multiplier of
  // 1.5 acts as 1, so 100 stays 100 rather than growing to 150. A multiplier of 1e300 goes
  // straight to the cap instead of overflowing.
  const std::vector<RetryCase> cases = {
      {"always fails", 3, 2000000, 8000000, 2.0, -1, false, {0, 1, 2}, {2000000, 4000000}},
      {"succeeds second", 3, 2000000, 8000000, 2.0, 1, true, {0, 1}, {2000000}},
      {"capped", 5, 2000000, 5000000, 2.0, -1, false, {0, 1, 2, 3, 4},
       {2000000, 4000000, 5000000, 5000000}},
      {"max below first", 3, 3000000, 1000000, 2.0, -1, false, {0, 1, 2}, {3000000, 1000000}},
      {"fraction is dropped", 3, 100, 1000, 1.5, -1, false, {0, 1, 2}, {100, 100}},
      {"zero attempts still calls once", 0, 100, 1000, 2.0, -1, false, {0}, {}},
      {"negative attempts still calls once", -3, 100, 1000, 2.0, -1, false, {0}, {}},
      {"huge multiplier saturates", 3, 1000, 1LL << 60, 1e300, -1, false, {0, 1, 2},
       {1000, 1LL << 60}},
  };
  for (const RetryCase& c : cases) {
    std::vector<int> attempts;
    std::vector<int64_t> sleeps;
    const bool result = RetryWithBackoff(
        [&](int n) {
          attempts.push_back(n);
          return n == c.succeed_at;
        },
        c.max_attempts, c.first, c.max, c.multiplier, [&](int64_t us) { sleeps.push_back(us); });
    EXPECT_EQ(c.result, result) << c.name;
    EXPECT_EQ(c.attempts, attempts) << c.name;
    EXPECT_EQ(c.sleeps, sleeps) << c.name;
  }
}

TEST(RetryWithBackoffTest, EmptyFunctionThrowsAndRealSleepWaits) {
  bool slept_called = false;
  // The throw comes from the first attempt, before any sleep.
  EXPECT_THROW(RetryWithBackoff(std::function<bool(int)>(), 3, 1, 1, 2.0,
                                [&](int64_t) { slept_called = true; }),
               std::bad_function_call);
  EXPECT_FALSE(slept_called);
  const int64_t start = GetCurrentTimeMicros();
  // With no sleep function given, the call really waits. Success at attempt 2 takes two waits, and
  // only a lower bound is checked because sleeps may overrun.
  EXPECT_TRUE(RetryWithBackoff([](int n) { return n == 2; }, 3, 20000, 1000000, 2.0));
  EXPECT_GE(GetCurrentTimeMicros() - start, 60000);  // 20 ms + 40 ms
}

// The channel number is added only when there is more than one channel; with a count of 1 even
// channel 3 gives the plain path. A count below 1 gives "#ERROR", and a path that is already
// "#ERROR" passes through unchanged.
TEST(ChannelPathTest, Table) {
  EXPECT_EQ("/mnt/mv/channel2", GetChannelPath("/mnt/mv", 2, 4));
  EXPECT_EQ("/mnt/mv/channel0", GetChannelPath("/mnt/mv", 0, 2));
  EXPECT_EQ("/mnt/mv", GetChannelPath("/mnt/mv", 3, 1));
  EXPECT_EQ("#ERROR", GetChannelPath("/mnt/mv", 0, 0));
  EXPECT_EQ("#ERROR", GetChannelPath("/mnt/mv", 0, -1));
  EXPECT_EQ("#ERROR", GetChannelPath("#ERROR", 0, 4));
}

class TimeFormatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = getenv("TZ");
    had_tz_ = tz != nullptr;
    // Copied because the setenv below may invalidate the pointer getenv returned.
    if (had_tz_) old_tz_ = tz;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    // An unset TZ and an empty one mean different zones, so the flag decides between restoring and
    // removing it.
    if (had_tz_) {
      setenv("TZ", old_tz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  bool had_tz_ = false;
  std::string old_tz_;
};

TEST_F(TimeFormatTest, StampsOfAKnownInstant) {
  // 2021-03-04 05:06:07 UTC and 5 microseconds.
  const auto tp = std::chrono::system_clock::time_point(std::chrono::seconds(1614834367)) +
                  std::chrono::microseconds(5);
  // The microseconds are not padded with zeros: ".5" is 5 microseconds, not half a second, so
  // these stamps do not sort as text within a second.
  EXPECT_EQ("2021-03-04_05:06:07.5", TimePointToMicrosString(tp));
  EXPECT_EQ("2021-03-04_05:06:07.123456",
            TimePointToMicrosString(tp - std::chrono::microseconds(5) +
                                    std::chrono::microseconds(123456)));
  EXPECT_EQ("Mar 04, 2021 05:06:07 UTC", TimePointToLogString(tp));
}

TEST_F(TimeFormatTest, ALongZoneNameIsLeftOut) {
  // The offset is zero, so the time matches the UTC case and only the zone name can change the
  // result.
  setenv("TZ", "ABCDEFGHIJKLMNOPQRSTUVWXYZ+0", 1);  // a 26-letter abbreviation
  tzset();
  const auto tp = std::chrono::system_clock::time_point(std::chrono::seconds(1614834367));
  EXPECT_EQ("Mar 04, 2021 05:06:07", TimePointToLogString(tp));
}

TEST(CurrentTimeTest, MatchesTheWallClock) {
  const int64_t now = GetCurrentTimeMicros();
  const int64_t reference = std::chrono::duration_cast<std::chrono::microseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
  // The clocks are read one after the other, so up to one second of difference is allowed.
  EXPECT_LE(std::llabs(reference - now), 1000000);
}

TEST(ThreadTest, RunsAndJoins) {
  std::atomic<int> ran{0};
  Thread thread([&] { ran = 7; });
  EXPECT_TRUE(thread.Joinable());
  thread.Join();
  EXPECT_FALSE(thread.Joinable());
  EXPECT_EQ(7, ran.load());
  thread.Join();  // a second join does nothing
}

}  // namespace
}  // namespace utils
