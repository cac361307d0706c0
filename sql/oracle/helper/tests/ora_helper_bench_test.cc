// Cost of one-row statements run by the real transport through su, timeout
// and the built ora_helper (against the stand-in OCI library), next to
// /bin/true started as the same user by the same runner, in the same run.
// 20 of each by default; VLM_BENCH_RUNS sets the count (1000 for the full
// row). Needs root: the helper is placed at its fixed path in a private
// mount namespace.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "bench/gtest_row.h"
#include "sql/oracle/helper/tests/helper_path.h"
#include "filesystem/simple_posix_file.h"
#include "testing/temp_dir.h"
#include "testing/test_users.h"
#include "utils/exec_command.h"
#include "vxa/oracle/statement_execution.h"
#include "vxa/oracle/tests/helper_placement.h"

namespace oracle {
namespace {

int Count() {
  const char* v = std::getenv("VLM_BENCH_RUNS");
  const int n = v != nullptr ? std::atoi(v) : 0;
  return n > 0 ? n : 20;
}

constexpr char kStatement[] = "SELECT 1 FROM DUAL";

// The helper at its fixed path and the stand-in's fixture, inside a private
// mount namespace of this process; "" or why the benchmark must skip.
std::string PlaceHelper(const std::string& dir) {
  std::string why = PlaceHelperBinary(BuiltHelperPath());
  if (!why.empty()) return why;
  const std::string fixture = dir + "/fixture.json";
  testing_kit::WriteWholeFile(
      fixture, std::string(R"({"statements": [{"sql": ")") + kStatement +
                   R"(", "columns": [{"name": "N", "type": 2, "size": 22}], "rows": [[1]]}]})");
  if (chmod(dir.c_str(), 0755) != 0 || chmod(fixture.c_str(), 0644) != 0) {
    return "cannot share the fixture";
  }
  setenv("VLM_OCI_STANDIN_FIXTURE", fixture.c_str(), 1);
  return "";
}

TEST(OraHelperBench, OneRowStatementsAgainstTrueThroughTheSameRunner) {
  testing_kit::TempDir dir;
  const std::string why = PlaceHelper(dir.path());
  if (!why.empty()) GTEST_SKIP() << why;
  OracleAgent agent(std::make_shared<::filesystem::SimplePosixFileSystem>());
  const std::string user = testing_kit::kOracleUser;
  const int n = Count();
  int failures = 0;
  const double ours = vlm_bench::Seconds([&]() {
    for (int i = 0; i < n; ++i) {
      std::unique_ptr<SharedMemoryAllocator<int>> out;
      int value = 0;
      if (!agent.ExecuteStatementAndProcessResults<int>(
               "BenchOne", kSharedMemorySize128K, user, UserOperationMode::SYSDBA_MODE,
               kStatement, "ORCL", "/u01/app/oracle/19c", {},
               QueryResultCallbackType::GetSingleInteger, &out, 60)
               .ok() ||
          !out->GetValue(&value).ok() || value != 1) {
        ++failures;
      }
    }
  });
  const double baseline = vlm_bench::Seconds([&]() {
    for (int i = 0; i < n; ++i) {
      const pid_t pid = utils::misc::ExecWithRedirectAndTimeout("/bin/true", kOracleLogFile, user,
                                                                /*append=*/true, 60);
      int status = 0;
      if (pid <= 0 || utils::misc::WaitForChild(pid, &status) != pid || !WIFEXITED(status) ||
          WEXITSTATUS(status) != 0) {
        ++failures;
      }
    }
  });
  EXPECT_EQ(failures, 0);
  vlm_bench::CheckRow(std::to_string(n) + " one-row statements through the transport and " +
                          "ora_helper vs " + std::to_string(n) + " /bin/true by the same runner",
                      ours, baseline, "s", vlm_bench::AtMost(3.0));
}

}  // namespace
}  // namespace oracle
