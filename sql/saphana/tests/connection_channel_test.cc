// The channel records between host_agent and a SAP HANA connection process:
// framing as bytes arrive, decoding under the limits, and root's checks of
// what a child sends.
#include "sql/saphana/connection_channel.h"

#include <gtest/gtest.h>

#include <errno.h>

#include <functional>
#include <string>
#include <vector>

namespace saphana {
namespace connection {
namespace {

// Drives the channel's layers in the order a record passes them: RecordReader cuts a byte stream
// into payloads, Decode turns a payload into a Reply or Request, and CheckReply judges a decoded
// Reply against the request it answers. The helpers take and return replies by value, so they
// nest, as in Done(RowReply(...)), and Payload gives the encoded bytes to which Frame adds a
// length. Malformed input is written as raw bytes instead. The last two tests take values and
// column properties through their wire types and back without encoding them.
std::string Payload(const Reply& reply) {
  std::string payload;
  EXPECT_TRUE(Encode(reply, &payload).ok());
  return payload;
}

Reply RowReply(std::vector<Cell> cells) {
  Reply reply;
  reply.ok = true;
  reply.done = false;
  reply.row_count = 1;
  reply.cells = std::move(cells);
  return reply;
}

// The row count is set without touching the cells, so a case can make the two disagree: Rows(2,
// ...) with three cells is a row and a half at two columns.
Reply Rows(int32_t rows, std::vector<Cell> cells) {
  Reply reply = RowReply(std::move(cells));
  reply.row_count = rows;
  return reply;
}

Reply Done(Reply reply) {
  reply.done = true;
  return reply;
}

Reply Failed(Reply reply) {
  reply.ok = false;
  return reply;
}

Reply WithCursor(Reply reply) {
  reply.__set_cursor(1);
  return reply;
}

TEST(SaphanaConnectionChannel, RecordsAreReassembledAsTheyArrive) {
  Reply first;
  first.ok = true;
  first.message = "one";
  Reply second;
  second.message = std::string(70000, 'x');
  // The empty payload at the end checks that a record of no bytes still counts as one: Next must
  // return 1 for it, not the 0 that means more bytes are needed.
  const std::string bytes = Frame(Payload(first)) + Frame(Payload(second)) + Frame("");

  // Byte by byte, then all at once: the same three records.
  for (size_t chunk : {size_t{1}, bytes.size()}) {
    RecordReader reader;
    std::vector<std::string> records;
    for (size_t at = 0; at < bytes.size(); at += chunk) {
      reader.Append(bytes.data() + at, std::min(chunk, bytes.size() - at));
      std::string record;
      while (reader.Next(&record) == 1) records.push_back(record);
    }
    ASSERT_EQ(3u, records.size()) << chunk;
    EXPECT_EQ(0u, reader.pending());
    // decoded is used twice without a reset, so the second Decode has to replace the text of the
    // first.
    Reply decoded;
    ASSERT_TRUE(Decode(records[0], &decoded).ok());
    EXPECT_EQ("one", decoded.message);
    ASSERT_TRUE(Decode(records[1], &decoded).ok());
    EXPECT_EQ(70000u, decoded.message.size());
    EXPECT_TRUE(records[2].empty());
  }

  // A length at the cap waits for its bytes; one above it fails the reader
  // for good, before any payload.
  std::string record;
  RecordReader at_cap;
  // The size is given because the literal holds NUL bytes; built from the pointer alone, the
  // string would end after its first byte. Big-endian 01 00 00 00 is 16,777,216.
  const std::string sixteen_mib("\x01\x00\x00\x00", 4);
  at_cap.Append(sixteen_mib.data(), sixteen_mib.size());
  EXPECT_EQ(0, at_cap.Next(&record));
  for (const std::string huge : {std::string("\x01\x00\x00\x01", 4),
                                 std::string("\x10\x00\x00\x01", 4)}) {
    RecordReader reader;
    reader.Append(huge.data(), huge.size());
    EXPECT_EQ(-EPROTO, reader.Next(&record));
    // Good records follow the refused length and still yield -EPROTO: without a length to rely on,
    // the reader cannot tell where the next record starts.
    reader.Append(bytes.data(), bytes.size());
    EXPECT_EQ(-EPROTO, reader.Next(&record));
  }
}

TEST(SaphanaConnectionChannel, MalformedRecordsFailWithoutSizingMemoryFromCounts) {
  Reply reply;
  // Field 8 (row): a list of 16,000,000 records announced, none sent.
  const std::string announced("\x0f\x00\x08\x0c\x00\xf4\x24\x00", 8);
  // An element takes at least one byte, its stop byte, so a count can be refused against the bytes
  // left before any room is made for it.
  EXPECT_FALSE(Decode(announced, &reply).ok());
  // Field 3 (log) with a count one above the bytes that follow.
  const std::string log("\x0f\x00\x03\x0c\x00\x00\x00\x04\x00\x00\x00", 11);
  EXPECT_FALSE(Decode(log, &reply).ok());
  // A string longer than the record, trailing bytes, a truncated record.
  EXPECT_FALSE(Decode(std::string("\x0b\x00\x02\x7f\xff\xff\xff", 7), &reply).ok());
  std::string good = Payload(RowReply({}));
  EXPECT_TRUE(Decode(good, &reply).ok());
  EXPECT_FALSE(Decode(good + '\0', &reply).ok());
  EXPECT_FALSE(Decode(good.substr(0, good.size() - 1), &reply).ok());
  // A request decodes with the same reader.
  Request request;
  EXPECT_FALSE(Decode(announced, &request).ok());

  // Lists that each fit the bytes left but together pass the record's
  // element budget: cells of nothing but empty log lines (one stop byte
  // each). The budget holds however the elements are spread.
  const auto cells_of_empty_lines = [](uint32_t cells, uint32_t lines) {
    const auto u32 = [](uint32_t v) {
      return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                         static_cast<char>(v >> 8), static_cast<char>(v)};
    };
    // One cell: the header of its log list (field 7), the count, a stop byte per empty line, and
    // the cell's own stop byte. With 1023 lines that is 8 + 1023 + 1 = 1032 bytes.
    std::string cell = std::string("\x0f\x00\x07\x0c", 4) + u32(lines) +
                       std::string(lines, '\0') + std::string(1, '\0');
    std::string record = std::string("\x0f\x00\x08\x0c", 4) + u32(cells);
    for (uint32_t i = 0; i < cells; ++i) record += cell;
    return record + std::string(1, '\0');
  };
  // The cell counts as an element beside its lines: 1 + (kMaxRecordElements - 1) is exactly the
  // budget, and one more line exceeds it.
  EXPECT_TRUE(Decode(cells_of_empty_lines(1, kMaxRecordElements - 1), &reply).ok());
  EXPECT_FALSE(Decode(cells_of_empty_lines(1, kMaxRecordElements), &reply).ok());
  // 64 cells of 1023 lines make 64 * 1024 = 65536 elements and fit; 66 make 67584 and do not,
  // though no single list is longer than 1023.
  EXPECT_TRUE(Decode(cells_of_empty_lines(64, 1023), &reply).ok());
  EXPECT_FALSE(Decode(cells_of_empty_lines(66, 1023), &reply).ok());
  // An earlier decode left 64 cells in reply, so a failed one has to empty them; otherwise a
  // caller could take them for cells of the refused record.
  EXPECT_TRUE(reply.cells.empty());
}

TEST(SaphanaConnectionChannel, RepliesAreCheckedBeforeUse) {
  const auto cell = [](int kind, int64_t value) {
    Cell c;
    c.kind = kind;
    c.int_value = value;
    return c;
  };
  LogLine fatal;
  // Severity 3 is FATAL in glog, and logging at that level ends the process; a child must not be
  // able to do that to root.
  fatal.severity = 3;
  Cell bad_log = cell(0, 0);
  bad_log.log = {fatal};
  Cell failed = cell(99, 1LL << 40);  // an error cell's kind is not looked at
  failed.__set_error("Unknown column type: 3");

  // The cells must number row_count * columns, and rows must be allowed in an answer to that
  // request: two rows of two columns need 4 cells, so 3 are refused. With no columns the product
  // is 0 for any row count, so a separate limit, tested with kMaxColumns + 1, has to bound the
  // count.
  const struct {
    const char* name;
    Reply reply;
    RequestKind::type to;
    size_t columns;
    bool ok;
  } cases[] = {
      {"row of its columns", RowReply({cell(4, -2147483648LL), cell(6, 0), cell(0, 0)}),
       RequestKind::NEXT, 3, true},
      {"error cell", RowReply({failed}), RequestKind::NEXT, 1, true},
      {"row shorter than its columns", RowReply({cell(6, 0)}), RequestKind::NEXT, 2, false},
      {"unknown kind", RowReply({cell(7, 0)}), RequestKind::NEXT, 1, false},
      {"negative kind", RowReply({cell(-1, 0)}), RequestKind::NEXT, 1, false},
      {"32-bit value out of range", RowReply({cell(4, 2147483648LL)}), RequestKind::NEXT, 1, false},
      {"FATAL in a cell's log", RowReply({bad_log}), RequestKind::NEXT, 1, false},
      {"two rows", Rows(2, {cell(6, 0), cell(5, 1), cell(6, 0), cell(5, 2)}), RequestKind::NEXT,
       2, true},
      {"cells of a row and a half", Rows(2, {cell(6, 0), cell(5, 1), cell(6, 0)}),
       RequestKind::NEXT, 2, false},
      {"no row", Rows(0, {}), RequestKind::NEXT, 2, false},
      {"rows of no columns", Rows(3, {}), RequestKind::NEXT, 0, true},
      {"more rows than one reply carries", Rows(kMaxColumns + 1, {}), RequestKind::NEXT, 0,
       false},
      {"rows in a reply that is done", Done(RowReply({cell(6, 0)})), RequestKind::NEXT, 1, false},
      {"rows in a failed reply", Failed(RowReply({cell(6, 0)})), RequestKind::NEXT, 1, false},
      {"rows in a connect reply", RowReply({cell(6, 0)}), RequestKind::CONNECT, 1, false},
      {"rows in an execute reply", RowReply({cell(6, 0)}), RequestKind::EXECUTE, 1, false},
      {"row count alone in a close reply", Rows(1, {}), RequestKind::CLOSE_CURSOR, 0, false},
      {"a cursor in a next reply", WithCursor(RowReply({cell(6, 0)})), RequestKind::NEXT, 1,
       false},
      {"a cursor in a connect reply", WithCursor(Reply()), RequestKind::CONNECT, 0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.ok, CheckReply(c.reply, c.to, c.columns).ok()) << c.name;
  }

  Reply execute;
  execute.__set_cursor(0);
  EXPECT_FALSE(CheckReply(execute, RequestKind::EXECUTE, 0).ok());
  execute.cursor = 1;
  // The cursor is valid by now, so one column above the cap is the sole reason for this refusal.
  execute.columns.resize(kMaxColumns + 1);
  EXPECT_FALSE(CheckReply(execute, RequestKind::EXECUTE, 0).ok());
  execute.columns.resize(2);
  EXPECT_TRUE(CheckReply(execute, RequestKind::EXECUTE, 0).ok());
  Reply chatty;
  chatty.log.resize(kMaxLogLines + 1);
  EXPECT_FALSE(CheckReply(chatty, RequestKind::CONNECT, 0).ok());
  chatty.log.resize(kMaxLogLines);
  EXPECT_TRUE(CheckReply(chatty, RequestKind::DISCONNECT, 0).ok());
  // The log lines of a reply count with its cells' lines.
  Reply row = RowReply({cell(6, 0), cell(6, 0)});
  // (kMaxLogLines - 2) + 1 + 1 is exactly the cap; a second line in the second cell makes it one
  // too many, though each list by itself is within it.
  row.log.resize(kMaxLogLines - 2);
  row.cells[0].log.resize(1);
  row.cells[1].log.resize(1);
  EXPECT_TRUE(CheckReply(row, RequestKind::NEXT, 2).ok());
  row.cells[1].log.resize(2);
  EXPECT_FALSE(CheckReply(row, RequestKind::NEXT, 2).ok());
}

TEST(SaphanaConnectionChannel, ValuesKeepTheirKinds) {
  // Values that would show a lossy path: 9007199254740993 is 2^53 + 1, which a double cannot hold,
  // and the string has a NUL inside, where a C string would end. 2.5 and 1.25 are exact in binary,
  // so plain equality works.
  const std::vector<sql::ColumnValue> values = {
      sql::ColumnValue(true), sql::ColumnValue(2.5), sql::ColumnValue(1.25f),
      sql::ColumnValue(int32_t{-7}), sql::ColumnValue(int64_t{9007199254740993LL}),
      sql::ColumnValue(std::string("text\0x", 6))};
  for (const sql::ColumnValue& value : values) {
    const Cell cell = MakeCell(&value);
    ASSERT_TRUE(CheckReply(RowReply({cell}), RequestKind::NEXT, 1).ok());
    const std::unique_ptr<sql::ColumnValue> back = MakeColumnValue(cell);
    ASSERT_TRUE(back);
    EXPECT_EQ(value.kind(), back->kind());
    switch (value.kind()) {
      case sql::ColumnValue::kBool:
        EXPECT_EQ(value.AsBool(), back->AsBool());
        break;
      case sql::ColumnValue::kDouble:
        EXPECT_EQ(value.AsDouble(), back->AsDouble());
        break;
      case sql::ColumnValue::kFloat:
        EXPECT_EQ(value.AsFloat(), back->AsFloat());
        break;
      case sql::ColumnValue::kInt32:
        EXPECT_EQ(value.AsInt32(), back->AsInt32());
        break;
      case sql::ColumnValue::kInt64:
        EXPECT_EQ(value.AsInt64(), back->AsInt64());
        break;
      case sql::ColumnValue::kString:
        EXPECT_EQ(value.AsString(), back->AsString());
        break;
    }
  }
  EXPECT_FALSE(MakeColumnValue(MakeCell(nullptr)));
}

TEST(SaphanaConnectionChannel, ColumnsKeepTheirProperties) {
  // Length, scale and precision differ from one another, so a conversion that swapped two of them
  // would fail.
  sql::ColumnProperties given;
  given.name = "VALUE";
  given.length = 20;
  given.scale = 3;
  given.precision = 7;
  given.nullable = true;
  const sql::ColumnProperties back = MakeColumnProperties(MakeColumn(given));
  EXPECT_EQ(given.name, back.name);
  EXPECT_EQ(given.length, back.length);
  EXPECT_EQ(given.scale, back.scale);
  EXPECT_EQ(given.precision, back.precision);
  EXPECT_EQ(given.nullable, back.nullable);
}

}  // namespace
}  // namespace connection
}  // namespace saphana
