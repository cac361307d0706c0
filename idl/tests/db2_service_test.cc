// The BackupAgentDb2 service: its processor behind a multiplexed server on
// 127.0.0.1 (exact reply bytes, wrong-case names, handler exceptions, the
// null handler), the processor factory handing handlers back, and both
// clients against a scripted peer (sequence ids, MISSING_RESULT, a reply for
// another method, a dead concurrent client).
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include <thrift/TApplicationException.h>
#include <thrift/protocol/TProtocolException.h>
#include <thrift/transport/TTransportException.h>

#include "backup_agent_db2_constants.h"
#include "idl/tests/saphana_test_server.h"
#include "testing/wire_kit.h"

namespace {

using apache::thrift::TApplicationException;
using apache::thrift::protocol::TProtocol;
using apache::thrift::protocol::TProtocolException;
using apache::thrift::transport::TTransportException;
using saphana_test::Answer;
using saphana_test::MessageHeader;
using saphana_test::MuxTestServer;
using saphana_test::PeerCall;
using saphana_test::RawCall;
using saphana_test::ReadHeader;
using saphana_test::RecordingDb2Handler;
using saphana_test::ScriptedPeer;
using saphana_test::TestConnection;
using saphana_test::Thrown;
using saphana_test::Wrap;
using namespace testing_kit;

struct Db2Fixture {
  std::shared_ptr<RecordingDb2Handler> handler = std::make_shared<RecordingDb2Handler>();
  MuxTestServer server{{
      {"BackupAgentSaphana", std::make_shared<vxa::BackupAgentSaphanaProcessor>(
                                 std::make_shared<vxa::BackupAgentSaphanaNull>())},
      {vxa::g_backup_agent_db2_constants.SERVICE_NAME,
       std::make_shared<vxa::BackupAgentDb2Processor>(handler)},
  }};
};

TEST(Db2Service, ReplyBytesNameAndSequenceId) {
  Db2Fixture f;
  TestConnection conn(f.server.port());
  vxa::DiscoverDb2Request request;
  request.connection_properties.__set_username("db2inst1");
  request.connection_properties.__set_password("secret");
  RawCall(*conn.protocol, "BackupAgentDb2:discoverDb2", 5, Wrap(1, Serialize(request)));
  const MessageHeader h = ReadHeader(*conn.protocol);
  EXPECT_EQ(h.name, "discoverDb2");
  EXPECT_EQ(h.type, apache::thrift::protocol::T_REPLY);
  EXPECT_EQ(h.seqid, 5);
  vxa::DiscoverDb2Response expected;
  expected.status.__set_code(common::StatusCode::OK);
  expected.status.__set_message("discoverDb2");
  const std::string body = Wrap(0, Serialize(expected));
  std::string got(body.size(), '\0');
  conn.transport->readAll(reinterpret_cast<uint8_t*>(&got[0]), static_cast<uint32_t>(got.size()));
  EXPECT_EQ(ToHex(got), ToHex(body));
  conn.protocol->readMessageEnd();

  const auto calls = f.handler->Calls();
  ASSERT_EQ(calls.size(), 1u);
  // The request reached the handler whole, and its text form masks the password.
  EXPECT_NE(calls[0].text.find("Db2ConnectionProperties(username=db2inst1, password=)"),
            std::string::npos);
  EXPECT_EQ(calls[0].text.find("secret"), std::string::npos);
}

TEST(Db2Service, WrongCaseHandlerExceptionAndNextCall) {
  Db2Fixture f;
  TestConnection conn(f.server.port());
  RawCall(*conn.protocol, "BackupAgentDb2:discoverdb2", 8, Wrap(1, Serialize(vxa::DiscoverDb2Request())));
  MessageHeader h = ReadHeader(*conn.protocol);
  EXPECT_EQ(h.name, "discoverdb2");
  EXPECT_EQ(h.type, apache::thrift::protocol::T_EXCEPTION);
  EXPECT_EQ(h.seqid, 8);
  TApplicationException x;
  x.read(conn.protocol.get());
  conn.protocol->readMessageEnd();
  EXPECT_EQ(x.getType(), TApplicationException::UNKNOWN_METHOD);
  EXPECT_EQ(std::string(x.what()), "Invalid method name: 'discoverdb2'");
  EXPECT_TRUE(f.handler->Calls().empty());

  // A database entry without its keys makes the real handler throw; here
  // the stand-in throws the same kind of exception.
  f.handler->Set("discoverDb2", Answer::kThrowStd, "map::at");
  RawCall(*conn.protocol, "BackupAgentDb2:discoverDb2", 9, Wrap(1, Serialize(vxa::DiscoverDb2Request())));
  h = ReadHeader(*conn.protocol);
  EXPECT_EQ(h.name, "discoverDb2");
  EXPECT_EQ(h.type, apache::thrift::protocol::T_EXCEPTION);
  EXPECT_EQ(h.seqid, 9);
  x.read(conn.protocol.get());
  conn.protocol->readMessageEnd();
  EXPECT_EQ(x.getType(), TApplicationException::UNKNOWN);
  EXPECT_EQ(std::string(x.what()), "map::at");

  f.handler->Set("discoverDb2", Answer::kStatus);
  vxa::BackupAgentDb2Client client(conn.Mux("BackupAgentDb2"));
  vxa::DiscoverDb2Response response;
  client.discoverDb2(response, vxa::DiscoverDb2Request());
  EXPECT_EQ(response.status.message, "discoverDb2");
}

class CountingFactory : public vxa::BackupAgentDb2IfFactory {
 public:
  explicit CountingFactory(bool give_null) : give_null_(give_null) {}
  vxa::BackupAgentDb2If* getHandler(const apache::thrift::TConnectionInfo&) override {
    ++got;
    return give_null_ ? nullptr : new vxa::BackupAgentDb2Null();
  }
  void releaseHandler(vxa::BackupAgentDb2If* handler) override {
    ++released;
    delete handler;
  }
  std::atomic<int> got{0}, released{0};

 private:
  bool give_null_;
};

TEST(Db2Service, ProcessorFactoryHandsHandlersBack) {
  for (bool give_null : {false, true}) {
    SCOPED_TRACE(give_null ? "null handler" : "real handler");
    auto handlers = std::make_shared<CountingFactory>(give_null);
    vxa::BackupAgentDb2ProcessorFactory factory(handlers);
    apache::thrift::TConnectionInfo info;
    auto processor = factory.getProcessor(info);
    ASSERT_TRUE(processor);
    EXPECT_EQ(handlers->got, 1);
    EXPECT_EQ(handlers->released, 0);
    processor.reset();
    EXPECT_EQ(handlers->released, give_null ? 0 : 1);
  }
}

vxa::BackupAgentDb2_discoverDb2_result Db2Result(int32_t version) {
  vxa::BackupAgentDb2_discoverDb2_result r;
  r.success.__set_version(version);
  r.success.host_info.__set_hostname("db2host");
  r.__isset.success = true;
  return r;
}

TEST(Db2Clients, PlainClient) {
  std::vector<PeerCall> seen;
  ScriptedPeer peer([&](TProtocol& p) {
    seen.push_back(ScriptedPeer::ReadCall(p));
    ScriptedPeer::WriteReply(p, "discoverDb2", 777, Db2Result(11));
    seen.push_back(ScriptedPeer::ReadCall(p));
    ScriptedPeer::WriteEmptyReply(p, "discoverDb2", 0);
    seen.push_back(ScriptedPeer::ReadCall(p));
    ScriptedPeer::WriteReply(p, "discoverDb", 0, Db2Result(12));
    seen.push_back(ScriptedPeer::ReadCall(p));
    ScriptedPeer::WriteReply(p, "discoverDb2", 0, Db2Result(13));
  });
  TestConnection conn(peer.port());
  vxa::BackupAgentDb2Client client(conn.protocol);
  vxa::DiscoverDb2Response r;
  EXPECT_EQ(Thrown([&] { client.discoverDb2(r, vxa::DiscoverDb2Request()); }), "");
  EXPECT_EQ(r.version, 11);
  EXPECT_EQ(r.host_info.hostname, "db2host");
  vxa::DiscoverDb2Response untouched;
  untouched.__set_version(-1);
  EXPECT_EQ(Thrown([&] { client.discoverDb2(untouched, vxa::DiscoverDb2Request()); }),
            "app 5: discoverDb2 failed: unknown result");
  EXPECT_EQ(untouched.version, -1);
  EXPECT_EQ(Thrown([&] { client.discoverDb2(untouched, vxa::DiscoverDb2Request()); }),
            "protocol 1: TProtocolException: Invalid data");
  EXPECT_EQ(untouched.version, -1);
  EXPECT_EQ(Thrown([&] { client.discoverDb2(r, vxa::DiscoverDb2Request()); }), "");
  EXPECT_EQ(r.version, 13);
  peer.Join();
  ASSERT_EQ(seen.size(), 4u);
  for (const auto& c : seen) {
    EXPECT_EQ(c.name, "discoverDb2");
    EXPECT_EQ(c.type, apache::thrift::protocol::T_CALL);
    EXPECT_EQ(c.seqid, 0);
  }
}

TEST(Db2Clients, ConcurrentClient) {
  std::vector<int32_t> ids;
  ScriptedPeer peer([&](TProtocol& p) {
    PeerCall c = ScriptedPeer::ReadCall(p);
    ids.push_back(c.seqid);
    ScriptedPeer::WriteReply(p, "discoverDb2", c.seqid, Db2Result(1));
    c = ScriptedPeer::ReadCall(p);
    ids.push_back(c.seqid);
    ScriptedPeer::WriteReply(p, "discoverDB2", c.seqid, Db2Result(2));
  });
  TestConnection conn(peer.port());
  vxa::BackupAgentDb2ConcurrentClient client(
      conn.protocol, std::make_shared<apache::thrift::async::TConcurrentClientSyncInfo>());
  vxa::DiscoverDb2Response r;
  EXPECT_EQ(Thrown([&] { client.discoverDb2(r, vxa::DiscoverDb2Request()); }), "");
  EXPECT_EQ(r.version, 1);
  EXPECT_EQ(Thrown([&] { client.discoverDb2(r, vxa::DiscoverDb2Request()); }),
            "protocol 1: TProtocolException: Invalid data");
  peer.Join();
  EXPECT_EQ(Thrown([&] { client.discoverDb2(r, vxa::DiscoverDb2Request()); }),
            "transport 1: this client died on another thread, and is now in an unusable state");
  EXPECT_EQ(ids, (std::vector<int32_t>{2147483637, 2147483638}));
}

}  // namespace
