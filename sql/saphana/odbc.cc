/*
 * Wraps the ODBC C API in shared objects that free their handles on destruction and turn failing
 * return codes into exceptions carrying the driver's diagnostics. Control runs from an environment
 * to a connection, to a prepared statement, to a result set. Result sets and metadata hold no
 * handle of their own: they go through the statement's handle, so freeing that one handle cuts
 * them all off. The connection tracks its statements by weak pointers, which lets a disconnect
 * free them without keeping them alive.
 */
#include "sql/saphana/odbc.h"

#include <algorithm>
#include <cstring>

namespace odbc {
namespace {

// Warnings count as success, truncation among them, so code that reads variable-length data
// compares lengths itself. SQL_NO_DATA does not count, so callers for whom it is a normal answer
// test for it before Check.
bool Succeeded(SQLRETURN rc) { return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO; }

// Throws the diagnostics of the handle, or the call's name when it has none.
[[noreturn]] void Throw(SQLSMALLINT handle_type, SQLHANDLE handle, const char* call) {
  // The records must be read before the next ODBC call on this handle, which would discard them. A
  // null handle, as when allocating the environment failed, has no records and falls through to
  // the call's name.
  std::string text = handle != nullptr ? DiagnosticText(handle_type, handle) : std::string();
  if (text.empty()) text = std::string(call) + " failed";
  throw Exception(text);
}

void Check(SQLRETURN rc, SQLSMALLINT handle_type, SQLHANDLE handle, const char* call) {
  if (!Succeeded(rc)) Throw(handle_type, handle, call);
}

}  // namespace

std::string DiagnosticText(SQLSMALLINT handle_type, SQLHANDLE handle) {
  std::string text;
  // Records are numbered from 1, and the first number without one ends the loop. A failure to read
  // diagnostics ends it too, so this function does not throw for ODBC errors.
  for (SQLSMALLINT record = 1;; ++record) {
    SQLCHAR state[SQL_SQLSTATE_SIZE + 1] = {0};
    SQLINTEGER native = 0;
    SQLSMALLINT length = 0;
    std::vector<SQLCHAR> message(1024);
    SQLRETURN rc = SQLGetDiagRec(handle_type, handle, record, state, &native, message.data(),
                                 static_cast<SQLSMALLINT>(message.size()), &length);
    // The reported length leaves out the terminating NUL: 1023 characters fit the first buffer,
    // while a length of 1024 gives a buffer of 1025 and a second read of the same record.
    if (rc == SQL_SUCCESS_WITH_INFO && length >= static_cast<SQLSMALLINT>(message.size())) {
      message.resize(static_cast<size_t>(length) + 1);
      rc = SQLGetDiagRec(handle_type, handle, record, state, &native, message.data(),
                         static_cast<SQLSMALLINT>(message.size()), &length);
    }
    if (!Succeeded(rc)) break;
    const size_t used = std::min(static_cast<size_t>(length > 0 ? length : 0), message.size() - 1);
    if (!text.empty()) text += '\n';
    text += "[" + std::string(reinterpret_cast<const char*>(state)) + "] " +
            std::to_string(native) + ": " +
            std::string(reinterpret_cast<const char*>(message.data()), used);
  }
  return text;
}

// Environment

Reference<Environment> Environment::create() {
  Reference<Environment> env(new Environment);
  Check(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env->env_), SQL_HANDLE_ENV, nullptr,
        "SQLAllocHandle(ENV)");
  // The version has to be declared before a connection is allocated, as the driver manager refuses
  // that on an environment without one. If this throws, env frees the handle.
  Check(SQLSetEnvAttr(env->env_, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3),
                      0),
        SQL_HANDLE_ENV, env->env_, "SQLSetEnvAttr(ODBC_VERSION)");
  return env;
}

Environment::~Environment() {
  if (env_ != SQL_NULL_HENV) SQLFreeHandle(SQL_HANDLE_ENV, env_);
}

Reference<Connection> Environment::createConnection() {
  SQLHDBC dbc = SQL_NULL_HDBC;
  // No connection handle exists yet when this fails, so the diagnostics are taken from the
  // environment.
  Check(SQLAllocHandle(SQL_HANDLE_DBC, env_, &dbc), SQL_HANDLE_ENV, env_, "SQLAllocHandle(DBC)");
  return Reference<Connection>(new Connection(shared_from_this(), dbc));
}

// Connection

Connection::~Connection() {
  // Each statement owns a reference to its connection, so none is left alive here, and each freed
  // its handle before letting go of that reference. The exception is swallowed because one leaving
  // a destructor would end the process.
  try {
    disconnect();
  } catch (const Exception&) {
    // A failed disconnect at destruction has nobody to report to.
  }
  SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
}

void Connection::connect(const char* connection_string) {
  // Receives the completed connection string, which is not used. Should it be cut off, the driver
  // reports only a warning, which Check accepts.
  SQLCHAR out[1024];
  SQLSMALLINT out_length = 0;
  const SQLRETURN rc = SQLDriverConnect(
      dbc_, nullptr, reinterpret_cast<SQLCHAR*>(const_cast<char*>(connection_string)), SQL_NTS, out,
      sizeof(out), &out_length, SQL_DRIVER_NOPROMPT);
  Check(rc, SQL_HANDLE_DBC, dbc_, "SQLDriverConnect");
  // Reached only after a successful connect, so a failed attempt leaves disconnect with nothing to
  // close.
  connected_ = true;
}

void Connection::setAutoCommit(bool on) {
  const SQLULEN value = on ? SQL_AUTOCOMMIT_ON : SQL_AUTOCOMMIT_OFF;
  Check(SQLSetConnectAttr(dbc_, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(value), 0),
        SQL_HANDLE_DBC, dbc_, "SQLSetConnectAttr(AUTOCOMMIT)");
}

void Connection::disconnect() {
  // The statement objects may outlive this loop in their owners' hands, but with a null handle, so
  // their later use throws instead of touching a freed handle.
  for (auto& weak : statements_) {
    if (auto statement = weak.lock()) statement->free();
  }
  statements_.clear();
  if (!connected_) return;
  // Cleared before the call, so that a disconnect that throws is not tried again by the
  // destructor.
  connected_ = false;
  Check(SQLDisconnect(dbc_), SQL_HANDLE_DBC, dbc_, "SQLDisconnect");
}

Reference<PreparedStatement> Connection::prepareStatement(const char* sql) {
  if (!connected_) throw Exception("The connection is not open");
  SQLHSTMT stmt = SQL_NULL_HSTMT;
  Check(SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &stmt), SQL_HANDLE_DBC, dbc_, "SQLAllocHandle(STMT)");
  // The handle gets its owner at once: if SQLPrepare fails below, Check reads the diagnostics
  // first and unwinding then frees the statement.
  Reference<PreparedStatement> prepared(new PreparedStatement(shared_from_this(), stmt));
  // Drop the entries of statements already gone before adding this one.
  std::vector<std::weak_ptr<StatementBase>> alive;
  // Without this pruning the list would grow with each statement prepared on a long-lived
  // connection. With three entries of which two have expired, the list ends up holding two: the
  // survivor and the new one.
  for (auto& weak : statements_) {
    if (!weak.expired()) alive.push_back(weak);
  }
  alive.push_back(prepared);
  statements_.swap(alive);
  Check(SQLPrepare(stmt, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql)), SQL_NTS),
        SQL_HANDLE_STMT, stmt, "SQLPrepare");
  return prepared;
}

// Statements

StatementBase::~StatementBase() { free(); }

void StatementBase::free() {
  if (stmt_ == SQL_NULL_HSTMT) return;
  SQLFreeHandle(SQL_HANDLE_STMT, stmt_);
  stmt_ = SQL_NULL_HSTMT;
}

// Methods here fetch the handle through this check, which is what turns use after a disconnect
// into an exception.
SQLHSTMT StatementBase::handle() const {
  if (stmt_ == SQL_NULL_HSTMT) throw Exception("The statement is closed");
  return stmt_;
}

void StatementBase::setMaxRows(unsigned long rows) {
  SQLHSTMT stmt = handle();
  Check(SQLSetStmtAttr(stmt, SQL_ATTR_MAX_ROWS, reinterpret_cast<SQLPOINTER>(rows), 0),
        SQL_HANDLE_STMT, stmt, "SQLSetStmtAttr(MAX_ROWS)");
}

void StatementBase::setQueryTimeout(unsigned long seconds) {
  SQLHSTMT stmt = handle();
  Check(SQLSetStmtAttr(stmt, SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(seconds), 0),
        SQL_HANDLE_STMT, stmt, "SQLSetStmtAttr(QUERY_TIMEOUT)");
}

// The cursor lives in the statement handle, not in the returned object, so an earlier result set
// has to be gone before the statement is executed again.
Reference<ResultSet> PreparedStatement::executeQuery() {
  SQLHSTMT stmt = handle();
  const SQLRETURN rc = SQLExecute(stmt);
  if (rc != SQL_NO_DATA) Check(rc, SQL_HANDLE_STMT, stmt, "SQLExecute");
  return std::make_shared<ResultSet>(shared_from_this());
}

int64_t PreparedStatement::executeUpdate() {
  SQLHSTMT stmt = handle();
  const SQLRETURN rc = SQLExecute(stmt);
  // ODBC 3 answers this way when an update or delete matched no row, which is a result of 0 and
  // not a failure.
  if (rc == SQL_NO_DATA) return 0;
  Check(rc, SQL_HANDLE_STMT, stmt, "SQLExecute");
  SQLLEN count = 0;
  Check(SQLRowCount(stmt, &count), SQL_HANDLE_STMT, stmt, "SQLRowCount");
  return static_cast<int64_t>(count);
}

// Metadata

SQLLEN ResultSetMetaDataBase::NumericAttribute(unsigned short column, SQLUSMALLINT field) {
  SQLHSTMT stmt = stmt_->handle();
  SQLLEN value = 0;
  Check(SQLColAttribute(stmt, column, field, nullptr, 0, nullptr, &value), SQL_HANDLE_STMT, stmt,
        "SQLColAttribute");
  return value;
}

std::string ResultSetMetaDataBase::StringAttribute(unsigned short column, SQLUSMALLINT field) {
  SQLHSTMT stmt = stmt_->handle();
  std::vector<char> buffer(256);
  SQLSMALLINT length = 0;
  Check(SQLColAttribute(stmt, column, field, buffer.data(), static_cast<SQLSMALLINT>(buffer.size()),
                        &length, nullptr),
        SQL_HANDLE_STMT, stmt, "SQLColAttribute");
  // As with diagnostics, the length excludes the NUL: a name of 300 bytes does not fit 256, so it
  // is read again into 301.
  if (length >= static_cast<SQLSMALLINT>(buffer.size())) {
    buffer.resize(static_cast<size_t>(length) + 1);
    Check(SQLColAttribute(stmt, column, field, buffer.data(),
                          static_cast<SQLSMALLINT>(buffer.size()), &length, nullptr),
          SQL_HANDLE_STMT, stmt, "SQLColAttribute");
  }
  const size_t used = std::min(static_cast<size_t>(length > 0 ? length : 0), buffer.size() - 1);
  return std::string(buffer.data(), used);
}

unsigned short ResultSetMetaDataBase::getColumnCount() {
  SQLHSTMT stmt = stmt_->handle();
  SQLSMALLINT count = 0;
  Check(SQLNumResultCols(stmt, &count), SQL_HANDLE_STMT, stmt, "SQLNumResultCols");
  // A statement that yields no result set reports 0 columns.
  return static_cast<unsigned short>(count < 0 ? 0 : count);
}

short ResultSetMetaDataBase::getColumnType(unsigned short column) {
  // SQLDescribeCol reports the SQL data type code; some drivers answer the
  // concise-type attribute with the C type instead.
  SQLHSTMT stmt = stmt_->handle();
  SQLSMALLINT type = 0;
  SQLULEN size = 0;
  SQLSMALLINT digits = 0;
  SQLSMALLINT nullable = 0;
  SQLSMALLINT name_length = 0;
  Check(SQLDescribeCol(stmt, column, nullptr, 0, &name_length, &type, &size, &digits, &nullable),
        SQL_HANDLE_STMT, stmt, "SQLDescribeCol");
  return type;
}

bool ResultSetMetaDataBase::isNullable(unsigned short column) {
  // A driver that cannot tell whether the column takes nulls gives a third answer, which reads as
  // false here.
  return NumericAttribute(column, SQL_DESC_NULLABLE) == SQL_NULLABLE;
}

unsigned long ResultSetMetaDataBase::getColumnLength(unsigned short column) {
  return static_cast<unsigned long>(NumericAttribute(column, SQL_DESC_LENGTH));
}

unsigned short ResultSetMetaDataBase::getPrecision(unsigned short column) {
  return static_cast<unsigned short>(NumericAttribute(column, SQL_DESC_PRECISION));
}

unsigned short ResultSetMetaDataBase::getScale(unsigned short column) {
  return static_cast<unsigned short>(NumericAttribute(column, SQL_DESC_SCALE));
}

std::string ResultSetMetaData::getColumnName(unsigned short column) {
  return StringAttribute(column, SQL_DESC_NAME);
}

std::string ResultSetMetaData::getColumnTypeName(unsigned short column) {
  return StringAttribute(column, SQL_DESC_TYPE_NAME);
}

// Result sets

ResultSet::~ResultSet() {
  // Close the cursor so that the statement could run again; the statement
  // may already have been freed by a disconnect.
  try {
    // SQL_CLOSE drops the cursor and its pending rows but keeps the handle and the prepared
    // statement.
    SQLFreeStmt(stmt_->handle(), SQL_CLOSE);
  } catch (const Exception&) {
  }
}

Reference<ResultSetMetaData> ResultSet::getMetaData() {
  return std::make_shared<ResultSetMetaData>(stmt_);
}

bool ResultSet::next() {
  SQLHSTMT stmt = stmt_->handle();
  // No columns are bound, so this only moves the cursor, and the getters then fetch values from
  // the current row. The cursor starts before the first row, so next must succeed before any
  // getter is called.
  const SQLRETURN rc = SQLFetch(stmt);
  if (rc == SQL_NO_DATA) return false;
  Check(rc, SQL_HANDLE_STMT, stmt, "SQLFetch");
  return true;
}

// T must have exactly the size of the C type named by c_type, because drivers ignore the buffer
// length for fixed-size types and write the full value.
template <typename T>
Nullable<T> ResultSet::GetFixed(unsigned short column, SQLSMALLINT c_type) {
  SQLHSTMT stmt = stmt_->handle();
  T value{};
  SQLLEN indicator = 0;
  Check(SQLGetData(stmt, column, c_type, &value, sizeof(value), &indicator), SQL_HANDLE_STMT, stmt,
        "SQLGetData");
  if (indicator == SQL_NULL_DATA) return Nullable<T>();
  return Nullable<T>(value);
}

Nullable<bool> ResultSet::getBoolean(unsigned short column) {
  // SQL_C_BIT writes one byte, so it is read as an unsigned char and then converted, not written
  // straight into a bool.
  const Nullable<unsigned char> bit = GetFixed<unsigned char>(column, SQL_C_BIT);
  if (bit.isNull()) return Nullable<bool>();
  return Nullable<bool>(*bit != 0);
}

Nullable<double> ResultSet::getDouble(unsigned short column) {
  return GetFixed<double>(column, SQL_C_DOUBLE);
}

Nullable<float> ResultSet::getFloat(unsigned short column) {
  return GetFixed<float>(column, SQL_C_FLOAT);
}

Nullable<int32_t> ResultSet::getInt(unsigned short column) {
  return GetFixed<int32_t>(column, SQL_C_SLONG);
}

Nullable<int64_t> ResultSet::getLong(unsigned short column) {
  return GetFixed<int64_t>(column, SQL_C_SBIGINT);
}

Nullable<std::string> ResultSet::getString(unsigned short column) {
  SQLHSTMT stmt = stmt_->handle();
  std::string value;
  std::vector<char> chunk(4096);
  for (;;) {
    SQLLEN indicator = 0;
    // Repeated calls on one column continue where the last stopped, and the indicator gives the
    // bytes left before the call. For 10000 bytes it reads 10000, 5905, then 1810, and the parts
    // appended are 4095, 4095 and 1810.
    const SQLRETURN rc = SQLGetData(stmt, column, SQL_C_CHAR, chunk.data(),
                                    static_cast<SQLLEN>(chunk.size()), &indicator);
    if (rc == SQL_NO_DATA) break;
    Check(rc, SQL_HANDLE_STMT, stmt, "SQLGetData");
    if (indicator == SQL_NULL_DATA) return Nullable<std::string>();
    // Each part but the last fills the buffer and ends in the terminating NUL.
    const bool truncated =
        rc == SQL_SUCCESS_WITH_INFO &&
        (indicator == SQL_NO_TOTAL || indicator >= static_cast<SQLLEN>(chunk.size()));
    if (truncated) {
      value.append(chunk.data(), chunk.size() - 1);
      continue;
    }
    // Appending by count keeps NUL bytes inside the value, and a count of 0 gives an empty string
    // that is not null.
    value.append(chunk.data(), static_cast<size_t>(indicator));
    break;
  }
  return Nullable<std::string>(std::move(value));
}

}  // namespace odbc
