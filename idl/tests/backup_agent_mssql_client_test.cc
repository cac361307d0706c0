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
#include "idl/tests/service_test_kit.h"

namespace {

using apache::thrift::TApplicationException;
using apache::thrift::protocol::T_CALL;
using apache::thrift::protocol::T_EXCEPTION;
using apache::thrift::protocol::T_REPLY;
using apache::thrift::protocol::TProtocolException;
using namespace testing_kit;
using namespace mssql_test;
using service_test::ExpectedThrow;

using MemoryClient = service_test::MemoryClient<vxa::BackupAgentMssqlClient>;

// For every method: the call message (bare name, call, id 0 on every call,
// the request as field 1), the reply read into the caller's response whatever
// its id, and a reply without field 0 failing with the method's own text.
TEST(MssqlClient, EveryMethodCallsAndReadsItsReply) {
  service_test::ExpectEveryMethodCallsAndReadsItsReply<MssqlService,
                                                       vxa::BackupAgentMssqlClient>();
}

TEST(MssqlClient, ExceptionReplyIsThrownAsSent) {
  MemoryClient c(
      Message("somethingElse", T_EXCEPTION, 4,
              ExceptionBody(TApplicationException::INTERNAL_ERROR, "disk on fire")) +
      Message("mountMssqlDb", T_EXCEPTION, 5, WireBuilder().Stop().bytes()) +
      Message("mountMssqlDb", T_REPLY, 6, ResultBody(Marked<vxa::MssqlDbMountResponse>("ok"))));
  // An empty message: what() gives the library's text for the type.
  service_test::ExpectExceptionRepliesThenReply(
      c, &vxa::BackupAgentMssqlIf::mountMssqlDb,
      ExpectedThrow{TApplicationException::INTERNAL_ERROR, "disk on fire"},
      ExpectedThrow{TApplicationException::UNKNOWN, TApplicationException().what()}, "ok");
}

// A reply under another name or of another message type is consumed whole
// and fails the call; the next call reads the message after it.
TEST(MssqlClient, ForeignReplyIsConsumedAndRejected) {
  const std::string result = ResultBody(Marked<vxa::MssqlDbUnmountResponse>("foreign"));
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"another method's name", Message("mountMssqlDb", T_REPLY, 0, result)},
      {"the service-prefixed name", Message("BackupAgentMssql:unmountMssqlDb", T_REPLY, 0, result)},
      {"a call message", Message("unmountMssqlDb", T_CALL, 0, result)},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.first);
    service_test::ExpectForeignReplyConsumed<vxa::BackupAgentMssqlClient>(
        k.second, &vxa::BackupAgentMssqlIf::unmountMssqlDb, "getCbtBitmap",
        &vxa::BackupAgentMssqlIf::getCbtBitmap);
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
