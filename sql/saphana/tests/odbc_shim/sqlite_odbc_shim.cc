// Test driver: the SQLite ODBC driver behind a connection-string parser that
// follows the ODBC rules (a value in braces runs to the closing brace, "}}"
// standing for one '}'), which the SQLite driver's own parser does not.
//
// SQLDriverConnect reads Database and LinkDir from the string, links
// LinkDir/database to the named file and connects the SQLite driver to the
// link, so a file whose name holds ';' or '}' is opened as it is named.
// Every other call is passed to the SQLite driver unchanged.
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>

#include "sql/saphana/tests/odbc_shim/sqlite_forwarding.h"

namespace {

using sqlite_odbc::DriverConnectFn;
using sqlite_odbc::Real;

}  // namespace

VLM_FORWARD(SQLPrepare, (SQLHSTMT s, SQLCHAR* t, SQLINTEGER l), (s, t, l))
VLM_FORWARD(SQLExecDirect, (SQLHSTMT s, SQLCHAR* t, SQLINTEGER l), (s, t, l))

extern "C" SQLRETURN SQL_API SQLDriverConnect(SQLHDBC dbc, SQLHWND window, SQLCHAR* in,
                                              SQLSMALLINT in_length, SQLCHAR* out,
                                              SQLSMALLINT out_capacity, SQLSMALLINT* out_length,
                                              SQLUSMALLINT completion) {
  static const DriverConnectFn real = reinterpret_cast<DriverConnectFn>(Real("SQLDriverConnect"));
  if (real == nullptr) return SQL_ERROR;
  const std::string given = sqlite_odbc::Text(in, in_length);
  std::map<std::string, std::string> pairs;
  if (!sqlite_odbc::ParseConnectionString(given, &pairs) || pairs.count("DATABASE") == 0 ||
      pairs.count("LINKDIR") == 0) {
    return SQL_ERROR;
  }
  const std::string link = pairs["LINKDIR"] + "/database";
  unlink(link.c_str());
  if (symlink(pairs["DATABASE"].c_str(), link.c_str()) != 0) return SQL_ERROR;
  std::string forwarded = "Database=" + link + ";";
  return real(dbc, window, reinterpret_cast<SQLCHAR*>(&forwarded[0]), SQL_NTS, out, out_capacity,
              out_length, completion);
}
