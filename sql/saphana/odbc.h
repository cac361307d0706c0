// A thin RAII layer over the unixODBC driver manager: an environment, its
// connections, prepared statements, their result sets with typed nullable
// getters, and result-set metadata.
//
// Objects are handed out as odbc::Reference (shared ownership). Each object
// keeps what it was made from alive: a connection its environment, a
// statement its connection, a result set its statement. Disconnecting a
// connection first frees the handles of the statements still open on it;
// later calls on those statements or their result sets throw.
//
// Every failure is thrown as odbc::Exception. Its what() joins the driver
// manager's and driver's diagnostic records, one per line, each written as
// "[SQLSTATE] native error: message"; a failure without records names the
// call that failed. Column numbers are 1-based, as in ODBC.
//
// Nothing here is shared between threads: a connection and everything made
// from it belong to one thread at a time.
#pragma once

#include <sql.h>
#include <sqlext.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace odbc {

template <typename T>
using Reference = std::shared_ptr<T>;

class Exception : public std::exception {
 public:
  explicit Exception(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// A value with a null flag.
template <typename T>
class Nullable {
 public:
  Nullable() = default;
  explicit Nullable(T value) : value_(std::move(value)), null_(false) {}
  bool isNull() const { return null_; }
  const T& operator*() const { return value_; }

 private:
  T value_{};
  bool null_ = true;
};

class Connection;
class PreparedStatement;
class ResultSet;

class Environment : public std::enable_shared_from_this<Environment> {
 public:
  // Allocates an ODBC 3 environment.
  static Reference<Environment> create();
  ~Environment();
  Environment(const Environment&) = delete;
  Environment& operator=(const Environment&) = delete;

  Reference<Connection> createConnection();

 private:
  Environment() = default;
  SQLHENV env_ = SQL_NULL_HENV;
};

class StatementBase;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // SQLDriverConnect with the whole connection string, no prompting.
  void connect(const char* connection_string);
  void setAutoCommit(bool on);
  // Frees the open statements, then disconnects; a no-op when not connected.
  void disconnect();
  Reference<PreparedStatement> prepareStatement(const char* sql);

  SQLHDBC handle() const { return dbc_; }

 private:
  friend class Environment;
  Connection(Reference<Environment> env, SQLHDBC dbc) : env_(std::move(env)), dbc_(dbc) {}

  Reference<Environment> env_;
  SQLHDBC dbc_ = SQL_NULL_HDBC;
  bool connected_ = false;
  std::vector<std::weak_ptr<StatementBase>> statements_;
};

class StatementBase {
 public:
  virtual ~StatementBase();
  StatementBase(const StatementBase&) = delete;
  StatementBase& operator=(const StatementBase&) = delete;

  // 0 is no limit.
  void setMaxRows(unsigned long rows);
  // Seconds; 0 is no time-out.
  void setQueryTimeout(unsigned long seconds);

  // The statement handle; throws when the statement was freed.
  SQLHSTMT handle() const;
  // Frees the handle (idempotent).
  void free();

 protected:
  StatementBase(Reference<Connection> conn, SQLHSTMT stmt) : conn_(std::move(conn)), stmt_(stmt) {}

  Reference<Connection> conn_;
  SQLHSTMT stmt_ = SQL_NULL_HSTMT;
};

class PreparedStatement : public StatementBase,
                          public std::enable_shared_from_this<PreparedStatement> {
 public:
  Reference<ResultSet> executeQuery();
  // The number of rows affected (-1 when the driver cannot tell).
  int64_t executeUpdate();

 private:
  friend class Connection;
  PreparedStatement(Reference<Connection> conn, SQLHSTMT stmt)
      : StatementBase(std::move(conn), stmt) {}
};

class ResultSetMetaDataBase {
 public:
  explicit ResultSetMetaDataBase(Reference<PreparedStatement> stmt) : stmt_(std::move(stmt)) {}
  virtual ~ResultSetMetaDataBase() = default;

  unsigned short getColumnCount();
  // The SQL data type code (concise type).
  short getColumnType(unsigned short column);
  bool isNullable(unsigned short column);
  unsigned long getColumnLength(unsigned short column);
  unsigned short getPrecision(unsigned short column);
  unsigned short getScale(unsigned short column);

 protected:
  SQLLEN NumericAttribute(unsigned short column, SQLUSMALLINT field);
  std::string StringAttribute(unsigned short column, SQLUSMALLINT field);

  Reference<PreparedStatement> stmt_;
};

class ResultSetMetaData : public ResultSetMetaDataBase {
 public:
  using ResultSetMetaDataBase::ResultSetMetaDataBase;
  std::string getColumnName(unsigned short column);
  std::string getColumnTypeName(unsigned short column);
};

class ResultSet {
 public:
  explicit ResultSet(Reference<PreparedStatement> stmt) : stmt_(std::move(stmt)) {}
  ~ResultSet();
  ResultSet(const ResultSet&) = delete;
  ResultSet& operator=(const ResultSet&) = delete;

  Reference<ResultSetMetaData> getMetaData();
  // Moves to the next row; false after the last one.
  bool next();

  Nullable<bool> getBoolean(unsigned short column);
  Nullable<double> getDouble(unsigned short column);
  Nullable<float> getFloat(unsigned short column);
  Nullable<int32_t> getInt(unsigned short column);
  Nullable<int64_t> getLong(unsigned short column);
  Nullable<std::string> getString(unsigned short column);

 private:
  template <typename T>
  Nullable<T> GetFixed(unsigned short column, SQLSMALLINT c_type);

  Reference<PreparedStatement> stmt_;
};

// The text of every diagnostic record of the handle, one per line (no line
// feed after the last); "" when there is none.
std::string DiagnosticText(SQLSMALLINT handle_type, SQLHANDLE handle);

}  // namespace odbc
