// The BackupAgentSaphana clients against a scripted peer on 127.0.0.1: the
// plain client sends sequence id 0 and accepts any reply id, skips a reply
// of another method or message type and throws INVALID_DATA (the stream
// stays in step), reports MISSING_RESULT and received exceptions; the
// concurrent client numbers calls from 2147483637, matches out-of-order
// replies to their callers, survives a received exception and is dead after
// a reply it cannot accept.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <thrift/TApplicationException.h>
#include <thrift/protocol/TProtocolException.h>
#include <thrift/transport/TTransportException.h>

#include "idl/tests/saphana_test_server.h"

namespace {

using apache::thrift::TApplicationException;
using apache::thrift::protocol::TProtocol;
using apache::thrift::protocol::TProtocolException;
using apache::thrift::transport::TTransportException;
using saphana_test::PeerCall;
using saphana_test::ScriptedPeer;
using saphana_test::TestConnection;
using saphana_test::Thrown;

const char kDeadText[] = "this client died on another thread, and is now in an unusable state";

vxa::BackupAgentSaphana_ping_result PingResult(const std::string& message) {
  vxa::BackupAgentSaphana_ping_result r;
  r.success.status.__set_code(common::StatusCode::OK);
  r.success.status.__set_message(message);
  r.__isset.success = true;
  return r;
}

std::shared_ptr<vxa::BackupAgentSaphanaConcurrentClient> Concurrent(TestConnection& conn) {
  return std::make_shared<vxa::BackupAgentSaphanaConcurrentClient>(
      conn.protocol, std::make_shared<apache::thrift::async::TConcurrentClientSyncInfo>());
}

TEST(SaphanaPlainClient, SequenceIdZeroAndAnyReplyIdAccepted) {
  std::vector<PeerCall> seen;
  ScriptedPeer peer([&](TProtocol& p) {
    seen.push_back(ScriptedPeer::ReadCall(p));
    ScriptedPeer::WriteReply(p, "ping", 1234, PingResult("first"));
    seen.push_back(ScriptedPeer::ReadCall(p));
    vxa::BackupAgentSaphana_getSapHanaCatalog_result catalog;
    catalog.success.__set_current_timestamp_utc("2024-01-01 00:00:00");
    catalog.__isset.success = true;
    ScriptedPeer::WriteReply(p, "getSapHanaCatalog", -5, catalog);
  });
  TestConnection conn(peer.port());
  vxa::BackupAgentSaphanaClient client(conn.protocol);
  vxa::PingResponse pong;
  client.ping(pong, vxa::PingRequest());
  EXPECT_EQ(pong.status.message, "first");
  vxa::GetSapHanaCatalogResponse catalog;
  client.getSapHanaCatalog(catalog, vxa::GetSapHanaCatalogRequest());
  EXPECT_EQ(catalog.current_timestamp_utc, "2024-01-01 00:00:00");
  peer.Join();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].name, "ping");
  EXPECT_EQ(seen[0].type, apache::thrift::protocol::T_CALL);
  EXPECT_EQ(seen[0].seqid, 0);
  EXPECT_EQ(seen[1].name, "getSapHanaCatalog");
  EXPECT_EQ(seen[1].seqid, 0);
}

TEST(SaphanaPlainClient, FailedReplies) {
  struct Case {
    const char* what;
    std::function<void(TProtocol&, int32_t)> reply;
    std::string thrown;
  };
  const std::vector<Case> cases = {
      {"no field 0",
       [](TProtocol& p, int32_t id) { ScriptedPeer::WriteEmptyReply(p, "ping", id); },
       "app 5: ping failed: unknown result"},
      {"received exception",
       [](TProtocol& p, int32_t id) {
         ScriptedPeer::WriteException(p, "ping", id, TApplicationException::UNKNOWN_METHOD,
                                      "Invalid method name: 'ping'");
       },
       "app 1: Invalid method name: 'ping'"},
      {"reply for another method",
       [](TProtocol& p, int32_t id) {
         ScriptedPeer::WriteReply(p, "pingSapHana", id, PingResult("wrong"));
       },
       "protocol 1: TProtocolException: Invalid data"},
      {"reply of another message type",
       [](TProtocol& p, int32_t id) {
         ScriptedPeer::WriteReply(p, "ping", id, PingResult("wrong"),
                                  apache::thrift::protocol::T_CALL);
       },
       "protocol 1: TProtocolException: Invalid data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedPeer peer([&](TProtocol& p) {
      c.reply(p, ScriptedPeer::ReadCall(p).seqid);
      // The skipped reply leaves the stream in step for the next call.
      ScriptedPeer::WriteReply(p, "ping", ScriptedPeer::ReadCall(p).seqid, PingResult("next"));
    });
    TestConnection conn(peer.port());
    vxa::BackupAgentSaphanaClient client(conn.protocol);
    vxa::PingResponse response;
    response.status.__set_message("untouched");
    EXPECT_EQ(Thrown([&] { client.ping(response, vxa::PingRequest()); }), c.thrown);
    EXPECT_EQ(response.status.message, "untouched");
    vxa::PingResponse next;
    EXPECT_EQ(Thrown([&] { client.ping(next, vxa::PingRequest()); }), "");
    EXPECT_EQ(next.status.message, "next");
    peer.Join();
  }
}

TEST(SaphanaConcurrentClient, NumbersCallsFrom2147483637) {
  std::vector<int32_t> ids;
  ScriptedPeer peer([&](TProtocol& p) {
    for (int i = 0; i < 3; ++i) {
      const PeerCall c = ScriptedPeer::ReadCall(p);
      ids.push_back(c.seqid);
      if (i == 1) {
        // A received exception leaves the client usable.
        ScriptedPeer::WriteException(p, c.name, c.seqid, TApplicationException::INTERNAL_ERROR,
                                     "boom");
      } else {
        ScriptedPeer::WriteReply(p, "ping", c.seqid, PingResult("ok"));
      }
    }
  });
  TestConnection conn(peer.port());
  auto client = Concurrent(conn);
  vxa::PingResponse r;
  EXPECT_EQ(Thrown([&] { client->ping(r, vxa::PingRequest()); }), "");
  EXPECT_EQ(Thrown([&] { client->ping(r, vxa::PingRequest()); }), "app 6: boom");
  EXPECT_EQ(Thrown([&] { client->ping(r, vxa::PingRequest()); }), "");
  EXPECT_EQ(r.status.message, "ok");
  peer.Join();
  EXPECT_EQ(ids, (std::vector<int32_t>{2147483637, 2147483638, 2147483639}));
}

TEST(SaphanaConcurrentClient, OutOfOrderRepliesReachTheirCallers) {
  std::vector<PeerCall> seen;
  ScriptedPeer peer([&](TProtocol& p) {
    seen.push_back(ScriptedPeer::ReadCall(p));
    seen.push_back(ScriptedPeer::ReadCall(p));
    // The later call is answered first.
    for (int i = 1; i >= 0; --i) {
      const PeerCall& c = seen[i];
      if (c.name == "getSapHanaCatalog") {
        vxa::BackupAgentSaphana_getSapHanaCatalog_result r;
        r.success.__set_current_timestamp_utc("catalog answer");
        r.__isset.success = true;
        ScriptedPeer::WriteReply(p, c.name, c.seqid, r);
      } else {
        vxa::BackupAgentSaphana_discoverSapHana_result r;
        r.success.__set_version("discover answer");
        r.__isset.success = true;
        ScriptedPeer::WriteReply(p, c.name, c.seqid, r);
      }
    }
  });
  TestConnection conn(peer.port());
  auto client = Concurrent(conn);
  vxa::GetSapHanaCatalogResponse catalog;
  vxa::DiscoverSapHanaResponse discover;
  std::string catalog_error, discover_error;
  std::thread a([&] {
    catalog_error = Thrown([&] { client->getSapHanaCatalog(catalog, vxa::GetSapHanaCatalogRequest()); });
  });
  std::thread b([&] {
    discover_error = Thrown([&] { client->discoverSapHana(discover, vxa::DiscoverSapHanaRequest()); });
  });
  a.join();
  b.join();
  peer.Join();
  EXPECT_EQ(catalog_error, "");
  EXPECT_EQ(discover_error, "");
  EXPECT_EQ(catalog.current_timestamp_utc, "catalog answer");
  EXPECT_EQ(discover.version, "discover answer");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ((std::set<int32_t>{seen[0].seqid, seen[1].seqid}),
            (std::set<int32_t>{2147483637, 2147483638}));
  EXPECT_EQ((std::set<std::string>{seen[0].name, seen[1].name}),
            (std::set<std::string>{"getSapHanaCatalog", "discoverSapHana"}));
}

TEST(SaphanaConcurrentClient, RepliesItCannotAcceptLeaveItDead) {
  struct Case {
    const char* what;
    std::function<void(TProtocol&, int32_t)> reply;
    std::string thrown;
  };
  const std::vector<Case> cases = {
      {"reply for another method",
       [](TProtocol& p, int32_t id) {
         ScriptedPeer::WriteReply(p, "pingSapHana", id, PingResult("wrong"));
       },
       "protocol 1: TProtocolException: Invalid data"},
      {"reply of another message type",
       [](TProtocol& p, int32_t id) {
         ScriptedPeer::WriteReply(p, "ping", id, PingResult("wrong"),
                                  apache::thrift::protocol::T_ONEWAY);
       },
       "protocol 1: TProtocolException: Invalid data"},
      {"no field 0",
       [](TProtocol& p, int32_t id) { ScriptedPeer::WriteEmptyReply(p, "ping", id); },
       "app 5: ping failed: unknown result"},
      {"sequence id nobody waits for",
       [](TProtocol& p, int32_t id) { ScriptedPeer::WriteReply(p, "ping", id + 5, PingResult("x")); },
       "app 4: server sent a bad seqid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedPeer peer([&](TProtocol& p) { c.reply(p, ScriptedPeer::ReadCall(p).seqid); });
    TestConnection conn(peer.port());
    auto client = Concurrent(conn);
    vxa::PingResponse r;
    EXPECT_EQ(Thrown([&] { client->ping(r, vxa::PingRequest()); }), c.thrown);
    peer.Join();
    EXPECT_EQ(Thrown([&] { client->ping(r, vxa::PingRequest()); }),
              std::string("transport 1: ") + kDeadText);
    vxa::DiscoverSapHanaResponse d;
    EXPECT_EQ(Thrown([&] { client->discoverSapHana(d, vxa::DiscoverSapHanaRequest()); }),
              std::string("transport 1: ") + kDeadText);
  }
}

}  // namespace
