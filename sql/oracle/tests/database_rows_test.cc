// OracleDatabase::ExecuteStatement and its row cursor, through OciImpl and
// the stand-in OCI library.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sql/oracle/database.h"
#include "sql/oracle/tests/standin_kit.h"

namespace oracle_test {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;

const char kQuery[] = "SELECT NAME, DBID, RATIO, NEG, CREATED, ID_RAW FROM V$DATABASE";

const std::string kFixture = std::string(R"({
  "logins": [{"user": "root", "modes": [0, 2]}],
  "statements": [
    {"sql": "  SELECT   NAME, DBID, RATIO, NEG,\n\t  CREATED, ID_RAW FROM V$DATABASE ",
     "columns": [
       {"name": "NAME", "type": 1, "size": 9, "nullable": true},
       {"name": "DBID", "type": 2, "size": 22, "precision": 0, "scale": 0},
       {"name": "RATIO", "type": 2, "size": 22, "precision": 10, "scale": 2, "nullable": true},
       {"name": "NEG", "type": 2, "size": 22, "precision": 38, "scale": -127},
       {"name": "CREATED", "type": 12, "size": 7},
       {"name": "ID_RAW", "type": 23, "size": 16}],
     "rows": [["ORCL", 1234567890123, 12.75, -3, "2026-12-19 10:00:00", "0A0B"],
              [null, null, null, null, null, null],
              ["TEST", 5, 0.5, 7, ")") +
                             std::string(200, '9') + R"(", "FF"]]},
    {"sql": "SELECT I, F, BF, BD FROM NUMS",
     "columns": [{"name": "I", "type": 3}, {"name": "F", "type": 4},
                 {"name": "BF", "type": 21}, {"name": "BD", "type": 22}],
     "rows": [[-7, 1.5, 2.5, 3.25]]},
    {"sql": "SELECT DOC, NAME FROM DOCS",
     "columns": [{"name": "NAME", "type": 1, "size": 4}, {"name": "DOC", "type": 113}],
     "rows": [["a", "00"]]},
    {"sql": "SELECT NAME FROM EMPTY_TABLE", "columns": [{"name": "NAME", "type": 1, "size": 4}]},
    {"sql": "SELECT FROM NOTHING", "columns": []},
    {"sql": "ALTER SYSTEM ARCHIVE LOG CURRENT"},
    {"sql": "BEGIN DBMS_OUTPUT.PUT_LINE('x'); END;"}
  ]
})";

class RowsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(OpenExternal(&database_).ok()); }

  std::unique_ptr<sql::ColumnValue> Value(sql::Rows* rows, unsigned int index) {
    std::unique_ptr<sql::ColumnValue> value;
    utils::Status status = rows->ColumnValueAt(index, &value);
    EXPECT_TRUE(status.ok()) << status.ToString();
    return value;
  }

  StandinScope standin_{kFixture};
  std::unique_ptr<sql::Database> database_;
};

// A cursor never used: it only shows whether a holder was replaced.
class SentinelRows : public sql::Rows {
 public:
  utils::Status GetColumnProperties(std::vector<sql::ColumnProperties>*) override {
    return utils::Status::OK();
  }
  utils::Status Next(bool*) override { return utils::Status::OK(); }
  utils::Status ColumnValueAt(unsigned int, std::unique_ptr<sql::ColumnValue>*) override {
    return utils::Status::OK();
  }
};

TEST_F(RowsTest, QueryColumnsGetTheirKindsAndNullsReadEmpty) {
  std::unique_ptr<sql::Rows> rows;
  utils::Status status = database_->ExecuteStatement(kQuery, &rows);
  ASSERT_TRUE(status.ok()) << status.ToString();
  ASSERT_NE(rows, nullptr);
  EXPECT_THAT(standin_.Lines(), Contains(std::string("execute iters=0 ") + kQuery));
  EXPECT_THAT(standin_.Lines(), Contains("call OCIAttrSet htype=4 attr=11 size=4 value=set"));
  EXPECT_THAT(
      standin_.LinesStartingWith("call OCIDefineByPos"),
      ElementsAre("call OCIDefineByPos pos=1 size=10 dty=5 ind=null rlen=null rcode=null mode=0",
                  "call OCIDefineByPos pos=2 size=8 dty=3 ind=null rlen=null rcode=null mode=0",
                  "call OCIDefineByPos pos=3 size=8 dty=22 ind=null rlen=null rcode=null mode=0",
                  "call OCIDefineByPos pos=4 size=8 dty=3 ind=null rlen=null rcode=null mode=0",
                  "call OCIDefineByPos pos=5 size=128 dty=5 ind=null rlen=null rcode=null mode=0",
                  "call OCIDefineByPos pos=6 size=16 dty=23 ind=null rlen=null rcode=null mode=0"));
  EXPECT_THAT(standin_.LinesStartingWith("call OCIDescriptorFree type=53"), SizeIs(6));

  bool done = true;
  ASSERT_TRUE(rows->Next(&done).ok());
  ASSERT_FALSE(done);
  EXPECT_EQ(Value(rows.get(), 0)->AsString(), "ORCL");
  EXPECT_EQ(Value(rows.get(), 1)->AsInt64(), 1234567890123);
  auto ratio = Value(rows.get(), 2);
  ASSERT_EQ(ratio->kind(), sql::ColumnValue::kDouble);
  EXPECT_DOUBLE_EQ(ratio->AsDouble(), 12.75);
  EXPECT_EQ(Value(rows.get(), 3)->AsInt64(), -3);
  EXPECT_EQ(Value(rows.get(), 4)->AsString(), "2026-12-19 10:00:00");

  std::unique_ptr<sql::ColumnValue> raw = std::make_unique<sql::ColumnValue>(int64_t{42});
  status = rows->ColumnValueAt(5, &raw);
  EXPECT_EQ(status.Message(),
            "Fetching value of datatype with code 23 for Column name ID_RAW is not supported.");
  EXPECT_EQ(raw->AsInt64(), 42);  // untouched

  // Row 2 is all NULL: OCI leaves the buffers alone and reports 1405.
  ASSERT_TRUE(rows->Next(&done).ok());
  ASSERT_FALSE(done);
  EXPECT_EQ(Value(rows.get(), 0)->AsString(), "");
  EXPECT_EQ(Value(rows.get(), 1)->AsInt64(), 0);
  EXPECT_DOUBLE_EQ(Value(rows.get(), 2)->AsDouble(), 0.0);
  EXPECT_EQ(Value(rows.get(), 3)->AsInt64(), 0);
  EXPECT_EQ(Value(rows.get(), 4)->AsString(), "");

  // A date text never runs past its 128-byte buffer.
  ASSERT_TRUE(rows->Next(&done).ok());
  ASSERT_FALSE(done);
  EXPECT_EQ(Value(rows.get(), 0)->AsString(), "TEST");
  EXPECT_EQ(Value(rows.get(), 4)->AsString(), std::string(127, '9'));

  ASSERT_TRUE(rows->Next(&done).ok());
  EXPECT_TRUE(done);
}

TEST_F(RowsTest, ColumnPropertiesAppendEveryColumn) {
  std::unique_ptr<sql::Rows> rows;
  ASSERT_TRUE(database_->ExecuteStatement(kQuery, &rows).ok());
  std::vector<sql::ColumnProperties> properties;
  ASSERT_TRUE(rows->GetColumnProperties(&properties).ok());
  ASSERT_THAT(properties, SizeIs(6));
  EXPECT_EQ(properties[0].name, "NAME");
  EXPECT_EQ(properties[0].length, 10);
  EXPECT_TRUE(properties[0].nullable);
  EXPECT_EQ(properties[2].name, "RATIO");
  EXPECT_EQ(properties[2].scale, 5);  // fetched as a double
  EXPECT_EQ(properties[2].precision, 10);
  EXPECT_EQ(properties[3].scale, -127);
  EXPECT_EQ(properties[3].precision, 38);
  EXPECT_FALSE(properties[3].nullable);
  EXPECT_EQ(properties[4].length, 128);
  ASSERT_TRUE(rows->GetColumnProperties(&properties).ok());
  ASSERT_THAT(properties, SizeIs(12));
  EXPECT_EQ(properties[6].name, "NAME");
}

TEST_F(RowsTest, OtherNumericKinds) {
  std::unique_ptr<sql::Rows> rows;
  ASSERT_TRUE(database_->ExecuteStatement("SELECT I, F, BF, BD FROM NUMS", &rows).ok());
  bool done = true;
  ASSERT_TRUE(rows->Next(&done).ok());
  ASSERT_FALSE(done);
  EXPECT_EQ(Value(rows.get(), 0)->AsInt32(), -7);
  EXPECT_FLOAT_EQ(Value(rows.get(), 1)->AsFloat(), 1.5f);
  EXPECT_FLOAT_EQ(Value(rows.get(), 2)->AsFloat(), 2.5f);
  EXPECT_DOUBLE_EQ(Value(rows.get(), 3)->AsDouble(), 3.25);
  std::unique_ptr<sql::ColumnValue> value;
  EXPECT_FALSE(rows->ColumnValueAt(4, &value).ok());
  EXPECT_EQ(value, nullptr);
}

TEST_F(RowsTest, ColumnWithoutFetchTypeFailsAfterExecuting) {
  std::unique_ptr<sql::Rows> rows = std::make_unique<SentinelRows>();
  sql::Rows* before = rows.get();
  utils::Status status = database_->ExecuteStatement("SELECT DOC, NAME FROM DOCS", &rows);
  EXPECT_EQ(status.Message(), "Datatype with code 113 for Column name DOC is not supported.");
  EXPECT_EQ(rows.get(), before);
  EXPECT_THAT(standin_.Lines(), Contains("execute iters=0 SELECT DOC, NAME FROM DOCS"));
}

TEST_F(RowsTest, OnlyQueriesAlterAndBeginAreExecuted) {
  struct {
    const char* statement;
    const char* kind;
  } refused[] = {
      {"INSERT INTO T VALUES (1)", "INSERT"},
      {"DECLARE x NUMBER; BEGIN x := 1; END;", "DECLARE"},
      {"UPDATE T SET A = 1", "UPDATE"},
      {"DELETE FROM T", "DELETE"},
      {"CREATE TABLE T (A NUMBER)", "CREATE"},
      {"DROP TABLE T", "DROP"},
      {"EXPLAIN PLAN FOR SELECT 1 FROM DUAL", "UNKNOWN"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.statement);
    std::unique_ptr<sql::Rows> rows;
    utils::Status status = database_->ExecuteStatement(c.statement, &rows);
    EXPECT_EQ(status.Message(),
              std::string("Statement type ") + c.kind + " is currently not supported");
    EXPECT_EQ(rows, nullptr);
    EXPECT_THAT(standin_.Lines(), Contains(std::string("prepare ") + c.statement));
  }
  EXPECT_THAT(standin_.LinesStartingWith("execute "), IsEmpty());
  EXPECT_THAT(standin_.LinesStartingWith("call OCIStmtExecute"), IsEmpty());

  for (const char* statement :
       {"ALTER SYSTEM ARCHIVE LOG CURRENT", "BEGIN DBMS_OUTPUT.PUT_LINE('x'); END;"}) {
    SCOPED_TRACE(statement);
    std::unique_ptr<sql::Rows> rows = std::make_unique<SentinelRows>();
    sql::Rows* before = rows.get();
    utils::Status status = database_->ExecuteStatement(statement, &rows);
    ASSERT_TRUE(status.ok()) << status.ToString();
    EXPECT_EQ(rows.get(), before);
    EXPECT_THAT(standin_.Lines(), Contains(std::string("execute iters=1 ") + statement));
  }
  // Each statement was freed by the next ExecuteStatement; the last one stays
  // with the database until it goes.
  EXPECT_THAT(standin_.LinesStartingWith("call OCIHandleFree type=4"), SizeIs(8));
  database_.reset();
  EXPECT_THAT(standin_.LinesStartingWith("call OCIHandleFree type=4"), SizeIs(9));
}

TEST_F(RowsTest, FailedExecutionCarriesTheOracleError) {
  std::unique_ptr<sql::Rows> rows;
  utils::Status status = database_->ExecuteStatement("SELECT * FROM NO_SUCH_VIEW", &rows);
  EXPECT_EQ(status.Message(),
            "Failed to execute statement with error code = 942 and error message = ORA-00942: "
            "table or view does not exist");
  EXPECT_EQ(rows, nullptr);
}

TEST_F(RowsTest, EmptyResultsAndCursorWithoutColumns) {
  std::unique_ptr<sql::Rows> rows;
  ASSERT_TRUE(database_->ExecuteStatement("SELECT NAME FROM EMPTY_TABLE", &rows).ok());
  bool done = false;
  ASSERT_TRUE(rows->Next(&done).ok());
  EXPECT_TRUE(done);

  ASSERT_TRUE(database_->ExecuteStatement("SELECT FROM NOTHING", &rows).ok());
  std::vector<sql::ColumnProperties> properties;
  ASSERT_TRUE(rows->GetColumnProperties(&properties).ok());
  EXPECT_THAT(properties, IsEmpty());
}

TEST(OracleRows, FetchFailureEndsTheRows) {
  StandinScope standin(R"({
    "statements": [{"sql": "SELECT N FROM T", "columns": [{"name": "N", "type": 2}],
                    "rows": [[1], [2], [3]]}],
    "faults": [{"call": "OCIStmtFetch2", "nth": 2, "return": -1, "code": 3113,
                "message": "ORA-03113: end-of-file on communication channel"}]})");
  std::unique_ptr<sql::Database> database;
  ASSERT_TRUE(OpenExternal(&database).ok());
  std::unique_ptr<sql::Rows> rows;
  ASSERT_TRUE(database->ExecuteStatement("SELECT N FROM T", &rows).ok());
  bool done = true;
  ASSERT_TRUE(rows->Next(&done).ok());
  ASSERT_FALSE(done);
  utils::Status status = rows->Next(&done);
  EXPECT_EQ(status.Message(),
            "Failed to fetch query result with error code = 3113 and error message = ORA-03113: "
            "end-of-file on communication channel");
  EXPECT_TRUE(done);
}

TEST_F(RowsTest, CursorOutlivesTheDatabase) {
  std::unique_ptr<sql::Rows> rows;
  ASSERT_TRUE(database_->ExecuteStatement(kQuery, &rows).ok());
  database_.reset();
  EXPECT_THAT(standin_.Teardown(), IsEmpty());
  bool done = true;
  ASSERT_TRUE(rows->Next(&done).ok());
  EXPECT_EQ(Value(rows.get(), 0)->AsString(), "ORCL");
  rows.reset();
  EXPECT_THAT(standin_.Teardown(),
              ElementsAre("OCIHandleFree type=4", "OCISessionEnd mode=0", "OCIHandleFree type=9",
                          "OCIHandleFree type=3", "OCIServerDetach mode=0", "OCIHandleFree type=8",
                          "OCIHandleFree type=2", "OCIHandleFree type=1"));
}

}  // namespace
}  // namespace oracle_test
