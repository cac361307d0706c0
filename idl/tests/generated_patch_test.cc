// What the post-generation step changes: enum text, secret masks, the depth
// guard and the reply checks of plain and concurrent clients.
#include <gtest/gtest.h>

#include <thrift/Thrift.h>
#include <thrift/TToString.h>
#include <thrift/TApplicationException.h>
#include <thrift/async/TConcurrentClientSyncInfo.h>
#include <thrift/protocol/TProtocolException.h>

#include "TestService.h"
#include "common_types.h"
#include "testing/wire_kit.h"
#include "vlm_test_types.h"

namespace {

using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::protocol::TMessageType;
using apache::thrift::protocol::TProtocolException;
using namespace testing_kit;

TEST(EnumText, PrintsNumbersEverywhere) {
  EXPECT_EQ(common::to_string(common::StatusCode::OK), "0");
  std::ostringstream out;
  out << common::ExcepshunType::ERRNO;
  EXPECT_EQ(out.str(), "2");
  EXPECT_STREQ(common::_StatusCode_VALUES_TO_NAMES.at(1), "ERROR");
  std::vector<common::Priority::type> list = {common::Priority::BACKGROUND};
  EXPECT_EQ(apache::thrift::to_string(list), "[10]");
  static_assert(sizeof(common::StatusCode::type) == 4, "32-bit enum");
  auto nine = static_cast<common::Priority::type>(9);
  EXPECT_EQ(common::to_string(nine), "9");
}

TEST(SecretMask, OptionalAndDefaultPresence) {
  vlmtest::SecretRecord r;
  EXPECT_EQ(PrintOf(r), "SecretRecord(password=<null>, token=, count=0, note=<null>)");
  r.__set_password("hunter2");
  r.__set_token("tok-XYZ");
  r.__set_note("visible");
  const std::string text = PrintOf(r);
  EXPECT_EQ(text, "SecretRecord(password=, token=, count=0, note=visible)");
  EXPECT_EQ(text.find("hunter2"), std::string::npos);
  EXPECT_EQ(text.find("tok-XYZ"), std::string::npos);
  // The wire carries the values.
  const std::string bytes = Serialize(r);
  EXPECT_NE(bytes.find("hunter2"), std::string::npos);
  EXPECT_NE(bytes.find("tok-XYZ"), std::string::npos);
  vlmtest::SecretRecord back;
  Deserialize(bytes, &back);
  EXPECT_EQ(back.password, "hunter2");
  EXPECT_EQ(back.token, "tok-XYZ");
}

// A chain of Node records `depth` levels deep, the outermost counting as one.
vlmtest::Node Chain(int depth) {
  vlmtest::Node n;
  n.__set_value(depth);
  for (int i = 1; i < depth; ++i) {
    vlmtest::Node outer;
    outer.__set_children({n});
    outer.__set_value(depth - i);
    n = std::move(outer);
  }
  return n;
}

TEST(DepthGuard, SixtyFourLevelsPassSixtyFiveFail) {
  const std::string ok_bytes = Serialize(Chain(64));
  vlmtest::Node back;
  EXPECT_EQ(Deserialize(ok_bytes, &back), ok_bytes.size());
  EXPECT_EQ(Serialize(back), ok_bytes);

  auto expect_depth = [](const std::function<void()>& fn) {
    try {
      fn();
      ADD_FAILURE() << "no exception";
    } catch (const TProtocolException& e) {
      EXPECT_EQ(e.getType(), TProtocolException::DEPTH_LIMIT);
    }
  };
  expect_depth([] { Serialize(Chain(65)); });
  // 65 levels built by hand: each level is a list of one Node.
  WireBuilder w;
  for (int i = 1; i < 65; ++i) w.Field(kList, 1).ListHeader(kStruct, 1);
  w.Stop();
  for (int i = 1; i < 65; ++i) w.Stop();
  expect_depth([&] {
    vlmtest::Node n;
    Deserialize(w.bytes(), &n);
  });
  expect_depth([&] {
    auto buf = MakeBuffer(w.bytes());
    TBinaryProtocol proto(buf);
    proto.skip(apache::thrift::protocol::T_STRUCT);
  });
}

// List readers grow with the elements that arrive, not with the count
// announced: a list of records announcing more than 1,048,576 elements is
// refused at once, and one announcing a million that never come leaves at
// most a small reservation behind when the read fails.
TEST(ListReaders, AnnouncedCountsAllocateNothing) {
  WireBuilder huge;
  huge.Field(kList, 1).ListHeader(kStruct, 16000000);
  try {
    vlmtest::Node n;
    Deserialize(huge.bytes(), &n);
    ADD_FAILURE() << "no exception";
  } catch (const TProtocolException& e) {
    EXPECT_EQ(e.getType(), TProtocolException::SIZE_LIMIT);
  }

  WireBuilder missing;
  missing.Field(kList, 1).ListHeader(kStruct, 1000000).Stop();  // one element, then nothing
  vlmtest::Node n;
  EXPECT_ANY_THROW(Deserialize(missing.bytes(), &n));
  EXPECT_LE(n.children.capacity(), 1024u);

  WireBuilder three;
  three.Field(kList, 1).ListHeader(kStruct, 3).Stop().Stop().Stop().Stop();
  vlmtest::Node back;
  EXPECT_EQ(Deserialize(three.bytes(), &back), three.bytes().size());
  EXPECT_EQ(back.children.size(), 3u);
}

// A reply message written by hand into the client's input buffer.
std::string Reply(const std::string& name, TMessageType type, int32_t seqid) {
  auto buf = MakeBuffer();
  TBinaryProtocol proto(buf);
  proto.writeMessageBegin(name, type, seqid);
  vlmtest::TestService_add_result result;
  result.success = 5;
  result.__isset.success = true;
  result.write(&proto);
  proto.writeMessageEnd();
  return buf->getBufferAsString();
}

void ExpectInvalidData(const std::function<void()>& fn) {
  try {
    fn();
    ADD_FAILURE() << "no exception";
  } catch (const TProtocolException& e) {
    EXPECT_EQ(e.getType(), TProtocolException::INVALID_DATA);
  }
}

TEST(PlainClient, RejectsReplyUnderOtherNameOrType) {
  for (auto reply : {Reply("ping", apache::thrift::protocol::T_REPLY, 0),
                     Reply("add", apache::thrift::protocol::T_CALL, 0),
                     Reply("add", apache::thrift::protocol::T_ONEWAY, 0)}) {
    auto in = MakeBuffer(reply);
    auto out = MakeBuffer();
    vlmtest::TestServiceClient client(std::make_shared<TBinaryProtocol>(in),
                                      std::make_shared<TBinaryProtocol>(out));
    ExpectInvalidData([&] { client.add(2, 3); });
  }
  auto in = MakeBuffer(Reply("add", apache::thrift::protocol::T_REPLY, 0));
  vlmtest::TestServiceClient client(std::make_shared<TBinaryProtocol>(in),
                                    std::make_shared<TBinaryProtocol>(MakeBuffer()));
  EXPECT_EQ(client.add(2, 3), 5);
}

TEST(ConcurrentClient, RejectsReplyOfOtherType) {
  auto run = [](const std::string& name, TMessageType type) {
    auto sync = std::make_shared<apache::thrift::async::TConcurrentClientSyncInfo>();
    // The client's call takes the id after this one.
    const int32_t seqid = sync->generateSeqId() + 1;
    auto in = MakeBuffer(Reply(name, type, seqid));
    vlmtest::TestServiceConcurrentClient client(std::make_shared<TBinaryProtocol>(in),
                                                std::make_shared<TBinaryProtocol>(MakeBuffer()),
                                                sync);
    return client.add(2, 3);
  };
  ExpectInvalidData([&] { run("add", apache::thrift::protocol::T_CALL); });
  ExpectInvalidData([&] { run("ping", apache::thrift::protocol::T_REPLY); });
  EXPECT_EQ(run("add", apache::thrift::protocol::T_REPLY), 5);
}

}  // namespace
