/*
 * Runs small real programs through the process runners and checks what comes back: return values,
 * captured output, log lines, file modes and open descriptors. The runners report in two styles
 * that the expected numbers depend on: the ForkAndExecAndWait family negates a child's exit status
 * or signal, while the SafeExec family and ShellExitCode give it as a positive number. The fixture
 * gives each test a temporary directory and restores gflags afterwards. The environment and
 * descriptor 1 belong to the whole process and are not covered by that, so tests that change them
 * undo it by hand.
 */
#include "utils/exec_program.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "execd/client_lib.h"
#include "testing/temp_dir.h"
#include "utils/exec_command.h"
#include "utils/stringutils.h"
#include "utils/tests/log_capture.h"

namespace utils {
namespace misc {
namespace {

using testing_kit::TempDir;

// saver_ records the flags when the fixture is constructed, before SetUp changes them, so a flag
// set inside a test body, such as FLAGS_log_dir, is put back too.
class ExecProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FLAGS_socket_path_prefix = dir_.path();
    FLAGS_dev_mode_file = dir_.File("no-dev-mode");
  }
  gflags::FlagSaver saver_;
  TempDir dir_;
};

// Copies the entries into strings so that they compare by content rather than by pointer, and
// leaves out the null that ends the array.
std::vector<std::string> Entries(const std::vector<char*>& env) {
  std::vector<std::string> out;
  for (char* e : env) {
    if (e != nullptr) out.push_back(e);
  }
  return out;
}

TEST_F(ExecProgramTest, BuildEnvironment) {
  // Sets up two cases: H_EXEC_A is inherited as 1 and overridden by an extra entry, while H_EXEC_B
  // is not inherited but given twice. The results must be one H_EXEC_A=2 and one H_EXEC_B=y.
  setenv("H_EXEC_A", "1", 1);
  unsetenv("H_EXEC_B");
  std::vector<std::string> extra = {"H_EXEC_A=2", "H_EXEC_B=x", "H_EXEC_B=y"};
  std::vector<char*> env = BuildEnvironment(extra);
  ASSERT_FALSE(env.empty());
  // The exec calls find the end of an environment array by its null pointer.
  EXPECT_EQ(nullptr, env.back());
  std::vector<std::string> entries = Entries(env);
  // The prefixes include the equals sign, so a longer variable name that starts the same is not
  // counted.
  auto count_prefix = [&](const std::string& prefix) {
    return std::count_if(entries.begin(), entries.end(),
                         [&](const std::string& e) { return e.compare(0, prefix.size(), prefix) == 0; });
  };
  EXPECT_EQ(1, count_prefix("H_EXEC_A="));
  EXPECT_EQ(1, count_prefix("H_EXEC_B="));
  EXPECT_NE(entries.end(), std::find(entries.begin(), entries.end(), "H_EXEC_A=2"));
  EXPECT_NE(entries.end(), std::find(entries.begin(), entries.end(), "H_EXEC_B=y"));
  EXPECT_EQ(1, count_prefix("PATH="));
  unsetenv("H_EXEC_A");
}

TEST_F(ExecProgramTest, ForkAndExecAndWaitResults) {
  EXPECT_EQ(0, ForkAndExecAndWait("/bin/true", {}));
  EXPECT_EQ(-3, ForkAndExecAndWait("/bin/sh", {"-c", "exit 3"}));
  // The shell kills itself, and signal 9 comes back as -9 in the same form as exit 3 comes back as
  // -3, so the number alone does not tell a signal from an exit.
  EXPECT_EQ(-9, ForkAndExecAndWait({"/bin/sh", "-c", "kill -9 $$"}));
  EXPECT_EQ(-1, ForkAndExecAndWait("/no/such/program", {}));
  // Without the wait, the call itself answers with the negated errno instead of a pid; the waiting
  // form above gives -1 for the same path.
  EXPECT_EQ(-ENOENT, ForkAndExec("/no/such/program", {}, false));
  testing_kit::LogCapture logs;
  EXPECT_EQ(-1, ForkAndExecAndWait(std::vector<std::string>{}));
  EXPECT_EQ("Expected a command and arguments, got empty vector.",
            logs.Messages(google::GLOG_ERROR).back());
  // Working directory and extra environment; a later extra entry wins.
  EXPECT_EQ(0, ForkAndExecAndWait("/bin/sh",
                                  {"-c", "test \"$(pwd)\" = / && test \"$H_EXEC_X\" = 'a b'"}, "/",
                                  false, {"H_EXEC_X=old", "H_EXEC_X=a b"}));
  // A working directory that cannot be entered ends the child with errno.
  EXPECT_EQ(-ENOENT, ForkAndExecAndWait("/bin/true", {}, "/no/such/dir", true));
  // 124 is the status timeout(1) uses for an expired limit, negated here like the other results of
  // this family.
  EXPECT_EQ(-124, ForkAndExecAndWaitWithTimeout("/bin/sleep", {"5"}, 1));
  EXPECT_EQ(-7, ForkAndExecAndWaitWithTimeout("/bin/sh", {"-c", "exit 7"}, 10));
  // Values reach the program as single argv words, nothing runs.
  std::string marker = dir_.File("ran");
  // Had a shell seen these words, the substitution would have created the marker file; its absence
  // afterwards is the proof that none did.
  EXPECT_EQ(0, ForkAndExecAndWait("/bin/echo", {"$(touch " + marker + ")", "`id`", ";", "-x"},
                                  "", true));
  EXPECT_NE(0, access(marker.c_str(), F_OK));
}

// What a runner's child writes on its standard error, and a step that fails
// between fork and exec, reach this process's log as its own lines (at
// ERROR when the child failed), and never its standard error as they are.
TEST_F(ExecProgramTest, ChildErrorsAndAfterForkFailuresAreLoggedNotWrittenRaw) {
  // Shaped like a glog line header, so at the start of a line it would pass for a real entry of
  // the log.
  const std::string forged = "E20261229 05:00:00.000000  1 host_agent.cc:1] S8B-FORGED";
  const std::string not_executable = dir_.File("not-executable");
  ASSERT_TRUE(testing_kit::WriteWholeFile(not_executable, "#!/bin/sh\n"));
  // With no execute bit set, exec fails with EACCES (13) even for root, although the file exists.
  // This reaches the exec step's own error rather than the one for an absent program.
  ASSERT_EQ(0, chmod(not_executable.c_str(), 0644));
  // The newline puts the forged text at the start of a line if the name is logged as it is; the
  // expected messages therefore hold the ShowControlBytes form.
  const std::string bad_dir = dir_.File("no such\n" + forged);
  const std::string bad_log = dir_.File("no/such\n" + forged + ".log");
  // The shell writes its first argument on standard error, then exits.
  const std::string say = "printf '%s\\n' \"$1\" >&2; exit $2";
  // Turns a runner that returns a pid into one that returns an exit status. -1000 matches no
  // expected value in the table, so a failed start or wait cannot pass as a result.
  auto redirected = [](pid_t pid) {
    int status = 0;
    if (pid <= 0 || WaitForChild(pid, &status) != pid) return -1000;
    return ShellExitCode(status);
  };
  struct Case {
    const char* name;
    std::function<int()> run;
    int expected;
    google::LogSeverity severity;
    std::string line;  // a part of the logged line
  };
  const std::string on_stderr = " on standard error: " + forged;
  // Expected values follow each runner's own sign: the chdir failure is -ENOENT through
  // ForkAndExecAndWait, but the log file failure is a positive ENOENT because it comes through
  // redirected. The lambdas capture locals by reference, so the table must not outlive this
  // function.
  const Case cases[] = {
      {"chdir", [&] { return ForkAndExecAndWait("/bin/true", {}, bad_dir, false); }, -ENOENT,
       google::GLOG_ERROR,
       "ERROR IN CHILD AFTER FORK: failed to chdir to: " + ShowControlBytes(bad_dir) +
           ", error: -2"},
      {"exec", [&] { return ForkAndExecAndWait(not_executable, {}, "", false); }, -1,
       google::GLOG_ERROR,
       "ERROR IN CHILD AFTER FORK: failed to exec: " + not_executable + ", error: -13"},
      {"log file",
       [&] { return redirected(ExecWithRedirect("true", bad_log, "", false)); }, ENOENT,
       google::GLOG_ERROR,
       "ERROR IN CHILD AFTER FORK: Log file creation failed for " + ShowControlBytes(bad_log) +
           ": No such file or directory"},
      {"ForkAndExecAndWait, failing",
       [&] { return ForkAndExecAndWait("/bin/sh", {"-c", say, "sh", forged, "3"}); }, -3,
       google::GLOG_ERROR, on_stderr},
      {"ForkAndExecAndWait, succeeding",
       [&] { return ForkAndExecAndWait("/bin/sh", {"-c", say, "sh", forged, "0"}); }, 0,
       google::GLOG_INFO, on_stderr},
      {"ForkAndExec",
       [&] {
         return redirected(ForkAndExec("/bin/sh", {"-c", say, "sh", forged, "4"}, false));
       },
       4, google::GLOG_ERROR, on_stderr},
      {"ForkAndExecAndWaitWithTimeout",
       [&] { return ForkAndExecAndWaitWithTimeout("/bin/sh", {"-c", say, "sh", forged, "5"}, 30); },
       -5, google::GLOG_ERROR, on_stderr},
      {"SafeExecWithInputOutputAndTimeout",
       [&] {
         std::string out;
         return SafeExecWithInputOutputAndTimeout({"/bin/sh", "-c", say, "sh", forged, "6"}, "",
                                                  &out, 30);
       },
       6, google::GLOG_ERROR, on_stderr},
      {"ExecWithOutputAndTimeout",
       [&] {
         std::string out;
         return ExecWithOutputAndTimeout("echo '" + forged + "' >&2; exit 7", 30, &out);
       },
       7, google::GLOG_ERROR, on_stderr},
      {"SafeExec", [&] { return SafeExec("echo '" + forged + "' >&2"); }, 0, google::GLOG_INFO,
       on_stderr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string err_file = dir_.File(std::string("stderr-") + c.name);
    // A new capture for each case, so a line logged by an earlier case cannot satisfy this one.
    testing_kit::LogCapture logs;
    int result;
    {
      ASSERT_TRUE(testing_kit::WriteWholeFile(err_file, ""));
      // Lives only in this block, so standard error is back in place before the file is read and
      // the checks run.
      testing_kit::StderrOnFile on_file(err_file);
      ASSERT_TRUE(on_file.ok());
      result = c.run();
    }
    EXPECT_EQ(c.expected, result);
    bool found = false;
    for (const std::string& m : logs.Messages(c.severity)) {
      found = found || m.find(c.line) != std::string::npos;
    }
    EXPECT_TRUE(found) << c.line;
    // glog's own lines may land on the file; no line there is the child's.
    std::string raw;
    ASSERT_TRUE(testing_kit::ReadWholeFile(err_file, &raw));
    std::istringstream in(raw);
    for (std::string line; std::getline(in, line);) {
      // rfind with position 0 matches only at the start of the line. The forged text may still
      // appear further along, inside a line that glog wrote with its own header.
      EXPECT_NE(0u, line.rfind(forged, 0)) << raw;
      EXPECT_NE(0u, line.rfind("ERROR IN CHILD", 0)) << raw;
    }
  }
}

TEST_F(ExecProgramTest, InputOutputThroughPipes) {
  // The text already in the string must survive: output is appended, which is why out is cleared
  // before the large comparison below.
  std::string out = "pre:";
  EXPECT_EQ(0, SafeExecWithInputOutputAndTimeout({"/bin/cat"}, "hello", &out, 0));
  EXPECT_EQ("pre:hello", out);

  // 8 MiB both ways at once cannot deadlock.
  std::string input(8 << 20, 'x');
  // Marks spread through the x's make lost or reordered chunks show: offset 0 gets 'a', 4093 gets
  // 'l' (4093 % 26 = 11), 8186 gets 'w'. The input is far larger than a pipe holds, so writing it
  // all before reading would leave both sides blocked.
  for (size_t i = 0; i < input.size(); i += 4093) input[i] = static_cast<char>('a' + i % 26);
  out.clear();
  EXPECT_EQ(0, SafeExecWithInputOutputAndTimeout({"/bin/cat"}, input, &out, 60));
  // Compared as a bool so that a failure prints the size and not two 8 MiB strings.
  EXPECT_TRUE(input == out) << out.size();

  EXPECT_EQ(3, SafeExecWithInputOutputAndTimeout({"/bin/sh", "-c", "exit 3"}, "", &out, 0));
  EXPECT_EQ(9, SafeExecWithInputOutputAndTimeout({"/bin/sh", "-c", "kill -9 $$"}, "", &out, 0));
  // Here the expired limit is a positive 124. The neighbouring calls pass 0 and still run to their
  // end, so 0 does not mean an immediate expiry.
  EXPECT_EQ(124, SafeExecWithInputOutputAndTimeout({"/bin/sleep", "5"}, "", &out, 1));
  EXPECT_EQ(1, SafeExecWithInputOutputAndTimeout({"/no/such/program"}, "", &out, 0));
  EXPECT_EQ(-1, SafeExecWithInputOutputAndTimeout({}, "", &out, 0));
  // A program path is not searched for.
  EXPECT_EQ(1, SafeExecWithInputAndTimeout({"true"}, "", 0));

  // A program that stops reading: the write fails and the child is reaped.
  EXPECT_EQ(-1, SafeExecWithInputOutputAndTimeout({"/bin/sh", "-c", "exec 0<&-; sleep 0.2"},
                                                  input, &out, 0));
  int status;
  errno = 0;
  // With -1 and WNOHANG, ECHILD means this process has no child left at all, neither running nor
  // waiting to be reaped; a child still running would give 0.
  EXPECT_EQ(-1, waitpid(-1, &status, WNOHANG));
  EXPECT_EQ(ECHILD, errno);
}

TEST_F(ExecProgramTest, DescriptorsDoNotLeakIntoChildren) {
  // A number the listing program will not take for itself.
  int opened = open("/dev/null", O_RDONLY);
  ASSERT_GE(opened, 3);
  // dup2 leaves close-on-exec off on the copy, so 57 would pass into the child unless the runner
  // keeps it out.
  int fd = dup2(opened, 57);
  close(opened);
  ASSERT_EQ(57, fd);
  std::string listing;
  ASSERT_EQ(0, SafeExecWithInputOutputAndTimeout({"/bin/ls", "/proc/self/fd"}, "", &listing, 0));
  std::vector<std::string> fds;
  size_t start = 0;
  while (start < listing.size()) {
    size_t end = listing.find('\n', start);
    fds.push_back(listing.substr(start, end - start));
    start = end + 1;
  }
  EXPECT_EQ(fds.end(), std::find(fds.begin(), fds.end(), std::to_string(fd))) << listing;
  // Shows that the listing holds real entries; an empty one would also lack 57.
  EXPECT_NE(fds.end(), std::find(fds.begin(), fds.end(), "0"));
  close(fd);
}

TEST_F(ExecProgramTest, NullOutputReachesOurStandardOutput) {
  std::string file = dir_.File("stdout");
  int saved = dup(1);
  int f = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(f, 0);
  // Text still buffered in stdio must go out before descriptor 1 changes, or it would end up in
  // the file and spoil the exact comparison.
  fflush(stdout);
  dup2(f, 1);
  int rc = SafeExecWithInputAndTimeout({"/bin/cat"}, "through\n", 0);
  // Restored before any check runs, so that test reports go to the real standard output.
  dup2(saved, 1);
  close(saved);
  close(f);
  EXPECT_EQ(0, rc);
  std::string text;
  ASSERT_TRUE(testing_kit::ReadWholeFile(file, &text));
  EXPECT_EQ("through\n", text);
  EXPECT_EQ("Failed to execute a b. Error: 3", FailedToExecuteMessage(std::vector<std::string>{"a", "b"}, 3));
}

// A program that stops its caller (the upgrader stops host_agent) while
// its output file beside the log cannot be opened: its output, written
// before and after its caller is gone, is in the root-only file of the
// directory it was given, which the log line names.
TEST_F(ExecProgramTest, AProgramThatStopsItsCallerKeepsItsReasonInTheNamedFile) {
  FLAGS_log_dir = dir_.File("no-such-log-dir");
  const std::string keep = dir_.File("conf");
  ASSERT_EQ(0, mkdir(keep.c_str(), 0700));
  const std::string kept = keep + "/upgrader.out";
  const std::string missing = FLAGS_log_dir + "/upgrader.out";
  const std::string done = dir_.File("done");
  // $PPID is the forked caller, not the test process. The sleep lets the caller be gone before the
  // second line is written, and the done file comes last, so its presence means both lines were
  // written.
  const std::vector<std::string> stops = {
      "/bin/sh", "-c",
      "echo stopping the agent; kill -KILL $PPID; sleep 0.2; echo install failed: disk full; "
      "touch " + done};
  const pid_t caller = fork();
  ASSERT_GE(caller, 0);
  if (caller == 0) {
    int wait_status = 0;
    RunWithOutputFile(stops, "upgrader", &wait_status, keep);
    _exit(0);  // not reached: the program stopped this process
  }
  int status = 0;
  ASSERT_EQ(caller, waitpid(caller, &status, 0));
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  // The program is not a child of this process and cannot be waited for, so its done file is
  // polled for up to 1000 times 10 ms, about 10 seconds.
  for (int i = 0; i < 1000 && access(done.c_str(), F_OK) != 0; ++i) usleep(10000);
  std::string text;
  ASSERT_TRUE(testing_kit::ReadWholeFile(kept, &text));
  EXPECT_EQ("stopping the agent\ninstall failed: disk full\n", text);
  struct stat st;
  ASSERT_EQ(0, stat(kept.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 07777);
  EXPECT_EQ(geteuid(), st.st_uid);

  // The log line names the file; a file of ours that others could read is
  // made ours alone; without the directory the output is kept in memory.
  ASSERT_EQ(0, chmod(kept.c_str(), 0644));
  testing_kit::LogCapture log;
  // Starts at -1 so that the 0 checked below must have been stored by the call, whose own return
  // value is separate from the program's status.
  int wait_status = -1;
  ASSERT_EQ(0, RunWithOutputFile({"/bin/echo", "again"}, "upgrader", &wait_status, keep));
  EXPECT_EQ(0, wait_status);
  ASSERT_TRUE(testing_kit::ReadWholeFile(kept, &text));
  // The second run adds to the file and keeps the earlier program's lines.
  EXPECT_EQ("stopping the agent\ninstall failed: disk full\nagain\n", text);
  ASSERT_EQ(0, stat(kept.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 07777);
  ASSERT_EQ(0, RunWithOutputFile({"/bin/echo", "again"}, "other", &wait_status, ""));
  std::vector<std::string> executing;
  for (const std::string& m : log.Messages(google::GLOG_INFO)) {
    if (m.rfind("Executing: ", 0) == 0) executing.push_back(m);
  }
  ASSERT_EQ(2u, executing.size());
  EXPECT_EQ("Executing: /bin/echo again (output into " + kept + ", " + missing +
                " cannot be opened)",
            executing[0]);
  EXPECT_EQ("Executing: /bin/echo again (output into this log once it ended, " +
                FLAGS_log_dir + "/other.out cannot be opened)",
            executing[1]);
}

}  // namespace
}  // namespace misc
}  // namespace utils
