// The generated FileServer service: the processor's dispatch (every method by
// its exact name, unknown names, one-way calls, skipped argument fields,
// handler exceptions, event hooks, the processor factory) over memory
// buffers, and the plain and concurrent clients (call bytes, exception and
// result-less replies, other names, out-of-order replies on a socket pair).
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <thrift/TApplicationException.h>
#include <thrift/TProcessor.h>
#include <thrift/async/TConcurrentClientSyncInfo.h>
#include <thrift/Thrift.h>
#include <thrift/protocol/TProtocolException.h>
#include <thrift/transport/TSocket.h>

#include "FileServer.h"
#include "file_service_constants.h"
#include "testing/wire_kit.h"

namespace {

using apache::thrift::TApplicationException;
using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::protocol::TMessageType;
using apache::thrift::protocol::TProtocol;
using apache::thrift::protocol::TProtocolException;
using apache::thrift::protocol::T_CALL;
using apache::thrift::protocol::T_EXCEPTION;
using apache::thrift::protocol::T_ONEWAY;
using apache::thrift::protocol::T_REPLY;
using namespace testing_kit;
namespace fs = kvsnapshot;

// method, request record, response record, in declaration order.
#define FILESERVER_METHODS(X)                                                   \
  X(statRegularFile, StatRegularFileRequest, StatRegularFileResponse)           \
  X(statFilesystem, StatFilesystemRequest, StatFilesystemResponse)              \
  X(fstatRegularFile, FstatRegularFileRequest, StatRegularFileResponse)         \
  X(fstatFilesystem, FstatFilesystemRequest, StatFilesystemResponse)            \
  X(openRegularFile, OpenRegularFileRequest, OpenRegularFileResponse)           \
  X(writeRegularFile, WriteRegularFileRequest, WriteRegularFileResponse)        \
  X(readRegularFile, ReadRegularFileRequest, ReadRegularFileResponse)           \
  X(ftruncateRegularFile, FtruncateRegularFileRequest, TruncateRegularFileResponse) \
  X(closeRegularFile, CloseRegularFileRequest, CloseRegularFileResponse)        \
  X(unlinkRegularFile, UnlinkRegularFileRequest, UnlinkRegularFileResponse)

// Answers each method with error_num = its position (1 to 10) and the
// request's ndc_tag as status message; records the method and the request's
// text form. An ndc_tag "throw:<text>" throws std::runtime_error(<text>),
// "throw-app" an application exception with no message.
class RecordingFileServer : public fs::FileServerIf {
 public:
#define FS_DEFINE(method, Req, Resp)                         \
  void method(fs::Resp& response, const fs::Req& request) override { \
    Serve(#method, request, &response);                      \
  }
  FILESERVER_METHODS(FS_DEFINE)
#undef FS_DEFINE

  std::vector<std::string> methods() {
    std::lock_guard<std::mutex> l(mu_);
    return methods_;
  }
  std::string last_request() {
    std::lock_guard<std::mutex> l(mu_);
    return last_request_;
  }

 private:
  template <typename Req, typename Resp>
  void Serve(const char* method, const Req& request, Resp* response) {
    {
      std::lock_guard<std::mutex> l(mu_);
      methods_.push_back(method);
      last_request_ = PrintOf(request);
    }
    const std::string& tag = request.context.ndc_tag;
    if (tag.rfind("throw:", 0) == 0) throw std::runtime_error(tag.substr(6));
    if (tag == "throw-app") throw TApplicationException(TApplicationException::INTERNAL_ERROR);
    static const std::vector<std::string> kOrder = {
#define FS_NAME(method, Req, Resp) #method,
        FILESERVER_METHODS(FS_NAME)
#undef FS_NAME
    };
    for (size_t i = 0; i < kOrder.size(); ++i) {
      if (kOrder[i] == method) response->error_num = static_cast<int16_t>(i + 1);
    }
    response->status.__set_code(common::StatusCode::OK);
    response->status.__set_message(tag);
  }

  std::mutex mu_;
  std::vector<std::string> methods_;
  std::string last_request_;
};

// An argument record carrying request under field 1.
template <typename Req>
std::string Args(const Req& request) {
  return WireBuilder().Field(kStruct, 1).Raw(Serialize(request)).Stop().bytes();
}

struct Reply {
  std::string name;
  TMessageType type = T_CALL;
  int32_t seqid = -1;
  std::string body;
};

// Every message the processor wrote for the calls in `input`, processed one
// after the other on the same protocols.
std::vector<Reply> Process(apache::thrift::TProcessor* processor, const std::string& input,
                           int calls, std::vector<bool>* results = nullptr) {
  auto in = MakeBuffer(input);
  auto out = MakeBuffer();
  auto iprot = std::make_shared<TBinaryProtocol>(in);
  auto oprot = std::make_shared<TBinaryProtocol>(out);
  for (int i = 0; i < calls; ++i) {
    const bool ok = processor->process(iprot, oprot, nullptr);
    if (results) results->push_back(ok);
  }
  std::vector<Reply> replies;
  TBinaryProtocol reader(out);
  while (out->available_read() > 0) {
    Reply r;
    reader.readMessageBegin(r.name, r.type, r.seqid);
    // The body is one struct: copy its bytes by skipping over them.
    const std::string rest = out->getBufferAsString();
    reader.skip(apache::thrift::protocol::T_STRUCT);
    reader.readMessageEnd();
    r.body = rest.substr(0, rest.size() - out->available_read());
    replies.push_back(r);
  }
  return replies;
}

template <typename Resp>
Resp ReadSuccess(const std::string& body, bool* present) {
  Resp response;
  auto buf = MakeBuffer(body);
  TBinaryProtocol proto(buf);
  std::string name;
  apache::thrift::protocol::TType type;
  int16_t id = -1;
  *present = false;
  proto.readStructBegin(name);
  for (;;) {
    proto.readFieldBegin(name, type, id);
    if (type == apache::thrift::protocol::T_STOP) break;
    if (id == 0 && type == apache::thrift::protocol::T_STRUCT) {
      response.read(&proto);
      *present = true;
    } else {
      proto.skip(type);
    }
    proto.readFieldEnd();
  }
  return response;
}

std::shared_ptr<fs::FileServerProcessor> MakeProcessor(std::shared_ptr<RecordingFileServer> h) {
  return std::make_shared<fs::FileServerProcessor>(h);
}

TEST(FileServerProcessor, EveryMethodByItsExactName) {
  auto handler = std::make_shared<RecordingFileServer>();
  auto processor = MakeProcessor(handler);
  int16_t position = 0;
  std::vector<std::string> names;
#define FS_CALL(method, Req, Resp)                                                    \
  {                                                                                   \
    ++position;                                                                       \
    names.push_back(#method);                                                         \
    fs::Req request;                                                                  \
    request.context.__set_ndc_tag("tag-" #method);                                    \
    const auto replies =                                                              \
        Process(processor.get(), Message(#method, T_CALL, 7, Args(request)), 1);      \
    ASSERT_EQ(replies.size(), 1u) << #method;                                         \
    EXPECT_EQ(replies[0].name, #method);                                              \
    EXPECT_EQ(replies[0].type, T_REPLY) << #method;                                   \
    EXPECT_EQ(replies[0].seqid, 7) << #method;                                        \
    bool present = false;                                                             \
    const fs::Resp response = ReadSuccess<fs::Resp>(replies[0].body, &present);       \
    EXPECT_TRUE(present) << #method;                                                  \
    EXPECT_EQ(response.error_num, position) << #method;                               \
    EXPECT_EQ(response.status.message, "tag-" #method);                               \
  }
  FILESERVER_METHODS(FS_CALL)
#undef FS_CALL
  EXPECT_EQ(handler->methods(), names);
}

TEST(FileServerProcessor, UnknownNamesAnswerAnExceptionAndTheConnectionGoesOn) {
  auto handler = std::make_shared<RecordingFileServer>();
  auto processor = MakeProcessor(handler);
  for (const std::string name :
       {"FileServer.statRegularFile", "FileServer:statRegularFile", "StatRegularFile", ""}) {
    const std::string input =
        Message(name, T_CALL, 11, Args(fs::StatRegularFileRequest())) +
        Message("closeRegularFile", T_CALL, 12, Args(fs::CloseRegularFileRequest()));
    std::vector<bool> ok;
    const auto replies = Process(processor.get(), input, 2, &ok);
    ASSERT_EQ(replies.size(), 2u) << name;
    EXPECT_EQ(ok, (std::vector<bool>{true, true}));
    EXPECT_EQ(replies[0].name, name);
    EXPECT_EQ(replies[0].type, T_EXCEPTION);
    EXPECT_EQ(replies[0].seqid, 11);
    const TApplicationException e = ReadException(replies[0].body);
    EXPECT_EQ(e.getType(), TApplicationException::UNKNOWN_METHOD);
    EXPECT_EQ(std::string(e.what()), "Invalid method name: '" + name + "'");
    EXPECT_EQ(replies[1].name, "closeRegularFile");
    EXPECT_EQ(replies[1].type, T_REPLY);
  }
  EXPECT_EQ(handler->methods(), std::vector<std::string>(4, "closeRegularFile"));
}

TEST(FileServerProcessor, OnewayIsAnsweredAndOtherTypesDropTheConnection) {
  auto handler = std::make_shared<RecordingFileServer>();
  auto processor = MakeProcessor(handler);
  auto replies =
      Process(processor.get(), Message("unlinkRegularFile", T_ONEWAY, 3,
                                       Args(fs::UnlinkRegularFileRequest())), 1);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].type, T_REPLY);
  EXPECT_EQ(replies[0].seqid, 3);

  std::vector<bool> ok;
  replies = Process(processor.get(),
                    Message("unlinkRegularFile", T_REPLY, 4, Args(fs::UnlinkRegularFileRequest())),
                    1, &ok);
  EXPECT_EQ(ok, std::vector<bool>{false});
  EXPECT_TRUE(replies.empty());
  EXPECT_EQ(handler->methods().size(), 1u);
}

TEST(FileServerProcessor, MisplacedRequestFieldsGiveTheHandlerADefaultRequest) {
  auto handler = std::make_shared<RecordingFileServer>();
  auto processor = MakeProcessor(handler);
  fs::OpenRegularFileRequest request;
  request.__set_abs_path("/x");
  const std::string as_field_2 =
      WireBuilder().Field(kStruct, 2).Raw(Serialize(request)).Stop().bytes();
  const std::string wrong_type = WireBuilder().Field(kString, 1).String("/x").Stop().bytes();
  for (const std::string& body : {as_field_2, wrong_type}) {
    const auto replies = Process(processor.get(), Message("openRegularFile", T_CALL, 1, body), 1);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].type, T_REPLY);
    EXPECT_EQ(handler->last_request(), PrintOf(fs::OpenRegularFileRequest()));
  }
}

class RecordingEvents : public apache::thrift::TProcessorEventHandler {
 public:
  void* getContext(const char* fn_name, void*) override {
    events.push_back(std::string("context:") + fn_name);
    return nullptr;
  }
  void freeContext(void*, const char* fn_name) override {
    events.push_back(std::string("free:") + fn_name);
  }
  void preRead(void*, const char*) override { events.push_back("preRead"); }
  void postRead(void*, const char*, uint32_t) override { events.push_back("postRead"); }
  void preWrite(void*, const char*) override { events.push_back("preWrite"); }
  void postWrite(void*, const char*, uint32_t) override { events.push_back("postWrite"); }
  void handlerError(void*, const char*) override { events.push_back("handlerError"); }
  std::vector<std::string> events;
};

TEST(FileServerProcessor, HandlerExceptionsBecomeTypeZeroExceptions) {
  auto handler = std::make_shared<RecordingFileServer>();
  auto processor = MakeProcessor(handler);
  auto events = std::make_shared<RecordingEvents>();
  processor->setEventHandler(events);

  fs::ReadRegularFileRequest request;
  request.context.__set_ndc_tag("throw:disk on fire");
  auto replies = Process(processor.get(), Message("readRegularFile", T_CALL, 5, Args(request)), 1);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].name, "readRegularFile");
  EXPECT_EQ(replies[0].type, T_EXCEPTION);
  EXPECT_EQ(replies[0].seqid, 5);
  TApplicationException e = ReadException(replies[0].body);
  EXPECT_EQ(e.getType(), TApplicationException::UNKNOWN);
  EXPECT_EQ(std::string(e.what()), "disk on fire");
  EXPECT_EQ(events->events,
            (std::vector<std::string>{"context:FileServer.readRegularFile", "preRead", "postRead",
                                      "handlerError", "free:FileServer.readRegularFile"}));

  // A message-less application exception is re-sent with its default text.
  request.context.__set_ndc_tag("throw-app");
  replies = Process(processor.get(), Message("readRegularFile", T_CALL, 6, Args(request)), 1);
  ASSERT_EQ(replies.size(), 1u);
  e = ReadException(replies[0].body);
  EXPECT_EQ(e.getType(), TApplicationException::UNKNOWN);
  EXPECT_EQ(std::string(e.what()), "TApplicationException: Internal error");

  events->events.clear();
  request.context.__set_ndc_tag("fine");
  Process(processor.get(), Message("readRegularFile", T_CALL, 7, Args(request)), 1);
  EXPECT_EQ(events->events,
            (std::vector<std::string>{"context:FileServer.readRegularFile", "preRead", "postRead",
                                      "preWrite", "postWrite",
                                      "free:FileServer.readRegularFile"}));
}

class CountingFactory : public fs::FileServerIfFactory {
 public:
  fs::FileServerIf* getHandler(const apache::thrift::TConnectionInfo&) override {
    ++got;
    return new RecordingFileServer();
  }
  void releaseHandler(fs::FileServerIf* handler) override {
    ++released;
    delete handler;
  }
  int got = 0;
  int released = 0;
};

TEST(FileServerProcessor, FactoryHandsTheHandlerBackWithTheLastReference) {
  auto factory = std::make_shared<CountingFactory>();
  fs::FileServerProcessorFactory processors(factory);
  {
    apache::thrift::TConnectionInfo info;
    auto processor = processors.getProcessor(info);
    const auto replies = Process(processor.get(),
                                 Message("fstatFilesystem", T_CALL, 2,
                                         Args(fs::FstatFilesystemRequest())), 1);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].type, T_REPLY);
    EXPECT_EQ(factory->got, 1);
    EXPECT_EQ(factory->released, 0);
  }
  EXPECT_EQ(factory->released, 1);
}

// A plain client whose replies come from `replies` and whose calls land in
// the returned output buffer.
struct MemoryClient {
  explicit MemoryClient(const std::string& replies)
      : in(MakeBuffer(replies)),
        out(MakeBuffer()),
        client(std::make_shared<TBinaryProtocol>(in), std::make_shared<TBinaryProtocol>(out)) {}
  std::shared_ptr<apache::thrift::transport::TMemoryBuffer> in, out;
  fs::FileServerClient client;
};

TEST(FileServerClient, CallBytesAndAReplyWithAnySequenceId) {
  fs::OpenRegularFileResponse answer;
  answer.__set_handle(44);
  answer.__set_error_num(0);
  answer.status.__set_code(common::StatusCode::OK);
  const std::string reply =
      Message("openRegularFile", T_REPLY, 99,
              WireBuilder().Field(kStruct, 0).Raw(Serialize(answer)).Stop().bytes());
  MemoryClient c(reply);
  fs::OpenRegularFileRequest request;
  request.__set_abs_path("/dest/a");
  request.__set_flags(0x42);
  fs::OpenRegularFileResponse response;
  c.client.openRegularFile(response, request);
  EXPECT_EQ(PrintOf(response), PrintOf(answer));
  EXPECT_EQ(ToHex(c.out->getBufferAsString()),
            ToHex(Message("openRegularFile", T_CALL, 0, Args(request))));
}

template <typename Req, typename Resp>
void CheckThrows(const std::string& method, void (fs::FileServerClient::*call)(Resp&, const Req&),
                 const std::string& exception_body) {
  const std::string empty_result = WireBuilder().Stop().bytes();
  Resp response;
  MemoryClient exc(Message(method, T_EXCEPTION, 0, exception_body));
  try {
    (exc.client.*call)(response, Req());
    ADD_FAILURE() << method << " did not throw";
  } catch (const TApplicationException& e) {
    EXPECT_EQ(e.getType(), TApplicationException::INTERNAL_ERROR) << method;
    EXPECT_EQ(std::string(e.what()), "node says no");
  }
  MemoryClient none(Message(method, T_REPLY, 0, empty_result));
  try {
    (none.client.*call)(response, Req());
    ADD_FAILURE() << method << " did not throw";
  } catch (const TApplicationException& e) {
    EXPECT_EQ(e.getType(), TApplicationException::MISSING_RESULT) << method;
    EXPECT_EQ(std::string(e.what()), method + " failed: unknown result");
  }
  // A reply under another name is not read as this call's result.
  MemoryClient other(Message("someOtherMethod", T_REPLY, 0, empty_result));
  EXPECT_THROW((other.client.*call)(response, Req()), TProtocolException) << method;
}

TEST(FileServerClient, ExceptionAndResultlessRepliesThrowForEveryMethod) {
  TApplicationException server_error(TApplicationException::INTERNAL_ERROR, "node says no");
  auto buf = MakeBuffer();
  TBinaryProtocol proto(buf);
  server_error.write(&proto);
  const std::string exception_body = buf->getBufferAsString();
#define FS_THROWS(method, Req, Resp) \
  CheckThrows<fs::Req, fs::Resp>(#method, &fs::FileServerClient::method, exception_body);
  FILESERVER_METHODS(FS_THROWS)
#undef FS_THROWS
}

// The header of one call the node read.
struct Call {
  std::string name;
  int32_t seqid = 0;
};

TEST(FileServerConcurrentClient, OutOfOrderRepliesReachTheirOwnCallers) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  auto client_socket = std::make_shared<apache::thrift::transport::TSocket>(fds[0]);
  auto server_socket = std::make_shared<apache::thrift::transport::TSocket>(fds[1]);
  auto client_proto = std::make_shared<TBinaryProtocol>(client_socket);
  TBinaryProtocol server_proto(server_socket);
  fs::FileServerConcurrentClient client(
      client_proto, std::make_shared<apache::thrift::async::TConcurrentClientSyncInfo>());

  // The node reads both calls, then answers the second one first.
  std::thread node([&] {
    std::vector<Call> calls(2);
    std::vector<fs::CloseRegularFileRequest> requests(2);
    for (int i = 0; i < 2; ++i) {
      TMessageType type;
      server_proto.readMessageBegin(calls[i].name, type, calls[i].seqid);
      fs::FileServer_closeRegularFile_args args;
      args.read(&server_proto);
      server_proto.readMessageEnd();
      requests[i] = args.request;
    }
    for (int i = 1; i >= 0; --i) {
      fs::CloseRegularFileResponse response;
      response.__set_error_num(static_cast<int16_t>(requests[i].handle));
      server_proto.writeMessageBegin(calls[i].name, T_REPLY, calls[i].seqid);
      fs::FileServer_closeRegularFile_result full;
      full.success = response;
      full.__isset.success = true;
      full.write(&server_proto);
      server_proto.writeMessageEnd();
      server_proto.getTransport()->flush();
    }
  });

  auto call = [&client](int32_t handle) {
    fs::CloseRegularFileRequest request;
    request.__set_handle(handle);
    fs::CloseRegularFileResponse response;
    client.closeRegularFile(response, request);
    return response.error_num;
  };
  auto first = std::async(std::launch::async, call, 101);
  auto second = std::async(std::launch::async, call, 202);
  EXPECT_EQ(first.get(), 101);
  EXPECT_EQ(second.get(), 202);
  node.join();
}

}  // namespace
