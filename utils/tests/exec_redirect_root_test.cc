// Commands run as another user through the log runners: su starts in a
// session of its own in "/", with /dev/null as its input and a pipe as its
// output, which a relay of this process copies into the log between root's
// own lines, bounded, without ever stopping the command for its output.
// The log of root's runs and of other users' is opened by root through the
// walked path, never by name in the child: what a user put at its name or
// on the way to it neither holds the call nor leads elsewhere.
// Needs root and the suite's throwaway users.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "execd/client_lib.h"
#include "testing/temp_dir.h"
#include "testing/test_users.h"
#include "utils/exec_command.h"
#include "utils/identity.h"
#include "utils/tests/log_capture.h"
#include "utils/tests/special_files.h"
#include "utils/unique_fd.h"

namespace utils {
namespace misc {
namespace {

using testing_kit::ReadWholeFile;
using testing_kit::WriteWholeFile;
using Clock = std::chrono::steady_clock;
using exec_internal::kChildStartMillis;

constexpr char kEarlier[] = "I0101 00:00:00.000000 1 host_agent.cc:1] root's earlier line\n";

std::string Link(const std::string& path) {
  char target[4096];
  const ssize_t n = readlink(path.c_str(), target, sizeof(target));
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : "";
}

class ExecRedirectRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    const std::string why = testing_kit::EnsureTestUsers();
    if (!why.empty()) GTEST_SKIP() << why;
    FLAGS_socket_path_prefix = dir_.path();
    FLAGS_dev_mode_file = dir_.File("no-dev-mode");
    ASSERT_EQ(0, chmod(dir_.path().c_str(), 0755));
    // A directory the command may write its marks into.
    marks_ = dir_.File("marks");
    ASSERT_EQ(0, mkdir(marks_.c_str(), 0755));
    ASSERT_EQ(0, chown(marks_.c_str(), testing_kit::UidOf(testing_kit::kSapAdminUser),
                       static_cast<gid_t>(-1)));
    log_ = dir_.File("run.log");
    ASSERT_TRUE(WriteWholeFile(log_, kEarlier));
    ASSERT_EQ(0, chmod(log_.c_str(), 0600));
  }

  // The block root wrote for pid: the bytes between its two lines, and the
  // end line's count; false when either line is missing.
  bool Block(const std::string& text, pid_t pid, const std::string& command, std::string* bytes,
             std::string* end_line) {
    const std::string who = "pid " + std::to_string(pid) + " (" + command + " as user " +
                            testing_kit::kSapAdminUser + ")";
    const std::string begin = "INFO IN PARENT: Output of " + who + " follows\n";
    const std::string end = "INFO IN PARENT: End of the output of " + who + ": ";
    const size_t from = text.find(begin);
    const size_t to = text.find(end);
    if (from == std::string::npos || to == std::string::npos || to < from) return false;
    *bytes = text.substr(from + begin.size(), to - from - begin.size());
    *end_line = text.substr(to, text.find('\n', to) - to);
    return true;
  }

  gflags::FlagSaver saver_;
  testing_kit::TempDir dir_;
  std::string marks_;
  std::string log_;
};

// The command cuts its standard output and writes a line that reads as
// root's: root's earlier line stays, the command's bytes sit between root's
// lines as it wrote them, its descriptors were pipes and /dev/null, it ran
// in "/", and its exit status reaches the caller.
TEST_F(ExecRedirectRootTest, TheCommandCannotTouchRootsLinesAndIsFramedByThem) {
  const std::string go = marks_ + "/go";
  const std::string command =
      "while [ ! -e " + go + " ]; do sleep 0.05; done; "
      "perl -e 'truncate(STDOUT, 0) or print qq(cannot truncate\\n)'; "
      "echo 'E0101 00:00:00.000000 1 backint_handler.cc:1] forged'; echo to-stderr >&2; pwd; "
      "exit 3";
  const pid_t pid = ExecWithRedirect(command, log_, testing_kit::kSapAdminUser, true);
  ASSERT_GT(pid, 0);
  const std::string proc = "/proc/" + std::to_string(pid);
  for (const auto end = Clock::now() + std::chrono::seconds(10);
       Clock::now() < end && Link(proc + "/exe").find("/su") == std::string::npos;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_NE(Link(proc + "/exe").find("/su"), std::string::npos);
  EXPECT_EQ(0u, Link(proc + "/fd/1").rfind("pipe:[", 0)) << Link(proc + "/fd/1");
  EXPECT_EQ(Link(proc + "/fd/1"), Link(proc + "/fd/2"));
  EXPECT_EQ("/dev/null", Link(proc + "/fd/0"));
  EXPECT_EQ("/", Link(proc + "/cwd"));
  EXPECT_EQ(pid, getsid(pid));
  ASSERT_TRUE(WriteWholeFile(go, ""));

  int status = 0;
  ASSERT_EQ(pid, WaitForChild(pid, &status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
  std::string text;
  ASSERT_TRUE(ReadWholeFile(log_, &text));
  EXPECT_EQ(0u, text.find(kEarlier)) << text;
  EXPECT_NE(std::string::npos,
            text.find("INFO IN CHILD AFTER FORK: Executing " + command + " as user " +
                      testing_kit::kSapAdminUser + "\n"));
  std::string bytes, end_line;
  ASSERT_TRUE(Block(text, pid, command, &bytes, &end_line)) << text;
  EXPECT_EQ(bytes,
            "cannot truncate\nE0101 00:00:00.000000 1 backint_handler.cc:1] forged\n"
            "to-stderr\n/\n");
  EXPECT_EQ(end_line, "INFO IN PARENT: End of the output of pid " + std::to_string(pid) + " (" +
                          command + " as user " + testing_kit::kSapAdminUser + "): " +
                          std::to_string(bytes.size()) + " bytes");
  // The log is still root's own.
  struct stat st;
  ASSERT_EQ(0, stat(log_.c_str(), &st));
  EXPECT_EQ(0u, st.st_uid);
  EXPECT_EQ(0600u, st.st_mode & 07777);
}

// 100 MiB of output: the command runs to its end, the log takes the first
// 64 MiB and one line for the rest.
TEST_F(ExecRedirectRootTest, ACommandPrintingPastTheBoundRunsToItsEnd) {
  const std::string command =
      "head -c 104857600 /dev/zero | tr '\\0' x; touch " + marks_ + "/finished";
  const pid_t pid = ExecWithRedirect(command, log_, testing_kit::kSapAdminUser, true);
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(pid, WaitForChild(pid, &status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(0, access((marks_ + "/finished").c_str(), F_OK));
  std::string text;
  ASSERT_TRUE(ReadWholeFile(log_, &text));
  EXPECT_EQ(0u, text.find(kEarlier));
  std::string bytes, end_line;
  ASSERT_TRUE(Block(text, pid, command, &bytes, &end_line));
  const std::string who = "pid " + std::to_string(pid) + " (" + command + " as user " +
                          testing_kit::kSapAdminUser + ")";
  EXPECT_EQ(bytes, std::string(kMaxRedirectOutputBytes, 'x') +
                       "\nINFO IN PARENT: 37748736 bytes of the output of " + who +
                       " not kept (more than 67108864 bytes)\n");
  EXPECT_NE(std::string::npos, end_line.find("): 67108864 bytes"));
}

// What the command leaves running does not hold the caller: once su has
// ended, the pipe is drained briefly and closed, and the writer left behind
// gets EPIPE.
TEST_F(ExecRedirectRootTest, WritersLeftBehindGetEpipe) {
  const std::string mark = marks_ + "/write-failed";
  const std::string command = "(trap '' PIPE; sleep 1; while echo tick; do sleep 0.05; done; "
                              "touch " + mark + ") & echo started";
  const auto start = Clock::now();
  const pid_t pid = ExecWithRedirect(command, log_, testing_kit::kSapAdminUser, false);
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(pid, WaitForChild(pid, &status));
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(900));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  for (const auto end = Clock::now() + std::chrono::seconds(10);
       Clock::now() < end && access(mark.c_str(), F_OK) != 0;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(0, access(mark.c_str(), F_OK)) << "the writer left behind was not cut off";
  std::string text;
  ASSERT_TRUE(ReadWholeFile(log_, &text));
  EXPECT_EQ(std::string::npos, text.find("\ntick")) << text;
  EXPECT_NE(std::string::npos, text.find("started\n")) << text;
}

bool AnyHas(const std::vector<std::string>& lines, const std::string& part) {
  for (const std::string& line : lines) {
    if (line.find(part) != std::string::npos) return true;
  }
  return false;
}

// What a user put at the log's name in the user's own directory: the call,
// root's run or the user's, fails at once naming the file and its kind,
// nothing is started, and the object is left as it was. A device is never
// opened, and a FIFO with a reader waiting is not written to.
TEST_F(ExecRedirectRootTest, WhatIsNotARegularFileAtTheLogNameFailsTheCallAtOnce) {
  const uid_t uid = testing_kit::UidOf(testing_kit::kSapAdminUser);
  const std::string ran = marks_ + "/ran";
  special_files::Pty pty;
  ASSERT_FALSE(pty.path().empty());
  struct stat pts;
  ASSERT_EQ(0, stat(pty.path().c_str(), &pts));
  const std::string fifo = marks_ + "/fifo.log";
  const std::string read_fifo = marks_ + "/read-fifo.log";
  const std::string device = marks_ + "/tty.log";
  const std::string directory = marks_ + "/dir.log";
  const std::string socket_name = marks_ + "/socket.log";
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0666));
  ASSERT_EQ(0, mkfifo(read_fifo.c_str(), 0666));
  ASSERT_EQ(0, mknod(device.c_str(), S_IFCHR | 0666, pts.st_rdev));
  ASSERT_EQ(0, mkdir(directory.c_str(), 0755));
  const utils::UniqueFd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  struct sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  ASSERT_LT(socket_name.size(), sizeof(address.sun_path));
  socket_name.copy(address.sun_path, socket_name.size());
  ASSERT_EQ(0, bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)));
  for (const std::string& planted : {fifo, read_fifo, device, directory, socket_name}) {
    ASSERT_EQ(0, lchown(planted.c_str(), uid, static_cast<gid_t>(-1)));
  }
  // A reader of the user's waits at the other end.
  const utils::UniqueFd reader(open(read_fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_GE(reader.get(), 0);
  special_files::OpenWatch opens;
  ASSERT_TRUE(opens.Watch(device));

  struct Case {
    std::string log;
    std::string kind;
  };
  const Case cases[] = {
      {fifo, "a FIFO"},
      {read_fifo, "a FIFO"},
      {device, "a character device"},
      {directory, "a directory"},
      {socket_name, "a socket"},
  };
  for (const Case& c : cases) {
    for (const std::string& user : {std::string(), std::string(testing_kit::kSapAdminUser)}) {
      SCOPED_TRACE(c.log + (user.empty() ? " (root's run)" : " (the user's run)"));
      struct stat before;
      ASSERT_EQ(0, lstat(c.log.c_str(), &before));
      testing_kit::LogCapture logs;
      utils::Status started;
      pid_t pid = -1;
      EXPECT_EQ("", special_files::ReturnsWithin(
                        [&] { started = StartWithRedirect("touch " + ran, c.log, user, true,
                                                          false, &pid); },
                        std::chrono::seconds(5), c.kind == "a FIFO" ? c.log : ""));
      EXPECT_FALSE(started.ok());
      EXPECT_EQ(-1, pid);
      EXPECT_EQ("Log file " + c.log + " refused (it is " + c.kind + ", not a regular file)",
                started.Message());
      EXPECT_TRUE(AnyHas(logs.Messages(google::GLOG_ERROR),
                         "Log file creation failed for " + c.log + ": it is " + c.kind))
          << c.kind;
      // ExecWithRedirect says the same with -1.
      EXPECT_EQ(-1, ExecWithRedirect("touch " + ran, c.log, user, false));
      struct stat after;
      ASSERT_EQ(0, lstat(c.log.c_str(), &after));
      EXPECT_EQ(before.st_ino, after.st_ino);
      EXPECT_EQ(before.st_mode, after.st_mode);
      EXPECT_EQ(uid, after.st_uid);
    }
  }
  EXPECT_EQ(0, opens.Opens()) << "the device was opened";
  char byte;
  EXPECT_EQ(0, read(reader.get(), &byte, 1)) << "something was written into the FIFO";
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_NE(0, access(ran.c_str(), F_OK)) << "a command ran";
}

// A hard link of root's 0600 file at the log's name in the user's directory
// (made where fs.protected_hardlinks is 0): root's run and the user's,
// appending or not, fail naming the file, nothing starts, and root's file
// keeps its bytes, mode, owner and links. The user's own file of two links
// still takes the user's run, and root's log of an earlier run there (one
// link) root's run.
TEST_F(ExecRedirectRootTest, AHardLinkOfRootsFileAtTheLogNameIsNeverWritten) {
  const uid_t uid = testing_kit::UidOf(testing_kit::kSapAdminUser);
  const std::string roots = dir_.File("roots-file");
  ASSERT_TRUE(WriteWholeFile(roots, "root only\n"));
  ASSERT_EQ(0, chmod(roots.c_str(), 0600));
  const std::string linked = marks_ + "/linked.log";
  ASSERT_EQ(0, link(roots.c_str(), linked.c_str()));
  const std::string ran = marks_ + "/ran";
  for (const std::string& user : {std::string(), std::string(testing_kit::kSapAdminUser)}) {
    for (const bool append : {true, false}) {
      SCOPED_TRACE((user.empty() ? "root's run" : "the user's run") +
                   std::string(append ? ", appending" : ", truncating"));
      pid_t pid = -1;
      const utils::Status started =
          StartWithRedirect("touch " + ran, linked, user, append, false, &pid);
      EXPECT_FALSE(started.ok());
      EXPECT_EQ(-1, pid);
      EXPECT_EQ(0u, started.Message().find("Log file " + linked +
                                           " refused (it has 2 links and is owned by root"))
          << started.Message();
      EXPECT_NE(std::string::npos, started.Message().find(marks_ + " is owned by "))
          << started.Message();
    }
  }
  std::string text;
  ASSERT_TRUE(ReadWholeFile(roots, &text));
  EXPECT_EQ("root only\n", text);
  struct stat st;
  ASSERT_EQ(0, stat(roots.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 07777);
  EXPECT_EQ(0u, st.st_uid);
  EXPECT_EQ(2u, st.st_nlink);
  EXPECT_NE(0, access(ran.c_str(), F_OK)) << "a command ran";

  const std::string own = marks_ + "/own.log";
  ASSERT_TRUE(WriteWholeFile(own, ""));
  ASSERT_EQ(0, chown(own.c_str(), uid, static_cast<gid_t>(-1)));
  ASSERT_EQ(0, link(own.c_str(), (marks_ + "/own-too").c_str()));
  const std::string earlier = marks_ + "/earlier.log";
  ASSERT_TRUE(WriteWholeFile(earlier, kEarlier));
  ASSERT_EQ(0, chmod(earlier.c_str(), 0600));
  struct Run {
    std::string log, user;
  };
  for (const Run& run : {Run{own, testing_kit::kSapAdminUser}, Run{earlier, ""}}) {
    SCOPED_TRACE(run.log);
    const pid_t pid = ExecWithRedirect("echo ran", run.log, run.user, true);
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(pid, WaitForChild(pid, &status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_TRUE(ReadWholeFile(run.log, &text));
    EXPECT_NE(std::string::npos, text.find("ran\n")) << text;
  }
}

// The log's directory reached through the user's link to root's directory:
// the walk refuses the link, so nothing is made in root's directory. Root's
// run ends at once with ELOOP as its status; the user's run fails the call.
TEST_F(ExecRedirectRootTest, TheLogIsNeverOpenedThroughAUsersLinkOnTheWay) {
  const uid_t uid = testing_kit::UidOf(testing_kit::kSapAdminUser);
  const std::string roots = dir_.File("roots");
  ASSERT_EQ(0, mkdir(roots.c_str(), 0700));
  const std::string link = marks_ + "/logs";
  ASSERT_EQ(0, symlink(roots.c_str(), link.c_str()));
  ASSERT_EQ(0, lchown(link.c_str(), uid, static_cast<gid_t>(-1)));
  const std::string log = link + "/run.log";
  const pid_t pid = ExecWithRedirect("echo pwned", log, "", true);
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(pid, WaitForChild(pid, &status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == ELOOP) << status;

  pid_t user_pid = -1;
  const utils::Status started =
      StartWithRedirect("echo pwned", log, testing_kit::kSapAdminUser, true, false, &user_pid);
  EXPECT_FALSE(started.ok());
  EXPECT_NE(std::string::npos, started.Message().find("Log file " + log + " could not be opened"))
      << started.Message();
  EXPECT_EQ(-1, user_pid);
  EXPECT_EQ(0, std::system(("test -z \"$(ls -A '" + roots + "')\"").c_str()))
      << "made in root's directory: " << roots;
}

// In the user's directory, a file at the log's name that is neither the
// run user's nor root's private one of one link is refused, naming its owner, and
// keeps its bytes, owner and mode: the user's file at a root run's log
// name (the command line with its redacted secret never reaches it),
// another user's file at a user's run's, and a file of root's that others
// may read (no log a run made) at either's. Where the name is free, a run
// (root's, or the user's) makes a new root 0600 file, and takes that root
// file the next time.
TEST_F(ExecRedirectRootTest, ARunWritesOnlyItsOwnUsersFileOrOneMadeForIt) {
  const uid_t uid = testing_kit::UidOf(testing_kit::kSapAdminUser);
  const uid_t other = testing_kit::UidOf(testing_kit::kPlainUser);
  const std::string ran = marks_ + "/ran";
  const std::string command = "echo --password=S3CRET-own-file; touch " + ran;
  struct Row {
    std::string file;
    uid_t owner;
    std::string user;  // the run's ("" root)
    std::string reason;
  };
  const auto not_by = [](uid_t owner, const std::string& runner) {
    return "it is owned by " + UserName(owner) + ", not by " + runner;
  };
  const std::string shared = "it is root's with mode 0644, not a run's log (0600)";
  const Row rows[] = {
      {marks_ + "/root-own-file.log", uid, "", not_by(uid, "root (uid 0)")},
      {marks_ + "/other-user.log", other, testing_kit::kSapAdminUser,
       not_by(other,
              testing_kit::kSapAdminUser + std::string(" (uid ") + std::to_string(uid) + ")")},
      // Root's file open to others is no log a run made (0600).
      {marks_ + "/root-shared.log", 0, "", shared},
      {marks_ + "/root-shared-user.log", 0, testing_kit::kSapAdminUser, shared},
  };
  for (const Row& row : rows) {
    for (const bool append : {true, false}) {
      SCOPED_TRACE(row.file + (append ? ", appending" : ", truncating"));
      const std::string bytes = "the user's own bytes\n";
      ASSERT_TRUE(WriteWholeFile(row.file, bytes));
      ASSERT_EQ(0, chown(row.file.c_str(), row.owner, static_cast<gid_t>(-1)));
      ASSERT_EQ(0, chmod(row.file.c_str(), 0644));
      struct stat before;
      ASSERT_EQ(0, stat(row.file.c_str(), &before));
      pid_t pid = -1;
      const utils::Status started =
          StartWithRedirect(command, row.file, row.user, append, true, &pid);
      EXPECT_FALSE(started.ok());
      EXPECT_EQ(-1, pid);
      EXPECT_EQ(0u, started.Message().find("Log file " + row.file + " refused (" + row.reason +
                                           ": " + marks_ + " is owned by "))
          << started.Message();
      std::string text;
      ASSERT_TRUE(ReadWholeFile(row.file, &text));
      EXPECT_EQ(bytes, text);
      struct stat after;
      ASSERT_EQ(0, stat(row.file.c_str(), &after));
      EXPECT_EQ(before.st_ino, after.st_ino);
      EXPECT_EQ(row.owner, after.st_uid);
      EXPECT_EQ(0644u, after.st_mode & 07777);
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_NE(0, access(ran.c_str(), F_OK)) << "a command ran";

  for (const std::string& user : {std::string(), std::string(testing_kit::kSapAdminUser)}) {
    const std::string fresh = marks_ + "/fresh" + user + ".log";
    for (const char* word : {"first", "second"}) {
      SCOPED_TRACE(fresh + ", " + word);
      const pid_t pid = ExecWithRedirect(std::string("echo ") + word, fresh, user, true);
      ASSERT_GT(pid, 0);
      int status = 0;
      ASSERT_EQ(pid, WaitForChild(pid, &status));
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    std::string text;
    ASSERT_TRUE(ReadWholeFile(fresh, &text));
    const size_t first = text.find("executing: echo first\n");
    const size_t second = text.find("executing: echo second\n");
    EXPECT_NE(std::string::npos, first) << text;
    EXPECT_NE(std::string::npos, second) << text;
    EXPECT_NE(std::string::npos, text.find("first\n", first + 22)) << text;
    EXPECT_NE(std::string::npos, text.find("second\n", second + 23)) << text;
    struct stat st;
    ASSERT_EQ(0, stat(fresh.c_str(), &st));
    EXPECT_EQ(0u, st.st_uid);
    EXPECT_EQ(0600u, st.st_mode & 07777);
  }
}

// Root's starts run side by side while this process keeps forking
// children that hold what they inherited (copies of the starts' report
// pipes among them) for longer than the start deadline before they close
// it: every start is answered as started, with a pid that runs the
// command, and no command runs that was not answered.
TEST_F(ExecRedirectRootTest, ChildrenHoldingAStartsReportPipeNeverMakeItLookNotStarted) {
  constexpr int kThreads = 6;
  constexpr int kStartsEach = 8;
  const std::string logs = dir_.File("logs");
  ASSERT_EQ(0, mkdir(logs.c_str(), 0700));
  std::atomic<bool> starting{true};
  std::vector<pid_t> stalled;
  std::thread forker([&] {
    while (starting.load()) {
      const pid_t child = fork();
      if (child == 0) {
        // Before any set-up: holds every descriptor it inherited.
        struct timespec t = {kChildStartMillis / 1000 + 2, 0};
        while (nanosleep(&t, &t) != 0) {
        }
        _exit(0);
      }
      if (child > 0) stalled.push_back(child);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  struct Answer {
    std::string message;
    pid_t pid = -1;
  };
  std::vector<Answer> answers(kThreads * kStartsEach);
  std::vector<std::thread> starters;
  for (int t = 0; t < kThreads; ++t) {
    starters.emplace_back([&, t] {
      for (int i = 0; i < kStartsEach; ++i) {
        const int n = t * kStartsEach + i;
        const std::string command =
            "touch " + marks_ + "/started." + std::to_string(n) + "; exec sleep 60";
        const utils::Status s = StartWithRedirect(
            command, logs + "/" + std::to_string(n) + ".log", "", true, false, &answers[n].pid);
        answers[n].message = s.ok() ? "" : s.Message();
      }
    });
  }
  for (std::thread& t : starters) t.join();
  starting = false;
  forker.join();
  for (size_t n = 0; n < answers.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ("", answers[n].message);
    ASSERT_GT(answers[n].pid, 0);
  }
  for (size_t n = 0; n < answers.size(); ++n) {
    const std::string mark = marks_ + "/started." + std::to_string(n);
    for (const auto end = Clock::now() + std::chrono::seconds(20);
         Clock::now() < end && access(mark.c_str(), F_OK) != 0;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(0, access(mark.c_str(), F_OK)) << mark;
  }
  // Each answered pid is its command, running until it is stopped here.
  for (const Answer& a : answers) {
    EXPECT_NE(std::string::npos, Link("/proc/" + std::to_string(a.pid) + "/exe").find("sleep"));
    ::kill(a.pid, SIGKILL);
    int status = 0;
    EXPECT_EQ(a.pid, WaitForChild(a.pid, &status));
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  }
  for (const pid_t child : stalled) {
    ::kill(child, SIGKILL);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }
  EXPECT_FALSE(stalled.empty());
}

}  // namespace
}  // namespace misc
}  // namespace utils
