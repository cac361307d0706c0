// What the two source files of vxa::BootstrapAgentHandler share.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "utils/scoped_file_lock.h"
#include "utils/status.h"

namespace vxa {
namespace bootstrap_internal {

// The text of the current errno.
std::string SystemErrorText();

// The upgrade lock: an exclusive flock on the lock file for the life of the
// object (other processes), taken after a process-wide mutex (this
// process's threads; released last). Acquire fails with "Failed to lock upgrade lock file: <path>". A
// holder removes the file before it releases the lock; an object that never
// held it removes nothing (the file may be another holder's).
class UpgradeLock {
 public:
  explicit UpgradeLock(const std::string& path);
  ~UpgradeLock();
  UpgradeLock(const UpgradeLock&) = delete;
  UpgradeLock& operator=(const UpgradeLock&) = delete;

  utils::Status Acquire();

 private:
  std::string path_;
  std::unique_lock<std::timed_mutex> in_process_;
  std::unique_ptr<utils::ScopedFileLock> lock_;
  bool held_ = false;
};

}  // namespace bootstrap_internal
}  // namespace vxa
