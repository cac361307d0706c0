// Cost of one-row statements run by the real transport through the identity
// switch and the built ora_helper (against the stand-in OCI library), next
// to /bin/true started as the same user by the same runner, behind the same
// kind of wrapper the placed helper needs for the stand-in's fixture, in the
// same run.
// 20 of each by default; VLM_BENCH_RUNS sets the count (1000 for the full
// row). Needs root: the helper is placed at its fixed path in a private
// mount namespace.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "bench/gtest_row.h"
#include "sql/oracle/helper/tests/helper_path.h"
#include "filesystem/simple_posix_file.h"
#include "testing/temp_dir.h"
#include "testing/test_users.h"
#include "utils/child_io.h"
#include "utils/identity.h"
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
  return WrapHelperWithVariables({{"VLM_OCI_STANDIN_FIXTURE", fixture}});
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
  // /bin/true as the helper is started: the user's identity, an environment
  // of its own, a group of its own, its output on the Oracle SQL log, and
  // behind the same kind of wrapper that hands the placed helper the
  // stand-in's fixture (a shell and env, which production does not have).
  const std::string wrapper = dir.path() + "/true_wrapper";
  ASSERT_TRUE(testing_kit::WriteWholeFile(
      wrapper, "#!/bin/sh\nexec /usr/bin/env " +
                   platform::ShellQuote("VLM_OCI_STANDIN_FIXTURE=" + dir.path() + "/fixture.json") +
                   " /bin/true \"$@\"\n"));
  ASSERT_EQ(chmod(wrapper.c_str(), 0755), 0);
  utils::Identity identity;
  std::string reason;
  ASSERT_EQ(utils::ResolveIdentity(user, false, &identity, &reason), 0) << reason;
  const std::vector<std::string> env_texts =
      statement_exec_internal::HelperEnvironment(identity, "ORCL", "/u01/app/oracle/19c");
  const std::vector<char*> env = utils::EnvironmentPointers(env_texts);
  const int log = open(kOracleLogFile, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(log, 0);
  utils::ChildSpec spec;
  spec.path = wrapper;
  spec.argv = {wrapper};
  spec.env = &env;
  spec.own_group = true;
  spec.stdout_fd = log;
  spec.stderr_fd = log;
  spec.identity = &identity;
  const double baseline = vlm_bench::Seconds([&]() {
    for (int i = 0; i < n; ++i) {
      const utils::ChildRun run = utils::RunChild(spec, "", nullptr, 60000);
      if (run.start_error != 0 || !run.io.reaped || !WIFEXITED(run.io.wait_status) ||
          WEXITSTATUS(run.io.wait_status) != 0) {
        ++failures;
      }
    }
  });
  close(log);
  EXPECT_EQ(failures, 0);
  vlm_bench::CheckRow(std::to_string(n) + " one-row statements through the transport and " +
                          "ora_helper vs " + std::to_string(n) +
                          " /bin/true by the same runner and wrapper",
                      ours, baseline, "s", vlm_bench::AtMost(3.0));
}

}  // namespace
}  // namespace oracle
