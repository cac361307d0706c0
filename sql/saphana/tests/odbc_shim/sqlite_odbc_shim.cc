// Test driver: the SQLite ODBC driver behind a connection-string parser that
// follows the ODBC rules (a value in braces runs to the closing brace, "}}"
// standing for one '}'), which the SQLite driver's own parser does not.
//
// SQLDriverConnect reads Database and LinkDir from the string, links
// LinkDir/database to the named file and connects the SQLite driver to the
// link, so a file whose name holds ';' or '}' is opened as it is named.
// Every other call is passed to the SQLite driver unchanged.
#include <dlfcn.h>
#include <sql.h>
#include <sqlext.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>

namespace {

constexpr char kSqliteDriver[] = "/usr/lib/x86_64-linux-gnu/odbc/libsqlite3odbc.so";

void* Real(const char* name) {
  static void* const library = dlopen(kSqliteDriver, RTLD_NOW | RTLD_LOCAL);
  return library != nullptr ? dlsym(library, name) : nullptr;
}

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

#define VLM_FORWARD(name, params, args)                       \
  extern "C" SQLRETURN SQL_API name params {                  \
    using Fn = SQLRETURN(SQL_API*) params;                    \
    static const Fn real = reinterpret_cast<Fn>(Real(#name)); \
    return real != nullptr ? real args : SQL_ERROR;           \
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
VLM_FORWARD(SQLPrepare, (SQLHSTMT s, SQLCHAR* t, SQLINTEGER l), (s, t, l))
VLM_FORWARD(SQLExecDirect, (SQLHSTMT s, SQLCHAR* t, SQLINTEGER l), (s, t, l))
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

extern "C" SQLRETURN SQL_API SQLDriverConnect(SQLHDBC dbc, SQLHWND window, SQLCHAR* in,
                                              SQLSMALLINT in_length, SQLCHAR* out,
                                              SQLSMALLINT out_capacity, SQLSMALLINT* out_length,
                                              SQLUSMALLINT completion) {
  using Fn = SQLRETURN(SQL_API*)(SQLHDBC, SQLHWND, SQLCHAR*, SQLSMALLINT, SQLCHAR*, SQLSMALLINT,
                                 SQLSMALLINT*, SQLUSMALLINT);
  static const Fn real = reinterpret_cast<Fn>(Real("SQLDriverConnect"));
  if (real == nullptr) return SQL_ERROR;
  const char* text = reinterpret_cast<const char*>(in);
  const std::string given = in_length == SQL_NTS ? std::string(text) : std::string(text, in_length);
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
