// Scope-bound advisory locks on a lock file, serialising work between
// processes on one host.
//
// ScopedFileLock takes an exclusive flock lock, trying once a second for up
// to flag scoped_lock_wait_secs attempts; when no attempt gets it (or the
// flag allows none) Lock returns -11 (EWOULDBLOCK) and holds nothing. Once
// flock succeeds it checks that the locked file is still the one at the path
// (fstat against stat) and takes the new one if not, so that two holders
// never overlap when a lock file is removed or replaced meanwhile.
// ScopedFileLockFcntl takes a POSIX record lock of the given type on the
// whole file and waits in the kernel without limit. flock locks belong to
// the open file (two objects in one process exclude each other); record
// locks belong to the process (a second one in the same process is granted
// at once, and closing either releases both). The lock file is created when
// missing (0400 for flock, 0644 for fcntl, before the umask), never removed,
// never read or written. Lock is called once, right after construction; the
// destructor releases the lock and closes the file, and does nothing for an
// object that holds no descriptor.
#pragma once

#include <string>

#include <gflags/gflags.h>

DECLARE_int32(scoped_lock_wait_secs);

namespace utils {

class ScopedFileLock {
 public:
  explicit ScopedFileLock(const std::string& path) : path_(path) {}
  ~ScopedFileLock();
  ScopedFileLock(const ScopedFileLock&) = delete;
  ScopedFileLock& operator=(const ScopedFileLock&) = delete;

  // 0 once the lock is held; the negated errno when the file cannot be
  // opened; -11 (EWOULDBLOCK) when the wait ran out.
  int Lock();

 private:
  std::string path_;
  int fd_ = -1;
};

class ScopedFileLockFcntl {
 public:
  explicit ScopedFileLockFcntl(const std::string& path) : path_(path) {}
  ~ScopedFileLockFcntl();
  ScopedFileLockFcntl(const ScopedFileLockFcntl&) = delete;
  ScopedFileLockFcntl& operator=(const ScopedFileLockFcntl&) = delete;

  // Waits for a lock of type F_RDLCK or F_WRLCK on the whole file: 0, or the
  // negated errno (for example EINTR when a signal arrives, EDEADLK).
  int Lock(short type);

 private:
  std::string path_;
  int fd_ = -1;
};

}  // namespace utils
