// The plain BackupAgentMssql client over memory buffers: the call message of
// every method, replies filled in place, missing results, exception replies,
// replies of another name or message type, and what is left for the next
// call after each failure.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <thrift/TApplicationException.h>
#include <thrift/protocol/TProtocolException.h>

#include "idl/tests/backup_agent_mssql_test_util.h"

namespace {

using apache::thrift::TApplicationException;
using apache::thrift::protocol::T_CALL;
using apache::thrift::protocol::T_EXCEPTION;
using apache::thrift::protocol::T_REPLY;
using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::protocol::TProtocolException;
using namespace testing_kit;
using namespace mssql_test;

// A client that reads `replies` and writes into a buffer of its own.
struct MemoryClient {
  explicit MemoryClient(const std::string& replies)
      : in(MakeBuffer(replies)),
        out(MakeBuffer()),
        client(std::make_shared<TBinaryProtocol>(in), std::make_shared<TBinaryProtocol>(out)) {}
  std::string Written() const { return out->getBufferAsString(); }
  std::shared_ptr<apache::thrift::transport::TMemoryBuffer> in;
  std::shared_ptr<apache::thrift::transport::TMemoryBuffer> out;
  vxa::BackupAgentMssqlClient client;
};

// Marks a request with `tag` so that calls are told apart on the wire.
template <typename Request>
void Tag(Request& r, const char* tag) {
  r.context.__set_ndc_tag(tag);
}
void Tag(vxa::GroupFileFetchRequest& r, const char* tag) {
  r.request_base.context.__set_ndc_tag(tag);
}

// For every method: the call message (bare name, call, id 0 on every call,
// the request as field 1), the reply read into the caller's response whatever
// its id, and a reply without field 0 failing with the method's own text.
TEST(MssqlClient, EveryMethodCallsAndReadsItsReply) {
  std::string replies;
  int32_t reply_id = 900;
#define ADD_REPLIES(m, Req, Resp)                                                 \
  replies += Message(#m, T_REPLY, reply_id++, ResultBody(Marked<vxa::Resp>(#m))); \
  replies += Message(#m, T_REPLY, reply_id++, WireBuilder().Stop().bytes());
  BACKUP_AGENT_MSSQL_METHODS(ADD_REPLIES)
#undef ADD_REPLIES
  MemoryClient c(replies);
  std::string expected_out;
#define CALL_METHOD(m, Req, Resp)                                         \
  {                                                                       \
    SCOPED_TRACE(#m);                                                     \
    vxa::Req request;                                                     \
    Tag(request, #m);                                                     \
    vxa::Resp response;                                                   \
    c.client.m(response, request);                                        \
    EXPECT_EQ(response, Marked<vxa::Resp>(#m));                           \
    expected_out += Message(#m, T_CALL, 0, ArgsBody(Serialize(request))); \
    vxa::Resp untouched;                                                  \
    try {                                                                 \
      c.client.m(untouched, request);                                     \
      ADD_FAILURE() << "no exception";                                    \
    } catch (const TApplicationException& e) {                            \
      EXPECT_EQ(e.getType(), TApplicationException::MISSING_RESULT);      \
      EXPECT_STREQ(e.what(), #m " failed: unknown result");               \
    }                                                                     \
    expected_out += Message(#m, T_CALL, 0, ArgsBody(Serialize(request))); \
  }
  BACKUP_AGENT_MSSQL_METHODS(CALL_METHOD)
#undef CALL_METHOD
  EXPECT_EQ(ToHex(c.Written()), ToHex(expected_out));
  EXPECT_EQ(c.in->available_read(), 0u);
}

TEST(MssqlClient, ExceptionReplyIsThrownAsSent) {
  const std::string replies =
      Message("somethingElse", T_EXCEPTION, 4,
              ExceptionBody(TApplicationException::INTERNAL_ERROR, "disk on fire")) +
      Message("mountMssqlDb", T_EXCEPTION, 5, WireBuilder().Stop().bytes()) +
      Message("mountMssqlDb", T_REPLY, 6, ResultBody(Marked<vxa::MssqlDbMountResponse>("ok")));
  MemoryClient c(replies);
  vxa::MssqlDbMountResponse resp = Marked<vxa::MssqlDbMountResponse>("before");
  try {
    c.client.mountMssqlDb(resp, vxa::MssqlDbMountRequest());
    FAIL() << "no exception";
  } catch (const TApplicationException& e) {
    EXPECT_EQ(e.getType(), TApplicationException::INTERNAL_ERROR);
    EXPECT_STREQ(e.what(), "disk on fire");
  }
  try {
    c.client.mountMssqlDb(resp, vxa::MssqlDbMountRequest());
    FAIL() << "no exception";
  } catch (const TApplicationException& e) {
    EXPECT_EQ(e.getType(), TApplicationException::UNKNOWN);
    // An empty message: what() gives the library's text for the type.
    EXPECT_STREQ(e.what(), TApplicationException().what());
  }
  EXPECT_EQ(resp, Marked<vxa::MssqlDbMountResponse>("before"));
  c.client.mountMssqlDb(resp, vxa::MssqlDbMountRequest());
  EXPECT_EQ(resp, Marked<vxa::MssqlDbMountResponse>("ok"));
}

// A reply under another name or of another message type is consumed whole
// and fails the call; the next call reads the message after it.
TEST(MssqlClient, ForeignReplyIsConsumedAndRejected) {
  struct Case {
    const char* what;
    std::string reply;
  };
  const std::string result = ResultBody(Marked<vxa::MssqlDbUnmountResponse>("foreign"));
  const std::vector<Case> cases = {
      {"another method's name", Message("mountMssqlDb", T_REPLY, 0, result)},
      {"the service-prefixed name", Message("BackupAgentMssql:unmountMssqlDb", T_REPLY, 0, result)},
      {"a call message", Message("unmountMssqlDb", T_CALL, 0, result)},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    MemoryClient c(k.reply + Message("getCbtBitmap", T_REPLY, 1,
                                     ResultBody(Marked<vxa::GetCbtBitmapResponse>("next"))));
    vxa::MssqlDbUnmountResponse resp;
    try {
      c.client.unmountMssqlDb(resp, vxa::MssqlDbUnmountRequest());
      FAIL() << "no exception";
    } catch (const TProtocolException& e) {
      EXPECT_EQ(e.getType(), TProtocolException::INVALID_DATA);
    }
    EXPECT_EQ(resp, vxa::MssqlDbUnmountResponse());
    vxa::GetCbtBitmapResponse next;
    c.client.getCbtBitmap(next, vxa::GetCbtBitmapRequest());
    EXPECT_EQ(next, Marked<vxa::GetCbtBitmapResponse>("next"));
  }
}

TEST(MssqlClient, ResultFieldMustBeAStructWithIdZero) {
  struct Case {
    const char* what;
    std::string body;
    bool returns;
  };
  const std::vector<Case> cases = {
      {"field 0 of another type", WireBuilder().Field(kI32, 0).I32(1).Stop().bytes(), false},
      {"other ids only",
       WireBuilder().Field(kStruct, 1).Stop().Field(kString, 3).String("x").Stop().bytes(), false},
      {"field 0 an empty struct", WireBuilder().Field(kStruct, 0).Stop().Stop().bytes(), true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    MemoryClient c(Message("setCbtMemoryLimit", T_REPLY, 0, k.body) +
                   Message("setCbtMemoryLimit", T_REPLY, 0,
                           ResultBody(Marked<vxa::SetCbtMemoryLimitResponse>("next"))));
    vxa::SetCbtMemoryLimitResponse resp;
    if (k.returns) {
      c.client.setCbtMemoryLimit(resp, vxa::SetCbtMemoryLimitRequest());
    } else {
      try {
        c.client.setCbtMemoryLimit(resp, vxa::SetCbtMemoryLimitRequest());
        FAIL() << "no exception";
      } catch (const TApplicationException& e) {
        EXPECT_EQ(e.getType(), TApplicationException::MISSING_RESULT);
        EXPECT_STREQ(e.what(), "setCbtMemoryLimit failed: unknown result");
      }
    }
    c.client.setCbtMemoryLimit(resp, vxa::SetCbtMemoryLimitRequest());
    EXPECT_EQ(resp, Marked<vxa::SetCbtMemoryLimitResponse>("next"));
  }
}

TEST(MssqlClient, SendAndReceiveSeparately) {
  MemoryClient c(Message("getLogRestoreResult", T_REPLY, 3,
                         ResultBody(Marked<vxa::GetLogRestoreResultResponse>("done"))));
  vxa::GetLogRestoreResultRequest req;
  req.__set_uuid("restore-7");
  c.client.send_getLogRestoreResult(req);
  EXPECT_EQ(ToHex(c.Written()),
            ToHex(Message("getLogRestoreResult", T_CALL, 0, ArgsBody(Serialize(req)))));
  vxa::GetLogRestoreResultResponse resp;
  c.client.recv_getLogRestoreResult(resp);
  EXPECT_EQ(resp, Marked<vxa::GetLogRestoreResultResponse>("done"));
}

}  // namespace
