// What children of the agent inherit while it is busy: four threads
// bulk-read a root-only file through the read path and a client keeps
// opening connections to the served handler, while user scripts (also as
// another user, through su) and every other runner start children. Each
// child holds only descriptors 0, 1 and 2, ignores and blocks no signal.

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "execd/client_lib.h"
#include "platform/common.h"
#include "testing/test_users.h"
#include "utils/exec_command.h"
#include "utils/exec_program.h"
#include "utils/tests/child_report.h"
#include "vxa/backup_agent_utils.h"
#include "vxa/tests/backup_agent_handler_test_util.h"

// Starts many children while other threads open and close descriptors in the same process, and
// checks what each child reports about itself. SetUp serves the handler, prepares the files and
// starts the load; the test then runs scripts through the handler and shell lines through each
// listed runner. Each run writes a report file of its own, which Check parses and removes. The
// load runs until stop_ is set, and StopLoad joins its threads before the counters are read.
DECLARE_string(dev_mode_file);

namespace {

using handler_test::Slurp;

// A descriptor leaks only when a child starts while another thread has it open without
// close-on-exec, a short window that a single run would rarely hit.
constexpr int kScriptRuns = 300;
constexpr int kRunnerRuns = 100;

class ChildInheritanceTest : public handler_test::HandlerBench {
 protected:
  void SetUp() override {
    // TearDown still runs after a skip, so StopLoad must cope with an empty load_.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    HandlerBench::SetUp();
    FLAGS_socket_path_prefix = dir_.path();  // no exec daemon: the runners' own children
    FLAGS_dev_mode_file = Path("no-dev-mode");
    Serve();
    secret_ = Path("secret");
    ASSERT_TRUE(testing_kit::WriteWholeFile(secret_, std::string(1 << 20, 's')));
    ASSERT_EQ(0, ::chmod(secret_.c_str(), 0600));
    // The user the scripts also run as must reach its report directory.
    ASSERT_EQ(0, ::chmod(dir_.path().c_str(), 0755));
    reports_ = Path("reports");
    ASSERT_EQ(0, ::mkdir(reports_.c_str(), 0777));
    // The umask cuts the mode given to mkdir: under 022, 0777 becomes 0755, and the other user
    // could create no report. chmod is not cut; the sticky bit keeps that user from removing
    // others' files.
    ASSERT_EQ(0, ::chmod(reports_.c_str(), 01777));
    StartLoad();
  }
  void TearDown() override {
    // The threads use the server and this object's members, so they must be joined before the base
    // class takes its part down.
    StopLoad();
    HandlerBench::TearDown();
  }

  void StartLoad() {
    auto fs = utils::filesystem::FileSystemInterface::GetDefault();
    for (int i = 0; i < 4; ++i) {
      load_.emplace_back([this, fs] {
        while (!stop_.load()) {
          vxa::ReadRequest request;
          request.file_path = secret_;
          // Four extents of 256 KiB, at 0, 262144, 524288 and 786432, cover the 1 MiB file in one
          // request.
          for (int64_t o = 0; o < (1 << 20); o += 1 << 18) {
            utils::FileExtentMetadata m;
            m.offset = o;
            m.length = 1 << 18;
            request.extents_metadata.push_back(m);
          }
          vxa::ReadResponse response;
          vxa::BackupAgentUtils::HandleReadHelper(nullptr, request,
                                                  utils::SDCompType::NO_COMPRESSION, &response,
                                                  nullptr, fs, nullptr);
          reads_.fetch_add(1);
        }
      });
    }
    const std::string scratch = Path("scratch");
    testing_kit::WriteWholeFile(scratch, "x");
    load_.emplace_back([this, scratch] {
      while (!stop_.load()) {
        // The connection is made anew each turn and dropped at the end of the block, so sockets
        // keep coming and going. A failed turn is not counted and is tried again; an exception
        // leaving the thread function would end the whole process.
        try {
          backup_agent_test::AgentTestConnection connection(server_->port());
          vxa::BackupAgentClient client(connection.Multiplexed("BackupAgent"));
          vxa::SetMtimeRequest req;
          req.file_path = scratch;
          req.m_time = 1000;
          vxa::SetMtimeResponse r;
          client.setMtime(r, req);
          connections_.fetch_add(1);
        } catch (const std::exception&) {
        }
      }
    });
  }
  // Called at the end of the test and again from TearDown. Clearing load_ makes the second call do
  // nothing; joining the same threads twice would throw.
  void StopLoad() {
    stop_ = true;
    for (auto& t : load_) t.join();
    load_.clear();
  }

  // A report file name for run i of a runner.
  std::string Report(const std::string& runner, int i) const {
    return reports_ + "/" + runner + "." + std::to_string(i);
  }

  void Check(const std::string& runner, int i, int result) {
    const std::string text = Slurp(Report(runner, i));
    const child_report::Report r = child_report::Parse(text);
    // After 20 reports the rest stay silent, but by then the test has failed anyway. Only the test
    // thread gets here, so failures_ need not be atomic.
    if (!r.Clean() && failures_ < 20) {
      ++failures_;
      ADD_FAILURE() << runner << " run " << i << " (result " << result << "): " << r;
    }
    ::unlink(Report(runner, i).c_str());
  }

  // Starts a user script through the handler and waits for its end.
  void RunScript(int i, const std::string& user) {
    const std::string runner = user.empty() ? "script" : "script-as-user";
    vxa::ProcessExecuteRequest req;
    req.context.ndc_tag = "inherit" + std::to_string(i);
    req.token = "inherit" + std::to_string(i);
    req.script_path = child_report::Script(Report(runner, i));
    if (!user.empty()) req.__set_as_user(user);
    vxa::ProcessExecuteResponse r;
    handler_->execute(r, req);
    ASSERT_EQ(0, r.status.code) << r.status.message;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    vxa::ProcessStatusResponse s;
    do {
      vxa::ProcessStatusRequest sr;
      sr.context.ndc_tag = req.context.ndc_tag;
      sr.token = req.token;
      // A fresh response for each poll, so that no field set by an earlier answer survives into
      // this one.
      s = vxa::ProcessStatusResponse();
      handler_->status(s, sr);
      if (s.process_status != vxa::ProcessStatus::PROCESS_RUNNING) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    } while (std::chrono::steady_clock::now() < deadline);
    // If the deadline passed, s still says PROCESS_RUNNING and this fails. PROCESS_EXIT_OK is
    // expected together with exit status 2, so it does not mean that the script returned 0.
    EXPECT_EQ(vxa::ProcessStatus::PROCESS_EXIT_OK, s.process_status) << runner << " " << i;
    EXPECT_EQ(2, s.process_errno) << runner << " " << i;  // grep's status, as below
    Check(runner, i, s.process_errno);
  }

  std::string secret_;
  std::string reports_;
  std::atomic<bool> stop_{false};
  std::atomic<int> reads_{0};
  std::atomic<int> connections_{0};
  std::vector<std::thread> load_;
  int failures_ = 0;
};

TEST_F(ChildInheritanceTest, ChildrenHoldOnlyStandardDescriptorsAndCleanSignals) {
  // The agent's own state: SIGPIPE ignored, and here a signal blocked in the
  // calling thread.
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  struct sigaction old_pipe {};
  // An ignored signal stays ignored across fork and exec, and the caller's signal mask is
  // inherited too, so a runner that does not reset both hands them to its child.
  sigaction(SIGPIPE, &ign, &old_pipe);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &block, &old_mask);

  std::string user;
  // An empty answer means that the users are there; otherwise user stays empty and no run changes
  // user. With a user, runs 0, 3, 6 and so on use it, 100 of the 300.
  if (testing_kit::EnsureTestUsers().empty()) user = testing_kit::kPlainUser;
  for (int i = 0; i < kScriptRuns; ++i) RunScript(i, (user.empty() || i % 3 != 0) ? "" : user);

  using namespace utils::misc;
  const std::string log = Path("redirect.log");
  // For runners that return a pid: waits for the child and gives its exit code, or -1 if it never
  // started or the wait failed.
  auto waited = [](pid_t pid) {
    int status = 0;
    if (pid <= 0 || WaitForChild(pid, &status) != pid) return -1;
    return ShellExitCode(status);
  };
  struct Runner {
    // Also part of the report's file name, so it must hold no slash.
    const char* name;
    std::function<int(const std::string& line)> run;
  };
  const std::vector<Runner> runners = {
      {"ExecWithOutput", [](const std::string& l) { std::string o; return ExecWithOutput(l, &o); }},
      {"ExecWithOutputAndTimeout",
       [](const std::string& l) { std::string o; return ExecWithOutputAndTimeout(l, 30, &o); }},
      {"SafeExecWithOutputAndTimeout",
       [](const std::string& l) {
         std::string o;
         return SafeExecWithOutputAndTimeout(l, 30, &o);
       }},
      {"SafeExec", [](const std::string& l) { return SafeExec(l); }},
      {"SafeExecWithTimeout", [](const std::string& l) { return SafeExecWithTimeout(l, 30); }},
      {"ExecWithRedirect",
       [&](const std::string& l) { return waited(ExecWithRedirect(l, log, "", true)); }},
      {"ExecWithRedirectAndTimeout",
       [&](const std::string& l) {
         return waited(ExecWithRedirectAndTimeout(l, log, "", true, 30));
       }},
      {"SafeExecWithInputOutputAndTimeout",
       [](const std::string& l) {
         std::string o;
         return SafeExecWithInputOutputAndTimeout({"/bin/sh", "-c", l}, "", &o, 30);
       }},
      {"ForkAndExec",
       [&](const std::string& l) { return waited(ForkAndExec("/bin/sh", {"-c", l}, false)); }},
      {"ForkAndExecAndWait",
       [](const std::string& l) { return ForkAndExecAndWait("/bin/sh", {"-c", l}); }},
      {"ForkAndExecAndWaitWithTimeout",
       [](const std::string& l) { return ForkAndExecAndWaitWithTimeout("/bin/sh", {"-c", l}, 30); }},
      {"platform::ExecuteCommand",
       [](const std::string& l) { std::string o; return platform::ExecuteCommand(l, &o); }},
      {"platform::ExecuteCommandWithTimeout",
       [](const std::string& l) {
         std::string o;
         return platform::ExecuteCommandWithTimeout(30, l, &o);
       }},
      {"platform::RunArgv",
       [](const std::string& l) {
         std::string o;
         int status = 0;
         // RunArgv returns its own error apart from the child's status; the error wins, so that a
         // failed call is not taken for the child's result.
         const int r = platform::RunArgv({"/bin/sh", "-c", l}, &status, &o);
         return r != 0 ? r : status;
       }},
      {"platform::ExecuteArgvWithTimeout",
       [](const std::string& l) {
         std::string o;
         return platform::ExecuteArgvWithTimeout(30, {"/bin/sh", "-c", l}, &o);
       }},
  };
  for (const Runner& runner : runners) {
    // The report ends with grep's status 2 (the shell's own listing
    // descriptor is gone when grep looks for it): what each runner makes of
    // that status.
    const int expected = runner.run("exit 2");
    for (int i = 0; i < kRunnerRuns; ++i) {
      const int result = runner.run(child_report::Script(Report(runner.name, i)));
      // Compared with the runner's own answer to "exit 2", not with a fixed 2: a raw wait status,
      // for one, would be 512.
      EXPECT_EQ(expected, result) << runner.name << " run " << i;
      Check(runner.name, i, result);
    }
  }

  // The mask belongs to this thread and the SIGPIPE action to the whole process; later tests in
  // the same process would otherwise run with both changed.
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGPIPE, &old_pipe, nullptr);
  // Joining first makes the counters final. A zero would mean that the children had started
  // without that load beside them, and their reports would show little.
  StopLoad();
  EXPECT_GT(reads_.load(), 0);
  EXPECT_GT(connections_.load(), 0);
}

}  // namespace
