// The BackupAgentMssql processor over memory buffers: every method answered
// by the default implementation, argument decoding, unknown method names,
// handler exceptions, message types, the nesting limit and dispatch through
// the multiplexed processor under the service's registered name.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <thrift/TApplicationException.h>
#include <thrift/processor/TMultiplexedProcessor.h>
#include <thrift/protocol/TProtocolException.h>

#include "backup_agent_mssql_constants.h"
#include "idl/tests/backup_agent_mssql_test_util.h"

namespace {

using apache::thrift::TApplicationException;
using apache::thrift::protocol::T_CALL;
using apache::thrift::protocol::T_EXCEPTION;
using apache::thrift::protocol::T_ONEWAY;
using apache::thrift::protocol::T_REPLY;
using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::protocol::TProtocolException;
using namespace testing_kit;
using namespace mssql_test;

constexpr int32_t kNeverSet = 268435455;

// An argument struct whose field 1 holds `request`.
template <typename Request>
std::string ArgsBody(const Request& request) {
  return WireBuilder().Field(kStruct, 1).Raw(Serialize(request)).Stop().bytes();
}

struct Processed {
  bool ok = false;
  std::string out;
};

// Runs every message of `in_bytes` through `p`, one process() per message
// while input is left and process() keeps succeeding.
Processed ProcessAll(apache::thrift::TProcessor& p, const std::string& in_bytes, int messages) {
  auto in = MakeBuffer(in_bytes);
  auto out = MakeBuffer();
  auto iprot = std::make_shared<TBinaryProtocol>(in);
  auto oprot = std::make_shared<TBinaryProtocol>(out);
  Processed r;
  for (int i = 0; i < messages; ++i) {
    r.ok = p.process(iprot, oprot, nullptr);
    if (!r.ok) break;
  }
  r.out = out->getBufferAsString();
  return r;
}
Processed Process(apache::thrift::TProcessor& p, const std::string& in_bytes) {
  return ProcessAll(p, in_bytes, 1);
}

class MssqlProcessorTest : public ::testing::Test {
 protected:
  std::shared_ptr<RecordingMssqlHandler> handler_ = std::make_shared<RecordingMssqlHandler>();
  vxa::BackupAgentMssqlProcessor processor_{handler_};
};

// Every method reaches its own operation and answers field 0 holding the
// response exactly as constructed, under the bare name and the call's id.
TEST_F(MssqlProcessorTest, EveryMethodAnswersTheDefaultResponse) {
  int32_t seqid = 100;
#define CHECK_METHOD(m, Req, Resp)                                                             \
  {                                                                                            \
    SCOPED_TRACE(#m);                                                                          \
    const Processed r = Process(processor_, Message(#m, T_CALL, seqid, ArgsBody(vxa::Req()))); \
    ASSERT_TRUE(r.ok);                                                                         \
    const ParsedMessage reply = ParseMessage(r.out);                                           \
    EXPECT_EQ(reply.name, #m);                                                                 \
    EXPECT_EQ(reply.type, T_REPLY);                                                            \
    EXPECT_EQ(reply.seqid, seqid);                                                             \
    EXPECT_EQ(ToHex(reply.body), ToHex(ResultBody(vxa::Resp())));                              \
    EXPECT_EQ(vxa::Resp().status.code, kNeverSet);                                             \
    ASSERT_FALSE(handler_->Calls().empty());                                                   \
    EXPECT_EQ(handler_->Calls().back(), #m);                                                   \
    ++seqid;                                                                                   \
  }
  BACKUP_AGENT_MSSQL_METHODS(CHECK_METHOD)
#undef CHECK_METHOD
  EXPECT_EQ(handler_->Calls(), MethodNames());
  EXPECT_EQ(MethodNames().size(), 42u);
}

TEST_F(MssqlProcessorTest, PingPortAnswersClosedWithEmptyLog) {
  vxa::PingPortRequest req;
  req.__set_address("10.0.0.1");
  req.__set_port(443);
  const Processed r =
      Process(processor_, Message("pingPortFromHostToCluster", T_CALL, 7, ArgsBody(req)));
  ASSERT_TRUE(r.ok);
  const ParsedMessage reply = ParseMessage(r.out);
  vxa::PingPortResponse resp;
  resp.open = true;
  resp.log = "stale";
  vxa::BackupAgentMssql_pingPortFromHostToCluster_presult result;
  result.success = &resp;
  Deserialize(reply.body, &result);
  ASSERT_TRUE(result.__isset.success);
  EXPECT_FALSE(resp.open);
  EXPECT_EQ(resp.log, "");
  EXPECT_EQ(resp.status.code, kNeverSet);
  EXPECT_EQ(handler_->LastRequestBytes(), Serialize(req));
}

TEST_F(MssqlProcessorTest, RequestReachesTheHandlerWhole) {
  vxa::WriteStreamRequest req;
  req.__set_uuid("stream-1");
  utils::FileExtent e;
  e.__set_offset(4096);
  e.__set_data(std::string("\0\x01\x02", 3));
  req.extents_data.push_back(e);
  const Processed r = Process(processor_, Message("writeVdiData", T_CALL, 1, ArgsBody(req)));
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(handler_->Calls(), std::vector<std::string>{"writeVdiData"});
  EXPECT_EQ(ToHex(handler_->LastRequestBytes()), ToHex(Serialize(req)));
  EXPECT_EQ(ToHex(ParseMessage(r.out).body), ToHex(ResultBody(vxa::WriteResponse())));
}

// Argument structs without a usable field 1 still call the handler, with a
// default request, and the reply still carries field 0.
TEST_F(MssqlProcessorTest, ArgumentWithoutRequestGivesDefaultRequest) {
  struct Case {
    const char* what;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"stop only", WireBuilder().Stop().bytes()},
      {"field 1 not a struct", WireBuilder().Field(kI32, 1).I32(5).Stop().bytes()},
      {"other ids only", WireBuilder()
                             .Field(kString, 2)
                             .String("x")
                             .Field(kStruct, 7)
                             .Field(kI64, 1)
                             .I64(9)
                             .Stop()
                             .Stop()
                             .bytes()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Processed r = Process(processor_, Message("getCbtBitmap", T_CALL, 3, c.body));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(handler_->LastRequestBytes(), Serialize(vxa::GetCbtBitmapRequest()));
    const ParsedMessage reply = ParseMessage(r.out);
    EXPECT_EQ(reply.type, T_REPLY);
    EXPECT_EQ(ToHex(reply.body), ToHex(ResultBody(vxa::GetCbtBitmapResponse())));
  }
}

// Names are matched whole and by case; the argument is skipped and the next
// call on the same stream is served.
TEST_F(MssqlProcessorTest, UnknownNameGetsExceptionAndStreamGoesOn) {
  for (const std::string name :
       {"StartMssqlDbBackup", "startMssqlDbBackupX", "BackupAgentMssql:startMssqlDbBackup", ""}) {
    SCOPED_TRACE(name);
    const std::string in =
        Message(name, T_CALL, 41, ArgsBody(vxa::StartMssqlDbBackupRequest())) +
        Message("groupFetchProgress", T_CALL, 42, ArgsBody(vxa::GroupFetchProgressRequest()));
    const Processed r = ProcessAll(processor_, in, 2);
    ASSERT_TRUE(r.ok);
    const ParsedMessage first = ParseMessage(r.out);
    EXPECT_EQ(first.name, name);
    EXPECT_EQ(first.type, T_EXCEPTION);
    EXPECT_EQ(first.seqid, 41);
    const TApplicationException e = ReadException(first.body);
    EXPECT_EQ(e.getType(), TApplicationException::UNKNOWN_METHOD);
    EXPECT_STREQ(e.what(), ("Invalid method name: '" + name + "'").c_str());
    // The exception body is followed by the second call's reply.
    auto rest = MakeBuffer(first.body);
    TBinaryProtocol proto(rest);
    TApplicationException skip;
    skip.read(&proto);
    const ParsedMessage second = ParseMessage(rest->getBufferAsString());
    EXPECT_EQ(second.name, "groupFetchProgress");
    EXPECT_EQ(second.type, T_REPLY);
    EXPECT_EQ(second.seqid, 42);
  }
  EXPECT_EQ(handler_->Calls().size(), 4u);
  for (const auto& c : handler_->Calls()) EXPECT_EQ(c, "groupFetchProgress");
}

TEST_F(MssqlProcessorTest, HandlerExceptionBecomesUnknownApplicationException) {
  handler_->ThrowIn("mountMssqlDb", "volume busy");
  const Processed r =
      Process(processor_, Message("mountMssqlDb", T_CALL, 9, ArgsBody(vxa::MssqlDbMountRequest())));
  ASSERT_TRUE(r.ok);
  const ParsedMessage reply = ParseMessage(r.out);
  EXPECT_EQ(reply.name, "mountMssqlDb");
  EXPECT_EQ(reply.type, T_EXCEPTION);
  EXPECT_EQ(reply.seqid, 9);
  EXPECT_EQ(ToHex(reply.body), ToHex(ExceptionBody(TApplicationException::UNKNOWN, "volume busy")));
}

TEST_F(MssqlProcessorTest, OnewayIsAnsweredLikeACall) {
  const Processed r = Process(
      processor_, Message("endCbtSession", T_ONEWAY, 5, ArgsBody(vxa::EndCbtSessionRequest())));
  ASSERT_TRUE(r.ok);
  const ParsedMessage reply = ParseMessage(r.out);
  EXPECT_EQ(reply.type, T_REPLY);
  EXPECT_EQ(reply.seqid, 5);
  EXPECT_EQ(handler_->Calls(), std::vector<std::string>{"endCbtSession"});
}

TEST_F(MssqlProcessorTest, OtherMessageTypesEndTheConnection) {
  for (auto type : {T_REPLY, T_EXCEPTION}) {
    const Processed r = Process(
        processor_, Message("endCbtSession", type, 5, ArgsBody(vxa::EndCbtSessionRequest())));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(handler_->Calls().empty());
}

TEST_F(MssqlProcessorTest, NestingBeyondTheLimitFailsWithoutReply) {
  const std::string body = WireBuilder()
                               .Field(kStruct, 1)
                               .Field(kStruct, 99)
                               .NestedStructs(200, 1)
                               .Stop()
                               .Stop()
                               .bytes();
  try {
    Process(processor_, Message("getCbtTrackingInfo", T_CALL, 1, body));
    FAIL() << "no exception";
  } catch (const TProtocolException& e) {
    EXPECT_EQ(e.getType(), TProtocolException::DEPTH_LIMIT);
  }
  EXPECT_TRUE(handler_->Calls().empty());
}

TEST(MssqlRecords, ResultWithoutFlagIsEmptyAndArgsMatchPargs) {
  vxa::BackupAgentMssql_startMssqlDbBackup_result result;
  EXPECT_EQ(ToHex(Serialize(result)), "00");
  vxa::StartMssqlDbBackupRequest req;
  req.__set_copy_only(true);
  vxa::BackupAgentMssql_startMssqlDbBackup_args args;
  args.request = req;
  vxa::BackupAgentMssql_startMssqlDbBackup_pargs pargs;
  pargs.request = &req;
  EXPECT_EQ(ToHex(Serialize(args)), ToHex(Serialize(pargs)));
  EXPECT_EQ(ToHex(Serialize(pargs)), ToHex(ArgsBody(req)));
}

// host_agent's registration: the multiplexed name reaches this service, not
// the one whose name is a prefix of it, and the reply bears the bare name.
TEST(MssqlMultiplexed, RegisteredNameReachesTheService) {
  EXPECT_EQ(vxa::g_backup_agent_mssql_constants.service_name, "BackupAgentMssql");
  auto mine = std::make_shared<RecordingMssqlHandler>();
  auto decoy = std::make_shared<RecordingMssqlHandler>();
  apache::thrift::TMultiplexedProcessor mux;
  mux.registerProcessor("BackupAgent", std::make_shared<vxa::BackupAgentMssqlProcessor>(decoy));
  mux.registerProcessor(vxa::g_backup_agent_mssql_constants.service_name,
                        std::make_shared<vxa::BackupAgentMssqlProcessor>(mine));
  const Processed r = Process(mux, Message("BackupAgentMssql:getCbtBitmap", T_CALL, 77,
                                           ArgsBody(vxa::GetCbtBitmapRequest())));
  ASSERT_TRUE(r.ok);
  const ParsedMessage reply = ParseMessage(r.out);
  EXPECT_EQ(reply.name, "getCbtBitmap");
  EXPECT_EQ(reply.type, T_REPLY);
  EXPECT_EQ(reply.seqid, 77);
  EXPECT_EQ(mine->Calls(), std::vector<std::string>{"getCbtBitmap"});
  EXPECT_TRUE(decoy->Calls().empty());
}

}  // namespace
