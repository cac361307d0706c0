// The in-memory size of the values the Oracle agent keeps from results.
#include "vxa/oracle/result_memory.h"

#include <memory>

#include <thrift/protocol/TVirtualProtocol.h>
#include <thrift/transport/TBufferTransports.h>

namespace oracle {
namespace {

using apache::thrift::protocol::TMessageType;
using apache::thrift::protocol::TType;

// A protocol that writes nothing and adds up the heap blocks of the texts
// a record hands it (the record's own members, by reference).
class TextHeapCounter
    : public apache::thrift::protocol::TVirtualProtocol<TextHeapCounter> {
 public:
  TextHeapCounter()
      : apache::thrift::protocol::TVirtualProtocol<TextHeapCounter>(
            std::make_shared<apache::thrift::transport::TMemoryBuffer>(0)) {}

  size_t bytes() const { return bytes_; }

  uint32_t writeMessageBegin(const std::string&, const TMessageType, const int32_t) { return 0; }
  uint32_t writeMessageEnd() { return 0; }
  uint32_t writeStructBegin(const char*) { return 0; }
  uint32_t writeStructEnd() { return 0; }
  uint32_t writeFieldBegin(const char*, const TType, const int16_t) { return 0; }
  uint32_t writeFieldEnd() { return 0; }
  uint32_t writeFieldStop() { return 0; }
  uint32_t writeMapBegin(const TType, const TType, const uint32_t) { return 0; }
  uint32_t writeMapEnd() { return 0; }
  uint32_t writeListBegin(const TType, const uint32_t) { return 0; }
  uint32_t writeListEnd() { return 0; }
  uint32_t writeSetBegin(const TType, const uint32_t) { return 0; }
  uint32_t writeSetEnd() { return 0; }
  uint32_t writeBool(const bool) { return 0; }
  uint32_t writeByte(const int8_t) { return 0; }
  uint32_t writeI16(const int16_t) { return 0; }
  uint32_t writeI32(const int32_t) { return 0; }
  uint32_t writeI64(const int64_t) { return 0; }
  uint32_t writeDouble(const double) { return 0; }
  uint32_t writeString(const std::string& text) {
    bytes_ += HeapOf(text);
    return 0;
  }
  uint32_t writeBinary(const std::string& bytes) { return writeString(bytes); }

 private:
  size_t bytes_ = 0;
};

}  // namespace

size_t HeapOf(const std::string& text) {
  const char* data = text.data();
  const char* object = reinterpret_cast<const char*>(&text);
  // In place: the characters lie inside the string object.
  if (data >= object && data < object + sizeof(std::string)) return 0;
  return text.capacity() + 1;
}

size_t TextHeapOf(const apache::thrift::TBase& record) {
  TextHeapCounter counter;
  record.write(&counter);
  return counter.bytes();
}

}  // namespace oracle
