// The fileset service as the benchmarks drive it: a handler on a helper built
// from the flags' defaults, served on loopback with mutual TLS by the server
// host_agent runs (utils/thrift/server.h: multiplexed, buffered transport,
// the suite's TLS sockets), and clients on connections of their own made by
// the suite's client side (vxa_test::Connect) with long time-outs.
#pragma once

#include <chrono>
#include <memory>
#include <stdexcept>
#include <vector>

#include "BackupAgentFileset.h"
#include "testing/tls_fixture.h"
#include "utils/thrift/server.h"
#include "utils/thrift/ssl.h"
#include "vxa/backup_agent_fileset_handler.h"
#include "vxa/backup_agent_helper.h"
#include "vxa/tests/agent_process.h"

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
    for (vxa_test::Client& c : connections_) {
      try {
        c.transport->close();
      } catch (...) {
      }
    }
    connections_.clear();
    server_->StopServing();
  }

  // The handler itself, for in-process calls.
  vxa::BackupAgentFilesetHandler* handler() { return handler_.get(); }

  // A client on a new mutual-TLS connection; it stays open as long as this.
  vxa::BackupAgentFilesetClient* Connect() {
    connections_.push_back(
        vxa_test::Connect(server_->port(), "BackupAgentFileset", std::chrono::seconds(600)));
    clients_.push_back(
        std::make_unique<vxa::BackupAgentFilesetClient>(connections_.back().protocol));
    return clients_.back().get();
  }

 private:
  std::shared_ptr<vxa::BackupAgentHelper> helper_;
  std::shared_ptr<vxa::BackupAgentFilesetHandler> handler_;
  std::unique_ptr<utils::thrift::Server> server_;
  std::vector<vxa_test::Client> connections_;
  std::vector<std::unique_ptr<vxa::BackupAgentFilesetClient>> clients_;
};

}  // namespace fileset_bench
