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

std::string Payload(const Reply& reply) {
  std::string payload;
  EXPECT_TRUE(Encode(reply, &payload).ok());
  return payload;
}

Reply RowReply(std::vector<Cell> cells) {
  Reply reply;
  reply.ok = true;
  reply.done = false;
  reply.row = std::move(cells);
  return reply;
}

TEST(SaphanaConnectionChannel, RecordsAreReassembledAsTheyArrive) {
  Reply first;
  first.ok = true;
  first.message = "one";
  Reply second;
  second.message = std::string(70000, 'x');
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
    Reply decoded;
    ASSERT_TRUE(Decode(records[0], &decoded).ok());
    EXPECT_EQ("one", decoded.message);
    ASSERT_TRUE(Decode(records[1], &decoded).ok());
    EXPECT_EQ(70000u, decoded.message.size());
    EXPECT_TRUE(records[2].empty());
  }

  // A length above the cap fails the reader for good, before any payload.
  RecordReader reader;
  const std::string huge("\x10\x00\x00\x01", 4);
  reader.Append(huge.data(), huge.size());
  std::string record;
  EXPECT_EQ(-EPROTO, reader.Next(&record));
  reader.Append(bytes.data(), bytes.size());
  EXPECT_EQ(-EPROTO, reader.Next(&record));
}

TEST(SaphanaConnectionChannel, MalformedRecordsFailWithoutSizingMemoryFromCounts) {
  Reply reply;
  // Field 8 (row): a list of 16,000,000 records announced, none sent.
  const std::string announced("\x0f\x00\x08\x0c\x00\xf4\x24\x00", 8);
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
}

TEST(SaphanaConnectionChannel, RepliesAreCheckedBeforeUse) {
  const auto cell = [](int kind, int64_t value) {
    Cell c;
    c.kind = kind;
    c.int_value = value;
    return c;
  };
  LogLine fatal;
  fatal.severity = 3;
  Cell bad_log = cell(0, 0);
  bad_log.log = {fatal};
  Cell failed = cell(99, 1LL << 40);  // an error cell's kind is not looked at
  failed.__set_error("Unknown column type: 3");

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
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.ok, CheckReply(c.reply, c.to, c.columns).ok()) << c.name;
  }

  Reply done = RowReply({cell(7, 0)});
  done.done = true;  // no row: its cells are not looked at
  EXPECT_TRUE(CheckReply(done, RequestKind::NEXT, 5).ok());
  Reply execute;
  execute.__set_cursor(0);
  EXPECT_FALSE(CheckReply(execute, RequestKind::EXECUTE, 0).ok());
  execute.cursor = 1;
  execute.columns.resize(kMaxColumns + 1);
  EXPECT_FALSE(CheckReply(execute, RequestKind::EXECUTE, 0).ok());
  execute.columns.resize(2);
  EXPECT_TRUE(CheckReply(execute, RequestKind::EXECUTE, 0).ok());
  Reply chatty;
  chatty.log.resize(kMaxLogLines + 1);
  EXPECT_FALSE(CheckReply(chatty, RequestKind::CONNECT, 0).ok());
  chatty.log.resize(kMaxLogLines);
  EXPECT_TRUE(CheckReply(chatty, RequestKind::DISCONNECT, 0).ok());
}

TEST(SaphanaConnectionChannel, ValuesKeepTheirKinds) {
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
