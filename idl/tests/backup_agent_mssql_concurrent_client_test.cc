// The concurrent BackupAgentMssql client: sequence ids, replies matched by
// id across threads whatever their order, exception replies that leave the
// client usable, and the failures that leave it dead for every later call.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <thrift/TApplicationException.h>
#include <thrift/async/TConcurrentClientSyncInfo.h>
#include <thrift/protocol/TProtocolException.h>
#include <thrift/transport/TServerSocket.h>
#include <thrift/transport/TSocket.h>

#include "idl/tests/backup_agent_mssql_test_util.h"
#include "idl/tests/service_test_kit.h"

namespace {

using apache::thrift::TApplicationException;
using apache::thrift::async::TConcurrentClientSyncInfo;
using apache::thrift::protocol::T_CALL;
using apache::thrift::protocol::T_EXCEPTION;
using apache::thrift::protocol::T_REPLY;
using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::protocol::TMessageType;
using apache::thrift::protocol::TProtocolException;
using namespace testing_kit;
using namespace mssql_test;

using service_test::ExpectedThrow;
using service_test::kFirstId;
using service_test::KillingReply;

using MemoryClient = service_test::MemoryClient<vxa::BackupAgentMssqlConcurrentClient>;

TEST(MssqlConcurrentClient, IdsCountUpFromTheLibraryStart) {
  MemoryClient c(Message("startMssqlDbBackup", T_REPLY, kFirstId,
                         ResultBody(Marked<vxa::StartMssqlDbBackupResponse>("one"))) +
                 Message("writeVdiData", T_REPLY, kFirstId + 1,
                         ResultBody(Marked<vxa::WriteResponse>("two"))));
  vxa::StartMssqlDbBackupRequest a;
  a.__set_copy_only(true);
  vxa::StartMssqlDbBackupResponse ra;
  c.client.startMssqlDbBackup(ra, a);
  EXPECT_EQ(ra, Marked<vxa::StartMssqlDbBackupResponse>("one"));
  vxa::WriteStreamRequest b;
  b.__set_uuid("s");
  vxa::WriteResponse rb;
  c.client.writeVdiData(rb, b);
  EXPECT_EQ(rb, Marked<vxa::WriteResponse>("two"));
  EXPECT_EQ(ToHex(c.Written()),
            ToHex(Message("startMssqlDbBackup", T_CALL, kFirstId, ArgsBody(Serialize(a))) +
                  Message("writeVdiData", T_CALL, kFirstId + 1, ArgsBody(Serialize(b)))));
}

// An exception reply fails its own call only, whatever name it bears.
TEST(MssqlConcurrentClient, ExceptionReplyLeavesTheClientUsable) {
  MemoryClient c(
      Message("mountMssqlDb", T_EXCEPTION, kFirstId,
              ExceptionBody(TApplicationException::INTERNAL_ERROR, "no space")) +
      Message("unmountMssqlDb", T_EXCEPTION, kFirstId + 1, WireBuilder().Stop().bytes()) +
      Message("mountMssqlDb", T_REPLY, kFirstId + 2,
              ResultBody(Marked<vxa::MssqlDbMountResponse>("mounted"))));
  // An empty message: what() gives the library's text for the type.
  service_test::ExpectExceptionRepliesThenReply(
      c, &vxa::BackupAgentMssqlIf::mountMssqlDb,
      ExpectedThrow{TApplicationException::INTERNAL_ERROR, "no space"},
      ExpectedThrow{TApplicationException::UNKNOWN, TApplicationException().what()}, "mounted");
}

// Failures that leave the stream in doubt kill the client for good.
TEST(MssqlConcurrentClient, BadRepliesKillTheClient) {
  const std::string result = ResultBody(Marked<vxa::MssqlDbUnmountResponse>("x"));
  const std::vector<KillingReply> cases = {
      {"another method's name", Message("mountMssqlDb", T_REPLY, kFirstId, result), true,
       TProtocolException::INVALID_DATA, nullptr},
      {"a call message", Message("unmountMssqlDb", T_CALL, kFirstId, result), true,
       TProtocolException::INVALID_DATA, nullptr},
      {"no result", Message("unmountMssqlDb", T_REPLY, kFirstId, WireBuilder().Stop().bytes()),
       false, TApplicationException::MISSING_RESULT, "unmountMssqlDb failed: unknown result"},
      {"an id nobody waits for", Message("unmountMssqlDb", T_REPLY, 12, result), false,
       TApplicationException::BAD_SEQUENCE_ID, "server sent a bad seqid"},
  };
  for (const KillingReply& k : cases) {
    service_test::ExpectReplyKillsTheClient<vxa::BackupAgentMssqlConcurrentClient>(
        k, &vxa::BackupAgentMssqlIf::unmountMssqlDb,
        [](vxa::BackupAgentMssqlConcurrentClient& client) {
          vxa::GetCbtBitmapResponse r;
          client.getCbtBitmap(r, vxa::GetCbtBitmapRequest());
        },
        [](vxa::BackupAgentMssqlConcurrentClient& client) {
          client.send_deleteCbtSession(vxa::DeleteCbtSessionRequest());
        });
  }
}

// A one-connection server that reads `calls` call messages and then answers
// them in reverse order, each with a MssqlGetDbVolumesResponse (status and
// a list, so it reads as any status-only response too) whose status message
// is the method's name.
class ReversingServer {
 public:
  explicit ReversingServer(int calls) : socket_("127.0.0.1", 0) {
    socket_.setRecvTimeout(10000);
    socket_.listen();
    thread_ = std::thread([this, calls] { Run(calls); });
  }
  ~ReversingServer() {
    socket_.interrupt();
    socket_.interruptChildren();
    thread_.join();
    socket_.close();
  }
  int port() { return socket_.getPort(); }
  // The ids in the order they were received.
  std::vector<int32_t> Received() { return received_.get_future().get(); }

 private:
  void Run(int calls) {
    std::vector<int32_t> ids;
    try {
      auto conn = socket_.accept();
      TBinaryProtocol proto(conn);
      std::vector<std::string> names;
      for (int i = 0; i < calls; ++i) {
        std::string name;
        TMessageType type;
        int32_t id;
        proto.readMessageBegin(name, type, id);
        proto.skip(apache::thrift::protocol::T_STRUCT);
        proto.readMessageEnd();
        names.push_back(name);
        ids.push_back(id);
      }
      for (int i = calls - 1; i >= 0; --i) {
        vxa::MssqlGetDbVolumesResponse resp = Marked<vxa::MssqlGetDbVolumesResponse>(names[i]);
        const std::string bytes = Message(names[i], T_REPLY, ids[i], ResultBody(resp));
        conn->write(reinterpret_cast<const uint8_t*>(bytes.data()),
                    static_cast<uint32_t>(bytes.size()));
        conn->flush();
      }
      // Keep the connection until the client hangs up.
      uint8_t b;
      conn->read(&b, 1);
    } catch (const std::exception&) {
    }
    received_.set_value(ids);
  }

  apache::thrift::transport::TServerSocket socket_;
  std::promise<std::vector<int32_t>> received_;
  std::thread thread_;
};

TEST(MssqlConcurrentClient, RepliesInReverseOrderReachTheirCallers) {
  ReversingServer server(2);
  auto socket = std::make_shared<apache::thrift::transport::TSocket>("127.0.0.1", server.port());
  socket->setRecvTimeout(10000);
  socket->open();
  auto proto = std::make_shared<TBinaryProtocol>(socket);
  vxa::BackupAgentMssqlConcurrentClient client(proto,
                                               std::make_shared<TConcurrentClientSyncInfo>());

  // The first call is sent before the second, so the server holds both
  // before it answers the later one first.
  vxa::MssqlGetDbVolumesRequest vreq;
  vreq.__set_database_name("db1");
  const int32_t first = client.send_getMssqlVolumes(vreq);
  auto second = std::async(std::launch::async, [&] {
    vxa::MssqlGetAvailabilityDbStatusResponse r;
    client.getAvailabilityDbStatus(r, vxa::MssqlGetAvailabilityDbStatusRequest());
    return r;
  });
  vxa::MssqlGetDbVolumesResponse vresp;
  client.recv_getMssqlVolumes(vresp, first);
  EXPECT_EQ(vresp.status.message, "getMssqlVolumes");
  const auto aresp = second.get();
  EXPECT_EQ(aresp.status.message, "getAvailabilityDbStatus");
  EXPECT_EQ(aresp.status.code, common::StatusCode::OK);

  socket->close();
  EXPECT_EQ(server.Received(), (std::vector<int32_t>{kFirstId, kFirstId + 1}));
}

// Many threads share one client; each gets the reply to its own call.
TEST(MssqlConcurrentClient, ManyThreadsShareOneConnection) {
  constexpr int kThreads = 6;
  ReversingServer server(kThreads);
  auto socket = std::make_shared<apache::thrift::transport::TSocket>("127.0.0.1", server.port());
  socket->setRecvTimeout(10000);
  socket->open();
  auto proto = std::make_shared<TBinaryProtocol>(socket);
  vxa::BackupAgentMssqlConcurrentClient client(proto,
                                               std::make_shared<TConcurrentClientSyncInfo>());
  std::vector<std::future<std::string>> results;
  for (int i = 0; i < kThreads; ++i) {
    results.push_back(std::async(std::launch::async, [&client, i] {
      if (i % 2 == 0) {
        vxa::MssqlGetDbVolumesResponse r;
        client.getMssqlVolumes(r, vxa::MssqlGetDbVolumesRequest());
        return r.status.message;
      }
      vxa::MssqlDbUnmountResponse r;
      client.unmountMssqlDb(r, vxa::MssqlDbUnmountRequest());
      return r.status.message;
    }));
  }
  for (int i = 0; i < kThreads; ++i)
    EXPECT_EQ(results[i].get(), i % 2 == 0 ? "getMssqlVolumes" : "unmountMssqlDb") << i;
  socket->close();
  EXPECT_EQ(server.Received().size(), static_cast<size_t>(kThreads));
}

}  // namespace
