// Statement runs through real su and timeout with the fake helper at
// ora_helper's path: the outcome table, the helper's view of its command
// line and environment, the kill of su itself, the statement that does not
// fit, the refused root user, and concurrent runs.
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <fstream>
#include <thread>

#include "filesystem/simple_posix_file.h"
#include "vxa/oracle/statement_execution.h"
#include "vxa/oracle/tests/fake_helper_kit.h"

DECLARE_int32(oracle_query_exec_timeout);

namespace oracle {
namespace {

using Rows = std::vector<std::string>;
using RowsAllocator = std::unique_ptr<SharedMemoryAllocator<Rows>>;
constexpr auto kRowsType = QueryResultCallbackType::GetDataGuardConfig;

class StatementExecutionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { why_ = new std::string(fake_helper::SetUpFakeHelper()); }
  static void TearDownTestSuite() { delete why_; }

  void SetUp() override {
    if (!why_->empty()) GTEST_SKIP() << *why_;
    FLAGS_oracle_query_exec_timeout = 2;
  }
  void TearDown() override { FLAGS_oracle_query_exec_timeout = 60; }

  utils::Status Run(const std::string& statement, RowsAllocator* out,
                    const std::vector<std::pair<std::string, std::string>>& env = {},
                    const std::string& user = testing_kit::kOracleUser) {
    return agent_.ExecuteStatementAndProcessResults<Rows>(
        "DataGuardConfig", kSharedMemorySize128K, user, UserOperationMode::SYSDBA_MODE,
        statement, "ORCL_1", "/u01/app/oracle", env, kRowsType, out,
        static_cast<unsigned long>(FLAGS_oracle_query_exec_timeout));
  }

  static std::string* why_;
  OracleAgent agent_{std::make_shared<::filesystem::SimplePosixFileSystem>()};
};

std::string* StatementExecutionTest::why_ = nullptr;

off_t LogSize() {
  struct stat st;
  return stat(kOracleLogFile, &st) == 0 ? st.st_size : -1;
}

TEST_F(StatementExecutionTest, FailedRunsGiveTheirMessageAndLeaveNoSegment) {
  struct Case {
    const char* statement;
    std::string message;
  } cases[] = {
      {"FAKE error ORA-00942: table or view does not exist",
       "ORA-00942: table or view does not exist"},
      {"FAKE exit 255", "Failed to execute statement FAKE exit 255. Exit status 255"},
      {"FAKE sleep 30",
       "Timed out after 2 seconds when executing statement FAKE sleep 30. Exit status 124"},
      {"FAKE kill",
       "Timed out after 2 seconds when executing statement FAKE kill. Exit status 137"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statement);
    RowsAllocator out;
    const auto start = std::chrono::steady_clock::now();
    const utils::Status status = Run(c.statement, &out);
    EXPECT_FALSE(status.ok());
    EXPECT_EQ(status.Message(), c.message);
    EXPECT_EQ(out, nullptr);
    EXPECT_TRUE(fake_helper::SharedMemoryNames().empty());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  }
}

TEST_F(StatementExecutionTest, HelperGetsEveryValueAsOneExactArgumentAndThePairs) {
  const std::string user = testing_kit::kOracleUser;
  RowsAllocator out;
  const std::vector<std::pair<std::string, std::string>> env = {
      {"ORA_SDTZ", "Europe/Berlin"}, {"ODD", "it's $HOME; `id` \"x\" *"}};
  const std::string home = "/u01/it's $(id) home";
  const utils::Status status = agent_.ExecuteStatementAndProcessResults<Rows>(
      "DataGuardConfig", kSharedMemorySize128K, user, UserOperationMode::DEFAULT_MODE,
      "FAKE rows", "A_B $x'", home, env, kRowsType, &out, 2);
  ASSERT_TRUE(status.ok()) << status.Message();
  ASSERT_NE(out, nullptr);
  Rows rows;
  ASSERT_TRUE(out->GetValue(&rows).ok());
  struct passwd* pw = getpwnam(user.c_str());
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(rows, (Rows{"uid=" + std::to_string(pw->pw_uid), user, "DEFAULT_MODE", "A_B $x'",
                        home, "GetDataGuardConfig", "ORA_SDTZ=Europe/Berlin",
                        "ODD=it's $HOME; `id` \"x\" *"}));
  EXPECT_EQ(fake_helper::SharedMemoryNames().size(), 3u);

  // A second success replaces the first allocator and removes its segments.
  const std::string first = out->name();
  ASSERT_TRUE(Run("FAKE rows", &out).ok());
  EXPECT_NE(out->name(), first);
  const std::set<std::string> names = fake_helper::SharedMemoryNames();
  EXPECT_EQ(names.size(), 3u);
  EXPECT_EQ(names.count(first), 0u);
  // A failure leaves the pointer alone.
  SharedMemoryAllocator<Rows>* held = out.get();
  EXPECT_FALSE(Run("FAKE exit 3", &out).ok());
  EXPECT_EQ(out.get(), held);
  out.reset();
  EXPECT_TRUE(fake_helper::SharedMemoryNames().empty());
}

// The pid the runner returns is su's own: killing it is a signal, not an
// exit code.
TEST_F(StatementExecutionTest, KillingSuItselfReadsAsTheSignal) {
  std::atomic<bool> done{false};
  std::thread killer([&done]() {
    const std::string self = std::to_string(getpid());
    while (!done) {
      std::ifstream list("/proc/" + self + "/task/" + self + "/children");
      pid_t child;
      while (list >> child) {
        std::ifstream comm("/proc/" + std::to_string(child) + "/comm");
        std::string name;
        if (comm >> name && name == "su") {
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
          kill(child, SIGKILL);
          return;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  RowsAllocator out;
  const utils::Status status = Run("FAKE sleep 5", &out);
  done = true;
  killer.join();
  EXPECT_EQ(status.Message(), "Child process killed by signal 9");
  EXPECT_EQ(out, nullptr);
  EXPECT_TRUE(fake_helper::SharedMemoryNames().empty());
}

// /bin/su that cannot be executed (here /dev/null bound over it): the
// runner's child exits 1 and the run fails with that status.
TEST_F(StatementExecutionTest, UnexecutableSuFailsWithTheChildsExitStatus) {
  ASSERT_EQ(0, mount("/dev/null", "/bin/su", nullptr, MS_BIND, nullptr)) << strerror(errno);
  RowsAllocator out;
  const utils::Status status = Run("FAKE rows", &out);
  umount2("/bin/su", MNT_DETACH);
  EXPECT_EQ(status.Message(), "Failed to execute statement FAKE rows. Exit status 1");
  EXPECT_EQ(out, nullptr);
  EXPECT_TRUE(fake_helper::SharedMemoryNames().empty());
}

TEST_F(StatementExecutionTest, OversizedStatementFailsBeforeAnyHelperStarts) {
  const off_t before = LogSize();
  RowsAllocator out;
  const utils::Status status = Run("FAKE rows " + std::string(1048576 + 16, 'x'), &out);
  EXPECT_EQ(status.Message().rfind("Failed to allocate shared memory with message = ", 0), 0u)
      << status.Message();
  EXPECT_EQ(LogSize(), before);
  EXPECT_TRUE(fake_helper::SharedMemoryNames().empty());
}

TEST_F(StatementExecutionTest, RootAndInvalidUsersAreRefusedBeforeAnySegment) {
  for (const char* user : {"root", "-root", "no-such-vlm-user"}) {
    SCOPED_TRACE(user);
    const off_t before = LogSize();
    RowsAllocator out;
    EXPECT_FALSE(Run("FAKE rows", &out, {}, user).ok());
    EXPECT_EQ(LogSize(), before);
    EXPECT_TRUE(fake_helper::SharedMemoryNames().empty());
  }
}

TEST_F(StatementExecutionTest, ConcurrentRunsLeaveTheSegmentDirectoryAsFound) {
  const std::set<std::string> before = fake_helper::SharedMemoryNames();
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([this, i, &ok]() {
      RowsAllocator out;
      const std::string statement = i % 2 == 0 ? "FAKE rows" : "FAKE error failed " +
                                                                   std::to_string(i);
      const utils::Status status = Run(statement, &out);
      if (i % 2 == 0 ? status.ok() : status.Message() == "failed " + std::to_string(i)) ++ok;
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(ok.load(), 16);
  EXPECT_EQ(fake_helper::SharedMemoryNames(), before);
}

}  // namespace
}  // namespace oracle
