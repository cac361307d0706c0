// The framed transport's frames on the wire: byte for byte the library's,
// also when large writes are sent from the caller's memory; large strings
// read by the binary protocol a piece at a time.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <thrift/transport/TBufferTransports.h>

#include "utils/thrift/transport.h"

namespace utils {
namespace thrift {
namespace {

using apache::thrift::transport::TFramedTransport;
using apache::thrift::transport::TMemoryBuffer;
using apache::thrift::transport::TTransport;
using apache::thrift::transport::TTransportException;

// Runs the framed transport and the binary protocol over in-memory transports, with the Thrift
// library's own framing as the reference. The frame tests pass the same pieces to both transports
// and compare the resulting bytes, then read the frames back. The protocol tests write a string,
// read it into a string with or without earlier content and check where the stream stands
// afterwards. Sizes are derived from kDirectWrite and kLargeString, so the cases stay around those
// thresholds if the constants change.
std::string Bytes(size_t n, char seed) {
  std::string s(n, '\0');
  // The i * 7 part repeats every 256 bytes; i >> 9 adds one every 512, so blocks in the wrong
  // order show. With seed 'a', s[0] is 'a' and s[512] is 'b'.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 7 + (i >> 9));
  return s;
}

// Writes each frame's pieces and flushes after every frame.
void WriteFrames(TTransport* t, const std::vector<std::vector<std::string>>& frames) {
  for (const auto& frame : frames) {
    for (const std::string& piece : frame) {
      // Passes the caller's own memory, not a copy: a large write may be held as a pointer until
      // the flush, so the pieces must live that long.
      t->write(reinterpret_cast<const uint8_t*>(piece.data()), static_cast<uint32_t>(piece.size()));
    }
    t->writeEnd();
    t->flush();
  }
}

TEST(FramedTransportTest, FramesMatchTheLibrarysWithLargeWritesSentInPlace) {
  const uint32_t big = FramedTransport::kDirectWrite;
  const std::vector<std::vector<std::vector<std::string>>> cases = {
      {{Bytes(10, 'a')}},
      {{Bytes(big, 'b')}},
      {{Bytes(3, 'c'), Bytes(big + 5, 'd'), Bytes(2, 'e'), Bytes(3 * big, 'f'), Bytes(1, 'g')}},
      {{Bytes(700, 'h'), Bytes(big, 'i'), Bytes(big, 'j'), Bytes(900, 'k'), Bytes(4000, 'l')},
       {Bytes(5, 'm')},
       {Bytes(2 * big, 'n'), Bytes(big - 1, 'o')}},
      {{}, {Bytes(big, 'p')}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    auto ours_out = std::make_shared<TMemoryBuffer>();
    auto lib_out = std::make_shared<TMemoryBuffer>();
    FramedTransport ours(ours_out);
    TFramedTransport lib(lib_out);
    WriteFrames(&ours, cases[i]);
    WriteFrames(&lib, cases[i]);
    // getBufferAsString copies without consuming, so ours_out still holds the frames for the
    // reader below.
    EXPECT_EQ(lib_out->getBufferAsString(), ours_out->getBufferAsString()) << "case " << i;

    // And the frames read back as written.
    FramedTransport in(ours_out);
    for (const auto& frame : cases[i]) {
      std::string want;
      for (const std::string& piece : frame) want += piece;
      // A frame without pieces has no payload to read back; the reader goes straight on to the
      // next one.
      if (want.empty()) continue;
      std::string got(want.size(), '\0');
      in.readAll(reinterpret_cast<uint8_t*>(&got[0]), static_cast<uint32_t>(got.size()));
      in.readEnd();
      EXPECT_EQ(want, got) << "case " << i;
    }
  }
}

// Accepts `allow` bytes, then fails every write.
class FailingTransport : public apache::thrift::transport::TVirtualTransport<FailingTransport> {
 public:
  explicit FailingTransport(size_t allow) : allow_(allow) {}
  void write(const uint8_t* buf, uint32_t len) {
    // A write too long for the allowance is refused whole and leaves it unchanged, so a shorter
    // one can still succeed afterwards. The failed-flush test relies on this for its second frame.
    if (len > allow_) throw TTransportException(TTransportException::NOT_OPEN, "gone");
    allow_ -= len;
    out.append(reinterpret_cast<const char*>(buf), len);
  }
  uint32_t read(uint8_t*, uint32_t) { return 0; }
  std::string out;

 private:
  size_t allow_;
};

TEST(FramedTransportTest, FailedFlushLeavesNothingForTheNextFrame) {
  const std::string big = Bytes(FramedTransport::kDirectWrite, 'x');
  auto sink = std::make_shared<FailingTransport>(100);
  FramedTransport t(sink);
  t.write(reinterpret_cast<const uint8_t*>("abc"), 3);
  // Only held at this point: the sink's refusal has to surface in the flush. big stays alive until
  // then.
  t.write(reinterpret_cast<const uint8_t*>(big.data()), static_cast<uint32_t>(big.size()));
  EXPECT_THROW(t.flush(), TTransportException);
  // The next frame holds only its own bytes.
  EXPECT_EQ(0u, t.writeEnd() - sizeof(uint32_t));
  // Drops what the failed flush may have delivered before the refusal, leaving only the next frame
  // to compare.
  sink->out.clear();
  auto reference = std::make_shared<TMemoryBuffer>();
  TFramedTransport lib(reference);
  for (TTransport* tr : {static_cast<TTransport*>(&t), static_cast<TTransport*>(&lib)}) {
    tr->write(reinterpret_cast<const uint8_t*>("de"), 2);
    tr->flush();
  }
  // Both should hold six bytes: the length 0, 0, 0, 2 and then "de".
  EXPECT_EQ(reference->getBufferAsString(), sink->out);
}

TEST(BinaryProtocolTest, LargeStringsReadInPlaceAsWritten) {
  const size_t piece = BinaryProtocol::kLargeString;
  struct Case {
    size_t size;
    size_t before;  // size of the string read into, beforehand
  };
  // One byte below the threshold, exactly on it, and two and a half pieces, which ends in a
  // partial piece. The last two cases read into a string that already has content, once shorter
  // than the result and once longer, so it must grow or shrink.
  const Case cases[] = {{piece - 1, 0}, {piece, 0}, {5 * piece / 2, 0},
                        {5 * piece / 2, piece + 3}, {2 * piece, 3 * piece}};
  for (const Case& c : cases) {
    auto buffer = std::make_shared<TMemoryBuffer>();
    BinaryProtocol out(buffer, 0, 0, false, true);
    const std::string data = Bytes(c.size, 'q');
    out.writeBinary(data);
    // A marker after the string: reading a byte too many or too few would spoil the 77.
    out.writeI32(77);
    BinaryProtocol in(buffer, 0, 0, false, true);
    std::string got(c.before, 'z');
    // Called through the base class, so the virtual path is the one tested.
    apache::thrift::protocol::TProtocol* p = &in;
    // The result counts the four-byte length prefix as well as the content.
    EXPECT_EQ(4 + c.size, p->readBinary(got));
    EXPECT_TRUE(got == data) << c.size << " into " << c.before;
    int32_t tail = 0;
    p->readI32(tail);
    EXPECT_EQ(77, tail);
  }
}

TEST(BinaryProtocolTest, LargeStringOverTheLimitOrCutShortFails) {
  const std::string data = Bytes(BinaryProtocol::kLargeString * 2, 'r');
  {
    auto buffer = std::make_shared<TMemoryBuffer>();
    BinaryProtocol(buffer, 0, 0, false, true).writeString(data);
    // The limit is one byte less than the string, the narrowest case that must be refused.
    BinaryProtocol in(buffer, static_cast<int32_t>(data.size() - 1), 0, false, true);
    std::string got;
    apache::thrift::protocol::TProtocol* p = &in;
    try {
      p->readString(got);
      ADD_FAILURE() << "no error";
    } catch (const apache::thrift::protocol::TProtocolException& e) {
      EXPECT_EQ(apache::thrift::protocol::TProtocolException::SIZE_LIMIT, e.getType());
    }
  }
  {
    auto full = std::make_shared<TMemoryBuffer>();
    BinaryProtocol(full, 0, 0, false, true).writeString(data);
    const std::string wire = full->getBufferAsString();
    auto cut = std::make_shared<TMemoryBuffer>();
    // The prefix still announces the full length, so the shortage appears only near the end, after
    // earlier pieces could be read.
    cut->write(reinterpret_cast<const uint8_t*>(wire.data()),
               static_cast<uint32_t>(wire.size() - 10));
    BinaryProtocol in(cut, 0, 0, false, true);
    // Starts non-empty, so the final check shows that a failed read leaves neither the old content
    // nor a partial string.
    std::string got = "before";
    apache::thrift::protocol::TProtocol* p = &in;
    EXPECT_THROW(p->readString(got), TTransportException);
    EXPECT_TRUE(got.empty());
  }
}

}  // namespace
}  // namespace thrift
}  // namespace utils
