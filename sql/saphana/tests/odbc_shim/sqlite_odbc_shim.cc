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

// Keys in upper case; false for a malformed string.
bool Parse(const std::string& in, std::map<std::string, std::string>* out) {
  size_t i = 0;
  while (i < in.size()) {
    if (in[i] == ';') {
      ++i;
      continue;
    }
    const size_t eq = in.find('=', i);
    if (eq == std::string::npos) return false;
    std::string key = in.substr(i, eq - i);
    for (char& c : key) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    i = eq + 1;
    std::string value;
    if (i < in.size() && in[i] == '{') {
      ++i;
      for (;;) {
        if (i >= in.size()) return false;
        if (in[i] == '}') {
          if (i + 1 < in.size() && in[i + 1] == '}') {
            value += '}';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        value += in[i++];
      }
      if (i < in.size() && in[i] != ';') return false;
    } else {
      const size_t end = in.find(';', i);
      value = in.substr(i, end == std::string::npos ? std::string::npos : end - i);
      i = end == std::string::npos ? in.size() : end;
    }
    (*out)[key] = value;
  }
  return true;
}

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
  if (!Parse(given, &pairs) || pairs.count("DATABASE") == 0 || pairs.count("LINKDIR") == 0) {
    return SQL_ERROR;
  }
  const std::string link = pairs["LINKDIR"] + "/database";
  unlink(link.c_str());
  if (symlink(pairs["DATABASE"].c_str(), link.c_str()) != 0) return SQL_ERROR;
  std::string forwarded = "Database=" + link + ";";
  return real(dbc, window, reinterpret_cast<SQLCHAR*>(&forwarded[0]), SQL_NTS, out, out_capacity,
              out_length, completion);
}
