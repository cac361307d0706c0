// The BackupAgentSaphana processor behind a multiplexed server on 127.0.0.1
// (registered beside BackupAgentDb2, as host_agent does): every method
// reaches its handler operation and is answered under its bare name and the
// call's sequence id, wrong-case names get UNKNOWN_METHOD and the connection
// goes on, handler exceptions become type UNKNOWN with their text, malformed
// argument records reach the handler as default requests, and the null
// handler answers responses as constructed. Also the argument and result
// records' own read and write rules and the service-name constants.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <thrift/TApplicationException.h>
#include <thrift/protocol/TProtocolException.h>

#include "backup_agent_db2_constants.h"
#include "backup_agent_saphana_constants.h"
#include "idl/tests/saphana_test_server.h"
#include "idl/tests/wire_fields.h"
#include "testing/wire_kit.h"

namespace {

using apache::thrift::TApplicationException;
using apache::thrift::protocol::TProtocol;
using apache::thrift::protocol::TProtocolException;
using saphana_test::Answer;
using saphana_test::MessageHeader;
using saphana_test::MuxTestServer;
using saphana_test::RawCall;
using saphana_test::ReadHeader;
using saphana_test::RecordingDb2Handler;
using saphana_test::RecordingSaphanaHandler;
using saphana_test::TestConnection;
using saphana_test::Wrap;
using namespace testing_kit;

const char kService[] = "BackupAgentSaphana";

struct Fixture {
  std::shared_ptr<RecordingSaphanaHandler> hana = std::make_shared<RecordingSaphanaHandler>();
  std::shared_ptr<RecordingDb2Handler> db2 = std::make_shared<RecordingDb2Handler>();
  MuxTestServer server{{
      {vxa::g_backup_agent_saphana_constants.SERVICE_NAME,
       std::make_shared<vxa::BackupAgentSaphanaProcessor>(hana)},
      {vxa::g_backup_agent_db2_constants.SERVICE_NAME,
       std::make_shared<vxa::BackupAgentDb2Processor>(db2)},
  }};
};

std::string ReadBytes(TProtocol& p, size_t n) {
  std::string out(n, '\0');
  p.getTransport()->readAll(reinterpret_cast<uint8_t*>(&out[0]), static_cast<uint32_t>(n));
  return out;
}

TApplicationException ReadException(TProtocol& p) {
  TApplicationException x;
  x.read(&p);
  p.readMessageEnd();
  return x;
}

vxa::PingSapHanaResponse OkResponse(const std::string& method) {
  vxa::PingSapHanaResponse r;
  r.status.__set_code(common::StatusCode::OK);
  r.status.__set_message(method);
  return r;
}

TEST(SaphanaService, ServiceNameConstants) {
  EXPECT_EQ(vxa::g_backup_agent_saphana_constants.SERVICE_NAME, "BackupAgentSaphana");
  EXPECT_EQ(vxa::g_backup_agent_db2_constants.SERVICE_NAME, "BackupAgentDb2");
}

TEST(SaphanaService, EveryMethodReachesItsHandlerThroughTheMultiplexedServer) {
  Fixture f;
  TestConnection conn(f.server.port());
  vxa::BackupAgentSaphanaClient client(conn.Mux(kService));
  std::vector<std::string> methods;
#define CALL_METHOD(method, Request, Response)                          \
  {                                                                     \
    SCOPED_TRACE(#method);                                              \
    vxa::Request request;                                               \
    request.context.__set_ndc_tag("tag-" #method);                      \
    vxa::Response response;                                             \
    client.method(response, request);                                   \
    EXPECT_EQ(response.status.code, common::StatusCode::OK);            \
    EXPECT_EQ(response.status.message, #method);                        \
    methods.push_back(#method);                                         \
  }
  SAPHANA_TEST_METHODS(CALL_METHOD)
#undef CALL_METHOD
  ASSERT_EQ(methods.size(), 18u);
  const auto calls = f.hana->Calls();
  ASSERT_EQ(calls.size(), 18u);
  for (size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(methods[i]);
    EXPECT_EQ(calls[i].method, methods[i]);
    EXPECT_NE(calls[i].text.find("ndc_tag=tag-" + methods[i] + ","), std::string::npos);
  }

  // The Db2 service shares the connection under its own name.
  vxa::BackupAgentDb2Client db2(conn.Mux("BackupAgentDb2"));
  vxa::DiscoverDb2Response response;
  db2.discoverDb2(response, vxa::DiscoverDb2Request());
  EXPECT_EQ(response.status.message, "discoverDb2");
  EXPECT_EQ(f.db2->Calls().size(), 1u);
}

TEST(SaphanaService, ReplyCarriesTheBareNameAndTheCallsSequenceId) {
  Fixture f;
  TestConnection conn(f.server.port());
  RawCall(*conn.protocol, "BackupAgentSaphana:pingSapHana", 7,
          Wrap(1, Serialize(vxa::PingSapHanaRequest())));
  const MessageHeader h = ReadHeader(*conn.protocol);
  EXPECT_EQ(h.name, "pingSapHana");
  EXPECT_EQ(h.type, apache::thrift::protocol::T_REPLY);
  EXPECT_EQ(h.seqid, 7);
  const std::string body = Wrap(0, Serialize(OkResponse("pingSapHana")));
  EXPECT_EQ(ToHex(ReadBytes(*conn.protocol, body.size())), ToHex(body));
  conn.protocol->readMessageEnd();
  EXPECT_EQ(f.hana->Calls().size(), 1u);
}

TEST(SaphanaService, WrongCaseNameIsUnknownAndTheConnectionGoesOn) {
  Fixture f;
  TestConnection conn(f.server.port());
  for (const std::string name : {"PingSapHana", "pingsaphana", "noSuchMethod"}) {
    SCOPED_TRACE(name);
    RawCall(*conn.protocol, std::string(kService) + ":" + name, 11,
            WireBuilder().Field(kStruct, 1).Stop().Field(kI32, 9).I32(1).Stop().bytes());
    const MessageHeader h = ReadHeader(*conn.protocol);
    EXPECT_EQ(h.name, name);
    EXPECT_EQ(h.type, apache::thrift::protocol::T_EXCEPTION);
    EXPECT_EQ(h.seqid, 11);
    const TApplicationException x = ReadException(*conn.protocol);
    EXPECT_EQ(x.getType(), TApplicationException::UNKNOWN_METHOD);
    EXPECT_STREQ(x.what(), ("Invalid method name: '" + name + "'").c_str());
  }
  EXPECT_TRUE(f.hana->Calls().empty());

  vxa::BackupAgentSaphanaClient client(conn.Mux(kService));
  vxa::PingSapHanaResponse response;
  client.pingSapHana(response, vxa::PingSapHanaRequest());
  EXPECT_EQ(response.status.message, "pingSapHana");
}

TEST(SaphanaService, MalformedArgumentRecordsReachTheHandlerAsDefaults) {
  vxa::PingSapHanaRequest tagged;
  tagged.context.__set_ndc_tag("x");
  struct Case {
    const char* what;
    std::string args;
    std::string expected_text;
  };
  const std::vector<Case> cases = {
      {"stop only", WireBuilder().Stop().bytes(),
       apache::thrift::to_string(vxa::PingSapHanaRequest())},
      {"field 1 as a string", WireBuilder().Field(kString, 1).String("junk").Stop().bytes(),
       apache::thrift::to_string(vxa::PingSapHanaRequest())},
      {"extra field 9",
       WireBuilder()
           .Field(kList, 9).ListHeader(kString, 1).String("s")
           .Field(kStruct, 1).Raw(Serialize(tagged))
           .Stop().bytes(),
       apache::thrift::to_string(tagged)},
  };
  Fixture f;
  TestConnection conn(f.server.port());
  int32_t seqid = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawCall(*conn.protocol, "BackupAgentSaphana:pingSapHana", ++seqid, c.args);
    const MessageHeader h = ReadHeader(*conn.protocol);
    EXPECT_EQ(h.type, apache::thrift::protocol::T_REPLY);
    EXPECT_EQ(h.seqid, seqid);
    vxa::PingSapHanaResponse response;
    vxa::BackupAgentSaphana_pingSapHana_presult result;
    result.success = &response;
    result.read(conn.protocol.get());
    conn.protocol->readMessageEnd();
    EXPECT_TRUE(result.__isset.success);
    EXPECT_EQ(response.status.message, "pingSapHana");
    ASSERT_FALSE(f.hana->Calls().empty());
    EXPECT_EQ(f.hana->Calls().back().text, c.expected_text);
  }
}

TEST(SaphanaService, HandlerExceptionsBecomeTypeUnknownWithTheirText) {
  Fixture f;
  const std::string text = "backint failed, see: log) 'quoted'";
  f.hana->Set("discoverSapHana", Answer::kThrowStd, text);
  f.hana->Set("getSapHanaCatalog", Answer::kThrowThrift, "transform " + text);
  TestConnection conn(f.server.port());

  RawCall(*conn.protocol, "BackupAgentSaphana:discoverSapHana", 21,
          Wrap(1, Serialize(vxa::DiscoverSapHanaRequest())));
  const MessageHeader h = ReadHeader(*conn.protocol);
  EXPECT_EQ(h.name, "discoverSapHana");
  EXPECT_EQ(h.type, apache::thrift::protocol::T_EXCEPTION);
  EXPECT_EQ(h.seqid, 21);
  const TApplicationException x = ReadException(*conn.protocol);
  EXPECT_EQ(x.getType(), TApplicationException::UNKNOWN);
  EXPECT_EQ(std::string(x.what()), text);

  vxa::BackupAgentSaphanaClient client(conn.Mux(kService));
  vxa::GetSapHanaCatalogResponse catalog;
  try {
    client.getSapHanaCatalog(catalog, vxa::GetSapHanaCatalogRequest());
    ADD_FAILURE() << "no exception";
  } catch (const TApplicationException& e) {
    EXPECT_EQ(e.getType(), TApplicationException::UNKNOWN);
    EXPECT_EQ(std::string(e.what()), "transform " + text);
  }
  // The connection still serves calls.
  vxa::PingResponse pong;
  client.ping(pong, vxa::PingRequest());
  EXPECT_EQ(pong.status.message, "ping");
}

TEST(SaphanaService, NullHandlerAnswersResponsesAsConstructed) {
  MuxTestServer server({
      {"BackupAgentSaphana", std::make_shared<vxa::BackupAgentSaphanaProcessor>(
                                 std::make_shared<vxa::BackupAgentSaphanaNull>())},
      {"BackupAgentDb2", std::make_shared<vxa::BackupAgentDb2Processor>(
                             std::make_shared<vxa::BackupAgentDb2Null>())},
  });
  TestConnection conn(server.port());
  vxa::BackupAgentSaphanaClient client(conn.Mux(kService));
  int answered = 0;
#define NULL_CALL(method, Request, Response)                            \
  {                                                                     \
    SCOPED_TRACE(#method);                                              \
    vxa::Response response;                                             \
    client.method(response, vxa::Request());                            \
    EXPECT_EQ(ToHex(Serialize(response)), ToHex(Serialize(vxa::Response()))); \
    EXPECT_EQ(static_cast<int>(response.status.code), 268435455);       \
    ++answered;                                                         \
  }
  SAPHANA_TEST_METHODS(NULL_CALL)
#undef NULL_CALL
  EXPECT_EQ(answered, 18);
  vxa::BackupAgentDb2Client db2(conn.Mux("BackupAgentDb2"));
  vxa::DiscoverDb2Response response;
  db2.discoverDb2(response, vxa::DiscoverDb2Request());
  EXPECT_EQ(ToHex(Serialize(response)), ToHex(Serialize(vxa::DiscoverDb2Response())));
}

TEST(SaphanaArgumentRecords, ReadAndWriteRules) {
  // _args writes field 1 whatever its flag; _result writes field 0 only when
  // its flag is set.
  vxa::BackupAgentSaphana_teardownSapSetup_args args;
  EXPECT_FALSE(args.__isset.request);
  EXPECT_EQ(ToHex(Serialize(args)),
            ToHex(Wrap(1, Serialize(vxa::TeardownSapSetupRequest()))));
  vxa::BackupAgentSaphana_teardownSapSetup_result result;
  EXPECT_EQ(ToHex(Serialize(result)), "00");
  result.__isset.success = true;
  EXPECT_EQ(WireFields(Serialize(result)), (FieldList{{0, kStruct}}));

  // Field 0 of another type leaves a presult's response alone and unset.
  vxa::TeardownSapSetupResponse untouched;
  untouched.status.__set_message("untouched");
  vxa::BackupAgentSaphana_teardownSapSetup_presult presult;
  presult.success = &untouched;
  Deserialize(WireBuilder().Field(kString, 0).String("x").Stop().bytes(), &presult);
  EXPECT_FALSE(presult.__isset.success);
  EXPECT_EQ(untouched.status.message, "untouched");

  // Nesting beyond the protocol's limit fails with DEPTH_LIMIT.
  vxa::BackupAgentSaphana_pingSapHana_args deep;
  try {
    Deserialize(WireBuilder().NestedStructs(70, 1).bytes(), &deep);
    ADD_FAILURE() << "no exception";
  } catch (const TProtocolException& e) {
    EXPECT_EQ(e.getType(), TProtocolException::DEPTH_LIMIT);
  }
}

}  // namespace
