// sql::ColumnValue: one kind per value, accessors defined for their own kind.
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

}  // namespace
