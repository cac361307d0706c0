#include "utils/process_daemon.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <vector>

#include "utils/exec_command.h"
#include "utils/filesystem.h"
#include "utils/log.h"

namespace utils {
namespace misc {

namespace {

// Puts path (or /dev/null when it cannot be opened) on descriptor target.
void OpenOnto(const std::string& path, int flags, unsigned mode, int target) {
  int fd = ::open(path.c_str(), flags | O_NOCTTY | O_CLOEXEC, mode);
  if (fd < 0) fd = ::open("/dev/null", (flags & O_ACCMODE) | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return;
  if (fd != target) {
    dup2(fd, target);
    ::close(fd);
  } else {
    // The lowest free slot was the target itself; it must survive exec.
    fcntl(fd, F_SETFD, 0);
  }
}

}  // namespace

int Daemonize(const std::string& stdout_file, const std::string& stderr_file) {
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid > 0) _exit(0);
  if (setsid() < 0) return -1;
  // The session leader goes at once: the process that serves is not one,
  // so no terminal it ever opens can become its controlling terminal.
  pid = fork();
  if (pid < 0) return -1;
  if (pid > 0) _exit(0);
  if (chdir("/") != 0) return -1;
  OpenOnto("/dev/null", O_RDWR, 0, STDIN_FILENO);
  // Write-only: whatever inherits them can add to the logs but never read
  // them back.
  OpenOnto(stdout_file, O_WRONLY | O_CREAT | O_APPEND, 0640, STDOUT_FILENO);
  OpenOnto(stderr_file, O_WRONLY | O_CREAT | O_APPEND, 0640, STDERR_FILENO);
  if (CloseAllFds() != 0) {
    CLOG(ERROR) << "Could not close all file descriptors.";
    return -1;
  }
  return 0;
}

int CloseAllFds() { return CloseAllFds(::filesystem::DefaultPosix()); }

int CloseAllFds(const std::shared_ptr<::filesystem::PosixInterface>& posix) {
  std::vector<std::string> names;
  std::string dir = "/proc/" + std::to_string(getpid()) + "/fd";
  if (utils::filesystem::GetDirFiles(dir, &names, posix) != 0 || names.empty()) {
    return exec_internal::AllDescriptorsFrom3(true);
  }
  for (const std::string& name : names) {
    char* end = nullptr;
    long fd = strtol(name.c_str(), &end, 10);
    if (end == name.c_str() || *end != '\0' || fd < 3 || fd > INT32_MAX) continue;
    if (::close(static_cast<int>(fd)) == 0 || errno == EBADF) continue;
    CLOG(ERROR) << "Failed to close fd: " << fd << ", errno: " << errno;
    return -1;
  }
  return 0;
}

int DropSystemCaches() {
  sync();
  int result = 0;
  int fd = ::open("/proc/sys/vm/drop_caches", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0700);
  if (fd < 0) {
    result = -errno;
  } else {
    ssize_t n;
    do {
      n = ::write(fd, "3", 1);
    } while (n < 0 && errno == EINTR);
    if (n != 1) result = n < 0 ? -errno : -EIO;
    if (result == 0 && fsync(fd) != 0 && errno != EINVAL && errno != EROFS) result = -errno;
    ::close(fd);
  }
  if (result != 0) CLOG(ERROR) << "Dropping system caches failed: " << result;
  return result;
}

std::string FailedToLockMessage(const std::string& what) { return "Failed to lock " + what; }

}  // namespace misc
}  // namespace utils
