// File reading, shell and argv command runners, and shell quoting.
#include "platform/common.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "platform/tests/fake_tools.h"
#include "testing/temp_dir.h"
#include "utils/tests/log_capture.h"

namespace platform {
namespace {

using testing_kit::LogCapture;
using testing_kit::TempDir;

bool AnyContains(const std::vector<std::string>& lines, const std::string& text) {
  for (const std::string& l : lines) {
    if (l.find(text) != std::string::npos) return true;
  }
  return false;
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(ReadFileIntoStringTest, ReadsWholeFilesExactly) {
  TempDir dir;
  const std::string long_line(5000, 'x');
  const std::string with_nul = std::string("a\0b\nc", 5);
  struct Case {
    const char* name;
    std::string content;
  };
  const Case cases[] = {{"empty", ""},
                        {"line", "one line\n"},
                        {"long", long_line + "\n" + long_line},
                        {"nul", with_nul}};
  for (const Case& c : cases) {
    ASSERT_TRUE(testing_kit::WriteWholeFile(dir.File(c.name), c.content));
    std::string out = "before";
    EXPECT_EQ(0, ReadFileIntoString(dir.File(c.name), &out)) << c.name;
    EXPECT_EQ(c.content, out) << c.name;
  }
}

TEST(ReadFileIntoStringTest, MissingFileAndDirectoryFailWithOutputKept) {
  TempDir dir;
  LogCapture capture;
  std::string out = "kept";
  EXPECT_EQ(-ENOENT, ReadFileIntoString(dir.File("missing"), &out));
  EXPECT_EQ("kept", out);
  EXPECT_TRUE(AnyContains(capture.Messages(google::GLOG_ERROR),
                          "Failed to open file " + dir.File("missing")));
  capture.Clear();
  EXPECT_EQ(-EISDIR, ReadFileIntoString(dir.path(), &out));
  EXPECT_EQ("kept", out);
  EXPECT_TRUE(AnyContains(capture.Messages(google::GLOG_ERROR), "Failed to read file "));
}

TEST(ExecuteCommandTest, CapturesStandardOutput) {
  struct Case {
    std::string command;
    std::string expected;
  };
  const Case cases[] = {
      {"true", ""},
      {"echo hi", "hi\n"},
      {"printf 'a|b' | tr '|' '-'", "a-b"},
      {"head -c 3000 /dev/zero | tr '\\0' y", std::string(3000, 'y')},
      {"echo out; echo err >&2", "out\n"},
  };
  for (const Case& c : cases) {
    std::string out = "before";
    EXPECT_EQ(0, ExecuteCommand(c.command, &out)) << c.command;
    EXPECT_EQ(c.expected, out) << c.command;
  }
}

TEST(ExecuteCommandTest, NonZeroExitFailsAndLogsRawStatus) {
  struct Case {
    std::string command;
    std::string status;
    size_t stderr_lines;
  };
  const Case cases[] = {{"echo partial; exit 1", "(256)", 0},
                        {"/nonexistent/tool-of-nobody", "(32512)", 1}};
  for (const Case& c : cases) {
    LogCapture capture;
    std::string out = "kept";
    EXPECT_LT(ExecuteCommand(c.command, &out), 0) << c.command;
    EXPECT_EQ("kept", out);
    // The runner's one line comes last, after what the failed command
    // wrote on its standard error (the shell's "not found"), also at ERROR.
    const std::vector<std::string> errors = capture.Messages(google::GLOG_ERROR);
    ASSERT_EQ(c.stderr_lines + 1, errors.size()) << c.command;
    EXPECT_EQ(0u, errors.back().find("Command " + c.command + " exits with non-zero returncode " +
                                     c.status))
        << errors.back();
    if (c.stderr_lines > 0) {
      EXPECT_NE(std::string::npos,
                errors[0].find(" on standard error: sh: 1: /nonexistent/tool-of-nobody: not found"))
          << errors[0];
    }
  }
}

TEST(ExecuteCommandTest, TimeoutEndsALongCommand) {
  std::string out = "kept";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_LT(ExecuteCommandWithTimeout(2, "sleep 60", &out), 0);
  const double took = SecondsSince(start);
  EXPECT_GE(took, 1.8);
  EXPECT_LT(took, 8.0);
  EXPECT_EQ("kept", out);
}

// SIGKILL follows SIGTERM within a second: the deadline bounds the call.
TEST(ExecuteCommandTest, TimeoutKillsACommandIgnoringTerm) {
  std::string out;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_LT(ExecuteCommandWithTimeout(1, "/bin/sh -c \"trap '' TERM; sleep 60\"", &out), 0);
  const double took = SecondsSince(start);
  EXPECT_GE(took, 0.9);
  EXPECT_LT(took, 3.0);
}

TEST(ExecuteArgvTest, WordsReachTheProgramUnchanged) {
  TempDir dir;
  const std::vector<std::string> words = {
      "a b", "$(touch " + dir.File("x") + ")", "'q'", "semi;colon", "", "*"};
  std::vector<std::string> argv = {"/usr/bin/printf", "[%s]\n"};
  argv.insert(argv.end(), words.begin(), words.end());
  std::string out;
  ASSERT_EQ(0, ExecuteArgv(argv, &out));
  std::string expected;
  for (const std::string& w : words) expected += "[" + w + "]\n";
  EXPECT_EQ(expected, out);
  EXPECT_NE(0, access(dir.File("x").c_str(), F_OK)) << "no shell ran the substitution";
}

TEST(ExecuteArgvTest, FailuresAreNegativeAndKeepTheOutput) {
  struct Case {
    std::vector<std::string> argv;
    int expected;  // 0: any negative value
  };
  const Case cases[] = {
      {{}, -EINVAL},
      {{"printf", "x"}, -EINVAL},
      {{"/nonexistent/tool"}, -ENOENT},
      {{"/bin/sh", "-c", "echo partial; exit 3"}, -1},
      {{"/bin/sh", "-c", "kill -KILL $$"}, -1},
  };
  for (const Case& c : cases) {
    LogCapture capture;
    std::string out = "kept";
    EXPECT_EQ(c.expected, ExecuteArgv(c.argv, &out)) << ArgvToString(c.argv);
    EXPECT_EQ("kept", out);
    EXPECT_EQ(1u, capture.Messages(google::GLOG_ERROR).size()) << ArgvToString(c.argv);
  }
}

TEST(ExecuteArgvTest, RunArgvReportsTheStatusAndOutputOfAFailure) {
  int status = 0;
  std::string out;
  ASSERT_EQ(0, RunArgv({"/bin/sh", "-c", "echo busy; exit 16"}, &status, &out));
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(16, WEXITSTATUS(status));
  EXPECT_EQ("busy\n", out);
}

TEST(ExecuteArgvTest, LargeOutputDoesNotBlock) {
  std::string out;
  ASSERT_EQ(0, ExecuteArgv({"/usr/bin/head", "-c", "3000000", "/dev/zero"}, &out));
  EXPECT_EQ(3000000u, out.size());
}

TEST(ExecuteArgvTest, ChildGetsDefaultSigpipeAndNoStrayDescriptors) {
  struct sigaction ignore;
  memset(&ignore, 0, sizeof(ignore));
  ignore.sa_handler = SIG_IGN;
  struct sigaction old;
  ASSERT_EQ(0, sigaction(SIGPIPE, &ignore, &old));
  // A descriptor without close-on-exec, numbered apart from the child's own.
  const int opened = open("/dev/null", O_RDONLY);
  ASSERT_GE(opened, 0);
  const int stray = 77;
  ASSERT_EQ(stray, dup2(opened, stray));
  close(opened);

  std::string out;
  ASSERT_EQ(0, ExecuteArgv({"/bin/sh", "-c",
                            "grep SigIgn /proc/self/status; ls /proc/self/fd | tr '\\n' ' '"},
                           &out));
  // SIGPIPE is signal 13: bit 0x1000 of the ignored mask.
  const size_t pos = out.find("SigIgn:");
  ASSERT_NE(std::string::npos, pos) << out;
  const unsigned long long ignored = std::stoull(out.substr(pos + 7), nullptr, 16);
  EXPECT_EQ(0u, ignored & 0x1000u) << out;
  EXPECT_EQ(std::string::npos, out.find(" " + std::to_string(stray) + " ")) << out;

  close(stray);
  sigaction(SIGPIPE, &old, nullptr);
}

TEST(ExecuteArgvTest, TimeoutEndsALongProgram) {
  std::string out = "kept";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(-1, ExecuteArgvWithTimeout(1, {"/bin/sleep", "60"}, &out));
  EXPECT_LT(SecondsSince(start), 8.0);
  EXPECT_EQ("kept", out);
  EXPECT_EQ(-EINVAL, ExecuteArgvWithTimeout(1, {"sleep", "1"}, &out));
}

TEST(ShellQuoteTest, TheShellReadsBackExactlyTheValue) {
  const std::vector<std::string> values = {"",     "plain", "it's", "''",  "a b\tc", "$HOME",
                                           "`id`", "\\n",   "x\ny", "-rf", "\"q\"",  ";|&<>*?"};
  for (const std::string& v : values) {
    std::string out;
    ASSERT_EQ(0, ExecuteCommand("printf '%s' " + ShellQuote(v), &out)) << v;
    EXPECT_EQ(v, out);
  }
  EXPECT_EQ("'it'\\''s'", ShellQuote("it's"));
  EXPECT_EQ("''", ShellQuote(""));
}

TEST(ShellQuoteTest, ArgvToStringQuotesOnlyWhatNeedsIt) {
  EXPECT_EQ("/sbin/ip -6 route get fe80::1 'a b' '' 'x;y' 'it'\\''s'",
            ArgvToString({"/sbin/ip", "-6", "route", "get", "fe80::1", "a b", "", "x;y", "it's"}));
}

}  // namespace
}  // namespace platform
