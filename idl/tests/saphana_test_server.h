// Test stand-ins for the SAP HANA and Db2 services.
//
// RecordingSaphanaHandler and RecordingDb2Handler implement their service:
// each call is recorded (method name and the request's text form) and
// answered with status code OK and the method name as message, unless the
// test asked the method to throw. MuxTestServer serves processors on
// 127.0.0.1 with an ephemeral port behind one TMultiplexedProcessor, as
// host_agent does, with the buffered transport and the binary protocol.
// TestConnection is a client connection to it (Mux gives a protocol that
// prefixes a service name). ScriptedPeer is a fake server for the client
// tests: it accepts one connection on 127.0.0.1 and runs a script against
// it, so replies can be reordered or malformed at will. Wrap, RawCall,
// ReadHeader and Thrown build call bodies, write raw calls, read message
// headers and describe what a call threw.
//
// Header-only so that only the tests that include it pay for the generated
// service headers.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <thrift/TApplicationException.h>
#include <thrift/TToString.h>
#include <thrift/processor/TMultiplexedProcessor.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/protocol/TMultiplexedProtocol.h>
#include <thrift/protocol/TProtocolException.h>
#include <thrift/server/TThreadedServer.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TServerSocket.h>
#include <thrift/transport/TSocket.h>
#include <thrift/transport/TTransportException.h>

#include "BackupAgentDb2.h"
#include "BackupAgentSaphana.h"
#include "testing/thrift_test_server.h"
#include "testing/wire_kit.h"

// X(method, Request, Response) for the 18 methods, in the service's order.
#define SAPHANA_TEST_METHODS(X)                                                          \
  X(ping, PingRequest, PingResponse)                                                     \
  X(pingSapHana, PingSapHanaRequest, PingSapHanaResponse)                                \
  X(getSapHanaHostType, GetSapHanaHostTypeRequest, GetSapHanaHostTypeResponse)           \
  X(discoverSapHana, DiscoverSapHanaRequest, DiscoverSapHanaResponse)                    \
  X(startSapHanaBackup, StartSapHanaBackupRequest, StartSapHanaBackupResponse)           \
  X(getSapHanaBackupStatus, GetSapHanaBackupStatusRequest, GetSapHanaBackupStatusResponse) \
  X(getSapHanaCatalog, GetSapHanaCatalogRequest, GetSapHanaCatalogResponse)              \
  X(deleteSapHanaBackup, DeleteSapHanaBackupRequest, DeleteSapHanaBackupResponse)        \
  X(deleteSapHanaBackupFiles, DeleteSapHanaBackupFilesRequest,                           \
    DeleteSapHanaBackupFilesResponse)                                                    \
  X(inquireSapHanaBackupFiles, InquireSapHanaBackupFilesRequest,                         \
    InquireSapHanaBackupFilesResponse)                                                   \
  X(cancelSapHanaBackup, CancelSapHanaBackupRequest, CancelSapHanaBackupResponse)        \
  X(configureSapHanaRestore, ConfigureSapHanaRestoreRequest,                             \
    ConfigureSapHanaRestoreResponse)                                                     \
  X(unconfigureSapHanaRestore, UnconfigureSapHanaRestoreRequest,                         \
    UnconfigureSapHanaRestoreResponse)                                                   \
  X(configureSapBackint, ConfigureSapBackintRequest, ConfigureSapBackintResponse)        \
  X(setupSapBackint, SetupSapBackintRequest, SetupSapBackintResponse)                    \
  X(resetSapDbConfig, ResetSapDbConfigRequest, ResetSapDbConfigResponse)                 \
  X(resetSapSystemConfig, ResetSapSystemConfigRequest, ResetSapSystemConfigResponse)     \
  X(teardownSapSetup, TeardownSapSetupRequest, TeardownSapSetupResponse)

namespace saphana_test {

struct RecordedCall {
  std::string method;
  std::string text;  // text form of the request
};

// How a recording handler answers one method.
enum class Answer {
  kStatus,           // status OK with the method name as message
  kThrowStd,         // throws std::runtime_error(throw_text)
  kThrowThrift,      // throws TApplicationException(INVALID_TRANSFORM, throw_text)
};

class Recorder {
 public:
  void Set(const std::string& method, Answer answer, std::string text = std::string()) {
    std::lock_guard<std::mutex> l(mu_);
    answers_[method] = {answer, std::move(text)};
  }
  std::vector<RecordedCall> Calls() const {
    std::lock_guard<std::mutex> l(mu_);
    return calls_;
  }

 protected:
  template <typename Request, typename Response>
  void Serve(const char* method, const Request& request, Response* response) {
    std::pair<Answer, std::string> a{Answer::kStatus, std::string()};
    {
      std::lock_guard<std::mutex> l(mu_);
      calls_.push_back({method, apache::thrift::to_string(request)});
      auto it = answers_.find(method);
      if (it != answers_.end()) a = it->second;
    }
    if (a.first == Answer::kThrowStd) throw std::runtime_error(a.second);
    if (a.first == Answer::kThrowThrift)
      throw apache::thrift::TApplicationException(
          apache::thrift::TApplicationException::INVALID_TRANSFORM, a.second);
    response->status.__set_code(common::StatusCode::OK);
    response->status.__set_message(method);
  }

 private:
  mutable std::mutex mu_;
  std::vector<RecordedCall> calls_;
  std::map<std::string, std::pair<Answer, std::string>> answers_;
};

class RecordingSaphanaHandler : public vxa::BackupAgentSaphanaIf, public Recorder {
 public:
#define SAPHANA_TEST_DEFINE(method, Request, Response)                          \
  void method(vxa::Response& response, const vxa::Request& request) override { \
    Serve(#method, request, &response);                                         \
  }
  SAPHANA_TEST_METHODS(SAPHANA_TEST_DEFINE)
#undef SAPHANA_TEST_DEFINE
};

class RecordingDb2Handler : public vxa::BackupAgentDb2If, public Recorder {
 public:
  void discoverDb2(vxa::DiscoverDb2Response& response,
                   const vxa::DiscoverDb2Request& request) override {
    Serve("discoverDb2", request, &response);
  }
};

using ProcessorPtr = std::shared_ptr<apache::thrift::TProcessor>;

// The given (service name, processor) pairs behind one multiplexed
// processor, served on 127.0.0.1 with an ephemeral port until destruction.
class MuxTestServer {
 public:
  explicit MuxTestServer(const std::vector<std::pair<std::string, ProcessorPtr>>& services) {
    using namespace apache::thrift;
    auto mux = std::make_shared<TMultiplexedProcessor>();
    for (const auto& s : services) mux->registerProcessor(s.first, s.second);
    server_ = std::make_unique<testing_kit::ThreadedTestServer>(
        mux, std::make_shared<transport::TServerSocket>("127.0.0.1", 0),
        std::make_shared<transport::TBufferedTransportFactory>(),
        std::make_shared<protocol::TBinaryProtocolFactory>(), "multiplexed test server");
  }
  ~MuxTestServer() { Stop(); }
  MuxTestServer(const MuxTestServer&) = delete;
  MuxTestServer& operator=(const MuxTestServer&) = delete;

  int port() const { return server_->port(); }

  void Stop() { server_->Stop(); }

 private:
  std::unique_ptr<testing_kit::ThreadedTestServer> server_;
};

// A buffered binary-protocol connection to 127.0.0.1:port.
struct TestConnection {
  explicit TestConnection(int port, int timeout_ms = 5000) {
    using namespace apache::thrift;
    socket = std::make_shared<transport::TSocket>("127.0.0.1", port);
    socket->setRecvTimeout(timeout_ms);
    socket->setSendTimeout(timeout_ms);
    transport = std::make_shared<transport::TBufferedTransport>(socket);
    protocol = std::make_shared<protocol::TBinaryProtocol>(transport);
    transport->open();
  }
  ~TestConnection() {
    try {
      transport->close();
    } catch (...) {
    }
  }
  // The connection's protocol with "<service>:" in front of every call name.
  std::shared_ptr<apache::thrift::protocol::TProtocol> Mux(const std::string& service) {
    return std::make_shared<apache::thrift::protocol::TMultiplexedProtocol>(protocol, service);
  }
  std::shared_ptr<apache::thrift::transport::TSocket> socket;
  std::shared_ptr<apache::thrift::transport::TTransport> transport;
  std::shared_ptr<apache::thrift::protocol::TProtocol> protocol;
};

// One call message as the peer read it; the argument record is skipped.
struct PeerCall {
  std::string name;
  apache::thrift::protocol::TMessageType type = apache::thrift::protocol::T_CALL;
  int32_t seqid = 0;
};

// A fake server: accepts one connection on 127.0.0.1 and runs `script` on
// its protocol in a thread of its own. Join() waits for the script and
// rethrows what it threw.
class ScriptedPeer {
 public:
  using Protocol = apache::thrift::protocol::TProtocol;
  using Script = std::function<void(Protocol&)>;

  explicit ScriptedPeer(Script script) {
    using namespace apache::thrift;
    socket_ = std::make_shared<transport::TServerSocket>("127.0.0.1", 0);
    socket_->setRecvTimeout(5000);
    socket_->setSendTimeout(5000);
    socket_->setAcceptTimeout(10000);
    socket_->listen();
    done_ = std::async(std::launch::async, [this, script] {
      std::shared_ptr<transport::TTransport> client = socket_->accept();
      auto buffered = std::make_shared<transport::TBufferedTransport>(client);
      protocol::TBinaryProtocol proto(buffered);
      try {
        script(proto);
      } catch (...) {
        buffered->close();
        throw;
      }
      buffered->close();
    });
  }
  ~ScriptedPeer() {
    try {
      if (done_.valid()) done_.wait();
    } catch (...) {
    }
    socket_->close();
  }
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  int port() const { return socket_->getPort(); }
  void Join() { done_.get(); }

  // Reads one call and skips its argument record.
  static PeerCall ReadCall(Protocol& p) {
    PeerCall c;
    p.readMessageBegin(c.name, c.type, c.seqid);
    p.skip(apache::thrift::protocol::T_STRUCT);
    p.readMessageEnd();
    p.getTransport()->readEnd();
    return c;
  }
  // Writes a reply holding `record` (a _result record or anything with a
  // write member) under name, type and seqid.
  template <typename Record>
  static void WriteReply(Protocol& p, const std::string& name, int32_t seqid,
                         const Record& record,
                         apache::thrift::protocol::TMessageType type =
                             apache::thrift::protocol::T_REPLY) {
    p.writeMessageBegin(name, type, seqid);
    record.write(&p);
    p.writeMessageEnd();
    p.getTransport()->writeEnd();
    p.getTransport()->flush();
  }
  // A reply whose result record holds no field.
  static void WriteEmptyReply(Protocol& p, const std::string& name, int32_t seqid,
                              apache::thrift::protocol::TMessageType type =
                                  apache::thrift::protocol::T_REPLY) {
    p.writeMessageBegin(name, type, seqid);
    p.writeStructBegin("result");
    p.writeFieldStop();
    p.writeStructEnd();
    p.writeMessageEnd();
    p.getTransport()->writeEnd();
    p.getTransport()->flush();
  }
  static void WriteException(Protocol& p, const std::string& name, int32_t seqid,
                             apache::thrift::TApplicationException::TApplicationExceptionType t,
                             const std::string& message) {
    WriteReply(p, name, seqid, apache::thrift::TApplicationException(t, message),
               apache::thrift::protocol::T_EXCEPTION);
  }

 private:
  std::shared_ptr<apache::thrift::transport::TServerSocket> socket_;
  std::future<void> done_;
};

// The body of a call (id 1) or a reply (id 0): the record as a struct
// field, then the stop byte.
inline std::string Wrap(int16_t id, const std::string& record) {
  return testing_kit::WireBuilder().Field(testing_kit::kStruct, id).Raw(record).Stop().bytes();
}

// Writes one call whose argument record is `args` as raw bytes.
inline void RawCall(apache::thrift::protocol::TProtocol& p, const std::string& name,
                    int32_t seqid, const std::string& args) {
  p.writeMessageBegin(name, apache::thrift::protocol::T_CALL, seqid);
  p.getTransport()->write(reinterpret_cast<const uint8_t*>(args.data()),
                          static_cast<uint32_t>(args.size()));
  p.writeMessageEnd();
  p.getTransport()->writeEnd();
  p.getTransport()->flush();
}

struct MessageHeader {
  std::string name;
  apache::thrift::protocol::TMessageType type;
  int32_t seqid = 0;
};

inline MessageHeader ReadHeader(apache::thrift::protocol::TProtocol& p) {
  MessageHeader h;
  p.readMessageBegin(h.name, h.type, h.seqid);
  return h;
}

// Runs `call` and returns a description of what it threw ("" when nothing).
inline std::string Thrown(const std::function<void()>& call) {
  try {
    call();
  } catch (const apache::thrift::TApplicationException& e) {
    return "app " + std::to_string(e.getType()) + ": " + e.what();
  } catch (const apache::thrift::protocol::TProtocolException& e) {
    return "protocol " + std::to_string(e.getType()) + ": " + e.what();
  } catch (const apache::thrift::transport::TTransportException& e) {
    return "transport " + std::to_string(e.getType()) + ": " + e.what();
  }
  return "";
}

}  // namespace saphana_test
