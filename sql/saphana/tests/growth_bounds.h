// Test kit: what one call costs this process, for bounds on what a less
// trusted answer may make root spend.
//
// PeakResidentGrowth resets the process's peak resident size (VmHWM, by
// writing 5 to /proc/self/clear_refs) when made, so Mib() is the highest
// the resident size rose above its level then, whenever in between the
// peak came (nothing is sampled).
//
// LoggedBytes counts the log lines written while it lives and their bytes
// as a log file holds them: the message, a line prefix of kPrefixBytes and
// the line break. It keeps no line. The periodic lines of the agent's stats
// collector, which a test's BackupAgentHelper runs on its own, are not
// counted.
#pragma once

#include <fcntl.h>
#include <glog/logging.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>

#include "testing/temp_dir.h"

namespace saphana_testing {

class PeakResidentGrowth {
 public:
  PeakResidentGrowth() {
    const int fd = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
      reset_ = ::write(fd, "5", 1) == 1;
      ::close(fd);
    }
    base_ = std::max(testing_kit::ProcStatusKib(0, "VmRSS"), 0LL);
  }

  // False when the peak could not be reset (then Mib() counts from the
  // process's earlier peak, an upper bound).
  bool reset() const { return reset_; }

  long Mib() const {
    const long long peak = testing_kit::ProcStatusKib(0, "VmHWM");
    return peak <= base_ ? 0 : static_cast<long>((peak - base_) / 1024);
  }

 private:
  bool reset_ = false;
  long long base_ = 0;
};

class LoggedBytes : public google::LogSink {
 public:
  static constexpr size_t kPrefixBytes = 60;

  LoggedBytes() { google::AddLogSink(this); }
  ~LoggedBytes() override { google::RemoveLogSink(this); }
  LoggedBytes(const LoggedBytes&) = delete;
  LoggedBytes& operator=(const LoggedBytes&) = delete;

  void send(google::LogSeverity, const char*, const char* base_filename, int, const struct ::tm*,
            const char*, size_t length) override {
    if (base_filename != nullptr && (std::strcmp(base_filename, "backup_agent_stats.cc") == 0 ||
                                     std::strcmp(base_filename, "system_info_stats.cc") == 0)) {
      return;
    }
    lines_ += 1;
    bytes_ += kPrefixBytes + length + 1;
  }

  size_t lines() const { return lines_; }
  size_t bytes() const { return bytes_; }

 private:
  std::atomic<size_t> lines_{0};
  std::atomic<size_t> bytes_{0};
};

}  // namespace saphana_testing
