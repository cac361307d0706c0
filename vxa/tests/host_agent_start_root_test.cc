// host_agent's start-up against what local users can leave on the host, in
// a mount namespace of the test's own (its own /dev/shm, a program at
// ora_helper's path): stopped copies of the helper do not hold up the start,
// and a second start while an agent serves fails without sweeping the
// running agent's segments.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "BackupAgent.h"
#include "testing/namespaces.h"
#include "testing/temp_dir.h"
#include "testing/test_users.h"
#include "testing/tls_fixture.h"
#include "utils/identity.h"
#include "vxa/oracle/channel/leftover_segments.h"
#include "vxa/tests/agent_process.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string* skip_reason = nullptr;

using vxa_test::Concat;

bool SegmentExists(const std::string& name) {
  return access(("/dev/shm/" + name).c_str(), F_OK) == 0;
}

long long MillisSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A channel segment that no helper writes, owned by user.
void Plant(const std::string& name, const std::string& user) {
  utils::Identity id;
  std::string reason;
  ASSERT_EQ(utils::ResolveIdentity(user, false, &id, &reason), 0) << reason;
  const int fd = shm_open(("/" + name).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << name;
  EXPECT_EQ(fchown(fd, id.uid, id.gid), 0);
  close(fd);
}

void Ping(int port) {
  auto c = vxa_test::Connect(port, "BackupAgent");
  vxa::BackupAgentClient client(c.protocol);
  vxa::PingResponse response;
  client.ping(response, vxa::PingRequest());
  EXPECT_EQ(response.status.code, 0);
}

class HostAgentStartTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    skip_reason = new std::string(testing_kit::EnterPrivateMountNamespaceWithTestUsers());
    if (!skip_reason->empty()) return;
    for (const auto& mount : {std::make_pair("/dev/shm", 01777), std::make_pair(
                                                                     "/usr/bin/velmor", 0755)}) {
      const std::string why = testing_kit::MountTmpfs(mount.first, mount.second);
      if (!why.empty()) {
        *skip_reason = why;
        return;
      }
    }
    // Any program will do at the helper's path: its copies never run.
    if (system("cp /bin/sleep /usr/bin/velmor/ora_helper") != 0) *skip_reason = "no helper copy";
  }
  static void TearDownTestSuite() { delete skip_reason; }

  void SetUp() override {
    if (!skip_reason->empty()) GTEST_SKIP() << *skip_reason;
    ASSERT_TRUE(testing_kit::TlsFixture().ok);
    port_ = vxa_test::UnusedPort();
    args_ = Concat(Concat(vxa_test::SandboxFlags(dir_.path()), vxa_test::TlsFlags()),
                   {"--port=" + std::to_string(port_)});
  }

  testing_kit::TempDir dir_;
  int port_ = 0;
  std::vector<std::string> args_;
};

// Copies of ora_helper that a plain user starts and keeps stopped right
// after their exec, naming no segment.
class StoppedHelpers {
 public:
  explicit StoppedHelpers(int count) {
    utils::Identity id;
    std::string reason;
    if (utils::ResolveIdentity(testing_kit::kPlainUser, false, &id, &reason) != 0) return;
    for (int i = 0; i < count; ++i) {
      const pid_t pid = fork();
      if (pid == 0) {
        if (utils::SwitchToIdentity(id) != 0) _exit(10);
        if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(11);
        const char* argv[] = {"ora_helper", "--callback_type", "Noop", nullptr};
        execv("/usr/bin/velmor/ora_helper", const_cast<char**>(argv));
        _exit(12);
      }
      if (pid < 0) return;
      pids_.push_back(pid);
      int status = 0;
      if (waitpid(pid, &status, 0) == pid && WIFSTOPPED(status)) ++stopped_;
    }
  }
  ~StoppedHelpers() {
    for (pid_t pid : pids_) kill(pid, SIGKILL);
    for (pid_t pid : pids_) waitpid(pid, nullptr, 0);
  }
  int stopped() const { return stopped_; }

 private:
  std::vector<pid_t> pids_;
  int stopped_ = 0;
};

TEST_F(HostAgentStartTest, StoppedHelperCopiesDoNotHoldUpTheStart) {
  StoppedHelpers helpers(100);
  ASSERT_EQ(helpers.stopped(), 100);
  const std::string planted = "DatafileOraMemORCL1700000000000000001";

  Plant(planted, testing_kit::kPlainUser);
  auto start = Clock::now();
  EXPECT_EQ(oracle::RemoveLeftoverSegments(), 1u);
  const long long sweep_ms = MillisSince(start);
  // The scan's own budget is on the steady clock; what is asserted here is
  // only a margin against a sweep that waits on a stopped copy for ever.
  const long long margin_ms = 5 * oracle::kLeftoverScanBudget.count();
  EXPECT_LT(sweep_ms, margin_ms);
  EXPECT_FALSE(SegmentExists(planted));

  Plant(planted, testing_kit::kPlainUser);
  start = Clock::now();
  vxa_test::AgentProcess agent(args_, dir_.File("agent.log"));
  EXPECT_TRUE(vxa_test::WaitForPort(port_, std::chrono::milliseconds(2 * margin_ms)))
      << agent.Log();
  const long long listen_ms = MillisSince(start);
  EXPECT_LT(listen_ms, 2 * margin_ms);
  std::cout << "With 100 stopped helper copies: the sweep took " << sweep_ms
            << " ms, host_agent listened after " << listen_ms << " ms\n";
  ASSERT_TRUE(vxa_test::WaitForPort(port_, std::chrono::seconds(60))) << agent.Log();
  EXPECT_FALSE(SegmentExists(planted));
}

TEST_F(HostAgentStartTest, ASecondStartFailsAndRemovesNothing) {
  vxa_test::AgentProcess first(args_, dir_.File("first.log"));
  ASSERT_TRUE(vxa_test::WaitForPort(port_, std::chrono::seconds(60))) << first.Log();
  // Segments of a statement in flight: made, not yet given to a helper.
  const std::string in_flight = "DatafileOraMemORCL1700000000000000002";
  for (const char* suffix : {"", "STR", "ENVVARS"}) {
    Plant(in_flight + suffix, testing_kit::kOracleUser);
  }
  for (const bool daemonize : {false, true}) {
    SCOPED_TRACE(daemonize ? "daemonized" : "in the foreground");
    std::vector<std::string> args = args_;
    if (daemonize) args.push_back("--daemonize");
    const vxa_test::ProcessResult second = vxa_test::RunAgent(args);
    EXPECT_EQ(second.status, 255);
    EXPECT_NE(second.err.find("Another host_agent (pid " + std::to_string(first.pid()) +
                              ") is running with the configuration directory " + dir_.path() +
                              "/conf and holds " + dir_.path() + "/conf/host_agent.lock"),
              std::string::npos)
        << second.err;
    for (const char* suffix : {"", "STR", "ENVVARS"}) {
      EXPECT_TRUE(SegmentExists(in_flight + suffix)) << suffix;
    }
  }
  Ping(port_);
}

}  // namespace
