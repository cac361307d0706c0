// Shared pieces of the Thrift server and client tests: handlers for the two
// test services, TLS parameters from the test kit's certificates, a client
// connection maker, a glog line recorder, a scoped flag setter, and raw
// connections that send chosen bytes and see the server's close.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <glog/logging.h>
#include <gflags/gflags.h>
#include <thrift/protocol/TProtocol.h>
#include <thrift/transport/TSocket.h>

#include "TestService.h"
#include "TransferService.h"
#include "utils/thrift/client.h"
#include "utils/thrift/server.h"
#include "utils/thrift/ssl.h"

namespace utils {
namespace thrift {
namespace test_util {

// add returns a + b + offset; ping answers OK.
class TestHandler : public vlmtest::TestServiceIf {
 public:
  explicit TestHandler(int offset = 0) : offset_(offset) {}
  void ping(common::Status& _return, const vlmtest::SecretRecord&) override;
  int32_t add(int32_t a, int32_t b) override { return a + b + offset_; }

 private:
  int offset_;
};

// echo returns its bytes, fetch a pattern of the size asked, count the number
// of items; fail throws an int (1), std::runtime_error (2) or std::bad_alloc
// (3).
class TransferHandler : public vlmtest::TransferServiceIf {
 public:
  void echo(std::string& _return, const std::string& data) override { _return = data; }
  void fetch(std::string& _return, int32_t size) override;
  int32_t count(const std::vector<vlmtest::TransferItem>& items) override {
    return static_cast<int32_t>(items.size());
  }
  int32_t fail(int32_t how) override;
};

std::shared_ptr<apache::thrift::TProcessor> TestProcessor(int offset = 0);
std::shared_ptr<apache::thrift::TProcessor> TransferProcessor();

// Bytes i % 251 for i in [0, size).
std::string Pattern(size_t size);

// Parameters from the test kit's files: the server's key and certificate
// trusting the CA; the client's the same with the client pair.
ThriftSSLParams ServerParams();
ThriftSSLParams ClientParams();

// One client connection to 127.0.0.1:port. With ssl null the socket is
// plain. Opens with rethrow; a TLS handshake happens on the first call.
struct Connection {
  std::shared_ptr<TSSLSocketFactoryCustomVerification> factory;
  std::shared_ptr<apache::thrift::transport::TSocket> socket;
  std::shared_ptr<apache::thrift::transport::TTransport> transport;
  std::shared_ptr<apache::thrift::protocol::TProtocol> protocol;
};
Connection Connect(int port, bool buffered, const ThriftSSLParams* ssl,
                   const std::string& service = "");

// Records every glog line (the message text) while alive.
class LogCapture : public google::LogSink {
 public:
  LogCapture();
  ~LogCapture() override;
  void send(google::LogSeverity severity, const char* full_filename, const char* base_filename,
            int line, const struct ::tm* tm_time, const char* message,
            size_t message_len) override;
  bool Contains(const std::string& text) const;
  std::vector<std::string> Lines() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Sets a flag for the life of the scope.
class ScopedFlag {
 public:
  ScopedFlag(const char* name, const std::string& value);
  ~ScopedFlag();

 private:
  std::string name_;
  std::string old_;
};

// A listening TCP socket on 127.0.0.1 (or every address) holding a port.
class PortHolder {
 public:
  explicit PortHolder(bool any_address);
  ~PortHolder();
  int port() const { return port_; }
  // The listening socket (-1 after Release), for a test that accepts itself.
  int fd() const { return fd_; }
  void Release();

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A port nothing listens on (bound once, then released).
int UnusedPort();

// A TCP connection of host:port (IPv4) from source (empty: the kernel's
// choice) that sent bytes, or -1.
int Sent(int port, const std::string& host, const std::string& bytes,
         const std::string& source = "");
// True once the server closed fd within timeout, reading past anything it
// sent before; a timeout of 0 looks once, without waiting.
bool EndedWithin(int fd, std::chrono::milliseconds timeout);

}  // namespace test_util
}  // namespace thrift
}  // namespace utils
