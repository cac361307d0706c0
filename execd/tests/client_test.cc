#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <gflags/gflags.h>
#include <glog/logging.h>
#include <gtest/gtest.h>

#include "execd/client_lib.h"
#include "execd/tests/test_execd.h"
#include "testing/temp_dir.h"
#include "utils/tests/log_capture.h"

namespace execd {
namespace {

using execd_testing::TestExecd;

std::string ReadAll(FILE* f) {
  std::string s;
  char buf[256];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) s.append(buf, n);
  return s;
}

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(0, chmod(dir_.path().c_str(), 0755)); }
  testing_kit::TempDir dir_;
};

TEST_F(ClientTest, SystemAndPopenThroughDaemon) {
  TestExecd daemon(dir_.path());
  ASSERT_TRUE(daemon.ok());
  execd_process_ctx ctx(dir_.path());
  EXPECT_TRUE(ctx.daemon_available());
  EXPECT_EQ(768, ctx.execd_system("exit 3"));
  EXPECT_EQ(3, ctx.get_exitcode());
  // The empty command probes the daemon.
  EXPECT_EQ(1, ctx.execd_system(""));

  FILE* f = ctx.execd_popen("echo hi", "r");
  ASSERT_NE(nullptr, f);
  EXPECT_EQ("hi\n", ReadAll(f));
  EXPECT_EQ(0, ctx.execd_close(CLOSE_WAIT));
  EXPECT_EQ(0, ctx.get_exitstatus());

  std::string out_file = dir_.File("written");
  f = ctx.execd_popen(("cat > " + out_file).c_str(), "w");
  ASSERT_NE(nullptr, f);
  fputs("via stdin\n", f);
  EXPECT_EQ(0, ctx.execd_close(CLOSE_WAIT));
  std::string written;
  ASSERT_TRUE(testing_kit::ReadWholeFile(out_file, &written));
  EXPECT_EQ("via stdin\n", written);

  errno = 0;
  EXPECT_EQ(nullptr, ctx.execd_popen("true", "x"));
  EXPECT_EQ(EINVAL, errno);

  std::vector<std::string> requests = daemon.Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(0u, requests[0].find("command=/bin/sh;args=-c|exit 3;env_count=0;")) << requests[0];
}

TEST_F(ClientTest, SpawnPassesEnvironmentWorkdirFilesAndSignals) {
  TestExecd daemon(dir_.path());
  ASSERT_TRUE(daemon.ok());
  execd_process_ctx ctx(dir_.path());
  ctx.set_working_dir("/tmp");
  const char* args[] = {"-c", "pwd; echo \"$FOO\"; echo err >&2", nullptr};
  const char* env[] = {"FOO=bar baz", nullptr};
  ASSERT_EQ(0, ctx.execd_spawn("/bin/sh", args, env, CHANNEL_STDIN_NONE, CHANNEL_STDOUT_PIPE,
                               CHANNEL_STDERR_PIPE));
  EXPECT_GT(ctx.started_value(), 0);
  std::string out, err;
  EXPECT_EQ(0, ctx.execd_stream_output(&out, &err));
  EXPECT_EQ("/tmp\nbar baz\n", out);
  EXPECT_EQ("err\n", err);
  EXPECT_EQ(0, ctx.execd_close(CLOSE_WAIT));

  // The file variant: one name for both streams joins them.
  std::string log = dir_.File("both.log");
  const char* args2[] = {"-c", "echo out; echo err >&2; kill -9 $$", nullptr};
  ASSERT_EQ(0, ctx.execd_spawn("/bin/sh", args2, nullptr, CHANNEL_STDIN_NONE, log.c_str(),
                               log.c_str(), O_WRONLY | O_CREAT | O_TRUNC));
  EXPECT_EQ(0, ctx.execd_close(CLOSE_WAIT));
  EXPECT_EQ(9, ctx.get_exitcode());
  std::string text;
  ASSERT_TRUE(testing_kit::ReadWholeFile(log, &text));
  EXPECT_EQ("out\nerr\n", text);
  EXPECT_NE(std::string::npos, daemon.Requests().back().find(";dup_stderr=1;"));
}

TEST_F(ClientTest, StreamIoMovesLargeInputAndOutput) {
  TestExecd daemon(dir_.path());
  ASSERT_TRUE(daemon.ok());
  execd_process_ctx ctx(dir_.path());
  std::string input(8 << 20, '\0');
  for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>('a' + i % 26);
  input[12345] = '\0';  // bytes pass unchanged
  ASSERT_EQ(0, ctx.execd_spawn("/bin/cat", nullptr, nullptr, CHANNEL_STDIN_PIPE,
                               CHANNEL_STDOUT_PIPE, CHANNEL_STDERR_PIPE));
  std::string out, err;
  EXPECT_EQ(0, ctx.execd_stream_io(input, &out, &err));
  EXPECT_EQ(0, ctx.execd_close(CLOSE_WAIT));
  EXPECT_EQ(0, ctx.get_exitstatus());
  EXPECT_TRUE(out == input) << out.size();
}

TEST_F(ClientTest, ContextUser) {
  TestExecd daemon(dir_.path());
  ASSERT_TRUE(daemon.ok());
  execd_process_ctx ctx(dir_.path());
  EXPECT_EQ(-1, ctx.set_context_user("no-such-user-h-exec"));
  EXPECT_EQ(ENOENT, ctx.error());
  EXPECT_EQ("User no-such-user-h-exec not found", ctx.error_text());
  ASSERT_EQ(0, ctx.set_context_user("nobody"));
  FILE* f = ctx.execd_popen("id -u", "r");
  ASSERT_NE(nullptr, f);
  EXPECT_EQ("65534\n", ReadAll(f));
  EXPECT_EQ(0, ctx.execd_close(CLOSE_WAIT));
  EXPECT_NE(std::string::npos, daemon.Requests().back().find(";user=nobody;uid=65534;"));
}

TEST_F(ClientTest, ScriptedDaemonFailures) {
  const char* args[] = {"-c", "exit 0", nullptr};
  struct Case {
    std::string mode;
    int result;
    int error;
    std::string text_prefix;
  } cases[] = {
      {"error", -4, 13, "scripted failure"},
      {"error_only", -2, 13, "scripted failure"},
      {"status_first", -2, EINVAL, "Invalid reponse code: EXEC-STATUS"},
      {"garbage", -2, EINVAL, "Invalid response from server: garbage"},
      {"close", -2, ECONNRESET, "Execd connection closed unexpectedly: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    TestExecd daemon(dir_.path(), c.mode);
    ASSERT_TRUE(daemon.ok());
    execd_process_ctx ctx(dir_.path());
    errno = 0;
    EXPECT_EQ(c.result, ctx.execd_spawn("/bin/sh", args, nullptr, CHANNEL_STDIN_NONE,
                                        CHANNEL_STDOUT_INHERIT, CHANNEL_STDERR_INHERIT));
    EXPECT_EQ(c.error, ctx.error());
    EXPECT_EQ(0u, ctx.error_text().find(c.text_prefix)) << ctx.error_text();
    if (c.mode != "garbage") {
      EXPECT_EQ(c.error, errno);
      EXPECT_EQ(256, ctx.get_exitstatus());
      EXPECT_EQ(1, ctx.get_exitcode());
    }
    EXPECT_EQ(0, ctx.execd_close(CLOSE_WAIT));
    EXPECT_EQ(-1, ctx.execd_system("exit 0"));
    EXPECT_EQ(nullptr, ctx.execd_popen("echo hi", "r"));
  }
}

TEST_F(ClientTest, BrokenStatusOnClose) {
  TestExecd daemon(dir_.path(), "bad_close");
  ASSERT_TRUE(daemon.ok());
  execd_process_ctx ctx(dir_.path());
  const char* args[] = {"-c", "exit 0", nullptr};
  ASSERT_EQ(0, ctx.execd_spawn("/bin/sh", args, nullptr, CHANNEL_STDIN_NONE,
                               CHANNEL_STDOUT_INHERIT, CHANNEL_STDERR_INHERIT));
  EXPECT_EQ(-1, ctx.execd_close(CLOSE_WAIT));
  EXPECT_EQ(256, ctx.get_exitstatus());
}

TEST_F(ClientTest, ConnectionRefusals) {
  const char* args[] = {"-c", "exit 0", nullptr};
  auto spawn = [&](execd_process_ctx* ctx) {
    return ctx->execd_spawn("/bin/sh", args, nullptr, CHANNEL_STDIN_NONE, CHANNEL_STDOUT_INHERIT,
                            CHANNEL_STDERR_INHERIT);
  };
  {
    // A socket file without a listener.
    ASSERT_TRUE(execd_testing::MakeDeadSocket(dir_.path()));
    execd_process_ctx ctx(dir_.path());
    EXPECT_TRUE(ctx.daemon_available());
    EXPECT_EQ(-1, spawn(&ctx));
    EXPECT_EQ(-1, ctx.spawn_failure());
    EXPECT_EQ("Connection failure" + std::string(strerror(ECONNREFUSED)), ctx.error_text());
    EXPECT_EQ(256, ctx.get_exitstatus());
    unlink(dir_.File("exec_control_sock").c_str());
  }
  {
    // A daemon running as an unexpected uid.
    TestExecd daemon(dir_.path(), "normal", 65534);
    ASSERT_TRUE(daemon.ok());
    execd_process_ctx ctx(dir_.path());
    EXPECT_EQ(-1, spawn(&ctx));
    EXPECT_EQ(EPERM, ctx.error());
    // ... unless that uid is the configured daemon's.
    gflags::FlagSaver saver;
    FLAGS_execd_daemon_uid = 65534;
    EXPECT_EQ(4 << 8, ctx.execd_system("exit 4"));
  }
  {
    // A socket directory others may write to.
    TestExecd daemon(dir_.path());
    ASSERT_TRUE(daemon.ok());
    ASSERT_EQ(0, chmod(dir_.path().c_str(), 0777));
    execd_process_ctx ctx(dir_.path());
    EXPECT_EQ(-1, spawn(&ctx));
    EXPECT_EQ(EPERM, ctx.error());
    ASSERT_EQ(0, chmod(dir_.path().c_str(), 0755));
    EXPECT_EQ(0, ctx.execd_system("exit 0"));
  }
  {
    // A path too long for a socket address is refused, not cut.
    execd_process_ctx ctx("/" + std::string(120, 'x'));
    EXPECT_EQ(-1, spawn(&ctx));
    EXPECT_EQ(ENAMETOOLONG, ctx.error());
  }
}

TEST(ClientTest2, DaemonAbsentAndDefaults) {
  gflags::FlagSaver saver;
  FLAGS_socket_path_prefix = "/nonexistent-h-exec";
  execd_process_ctx ctx;
  EXPECT_EQ("/nonexistent-h-exec/exec_control_sock", ctx.socket_path());
  EXPECT_FALSE(ctx.daemon_available());
  EXPECT_FALSE(ctx.execd_is_alive());
  EXPECT_EQ(0, ctx.execd_close(CLOSE_WAIT));
  EXPECT_EQ(-1, ctx.execd_stream_output(nullptr, nullptr));
}

// No command writes into this process's standard streams as it is: the
// "inherited" streams are the children's own file execd.out in the log
// directory (or the descriptor the caller gives), and a standard-error pipe
// copied without a string is logged, at ERROR for a failed command.
TEST_F(ClientTest, CommandsNeverWriteIntoOurStandardError) {
  TestExecd daemon(dir_.path());
  ASSERT_TRUE(daemon.ok());
  gflags::FlagSaver saver;
  testing_kit::TempDir logs;
  FLAGS_log_dir = logs.path();
  const std::string forged = "E20261229 05:00:00.000000  1 host_agent.cc:1] S8B-FORGED";
  const std::string err_file = dir_.File("stderr");
  const std::string given = dir_.File("given.out");
  testing_kit::LogCapture capture;
  {
    ASSERT_TRUE(testing_kit::WriteWholeFile(err_file, ""));
    testing_kit::StderrOnFile on_file(err_file);
    ASSERT_TRUE(on_file.ok());
    execd_process_ctx ctx(dir_.path());
    EXPECT_EQ(0, ctx.execd_system(("echo out; echo '" + forged + "' >&2").c_str()));
    FILE* f = ctx.execd_popen(("echo popen; echo '" + forged + " popen' >&2").c_str(), "r");
    ASSERT_NE(nullptr, f);
    EXPECT_EQ("popen\n", ReadAll(f));
    EXPECT_EQ(0, ctx.execd_close(CLOSE_WAIT));

    const char* args[] = {"-c", "echo \"$0\" >&2; exit 3", forged.c_str(), nullptr};
    ASSERT_EQ(0, ctx.execd_spawn("/bin/sh", args, nullptr, CHANNEL_STDIN_NONE,
                                 CHANNEL_STDOUT_PIPE, CHANNEL_STDERR_PIPE));
    EXPECT_EQ(0, ctx.execd_stream_output(nullptr, nullptr));
    EXPECT_EQ(0, ctx.execd_close(CLOSE_WAIT));
    EXPECT_EQ(3, ctx.get_exitcode());

    const int fd = ::open(given.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ctx.set_output_fd(fd);
    EXPECT_EQ(0, ctx.execd_system("echo to-given >&2"));
    ::close(fd);
  }
  std::string text;
  ASSERT_TRUE(testing_kit::ReadWholeFile(logs.File("execd.out"), &text));
  EXPECT_EQ("out\n" + forged + "\n" + forged + " popen\n", text);
  struct stat st;
  ASSERT_EQ(0, ::stat(logs.File("execd.out").c_str(), &st));
  EXPECT_EQ(0u, st.st_mode & 022);
  ASSERT_TRUE(testing_kit::ReadWholeFile(given, &text));
  EXPECT_EQ("to-given\n", text);
  bool logged = false;
  for (const std::string& m : capture.Messages(google::GLOG_ERROR)) {
    logged = logged || m.find("/bin/sh (through the exec daemon) on standard error: " + forged) !=
                           std::string::npos;
  }
  EXPECT_TRUE(logged);
  std::string raw;
  ASSERT_TRUE(testing_kit::ReadWholeFile(err_file, &raw));
  std::istringstream in(raw);
  for (std::string line; std::getline(in, line);) {
    EXPECT_NE(0u, line.rfind(forged, 0)) << raw;
    EXPECT_NE("out", line);
  }
}

}  // namespace
}  // namespace execd
