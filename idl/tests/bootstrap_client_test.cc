// The plain and the concurrent BootstrapService client over memory buffers:
// the call message of every method, replies filled in place, missing
// results, exception replies, replies of another name or message type
// (refused whole, so that the next call reads the next message), sequence
// ids, replies matched across threads, and the failures that leave a
// concurrent client unusable.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <thrift/Thrift.h>
#include <thrift/TApplicationException.h>
#include <thrift/async/TConcurrentClientSyncInfo.h>
#include <thrift/protocol/TProtocolException.h>
#include <thrift/transport/TTransportException.h>
#include <thrift/transport/TVirtualTransport.h>

#include "idl/tests/bootstrap_test_util.h"
#include "idl/tests/service_test_kit.h"

namespace {

using apache::thrift::TApplicationException;
using apache::thrift::async::TConcurrentClientSyncInfo;
using apache::thrift::protocol::T_CALL;
using apache::thrift::protocol::T_EXCEPTION;
using apache::thrift::protocol::T_ONEWAY;
using apache::thrift::protocol::T_REPLY;
using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::protocol::TProtocolException;
using apache::thrift::transport::TTransportException;
using namespace testing_kit;
using namespace bootstrap_test;

using service_test::Call;
using service_test::ExpectedThrow;
using service_test::kFirstId;
using service_test::KillingReply;

using PlainClient = service_test::MemoryClient<vxa::BootstrapServiceClient>;
using ConcurrentClient = service_test::MemoryClient<vxa::BootstrapServiceConcurrentClient>;

// For every method: the call message (bare name, type call, id 0 on every
// call, the request as field 1), the reply read into the caller's response
// whatever its id, and a reply without field 0 failing with the method's own
// missing-result text.
TEST(BootstrapClient, EveryMethodCallsAndReadsItsReply) {
  service_test::ExpectEveryMethodCallsAndReadsItsReply<BootstrapServiceDescription,
                                                       vxa::BootstrapServiceClient>();
}

// An exception reply is thrown with the server's type and text, whatever
// name it bears; the response is untouched and the next call is served.
template <typename C>
void ExceptionReplyThenNextCall(C& c) {
  service_test::ExpectExceptionRepliesThenReply(
      c, &vxa::BootstrapServiceIf::controlBackupAgent,
      ExpectedThrow{TApplicationException::UNKNOWN, "agent_ctl.sh hung"},
      ExpectedThrow{TApplicationException::UNKNOWN_METHOD, "Invalid method name: 'x'"}, "ok");
}

TEST(BootstrapClient, ExceptionReplyIsThrownAsSent) {
  PlainClient c(
      Message("controlBackupAgent", T_EXCEPTION, 4,
              ExceptionBody(TApplicationException::UNKNOWN, "agent_ctl.sh hung")) +
      Message("x", T_EXCEPTION, 5,
              ExceptionBody(TApplicationException::UNKNOWN_METHOD, "Invalid method name: 'x'")) +
      Message("controlBackupAgent", T_REPLY, 6,
              ResultBody(Marked<vxa::ControlBackupAgentResponse>("ok"))));
  ExceptionReplyThenNextCall(c);
}

TEST(BootstrapConcurrentClient, ExceptionReplyLeavesTheClientUsable) {
  ConcurrentClient c(
      Message("controlBackupAgent", T_EXCEPTION, kFirstId,
              ExceptionBody(TApplicationException::UNKNOWN, "agent_ctl.sh hung")) +
      Message("x", T_EXCEPTION, kFirstId + 1,
              ExceptionBody(TApplicationException::UNKNOWN_METHOD, "Invalid method name: 'x'")) +
      Message("controlBackupAgent", T_REPLY, kFirstId + 2,
              ResultBody(Marked<vxa::ControlBackupAgentResponse>("ok"))));
  ExceptionReplyThenNextCall(c);
}

// A reply under another name or of another message type is consumed whole
// and fails the call with invalid data; the response is untouched and the
// next call reads the message after it.
TEST(BootstrapClient, ForeignReplyIsConsumedAndRejected) {
  const std::string result = ResultBody(Marked<vxa::GetApiVersionResponse>("foreign"));
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"another method's name", Message("getAgentInfo", T_REPLY, 0, result)},
      {"the multiplexed name", Message("BootstrapService:getApiVersion", T_REPLY, 0, result)},
      {"a call message", Message("getApiVersion", T_CALL, 0, result)},
      {"a oneway message", Message("getApiVersion", T_ONEWAY, 0, result)},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.first);
    service_test::ExpectForeignReplyConsumed<vxa::BootstrapServiceClient>(
        k.second, &vxa::BootstrapServiceIf::getApiVersion, "discover",
        &vxa::BootstrapServiceIf::discover);
  }
}

TEST(BootstrapClient, SendAndReceiveSeparately) {
  vxa::GetApiVersionResponse answer = Marked<vxa::GetApiVersionResponse>("v");
  answer.__set_api_version(1);
  PlainClient c(Message("getApiVersion", T_REPLY, -3, ResultBody(answer)));
  vxa::GetApiVersionRequest req;
  Tag(req, "t1");
  c.client.send_getApiVersion(req);
  EXPECT_EQ(ToHex(c.Written()), ToHex(Call("getApiVersion", 0, req)));
  vxa::GetApiVersionResponse resp;
  c.client.recv_getApiVersion(resp);
  EXPECT_EQ(resp, answer);
  EXPECT_EQ(resp.api_version, 1);
}

TEST(BootstrapConcurrentClient, IdsCountUpUnderBareNames) {
  ConcurrentClient c(
      Message("handleWrite", T_REPLY, kFirstId, ResultBody(Marked<vxa::WriteResponse>("one"))) +
      Message("getApiVersion", T_REPLY, kFirstId + 1,
              ResultBody(Marked<vxa::GetApiVersionResponse>("two"))));
  vxa::WriteRequest w;
  w.__set_file_path("/usr/bin/velmor/host_agent.new");
  vxa::WriteResponse rw;
  c.client.handleWrite(rw, w);
  EXPECT_EQ(rw, Marked<vxa::WriteResponse>("one"));
  vxa::GetApiVersionResponse rv;
  c.client.getApiVersion(rv, vxa::GetApiVersionRequest());
  EXPECT_EQ(rv, Marked<vxa::GetApiVersionResponse>("two"));
  EXPECT_EQ(ToHex(c.Written()), ToHex(Call("handleWrite", kFirstId, w) +
                                      Call("getApiVersion", kFirstId + 1,
                                           vxa::GetApiVersionRequest())));
}

// Failures that leave the stream in doubt kill the client for good, for
// every later send and receive.
TEST(BootstrapConcurrentClient, BadRepliesKillTheClient) {
  const std::string result = ResultBody(Marked<vxa::GetApiVersionResponse>("x"));
  const std::vector<KillingReply> cases = {
      {"another method's name", Message("getAgentInfo", T_REPLY, kFirstId, result), true,
       TProtocolException::INVALID_DATA, "TProtocolException: Invalid data"},
      {"a call message", Message("getApiVersion", T_CALL, kFirstId, result), true,
       TProtocolException::INVALID_DATA, "TProtocolException: Invalid data"},
      {"no result", Message("getApiVersion", T_REPLY, kFirstId, WireBuilder().Stop().bytes()),
       false, TApplicationException::MISSING_RESULT, "getApiVersion failed: unknown result"},
      {"an id nobody waits for", Message("getApiVersion", T_REPLY, 12, result), false,
       TApplicationException::BAD_SEQUENCE_ID, "server sent a bad seqid"},
  };
  for (const KillingReply& k : cases) {
    service_test::ExpectReplyKillsTheClient<vxa::BootstrapServiceConcurrentClient>(
        k, &vxa::BootstrapServiceIf::getApiVersion,
        [](vxa::BootstrapServiceConcurrentClient& client) {
          vxa::AgentInfoResponse r;
          client.getAgentInfo(r, vxa::AgentInfoRequest());
        },
        [](vxa::BootstrapServiceConcurrentClient& client) {
          client.send_discover(vxa::DiscoverRequest());
        });
  }
}

// Two calls answered in reverse order: the caller of the first reads the
// second's header, hands it over and waits; each gets its own reply and the
// client stays usable.
TEST(BootstrapConcurrentClient, RepliesInReverseOrderReachTheirCallers) {
  ConcurrentClient c(Message("getCertificate", T_REPLY, kFirstId + 1,
                             ResultBody(Marked<vxa::GetCertificateResponse>("second"))) +
                     Message("removeAgentBinaries", T_REPLY, kFirstId,
                             ResultBody(Marked<vxa::RemoveAgentBinariesResponse>("first"))) +
                     Message("getApiVersion", T_REPLY, kFirstId + 2,
                             ResultBody(Marked<vxa::GetApiVersionResponse>("third"))));
  const int32_t first = c.client.send_removeAgentBinaries(vxa::RemoveAgentBinariesRequest());
  const int32_t second = c.client.send_getCertificate(vxa::GetCertificateRequest());
  EXPECT_EQ(first, kFirstId);
  EXPECT_EQ(second, kFirstId + 1);
  auto later = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    vxa::GetCertificateResponse r;
    c.client.recv_getCertificate(r, second);
    return r;
  });
  vxa::RemoveAgentBinariesResponse removed;
  c.client.recv_removeAgentBinaries(removed, first);
  EXPECT_EQ(removed, Marked<vxa::RemoveAgentBinariesResponse>("first"));
  EXPECT_EQ(later.get(), Marked<vxa::GetCertificateResponse>("second"));
  vxa::GetApiVersionResponse v;
  c.client.getApiVersion(v, vxa::GetApiVersionRequest());
  EXPECT_EQ(v, Marked<vxa::GetApiVersionResponse>("third"));
}

// An output transport whose flush fails.
class FailingFlush : public apache::thrift::transport::TVirtualTransport<FailingFlush> {
 public:
  void write(const uint8_t*, uint32_t) {}
  void flush() override {
    throw TTransportException(TTransportException::UNKNOWN, "connection reset");
  }
};

TEST(BootstrapConcurrentClient, FailedFlushKillsTheClient) {
  const std::string reply = Message("getApiVersion", T_REPLY, kFirstId,
                                    ResultBody(Marked<vxa::GetApiVersionResponse>("x")));
  auto in = MakeBuffer(reply);
  vxa::BootstrapServiceConcurrentClient client(
      std::make_shared<TBinaryProtocol>(in),
      std::make_shared<TBinaryProtocol>(std::make_shared<FailingFlush>()),
      std::make_shared<TConcurrentClientSyncInfo>());
  vxa::GetApiVersionResponse resp;
  try {
    client.getApiVersion(resp, vxa::GetApiVersionRequest());
    FAIL() << "no exception";
  } catch (const TTransportException& e) {
    EXPECT_STREQ(e.what(), "connection reset");
  }
  for (int i = 0; i < 2; ++i) {
    try {
      client.getApiVersion(resp, vxa::GetApiVersionRequest());
      FAIL() << "no exception";
    } catch (const TTransportException& e) {
      EXPECT_EQ(e.getType(), TTransportException::NOT_OPEN);
      EXPECT_STREQ(e.what(), service_test::kDead);
    }
  }
  EXPECT_EQ(in->available_read(), reply.size()) << "nothing was read";
}

}  // namespace
