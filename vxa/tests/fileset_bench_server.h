// The fileset service as the benchmarks drive it: a handler on a helper built
// from the flags' defaults, served on loopback with mutual TLS by the server
// host_agent runs (utils/thrift/server.h: multiplexed, buffered transport,
// the suite's TLS sockets), and clients on connections of their own made by
// the suite's client side (utils/thrift/client.h) with long time-outs.
#pragma once

#include <chrono>
#include <memory>
#include <stdexcept>
#include <vector>

#include "BackupAgentFileset.h"
#include "testing/tls_fixture.h"
#include "utils/thrift/client.h"
#include "utils/thrift/server.h"
#include "utils/thrift/ssl.h"
#include "vxa/backup_agent_fileset_handler.h"
#include "vxa/backup_agent_helper.h"

namespace fileset_bench {

class FilesetBenchServer {
 public:
  FilesetBenchServer()
      : helper_(std::make_shared<vxa::BackupAgentHelper>(vxa::BackupAgentOptionsFromFlags())),
        handler_(std::make_shared<vxa::BackupAgentFilesetHandler>(helper_)) {
    const testing_kit::TlsFiles& tls = testing_kit::TlsFixture();
    if (!tls.ok) throw std::runtime_error("TLS fixture: " + tls.error);
    server_ = std::make_unique<utils::thrift::Server>(
        utils::thrift::Server::GetMultiplexedProcessor(
            {{"BackupAgentFileset", std::make_shared<vxa::BackupAgentFilesetProcessor>(handler_)}}),
        "127.0.0.1", 0, /*buffered=*/true,
        utils::thrift::ThriftSSLParams(tls.server_key, tls.server_cert, tls.ca_cert,
                                       apache::thrift::transport::TLSv1_2));
    server_->StartServing();
    if (!server_->WaitUntilListening(std::chrono::seconds(10))) {
      throw std::runtime_error("fileset bench server does not listen");
    }
  }
  ~FilesetBenchServer() {
    clients_.clear();
    connections_.clear();
    server_->StopServing();
  }

  // The handler itself, for in-process calls.
  vxa::BackupAgentFilesetHandler* handler() { return handler_.get(); }

  // A client on a new mutual-TLS connection; it stays open as long as this.
  vxa::BackupAgentFilesetClient* Connect() {
    const testing_kit::TlsFiles& tls = testing_kit::TlsFixture();
    Connection c;
    c.factory = utils::thrift::GetSSLClientFactory(utils::thrift::ThriftSSLParams(
        tls.client_key, tls.client_cert, tls.ca_cert, apache::thrift::transport::TLSv1_2));
    if (!c.factory) throw std::runtime_error("no TLS client factory");
    utils::thrift::ThriftClientTimeoutParams timeouts;
    timeouts.conn_timeout = 10;
    timeouts.send_timeout = 600;
    timeouts.recv_timeout = 600;
    timeouts.max_recv_timeout = 600;
    c.transport = utils::thrift::NewTransport(c.factory->createSocket("127.0.0.1", server_->port()),
                                              /*buffered=*/true, /*keep_alive=*/false, timeouts,
                                              "fileset bench server", /*rethrow=*/true);
    connections_.push_back(std::move(c));
    clients_.push_back(std::make_unique<vxa::BackupAgentFilesetClient>(
        utils::thrift::NewMultiplexedProtocol(connections_.back().transport, "BackupAgentFileset")));
    return clients_.back().get();
  }

 private:
  struct Connection {
    std::shared_ptr<utils::thrift::TSSLSocketFactoryCustomVerification> factory;
    std::shared_ptr<apache::thrift::transport::TTransport> transport;
    ~Connection() {
      try {
        if (transport) transport->close();
      } catch (...) {
      }
    }
    Connection() = default;
    Connection(Connection&&) = default;
    Connection& operator=(Connection&&) = default;
  };

  std::shared_ptr<vxa::BackupAgentHelper> helper_;
  std::shared_ptr<vxa::BackupAgentFilesetHandler> handler_;
  std::unique_ptr<utils::thrift::Server> server_;
  std::vector<Connection> connections_;
  std::vector<std::unique_ptr<vxa::BackupAgentFilesetClient>> clients_;
};

}  // namespace fileset_bench
