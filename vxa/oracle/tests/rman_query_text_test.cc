/*
 * Pins the text of the RMAN query builders, which return SQL fragments that callers complete.
 * Spacing and length are checked because a lost blank would join two words of the statement.
 */
#include "vxa/oracle/rman_query_text.h"

#include <gtest/gtest.h>

namespace oracle {
namespace {

TEST(RmanQueryTextTest, OpeningsAndTails) {
  EXPECT_EQ("SELECT", SelectStmt(false));
  EXPECT_EQ("SELECT /*+ ordered */", SelectStmt(true));

  const std::string recid = " RECID FROM V$RMAN_STATUS WHERE COMMAND_ID = ";
  const std::string op = " STATUS, OUTPUT_BYTES FROM V$RMAN_STATUS WHERE COMMAND_ID = ";
  EXPECT_EQ(45u, recid.size());
  EXPECT_EQ(60u, op.size());
  for (bool ordered : {false, true}) {
    EXPECT_EQ(SelectStmt(ordered) + recid, RmanStatusRecidQuery(ordered));
    EXPECT_EQ(SelectStmt(ordered) + op, RmanOperationStatusQuery(ordered));
    const std::string status = RmanStatusQuery(ordered);
    const std::string tail = status.substr(SelectStmt(ordered).size());
    EXPECT_EQ(312u, tail.size());
    // The statement stops at a bare '=', while the recid and operation queries end in "= " with a
    // blank.
    EXPECT_EQ('=', status.back());
    EXPECT_NE(std::string::npos,
              tail.find("TO_CHAR(START_TIME, 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"') AS START_TIME"));
    EXPECT_EQ(0u, tail.find(" SID, ROW_TYPE, COMMAND_ID,"));
  }
}

TEST(RmanQueryTextTest, ArchivedLogFilterByRole) {
  EXPECT_EQ(" AND CREATOR!='RMAN' AND DEST_ID IN (SELECT DEST_ID FROM V$ARCHIVE_DEST WHERE "
            "TARGET='PRIMARY' AND VALID_NOW='YES')",
            ArchivedLogDestFilter(false));
  // The parentheses matter: AND binds tighter than OR, so without them a matching DEST_ID would
  // bypass CREATOR!='RMAN' and every condition before it.
  EXPECT_EQ(" AND CREATOR!='RMAN' AND (FAL='YES' OR DEST_ID IN (SELECT DEST_ID FROM "
            "V$ARCHIVE_DEST WHERE TARGET='LOCAL' AND VALID_NOW='YES'))",
            ArchivedLogDestFilter(true));
}

}  // namespace
}  // namespace oracle
