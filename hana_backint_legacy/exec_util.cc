/*
 * Runs other programs in child processes and manages this process's own descriptors. RunShell
 * serves the functions that take a command line: it can capture output and enforce a limit. The
 * functions that take an argument list fork and exec directly. In both, argument lists are built
 * before fork, and the child sends a ChildReport through a close-on-exec pipe; the parent closes
 * its write end and reads until the pipe closes, which happens at exec or exit. ForkAndExec and
 * ExecWithRedirect return a process id that the caller has to wait for, while the other runners
 * wait themselves.
 */
#include "hana_backint_legacy/exec_util.h"

#include "platform/common.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "hana_backint_legacy/backint_log.h"
#include "hana_backint_legacy/file_util.h"
#include "platform/os.h"
#include "utils/child_setup.h"
#include "utils/stringutils.h"

extern char** environ;

namespace utils {
namespace {

constexpr char kSystemShell[] = "/bin/sh";
constexpr char kShellPath[] = "/bin/bash";
constexpr char kShellName[] = "bash";
constexpr char kSuPath[] = "/bin/su";
constexpr char kSuName[] = "su";
// Seconds for the timeout command's -k option, which sends KILL if the program still runs that
// long after the first signal.
constexpr char kKillDelay[] = "60";
constexpr char kNullDevice[] = "/dev/null";
// Output is read in chunks of at most 1033 bytes.
constexpr size_t kOutputChunk = 1034;
// How often a runner looks whether its child has ended while it reads.
constexpr int kPollTickMs = 50;

// What a child reports to its parent before exec.
enum ChildStage : int32_t {
  kChdirFailed = 1,
  kExecFailed = 2,
  kLogOpenFailed = 3,
  kLogOpened = 4,
  kStdinFailed = 5,
};

// value is errno for a failed step and the descriptor number for kLogOpened. The record is far
// below PIPE_BUF, so one write puts it into the pipe whole.
struct ChildReport {
  int32_t stage;
  int32_t value;
};

// 124 is what the timeout command returns when the limit has passed; 137 is 128 + 9, a process
// ended by SIGKILL. A command that itself exits with one of these is taken for a timeout as well.
bool IsTimeoutCode(int code) { return code == 124 || code == 137; }

// Exit code, or 128 + the signal for a child ended by one.
int ShellResult(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 255;
}

// A close-on-exec pipe whose ends are both above 2, so that setting up
// descriptors 0 to 2 in a child cannot hit them.
bool MakePipe(int fds[2]) {
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  for (int i = 0; i < 2; ++i) {
    if (fds[i] > 2) continue;
    // Suppose 0 was closed and pipe2 returned 0 and 3: the first end then moves to 4, if that is
    // the lowest free number from 3 on, and 0 is closed again.
    const int moved = fcntl(fds[i], F_DUPFD_CLOEXEC, 3);
    // close may overwrite errno, and ForkAndExec logs the reason after this returns.
    const int err = errno;
    close(fds[i]);
    if (moved < 0) {
      close(fds[1 - i]);
      errno = err;
      return false;
    }
    fds[i] = moved;
  }
  return true;
}

void CloseFd(int* fd) {
  if (*fd >= 0) close(*fd);
  *fd = -1;
}

// ---- In the child: async-signal-safe calls only --------------------------

void Report(int fd, int32_t stage, int32_t value) {
  const ChildReport report = {stage, value};
  (void)!write(fd, &report, sizeof(report));
}

// Descriptors 0 to 2 stay open across exec whatever flags they had.
void KeepStdioAcrossExec() {
  // dup2 clears close-on-exec on the copy, but does nothing when both numbers are equal. A log
  // file opened as descriptor 1, because 1 was closed, would keep the flag and be gone after exec.
  for (int fd = 0; fd <= 2; ++fd) {
    const int flags = fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) != 0) fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC);
  }
}

// Puts "/dev/null" on descriptors 0, 1 and 2.
void RedirectStdioToNull() {
  for (int fd = 0; fd <= 2; ++fd) {
    const int null_fd = open(kNullDevice, O_RDWR);
    if (null_fd < 0) continue;
    if (null_fd != fd) {
      dup2(null_fd, fd);
      close(null_fd);
    }
  }
}

// ---- In the parent --------------------------------------------------------

// Reads the child's reports until the pipe closes (at exec or exit).
std::vector<ChildReport> ReadReports(int fd) {
  // The caller must have closed its own copy of the write end, or the last read would never see
  // end of file.
  std::vector<ChildReport> reports;
  ChildReport report;
  size_t have = 0;
  for (;;) {
    const ssize_t n = read(fd, reinterpret_cast<char*>(&report) + have, sizeof(report) - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<size_t>(n);
    if (have == sizeof(report)) {
      reports.push_back(report);
      have = 0;
    }
  }
  return reports;
}

// Waits for pid; the raw status, or -1 when the wait fails.
int WaitStatus(pid_t pid, int* status) {
  for (;;) {
    const pid_t r = waitpid(pid, status, 0);
    if (r == pid) {
      if (WIFSTOPPED(*status)) continue;
      return 0;
    }
    if (r < 0 && errno == EINTR) continue;
    return -1;
  }
}

// Owned copies of argv or envp entries with the null-terminated pointer list
// exec wants, built before fork (nothing is allocated in the child).
class CStringList {
 public:
  explicit CStringList(std::vector<std::string> items) : items_(std::move(items)) {
    // The pointers lead into items_, so the object must not be copied and has to live until exec
    // has used them. &item[0] is valid for an empty string too: it points at the terminator.
    for (std::string& item : items_) pointers_.push_back(&item[0]);
    pointers_.push_back(nullptr);
  }
  char* const* get() { return pointers_.data(); }

 private:
  std::vector<std::string> items_;
  std::vector<char*> pointers_;
};

// Appends what is available on fd now without waiting; false at end of
// file or on an error.
bool DrainAvailable(int fd, std::string* output) {
  char buffer[kOutputChunk];
  for (;;) {
    struct pollfd p = {fd, POLLIN, 0};
    const int ready = poll(&p, 1, 0);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return true;
    const ssize_t n = read(fd, buffer, sizeof(buffer) - 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    output->append(buffer, static_cast<size_t>(n));
  }
}

// Runs "/bin/sh -c line". With output, the shell's standard output is
// captured (appended). With limit_seconds > 0 the shell gets its own process
// group, which is killed when the limit passes. Returns the shell's result
// (ShellResult) or -1 when it could not be started.
int RunShell(const std::string& line, std::string* output, uint64_t limit_seconds) {
  int out_pipe[2] = {-1, -1};
  if (output != nullptr && !MakePipe(out_pipe)) return -1;
  int report_pipe[2];
  if (!MakePipe(report_pipe)) {
    CloseFd(&out_pipe[0]);
    CloseFd(&out_pipe[1]);
    return -1;
  }
  CStringList argv({kSystemShell, "-c", line});
  const bool own_group = limit_seconds > 0;
  const pid_t pid = fork();
  if (pid < 0) {
    CloseFd(&out_pipe[0]);
    CloseFd(&out_pipe[1]);
    CloseFd(&report_pipe[0]);
    CloseFd(&report_pipe[1]);
    return -1;
  }
  if (pid == 0) {
    // The limit is enforced by killing the group, so programs started by the shell go with it,
    // while this process stays outside.
    if (own_group) setpgid(0, 0);
    if (out_pipe[1] >= 0 && dup2(out_pipe[1], STDOUT_FILENO) < 0) {
      Report(report_pipe[1], kExecFailed, errno);
      _exit(127);
    }
    KeepStdioAcrossExec();
    PrepareChildForExec(&report_pipe[1], 1);
    execv(kSystemShell, argv.get());
    Report(report_pipe[1], kExecFailed, errno);
    // _exit leaves out exit handlers and stdio buffers, which are copies of the parent's.
    _exit(127);
  }
  if (own_group) setpgid(pid, pid);  // either side may win the race; both ask the same
  // As long as the parent held these ends, neither pipe would show end of file.
  CloseFd(&out_pipe[1]);
  CloseFd(&report_pipe[1]);
  const std::vector<ChildReport> reports = ReadReports(report_pipe[0]);
  CloseFd(&report_pipe[0]);

  using Clock = std::chrono::steady_clock;
  // RunnerLimit can return UINT64_MAX, more than the clock can hold. 100 years are 3153600000 s,
  // about 3.15e18 ns, which still fits a signed 64-bit count.
  const uint64_t max_seconds = 100ULL * 365 * 24 * 3600;
  const Clock::time_point deadline =
      Clock::now() + std::chrono::seconds(limit_seconds < max_seconds ? limit_seconds : max_seconds);
  int status = 0;
  bool reaped = false;
  bool lost = false;  // the child could not be waited for
  char buffer[kOutputChunk];
  // Each turn checks the deadline, waits up to one tick for output and then asks whether the shell
  // has ended. End of file alone does not settle that, since a background program can keep the
  // pipe open after the shell is gone.
  while (!reaped) {
    int tick = kPollTickMs;
    if (limit_seconds > 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        // The negative id addresses the whole group. SIGKILL cannot be caught, so the wait after
        // it collects a status that ShellResult normally turns into 137.
        kill(-pid, SIGKILL);
        if (WaitStatus(pid, &status) != 0) lost = true;
        reaped = true;
        break;
      }
      if (left < tick) tick = static_cast<int>(left);
    }
    if (out_pipe[0] >= 0) {
      struct pollfd p = {out_pipe[0], POLLIN, 0};
      const int ready = poll(&p, 1, tick);
      if (ready > 0) {
        const ssize_t n = read(out_pipe[0], buffer, sizeof(buffer) - 1);
        if (n > 0) {
          output->append(buffer, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
          CloseFd(&out_pipe[0]);  // end of file (or a broken pipe): wait only
        }
      }
    } else if (limit_seconds == 0) {
      // Nothing left to read and no time limit: just wait for the shell.
      if (WaitStatus(pid, &status) != 0) lost = true;
      reaped = true;
      break;
    } else {
      poll(nullptr, 0, tick);
    }
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid && !WIFSTOPPED(status)) reaped = true;
    if (r < 0 && errno != EINTR) {
      lost = true;
      reaped = true;
    }
  }
  // The shell may have written more just before it ended. Only what is there already is taken,
  // because waiting for end of file could last as long as a background program.
  if (out_pipe[0] >= 0) {
    DrainAvailable(out_pipe[0], output);
    CloseFd(&out_pipe[0]);
  }
  // Looked at only after the wait for the child, so a failed start leaves no zombie. It gives -1,
  // which sets it apart from a shell that ran and returned 127.
  for (const ChildReport& report : reports) {
    if (report.stage == kExecFailed) return -1;
  }
  if (lost) return 255;  // a failure, never success
  return ShellResult(status);
}

// exec replaces sh with the timeout command, so its exit code is what RunShell sees. ShellQuote
// keeps the command a single argument of bash -c.
std::string TimeoutShellLine(const std::string& command, uint64_t seconds) {
  return "exec " + os_timeout_command() + " " + std::to_string(seconds) + " " + kShellPath +
         " -c " + platform::ShellQuote(command);
}

// Gives the timeout command time to act first; RunShell's own kill is the fallback. Near the top
// of the range the sum would wrap to a small number, so it stops at UINT64_MAX.
uint64_t RunnerLimit(uint64_t seconds) {
  const uint64_t grace = static_cast<uint64_t>(kTimeoutGraceSeconds);
  return seconds > UINT64_MAX - grace ? UINT64_MAX : seconds + grace;
}

int RunCommandLine(const std::string& line, std::string* output, uint64_t limit_seconds) {
  BACKINT_LOG(INFO) << "Executing: " << line;
  const int result = RunShell(line, output, limit_seconds);
  if (result < 0) {
    BACKINT_LOG(ERROR) << "Command failed: " << line;
    return -1;
  }
  if (result != 0) {
    BACKINT_LOG(WARNING) << "Command exits with non-zero exit code (" << result << "): " << line;
  }
  return result;
}

// Writes all of data to fd with SIGPIPE held back from this thread (a
// reader that went away gives EPIPE, not the signal's default action).
bool WriteAllNoSigpipe(int fd, const std::string& data) {
  sigset_t pipe_set;
  sigset_t old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  // A SIGPIPE that was pending before this write is not ours to consume and must stay pending.
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  const bool ok = utils::filesystem::WriteAll(fd, data) == 0;
  if (!ok && !was_pending) {
    sigemptyset(&pending);
    sigpending(&pending);
    // This write raised the signal while it was blocked. It is taken off the queue here, with a
    // zero wait, since restoring the mask would otherwise deliver it.
    if (sigismember(&pending, SIGPIPE) == 1) {
      const struct timespec zero = {0, 0};
      sigtimedwait(&pipe_set, nullptr, &zero);
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  return ok;
}

// True when user may be switched to: it exists, is not root and is not an
// option.
bool IsSwitchableUser(const std::string& user) {
  if (user.empty() || user[0] == '-') return false;
  struct passwd pw;
  struct passwd* found = nullptr;
  char buffer[16384];
  if (getpwnam_r(user.c_str(), &pw, buffer, sizeof(buffer), &found) != 0 || found == nullptr) {
    return false;
  }
  return found->pw_uid != 0;
}

int OwnDescriptors(std::vector<int>* fds) {
  std::vector<std::string> names;
  filesystem::ListDir("/proc/" + std::to_string(getpid()) + "/fd", &names);
  for (const std::string& name : names) {
    char* end = nullptr;
    const long fd = strtol(name.c_str(), &end, 10);
    // Names that are not plain numbers and the three standard descriptors are left out. The list
    // can still hold a descriptor closed since it was read, so the callers pass over EBADF.
    if (end == name.c_str() || *end != '\0' || fd <= 2) continue;
    fds->push_back(static_cast<int>(fd));
  }
  return 0;
}

}  // namespace

int RunCommand(const std::string& command, std::string* output) {
  return RunCommandLine(command, output, 0);
}

// Two limits apply: the timeout command acts after seconds, RunShell only after the added grace.
// 2>&1 stands outside the quoted command, so messages of the timeout command are captured as well.
// With 0 the plain command runs, with no limit and only its standard output captured.
int RunCommandWithTimeout(const std::string& command, uint64_t seconds, std::string* output) {
  if (seconds == 0) return RunCommand(command, output);
  const std::string line = TimeoutShellLine(command, seconds) + " 2>&1";
  const int result = RunCommandLine(line, output, RunnerLimit(seconds));
  if (IsTimeoutCode(result)) BACKINT_LOG(ERROR) << "Command timed out: " << line;
  return result;
}

int SafeExecWithTimeout(const std::string& command, uint32_t seconds) {
  const std::string line = seconds > 0 ? TimeoutShellLine(command, seconds) : command;
  BACKINT_LOG(INFO) << "Executing: " << line;
  const int result = RunShell(line, nullptr, seconds > 0 ? RunnerLimit(seconds) : 0);
  if (result < 0) {
    BACKINT_LOG(ERROR) << "system call failed for command " << line;
    return -1;
  }
  if (seconds > 0 && IsTimeoutCode(result)) BACKINT_LOG(ERROR) << "Command timed out: " << line;
  return result;
}

int SafeExec(const std::string& command) { return SafeExecWithTimeout(command, 0); }

// Returns once exec has happened or failed, as ReadReports blocks until then. When chdir or exec
// fails, the result is still the child's id, and the caller learns of the failure from its exit
// code.
int ForkAndExec(const std::string& path, const std::vector<std::string>& args,
                const std::string& directory, bool redirect, const std::vector<std::string>& env) {
  const int stat_rc = filesystem::Stat(path, nullptr);
  if (stat_rc != 0) {
    BACKINT_LOG(ERROR) << "Could not stat binary: " << path << ", error: " << stat_rc;
    return stat_rc;
  }
  std::vector<std::string> argv_items = {path};
  argv_items.insert(argv_items.end(), args.begin(), args.end());
  std::vector<std::string> env_items;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env_items.emplace_back(*e);
  env_items.insert(env_items.end(), env.begin(), env.end());
  CStringList argv(std::move(argv_items));
  CStringList envp(std::move(env_items));
  int report_pipe[2];
  if (!MakePipe(report_pipe)) {
    BACKINT_LOG(ERROR) << "Failed to fork, error: " << -errno;
    return -1;
  }
  const pid_t pid = fork();
  if (pid < 0) {
    BACKINT_LOG(ERROR) << "Failed to fork, error: " << -errno;
    CloseFd(&report_pipe[0]);
    CloseFd(&report_pipe[1]);
    return -1;
  }
  if (pid == 0) {
    if (!directory.empty() && chdir(directory.c_str()) != 0) {
      const int err = errno;
      Report(report_pipe[1], kChdirFailed, err);
      // The exit code carries errno, so a missing directory (ENOENT, 2) makes ForkAndExecAndWait
      // return -2.
      _exit(err);
    }
    if (redirect) RedirectStdioToNull();
    KeepStdioAcrossExec();
    PrepareChildForExec(&report_pipe[1], 1);
    execve(path.c_str(), argv.get(), envp.get());
    Report(report_pipe[1], kExecFailed, errno);
    _exit(1);
  }
  CloseFd(&report_pipe[1]);
  for (const ChildReport& report : ReadReports(report_pipe[0])) {
    if (report.stage == kChdirFailed) {
      BACKINT_LOG(ERROR) << "Failed to chdir to: " << directory << ", error: " << -report.value;
    } else if (report.stage == kExecFailed) {
      BACKINT_LOG(ERROR) << "Failed to exec: " << path << ", error: " << -1;
    }
  }
  CloseFd(&report_pipe[0]);
  return pid;
}

int ForkAndExec(const std::string& path, const std::vector<std::string>& args,
                const std::string& directory, bool redirect) {
  return ForkAndExec(path, args, directory, redirect, {});
}

int ForkAndExec(const std::string& path, const std::vector<std::string>& args, bool redirect) {
  return ForkAndExec(path, args, "", redirect);
}

int ForkAndExecAndWait(const std::string& path, const std::vector<std::string>& args,
                       const std::string& directory, bool redirect,
                       const std::vector<std::string>& env) {
  const int pid = ForkAndExec(path, args, directory, redirect, env);
  if (pid <= 0) return -1;
  int status = 0;
  if (WaitStatus(pid, &status) != 0) return -1;
  // Failures come back negative: exit code 3 as -3, signal 9 as -9. Since -1 stands for a failed
  // start and for exit code 1, the value alone does not tell them apart.
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -WEXITSTATUS(status);
}

int ForkAndExecAndWait(const std::string& path, const std::vector<std::string>& args,
                       const std::string& directory, bool redirect) {
  return ForkAndExecAndWait(path, args, directory, redirect, {});
}

int ForkAndExecAndWait(const std::string& path, const std::vector<std::string>& args) {
  return ForkAndExecAndWait(path, args, "", false);
}

int ForkAndExecAndWait(const std::vector<std::string>& argv) {
  if (argv.empty()) {
    BACKINT_LOG(ERROR) << "Expected a command and arguments, got empty vector.";
    return -1;
  }
  return ForkAndExecAndWait(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()));
}

int ForkAndExecAndWaitWithTimeout(const std::string& path, const std::vector<std::string>& args,
                                  uint32_t seconds) {
  // For 30 seconds and "/bin/ls" the arguments are -k 60 30 /bin/ls. A passed limit shows as -124,
  // the negated code of the timeout command.
  std::vector<std::string> wrapped = {"-k", kKillDelay, std::to_string(seconds), path};
  wrapped.insert(wrapped.end(), args.begin(), args.end());
  return ForkAndExecAndWait(os_timeout_command(), wrapped);
}

int SafeExecWithInputAndTimeout(const std::vector<std::string>& argv, const std::string& input,
                                uint32_t seconds) {
  if (argv.empty()) {
    BACKINT_LOG(ERROR) << "Command is empty";
    return -1;
  }
  std::vector<std::string> command;
  if (seconds > 0) command = {os_timeout_command(), "-k", kKillDelay, std::to_string(seconds)};
  command.insert(command.end(), argv.begin(), argv.end());
  // Only the arguments are logged; the input text is not.
  const std::string text = Join(command, " ");
  BACKINT_LOG(INFO) << "Executing: " << text;

  int result = 0;
  // Without input the child keeps this process's standard input instead of an empty pipe.
  if (input.empty()) {
    const int rc = ForkAndExecAndWait(command);
    if (rc == -1) {
      BACKINT_LOG(ERROR) << "ForkAndExecAndWait failed for command " << text
                         << ". Exit code: " << -1;
      return -1;
    }
    result = -rc;
  } else {
    int in_pipe[2];
    if (!MakePipe(in_pipe)) {
      BACKINT_LOG(ERROR) << "Pipe failed";
      return -1;
    }
    int report_pipe[2];
    if (!MakePipe(report_pipe)) {
      CloseFd(&in_pipe[0]);
      CloseFd(&in_pipe[1]);
      BACKINT_LOG(ERROR) << "Pipe failed";
      return -1;
    }
    CStringList child_argv(command);
    const pid_t pid = fork();
    if (pid < 0) {
      CloseFd(&in_pipe[0]);
      CloseFd(&in_pipe[1]);
      CloseFd(&report_pipe[0]);
      CloseFd(&report_pipe[1]);
      BACKINT_LOG(ERROR) << "Fork failed: " << -1;
      return -1;
    }
    if (pid == 0) {
      // Descriptor 0 becomes a copy of the read end. The child's copy of the write end has to go
      // before exec, or the program would wait for an end of file that it holds back itself.
      if (dup2(in_pipe[0], STDIN_FILENO) < 0) {
        Report(report_pipe[1], kStdinFailed, errno);
        _exit(255);
      }
      KeepStdioAcrossExec();
      PrepareChildForExec(&report_pipe[1], 1);  // closes both pipe ends
      execv(command[0].c_str(), child_argv.get());
      Report(report_pipe[1], kExecFailed, errno);
      _exit(1);
    }
    CloseFd(&in_pipe[0]);
    CloseFd(&report_pipe[1]);
    for (const ChildReport& report : ReadReports(report_pipe[0])) {
      if (report.stage == kStdinFailed) {
        BACKINT_LOG(ERROR) << "Child failed to set up standard input";
      } else if (report.stage == kExecFailed) {
        BACKINT_LOG(ERROR) << "Failed to exec: " << command[0] << ", error: " << -1;
      }
    }
    CloseFd(&report_pipe[0]);
    const bool written = WriteAllNoSigpipe(in_pipe[1], input);
    CloseFd(&in_pipe[1]);  // the program sees end of file
    int status = 0;
    // The child is waited for before written is looked at, so a failed write leaves no zombie.
    const int wait_rc = WaitStatus(pid, &status);
    if (!written) {
      BACKINT_LOG(ERROR) << "Parent failed to write to pipe";
      return -1;
    }
    if (wait_rc != 0) return -1;
    result = WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status);
  }
  if (seconds > 0 && IsTimeoutCode(result)) BACKINT_LOG(ERROR) << "Command timed out: " << text;
  return result;
}

// Starts the command and returns its process id without waiting. As with ForkAndExec, a child that
// cannot open the log or exec still yields an id.
int ExecWithRedirect(const std::string& command, const std::string& log_file,
                     const std::string& user) {
  if (!user.empty() && !IsSwitchableUser(user)) {
    BACKINT_LOG(ERROR) << "Command process creation failed: " << command << " (user " << user
                       << " is missing, root or not a user name)";
    return -1;
  }
  std::vector<std::string> items;
  std::string program;
  if (user.empty()) {
    program = kShellPath;
    items = {kShellName, "-c", command};
  } else {
    program = kSuPath;
    // -s makes su run bash whatever login shell the user has.
    items = {kSuName, "-s", kShellPath, user, "-c", command};
  }
  CStringList argv(std::move(items));
  int report_pipe[2];
  if (!MakePipe(report_pipe)) {
    BACKINT_LOG(ERROR) << "Command process creation failed: " << command;
    return -1;
  }
  const pid_t pid = fork();
  if (pid < 0) {
    CloseFd(&report_pipe[0]);
    CloseFd(&report_pipe[1]);
    BACKINT_LOG(ERROR) << "Command process creation failed: " << command;
    return -1;
  }
  if (pid == 0) {
    // Opened before su changes the user, so a newly created log file belongs to the caller's user
    // and the target user needs no right to it.
    const int fd = open(log_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
      Report(report_pipe[1], kLogOpenFailed, errno);
      _exit(1);
    }
    Report(report_pipe[1], kLogOpened, fd);
    // Both streams share one open file and thus one offset, so they do not overwrite each other.
    if (dup2(fd, STDOUT_FILENO) < 0 || dup2(fd, STDERR_FILENO) < 0) _exit(1);
    KeepStdioAcrossExec();
    PrepareChildForExec(&report_pipe[1], 1);
    execv(program.c_str(), argv.get());
    Report(report_pipe[1], kExecFailed, errno);
    _exit(1);
  }
  CloseFd(&report_pipe[1]);
  for (const ChildReport& report : ReadReports(report_pipe[0])) {
    if (report.stage == kLogOpenFailed) {
      BACKINT_LOG(ERROR) << "Log file creation failed for " << log_file;
    } else if (report.stage == kLogOpened) {
      BACKINT_LOG(INFO) << "Created logfile FD: " << report.value << " executing: " << command;
      if (!user.empty()) BACKINT_LOG(INFO) << "Executing " << command << " as user " << user;
    }
  }
  CloseFd(&report_pipe[0]);
  return pid;
}

int SetCloseOnExec() {
  std::vector<int> fds;
  OwnDescriptors(&fds);
  int result = 0;
  for (int fd : fds) {
    const int flags = fcntl(fd, F_GETFD);
    if (flags >= 0 && fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0) continue;
    const int err = errno;
    if (err == EBADF || err == OS_ERROR_EBADFD) continue;
    BACKINT_LOG(WARNING) << "Failed to set close-on-exec on fd: " << fd << ", errno: " << err;
    result = -1;
  }
  return result;
}

// Stops at the first error other than EBADF, where SetCloseOnExec goes on with the rest. Logging
// does not depend on a descriptor closed here, since Logger opens its file anew for each record.
int CloseAllFds() {
  std::vector<int> fds;
  OwnDescriptors(&fds);
  for (int fd : fds) {
    if (close(fd) == 0) continue;
    const int err = errno;
    if (err == EBADF) continue;
    BACKINT_LOG(ERROR) << "Failed to close fd: " << fd << ", errno: " << err;
    return -1;
  }
  return 0;
}

// On success only the child returns. A failure after the fork is returned in the child, while the
// original process leaves with 0.
int Daemonize(const std::string& stdout_file, const std::string& stderr_file) {
  // The parent leaves through _exit, which flushes nothing, and the child is about to replace its
  // output, so buffered text has to go out now.
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid > 0) _exit(0);
  // A new session has no controlling terminal. setsid fails for a group leader, which a freshly
  // forked child is not.
  if (setsid() < 0) return -1;
  if (chdir("/") != 0) return -1;
  const char* paths[3] = {kNullDevice, stdout_file.c_str(), stderr_file.c_str()};
  for (int fd = 0; fd <= 2; ++fd) {
    const int opened = fd == 0 ? open(paths[fd], O_RDWR)
                               : open(paths[fd], O_RDWR | O_APPEND | O_CREAT, 0640);
    if (opened < 0) return -1;
    if (opened != fd) {
      if (dup2(opened, fd) < 0) return -1;
      close(opened);
    }
  }
  if (CloseAllFds() != 0) {
    BACKINT_LOG(ERROR) << "Could not close all file descriptors.";
    return -1;
  }
  return 0;
}

}  // namespace utils
