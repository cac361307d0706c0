// saphana::SapHanaDatabase: the abstract SQL interface over one ODBC
// connection to a SAP HANA system, in this process (any ODBC driver named by
// the connection description works the same way). host_agent itself never
// opens one: the driver belongs to the system's administration user, so a
// connection runs in a process of that user (sql/saphana/connection_process.h,
// whose child serves it with this class).
//
// New builds the connection string from the description (UID, DSN, the
// attributes, PWD last; blank values are left out), connects with automatic
// commit and hands out a database that owns its own ODBC environment and
// connection. Connection-string values that hold ';', '{', '}' or '=', or
// blanks at either end, are written in braces with each '}' doubled; a value
// holding NUL, CR or LF is refused. The password is never logged.
//
// ExecuteStatement runs a statement that begins with "SELECT" (exactly, at
// position 0) as a query and hands out a cursor; any other statement is run
// as an update. Every statement gets the description's time-out. Cursors
// keep their result set alive after the call that made them; values are read
// by the column's ODBC type (character types as strings, tinyint, smallint and
// integer as 32-bit, bigint as 64-bit integers, float, double, boolean); a
// NULL value is handed out as an empty pointer, any other type is refused.
//
// Every ODBC failure becomes a generic utils::Status whose text is the
// driver's diagnostics on one line, logged at ERROR; nothing throws. A
// database and its cursors belong to one thread; each database has its own
// environment, so concurrent requests never share ODBC state.
//
// ConnectionProperties::process says how a connection process is set up:
// its user, the SECUDIR of its environment and a library to name once as the
// driver before the connect; SapHanaDatabase::New itself does not read it.
// CheckColumnIndex and NullColumnPropertiesArgument are the two cursor
// failures that every sql::Rows of this layer gives alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "sql/database_interface.h"
#include "sql/saphana/odbc.h"
#include "utils/status.h"

namespace saphana {

// How the process that holds a connection is set up.
struct ConnectionProcess {
  std::string user;             // the system's administration user (<sid>adm)
  std::string secudir;          // SECUDIR of its environment; "": left unset
  std::string preload_library;  // named once as the driver first; "": none
};

struct ConnectionProperties {
  std::string username;
  std::string password;
  std::string dsn;
  int32_t query_timeout_secs = 0;
  std::unordered_map<std::string, std::string> attributes;
  ConnectionProcess process;
};

// OK for index below count; otherwise the failure "Column index exceeds
// number of columns in result set. index: <i>, num columns: <n>", logged at
// ERROR.
utils::Status CheckColumnIndex(unsigned int index, size_t count);
// The failure of GetColumnProperties without an output vector (not logged).
utils::Status NullColumnPropertiesArgument();

class DatabaseFactoryInterface {
 public:
  virtual ~DatabaseFactoryInterface() = default;
  // On success *database owns a connected database (what it held before is
  // destroyed); on failure it is left as it was.
  virtual utils::Status New(const ConnectionProperties& properties,
                            std::unique_ptr<sql::Database>* database) const = 0;
};

class SapHanaDatabase : public sql::Database {
 public:
  struct ColumnInfo {
    std::string name;
    int16_t data_type = 0;
    std::string type_name;
    bool nullable = false;
    uint64_t length = 0;
    uint64_t precision = 0;
    uint64_t scale = 0;
  };

  class Rows : public sql::Rows {
   public:
    Rows(odbc::Reference<odbc::ResultSet> result_set,
         std::shared_ptr<std::vector<ColumnInfo>> column_infos)
        : result_set_(std::move(result_set)), column_infos_(std::move(column_infos)) {}
    ~Rows() override = default;

    utils::Status GetColumnProperties(std::vector<sql::ColumnProperties>* properties) override;
    utils::Status Next(bool* done) override;
    utils::Status ColumnValueAt(unsigned int index,
                                std::unique_ptr<sql::ColumnValue>* value) override;

   private:
    odbc::Reference<odbc::ResultSet> result_set_;
    std::shared_ptr<std::vector<ColumnInfo>> column_infos_;
  };

  static utils::Status New(const ConnectionProperties& properties,
                           std::unique_ptr<sql::Database>* database);
  ~SapHanaDatabase() override;

  utils::Status ExecuteStatement(const std::string& sql, std::unique_ptr<sql::Rows>* rows) override;

  // Appends key=value; to *conn_string, the value brace-quoted when it needs
  // it; fails (appending nothing) for a value holding NUL, CR or LF.
  static utils::Status AppendAttribute(const std::string& key, const std::string& value,
                                       std::string* conn_string);
  // Runs block; an odbc::Exception becomes a generic status with the text on
  // one line, logged at ERROR.
  static utils::Status ExecuteOdbcBlock(const std::function<void()>& block);

 private:
  SapHanaDatabase(odbc::Reference<odbc::Environment> env, odbc::Reference<odbc::Connection> conn,
                  int32_t query_timeout_secs)
      : env_(std::move(env)), conn_(std::move(conn)), query_timeout_secs_(query_timeout_secs) {}

  bool IsSelectStatementType(const std::string& sql) const;
  utils::Status PrepareColumnInfo(odbc::Reference<odbc::ResultSetMetaData> metadata,
                                  const std::shared_ptr<std::vector<ColumnInfo>>& columns) const;

  odbc::Reference<odbc::Environment> env_;
  odbc::Reference<odbc::Connection> conn_;
  int32_t query_timeout_secs_;
};

}  // namespace saphana
