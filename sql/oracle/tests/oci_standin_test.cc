// What the stand-in OCI library offers the layer's tests beyond answers:
// injected sleeps and aborts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "sql/oracle/database.h"
#include "sql/oracle/tests/standin_kit.h"

namespace oracle_test {
namespace {

TEST(OciStandin, InjectedSleepDelaysTheCall) {
  StandinScope standin(R"({"faults": [{"call": "OCIServerAttach", "sleep_ms": 300}]})");
  std::unique_ptr<sql::Database> database;
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(OpenExternal(&database).ok());
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
}

TEST(OciStandinDeathTest, InjectedAbortEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  StandinScope standin(R"({"faults": [{"call": "OCISessionBegin", "abort": true}]})");
  std::unique_ptr<sql::Database> database;
  EXPECT_DEATH((void)OpenExternal(&database), "");
}

}  // namespace
}  // namespace oracle_test
