// The test drivers that stand in for SAP HANA's ODBC driver pass most calls
// on to Debian's SQLite ODBC driver unchanged; this header gives them that
// part once. Include it in one source file of a driver (it defines
// functions):
//  - Real(name): the SQLite driver's function of that name, or nullptr when
//    the driver or the name cannot be found (the library is opened once).
//  - DriverConnectFn and StatementFn: the types of SQLDriverConnect and of
//    SQLPrepare/SQLExecDirect, to call the SQLite driver's through.
//  - Text(text, length): an ODBC string argument as a string (length
//    SQL_NTS: up to its NUL).
//  - ParseConnectionString(in, out): the pairs of a connection string by
//    the ODBC rules (a value in braces runs to the closing brace, "}}"
//    standing for one '}'), keys in upper case, a later key replacing an
//    earlier one; false for a malformed string (out then holds the pairs
//    before the fault).
//  - VLM_FORWARD(name, params, args): defines the ODBC call name as a call
//    of the SQLite driver's one (SQL_ERROR when it is missing).
//  - The forwarded calls below: every call a driver passes on unchanged,
//    that is all but SQLDriverConnect, SQLPrepare and SQLExecDirect, which
//    each driver defines itself (forwarding with VLM_FORWARD, or changing
//    what it hands on).
#pragma once

#include <dlfcn.h>
#include <sql.h>
#include <sqlext.h>

#include <cctype>
#include <cstddef>
#include <map>
#include <string>

namespace sqlite_odbc {

constexpr char kSqliteDriver[] = "/usr/lib/x86_64-linux-gnu/odbc/libsqlite3odbc.so";

inline void* Real(const char* name) {
  static void* const library = dlopen(kSqliteDriver, RTLD_NOW | RTLD_LOCAL);
  return library != nullptr ? dlsym(library, name) : nullptr;
}

using DriverConnectFn = SQLRETURN(SQL_API*)(SQLHDBC, SQLHWND, SQLCHAR*, SQLSMALLINT, SQLCHAR*,
                                            SQLSMALLINT, SQLSMALLINT*, SQLUSMALLINT);
using StatementFn = SQLRETURN(SQL_API*)(SQLHSTMT, SQLCHAR*, SQLINTEGER);

inline std::string Text(const SQLCHAR* text, SQLINTEGER length) {
  const char* chars = reinterpret_cast<const char*>(text);
  return length == SQL_NTS ? std::string(chars) : std::string(chars, static_cast<size_t>(length));
}

inline bool ParseConnectionString(const std::string& in,
                                  std::map<std::string, std::string>* out) {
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

}  // namespace sqlite_odbc

#define VLM_FORWARD(name, params, args)                                    \
  extern "C" SQLRETURN SQL_API name params {                               \
    using Fn = SQLRETURN(SQL_API*) params;                                 \
    static const Fn real = reinterpret_cast<Fn>(sqlite_odbc::Real(#name)); \
    return real != nullptr ? real args : SQL_ERROR;                        \
  }

VLM_FORWARD(SQLAllocHandle, (SQLSMALLINT t, SQLHANDLE in, SQLHANDLE* out), (t, in, out))
VLM_FORWARD(SQLFreeHandle, (SQLSMALLINT t, SQLHANDLE h), (t, h))
VLM_FORWARD(SQLSetEnvAttr, (SQLHENV e, SQLINTEGER a, SQLPOINTER v, SQLINTEGER l), (e, a, v, l))
VLM_FORWARD(SQLGetEnvAttr, (SQLHENV e, SQLINTEGER a, SQLPOINTER v, SQLINTEGER l, SQLINTEGER* o),
            (e, a, v, l, o))
VLM_FORWARD(SQLSetConnectAttr, (SQLHDBC c, SQLINTEGER a, SQLPOINTER v, SQLINTEGER l), (c, a, v, l))
VLM_FORWARD(SQLGetConnectAttr, (SQLHDBC c, SQLINTEGER a, SQLPOINTER v, SQLINTEGER l, SQLINTEGER* o),
            (c, a, v, l, o))
VLM_FORWARD(SQLDisconnect, (SQLHDBC c), (c))
VLM_FORWARD(SQLSetStmtAttr, (SQLHSTMT s, SQLINTEGER a, SQLPOINTER v, SQLINTEGER l), (s, a, v, l))
VLM_FORWARD(SQLGetStmtAttr, (SQLHSTMT s, SQLINTEGER a, SQLPOINTER v, SQLINTEGER l, SQLINTEGER* o),
            (s, a, v, l, o))
VLM_FORWARD(SQLExecute, (SQLHSTMT s), (s))
VLM_FORWARD(SQLRowCount, (SQLHSTMT s, SQLLEN* n), (s, n))
VLM_FORWARD(SQLNumResultCols, (SQLHSTMT s, SQLSMALLINT* n), (s, n))
VLM_FORWARD(SQLColAttribute,
            (SQLHSTMT s, SQLUSMALLINT c, SQLUSMALLINT f, SQLPOINTER p, SQLSMALLINT l,
             SQLSMALLINT* o, SQLLEN* n),
            (s, c, f, p, l, o, n))
VLM_FORWARD(SQLDescribeCol,
            (SQLHSTMT s, SQLUSMALLINT c, SQLCHAR* n, SQLSMALLINT l, SQLSMALLINT* nl, SQLSMALLINT* t,
             SQLULEN* z, SQLSMALLINT* d, SQLSMALLINT* u),
            (s, c, n, l, nl, t, z, d, u))
VLM_FORWARD(SQLFetch, (SQLHSTMT s), (s))
VLM_FORWARD(SQLGetData,
            (SQLHSTMT s, SQLUSMALLINT c, SQLSMALLINT t, SQLPOINTER p, SQLLEN l, SQLLEN* i),
            (s, c, t, p, l, i))
VLM_FORWARD(SQLFreeStmt, (SQLHSTMT s, SQLUSMALLINT o), (s, o))
VLM_FORWARD(SQLCloseCursor, (SQLHSTMT s), (s))
VLM_FORWARD(SQLGetDiagRec,
            (SQLSMALLINT t, SQLHANDLE h, SQLSMALLINT r, SQLCHAR* st, SQLINTEGER* n, SQLCHAR* m,
             SQLSMALLINT l, SQLSMALLINT* o),
            (t, h, r, st, n, m, l, o))
VLM_FORWARD(SQLGetDiagField,
            (SQLSMALLINT t, SQLHANDLE h, SQLSMALLINT r, SQLSMALLINT f, SQLPOINTER p, SQLSMALLINT l,
             SQLSMALLINT* o),
            (t, h, r, f, p, l, o))
VLM_FORWARD(SQLGetInfo, (SQLHDBC c, SQLUSMALLINT i, SQLPOINTER p, SQLSMALLINT l, SQLSMALLINT* o),
            (c, i, p, l, o))
VLM_FORWARD(SQLEndTran, (SQLSMALLINT t, SQLHANDLE h, SQLSMALLINT c), (t, h, c))
