// Test kit: how much this process's resident memory grew while an object
// lived, and whether the build is one where that says what the code costs.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "testing/temp_dir.h"

namespace saphana_testing {

// True in a build whose resident memory is the code's own: optimised and
// without the sanitizers (whose quarantine of freed blocks and shadow
// memory show as resident memory).
#if defined(__SANITIZE_ADDRESS__) || !defined(NDEBUG)
constexpr bool kResidentMemoryIsMeaningful = false;
#else
constexpr bool kResidentMemoryIsMeaningful = true;
#endif

// This process's resident memory in KiB.
inline long ResidentKib() {
  std::string status;
  testing_kit::ReadWholeFile("/proc/self/status", &status);
  const size_t at = status.find("VmRSS:");
  return at == std::string::npos ? 0 : std::strtol(status.c_str() + at + 6, nullptr, 10);
}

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
