// Test kit: SQLite databases reached through unixODBC and the SQLite ODBC
// driver, standing in for a SAP HANA system. Every connection gets the
// schemas SYS, PUBLIC and SYS_DATABASES attached as further database files
// of the same temporary directory, so statements written against them run
// unchanged. Header only, shared by the tests of the SAP HANA layers.
#pragma once

#include <memory>
#include <string>

#include "sql/saphana/database.h"
#include "testing/temp_dir.h"
#include "utils/status.h"

namespace saphana_testing {

constexpr char kSqliteOdbcDriver[] = "/usr/lib/x86_64-linux-gnu/odbc/libsqlite3odbc.so";

class SqliteOdbc {
 public:
  // The main database file is named by main_file inside the directory.
  explicit SqliteOdbc(const std::string& main_file = "main.db") : main_(dir_.File(main_file)) {}

  const std::string& main_path() const { return main_; }
  std::string dir() const { return dir_.path(); }

  // A description that opens the main database through the driver.
  saphana::ConnectionProperties Properties() const {
    saphana::ConnectionProperties p;
    p.query_timeout_secs = 5;
    p.attributes["DRIVER"] = kSqliteOdbcDriver;
    p.attributes["Database"] = main_;
    return p;
  }

  // Connects and attaches the three schemas.
  utils::Status Open(std::unique_ptr<sql::Database>* db) const {
    utils::Status status = saphana::SapHanaDatabase::New(Properties(), db);
    if (!status.ok()) return status;
    for (const char* schema : {"SYS", "PUBLIC", "SYS_DATABASES"}) {
      status = (*db)->ExecuteStatement(
          "ATTACH DATABASE '" + dir_.File(std::string(schema) + ".db") + "' AS " + schema, nullptr);
      if (!status.ok()) return status;
    }
    return utils::Status::OK();
  }

 private:
  testing_kit::TempDir dir_;
  std::string main_;
};

}  // namespace saphana_testing
