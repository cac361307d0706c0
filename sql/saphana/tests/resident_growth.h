// Test kit: how much this process's resident memory grew while an object
// lived (testing_kit::kResidentMemoryIsMeaningful says whether the build is
// one where that is what the code costs).
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "testing/temp_dir.h"

namespace saphana_testing {

// The most this process's resident memory grew above its level at
// construction while the object lived, sampled every few milliseconds.
class ResidentGrowth {
 public:
  ResidentGrowth() : base_(ResidentKib()), peak_(base_) {
    sampler_ = std::thread([this] {
      while (!stop_) {
        peak_ = std::max(peak_.load(), ResidentKib());
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  ~ResidentGrowth() { Stop(); }
  ResidentGrowth(const ResidentGrowth&) = delete;
  ResidentGrowth& operator=(const ResidentGrowth&) = delete;

  long Mib() {
    Stop();
    return (peak_ - base_) / 1024;
  }

 private:
  // This process's resident memory in KiB (0 when it cannot be read).
  static long ResidentKib() {
    return static_cast<long>(std::max(testing_kit::ProcStatusKib(0, "VmRSS"), 0LL));
  }

  void Stop() {
    stop_ = true;
    if (sampler_.joinable()) sampler_.join();
  }

  const long base_;
  std::atomic<long> peak_;
  std::atomic<bool> stop_{false};
  std::thread sampler_;
};

}  // namespace saphana_testing
