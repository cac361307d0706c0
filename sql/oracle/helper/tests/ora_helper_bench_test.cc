// Cost of one-row statements run by the real transport through the identity
// switch and the built ora_helper (against the stand-in OCI library), next
// to an empty program linked with a fixed list of the helper's libraries
// (ora_helper_floor.cc) started as the same user by the same runner with the
// identity switch (vxa/oracle/tests/true_as_helper_bench.h), in the same
// run, taking turns, each first in every other round, each the best of
// three rounds; target at most 1.67 times the empty program: the worse of
// two quiet runs (1.52) plus 10 %. The gap is mostly the helper's own run
// (about three quarters: its larger binary's loading and binding, the user
// switch's look-ups, its log lines and segment mappings) and the host's
// segments (a quarter); the row fails what adds half a millisecond to a
// statement, such as another process start or name-service pass, or a
// large file read at start. Beside the row,
// /bin/true started the same way in the same rounds: the machine's floor of
// a start, without a target. Neither side has a wrapper: the helper and the
// empty program are placed beside the helper's fixed path and the stand-in
// finds its fixture at its fixed path (sql/oracle/oci_standin/fixture.h),
// all inside a private mount namespace.
// 20 of each per round by default; VLM_BENCH_RUNS sets the count (1000 for
// the full row). Needs root.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>

#include "bench/gtest_row.h"
#include "sql/oracle/helper/tests/helper_path.h"
#include "filesystem/simple_posix_file.h"
#include "testing/temp_dir.h"
#include "testing/test_users.h"
#include "sql/oracle/oci_standin/fixture.h"
#include "vxa/oracle/statement_execution.h"
#include "vxa/oracle/tests/helper_placement.h"
#include "vxa/oracle/tests/true_as_helper_bench.h"

namespace oracle {
namespace {

int Count() {
  const char* v = std::getenv("VLM_BENCH_RUNS");
  const int n = v != nullptr ? std::atoi(v) : 0;
  return n > 0 ? n : 20;
}

constexpr char kStatement[] = "SELECT 1 FROM DUAL";

constexpr int kRounds = 3;

// Where the empty program of the helper's libraries is placed.
constexpr char kPlacedFloor[] = "/usr/bin/velmor/ora_helper_floor";

// The helper at its fixed path, the empty program beside it and the
// stand-in's fixture at its own, inside a private mount namespace of this
// process; "" or why the benchmark must skip.
std::string PlaceHelper() {
  std::string why = PlaceHelperBinary(BuiltHelperPath());
  if (!why.empty()) return why;
  const std::string floor = BuiltHelperPath() + "_floor";
  const std::string copy = "cp '" + floor + "' " + kPlacedFloor + " && chmod 0755 " + kPlacedFloor;
  if (std::system(copy.c_str()) != 0) return "cannot place the empty program " + floor;
  const std::string fixture = oci_standin::kFixedFixturePath;
  if (!testing_kit::WriteWholeFile(
          fixture, std::string(R"({"statements": [{"sql": ")") + kStatement +
                       R"(", "columns": [{"name": "N", "type": 2, "size": 22}], "rows": [[1]]}]})") ||
      chmod(fixture.c_str(), 0644) != 0) {
    return "cannot place the stand-in's fixture";
  }
  return "";
}

TEST(OraHelperBench, OneRowStatementsAgainstAnEmptyProgramOfItsLibraries) {
  const std::string why = PlaceHelper();
  if (!why.empty()) GTEST_SKIP() << why;
  OracleAgent agent(std::make_shared<::filesystem::SimplePosixFileSystem>());
  const std::string user = testing_kit::kOracleUser;
  const int n = Count();
  int failures = 0;
  double ours = 1e30, floor = 1e30, true_floor = 1e30;
  auto statements = [&] {
    ours = std::min(ours, vlm_bench::Seconds([&]() {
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
    }));
  };
  auto empty_program = [&] {
    floor = std::min(floor, ProgramAsHelperSeconds(kPlacedFloor, user, n, &failures));
  };
  for (int round = 0; round < kRounds; ++round) {
    vlm_bench::InTurn(round, statements, empty_program);
    true_floor = std::min(true_floor, TrueAsHelperSeconds(user, n, &failures));
  }
  EXPECT_EQ(failures, 0);
  const std::string count = std::to_string(n);
  vlm_bench::CheckRow(count + " one-row statements through the transport and ora_helper vs " +
                          count + " starts of an empty program linked with its libraries as " +
                          "the user by the same runner",
                      ours, floor, "s", vlm_bench::AtMost(1.67),
                      "the machine's limit, " + count + " /bin/true by the same runner: " +
                          vlm_bench::Figure(true_floor) + " s (ratio " +
                          vlm_bench::Figure(ours / true_floor) + ")");
}

}  // namespace
}  // namespace oracle
