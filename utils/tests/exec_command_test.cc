#include "utils/exec_command.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "execd/client_lib.h"
#include "filesystem/posix_impl.h"
#include "testing/temp_dir.h"
#include "utils/tests/log_capture.h"

namespace utils {
namespace misc {
namespace {

using testing_kit::ReadWholeFile;
using testing_kit::TempDir;
using testing_kit::WriteWholeFile;

// Every test runs with the daemon's socket directory pointing at an empty
// directory, so the runners take their local paths.
class ExecCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FLAGS_socket_path_prefix = dir_.path();
    FLAGS_dev_mode_file = dir_.File("no-dev-mode");
  }
  gflags::FlagSaver saver_;
  TempDir dir_;
};

bool Contains(const std::vector<std::string>& lines, const std::string& text) {
  for (const std::string& l : lines) {
    if (l.find(text) != std::string::npos) return true;
  }
  return false;
}

int WaitExitCode(pid_t pid) {
  int status = 0;
  EXPECT_EQ(pid, WaitForChild(pid, &status));
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST_F(ExecCommandTest, DevModeFile) {
  struct Case {
    const char* content;  // null: no file
    bool dev;
  } cases[] = {{"1", true}, {"10", true}, {"01", false}, {"0", false}, {"", false}, {nullptr, false}};
  for (const Case& c : cases) {
    std::string path = dir_.File("dev");
    unlink(path.c_str());
    if (c.content != nullptr) {
      ASSERT_TRUE(WriteWholeFile(path, c.content));
    }
    FLAGS_dev_mode_file = path;
    EXPECT_EQ(c.dev, IsDevMode()) << (c.content ? c.content : "<none>");
  }
}

TEST_F(ExecCommandTest, QuotingAndWrapping) {
  EXPECT_EQ("/usr/bin/timeout -k 60 5 /bin/bash -c 'echo \"x\" $HOME'",
            TimeoutWrappedCommand("echo \"x\" $HOME", 5));
  EXPECT_EQ("/usr/bin/timeout -k 60 5 /bin/bash -c 'it'\\''s'", TimeoutWrappedCommand("it's", 5));
  EXPECT_EQ("/usr/bin/timeout 7 /bin/bash -c 'a'", TimeoutWrappedCommand("a", 7, " "));
  EXPECT_EQ("Failed to execute ls /x. Error: -2", FailedToExecuteMessage("ls /x", -2));
}

TEST_F(ExecCommandTest, OutputAndExitCodes) {
  std::string out = "kept:";
  EXPECT_EQ(0, ExecWithOutput("printf 'a\\nb'", &out));
  EXPECT_EQ("kept:a\nb", out);
  out.clear();
  EXPECT_EQ(3, ExecWithOutput("echo x; exit 3", &out));
  EXPECT_EQ("x\n", out);
  // Bytes after a zero byte are kept.
  out.clear();
  EXPECT_EQ(0, ExecWithOutput("printf 'a\\000b'", &out));
  EXPECT_EQ(std::string("a\0b", 3), out);
  // A command killed by a signal is not reported as success.
  EXPECT_EQ(137, ExecWithOutput("kill -9 $$", &out));
  EXPECT_EQ(137, SafeExec("kill -9 $$"));
  EXPECT_EQ(0, SafeExec("true"));
  EXPECT_EQ(5, SafeExecWithTimeout("exit 5", 0));
}

TEST_F(ExecCommandTest, TimeoutKeepsTheCommandIntact) {
  const std::string command =
      "printf '%s ' $HOME '$HOME' `echo tick` \"$(echo sub)\" 'a\\b' c\\\\d \"q'uote\" 'dq\"'";
  std::string plain, wrapped;
  ASSERT_EQ(0, ExecWithOutputAndTimeout(command, 0, &plain));
  ASSERT_EQ(0, ExecWithOutputAndTimeout(command, 30, &wrapped));
  EXPECT_EQ(plain, wrapped);
  EXPECT_NE(std::string::npos, plain.find(" $HOME tick sub a\\b c\\d q'uote dq\" "));
  std::string safe;
  ASSERT_EQ(0, SafeExecWithOutputAndTimeout(command, 30, &safe));
  EXPECT_EQ(plain, safe);

  std::string out;
  testing_kit::LogCapture logs;
  EXPECT_EQ(124, ExecWithOutputAndTimeout("sleep 5", 1, &out));
  EXPECT_TRUE(Contains(logs.Messages(google::GLOG_ERROR), "Command timed out: /usr/bin/timeout"));
  EXPECT_EQ(137, ExecWithOutputAndTimeout("kill -9 $$", 5, &out));
  EXPECT_EQ(124, SafeExecWithTimeout("sleep 5", 1));
  // An unwrapped 124 is only an exit code.
  logs.Clear();
  EXPECT_EQ(124, ExecWithOutputAndTimeout("exit 124", 0, &out));
  EXPECT_EQ(124, SafeExecWithTimeout("exit 124", 0));
  EXPECT_FALSE(Contains(logs.Messages(google::GLOG_ERROR), "Command timed out"));
}

TEST_F(ExecCommandTest, SecretCommandsAreRedacted) {
  testing_kit::LogCapture logs;
  EXPECT_EQ(0, SafeExec("true TOPSECRET", true));
  EXPECT_EQ(124, SafeExecWithTimeout("sleep 3; true TOPSECRET", 1, true));
  std::string log_file = dir_.File("secret.log");
  EXPECT_EQ(0, WaitExitCode(ExecWithRedirect("true TOPSECRET", log_file, "", false, true)));
  for (const auto& line : logs.lines()) {
    EXPECT_EQ(std::string::npos, line.message.find("TOPSECRET")) << line.message;
  }
  EXPECT_TRUE(Contains(logs.Messages(google::GLOG_INFO), "Executing: <redacted>"));
  std::string text;
  ASSERT_TRUE(ReadWholeFile(log_file, &text));
  EXPECT_EQ(std::string::npos, text.find("TOPSECRET"));
  EXPECT_NE(std::string::npos, text.find("executing: <redacted>"));
}

TEST_F(ExecCommandTest, RedirectToLogFile) {
  std::string log_file = dir_.File("run.log");
  ASSERT_TRUE(WriteWholeFile(log_file, std::string(4000, 'o')));
  pid_t pid = ExecWithRedirect("echo out; echo err >&2; exit 4", log_file, "", false);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(4, WaitExitCode(pid));
  std::string text;
  ASSERT_TRUE(ReadWholeFile(log_file, &text));
  // Without append the old content is gone.
  EXPECT_EQ(0u, text.find("INFO IN CHILD AFTER FORK: Created logfile FD: "));
  EXPECT_NE(std::string::npos, text.find(" executing: echo out; echo err >&2; exit 4\nout\nerr\n"));
  EXPECT_EQ(std::string::npos, text.find("ooo"));
  struct stat st;
  ASSERT_EQ(0, stat(log_file.c_str(), &st));

  // Append keeps it; the file is created 0600.
  std::string fresh = dir_.File("fresh.log");
  EXPECT_EQ(0, WaitExitCode(ExecWithRedirect("echo one", fresh, "", true)));
  EXPECT_EQ(0, WaitExitCode(ExecWithRedirect("echo two", fresh, "", true)));
  ASSERT_TRUE(ReadWholeFile(fresh, &text));
  EXPECT_NE(std::string::npos, text.find("one\n"));
  EXPECT_NE(std::string::npos, text.find("two\n"));
  ASSERT_EQ(0, stat(fresh.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);

  // A log file that cannot be created ends the child with the errno.
  EXPECT_EQ(ENOENT, WaitExitCode(ExecWithRedirect("true", dir_.File("no/such.log"), "", false)));

  // With a time-out.
  pid = ExecWithRedirectAndTimeout("sleep 5", log_file, "", false, 1);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(124, WaitExitCode(pid));
  pid = ExecWithRedirectAndTimeout("echo \"it's $((1+1))\"", log_file, "", false, 10);
  EXPECT_EQ(0, WaitExitCode(pid));
  ASSERT_TRUE(ReadWholeFile(log_file, &text));
  EXPECT_NE(std::string::npos, text.find("\nit's 2\n"));
}

// The log reaches the child write-only (with O_APPEND when asked): a child
// cannot read earlier runs' output through the descriptor it inherits.
TEST_F(ExecCommandTest, TheLogDescriptorOfTheChildIsWriteOnly) {
  for (const bool append : {false, true}) {
    SCOPED_TRACE(append ? "append" : "truncate");
    const std::string log_file = dir_.File(append ? "append.log" : "truncate.log");
    ASSERT_TRUE(WriteWholeFile(log_file, "earlier run's secret\n"));
    const std::string command =
        "sed -n 's/^flags:[[:space:]]*/FLAGS=/p' /proc/self/fdinfo/1; "
        "if head -c 1 <&1 >/dev/null 2>&1; then echo READABLE; else echo UNREADABLE; fi";
    EXPECT_EQ(0, WaitExitCode(ExecWithRedirect(command, log_file, "", append)));
    std::string text;
    ASSERT_TRUE(ReadWholeFile(log_file, &text));
    EXPECT_NE(std::string::npos, text.find("\nUNREADABLE\n")) << text;
    const size_t at = text.find("\nFLAGS=");  // the line sed printed, not the command's
    ASSERT_NE(std::string::npos, at) << text;
    const long flags = std::strtol(text.c_str() + at + 7, nullptr, 8);
    EXPECT_EQ(O_WRONLY, flags & O_ACCMODE) << text;
    EXPECT_EQ(append, (flags & O_APPEND) != 0) << text;
  }
}

TEST_F(ExecCommandTest, RedirectAsUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch users";
  std::string log_file = dir_.File("user.log");
  ASSERT_EQ(0, chmod(dir_.path().c_str(), 0755));
  EXPECT_EQ(0, WaitExitCode(ExecWithRedirect("id -u; pwd", log_file, "root", false)));
  std::string text;
  ASSERT_TRUE(ReadWholeFile(log_file, &text));
  EXPECT_NE(std::string::npos, text.find("INFO IN CHILD AFTER FORK: Executing id -u; pwd as user root\n"));
  EXPECT_NE(std::string::npos, text.find("\n0\n"));
  EXPECT_EQ(std::string::npos, text.find("\n/root\n"));

  FLAGS_redirect_with_dash = true;
  EXPECT_EQ(0, WaitExitCode(ExecWithRedirect("pwd", log_file, "root", false)));
  ASSERT_TRUE(ReadWholeFile(log_file, &text));
  EXPECT_NE(std::string::npos, text.find("\n/root\n")) << text;

  // Users that do not exist or look like options are refused before forking.
  EXPECT_EQ(-1, ExecWithRedirect("true", log_file, "no-such-user-h-exec", false));
  EXPECT_EQ(-1, ExecWithRedirect("true", log_file, "-c", false));
  EXPECT_EQ(-1, ExecWithRedirectAndTimeout("true", log_file, "-", false, 5));
}

// A POSIX layer whose directories cannot be listed.
class NoListing : public ::filesystem::PosixImpl {
 public:
  DIR* opendir(const char*) override {
    errno = EACCES;
    return nullptr;
  }
};

TEST_F(ExecCommandTest, SetCloseOnExecMarksInheritedDescriptors) {
  for (bool listing : {true, false}) {
    int fd = open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 3);
    ASSERT_EQ(0, fcntl(fd, F_GETFD) & FD_CLOEXEC);
    int rc = listing ? SetCloseOnExec() : SetCloseOnExec(std::make_shared<NoListing>());
    EXPECT_EQ(0, rc);
    EXPECT_EQ(FD_CLOEXEC, fcntl(fd, F_GETFD) & FD_CLOEXEC) << "listing=" << listing;
    // Standard streams are never touched.
    EXPECT_EQ(0, fcntl(0, F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(0, fcntl(2, F_GETFD) & FD_CLOEXEC);
    close(fd);
  }
}

// The parent's wait for a child's start report ends at its deadline when
// the child neither execs nor reports (the write end stays open), and at
// once when it does either.
TEST(ReadChildFailureTest, TheWaitForTheStartReportHasADeadline) {
  int report[2] = {-1, -1};
  ASSERT_EQ(0, pipe2(report, O_CLOEXEC));
  const auto start = std::chrono::steady_clock::now();
  exec_internal::ChildFailure failure = exec_internal::ReadChildFailure(report[0], 300);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(exec_internal::kStepDeadline, failure.step);
  EXPECT_EQ(ETIMEDOUT, failure.error);
  EXPECT_GE(waited, std::chrono::milliseconds(300));
  EXPECT_LT(waited, std::chrono::seconds(3));

  exec_internal::ReportChildFailure(report[1], exec_internal::kStepExec, EACCES);
  failure = exec_internal::ReadChildFailure(report[0], 60000);
  EXPECT_EQ(exec_internal::kStepExec, failure.step);
  EXPECT_EQ(EACCES, failure.error);
  ::close(report[1]);
  failure = exec_internal::ReadChildFailure(report[0], 60000);
  EXPECT_EQ(exec_internal::kStepNone, failure.step);
  ::close(report[0]);
}

}  // namespace
}  // namespace misc
}  // namespace utils
