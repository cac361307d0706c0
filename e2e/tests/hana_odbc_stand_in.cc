// Test driver: a SAP HANA system as host_agent reaches it through ODBC, made
// of SQLite database files. The end-to-end test puts it beside those files
// as the "SAP HANA ODBC driver" of its connection properties; host_agent's
// connection process, run as <sid>adm, then talks to these files through the
// real driver manager.
//
// SQLDriverConnect ignores the connection string (server node, user and
// password) and opens main.db of the driver's own directory through the
// SQLite ODBC driver, attaching SYS.db, PUBLIC.db and SYS_DATABASES.db of
// the same directory under those schema names. A statement that begins with
// "ALTER SYSTEM" (SAP HANA's configuration change, which SQLite cannot
// parse) is not run but recorded as one row of main.vlm_altered(statement),
// so the test reads back what configuration asked for. Every other call goes
// to the SQLite driver unchanged.
#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "sql/saphana/tests/odbc_shim/sqlite_forwarding.h"

namespace {

constexpr char kAlter[] = "ALTER SYSTEM";

using sqlite_odbc::Real;

// The directory this driver was loaded from, or "" when unknown.
std::string OwnDirectory() {
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&OwnDirectory), &info) == 0 || info.dli_fname == nullptr) {
    return std::string();
  }
  const std::string path = info.dli_fname;
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string Text(SQLCHAR* text, SQLINTEGER length) {
  const char* p = reinterpret_cast<const char*>(text);
  if (p == nullptr) return std::string();
  return length == SQL_NTS ? std::string(p) : std::string(p, static_cast<size_t>(length));
}

// The statement SQLite gets for one the agent sent.
std::string Rewrite(const std::string& statement) {
  if (statement.compare(0, std::strlen(kAlter), kAlter) != 0) return statement;
  std::string quoted;
  for (char c : statement) {
    quoted += c;
    if (c == '\'') quoted += '\'';
  }
  return "INSERT INTO main.vlm_altered (statement) VALUES ('" + quoted + "')";
}

}  // namespace

extern "C" SQLRETURN SQL_API SQLPrepare(SQLHSTMT s, SQLCHAR* text, SQLINTEGER length) {
  using Fn = SQLRETURN(SQL_API*)(SQLHSTMT, SQLCHAR*, SQLINTEGER);
  static const Fn real = reinterpret_cast<Fn>(Real("SQLPrepare"));
  if (real == nullptr) return SQL_ERROR;
  std::string statement = Rewrite(Text(text, length));
  return real(s, reinterpret_cast<SQLCHAR*>(&statement[0]), SQL_NTS);
}

extern "C" SQLRETURN SQL_API SQLExecDirect(SQLHSTMT s, SQLCHAR* text, SQLINTEGER length) {
  using Fn = SQLRETURN(SQL_API*)(SQLHSTMT, SQLCHAR*, SQLINTEGER);
  static const Fn real = reinterpret_cast<Fn>(Real("SQLExecDirect"));
  if (real == nullptr) return SQL_ERROR;
  std::string statement = Rewrite(Text(text, length));
  return real(s, reinterpret_cast<SQLCHAR*>(&statement[0]), SQL_NTS);
}

extern "C" SQLRETURN SQL_API SQLDriverConnect(SQLHDBC dbc, SQLHWND window, SQLCHAR* /*in*/,
                                              SQLSMALLINT /*in_length*/, SQLCHAR* out,
                                              SQLSMALLINT out_capacity, SQLSMALLINT* out_length,
                                              SQLUSMALLINT completion) {
  using Connect = SQLRETURN(SQL_API*)(SQLHDBC, SQLHWND, SQLCHAR*, SQLSMALLINT, SQLCHAR*,
                                      SQLSMALLINT, SQLSMALLINT*, SQLUSMALLINT);
  using Alloc = SQLRETURN(SQL_API*)(SQLSMALLINT, SQLHANDLE, SQLHANDLE*);
  using Free = SQLRETURN(SQL_API*)(SQLSMALLINT, SQLHANDLE);
  using Exec = SQLRETURN(SQL_API*)(SQLHSTMT, SQLCHAR*, SQLINTEGER);
  static const Connect real = reinterpret_cast<Connect>(Real("SQLDriverConnect"));
  static const Alloc alloc = reinterpret_cast<Alloc>(Real("SQLAllocHandle"));
  static const Free release = reinterpret_cast<Free>(Real("SQLFreeHandle"));
  static const Exec exec = reinterpret_cast<Exec>(Real("SQLExecDirect"));
  const std::string dir = OwnDirectory();
  if (real == nullptr || alloc == nullptr || release == nullptr || exec == nullptr ||
      dir.empty()) {
    return SQL_ERROR;
  }
  std::string connection = "Database=" + dir + "/main.db;";
  SQLRETURN rc = real(dbc, window, reinterpret_cast<SQLCHAR*>(&connection[0]), SQL_NTS, out,
                      out_capacity, out_length, completion);
  if (!SQL_SUCCEEDED(rc)) return rc;
  for (const char* schema : {"SYS", "PUBLIC", "SYS_DATABASES"}) {
    SQLHANDLE stmt = nullptr;
    if (!SQL_SUCCEEDED(alloc(SQL_HANDLE_STMT, dbc, &stmt))) return SQL_ERROR;
    std::string attach =
        "ATTACH DATABASE '" + dir + "/" + schema + ".db' AS " + schema;
    rc = exec(stmt, reinterpret_cast<SQLCHAR*>(&attach[0]), SQL_NTS);
    release(SQL_HANDLE_STMT, stmt);
    if (!SQL_SUCCEEDED(rc)) return SQL_ERROR;
  }
  return SQL_SUCCESS;
}
