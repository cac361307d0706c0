#include "utils/exec_command.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "execd/client_lib.h"
#include "platform/common.h"
#include "platform/os.h"
#include "utils/child_io.h"
#include "utils/child_setup.h"
#include "utils/unique_fd.h"
#include "utils/process_environment.h"
#include "utils/filesystem.h"
#include "utils/log.h"
#include "utils/stringutils.h"

DEFINE_string(dev_mode_file, "/var/lib/velmor/developer_mode",
              "Path to file indicating developer mode. A content of '1' indicates developer mode.");
DEFINE_bool(redirect_with_dash, false,
            "Boolean indicating if '-' should be used when changing to a different user in "
            "ExecWithRedirect.");

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

namespace utils {
namespace misc {

const char kRedactedCommand[] = "<redacted>";

using exec_internal::Shown;

namespace exec_internal {

size_t FormatInt(long long value, char* buf) {
  char tmp[24];
  size_t n = 0;
  unsigned long long v = value < 0 ? 0ULL - static_cast<unsigned long long>(value)
                                   : static_cast<unsigned long long>(value);
  do {
    tmp[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  size_t len = 0;
  if (value < 0) buf[len++] = '-';
  while (n > 0) buf[len++] = tmp[--n];
  buf[len] = '\0';
  return len;
}

void WriteAll(int fd, const char* text, size_t length) {
  while (length > 0) {
    ssize_t n = ::write(fd, text, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text += n;
    length -= static_cast<size_t>(n);
  }
}

void ReportChildFailure(int fd, int step, int error) { utils::ReportChildStep(fd, step, error); }

ChildFailure ReadChildFailure(int fd, int deadline_millis) {
  return ReadChildFailure(fd, -1, deadline_millis);
}

ChildFailure ReadChildFailure(int fd, pid_t pid, int deadline_millis, int child_fd) {
  const utils::ChildStartReport report =
      utils::AwaitChildStart(fd, pid, deadline_millis, child_fd);
  ChildFailure failure;
  if (report.timed_out) {
    failure.step = kStepDeadline;
    failure.error = ETIMEDOUT;
  } else if (report.step != 0) {
    failure.step = report.step;
    failure.error = report.error;
  }
  failure.about_to_exec = report.about_to_exec;
  return failure;
}

int AllDescriptorsFrom3(bool close_them) {
  unsigned flags = close_them ? 0 : CLOSE_RANGE_CLOEXEC;
  if (close_range(3, ~0U, flags) == 0) return 0;
  struct rlimit rl;
  long max_fd = 65536;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY &&
      rl.rlim_cur < static_cast<rlim_t>(max_fd)) {
    max_fd = static_cast<long>(rl.rlim_cur);
  }
  for (long fd = 3; fd < max_fd; ++fd) {
    if (close_them) {
      ::close(static_cast<int>(fd));
    } else {
      int f = fcntl(static_cast<int>(fd), F_GETFD);
      if (f >= 0) fcntl(static_cast<int>(fd), F_SETFD, f | FD_CLOEXEC);
    }
  }
  return 0;
}

}  // namespace exec_internal

namespace {

constexpr size_t kReadPiece = 1034;
constexpr char kShellPath[] = "/bin/sh";

std::string ErrnoText() { return strerror(errno); }

// True when user exists; *uid gets its uid.
bool LookUpUser(const std::string& user, uid_t* uid) {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 1024);
  struct passwd pwd;
  struct passwd* result = nullptr;
  for (;;) {
    int rc = getpwnam_r(user.c_str(), &pwd, buf.data(), buf.size(), &result);
    if (rc == EINTR) continue;
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || result == nullptr) return false;
    *uid = result->pw_uid;
    return true;
  }
}

void ReadStream(FILE* stream, std::string* output) {
  char buf[kReadPiece];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), stream)) > 0) output->append(buf, n);
}

bool TimedOut(int code) { return code == 124 || code == 137; }

}  // namespace

bool IsDevMode() {
  const int fd = ::open(FLAGS_dev_mode_file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char c = 0;
  ssize_t n;
  do {
    n = ::read(fd, &c, 1);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  return n == 1 && c == '1';
}

std::string TimeoutWrappedCommand(const std::string& command, uint64_t timeout_seconds,
                                  const std::string& kill_option) {
  return os_timeout_command() + kill_option + std::to_string(timeout_seconds) + " " +
         OS_SHELL_BINARY + " -c " + platform::ShellQuote(command);
}

int ShellExitCode(int wait_status) {
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return (wait_status >> 8) & 0xff;
}

pid_t WaitForChild(pid_t pid, int* status) {
  for (;;) {
    const pid_t r = ReapChild(pid, status, 0);
    if (r < 0) return -1;
    if (WIFSTOPPED(*status)) continue;
    return r;
  }
}

std::string FailedToExecuteMessage(const std::string& command, int error) {
  return "Failed to execute " + command + ". Error: " + std::to_string(error);
}

int SetCloseOnExec() { return SetCloseOnExec(::filesystem::DefaultPosix()); }

int SetCloseOnExec(const std::shared_ptr<::filesystem::PosixInterface>& posix) {
  std::vector<std::string> names;
  std::string dir = "/proc/" + std::to_string(getpid()) + "/fd";
  if (utils::filesystem::GetDirFiles(dir, &names, posix) != 0 || names.empty()) {
    // Without a listing every descriptor is marked at once.
    return exec_internal::AllDescriptorsFrom3(false);
  }
  int result = 0;
  for (const std::string& name : names) {
    char* end = nullptr;
    long fd = strtol(name.c_str(), &end, 10);
    if (end == name.c_str() || *end != '\0' || fd < 3 || fd > INT32_MAX) continue;
    int flags = fcntl(static_cast<int>(fd), F_GETFD);
    if (flags >= 0 && fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC) == 0) continue;
    int err = errno;
    if (err == EBADF || err == OS_ERROR_EBADFD) continue;
    CLOG(WARNING) << "Failed to set close-on-exec on fd: " << fd << ", errno: " << err;
    result = -1;
  }
  return result;
}

namespace {

// Runs command through "/bin/sh" "-c" in this process's own child, with
// standard input from /dev/null; with output, standard output is appended
// to it. With a time-out the child leads its own process group, which is
// killed at the deadline (124, like the time-out tool's own result). The
// exit code as ShellExitCode gives it, or -1 when it could not be run.
// "/bin/sh" "-c" command in a child of our own. A user_switch command (one
// that switches to another user itself) runs in a session of its own, its
// output always captured (read and dropped when output is null) and at most
// output_kept (at most kMaxRedirectOutputBytes) of it kept, with a WARNING
// for the rest.
int RunShellLocally(const std::string& command, std::string* output, uint64_t timeout_seconds,
                    const std::string& shown, bool user_switch = false,
                    size_t output_kept = kMaxRedirectOutputBytes) {
  utils::ChildSpec spec;
  spec.path = kShellPath;
  spec.argv = {"sh", "-c", command};
  if (user_switch) {
    spec.capture_output = true;
    spec.new_session = true;
    spec.output_kept = std::max<size_t>(1, std::min(output_kept, kMaxRedirectOutputBytes));
  } else {
    spec.capture_output = output != nullptr;
    spec.own_group = timeout_seconds != 0;
  }
  spec.exec_failure_exit = 127;
  const utils::ChildRun run = utils::RunChild(spec, "", output, timeout_seconds * 1000);
  if (run.start_error != 0) {
    CLOG(ERROR) << "Command failed to start: " << shown << ": " << strerror(run.start_error);
    return -1;
  }
  if (!run.io.reaped) {
    CLOG(ERROR) << "Failed to wait for command: " << shown << ": " << ErrnoText();
    return -1;
  }
  if (spec.output_kept > 0 && run.io.output_bytes > spec.output_kept) {
    CLOG(WARNING) << (run.io.output_bytes - spec.output_kept) << " bytes of the output of "
                  << shown << " not kept (more than " << spec.output_kept << " bytes)";
  }
  if (run.io.timed_out) return 124;
  return ShellExitCode(run.io.wait_status);
}

// The daemon first with daemon_command (the command under the time-out
// tool when there is a time-out); the local runner on command otherwise.
int CaptureShell(const std::string& command, const std::string& daemon_command,
                 uint64_t timeout_seconds, std::string* output, bool secret) {
  const std::string& shown = Shown(daemon_command, secret);
  CVLOG(1) << "Executing: " << shown;
  execd::execd_process_ctx ctx;
  if (ctx.daemon_available()) {
    FILE* stream = ctx.execd_popen(daemon_command.c_str(), "r");
    if (stream != nullptr) {
      ReadStream(stream, output);
      const int status = ctx.execd_close(execd::CLOSE_WAIT) == 0 ? ctx.get_exitstatus() : -1;
      if (status == -1) {
        CLOG(ERROR) << "pclose() call failed for command: " << shown << ": " << ErrnoText();
        return -1;
      }
      const int code = ShellExitCode(status);
      if (code != 0) {
        CVLOG(3) << "Command exits with non-zero exit code (" << code << "): " << shown;
      }
      return code;
    }
    if (IsDevMode()) {
      CVLOG(3) << "Execd errored and cannot use fallback.";
      return -1;
    }
  }
  CVLOG(3) << "Execd not available/errored. Running the command in a child of our own.";
  const int code = RunShellLocally(command, output, timeout_seconds, shown);
  if (code > 0) CVLOG(3) << "Command exits with non-zero exit code (" << code << "): " << shown;
  return code;
}

}  // namespace

int ExecWithOutput(const std::string& command, std::string* output, bool secret) {
  return CaptureShell(command, command, 0, output, secret);
}

int ExecWithOutputAndTimeout(const std::string& command, uint64_t timeout_seconds,
                             std::string* output, bool secret) {
  const std::string run = timeout_seconds != 0 ? TimeoutWrappedCommand(command, timeout_seconds)
                                               : command;
  const int result = CaptureShell(command, run, timeout_seconds, output, secret);
  if (timeout_seconds != 0 && TimedOut(result)) {
    CLOG(ERROR) << "Command timed out: " << Shown(run, secret);
  }
  return result;
}

int SafeExecWithOutputAndTimeout(const std::string& command, uint64_t timeout_seconds,
                                 std::string* output, bool secret) {
  int rc = SetCloseOnExec();
  if (rc != 0) {
    CLOG(ERROR) << "SetCloseOnExec failed: " << rc;
    return rc;
  }
  return ExecWithOutputAndTimeout(command, timeout_seconds, output, secret);
}

int ExecUserSwitchWithOutputAndTimeout(const std::string& command, uint64_t timeout_seconds,
                                       std::string* output, bool secret, size_t output_kept) {
  const std::string& shown = Shown(command, secret);
  CVLOG(1) << "Executing: " << shown;
  const int code = RunShellLocally(command, output, timeout_seconds, shown, /*user_switch=*/true,
                                   output_kept);
  if (timeout_seconds != 0 && TimedOut(code)) CLOG(ERROR) << "Command timed out: " << shown;
  if (code > 0) CVLOG(3) << "Command exits with non-zero exit code (" << code << "): " << shown;
  return code;
}

int SafeExec(const std::string& command, bool secret) { return SafeExecCommon(command, 0, secret); }

int SafeExecWithTimeout(const std::string& command, uint32_t timeout_seconds, bool secret) {
  return SafeExecCommon(command, timeout_seconds, secret);
}

int SafeExecCommon(const std::string& command, uint32_t timeout_seconds, bool secret) {
  std::string run = timeout_seconds != 0 ? TimeoutWrappedCommand(command, timeout_seconds)
                                         : command;
  const std::string& shown = Shown(run, secret);
  CLOG(INFO) << "Executing: " << shown;
  int code = -1;
  bool done = false;
  {
    execd::execd_process_ctx ctx;
    if (ctx.daemon_available()) {
      int status = ctx.execd_system(run.c_str());
      if (status != -1) {
        code = ShellExitCode(status);
        done = true;
      } else if (IsDevMode()) {
        CLOG(ERROR) << "Execd errored and cannot use fallback.";
        return -1;
      }
    }
  }
  if (!done) {
    CLOG(ERROR) << "Execd not available/errored. Running the command in a child of our own.";
    code = RunShellLocally(command, nullptr, timeout_seconds, shown);
    if (code == -1) return -1;
  }
  if (timeout_seconds != 0 && TimedOut(code)) CLOG(ERROR) << "Command timed out: " << shown;
  return code;
}

namespace {

using RelayClock = std::chrono::steady_clock;

// su's arguments for running command as user through ExecWithRedirect.
std::vector<std::string> SuArguments(const std::string& user, const std::string& command) {
  std::vector<std::string> args = {OS_SU};
  if (FLAGS_redirect_with_dash) args.push_back("-");
  args.insert(args.end(), {user, "-c", command});
  return args;
}

// The carrier of one child's output into its caller's log: done once the
// last of it is written.
struct Relay {
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  bool own_session = true;  // the child leads a session (and group) of its own
};

std::mutex g_relays_mutex;
// The running relays by child pid; never destroyed, so that a relay still
// running at exit finds it.
std::map<pid_t, std::shared_ptr<Relay>>& Relays() {
  static auto* relays = new std::map<pid_t, std::shared_ptr<Relay>>();
  return *relays;
}

std::shared_ptr<Relay> FindRelay(pid_t pid) {
  std::lock_guard<std::mutex> lock(g_relays_mutex);
  auto it = Relays().find(pid);
  return it != Relays().end() ? it->second : nullptr;
}

void ForgetRelay(pid_t pid, const std::shared_ptr<Relay>& relay) {
  std::lock_guard<std::mutex> lock(g_relays_mutex);
  auto it = Relays().find(pid);
  if (it != Relays().end() && it->second == relay) Relays().erase(it);
}

// Whether pid has ended (or is no longer ours to look at), without reaping.
bool ChildEnded(pid_t pid) {
  siginfo_t info;
  memset(&info, 0, sizeof(info));
  if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return errno != EINTR;
  }
  return info.si_pid == pid;
}

struct RelayJob {
  pid_t pid = -1;
  int pid_fd = -1;
  int pipe_fd = -1;
  int log_fd = -1;
  std::string log_file;
  std::string who;  // "pid P (<command> as user U)"
  std::string preamble;  // root's lines that open the block, written first
  std::shared_ptr<Relay> relay;
};

// Reads pipe_fd until its end, or until kDrainMillis after the child pid
// (pid_fd its pidfd, or -1) ended, handing each read to take; true when the
// child was seen to end. The caller closes the pipe.
bool PumpChildPipe(int pipe_fd, int pid_fd, pid_t pid,
                   const std::function<void(const char*, size_t)>& take) {
  const int flags = fcntl(pipe_fd, F_GETFL);
  if (flags >= 0) fcntl(pipe_fd, F_SETFL, flags | O_NONBLOCK);
  std::vector<char> buffer(65536);
  bool ended = false;
  RelayClock::time_point ended_at;
  for (;;) {
    struct pollfd fds[2] = {{pipe_fd, POLLIN, 0}, {pid_fd, POLLIN, 0}};
    const nfds_t count = !ended && pid_fd >= 0 ? 2 : 1;
    int wait_ms = -1;
    if (ended) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          ended_at + std::chrono::milliseconds(utils::kDrainMillis) - RelayClock::now());
      if (left.count() <= 0) break;
      wait_ms = static_cast<int>(left.count()) + 1;
    } else if (pid_fd < 0) {
      wait_ms = 10;
    }
    if (::poll(fds, count, wait_ms) < 0 && errno != EINTR) ::usleep(10000);
    bool at_end = false;
    // A bounded number of reads per round, so that the drain's deadline is
    // looked at even while something keeps writing.
    for (int round = 0; round < 64; ++round) {
      const ssize_t got = ::read(pipe_fd, buffer.data(), buffer.size());
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && errno == EAGAIN) break;
      if (got <= 0) {
        at_end = true;
        break;
      }
      take(buffer.data(), static_cast<size_t>(got));
    }
    if (at_end) break;
    if (!ended) {
      ended = count == 2 ? fds[1].revents != 0 : ChildEnded(pid);
      if (ended) ended_at = RelayClock::now();
    }
  }
  return ended;
}

// Appends text to the log; the first failure is logged, later ones not.
void AppendToLog(const RelayJob& job, const char* data, size_t size, bool* failed) {
  while (size > 0 && !*failed) {
    const ssize_t n = ::write(job.log_fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *failed = true;
      CLOG(WARNING) << "Failed to append the output of " << job.who << " to " << job.log_file
                    << ": " << strerror(n < 0 ? errno : EIO);
      return;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
}

// Reads the child's pipe until its end, or until kDrainMillis after the
// child ended, keeping the first kMaxRedirectOutputBytes in the log; then
// closes the pipe and ends the block with root's lines.
void CarryOutput(RelayJob* job) {
  size_t taken = 0;
  size_t kept = 0;
  char last = '\n';
  bool failed = false;
  AppendToLog(*job, job->preamble.data(), job->preamble.size(), &failed);
  PumpChildPipe(job->pipe_fd, job->pid_fd, job->pid, [&](const char* data, size_t n) {
    const size_t keep =
        kept >= kMaxRedirectOutputBytes ? 0 : std::min(n, kMaxRedirectOutputBytes - kept);
    if (keep > 0) {
      AppendToLog(*job, data, keep, &failed);
      last = data[keep - 1];
    }
    kept += keep;
    taken += n;
  });
  ::close(job->pipe_fd);
  job->pipe_fd = -1;
  std::string tail;
  if (last != '\n') tail += "\n";
  if (taken > kept) {
    const std::string dropped = std::to_string(taken - kept) + " bytes of the output of " +
                                job->who + " not kept (more than " +
                                std::to_string(kMaxRedirectOutputBytes) + " bytes)";
    CLOG(WARNING) << dropped;
    tail += "INFO IN PARENT: " + dropped + "\n";
  }
  tail += "INFO IN PARENT: End of the output of " + job->who + ": " + std::to_string(kept) +
          " bytes\n";
  AppendToLog(*job, tail.data(), tail.size(), &failed);
}

void RunRelay(RelayJob job) {
  try {
    CarryOutput(&job);
  } catch (const std::exception& e) {
    CLOG(ERROR) << "Relay of the output of " << job.who << " failed: " << e.what();
  } catch (...) {
    CLOG(ERROR) << "Relay of the output of " << job.who << " failed";
  }
  if (job.pipe_fd >= 0) ::close(job.pipe_fd);
  ::close(job.log_fd);
  if (job.pid_fd >= 0) ::close(job.pid_fd);
  {
    std::lock_guard<std::mutex> lock(job.relay->mutex);
    job.relay->done = true;
  }
  job.relay->finished.notify_all();
  ForgetRelay(job.pid, job.relay);
}

// ExecWithRedirect for a user other than root: su runs in a session of its
// own, in "/", with /dev/null as its input and a pipe as its standard
// output and error, which a relay thread of this process copies into the
// log (log_fd, opened by the caller; taken over here).
pid_t RedirectAsUser(const std::string& command, const std::string& log_file, int log_fd,
                     const std::string& user, const std::string& shown) {
  int out[2] = {-1, -1};
  const int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null_in < 0 || pipe2(out, O_CLOEXEC) != 0) {
    CLOG(ERROR) << "Command process creation failed: " << shown << ": " << ErrnoText();
    if (null_in >= 0) ::close(null_in);
    ::close(log_fd);
    return -1;
  }
  std::vector<std::string> args = SuArguments(user, command);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  const std::vector<char*> envp = SnapshotEnvironment();
  const std::string printable = utils::ShowControlBytes(shown);
  const std::string header = "INFO IN CHILD AFTER FORK: Created logfile FD: " +
                             std::to_string(log_fd) + " executing: " + printable + "\n" +
                             "INFO IN CHILD AFTER FORK: Executing " + printable + " as user " +
                             user + "\n";
  RelayJob job;
  job.log_fd = log_fd;
  job.log_file = log_file;

  const pid_t pid = fork();
  if (pid == 0) {
    // Nothing it inherited but its streams' sources stays open while it
    // sets up.
    const int keep[2] = {null_in, out[1]};
    utils::PrepareChildForExec(keep, 2);
    if (setsid() < 0 || dup2(null_in, STDIN_FILENO) < 0 || dup2(out[1], STDOUT_FILENO) < 0 ||
        dup2(out[1], STDERR_FILENO) < 0 || chdir("/") != 0) {
      _exit(1);
    }
    utils::CloseDescriptorsFrom3(nullptr, 0);
    execve(OS_SU_BINARY, argv.data(), envp.data());
    _exit(1);
  }
  ::close(null_in);
  ::close(out[1]);
  if (pid < 0) {
    CLOG(ERROR) << "Command process creation failed: " << shown;
    ::close(out[0]);
    ::close(log_fd);
    return -1;
  }
  job.pid = pid;
  job.pid_fd = OpenPidFd(pid);
  job.pipe_fd = out[0];
  job.who = "pid " + std::to_string(pid) + " (" + printable + " as user " + user + ")";
  job.relay = std::make_shared<Relay>();
  // Written by the relay, never by the caller, which a write into the
  // user's file (its lock held by the user's own long write) would hold.
  job.preamble = header + "INFO IN PARENT: Output of " + job.who + " follows\n";
  {
    std::lock_guard<std::mutex> lock(g_relays_mutex);
    Relays()[pid] = job.relay;
  }
  std::shared_ptr<Relay> relay = job.relay;
  try {
    std::thread(RunRelay, std::move(job)).detach();
  } catch (const std::exception& e) {
    // Without a reader the child would block on a full pipe: it does not run.
    CLOG(ERROR) << "Cannot carry the output of " << shown << ": " << e.what();
    ::kill(pid, SIGKILL);
    ::close(out[0]);
    ::close(log_fd);
    {
      std::lock_guard<std::mutex> lock(relay->mutex);
      relay->done = true;
    }
    ForgetRelay(pid, relay);
  }
  return pid;
}

// Whether pid, ended and not yet reaped, failed (exited with a status other
// than 0 or was killed); true also when it cannot be looked at any more.
bool EndedInFailure(pid_t pid) {
  siginfo_t info;
  memset(&info, 0, sizeof(info));
  int r;
  do {
    r = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (r < 0 && errno == EINTR);
  if (r != 0 || info.si_pid != pid) return true;
  return !(info.si_code == CLD_EXITED && info.si_status == 0);
}

struct ErrorRelayJob {
  pid_t pid = -1;
  int pid_fd = -1;
  int pipe_fd = -1;
  std::string who;
  std::shared_ptr<Relay> relay;
};

// Reads the child's standard error until its end, or until kDrainMillis
// after the child ended, keeping the first kMaxLoggedErrorBytes, and logs
// it as RunChild logs a child's standard error.
void CarryErrors(ErrorRelayJob* job) {
  std::string kept;
  size_t taken = 0;
  const bool ended =
      PumpChildPipe(job->pipe_fd, job->pid_fd, job->pid, [&](const char* data, size_t n) {
        if (kept.size() < utils::kMaxLoggedErrorBytes) {
          kept.append(data, std::min(n, utils::kMaxLoggedErrorBytes - kept.size()));
        }
        taken += n;
      });
  ::close(job->pipe_fd);
  job->pipe_fd = -1;
  if (taken == 0) return;
  // The status decides the level: waited for (not reaped) unless the
  // pipe ended first.
  if (!ended) {
    if (job->pid_fd >= 0) {
      struct pollfd p = {job->pid_fd, POLLIN, 0};
      while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
      }
    } else {
      while (!ChildEnded(job->pid)) ::usleep(10000);
    }
  }
  utils::LogChildErrors(job->who, kept, taken, EndedInFailure(job->pid));
}

void RunErrorRelay(ErrorRelayJob job) {
  try {
    CarryErrors(&job);
  } catch (...) {
    CLOG(ERROR) << "Relay of the standard error of " << job.who << " failed";
  }
  if (job.pipe_fd >= 0) ::close(job.pipe_fd);
  if (job.pid_fd >= 0) ::close(job.pid_fd);
  {
    std::lock_guard<std::mutex> lock(job.relay->mutex);
    job.relay->done = true;
  }
  job.relay->finished.notify_all();
  ForgetRelay(job.pid, job.relay);
}

}  // namespace

namespace exec_internal {

bool RelayErrorsToLog(pid_t pid, int read_fd, const std::string& who) {
  ErrorRelayJob job;
  job.pid = pid;
  job.pid_fd = OpenPidFd(pid);
  job.pipe_fd = read_fd;
  job.who = who;
  job.relay = std::make_shared<Relay>();
  job.relay->own_session = false;
  {
    std::lock_guard<std::mutex> lock(g_relays_mutex);
    Relays()[pid] = job.relay;
  }
  std::shared_ptr<Relay> relay = job.relay;
  const int pid_fd = job.pid_fd;
  try {
    std::thread(RunErrorRelay, std::move(job)).detach();
  } catch (const std::exception& e) {
    CLOG(ERROR) << "Cannot read the standard error of " << who << ": " << e.what();
    ::close(read_fd);
    if (pid_fd >= 0) ::close(pid_fd);
    {
      std::lock_guard<std::mutex> lock(relay->mutex);
      relay->done = true;
    }
    ForgetRelay(pid, relay);
    return false;
  }
  return true;
}

}  // namespace exec_internal

pid_t ReapChild(pid_t pid, int* status, int options) {
  const std::shared_ptr<Relay> relay = FindRelay(pid);
  if (relay != nullptr) {
    // Ended but not yet reaped: its group is killed and its relay finishes
    // while the pid, and with it the group's id, cannot be anyone else's.
    siginfo_t info;
    for (;;) {
      memset(&info, 0, sizeof(info));
      const int flags = WEXITED | WNOWAIT | (options & WNOHANG) |
                        ((options & WUNTRACED) != 0 ? WSTOPPED : 0);
      if (waitid(P_PID, static_cast<id_t>(pid), &info, flags) == 0) break;
      if (errno != EINTR) return -1;
    }
    if (info.si_pid == 0) return 0;
    if (info.si_code == CLD_EXITED || info.si_code == CLD_KILLED ||
        info.si_code == CLD_DUMPED) {
      if (relay->own_session) ::kill(-pid, SIGKILL);
      std::unique_lock<std::mutex> lock(relay->mutex);
      relay->finished.wait(lock, [&relay] { return relay->done; });
    }
  }
  for (;;) {
    const pid_t r = waitpid(pid, status, options);
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

namespace {

// Reaps a child that was given up on, without holding the caller.
void ReapInTheBackground(pid_t pid) {
  try {
    std::thread([pid] {
      int status = 0;
      ReapChild(pid, &status, 0);
    }).detach();
  } catch (const std::exception& e) {
    CLOG(ERROR) << "Cannot reap pid " << pid << ": " << e.what();
  }
}

// ExecWithRedirect for root: bash, or su as root, with the log (opened by
// the caller; log->fd is -1 when the open failed with log->error) as its
// standard output and error.
utils::Status RedirectAsRoot(const std::string& command, const std::string& log_file,
                             const std::string& user, utils::ChildLogFile* log,
                             const std::string& shown, pid_t* child) {
  // Everything the child needs is built here: after fork it only makes
  // async-signal-safe calls. What it writes before exec goes to the log
  // file; a step that fails is reported on the report pipe and logged
  // here, never written to this process's standard error.
  const std::string created = "INFO IN CHILD AFTER FORK: Created logfile FD: ";
  const std::string executing = " executing: " + shown + "\n";
  const std::string as_user =
      "INFO IN CHILD AFTER FORK: Executing " + shown + " as user " + user + "\n";
  std::vector<std::string> args;
  const char* binary;
  if (!user.empty()) {
    binary = OS_SU_BINARY;
    args = SuArguments(user, command);
  } else {
    binary = OS_SHELL_BINARY;
    args = {OS_SHELL, "-c", command};
  }
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  const int fd = log->fd.get();
  const int open_error = log->error;
  const std::vector<char*> envp = SnapshotEnvironment();
  int report[2] = {-1, -1};
  if (pipe2(report, O_CLOEXEC) != 0) {
    const int err = errno;
    CLOG(ERROR) << "Command process creation failed: " << shown << ": " << strerror(err);
    return utils::Status::FromSimpleErrnoExcepshun(-err, "Process fork failed");
  }

  pid_t pid = fork();
  if (pid < 0) {
    const int err = errno;
    CLOG(ERROR) << "Command process creation failed: " << shown;
    ::close(report[0]);
    ::close(report[1]);
    return utils::Status::FromSimpleErrnoExcepshun(-err, "Process fork failed");
  }
  if (pid > 0) {
    const int child_report = report[1];  // its number in the child too
    ::close(report[1]);
    log->fd.reset();
    const exec_internal::ChildFailure failure = exec_internal::ReadChildFailure(
        report[0], pid, exec_internal::kChildStartMillis, child_report);
    ::close(report[0]);
    const std::string shown_log = utils::ShowControlBytes(log_file);
    switch (failure.step) {
      case exec_internal::kStepNone:
        break;
      case exec_internal::kStepOpenLog:
        CLOG(ERROR) << "ERROR IN CHILD AFTER FORK: Log file creation failed for " << shown_log
                    << ": " << strerror(failure.error);
        break;
      case exec_internal::kStepStreams:
        CLOG(ERROR) << "ERROR IN CHILD AFTER FORK: failed to direct the output to " << shown_log
                    << ": " << strerror(failure.error);
        break;
      case exec_internal::kStepDeadline: {
        // Stuck before its exec (a write into the log that does not
        // return): it is not left to the caller. Its pid alone: it shares
        // this process's group.
        ::kill(pid, SIGKILL);
        ReapInTheBackground(pid);
        const std::string late = "The command did not start within " +
                                 std::to_string(exec_internal::kChildStartMillis / 1000) +
                                 " s and was killed";
        CLOG(ERROR) << late << ": " << utils::ShowControlBytes(shown) << " (log "
                    << shown_log << ")";
        return utils::Status::FromSimpleErrnoExcepshun(-ETIMEDOUT, late);
      }
      default:
        CLOG(ERROR) << "ERROR IN CHILD AFTER FORK: failed to exec: " << binary << ", error: "
                    << -failure.error << " (" << utils::ShowControlBytes(shown) << ")";
        break;
    }
    *child = pid;
    return utils::Status::OK();
  }

  // The child: everything it inherited but its report pipe and its log
  // is closed before it does anything that may wait; the header is
  // written after that.
  using exec_internal::WriteAll;
  const int keep[2] = {report[1], fd};
  utils::PrepareChildForExec(keep, fd >= 0 ? 2 : 1);
  if (fd < 0) {
    // The log could not be opened: the child ends with the errno of the
    // open, as its status tells the caller.
    exec_internal::ReportChildFailure(report[1], exec_internal::kStepOpenLog, open_error);
    _exit(open_error);
  }
  if (dup2(fd, STDOUT_FILENO) < 0 || dup2(fd, STDERR_FILENO) < 0) {
    exec_internal::ReportChildFailure(report[1], exec_internal::kStepStreams, errno);
    _exit(1);
  }
  if (fd > STDERR_FILENO) ::close(fd);
  char num[24];
  size_t len = exec_internal::FormatInt(fd, num);
  WriteAll(STDERR_FILENO, created.data(), created.size());
  WriteAll(STDERR_FILENO, num, len);
  WriteAll(STDERR_FILENO, executing.data(), executing.size());
  if (!user.empty()) WriteAll(STDERR_FILENO, as_user.data(), as_user.size());
  exec_internal::ReportChildFailure(report[1], exec_internal::kStepAboutToExec, 0);
  execve(binary, argv.data(), envp.data());
  exec_internal::ReportChildFailure(report[1], exec_internal::kStepExec, errno);
  _exit(1);
}

}  // namespace

utils::Status StartWithRedirect(const std::string& command, const std::string& log_file,
                                const std::string& user, bool append, bool secret,
                                pid_t* pid) {
  *pid = -1;
  const std::string& shown = Shown(command, secret);
  uid_t uid = 0;
  if (!user.empty() && (user[0] == '-' || !LookUpUser(user, &uid))) {
    CLOG(ERROR) << "Refusing to run command as unknown or invalid user '" << user
                << "': " << shown;
    return utils::Status::FromSimpleErrnoExcepshun(
        -EINVAL, "Refusing to run the command as unknown or invalid user '" +
                    utils::ShowControlBytes(user) + "'");
  }
  // Opened here, before the fork, whoever runs the command: a link, FIFO
  // or device a user put at the name (or on the way to it) never reaches
  // the child or holds this call.
  const bool as_other_user = !user.empty() && uid != 0;
  utils::ChildLogFile log =
      utils::OpenChildLogFile(log_file, append, 0600, as_other_user ? uid : 0);
  const std::string shown_log = utils::ShowControlBytes(log_file);
  if (log.refused || (as_other_user && log.fd.get() < 0)) {
    CLOG(ERROR) << "Log file creation failed for " << shown_log << ": " << log.reason;
    const std::string what = log.refused ? " refused (" : " could not be opened (";
    return utils::Status::FromSimpleErrnoExcepshun(
        -log.error, "Log file " + shown_log + what + log.reason + ")");
  }
  if (as_other_user) {
    *pid = RedirectAsUser(command, log_file, log.fd.release(), user, shown);
    return *pid > 0 ? utils::Status::OK()
                    : utils::Status::FromSimpleErrnoExcepshun(-EAGAIN, "Process fork failed");
  }
  return RedirectAsRoot(command, log_file, user, &log, shown, pid);
}

pid_t ExecWithRedirect(const std::string& command, const std::string& log_file,
                       const std::string& user, bool append, bool secret) {
  pid_t pid = -1;
  return StartWithRedirect(command, log_file, user, append, secret, &pid).ok() ? pid : -1;
}

pid_t ExecWithRedirectAndTimeout(const std::string& command, const std::string& log_file,
                                 const std::string& user, bool append,
                                 uint32_t timeout_seconds, bool secret) {
  if (timeout_seconds == 0) return ExecWithRedirect(command, log_file, user, append, secret);
  // Whether the time-out tool takes -k does not change while the process
  // runs: probed once, not once per command.
  static const bool kill_supported = []() {
    std::string probe_output;
    if (platform::ExecuteCommand(os_timeout_command() + " -k 1 1 echo", &probe_output) != 0) {
      CLOG(INFO) << "Failed to execute timeout with -k flag. Falling back to ordinary timeout "
                    "command";
      return false;
    }
    return true;
  }();
  const std::string kill_option = kill_supported ? " -k 60 " : " ";
  return ExecWithRedirect(TimeoutWrappedCommand(command, timeout_seconds, kill_option),
                          log_file, user, append, secret);
}

}  // namespace misc
}  // namespace utils
