// The BootstrapService processor over memory buffers: every method answered
// under its bare name, argument decoding, unknown and prefixed method names,
// handler exceptions, message types, cut-off and too deeply nested
// arguments, and the processor factory's handler release.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <thrift/Thrift.h>
#include <thrift/TApplicationException.h>
#include <thrift/protocol/TProtocolException.h>
#include <thrift/transport/TTransportException.h>

#include "idl/tests/bootstrap_test_util.h"

namespace {

using apache::thrift::TApplicationException;
using apache::thrift::protocol::T_CALL;
using apache::thrift::protocol::T_EXCEPTION;
using apache::thrift::protocol::T_ONEWAY;
using apache::thrift::protocol::T_REPLY;
using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::protocol::TProtocolException;
using namespace testing_kit;
using namespace bootstrap_test;

template <typename Request>
std::string Args(const Request& request) {
  return ArgsBody(Serialize(request));
}

struct Processed {
  bool ok = false;
  std::string out;
};

// Runs up to `messages` messages of `in_bytes` through `p`, stopping at the
// first process() that fails.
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

// Splits the output of ProcessAll after an exception reply: the exception
// and the message that follows it.
std::pair<ParsedMessage, ParsedMessage> ExceptionThenNext(const std::string& out) {
  const ParsedMessage first = ParseMessage(out);
  auto rest = MakeBuffer(first.body);
  TBinaryProtocol proto(rest);
  TApplicationException skip;
  skip.read(&proto);
  ParsedMessage exception = first;
  exception.body = first.body.substr(0, first.body.size() - rest->available_read());
  return {exception, ParseMessage(rest->getBufferAsString())};
}

class BootstrapProcessorTest : public ::testing::Test {
 protected:
  std::shared_ptr<RecordingBootstrapHandler> handler_ =
      std::make_shared<RecordingBootstrapHandler>();
  vxa::BootstrapServiceProcessor processor_{handler_};
};

// Every method reaches its own handler operation and answers field 0 holding
// the response as constructed, under the bare name and the call's id.
TEST_F(BootstrapProcessorTest, EveryMethodAnswersUnderItsBareName) {
  int32_t seqid = -5;
#define CHECK_METHOD(m, Req, Resp)                                                         \
  {                                                                                        \
    SCOPED_TRACE(#m);                                                                      \
    vxa::Req request;                                                                      \
    Tag(request, #m);                                                                      \
    const Processed r = Process(processor_, Message(#m, T_CALL, seqid, Args(request)));    \
    ASSERT_TRUE(r.ok);                                                                     \
    const ParsedMessage reply = ParseMessage(r.out);                                       \
    EXPECT_EQ(reply.name, #m);                                                             \
    EXPECT_EQ(reply.type, T_REPLY);                                                        \
    EXPECT_EQ(reply.seqid, seqid);                                                         \
    EXPECT_EQ(ToHex(reply.body), ToHex(ResultBody(vxa::Resp())));                          \
    EXPECT_EQ(vxa::Resp().status.code, kNeverSet);                                         \
    EXPECT_EQ(ToHex(handler_->LastRequestBytes()), ToHex(Serialize(request)));             \
    ++seqid;                                                                               \
  }
  BOOTSTRAP_METHODS(CHECK_METHOD)
#undef CHECK_METHOD
  EXPECT_EQ(handler_->Calls(), MethodNames());
  EXPECT_EQ(MethodNames().size(), 13u);
}

// A handler's response travels back whole.
TEST_F(BootstrapProcessorTest, HandlerResponseIsTheReply) {
  class Versioned : public vxa::BootstrapServiceNull {
   public:
    void getApiVersion(vxa::GetApiVersionResponse& r, const vxa::GetApiVersionRequest&) override {
      r.status.__set_code(common::StatusCode::OK);
      r.__set_api_version(1);
    }
  };
  vxa::BootstrapServiceProcessor p(std::make_shared<Versioned>());
  const Processed r =
      Process(p, Message("getApiVersion", T_CALL, 8, Args(vxa::GetApiVersionRequest())));
  ASSERT_TRUE(r.ok);
  vxa::GetApiVersionResponse expected;
  expected.status.__set_code(common::StatusCode::OK);
  expected.__set_api_version(1);
  EXPECT_EQ(ToHex(ParseMessage(r.out).body), ToHex(ResultBody(expected)));
}

// Argument structs without a usable field 1 still call the handler with a
// default request, and the reply still carries field 0.
TEST_F(BootstrapProcessorTest, ArgumentWithoutRequestGivesDefaultRequest) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"stop only", WireBuilder().Stop().bytes()},
      {"field 1 not a struct", WireBuilder().Field(kString, 1).String("x").Stop().bytes()},
      {"other ids only", WireBuilder()
                             .Field(kStruct, 2)
                             .Field(kI32, 2)
                             .I32(1)
                             .Stop()
                             .Field(kI64, 0)
                             .I64(3)
                             .Stop()
                             .bytes()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    const Processed r = Process(processor_, Message("controlBackupAgent", T_CALL, 3, c.second));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(handler_->LastRequestBytes(), Serialize(vxa::ControlBackupAgentRequest()));
    const ParsedMessage reply = ParseMessage(r.out);
    EXPECT_EQ(reply.type, T_REPLY);
    EXPECT_EQ(ToHex(reply.body), ToHex(ResultBody(vxa::ControlBackupAgentResponse())));
  }
}

// Names are matched whole and by case: the host agent's ping, the
// multiplexed form and other spellings are answered with an exception of
// type 1 naming them, and the next call on the same stream is served.
TEST_F(BootstrapProcessorTest, UnknownNameGetsExceptionAndStreamGoesOn) {
  const std::vector<std::string> names = {"ping", "BootstrapService:getApiVersion",
                                          "GetApiVersion", "getApiVersion ", ""};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const std::string in =
        Message(name, T_CALL, 41, Args(vxa::GetApiVersionRequest())) +
        Message("getApiVersion", T_CALL, 42, Args(vxa::GetApiVersionRequest()));
    const Processed r = ProcessAll(processor_, in, 2);
    ASSERT_TRUE(r.ok);
    const auto msgs = ExceptionThenNext(r.out);
    EXPECT_EQ(msgs.first.name, name);
    EXPECT_EQ(msgs.first.type, T_EXCEPTION);
    EXPECT_EQ(msgs.first.seqid, 41);
    EXPECT_EQ(ToHex(msgs.first.body),
              ToHex(ExceptionBody(TApplicationException::UNKNOWN_METHOD,
                                  "Invalid method name: '" + name + "'")));
    EXPECT_EQ(msgs.second.name, "getApiVersion");
    EXPECT_EQ(msgs.second.type, T_REPLY);
    EXPECT_EQ(msgs.second.seqid, 42);
    EXPECT_EQ(ToHex(msgs.second.body), ToHex(ResultBody(vxa::GetApiVersionResponse())));
  }
  EXPECT_EQ(handler_->Calls(), std::vector<std::string>(names.size(), "getApiVersion"));
}

// A standard exception escaping the handler is answered with an exception
// of type 0 carrying its text, no reply record, and the stream goes on.
TEST_F(BootstrapProcessorTest, HandlerExceptionIsAnsweredWithTypeZero) {
  handler_->ThrowIn("removeAgentBinaries", "binary directory vanished");
  const std::string in =
      Message("removeAgentBinaries", T_CALL, 9, Args(vxa::RemoveAgentBinariesRequest())) +
      Message("discover", T_CALL, 10, Args(vxa::DiscoverRequest()));
  const Processed r = ProcessAll(processor_, in, 2);
  ASSERT_TRUE(r.ok);
  const auto msgs = ExceptionThenNext(r.out);
  EXPECT_EQ(msgs.first.name, "removeAgentBinaries");
  EXPECT_EQ(msgs.first.type, T_EXCEPTION);
  EXPECT_EQ(msgs.first.seqid, 9);
  EXPECT_EQ(ToHex(msgs.first.body),
            ToHex(ExceptionBody(TApplicationException::UNKNOWN, "binary directory vanished")));
  EXPECT_EQ(TApplicationException::UNKNOWN, 0);
  EXPECT_EQ(msgs.second.name, "discover");
  EXPECT_EQ(msgs.second.type, T_REPLY);
  EXPECT_EQ(handler_->Calls(), (std::vector<std::string>{"removeAgentBinaries", "discover"}));
}

TEST_F(BootstrapProcessorTest, OnewayIsAnsweredLikeACall) {
  const Processed r = Process(
      processor_, Message("getAgentInfo", T_ONEWAY, 5, Args(vxa::AgentInfoRequest())));
  ASSERT_TRUE(r.ok);
  const ParsedMessage reply = ParseMessage(r.out);
  EXPECT_EQ(reply.name, "getAgentInfo");
  EXPECT_EQ(reply.type, T_REPLY);
  EXPECT_EQ(reply.seqid, 5);
  EXPECT_EQ(ToHex(reply.body), ToHex(ResultBody(vxa::AgentInfoResponse())));
  EXPECT_EQ(handler_->Calls(), std::vector<std::string>{"getAgentInfo"});
}

// Reply and exception messages, cut-off arguments and nesting beyond the
// limit all end the connection with nothing written and no handler call.
TEST_F(BootstrapProcessorTest, UnreadableCallsEndTheConnectionUnanswered) {
  for (auto type : {T_REPLY, T_EXCEPTION}) {
    const Processed r =
        Process(processor_, Message("getApiVersion", type, 5, Args(vxa::GetApiVersionRequest())));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.out, "");
  }

  vxa::DeployBackupAgentRequest deploy;
  deploy.__set_agent_binary(std::string(1000, 'x'));
  const std::string whole = Message("deployBackupAgentV1", T_CALL, 1, Args(deploy));
  for (size_t cut : {whole.size() - 1, whole.size() - 500, size_t{30}}) {
    SCOPED_TRACE(cut);
    EXPECT_THROW(Process(processor_, whole.substr(0, cut)),
                 apache::thrift::transport::TTransportException);
  }

  const std::string deep = WireBuilder()
                               .Field(kStruct, 1)
                               .Field(kStruct, 99)
                               .NestedStructs(200, 1)
                               .Stop()
                               .Stop()
                               .bytes();
  try {
    Process(processor_, Message("getCertificate", T_CALL, 1, deep));
    FAIL() << "no exception";
  } catch (const TProtocolException& e) {
    EXPECT_EQ(e.getType(), TProtocolException::DEPTH_LIMIT);
  }
  EXPECT_TRUE(handler_->Calls().empty());
}

TEST(BootstrapArgRecords, ResultWithoutFlagIsEmptyAndArgsMatchPargs) {
  EXPECT_EQ(ToHex(Serialize(vxa::BootstrapService_getApiVersion_result())), "00");
  vxa::BootstrapService_getApiVersion_result result;
  result.success.__set_api_version(1);
  result.__isset.success = true;
  EXPECT_EQ(ToHex(Serialize(result)), ToHex(ResultBody(result.success)));

  vxa::ControlBackupAgentRequest req;
  req.__set_operation_type(vxa::BackupAgentControlOperationType::STOP);
  vxa::BootstrapService_controlBackupAgent_args args;
  args.request = req;
  vxa::BootstrapService_controlBackupAgent_pargs pargs;
  pargs.request = &req;
  EXPECT_EQ(ToHex(Serialize(args)), ToHex(Serialize(pargs)));
  EXPECT_EQ(ToHex(Serialize(pargs)), ToHex(Args(req)));
}

// A handler factory that counts what it hands out and takes back.
class CountingFactory : public vxa::BootstrapServiceIfFactory {
 public:
  explicit CountingFactory(bool give_null) : give_null_(give_null) {}
  vxa::BootstrapServiceIf* getHandler(const apache::thrift::TConnectionInfo&) override {
    ++given;
    return give_null_ ? nullptr : new RecordingBootstrapHandler();
  }
  void releaseHandler(vxa::BootstrapServiceIf* handler) override {
    ++released;
    delete handler;
  }
  int given = 0;
  int released = 0;

 private:
  bool give_null_;
};

// One processor and one handler per connection; the handler goes back to
// its factory when the processor goes.
TEST(BootstrapProcessorFactory, HandlerPerProcessorIsReleased) {
  auto factory = std::make_shared<CountingFactory>(false);
  vxa::BootstrapServiceProcessorFactory pf(factory);
  apache::thrift::TConnectionInfo info;
  {
    auto p1 = pf.getProcessor(info);
    auto p2 = pf.getProcessor(info);
    EXPECT_EQ(factory->given, 2);
    EXPECT_NE(p1, p2);
    const Processed r =
        Process(*p1, Message("getApiVersion", T_CALL, 3, Args(vxa::GetApiVersionRequest())));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(ParseMessage(r.out).type, T_REPLY);
    EXPECT_EQ(factory->released, 0);
  }
  EXPECT_EQ(factory->released, 2);

  auto none = std::make_shared<CountingFactory>(true);
  vxa::BootstrapServiceProcessorFactory pf_null(none);
  { auto p = pf_null.getProcessor(info); }
  EXPECT_EQ(none->given, 1);
  EXPECT_EQ(none->released, 0);
}

}  // namespace
