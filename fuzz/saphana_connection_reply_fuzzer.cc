// The replies of a SAP HANA connection process as host_agent reads them:
// the child runs as the system's administration user and its driver is that
// user's code, so every byte it sends is hostile. The input's first byte
// chooses the request the bytes answer and the second the number of columns
// of the cursor; the rest is the byte stream from the child, fed to the
// record reader in pieces whose sizes the stream's own bytes choose. Each
// whole record is decoded, checked as root checks it, and the values of the
// checked rows are made and read as the forwarding cursor does, row by row.
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>

#include "sql/saphana/connection_channel.h"

namespace {

using saphana::connection::Cell;
using saphana::connection::Reply;
using saphana::connection::RequestKind;

void Use(const Reply& reply, RequestKind::type to, size_t columns) {
  volatile size_t sink = reply.message.size();
  for (const auto& line : reply.log) sink = sink + line.text.size();
  // What a checked reply promises the forwarding cursor.
  if (saphana::connection::LogLineCount(reply) > saphana::connection::kMaxLogLines) {
    __builtin_trap();
  }
  if (to != RequestKind::NEXT || !reply.ok || reply.done) {
    if (!reply.cells.empty()) __builtin_trap();
    return;
  }
  const size_t rows = static_cast<size_t>(reply.row_count);
  if (rows == 0 || reply.cells.size() != rows * columns) __builtin_trap();
  for (const Cell& cell : reply.cells) {
    for (const auto& line : cell.log) sink = sink + line.text.size();
    if (cell.__isset.error) {
      sink = sink + cell.error.size();
      continue;
    }
    const std::unique_ptr<sql::ColumnValue> value = saphana::connection::MakeColumnValue(cell);
    if (!value) continue;
    switch (value->kind()) {
      case sql::ColumnValue::kBool:
        sink = sink + (value->AsBool() ? 1 : 0);
        break;
      case sql::ColumnValue::kDouble:
        sink = sink + (value->AsDouble() > 0 ? 1 : 0);
        break;
      case sql::ColumnValue::kFloat:
        sink = sink + (value->AsFloat() > 0 ? 1 : 0);
        break;
      case sql::ColumnValue::kInt32:
        sink = sink + static_cast<size_t>(value->AsInt32());
        break;
      case sql::ColumnValue::kInt64:
        sink = sink + static_cast<size_t>(value->AsInt64());
        break;
      case sql::ColumnValue::kString:
        sink = sink + value->AsString().size();
        break;
    }
  }
  (void)sink;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // CONNECT to DISCONNECT.
  const auto to = static_cast<RequestKind::type>(data[0] % 5 + 1);
  const size_t columns = data[1];
  data += 2;
  size -= 2;
  saphana::connection::RecordReader reader;
  size_t at = 0;
  while (at < size) {
    // A piece of 1 to 256 bytes, its size taken from the byte it starts at.
    const size_t piece = std::min<size_t>(size - at, static_cast<size_t>(data[at]) + 1);
    reader.Append(reinterpret_cast<const char*>(data + at), piece);
    at += piece;
    std::string record;
    int got;
    while ((got = reader.Next(&record)) == 1) {
      Reply reply;
      if (!saphana::connection::Decode(record, &reply).ok()) continue;
      if (!saphana::connection::CheckReply(reply, to, columns).ok()) continue;
      Use(reply, to, columns);
    }
    if (got < 0) break;
  }
  return 0;
}
