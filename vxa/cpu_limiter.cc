#include "vxa/cpu_limiter.h"

#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/system_info.h"
#include "utils/log.h"

namespace vxa {

namespace {

class PlatformCpu : public CpuLimiterPlatform {
 public:
  int GetNumCpus(int32_t* num_cpus) override { return platform::GetNumCpus(num_cpus); }
  int GetTotalCpuUsage(uint64_t* usage) override { return platform::GetTotalCpuUsage(usage); }
  int GetProcessCpuUsage(uint64_t* usage) override {
    return platform::GetProcessCpuUsage(usage);
  }
  void SleepMs(int64_t ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
};

}  // namespace

std::shared_ptr<CpuLimiterPlatform> CpuLimiterPlatform::Default() {
  return std::make_shared<PlatformCpu>();
}

CpuLimiter::Handle::~Handle() {
  if (slots_ != nullptr) slots_->Release();
}

CpuLimiter::CpuLimiter(unsigned short limit, int32_t num_cpus,
                       std::shared_ptr<CpuLimiterPlatform> platform)
    : limit_(limit), slots_(num_cpus), platform_(std::move(platform)) {}

int CpuLimiter::InitializeCpuLimiter(unsigned short limit, std::unique_ptr<CpuLimiter>* out) {
  return InitializeCpuLimiter(limit, CpuLimiterPlatform::Default(), out);
}

int CpuLimiter::InitializeCpuLimiter(unsigned short limit,
                                     std::shared_ptr<CpuLimiterPlatform> platform,
                                     std::unique_ptr<CpuLimiter>* out) {
  if (limit == 0 || limit > 100) {
    CLOG(ERROR) << "CPU limit must be in between 1 and 100";
    return -EINVAL;
  }
  int32_t cpus = 0;
  const int r = platform->GetNumCpus(&cpus);
  if (r != 0) {
    CLOG(ERROR) << "Failed to get number of cpu's with error code " << r;
    return r;
  }
  if (cpus <= 0) {
    // A count of no CPUs would admit no bulk read at all.
    CLOG(ERROR) << "Failed to get number of cpu's with error code " << -EINVAL;
    return -EINVAL;
  }
  out->reset(new CpuLimiter(limit, cpus, std::move(platform)));
  return 0;
}

std::unique_ptr<CpuLimiter::Handle> CpuLimiter::Limit() {
  slots_.Acquire();
  auto handle = std::make_unique<Handle>(&slots_);
  std::lock_guard<std::mutex> lock(mutex_);
  uint64_t total = 0;
  int r = platform_->GetTotalCpuUsage(&total);
  if (r != 0) {
    CLOG(ERROR) << "Failed to get system cpu usage with error code " << r;
    return handle;
  }
  uint64_t process = 0;
  r = platform_->GetProcessCpuUsage(&process);
  if (r != 0) {
    CLOG(ERROR) << "Failed to get current process cpu usage with error code " << r;
    return handle;
  }
  if (prev_total_usage_ != 0 || prev_process_usage_ != 0) {
    const int64_t process_delta =
        static_cast<int64_t>(process) - static_cast<int64_t>(prev_process_usage_);
    const int64_t total_delta =
        static_cast<int64_t>(total) - static_cast<int64_t>(prev_total_usage_);
    const int64_t excess = process_delta * 100 - total_delta * static_cast<int64_t>(limit_);
    if (excess > 0 && excess / limit_ != 0) platform_->SleepMs(excess / limit_);
  }
  prev_total_usage_ = total;
  prev_process_usage_ = process;
  return handle;
}

bool CpuLimiter::IsFirstAccess() {
  std::lock_guard<std::mutex> lock(mutex_);
  return prev_total_usage_ == 0 && prev_process_usage_ == 0;
}

}  // namespace vxa
