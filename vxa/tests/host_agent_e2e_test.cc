// The host_agent program as its caller sees it: exit statuses and messages
// of start-up, the log viewer mode, detaching, binding, a served ping, the
// stop by SIGTERM, --help and --version, and the two start scripts.
// Every directory the agent touches lives in the test's own directory.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "BackupAgent.h"
#include "BackupAgentDb2.h"
#include "testing/temp_dir.h"
#include "testing/tls_fixture.h"
#include "utils/stop_signal.h"
#include "utils/thrift/client.h"
#include "utils/thrift/transport.h"
#include "vxa/backup_agent_handler.h"
#include "vxa/host_agent.h"
#include "vxa/tests/agent_process.h"
#include "vxa/tests/daemon_start_check.h"

namespace {

using vxa_test::AgentProcess;
using vxa_test::ProcessResult;
using vxa_test::RunAgent;

using vxa_test::Concat;

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

void Ping(int port) {
  auto c = vxa_test::Connect(port, "BackupAgent");
  vxa::BackupAgentClient client(c.protocol);
  vxa::PingResponse response;
  client.ping(response, vxa::PingRequest());
  EXPECT_EQ(response.status.code, 0);  // OK
}

// The pid of the host_agent process whose command line holds arg.
pid_t FindAgent(const std::string& arg) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return -1;
  pid_t found = -1;
  while (dirent* e = ::readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0) continue;
    std::string cmdline;
    if (!testing_kit::ReadWholeFile("/proc/" + std::string(e->d_name) + "/cmdline", &cmdline)) {
      continue;
    }
    if (cmdline.find(vxa_test::AgentBinary()) == 0 &&
        cmdline.find(std::string(1, '\0') + arg + '\0') != std::string::npos) {
      found = pid;
      break;
    }
  }
  ::closedir(proc);
  return found;
}

// True once no process has the pid (a daemon is not this test's child).
bool WaitUntilGone(pid_t pid, std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (::kill(pid, 0) == 0 || errno != ESRCH) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The stop line naming this test as the sender, and none of the failure
// handler's crash report.
void ExpectStoppedBySigterm(const std::string& log) {
  EXPECT_NE(log.find(std::string(utils::kStopSignalMessage) + " from pid " +
                     std::to_string(::getpid()) + "; exiting"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("*** "), std::string::npos) << log;
  EXPECT_EQ(log.find("stack trace"), std::string::npos) << log;
}

std::string SourceDir() {
  const char* env_src = std::getenv("VLM_SOURCE_DIR");
  return env_src != nullptr && *env_src != '\0' ? env_src : VLM_SOURCE_DIR_DEFAULT;
}

class HostAgentProgramTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(testing_kit::TlsFixture().ok); }
  std::vector<std::string> Sandbox() const { return vxa_test::SandboxFlags(dir_.path()); }
  std::string JobsDir() const { return dir_.path() + "/jobs/"; }

  testing_kit::TempDir dir_;
};

TEST_F(HostAgentProgramTest, TlsFlagsMustAllBeSet) {
  const auto& tls = testing_kit::TlsFixture();
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--ssl_pub_key=" + tls.server_cert, "--ssl_trusted_cert=" + tls.ca_cert},
      {"--ssl_priv_key=" + tls.server_key, "--ssl_pub_key=" + tls.server_cert},
  };
  for (const auto& flags : cases) {
    SCOPED_TRACE(::testing::PrintToString(flags));
    ProcessResult r = RunAgent(Concat(Sandbox(), flags));
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find(vxa::kTlsFlagsMissingMessage), std::string::npos) << r.err;
    EXPECT_FALSE(Exists(JobsDir()));
  }
}

TEST_F(HostAgentProgramTest, UnreadableTlsFilesStopStartUp) {
  const auto& tls = testing_kit::TlsFixture();
  const std::string missing = dir_.File("no-such-file");
  struct Case {
    std::vector<std::string> flags;
    std::string named;  // the line before the fixed one
  };
  const std::vector<Case> cases = {
      {{"--ssl_priv_key=" + tls.server_key, "--ssl_pub_key=" + tls.server_cert,
        "--ssl_trusted_cert=" + missing},
       "--ssl_trusted_cert=" + missing + ": No such file or directory"},
      {{"--ssl_priv_key=" + missing, "--ssl_pub_key=" + tls.server_cert,
        "--ssl_trusted_cert=" + tls.ca_cert},
       "--ssl_priv_key=" + missing + ": No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.flags));
    ProcessResult r = RunAgent(Concat(Sandbox(), c.flags));
    EXPECT_EQ(r.status, 255);
    const size_t named = r.err.find(c.named);
    EXPECT_NE(named, std::string::npos) << r.err;
    EXPECT_LT(named, r.err.find(vxa::kTlsFilesUnreadableMessage)) << r.err;
    EXPECT_EQ(r.err.find(vxa::kTlsFlagsMissingMessage), std::string::npos);
    EXPECT_FALSE(Exists(JobsDir()));
  }
}

TEST_F(HostAgentProgramTest, AKeyTheTlsLibraryRefusesIsAnError) {
  const auto& tls = testing_kit::TlsFixture();
  const std::string bad_key = dir_.File("bad.key");
  ASSERT_TRUE(testing_kit::WriteWholeFile(bad_key, "not a key\n"));
  ASSERT_EQ(::chmod(bad_key.c_str(), 0600), 0);
  ProcessResult r = RunAgent(Concat(Sandbox(), {"--port=" + std::to_string(vxa_test::UnusedPort()),
                                                "--ssl_priv_key=" + bad_key,
                                                "--ssl_pub_key=" + tls.server_cert,
                                                "--ssl_trusted_cert=" + tls.ca_cert}));
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.err.find("Failed to set up the server"), std::string::npos) << r.err;
}

TEST_F(HostAgentProgramTest, LogViewerModeConvertsStandardInputOnly) {
  const std::string json =
      "{\"level\": \"ERROR\", \"instant\": {\"epochSecond\": 0, \"nanoOfSecond\": 0}, "
      "\"loggerName\": \"vxa/x.cc:1\", \"threadId\": 7, \"message\": \"hello viewer\"}\n"
      "not json\n";
  // No TLS flags: the viewer must not reach the TLS checks.
  ProcessResult r = RunAgent(Concat(Sandbox(), {"--view_velmor_json_logs"}), json);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("hello viewer"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("{\"level\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("not json"), std::string::npos);
  EXPECT_EQ(r.err.find(vxa::kTlsFlagsMissingMessage), std::string::npos);
  EXPECT_FALSE(Exists(JobsDir()));
}

TEST_F(HostAgentProgramTest, InvalidCompressionTypeIsRefused) {
  ProcessResult r =
      RunAgent(Concat(Concat(Sandbox(), vxa_test::TlsFlags()),
                      {"--compression_type_for_backup_agent=9"}));
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.err.find("Invalid compression type: 9"), std::string::npos) << r.err;
  EXPECT_FALSE(Exists(JobsDir()));
}

TEST_F(HostAgentProgramTest, APortOutsideTheTcpRangeIsRefusedAtOnce) {
  for (const char* port : {"99999", "-5", "0", "65536"}) {
    SCOPED_TRACE(port);
    // With --daemonize too: the caller of a detached start sees the refusal.
    ProcessResult r = RunAgent(Concat(Concat(Sandbox(), vxa_test::TlsFlags()),
                                      {std::string("--port=") + port, "--daemonize"}),
                               "", "", std::chrono::seconds(30));
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find(std::string("Flag port: ") + port + " is not a TCP port (1 to 65535)"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(Exists(JobsDir()));
  }
}

TEST_F(HostAgentProgramTest, SigtermEndsTheAgentWithStatusZeroAndOneLine) {
  std::vector<std::string> flags = Concat(Sandbox(), vxa_test::TlsFlags());
  flags.erase(std::remove(flags.begin(), flags.end(), "--logtostderr"), flags.end());
  const int port = vxa_test::UnusedPort();
  AgentProcess agent(Concat(flags, {"--port=" + std::to_string(port)}), dir_.File("agent.log"));
  ASSERT_TRUE(vxa_test::WaitForPort(port, std::chrono::seconds(60))) << agent.Log();
  Ping(port);
  ASSERT_EQ(::kill(agent.pid(), SIGTERM), 0);
  EXPECT_EQ(agent.Wait(std::chrono::seconds(10)), 0) << agent.Log();
  ExpectStoppedBySigterm(agent.Log());
}

// The waiter runs in the detached process, not only in the one that started.
TEST_F(HostAgentProgramTest, SigtermStopsADaemonWithOneLine) {
  const int port = vxa_test::UnusedPort();
  const std::string port_flag = "--port=" + std::to_string(port);
  const std::string log = dir_.File("daemon.log");
  ProcessResult r = RunAgent(Concat(Concat(Sandbox(), vxa_test::TlsFlags()),
                                    {"--daemonize", port_flag, "--daemon_stderr=" + log}));
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(vxa_test::WaitForPort(port, std::chrono::seconds(60)));
  const pid_t daemon = FindAgent(port_flag);
  ASSERT_GT(daemon, 0);
  ASSERT_EQ(::kill(daemon, SIGTERM), 0);
  const bool gone = WaitUntilGone(daemon, std::chrono::seconds(10));
  if (!gone) ::kill(daemon, SIGKILL);
  EXPECT_TRUE(gone);
  std::string text;
  testing_kit::ReadWholeFile(log, &text);
  ExpectStoppedBySigterm(text);
}

TEST_F(HostAgentProgramTest, HelpAndVersionPrintTheProgramsOwnText) {
  // The agent's own flags come first; --help only counts the libraries'.
  ProcessResult help = RunAgent({"--help"});
  EXPECT_EQ(help.status, 0) << help.err;
  EXPECT_EQ(help.out.rfind("Usage: host_agent ", 0), 0u) << help.out;
  EXPECT_NE(help.out.find("-conf_dir ("), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("more flags of the libraries it links"), std::string::npos);
  EXPECT_EQ(help.out.find("-thrift_bind_retry_limit"), std::string::npos);
  EXPECT_EQ(help.err.find("SetUsageMessage"), std::string::npos) << help.err;

  ProcessResult full = RunAgent({"--ssl", "-helpfull"});
  EXPECT_EQ(full.status, 0) << full.err;
  const size_t own = full.out.find("-conf_dir (");
  const size_t library = full.out.find("-thrift_bind_retry_limit (");
  EXPECT_NE(own, std::string::npos);
  EXPECT_NE(library, std::string::npos);
  EXPECT_LT(own, library);

  ProcessResult version = RunAgent({"--version"});
  EXPECT_EQ(version.status, 0) << version.err;
  EXPECT_EQ(version.out, std::string("host_agent version ") + vxa::kAgentBuildId + "\n");
}

TEST_F(HostAgentProgramTest, DaemonizedStartReportsAMissingKeyToItsCaller) {
  const auto& tls = testing_kit::TlsFixture();
  ProcessResult r = RunAgent(Concat(Sandbox(), {"--daemonize",
                                                "--ssl_priv_key=" + dir_.File("missing.key"),
                                                "--ssl_pub_key=" + tls.server_cert,
                                                "--ssl_trusted_cert=" + tls.ca_cert}));
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.err.find(vxa::kTlsFilesUnreadableMessage), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("--ssl_priv_key=" + dir_.File("missing.key") +
                       ": No such file or directory"),
            std::string::npos)
      << r.err;
}

TEST_F(HostAgentProgramTest, DaemonWithRelativeKeyPathsServes) {
  const auto& tls = testing_kit::TlsFixture();
  const int port = vxa_test::UnusedPort();
  const std::string port_flag = "--port=" + std::to_string(port);
  const std::string log = dir_.File("daemon.log");
  // Relative to the fixture's directory, the working directory of the start.
  auto rel = [&](const std::string& path) { return path.substr(tls.dir.size() + 1); };
  ProcessResult r = RunAgent(
      Concat(Sandbox(), {"--daemonize", port_flag, "--daemon_stderr=" + log,
                         "--ssl_priv_key=" + rel(tls.server_key),
                         "--ssl_pub_key=" + rel(tls.server_cert),
                         "--ssl_trusted_cert=" + rel(tls.ca_cert)}),
      "", tls.dir);
  EXPECT_EQ(r.status, 0) << r.err;
  const bool listening = vxa_test::WaitForPort(port, std::chrono::seconds(60));
  const pid_t daemon = FindAgent(port_flag);
  if (listening) Ping(port);
  // The serving process leads no session: no terminal can become its own.
  const pid_t session = daemon > 0 ? ::getsid(daemon) : -1;
  if (daemon > 0) ::kill(daemon, SIGKILL);
  EXPECT_GT(session, 0);
  EXPECT_NE(session, daemon);
  EXPECT_TRUE(listening);
  EXPECT_GT(daemon, 0);
  std::string text;
  testing_kit::ReadWholeFile(log, &text);
  EXPECT_EQ(text.find(vxa::kTlsFilesUnreadableMessage), std::string::npos) << text;
}

// Polls for a second that no host_agent with arg on its command line runs;
// kills one that does.
void ExpectNoAgentLeft(const std::string& arg) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (std::chrono::steady_clock::now() < deadline) {
    const pid_t left = FindAgent(arg);
    if (left > 0) {
      ::kill(left, SIGKILL);
      ADD_FAILURE() << "a host_agent with " << arg << " still runs";
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

TEST_F(HostAgentProgramTest, APortThatNeverBindsEndsTheProcess) {
  // Something else holds the port on every address.
  int port = 0;
  const int holder = vxa_test::HoldPort(&port);
  ASSERT_GE(holder, 0);
  const std::string port_flag = "--port=" + std::to_string(port);
  const std::vector<std::string> flags = Concat(Concat(Sandbox(), vxa_test::TlsFlags()),
                                                {port_flag, "--thrift_bind_retry_limit=0"});
  ProcessResult r = RunAgent(flags);
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.status, -1) << "still running";
  EXPECT_NE(r.err.find("\"level\": \"ERROR\""), std::string::npos) << r.err;

  // Detached, the caller waits for the daemon's end and says so.
  const std::string log = dir_.File("daemon.log");
  r = RunAgent(Concat(flags, {"--daemonize", "--daemon_stderr=" + log}));
  ::close(holder);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("host_agent ended before it was ready; see its log"), std::string::npos)
      << r.err;
  ExpectNoAgentLeft(port_flag);
  std::string text;
  testing_kit::ReadWholeFile(log, &text);
  EXPECT_NE(text.find("failed to listen"), std::string::npos) << text;
}

// A service manager's stop of a start that still waits for its daemon (the
// port busy, the daemon retrying its bind): the starting command passes the
// signal on and ends at once, and nothing of the start stays.
TEST_F(HostAgentProgramTest, AStopSignalEndsAStartThatWaitsForItsDaemon) {
  int port = 0;
  const int holder = vxa_test::HoldPort(&port);
  ASSERT_GE(holder, 0);
  const std::string port_flag = "--port=" + std::to_string(port);
  for (const int signo : {SIGTERM, SIGINT}) {
    const std::string name = signo == SIGTERM ? "SIGTERM" : "SIGINT";
    SCOPED_TRACE(name);
    const std::string log = dir_.File(name + ".daemon.log");
    AgentProcess start(Concat(Concat(Sandbox(), vxa_test::TlsFlags()),
                              {port_flag, "--daemonize", "--daemon_stderr=" + log}),
                       dir_.File(name + ".start.log"));
    const pid_t caller = start.pid();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ASSERT_EQ(::kill(caller, signo), 0);
    // A margin against a start that never ends.
    EXPECT_EQ(start.Wait(std::chrono::seconds(10)), 128 + signo) << start.Log();
    EXPECT_NE(start.Log().find("Received " + name +
                               " before host_agent was ready; passed it on and stopped the start"),
              std::string::npos)
        << start.Log();
    ExpectNoAgentLeft(port_flag);
    if (signo == SIGTERM) {
      std::string text;
      testing_kit::ReadWholeFile(log, &text);
      EXPECT_NE(text.find(std::string(utils::kStopSignalMessage) + " from pid " +
                          std::to_string(caller) + "; exiting"),
                std::string::npos)
          << text;
    }
  }
  ::close(holder);
}

// The log files are opened before detaching: one that cannot be opened
// fails the start, and nothing is left running.
TEST_F(HostAgentProgramTest, ADaemonLogFileThatCannotBeOpenedFailsTheStart) {
  const std::string port_flag = "--port=" + std::to_string(vxa_test::UnusedPort());
  const std::string missing = dir_.File("missing/err.log");
  ProcessResult r = RunAgent(Concat(Concat(Sandbox(), vxa_test::TlsFlags()),
                                    {"--daemonize", port_flag, "--daemon_stderr=" + missing}));
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.err.find(missing + ": No such file or directory"), std::string::npos) << r.err;
  ExpectNoAgentLeft(port_flag);
}

// A daemonized start returns 0 only once the daemon serves: the port
// accepts, the lock file names the serving process, and no other host_agent
// process (the exiting intermediate one) is left to be found.
TEST_F(HostAgentProgramTest, ADaemonizedStartReturnsOnceTheDaemonServes) {
  const std::string starts = dir_.File("starts");
  ASSERT_EQ(::mkdir(starts.c_str(), 0755), 0);
  const std::vector<std::string> flags =
      Concat(Concat(Sandbox(), vxa_test::TlsFlags()),
             {"--daemonize", "--daemon_stderr=" + dir_.File("daemon.log")});
  const std::string fault = vxa_test::CheckDaemonizedStarts(
      vxa_test::AgentBinary(), "host_agent",
      [&](int port) { return Concat(flags, {"--port=" + std::to_string(port)}); },
      dir_.path() + "/conf/host_agent.lock", starts, 50);
  if (fault.rfind("no private PID namespace", 0) == 0) GTEST_SKIP() << fault;
  EXPECT_EQ(fault, "");
}

TEST_F(HostAgentProgramTest, ServesPingAndWarnsOfAnOpenKeyFile) {
  const auto& tls = testing_kit::TlsFixture();
  std::string key;
  ASSERT_TRUE(testing_kit::ReadWholeFile(tls.server_key, &key));
  const std::string open_key = dir_.File("server.key");
  ASSERT_TRUE(testing_kit::WriteWholeFile(open_key, key));
  ASSERT_EQ(::chmod(open_key.c_str(), 0640), 0);
  const int port = vxa_test::UnusedPort();
  AgentProcess agent(Concat(Sandbox(), {"--port=" + std::to_string(port),
                                        "--ssl_priv_key=" + open_key,
                                        "--ssl_pub_key=" + tls.server_cert,
                                        "--ssl_trusted_cert=" + tls.ca_cert}),
                     dir_.File("agent.log"));
  ASSERT_TRUE(vxa_test::WaitForPort(port, std::chrono::seconds(60))) << agent.Log();
  Ping(port);
  const std::string log = agent.Log();
  EXPECT_NE(log.find("readable by group or others"), std::string::npos) << log;
  EXPECT_NE(log.find("Start Recovery_Watcher..."), std::string::npos);
  EXPECT_NE(log.find("Inject service is not supported on this platform"), std::string::npos);
  EXPECT_TRUE(Exists(JobsDir()));
}

TEST_F(HostAgentProgramTest, WithoutSslServesPlainTcp) {
  const int port = vxa_test::UnusedPort();
  AgentProcess agent(Concat(Sandbox(), {"--port=" + std::to_string(port), "--nossl"}),
                     dir_.File("agent.log"));
  ASSERT_TRUE(vxa_test::WaitForPort(port, std::chrono::seconds(60))) << agent.Log();
  utils::thrift::ThriftClientTimeoutParams t;
  t.conn_timeout = 5;
  t.send_timeout = 30;
  t.recv_timeout = 30;
  auto transport = utils::thrift::NewTransport(utils::thrift::NewPlainSocket("127.0.0.1", port),
                                               true, false, t, "host_agent", true);
  vxa::BackupAgentClient client(utils::thrift::NewMultiplexedProtocol(transport, "BackupAgent"));
  vxa::PingResponse response;
  client.ping(response, vxa::PingRequest());
  EXPECT_EQ(response.status.code, 0);  // OK
}

TEST_F(HostAgentProgramTest, RunScriptMakesItsCertificatesAndServesPing) {
  const std::string src = SourceDir();
  const std::string home = dir_.File("agent-home");
  const int port = vxa_test::UnusedPort();
  AgentProcess agent("/bin/bash",
                     {src + "/scripts/run-host-agent.sh", vxa_test::AgentBinary(),
                      "--port=" + std::to_string(port), "--logrotate_file=" + dir_.File("lr")},
                     dir_.File("run.log"), {"VLM_AGENT_HOME=" + home});
  ASSERT_TRUE(vxa_test::WaitForPort(port, std::chrono::seconds(90))) << agent.Log();
  const std::string certs = home + "/certs";
  auto c = vxa_test::Connect(port, "BackupAgent", certs + "/client.key", certs + "/client.crt",
                             certs + "/ca.crt");
  vxa::BackupAgentClient client(c.protocol);
  vxa::PingResponse response;
  client.ping(response, vxa::PingRequest());
  EXPECT_EQ(response.status.code, 0);  // OK
  // Everything the agent made at start-up is under the home directory.
  EXPECT_TRUE(Exists(home + "/jobs/"));
  struct stat st;
  ASSERT_EQ(::stat((certs + "/server.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);
}

// scripts/start.sh in a copy of the tree whose dependency installer and
// cmake do nothing and whose build/release holds the built host_agent.
class StartScriptTest : public HostAgentProgramTest {
 protected:
  void SetUp() override {
    HostAgentProgramTest::SetUp();
    const std::string tree = dir_.File("tree");
    for (const char* d : {"", "/scripts", "/build", "/build/release", "/build/release/vxa",
                          "/stub-bin"}) {
      ASSERT_EQ(::mkdir((tree + d).c_str(), 0755), 0) << d;
    }
    for (const char* script : {"start.sh", "run-host-agent.sh"}) {
      std::string text;
      ASSERT_TRUE(testing_kit::ReadWholeFile(SourceDir() + "/scripts/" + script, &text));
      ASSERT_TRUE(testing_kit::WriteWholeFile(tree + "/scripts/" + script, text));
    }
    ASSERT_TRUE(testing_kit::WriteWholeFile(tree + "/scripts/install-deps.sh", "exit 0\n"));
    ASSERT_TRUE(testing_kit::WriteWholeFile(tree + "/stub-bin/cmake", "#!/bin/sh\nexit 0\n"));
    ASSERT_EQ(::chmod((tree + "/stub-bin/cmake").c_str(), 0755), 0);
    ASSERT_EQ(::symlink(vxa_test::AgentBinary().c_str(),
                        (tree + "/build/release/vxa/host_agent").c_str()),
              0);
    tree_ = tree;
  }

  // start.sh with args, in the foreground of a process of its own.
  std::unique_ptr<AgentProcess> Start(const std::vector<std::string>& args,
                                      const std::string& log) const {
    std::vector<std::string> argv = {"PATH=" + tree_ + "/stub-bin:/usr/sbin:/usr/bin:/sbin:/bin",
                                     "VLM_AGENT_HOME=" + Home(), "/bin/bash",
                                     tree_ + "/scripts/start.sh"};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<AgentProcess>("/usr/bin/env", argv, log, std::vector<std::string>{});
  }
  std::string Home() const { return dir_.path() + "/agent-home"; }

  std::string tree_;
};

TEST_F(StartScriptTest, WritesTheAgentFilesOnceAndPassesItsFlagsOn) {
  const int port = vxa_test::UnusedPort();
  const std::vector<std::string> flags = {"--port=" + std::to_string(port),
                                          "--logrotate_file=" + dir_.File("lr")};
  auto agent = Start(flags, dir_.File("start.log"));
  ASSERT_TRUE(vxa_test::WaitForPort(port, std::chrono::seconds(90))) << agent->Log();
  const std::string conf = Home() + "/conf/";
  std::string uuid;
  std::string version;
  ASSERT_TRUE(testing_kit::ReadWholeFile(conf + "uuid", &uuid));
  ASSERT_TRUE(testing_kit::ReadWholeFile(conf + "agent_version", &version));
  EXPECT_EQ(version, std::string(vxa::kAgentBuildId) + "\n");
  ASSERT_EQ(uuid.size(), 37u) << uuid;

  // The cluster's first call answers from the two files.
  const std::string certs = Home() + "/certs";
  auto c = vxa_test::Connect(port, "BackupAgent", certs + "/client.key", certs + "/client.crt",
                             certs + "/ca.crt");
  vxa::BackupAgentClient client(c.protocol);
  vxa::DiscoverResponse discovered;
  client.discover(discovered, vxa::DiscoverRequest());
  EXPECT_EQ(discovered.status.code, 0) << discovered.status.message;
  EXPECT_EQ(discovered.agent_id + "\n", uuid);
  EXPECT_EQ(discovered.agent_version, vxa::kAgentBuildId);

  // The agent reads its configuration directory without a trailing slash,
  // and every directory the set-up names exists.
  std::string cmdline;
  ASSERT_TRUE(testing_kit::ReadWholeFile("/proc/" + std::to_string(agent->pid()) + "/cmdline",
                                         &cmdline));
  EXPECT_NE(cmdline.find(std::string(1, '\0') + "--conf_dir=" + Home() + "/conf" + '\0'),
            std::string::npos);
  EXPECT_TRUE(Exists(Home() + "/trusted-certs"));

  // Later starts (refused: the first holds the directory) keep the id; the
  // version follows the build while it is the one the set-up wrote (an
  // earlier build's, say), or, with no record of what it wrote (a home the
  // script set up before it kept one), while it names a commit of the
  // checkout; one written otherwise (by a deploy) stays, with a line.
  const std::string build = std::string(vxa::kAgentBuildId) + "\n";
  // The copied tree as a checkout with one commit of its own, older than
  // this build.
  const std::string old_commit = vxa_test::OutputOf(
      "cd '" + tree_ + "' && git init -q && git -c user.name=t -c user.email=t@t commit -q "
      "--allow-empty -m old && git rev-parse HEAD 2>/dev/null");
  ASSERT_GE(old_commit.size(), 32u) << "git could not make a commit";
  struct Row {
    const char* name;
    std::string seeded;
    const char* stamp;  // nullptr: none
    std::string expected, line;
  };
  const std::string kept = "Kept the agent version 7.1 in " + Home() + "/conf/agent_version";
  const Row rows[] = {
      {"an earlier build's", "0123abc\n", "0123abc\n", build, ""},
      {"the earlier script's, without a record", old_commit.substr(0, 32) + "\n", nullptr, build,
       ""},
      {"a stamp-less 7.1", "7.1\n", nullptr, "7.1\n", kept},
      {"a deploy's beside a record", "7.1\n", "0123abc\n", "7.1\n", kept},
  };
  int i = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(testing_kit::WriteWholeFile(conf + "agent_version", row.seeded));
    ::unlink((conf + "agent_version.setup").c_str());
    if (row.stamp != nullptr) {
      ASSERT_TRUE(testing_kit::WriteWholeFile(conf + "agent_version.setup", row.stamp));
    }
    auto later = Start(flags, dir_.File("later" + std::to_string(i++) + ".log"));
    EXPECT_EQ(later->Wait(std::chrono::seconds(60)), 255) << later->Log();
    std::string uuid_after;
    ASSERT_TRUE(testing_kit::ReadWholeFile(conf + "uuid", &uuid_after));
    EXPECT_EQ(uuid_after, uuid);
    ASSERT_TRUE(testing_kit::ReadWholeFile(conf + "agent_version", &version));
    EXPECT_EQ(version, row.expected);
    if (row.expected == build) {
      std::string stamp;
      ASSERT_TRUE(testing_kit::ReadWholeFile(conf + "agent_version.setup", &stamp));
      EXPECT_EQ(stamp, build);
    }
    if (!row.line.empty()) {
      EXPECT_NE(later->Log().find(row.line), std::string::npos) << later->Log();
    }
  }

  ASSERT_EQ(::kill(agent->pid(), SIGTERM), 0);
  EXPECT_EQ(agent->Wait(std::chrono::seconds(10)), 0) << agent->Log();

  // The README's daemon recipe with a log directory not made yet: the start
  // says it detaches, then fails naming the file.
  const std::string missing = dir_.File("no-log-dir/agent.log");
  auto daemon = Start(Concat(flags, {"--daemonize", "--daemon_stderr=" + missing}),
                      dir_.File("daemon-start.log"));
  EXPECT_EQ(daemon->Wait(std::chrono::seconds(60)), 255) << daemon->Log();
  EXPECT_NE(daemon->Log().find("detaching"), std::string::npos) << daemon->Log();
  EXPECT_NE(daemon->Log().find(missing + ": No such file or directory"), std::string::npos);
}

// The set-up's server certificate names the host as its clients may
// address it: its name, its full name and its addresses, besides localhost;
// an IPv6 address (::1 among them) only where the host has it, since only
// there does the agent listen on IPv6. The addresses are those the host had
// both before the start script made the certificate and after it: one that
// came or went meanwhile (another program's) is not the certificate's to
// name.
TEST_F(StartScriptTest, TheServerCertificateNamesTheHost) {
  auto host_addresses = [] {
    std::set<std::string> found;
    std::istringstream ips(vxa_test::OutputOf("hostname -I 2>/dev/null"));
    for (std::string ip; ips >> ip;) found.insert(ip);
    return found;
  };
  const std::set<std::string> before = host_addresses();
  const int port = vxa_test::UnusedPort();
  auto agent = Start({"--port=" + std::to_string(port), "--logrotate_file=" + dir_.File("lr")},
                     dir_.File("start.log"));
  ASSERT_TRUE(vxa_test::WaitForPort(port, std::chrono::seconds(90))) << agent->Log();
  const std::set<std::string> after = host_addresses();
  FILE* pem = std::fopen((Home() + "/certs/server.crt").c_str(), "r");
  ASSERT_NE(pem, nullptr);
  X509* cert = PEM_read_X509(pem, nullptr, nullptr, nullptr);
  std::fclose(pem);
  ASSERT_NE(cert, nullptr);
  std::vector<std::string> names = {"localhost"};
  std::vector<std::string> addresses = {"127.0.0.1"};
  std::istringstream host(vxa_test::OutputOf("hostname; hostname -f 2>/dev/null"));
  for (std::string name; host >> name;) names.push_back(name);
  for (const std::string& ip : before) {
    if (after.count(ip) > 0) addresses.push_back(ip);
  }
  std::string inet6;
  const bool loopback6 =
      testing_kit::ReadWholeFile("/proc/net/if_inet6", &inet6) &&
      inet6.find(std::string(31, '0') + "1 ") != std::string::npos;
  if (loopback6) addresses.push_back("::1");
  EXPECT_GT(names.size(), 1u);
  for (const std::string& name : names) {
    EXPECT_EQ(X509_check_host(cert, name.c_str(), name.size(), 0, nullptr), 1) << name;
  }
  for (const std::string& ip : addresses) {
    EXPECT_EQ(X509_check_ip_asc(cert, ip.c_str(), 0), 1) << ip;
  }
  if (!loopback6) {
    EXPECT_NE(X509_check_ip_asc(cert, "::1", 0), 1);
  }
  X509_free(cert);
}

// With the default flags (JSON logs, ERROR and above) a failed discoverDb2
// of a user this host does not know, on a host without Db2, writes records
// that are each one JSON object on one line, stack traces included.
TEST_F(HostAgentProgramTest, AFailedCallWritesOneJsonObjectPerLine) {
  std::vector<std::string> flags = Concat(Sandbox(), vxa_test::TlsFlags());
  flags.erase(std::remove(flags.begin(), flags.end(), "--logtostderr"), flags.end());
  const int port = vxa_test::UnusedPort();
  AgentProcess agent(Concat(flags, {"--port=" + std::to_string(port)}), dir_.File("agent.log"));
  ASSERT_TRUE(vxa_test::WaitForPort(port, std::chrono::seconds(60))) << agent.Log();
  {
    auto c = vxa_test::Connect(port, "BackupAgentDb2");
    vxa::BackupAgentDb2Client client(c.protocol);
    vxa::DiscoverDb2Request request;
    request.connection_properties.username = "vlm-no-such-user\nE20261228 forged";
    vxa::DiscoverDb2Response response;
    client.discoverDb2(response, request);
    EXPECT_NE(response.status.code, 0);
  }
  ASSERT_EQ(::kill(agent.pid(), SIGTERM), 0);
  EXPECT_EQ(agent.Wait(std::chrono::seconds(10)), 0) << agent.Log();
  const std::string log = agent.Log();
  std::istringstream in(log);
  int stack_traces = 0;
  for (std::string line; std::getline(in, line);) {
    // Thrift's own messages too (the port probe's connection that never
    // spoke TLS) are records.
    rapidjson::Document doc;
    doc.Parse<rapidjson::kParseValidateEncodingFlag>(line.c_str(), line.size());
    ASSERT_FALSE(doc.HasParseError()) << "not one JSON object: " << line << "\nin\n" << log;
    ASSERT_TRUE(doc.IsObject() && doc.HasMember("level") && doc.HasMember("message")) << line;
    EXPECT_STRNE("INFO", doc["level"].GetString()) << line;
    if (std::string(doc["message"].GetString()).find("Setting failure response:\n") == 0) {
      ++stack_traces;
    }
  }
  EXPECT_EQ(1, stack_traces) << log;
}

}  // namespace
