// The child side every runner shares: the one child set-up after fork, a
// shell pipeline that relies on SIGPIPE, and time-outs that bound the whole
// call even when a grandchild keeps the output pipe open.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gflags/gflags.h>
#include <glog/logging.h>
#include <gtest/gtest.h>

#include "execd/client_lib.h"
#include "platform/common.h"
#include "testing/temp_dir.h"
#include "utils/child_io.h"
#include "utils/child_setup.h"
#include "utils/exec_command.h"
#include "utils/exec_program.h"
#include "utils/tests/log_capture.h"

namespace {

using testing_kit::ReadWholeFile;
using testing_kit::TempDir;

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The parent state the agents run with: SIGPIPE ignored; here also a
// blocked signal and a descriptor without close-on-exec, which no child may
// inherit.
class ParentState {
 public:
  ParentState() {
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ign, &old_pipe_);
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &block, &old_mask_);
    stray_ = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC on purpose
  }
  ~ParentState() {
    ::close(stray_);
    pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
    sigaction(SIGPIPE, &old_pipe_, nullptr);
  }

 private:
  struct sigaction old_pipe_ {};
  sigset_t old_mask_;
  int stray_ = -1;
};

class ChildRunnersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FLAGS_socket_path_prefix = dir_.path();  // no daemon: the local children
    FLAGS_dev_mode_file = dir_.File("no-dev-mode");
  }
  gflags::FlagSaver saver_;
  TempDir dir_;
};

// Run in a forked child: descriptors and signal state before and after.
TEST_F(ChildRunnersTest, SetUpClosesAllButKeptDescriptorsAndResetsSignals) {
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int fds[6];
    for (int& fd : fds) fd = ::open("/dev/null", O_RDONLY);
    const int high = dup2(fds[0], 200);
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ign, nullptr);
    sigaction(SIGTERM, &ign, nullptr);
    sigset_t block;
    sigfillset(&block);
    sigprocmask(SIG_BLOCK, &block, nullptr);
    // Unsorted, with a duplicate and standard descriptors, which stay anyway.
    const int keep[] = {fds[4], 1, fds[2], fds[4], high};
    utils::PrepareChildForExec(keep, sizeof(keep) / sizeof(keep[0]));
    int bad = 0;
    for (int i = 0; i < 6; ++i) {
      const bool open = fcntl(fds[i], F_GETFD) >= 0;
      const bool kept = i == 2 || i == 4;
      if (open != kept) bad |= 1 << i;
    }
    if (fcntl(high, F_GETFD) < 0) bad |= 1 << 6;
    for (int fd = 0; fd <= 2; ++fd) {
      if (fcntl(fd, F_GETFD) < 0) bad |= 1 << 7;
    }
    struct sigaction now {};
    sigaction(SIGPIPE, nullptr, &now);
    if (now.sa_handler != SIG_DFL) bad |= 1 << 8;
    sigaction(SIGTERM, nullptr, &now);
    if (now.sa_handler != SIG_DFL) bad |= 1 << 9;
    sigset_t mask;
    sigprocmask(SIG_SETMASK, nullptr, &mask);
    for (int sig = 1; sig < 32; ++sig) {
      if (sigismember(&mask, sig)) bad |= 1 << 10;
    }
    _exit(bad == 0 ? 0 : 1 + (bad & 0x7f) + ((bad >> 7) != 0 ? 0x80 : 0));
  }
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
}

// `while :; do echo x; done | head -n1` ends at once through every shell
// runner: its children get SIGPIPE back at its default.
TEST_F(ChildRunnersTest, PipelineEndsAtOnceThroughEveryShellRunner) {
  using namespace utils::misc;
  ParentState parent;
  const std::string line = "while :; do echo x; done | head -n1";
  const std::string log = dir_.File("redirect.log");
  struct Case {
    const char* name;
    std::function<int(std::string*)> run;
  };
  const std::vector<Case> cases = {
      {"ExecWithOutput", [&](std::string* o) { return ExecWithOutput(line, o); }},
      {"ExecWithOutputAndTimeout",
       [&](std::string* o) { return ExecWithOutputAndTimeout(line, 20, o); }},
      {"SafeExecWithOutputAndTimeout",
       [&](std::string* o) { return SafeExecWithOutputAndTimeout(line, 20, o); }},
      {"SafeExec", [&](std::string*) { return SafeExec(line + " > /dev/null"); }},
      {"SafeExecWithTimeout",
       [&](std::string*) { return SafeExecWithTimeout(line + " > /dev/null", 20); }},
      {"ExecWithRedirect",
       [&](std::string*) {
         const pid_t pid = ExecWithRedirect(line, log, "", false);
         int status = 0;
         if (pid <= 0 || WaitForChild(pid, &status) != pid) return -1;
         return ShellExitCode(status);
       }},
      {"ExecWithRedirectAndTimeout",
       [&](std::string*) {
         const pid_t pid = ExecWithRedirectAndTimeout(line, log, "", false, 20);
         int status = 0;
         if (pid <= 0 || WaitForChild(pid, &status) != pid) return -1;
         return ShellExitCode(status);
       }},
      {"SafeExecWithInputOutputAndTimeout",
       [&](std::string* o) {
         return SafeExecWithInputOutputAndTimeout({"/bin/sh", "-c", line}, "", o, 20);
       }},
      {"ForkAndExecAndWaitWithTimeout",
       [&](std::string*) {
         return ForkAndExecAndWaitWithTimeout("/bin/sh", {"-c", line + " > /dev/null"}, 20);
       }},
      {"platform::ExecuteCommand",
       [&](std::string* o) { return platform::ExecuteCommand(line, o); }},
      {"platform::ExecuteCommandWithTimeout",
       [&](std::string* o) { return platform::ExecuteCommandWithTimeout(20, line, o); }},
      {"platform::ExecuteArgv",
       [&](std::string* o) { return platform::ExecuteArgv({"/bin/sh", "-c", line}, o); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(0, c.run(&out));
    EXPECT_LT(SecondsSince(start), 5.0);
  }
}

// A grandchild that ignores SIGTERM and keeps the output pipe: a 2 s
// time-out still returns within 3 s with the time-out result, and the
// grandchild is gone.
TEST_F(ChildRunnersTest, TimeOutBoundsTheCallAndTakesTheGrandchild) {
  using namespace utils::misc;
  const std::string pid_file = dir_.File("grandchild.pid");
  const std::string line = "(trap '' TERM; exec /bin/sleep 30) & echo $! > " +
                           platform::ShellQuote(pid_file) + "; /bin/sleep 30";
  struct Case {
    const char* name;
    std::function<int(std::string*)> run;
    int timed_out;
  };
  const std::vector<Case> cases = {
      {"ExecWithOutputAndTimeout",
       [&](std::string* o) { return ExecWithOutputAndTimeout(line, 2, o); }, 124},
      {"SafeExecWithOutputAndTimeout",
       [&](std::string* o) { return SafeExecWithOutputAndTimeout(line, 2, o); }, 124},
      {"SafeExecWithTimeout", [&](std::string*) { return SafeExecWithTimeout(line, 2); }, 124},
      {"SafeExecWithInputOutputAndTimeout",
       [&](std::string* o) {
         return SafeExecWithInputOutputAndTimeout({"/bin/sh", "-c", line}, "", o, 2);
       },
       124},
      {"ForkAndExecAndWaitWithTimeout",
       [&](std::string*) { return ForkAndExecAndWaitWithTimeout("/bin/sh", {"-c", line}, 2); },
       -124},
      {"platform::ExecuteCommandWithTimeout",
       [&](std::string* o) { return platform::ExecuteCommandWithTimeout(2, line, o); }, -1},
      {"platform::ExecuteArgvWithTimeout",
       [&](std::string* o) {
         return platform::ExecuteArgvWithTimeout(2, {"/bin/sh", "-c", line}, o);
       },
       -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(pid_file.c_str());
    std::string out;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(c.timed_out, c.run(&out));
    EXPECT_LT(SecondsSince(start), 3.0);
    std::string text;
    ASSERT_TRUE(ReadWholeFile(pid_file, &text));
    const pid_t grandchild = static_cast<pid_t>(std::stol(text));
    // Gone, or a zombie left for init to reap.
    bool gone = false;
    for (int i = 0; i < 50 && !gone; ++i) {
      std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
      std::string all;
      std::getline(stat, all);
      const size_t close = all.rfind(')');
      gone = !stat.good() || all.empty() ||
             (close != std::string::npos && all.compare(close + 2, 1, "Z") == 0);
      if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(gone) << grandchild;
    if (!gone) ::kill(grandchild, SIGKILL);
  }
}

// True once pid is gone or a zombie, within about two seconds.
bool EndsSoon(pid_t pid) {
  for (int i = 0; i < 100; ++i) {
    std::string stat;
    if (!ReadWholeFile("/proc/" + std::to_string(pid) + "/stat", &stat)) return true;
    const size_t close = stat.rfind(')');
    if (close != std::string::npos && stat.compare(close + 2, 1, "Z") == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// A child in a session of its own takes what stayed in its process group
// with it when it ends, time-out or not; a child that only leads a group
// (a runner with a time-out) leaves the daemons it started running.
TEST_F(ChildRunnersTest, SessionChildsGroupGoesWithItGroupChildsDaemonsStay) {
  for (bool new_session : {true, false}) {
    SCOPED_TRACE(new_session ? "new session" : "own group");
    utils::ChildSpec spec;
    spec.path = "/bin/sh";
    spec.argv = {"sh", "-c", "/bin/sleep 30 >/dev/null 2>&1 & echo $!"};
    spec.capture_output = true;
    spec.own_group = true;
    spec.new_session = new_session;
    std::string out;
    const utils::ChildRun run = utils::RunChild(spec, "", &out, 10000);
    ASSERT_EQ(0, run.start_error);
    ASSERT_TRUE(run.io.reaped);
    EXPECT_FALSE(run.io.timed_out);
    const pid_t left = static_cast<pid_t>(std::stol(out));
    EXPECT_EQ(new_session, EndsSoon(left));
    ::kill(left, SIGKILL);
  }
}

// Without a time-out, reading stops shortly after the child is reaped: a
// background process holding the pipe does not hold the caller.
TEST_F(ChildRunnersTest, ReadingStopsOnceTheChildIsReaped) {
  const std::string line = "/bin/sleep 5 & echo started";
  std::string out;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(0, utils::misc::ExecWithOutput(line, &out));
  EXPECT_EQ("started\n", out);
  EXPECT_LT(SecondsSince(start), 2.0);
  out.clear();
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(0, platform::ExecuteCommand(line, &out));
  EXPECT_EQ("started\n", out);
  EXPECT_LT(SecondsSince(start), 2.0);
}

// A child's output file is created root's alone; a name another user could
// have planted (a link, another user's file, a second name of some file)
// is refused, and an earlier file of ours that others may write is made
// ours alone.
TEST(ChildOutputFileTest, OnlyARegularFileOfOursOfOneName) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  gflags::FlagSaver saver;
  TempDir dir;
  FLAGS_log_dir = dir.path() + "/";
  std::string path;
  int fd = utils::OpenChildOutputFile("fresh", &path);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(dir.File("fresh.out"), path);
  struct stat st;
  ASSERT_EQ(0, ::fstat(fd, &st));
  EXPECT_EQ(0640u, st.st_mode & 07777);
  ::close(fd);

  ASSERT_TRUE(testing_kit::WriteWholeFile(dir.File("shared.out"), "old\n"));
  ASSERT_EQ(0, ::chmod(dir.File("shared.out").c_str(), 0666));
  fd = utils::OpenChildOutputFile("shared");
  ASSERT_GE(fd, 0);
  ASSERT_EQ(0, ::fstat(fd, &st));
  EXPECT_EQ(0u, st.st_mode & 022);
  ASSERT_EQ(4, ::write(fd, "new\n", 4));
  ::close(fd);
  std::string text;
  ASSERT_TRUE(ReadWholeFile(dir.File("shared.out"), &text));
  EXPECT_EQ("old\nnew\n", text);

  const std::string target = dir.File("target");
  ASSERT_TRUE(testing_kit::WriteWholeFile(target, "root's\n"));
  ASSERT_EQ(0, ::chmod(target.c_str(), 0600));
  ASSERT_EQ(0, ::symlink(target.c_str(), dir.File("link.out").c_str()));
  ASSERT_EQ(0, ::link(target.c_str(), dir.File("hard.out").c_str()));
  ASSERT_TRUE(testing_kit::WriteWholeFile(dir.File("theirs.out"), ""));
  ASSERT_EQ(0, ::chown(dir.File("theirs.out").c_str(), 65534, 65534));
  ASSERT_EQ(0, ::mkfifo(dir.File("fifo.out").c_str(), 0600));
  for (const char* name : {"link", "hard", "theirs", "fifo"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(-1, utils::OpenChildOutputFile(name));
  }
  ASSERT_TRUE(ReadWholeFile(target, &text));
  EXPECT_EQ("root's\n", text);
}

// The start report while this process itself holds a copy of the pipe's
// write end, so the pipe never ends: a child that exec'd this very program
// (its executable unchanged) has started, seen by its copy of the pipe
// gone; one stalled after its word, before its exec, is not.
TEST(ChildStartReportTest, AnExecOfThisVeryProgramIsStartedAndAStalledChildIsNot) {
  struct Row {
    const char* name;
    bool execs;
  } rows[] = {{"exec of this program", true}, {"stalled before its exec", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    int report[2];
    ASSERT_EQ(0, pipe2(report, O_CLOEXEC));
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const int null = open("/dev/null", O_WRONLY);
      if (null < 0 || dup2(null, STDOUT_FILENO) < 0 || dup2(null, STDERR_FILENO) < 0) _exit(2);
      utils::ReportChildStep(report[1], utils::kStepAboutToExec, 0);
      if (!row.execs) {
        for (;;) pause();
      }
      // Runs no test, over and over, until it is killed.
      execl("/proc/self/exe", "again", "--gtest_filter=-*", "--gtest_repeat=-1",
            static_cast<char*>(nullptr));
      _exit(127);
    }
    const int deadline = row.execs ? 60000 : 300;
    const utils::ChildStartReport got = utils::AwaitChildStart(report[0], pid, deadline, report[1]);
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ::close(report[0]);
    ::close(report[1]);
    EXPECT_TRUE(got.about_to_exec);
    EXPECT_EQ(0, got.step);
    EXPECT_EQ(row.execs, got.exec_seen);
    EXPECT_EQ(!row.execs, got.timed_out);
  }
}

// The output file in memory stops at its ceiling: a child writing past it
// gets write errors and runs on, the file holds no more pages than the
// ceiling, and the log says it filled.
TEST(ChildOutputInMemoryTest, WritesPastTheCeilingFailAndRootsMemoryStaysBounded) {
  gflags::FlagSaver saver;
  TempDir dir;
  FLAGS_socket_path_prefix = dir.path();
  const int fd = utils::OpenChildOutputInMemory("big");
  ASSERT_GE(fd, 0);
  const std::string status = dir.File("status");
  utils::ChildSpec spec;
  spec.path = "/bin/sh";
  spec.argv = {"sh", "-c",
               "echo first; head -c " + std::to_string(utils::kChildOutputInMemoryBytes + (4 << 20)) +
                   " /dev/zero; echo $? > " + platform::ShellQuote(status) + "; echo after"};
  spec.stdout_fd = fd;
  spec.stderr_fd = fd;
  const utils::ChildRun run = utils::RunChild(spec, "", nullptr, 60000);
  ASSERT_EQ(0, run.start_error);
  ASSERT_TRUE(run.io.reaped);
  std::string text;
  ASSERT_TRUE(ReadWholeFile(status, &text));
  EXPECT_NE("0\n", text) << "the write past the ceiling did not fail";
  EXPECT_EQ(static_cast<off_t>(utils::kChildOutputInMemoryBytes), ::lseek(fd, 0, SEEK_CUR));
  struct stat st;
  ASSERT_EQ(0, ::fstat(fd, &st));
  EXPECT_EQ(static_cast<off_t>(utils::kChildOutputInMemoryBytes), st.st_size);
  EXPECT_LE(static_cast<size_t>(st.st_blocks) * 512, utils::kChildOutputInMemoryBytes);
  testing_kit::LogCapture log;
  utils::LogChildOutputInMemory(fd, "sh", true);
  const std::vector<std::string> errors = log.Messages(google::GLOG_ERROR);
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ("sh on standard output and error: first", errors.front());
  EXPECT_NE(std::string::npos, errors.back().find("sh filled its output file in memory (" +
                                                  std::to_string(utils::kChildOutputInMemoryBytes) +
                                                  " bytes)"))
      << errors.back();
  ::close(fd);
}

}  // namespace
