// A hostile ora_helper at the helper's fixed path, run as the Oracle test
// user, against the Oracle service over mutual TLS: it rewrites its segments
// with pointer-like garbage, ends holding the locks that live in them, swaps
// and cuts them, keeps rewriting them while the host reads, or ignores
// SIGTERM and stops itself. Every call is answered with an error within the
// time-out plus 3 s, the server answers the next call, and no segment is
// left; the stopped helper's whole process group is gone. A helper that
// leaves writers behind cannot touch the Oracle SQL log after the call.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "BackupAgentOracle.h"
#include "idl/tests/backup_agent_test_server.h"
#include "testing/test_users.h"
#include "vxa/backup_agent_oracle.h"
#include "vxa/oracle/channel/query_names.h"
#include "vxa/oracle/oracle_agent_queries.h"
#include "vxa/tests/backup_agent_oracle_fake_helper_test_kit.h"

namespace {

namespace fh = oracle::fake_helper;
using Clock = std::chrono::steady_clock;
using oracle_handler_test::OracleQueriesTest;

constexpr int kTimeoutSeconds = 2;
// The time-out and the helper's kill grace (2 s), several times over: a
// margin against a hang on a loaded machine.
constexpr int kMarginSeconds = 3 * (kTimeoutSeconds + 2);

std::vector<vxa::OracleDatafileDetail> OneDatafile() {
  std::vector<vxa::OracleDatafileDetail> rows(1);
  rows[0].name = "/u02/oradata/ORCL/system01.dbf";
  rows[0].bytes = 1 << 30;
  rows[0].file_num = 1;
  return rows;
}

class HostileHelperTest : public OracleQueriesTest {
 protected:
  void SetUp() override {
    OracleQueriesTest::SetUp();
    if (IsSkipped()) return;
    FLAGS_oracle_query_exec_timeout = kTimeoutSeconds;
    std::shared_ptr<vxa::BackupAgentOracleIf> iface = bench_->handler;
    server_ = std::make_unique<backup_agent_test::AgentTestServer>(
        backup_agent_test::AgentTestServer::Services{
            {"BackupAgentOracle", std::make_shared<vxa::BackupAgentOracleProcessor>(iface)}});
  }
  void TearDown() override {
    if (server_ != nullptr) server_->Stop();
    server_.reset();
    OracleQueriesTest::TearDown();
  }

  // One datafile call over a fresh connection; *seconds gets its duration.
  vxa::OracleDatafileDetailResponse Call(double* seconds) {
    backup_agent_test::AgentTestConnection connection(server_->port());
    vxa::BackupAgentOracleClient client(connection.Multiplexed("BackupAgentOracle"));
    vxa::OracleDatafileDetailRequest request;
    request.as_user = testing_kit::kOracleUser;
    request.inst_sid = "ORCL";
    request.oracle_home = "/u01/app/oracle/product/19c";
    vxa::OracleDatafileDetailResponse response;
    const auto start = Clock::now();
    client.getOracleDatafileDetails(response, request);
    *seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return response;
  }

  std::unique_ptr<backup_agent_test::AgentTestServer> server_;
};

const std::string kKey = std::string("stmt:") + oracle::kDatafileQuery;

TEST_F(HostileHelperTest, EveryAttackIsAnErrorAndTheServerKeepsServing) {
  for (const char* mode : {"garbage", "lock", "swap", "loop"}) {
    SCOPED_TRACE(mode);
    Hostile(kKey, mode);
    double seconds = 0;
    const vxa::OracleDatafileDetailResponse attacked = Call(&seconds);
    EXPECT_NE(attacked.status.code, 0) << attacked.status.message;
    EXPECT_FALSE(attacked.status.message.empty());
    EXPECT_TRUE(attacked.datafile_details.empty());
    EXPECT_LT(seconds, kMarginSeconds);
    EXPECT_TRUE(oracle_handler_test::SegmentNames().empty());

    Answer(kKey, OneDatafile());
    const vxa::OracleDatafileDetailResponse served = Call(&seconds);
    EXPECT_EQ(served.status.code, 0) << served.status.message;
    EXPECT_EQ(served.datafile_details, OneDatafile());
  }
  // Every run was the Oracle user's own process.
  for (const fh::RecordedRun& run : Runs()) EXPECT_EQ(run.as_user, testing_kit::kOracleUser);
}

bool Gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

TEST_F(HostileHelperTest, AStoppedHelperThatIgnoresTermIsTimedOutWithItsWholeGroup) {
  Hostile(kKey, "stop");
  double seconds = 0;
  const vxa::OracleDatafileDetailResponse response = Call(&seconds);
  EXPECT_NE(response.status.code, 0);
  EXPECT_EQ(response.status.message, "Timed out after " + std::to_string(kTimeoutSeconds) +
                                         " seconds when executing statement " +
                                         oracle::kDatafileQuery + ". Exit status 124");
  EXPECT_LT(seconds, kMarginSeconds);
  EXPECT_TRUE(oracle_handler_test::SegmentNames().empty());

  pid_t helper = 0;
  pid_t child = 0;
  std::ifstream(fh::kFakeStopPath) >> helper >> child;
  ASSERT_GT(helper, 0);
  ASSERT_GT(child, 0);
  // The group's last member, orphaned, is reaped by init once killed.
  const auto end = Clock::now() + std::chrono::seconds(5);
  while (Clock::now() < end && !(Gone(helper) && Gone(child) && Gone(-helper))) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(Gone(helper));
  EXPECT_TRUE(Gone(child));
  EXPECT_TRUE(Gone(-helper)) << "a process of the helper's group is left";

  Answer(kKey, OneDatafile());
  const vxa::OracleDatafileDetailResponse served = Call(&seconds);
  EXPECT_EQ(served.status.code, 0) << served.status.message;
}

// The helper cuts its output descriptor and exits at once, leaving a
// writer in its process group and one in a session of its own: the log
// keeps root's earlier line, stops growing once the call has answered, and
// nothing of the helper's group is left.
TEST_F(HostileHelperTest, WritersTheHelperLeavesBehindCannotTouchTheLog) {
  const std::string earlier = "an earlier run's line\n";
  {
    const int fd = ::open(oracle::kOracleLogFile, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(static_cast<ssize_t>(earlier.size()), ::write(fd, earlier.data(), earlier.size()));
    ::close(fd);
  }
  Hostile(kKey, "linger");
  double seconds = 0;
  Call(&seconds);
  EXPECT_LT(seconds, kMarginSeconds);
  pid_t helper = 0;
  pid_t group_writer = 0;
  pid_t session_writer = 0;
  std::ifstream(fh::kFakeLingerPath) >> helper >> group_writer >> session_writer;
  ASSERT_GT(helper, 0);
  ASSERT_GT(group_writer, 0);
  ASSERT_GT(session_writer, 0);

  std::this_thread::sleep_for(std::chrono::seconds(3));
  std::string log;
  ASSERT_TRUE(testing_kit::ReadWholeFile(oracle::kOracleLogFile, &log));
  EXPECT_EQ(0u, log.find(earlier)) << log;
  EXPECT_EQ(std::string::npos, log.find("truncated the log")) << log;
  struct stat before;
  ASSERT_EQ(0, ::stat(oracle::kOracleLogFile, &before));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  struct stat after;
  ASSERT_EQ(0, ::stat(oracle::kOracleLogFile, &after));
  EXPECT_EQ(before.st_size, after.st_size) << "the log still grows";
  EXPECT_TRUE(Gone(group_writer));
  EXPECT_TRUE(Gone(-helper)) << "a process of the helper's group is left";
  ::kill(session_writer, SIGKILL);
}

}  // namespace
