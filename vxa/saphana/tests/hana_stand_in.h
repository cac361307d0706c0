// Test kit: a SAP HANA system made of SQLite tables, for the agent's tests.
//
// HanaStandIn keeps the monitoring views the agent reads (M_SYSTEM_OVERVIEW,
// M_DATABASES, M_LANDSCAPE_HOST_CONFIGURATION, M_SERVICE_REPLICATION,
// M_INIFILE_CONTENTS, M_BACKUP_SIZE_ESTIMATIONS, M_BACKUP_CONFIGURATION,
// M_BACKUP_CATALOG, M_BACKUP_CATALOG_FILES and DUMMY) as SQLite tables in the
// schemas SYS, PUBLIC and SYS_DATABASES, reached through the SQLite ODBC
// driver and saphana::SapHanaDatabase, so values come back through the real
// cursor code.
//
// HanaDialectDatabase sits in front of one such connection and takes what
// SQLite cannot parse:
//   - SELECT TOP n ... becomes SELECT ... LIMIT n;
//   - CURRENT_UTCTIMESTAMP, TO_SECONDDATE(x) and TO_NVARCHAR(x) become
//     SQLite's CURRENT_TIMESTAMP, datetime(x) and TRIM(x);
//   - ALTER SYSTEM ALTER CONFIGURATION('<file>','<layer>'[, '<name>'])
//     SET ('<section>','<key>')='<value>' WITH RECONFIGURE writes (or
//     replaces) the row of SYS_DATABASES.M_INIFILE_CONTENTS, and UNSET
//     removes it, so discovery reads back what configuration wrote;
//   - BACKUP DATA [INCREMENTAL|DIFFERENTIAL] FOR <db> USING BACKINT ('<p>')
//     ASYNCHRONOUS adds a running backup to M_BACKUP_CATALOG and one file
//     (destination path holding the prefix) to M_BACKUP_CATALOG_FILES, its
//     id the current time in milliseconds (above every earlier id);
//     BACKUP CANCEL FOR <db> <id> marks a running backup cancelled;
//     BACKUP CATALOG DELETE FOR <db> [ALL BEFORE] BACKUP_ID <id> [location]
//     removes the backup (or all older ones) from both views; any other
//     BACKUP form is a syntax error.
// Any statement that contains a text registered with FailStatementsContaining
// fails before it runs. Every statement reaching the dialect layer is
// recorded.
//
// StandInFactory is the agent's database factory over a stand-in: it records
// each request's connection description, the SECUDIR it gives the
// connection's process and the SECUDIR of this process at that moment,
// refuses a DRIVER other than the expected one (as a driver manager does
// with a library that is no driver) and otherwise opens a dialect database.
// All three may be used from several threads.
//
// dir() is the directory of the stand-in's database files (main.db and the
// schema files SYS.db, PUBLIC.db and SYS_DATABASES.db), which a test ODBC
// driver in another process can open.
//
// SystemConnection(driver) is what the agent's tests connect with: user
// SYSTEM of system HXE, instance 90 (SQL port 39013), through driver; a test
// makes the stand-in that system with SetSystemOverview("HXE", "90", ...).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent_saphana_types.h"
#include "sql/saphana/database.h"
#include "sql/saphana/tests/sqlite_odbc.h"
#include "utils/status.h"

namespace saphana_testing {

struct StandInState {
  std::mutex mutex;
  std::vector<std::string> fail_substrings;
  std::vector<std::string> statements;
  int64_t last_backup_id = 0;
};

class HanaDialectDatabase : public sql::Database {
 public:
  HanaDialectDatabase(std::unique_ptr<sql::Database> sqlite, std::shared_ptr<StandInState> state)
      : sqlite_(std::move(sqlite)), state_(std::move(state)) {}
  utils::Status ExecuteStatement(const std::string& statement,
                                 std::unique_ptr<sql::Rows>* rows) override;

  // The SQLite text for a HANA SELECT (TOP and the time functions).
  static std::string TranslateQuery(const std::string& statement);

 private:
  utils::Status AlterConfiguration(const std::string& statement);
  utils::Status Backup(const std::string& statement);

  std::unique_ptr<sql::Database> sqlite_;
  std::shared_ptr<StandInState> state_;
};

class HanaStandIn {
 public:
  // Creates every view empty; with backup_config_in_sys false the backup
  // configuration view exists only under PUBLIC.
  explicit HanaStandIn(bool backup_config_in_sys = true);

  // A dialect database over a new connection.
  utils::Status Open(std::unique_ptr<sql::Database>* database) const;
  // Runs SQLite text directly (seeding and reading back); fails the test
  // when it fails.
  void Exec(const std::string& sqlite_statement) const;

  void SetSystemOverview(const std::string& sid, const std::string& instance_number,
                         const std::string& version) const;
  void AddDatabase(const std::string& name, const std::string& active_status) const;
  void AddHost(const std::string& host, const std::string& role) const;
  void AddSecondaryHost(const std::string& host) const;
  void AddIniValue(const std::string& layer, const std::string& database,
                   const std::string& host, const std::string& section, const std::string& key,
                   const std::string& value) const;
  void AddSizeEstimation(const std::string& database, int64_t size) const;
  void AddBackupConfig(const std::string& schema, const std::string& database,
                       const std::string& backint) const;

  void FailStatementsContaining(const std::string& text) const;
  std::vector<std::string> Statements() const;

  std::string dir() const { return sqlite_.dir(); }

 private:
  SqliteOdbc sqlite_;
  std::shared_ptr<StandInState> state_ = std::make_shared<StandInState>();
};

class StandInFactory : public saphana::DatabaseFactoryInterface {
 public:
  struct Call {
    saphana::ConnectionProperties properties;
    std::string secudir;        // the connection's; "<unset>" when none is given
    std::string agent_secudir;  // this process's; "<unset>" when not set
  };

  StandInFactory(const HanaStandIn* stand_in, std::string driver)
      : stand_in_(stand_in), driver_(std::move(driver)) {}

  utils::Status New(const saphana::ConnectionProperties& properties,
                    std::unique_ptr<sql::Database>* database) const override;

  std::vector<Call> Calls() const;

 private:
  const HanaStandIn* stand_in_;
  const std::string driver_;
  mutable std::mutex mutex_;
  mutable std::vector<Call> calls_;
};

vxa::SapHanaConnectionProperties SystemConnection(const std::string& driver);

}  // namespace saphana_testing
