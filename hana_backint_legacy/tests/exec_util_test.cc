/*
 * Starts real shells and small programs through the command runners and checks result codes,
 * captured output, log text and open descriptors. Two result styles appear: RunCommand and
 * SafeExec give the exit code as it is and 128 plus the number for a signal, while the ForkAndExec
 * runners that wait give the code or signal negated. Log checks go through LogWatch, which must be
 * created before the call whose messages it should see. Where a call would change or end the test
 * process, the test forks and the child reports through its exit status or through files.
 */
#include "platform/common.h"
#include "hana_backint_legacy/exec_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <regex>

#include "hana_backint_legacy/backint_log.h"
#include "platform/os.h"
#include "testing/temp_dir.h"
#include "testing/test_users.h"

namespace utils {
namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// What the runner logged while the object lived.
class LogWatch {
 public:
  // Keeps the log's present length, and Added returns what lies beyond it. This holds only while
  // the log grows; if it became shorter than that, substr would throw.
  LogWatch() : before_(backint::g_logger.AllLogs().size()) {}
  std::string Added() const { return backint::g_logger.AllLogs().substr(before_); }

 private:
  size_t before_;
};

// A read failure is not reported here, which lets the daemon test poll for a file that may not
// exist yet.
std::string ReadAll(const std::string& path) {
  std::string text;
  testing_kit::ReadWholeFile(path, &text);
  return text;
}

int OpenDescriptorCount() {
  int count = 0;
  // F_GETFD fails on a closed descriptor and has no side effect on an open one. Descriptors from
  // 4096 up are not counted.
  for (int fd = 0; fd < 4096; ++fd) count += fcntl(fd, F_GETFD) >= 0 ? 1 : 0;
  return count;
}

TEST(RunnerDescriptorTest, RunnersLeaveNoDescriptorBehind) {
  const int before = OpenDescriptorCount();
  std::string out;
  // One descriptor lost per round would raise the count by 20. The path that does not exist covers
  // the failure route as well as the normal one.
  for (int i = 0; i < 20; ++i) {
    RunCommand("echo x", &out);
    RunCommandWithTimeout("echo x", 5, &out);
    SafeExec("true");
    ForkAndExecAndWait("/bin/true", {});
    ForkAndExecAndWait("/no/such", {});
    SafeExecWithInputAndTimeout({"/bin/cat"}, "in", 0);
  }
  EXPECT_EQ(before, OpenDescriptorCount());
}

TEST(ShellQuoteTest, SingleQuotesEverything) {
  EXPECT_EQ("''", platform::ShellQuote(""));
  EXPECT_EQ("'a b'", platform::ShellQuote("a b"));
  // A single quote cannot be escaped inside single quotes, so the quoting closes, adds \' and
  // opens again: it's becomes 'it'\''s'.
  EXPECT_EQ("'it'\\''s'", platform::ShellQuote("it's"));
}

// The command reaches the shell as written, with or without the time-out
// wrapper: the wrapper adds no expansion and takes no quote away.
TEST(RunCommandTest, QuotingTableRunsInert) {
  testing_kit::TempDir dir;
  // The backtick row would create this file if any layer expanded its text, so its absence at the
  // end proves the text stayed inert.
  const std::string marker = dir.File("marker");
  struct Case {
    const char* name;
    std::string command;
    std::string expected;
  };
  // Two layers of escaping apply. In the first row the shell receives "a\"b" and prints a"b. Each
  // command runs bare and under the time-out wrapper, and both must print the same.
  const std::vector<Case> cases = {
      {"double quote", "printf '%s' \"a\\\"b\"", "a\"b"},
      {"dollar", "printf '%s' '$HOME $(id)'", "$HOME $(id)"},
      {"backtick", "printf '%s' '`touch " + marker + "`'", "`touch " + marker + "`"},
      {"single quote", "printf '%s' \"it's\"", "it's"},
      {"all at once", "printf '%s' \"'\\\"\\$x\\`\"", "'\"$x`"},
      {"trailing quote", "printf '%s' \"x'\"", "x'"},
  };
  for (const Case& c : cases) {
    std::string plain;
    EXPECT_EQ(0, RunCommand(c.command, &plain)) << c.name;
    EXPECT_EQ(c.expected, plain) << c.name;
    std::string wrapped;
    EXPECT_EQ(0, RunCommandWithTimeout(c.command, 5, &wrapped)) << c.name;
    EXPECT_EQ(c.expected, wrapped) << c.name;
    EXPECT_EQ(0, SafeExecWithTimeout(c.command + " >/dev/null", 5)) << c.name;
  }
  struct stat st;
  EXPECT_NE(0, stat(marker.c_str(), &st)) << "a backtick was run";
}

TEST(RunCommandTest, OutputIsAppendedAndExitCodesReported) {
  std::string out;
  ASSERT_EQ(0, RunCommand(os_uuidgen_cmd(), &out));
  ASSERT_EQ(0, RunCommand(os_uuidgen_cmd(), &out));
  // The two calls share one string, so the pattern asks for exactly two lines of 36 characters; a
  // runner that overwrote its output would leave one.
  EXPECT_TRUE(std::regex_match(out, std::regex("([0-9a-f-]{36}\n){2}"))) << out;

  LogWatch watch;
  std::string none;
  EXPECT_EQ(3, RunCommand("exit 3", &none));
  EXPECT_EQ("", none);
  EXPECT_NE(std::string::npos,
            watch.Added().find("Command exits with non-zero exit code (3): exit 3"));

  // Long output may arrive in several reads, and the 5000 characters must come back joined, with
  // the newline kept.
  const std::string line(5000, 'q');
  std::string long_out;
  ASSERT_EQ(0, RunCommand("printf '%s\\n' " + line, &long_out));
  EXPECT_EQ(line + "\n", long_out);
}

TEST(RunCommandTest, StandardErrorIsCapturedOnlyUnderTheWrapper) {
  std::string out;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(0, RunCommand("echo to-err >&2; echo to-out", &out));
  // Without the wrapper the command inherits standard error, so its text lands in the test's own
  // capture and not in out.
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ("to-out\n", out);
  EXPECT_NE(std::string::npos, err.find("to-err"));
  std::string wrapped;
  EXPECT_EQ(0, RunCommandWithTimeout("echo to-err >&2; echo to-out", 5, &wrapped));
  // The wrapper adds 2>&1, so both streams share the string. Each line is searched for separately,
  // without relying on their order.
  EXPECT_NE(std::string::npos, wrapped.find("to-err\n"));
  EXPECT_NE(std::string::npos, wrapped.find("to-out\n"));
}

TEST(RunCommandTest, ASignalEndedCommandFails) {
  std::string out;
  // $$ is the shell's own process id, so the shell itself dies by the signal: 128 + 9 gives 137,
  // and SIGTERM below gives 143.
  EXPECT_EQ(128 + 9, RunCommand("kill -9 $$", &out));
  EXPECT_EQ(128 + 15, SafeExec("kill -TERM $$"));
  EXPECT_EQ(128 + 15, RunCommandWithTimeout("kill -TERM $$", 5, &out));
}

TEST(RunCommandTest, TimeOutGives124AndIsLogged) {
  LogWatch watch;
  std::string out;
  const auto start = Clock::now();
  // 124 is the timeout tool's own exit code for an expired limit. The ten-second bound shows that
  // the thirty-second sleep was cut short.
  EXPECT_EQ(124, RunCommandWithTimeout("sleep 30", 1, &out));
  EXPECT_LT(SecondsSince(start), 10);
  // The command is passed to bash as one quoted word, and the redirection stands outside it so
  // that it covers the tool's messages too.
  EXPECT_NE(std::string::npos, watch.Added().find("Command timed out: exec /usr/bin/timeout 1 "
                                                   "/bin/bash -c 'sleep 30' 2>&1"));
  EXPECT_EQ(124, SafeExecWithTimeout("sleep 30", 1));
}

// A command that ignores the tool's signal, and a background process that
// keeps the output pipe open, cannot hold the runner.
TEST(RunCommandTest, TheProcessGroupIsKilledAtTheTimeOut) {
  std::string out;
  const auto start = Clock::now();
  // An ignored signal stays ignored across exec, so the sleep survives SIGTERM as well. SIGKILL
  // follows after the grace period, hence 128 + 9 = 137 instead of 124.
  EXPECT_EQ(137, RunCommandWithTimeout("trap '' TERM; sleep 60; echo late", 1, &out));
  // One second of limit, the grace period, and five seconds of slack for a slow machine.
  EXPECT_LT(SecondsSince(start), 1 + kTimeoutGraceSeconds + 5);
  EXPECT_EQ(std::string::npos, out.find("late"));

  const auto bg_start = Clock::now();
  std::string bg;
  // The background sleep keeps only standard output, which is the runner's pipe. Waiting for end
  // of file would take 20 seconds; the runner has to return once the shell itself has ended.
  EXPECT_EQ(0, RunCommand("sleep 20 </dev/null 2>/dev/null & echo started", &bg));
  EXPECT_EQ("started\n", bg);
  EXPECT_LT(SecondsSince(bg_start), 10);
}

TEST(RunCommandTest, TimeOutZeroRunsTheLineUnwrapped) {
  LogWatch watch;
  std::string out;
  // Zero means no limit: the line runs without the tool, and the log shows it bare.
  EXPECT_EQ(0, RunCommandWithTimeout("echo plain", 0, &out));
  EXPECT_EQ("plain\n", out);
  EXPECT_NE(std::string::npos, watch.Added().find("Executing: echo plain\n"));
  EXPECT_EQ(std::string::npos, watch.Added().find("timeout"));
}

TEST(ForkAndExecTest, ResultsOfExitSignalAndMissingProgram) {
  EXPECT_EQ(0, ForkAndExecAndWait("/bin/sh", {"-c", "exit 0"}));
  // Exit codes and signals are both negated, so -9 alone does not tell exit code 9 from signal 9.
  EXPECT_EQ(-2, ForkAndExecAndWait("/bin/sh", {"-c", "exit 2"}));
  EXPECT_EQ(-9, ForkAndExecAndWait("/bin/sh", {"-c", "kill -9 $$"}));
  LogWatch watch;
  // The waiting form gives -1 while the log carries -2, which is -ENOENT. ForkAndExec, which does
  // not wait, returns that -2 itself.
  EXPECT_EQ(-1, ForkAndExecAndWait("/no/such/program", {}));
  EXPECT_NE(std::string::npos, watch.Added().find("Could not stat binary: /no/such/program, error: -2"));
  EXPECT_EQ(-2, ForkAndExec("/no/such/program", {}, false));
  // The vector form takes the program from the first element, so an empty vector has nothing to
  // run and gives -1.
  EXPECT_EQ(-1, ForkAndExecAndWait(std::vector<std::string>{}));
  EXPECT_EQ(-3, ForkAndExecAndWait(std::vector<std::string>{"/bin/sh", "-c", "exit 3"}));
}

TEST(ForkAndExecTest, ChildFailuresAreLoggedByTheParent) {
  testing_kit::TempDir dir;
  LogWatch watch;
  // The program exists but the working directory does not; the failed chdir comes back as -ENOENT,
  // that is -2.
  EXPECT_EQ(-ENOENT, ForkAndExecAndWait("/bin/true", {}, dir.File("absent"), false));
  EXPECT_NE(std::string::npos,
            watch.Added().find("Failed to chdir to: " + dir.File("absent") + ", error: -2"));
  const std::string not_exec = dir.File("data");
  ASSERT_TRUE(testing_kit::WriteWholeFile(not_exec, "not a program"));
  // The file exists, so the check for a missing binary passes. With no execute bit set, exec then
  // fails, even for root.
  chmod(not_exec.c_str(), 0644);
  EXPECT_EQ(-1, ForkAndExecAndWait(not_exec, {}));
  EXPECT_NE(std::string::npos, watch.Added().find("Failed to exec: " + not_exec + ", error: -1"));
}

TEST(ForkAndExecTest, DirectoryEnvironmentAndRedirect) {
  testing_kit::TempDir dir;
  const std::string out = dir.File("out");
  EXPECT_EQ(0, ForkAndExecAndWait("/bin/sh",
                                  {"-c", "pwd > " + out + "; echo \"$VLM_EXTRA\" >> " + out},
                                  dir.path(), false, {"VLM_EXTRA=extra value"}));
  // The first line is the working directory, the second the added variable; its value keeps the
  // space.
  EXPECT_EQ(dir.path() + "\nextra value\n", ReadAll(out));
  const std::string fds = dir.File("fds");
  // Command substitution gives readlink a pipe as its output, but $$ still names the outer shell,
  // so the shell's own descriptors are read. They are saved in a, b and c before echo is
  // redirected to the file.
  EXPECT_EQ(0, ForkAndExecAndWait("/bin/sh",
                                  {"-c", "a=$(readlink /proc/$$/fd/0); b=$(readlink /proc/$$/fd/1);"
                                         " c=$(readlink /proc/$$/fd/2); echo $a $b $c > " + fds},
                                  "", true));
  EXPECT_EQ("/dev/null /dev/null /dev/null\n", ReadAll(fds));
}

// Descriptors 0 to 2 reach the program even when the caller marked them
// close-on-exec; every other descriptor is closed.
TEST(ForkAndExecTest, StandardDescriptorsStayOpenAndOthersAreClosed) {
  const int leaked = open("/dev/null", O_RDONLY);  // not close-on-exec
  ASSERT_GT(leaked, 2);
  int saved[3];
  for (int fd = 0; fd <= 2; ++fd) {
    saved[fd] = fcntl(fd, F_GETFD);
    // Marks the test's own standard descriptors close-on-exec, so the program has them only if the
    // runner clears the flag. The old flags are saved for the restore below.
    fcntl(fd, F_SETFD, saved[fd] | FD_CLOEXEC);
  }
  // The exit code tells what went wrong: 10, 11 or 12 for a closed standard descriptor, 20 when
  // the extra one is still open.
  const std::string check = "for f in 0 1 2; do [ -e /proc/$$/fd/$f ] || exit 1$f; done; "
                            "[ -e /proc/$$/fd/" + std::to_string(leaked) + " ] && exit 20; exit 0";
  const int direct = ForkAndExecAndWait("/bin/sh", {"-c", check});
  const int redirected = ForkAndExecAndWait("/bin/sh", {"-c", check}, "", true);
  std::string out;
  const int shell = RunCommand(check, &out);
  // Results are held in variables so that the flags are restored before anything is checked. Later
  // tests, such as the one for SetCloseOnExec, expect these flags to be clear.
  for (int fd = 0; fd <= 2; ++fd) fcntl(fd, F_SETFD, saved[fd]);
  close(leaked);
  EXPECT_EQ(0, direct);
  EXPECT_EQ(0, redirected);
  EXPECT_EQ(0, shell);
}

TEST(ForkAndExecTest, TimeOutToolEndsTheProgram) {
  const auto start = Clock::now();
  EXPECT_EQ(-124, ForkAndExecAndWaitWithTimeout("/bin/sleep", {"30"}, 1));
  EXPECT_LT(SecondsSince(start), 10);
  EXPECT_EQ(-4, ForkAndExecAndWaitWithTimeout("/bin/sh", {"-c", "exit 4"}, 10));
  testing_kit::TempDir dir;
  const std::string out = dir.File("args");
  // With sh -c, the words after the script become $0 and $1. "second arg" arriving whole shows
  // that the wrapper does not split arguments.
  EXPECT_EQ(0, ForkAndExecAndWaitWithTimeout(
                   "/bin/sh", {"-c", "echo \"$0|$1\" > " + out, "first", "second arg"}, 10));
  EXPECT_EQ("first|second arg\n", ReadAll(out));
}

TEST(SafeExecWithInputTest, InputReachesStandardInputThenEndOfFile) {
  // cat returns only at end of file, so the runner has to close its end of the pipe after writing.
  // Exit 9 would mean wrong input; 7 comes back without a change of sign.
  EXPECT_EQ(7, SafeExecWithInputAndTimeout(
                   {"/bin/sh", "-c", "x=$(cat); [ \"$x\" = abc ] || exit 9; exit 7"}, "abc", 0));
  EXPECT_EQ(7, SafeExecWithInputAndTimeout(
                   {"/bin/sh", "-c", "x=$(cat); [ \"$x\" = abc ] || exit 9; exit 7"}, "abc", 10));
  EXPECT_EQ(5, SafeExecWithInputAndTimeout({"/bin/sh", "-c", "exit 5"}, "", 0));
  // Without a time-out this runner gives the bare signal number, 9, and not 128 + 9.
  EXPECT_EQ(9, SafeExecWithInputAndTimeout({"/bin/sh", "-c", "cat >/dev/null; kill -9 $$"}, "x", 0));
  EXPECT_EQ(-1, SafeExecWithInputAndTimeout({}, "x", 0));
  EXPECT_EQ(124, SafeExecWithInputAndTimeout({"/bin/sleep", "30"}, "", 1));
}

TEST(SafeExecWithInputTest, AReaderThatLeavesEarlyFailsTheCallNotTheProcess) {
  LogWatch watch;
  // 4 << 20 is 4194304 bytes, far more than a default Linux pipe holds, so the write cannot finish
  // before /bin/true has gone. The caller must get -1 and not be ended by SIGPIPE.
  const std::string input(4 << 20, 'i');
  EXPECT_EQ(-1, SafeExecWithInputAndTimeout({"/bin/true"}, input, 0));
  EXPECT_NE(std::string::npos, watch.Added().find("Parent failed to write to pipe"));
}

TEST(ExecWithRedirectTest, OutputAndErrorGoToTheLogFile) {
  testing_kit::TempDir dir;
  const std::string log = dir.File("run.log");
  // Returns the child's process id without waiting, so each caller has to reap it with waitpid. An
  // empty user name means no change of user.
  const int pid = ExecWithRedirect("echo out; echo err >&2", log, "");
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ("out\nerr\n", ReadAll(log));
  struct stat st;
  ASSERT_EQ(0, stat(log.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 07777);

  LogWatch watch;
  const int bad = ExecWithRedirect("true", dir.File("no/such/dir/log"), "");
  // The log file is opened in the child, so the call still returns a process id; the failure shows
  // only in the exit status and the log.
  ASSERT_GT(bad, 0);
  ASSERT_EQ(bad, waitpid(bad, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0);
  EXPECT_NE(std::string::npos, watch.Added().find("Log file creation failed for "));
}

TEST(ExecWithRedirectTest, RunsAsAnExistingUserOnly) {
  const std::string why = testing_kit::EnsureTestUsers();
  if (!why.empty()) GTEST_SKIP() << why;
  testing_kit::TempDir dir;
  // The other user needs search permission on the directory to reach the log file in it.
  chmod(dir.path().c_str(), 0755);
  const std::string log = dir.File("user.log");
  const int pid = ExecWithRedirect("id -un", log, testing_kit::kSapAdminUser);
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  EXPECT_EQ(std::string(testing_kit::kSapAdminUser) + "\n", ReadAll(log));
  // root, a name shaped like an option and an unknown name are all refused with -1, before there
  // is a child to wait for.
  EXPECT_EQ(-1, ExecWithRedirect("id", log, "root"));
  EXPECT_EQ(-1, ExecWithRedirect("id", log, "-c"));
  EXPECT_EQ(-1, ExecWithRedirect("id", log, "no-such-user-here"));
}

TEST(DescriptorTest, SetCloseOnExecMarksAllButTheStandardOnes) {
  const int fd = open("/dev/null", O_RDONLY);
  ASSERT_GT(fd, 2);
  // This changes the test process itself; descriptors 0 to 2 are left out so that programs started
  // later still get them.
  EXPECT_EQ(0, SetCloseOnExec());
  EXPECT_NE(0, fcntl(fd, F_GETFD) & FD_CLOEXEC);
  for (int std_fd = 0; std_fd <= 2; ++std_fd) EXPECT_EQ(0, fcntl(std_fd, F_GETFD) & FD_CLOEXEC);
  close(fd);
}

TEST(DescriptorTest, CloseAllFdsLeavesOnlyTheStandardOnes) {
  // Runs in a child because the call would close the test program's own descriptors. The child
  // opens one first so that there is something to close; exit 2 means the call failed, 3 that a
  // descriptor stayed open.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    open("/dev/null", O_RDONLY);
    if (CloseAllFds() != 0) _exit(2);
    for (int fd = 3; fd < 1024; ++fd) {
      if (fcntl(fd, F_GETFD) >= 0) _exit(3);
    }
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
}

TEST(DaemonizeTest, TheDetachedProcessWritesToItsFiles) {
  testing_kit::TempDir dir;
  const std::string out = dir.File("out");
  const std::string err = dir.File("err");
  // Daemonize detaches by letting the calling process end, so a child is used up here. waitpid
  // sees that child leave with 0 while the detached process goes on and writes the files.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    umask(022);
    if (Daemonize(out, err) != 0) _exit(1);
    // A process whose session id equals its own process id leads that session; together with the
    // root directory this gives "out 1 1" below.
    const bool new_session = getsid(0) == getpid();
    char cwd[64];
    const bool at_root = getcwd(cwd, sizeof(cwd)) != nullptr && std::string(cwd) == "/";
    dprintf(1, "out %d %d\n", new_session, at_root);
    dprintf(2, "err\n");
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The detached process is not our child and cannot be waited for, so its output is polled for up
  // to 100 times 50 ms, five seconds. It writes err last, so once err is complete out is too.
  for (int i = 0; i < 100 && ReadAll(err) != "err\n"; ++i) usleep(50000);
  EXPECT_EQ("out 1 1\n", ReadAll(out));
  EXPECT_EQ("err\n", ReadAll(err));
  struct stat st;
  ASSERT_EQ(0, stat(out.c_str(), &st));
  EXPECT_EQ(0640u, st.st_mode & 07777);
}

}  // namespace
}  // namespace utils
