/*
 * Checks the SQL text that the query builders produce for SAP HANA, then runs the file catalog
 * query against a small SQLite table. The text tests compare whole strings, so even a moved blank
 * in a builder fails them. The SQLite tests share a fixture that fills the table before each test,
 * and they show that the range and LIKE conditions pick the intended rows. The last test looks up
 * entries in fixed containers.
 */
#include "vxa/saphana/sap_hana_queries.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "sql/saphana/tests/sqlite_odbc.h"

namespace saphana {
namespace {

// Begins with SELECT because this query takes no row limit. The column order fixes the zero-based
// indexes read in the SQLite tests.
const char kFileCatalogColumns[] =
    "SELECT BACKUP_ID, EXTERNAL_BACKUP_ID, SOURCE_ID, SOURCE_TYPE_NAME, HOST, BACKUP_SIZE, "
    "DESTINATION_PATH, DESTINATION_TYPE_NAME, REDO_LOG_POSITION, FIRST_REDO_LOG_POSITION, "
    "LAST_REDO_LOG_POSITION, SERVICE_TYPE_NAME FROM SYS_DATABASES.M_BACKUP_CATALOG_FILES ";
// Leaves out SELECT, since a row limit such as TOP 10 may stand between that word and the columns.
const char kCatalogColumns[] =
    " BACKUP_ID, ENTRY_TYPE_NAME, DATABASE_NAME, STATE_NAME, COMMENT, MESSAGE, "
    "TO_NVARCHAR(TO_SECONDDATE(UTC_START_TIME)), TO_NVARCHAR(TO_SECONDDATE(UTC_END_TIME)) FROM "
    "SYS_DATABASES.M_BACKUP_CATALOG ";

// The name SYSTEMDB selects the SYSTEM layer; the other names go to the DATABASE layer. The match
// depends on case, so systemdb is written out as a database name. Single quotes are doubled: H'X
// becomes 'H''X'. When unsetting, the caller names the layer, and for SYSTEM the host name passed
// along is dropped.
TEST(SapHanaQueriesTest, ConfigurationStatements) {
  const struct {
    std::string got;
    std::string want;
  } cases[] = {
      {ConfigureHanaQuery("global.ini", "SYSTEMDB", "backup", "log_backup_using_backint", "true"),
       "ALTER SYSTEM ALTER CONFIGURATION('global.ini','SYSTEM') SET "
       "('backup','log_backup_using_backint')='true' WITH RECONFIGURE"},
      {ConfigureHanaQuery("global.ini", "HXE", "backup", "catalog_backup_parameter_file",
                          "/p/paramfile_HXE.ini"),
       "ALTER SYSTEM ALTER CONFIGURATION('global.ini','DATABASE', 'HXE') SET "
       "('backup','catalog_backup_parameter_file')='/p/paramfile_HXE.ini' WITH RECONFIGURE"},
      {ConfigureHanaQuery("global.ini", "systemdb", "backup", "k", "v"),
       "ALTER SYSTEM ALTER CONFIGURATION('global.ini','DATABASE', 'systemdb') SET "
       "('backup','k')='v' WITH RECONFIGURE"},
      {ConfigureHanaQuery("global.ini", "HXE", "backup", "log_backup_parameter_file", ""),
       "ALTER SYSTEM ALTER CONFIGURATION('global.ini','DATABASE', 'HXE') SET "
       "('backup','log_backup_parameter_file')='' WITH RECONFIGURE"},
      {ConfigureHanaQuery("global.ini", "H'X", "backup", "k", "it's"),
       "ALTER SYSTEM ALTER CONFIGURATION('global.ini','DATABASE', 'H''X') SET "
       "('backup','k')='it''s' WITH RECONFIGURE"},
      {UnconfigureHanaQuery("global.ini", "HOST", "hana01", "backup", "log_backup_using_backint"),
       "ALTER SYSTEM ALTER CONFIGURATION('global.ini','HOST', 'hana01') UNSET "
       "('backup','log_backup_using_backint') WITH RECONFIGURE"},
      {UnconfigureHanaQuery("global.ini", "SYSTEM", "hana01", "backup", "k"),
       "ALTER SYSTEM ALTER CONFIGURATION('global.ini','SYSTEM') UNSET ('backup','k') WITH "
       "RECONFIGURE"},
      {UnconfigureHanaQuery("global.ini", "HOST", "h'1", "backup", "k"),
       "ALTER SYSTEM ALTER CONFIGURATION('global.ini','HOST', 'h''1') UNSET ('backup','k') WITH "
       "RECONFIGURE"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.want, c.got);
}

TEST(SapHanaQueriesTest, CatalogStatements) {
  // -1 means that no id was asked for. 0 is an id like another, so a builder testing for a
  // positive number would lose the filter.
  EXPECT_EQ("", BuildBackupIdFilter(-1));
  EXPECT_EQ(" AND BACKUP_ID = '0'", BuildBackupIdFilter(0));
  const std::string base = std::string("SELECT") + kCatalogColumns + "WHERE DATABASE_NAME = 'HXE'";
  // After the entry types come a single id, an exclusive lower bound for the id, a start time and
  // a row limit. A bound of 7 gives > '7', so id 7 is not returned. Zero still counts, giving >
  // '0' and TOP 0. base.substr(6) cuts the six letters of SELECT to make room for the limit.
  const struct {
    std::string got;
    std::string want;
  } cases[] = {
      {BuildGetBackupCatalogEntriesQuery("SYS_DATABASES", "HXE", {}, -1, -1, "", -1),
       base + " ORDER BY BACKUP_ID ASC"},
      {BuildGetBackupCatalogEntriesQuery("SYS_DATABASES", "HXE", {}, -1, 0, "", 0),
       "SELECT TOP 0" + base.substr(6) + " AND BACKUP_ID > '0' ORDER BY BACKUP_ID ASC"},
      {BuildGetBackupCatalogEntriesQuery("SYS_DATABASES", "HXE",
                                         {"log backup", "complete data backup"}, -1, 7,
                                         "2024-01-01 00:00:00", 10),
       "SELECT TOP 10 BACKUP_ID, ENTRY_TYPE_NAME, DATABASE_NAME, STATE_NAME, COMMENT, MESSAGE, "
       "TO_NVARCHAR(TO_SECONDDATE(UTC_START_TIME)), TO_NVARCHAR(TO_SECONDDATE(UTC_END_TIME)) "
       "FROM SYS_DATABASES.M_BACKUP_CATALOG WHERE DATABASE_NAME = 'HXE' AND (ENTRY_TYPE_NAME = "
       "'log backup' OR ENTRY_TYPE_NAME = 'complete data backup') AND BACKUP_ID > '7' AND "
       "TO_SECONDDATE(UTC_START_TIME) > '2024-01-01 00:00:00' ORDER BY BACKUP_ID ASC"},
      {BuildGetBackupCatalogEntriesQuery("SYS_DATABASES", "HXE", {"log backup"}, 12, -1, "", -1),
       base + " AND (ENTRY_TYPE_NAME = 'log backup') AND BACKUP_ID = '12' ORDER BY BACKUP_ID ASC"},
      {BuildGetBackupCatalogEntriesQuery("SYS_DATABASES", "O'Neil", {"a'b"}, -1, -1, "x'", -1),
       std::string("SELECT") + kCatalogColumns +
           "WHERE DATABASE_NAME = 'O''Neil' AND (ENTRY_TYPE_NAME = 'a''b') AND "
           "TO_SECONDDATE(UTC_START_TIME) > 'x''' ORDER BY BACKUP_ID ASC"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.want, c.got);
}

// The words are joined with OR inside parentheses, so that the AND conditions after them apply to
// the whole group. An ESCAPE clause is added for a word that has something to escape: A_B% gets
// one, LOG does not.
TEST(SapHanaQueriesTest, FileCatalogStatements) {
  const std::string base = std::string(kFileCatalogColumns) + "WHERE DATABASE_NAME = 'HXE'";
  // The upper bound is written as the last id plus one, which would overflow here, so the
  // condition has to be left out.
  const int64_t max = std::numeric_limits<int64_t>::max();
  // After the words come a single id and the first and last id of an inclusive range. The range is
  // written as strict comparisons one step outside it: 5 and 9 become > '4' and < '10'. A first id
  // of 0 adds no lower bound, yet a last id of 0 does add < '1'.
  const struct {
    std::string got;
    std::string want;
  } cases[] = {
      {BuildGetBackupFileCatalogEntriesQuery("SYS_DATABASES", "HXE", {"LOG"}, -1, 5, 9),
       "SELECT BACKUP_ID, EXTERNAL_BACKUP_ID, SOURCE_ID, SOURCE_TYPE_NAME, HOST, BACKUP_SIZE, "
       "DESTINATION_PATH, DESTINATION_TYPE_NAME, REDO_LOG_POSITION, FIRST_REDO_LOG_POSITION, "
       "LAST_REDO_LOG_POSITION, SERVICE_TYPE_NAME FROM SYS_DATABASES.M_BACKUP_CATALOG_FILES "
       "WHERE DATABASE_NAME = 'HXE' AND (UPPER(DESTINATION_PATH) LIKE '%LOG%') AND BACKUP_ID > "
       "'4' AND BACKUP_ID < '10' ORDER BY BACKUP_ID ASC"},
      {BuildGetBackupFileCatalogEntriesQuery("SYS_DATABASES", "HXE", {"DATABACKUP", "LOG"}, -1, -1,
                                             -1),
       base + " AND (UPPER(DESTINATION_PATH) LIKE '%DATABACKUP%'OR UPPER(DESTINATION_PATH) LIKE "
              "'%LOG%') ORDER BY BACKUP_ID ASC"},
      {BuildGetBackupFileCatalogEntriesQuery("SYS_DATABASES", "HXE", {}, -1, 0, max),
       base + " ORDER BY BACKUP_ID ASC"},
      {BuildGetBackupFileCatalogEntriesQuery("SYS_DATABASES", "HXE", {}, 3, 1, 0),
       base + " AND BACKUP_ID = '3' AND BACKUP_ID > '0' AND BACKUP_ID < '1' ORDER BY BACKUP_ID "
              "ASC"},
      // Wildcards and the escape character in a word match only themselves.
      {BuildGetBackupFileCatalogEntriesQuery("SYS_DATABASES", "HXE", {"A_B%", "C\\'D"}, -1, -1, -1),
       base + " AND (UPPER(DESTINATION_PATH) LIKE '%A\\_B\\%%' ESCAPE '\\'OR "
              "UPPER(DESTINATION_PATH) LIKE '%C\\\\''D%' ESCAPE '\\') ORDER BY BACKUP_ID ASC"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.want, c.got);
}

// Runs built statements on a real SQL engine, so that the rows they select are tested and not just
// their wording.
class FileCatalogOnSqliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    utils::Status status = sqlite_.Open(&db_);
    ASSERT_TRUE(status.ok()) << status.ToString();
    Run("CREATE TABLE SYS_DATABASES.M_BACKUP_CATALOG_FILES (BACKUP_ID BIGINT, "
        "EXTERNAL_BACKUP_ID VARCHAR(64), SOURCE_ID BIGINT, SOURCE_TYPE_NAME VARCHAR(32), "
        "HOST VARCHAR(64), BACKUP_SIZE BIGINT, DESTINATION_PATH VARCHAR(256), "
        "DESTINATION_TYPE_NAME VARCHAR(32), REDO_LOG_POSITION BIGINT, "
        "FIRST_REDO_LOG_POSITION BIGINT, LAST_REDO_LOG_POSITION BIGINT, "
        "SERVICE_TYPE_NAME VARCHAR(32), DATABASE_NAME VARCHAR(64))");
    // Ids up to 12 pass from one digit to two, where comparing as text would go wrong: '5' sorts
    // after '10'. The builder quotes its numbers, and the BIGINT column makes SQLite compare them
    // as integers.
    for (int id = 1; id <= 12; ++id) {
      const std::string n = std::to_string(id);
      Run("INSERT INTO SYS_DATABASES.M_BACKUP_CATALOG_FILES VALUES (" + n + ", 'ebid" + n +
          "', 1, 'volume', 'hana01', " + n + "00, '/usr/sap/HXE/log_backup_" + n +
          "', 'backint', NULL, 10, 20, 'indexserver', 'HXE')");
      // Same id and database, but the path has no "log" in it, so the LIKE condition alone must
      // drop this row.
      Run("INSERT INTO SYS_DATABASES.M_BACKUP_CATALOG_FILES VALUES (" + n +
          ", 'x', 1, 'v', "
          "'h', 1, '/usr/sap/HXE/databackup_" +
          n + "', 'backint', 1, 1, 1, NULL, 'HXE')");
      // This path does contain "log", so it is the DATABASE_NAME condition that must keep the row
      // out.
      Run("INSERT INTO SYS_DATABASES.M_BACKUP_CATALOG_FILES VALUES (" + n +
          ", 'y', 1, 'v', "
          "'h', 1, '/other/log_" +
          n + "', 'backint', 1, 1, 1, NULL, 'OTHER')");
    }
  }
  // ASSERT_TRUE leaves just this function, so the caller carries on after a failed statement. When
  // the caller is SetUp, GoogleTest then skips the test body.
  void Run(const std::string& sql) {
    const utils::Status status = db_->ExecuteStatement(sql, nullptr);
    ASSERT_TRUE(status.ok()) << sql << ": " << status.ToString();
  }

  // Declared before db_ and so destroyed after it: the connection goes away while the object that
  // opened it still exists.
  saphana_testing::SqliteOdbc sqlite_;
  std::unique_ptr<sql::Database> db_;
};

TEST_F(FileCatalogOnSqliteTest, LogFilesOfFiveToNine) {
  const std::string query =
      BuildGetBackupFileCatalogEntriesQuery("SYS_DATABASES", "HXE", {"LOG"}, -1, 5, 9);
  std::unique_ptr<sql::Rows> rows;
  const utils::Status status = db_->ExecuteStatement(query, &rows);
  ASSERT_TRUE(status.ok()) << status.ToString();
  std::vector<int64_t> ids;
  for (;;) {
    bool done = true;
    ASSERT_TRUE(rows->Next(&done).ok());
    if (done) break;
    std::unique_ptr<sql::ColumnValue> v;
    ASSERT_TRUE(rows->ColumnValueAt(0, &v).ok());
    ids.push_back(v->AsInt64());
    ASSERT_TRUE(rows->ColumnValueAt(6, &v).ok());
    EXPECT_EQ("/usr/sap/HXE/log_backup_" + std::to_string(ids.back()), v->AsString());
    // v still holds the path from the call before, so the next check passes only if a NULL column
    // clears the pointer.
    ASSERT_TRUE(rows->ColumnValueAt(8, &v).ok());
    EXPECT_FALSE(v);  // REDO_LOG_POSITION is NULL
    ASSERT_TRUE(rows->ColumnValueAt(11, &v).ok());
    EXPECT_EQ("indexserver", v->AsString());
  }
  EXPECT_EQ((std::vector<int64_t>{5, 6, 7, 8, 9}), ids);
}

// The added row has id 20, inside the range 5 to 20, and the right database, so only the LIKE
// condition can exclude it.
TEST_F(FileCatalogOnSqliteTest, WildcardInAWordMatchesOnlyItself) {
  // "_" would match any character in "LOG_BACKUP" if it were not escaped.
  Run("INSERT INTO SYS_DATABASES.M_BACKUP_CATALOG_FILES VALUES (20, 'z', 1, 'v', 'h', 1, "
      "'/usr/sap/HXE/LOGXBACKUP', 'backint', 1, 1, 1, NULL, 'HXE')");
  std::unique_ptr<sql::Rows> rows;
  const utils::Status status = db_->ExecuteStatement(
      BuildGetBackupFileCatalogEntriesQuery("SYS_DATABASES", "HXE", {"LOG_BACKUP"}, -1, 5, 20),
      &rows);
  ASSERT_TRUE(status.ok()) << status.ToString();
  int count = 0;
  for (;;) {
    bool done = true;
    ASSERT_TRUE(rows->Next(&done).ok());
    if (done) break;
    std::unique_ptr<sql::ColumnValue> v;
    ASSERT_TRUE(rows->ColumnValueAt(0, &v).ok());
    EXPECT_NE(20, v->AsInt64());
    ++count;
  }
  EXPECT_EQ(8, count);  // ids 5 to 12 of the log backups
}

TEST(SapHanaQueriesTest, AgentContainers) {
  // at() throws for a missing key, so a lost entry fails the test instead of reading as a default
  // value.
  EXPECT_EQ(3, ConfigLayerPrecedence().at("DATABASE"));
  EXPECT_EQ(0, ConfigLayerPrecedence().at("DEFAULT"));
  EXPECT_EQ("", BackupTypeKeywords().at(vxa::SapHanaBackupType::FULL));
  EXPECT_EQ("DIFFERENTIAL", BackupTypeKeywords().at(vxa::SapHanaBackupType::DIFFERENTIAL));
  EXPECT_EQ(1u, InvalidHostNames().count("not mapped"));
  EXPECT_EQ(1u, InvalidHostNames().count(""));
}

}  // namespace
}  // namespace saphana
