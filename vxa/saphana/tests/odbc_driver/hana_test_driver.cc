// Test driver standing in for SAP HANA's ODBC driver in a connection
// process: the SQLite ODBC driver over the database files of a HanaStandIn
// that sit in this driver's own directory (main.db, with SYS.db, PUBLIC.db
// and SYS_DATABASES.db attached under their schema names), so the agent's
// connection attributes reach it unchanged.
//
// SQLDriverConnect first appends one line to connects.log in its directory:
//   pid=<pid> uids=<real> <effective> <saved> SECUDIR=<value or <unset>>
//   HOME=<value> SERVERNODE=<value>
// A SERVERNODE that ends in ":hang" then never returns (a server that
// accepts the connection and never answers). SQLPrepare and SQLExecDirect
// hand queries on in SQLite's dialect (hana_dialect.h); every other call is
// the SQLite driver's.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "sql/saphana/tests/odbc_shim/sqlite_forwarding.h"
#include "vxa/saphana/tests/hana_dialect.h"

namespace {

using sqlite_odbc::DriverConnectFn;
using sqlite_odbc::Real;
using sqlite_odbc::StatementFn;

std::string OwnDirectory() {
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&OwnDirectory), &info) == 0 || info.dli_fname == nullptr) {
    return ".";
  }
  const std::string path = info.dli_fname;
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

void Record(const std::string& dir, const std::string& server_node) {
  uid_t real = 0, effective = 0, saved = 0;
  getresuid(&real, &effective, &saved);
  const char* secudir = getenv("SECUDIR");
  const char* home = getenv("HOME");
  const std::string line = "pid=" + std::to_string(getpid()) + " uids=" + std::to_string(real) +
                           " " + std::to_string(effective) + " " + std::to_string(saved) +
                           " SECUDIR=" + (secudir != nullptr ? secudir : "<unset>") +
                           " HOME=" + (home != nullptr ? home : "") +
                           " SERVERNODE=" + server_node + "\n";
  const int fd = open((dir + "/connects.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC,
                      0644);
  if (fd < 0) return;
  (void)!write(fd, line.data(), line.size());
  close(fd);
}

// Hands a statement on to real (the SQLite driver's SQLPrepare or
// SQLExecDirect) in SQLite's dialect.
SQLRETURN Translated(StatementFn real, SQLHSTMT stmt, SQLCHAR* text, SQLINTEGER length) {
  if (real == nullptr) return SQL_ERROR;
  std::string sql = saphana_testing::TranslateHanaQuery(sqlite_odbc::Text(text, length));
  return real(stmt, reinterpret_cast<SQLCHAR*>(&sql[0]), SQL_NTS);
}

}  // namespace

extern "C" SQLRETURN SQL_API SQLPrepare(SQLHSTMT stmt, SQLCHAR* text, SQLINTEGER length) {
  static const StatementFn real = reinterpret_cast<StatementFn>(Real("SQLPrepare"));
  return Translated(real, stmt, text, length);
}

extern "C" SQLRETURN SQL_API SQLExecDirect(SQLHSTMT stmt, SQLCHAR* text, SQLINTEGER length) {
  static const StatementFn real = reinterpret_cast<StatementFn>(Real("SQLExecDirect"));
  return Translated(real, stmt, text, length);
}

extern "C" SQLRETURN SQL_API SQLDriverConnect(SQLHDBC dbc, SQLHWND window, SQLCHAR* in,
                                              SQLSMALLINT in_length, SQLCHAR* out,
                                              SQLSMALLINT out_capacity, SQLSMALLINT* out_length,
                                              SQLUSMALLINT completion) {
  static const DriverConnectFn real = reinterpret_cast<DriverConnectFn>(Real("SQLDriverConnect"));
  // The SQLite driver's own calls (a plain call would reach the driver
  // manager's functions of the same names).
  static const StatementFn exec = reinterpret_cast<StatementFn>(Real("SQLExecDirect"));
  using Alloc = SQLRETURN(SQL_API*)(SQLSMALLINT, SQLHANDLE, SQLHANDLE*);
  static const Alloc alloc = reinterpret_cast<Alloc>(Real("SQLAllocHandle"));
  using Free = SQLRETURN(SQL_API*)(SQLSMALLINT, SQLHANDLE);
  static const Free free_handle = reinterpret_cast<Free>(Real("SQLFreeHandle"));
  if (real == nullptr || exec == nullptr || alloc == nullptr || free_handle == nullptr) {
    return SQL_ERROR;
  }
  const std::string given = sqlite_odbc::Text(in, in_length);
  const std::string dir = OwnDirectory();
  std::map<std::string, std::string> pairs;
  (void)sqlite_odbc::ParseConnectionString(given, &pairs);  // what precedes a fault counts
  const std::string server_node = pairs["SERVERNODE"];
  Record(dir, server_node);
  const std::string hang = ":hang";
  if (server_node.size() >= hang.size() &&
      server_node.compare(server_node.size() - hang.size(), hang.size(), hang) == 0) {
    for (;;) pause();
  }
  std::string forwarded = "Database=" + dir + "/main.db;";
  SQLRETURN rc = real(dbc, window, reinterpret_cast<SQLCHAR*>(&forwarded[0]), SQL_NTS, out,
                      out_capacity, out_length, completion);
  if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO) return rc;
  SQLHSTMT stmt = SQL_NULL_HSTMT;
  if (alloc(SQL_HANDLE_STMT, dbc, &stmt) != SQL_SUCCESS) return SQL_ERROR;
  for (const char* schema : {"SYS", "PUBLIC", "SYS_DATABASES"}) {
    std::string attach =
        "ATTACH DATABASE '" + dir + "/" + schema + ".db' AS " + std::string(schema);
    rc = exec(stmt, reinterpret_cast<SQLCHAR*>(&attach[0]), SQL_NTS);
    if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO) break;
  }
  free_handle(SQL_HANDLE_STMT, stmt);
  return rc == SQL_SUCCESS_WITH_INFO ? SQL_SUCCESS : rc;
}
