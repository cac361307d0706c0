#include "utils/child_io.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "execd/execd_lib.h"
#include "utils/child_setup.h"
#include "utils/process_environment.h"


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

// A descriptor that becomes readable when pid ends, or -1 where the kernel
// has no pidfd_open (the loop then looks every few milliseconds).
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

void Signal(pid_t pid, bool own_group, int sig) {
  if (own_group) ::kill(-pid, sig);
  ::kill(pid, sig);
}

}  // namespace

ChildIoResult WaitWithIo(pid_t pid, bool own_group, int in_fd, const std::string& input,
                         int out_fd, std::string* output, uint64_t timeout_millis,
                         uint64_t kill_grace_millis, size_t max_output) {
  if (kill_grace_millis == 0) kill_grace_millis = kKillGraceMillis;
  size_t collected = 0;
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

  if (in_fd >= 0) {
    if (input.empty()) {
      CloseFd(&in_fd);
    } else {
      SetNonBlocking(in_fd);
    }
  }
  if (out_fd >= 0) SetNonBlocking(out_fd);

  char buffer[65536];
  for (;;) {
    if (!reaped) {
      int status = 0;
      const pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) {
        reaped = true;
        result.reaped = true;
        result.wait_status = status;
        reaped_at = Clock::now();
        CloseFd(&pid_fd);
        // Whatever the child left behind after a time-out goes with it.
        if (result.timed_out && own_group) ::kill(-pid, SIGKILL);
      } else if (r < 0 && errno != EINTR) {
        break;  // not ours to reap (or already reaped): result.reaped stays false
      }
    }
    if (reaped) {
      CloseFd(&in_fd);
      if (out_fd < 0) break;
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
          Signal(pid, own_group, SIGTERM);
        } else {
          bound(MillisUntil(deadline, now));
        }
      }
      if (result.timed_out && !kill_sent) {
        const Clock::time_point kill_at = term_sent_at + std::chrono::milliseconds(kill_grace_millis);
        if (now >= kill_at) {
          kill_sent = true;
          Signal(pid, own_group, SIGKILL);
        } else {
          bound(MillisUntil(kill_at, now));
        }
      }
      if (pid_fd < 0) bound(10);
    }

    struct pollfd fds[3];
    int n = 0;
    int in_index = -1;
    int out_index = -1;
    if (in_fd >= 0) {
      fds[n] = {in_fd, POLLOUT, 0};
      in_index = n++;
    }
    if (out_fd >= 0) {
      fds[n] = {out_fd, POLLIN, 0};
      out_index = n++;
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
    if (out_index >= 0 && fds[out_index].revents != 0) {
      for (;;) {
        const ssize_t got = ::read(out_fd, buffer, sizeof(buffer));
        if (got > 0) {
          collected += static_cast<size_t>(got);
          if (max_output > 0 && collected > max_output) {
            // Whatever it says next is not wanted: the child goes now.
            result.output_overflow = true;
            if (!reaped) {
              Signal(pid, own_group, SIGKILL);
            } else if (own_group) {
              ::kill(-pid, SIGKILL);  // the pid itself may be another process's by now
            }
            CloseFd(&out_fd);
            break;
          }
          if (output != nullptr) output->append(buffer, static_cast<size_t>(got));
          continue;
        }
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && errno == EAGAIN) break;
        CloseFd(&out_fd);  // end of output, or a read error
        break;
      }
    }
  }
  CloseFd(&in_fd);
  CloseFd(&out_fd);
  CloseFd(&pid_fd);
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

int ExitCodeOf(int wait_status) {
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return WEXITSTATUS(wait_status);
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

// The child's side: never returns. Reports the errno of a failed step on
// report_fd and exits with spec.exec_failure_exit.
[[noreturn]] void ChildMain(const ChildSpec& spec, const Launch& l) {
  if (spec.own_group) setpgid(0, 0);
  int err = 0;
  if (l.child_in >= 0 && !MoveTo(l.child_in, STDIN_FILENO)) err = errno;
  if (err == 0 && l.child_out >= 0 && !MoveTo(l.child_out, STDOUT_FILENO)) err = errno;
  if (err == 0 && l.child_err >= 0 && !MoveTo(l.child_err, STDERR_FILENO)) err = errno;
  if (err == 0) {
    PrepareChildForExec(l.keep, l.keep_count);
    for (size_t i = 1; i < l.keep_count; ++i) fcntl(l.keep[i], F_SETFD, 0);
    if (spec.identity != nullptr) err = SwitchToIdentity(*spec.identity);
  }
  if (err == 0 && !spec.workdir.empty() && chdir(spec.workdir.c_str()) != 0) err = errno;
  if (err == 0) {
    execve(spec.path.c_str(), l.argv.data(), l.envp);
    err = errno;
  }
  ssize_t w;
  do {
    w = write(l.report_fd, &err, sizeof(err));
  } while (w < 0 && errno == EINTR);
  _exit(spec.exec_failure_exit);
}

void PrepareLaunch(const ChildSpec& spec, Launch* l) {
  for (const std::string& a : spec.argv) l->argv.push_back(const_cast<char*>(a.c_str()));
  l->argv.push_back(nullptr);
  if (spec.env == nullptr) l->snapshot = SnapshotEnvironment();
  l->envp = spec.env != nullptr ? spec.env->data() : l->snapshot.data();
}

// The errno the child reported on fd, or 0 (it exec'd). Blocking read.
int ReadStartError(int fd) {
  int exec_errno = 0;
  ssize_t got;
  do {
    got = read(fd, &exec_errno, sizeof(exec_errno));
  } while (got < 0 && errno == EINTR);
  return got == static_cast<ssize_t>(sizeof(exec_errno)) ? exec_errno : 0;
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
  const bool pipe_input = spec.stdin_fd < 0 && spec.pipe_input;
  const bool capture = spec.stdout_fd < 0 && spec.capture_output;

  int in_pipe[2] = {-1, -1};
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  int null_fd = -1;
  auto close_all = [&] {
    for (int* fd : {&in_pipe[0], &in_pipe[1], &out_pipe[0], &out_pipe[1], &err_pipe[0],
                    &err_pipe[1], &null_fd}) {
      CloseFd(fd);
    }
  };
  bool ok = pipe2(err_pipe, O_CLOEXEC) == 0;
  if (ok && pipe_input) ok = pipe2(in_pipe, O_CLOEXEC) == 0;
  if (ok && spec.stdin_fd < 0 && !pipe_input) {
    null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ok = null_fd >= 0;
  }
  if (ok && capture) ok = pipe2(out_pipe, O_CLOEXEC) == 0;
  if (!ok) {
    run.start_error = errno != 0 ? errno : EIO;
    close_all();
    return run;
  }
  l.child_in = spec.stdin_fd >= 0 ? spec.stdin_fd : pipe_input ? in_pipe[0] : null_fd;
  l.child_out = spec.stdout_fd >= 0 ? spec.stdout_fd : out_pipe[1];
  l.child_err = spec.stderr_fd;
  l.report_fd = err_pipe[1];
  l.keep[0] = l.report_fd;
  l.keep_count = 1;

  const pid_t pid = fork();
  if (pid == 0) ChildMain(spec, l);
  if (pid < 0) {
    run.start_error = errno != 0 ? errno : EAGAIN;
    close_all();
    return run;
  }
  // Also from this side, so that a kill at the deadline never misses the
  // group because the child has not run yet.
  if (spec.own_group) setpgid(pid, pid);
  CloseFd(&in_pipe[0]);
  CloseFd(&out_pipe[1]);
  CloseFd(&err_pipe[1]);
  CloseFd(&null_fd);
  run.io = WaitWithIo(pid, spec.own_group, in_pipe[1], input, out_pipe[0], output, timeout_millis,
                      spec.kill_grace_millis, spec.max_output);
  in_pipe[1] = -1;
  out_pipe[0] = -1;
  SetNonBlocking(err_pipe[0]);  // the child has been reaped: nothing more can come
  const int exec_errno = ReadStartError(err_pipe[0]);
  if (exec_errno != 0) run.start_error = exec_errno;
  CloseFd(&err_pipe[0]);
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
  int err_pipe[2] = {-1, -1};
  int null_fd = -1;
  bool ok = pipe2(err_pipe, O_CLOEXEC) == 0;
  if (ok && (spec.stdin_fd < 0 || spec.stdout_fd < 0)) {
    null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    ok = null_fd >= 0;
  }
  if (!ok) {
    start.start_error = errno != 0 ? errno : EIO;
    CloseFd(&err_pipe[0]);
    CloseFd(&err_pipe[1]);
    CloseFd(&null_fd);
    return start;
  }
  l.child_in = spec.stdin_fd >= 0 ? spec.stdin_fd : null_fd;
  l.child_out = spec.stdout_fd >= 0 ? spec.stdout_fd : null_fd;
  l.child_err = spec.stderr_fd;
  l.report_fd = err_pipe[1];
  l.keep[0] = l.report_fd;
  l.keep_count = 1;
  for (size_t i = 0; i < keep_count; ++i) l.keep[l.keep_count++] = keep[i];

  const pid_t pid = fork();
  if (pid == 0) ChildMain(spec, l);
  const int fork_errno = errno;
  CloseFd(&err_pipe[1]);
  CloseFd(&null_fd);
  if (pid < 0) {
    start.start_error = fork_errno != 0 ? fork_errno : EAGAIN;
    CloseFd(&err_pipe[0]);
    return start;
  }
  if (spec.own_group) setpgid(pid, pid);
  // The pipe closes at exec (close-on-exec) or carries the failed step's errno.
  const int exec_errno = ReadStartError(err_pipe[0]);
  CloseFd(&err_pipe[0]);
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
