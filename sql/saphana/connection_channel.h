// The wire of the channel between host_agent and a SAP HANA connection
// process (idl/saphana_connection.thrift): framing, encoding and the checks
// root makes of every reply, shared by both sides.
//
// A record is 4 bytes of length in network byte order followed by that many
// bytes of Thrift binary; a length above kMaxRecordSize (16 MiB: a row of
// 65535 cells and its values, or 65535 columns with long names, fits) is
// refused from the length header alone. RecordReader reassembles records
// from the bytes as they arrive: it holds only what has arrived, never the
// announced length ahead of the bytes. Decode reads one record under the
// suite's limits: strings of at most utils::thrift::StringSizeLimit() bytes,
// nesting depth 64, never more elements in a list, set or map than bytes
// left in the record, and at most kMaxRecordElements elements over all the
// record's lists, sets and maps together; each count is charged as it is
// read, before anything is allocated for it, so a record never makes its
// reader hold more than a small multiple of its bytes. Anything else,
// trailing bytes included, is a failure and nothing is thrown.
//
// CheckReply is root's view of a reply: the child is less trusted than root,
// so a reply is used only after it passed, and its values become
// sql::ColumnValue only through MakeColumnValue (and its columns become
// sql::ColumnProperties through MakeColumnProperties). The limits: at most
// kMaxColumns columns, kMaxLogLines log lines in the whole reply (its own
// and its cells' together), log severities 0 to 2, cell kinds 0 to 6 with a
// 32-bit value in range; cursors and columns only in the answer to EXECUTE,
// cells only in the answer to NEXT that moved to rows: 1 to kMaxColumns
// rows, exactly one cell per column of the cursor for each. Every function
// here is pure (no state, no logging) and may run on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "saphana_connection_types.h"
#include "sql/database_interface.h"
#include "utils/status.h"
#include "utils/thrift/transport.h"

namespace saphana {
namespace connection {

// The first argument that starts host_agent (or a test's helper program) as
// a connection process; it is followed by the parent's process id.
extern const char kConnectionProcessMode[];  // "saphana-odbc-connection"

constexpr uint32_t kMaxRecordSize = 16 * 1024 * 1024;
constexpr size_t kRecordHeaderSize = 4;
// The most columns an ODBC result set can have; also the most cells, and the
// most rows, one reply carries.
constexpr size_t kMaxColumns = 65535;
// The most log lines one reply carries, its cells' included, and the longest
// line the connection process sends.
constexpr size_t kMaxLogLines = 1024;
constexpr size_t kMaxLogLineBytes = 4096;
// The elements of all lists, sets and maps of one record together.
constexpr size_t kMaxRecordElements = kMaxColumns + kMaxLogLines;

class RecordReader {
 public:
  // Appends bytes that arrived.
  void Append(const char* data, size_t size);
  // 1 and the next whole record's payload in *record, 0 when more bytes are
  // needed, -EPROTO when the announced length is above kMaxRecordSize (the
  // reader then stays failed).
  int Next(std::string* record);
  // Bytes held that belong to no whole record yet.
  size_t pending() const { return buffer_.size() - start_; }

 private:
  std::string buffer_;
  size_t start_ = 0;
  bool failed_ = false;
};

// The record of a payload: header and payload.
std::string Frame(const std::string& payload);

// The payload of a request or reply; on failure (a record larger than
// kMaxRecordSize) the status says so and *payload is empty.
utils::Status Encode(const Request& request, std::string* payload);
utils::Status Encode(const Reply& reply, std::string* payload);

utils::Status Decode(const std::string& payload, Request* request);
utils::Status Decode(const std::string& payload, Reply* reply);

// OK when the reply is well formed for the kind of request it answers;
// columns is the number of columns of the cursor a NEXT reply belongs to.
utils::Status CheckReply(const Reply& reply, RequestKind::type to, size_t columns);

// The log lines a reply carries, its own and its cells'.
size_t LogLineCount(const Reply& reply);

// An upper bound of the bytes a cell's value takes in a record, its log
// aside.
size_t CellValueBytes(const Cell& cell);

// The value a checked cell holds: empty for SQL NULL. The cell must have
// passed CheckReply and carry no error.
std::unique_ptr<sql::ColumnValue> MakeColumnValue(const Cell& cell);
// The cell of a value (null: SQL NULL).
Cell MakeCell(const sql::ColumnValue* value);

// A result set's column as the channel carries it, and back.
Column MakeColumn(const sql::ColumnProperties& properties);
sql::ColumnProperties MakeColumnProperties(const Column& column);

}  // namespace connection
}  // namespace saphana
