// The generated processors of BackupAgent and BackupAgentFileset, driven in
// process through memory buffers: the method order of the interfaces, the
// dispatch table (every method reaches its own operation and answers under
// its bare name and the call's sequence id), unknown and empty names,
// argument bodies without or with a wrong field 1, handler exceptions,
// truncated and too deeply nested bodies, message types, the envelopes'
// wire form and the processor factories.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <thrift/TApplicationException.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/protocol/TProtocolException.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TTransportException.h>

#include "BackupAgent.h"
#include "BackupAgentFileset.h"
#include "idl/tests/backup_agent_methods.h"
#include "idl/tests/backup_agent_test_server.h"
#include "idl/tests/service_test_kit.h"
#include "idl/tests/wire_fields.h"
#include "testing/wire_kit.h"

namespace {

using namespace testing_kit;
// The Thrift names the tests speak and kNeverSet.
using namespace service_test;
using backup_agent_test::EchoBackupAgentHandler;

std::vector<std::string> AgentMethods() {
  std::vector<std::string> v;
#define NAME(method, Request, Response) v.push_back(#method);
  BACKUP_AGENT_METHODS(NAME)
#undef NAME
  return v;
}
std::vector<std::string> FilesetMethods() {
  std::vector<std::string> v;
#define NAME(method, Request, Response) v.push_back(#method);
  BACKUP_AGENT_FILESET_METHODS(NAME)
#undef NAME
  return v;
}

// An args body: field 1 holding a request whose context carries `tag`.
std::string ArgsWithTag(const std::string& tag) {
  vxa::PingRequest r;
  r.context.__set_ndc_tag(tag);
  return std::string("\x0c\x00\x01", 3) + Serialize(r) + std::string(1, '\0');
}
const std::string kEmptyArgs(1, '\0');

struct Reply {
  std::string name;
  TMessageType type = T_CALL;
  int32_t seqid = 0;
  TApplicationException error;  // for EXCEPTION
  std::string result;           // the result struct's bytes, for REPLY
};

// Every message in `out`.
std::vector<Reply> Replies(const std::string& out) {
  std::vector<Reply> replies;
  auto buf = MakeBuffer(out);
  TBinaryProtocol p(buf);
  while (buf->available_read() > 0) {
    Reply r;
    p.readMessageBegin(r.name, r.type, r.seqid);
    if (r.type == T_EXCEPTION) {
      r.error.read(&p);
    } else {
      const size_t start = out.size() - buf->available_read();
      p.skip(apache::thrift::protocol::T_STRUCT);
      r.result = out.substr(start, out.size() - buf->available_read() - start);
    }
    p.readMessageEnd();
    replies.push_back(r);
  }
  return replies;
}

struct Served {
  std::vector<bool> returned;  // what process() returned, per call
  std::string out;
};

// Runs process() until the input is used up.
Served Process(apache::thrift::TProcessor& processor, const std::string& input) {
  auto in = MakeBuffer(input);
  auto out = MakeBuffer();
  auto pin = std::make_shared<TBinaryProtocol>(in);
  auto pout = std::make_shared<TBinaryProtocol>(out);
  Served s;
  while (in->available_read() > 0) s.returned.push_back(processor.process(pin, pout, nullptr));
  s.out = out->getBufferAsString();
  return s;
}

// The names of the operations that `cls` declares in the generated header,
// in slot order.
std::vector<std::string> InterfaceOrder(const std::string& header, const std::string& cls) {
  const char* bin = std::getenv("VLM_BINARY_DIR");
  std::ifstream f(std::string(bin != nullptr && *bin != '\0' ? bin : VLM_BINARY_DIR_DEFAULT) +
                  "/idl/gen/" + header);
  std::stringstream ss;
  ss << f.rdbuf();
  const std::string text = ss.str();
  const size_t begin = text.find("class " + cls + " {");
  const size_t end = text.find("\n};", begin);
  if (begin == std::string::npos || end == std::string::npos) return {};
  std::vector<std::string> names;
  std::istringstream lines(text.substr(begin, end - begin));
  for (std::string line; std::getline(lines, line);) {
    size_t at = line.find_first_not_of(' ');
    if (at == std::string::npos) continue;
    if (line.compare(at, 8, "virtual ") == 0) at += 8;
    if (line.compare(at, 5, "void ") != 0) continue;
    at += 5;
    const size_t paren = line.find('(', at);
    if (paren != std::string::npos) names.push_back(line.substr(at, paren - at));
  }
  return names;
}

int32_t CodeOf(const common::Status& s) { return s.code; }
template <typename Response>
int32_t CodeOf(const Response& r) {
  return r.status.code;
}

TEST(BackupAgentService, InterfacesDeclareTheMethodsInOrder) {
  const auto agent = AgentMethods();
  ASSERT_EQ(agent.size(), 67u);
  EXPECT_EQ(agent[31], "getAgentVersion");
  EXPECT_EQ(agent[45], "endVssBackup");
  EXPECT_EQ(agent[66], "getNuvexOsVersion");
  EXPECT_EQ(InterfaceOrder("BackupAgent.h", "BackupAgentIf"), agent);
  EXPECT_EQ(InterfaceOrder("BackupAgent.h", "BackupAgentNull : virtual public BackupAgentIf"),
            agent);
  const auto fileset = FilesetMethods();
  ASSERT_EQ(fileset.size(), 23u);
  EXPECT_EQ(InterfaceOrder("BackupAgentFileset.h", "BackupAgentFilesetIf"), fileset);
  EXPECT_EQ(InterfaceOrder("BackupAgentFileset.h",
                           "BackupAgentFilesetNull : virtual public BackupAgentFilesetIf"),
            fileset);
}

TEST(BackupAgentProcessor, EveryMethodReachesItsOwnOperation) {
  auto handler = std::make_shared<EchoBackupAgentHandler>();
  vxa::BackupAgentProcessor processor(handler);
  const auto methods = AgentMethods();
  std::string input;
  for (size_t i = 0; i < methods.size(); ++i)
    input += Message(methods[i], T_CALL, static_cast<int32_t>(100 + i), ArgsWithTag(methods[i]));
  const Served s = Process(processor, input);
  const auto replies = Replies(s.out);
  ASSERT_EQ(replies.size(), methods.size());
  const auto calls = handler->Calls();
  ASSERT_EQ(calls.size(), methods.size());
  for (size_t i = 0; i < methods.size(); ++i) {
    EXPECT_TRUE(s.returned[i]);
    EXPECT_EQ(replies[i].name, methods[i]);
    EXPECT_EQ(replies[i].type, T_REPLY) << methods[i];
    EXPECT_EQ(replies[i].seqid, static_cast<int32_t>(100 + i));
    EXPECT_EQ(WireIds(replies[i].result), std::vector<int>{0}) << methods[i];
    EXPECT_EQ(calls[i].method, methods[i]);
    EXPECT_EQ(calls[i].ndc_tag, methods[i]);
  }
}

TEST(BackupAgentProcessor, NullAnswersEveryMethodWithADefaultResponse) {
  vxa::BackupAgentProcessor processor(std::make_shared<vxa::BackupAgentNull>());
  int checked = 0;
#define CHECK_DEFAULT(method, Request, Response)                                         \
  {                                                                                      \
    const auto replies = Replies(Process(processor, Message(#method, T_CALL, 5, kEmptyArgs)).out); \
    ASSERT_EQ(replies.size(), 1u) << #method;                                            \
    ASSERT_EQ(replies[0].type, T_REPLY) << #method;                                      \
    Response response;                                                                   \
    vxa::BackupAgent_##method##_presult result;                                          \
    result.success = &response;                                                          \
    Deserialize(replies[0].result, &result);                                             \
    EXPECT_TRUE(result.__isset.success) << #method;                                      \
    EXPECT_EQ(CodeOf(response), kNeverSet) << #method;                                   \
    EXPECT_EQ(Serialize(response), Serialize(Response())) << #method;                    \
    ++checked;                                                                           \
  }
  BACKUP_AGENT_METHODS(CHECK_DEFAULT)
#undef CHECK_DEFAULT
  EXPECT_EQ(checked, 67);
}

TEST(BackupAgentProcessor, UnknownNamesAreAnsweredAndTheConnectionGoesOn) {
  vxa::BackupAgentProcessor agent(std::make_shared<vxa::BackupAgentNull>());
  vxa::BackupAgentFilesetProcessor fileset(std::make_shared<vxa::BackupAgentFilesetNull>());
  struct Case {
    apache::thrift::TProcessor* processor;
    std::string name;
    std::string next;
  };
  const std::vector<Case> cases = {
      {&agent, "Ping", "ping"},
      {&agent, "GETSTATFORPATH", "getStatForPath"},
      {&agent, "BackupAgent.ping", "ping"},
      {&agent, "BackupAgent:ping", "ping"},
      {&agent, "", "ping"},
      {&fileset, "HandleBulkRead", "handleBulkRead"},
      {&fileset, "BackupAgentFileset.handleBulkRead", "handleBulkRead"},
      {&fileset, "", "ping"},
  };
  for (const auto& c : cases) {
    // The unknown call carries a real body, which must be consumed.
    const Served s = Process(*c.processor, Message(c.name, T_CALL, 41, ArgsWithTag("x")) +
                                               Message(c.next, T_CALL, 42, kEmptyArgs));
    ASSERT_EQ(s.returned, (std::vector<bool>{true, true})) << c.name;
    const auto replies = Replies(s.out);
    ASSERT_EQ(replies.size(), 2u) << c.name;
    EXPECT_EQ(replies[0].name, c.name);
    EXPECT_EQ(replies[0].type, T_EXCEPTION);
    EXPECT_EQ(replies[0].seqid, 41);
    EXPECT_EQ(replies[0].error.getType(), TApplicationException::UNKNOWN_METHOD);
    EXPECT_EQ(std::string(replies[0].error.what()), "Invalid method name: '" + c.name + "'");
    EXPECT_EQ(replies[1].name, c.next);
    EXPECT_EQ(replies[1].type, T_REPLY);
    EXPECT_EQ(replies[1].seqid, 42);
  }
}

TEST(BackupAgentProcessor, ArgumentBodiesWithoutAUsableField1GiveADefaultRequest) {
  auto handler = std::make_shared<EchoBackupAgentHandler>();
  vxa::BackupAgentProcessor processor(handler);
  WireBuilder string1, id2, unknown_then_real, twice;
  string1.Field(kString, 1).String("not a record").Stop();
  id2.Raw(ArgsWithTag("x").replace(2, 1, "\x02"));
  unknown_then_real.Field(kList, 9).ListHeader(kI32, 1).I32(7).Raw(ArgsWithTag("real"));
  twice.Raw(ArgsWithTag("first").substr(0, ArgsWithTag("first").size() - 1))
      .Raw(ArgsWithTag("second"));
  const std::vector<std::pair<std::string, std::string>> cases = {
      {kEmptyArgs, ""},
      {string1.bytes(), ""},
      {id2.bytes(), ""},
      {unknown_then_real.bytes(), "real"},
      {twice.bytes(), "second"},
  };
  for (const auto& c : cases) {
    const auto before = handler->Calls().size();
    const auto replies =
        Replies(Process(processor, Message("getStatForPath", T_CALL, 3, c.first)).out);
    ASSERT_EQ(replies.size(), 1u) << ToHex(c.first);
    EXPECT_EQ(replies[0].type, T_REPLY);
    EXPECT_EQ(WireIds(replies[0].result), std::vector<int>{0});
    const auto calls = handler->Calls();
    ASSERT_EQ(calls.size(), before + 1);
    EXPECT_EQ(calls.back().ndc_tag, c.second) << ToHex(c.first);
  }
}

// Throws for ping (something that is no std::exception) and answers
// getStatForPath with a runtime error.
class ThrowingAgent : public vxa::BackupAgentNull {
 public:
  void ping(vxa::PingResponse&, const vxa::PingRequest&) override { throw 42; }
  void getStatForPath(vxa::StatForPathResponse& r, const vxa::StatForPathRequest&) override {
    r.status.__set_message("half done");
    throw std::runtime_error("stat exploded");
  }
};
class ThrowingFileset : public vxa::BackupAgentFilesetNull {
 public:
  void handleBulkRead(vxa::BulkReadResponse&, const vxa::BulkReadRequest&) override {
    throw std::logic_error("bulk read exploded");
  }
};

TEST(BackupAgentProcessor, StandardExceptionsBecomeExceptionReplies) {
  vxa::BackupAgentProcessor agent(std::make_shared<ThrowingAgent>());
  vxa::BackupAgentFilesetProcessor fileset(std::make_shared<ThrowingFileset>());
  struct Case {
    apache::thrift::TProcessor* processor;
    std::string method;
    std::string text;
    std::string next;
  };
  for (const Case& c : {Case{&agent, "getStatForPath", "stat exploded", "getAgentId"},
                        Case{&fileset, "handleBulkRead", "bulk read exploded", "handleRead"}}) {
    const Served s = Process(*c.processor, Message(c.method, T_CALL, 77, kEmptyArgs) +
                                               Message(c.next, T_CALL, 78, kEmptyArgs));
    const auto replies = Replies(s.out);
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0].name, c.method);
    EXPECT_EQ(replies[0].type, T_EXCEPTION);
    EXPECT_EQ(replies[0].seqid, 77);
    EXPECT_EQ(replies[0].error.getType(), TApplicationException::UNKNOWN);
    EXPECT_EQ(std::string(replies[0].error.what()), c.text);
    EXPECT_EQ(replies[1].type, T_REPLY);
    EXPECT_EQ(replies[1].seqid, 78);
  }
}

TEST(BackupAgentProcessor, FailuresOutsideTheHandlerCallWriteNoReply) {
  vxa::BackupAgentProcessor processor(std::make_shared<ThrowingAgent>());
  auto run = [&](const std::string& input) {
    auto in = MakeBuffer(input);
    auto out = MakeBuffer();
    auto pin = std::make_shared<TBinaryProtocol>(in);
    auto pout = std::make_shared<TBinaryProtocol>(out);
    std::string error = "none";
    try {
      processor.process(pin, pout, nullptr);
    } catch (const TProtocolException& e) {
      error = e.getType() == TProtocolException::DEPTH_LIMIT ? "depth" : "protocol";
    } catch (const apache::thrift::transport::TTransportException&) {
      error = "transport";
    } catch (int) {
      error = "int";
    }
    EXPECT_EQ(out->getBufferAsString(), "") << error;
    return error;
  };
  const std::string args = ArgsWithTag("cut");
  EXPECT_EQ(run(Message("getAgentId", T_CALL, 1, args.substr(0, args.size() - 4))), "transport");
  WireBuilder deep;
  deep.NestedStructs(70, 1);
  EXPECT_EQ(run(Message("getAgentId", T_CALL, 1, deep.bytes())), "depth");
  EXPECT_EQ(run(Message("ping", T_CALL, 1, kEmptyArgs)), "int");
}

TEST(BackupAgentProcessor, MessageTypes) {
  vxa::BackupAgentProcessor processor(std::make_shared<vxa::BackupAgentNull>());
  // ONEWAY is served like CALL.
  auto replies = Replies(Process(processor, Message("ping", T_ONEWAY, 9, kEmptyArgs)).out);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].type, T_REPLY);
  EXPECT_EQ(replies[0].seqid, 9);
  // Any other type is refused without a reply.
  auto in = MakeBuffer(Message("ping", T_REPLY, 9, kEmptyArgs));
  auto out = MakeBuffer();
  EXPECT_FALSE(processor.process(std::make_shared<TBinaryProtocol>(in),
                                 std::make_shared<TBinaryProtocol>(out), nullptr));
  EXPECT_EQ(out->getBufferAsString(), "");
}

TEST(BackupAgentEnvelopes, WireForm) {
  vxa::PingRequest req;
  req.context.__set_ndc_tag("t");
  vxa::BackupAgent_ping_pargs pargs;
  pargs.request = &req;
  const std::string expected =
      std::string("\x0c\x00\x01", 3) + Serialize(req) + std::string(1, '\0');
  EXPECT_EQ(ToHex(Serialize(pargs)), ToHex(expected));
  vxa::BackupAgent_ping_args args;
  args.request = req;
  EXPECT_EQ(ToHex(Serialize(args)), ToHex(expected));

  vxa::BackupAgent_ping_result result;
  EXPECT_EQ(ToHex(Serialize(result)), "00");
  result.__isset.success = true;
  EXPECT_EQ(WireIds(Serialize(result)), std::vector<int>{0});

  // sendHostAuditLogConfigSpec carries a bare status as field 0.
  vxa::BackupAgent_sendHostAuditLogConfigSpec_result audit;
  audit.success.__set_code(common::StatusCode::OK);
  audit.__isset.success = true;
  common::Status status;
  vxa::BackupAgent_sendHostAuditLogConfigSpec_presult presult;
  presult.success = &status;
  Deserialize(Serialize(audit), &presult);
  EXPECT_TRUE(presult.__isset.success);
  EXPECT_EQ(status.code, common::StatusCode::OK);

  // A reply body without a struct field 0 leaves the caller's record alone.
  vxa::PingResponse resp;
  resp.status.__set_message("kept");
  vxa::BackupAgent_ping_presult p;
  p.success = &resp;
  WireBuilder wrong;
  wrong.Field(kString, 0).String("x").Field(kStruct, 1).Stop().Stop();
  Deserialize(wrong.bytes(), &p);
  EXPECT_FALSE(p.__isset.success);
  EXPECT_EQ(resp.status.message, "kept");
}

// Hands out BackupAgentNull handlers (or null) and counts their return.
using CountingFactory =
    service_test::CountingHandlerFactory<vxa::BackupAgentIfFactory, vxa::BackupAgentNull>;

TEST(BackupAgentProcessorFactory, HandlersGoBackToTheirFactoryOnce) {
  auto factory = std::make_shared<CountingFactory>(false);
  vxa::BackupAgentProcessorFactory processors(factory);
  apache::thrift::TConnectionInfo info;
  auto processor = processors.getProcessor(info);
  EXPECT_EQ(factory->given, 1);
  EXPECT_EQ(Replies(Process(*processor, Message("ping", T_CALL, 1, kEmptyArgs)).out).size(), 1u);
  EXPECT_EQ(factory->released, 0);
  processor.reset();
  EXPECT_EQ(factory->released, 1);

  auto null_factory = std::make_shared<CountingFactory>(true);
  vxa::BackupAgentProcessorFactory null_processors(null_factory);
  null_processors.getProcessor(info).reset();
  EXPECT_EQ(null_factory->given, 1);
  EXPECT_EQ(null_factory->released, 0);
}

TEST(BackupAgentFilesetProcessor, EveryMethodAnswersUnderItsNameAndSequenceId) {
  vxa::BackupAgentFilesetProcessor processor(std::make_shared<vxa::BackupAgentFilesetNull>());
  const auto methods = FilesetMethods();
  std::string input;
  for (size_t i = 0; i < methods.size(); ++i)
    input += Message(methods[i], T_CALL, static_cast<int32_t>(7 + i), kEmptyArgs);
  const auto replies = Replies(Process(processor, input).out);
  ASSERT_EQ(replies.size(), methods.size());
  for (size_t i = 0; i < methods.size(); ++i) {
    EXPECT_EQ(replies[i].name, methods[i]);
    EXPECT_EQ(replies[i].type, T_REPLY);
    EXPECT_EQ(replies[i].seqid, static_cast<int32_t>(7 + i));
    EXPECT_EQ(WireIds(replies[i].result), std::vector<int>{0}) << methods[i];
  }
  // The default response, status never set.
  vxa::BulkReadResponse bulk;
  vxa::BackupAgentFileset_handleBulkRead_presult result;
  result.success = &bulk;
  Deserialize(replies[4].result, &result);
  EXPECT_TRUE(result.__isset.success);
  EXPECT_EQ(bulk.status.code, kNeverSet);
}

}  // namespace
