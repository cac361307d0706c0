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
#include <thrift/transport/TTransportException.h>

#include "idl/tests/bootstrap_test_util.h"
#include "idl/tests/service_test_kit.h"

namespace {

using namespace service_test;
using namespace testing_kit;
using namespace bootstrap_test;

class BootstrapProcessorTest : public ::testing::Test {
 protected:
  std::shared_ptr<RecordingBootstrapHandler> handler_ =
      std::make_shared<RecordingBootstrapHandler>();
  vxa::BootstrapServiceProcessor processor_{handler_};
};

// Every method reaches its own handler operation and answers field 0 holding
// the response as constructed, under the bare name and the call's id.
TEST_F(BootstrapProcessorTest, EveryMethodAnswersUnderItsBareName) {
  service_test::ExpectEveryMethodAnswersTheDefaultResponse<BootstrapServiceDescription>(
      processor_, *handler_, -5);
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
  service_test::ExpectDefaultRequestWithoutArgument(processor_, *handler_, "controlBackupAgent",
                                                    &vxa::BootstrapServiceIf::controlBackupAgent);
}

// Names are matched whole and by case: the host agent's ping, the
// multiplexed form and other spellings are answered with an exception of
// type 1 naming them, and the next call on the same stream is served.
TEST_F(BootstrapProcessorTest, UnknownNameGetsExceptionAndStreamGoesOn) {
  const std::vector<std::string> names = {"ping", "BootstrapService:getApiVersion",
                                          "GetApiVersion", "getApiVersion ", ""};
  for (const std::string& name : names) {
    service_test::ExpectUnknownNameAnswered(processor_, name, vxa::GetApiVersionRequest(),
                                            "getApiVersion", vxa::GetApiVersionRequest(),
                                            ResultBody(vxa::GetApiVersionResponse()));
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
  ExpectMessage(msgs.first, "removeAgentBinaries", T_EXCEPTION, 9,
                ExceptionBody(TApplicationException::UNKNOWN, "binary directory vanished"));
  EXPECT_EQ(TApplicationException::UNKNOWN, 0);
  ExpectMessage(msgs.second, "discover", T_REPLY, 10, ResultBody(vxa::DiscoverBasicResponse()));
  EXPECT_EQ(handler_->Calls(), (std::vector<std::string>{"removeAgentBinaries", "discover"}));
}

TEST_F(BootstrapProcessorTest, OnewayIsAnsweredLikeACall) {
  const Processed r = Process(
      processor_, Message("getAgentInfo", T_ONEWAY, 5, Args(vxa::AgentInfoRequest())));
  ASSERT_TRUE(r.ok);
  ExpectMessage(ParseMessage(r.out), "getAgentInfo", T_REPLY, 5,
                ResultBody(vxa::AgentInfoResponse()));
  EXPECT_EQ(handler_->Calls(), std::vector<std::string>{"getAgentInfo"});
}

// Reply and exception messages, cut-off arguments and nesting beyond the
// limit all end the connection with nothing written and no handler call.
TEST_F(BootstrapProcessorTest, UnreadableCallsEndTheConnectionUnanswered) {
  service_test::ExpectNonCallsUnanswered(processor_, "getApiVersion",
                                         vxa::GetApiVersionRequest());

  vxa::DeployBackupAgentRequest deploy;
  deploy.__set_agent_binary(std::string(1000, 'x'));
  const std::string whole = Message("deployBackupAgentV1", T_CALL, 1, Args(deploy));
  for (size_t cut : {whole.size() - 1, whole.size() - 500, size_t{30}}) {
    SCOPED_TRACE(cut);
    EXPECT_THROW(Process(processor_, whole.substr(0, cut)),
                 apache::thrift::transport::TTransportException);
  }

  service_test::ExpectNestingBeyondTheLimitFails(processor_, "getCertificate");
  EXPECT_TRUE(handler_->Calls().empty());
}

TEST(BootstrapArgRecords, ResultWithoutFlagIsEmptyAndArgsMatchPargs) {
  vxa::ControlBackupAgentRequest req;
  req.__set_operation_type(vxa::BackupAgentControlOperationType::STOP);
  service_test::ExpectArgumentRecordsAgree<vxa::BootstrapService_getApiVersion_result,
                                           vxa::BootstrapService_controlBackupAgent_args,
                                           vxa::BootstrapService_controlBackupAgent_pargs>(req);
  vxa::BootstrapService_getApiVersion_result result;
  result.success.__set_api_version(1);
  result.__isset.success = true;
  EXPECT_EQ(ToHex(Serialize(result)), ToHex(ResultBody(result.success)));
}

using CountingFactory =
    service_test::CountingHandlerFactory<vxa::BootstrapServiceIfFactory, RecordingBootstrapHandler>;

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
