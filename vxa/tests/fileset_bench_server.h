// The fileset service as the benchmarks drive it: a handler on a helper built
// from the flags' defaults, served on loopback with mutual TLS by the test
// server, and clients on connections of their own with a long receive
// time-out.
#pragma once

#include <memory>
#include <vector>

#include "BackupAgentFileset.h"
#include "idl/tests/backup_agent_test_server.h"
#include "vxa/backup_agent_fileset_handler.h"
#include "vxa/backup_agent_helper.h"

namespace fileset_bench {

class FilesetBenchServer {
 public:
  FilesetBenchServer()
      : helper_(std::make_shared<vxa::BackupAgentHelper>(vxa::BackupAgentOptionsFromFlags())),
        handler_(std::make_shared<vxa::BackupAgentFilesetHandler>(helper_)),
        server_(backup_agent_test::AgentTestServer::Services{
            {"BackupAgentFileset", std::make_shared<vxa::BackupAgentFilesetProcessor>(handler_)}}) {}

  // The handler itself, for in-process calls.
  vxa::BackupAgentFilesetHandler* handler() { return handler_.get(); }

  // A client on a new mutual-TLS connection; it stays open as long as this.
  vxa::BackupAgentFilesetClient* Connect() {
    connections_.push_back(std::make_unique<backup_agent_test::AgentTestConnection>(
        server_.port(), backup_agent_test::AgentTestConnection::Options{
                            true, backup_agent_test::ClientCert::kTrusted, 600000}));
    clients_.push_back(std::make_unique<vxa::BackupAgentFilesetClient>(
        connections_.back()->Multiplexed("BackupAgentFileset")));
    return clients_.back().get();
  }

 private:
  std::shared_ptr<vxa::BackupAgentHelper> helper_;
  std::shared_ptr<vxa::BackupAgentFilesetHandler> handler_;
  backup_agent_test::AgentTestServer server_;
  std::vector<std::unique_ptr<backup_agent_test::AgentTestConnection>> connections_;
  std::vector<std::unique_ptr<vxa::BackupAgentFilesetClient>> clients_;
};

}  // namespace fileset_bench
