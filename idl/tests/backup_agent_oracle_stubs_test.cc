// The generated BackupAgentOracle stubs over memory buffers: the argument and
// result records of a call, the processor behind the multiplexed processor
// (dispatch of all 42 methods, unknown names, handler exceptions, calls that
// get no reply), the processor factory, and the plain and concurrent clients'
// handling of replies.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <thrift/TApplicationException.h>
#include <thrift/async/TConcurrentClientSyncInfo.h>
#include <thrift/processor/TMultiplexedProcessor.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/protocol/TDebugProtocol.h>
#include <thrift/protocol/TProtocolException.h>
#include <thrift/transport/TTransportException.h>
#include <thrift/transport/TVirtualTransport.h>

#include "BackupAgentOracle.h"
#include "backup_agent_oracle_constants.h"
#include "testing/python_crosscheck.h"
#include "testing/wire_kit.h"

// The service's methods in interface order: X(method, request, response).
#define ORACLE_SERVICE_METHODS(X)                                                                  \
  X(ping, PingRequest, PingResponse)                                                               \
  X(discoverOracle, DiscoverOracleRequest, DiscoverOracleResponse)                                 \
  X(getOracleRmanBackupJobDetails, OracleRmanBackupJobDetailRequest,                               \
    OracleRmanBackupJobDetailResponse)                                                             \
  X(getOracleInstanceDetails, OracleInstanceDetailsRequest, OracleInstanceDetailsResponse)         \
  X(getOracleArchivedLogDetails, OracleArchivedLogDetailRequest, OracleArchivedLogDetailResponse)  \
  X(getOracleArchivedLogRanges, OracleArchivedLogRangesRequest, OracleArchivedLogRangesResponse)   \
  X(getOracleOnlineRedoLogDetails, OracleOnlineRedoLogDetailsRequest,                              \
    OracleOnlineRedoLogDetailsResponse)                                                            \
  X(getOracleRmanStatusDetails, OracleRmanStatusDetailRequest, OracleRmanStatusDetailResponse)     \
  X(getOracleRmanOperationStatus, OracleRmanOperationStatusRequest,                                \
    OracleRmanOperationStatusResponse)                                                             \
  X(getOracleBackupsetDetails, OracleBackupsetDetailRequest, OracleBackupsetDetailResponse)        \
  X(getOracleBackupArchivelogDetails, OracleBackupArchivelogDetailRequest,                         \
    OracleBackupArchivelogDetailResponse)                                                          \
  X(getOracleDatabaseIncarnationDetails, OracleDatabaseIncarnationDetailRequest,                   \
    OracleDatabaseIncarnationDetailResponse)                                                       \
  X(runOracleTestQuery, OracleTestQueryRequest, OracleTestQueryResponse)                           \
  X(getOracleDatafileDetails, OracleDatafileDetailRequest, OracleDatafileDetailResponse)           \
  X(getOracleDatafileCopyDetails, OracleDatafileCopyDetailRequest,                                 \
    OracleDatafileCopyDetailResponse)                                                              \
  X(getOracleControlfileDetails, OracleControlfileDetailRequest, OracleControlfileDetailResponse)  \
  X(getOracleBackupFileDetails, OracleBackupFileDetailRequest, OracleBackupFileDetailResponse)     \
  X(getOracleAsmDiskGroupDetails, OracleAsmDiskGroupDetailRequest,                                 \
    OracleAsmDiskGroupDetailResponse)                                                              \
  X(getOracleRecoveryAreaUsage, OracleRecoveryAreaUsageRequest, OracleRecoveryAreaUsageResponse)   \
  X(getOracleDbaDataFileDetails, OracleDbaDataFileDetailRequest, OracleDbaDataFileDetailResponse)  \
  X(getOracleRecoveryDetails, OracleRecoveryDetailsRequest, OracleRecoveryDetailsResponse)         \
  X(getOracleDbaTblSpaceDetails, OracleDbaTblSpaceDetailRequest, OracleDbaTblSpaceDetailResponse)  \
  X(getOracleThreadNumberDetails, OracleThreadNumberDetailRequest,                                 \
    OracleThreadNumberDetailResponse)                                                              \
  X(getOracleDatabaseOpenMode, OracleDatabaseOpenModeRequest, OracleDatabaseOpenModeResponse)      \
  X(getOracleDatabaseBlockCorruption, OracleDatabaseBlockCorruptionRequest,                        \
    OracleDatabaseBlockCorruptionResponse)                                                         \
  X(switchOracleLogFiles, OracleSwitchLogFilesRequest, OracleSwitchLogFilesResponse)               \
  X(getOracleSequenceNumDetailsForThread, OracleSequenceNumDetailForThreadRequest,                 \
    OracleSequenceNumDetailForThreadResponse)                                                      \
  X(copyOracleAlertLogs, OracleCopyAlertLogsRequest, OracleCopyAlertLogsResponse)                  \
  X(getDnfsStatus, OracleDnfsStatusRequest, OracleDnfsStatusResponse)                              \
  X(cleanupStaleDnfsMounts, OracleCleanupStaleDnfsMountsRequest,                                   \
    OracleCleanupStaleDnfsMountsResponse)                                                          \
  X(checkDnfsPackage, OracleCheckDnfsPackageRequest, OracleCheckDnfsPackageResponse)               \
  X(getBackupAsyncIo, OracleBackupIoRequest, OracleBackupAsyncIoResponse)                          \
  X(getBackupSyncIo, OracleBackupIoRequest, OracleBackupSyncIoResponse)                            \
  X(getSessionLongops, OracleSessionLongopsRequest, OracleSessionLongopsResponse)                  \
  X(getDataGuardConfig, OracleDataGuardConfigRequest, OracleDataGuardConfigResponse)               \
  X(getDatafilesSize, OracleDatafilesSizeRequest, OracleDatafilesSizeResponse)                     \
  X(getDbaSegmentsSize, OracleDbaSegmentsSizeRequest, OracleDbaSegmentsSizeResponse)               \
  X(forceDeleteOracleAgentBinary, ForceDeleteOracleAgentBinaryRequest,                             \
    ForceDeleteOracleAgentBinaryResponse)                                                          \
  X(getIpv4RouteSource, Ipv4RouteSourceRequest, Ipv4RouteSourceResponse)                           \
  X(getTimeFromScn, OracleGetTimeFromScnRequest, OracleGetTimeFromScnResponse)                     \
  X(getSrvctlEnv, OracleGetSrvctlEnvRequest, OracleGetSrvctlEnvResponse)                           \
  X(getDbRole, OracleGetDbRoleRequest, OracleGetDbRoleResponse)

namespace {

using apache::thrift::TApplicationException;
using apache::thrift::TMultiplexedProcessor;
using apache::thrift::async::TConcurrentClientSyncInfo;
using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::protocol::TProtocol;
using apache::thrift::protocol::TProtocolException;
using apache::thrift::protocol::T_CALL;
using apache::thrift::protocol::T_EXCEPTION;
using apache::thrift::protocol::T_REPLY;
using apache::thrift::transport::TMemoryBuffer;
using apache::thrift::transport::TTransportException;
using namespace testing_kit;

constexpr int32_t kUnsetStatusCode = 268435455;

// ---- Messages ----

// Decodes a reply body with the method's client-side result record.
template <typename Presult, typename Response>
bool ReadPresult(const std::string& body, Response* response) {
  Presult r;
  r.success = response;
  auto buf = MakeBuffer(body);
  TBinaryProtocol proto(buf);
  r.read(&proto);
  return r.__isset.success;
}

// ---- Handler ----

// Records every operation called; answers with the method's name as the
// status message, or throws what the test asked for.
class RecordingHandler : virtual public vxa::BackupAgentOracleNull {
 public:
#define RECORDING_OP(method, Request, Response)                                     \
  void method(vxa::Response& response, const vxa::Request& request) override {      \
    Record(#method);                                                                \
    last_ndc_tag = request.context.ndc_tag;                                         \
    response.status.code = common::StatusCode::OK;                                  \
    response.status.message = #method;                                              \
    Fill(&response);                                                                \
  }
  ORACLE_SERVICE_METHODS(RECORDING_OP)
#undef RECORDING_OP

  std::vector<std::string> calls;
  std::string last_ndc_tag;
  std::function<void(const std::string&)> thrower;  // may throw for a method

 private:
  void Record(const std::string& method) {
    calls.push_back(method);
    if (thrower) thrower(method);
  }
  template <typename T>
  static void Fill(T*) {}
  static void Fill(vxa::OracleBackupAsyncIoResponse* r) {
    r->details.resize(1);
    r->details[0].short_waits = 7;
  }
  static void Fill(vxa::OracleBackupSyncIoResponse* r) {
    r->details.resize(1);
    r->details[0].io_time_total = 9;
  }
  static void Fill(vxa::OracleGetDbRoleResponse* r) { r->database_role = "PRIMARY"; }
};

// The multiplexed processor of the daemon, with this service registered
// under its name, over memory buffers.
class Harness {
 public:
  explicit Harness(std::shared_ptr<vxa::BackupAgentOracleIf> handler)
      : mux_(std::make_shared<TMultiplexedProcessor>()) {
    mux_->registerProcessor(vxa::g_backup_agent_oracle_constants.service_name,
                            std::make_shared<vxa::BackupAgentOracleProcessor>(handler));
  }

  // Feeds `input` (one or more messages) and processes `calls` messages of
  // it; returns everything written.
  std::string Run(const std::string& input, int calls = 1) {
    auto in = MakeBuffer(input);
    auto out = MakeBuffer();
    auto iprot = std::make_shared<TBinaryProtocol>(in);
    auto oprot = std::make_shared<TBinaryProtocol>(out);
    for (int i = 0; i < calls; ++i) EXPECT_TRUE(mux_->process(iprot, oprot, nullptr));
    EXPECT_EQ(in->available_read(), 0u);
    return out->getBufferAsString();
  }

  // Like Run for one message that is expected to escape the processor.
  // Returns what was written before the escape.
  template <typename E>
  std::string RunThrowing(const std::string& input) {
    auto out = MakeBuffer();
    auto iprot = std::make_shared<TBinaryProtocol>(MakeBuffer(input));
    auto oprot = std::make_shared<TBinaryProtocol>(out);
    EXPECT_THROW(mux_->process(iprot, oprot, nullptr), E);
    return out->getBufferAsString();
  }

 private:
  std::shared_ptr<TMultiplexedProcessor> mux_;
};

std::string Call(const std::string& method, int32_t seqid, const std::string& args) {
  return Message("BackupAgentOracle:" + method, T_CALL, seqid, args);
}
const std::string kEmptyArgs = WireBuilder().Stop().bytes();

// One method of the table: its name and a check that decodes a reply body
// with the method's own result record and response type.
struct MethodCase {
  std::string method;
  // Returns the response's status code and message; false when field 0 is
  // missing.
  std::function<bool(const std::string& body, common::Status* status)> decode;
  std::string null_reply_body;  // a default response as field 0
};

std::vector<MethodCase> AllMethods() {
  std::vector<MethodCase> cases;
#define METHOD_CASE(method, Request, Response)                                               \
  cases.push_back({#method,                                                                 \
                   [](const std::string& body, common::Status* status) {                    \
                     vxa::Response r;                                                       \
                     bool ok = ReadPresult<vxa::BackupAgentOracle_##method##_presult>(body, \
                                                                                      &r);  \
                     *status = r.status;                                                    \
                     return ok;                                                             \
                   },                                                                       \
                   ResultBody(vxa::Response())});
  ORACLE_SERVICE_METHODS(METHOD_CASE)
#undef METHOD_CASE
  return cases;
}

// ---- Records of one call ----

TEST(BackupAgentOracleRecords, ServiceNameConstant) {
  EXPECT_EQ(vxa::g_backup_agent_oracle_constants.service_name, "BackupAgentOracle");
  EXPECT_EQ(AllMethods().size(), 42u);
}

TEST(BackupAgentOracleRecords, ArgsReadOnlyFieldOneAsStruct) {
  vxa::OracleGetDbRoleRequest filled;
  filled.context.__set_ndc_tag("job-7");
  filled.__set_inst_sid("ORCL");
  const std::string request = Serialize(filled);
  struct Case {
    const char* what;
    std::string bytes;
    bool isset;
    std::string sid;
  } cases[] = {
      {"stop only", WireBuilder().Stop().bytes(), false, ""},
      {"field 1 as string", WireBuilder().Field(kString, 1).String("x").Stop().bytes(), false, ""},
      {"field 2 as struct",
       WireBuilder().Field(kStruct, 2).Raw(request).Field(kI32, 9).I32(1).Stop().bytes(), false,
       ""},
      {"field 1 as struct", WireBuilder().Field(kStruct, 1).Raw(request).Stop().bytes(), true,
       "ORCL"},
      {"field 1 after an unknown one",
       WireBuilder().Field(kList, 3).ListHeader(kI64, 1).I64(5).Field(kStruct, 1).Raw(request)
           .Stop().bytes(),
       true, "ORCL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    vxa::BackupAgentOracle_getDbRole_args args;
    EXPECT_EQ(Deserialize(c.bytes, &args), c.bytes.size());
    EXPECT_EQ(args.__isset.request, c.isset);
    EXPECT_EQ(args.request.inst_sid, c.sid);
    if (!c.isset) {
      EXPECT_EQ(args.request, vxa::OracleGetDbRoleRequest());
    }
  }
}

TEST(BackupAgentOracleRecords, WireFormOfArgsAndResult) {
  vxa::OracleGetDbRoleRequest request;
  request.context.__set_ndc_tag("t");
  const std::string with_request =
      WireBuilder().Field(kStruct, 1).Raw(Serialize(request)).Stop().bytes();

  // The server's and the client's argument records write the same bytes,
  // and the request is written even with the isset flag clear.
  vxa::BackupAgentOracle_getDbRole_args args;
  args.request = request;
  EXPECT_FALSE(args.__isset.request);
  EXPECT_EQ(ToHex(Serialize(args)), ToHex(with_request));
  vxa::BackupAgentOracle_getDbRole_pargs pargs;
  pargs.request = &request;
  EXPECT_EQ(ToHex(Serialize(pargs)), ToHex(with_request));

  // A result with success clear is an empty struct.
  vxa::BackupAgentOracle_getDbRole_result result;
  EXPECT_EQ(ToHex(Serialize(result)), "00");
  result.success.database_role = "STANDBY";
  result.__isset.success = true;
  EXPECT_EQ(ToHex(Serialize(result)), ToHex(ResultBody(result.success)));

  // Struct and field names the writers hand to the protocol.
  auto names = [](const auto& record) {
    auto buf = MakeBuffer();
    apache::thrift::protocol::TDebugProtocol proto(buf);
    record.write(&proto);
    return buf->getBufferAsString();
  };
  EXPECT_EQ(names(args).rfind("BackupAgentOracle_getDbRole_args {", 0), 0u) << names(args);
  EXPECT_NE(names(args).find("01: request (struct)"), std::string::npos);
  EXPECT_EQ(names(pargs).rfind("BackupAgentOracle_getDbRole_pargs {", 0), 0u);
  EXPECT_EQ(names(result).rfind("BackupAgentOracle_getDbRole_result {", 0), 0u);
  EXPECT_NE(names(result).find("00: success (struct)"), std::string::npos);

  // Python's library reads and writes the same argument record.
  auto py = PythonReencode("backup_agent_oracle.BackupAgentOracle", "getDbRole_args", with_request);
  ASSERT_TRUE(py.ok) << py.output;
  EXPECT_EQ(ToHex(py.bytes), ToHex(with_request));
}

TEST(BackupAgentOracleRecords, PresultFillsCallerResponseOnlyFromFieldZero) {
  vxa::OracleGetDbRoleResponse response;
  response.database_role = "caller's";
  vxa::OracleGetDbRoleResponse answer;
  answer.database_role = "PRIMARY";
  const std::string answer_bytes = Serialize(answer);

  // Field 0 of another type and a struct under another id are skipped.
  EXPECT_FALSE(ReadPresult<vxa::BackupAgentOracle_getDbRole_presult>(
      WireBuilder().Field(kString, 0).String("x").Field(kStruct, 1).Raw(answer_bytes).Stop()
          .bytes(),
      &response));
  EXPECT_EQ(response.database_role, "caller's");

  EXPECT_TRUE(ReadPresult<vxa::BackupAgentOracle_getDbRole_presult>(ResultBody(answer), &response));
  EXPECT_EQ(response.database_role, "PRIMARY");

  vxa::BackupAgentOracle_getDbRole_result result;
  EXPECT_EQ(Deserialize(ResultBody(answer), &result), ResultBody(answer).size());
  EXPECT_TRUE(result.__isset.success);
  EXPECT_EQ(result.success, answer);
}

TEST(BackupAgentOracleRecords, NestingLimitCountsTheCallRecords) {
  // With a limit of one level the argument record itself fits, the request
  // inside it does not, for reading and for writing alike.
  const std::string nested = WireBuilder().Field(kStruct, 1).Raw(kEmptyArgs).Stop().bytes();
  for (const std::string& bytes : {kEmptyArgs, nested}) {
    auto buf = MakeBuffer(bytes);
    TBinaryProtocol proto(buf);
    proto.setRecurisionLimit(1);
    vxa::BackupAgentOracle_ping_args args;
    if (bytes == kEmptyArgs) {
      EXPECT_EQ(args.read(&proto), 1u);
      continue;
    }
    try {
      args.read(&proto);
      ADD_FAILURE() << "read past the nesting limit";
    } catch (const TProtocolException& e) {
      EXPECT_EQ(e.getType(), TProtocolException::DEPTH_LIMIT);
    }
  }
  auto out = MakeBuffer();
  TBinaryProtocol oproto(out);
  oproto.setRecurisionLimit(1);
  try {
    vxa::BackupAgentOracle_ping_args().write(&oproto);
    ADD_FAILURE() << "wrote past the nesting limit";
  } catch (const TProtocolException& e) {
    EXPECT_EQ(e.getType(), TProtocolException::DEPTH_LIMIT);
  }
  // The result record has no check of its own: only the response counts.
  vxa::BackupAgentOracle_ping_result result;
  EXPECT_EQ(result.write(&oproto), 1u);
}

// ---- Processor ----

TEST(BackupAgentOracleProcessor, EveryMethodReachesItsOwnOperation) {
  auto handler = std::make_shared<RecordingHandler>();
  Harness harness(handler);
  int32_t seqid = 100;
  for (const auto& c : AllMethods()) {
    SCOPED_TRACE(c.method);
    handler->calls.clear();
    const ParsedMessage reply = ParseMessage(harness.Run(Call(c.method, ++seqid, kEmptyArgs)));
    EXPECT_EQ(handler->calls, std::vector<std::string>{c.method});
    EXPECT_EQ(reply.name, c.method);  // the bare name, no service prefix
    EXPECT_EQ(reply.type, T_REPLY);
    EXPECT_EQ(reply.seqid, seqid);
    common::Status status;
    EXPECT_TRUE(c.decode(reply.body, &status));
    EXPECT_EQ(status.message, c.method);
    EXPECT_EQ(status.code, common::StatusCode::OK);
  }
}

TEST(BackupAgentOracleProcessor, NullHandlerAnswersDefaultResponses) {
  Harness harness(std::make_shared<vxa::BackupAgentOracleNull>());
  for (const auto& c : AllMethods()) {
    SCOPED_TRACE(c.method);
    const ParsedMessage reply = ParseMessage(harness.Run(Call(c.method, 5, kEmptyArgs)));
    EXPECT_EQ(reply.type, T_REPLY);
    EXPECT_EQ(ToHex(reply.body), ToHex(c.null_reply_body));
    common::Status status;
    EXPECT_TRUE(c.decode(reply.body, &status));
    EXPECT_EQ(static_cast<int32_t>(status.code), kUnsetStatusCode);
  }
}

TEST(BackupAgentOracleProcessor, AsyncAndSyncIoShareRequestButNotOperation) {
  auto handler = std::make_shared<RecordingHandler>();
  Harness harness(handler);
  vxa::OracleBackupIoRequest request;
  request.context.__set_ndc_tag("io-job");
  request.rman_status_recids = {11, 12};
  const std::string args = WireBuilder().Field(kStruct, 1).Raw(Serialize(request)).Stop().bytes();

  const ParsedMessage async_reply = ParseMessage(harness.Run(Call("getBackupAsyncIo", 1, args)));
  EXPECT_EQ(handler->last_ndc_tag, "io-job");
  const ParsedMessage sync_reply = ParseMessage(harness.Run(Call("getBackupSyncIo", 2, args)));
  EXPECT_EQ(handler->last_ndc_tag, "io-job");
  EXPECT_EQ(handler->calls, (std::vector<std::string>{"getBackupAsyncIo", "getBackupSyncIo"}));

  EXPECT_EQ(async_reply.name, "getBackupAsyncIo");
  vxa::OracleBackupAsyncIoResponse async_response;
  ASSERT_TRUE(ReadPresult<vxa::BackupAgentOracle_getBackupAsyncIo_presult>(async_reply.body,
                                                                           &async_response));
  ASSERT_EQ(async_response.details.size(), 1u);
  EXPECT_EQ(async_response.details[0].short_waits, 7);

  EXPECT_EQ(sync_reply.name, "getBackupSyncIo");
  vxa::OracleBackupSyncIoResponse sync_response;
  ASSERT_TRUE(ReadPresult<vxa::BackupAgentOracle_getBackupSyncIo_presult>(sync_reply.body,
                                                                          &sync_response));
  ASSERT_EQ(sync_response.details.size(), 1u);
  EXPECT_EQ(sync_response.details[0].io_time_total, 9);
  EXPECT_NE(ToHex(async_reply.body), ToHex(sync_reply.body));
}

TEST(BackupAgentOracleProcessor, UnknownNameIsRefusedAndConnectionGoesOn) {
  auto handler = std::make_shared<RecordingHandler>();
  Harness harness(handler);
  // Arguments with content, so that skipping them is seen to be whole.
  const std::string args =
      WireBuilder().Field(kStruct, 1).Raw(Serialize(vxa::PingRequest())).Field(kString, 2)
          .String("x").Stop().bytes();
  for (const std::string name : {"Ping", "PING", "getdbrole", "GetDbRole", "noSuchMethod"}) {
    SCOPED_TRACE("name '" + name + "'");
    handler->calls.clear();
    const std::string out = harness.Run(Call(name, 41, args) + Call("ping", 42, kEmptyArgs), 2);
    const ParsedMessage refused = ParseMessage(out);
    EXPECT_EQ(refused.name, name);
    EXPECT_EQ(refused.type, T_EXCEPTION);
    EXPECT_EQ(refused.seqid, 41);
    const std::string exception_body = ExceptionBody(TApplicationException::UNKNOWN_METHOD,
                                                     "Invalid method name: '" + name + "'");
    ASSERT_EQ(refused.body.substr(0, exception_body.size()), exception_body);
    const ParsedMessage next = ParseMessage(refused.body.substr(exception_body.size()));
    EXPECT_EQ(next.name, "ping");
    EXPECT_EQ(next.type, T_REPLY);
    EXPECT_EQ(next.seqid, 42);
    EXPECT_EQ(handler->calls, std::vector<std::string>{"ping"});
  }
}

TEST(BackupAgentOracleProcessor, StandardExceptionFromHandlerBecomesTypeZero) {
  struct Case {
    const char* what;
    std::function<void()> raise;
    std::string text;
  } cases[] = {
      {"runtime_error", [] { throw std::runtime_error("ORA-01034: ORACLE not available"); },
       "ORA-01034: ORACLE not available"},
      {"a Thrift exception",
       [] { throw TTransportException(TTransportException::TIMED_OUT, "helper timed out"); },
       "helper timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto handler = std::make_shared<RecordingHandler>();
    handler->thrower = [&](const std::string& m) {
      if (m == "getDbRole") c.raise();
    };
    Harness harness(handler);
    const std::string out =
        harness.Run(Call("getDbRole", 9, kEmptyArgs) + Call("ping", 10, kEmptyArgs), 2);
    const ParsedMessage failed = ParseMessage(out);
    EXPECT_EQ(failed.name, "getDbRole");
    EXPECT_EQ(failed.type, T_EXCEPTION);
    EXPECT_EQ(failed.seqid, 9);
    const std::string body = ExceptionBody(TApplicationException::UNKNOWN, c.text);
    ASSERT_EQ(ToHex(failed.body.substr(0, body.size())), ToHex(body));
    const TApplicationException e = ReadException(body);
    EXPECT_EQ(e.getType(), TApplicationException::UNKNOWN);
    EXPECT_EQ(std::string(e.what()), c.text);
    const ParsedMessage next = ParseMessage(failed.body.substr(body.size()));
    EXPECT_EQ(next.name, "ping");
    EXPECT_EQ(next.type, T_REPLY);
  }
}

TEST(BackupAgentOracleProcessor, NoReplyForBrokenArgumentsOrForeignException) {
  auto handler = std::make_shared<RecordingHandler>();
  Harness harness(handler);

  // The argument struct ends inside the request record.
  const std::string truncated = WireBuilder().Field(kStruct, 1).Field(kStruct, 1).bytes();
  EXPECT_EQ(harness.RunThrowing<TTransportException>(Call("getDbRole", 3, truncated)), "");
  EXPECT_TRUE(handler->calls.empty());

  // Nested deeper than the protocol allows.
  const std::string deep = WireBuilder().NestedStructs(80, 1).bytes();
  EXPECT_EQ(harness.RunThrowing<TProtocolException>(Call("ping", 4, deep)), "");
  EXPECT_TRUE(handler->calls.empty());

  // Only standard exceptions are answered.
  handler->thrower = [](const std::string&) { throw 42; };
  EXPECT_EQ(harness.RunThrowing<int>(Call("ping", 5, kEmptyArgs)), "");
  EXPECT_EQ(handler->calls, std::vector<std::string>{"ping"});
}

class CountingFactory : public vxa::BackupAgentOracleIfFactory {
 public:
  vxa::BackupAgentOracleIf* getHandler(const apache::thrift::TConnectionInfo&) override {
    ++handed_out;
    return &handler;
  }
  void releaseHandler(vxa::BackupAgentOracleIf* h) override {
    EXPECT_EQ(h, &handler);
    ++released;
  }
  RecordingHandler handler;
  int handed_out = 0;
  int released = 0;
};

TEST(BackupAgentOracleProcessor, FactoryHandsHandlerBackWithLastProcessor) {
  auto factory = std::make_shared<CountingFactory>();
  vxa::BackupAgentOracleProcessorFactory processors(factory);
  {
    auto processor = processors.getProcessor(apache::thrift::TConnectionInfo());
    EXPECT_EQ(factory->handed_out, 1);
    auto out = MakeBuffer();
    EXPECT_TRUE(processor->process(std::make_shared<TBinaryProtocol>(MakeBuffer(
                                       Message("getDbRole", T_CALL, 1, kEmptyArgs))),
                                   std::make_shared<TBinaryProtocol>(out), nullptr));
    EXPECT_EQ(factory->handler.calls, std::vector<std::string>{"getDbRole"});
    EXPECT_EQ(factory->released, 0);
  }
  EXPECT_EQ(factory->released, 1);
}

// ---- Clients ----

// A client's two buffers: `in` holds the scripted replies.
struct ClientWire {
  std::shared_ptr<TMemoryBuffer> in = MakeBuffer();
  std::shared_ptr<TMemoryBuffer> out = MakeBuffer();
  std::shared_ptr<TProtocol> iprot = std::make_shared<TBinaryProtocol>(in);
  std::shared_ptr<TProtocol> oprot = std::make_shared<TBinaryProtocol>(out);
  void Feed(const std::string& bytes) {
    in->write(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<uint32_t>(bytes.size()));
  }
};

vxa::OracleGetDbRoleResponse RoleAnswer(const std::string& role) {
  vxa::OracleGetDbRoleResponse r;
  r.database_role = role;
  r.status.code = common::StatusCode::OK;
  return r;
}

TEST(BackupAgentOracleClient, CallWritesOneMessageWithSequenceZero) {
  ClientWire wire;
  vxa::BackupAgentOracleClient client(wire.iprot, wire.oprot);
  vxa::OracleGetDbRoleRequest request;
  request.__set_inst_sid("ORCL");
  client.send_getDbRole(request);
  client.send_getDbRole(request);
  vxa::BackupAgentOracle_getDbRole_pargs pargs;
  pargs.request = &request;
  const std::string one = Message("getDbRole", T_CALL, 0, Serialize(pargs));
  EXPECT_EQ(ToHex(wire.out->getBufferAsString()), ToHex(one + one));
}

TEST(BackupAgentOracleClient, PlainClientReplyHandling) {
  const std::string good = Message("getDbRole", T_REPLY, 0, ResultBody(RoleAnswer("PRIMARY")));
  struct Case {
    const char* what;
    std::string reply;
    std::function<void(const std::exception*)> check;  // null: no exception
    std::string role_after;
  } cases[] = {
      {"any sequence id is accepted",
       Message("getDbRole", T_REPLY, 999, ResultBody(RoleAnswer("STANDBY"))), nullptr, "STANDBY"},
      {"exception reply under another name",
       Message("ping", T_EXCEPTION, 0,
               ExceptionBody(TApplicationException::INTERNAL_ERROR, "from the server")),
       [](const std::exception* e) {
         auto* a = dynamic_cast<const TApplicationException*>(e);
         ASSERT_NE(a, nullptr);
         EXPECT_EQ(a->getType(), TApplicationException::INTERNAL_ERROR);
         EXPECT_STREQ(a->what(), "from the server");
       },
       "caller's"},
      {"reply of another method",
       Message("ping", T_REPLY, 0, ResultBody(vxa::PingResponse())),
       [](const std::exception* e) {
         auto* p = dynamic_cast<const TProtocolException*>(e);
         ASSERT_NE(p, nullptr);
         EXPECT_EQ(p->getType(), TProtocolException::INVALID_DATA);
       },
       "caller's"},
      {"name differing in case",
       Message("getdbrole", T_REPLY, 0, ResultBody(RoleAnswer("X"))),
       [](const std::exception* e) {
         EXPECT_NE(dynamic_cast<const TProtocolException*>(e), nullptr);
       },
       "caller's"},
      {"a call instead of a reply",
       Message("getDbRole", T_CALL, 0, ResultBody(RoleAnswer("X"))),
       [](const std::exception* e) {
         EXPECT_NE(dynamic_cast<const TProtocolException*>(e), nullptr);
       },
       "caller's"},
      {"result without field 0",
       Message("getDbRole", T_REPLY, 0,
               WireBuilder().Field(kStruct, 1).Raw(Serialize(RoleAnswer("X"))).Stop().bytes()),
       [](const std::exception* e) {
         auto* a = dynamic_cast<const TApplicationException*>(e);
         ASSERT_NE(a, nullptr);
         EXPECT_EQ(a->getType(), TApplicationException::MISSING_RESULT);
         EXPECT_STREQ(a->what(), "getDbRole failed: unknown result");
       },
       "caller's"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ClientWire wire;
    wire.Feed(c.reply + good);
    vxa::BackupAgentOracleClient client(wire.iprot, wire.oprot);
    vxa::OracleGetDbRoleResponse response;
    response.database_role = "caller's";
    try {
      client.getDbRole(response, vxa::OracleGetDbRoleRequest());
      EXPECT_FALSE(c.check) << "no exception";
    } catch (const std::exception& e) {
      ASSERT_TRUE(c.check) << e.what();
      c.check(&e);
    }
    EXPECT_EQ(response.database_role, c.role_after);
    // Whatever happened, the reply was consumed whole: the next call reads
    // the message that follows.
    if (c.check) {
      vxa::OracleGetDbRoleResponse next;
      client.getDbRole(next, vxa::OracleGetDbRoleRequest());
      EXPECT_EQ(next.database_role, "PRIMARY");
    }
  }
}

TEST(BackupAgentOracleClient, ConcurrentClientKeepsConnectionAfterExceptionReply) {
  ClientWire wire;
  auto sync = std::make_shared<TConcurrentClientSyncInfo>();
  vxa::BackupAgentOracleConcurrentClient client(wire.iprot, wire.oprot, sync);

  const int32_t first = client.send_getDbRole(vxa::OracleGetDbRoleRequest());
  wire.Feed(Message("getDbRole", T_EXCEPTION, first,
                    ExceptionBody(TApplicationException::UNKNOWN, "ORA-00600")));
  vxa::OracleGetDbRoleResponse response;
  try {
    client.recv_getDbRole(response, first);
    ADD_FAILURE() << "no exception";
  } catch (const TApplicationException& e) {
    EXPECT_STREQ(e.what(), "ORA-00600");
  }

  const int32_t second = client.send_getDbRole(vxa::OracleGetDbRoleRequest());
  EXPECT_NE(second, first);
  wire.Feed(Message("getDbRole", T_REPLY, second, ResultBody(RoleAnswer("PRIMARY"))));
  client.recv_getDbRole(response, second);
  EXPECT_EQ(response.database_role, "PRIMARY");
}

TEST(BackupAgentOracleClient, ConcurrentClientBreaksOnWrongReply) {
  struct Case {
    const char* what;
    std::function<std::string(int32_t seqid)> reply;
  } cases[] = {
      {"reply of another method",
       [](int32_t s) { return Message("ping", T_REPLY, s, ResultBody(vxa::PingResponse())); }},
      {"result without field 0",
       [](int32_t s) { return Message("getDbRole", T_REPLY, s, kEmptyArgs); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ClientWire wire;
    vxa::BackupAgentOracleConcurrentClient client(wire.iprot, wire.oprot,
                                                  std::make_shared<TConcurrentClientSyncInfo>());
    const int32_t seqid = client.send_getDbRole(vxa::OracleGetDbRoleRequest());
    wire.Feed(c.reply(seqid));
    vxa::OracleGetDbRoleResponse response;
    EXPECT_ANY_THROW(client.recv_getDbRole(response, seqid));

    const uint32_t written = wire.out->available_read();
    vxa::PingResponse pong;
    try {
      client.ping(pong, vxa::PingRequest());
      ADD_FAILURE() << "a broken connection served a call";
    } catch (const TTransportException& e) {
      EXPECT_EQ(e.getType(), TTransportException::NOT_OPEN);
    }
    EXPECT_EQ(wire.out->available_read(), written);
  }
}

// A transport whose flush fails.
class FailingFlush : public apache::thrift::transport::TVirtualTransport<FailingFlush> {
 public:
  void write(const uint8_t*, uint32_t len) { written += len; }
  uint32_t read(uint8_t*, uint32_t) { return 0; }
  void flush() { throw TTransportException(TTransportException::UNKNOWN, "link down"); }
  uint32_t written = 0;
};

TEST(BackupAgentOracleClient, ConcurrentClientBreaksWhenFlushFails) {
  auto transport = std::make_shared<FailingFlush>();
  auto proto = std::make_shared<TBinaryProtocol>(transport);
  vxa::BackupAgentOracleConcurrentClient client(proto,
                                                std::make_shared<TConcurrentClientSyncInfo>());
  EXPECT_THROW(client.send_getDbRole(vxa::OracleGetDbRoleRequest()), TTransportException);
  const uint32_t written = transport->written;
  EXPECT_GT(written, 0u);
  try {
    client.send_ping(vxa::PingRequest());
    ADD_FAILURE() << "a broken connection sent a call";
  } catch (const TTransportException& e) {
    EXPECT_EQ(e.getType(), TTransportException::NOT_OPEN);
  }
  EXPECT_EQ(transport->written, written);
}

}  // namespace
