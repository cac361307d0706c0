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

#include "backup_agent_mssql_constants.h"
#include "idl/tests/backup_agent_mssql_test_util.h"
#include "idl/tests/service_test_kit.h"

namespace {

using namespace service_test;
using namespace testing_kit;
using namespace mssql_test;

class MssqlProcessorTest : public ::testing::Test {
 protected:
  std::shared_ptr<RecordingMssqlHandler> handler_ = std::make_shared<RecordingMssqlHandler>();
  vxa::BackupAgentMssqlProcessor processor_{handler_};
};

// Every method reaches its own operation with the request sent and answers
// field 0 holding the response exactly as constructed, under the bare name
// and the call's id.
TEST_F(MssqlProcessorTest, EveryMethodAnswersTheDefaultResponse) {
  service_test::ExpectEveryMethodAnswersTheDefaultResponse<MssqlService>(processor_, *handler_,
                                                                         100);
  EXPECT_EQ(MethodNames().size(), 42u);
}

TEST_F(MssqlProcessorTest, PingPortAnswersClosedWithEmptyLog) {
  vxa::PingPortRequest req;
  req.__set_address("10.0.0.1");
  req.__set_port(443);
  const Processed r =
      Process(processor_, Message("pingPortFromHostToCluster", T_CALL, 7, Args(req)));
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
  const Processed r = Process(processor_, Message("writeVdiData", T_CALL, 1, Args(req)));
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(handler_->Calls(), std::vector<std::string>{"writeVdiData"});
  EXPECT_EQ(ToHex(handler_->LastRequestBytes()), ToHex(Serialize(req)));
  EXPECT_EQ(ToHex(ParseMessage(r.out).body), ToHex(ResultBody(vxa::WriteResponse())));
}

// Argument structs without a usable field 1 still call the handler, with a
// default request, and the reply still carries field 0.
TEST_F(MssqlProcessorTest, ArgumentWithoutRequestGivesDefaultRequest) {
  service_test::ExpectDefaultRequestWithoutArgument(processor_, *handler_, "getCbtBitmap",
                                                    &vxa::BackupAgentMssqlIf::getCbtBitmap);
}

// Names are matched whole and by case; the argument is skipped and the next
// call on the same stream is served.
TEST_F(MssqlProcessorTest, UnknownNameGetsExceptionAndStreamGoesOn) {
  for (const std::string name :
       {"StartMssqlDbBackup", "startMssqlDbBackupX", "BackupAgentMssql:startMssqlDbBackup", ""}) {
    service_test::ExpectUnknownNameAnswered(processor_, name, vxa::StartMssqlDbBackupRequest(),
                                            "groupFetchProgress", vxa::GroupFetchProgressRequest(),
                                            ResultBody(vxa::GroupFetchProgressResponse()));
  }
  EXPECT_EQ(handler_->Calls().size(), 4u);
  for (const auto& c : handler_->Calls()) EXPECT_EQ(c, "groupFetchProgress");
}

TEST_F(MssqlProcessorTest, HandlerExceptionBecomesUnknownApplicationException) {
  handler_->ThrowIn("mountMssqlDb", "volume busy");
  const Processed r =
      Process(processor_, Message("mountMssqlDb", T_CALL, 9, Args(vxa::MssqlDbMountRequest())));
  ASSERT_TRUE(r.ok);
  ExpectMessage(ParseMessage(r.out), "mountMssqlDb", T_EXCEPTION, 9,
                ExceptionBody(TApplicationException::UNKNOWN, "volume busy"));
}

TEST_F(MssqlProcessorTest, OnewayIsAnsweredLikeACall) {
  const Processed r = Process(
      processor_, Message("endCbtSession", T_ONEWAY, 5, Args(vxa::EndCbtSessionRequest())));
  ASSERT_TRUE(r.ok);
  ExpectMessage(ParseMessage(r.out), "endCbtSession", T_REPLY, 5,
                ResultBody(vxa::EndCbtSessionResponse()));
  EXPECT_EQ(handler_->Calls(), std::vector<std::string>{"endCbtSession"});
}

TEST_F(MssqlProcessorTest, OtherMessageTypesEndTheConnection) {
  service_test::ExpectNonCallsUnanswered(processor_, "endCbtSession",
                                         vxa::EndCbtSessionRequest());
  EXPECT_TRUE(handler_->Calls().empty());
}

TEST_F(MssqlProcessorTest, NestingBeyondTheLimitFailsWithoutReply) {
  service_test::ExpectNestingBeyondTheLimitFails(processor_, "getCbtTrackingInfo");
  EXPECT_TRUE(handler_->Calls().empty());
}

TEST(MssqlRecords, ResultWithoutFlagIsEmptyAndArgsMatchPargs) {
  vxa::StartMssqlDbBackupRequest req;
  req.__set_copy_only(true);
  service_test::ExpectArgumentRecordsAgree<vxa::BackupAgentMssql_startMssqlDbBackup_result,
                                           vxa::BackupAgentMssql_startMssqlDbBackup_args,
                                           vxa::BackupAgentMssql_startMssqlDbBackup_pargs>(req);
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
                                           Args(vxa::GetCbtBitmapRequest())));
  ASSERT_TRUE(r.ok);
  ExpectMessage(ParseMessage(r.out), "getCbtBitmap", T_REPLY, 77,
                ResultBody(vxa::GetCbtBitmapResponse()));
  EXPECT_EQ(mine->Calls(), std::vector<std::string>{"getCbtBitmap"});
  EXPECT_TRUE(decoy->Calls().empty());
}

}  // namespace
