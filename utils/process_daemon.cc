#include "utils/process_daemon.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/start_lines.h"
#include "utils/exec_command.h"
#include "utils/filesystem.h"
#include "utils/log.h"
#include "utils/time_util.h"

namespace utils {
namespace misc {

namespace {

// The daemon's end of the report pipe until it reports; -1 elsewhere.
int g_report_fd = -1;

// fd moved to a descriptor above 2 (close-on-exec), so that putting the
// standard descriptors in place cannot overwrite it; -1 on failure.
int AboveStandard(int fd) {
  if (fd < 0 || fd > 2) return fd;
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

// The log file at path (/dev/null when empty), or -1 with *error set.
int OpenLog(const std::string& path, std::string* error) {
  const std::string name = path.empty() ? "/dev/null" : path;
  const int fd =
      ::open(name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOCTTY | O_CLOEXEC, 0640);
  if (fd < 0) {
    *error = "Cannot open the daemon's log file " + name + ": " + std::strerror(errno);
    return -1;
  }
  return AboveStandard(fd);
}

bool WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

void SendReport(const std::string& report) {
  if (g_report_fd < 0) return;
  WriteAll(g_report_fd, report);
  ::close(g_report_fd);
  g_report_fd = -1;
}

// The signals that stop a start while its caller waits for the report.
sigset_t StartStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

// How long the caller that passed a stop signal on gives the daemon's
// process group to end before each next step: SIGTERM, then SIGKILL.
constexpr int kStoppedDaemonWaitMs = 1000;
// How often it looks whether the group is gone.
constexpr int kStoppedDaemonPollMs = 10;

int64_t MonotonicMs() { return CurrentMonotonicUtime() / 1000; }

// True once no process of group is left. The caller is the group's
// subreaper (see Daemonize): the daemon and whatever it started come to it
// when their parents end, and are reaped here, so a group of zombies only
// is gone too.
bool GroupEnded(pid_t group) {
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  return ::kill(-group, 0) != 0 && errno == ESRCH;
}

// Waits up to ms for group to end; a stop signal on signal_fd (when not
// -1) cuts the wait short. True when the group ended.
bool AwaitGroupEnd(pid_t group, int signal_fd, int ms) {
  const int64_t deadline = MonotonicMs() + ms;
  while (!GroupEnded(group)) {
    const int64_t left = deadline - MonotonicMs();
    if (left <= 0) return false;
    struct pollfd fds[1] = {{signal_fd, POLLIN, 0}};
    const int n =
        ::poll(fds, 1, static_cast<int>(std::min<int64_t>(left, kStoppedDaemonPollMs)));
    if (n > 0 && fds[0].revents != 0) {
      struct signalfd_siginfo info;
      (void)!::read(signal_fd, &info, sizeof(info));
      return GroupEnded(group);
    }
  }
  return true;
}

// The caller took signo before the report: the daemon's process group (its
// session, whose id is the reaped leader's pid) gets the same signal. The
// report pipe tells nothing now (a ready report closes it too): the caller
// watches the group itself. A group that has not ended within
// kStoppedDaemonWaitMs (or at a second stop signal) gets SIGTERM, on which
// the daemons end and flush their logs, and what is left a
// kStoppedDaemonWaitMs later SIGKILL; then the caller exits with 128 +
// signo.
[[noreturn]] void StopTheStart(int signo, pid_t group, int signal_fd, const std::string& program) {
  ::kill(-group, signo);
  const std::string name = signo == SIGINT ? "SIGINT" : "SIGTERM";
  WriteAll(STDERR_FILENO, "Received " + name + " before " +
                              (program.empty() ? std::string("the daemon") : program) +
                              " was ready; passed it on and stopped the start\n");
  if (!AwaitGroupEnd(group, signal_fd, kStoppedDaemonWaitMs)) {
    ::kill(-group, SIGTERM);
    if (!AwaitGroupEnd(group, -1, kStoppedDaemonWaitMs)) {
      ::kill(-group, SIGKILL);
      AwaitGroupEnd(group, -1, kStoppedDaemonWaitMs);
    }
  }
  _exit(128 + signo);
}

// The calling process after the first fork: reaps the session leader,
// reads the daemon's report and exits with what it says. SIGTERM and SIGINT
// are blocked in it (see Daemonize) and taken here: either stops the start.
[[noreturn]] void AwaitReport(pid_t leader, int report_fd, const std::string& program) {
  int status = 0;
  // The leader only starts the session and forks: once it is reaped the
  // daemon's process group exists (or the daemon could not be made, which
  // it reports).
  while (waitpid(leader, &status, 0) < 0 && errno == EINTR) {
  }
  const sigset_t stops = StartStopSignals();
  const int signal_fd = ::signalfd(-1, &stops, SFD_CLOEXEC);
  std::string report;
  char buf[512];
  for (;;) {
    // A signal_fd of -1 (none could be made) is skipped: the signals then
    // stay blocked until the report comes.
    struct pollfd fds[2] = {{report_fd, POLLIN, 0}, {signal_fd, POLLIN, 0}};
    const int ready = ::poll(fds, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready > 0 && fds[1].revents != 0) {
      // A report comes in one write: once part of it is here the daemon has
      // spoken, and the start ends as it says.
      if (!report.empty()) break;
      struct signalfd_siginfo info;
      const bool read_one =
          ::read(signal_fd, &info, sizeof(info)) == static_cast<ssize_t>(sizeof(info));
      StopTheStart(read_one ? static_cast<int>(info.ssi_signo) : SIGTERM, leader, signal_fd,
                   program);
    }
    const ssize_t n = ::read(report_fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    report.append(buf, static_cast<size_t>(n));
  }
  if (report.empty()) {
    WriteAll(STDERR_FILENO, (program.empty() ? std::string("The daemon") : program) +
                                " ended before it was ready; see its log\n");
    _exit(1);
  }
  // "<code>\n<reason>"; code 0 is the ready report.
  const size_t end = report.find('\n');
  const int code = std::atoi(report.substr(0, end).c_str());
  if (code == 0) _exit(0);
  if (end != std::string::npos && end + 1 < report.size()) {
    std::string reason = report.substr(end + 1);
    if (reason.back() != '\n') reason += '\n';
    WriteAll(STDERR_FILENO, reason);
  }
  _exit(code);
}

// In the daemon: a failure inside Daemonize itself.
[[noreturn]] void DaemonSetupFailed(const std::string& what) {
  const int err = errno;
  ReportDaemonFailed("The daemon could not " + what + ": " + std::strerror(err), 255);
  _exit(255);
}

}  // namespace

int Daemonize(const std::string& stdout_file, const std::string& stderr_file,
              const std::string& program, std::string* error) {
  std::string ignored;
  if (error == nullptr) error = &ignored;
  const int out = OpenLog(stdout_file, error);
  if (out < 0) return -1;
  const int err = OpenLog(stderr_file, error);
  if (err < 0) {
    ::close(out);
    return -1;
  }
  const int null = AboveStandard(::open("/dev/null", O_RDONLY | O_NOCTTY | O_CLOEXEC));
  int report[2] = {-1, -1};
  if (null < 0 || pipe2(report, O_CLOEXEC) != 0 || (report[0] = AboveStandard(report[0])) < 0 ||
      (report[1] = AboveStandard(report[1])) < 0) {
    *error = std::string("Cannot make the daemon's descriptors: ") + std::strerror(errno);
    for (int fd : {out, err, null, report[0], report[1]}) {
      if (fd >= 0) ::close(fd);
    }
    return -1;
  }
  fflush(nullptr);
  // The caller takes SIGTERM and SIGINT from the fork on (AwaitReport); the
  // daemon gets the mask it had before.
  const sigset_t stops = StartStopSignals();
  sigset_t mask;
  pthread_sigmask(SIG_BLOCK, &stops, &mask);
  // The daemon and its children come to the caller, not to init, once the
  // session leader has gone: a stopped start can then reap them and tell
  // when its group has ended. The setting is not inherited by the fork.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  pid_t pid = fork();
  if (pid < 0) {
    *error = std::string("Cannot fork the daemon: ") + std::strerror(errno);
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    for (int fd : {out, err, null, report[0], report[1]}) ::close(fd);
    return -1;
  }
  if (pid > 0) {
    for (int fd : {out, err, null, report[1]}) ::close(fd);
    AwaitReport(pid, report[0], program);
  }
  ::close(report[0]);
  g_report_fd = report[1];
  if (setsid() < 0) DaemonSetupFailed("start a session");
  // Out of the caller's process group now: a terminal's Ctrl-C reaches only
  // the caller, which passes it on.
  pthread_sigmask(SIG_SETMASK, &mask, nullptr);
  // The session leader goes at once: the process that serves is not one,
  // so no terminal it ever opens can become its controlling terminal.
  pid = fork();
  if (pid < 0) DaemonSetupFailed("fork");
  if (pid > 0) _exit(0);
  if (chdir("/") != 0) DaemonSetupFailed("change to /");
  // Write-only logs: whatever inherits them can add to them but never read
  // them back.
  if (dup2(null, STDIN_FILENO) < 0 || dup2(out, STDOUT_FILENO) < 0 ||
      dup2(err, STDERR_FILENO) < 0) {
    DaemonSetupFailed("put its standard descriptors in place");
  }
  if (CloseAllFds() != 0) {
    CLOG(ERROR) << "Could not close all file descriptors.";
    DaemonSetupFailed("close its inherited descriptors");
  }
  // The lines the start wrote before the fork, into the daemon's own log.
  base::WriteStartLinesInDaemon();
  return 0;
}

void ReportDaemonReady() { SendReport("0\n"); }

void ReportDaemonFailed(const std::string& reason, int code) {
  if (code < 1 || code > 255) code = 255;
  SendReport(std::to_string(code) + "\n" + reason);
}

bool DaemonReportPending() { return g_report_fd >= 0; }

int DaemonStartFailed(const std::string& reason) {
  CLOG(ERROR) << reason;
  ReportDaemonFailed(reason, 255);
  return -1;
}

void ReportDaemonReadyOnceListening(const std::function<bool(std::chrono::seconds)>& listening) {
  if (!DaemonReportPending()) return;
  while (!listening(std::chrono::seconds(1))) {
  }
  ReportDaemonReady();
}

int CloseAllFds() { return CloseAllFds(::filesystem::DefaultPosix()); }

int CloseAllFds(const std::shared_ptr<::filesystem::PosixInterface>& posix) {
  std::vector<std::string> names;
  std::string dir = "/proc/" + std::to_string(getpid()) + "/fd";
  if (utils::filesystem::GetDirFiles(dir, &names, posix) != 0 || names.empty()) {
    if (g_report_fd < 3) return exec_internal::AllDescriptorsFrom3(true);
    // Around the report pipe.
    if (g_report_fd > 3 && close_range(3, static_cast<unsigned>(g_report_fd) - 1, 0) != 0) {
      return -1;
    }
    return close_range(static_cast<unsigned>(g_report_fd) + 1, ~0U, 0) == 0 ? 0 : -1;
  }
  for (const std::string& name : names) {
    char* end = nullptr;
    long fd = strtol(name.c_str(), &end, 10);
    if (end == name.c_str() || *end != '\0' || fd < 3 || fd > INT32_MAX) continue;
    if (fd == g_report_fd) continue;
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
