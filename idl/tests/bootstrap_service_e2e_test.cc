// BootstrapService end to end on 127.0.0.1 as boot_agent serves it: its
// processor alone (not multiplexed) on a threaded server, framed transport
// and binary protocol with the suite's size limits on both sides. Calls
// through both clients; unknown, prefixed and failing calls answered with
// the connection kept; a deploy call carrying a 200 MiB program, far above
// the Thrift library's default frame cap; and a frame above the suite's
// limit refused without an answer.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>

#include <thrift/Thrift.h>
#include <thrift/TApplicationException.h>
#include <thrift/async/TConcurrentClientSyncInfo.h>

#include "idl/tests/bootstrap_test_util.h"
#include "testing/thrift_test_server.h"
#include "utils/thrift/client.h"
#include "utils/thrift/transport.h"

namespace {

using apache::thrift::TApplicationException;
using apache::thrift::protocol::T_CALL;
using apache::thrift::protocol::T_EXCEPTION;
using apache::thrift::protocol::TMessageType;
using apache::thrift::protocol::TProtocol;
using apache::thrift::transport::TTransport;
using namespace bootstrap_test;

// A 64-bit sum over the bytes of `data` in 8-byte words, position-weighted
// so that moved or swapped chunks change it.
uint64_t Checksum(const std::string& data) {
  uint64_t sum = data.size();
  size_t i = 0;
  for (; i + 8 <= data.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, data.data() + i, 8);
    sum = sum * 1099511628211ull + (w ^ i);
  }
  for (; i < data.size(); ++i) sum = sum * 31 + static_cast<uint8_t>(data[i]);
  return sum;
}

// Answers getApiVersion with 1, deploys with the size and checksum of what
// arrived, and every other method like the recording handler.
class ServiceHandler : public RecordingBootstrapHandler {
 public:
  void getApiVersion(vxa::GetApiVersionResponse& r, const vxa::GetApiVersionRequest& q) override {
    RecordingBootstrapHandler::getApiVersion(r, q);
    r.status.__set_code(common::StatusCode::OK);
    r.__set_api_version(1);
  }
  void deployBackupAgentV1(vxa::DeployBackupAgentResponse& r,
                           const vxa::DeployBackupAgentRequest& q) override {
    ++deploys;
    r.status.__set_code(common::StatusCode::OK);
    r.status.__set_message(std::to_string(q.agent_binary.size()) + ":" +
                           std::to_string(Checksum(q.agent_binary)) + ":" + q.agent_version);
  }
  std::atomic<int> deploys{0};
};

class BootstrapServiceE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    handler_ = std::make_shared<ServiceHandler>();
    server_ = std::make_unique<testing_kit::ThreadedTestServer>(
        std::make_shared<vxa::BootstrapServiceProcessor>(handler_),
        std::make_shared<utils::thrift::ConfiguredServerSocket>("127.0.0.1", 0),
        std::make_shared<utils::thrift::TransportFactory>(/*buffered=*/false),
        utils::thrift::NewBinaryProtocolFactory(), "bootstrap test server");
  }

  // A framed connection as the suite's clients make it.
  std::shared_ptr<TProtocol> Connect() {
    auto transport = utils::thrift::NewTransport(
        utils::thrift::NewPlainSocket(utils::thrift::kLocalAddress, server_->port()),
        /*buffered=*/false, /*keep_alive=*/false,
        utils::thrift::ThriftClientTimeoutParams::DefaultTimeouts(), "bootstrap", true);
    return utils::thrift::NewProtocol(transport);
  }

  std::shared_ptr<ServiceHandler> handler_;
  std::unique_ptr<testing_kit::ThreadedTestServer> server_;
};

// Sends a call named `name` with a default GetApiVersionRequest and reads
// the exception that answers it.
TApplicationException RawCallAnsweredWithException(TProtocol& proto, const std::string& name,
                                                   int32_t seqid) {
  vxa::GetApiVersionRequest req;
  vxa::BootstrapService_getApiVersion_pargs args;
  args.request = &req;
  proto.writeMessageBegin(name, T_CALL, seqid);
  args.write(&proto);
  proto.writeMessageEnd();
  proto.getTransport()->writeEnd();
  proto.getTransport()->flush();
  std::string got_name;
  TMessageType type;
  int32_t got_id = 0;
  proto.readMessageBegin(got_name, type, got_id);
  TApplicationException e;
  e.read(&proto);
  proto.readMessageEnd();
  proto.getTransport()->readEnd();
  EXPECT_EQ(got_name, name);
  EXPECT_EQ(type, T_EXCEPTION);
  EXPECT_EQ(got_id, seqid);
  return e;
}

TEST_F(BootstrapServiceE2E, BothClientsCallOverFramedTransport) {
  vxa::BootstrapServiceClient plain(Connect());
  vxa::GetApiVersionResponse v;
  plain.getApiVersion(v, vxa::GetApiVersionRequest());
  EXPECT_EQ(v.api_version, 1);
  EXPECT_EQ(v.status.code, common::StatusCode::OK);
  vxa::SetCertificateInfoResponse s;
  plain.setCertificateInfo(s, vxa::SetCertificateInfoRequest());
  EXPECT_EQ(s.status.code, kNeverSet);

  vxa::BootstrapServiceConcurrentClient concurrent(
      Connect(), std::make_shared<apache::thrift::async::TConcurrentClientSyncInfo>());
  vxa::AgentInfoResponse info;
  concurrent.getNuvexAgentInfo(info, vxa::AgentInfoRequest());
  EXPECT_EQ(info.status.code, kNeverSet);
  vxa::GetApiVersionResponse v2;
  concurrent.getApiVersion(v2, vxa::GetApiVersionRequest());
  EXPECT_EQ(v2.api_version, 1);
  EXPECT_EQ(handler_->Calls(), (std::vector<std::string>{"getApiVersion", "setCertificateInfo",
                                                         "getNuvexAgentInfo", "getApiVersion"}));
}

// Unknown and prefixed names get an exception of type 1 and a handler's
// exception one of type 0; the connection serves the next call each time.
TEST_F(BootstrapServiceE2E, RefusedAndFailedCallsKeepTheConnection) {
  auto proto = Connect();
  vxa::BootstrapServiceClient client(proto);
  int32_t seqid = 70;
  for (const std::string name : {"ping", "BootstrapService:getApiVersion", "getapiversion"}) {
    SCOPED_TRACE(name);
    const TApplicationException e = RawCallAnsweredWithException(*proto, name, seqid++);
    EXPECT_EQ(e.getType(), TApplicationException::UNKNOWN_METHOD);
    EXPECT_STREQ(e.what(), ("Invalid method name: '" + name + "'").c_str());
    vxa::GetApiVersionResponse v;
    client.getApiVersion(v, vxa::GetApiVersionRequest());
    EXPECT_EQ(v.api_version, 1);
  }

  handler_->ThrowIn("controlBackupAgent", "agent_ctl.sh is missing");
  vxa::ControlBackupAgentResponse r;
  try {
    client.controlBackupAgent(r, vxa::ControlBackupAgentRequest());
    FAIL() << "no exception";
  } catch (const TApplicationException& e) {
    EXPECT_EQ(e.getType(), TApplicationException::UNKNOWN);
    EXPECT_STREQ(e.what(), "agent_ctl.sh is missing");
  }
  vxa::GetApiVersionResponse v;
  client.getApiVersion(v, vxa::GetApiVersionRequest());
  EXPECT_EQ(v.api_version, 1);
}

// One call whose frame carries a 200 MiB program: the library's default cap
// is 16,384,000 bytes; the suite's transports take frames and messages up to
// 268435456 bytes on both sides. The program arrives whole and unchanged.
TEST_F(BootstrapServiceE2E, DeployOfTwoHundredMiBRoundTrips) {
  constexpr size_t kSize = 200u * 1024 * 1024;
  vxa::DeployBackupAgentRequest req;
  req.agent_binary.resize(kSize);
  // A pattern that differs at every 8-byte position.
  for (size_t i = 0; i + 8 <= kSize; i += 8) {
    const uint64_t w = (i / 8) * 0x9E3779B97F4A7C15ull;
    std::memcpy(&req.agent_binary[i], &w, 8);
  }
  req.__set_agent_version("9.9.9");
  const std::string expected =
      std::to_string(kSize) + ":" + std::to_string(Checksum(req.agent_binary)) + ":9.9.9";

  vxa::BootstrapServiceClient client(Connect());
  vxa::DeployBackupAgentResponse resp;
  client.deployBackupAgentV1(resp, req);
  EXPECT_EQ(resp.status.code, common::StatusCode::OK);
  EXPECT_EQ(resp.status.message, expected);
  EXPECT_EQ(handler_->deploys.load(), 1);

  // The connection serves the next call.
  vxa::GetApiVersionResponse v;
  client.getApiVersion(v, vxa::GetApiVersionRequest());
  EXPECT_EQ(v.api_version, 1);
}

// A frame announced above 268435456 bytes ends the connection unanswered
// before anything is allocated for it or the handler runs.
TEST_F(BootstrapServiceE2E, OversizedFrameEndsTheConnection) {
  auto socket = utils::thrift::NewPlainSocket(utils::thrift::kLocalAddress, server_->port());
  socket->setRecvTimeout(10000);
  socket->open();
  const uint32_t size = htonl(static_cast<uint32_t>(utils::thrift::kMaxFrameSize) + 1);
  std::string bytes(reinterpret_cast<const char*>(&size), 4);
  bytes += testing_kit::Message("deployBackupAgentV1", T_CALL, 1,
                                testing_kit::ArgsBody(testing_kit::Serialize(
                                    vxa::DeployBackupAgentRequest())));
  socket->write(reinterpret_cast<const uint8_t*>(bytes.data()),
                static_cast<uint32_t>(bytes.size()));
  socket->flush();
  uint8_t b = 0;
  uint32_t got = 0;
  try {
    got = socket->read(&b, 1);
  } catch (const apache::thrift::transport::TTransportException& e) {
    // A reset is as good as an orderly close; a time-out is not.
    EXPECT_NE(e.getType(), apache::thrift::transport::TTransportException::TIMED_OUT) << e.what();
  }
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(handler_->deploys.load(), 0);
  EXPECT_TRUE(handler_->Calls().empty());

  // The server goes on serving new connections.
  vxa::BootstrapServiceClient client(Connect());
  vxa::GetApiVersionResponse v;
  client.getApiVersion(v, vxa::GetApiVersionRequest());
  EXPECT_EQ(v.api_version, 1);
}

}  // namespace
