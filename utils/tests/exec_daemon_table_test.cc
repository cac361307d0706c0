// Every daemon-first runner against the daemon absent, working, failing,
// and failing in developer mode.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "execd/client_lib.h"
#include "execd/tests/test_execd.h"
#include "testing/temp_dir.h"
#include "utils/tests/log_capture.h"
#include "utils/exec_command.h"
#include "utils/exec_program.h"

namespace utils {
namespace misc {
namespace {

enum class Daemon { kAbsent, kWorking, kFailing, kFailingDevMode, kNoListener, kWrongUid };

const char* Name(Daemon d) {
  switch (d) {
    case Daemon::kAbsent: return "absent";
    case Daemon::kWorking: return "working";
    case Daemon::kFailing: return "failing";
    case Daemon::kFailingDevMode: return "failing, dev mode";
    case Daemon::kNoListener: return "no listener";
    case Daemon::kWrongUid: return "wrong uid";
  }
  return "?";
}

struct Runner {
  const char* name;
  // Runs a command that prints "out" (where output is captured), exits with
  // 3, and returns the runner's result; *output gets what was captured.
  std::function<int(std::string* output)> run;
  int result;  // when the command ran (through the daemon or locally)
  const char* output;
};

const Runner kRunners[] = {
    {"ExecWithOutput", [](std::string* o) { return ExecWithOutput("echo out; exit 3", o); }, 3,
     "out\n"},
    {"ExecWithOutputAndTimeout",
     [](std::string* o) { return ExecWithOutputAndTimeout("echo out; exit 3", 30, o); }, 3,
     "out\n"},
    {"SafeExec", [](std::string*) { return SafeExec("exit 3"); }, 3, ""},
    {"SafeExecWithTimeout", [](std::string*) { return SafeExecWithTimeout("exit 3", 30); }, 3,
     ""},
    {"ForkAndExecAndWait",
     [](std::string*) { return ForkAndExecAndWait("/bin/sh", {"-c", "exit 3"}); }, -3, ""},
    {"ForkAndExecAndWait quiet",
     [](std::string*) { return ForkAndExecAndWait("/bin/sh", {"-c", "echo out; exit 3"}, "", true); },
     -3, ""},
    {"SafeExecWithInputOutputAndTimeout",
     [](std::string* o) {
       return SafeExecWithInputOutputAndTimeout({"/bin/sh", "-c", "cat; echo out; exit 3"}, "in:",
                                                o, 30);
     },
     3, "in:out\n"},
};

class DaemonTableTest : public ::testing::TestWithParam<Daemon> {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, chmod(dir_.path().c_str(), 0755));
    FLAGS_socket_path_prefix = dir_.path();
    FLAGS_dev_mode_file = dir_.File("dev_mode");
    if (GetParam() == Daemon::kFailingDevMode) {
      ASSERT_TRUE(testing_kit::WriteWholeFile(FLAGS_dev_mode_file, "1"));
    }
    switch (GetParam()) {
      case Daemon::kAbsent:
        break;
      case Daemon::kWorking:
        daemon_.reset(new execd_testing::TestExecd(dir_.path()));
        break;
      case Daemon::kFailing:
      case Daemon::kFailingDevMode:
        daemon_.reset(new execd_testing::TestExecd(dir_.path(), "error"));
        break;
      case Daemon::kNoListener:
        ASSERT_TRUE(execd_testing::MakeDeadSocket(dir_.path()));
        break;
      case Daemon::kWrongUid:
        daemon_.reset(new execd_testing::TestExecd(dir_.path(), "normal", 65534));
        break;
    }
    if (daemon_) {
      ASSERT_TRUE(daemon_->ok());
    }
  }
  gflags::FlagSaver saver_;
  testing_kit::TempDir dir_;
  std::unique_ptr<execd_testing::TestExecd> daemon_;
};

TEST_P(DaemonTableTest, Runners) {
  const Daemon d = GetParam();
  size_t requests = 0;
  for (const Runner& r : kRunners) {
    SCOPED_TRACE(std::string(r.name) + " / daemon " + Name(d));
    std::string output;
    int result = r.run(&output);
    if (d == Daemon::kFailingDevMode) {
      EXPECT_EQ(-1, result);
      EXPECT_EQ("", output);
    } else {
      EXPECT_EQ(r.result, result);
      EXPECT_EQ(r.output, output);
    }
    if (d == Daemon::kWorking || d == Daemon::kFailing || d == Daemon::kFailingDevMode) {
      // The daemon was asked first (and, when working, ran the command).
      std::vector<std::string> seen = daemon_->Requests();
      EXPECT_EQ(requests + 1, seen.size());
      requests = seen.size();
    }
  }
  if (d == Daemon::kWorking) {
    std::vector<std::string> seen = daemon_->Requests();
    ASSERT_EQ(std::size(kRunners), seen.size());
    // The wrapped command reaches the daemon's shell as one quoted word.
    EXPECT_EQ(0u, seen[1].find("command=/bin/sh;args=-c|/usr/bin/timeout -k 60 30 /bin/bash -c "
                               "'echo out; exit 3';"))
        << seen[1];
    EXPECT_NE(std::string::npos, seen[4].find("command=/bin/sh;args=-c|exit 3;"));
    EXPECT_NE(std::string::npos, seen[4].find(";fds=,stdout,stderr"));
    EXPECT_NE(std::string::npos, seen[5].find(";stdout_file=/dev/null;"));
    EXPECT_NE(std::string::npos, seen[5].find(";dup_stderr=1;"));
    EXPECT_EQ(0u, seen[6].find("command=/usr/bin/timeout;args=-k|60|30|/bin/sh|-c|cat; echo out"));
    EXPECT_NE(std::string::npos, seen[6].find(";fds=stdin,stdout,stderr"));
  }
}

// A program that may outlive the caller writes into its own file beside the
// log. Where that file cannot be opened (no such directory) its output
// reaches the log instead, a line each once it ended: at ERROR when it
// failed, at INFO otherwise, and past the bounds the rest counted. The
// "Executing" line says where the output went.
TEST_P(DaemonTableTest, RunWithOutputFileKeepsTheOutputWhereItsFileCannotBeOpened) {
  const Daemon d = GetParam();
  ASSERT_EQ(0, mkdir(dir_.File("logs").c_str(), 0755));
  const std::string say = "echo out; echo err >&2; exit 3";
  const std::string many = "i=0; while [ $i -lt 150 ]; do echo line $i; i=$((i+1)); done";
  const std::string on = " on standard output and error: ";
  std::vector<std::string> bounded;
  for (int i = 0; i < 100; ++i) bounded.push_back(on + "line " + std::to_string(i));
  // lines 100 to 149, 9 bytes each
  bounded.push_back(" wrote 450 more bytes on standard output and error, not logged");
  const struct {
    const char* name;
    const char* log_dir;
    std::string script;
    int exit_code;
    google::LogSeverity severity;
    std::vector<std::string> logged;  // the ends of the lines logged, in order; none: into its file
  } rows[] = {
      {"own file", "logs", say, 3, google::GLOG_ERROR, {}},
      {"missing directory, failing", "none", say, 3, google::GLOG_ERROR, {on + "out", on + "err"}},
      {"missing directory, past the bounds", "none", many, 0, google::GLOG_INFO, bounded},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.name) + " / daemon " + Name(d));
    const std::vector<std::string>& want = row.logged;
    FLAGS_log_dir = dir_.File(row.log_dir);
    const std::string file = FLAGS_log_dir + "/run.out";
    testing_kit::LogCapture log;
    int wait_status = -1;
    const int r = RunWithOutputFile({"/bin/sh", "-c", row.script}, "run", &wait_status);
    if (d == Daemon::kFailingDevMode) {
      EXPECT_EQ(-1, r);
      continue;
    }
    ASSERT_EQ(0, r);
    EXPECT_TRUE(WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == row.exit_code)
        << wait_status;
    std::vector<std::string> output_lines;
    for (const auto& line : log.lines()) {
      if (line.message.find("on standard output and error") == std::string::npos) continue;
      EXPECT_EQ(row.severity, line.severity) << line.message;
      output_lines.push_back(line.message);
    }
    std::string executing;
    for (const std::string& m : log.Messages(google::GLOG_INFO)) {
      if (m.rfind("Executing: ", 0) == 0) executing = m;
    }
    std::string text;
    if (want.empty()) {
      EXPECT_TRUE(testing_kit::ReadWholeFile(file, &text));
      EXPECT_EQ("out\nerr\n", text);
      EXPECT_EQ(0u, output_lines.size());
      EXPECT_EQ("Executing: /bin/sh -c " + row.script + " (output into " + file + ")",
                executing);
      continue;
    }
    EXPECT_FALSE(testing_kit::ReadWholeFile(file, &text));
    EXPECT_EQ("Executing: /bin/sh -c " + row.script + " (output into this log once it ended, " +
                  file + " cannot be opened)",
              executing);
    ASSERT_EQ(want.size(), output_lines.size());
    for (size_t i = 0; i < want.size(); ++i) {
      const std::string& line = output_lines[i];
      EXPECT_EQ(line.size() - want[i].size(), line.rfind(want[i])) << line;
      EXPECT_EQ(0u, line.find(d == Daemon::kWorking ? "/bin/sh (through the exec daemon)"
                                                    : "/bin/sh (pid "))
          << line;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(AllStates, DaemonTableTest,
                         ::testing::Values(Daemon::kAbsent, Daemon::kWorking, Daemon::kFailing,
                                           Daemon::kFailingDevMode, Daemon::kNoListener,
                                           Daemon::kWrongUid),
                         [](const ::testing::TestParamInfo<Daemon>& info) {
                           std::string n = Name(info.param);
                           std::string out;
                           for (char c : n) out += isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return out;
                         });

// The daemon's own view of the runs: environment, working directory and
// program path for ForkAndExecAndWait; 8 MiB both ways for the pipe runner.
TEST(DaemonRunnerTest, ArgumentsEnvironmentAndLargeIo) {
  testing_kit::TempDir dir;
  ASSERT_EQ(0, chmod(dir.path().c_str(), 0755));
  gflags::FlagSaver saver;
  FLAGS_socket_path_prefix = dir.path();
  FLAGS_dev_mode_file = dir.File("dev_mode");
  execd_testing::TestExecd daemon(dir.path());
  ASSERT_TRUE(daemon.ok());
  EXPECT_EQ(0, ForkAndExecAndWait("/bin/sh", {"-c", "test \"$(pwd)\" = / && test \"$H_X\" = 1"},
                                  "/", false, {"H_X=1"}));
  EXPECT_EQ(-9, ForkAndExecAndWait("/bin/sh", {"-c", "kill -9 $$"}));
  EXPECT_EQ(137, SafeExec("kill -9 $$"));
  std::string out;
  EXPECT_EQ(137, ExecWithOutput("kill -9 $$", &out));
  EXPECT_EQ(9, SafeExecWithInputOutputAndTimeout({"/bin/sh", "-c", "kill -9 $$"}, "", &out, 0));
  std::string input(8 << 20, 'z');
  input[100] = 'a';
  out = "replaced";
  EXPECT_EQ(0, SafeExecWithInputOutputAndTimeout({"/bin/cat"}, input, &out, 0));
  EXPECT_TRUE(out == input) << out.size();
  std::vector<std::string> seen = daemon.Requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_NE(std::string::npos, seen[0].find(";workdir=/;"));
  EXPECT_NE(std::string::npos, seen[0].find("H_X=1"));
}

}  // namespace
}  // namespace misc
}  // namespace utils
