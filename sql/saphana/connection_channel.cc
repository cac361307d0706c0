#include "sql/saphana/connection_channel.h"

#include <errno.h>

#include <limits>

#include <thrift/TApplicationException.h>
#include <thrift/protocol/TProtocolException.h>
#include <thrift/transport/TBufferTransports.h>

#include "utils/thrift/transport.h"

namespace saphana {
namespace connection {

const char kConnectionProcessMode[] = "saphana-odbc-connection";

namespace {

using apache::thrift::protocol::TProtocolException;
using apache::thrift::protocol::TType;
using apache::thrift::transport::TMemoryBuffer;

// The suite's binary protocol over one record in memory. A list, set or
// map may announce no more elements than bytes are left (each element takes
// at least one byte on the wire), and all of them together no more than
// kMaxRecordElements: each count is charged when it is read, before the
// generated reader sizes anything from it.
class RecordProtocol : public utils::thrift::BinaryProtocol {
 public:
  explicit RecordProtocol(const std::shared_ptr<TMemoryBuffer>& buffer)
      : BinaryProtocol(buffer, utils::thrift::StringSizeLimit(),
                       utils::thrift::kContainerSizeLimit, /*strict_read=*/false,
                       /*strict_write=*/true),
        buffer_(buffer.get()) {}

  uint32_t readListBegin_virt(TType& type, uint32_t& size) override {
    const uint32_t read = BinaryProtocol::readListBegin(type, size);
    Charge(size);
    return read;
  }
  uint32_t readSetBegin_virt(TType& type, uint32_t& size) override {
    const uint32_t read = BinaryProtocol::readSetBegin(type, size);
    Charge(size);
    return read;
  }
  uint32_t readMapBegin_virt(TType& key, TType& value, uint32_t& size) override {
    const uint32_t read = BinaryProtocol::readMapBegin(key, value, size);
    Charge(size);
    return read;
  }

 private:
  void Charge(uint32_t count) {
    if (count > buffer_->available_read()) {
      throw TProtocolException(TProtocolException::SIZE_LIMIT,
                               "container count above the bytes left in the record");
    }
    if (count > elements_left_) {
      throw TProtocolException(TProtocolException::SIZE_LIMIT,
                               "more elements than one record may hold");
    }
    elements_left_ -= count;
  }

  TMemoryBuffer* buffer_;
  size_t elements_left_ = kMaxRecordElements;
};

template <typename Record>
utils::Status EncodeRecord(const Record& record, std::string* payload) {
  payload->clear();
  try {
    auto buffer = std::make_shared<TMemoryBuffer>(utils::thrift::GetThriftConfiguration());
    RecordProtocol protocol(buffer);
    record.write(&protocol);
    std::string bytes = buffer->getBufferAsString();
    if (bytes.size() > kMaxRecordSize) {
      return utils::Status::FromGenericExcepshun("Record of " + std::to_string(bytes.size()) +
                                                 " bytes is larger than the channel allows");
    }
    *payload = std::move(bytes);
  } catch (const std::exception& e) {
    return utils::Status::FromGenericExcepshun(std::string("Cannot encode record: ") + e.what());
  }
  return utils::Status::OK();
}

template <typename Record>
utils::Status DecodeRecord(const std::string& payload, Record* record) {
  if (payload.size() > kMaxRecordSize) {
    return utils::Status::FromGenericExcepshun("Malformed record: too large");
  }
  try {
    uint8_t* data = reinterpret_cast<uint8_t*>(const_cast<char*>(payload.data()));
    auto buffer = std::make_shared<TMemoryBuffer>(data, static_cast<uint32_t>(payload.size()),
                                                  TMemoryBuffer::OBSERVE,
                                                  utils::thrift::GetThriftConfiguration());
    buffer->updateKnownMessageSize(static_cast<long>(payload.size()));
    RecordProtocol protocol(buffer);
    *record = Record();
    record->read(&protocol);
    if (buffer->available_read() != 0) {
      return utils::Status::FromGenericExcepshun("Malformed record: trailing bytes");
    }
  } catch (const std::exception& e) {
    *record = Record();
    return utils::Status::FromGenericExcepshun(std::string("Malformed record: ") + e.what());
  }
  return utils::Status::OK();
}

utils::Status Bad(const std::string& what) {
  return utils::Status::FromGenericExcepshun("Malformed reply: " + what);
}

utils::Status CheckLog(const std::vector<LogLine>& log) {
  for (const LogLine& line : log) {
    if (line.severity < 0 || line.severity > 2) return Bad("log severity out of range");
  }
  return utils::Status::OK();
}

utils::Status CheckCell(const Cell& cell) {
  utils::Status status = CheckLog(cell.log);
  if (!status.ok()) return status;
  if (cell.__isset.error) return utils::Status::OK();
  if (cell.kind < 0 || cell.kind > sql::ColumnValue::kString) return Bad("unknown value kind");
  if (cell.kind == sql::ColumnValue::kInt32 &&
      (cell.int_value < std::numeric_limits<int32_t>::min() ||
       cell.int_value > std::numeric_limits<int32_t>::max())) {
    return Bad("32-bit value out of range");
  }
  return utils::Status::OK();
}

}  // namespace

void RecordReader::Append(const char* data, size_t size) {
  if (failed_ || size == 0) return;
  // Drop what earlier records used before the buffer grows again.
  if (start_ > 0 && start_ >= buffer_.size() / 2) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  buffer_.append(data, size);
}

int RecordReader::Next(std::string* record) {
  if (failed_) return -EPROTO;
  if (pending() < kRecordHeaderSize) return 0;
  const unsigned char* header = reinterpret_cast<const unsigned char*>(buffer_.data() + start_);
  const uint32_t length = (static_cast<uint32_t>(header[0]) << 24) |
                          (static_cast<uint32_t>(header[1]) << 16) |
                          (static_cast<uint32_t>(header[2]) << 8) | static_cast<uint32_t>(header[3]);
  if (length > kMaxRecordSize) {
    failed_ = true;
    buffer_.clear();
    start_ = 0;
    return -EPROTO;
  }
  if (pending() - kRecordHeaderSize < length) return 0;
  record->assign(buffer_, start_ + kRecordHeaderSize, length);
  start_ += kRecordHeaderSize + length;
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  }
  return 1;
}

std::string Frame(const std::string& payload) {
  const uint32_t length = static_cast<uint32_t>(payload.size());
  std::string record;
  record.reserve(kRecordHeaderSize + payload.size());
  record += static_cast<char>((length >> 24) & 0xff);
  record += static_cast<char>((length >> 16) & 0xff);
  record += static_cast<char>((length >> 8) & 0xff);
  record += static_cast<char>(length & 0xff);
  record += payload;
  return record;
}

utils::Status Encode(const Request& request, std::string* payload) {
  return EncodeRecord(request, payload);
}

utils::Status Encode(const Reply& reply, std::string* payload) {
  return EncodeRecord(reply, payload);
}

utils::Status Decode(const std::string& payload, Request* request) {
  return DecodeRecord(payload, request);
}

utils::Status Decode(const std::string& payload, Reply* reply) {
  return DecodeRecord(payload, reply);
}

size_t LogLineCount(const Reply& reply) {
  size_t lines = reply.log.size();
  for (const Cell& cell : reply.cells) lines += cell.log.size();
  return lines;
}

size_t CellValueBytes(const Cell& cell) {
  // Every field's header and fixed-size value, the two strings' lengths
  // and bytes, the log list's header and the stop byte: 56 bytes and the
  // strings, rounded up.
  return 64 + cell.string_value.size() + (cell.__isset.error ? cell.error.size() : 0);
}

utils::Status CheckReply(const Reply& reply, RequestKind::type to, size_t columns) {
  if (LogLineCount(reply) > kMaxLogLines) return Bad("too many log lines");
  utils::Status status = CheckLog(reply.log);
  if (!status.ok()) return status;
  const bool rows = to == RequestKind::NEXT && reply.ok && !reply.done;
  if (!rows && (!reply.cells.empty() || reply.row_count != 0)) {
    return Bad("rows where none belong");
  }
  if (to != RequestKind::EXECUTE && (reply.__isset.cursor || !reply.columns.empty())) {
    return Bad("a cursor where none belongs");
  }
  if (reply.__isset.cursor && reply.cursor <= 0) return Bad("cursor id out of range");
  if (reply.columns.size() > kMaxColumns) return Bad("too many columns");
  if (rows) {
    if (reply.row_count < 1 || static_cast<size_t>(reply.row_count) > kMaxColumns) {
      return Bad("row count out of range");
    }
    if (reply.cells.size() != static_cast<size_t>(reply.row_count) * columns) {
      return Bad("rows do not match their columns");
    }
    for (const Cell& cell : reply.cells) {
      status = CheckCell(cell);
      if (!status.ok()) return status;
    }
  }
  return utils::Status::OK();
}

std::unique_ptr<sql::ColumnValue> MakeColumnValue(const Cell& cell) {
  switch (cell.kind) {
    case sql::ColumnValue::kBool:
      return std::make_unique<sql::ColumnValue>(cell.bool_value);
    case sql::ColumnValue::kDouble:
      return std::make_unique<sql::ColumnValue>(cell.double_value);
    case sql::ColumnValue::kFloat:
      return std::make_unique<sql::ColumnValue>(static_cast<float>(cell.double_value));
    case sql::ColumnValue::kInt32:
      return std::make_unique<sql::ColumnValue>(static_cast<int32_t>(cell.int_value));
    case sql::ColumnValue::kInt64:
      return std::make_unique<sql::ColumnValue>(static_cast<int64_t>(cell.int_value));
    case sql::ColumnValue::kString:
      return std::make_unique<sql::ColumnValue>(cell.string_value);
    default:
      return nullptr;
  }
}

Cell MakeCell(const sql::ColumnValue* value) {
  Cell cell;
  cell.kind = 0;
  if (value == nullptr) return cell;
  cell.kind = value->kind();
  switch (value->kind()) {
    case sql::ColumnValue::kBool:
      cell.bool_value = value->AsBool();
      break;
    case sql::ColumnValue::kDouble:
      cell.double_value = value->AsDouble();
      break;
    case sql::ColumnValue::kFloat:
      cell.double_value = value->AsFloat();
      break;
    case sql::ColumnValue::kInt32:
      cell.int_value = value->AsInt32();
      break;
    case sql::ColumnValue::kInt64:
      cell.int_value = value->AsInt64();
      break;
    case sql::ColumnValue::kString:
      cell.string_value = value->AsString();
      break;
  }
  return cell;
}

Column MakeColumn(const sql::ColumnProperties& properties) {
  Column column;
  column.name = properties.name;
  column.length = properties.length;
  column.scale = properties.scale;
  column.precision = properties.precision;
  column.nullable = properties.nullable;
  return column;
}

sql::ColumnProperties MakeColumnProperties(const Column& column) {
  sql::ColumnProperties properties;
  properties.name = column.name;
  properties.length = column.length;
  properties.scale = column.scale;
  properties.precision = column.precision;
  properties.nullable = column.nullable;
  return properties;
}

}  // namespace connection
}  // namespace saphana
