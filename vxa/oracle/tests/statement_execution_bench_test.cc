// Cost of one statement run through the identity switch and the fake helper
// (segments made, written and handed over, the helper exec'd as the user in a
// group of its own under root's deadline, the result read from a private
// copy), next to `su <user> -c /bin/true`, the bare start of a command as the
// user that the chain replaces, in the same run. 20 of each by default;
// VLM_BENCH_STATEMENTS sets the count (200 for the full row). Needs root.
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "bench/gtest_row.h"
#include "utils/exec_command.h"  // WaitForChild
#include "filesystem/simple_posix_file.h"
#include "vxa/oracle/statement_execution.h"
#include "vxa/oracle/tests/fake_helper_kit.h"

extern char** environ;

namespace oracle {
namespace {

int Count() {
  const char* v = std::getenv("VLM_BENCH_STATEMENTS");
  const int n = v != nullptr ? std::atoi(v) : 0;
  return n > 0 ? n : 20;
}

bool SuTrue(const std::string& user) {
  std::string su = "su", u = user, c = "-c", t = "/bin/true";
  char* argv[] = {&su[0], &u[0], &c[0], &t[0], nullptr};
  pid_t pid;
  if (posix_spawn(&pid, "/bin/su", nullptr, nullptr, argv, environ) != 0) return false;
  int status = 0;
  return utils::misc::WaitForChild(pid, &status) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

class StatementExecutionBench : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { why_ = new std::string(fake_helper::SetUpFakeHelper()); }
  static void TearDownTestSuite() { delete why_; }
  static std::string* why_;
};
std::string* StatementExecutionBench::why_ = nullptr;

TEST_F(StatementExecutionBench, StatementRunsAgainstPlainSu) {
  if (!why_->empty()) GTEST_SKIP() << *why_;
  OracleAgent agent(std::make_shared<::filesystem::SimplePosixFileSystem>());
  const std::string user = testing_kit::kOracleUser;
  const int n = Count();
  int failures = 0;
  const double ours = vlm_bench::Seconds([&]() {
    for (int i = 0; i < n; ++i) {
      std::unique_ptr<SharedMemoryAllocator<std::vector<std::string>>> out;
      if (!agent.ExecuteStatementAndProcessResults<std::vector<std::string>>(
               "DataGuardConfig", kSharedMemorySize128K, user, UserOperationMode::SYSDBA_MODE,
               "FAKE rows", "ORCL", "/u01/app/oracle", {},
               QueryResultCallbackType::GetDataGuardConfig, &out, 60)
               .ok()) {
        ++failures;
      }
    }
  });
  const double baseline = vlm_bench::Seconds([&]() {
    for (int i = 0; i < n; ++i) failures += SuTrue(user) ? 0 : 1;
  });
  EXPECT_EQ(failures, 0);
  EXPECT_TRUE(fake_helper::SharedMemoryNames().empty());
  vlm_bench::CheckRow(std::to_string(n) +
                          " Oracle statement runs through the identity switch and the helper vs " +
                          std::to_string(n) + " su -c /bin/true",
                      ours, baseline, "s", vlm_bench::AtMost(1.5));
}

}  // namespace
}  // namespace oracle
