#include "utils/upgrade_lock.h"

#include <cerrno>
#include <chrono>

#include "utils/filesystem.h"
#include "utils/log.h"

namespace utils {

namespace {

constexpr char kUpgradeLockFileName[] = "upgrade_in_progress";

std::timed_mutex& InProcessMutex() {
  static std::timed_mutex mutex;
  return mutex;
}

}  // namespace

std::string UpgradeLockFilePath(const std::string& conf_dir) {
  return conf_dir + "/../" + kUpgradeLockFileName;
}

UpgradeLock::UpgradeLock(const std::string& path)
    : path_(path), lock_(path) {}

UpgradeLock::~UpgradeLock() {
  if (held_) {
    const int r = filesystem::DeleteFileIfExists(path_);
    if (r != 0) {
      CLOG(WARNING) << "Failed to delete upgrade lock file " << path_ << " with ret value = " << r;
    }
  }
  // lock_, then in_process_, are released as members.
}

Status UpgradeLock::Acquire() {
  const std::string msg = "Failed to lock upgrade lock file: " + path_;
  // A thread of this process that waited on a file the holder then removed
  // would otherwise depend on the re-check after flock alone.
  const int wait_secs = FLAGS_scoped_lock_wait_secs > 0 ? FLAGS_scoped_lock_wait_secs : 0;
  in_process_ = std::unique_lock<std::timed_mutex>(InProcessMutex(), std::defer_lock);
  if (!in_process_.try_lock_for(std::chrono::seconds(wait_secs))) {
    CLOG(ERROR) << msg;
    return Status::FromErrnoExcepshun(-EWOULDBLOCK, msg);
  }
  const int r = lock_.Lock();
  if (r != 0) {
    in_process_.unlock();
    CLOG(ERROR) << msg;
    return Status::FromErrnoExcepshun(r, msg);
  }
  held_ = true;
  return Status::OK();
}

}  // namespace utils
