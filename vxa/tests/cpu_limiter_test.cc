// CPU limiter: refused limits, the missing CPU count of this platform, the
// delay computed from the usage deltas, and the slots bounding concurrent
// callers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "utils/tests/log_capture.h"
#include "vxa/cpu_limiter.h"

namespace vxa {
namespace {

// Drives CpuLimiter with scripted CPU readings and records its sleeps instead of sleeping, so that
// delays can be checked to the millisecond. One row of readings serves one sample: a good total
// leaves the row in place for the process reading, which takes it off, while a failed total takes
// it off itself. With no rows left the total fails, and the process reading must not be asked for
// then, as it takes the front row unchecked.
class FakeCpu : public CpuLimiterPlatform {
 public:
  int num_cpus = 4;
  int cpus_result = 0;
  // Readings handed out in order: (result, total, process).
  struct Reading {
    int total_result;
    uint64_t total;
    int process_result;
    uint64_t process;
  };
  std::deque<Reading> readings;
  std::vector<int64_t> sleeps;
  std::mutex mu;

  int GetNumCpus(int32_t* n) override {
    if (cpus_result == 0) *n = num_cpus;
    return cpus_result;
  }
  int GetTotalCpuUsage(uint64_t* usage) override {
    std::lock_guard<std::mutex> lock(mu);
    if (readings.empty()) return -1;
    if (readings.front().total_result != 0) {
      const int r = readings.front().total_result;
      readings.pop_front();
      return r;
    }
    *usage = readings.front().total;
    return 0;
  }
  int GetProcessCpuUsage(uint64_t* usage) override {
    std::lock_guard<std::mutex> lock(mu);
    const Reading r = readings.front();
    readings.pop_front();
    if (r.process_result != 0) return r.process_result;
    *usage = r.process;
    return 0;
  }
  void SleepMs(int64_t ms) override { sleeps.push_back(ms); }
};

bool Logged(const testing_kit::LogCapture& log, const std::string& text) {
  for (const auto& m : log.Messages(google::GLOG_ERROR)) {
    if (m.find(text) != std::string::npos) return true;
  }
  return false;
}

TEST(CpuLimiterTest, RefusedSetUps) {
  auto fake = std::make_shared<FakeCpu>();
  // The nearest values outside the allowed range, one on each side.
  for (unsigned short limit : {0, 101}) {
    testing_kit::LogCapture log;
    std::unique_ptr<CpuLimiter> out;
    EXPECT_NE(CpuLimiter::InitializeCpuLimiter(limit, fake, &out), 0);
    EXPECT_EQ(out, nullptr);
    EXPECT_TRUE(Logged(log, "CPU limit must be in between 1 and 100"));
  }
  // This platform has no CPU count.
  testing_kit::LogCapture log;
  std::unique_ptr<CpuLimiter> out;
  EXPECT_EQ(CpuLimiter::InitializeCpuLimiter(50, &out), -1);
  EXPECT_EQ(out, nullptr);
  EXPECT_TRUE(Logged(log, "Failed to get number of cpu's with error code -1"));
}

TEST(CpuLimiterTest, DelayFollowsTheAgentsShare) {
  auto fake = std::make_shared<FakeCpu>();
  std::unique_ptr<CpuLimiter> limiter;
  ASSERT_EQ(CpuLimiter::InitializeCpuLimiter(50, fake, &limiter), 0);
  EXPECT_TRUE(limiter->IsFirstAccess());
  // E is 100 times the process delta less the limit times the total delta. The second row gives
  // 100 * 30 - 50 * 40 = 1000, and 1000 / 50 = 20 ms; the last gives 100 * 0 - 50 * 1 = -50.
  fake->readings = {
      {0, 1000, 0, 100},  // first sample: no delay
      {0, 1040, 0, 130},  // 30 of 40 units at 50%: E = 1000, 20 ms
      {0, 1080, 0, 150},  // 20 of 40: E = 0, no sleep
      {0, 1180, 0, 200},  // 50 of 100: E = 0
      {0, 1190, 0, 205},  // 5 of 10: E = 0
      {0, 1191, 0, 206},  // 1 of 1: E = 50, E / limit = 1 ms
      {-3, 0, 0, 0},      // failed readings: logged, no delay, sample kept
      {0, 2000, -4, 0},
      {0, 1192, 0, 206},  // against the kept sample (1191, 206): E < 0
  };
  // Each returned handle is dropped at once, so nine calls from one thread do not run out of
  // slots.
  for (int i = 0; i < 9; ++i) limiter->Limit();
  EXPECT_FALSE(limiter->IsFirstAccess());
  EXPECT_EQ(fake->sleeps, (std::vector<int64_t>{20, 1}));

  testing_kit::LogCapture log;
  fake->readings = {{-3, 0, 0, 0}, {0, 1, -4, 0}};
  limiter->Limit();
  limiter->Limit();
  EXPECT_TRUE(Logged(log, "Failed to get system cpu usage with error code -3"));
  EXPECT_TRUE(Logged(log, "Failed to get current process cpu usage with error code -4"));
}

TEST(CpuLimiterTest, SlotsBoundConcurrentCallers) {
  auto fake = std::make_shared<FakeCpu>();
  std::unique_ptr<CpuLimiter> limiter;
  ASSERT_EQ(CpuLimiter::InitializeCpuLimiter(50, fake, &limiter), 0);
  std::vector<std::unique_ptr<CpuLimiter::Handle>> held;
  // No readings are set, so each sample fails and adds no delay; only the slots can hold a caller
  // back. Keeping the handles keeps all four slots taken.
  for (int i = 0; i < 4; ++i) held.push_back(limiter->Limit());

  std::atomic<bool> fifth_admitted{false};
  std::thread fifth([&] {
    auto h = limiter->Limit();
    fifth_admitted = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // EXPECT and not ASSERT: returning here with fifth still joinable would end the process.
  EXPECT_FALSE(fifth_admitted.load());
  // Destroying one handle frees its slot; without that the join below would never return.
  held.pop_back();
  fifth.join();
  EXPECT_TRUE(fifth_admitted.load());
}

}  // namespace
}  // namespace vxa
