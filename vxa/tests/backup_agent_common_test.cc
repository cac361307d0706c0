// User scripts by token, driven in process with real shell scripts: the life
// cycle of a run, signals, refused names, mapping files that are empty,
// stale or name a reused PID, concurrent executes, the log directories
// of a run as another user, what a user puts at a run log's name, and the
// token's calls while a start is under way.
#include "vxa/backup_agent_common.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "filesystem/posix_interface.h"
#include "testing/temp_dir.h"
#include "utils/filesystem_impl.h"
#include "utils/retry.h"
#include "utils/tests/log_capture.h"
#include "utils/tests/special_files.h"
#include "vxa/dependencies.h"

namespace vxa {
namespace {

using testing_kit::LogCapture;
using testing_kit::ReadWholeFile;
using testing_kit::TempDir;
using testing_kit::WriteWholeFile;
namespace common_ops = BackupAgentCommon;

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

bool AnyContains(const std::vector<std::string>& lines, const std::string& needle) {
  for (const auto& l : lines) {
    if (l.find(needle) != std::string::npos) return true;
  }
  return false;
}

// True while pid exists and is not a zombie.
bool Alive(pid_t pid) {
  std::string stat;
  if (!ReadWholeFile("/proc/" + std::to_string(pid) + "/stat", &stat)) return false;
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// The user the runs as another user are made as (ScriptUser, below).
constexpr char kScriptUser[] = "vlm-script-test";

class UserScriptsTest : public ::testing::Test {
 protected:
  UserScriptsTest()
      : log_dir_(tmp_.File("logs")),
        job_dir_(tmp_.File("jobs")),
        options_(log_dir_ + "/", "pre_post_scripts.log", job_dir_ + "/") {
    ::mkdir(log_dir_.c_str(), 0755);
    ::mkdir(job_dir_.c_str(), 0755);
  }

  ~UserScriptsTest() override {
    // Only a child not reaped yet still owns its PID: one that status reaped
    // may have handed it on to another process.
    for (pid_t pid : started_) {
      if (::waitpid(pid, nullptr, WNOHANG) != 0) continue;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }

  ProcessExecuteResponse Execute(const std::string& token, const std::string& script,
                                 const std::string& tag) {
    ProcessExecuteRequest request;
    request.context.ndc_tag = tag;
    request.token = token;
    request.script_path = script;
    return Execute(request);
  }

  ProcessExecuteResponse Execute(const ProcessExecuteRequest& request) {
    ProcessExecuteResponse response;
    common_ops::execute(response, request, options_);
    const int32_t pid = MappedPid(request.token);
    if (pid > 0) started_.push_back(pid);
    return response;
  }

  // Runs "true" as the script user with the log subdirectory subdir, which
  // the run hands to the user, and waits for its end; *own is that request,
  // the model of the test's later runs.
  void RunInOwnSubdirectory(const std::string& tag, const std::string& token,
                            const std::string& subdir, ProcessExecuteRequest* own) {
    own->context.ndc_tag = tag;
    own->token = token;
    own->script_path = "true";
    own->__set_as_user(kScriptUser);
    own->__set_script_log_subdir(subdir);
    ASSERT_EQ(Execute(*own).status.code, 0);
    WaitForEnd(token, tag);
  }

  ProcessStatusResponse Status(const std::string& token, const std::string& tag) {
    ProcessStatusRequest request;
    request.context.ndc_tag = tag;
    request.token = token;
    ProcessStatusResponse response;
    common_ops::status(response, request, options_);
    EXPECT_EQ(response.status.code, 0);
    return response;
  }

  // Polls status until the process is no longer reported running.
  ProcessStatusResponse WaitForEnd(const std::string& token, const std::string& tag) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    ProcessStatusResponse response;
    do {
      response = Status(token, tag);
      if (response.process_status != ProcessStatus::PROCESS_RUNNING) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < deadline);
    return response;
  }

  void Signal(const std::string& token, int64_t signal) {
    ProcessSignalRequest request;
    request.token = token;
    request.signal = signal;
    ProcessSignalResponse response;
    common_ops::signal(response, request, options_);
    EXPECT_EQ(response.status.code, 0);
  }

  std::string MappingPath(const std::string& token) const { return options_.script_job_dir + "/" + token; }

  int32_t MappedPid(const std::string& token) const {
    std::string text;
    if (!ReadWholeFile(MappingPath(token), &text) || text.empty()) return -1;
    return std::atoi(text.c_str());
  }

  std::string RunLog(const std::string& tag) const {
    return options_.script_log_dir + "/" + tag + ".log";
  }
  // The child opens its run log after the fork: a test that signals the
  // script and then looks for the log waits for it first (up to 10 s).
  void WaitForRunLog(const std::string& tag) const {
    utils::WaitFor([&] { return Exists(RunLog(tag)); }, std::chrono::seconds(10),
                   std::chrono::milliseconds(10));
  }
  std::string MainLog() const {
    return options_.script_log_dir + "/" + options_.script_log_file;
  }

  // A process that is not a child of this one: its shell parent has ended.
  pid_t StartOrphan() {
    const std::string out = tmp_.File("orphan.pid");
    const std::string command =
        "/bin/bash -c 'sleep 30 </dev/null >/dev/null 2>&1 & echo $! >" + out + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
    std::string text;
    EXPECT_TRUE(ReadWholeFile(out, &text));
    return static_cast<pid_t>(std::atoi(text.c_str()));
  }

  TempDir tmp_;
  const std::string log_dir_;
  const std::string job_dir_;
  BackupAgentScriptOptions options_;
  std::vector<pid_t> started_;
};

TEST_F(UserScriptsTest, ScriptRunsExitsAndLandsInMainLog) {
  const auto started = Execute("t1", "echo from-script; sleep 2; exit 3", "tagA");
  ASSERT_EQ(started.status.code, 0) << started.status.message;
  std::string mapping;
  ASSERT_TRUE(ReadWholeFile(MappingPath("t1"), &mapping));
  EXPECT_EQ(mapping, std::to_string(MappedPid("t1")));  // bare decimal digits
  EXPECT_FALSE(Exists(log_dir_ + "/script_logs"));      // no user, no log file: no directories

  const auto running = Status("t1", "tagA");
  EXPECT_EQ(running.process_status, ProcessStatus::PROCESS_RUNNING);
  EXPECT_EQ(running.process_errno, 0);

  // A second execute of a mapped token is refused and starts nothing.
  const auto again = Execute("t1", "true", "tagB");
  EXPECT_NE(again.status.code, 0);
  EXPECT_NE(again.status.message.find("Process already exists for token t1. Cannot execute "
                                      "another one.. Script: true"),
            std::string::npos)
      << again.status.message;
  EXPECT_FALSE(Exists(RunLog("tagB")));

  const auto ended = WaitForEnd("t1", "tagA");
  EXPECT_EQ(ended.process_status, ProcessStatus::PROCESS_EXIT_OK);
  EXPECT_EQ(ended.process_errno, 3);
  std::string main_log;
  ASSERT_TRUE(ReadWholeFile(MainLog(), &main_log));
  const std::string header = "*****  " + RunLog("tagA") + "  *****\n";
  ASSERT_EQ(main_log.find(header), 0u) << main_log;
  EXPECT_NE(main_log.find("INFO IN CHILD AFTER FORK"), std::string::npos);
  EXPECT_NE(main_log.find("from-script\n", header.size()), std::string::npos);
  EXPECT_FALSE(Exists(RunLog("tagA")));
  EXPECT_FALSE(Exists(MappingPath("t1")));

  const auto after = Status("t1", "tagA");
  EXPECT_EQ(after.process_status, ProcessStatus::PROCESS_UNKNOWN);
  EXPECT_EQ(after.process_errno, -1);
}

TEST_F(UserScriptsTest, Signals) {
  ASSERT_EQ(Execute("t2", "sleep 30", "tag2").status.code, 0);
  const pid_t pid = MappedPid("t2");
  LogCapture log;
  Signal("t2", 2);  // not one of the signals passed on
  EXPECT_TRUE(AnyContains(log.Messages(google::GLOG_INFO), "Invalid signal for " +
                                                              std::to_string(pid)));
  EXPECT_EQ(Status("t2", "tag2").process_status, ProcessStatus::PROCESS_RUNNING);

  Signal("t2", 15);
  const auto ended = WaitForEnd("t2", "tag2");
  EXPECT_EQ(ended.process_status, ProcessStatus::PROCESS_SIGNALLED);
  EXPECT_EQ(ended.process_errno, 15);

  // SIGKILL drops the mapping at once; the run is never finished.
  ASSERT_EQ(Execute("t3", "sleep 30", "tag3").status.code, 0);
  WaitForRunLog("tag3");
  Signal("t3", 9);
  EXPECT_FALSE(Exists(MappingPath("t3")));
  EXPECT_EQ(Status("t3", "tag3").process_status, ProcessStatus::PROCESS_UNKNOWN);
  EXPECT_TRUE(Exists(RunLog("tag3")));
}

TEST_F(UserScriptsTest, StoppedProcessStaysTracked) {
  ASSERT_EQ(Execute("t4", "sleep 30", "tag4").status.code, 0);
  const pid_t pid = MappedPid("t4");
  WaitForRunLog("tag4");
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  ProcessStatusResponse stopped;
  for (int i = 0; i < 100; ++i) {
    stopped = Status("t4", "tag4");
    if (stopped.process_status != ProcessStatus::PROCESS_RUNNING) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(stopped.process_status, ProcessStatus::PROCESS_STOPPED);
  EXPECT_EQ(stopped.process_errno, SIGSTOP);
  EXPECT_TRUE(Exists(MappingPath("t4")));
  EXPECT_TRUE(Exists(RunLog("tag4")));
  ::kill(pid, SIGCONT);
  Signal("t4", 15);
  EXPECT_EQ(WaitForEnd("t4", "tag4").process_status, ProcessStatus::PROCESS_SIGNALLED);
}

TEST_F(UserScriptsTest, RefusesNamesThatLeaveTheirDirectory) {
  struct Case {
    std::string token, tag, user, log_file, subdir;
  };
  const Case cases[] = {
      {"../x", "tag", "", "", ""},
      {"", "tag", "", "", ""},
      {"..", "tag", "", "", ""},
      {"a/b", "tag", "", "", ""},
      {"ok", "dir/tag", "", "", ""},         // the default run log is named by the tag
      {"ok", "tag", "", "../outside.log", ""},
      {"ok", "tag", "", "jobs/../../x.log", ""},
      {"ok", "tag", "root", "", "../up"},
      {"ok", "tag", "-froot", "", ""},
      {"ok", "tag", "no-such-user-vlm", "", ""},
  };
  for (const Case& c : cases) {
    ProcessExecuteRequest request;
    request.context.ndc_tag = c.tag;
    request.token = c.token;
    request.script_path = "touch " + tmp_.File("ran");
    if (!c.user.empty()) request.__set_as_user(c.user);
    if (!c.log_file.empty()) request.__set_log_file(c.log_file);
    if (!c.subdir.empty()) request.__set_script_log_subdir(c.subdir);
    const auto response = Execute(request);
    EXPECT_NE(response.status.code, 0) << c.token << " " << c.tag << " " << c.log_file;
  }
  std::vector<std::string> left;
  for (const std::string& dir : {job_dir_, log_dir_, tmp_.path()}) {
    std::string listing;
    const std::string command = "ls -A " + dir + " > " + tmp_.File("ls.out");
    ASSERT_EQ(std::system(command.c_str()), 0);
    ASSERT_TRUE(ReadWholeFile(tmp_.File("ls.out"), &listing));
    if (dir == tmp_.path()) {
      EXPECT_EQ(listing, "jobs\nlogs\nls.out\n");
    } else {
      EXPECT_EQ(listing, "") << dir;
    }
  }
  // signal and status treat such tokens as unmapped.
  Signal("../x", 15);
  EXPECT_EQ(Status("../x", "tag").process_status, ProcessStatus::PROCESS_UNKNOWN);
}

TEST_F(UserScriptsTest, UnusableMappingsAreDropped) {
  struct Case {
    std::string content;
    bool dropped;
  };
  const pid_t self = ::getpid();  // started long before the mapping is written
  const Case cases[] = {
      {"", true},
      {"garbage", true},
      {"99999999999", true},  // out of the 32-bit range
      {"0", true},
      {"-5", true},
      {std::to_string(self) + "abc", false},  // trailing text is ignored
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(WriteWholeFile(MappingPath("m"), c.content));
    const int32_t pid = common_ops::getPid("m", options_);
    EXPECT_EQ(pid, c.dropped ? -1 : self) << c.content;
    EXPECT_EQ(Exists(MappingPath("m")), !c.dropped) << c.content;
  }
  ::unlink(MappingPath("m").c_str());

  // An empty mapping does not block its token.
  ASSERT_TRUE(WriteWholeFile(MappingPath("e"), ""));
  EXPECT_EQ(Execute("e", "true", "tagE").status.code, 0);
  EXPECT_GT(MappedPid("e"), 0);
}

TEST_F(UserScriptsTest, ReusedPidIsDroppedNotSignalled) {
  const pid_t orphan = StartOrphan();
  ASSERT_GT(orphan, 0);
  ASSERT_TRUE(Alive(orphan));
  // The mapping claims to be an hour old: the process now holding the PID
  // started after it was written.
  ASSERT_TRUE(WriteWholeFile(MappingPath("r"), std::to_string(orphan)));
  struct timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= 3600;
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, MappingPath("r").c_str(), times, 0), 0);
  Signal("r", 15);
  EXPECT_FALSE(Exists(MappingPath("r")));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(Alive(orphan));

  // A fresh mapping of the same process is signalled although the process
  // is no child of this one, as after a restart of the agent.
  ASSERT_TRUE(WriteWholeFile(MappingPath("r"), std::to_string(orphan)));
  const auto unknown = Status("r", "tagR");
  EXPECT_EQ(unknown.process_status, ProcessStatus::PROCESS_UNKNOWN);
  EXPECT_TRUE(Exists(MappingPath("r")));
  Signal("r", 15);
  for (int i = 0; i < 100 && Alive(orphan); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(Alive(orphan));
  // Once gone, the orphan's PID may be another process's.
  if (Alive(orphan)) ::kill(orphan, SIGKILL);
}

// The wall clock stepping forward makes a live script look as if it started
// after its mapping was written (mtime moved back 5 s here). An unreaped
// child keeps its PID, so the mapping stays: status reports it running and
// a second execute starts nothing.
TEST_F(UserScriptsTest, LiveScriptKeepsItsMappingWhenTheClockSteps) {
  const std::string marker = tmp_.File("starts");
  const std::string script = tmp_.File("live.sh");
  ASSERT_TRUE(WriteWholeFile(script, "#!/bin/sh\necho x >> '" + marker + "'\nexec sleep 30\n"));
  ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
  ASSERT_EQ(Execute("live", script, "tagLive").status.code, 0);
  const int32_t pid = MappedPid("live");
  ASSERT_GT(pid, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  struct timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= 5;
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, MappingPath("live").c_str(), times, 0), 0);

  EXPECT_EQ(Status("live", "tagLive").process_status, ProcessStatus::PROCESS_RUNNING);
  EXPECT_TRUE(Exists(MappingPath("live")));
  EXPECT_NE(Execute("live", script, "tagLive").status.code, 0);
  EXPECT_EQ(MappedPid("live"), pid);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::string starts;
  ASSERT_TRUE(ReadWholeFile(marker, &starts));
  EXPECT_EQ(starts, "x\n");
  Signal("live", SIGKILL);
}

TEST_F(UserScriptsTest, ConcurrentExecutesStartOneProcess) {
  for (int round = 0; round < 5; ++round) {
    const std::string token = "c" + std::to_string(round);
    const std::string marker = tmp_.File("starts" + std::to_string(round));
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&, i]() {
        ProcessExecuteRequest request;
        request.context.ndc_tag = token + "_" + std::to_string(i);
        request.token = token;
        request.script_path = "echo x >> " + marker + "; sleep 30";
        ProcessExecuteResponse response;
        common_ops::execute(response, request, options_);
        if (response.status.code == 0) ++ok;
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), 1) << token;
    started_.push_back(MappedPid(token));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::string starts;
    ReadWholeFile(marker, &starts);
    EXPECT_EQ(starts, "x\n") << token;
  }
}

TEST_F(UserScriptsTest, LogFileRunKeepsItsLog) {
  ProcessExecuteRequest request;
  request.context.ndc_tag = "tagL";
  request.token = "l1";
  request.script_path = "echo in-own-log";
  request.__set_log_file("jobs/a.log");
  ASSERT_EQ(Execute(request).status.code, 0);
  struct stat st;
  ASSERT_EQ(::stat((log_dir_ + "/jobs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(WaitForEnd("l1", "tagL").process_status, ProcessStatus::PROCESS_EXIT_OK);
  std::string own;
  ASSERT_TRUE(ReadWholeFile(log_dir_ + "/jobs/a.log", &own));
  EXPECT_NE(own.find("in-own-log"), std::string::npos);
  std::string main_log;
  ASSERT_TRUE(ReadWholeFile(MainLog(), &main_log));
  EXPECT_EQ(main_log, "*****  " + RunLog("tagL") + "  *****\n");  // header only
}

// Runs as another user need root and a user with a shell; the tests make a
// system user of their own when it is missing.
// "" with the script user's uid and gid, or why the test must skip.
std::string ScriptUser(uid_t* uid, gid_t* gid) {
  if (::geteuid() != 0) return "needs root to run scripts as another user";
  if (::getpwnam(kScriptUser) == nullptr &&
      std::system((std::string("useradd --system --shell /bin/bash ") + kScriptUser +
                   " >/dev/null 2>&1")
                      .c_str()) != 0) {
    return std::string("cannot create user ") + kScriptUser;
  }
  const struct passwd* pw = ::getpwnam(kScriptUser);
  if (pw == nullptr) return std::string("no user ") + kScriptUser;
  *uid = pw->pw_uid;
  *gid = pw->pw_gid;
  return "";
}

TEST_F(UserScriptsTest, RunAsUserGetsPrivateLogDirectory) {
  uid_t uid = 0;
  gid_t gid = 0;
  const std::string why = ScriptUser(&uid, &gid);
  if (!why.empty()) GTEST_SKIP() << why;
  const std::string user = kScriptUser;
  ASSERT_EQ(::chmod(tmp_.path().c_str(), 0755), 0);  // the user must reach its directory

  ProcessExecuteRequest request;
  request.context.ndc_tag = "tagU";
  request.token = "u1";
  request.script_path = "id -un; touch " + log_dir_ + "/script_logs/mine/own-file";
  request.__set_as_user(user);
  request.__set_script_log_subdir("mine");
  const auto response = Execute(request);
  ASSERT_EQ(response.status.code, 0) << response.status.message;

  struct stat st;
  ASSERT_EQ(::stat((log_dir_ + "/script_logs/mine").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(st.st_uid, uid);
  EXPECT_EQ(st.st_gid, gid);
  ASSERT_EQ(::stat((log_dir_ + "/script_logs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(st.st_uid, 0u);

  const auto ended = WaitForEnd("u1", "tagU");
  EXPECT_EQ(ended.process_status, ProcessStatus::PROCESS_EXIT_OK);
  EXPECT_EQ(ended.process_errno, 0);
  std::string main_log;
  ASSERT_TRUE(ReadWholeFile(MainLog(), &main_log));
  EXPECT_NE(main_log.find("\n" + user + "\n"), std::string::npos) << main_log;
  EXPECT_TRUE(Exists(log_dir_ + "/script_logs/mine/own-file"));
}

// The user's own log subdirectory holds a and swap, the user's directory
// and the user's link to root's directory, which the user exchanges over
// and over;
// meanwhile runs as the user ask for subdirectories mine/a/b<n>. Root makes
// and hands over each one relative to the walked mine/a, never through the
// link: root's directory keeps its owner, mode and emptiness.
TEST_F(UserScriptsTest, ASubdirectoryBelowAUsersSwappedLinkIsNeverMadeInRootsDirectory) {
  uid_t uid = 0;
  gid_t gid = 0;
  const std::string why = ScriptUser(&uid, &gid);
  if (!why.empty()) GTEST_SKIP() << why;
  ASSERT_EQ(::chmod(tmp_.path().c_str(), 0755), 0);
  const std::string roots = tmp_.File("roots");
  ASSERT_EQ(::mkdir(roots.c_str(), 0700), 0);
  ProcessExecuteRequest first;
  ASSERT_NO_FATAL_FAILURE(RunInOwnSubdirectory("tagS", "swap-0", "mine", &first));
  const std::string mine = log_dir_ + "/script_logs/mine";
  const std::string a = mine + "/a";
  const std::string swap = mine + "/swap";

  ASSERT_EQ(::mkdir(a.c_str(), 0755), 0);
  ASSERT_EQ(::chown(a.c_str(), uid, gid), 0);
  ASSERT_EQ(::symlink(roots.c_str(), swap.c_str()), 0);
  ASSERT_EQ(::lchown(swap.c_str(), uid, gid), 0);
  const pid_t swapper = ::fork();
  if (swapper == 0) {
    if (::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(2);
    for (;;) {
      if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE) != 0) {
        ::_exit(3);
      }
    }
  }
  ASSERT_GT(swapper, 0);
  for (int i = 1; i <= 200; ++i) {
    ProcessExecuteRequest request = first;
    request.token = "swap-" + std::to_string(i);
    request.__set_script_log_subdir("mine/a/b" + std::to_string(i));
    if (Execute(request).status.code == 0) WaitForEnd(request.token, "tagS");
  }
  ::kill(swapper, SIGKILL);
  int status = 0;
  ::waitpid(swapper, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status)) << "the swapper stopped: " << status;

  struct stat st;
  ASSERT_EQ(::stat(roots.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(std::system(("test -z \"$(ls -A '" + roots + "')\"").c_str()), 0)
      << "made in root's directory: " << roots;
}

// The user's own log subdirectory (handed over by a run as the user) gets
// FIFOs at the log names of a root run and of a run as the user: each
// execute answers at once with a failure naming the file, nothing runs,
// and the token's status and signal answer at once, the token unmapped.
TEST_F(UserScriptsTest, AFifoAtARunLogsNameFailsTheExecuteAtOnce) {
  uid_t uid = 0;
  gid_t gid = 0;
  const std::string why = ScriptUser(&uid, &gid);
  if (!why.empty()) GTEST_SKIP() << why;
  ASSERT_EQ(::chmod(tmp_.path().c_str(), 0755), 0);
  ProcessExecuteRequest own;
  ASSERT_NO_FATAL_FAILURE(RunInOwnSubdirectory("tagF", "fifo-0", "sub", &own));
  const std::string sub = log_dir_ + "/script_logs/sub";
  const std::string ran = tmp_.File("ran");

  struct Case {
    std::string token, user, log_file;
  };
  const Case cases[] = {
      {"fifo-root", "", "/script_logs/sub/root.log"},
      {"fifo-user", kScriptUser, "/script_logs/sub/user.log"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    const std::string fifo = sub + c.log_file.substr(c.log_file.rfind('/'));
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
    ASSERT_EQ(::lchown(fifo.c_str(), uid, gid), 0);
    ProcessExecuteRequest request;
    request.context.ndc_tag = "tagF";
    request.token = c.token;
    request.script_path = "touch " + ran;
    if (!c.user.empty()) request.__set_as_user(c.user);
    request.__set_log_file(c.log_file);
    ProcessExecuteResponse response;
    EXPECT_EQ("", special_files::ReturnsWithin([&] { response = Execute(request); },
                                               std::chrono::seconds(10), fifo));
    EXPECT_NE(response.status.code, 0);
    EXPECT_NE(response.status.message.find(c.log_file + " refused (it is a FIFO, not a regular "
                                           "file) for token " + c.token),
              std::string::npos)
        << response.status.message;
    ProcessStatusResponse status;
    EXPECT_EQ("", special_files::ReturnsWithin([&] { status = Status(c.token, "tagF"); },
                                               std::chrono::seconds(2)));
    EXPECT_EQ(status.process_status, ProcessStatus::PROCESS_UNKNOWN);
    EXPECT_EQ("", special_files::ReturnsWithin([&] { Signal(c.token, 15); },
                                               std::chrono::seconds(2)));
    EXPECT_FALSE(Exists(MappingPath(c.token)));
    struct stat st;
    ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(Exists(ran));
}

// Root's 0700 directory renamed, in the user's own log subdirectory, to the
// name of a subdirectory a run as the user asks for: the execute fails
// naming it and nothing runs; root's directory stays root's, 0700, with its
// entries. A subdirectory the handover makes itself is the user's, 0750.
TEST_F(UserScriptsTest, RootsDirectoryAtASubdirectorysNameIsNotHandedOver) {
  uid_t uid = 0;
  gid_t gid = 0;
  const std::string why = ScriptUser(&uid, &gid);
  if (!why.empty()) GTEST_SKIP() << why;
  ASSERT_EQ(::chmod(tmp_.path().c_str(), 0755), 0);
  ProcessExecuteRequest own;
  ASSERT_NO_FATAL_FAILURE(RunInOwnSubdirectory("tagR", "roots-0", "mine", &own));
  const std::string mine = log_dir_ + "/script_logs/mine";
  const std::string lost = mine + "/lost+found";
  ASSERT_EQ(::mkdir(lost.c_str(), 0700), 0);
  ASSERT_TRUE(WriteWholeFile(lost + "/#12", "an orphan"));
  ASSERT_EQ(::rename(lost.c_str(), (mine + "/logs").c_str()), 0);

  // The script, as the user, leaves a file in its subdirectory when it runs.
  const std::string ran = mine + "/fresh/ran";
  ProcessExecuteRequest request = own;
  request.token = "roots-1";
  request.script_path = "touch " + ran;
  request.__set_script_log_subdir("mine/logs");
  const ProcessExecuteResponse response = Execute(request);
  EXPECT_NE(response.status.code, 0);
  EXPECT_NE(response.status.message.find("Not handing the script log directory "),
            std::string::npos)
      << response.status.message;
  EXPECT_NE(response.status.message.find("/script_logs/mine/logs to " + std::string(kScriptUser) +
                                         ": it is a directory owned by root"),
            std::string::npos)
      << response.status.message;
  struct stat st;
  ASSERT_EQ(::stat((mine + "/logs").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_TRUE(Exists(mine + "/logs/#12"));
  EXPECT_FALSE(Exists(MappingPath("roots-1")));

  request.token = "roots-2";
  request.__set_script_log_subdir("mine/fresh");
  ASSERT_EQ(Execute(request).status.code, 0);
  WaitForEnd("roots-2", "tagR");
  ASSERT_EQ(::stat((mine + "/fresh").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, uid);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_TRUE(Exists(ran));
}

// The host's file system, whose look at one directory (the run log's, made
// on the way to the start) waits until the test lets it go.
class HeldFs : public utils::filesystem::FileSystemImpl {
 public:
  explicit HeldFs(std::string held) : FileSystemImpl(::filesystem::default_posix),
                                      held_(std::move(held)) {}

  int Stat(const std::string& path, struct stat* buf) const override {
    if (path == held_) {
      std::unique_lock<std::mutex> lock(mutex_);
      entered_ = true;
      changed_.notify_all();
      changed_.wait_for(lock, std::chrono::seconds(20), [this] { return released_; });
    }
    return FileSystemImpl::Stat(path, buf);
  }
  bool WaitEntered() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [this] { return entered_; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  const std::string held_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  mutable bool entered_ = false;
  bool released_ = false;
};

// While an execute is held in its start, the token's status and signal
// answer at once (the token is not mapped yet), and a second execute of
// the token is refused at once; the held start then goes on and is the
// token's one run.
TEST_F(UserScriptsTest, TheTokensCallsAnswerWhileItsStartIsUnderWay) {
  const std::string held_dir = log_dir_ + "/held";
  auto held = std::make_shared<HeldFs>(held_dir);
  const auto original = Dependencies::Get()->fs;
  Dependencies::Get()->fs = held;
  struct Restore {
    std::shared_ptr<utils::filesystem::FileSystemInterface> fs;
    ~Restore() { Dependencies::Get()->fs = fs; }
  } restore{original};

  const std::string marker = tmp_.File("held-starts");
  ProcessExecuteRequest request;
  request.context.ndc_tag = "tagH";
  request.token = "held";
  request.script_path = "echo x >> " + marker + "; sleep 30";
  request.__set_log_file("held/run.log");
  ProcessExecuteResponse first;
  std::thread starter([&] { common_ops::execute(first, request, options_); });
  ASSERT_TRUE(held->WaitEntered()) << "the start never looked at " << held_dir;

  ProcessStatusResponse status;
  EXPECT_EQ("", special_files::ReturnsWithin([&] { status = Status("held", "tagH"); },
                                             std::chrono::seconds(2)));
  EXPECT_EQ(status.process_status, ProcessStatus::PROCESS_UNKNOWN);
  EXPECT_EQ("", special_files::ReturnsWithin([&] { Signal("held", 15); },
                                             std::chrono::seconds(2)));
  ProcessExecuteRequest again = request;
  again.context.ndc_tag = "tagH2";
  ProcessExecuteResponse second;
  EXPECT_EQ("", special_files::ReturnsWithin(
                    [&] { common_ops::execute(second, again, options_); },
                    std::chrono::seconds(2)));
  EXPECT_NE(second.status.code, 0);
  EXPECT_NE(second.status.message.find("Process already exists for token held"),
            std::string::npos)
      << second.status.message;

  held->Release();
  starter.join();
  ASSERT_EQ(first.status.code, 0) << first.status.message;
  const int32_t pid = MappedPid("held");
  ASSERT_GT(pid, 0);
  started_.push_back(pid);
  EXPECT_EQ(Status("held", "tagH").process_status, ProcessStatus::PROCESS_RUNNING);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::string starts;
  ReadWholeFile(marker, &starts);
  EXPECT_EQ(starts, "x\n");
  Signal("held", SIGKILL);
}

}  // namespace
}  // namespace vxa
