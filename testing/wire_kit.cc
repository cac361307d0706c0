/*
 * Makes and takes apart Thrift binary-protocol bytes for tests, in two ways. The builder appends
 * to one string and checks nothing, so types, counts and nesting go out just as the caller gives
 * them, malformed ones included. Whole messages and exception bodies go through the library's
 * TBinaryProtocol over a memory buffer instead, so their headers are the library's own. Both ways
 * end in plain strings, so bytes from one can serve as the body for the other.
 */
#include "testing/wire_kit.h"

#include <cstring>
#include <stdexcept>

namespace testing_kit {

namespace {
// Shifts instead of copying memory, so the output is the same on hosts of either byte order.
// Callers pass unsigned types: I16(-2) comes in as 0xfffe and leaves as ff fe.
template <typename U>
void AppendBigEndian(std::string* out, U v) {
  for (int i = sizeof(U) - 1; i >= 0; --i) {
    out->push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  }
}
}  // namespace

WireBuilder& WireBuilder::Field(uint8_t type, int16_t id) {
  bytes_.push_back(static_cast<char>(type));
  AppendBigEndian<uint16_t>(&bytes_, static_cast<uint16_t>(id));
  return *this;
}
// A stop is the type byte alone; no field id follows it.
WireBuilder& WireBuilder::Stop() {
  bytes_.push_back('\0');
  return *this;
}
WireBuilder& WireBuilder::Bool(bool v) {
  bytes_.push_back(v ? 1 : 0);
  return *this;
}
WireBuilder& WireBuilder::Byte(int8_t v) {
  bytes_.push_back(static_cast<char>(v));
  return *this;
}
WireBuilder& WireBuilder::I16(int16_t v) {
  AppendBigEndian<uint16_t>(&bytes_, static_cast<uint16_t>(v));
  return *this;
}
WireBuilder& WireBuilder::I32(int32_t v) {
  AppendBigEndian<uint32_t>(&bytes_, static_cast<uint32_t>(v));
  return *this;
}
WireBuilder& WireBuilder::I64(int64_t v) {
  AppendBigEndian<uint64_t>(&bytes_, static_cast<uint64_t>(v));
  return *this;
}
// Copies the bit pattern, so no conversion takes place: 1.0 becomes 3f f0 and six zero bytes.
WireBuilder& WireBuilder::Double(double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  AppendBigEndian<uint64_t>(&bytes_, bits);
  return *this;
}
// The length counts bytes, not characters: "ab" becomes 00 00 00 02 61 62.
WireBuilder& WireBuilder::String(const std::string& s) {
  I32(static_cast<int32_t>(s.size()));
  bytes_ += s;
  return *this;
}
// The count is not tied to what follows, so a header may promise more elements than the test
// appends.
WireBuilder& WireBuilder::ListHeader(uint8_t elem_type, int32_t count) {
  bytes_.push_back(static_cast<char>(elem_type));
  return I32(count);
}
WireBuilder& WireBuilder::SetHeader(uint8_t elem_type, int32_t count) {
  return ListHeader(elem_type, count);
}
WireBuilder& WireBuilder::MapHeader(uint8_t key_type, uint8_t value_type, int32_t count) {
  bytes_.push_back(static_cast<char>(key_type));
  bytes_.push_back(static_cast<char>(value_type));
  return I32(count);
}
WireBuilder& WireBuilder::Raw(const std::string& bytes) {
  bytes_ += bytes;
  return *this;
}
// Writes one stop more than field headers, since the record that holds the outermost field is
// closed too. Depth 2 gives two headers and three stops; depth 0 gives one stop, an empty record.
WireBuilder& WireBuilder::NestedStructs(int depth, int16_t id) {
  for (int i = 0; i < depth; ++i) Field(kStruct, id);
  for (int i = 0; i <= depth; ++i) Stop();
  return *this;
}

std::string ToHex(const std::string& bytes) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) out.push_back(' ');
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0xf]);
  }
  return out;
}

std::string FromHex(const std::string& hex) {
  std::string out;
  int nibbles = 0;
  unsigned value = 0;
  for (char c : hex) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else if (c == ' ') continue;
    else throw std::invalid_argument("bad hex digit");
    // The first digit ends up as the high half: "1f" gives 1, then 1 * 16 + 15 = 31.
    value = value * 16 + d;
    if (++nibbles == 2) {
      out.push_back(static_cast<char>(value));
      nibbles = 0;
      value = 0;
    }
  }
  if (nibbles) throw std::invalid_argument("odd hex length");
  return out;
}

std::shared_ptr<apache::thrift::transport::TMemoryBuffer> MakeBuffer(const std::string& bytes) {
  auto buf = std::make_shared<apache::thrift::transport::TMemoryBuffer>();
  if (!bytes.empty()) {
    buf->write(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<uint32_t>(bytes.size()));
  }
  return buf;
}

std::string Message(const std::string& name, apache::thrift::protocol::TMessageType type,
                    int32_t seqid, const std::string& body) {
  auto buf = MakeBuffer();
  apache::thrift::protocol::TBinaryProtocol proto(buf);
  proto.writeMessageBegin(name, type, seqid);
  // The body goes straight into the buffer. The protocol object holds no bytes back, so they land
  // right behind the header.
  buf->write(reinterpret_cast<const uint8_t*>(body.data()), static_cast<uint32_t>(body.size()));
  proto.writeMessageEnd();
  return buf->getBufferAsString();
}

ParsedMessage ParseMessage(const std::string& bytes) {
  auto buf = MakeBuffer(bytes);
  apache::thrift::protocol::TBinaryProtocol proto(buf);
  ParsedMessage p;
  proto.readMessageBegin(p.name, p.type, p.seqid);
  // The buffer returns only its unread part, which after the header has been read is the body.
  p.body = buf->getBufferAsString();
  return p;
}

std::string ExceptionBody(apache::thrift::TApplicationException::TApplicationExceptionType type,
                          const std::string& text) {
  auto buf = MakeBuffer();
  apache::thrift::protocol::TBinaryProtocol proto(buf);
  apache::thrift::TApplicationException(type, text).write(&proto);
  return buf->getBufferAsString();
}

apache::thrift::TApplicationException ReadException(const std::string& body) {
  auto buf = MakeBuffer(body);
  apache::thrift::protocol::TBinaryProtocol proto(buf);
  apache::thrift::TApplicationException e;
  e.read(&proto);
  return e;
}

// request_bytes must bring its own stop; the one added here closes the argument struct.
std::string ArgsBody(const std::string& request_bytes) {
  return WireBuilder().Field(kStruct, 1).Raw(request_bytes).Stop().bytes();
}

}  // namespace testing_kit
