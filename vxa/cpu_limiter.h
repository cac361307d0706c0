// vxa::CpuLimiter: bounds the CPU share of the agent's bulk reads.
//
// Made only through InitializeCpuLimiter, when CPU throttling is on. Limit()
// admits at most as many callers at a time as the host has CPUs (a slot
// held as long as the returned handle lives) and, under one mutex, delays a
// caller while the agent's share of the CPU time used since the previous
// call exceeds the limit: with E = (process delta) * 100 - (host delta) *
// limit, a positive E / limit is slept in milliseconds. The first successful
// sample never sleeps; a failed reading is logged and causes no delay.
//
// The platform's CPU count and usage counters come through
// CpuLimiterPlatform, the seam tests replace; the default asks the platform
// layer, which on Linux provides none, so no limiter is made there.
// Thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "utils/semaphore.h"

namespace vxa {

class CpuLimiterPlatform {
 public:
  virtual ~CpuLimiterPlatform() = default;
  // 0 and the value, or a non-zero error code.
  virtual int GetNumCpus(int32_t* num_cpus) = 0;
  virtual int GetTotalCpuUsage(uint64_t* usage) = 0;
  virtual int GetProcessCpuUsage(uint64_t* usage) = 0;
  virtual void SleepMs(int64_t ms) = 0;

  // Over platform::GetNumCpus, GetTotalCpuUsage, GetProcessCpuUsage and the
  // steady clock.
  static std::shared_ptr<CpuLimiterPlatform> Default();
};

class CpuLimiter {
 public:
  // Holds one slot of the limiter; releases it on destruction (any thread).
  class Handle {
   public:
    explicit Handle(utils::threading::Semaphore* slots) : slots_(slots) {}
    ~Handle();
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

   private:
    utils::threading::Semaphore* slots_;
  };

  // 0 with *out set to a new limiter (replacing any it held); otherwise
  // non-zero with *out unchanged: "CPU limit must be in between 1 and 100"
  // for a limit of 0 or above 100, "Failed to get number of cpu's with error
  // code <r>" when the platform gives no CPU count (both at ERROR).
  static int InitializeCpuLimiter(unsigned short limit, std::unique_ptr<CpuLimiter>* out);
  static int InitializeCpuLimiter(unsigned short limit,
                                  std::shared_ptr<CpuLimiterPlatform> platform,
                                  std::unique_ptr<CpuLimiter>* out);

  // Waits for a slot, then for the caller's turn under the CPU limit; the
  // handle always holds a slot.
  std::unique_ptr<Handle> Limit();

  // True while no sample has been stored.
  bool IsFirstAccess();

  unsigned short limit() const { return limit_; }

 private:
  CpuLimiter(unsigned short limit, int32_t num_cpus, std::shared_ptr<CpuLimiterPlatform> platform);

  const unsigned short limit_;
  utils::threading::Semaphore slots_;
  std::mutex mutex_;
  uint64_t prev_total_usage_ = 0;
  uint64_t prev_process_usage_ = 0;
  const std::shared_ptr<CpuLimiterPlatform> platform_;
};

}  // namespace vxa
