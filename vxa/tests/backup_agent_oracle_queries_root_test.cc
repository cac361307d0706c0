// The Oracle handler over real statement runs: the fake ora_helper answers
// each run from an answer file (vxa/oracle/tests/fake_helper/), in a private
// mount namespace with the helper at its fixed path and empty /dev/shm and
// /var/log. Calls come over mutual TLS where the transport matters.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "BackupAgentOracle.h"
#include "idl/tests/backup_agent_test_server.h"
#include "testing/temp_dir.h"
#include "testing/test_users.h"
#include "vxa/backup_agent_oracle.h"
#include "vxa/oracle/oracle_agent_queries.h"
#include "vxa/oracle/tests/fake_helper/answer_codec.h"
#include "vxa/oracle/tests/fake_helper_kit.h"
#include "vxa/tests/backup_agent_oracle_test_kit.h"

DECLARE_int32(oracle_query_exec_timeout);

namespace {

namespace fh = oracle::fake_helper;

std::string* g_skip = nullptr;

class OracleQueriesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    g_skip = new std::string(fh::SetUpFakeHelper());
    if (g_skip->empty() && ::mkdir(fh::kFakeDir, 0755) != 0 && errno != EEXIST) {
      *g_skip = "cannot make the fake helper's directory";
    }
    // The helper runs as the test users.
    if (g_skip->empty()) ::chmod(fh::kFakeDir, 01777);
  }
  static void TearDownTestSuite() {
    delete g_skip;
    g_skip = nullptr;
  }
  void SetUp() override {
    if (!g_skip->empty()) GTEST_SKIP() << *g_skip;
    FLAGS_oracle_query_exec_timeout = 30;
    ::unlink(fh::kFakeRecordPath);
    answers_.clear();
    WriteAnswers();
    bench_ = std::make_unique<oracle_handler_test::Bench>();
  }
  void TearDown() override {
    FLAGS_oracle_query_exec_timeout = 60;
    bench_.reset();
    if (g_skip->empty()) EXPECT_TRUE(oracle_handler_test::SegmentNames().empty());
  }

  template <typename T>
  void Answer(const std::string& key, const T& value) {
    answers_[key] = {"value", fh::Encode(value)};
    WriteAnswers();
  }
  void FailRuns(const std::string& key, const std::string& text) {
    answers_[key] = {"error", text};
    WriteAnswers();
  }
  static std::vector<fh::RecordedRun> Runs() {
    std::ifstream in(fh::kFakeRecordPath, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)),
                            std::istreambuf_iterator<char>());
    return fh::DecodeRuns(bytes);
  }

  std::unique_ptr<oracle_handler_test::Bench> bench_;

 private:
  void WriteAnswers() {
    const std::string tmp = std::string(fh::kFakeAnswersPath) + ".tmp";
    {
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      out << fh::EncodeAnswers(answers_);
    }
    ::chmod(tmp.c_str(), 0644);
    ::rename(tmp.c_str(), fh::kFakeAnswersPath);
  }
  fh::Answers answers_;
};

std::vector<vxa::OracleDatafileDetail> TwoDatafiles() {
  std::vector<vxa::OracleDatafileDetail> rows(2);
  rows[0].name = "/u02/oradata/ORCL/system01.dbf";
  rows[0].bytes = 1 << 30;
  rows[0].file_num = 1;
  rows[1].name = "/u02/oradata/ORCL/users01.dbf";
  rows[1].bytes = 5 << 20;
  rows[1].file_num = 4;
  return rows;
}

TEST_F(OracleQueriesTest, EightConnectionsReadDatafilesAtOnceOverMutualTls) {
  Answer(std::string("stmt:") + oracle::kDatafileQuery, TwoDatafiles());
  std::shared_ptr<vxa::BackupAgentOracleIf> iface = bench_->handler;
  backup_agent_test::AgentTestServer server(backup_agent_test::AgentTestServer::Services{
      {"BackupAgentOracle", std::make_shared<vxa::BackupAgentOracleProcessor>(iface)}});

  constexpr int kCalls = 8;
  std::vector<vxa::OracleDatafileDetailResponse> responses(kCalls);
  std::vector<std::string> errors(kCalls);
  std::mutex mu;
  std::condition_variable cv;
  int ready = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < kCalls; ++i) {
    threads.emplace_back([&, i] {
      try {
        backup_agent_test::AgentTestConnection connection(server.port());
        vxa::BackupAgentOracleClient client(connection.Multiplexed("BackupAgentOracle"));
        vxa::OracleDatafileDetailRequest request;
        request.context.ndc_tag = "call-" + std::to_string(i);
        request.as_user = testing_kit::kOracleUser;
        request.inst_sid = "ORCL";
        request.oracle_home = "/u01/app/oracle/product/19c";
        {
          std::unique_lock<std::mutex> lock(mu);
          ++ready;
          cv.notify_all();
          cv.wait(lock, [&] { return ready == kCalls; });
        }
        client.getOracleDatafileDetails(responses[i], request);
      } catch (const std::exception& e) {
        errors[i] = e.what();
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kCalls; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(errors[i].empty()) << errors[i];
    EXPECT_EQ(responses[i].status.code, 0) << responses[i].status.message;
    EXPECT_EQ(responses[i].datafile_details, TwoDatafiles());
  }
  const auto runs = Runs();
  EXPECT_EQ(runs.size(), static_cast<size_t>(kCalls));
  for (const auto& run : runs) {
    EXPECT_EQ(run.statement, oracle::kDatafileQuery);
    EXPECT_EQ(run.as_user, testing_kit::kOracleUser);
    EXPECT_EQ(run.sid, "ORCL");
  }
  server.Stop();
  EXPECT_TRUE(oracle_handler_test::SegmentNames().empty());
}

TEST_F(OracleQueriesTest, AFailedQueryReachesTheStatusAndLeavesTheResultEmpty) {
  FailRuns(std::string("stmt:") + oracle::kDatafileQuery, "ORA-01034: ORACLE not available");
  vxa::OracleDatafileDetailRequest request;
  request.as_user = testing_kit::kOracleUser;
  vxa::OracleDatafileDetailResponse response;
  bench_->handler->getOracleDatafileDetails(response, request);
  EXPECT_EQ(response.status.code, 1);
  EXPECT_EQ(response.status.message, "ORA-01034: ORACLE not available");
  EXPECT_TRUE(response.datafile_details.empty());
  // Empty SID and home are passed on as they are.
  ASSERT_EQ(Runs().size(), 1u);
  EXPECT_EQ(Runs()[0].sid, "");
  EXPECT_EQ(Runs()[0].oracle_home, "");
}

TEST_F(OracleQueriesTest, TheAlertLogTailReachesTheAgentsLogDirectory) {
  testing_kit::TempDir dir;
  const uid_t oracle_uid = oracle_handler_test::UidOf(testing_kit::kOracleUser);
  const std::string trace = dir.File("diag");
  ASSERT_EQ(::mkdir(trace.c_str(), 0755), 0);
  ASSERT_EQ(::chown(trace.c_str(), oracle_uid, -1), 0);
  const std::string log = trace + "/alert_ORCL.log";
  ASSERT_TRUE(testing_kit::WriteWholeFile(log, std::string("first\nsecond\0third\n", 19)));
  ASSERT_EQ(::chown(log.c_str(), oracle_uid, -1), 0);
  Answer(std::string("stmt:") + oracle::kAlertLogsDirQuery, trace);

  vxa::OracleCopyAlertLogsRequest request;
  request.as_user = testing_kit::kOracleUser;
  request.user_mode = vxa::OracleUserMode::SYSDBA;
  request.inst_sid = "ORCL";
  request.job_id = "job-7";
  request.num_bytes_to_copy_oracle_alert_logs = 13;
  vxa::OracleCopyAlertLogsResponse response;
  bench_->handler->copyOracleAlertLogs(response, request);
  ASSERT_EQ(response.status.code, 0) << response.status.message;
  const std::string target = std::string(vxa::kOracleAlertLogsDir) + "alert_ORCL_job-7.log";
  std::string copied;
  ASSERT_TRUE(testing_kit::ReadWholeFile(target, &copied));
  EXPECT_EQ(copied, std::string("second\0third\n", 13));
  struct stat st;
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(Runs().size(), 1u);
  EXPECT_EQ(Runs()[0].mode, "SYSDBA_MODE");

  // A link put at the log's name is not followed.
  ASSERT_EQ(::unlink(log.c_str()), 0);
  ASSERT_EQ(::symlink("/etc/shadow", log.c_str()), 0);
  bench_->handler->copyOracleAlertLogs(response, request);
  EXPECT_EQ(response.status.code, 1);
  EXPECT_EQ(response.status.message, "Failed to get the file size of the alert log file " + log +
                                         ", errno = " + std::to_string(ELOOP));
  ASSERT_TRUE(testing_kit::ReadWholeFile(target, &copied));
  EXPECT_EQ(copied, std::string("second\0third\n", 13));
}

}  // namespace
