// Test kit for records in the Thrift binary protocol.
//
// WireBuilder assembles raw message bytes by hand (field headers, container
// headers, nested records) so that read rules can be tested with bytes no
// record would write. Serialize/Deserialize round-trip a record through a
// memory buffer with the binary protocol; PrintOf gives its text form.
// Message/ParseMessage put together and take apart whole messages (header
// plus raw body bytes); ExceptionBody/ReadException, ArgsBody and ResultBody
// build or read the bodies of exception replies, calls and replies.
#pragma once

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>

#include <thrift/TApplicationException.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

namespace testing_kit {

// Binary-protocol wire type numbers.
enum WireType : uint8_t {
  kStop = 0,
  kBool = 2,
  kByte = 3,
  kDouble = 4,
  kI16 = 6,
  kI32 = 8,
  kI64 = 10,
  kString = 11,
  kStruct = 12,
  kMap = 13,
  kSet = 14,
  kList = 15,
};

class WireBuilder {
 public:
  WireBuilder& Field(uint8_t type, int16_t id);
  WireBuilder& Stop();
  WireBuilder& Bool(bool v);
  WireBuilder& Byte(int8_t v);
  WireBuilder& I16(int16_t v);
  WireBuilder& I32(int32_t v);
  WireBuilder& I64(int64_t v);
  WireBuilder& Double(double v);
  WireBuilder& String(const std::string& s);
  WireBuilder& ListHeader(uint8_t elem_type, int32_t count);
  WireBuilder& SetHeader(uint8_t elem_type, int32_t count);
  WireBuilder& MapHeader(uint8_t key_type, uint8_t value_type, int32_t count);
  WireBuilder& Raw(const std::string& bytes);
  // Appends `depth` nested records, each holding the next as field `id`, and
  // closes them all.
  WireBuilder& NestedStructs(int depth, int16_t id);
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

// Lower-case hex with a blank between bytes ("08 00 01").
std::string ToHex(const std::string& bytes);
std::string FromHex(const std::string& hex);

std::shared_ptr<apache::thrift::transport::TMemoryBuffer> MakeBuffer(
    const std::string& bytes = std::string());

template <typename T>
std::string Serialize(const T& record) {
  auto buf = MakeBuffer();
  apache::thrift::protocol::TBinaryProtocol proto(buf);
  record.write(&proto);
  return buf->getBufferAsString();
}

// Reads `bytes` into `record` (which keeps what the message does not carry)
// and returns the count of bytes read. Exceptions pass through.
template <typename T>
uint32_t Deserialize(const std::string& bytes, T* record) {
  auto buf = MakeBuffer(bytes);
  apache::thrift::protocol::TBinaryProtocol proto(buf);
  return record->read(&proto);
}

template <typename T>
std::string PrintOf(const T& record) {
  std::ostringstream out;
  out << record;
  return out.str();
}

// A whole message: header, then `body` as raw bytes.
std::string Message(const std::string& name, apache::thrift::protocol::TMessageType type,
                    int32_t seqid, const std::string& body);

struct ParsedMessage {
  std::string name;
  apache::thrift::protocol::TMessageType type = apache::thrift::protocol::T_CALL;
  int32_t seqid = 0;
  std::string body;  // what follows the header
};

// Takes the header off the first message of `bytes`; the rest is `body`.
ParsedMessage ParseMessage(const std::string& bytes);

// The body of an exception reply, and its reverse.
std::string ExceptionBody(apache::thrift::TApplicationException::TApplicationExceptionType type,
                          const std::string& text);
apache::thrift::TApplicationException ReadException(const std::string& body);

// An argument struct whose field 1 holds the record `request_bytes`.
std::string ArgsBody(const std::string& request_bytes);

// A result struct whose field 0 holds `response`.
template <typename Response>
std::string ResultBody(const Response& response) {
  return WireBuilder().Field(kStruct, 0).Raw(Serialize(response)).Stop().bytes();
}

}  // namespace testing_kit
