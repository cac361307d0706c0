// Test helper: a recording POSIX layer whose SEEK_DATA and SEEK_HOLE answers
// can be scripted (a file system without them, failures, a layout that
// changes between calls) and whose pread can report more than it was asked.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "utils/tests/recording_posix.h"

namespace testing_kit {

class SeekFaultPosix : public RecordingPosix {
 public:
  // Answers a SEEK_DATA or SEEK_HOLE call: the result, with *err the errno
  // to set when it is -1. Returning kPassThrough asks the real file system.
  using SeekScript = std::function<int64_t(int64_t offset, int whence, int* err)>;
  static constexpr int64_t kPassThrough = -2;

  void ScriptSeeks(SeekScript script) {
    std::lock_guard<std::mutex> lock(seek_mu_);
    script_ = std::move(script);
  }
  // Both fail with EINVAL, as on a file system that has neither.
  void NoSparseSupport() {
    ScriptSeeks([](int64_t, int, int* err) {
      *err = EINVAL;
      return int64_t{-1};
    });
  }
  // pread reports `extra` bytes more than it read.
  void OverReportPread(int64_t extra) { pread_extra_ = extra; }

  // (whence, offset) of every SEEK_DATA and SEEK_HOLE call, in order.
  std::vector<std::pair<int, int64_t>> seeks() const {
    std::lock_guard<std::mutex> lock(seek_mu_);
    return seeks_;
  }

  int64_t lseek(int fd, int64_t offset, int whence) override {
    SeekScript script;
    if (whence == SEEK_DATA || whence == SEEK_HOLE) {
      std::lock_guard<std::mutex> lock(seek_mu_);
      seeks_.emplace_back(whence, offset);
      script = script_;
    }
    if (script) {
      int err = 0;
      const int64_t r = script(offset, whence, &err);
      if (r != kPassThrough) {
        if (r == -1) errno = err;
        return r;
      }
    }
    return RecordingPosix::lseek(fd, offset, whence);
  }

  int64_t pread(int fd, void* buf, uint64_t size, int64_t offset) override {
    const int64_t r = RecordingPosix::pread(fd, buf, size, offset);
    return r > 0 ? r + pread_extra_ : r;
  }

 private:
  mutable std::mutex seek_mu_;
  SeekScript script_;
  std::vector<std::pair<int, int64_t>> seeks_;
  int64_t pread_extra_ = 0;
};

}  // namespace testing_kit
