// flock- and fcntl-based scoped file locks.
#include "utils/scoped_file_lock.h"

#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "base/error.h"
#include "platform/os.h"
#include "utils/log.h"

DEFINE_int32(scoped_lock_wait_secs, 3600, "Time to wait trying to acquire the file lock");

namespace utils {

namespace {

int LastErrno() { return errno != 0 ? errno : EIO; }


struct flock WholeFile(short type) {
  struct flock description;
  memset(&description, 0, sizeof(description));
  description.l_type = type;
  description.l_whence = SEEK_SET;
  description.l_start = 0;
  description.l_len = 0;
  description.l_pid = getpid();
  return description;
}

}  // namespace

namespace {

// True when fd is still the file at path: a holder that removed or replaced
// the lock file between our open and our flock left us a lock on a file no
// one else will open.
bool StillAtPath(int fd, const std::string& path) {
  struct stat held {};
  struct stat named {};
  return ::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 &&
         held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

// Re-takes after a replaced file do not count as attempts, within reason.
constexpr int kMaxRetakes = 1000;

}  // namespace

int ScopedFileLock::Lock() {
  bool locked = false;
  int retakes = 0;
  for (int attempt = 0; attempt < FLAGS_scoped_lock_wait_secs;) {
    if (fd_ < 0) {
      fd_ = os_open(path_.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0400);
      if (fd_ < 0) {
        const int err = LastErrno();
        CLOG(ERROR) << "Failed to open lock file: " << path_;
        fd_ = -1;
        return -err;
      }
    }
    if (os_flock(fd_, LOCK_EX | LOCK_NB) == 0) {
      if (StillAtPath(fd_, path_)) {
        locked = true;
        break;
      }
      // Locked a file that is no longer the lock file: take the new one.
      CVLOG(2) << "Lock file was replaced while locking, taking it again: " << path_;
      ::close(fd_);
      fd_ = -1;
      if (++retakes < kMaxRetakes) continue;
      ++attempt;
      continue;
    }
    const int err = errno;
    CVLOG(2) << "Waiting for file lock: " << path_ << ". Err: " << err;
    ++attempt;
    if (attempt < FLAGS_scoped_lock_wait_secs) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  }
  if (!locked) {
    // Callers read 0 as holding the lock: report the wait's end instead, and
    // keep no descriptor that the destructor would "release".
    CLOG(ERROR) << "Timed out waiting for file lock: " << path_;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return -EWOULDBLOCK;
  }
  CLOG(INFO) << "Got file lock: " << path_;
  return 0;
}

ScopedFileLock::~ScopedFileLock() {
  if (fd_ < 0) return;
  if (os_flock(fd_, LOCK_UN) != 0) {
    CLOG(ERROR) << "Failed to unlock file: " << path_;
  } else {
    CLOG(INFO) << "Released file lock: " << path_;
  }
  ::close(fd_);
}

int ScopedFileLockFcntl::Lock(short type) {
  // A write lock needs a descriptor open for writing.
  const int flags = (type == F_WRLCK ? O_RDWR : O_RDONLY) | O_CREAT | O_CLOEXEC;
  fd_ = ::open(path_.c_str(), flags, 0644);
  if (fd_ < 0) {
    const int err = LastErrno();
    CLOG(ERROR) << "Failed to open lock file: " << path_;
    fd_ = -1;
    return -err;
  }
  struct flock description = WholeFile(type);
  if (fcntl(fd_, F_SETLKW, &description) == -1) {
    const int err = LastErrno();
    CLOG(ERROR) << "Failed to lock " << path_ << ", error: " << StrErrorInternal(err);
    return -err;
  }
  CLOG(INFO) << "Got file lock: " << path_;
  return 0;
}

ScopedFileLockFcntl::~ScopedFileLockFcntl() {
  if (fd_ < 0) return;
  struct flock description = WholeFile(F_UNLCK);
  if (fcntl(fd_, F_SETLK, &description) != 0) {
    CLOG(ERROR) << "Failed to unlock file: " << path_;
  } else {
    CLOG(INFO) << "Released file lock: " << path_;
  }
  ::close(fd_);
}

}  // namespace utils
