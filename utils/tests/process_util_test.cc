#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "filesystem/posix_impl.h"
#include "testing/temp_dir.h"
#include "utils/process_daemon.h"
#include "utils/process_math.h"

namespace utils {
namespace misc {
namespace {

TEST(ProcessMathTest, RealPath) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"/a/./b//c/", "/a/b/c"}, {"/a/..", "/"},       {"/a/../..", "/a/../.."}, {"/..", "/.."},
      {"a/b", "a/b"},           {"", ""},             {"/", "/"},               {"//", "/"},
      {"/a/b/../c", "/a/c"},    {"/a/.../b", "/a/.../b"}, {"/./.", "/"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.out, RealPath(c.in)) << c.in;
}

TEST(ProcessMathTest, Rounding) {
  struct Case {
    uint64_t value, divisor, ceil, up, down;
  } cases[] = {
      {0, 8, 0, 0, 0},   {9, 8, 2, 16, 8}, {8, 8, 1, 8, 8},
      {1, 1, 1, 1, 1},   {7, 3, 3, 9, 6},  {UINT64_MAX, 1, UINT64_MAX, UINT64_MAX, UINT64_MAX},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.ceil, Ceil(c.value, c.divisor)) << c.value << "/" << c.divisor;
    EXPECT_EQ(c.up, RoundUp(c.value, c.divisor)) << c.value << "/" << c.divisor;
    EXPECT_EQ(c.down, RoundDown(c.value, c.divisor)) << c.value << "/" << c.divisor;
  }
  EXPECT_EQ("Failed to lock the table", FailedToLockMessage("the table"));
}

size_t NaiveTrailingZeros(const unsigned char* p, size_t n) {
  size_t count = 0;
  while (count < n && p[n - 1 - count] == 0) ++count;
  return count;
}

TEST(ProcessMathTest, NumTrailingZeroBytes) {
  std::vector<unsigned char> b(24, 0);
  EXPECT_EQ(0u, NumTrailingZeroBytes(b.data(), 0));
  EXPECT_EQ(16u, NumTrailingZeroBytes(b.data(), 16));
  b[3] = 1;
  EXPECT_EQ(20u, NumTrailingZeroBytes(b.data(), 24));
  std::vector<unsigned char> eleven(11, 0);
  eleven[10] = 7;
  EXPECT_EQ(0u, NumTrailingZeroBytes(eleven.data(), 11));

  // Every length, start offset (alignment) and position of the last
  // non-zero byte up to a few words agrees with the plain count.
  std::vector<unsigned char> buf(128 + 8);
  for (size_t offset = 0; offset < 8; ++offset) {
    for (size_t len = 0; len <= 128; ++len) {
      unsigned char* p = buf.data() + offset;
      for (long nz = -1; nz < static_cast<long>(len); ++nz) {
        memset(buf.data(), 0, buf.size());
        if (nz >= 0) p[nz] = 0x80;
        ASSERT_EQ(NaiveTrailingZeros(p, len), NumTrailingZeroBytes(p, len))
            << "offset " << offset << " len " << len << " nz " << nz;
      }
    }
  }
  // Random large blocks.
  std::mt19937 rng(12);
  std::vector<unsigned char> big(65536);
  for (int round = 0; round < 50; ++round) {
    size_t data = rng() % big.size();
    memset(big.data(), 0, big.size());
    for (size_t i = 0; i < data; ++i) big[i] = static_cast<unsigned char>(rng());
    ASSERT_EQ(NaiveTrailingZeros(big.data(), big.size()),
              NumTrailingZeroBytes(big.data(), big.size()));
  }
}

class NoListing : public ::filesystem::PosixImpl {
 public:
  DIR* opendir(const char*) override {
    errno = EACCES;
    return nullptr;
  }
};

// Runs body in a child process and returns its exit code.
template <typename Body>
int InChild(Body body) {
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  EXPECT_EQ(pid, waitpid(pid, &status, 0));
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

TEST(ProcessDaemonTest, CloseAllFds) {
  for (bool listing : {true, false}) {
    int code = InChild([listing] {
      int a = open("/dev/null", O_RDONLY);
      int b = open("/dev/null", O_RDONLY);
      int c = dup2(a, 200);
      close(b);  // already closed when its turn comes
      int rc = listing ? CloseAllFds() : CloseAllFds(std::make_shared<NoListing>());
      if (rc != 0) return 1;
      for (int fd : {a, c}) {
        if (fcntl(fd, F_GETFD) != -1) return 2;
      }
      for (int fd : {0, 1, 2}) {
        if (fcntl(fd, F_GETFD) == -1) return 3;
      }
      return 0;
    });
    EXPECT_EQ(0, code) << "listing=" << listing;
  }
}

// What the detached process reports about itself, written to descriptor fd.
void Report(int fd, const std::string& extra_fd_state) {
  char cwd[PATH_MAX] = {0};
  if (getcwd(cwd, sizeof(cwd)) == nullptr) cwd[0] = '?';
  char target[PATH_MAX] = {0};
  ssize_t n = readlink("/proc/self/fd/0", target, sizeof(target) - 1);
  if (n < 0) target[0] = '?';
  std::string line = std::string("cwd=") + cwd + " leader=" +
                     (getsid(0) == getpid() ? "yes" : "no") + " stdin=" + target +
                     " extra=" + extra_fd_state + "\n";
  if (write(fd, line.data(), line.size()) < 0) _exit(9);
}

// Waits until the file holds a complete line containing needle.
bool WaitForContent(const std::string& path, const std::string& needle, std::string* text) {
  for (int i = 0; i < 100; ++i) {
    if (testing_kit::ReadWholeFile(path, text) && text->find(needle) != std::string::npos &&
        text->back() == '\n') {
      return true;
    }
    poll(nullptr, 0, 50);
  }
  return false;
}

// Runs body in a child that calls Daemonize(out, err); the exit status of
// that child (the caller of Daemonize) and its standard error. body runs in
// the daemon, whose exit status nobody sees.
template <typename Body>
int DaemonizeInChild(const std::string& out, const std::string& err, Body body,
                     std::string* caller_err) {
  testing_kit::TempDir dir;
  const std::string caller_log = dir.File("caller.err");
  const int code = InChild([&] {
    const int fd = open(caller_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || dup2(fd, 2) < 0) return 7;
    close(fd);
    std::string error;
    if (Daemonize(out, err, "prog", &error) != 0) {
      const std::string line = "refused: " + error + "\n";
      if (write(2, line.data(), line.size()) < 0) return 9;
      return 8;
    }
    _exit(body());
  });
  caller_err->clear();
  testing_kit::ReadWholeFile(caller_log, caller_err);
  return code;
}

TEST(ProcessDaemonTest, Daemonize) {
  testing_kit::TempDir dir;
  const std::string out = dir.File("out.log");
  const std::string err = dir.File("err.log");
  ASSERT_TRUE(testing_kit::WriteWholeFile(out, "old\n"));
  // The detached process reports through the log files; its report pipe
  // outlives CloseAllFds, and the caller exits with 0 once it is ready.
  std::string caller_err;
  const int extra = open("/dev/null", O_RDONLY);  // inherited, then closed
  int code = DaemonizeInChild(out, err, [extra] {
    Report(1, fcntl(extra, F_GETFD) == -1 ? "closed" : "open");
    // The log files can be added to, never read back through 1 or 2.
    std::string line = "to-err";
    for (int fd : {1, 2}) {
      const int flags = fcntl(fd, F_GETFL);
      char c;
      const bool write_only = (flags & O_ACCMODE) == O_WRONLY && (flags & O_APPEND) != 0 &&
                              read(fd, &c, 1) < 0 && errno == EBADF;
      line += write_only ? " append-only" : " readable";
    }
    line += DaemonReportPending() ? " pending" : " no-pipe";
    line += "\n";
    if (write(2, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 9;
    ReportDaemonReady();
    ReportDaemonFailed("too late", 3);  // after a report: nothing
    return DaemonReportPending() ? 9 : 0;
  }, &caller_err);
  close(extra);
  EXPECT_EQ(0, code) << caller_err;
  EXPECT_EQ("", caller_err);
  std::string text;
  ASSERT_TRUE(WaitForContent(out, "cwd=", &text));
  EXPECT_EQ("old\ncwd=/ leader=no stdin=/dev/null extra=closed\n", text);
  ASSERT_TRUE(WaitForContent(err, "to-err", &text));
  EXPECT_EQ("to-err append-only append-only pending\n", text);
}

// What the caller of Daemonize sees of each way a start can end.
TEST(ProcessDaemonTest, TheCallerExitsWithTheDaemonsReport) {
  testing_kit::TempDir dir;
  const std::string log = dir.File("daemon.log");
  struct Case {
    const char* name;
    std::function<int()> body;
    int code;
    std::string caller_err;
  };
  const Case cases[] = {
      {"failed", [] { ReportDaemonFailed("the lock is taken", 255); return 0; }, 255,
       "the lock is taken\n"},
      {"failed with its own code", [] { ReportDaemonFailed("no key\n", 7); return 0; }, 7,
       "no key\n"},
      {"a code out of range", [] { ReportDaemonFailed("odd", 0); return 0; }, 255, "odd\n"},
      {"ended without a report", [] { return 1; }, 1,
       "prog ended before it was ready; see its log\n"},
      {"killed before a report", [] { raise(SIGKILL); return 0; }, 1,
       "prog ended before it was ready; see its log\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string caller_err;
    EXPECT_EQ(c.code, DaemonizeInChild(log, log, c.body, &caller_err));
    EXPECT_EQ(c.caller_err, caller_err);
  }
}

// A log file that cannot be opened refuses the start before anything is
// forked; an empty name is /dev/null.
TEST(ProcessDaemonTest, ALogFileThatCannotBeOpenedRefusesTheStart) {
  testing_kit::TempDir dir;
  const std::string ok = dir.File("ok.log");
  const std::string missing = dir.File("missing/out.log");
  for (bool as_stdout : {true, false}) {
    SCOPED_TRACE(as_stdout);
    std::string caller_err;
    const int code = DaemonizeInChild(as_stdout ? missing : ok, as_stdout ? ok : missing,
                                      [] { return 0; }, &caller_err);
    EXPECT_EQ(8, code);
    EXPECT_EQ("refused: Cannot open the daemon's log file " + missing +
                  ": No such file or directory\n",
              caller_err);
  }
  std::string caller_err;
  const int code = DaemonizeInChild("", ok, [] {
    char target[PATH_MAX] = {0};
    if (readlink("/proc/self/fd/1", target, sizeof(target) - 1) < 0) return 4;
    const std::string line = std::string("stdout=") + target + "\n";
    if (write(2, line.data(), line.size()) < 0) return 9;
    ReportDaemonReady();
    return 0;
  }, &caller_err);
  EXPECT_EQ(0, code) << caller_err;
  std::string text;
  ASSERT_TRUE(WaitForContent(ok, "stdout=", &text));
  EXPECT_EQ("stdout=/dev/null\n", text);
}

// True once pid has ended: no such process, or a zombie nobody reaped yet
// (the daemon's parent, the session leader, is gone).
bool Ended(pid_t pid) {
  std::string stat;
  if (!testing_kit::ReadWholeFile("/proc/" + std::to_string(pid) + "/stat", &stat)) return true;
  const size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z';
}

// SIGTERM or SIGINT to the caller before the daemon reported: the caller
// passes it on, says so in one line and exits with 128 + the signal once no
// process of the daemon's group is left. A daemon that does not end on the
// signal (it ignores SIGINT as a background job inherits it, or blocks
// SIGTERM) gets SIGTERM after a second and SIGKILL a second later; a ready
// report meanwhile changes nothing.
TEST(ProcessDaemonTest, AStopSignalBeforeTheReportStopsTheStart) {
  struct Case {
    const char* name;
    int signo;
    bool ignore_sigint;     // inherited from the caller
    bool block_sigterm;     // in the daemon and its child
    bool ready_meanwhile;   // the daemon reports ready after the signal
    int min_ms, max_ms;     // how long the caller takes
  };
  const Case cases[] = {
      {"SIGTERM", SIGTERM, false, false, false, 0, 800},
      {"SIGINT", SIGINT, false, false, false, 0, 800},
      {"SIGINT ignored", SIGINT, true, false, false, 1000, 1800},
      {"SIGINT ignored, ready meanwhile", SIGINT, true, false, true, 1000, 1800},
      {"SIGTERM blocked", SIGTERM, false, true, false, 2000, 2800},
      {"SIGINT ignored, SIGTERM blocked", SIGINT, true, true, false, 2000, 2800},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = c.signo == SIGTERM ? "SIGTERM" : "SIGINT";
    testing_kit::TempDir dir;
    const std::string caller_log = dir.File("caller.err");
    const std::string pid_file = dir.File("daemon.pid");
    const pid_t caller = fork();
    if (caller == 0) {
      const int fd = open(caller_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd < 0 || dup2(fd, 2) < 0) _exit(7);
      close(fd);
      if (c.ignore_sigint) signal(SIGINT, SIG_IGN);
      std::string error;
      if (Daemonize(dir.File("daemon.log"), dir.File("daemon.log"), "prog", &error) != 0) {
        _exit(8);
      }
      if (c.block_sigterm) {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGTERM);
        sigprocmask(SIG_BLOCK, &set, nullptr);
      }
      // A child of the daemon's own, in its group: it must go too.
      const pid_t child = fork();
      if (child == 0) {
        for (int i = 0; i < 300; ++i) poll(nullptr, 0, 100);
        _exit(0);
      }
      const std::string line = std::to_string(getpid()) + " " + std::to_string(child) + "\n";
      const int out = open(pid_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (out < 0 || write(out, line.data(), line.size()) < 0) _exit(9);
      close(out);
      if (c.ready_meanwhile) {
        poll(nullptr, 0, 300);
        ReportDaemonReady();
      }
      for (int i = 0; i < 300; ++i) poll(nullptr, 0, 100);
      _exit(0);
    }
    ASSERT_GT(caller, 0);
    std::string text;
    ASSERT_TRUE(WaitForContent(pid_file, "\n", &text));
    const pid_t daemon = static_cast<pid_t>(std::atoi(text.c_str()));
    const pid_t child = static_cast<pid_t>(std::atoi(text.c_str() + text.find(' ') + 1));
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_EQ(0, kill(caller, c.signo));
    int status = 0;
    while (waitpid(caller, &status, WNOHANG) == 0 &&
           std::chrono::steady_clock::now() - sent < std::chrono::seconds(6)) {
      poll(nullptr, 0, 10);
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - sent).count();
    if (!WIFEXITED(status) && !WIFSIGNALED(status)) {
      kill(caller, SIGKILL);
      waitpid(caller, &status, 0);
    }
    const bool daemon_ended = Ended(daemon);
    const bool child_ended = Ended(child);
    if (!daemon_ended) kill(daemon, SIGKILL);
    if (!child_ended) kill(child, SIGKILL);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + c.signo) << status;
    EXPECT_GE(took, c.min_ms);
    EXPECT_LT(took, c.max_ms);
    EXPECT_TRUE(daemon_ended);
    EXPECT_TRUE(child_ended);
    testing_kit::ReadWholeFile(caller_log, &text);
    EXPECT_EQ("Received " + name + " before prog was ready; passed it on and stopped the start\n",
              text);
  }
}

// The daemon is in a session of its own without leading it, so a terminal
// it opens without O_NOCTTY does not become its controlling terminal.
TEST(ProcessDaemonTest, TheDaemonNeverGainsAControllingTerminal) {
  testing_kit::TempDir dir;
  const std::string out = dir.File("out.log");
  const pid_t caller_session = getsid(0);
  std::string caller_err;
  const int code = DaemonizeInChild(out, "/dev/null", [&] {
    ReportDaemonReady();
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char slave[128] = {0};
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 ||
        ptsname_r(master, slave, sizeof(slave)) != 0) {
      return 4;
    }
    const long long before = testing_kit::ControllingTerminal();
    const int fd = open(slave, O_RDWR | O_CLOEXEC);  // no O_NOCTTY on purpose
    const std::string line =
        std::string("leader=") + (getsid(0) == getpid() ? "yes" : "no") +
        " new_session=" + (getsid(0) != caller_session ? "yes" : "no") +
        " opened=" + (fd >= 0 ? "yes" : "no") + " tty=" + std::to_string(before) + "," +
        std::to_string(testing_kit::ControllingTerminal()) + "\n";
    if (write(1, line.data(), line.size()) < 0) return 9;
    return 0;
  }, &caller_err);
  EXPECT_EQ(0, code) << caller_err;
  std::string text;
  ASSERT_TRUE(WaitForContent(out, "tty=", &text));
  EXPECT_EQ("leader=no new_session=yes opened=yes tty=0,0\n", text);
}

}  // namespace
}  // namespace misc
}  // namespace utils
