#include "vxa/saphana/tests/hana_stand_in.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <regex>

#include "vxa/saphana/sap_hana_queries.h"
#include "vxa/saphana/tests/hana_dialect.h"

namespace saphana_testing {

namespace {

// One SQL string literal with its doubled quotes.
const char kLiteral[] = R"('((?:[^']|'')*)')";

// Takes the text between the outer quotes, as kLiteral captures it, and drops the second quote of
// each doubled pair: it''s becomes it's.
std::string Unquote(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    out += text[i];
    if (text[i] == '\'' && i + 1 < text.size() && text[i + 1] == '\'') ++i;
  }
  return out;
}

std::string Lit(const std::string& text) { return "'" + saphana::EscapeSqlLiteral(text) + "'"; }

// compare cuts the length down to what text has, so a text shorter than the prefix gives false and
// does not throw.
bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

std::string HanaDialectDatabase::TranslateQuery(const std::string& statement) {
  return TranslateHanaQuery(statement);
}

utils::Status HanaDialectDatabase::ExecuteStatement(const std::string& statement,
                                                    std::unique_ptr<sql::Rows>* rows) {
  {
    // The lock has to end with this block: Backup takes the same mutex for its id, and std::mutex
    // cannot be locked twice by one thread.
    std::lock_guard<std::mutex> lock(state_->mutex);
    // Recording comes before the failure check, so Statements() also lists statements that were
    // made to fail.
    state_->statements.push_back(statement);
    for (const std::string& text : state_->fail_substrings) {
      if (statement.find(text) != std::string::npos) {
        return utils::Status::FromGenericExcepshun("Injected failure for statement " + statement);
      }
    }
  }
  // The choice goes by exact, case-sensitive prefix. A statement that matches none of the three
  // reaches SQLite as written.
  if (StartsWith(statement, "ALTER SYSTEM ALTER CONFIGURATION")) {
    return AlterConfiguration(statement);
  }
  if (StartsWith(statement, "BACKUP ")) return Backup(statement);
  if (StartsWith(statement, "SELECT")) return sqlite_->ExecuteStatement(TranslateQuery(statement), rows);
  return sqlite_->ExecuteStatement(statement, rows);
}

utils::Status HanaDialectDatabase::AlterConfiguration(const std::string& statement) {
  const std::string l = kLiteral;
  // kLiteral holds one capturing group, so the groups are numbered: 1 file, 2 layer, 3 optional
  // name, 4 SET or UNSET, 5 section, 6 key, 7 optional value. A new group in kLiteral or in this
  // pattern shifts the indexes read below.
  static const std::regex form("^ALTER SYSTEM ALTER CONFIGURATION\\(" + l + "\\s*,\\s*" + l +
                               "(?:\\s*,\\s*" + l + ")?\\)\\s+(SET|UNSET)\\s*\\(" + l +
                               "\\s*,\\s*" + l + "\\)(?:\\s*=\\s*" + l +
                               ")?\\s+WITH RECONFIGURE$");
  std::smatch m;
  if (!std::regex_match(statement, m, form)) {
    return utils::Status::FromGenericExcepshun("sql syntax error: " + statement);
  }
  const std::string file = Unquote(m[1].str());
  const std::string layer = Unquote(m[2].str());
  const std::string name = m[3].matched ? Unquote(m[3].str()) : std::string();
  const bool set = m[4].str() == "SET";
  const std::string section = Unquote(m[5].str());
  const std::string key = Unquote(m[6].str());
  // SET needs a value and UNSET must not have one; either mismatch is a syntax error.
  if (set != m[7].matched) return utils::Status::FromGenericExcepshun("sql syntax error");
  // The SYSTEM layer takes no name and any other layer needs one. 'SYSTEM' with 'HXE' gives true
  // == true and is refused, 'DATABASE' without a name gives false == false and is refused, and
  // 'DATABASE' with 'HXE' passes. An empty name literal counts as no name.
  if ((layer == "SYSTEM") == !name.empty()) {
    return utils::Status::FromGenericExcepshun("invalid layer for " + statement);
  }
  const std::string where = " WHERE FILE_NAME = " + Lit(file) + " AND LAYER_NAME = " + Lit(layer) +
                            " AND DATABASE_NAME = " + Lit(name) + " AND SECTION = " +
                            Lit(section) + " AND KEY = " + Lit(key);
  // Deleting first makes SET replace a value, since the table has no key that would stop a second
  // row. HOST is not part of the condition, so rows seeded for a particular host go as well.
  utils::Status status =
      sqlite_->ExecuteStatement("DELETE FROM SYS_DATABASES.M_INIFILE_CONTENTS" + where, nullptr);
  // UNSET is complete after the delete.
  if (!status.ok() || !set) return status;
  return sqlite_->ExecuteStatement(
      "INSERT INTO SYS_DATABASES.M_INIFILE_CONTENTS VALUES (" + Lit(file) + ", " + Lit(layer) +
          ", " + Lit(name) + ", '', " + Lit(section) + ", " + Lit(key) + ", " +
          Lit(Unquote(m[7].str())) + ")",
      nullptr);
}

utils::Status HanaDialectDatabase::Backup(const std::string& statement) {
  // Group 1 is the optional backup type, group 2 the database and group 3 the prefix still in its
  // quoted form.
  static const std::regex data(
      R"(^BACKUP DATA (?:(INCREMENTAL|DIFFERENTIAL) )?FOR (\w+) USING BACKINT \()" +
      std::string(kLiteral) + R"(\) ASYNCHRONOUS$)");
  static const std::regex cancel(R"(^BACKUP CANCEL FOR (\w+) (\d+)$)");
  static const std::regex remove(
      R"(^BACKUP CATALOG DELETE FOR (\w+) (ALL BEFORE )?BACKUP_ID (\d+)( WITH FILE| WITH BACKINT| COMPLETE)?$)");
  std::smatch m;
  if (std::regex_match(statement, m, data)) {
    // An id above every earlier one and above the current time in ms, as
    // SAP HANA's own ids are.
    int64_t id = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      // Two backups can start in the same millisecond, or the clock can step back. With a last id
      // of 1000 and a clock reading of 1000, the new id is 1001.
      if (id <= state_->last_backup_id) id = state_->last_backup_id + 1;
      state_->last_backup_id = id;
    }
    const std::string type = m[1].matched ? m[1].str() : "";
    const std::string entry_type = type.empty() ? "complete data backup"
                                   : type == "INCREMENTAL" ? "incremental data backup"
                                                           : "differential data backup";
    const std::string word = type.empty() ? "databackup" : type == "INCREMENTAL"
                                                               ? "incremental_databackup"
                                                               : "differential_databackup";
    const std::string db = m[2].str();
    // A full backup of database HXE with prefix P gets a path ending in DB_HXE/P_databackup_0_1.
    // The system directory is fixed to HXE, whatever SetSystemOverview was given.
    const std::string path = "/usr/sap/HXE/SYS/global/hdb/backint/DB_" + db + "/" +
                             Unquote(m[3].str()) + "_" + word + "_0_1";
    const std::string ids = std::to_string(id);
    // The new backup stays 'running' with no end time, as no work happens behind it. A test that
    // needs it finished changes the row through Exec.
    utils::Status status = sqlite_->ExecuteStatement(
        "INSERT INTO SYS_DATABASES.M_BACKUP_CATALOG VALUES (" + ids + ", " + Lit(entry_type) +
            ", " + Lit(db) + ", 'running', '', '', datetime('now'), NULL)",
        nullptr);
    if (!status.ok()) return status;
    // The external id is EBID followed by the backup id, which lets a test find the file that
    // belongs to a catalog row.
    return sqlite_->ExecuteStatement(
        "INSERT INTO SYS_DATABASES.M_BACKUP_CATALOG_FILES VALUES (" + ids + ", 'EBID" + ids +
            "', 1, 'volume', 'host', 100, " + Lit(path) +
            ", 'backint', NULL, NULL, NULL, 'indexserver', " + Lit(db) + ")",
        nullptr);
  }
  if (std::regex_match(statement, m, cancel)) {
    // The condition on STATE_NAME leaves a backup that already ended in its state. The id can go
    // in without quotes because the pattern admits digits only.
    return sqlite_->ExecuteStatement(
        "UPDATE SYS_DATABASES.M_BACKUP_CATALOG SET STATE_NAME = 'cancelled' WHERE "
        "DATABASE_NAME = " + Lit(m[1].str()) + " AND BACKUP_ID = " + m[2].str() +
            " AND STATE_NAME = 'running'",
        nullptr);
  }
  if (std::regex_match(statement, m, remove)) {
    // ALL BEFORE compares with a strict less-than: with ids 5, 7 and 9, ALL BEFORE BACKUP_ID 7
    // removes 5 and keeps 7. The location at the end of the statement is accepted but does not
    // change what is deleted.
    const std::string where = " WHERE DATABASE_NAME = " + Lit(m[1].str()) + " AND BACKUP_ID " +
                              (m[2].matched ? "< " : "= ") + m[3].str();
    // Both tables have DATABASE_NAME and BACKUP_ID columns, so one condition serves for the two.
    for (const char* view : {"M_BACKUP_CATALOG", "M_BACKUP_CATALOG_FILES"}) {
      utils::Status status = sqlite_->ExecuteStatement(
          std::string("DELETE FROM SYS_DATABASES.") + view + where, nullptr);
      if (!status.ok()) return status;
    }
    return utils::Status::OK();
  }
  return utils::Status::FromGenericExcepshun("sql syntax error: " + statement);
}

HanaStandIn::HanaStandIn(bool backup_config_in_sys) {
  // The inserts in this file name no columns, so they depend on the column order given here; a new
  // or moved column needs the matching change in each insert.
  const char* tables[] = {
      "CREATE TABLE SYS.M_SYSTEM_OVERVIEW (SECTION VARCHAR(64), NAME VARCHAR(64), "
      "VALUE VARCHAR(256))",
      "CREATE TABLE PUBLIC.M_DATABASES (DATABASE_NAME VARCHAR(256), ACTIVE_STATUS VARCHAR(16))",
      "CREATE TABLE PUBLIC.M_LANDSCAPE_HOST_CONFIGURATION (HOST VARCHAR(64), "
      "NAMESERVER_ACTUAL_ROLE VARCHAR(16))",
      "CREATE TABLE SYS.M_SERVICE_REPLICATION (SECONDARY_HOST VARCHAR(64))",
      "CREATE TABLE SYS_DATABASES.M_INIFILE_CONTENTS (FILE_NAME VARCHAR(256), "
      "LAYER_NAME VARCHAR(16), DATABASE_NAME VARCHAR(256), HOST VARCHAR(64), "
      "SECTION VARCHAR(128), KEY VARCHAR(128), VALUE VARCHAR(5000))",
      "CREATE TABLE SYS_DATABASES.M_BACKUP_SIZE_ESTIMATIONS (DATABASE_NAME VARCHAR(256), "
      "ENTRY_TYPE_NAME VARCHAR(64), ESTIMATED_SIZE BIGINT)",
      "CREATE TABLE PUBLIC.M_BACKUP_CONFIGURATION (DATABASE_NAME VARCHAR(256), "
      "BACKINT_EXECUTABLE VARCHAR(256))",
      "CREATE TABLE SYS_DATABASES.M_BACKUP_CATALOG (BACKUP_ID BIGINT, "
      "ENTRY_TYPE_NAME VARCHAR(64), DATABASE_NAME VARCHAR(256), STATE_NAME VARCHAR(32), "
      "COMMENT VARCHAR(256), MESSAGE VARCHAR(256), UTC_START_TIME VARCHAR(32), "
      "UTC_END_TIME VARCHAR(32))",
      "CREATE TABLE SYS_DATABASES.M_BACKUP_CATALOG_FILES (BACKUP_ID BIGINT, "
      "EXTERNAL_BACKUP_ID VARCHAR(64), SOURCE_ID BIGINT, SOURCE_TYPE_NAME VARCHAR(32), "
      "HOST VARCHAR(64), BACKUP_SIZE BIGINT, DESTINATION_PATH VARCHAR(512), "
      "DESTINATION_TYPE_NAME VARCHAR(32), REDO_LOG_POSITION BIGINT, "
      "FIRST_REDO_LOG_POSITION BIGINT, LAST_REDO_LOG_POSITION BIGINT, "
      "SERVICE_TYPE_NAME VARCHAR(32), DATABASE_NAME VARCHAR(256))",
      "CREATE TABLE DUMMY (DUMMY VARCHAR(1))",
      "INSERT INTO DUMMY VALUES ('X')",
  };
  for (const char* table : tables) Exec(table);
  if (backup_config_in_sys) {
    Exec("CREATE TABLE SYS_DATABASES.M_BACKUP_CONFIGURATION (DATABASE_NAME VARCHAR(256), "
         "BACKINT_EXECUTABLE VARCHAR(256))");
  }
}

utils::Status HanaStandIn::Open(std::unique_ptr<sql::Database>* database) const {
  std::unique_ptr<sql::Database> sqlite;
  utils::Status status = sqlite_.Open(&sqlite);
  if (!status.ok()) return status;
  *database = std::make_unique<HanaDialectDatabase>(std::move(sqlite), state_);
  return utils::Status::OK();
}

// Works on the SQLite connection directly, so its text is neither recorded nor subject to injected
// failures. A failed ASSERT leaves only this function; the caller carries on unless it checks for
// fatal failures.
void HanaStandIn::Exec(const std::string& sqlite_statement) const {
  std::unique_ptr<sql::Database> db;
  utils::Status status = sqlite_.Open(&db);
  ASSERT_TRUE(status.ok()) << status.ToFullString();
  status = db->ExecuteStatement(sqlite_statement, nullptr);
  ASSERT_TRUE(status.ok()) << sqlite_statement << ": " << status.ToFullString();
}

void HanaStandIn::SetSystemOverview(const std::string& sid, const std::string& instance_number,
                                    const std::string& version) const {
  // Clearing the table lets a test call this again to change the system, for example to another
  // version.
  Exec("DELETE FROM SYS.M_SYSTEM_OVERVIEW");
  Exec("INSERT INTO SYS.M_SYSTEM_OVERVIEW VALUES ('System', 'Instance ID', " + Lit(sid) +
       "), ('System', 'Instance Number', " + Lit(instance_number) +
       "), ('System', 'Version', " + Lit(version) + ")");
}

void HanaStandIn::AddDatabase(const std::string& name, const std::string& active_status) const {
  Exec("INSERT INTO PUBLIC.M_DATABASES VALUES (" + Lit(name) + ", " + Lit(active_status) + ")");
}

void HanaStandIn::AddHost(const std::string& host, const std::string& role) const {
  Exec("INSERT INTO PUBLIC.M_LANDSCAPE_HOST_CONFIGURATION VALUES (" + Lit(host) + ", " +
       Lit(role) + ")");
}

void HanaStandIn::AddSecondaryHost(const std::string& host) const {
  Exec("INSERT INTO SYS.M_SERVICE_REPLICATION VALUES (" + Lit(host) + ")");
}

void HanaStandIn::AddIniValue(const std::string& layer, const std::string& database,
                              const std::string& host, const std::string& section,
                              const std::string& key, const std::string& value) const {
  // This only adds a row: seeding the same key twice leaves two rows, unlike SET in
  // AlterConfiguration.
  Exec("INSERT INTO SYS_DATABASES.M_INIFILE_CONTENTS VALUES ('global.ini', " + Lit(layer) + ", " +
       Lit(database) + ", " + Lit(host) + ", " + Lit(section) + ", " + Lit(key) + ", " +
       Lit(value) + ")");
}

void HanaStandIn::AddSizeEstimation(const std::string& database, int64_t size) const {
  Exec("INSERT INTO SYS_DATABASES.M_BACKUP_SIZE_ESTIMATIONS VALUES (" + Lit(database) +
       ", 'complete data backup', " + std::to_string(size) + ")");
}

void HanaStandIn::AddBackupConfig(const std::string& schema, const std::string& database,
                                  const std::string& backint) const {
  // The schema is pasted in as an identifier and must name one that has the table. SYS_DATABASES
  // has it only when the constructor was given true.
  Exec("INSERT INTO " + schema + ".M_BACKUP_CONFIGURATION VALUES (" + Lit(database) + ", " +
       Lit(backint) + ")");
}

void HanaStandIn::FailStatementsContaining(const std::string& text) const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->fail_substrings.push_back(text);
}

std::vector<std::string> HanaStandIn::Statements() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->statements;
}

utils::Status StandInFactory::New(const saphana::ConnectionProperties& properties,
                                  std::unique_ptr<sql::Database>* database) const {
  {
    const char* agent_secudir = std::getenv("SECUDIR");
    const std::string& secudir = properties.process.secudir;
    std::lock_guard<std::mutex> lock(mutex_);
    // The request is recorded before the driver is checked, so Calls() includes refused ones.
    calls_.push_back({properties, secudir.empty() ? "<unset>" : secudir,
                      agent_secudir ? agent_secudir : "<unset>"});
  }
  const auto driver = properties.attributes.find("DRIVER");
  if (driver == properties.attributes.end() || driver->second != driver_) {
    return utils::Status::FromGenericExcepshun("[unixODBC][Driver Manager]Can't open lib");
  }
  return stand_in_->Open(database);
}

std::vector<StandInFactory::Call> StandInFactory::Calls() const {
  // The lock covers the copying of the list, as other threads may be in New at the same time.
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

vxa::SapHanaConnectionProperties SystemConnection(const std::string& driver) {
  vxa::SapHanaConnectionProperties p;
  p.sid = "HXE";
  p.instance_number = "90";
  p.port = "39013";
  p.driver_path = driver;
  // The Thrift setters also mark an optional field as present, which a plain assignment would not
  // do.
  p.__set_username("SYSTEM");
  p.__set_password("secret");
  return p;
}

}  // namespace saphana_testing
