// sql::ColumnValue: one kind per value, accessors defined for their own kind;
// sql::StatementBudget's counts.
#include "sql/database_interface.h"

#include <gtest/gtest.h>

namespace {

TEST(ColumnValue, HoldsOneKind) {
  EXPECT_EQ(sql::ColumnValue(int64_t{-5}).AsInt64(), -5);
  EXPECT_EQ(sql::ColumnValue(int64_t{-5}).kind(), sql::ColumnValue::kInt64);
  EXPECT_EQ(sql::ColumnValue(std::string("ORCL")).AsString(), "ORCL");
  EXPECT_EQ(sql::ColumnValue(std::string("ORCL")).kind(), 6);
  EXPECT_EQ(sql::ColumnValue(2.5).kind(), 2);
  EXPECT_EQ(sql::ColumnValue(2.5f).kind(), 3);
  EXPECT_EQ(sql::ColumnValue(int32_t{7}).kind(), 4);
  EXPECT_EQ(sql::ColumnValue(true).kind(), 1);
  EXPECT_DOUBLE_EQ(sql::ColumnValue(2.5).AsDouble(), 2.5);
  EXPECT_EQ(sql::ColumnValue(int32_t{7}).AsInt32(), 7);
}

TEST(ColumnValueDeathTest, AccessorOfAnotherKindEndsTheProcess) {
  sql::ColumnValue text(std::string("1"));
  sql::ColumnValue number(int64_t{1});
  EXPECT_DEATH(text.AsInt64(), "Check failed: IsInt64\\(\\) ");
  EXPECT_DEATH(number.AsString(), "Check failed: IsString\\(\\) ");
  EXPECT_DEATH(sql::ColumnValue(int32_t{1}).AsInt64(), "Check failed: IsInt64\\(\\) ");
}

// A budget takes lines until either its line count or its bytes are used
// up, counts the rest once, and its deadline counts whole seconds up.
TEST(StatementBudget, LinesBytesAndDeadline) {
  sql::StatementBudget budget(std::chrono::milliseconds(2500), 3, 10);
  EXPECT_TRUE(budget.TakeLine(4));
  EXPECT_TRUE(budget.TakeLine(6));
  EXPECT_FALSE(budget.TakeLine(1));  // the bytes are used up
  EXPECT_TRUE(budget.TakeLine(0));
  EXPECT_FALSE(budget.TakeLine(0));  // and then the lines
  EXPECT_EQ(2u, budget.TakeDropped());
  EXPECT_EQ(0u, budget.TakeDropped());
  EXPECT_EQ(3, budget.SecondsLeft());
  EXPECT_FALSE(budget.passed());
  const sql::StatementBudget gone(std::chrono::milliseconds(0), 1, 1);
  EXPECT_TRUE(gone.passed());
  EXPECT_EQ(0, gone.SecondsLeft());
}

}  // namespace
