#include "sql/saphana/database.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "sql/saphana/tests/log_lines.h"
#include "sql/saphana/tests/sqlite_odbc.h"

namespace {

using saphana::ConnectionProperties;
using saphana::SapHanaDatabase;
using saphana_testing::LogLines;
using saphana_testing::SqliteOdbc;

// The connection string as logged before the password is added.
std::string LoggedConnectionString(const ConnectionProperties& properties) {
  LogLines log;
  std::unique_ptr<sql::Database> db;
  (void)SapHanaDatabase::New(properties, &db);
  const std::string prefix = "Connection string without password: ";
  const std::string line = log.Find(prefix);
  const size_t at = line.find(prefix);
  return at == std::string::npos ? "<none>" : line.substr(at + prefix.size());
}

TEST(SapHanaConnectionString, ValuesAreBraceQuotedOnlyWhenNeeded) {
  const struct {
    std::string value;
    std::string written;
  } cases[] = {
      {"plain", "K=plain;"},
      {"/usr/sap/hdbclient/libodbcHDB.so", "K=/usr/sap/hdbclient/libodbcHDB.so;"},
      {"localhost:30015", "K=localhost:30015;"},
      {"inner blank", "K=inner blank;"},
      {"", "K=;"},
      {"a;b", "K={a;b};"},
      {"x=y", "K={x=y};"},
      {"{open", "K={{open};"},
      {"clo}se", "K={clo}}se};"},
      {"}}", "K={}}}}};"},
      {" lead", "K={ lead};"},
      {"trail\t", "K={trail\t};"},
  };
  for (const auto& c : cases) {
    std::string conn;
    EXPECT_TRUE(SapHanaDatabase::AppendAttribute("K", c.value, &conn).ok()) << c.value;
    EXPECT_EQ(c.written, conn) << c.value;
  }
  for (const std::string& bad :
       {std::string("a\nb"), std::string("a\rb"), std::string("a\0b", 3)}) {
    std::string conn = "UID=u;";
    const utils::Status status = SapHanaDatabase::AppendAttribute("PWD", bad, &conn);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ("UID=u;", conn);
    EXPECT_EQ(std::string::npos, status.ToFullString().find("a\nb"));
  }
}

TEST(SapHanaConnectionString, BlankPartsAreLeftOutAndThePasswordIsNeverLogged) {
  ConnectionProperties empty;
  empty.username = " ";
  empty.dsn = "\t";
  empty.password = "";
  EXPECT_EQ("", LoggedConnectionString(empty));

  ConnectionProperties p;
  p.username = "SYSTEM";
  p.password = "s3cret;pw";
  p.attributes["SERVERNODE"] = "localhost:30015";
  EXPECT_EQ("UID=SYSTEM;SERVERNODE=localhost:30015;", LoggedConnectionString(p));

  p.dsn = "HANA";
  p.attributes["sslKeyStore"] = " \t ";
  LogLines log;
  const std::string logged = LoggedConnectionString(p);
  EXPECT_EQ(0u, logged.find("UID=SYSTEM;DSN=HANA;"));
  EXPECT_NE(std::string::npos, logged.find("SERVERNODE=localhost:30015;"));
  EXPECT_EQ(std::string::npos, logged.find("sslKeyStore"));
  EXPECT_TRUE(log.Has("Empty value for key sslKeyStore, skipping this attribute"));
  EXPECT_FALSE(log.Has("s3cret"));
  EXPECT_FALSE(log.Has("PWD"));
}

TEST(SapHanaConnectionString, ControlCharactersAreRefusedBeforeConnecting) {
  SqliteOdbc sqlite;
  ConnectionProperties p = sqlite.Properties();
  p.password = "pw\nDRIVER=/tmp/evil.so";
  std::unique_ptr<sql::Database> db;
  LogLines log;
  const utils::Status status = SapHanaDatabase::New(p, &db);
  EXPECT_FALSE(status.ok());
  EXPECT_FALSE(db);
  EXPECT_FALSE(log.Has("evil"));
}

TEST(SapHanaConnectionString, DriverPathHoldingASemicolonLoadsThatDriver) {
  SqliteOdbc sqlite;
  const std::string dir = sqlite.dir() + "/odbc;drivers";
  ASSERT_EQ(0, ::mkdir(dir.c_str(), 0755));
  const std::string driver = dir + "/libsqlite3odbc.so";
  ASSERT_EQ(0, ::symlink(saphana_testing::kSqliteOdbcDriver, driver.c_str()));
  ConnectionProperties p = sqlite.Properties();
  p.attributes["DRIVER"] = driver;
  std::unique_ptr<sql::Database> db;
  const utils::Status status = SapHanaDatabase::New(p, &db);
  ASSERT_TRUE(status.ok()) << status.ToString();
  std::unique_ptr<sql::Rows> rows;
  EXPECT_TRUE(db->ExecuteStatement("SELECT 1", &rows).ok());
}

// A driver that reads connection strings by the ODBC rules opens the file
// that a value holding ';', '}' or '=' names.
TEST(SapHanaConnectionString, DatabaseValueHoldingSemicolonOpensThatFile) {
  SqliteOdbc sqlite;
  const std::string link_dir = sqlite.dir() + "/links";
  ASSERT_EQ(0, ::mkdir(link_dir.c_str(), 0755));
  for (const std::string name : {"a;b.db", "c}d=e.db", " lead.db"}) {
    SCOPED_TRACE(name);
    const std::string file = sqlite.dir() + "/" + name;
    ConnectionProperties p;
    p.attributes["DRIVER"] = VLM_SQLITE_ODBC_SHIM;
    p.attributes["Database"] = file;
    p.attributes["LinkDir"] = link_dir;
    std::unique_ptr<sql::Database> db;
    utils::Status status = SapHanaDatabase::New(p, &db);
    ASSERT_TRUE(status.ok()) << status.ToString();
    ASSERT_TRUE(db->ExecuteStatement("CREATE TABLE marker (x INTEGER)", nullptr).ok());
    db.reset();
    struct stat st;
    ASSERT_EQ(0, ::stat(file.c_str(), &st));
    EXPECT_GT(st.st_size, 0);
    // Nothing was created at the name cut at the first ';'.
    EXPECT_NE(0, ::access((sqlite.dir() + "/a").c_str(), F_OK));
  }
}

TEST(SapHanaDatabaseTest, FailedConnectLeavesThePointerAndFlattensTheDriverText) {
  SqliteOdbc sqlite;
  ConnectionProperties p = sqlite.Properties();
  p.attributes["DRIVER"] = sqlite.dir() + "/missing.so";
  std::unique_ptr<sql::Database> db;
  ASSERT_TRUE(SapHanaDatabase::New(sqlite.Properties(), &db).ok());
  sql::Database* before = db.get();
  LogLines log;
  const utils::Status status = SapHanaDatabase::New(p, &db);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(before, db.get());
  EXPECT_NE(std::string::npos, status.Message().find("missing.so"));
  EXPECT_EQ(1u, log.Of(google::GLOG_ERROR).size());
}

class SqliteDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const utils::Status status = sqlite_.Open(&db_);
    ASSERT_TRUE(status.ok()) << status.ToString();
  }
  void Run(const std::string& sql) {
    const utils::Status status = db_->ExecuteStatement(sql, nullptr);
    ASSERT_TRUE(status.ok()) << sql << ": " << status.ToString();
  }
  std::unique_ptr<sql::Rows> Query(const std::string& sql) {
    std::unique_ptr<sql::Rows> rows;
    const utils::Status status = db_->ExecuteStatement(sql, &rows);
    EXPECT_TRUE(status.ok()) << sql << ": " << status.ToString();
    return rows;
  }

  SqliteOdbc sqlite_;
  std::unique_ptr<sql::Database> db_;
};

TEST_F(SqliteDatabaseTest, ColumnTypesGiveTheirKindsAndNullGivesNoValue) {
  Run("CREATE TABLE t (s VARCHAR(20), c CHAR(3), tx TEXT, i INTEGER, si SMALLINT, "
      "ti TINYINT, b BIGINT, d DOUBLE, n INTEGER, ns VARCHAR(5), bo BOOLEAN, ts TIMESTAMP)");
  Run("INSERT INTO t VALUES ('text', 'abc', 'long', -7, 300, 12, 9007199254740993, 2.5, NULL, "
      "NULL, 1, '2024-01-01 00:00:00')");
  std::unique_ptr<sql::Rows> rows = Query("SELECT * FROM t");
  ASSERT_TRUE(rows);
  bool done = true;
  ASSERT_TRUE(rows->Next(&done).ok());
  ASSERT_FALSE(done);

  std::unique_ptr<sql::ColumnValue> v;
  ASSERT_TRUE(rows->ColumnValueAt(0, &v).ok());
  ASSERT_TRUE(v && v->IsString());
  EXPECT_EQ("text", v->AsString());
  ASSERT_TRUE(rows->ColumnValueAt(1, &v).ok());
  EXPECT_EQ("abc", v->AsString());
  ASSERT_TRUE(rows->ColumnValueAt(2, &v).ok());
  EXPECT_EQ("long", v->AsString());
  ASSERT_TRUE(rows->ColumnValueAt(3, &v).ok());
  ASSERT_TRUE(v->IsInt32());
  EXPECT_EQ(-7, v->AsInt32());
  ASSERT_TRUE(rows->ColumnValueAt(4, &v).ok());
  EXPECT_EQ(300, v->AsInt32());
  ASSERT_TRUE(rows->ColumnValueAt(5, &v).ok());
  EXPECT_EQ(12, v->AsInt32());
  ASSERT_TRUE(rows->ColumnValueAt(6, &v).ok());
  ASSERT_TRUE(v->IsInt64());
  EXPECT_EQ(9007199254740993LL, v->AsInt64());
  ASSERT_TRUE(rows->ColumnValueAt(7, &v).ok());
  ASSERT_TRUE(v->IsDouble());
  EXPECT_DOUBLE_EQ(2.5, v->AsDouble());
  ASSERT_TRUE(rows->ColumnValueAt(8, &v).ok());
  EXPECT_FALSE(v);
  v.reset(new sql::ColumnValue(std::string("stale")));
  ASSERT_TRUE(rows->ColumnValueAt(9, &v).ok());
  EXPECT_FALSE(v);

  // This driver reports BOOLEAN as bit (-7) and TIMESTAMP as 93: both refused,
  // the holder untouched.
  v.reset(new sql::ColumnValue(int32_t{1}));
  utils::Status status = rows->ColumnValueAt(10, &v);
  EXPECT_EQ("Unknown column type: -7", status.Message());
  ASSERT_TRUE(v);
  status = rows->ColumnValueAt(11, &v);
  EXPECT_EQ("Unknown column type: 93", status.Message());

  // Index checks: the last column reads, one past it fails.
  status = rows->ColumnValueAt(12, &v);
  EXPECT_EQ("Column index exceeds number of columns in result set. index: 12, num columns: 12",
            status.Message());

  std::vector<sql::ColumnProperties> props;
  ASSERT_TRUE(rows->GetColumnProperties(&props).ok());
  ASSERT_EQ(12u, props.size());
  EXPECT_EQ("s", props[0].name);
  EXPECT_EQ(20, props[0].length);
  EXPECT_TRUE(props[0].nullable);
  EXPECT_EQ("ts", props[11].name);
  EXPECT_EQ("Argument column_properties is NULL", rows->GetColumnProperties(nullptr).Message());

  ASSERT_TRUE(rows->Next(&done).ok());
  EXPECT_TRUE(done);
}

// The codes a SAP HANA driver reports for float, boolean and decimal
// columns (SQLite reports none of them), over values SQLite holds.
TEST_F(SqliteDatabaseTest, FloatBooleanAndDecimalCodes) {
  Run("CREATE TABLE t (r DOUBLE, i INTEGER, d DOUBLE, nb INTEGER)");
  Run("INSERT INTO t VALUES (1.25, 1, 3.5, NULL)");
  auto env = odbc::Environment::create();
  auto conn = env->createConnection();
  conn->connect((std::string("DRIVER=") + saphana_testing::kSqliteOdbcDriver +
                 ";Database=" + sqlite_.main_path() + ";")
                    .c_str());
  auto result_set = conn->prepareStatement("SELECT r, i, d, nb FROM t")->executeQuery();
  auto columns = std::make_shared<std::vector<SapHanaDatabase::ColumnInfo>>(4);
  (*columns)[0].data_type = 6;   // float
  (*columns)[1].data_type = 16;  // boolean
  (*columns)[2].data_type = 3;   // decimal
  (*columns)[3].data_type = 16;  // boolean, NULL
  SapHanaDatabase::Rows rows(result_set, columns);
  bool done = true;
  ASSERT_TRUE(rows.Next(&done).ok());
  ASSERT_FALSE(done);
  std::unique_ptr<sql::ColumnValue> v;
  ASSERT_TRUE(rows.ColumnValueAt(0, &v).ok());
  ASSERT_TRUE(v->IsFloat());
  EXPECT_FLOAT_EQ(1.25f, v->AsFloat());
  ASSERT_TRUE(rows.ColumnValueAt(1, &v).ok());
  ASSERT_TRUE(v->IsBool());
  EXPECT_TRUE(v->AsBool());
  LogLines log;
  const utils::Status status = rows.ColumnValueAt(2, &v);
  EXPECT_EQ("Unknown column type: 3", status.Message());
  EXPECT_TRUE(log.Has("Unknown column type: 3"));
  ASSERT_TRUE(v && v->IsBool());
  ASSERT_TRUE(rows.ColumnValueAt(3, &v).ok());
  EXPECT_FALSE(v);
}

TEST_F(SqliteDatabaseTest, NoRowsUpdateCountsAndStatementKinds) {
  Run("CREATE TABLE t (id BIGINT, name VARCHAR(10))");
  std::unique_ptr<sql::Rows> rows = Query("SELECT id FROM t");
  ASSERT_TRUE(rows);
  bool done = false;
  ASSERT_TRUE(rows->Next(&done).ok());
  EXPECT_TRUE(done);

  Run("INSERT INTO t VALUES (1, 'a')");
  Run("INSERT INTO t VALUES (2, 'b')");
  {
    LogLines log;
    Run("UPDATE t SET name = 'c'");
    EXPECT_TRUE(log.Has("Number of rows updated: 2"));
  }

  // A lower-case select, or one after a blank, runs as an update and hands
  // out no rows.
  for (const char* sql : {"select id from t", " SELECT id FROM t"}) {
    std::unique_ptr<sql::Rows> none;
    ASSERT_TRUE(db_->ExecuteStatement(sql, &none).ok()) << sql;
    EXPECT_FALSE(none) << sql;
  }

  for (const char* blank : {"", " \t"}) {
    std::unique_ptr<sql::Rows> none;
    EXPECT_EQ("Blank SQL statement ", db_->ExecuteStatement(blank, &none).Message());
  }
}

TEST_F(SqliteDatabaseTest, DriverErrorsReachTheStatusOnOneLine) {
  LogLines log;
  std::unique_ptr<sql::Rows> rows;
  utils::Status status = db_->ExecuteStatement("SELECT 'abc\ndef", &rows);
  ASSERT_FALSE(status.ok());
  EXPECT_FALSE(rows);
  EXPECT_EQ(std::string::npos, status.Message().find('\n'));
  EXPECT_NE(std::string::npos, status.Message().find("abc def"));
  const std::vector<std::string> errors = log.Of(google::GLOG_ERROR);
  ASSERT_FALSE(errors.empty());
  EXPECT_NE(std::string::npos, errors[0].find("abc def"));

  status = db_->ExecuteStatement("DELETE FROM no_such_table", nullptr);
  ASSERT_FALSE(status.ok());
  EXPECT_TRUE(log.Has("Error while executing statement DELETE FROM no_such_table"));
}

TEST_F(SqliteDatabaseTest, RowsOutliveTheirDatabase) {
  Run("CREATE TABLE t (id BIGINT)");
  Run("INSERT INTO t VALUES (41)");
  Run("INSERT INTO t VALUES (42)");
  std::unique_ptr<sql::Rows> rows = Query("SELECT id FROM t");
  ASSERT_TRUE(rows);
  bool done = true;
  ASSERT_TRUE(rows->Next(&done).ok());
  std::unique_ptr<sql::ColumnValue> v;
  ASSERT_TRUE(rows->ColumnValueAt(0, &v).ok());
  EXPECT_EQ(41, v->AsInt64());
  db_.reset();
  // The connection is gone: reading on fails cleanly.
  EXPECT_FALSE(rows->Next(&done).ok());
  EXPECT_TRUE(done);
}

}  // namespace
