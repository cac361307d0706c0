#include "vxa/oracle/database_summary.h"

#include <gtest/gtest.h>

#include <vector>

namespace oracle {
namespace {

TEST(DatabaseSummaryTest, DefaultsAndFieldOrder) {
  const DatabaseSummary empty;
  EXPECT_TRUE(empty.name.empty() && empty.sid.empty() && empty.instance_sid.empty() &&
              empty.oracle_home.empty() && empty.as_user.empty());
  EXPECT_EQ(UserOperationMode::SYSDBA_MODE, empty.user_mode.type());

  const DatabaseBasicSummary basic("ORCL", "ORCL1", "/u01/db");
  EXPECT_EQ("ORCL", basic.sid);
  EXPECT_EQ("ORCL1", basic.instance_sid);
  EXPECT_EQ("/u01/db", basic.oracle_home);

  const DatabaseSummary full("DB", "ORCL", "ORCL1", "/u01/db", "oracle",
                             UserOperationMode::DEFAULT_MODE, true, false);
  std::vector<DatabaseSummary> list{full};
  EXPECT_EQ("DB", list[0].name);
  EXPECT_EQ("ORCL1", list[0].instance_sid);
  EXPECT_EQ("oracle", list[0].as_user);
  EXPECT_EQ(UserOperationMode::DEFAULT_MODE, list[0].user_mode.type());
  EXPECT_TRUE(list[0].is_rac);
  EXPECT_FALSE(list[0].is_rac_one_node);
}

}  // namespace
}  // namespace oracle
