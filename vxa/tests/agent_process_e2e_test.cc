// The test kit's daemons end with the test process that started them: a
// test process killed mid-flood (SIGKILL, as a CTest time-out does) leaves
// neither its boot_agent nor what that started, nor its reaper.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/namespaces.h"
#include "testing/temp_dir.h"
#include "testing/tls_fixture.h"
#include "vxa/tests/agent_process.h"
#include "vxa/tests/boot_agent_test_util.h"
#include "vxa/tests/server_load.h"

namespace {

using Clock = std::chrono::steady_clock;

// Whether pid is a process that has not ended (a zombie has), and when
// name is given, runs the program of that name.
bool Runs(pid_t pid, const std::string& name = "") {
  std::string stat;
  if (!testing_kit::ReadWholeFile("/proc/" + std::to_string(pid) + "/stat", &stat)) return false;
  const size_t open = stat.find('(');
  const size_t close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close + 2 >= stat.size()) {
    return false;
  }
  if (stat[close + 2] == 'Z' || stat[close + 2] == 'X') return false;
  return name.empty() || stat.substr(open + 1, close - open - 1) == name;
}

TEST(AgentProcessTest, ATestProcessKilledMidFloodLeavesNoDaemon) {
  const auto& tls = testing_kit::TlsFixture();
  ASSERT_TRUE(tls.ok) << tls.error;
  const std::string skip = testing_kit::EnterPrivateNetworkNamespace();
  if (!skip.empty()) GTEST_SKIP() << skip;
  ::signal(SIGPIPE, SIG_IGN);
  testing_kit::TempDir dir;
  const int port = vxa_test::UnusedPort();
  const std::vector<std::string> args = {
      "--port=" + std::to_string(port), "--ssl_priv_key=" + tls.server_key,
      "--ssl_pub_key=" + tls.server_cert, "--ssl_trusted_cert=" + tls.ca_cert,
      "--ssl_trusted_certs_dir=" + dir.File("certs"), "--conf_dir=" + dir.path(),
      "--bin_dir=" + dir.path()};
  const std::string binary = boot_test::BootAgentBinary();
  const std::string log = dir.File("boot.log");
  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  // The test process: starts boot_agent in a PID namespace of its own and
  // floods it, says the daemon's pid, and waits to be killed.
  const pid_t test = ::fork();
  ASSERT_GE(test, 0);
  if (test == 0) {
    ::close(report[0]);
    pid_t pid = -1;
    try {
      static vxa_test::AgentProcess daemon(binary, args, log, {},
                                           vxa_test::AgentProcess::Namespace::kOwn);
      if (vxa_test::WaitForPort(port, std::chrono::seconds(30))) pid = daemon.pid();
    } catch (const std::exception&) {
    }
    static std::unique_ptr<load_test::ReopeningFlood> flood;
    if (pid > 0) flood = std::make_unique<load_test::ReopeningFlood>(port, 200);
    (void)!::write(report[1], &pid, sizeof(pid));
    for (;;) ::pause();
  }
  ::close(report[1]);
  pid_t daemon = -1;
  const bool read = ::read(report[0], &daemon, sizeof(daemon)) == sizeof(daemon);
  ::close(report[0]);
  if (!read || daemon <= 0) {
    ::kill(test, SIGKILL);
    ::waitpid(test, nullptr, 0);
    std::string text;
    (void)testing_kit::ReadWholeFile(log, &text);
    FAIL() << "the test process did not start its daemon:\n" << text;
  }
  ASSERT_TRUE(Runs(daemon, "boot_agent"));
  std::string status;
  ASSERT_TRUE(testing_kit::ReadWholeFile("/proc/" + std::to_string(daemon) + "/status", &status));
  const size_t ppid_at = status.find("\nPPid:\t");
  ASSERT_NE(ppid_at, std::string::npos);
  const pid_t reaper = static_cast<pid_t>(std::atol(status.c_str() + ppid_at + 7));
  EXPECT_NE(reaper, test) << "the daemon is the test process's own child";
  std::this_thread::sleep_for(std::chrono::seconds(1));  // mid-flood

  ASSERT_EQ(::kill(test, SIGKILL), 0);
  ASSERT_EQ(::waitpid(test, nullptr, 0), test);
  const auto until = Clock::now() + std::chrono::seconds(10);
  while ((Runs(daemon, "boot_agent") || Runs(reaper)) && Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(Runs(daemon, "boot_agent")) << "the daemon outlived its test process";
  EXPECT_FALSE(Runs(reaper)) << "the reaper outlived its test process";
}

}  // namespace
