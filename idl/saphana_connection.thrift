// Records of the channel between host_agent and its SAP HANA connection
// process (host_agent in its connection mode, running as the system's
// administration user): root sends one Request and reads one Reply, in turn,
// over a Unix socket pair. Each record is Thrift binary, preceded by its
// length as 4 bytes in network byte order. Nothing here is spoken to the
// cluster.
//
// A connection process serves one connection: CONNECT first (once), then any
// number of EXECUTE, NEXT and CLOSE_CURSOR, then DISCONNECT, after which it
// exits. Failures travel as the text of a generic status. What the process
// logged while it worked travels back with the reply (LogLine severities are
// glog's: 0 INFO, 1 WARNING, 2 ERROR). The password prints as the empty mask.
namespace cpp saphana.connection
namespace py saphana_connection

enum RequestKind {
  UNKNOWN = 0,
  CONNECT = 1,
  EXECUTE = 2,
  NEXT = 3,
  CLOSE_CURSOR = 4,
  DISCONNECT = 5,
}

// The ODBC description of the connection and the set-up of the process.
struct ConnectRequest {
  1: string username,
  2: string password (secret = "true"),
  3: string dsn,
  4: i32 query_timeout_secs,
  5: map<string, string> attributes,
  // SECUDIR of the process's environment; empty: left unset.
  6: string secudir,
  // A library named once as the ODBC driver before the connect (that
  // attempt is expected to fail); empty: none.
  7: string preload_library,
}

struct Request {
  1: RequestKind kind,
  2: optional ConnectRequest connect,
  // EXECUTE: the statement and whether the caller takes a cursor.
  3: string statement,
  4: bool want_rows,
  // NEXT and CLOSE_CURSOR: the cursor an EXECUTE reply named.
  5: i64 cursor,
}

struct LogLine {
  1: i32 severity,
  2: string text,
}

// One column of a query's result, as sql::ColumnProperties holds it.
struct Column {
  1: string name,
  2: i64 length,
  3: i64 scale,
  4: i64 precision,
  5: bool nullable,
}

// One value of the current row: kind 0 is SQL NULL (no value), 1 to 6 are
// the kinds of sql::ColumnValue (bool, double, float, 32-bit and 64-bit
// integer, string); the payload field of the kind holds the value. A value
// that could not be read has `error` set and its kind is not looked at.
struct Cell {
  1: i32 kind,
  2: bool bool_value,
  3: double double_value,
  4: i64 int_value,
  5: string string_value,
  6: optional string error,
  // What reading this value logged.
  7: list<LogLine> log,
}

struct Reply {
  1: bool ok,
  2: string message,
  3: list<LogLine> log,
  // EXECUTE: the caller's cursor was emptied (a query), and the new cursor
  // with its columns when one was made (even when `ok` is false).
  4: bool rows_reset,
  5: optional i64 cursor,
  6: list<Column> columns,
  // NEXT: no further row (and no cells); else `cells` holds `row_count`
  // rows (at least one), one cell per column of the cursor for each, row
  // after row.
  7: bool done,
  8: list<Cell> cells,
  9: i32 row_count,
}
