// The parts of the statement run that need no helper: the start-up check of
// the time-out flag and the deadline a run's time-out becomes.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>

#include "vxa/oracle/statement_execution.h"

namespace oracle {
namespace {

TEST(StatementTimeoutTest, NegativeFlagValuesAreRefusedWithTheFlagsName) {
  EXPECT_TRUE(ValidateQueryExecTimeout(0).ok());
  EXPECT_TRUE(ValidateQueryExecTimeout(60).ok());
  EXPECT_TRUE(ValidateQueryExecTimeout(INT32_MAX).ok());
  for (int64_t bad : {int64_t{-1}, int64_t{INT32_MIN}}) {
    const utils::Status status = ValidateQueryExecTimeout(bad);
    ASSERT_FALSE(status.ok()) << bad;
    EXPECT_EQ(status.Message(),
              "Flag oracle_query_exec_timeout must be 0 (no time limit) or a positive number of "
              "seconds, not " +
                  std::to_string(bad));
  }
}

// 0 keeps "no bound"; time-outs past 2^32 - 1 s are clamped there instead of
// wrapping to 0 (which would mean no bound) or past the clock's range.
TEST(StatementTimeoutTest, DeadlinesClampInsteadOfWrapping) {
  using statement_exec_internal::HelperDeadlineMillis;
  const uint64_t max_millis = 4294967295ULL * 1000;
  EXPECT_EQ(HelperDeadlineMillis(0), 0u);
  EXPECT_EQ(HelperDeadlineMillis(2), 2000u);
  EXPECT_EQ(HelperDeadlineMillis(4294967295UL), max_millis);
  EXPECT_EQ(HelperDeadlineMillis(4294967296UL), max_millis);
  EXPECT_EQ(HelperDeadlineMillis(ULONG_MAX), max_millis);
}

}  // namespace
}  // namespace oracle
