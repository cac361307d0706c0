#include "utils/child_io.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "execd/execd_lib.h"
#include "filesystem/posix_interface.h"
#include "utils/child_setup.h"
#include "utils/log.h"
#include "utils/process_environment.h"
#include "utils/root_path.h"
#include "utils/stringutils.h"
#include "utils/untrusted_open.h"


namespace utils {
namespace {

using Clock = std::chrono::steady_clock;

int64_t MillisUntil(Clock::time_point when, Clock::time_point now) {
  if (when <= now) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(when - now).count() + 1;
}

void SetNonBlocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

void CloseFd(int* fd) {
  if (*fd >= 0) ::close(*fd);
  *fd = -1;
}

void Signal(pid_t pid, bool own_group, int sig) {
  if (own_group) ::kill(-pid, sig);
  ::kill(pid, sig);
}

}  // namespace

namespace {

// One of the child's output pipes while WaitWithIo reads it.
struct OutputPipe {
  int fd = -1;
  std::string* sink = nullptr;  // null: read and dropped
  const OutputSink* sink_fn = nullptr;  // takes the place of sink when set
  size_t kept_limit = 0;        // 0: everything read is kept
  size_t taken = 0;             // bytes read so far
};

// Reads what fd has now into its sink; false when more than max_output
// bytes came (then nothing more is taken). Closes fd at its end.
bool ReadAvailable(OutputPipe* pipe, size_t max_output, char* buffer, size_t size) {
  for (;;) {
    const ssize_t got = ::read(pipe->fd, buffer, size);
    if (got > 0) {
      const size_t n = static_cast<size_t>(got);
      const size_t before = pipe->taken;
      pipe->taken += n;
      if (max_output > 0 && pipe->taken > max_output) return false;
      size_t keep = n;
      if (pipe->kept_limit > 0) {
        keep = before >= pipe->kept_limit ? 0 : std::min(n, pipe->kept_limit - before);
      }
      if (keep > 0 && pipe->sink_fn != nullptr && *pipe->sink_fn) {
        (*pipe->sink_fn)(buffer, keep);
      } else if (keep > 0 && pipe->sink != nullptr) {
        pipe->sink->append(buffer, keep);
      }
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno == EAGAIN) return true;
    CloseFd(&pipe->fd);  // end of output, or a read error
    return true;
  }
}

// Reaps pid, once it has ended, into *status: 1 reaped, 0 not yet, -1
// waitpid failed. With new_session the child is first waited for without
// reaping it, so that its process group can be killed while the group's
// id is still the child's own.
int ReapIfEnded(pid_t pid, bool new_session, int* status) {
  if (new_session) {
    siginfo_t info;
    std::memset(&info, 0, sizeof(info));
    const int r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if (r < 0) return errno == EINTR ? 0 : -1;
    if (info.si_pid != pid) return 0;
    ::kill(-pid, SIGKILL);
    pid_t reaped;
    do {
      reaped = ::waitpid(pid, status, 0);
    } while (reaped < 0 && errno == EINTR);
    return reaped == pid ? 1 : -1;
  }
  const pid_t r = ::waitpid(pid, status, WNOHANG);
  if (r == pid) return 1;
  if (r < 0 && errno != EINTR) return -1;
  return 0;
}

}  // namespace

ChildIoResult WaitWithIo(pid_t pid, ChildWait wait) {
  const uint64_t kill_grace_millis =
      wait.kill_grace_millis == 0 ? kKillGraceMillis : wait.kill_grace_millis;
  const bool group = wait.own_group || wait.new_session;
  const size_t max_output = wait.max_output;
  const uint64_t timeout_millis = wait.timeout_millis;
  static const std::string kNoInput;
  const std::string& input = wait.input != nullptr ? *wait.input : kNoInput;
  execd::ScopedSigpipeBlock no_sigpipe;
  ChildIoResult result;
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = start + std::chrono::milliseconds(timeout_millis);
  Clock::time_point term_sent_at;
  Clock::time_point reaped_at;
  bool kill_sent = false;
  bool reaped = false;
  size_t written = 0;
  int pid_fd = OpenPidFd(pid);
  int in_fd = wait.in_fd;
  OutputPipe pipes[2];
  pipes[0].fd = wait.out_fd;
  pipes[0].sink = wait.output;
  pipes[0].sink_fn = wait.output_sink;
  pipes[0].kept_limit = wait.output_kept;
  pipes[1].fd = wait.err_fd;
  pipes[1].sink = wait.errors;
  pipes[1].kept_limit = wait.errors_kept;

  if (in_fd >= 0) {
    if (input.empty()) {
      CloseFd(&in_fd);
    } else {
      SetNonBlocking(in_fd);
    }
  }
  for (OutputPipe& p : pipes) {
    if (p.fd >= 0) SetNonBlocking(p.fd);
  }
  auto reading = [&pipes] { return pipes[0].fd >= 0 || pipes[1].fd >= 0; };

  char buffer[65536];
  for (;;) {
    if (!reaped) {
      int status = 0;
      const int r = ReapIfEnded(pid, wait.new_session, &status);
      if (r > 0) {
        reaped = true;
        result.reaped = true;
        result.wait_status = status;
        reaped_at = Clock::now();
        CloseFd(&pid_fd);
        // Whatever the child left behind after a time-out goes with it.
        if (result.timed_out && wait.own_group && !wait.new_session) ::kill(-pid, SIGKILL);
      } else if (r < 0) {
        break;  // not ours to reap (or already reaped): result.reaped stays false
      }
    }
    if (reaped) {
      CloseFd(&in_fd);
      if (!reading()) break;
    }

    const Clock::time_point now = Clock::now();
    int64_t wait_ms = -1;
    auto bound = [&wait_ms](int64_t ms) { wait_ms = wait_ms < 0 ? ms : std::min(wait_ms, ms); };
    if (reaped) {
      const int64_t left = MillisUntil(reaped_at + std::chrono::milliseconds(kDrainMillis), now);
      if (left == 0) break;
      bound(left);
    } else {
      if (timeout_millis > 0 && !result.timed_out) {
        if (now >= deadline) {
          result.timed_out = true;
          term_sent_at = now;
          Signal(pid, group, SIGTERM);
        } else {
          bound(MillisUntil(deadline, now));
        }
      }
      if (result.timed_out && !kill_sent) {
        const Clock::time_point kill_at =
            term_sent_at + std::chrono::milliseconds(kill_grace_millis);
        if (now >= kill_at) {
          kill_sent = true;
          Signal(pid, group, SIGKILL);
        } else {
          bound(MillisUntil(kill_at, now));
        }
      }
      if (pid_fd < 0) bound(10);
    }

    struct pollfd fds[4];
    int n = 0;
    int in_index = -1;
    int pipe_index[2] = {-1, -1};
    if (in_fd >= 0) {
      fds[n] = {in_fd, POLLOUT, 0};
      in_index = n++;
    }
    for (int i = 0; i < 2; ++i) {
      if (pipes[i].fd < 0) continue;
      fds[n] = {pipes[i].fd, POLLIN, 0};
      pipe_index[i] = n++;
    }
    if (pid_fd >= 0) fds[n++] = {pid_fd, POLLIN, 0};
    const int ready = ::poll(fds, static_cast<nfds_t>(n), static_cast<int>(wait_ms));
    if (ready < 0) {
      if (errno == EINTR) continue;
      if (n == 0) ::usleep(10000);
      continue;
    }
    if (in_index >= 0 && fds[in_index].revents != 0) {
      ssize_t put;
      do {
        put = ::write(in_fd, input.data() + written, input.size() - written);
      } while (put < 0 && errno == EINTR);
      if (put > 0) {
        written += static_cast<size_t>(put);
        if (written == input.size()) CloseFd(&in_fd);
      } else if (!(put < 0 && errno == EAGAIN)) {
        result.input_error = put < 0 ? errno : EIO;
        CloseFd(&in_fd);
      }
    }
    for (int i = 0; i < 2; ++i) {
      if (pipe_index[i] < 0 || fds[pipe_index[i]].revents == 0 || pipes[i].fd < 0) continue;
      if (ReadAvailable(&pipes[i], max_output, buffer, sizeof(buffer))) continue;
      // Whatever it says next is not wanted: the child goes now.
      result.output_overflow = true;
      if (!reaped) {
        Signal(pid, group, SIGKILL);
      } else if (wait.own_group && !wait.new_session) {
        ::kill(-pid, SIGKILL);  // the pid itself may be another process's by now
      }
      CloseFd(&pipes[0].fd);
      CloseFd(&pipes[1].fd);
    }
  }
  CloseFd(&in_fd);
  CloseFd(&pipes[0].fd);
  CloseFd(&pipes[1].fd);
  CloseFd(&pid_fd);
  result.output_bytes = pipes[0].taken;
  result.error_bytes = pipes[1].taken;
  return result;
}

namespace {

// dup2 that also works when fd already is target (then only close-on-exec
// is cleared). Async-signal-safe.
bool MoveTo(int fd, int target) {
  if (fd == target) return fcntl(fd, F_SETFD, 0) == 0;
  int r;
  do {
    r = dup2(fd, target);
  } while (r < 0 && errno == EINTR);
  return r >= 0;
}

}  // namespace

namespace {

// LogChildErrors' lines, for the stream(s) named by streams.
void LogChildLines(const std::string& who, const char* streams, const std::string& errors,
                   size_t taken, bool failed) {
  if (taken == 0) return;
  auto log = [failed](const std::string& text) {
    if (failed) {
      CLOG(ERROR) << text;
    } else {
      CLOG(INFO) << text;
    }
  };
  size_t lines = 0;
  size_t at = 0;
  const size_t end_of_kept = std::min(errors.size(), kMaxLoggedErrorBytes);
  while (at < end_of_kept && lines < kMaxLoggedErrorLines) {
    size_t end = errors.find('\n', at);
    if (end == std::string::npos || end > end_of_kept) end = end_of_kept;
    log(who + " on " + streams + ": " +
        ShowControlBytes(errors.substr(at, end - at), kMaxLoggedLineBytes));
    ++lines;
    at = end + 1;
  }
  const size_t shown = std::min(at, end_of_kept);
  if (taken > shown) {
    log(who + " wrote " + std::to_string(taken - shown) + " more bytes on " + streams +
        ", not logged");
  }
}

}  // namespace

namespace {

// The gate of the calling thread's innermost ScopedChildErrorLog.
thread_local const ChildErrorLogGate* g_error_gate = nullptr;

}  // namespace

ScopedChildErrorLog::ScopedChildErrorLog(ChildErrorLogGate gate)
    : gate_(std::move(gate)), outer_(g_error_gate) {
  g_error_gate = &gate_;
}

ScopedChildErrorLog::~ScopedChildErrorLog() { g_error_gate = outer_; }

void LogChildErrors(const std::string& who, const std::string& errors, size_t taken,
                    bool failed) {
  LogChildLines(who, "standard error", errors, taken, failed);
}

int ExitCodeOf(int wait_status) {
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return WEXITSTATUS(wait_status);
}

std::string ChildOutputDirectory() {
  std::string dir = FLAGS_log_dir.empty() ? std::string(kDefaultLogDirectory) : FLAGS_log_dir;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

namespace {

// <dir>/<name>.out opened for appending and accepted as OpenChildOutputFile
// says; keep_mode: the permission bits an earlier file of ours may keep.
int OpenOwnOutputFile(const std::string& dir, const std::string& name, mode_t create_mode,
                      mode_t keep_mode, std::string* path) {
  std::string trimmed = dir;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const std::string file = (trimmed == "/" ? std::string() : trimmed) + "/" + name + ".out";
  if (path != nullptr) *path = file;
  const int fd = ::open(file.c_str(),
                        O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY |
                            O_NONBLOCK,
                        create_mode);
  if (fd < 0) {
    const int err = errno;
    CLOG(ERROR) << "Cannot open the output file " << ShowControlBytes(file) << ": "
                << std::strerror(err);
    return -1;
  }
  struct stat st;
  const char* refused = nullptr;
  if (::fstat(fd, &st) != 0) {
    refused = "cannot be examined";
  } else if (!S_ISREG(st.st_mode)) {
    refused = "not a regular file";
  } else if (st.st_uid != ::geteuid()) {
    refused = "owned by another user";
  } else if (st.st_nlink != 1) {
    refused = "it has other names (hard links)";
  } else if ((st.st_mode & 0777 & ~keep_mode) != 0) {
    // An earlier file of ours that others may write (or, root-only, read)
    // is made ours alone.
    if (::fchmod(fd, st.st_mode & keep_mode) != 0) refused = "open to others";
  }
  if (refused != nullptr) {
    CLOG(ERROR) << "Cannot use the output file " << ShowControlBytes(file) << ": " << refused;
    ::close(fd);
    return -1;
  }
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

}  // namespace

int OpenChildOutputFile(const std::string& name, std::string* path) {
  return OpenOwnOutputFile(ChildOutputDirectory(), name, 0640, 0750, path);
}

int OpenChildOutputFileIn(const std::string& dir, const std::string& name, std::string* path) {
  return OpenOwnOutputFile(dir, name, 0600, 0700, path);
}

namespace {

// Why a file at a run log's name that someone besides root could have put
// there is not the run's to write, or "" when it is: root's file of one
// link (made for a run at that name), or the own file of runs_as.
std::string NotTheRunsFile(const struct stat& st, uid_t runs_as, const NameWriters* writers) {
  if (runs_as != 0 && st.st_uid == runs_as) return "";
  // A run makes its log 0600: a root file open to others is some other
  // file of root's (moved there, say), never emptied or written for a run.
  if (st.st_uid == 0 && st.st_nlink == 1 && (st.st_mode & 077) == 0) return "";
  const std::string who =
      writers != nullptr ? writers->Why() : "who could have put it there is not known";
  if (st.st_uid == 0 && st.st_nlink == 1) {
    char mode[8];
    std::snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return std::string("it is root's with mode ") + mode +
           ", not a run's log (0600): " + who;
  }
  if (st.st_uid == 0) {
    return "it has " + std::to_string(st.st_nlink) + " links and is owned by " +
           UserName(st.st_uid) + ": " + who;
  }
  return "it is owned by " + UserName(st.st_uid) + ", not by " + UserName(runs_as) + ": " + who;
}

}  // namespace

ChildLogFile OpenChildLogFile(const std::string& path, bool append, mode_t mode, uid_t runs_as) {
  ChildLogFile log;
  const auto fail = [&log](int err, const std::string& reason) {
    log.fd.reset();
    log.error = err;
    log.reason = reason;
    return std::move(log);
  };
  if (path.empty()) return fail(ENOENT, std::strerror(ENOENT));
  std::string absolute = path;
  if (absolute[0] != '/') {
    char cwd[4096];
    if (::getcwd(cwd, sizeof(cwd)) == nullptr) {
      const int err = errno;
      return fail(err, std::string("cannot name the working directory: ") + std::strerror(err));
    }
    absolute = std::string(cwd) + "/" + absolute;
  }
  const std::shared_ptr<::filesystem::PosixInterface>& posix = ::filesystem::DefaultPosix();
  WalkedParent parent;
  int r = parent.Resolve(absolute, posix);
  if (r != 0) return fail(-r, std::strerror(-r));
  const char* name = parent.name().c_str();
  // Refused before any open: opening a device can act by itself, and a
  // FIFO opened for writing holds its opener until someone reads it.
  struct stat st;
  if (posix->fstatat(parent.dir(), name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
    CheckRegularFile(st, "", &log.reason);
    log.refused = true;
    log.error = EINVAL;
    return log;
  }
  // Who besides root could have put what is at the name: where anyone
  // could, only a file of the run's own or one made for it is written.
  const NameWriters* writers = nullptr;
  const bool known = parent.Writers(&writers) == 0;
  const bool root_alone = known && writers->RootAlone();
  if (!known) writers = nullptr;
  // Emptied only once it is known to be the log's (below), never by the open.
  const int flags = O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC |
                    (append ? O_APPEND : 0);
  int err = 0;
  for (int attempt = 0; attempt < 4; ++attempt) {
    if (root_alone) {
      log.fd.reset(posix->openat(parent.dir(), name, flags | O_CREAT, mode));
    } else {
      // What is there, never made by this open; where the name is free, a
      // new file of root's that no one else had a name of.
      log.fd.reset(posix->openat(parent.dir(), name, flags, 0));
      if (log.fd.get() < 0 && errno == ENOENT) {
        log.fd.reset(posix->openat(parent.dir(), name, flags | O_CREAT | O_EXCL, mode));
        if (log.fd.get() < 0 && errno == EEXIST) continue;  // put there meanwhile: look again
      }
    }
    break;
  }
  if (log.fd.get() < 0) {
    err = errno;
    if (err == ENXIO || err == EISDIR) {
      // Put there since the look: a FIFO nobody reads, a socket, a directory.
      log.refused = true;
      if (posix->fstatat(parent.dir(), name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
          CheckRegularFile(st, "", &log.reason) == 0) {
        log.reason = "it is not a regular file";
      }
      log.error = err;
      return log;
    }
    return fail(err, err == ELOOP ? "it is a symbolic link" : std::strerror(err));
  }
  if (posix->fstat(log.fd.get(), &st) != 0) {
    err = errno;
    return fail(err, std::string("cannot examine what was opened: ") + std::strerror(err));
  }
  if (CheckRegularFile(st, "", &log.reason) != 0) {
    log.refused = true;
    return fail(EINVAL, log.reason);
  }
  if (!root_alone) {
    const std::string why = NotTheRunsFile(st, runs_as, writers);
    if (!why.empty()) {
      log.refused = true;
      return fail(EPERM, why);
    }
  }
  if (!append && ::ftruncate(log.fd.get(), 0) != 0) {
    err = errno;
    return fail(err, std::string("cannot empty it: ") + std::strerror(err));
  }
  const int status_flags = fcntl(log.fd.get(), F_GETFL);
  if (status_flags < 0 || fcntl(log.fd.get(), F_SETFL, status_flags & ~O_NONBLOCK) != 0) {
    err = errno;
    return fail(err, std::string("cannot make it blocking: ") + std::strerror(err));
  }
  return log;
}

int OpenChildOutputInMemory(const std::string& name) {
  const std::string shown = name + ".out";
  const int fd = ::memfd_create(shown.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) {
    CLOG(ERROR) << "Cannot make an output file in memory for " << ShowControlBytes(shown) << ": "
                << std::strerror(errno);
    return -1;
  }
  // Its size is the ceiling from the start (no page is taken before it is
  // written), and sealed: a write past it fails instead of growing it.
  if (::ftruncate(fd, static_cast<off_t>(kChildOutputInMemoryBytes)) != 0 ||
      ::fcntl(fd, F_ADD_SEALS, F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) != 0) {
    CLOG(ERROR) << "Cannot bound the output file in memory for " << ShowControlBytes(shown)
                << ": " << std::strerror(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

void LogChildOutputInMemory(int fd, const std::string& who, bool failed) {
  const off_t end = ::lseek(fd, 0, SEEK_CUR);
  if (end < 0) {
    CLOG(ERROR) << "Cannot read the output of " << who << ": " << std::strerror(errno);
    return;
  }
  const size_t taken = std::min(static_cast<size_t>(end), kChildOutputInMemoryBytes);
  std::string kept(std::min(taken, kMaxLoggedErrorBytes), '\0');
  size_t got = 0;
  while (got < kept.size()) {
    const ssize_t n = ::pread(fd, &kept[got], kept.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  kept.resize(got);
  LogChildLines(who, "standard output and error", kept, taken, failed);
  if (taken >= kChildOutputInMemoryBytes) {
    const std::string full = who + " filled its output file in memory (" +
                             std::to_string(kChildOutputInMemoryBytes) +
                             " bytes): what it wrote after that failed";
    if (failed) {
      CLOG(ERROR) << full;
    } else {
      CLOG(WARNING) << full;
    }
  }
}

void ReportChildStep(int fd, int step, int error) noexcept {
  const int record[2] = {step, error};
  const char* at = reinterpret_cast<const char*>(record);
  size_t left = sizeof(record);
  while (left > 0) {
    const ssize_t n = ::write(fd, at, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    at += n;
    left -= static_cast<size_t>(n);
  }
}

namespace {

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether pid has ended (not reaped: its status stays for its reaper).
bool ChildEndedUnreaped(pid_t pid) {
  siginfo_t info;
  std::memset(&info, 0, sizeof(info));
  int r;
  do {
    r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (r < 0 && errno == EINTR);
  return r == 0 && info.si_pid == pid;
}

}  // namespace

bool ChildHasExeced(pid_t pid) {
  static const struct stat own = [] {
    struct stat st;
    if (::stat("/proc/self/exe", &st) != 0) std::memset(&st, 0, sizeof(st));
    return st;
  }();
  if (own.st_ino == 0) return false;
  struct stat st;
  const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
  return ::stat(exe.c_str(), &st) == 0 && !SameFile(st, own);
}

bool ChildClosedReportPipe(pid_t pid, int child_fd, int pipe_fd) {
  if (child_fd < 0) return false;
  struct stat mine;
  if (::fstat(pipe_fd, &mine) != 0) return false;
  struct stat st;
  const std::string at = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(child_fd);
  if (::stat(at.c_str(), &st) == 0) return !SameFile(st, mine);
  // Gone from its table (ENOENT); anything else tells nothing.
  return errno == ENOENT;
}

ChildStartReport AwaitChildStart(int fd, pid_t pid, int deadline_millis, int child_fd) {
  constexpr int kLookMillis = 5;
  ChildStartReport report;
  int record[2] = {0, 0};
  size_t got = 0;
  char* at = reinterpret_cast<char*>(record);
  const Clock::time_point deadline =
      Clock::now() + std::chrono::milliseconds(deadline_millis < 0 ? 0 : deadline_millis);
  for (;;) {
    // Whatever the pipe holds now (without blocking), record by record.
    bool ended = false;
    for (;;) {
      struct pollfd p = {fd, POLLIN, 0};
      const int ready = ::poll(&p, 1, 0);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) break;
      const ssize_t n = ::read(fd, at + got, sizeof(record) - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) break;
      if (n <= 0) {
        ended = true;
        break;
      }
      got += static_cast<size_t>(n);
      if (got < sizeof(record)) continue;
      got = 0;
      if (record[0] == kStepAboutToExec) {
        report.about_to_exec = true;
        continue;
      }
      report.step = record[0];
      report.error = record[1];
      return report;
    }
    if (ended) {
      report.exec_seen = true;  // the exec closed the pipe (or the child died unreported)
      return report;
    }
    if (report.about_to_exec && pid > 0 &&
        (ChildHasExeced(pid) || ChildClosedReportPipe(pid, child_fd, fd) ||
         ChildEndedUnreaped(pid))) {
      // Exec'd (another executable, or its copy of the pipe gone: an exec
      // of this very program closes it too) or ended after its word: a
      // failed exec writes its record before it closes anything or exits,
      // so the pipe holds it now, or it ran.
      struct pollfd p = {fd, POLLIN, 0};
      if (::poll(&p, 1, 0) > 0) continue;
      report.exec_seen = true;
      return report;
    }
    int wait_ms = -1;
    if (deadline_millis >= 0) {
      const int64_t left = MillisUntil(deadline, Clock::now());
      if (left == 0) {
        report.timed_out = true;
        return report;
      }
      wait_ms = static_cast<int>(std::min<int64_t>(left, INT32_MAX));
    }
    if (report.about_to_exec && pid > 0 && (wait_ms < 0 || wait_ms > kLookMillis)) {
      wait_ms = kLookMillis;
    }
    struct pollfd p = {fd, POLLIN, 0};
    ::poll(&p, 1, wait_ms);
  }
}

int OpenPidFd(pid_t pid) {
#ifdef SYS_pidfd_open
  const long fd = syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
  }
#endif
  (void)pid;
  return -1;
}

namespace {

// Everything a forked child needs, built before the fork so that the child
// only makes async-signal-safe calls.
struct Launch {
  std::vector<char*> argv;
  std::vector<char*> snapshot;
  char* const* envp = nullptr;
  int child_in = -1;
  int child_out = -1;
  int child_err = -1;
  int report_fd = -1;
  int keep[10];
  size_t keep_count = 0;
};

// The child's side: never returns. Its first step is the one child
// set-up, which closes everything it inherited but the descriptors it is
// given (the report pipe, its streams' sources, the caller's kept ones);
// only then does it do anything that may wait. Reports the errno of a
// failed step on report_fd and exits with spec.exec_failure_exit.
[[noreturn]] void ChildMain(const ChildSpec& spec, const Launch& l, bool new_session) {
  {
    int keep[sizeof(l.keep) / sizeof(l.keep[0]) + 3];
    size_t n = 0;
    for (size_t i = 0; i < l.keep_count; ++i) keep[n++] = l.keep[i];
    for (int fd : {l.child_in, l.child_out, l.child_err}) {
      if (fd >= 0) keep[n++] = fd;
    }
    PrepareChildForExec(keep, n);
  }
  int err = 0;
  if (new_session) {
    if (setsid() < 0) err = errno;
  } else if (spec.own_group) {
    setpgid(0, 0);
  }
  if (err == 0 && l.child_in >= 0 && !MoveTo(l.child_in, STDIN_FILENO)) err = errno;
  if (err == 0 && l.child_out >= 0 && !MoveTo(l.child_out, STDOUT_FILENO)) err = errno;
  if (err == 0 && l.child_err >= 0 && !MoveTo(l.child_err, STDERR_FILENO)) err = errno;
  if (err == 0) {
    // The streams' sources are gone once they are 0, 1 and 2.
    CloseDescriptorsFrom3(l.keep, l.keep_count);
    for (size_t i = 1; i < l.keep_count; ++i) fcntl(l.keep[i], F_SETFD, 0);
    if (spec.identity != nullptr) err = SwitchToIdentity(*spec.identity);
  }
  // A child of another user's (or in a session of its own) keeps nothing
  // of this process's, not even its working directory.
  const char* workdir = !spec.workdir.empty() ? spec.workdir.c_str() : new_session ? "/" : nullptr;
  if (err == 0 && workdir != nullptr && chdir(workdir) != 0) err = errno;
  if (err == 0) {
    ReportChildStep(l.report_fd, kStepAboutToExec, 0);
    execve(spec.path.c_str(), l.argv.data(), l.envp);
    err = errno;
  }
  ReportChildStep(l.report_fd, 1, err);
  _exit(spec.exec_failure_exit);
}

// A child run as another user, or one that becomes another user by
// itself, gets a session of its own.
bool NewSession(const ChildSpec& spec) { return spec.new_session || spec.identity != nullptr; }

// Logs what the child of spec wrote on its standard error, when the
// thread's gate lets it.
void LogErrors(const ChildSpec& spec, pid_t pid, const std::string& errors, size_t taken,
               bool failed) {
  if (taken == 0) return;
  const std::string as =
      spec.identity != nullptr ? ", as " + spec.identity->name : std::string();
  const std::string who =
      ShowControlBytes(spec.path) + " (pid " + std::to_string(pid) + as + ")";
  if (g_error_gate != nullptr) {
    // The lines' text, and each line's prefix naming the child.
    const size_t kept = std::min(errors.size(), kMaxLoggedErrorBytes);
    const size_t lines = std::min<size_t>(
        std::count(errors.begin(), errors.begin() + static_cast<std::ptrdiff_t>(kept), '\n') + 1,
        kMaxLoggedErrorLines + 1);
    if (!(*g_error_gate)(kept + lines * (who.size() + 32))) return;
  }
  LogChildErrors(who, errors, taken, failed);
}

// Whether a run counts as failed for the log of its standard error.
bool RunFailed(const ChildRun& run) {
  return run.start_error != 0 || !run.io.reaped || run.io.timed_out || run.io.output_overflow ||
         run.io.wait_status != 0;
}

void PrepareLaunch(const ChildSpec& spec, Launch* l) {
  for (const std::string& a : spec.argv) l->argv.push_back(const_cast<char*>(a.c_str()));
  l->argv.push_back(nullptr);
  if (spec.env == nullptr) l->snapshot = SnapshotEnvironment();
  l->envp = spec.env != nullptr ? spec.env->data() : l->snapshot.data();
}

// The errno the child (reaped, or exec'd: the pipe has ended) reported on
// fd, or 0.
int ReadStartError(int fd) {
  const ChildStartReport report = AwaitChildStart(fd, -1, 0);
  return report.step != 0 ? report.error : 0;
}

}  // namespace

ChildRun RunChild(const ChildSpec& spec, const std::string& input, std::string* output,
                  uint64_t timeout_millis) {
  ChildRun run;
  if (spec.path.empty() || spec.argv.empty()) {
    run.start_error = EINVAL;
    return run;
  }
  Launch l;
  PrepareLaunch(spec, &l);
  const bool new_session = NewSession(spec);
  const bool pipe_input = spec.stdin_fd < 0 && spec.pipe_input;
  const bool capture = spec.stdout_fd < 0 && spec.capture_output;
  // The child's standard error, unless the caller gives one: into the
  // output pipe, or a pipe of its own that is logged; never this process's.
  const bool error_into_output = spec.stderr_fd < 0 && capture && spec.error_to_output;
  const bool pipe_errors = spec.stderr_fd < 0 && !error_into_output;

  int in_pipe[2] = {-1, -1};
  int out_pipe[2] = {-1, -1};
  int error_pipe[2] = {-1, -1};
  int report_pipe[2] = {-1, -1};
  int null_in = -1;
  int null_out = -1;
  auto close_all = [&] {
    for (int* fd : {&in_pipe[0], &in_pipe[1], &out_pipe[0], &out_pipe[1], &error_pipe[0],
                    &error_pipe[1], &report_pipe[0], &report_pipe[1], &null_in, &null_out}) {
      CloseFd(fd);
    }
  };
  bool ok = pipe2(report_pipe, O_CLOEXEC) == 0;
  if (ok && pipe_input) ok = pipe2(in_pipe, O_CLOEXEC) == 0;
  if (ok && spec.stdin_fd < 0 && !pipe_input) {
    null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ok = null_in >= 0;
  }
  if (ok && capture) ok = pipe2(out_pipe, O_CLOEXEC) == 0;
  if (ok && new_session && spec.stdout_fd < 0 && !capture) {
    null_out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ok = null_out >= 0;
  }
  if (ok && pipe_errors) ok = pipe2(error_pipe, O_CLOEXEC) == 0;
  if (!ok) {
    run.start_error = errno != 0 ? errno : EIO;
    close_all();
    return run;
  }
  l.child_in = spec.stdin_fd >= 0 ? spec.stdin_fd : pipe_input ? in_pipe[0] : null_in;
  l.child_out = spec.stdout_fd >= 0 ? spec.stdout_fd : capture ? out_pipe[1] : null_out;
  l.child_err = spec.stderr_fd >= 0    ? spec.stderr_fd
                : error_into_output ? out_pipe[1]
                                    : error_pipe[1];
  l.report_fd = report_pipe[1];
  l.keep[0] = l.report_fd;
  l.keep_count = 1;

  const pid_t pid = fork();
  if (pid == 0) ChildMain(spec, l, new_session);
  if (pid < 0) {
    run.start_error = errno != 0 ? errno : EAGAIN;
    close_all();
    return run;
  }
  run.pid = pid;
  // Also from this side, so that a kill at the deadline never misses the
  // group because the child has not run yet. (A child that starts a
  // session must not be a group leader first: setsid would fail.)
  if (spec.own_group && !new_session) setpgid(pid, pid);
  CloseFd(&in_pipe[0]);
  CloseFd(&out_pipe[1]);
  CloseFd(&error_pipe[1]);
  CloseFd(&report_pipe[1]);
  CloseFd(&null_in);
  CloseFd(&null_out);
  ChildWait wait;
  wait.own_group = spec.own_group;
  wait.new_session = new_session;
  wait.in_fd = in_pipe[1];
  wait.input = &input;
  wait.out_fd = out_pipe[0];
  wait.output = output;
  wait.output_sink = spec.output_sink ? &spec.output_sink : nullptr;
  wait.output_kept = spec.output_kept;
  wait.err_fd = error_pipe[0];
  wait.errors = &run.errors;
  wait.errors_kept = kMaxLoggedErrorBytes;
  wait.timeout_millis = timeout_millis;
  wait.kill_grace_millis = spec.kill_grace_millis;
  wait.max_output = spec.max_output;
  run.io = WaitWithIo(pid, wait);
  in_pipe[1] = -1;
  out_pipe[0] = -1;
  error_pipe[0] = -1;
  SetNonBlocking(report_pipe[0]);  // the child has been reaped: nothing more can come
  const int exec_errno = ReadStartError(report_pipe[0]);
  if (exec_errno != 0) run.start_error = exec_errno;
  CloseFd(&report_pipe[0]);
  LogErrors(spec, pid, run.errors, run.io.error_bytes, RunFailed(run));
  return run;
}

ChildStart StartChild(const ChildSpec& spec, const int* keep, size_t keep_count) {
  ChildStart start;
  if (spec.path.empty() || spec.argv.empty() || keep_count > 8) {
    start.start_error = EINVAL;
    return start;
  }
  Launch l;
  PrepareLaunch(spec, &l);
  const bool new_session = NewSession(spec);
  int report_pipe[2] = {-1, -1};
  int null_fd = -1;
  int null_err = -1;
  bool ok = pipe2(report_pipe, O_CLOEXEC) == 0;
  if (ok && (spec.stdin_fd < 0 || spec.stdout_fd < 0)) {
    null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    ok = null_fd >= 0;
  }
  if (ok && spec.stderr_fd < 0) {
    null_err = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ok = null_err >= 0;
  }
  if (!ok) {
    start.start_error = errno != 0 ? errno : EIO;
    CloseFd(&report_pipe[0]);
    CloseFd(&report_pipe[1]);
    CloseFd(&null_fd);
    CloseFd(&null_err);
    return start;
  }
  l.child_in = spec.stdin_fd >= 0 ? spec.stdin_fd : null_fd;
  l.child_out = spec.stdout_fd >= 0 ? spec.stdout_fd : null_fd;
  l.child_err = spec.stderr_fd >= 0 ? spec.stderr_fd : null_err;
  l.report_fd = report_pipe[1];
  l.keep[0] = l.report_fd;
  l.keep_count = 1;
  for (size_t i = 0; i < keep_count; ++i) l.keep[l.keep_count++] = keep[i];

  const pid_t pid = fork();
  if (pid == 0) ChildMain(spec, l, new_session);
  const int fork_errno = errno;
  CloseFd(&report_pipe[1]);
  CloseFd(&null_fd);
  CloseFd(&null_err);
  if (pid < 0) {
    start.start_error = fork_errno != 0 ? fork_errno : EAGAIN;
    CloseFd(&report_pipe[0]);
    return start;
  }
  if (spec.own_group && !new_session) setpgid(pid, pid);
  // The pipe closes at exec (close-on-exec) or carries the failed step's
  // errno; a copy of it held elsewhere is seen through by the exe.
  const ChildStartReport report = AwaitChildStart(report_pipe[0], pid, -1, l.report_fd);
  const int exec_errno = report.step != 0 ? report.error : 0;
  CloseFd(&report_pipe[0]);
  if (exec_errno != 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    start.start_error = exec_errno;
    return start;
  }
  start.pid = pid;
  return start;
}

}  // namespace utils
