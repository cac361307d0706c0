#include "utils/exec_command.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <vector>

#include "execd/client_lib.h"
#include "platform/common.h"
#include "platform/os.h"
#include "utils/child_io.h"
#include "utils/child_setup.h"
#include "utils/process_environment.h"
#include "utils/filesystem.h"
#include "utils/log.h"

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

bool UserExists(const std::string& user) {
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
    return rc == 0 && result != nullptr;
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
    pid_t r = waitpid(pid, status, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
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
int RunShellLocally(const std::string& command, std::string* output, uint64_t timeout_seconds,
                    const std::string& shown) {
  utils::ChildSpec spec;
  spec.path = kShellPath;
  spec.argv = {"sh", "-c", command};
  spec.capture_output = output != nullptr;
  spec.own_group = timeout_seconds != 0;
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

pid_t ExecWithRedirect(const std::string& command, const std::string& log_file,
                       const std::string& user, bool append, bool secret) {
  const std::string& shown = Shown(command, secret);
  if (!user.empty() && (user[0] == '-' || !UserExists(user))) {
    CLOG(ERROR) << "Refusing to run command as unknown or invalid user '" << user
                << "': " << shown;
    return -1;
  }
  // Everything the child needs is built here: after fork it only makes
  // async-signal-safe calls.
  const std::string open_failed =
      "ERROR IN CHILD AFTER FORK: Log file creation failed for " + log_file + "\n";
  const std::string created = "INFO IN CHILD AFTER FORK: Created logfile FD: ";
  const std::string executing = " executing: " + shown + "\n";
  const std::string as_user =
      "INFO IN CHILD AFTER FORK: Executing " + shown + " as user " + user + "\n";
  std::vector<std::string> args;
  const char* binary;
  if (!user.empty()) {
    binary = OS_SU_BINARY;
    args = {OS_SU};
    if (FLAGS_redirect_with_dash) args.push_back("-");
    args.insert(args.end(), {user, "-c", command});
  } else {
    binary = OS_SHELL_BINARY;
    args = {OS_SHELL, "-c", command};
  }
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  // A link planted at the log's name is never followed. Write-only: no
  // child reads its log, and one must not read earlier runs' output
  // through the descriptor it inherits.
  const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
  const char* log_path = log_file.c_str();
  const std::vector<char*> envp = SnapshotEnvironment();

  pid_t pid = fork();
  if (pid < 0) {
    CLOG(ERROR) << "Command process creation failed: " << shown;
    return -1;
  }
  if (pid > 0) return pid;

  using exec_internal::WriteAll;
  int fd = ::open(log_path, flags, 0600);
  if (fd < 0) {
    int err = errno;
    WriteAll(STDERR_FILENO, open_failed.data(), open_failed.size());
    _exit(err);
  }
  if (dup2(fd, STDOUT_FILENO) < 0 || dup2(fd, STDERR_FILENO) < 0) _exit(1);
  char num[24];
  size_t len = exec_internal::FormatInt(fd, num);
  WriteAll(STDERR_FILENO, created.data(), created.size());
  WriteAll(STDERR_FILENO, num, len);
  WriteAll(STDERR_FILENO, executing.data(), executing.size());
  if (!user.empty()) WriteAll(STDERR_FILENO, as_user.data(), as_user.size());
  utils::PrepareChildForExec();
  execve(binary, argv.data(), envp.data());
  _exit(1);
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
