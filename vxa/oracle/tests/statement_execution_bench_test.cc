// Cost of statement runs through the identity switch and the stand-in
// helper of the tests (fake_helper_kit.h: a program without the real
// helper's libraries; segments made, written and handed over, the helper
// exec'd as the user in a group of its own under root's deadline, the
// result read from a private copy), next to /bin/true started as the same
// user by the same runner with the identity switch (true_as_helper_bench.h),
// in the same run, taking turns (each first in every other round), each the
// best of three rounds. 20 of each
// per round by default; VLM_BENCH_STATEMENTS sets the count (200 for the
// full row). Needs root.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "bench/gtest_row.h"
#include "filesystem/simple_posix_file.h"
#include "vxa/oracle/statement_execution.h"
#include "vxa/oracle/tests/fake_helper_kit.h"
#include "vxa/oracle/tests/true_as_helper_bench.h"

namespace oracle {
namespace {

constexpr int kRounds = 3;

int Count() {
  const char* v = std::getenv("VLM_BENCH_STATEMENTS");
  const int n = v != nullptr ? std::atoi(v) : 0;
  return n > 0 ? n : 20;
}

class StatementExecutionBench : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { why_ = new std::string(fake_helper::SetUpFakeHelper()); }
  static void TearDownTestSuite() { delete why_; }
  static std::string* why_;
};
std::string* StatementExecutionBench::why_ = nullptr;

TEST_F(StatementExecutionBench, StatementRunsAgainstTrueByTheSameRunner) {
  if (!why_->empty()) GTEST_SKIP() << *why_;
  OracleAgent agent(std::make_shared<::filesystem::SimplePosixFileSystem>());
  const std::string user = testing_kit::kOracleUser;
  const int n = Count();
  int failures = 0;
  double ours = 1e30, baseline = 1e30;
  auto statements = [&] {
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
  };
  for (int round = 0; round < kRounds; ++round) {
    vlm_bench::InTurn(
        round, [&] { ours = std::min(ours, vlm_bench::Seconds(statements)); },
        [&] { baseline = std::min(baseline, TrueAsHelperSeconds(user, n, &failures)); });
  }
  EXPECT_EQ(failures, 0);
  EXPECT_TRUE(fake_helper::SharedMemoryNames().empty());
  vlm_bench::CheckRow(std::to_string(n) +
                          " Oracle statement runs through the identity switch and the stand-in "
                          "helper vs " +
                          std::to_string(n) + " /bin/true as the user by the same runner",
                      ours, baseline, "s", vlm_bench::AtMost(3.0));
}

}  // namespace
}  // namespace oracle
