// The agent suite's upgrade lock: the file conf_dir + "/../upgrade_in_progress"
// that boot_agent holds while it deploys the agent's programs or changes its
// certificates, and that host_agent's recovery watcher holds while it writes
// the same certificate files.
//
// Contract of UpgradeLock:
// - Acquire takes, in this order, a process-wide mutex (the threads of this
//   process queue there) and an exclusive utils::ScopedFileLock on the file
//   (other processes), each waiting up to flag scoped_lock_wait_secs
//   seconds. It fails with the errno status (the lock's result, -11 when the
//   wait ran out) "Failed to lock upgrade lock file: <path>", logged at
//   ERROR, and then holds nothing. Called at most once per object.
// - The destructor of an object that holds the lock removes the file while
//   it still holds the flock, then releases the flock and last the mutex. The
//   file therefore exists only while someone holds it, and a process that
//   opened it before the removal finds, once it gets the flock, that the path
//   no longer names its file and locks the new one (ScopedFileLock checks
//   that). A failed removal is logged at WARNING "Failed to delete upgrade
//   lock file <path> with ret value = <r>". An object that never held the
//   lock removes nothing: the file may be another holder's.
#pragma once

#include <mutex>
#include <string>

#include "utils/scoped_file_lock.h"
#include "utils/status.h"

namespace utils {

// conf_dir + "/../upgrade_in_progress", joined as plain text.
std::string UpgradeLockFilePath(const std::string& conf_dir);

class UpgradeLock {
 public:
  explicit UpgradeLock(const std::string& path);
  ~UpgradeLock();
  UpgradeLock(const UpgradeLock&) = delete;
  UpgradeLock& operator=(const UpgradeLock&) = delete;

  Status Acquire();
  bool held() const { return held_; }

 private:
  std::string path_;
  std::unique_lock<std::timed_mutex> in_process_;
  ScopedFileLock lock_;  // released before in_process_, as declared after it
  bool held_ = false;
};

}  // namespace utils
