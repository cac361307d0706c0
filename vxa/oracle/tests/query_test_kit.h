// Fixture of the database query tests: the fake ora_helper at the helper's
// path (fake_helper_kit.h), an answer file the test fills per run key and the
// record of every run the helper saw (answer_codec.h), and an agent whose
// host commands come from a ScriptedUserMgmt and whose homes all belong to
// the Oracle test user (FakeHostTrust).
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <gflags/gflags.h>
#include <glog/logging.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "filesystem/simple_posix_file.h"
#include "testing/test_users.h"
#include "vxa/oracle/oracle_agent.h"
#include "vxa/oracle/oracle_agent_queries.h"
#include "vxa/oracle/tests/fake_helper/answer_codec.h"
#include "vxa/oracle/tests/fake_helper_kit.h"
#include "vxa/oracle/tests/oracle_test_kit.h"

DECLARE_int32(oracle_query_exec_timeout);

namespace oracle {
namespace query_testing {

using fake_helper::RecordedRun;

constexpr char kUser[] = "vlmoracle";
constexpr char kSid[] = "ORCL";
constexpr char kHome[] = "/u01/app/oracle/product/19c";
constexpr UserOperationMode::Type kDefault = UserOperationMode::DEFAULT_MODE;
constexpr UserOperationMode::Type kSysdba = UserOperationMode::SYSDBA_MODE;

// The WARNING lines logged while it lives.
class WarningLines : public google::LogSink {
 public:
  WarningLines() { google::AddLogSink(this); }
  ~WarningLines() override { google::RemoveLogSink(this); }
  void send(google::LogSeverity severity, const char*, const char*, int, const struct ::tm*,
            const char* message, size_t length) override {
    if (severity != google::GLOG_WARNING) return;
    std::lock_guard<std::mutex> lock(mu_);
    lines_.emplace_back(message, length);
  }
  // Some line holds text.
  bool Has(const std::string& text) {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& line : lines_) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// prefix, size, callback type text and statement of one run.
#define EXPECT_RUN(run, prefix_, size_, callback_, statement_) \
  do {                                                         \
    EXPECT_EQ((run).prefix, prefix_);                          \
    EXPECT_EQ((run).size, size_);                              \
    EXPECT_EQ((run).callback_type, callback_);                 \
    EXPECT_EQ((run).statement, statement_);                    \
  } while (0)

// One query method call and the run it must make.
struct StatementCase {
  std::function<utils::Status()> call;
  const char* prefix;
  int64_t size;
  const char* callback;
  std::string statement;
};

class QueryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    why_ = new std::string(fake_helper::SetUpFakeHelper());
    if (why_->empty() && mkdir(fake_helper::kFakeDir, 0755) != 0 && errno != EEXIST) {
      *why_ = "cannot make the fake helper's directory";
    }
    // The helper runs as the test users; the tmpfs is this process's own.
    if (why_->empty()) chmod(fake_helper::kFakeDir, 01777);
  }
  static void TearDownTestSuite() { delete why_; }

  void SetUp() override {
    if (!why_->empty()) GTEST_SKIP() << *why_;
    FLAGS_oracle_query_exec_timeout = 20;
    agent_.SetHostTrust(trust_);
    // Empty, and writable by every test user the helper runs as.
    { std::ofstream(fake_helper::kFakeRecordPath, std::ios::trunc); }
    chmod(fake_helper::kFakeRecordPath, 0666);
    answers_.clear();
    WriteAnswers();
  }
  void TearDown() override {
    FLAGS_oracle_query_exec_timeout = 60;
    if (why_->empty()) {
      EXPECT_TRUE(fake_helper::SharedMemoryNames().empty());
    }
  }

  // The next runs of key (see answer_codec.h) answer value / fail with text.
  template <typename T>
  void Answer(const std::string& key, const T& value) {
    answers_[key] = {"value", fake_helper::Encode(value)};
    WriteAnswers();
  }
  void Fail(const std::string& key, const std::string& text) {
    answers_[key] = {"error", text};
    WriteAnswers();
  }
  void Sleep(const std::string& key, int seconds) {
    answers_[key] = {"sleep", std::to_string(seconds)};
    WriteAnswers();
  }

  // Every run since SetUp, in order.
  static std::vector<RecordedRun> Runs() {
    std::ifstream in(fake_helper::kFakeRecordPath, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)),
                            std::istreambuf_iterator<char>());
    return fake_helper::DecodeRuns(bytes);
  }
  // Calls each case in turn: each must succeed and make exactly one more run
  // with its prefix, size, callback type and statement; check, when given,
  // looks at that run too. A failed call or a wrong run count stops the
  // walk with a fatal failure.
  static void ExpectStatements(const std::vector<StatementCase>& cases,
                               const std::function<void(const RecordedRun&)>& check = {}) {
    size_t seen = 0;
    for (const StatementCase& c : cases) {
      SCOPED_TRACE(c.statement);
      ASSERT_TRUE(c.call().ok());
      const auto runs = Runs();
      ASSERT_EQ(runs.size(), seen + 1);
      const RecordedRun& run = runs[seen++];
      EXPECT_RUN(run, c.prefix, c.size, c.callback, c.statement);
      if (check) check(run);
    }
  }
  // The one run since SetUp (a failure when there was not exactly one).
  static RecordedRun OnlyRun() {
    const auto runs = Runs();
    EXPECT_EQ(runs.size(), 1u);
    return runs.empty() ? RecordedRun() : runs[0];
  }

  std::shared_ptr<oracle_testing::ScriptedUserMgmt> mgmt_ =
      std::make_shared<oracle_testing::ScriptedUserMgmt>();
  std::shared_ptr<oracle_testing::FakeHostTrust> trust_ =
      std::make_shared<oracle_testing::FakeHostTrust>(kUser);
  OracleAgent agent_{std::make_shared<::filesystem::SimplePosixFileSystem>(), mgmt_};
  static std::string* why_;

 private:
  void WriteAnswers() {
    const std::string tmp = std::string(fake_helper::kFakeAnswersPath) + ".tmp";
    {
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      out << fake_helper::EncodeAnswers(answers_);
    }
    chmod(tmp.c_str(), 0644);
    rename(tmp.c_str(), fake_helper::kFakeAnswersPath);
  }
  fake_helper::Answers answers_;
};

inline std::string* QueryTest::why_ = nullptr;

}  // namespace query_testing
}  // namespace oracle
