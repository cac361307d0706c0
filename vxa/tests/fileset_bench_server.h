// The fileset service as the benchmarks drive it: a handler on a helper built
// from the flags' defaults, served on loopback with mutual TLS by the server
// host_agent runs (utils/thrift/server.h: multiplexed, buffered transport,
// the suite's TLS sockets) with host_agent's heap settings, and clients on connections of their own made by
// the suite's client side (vxa_test::Connect) with long time-outs.
//
// The same server can serve a TransportOnlyHandler instead, which does no
// file work: calls to it cost what the transport alone costs to carry the
// same requests and responses, the TLS part of a serial bound
// (bench/row.h). EncodedBytes is the size of a message on the wire.
#pragma once

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "BackupAgentFileset.h"
#include "testing/tls_fixture.h"
#include "utils/status.h"
#include "utils/thrift/server.h"
#include "utils/thrift/ssl.h"
#include "vxa/backup_agent_fileset_handler.h"
#include "vxa/backup_agent_helper.h"
#include "vxa/backup_agent_utils.h"
#include "vxa/tests/agent_process.h"

namespace fileset_bench {

// Bytes of message in Thrift's binary protocol, as it goes on the wire.
template <typename Message>
double EncodedBytes(const Message& message) {
  auto buffer = std::make_shared<apache::thrift::transport::TMemoryBuffer>();
  apache::thrift::protocol::TBinaryProtocol protocol(buffer);
  message.write(&protocol);
  return static_cast<double>(buffer->available_read());
}

// Answers without touching a file: a bulk read with the next response queued
// by Answer and a bulk stat with the next queued by AnswerStat (an empty
// response when none is left), a bulk prepare-write and a bulk write with OK
// for each item.
class TransportOnlyHandler : public vxa::BackupAgentFilesetNull {
 public:
  void Answer(vxa::BulkReadResponse response) {
    std::lock_guard<std::mutex> lock(mu_);
    answers_.push_back(std::move(response));
  }

  void AnswerStat(vxa::GetBulkStatResponse response) {
    std::lock_guard<std::mutex> lock(mu_);
    stat_answers_.push_back(std::move(response));
  }

  void getBulkStat(vxa::GetBulkStatResponse& response, const vxa::GetBulkStatRequest&) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (stat_answers_.empty()) return;
    response = std::move(stat_answers_.front());
    stat_answers_.pop_front();
  }
  void handleBulkRead(vxa::BulkReadResponse& response, const vxa::BulkReadRequest&) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (answers_.empty()) return;
    response = std::move(answers_.front());
    answers_.pop_front();
  }
  void handleBulkPrepareWrite(vxa::BulkPrepareWriteResponse& response,
                              const vxa::BulkPrepareWriteRequest& request) override {
    response.prepare_responses.assign(request.prepare_requests.size(), Ok());
    response.status = Ok();
  }
  void handleBulkWrite(vxa::BulkWriteResponse& response,
                       const vxa::BulkWriteRequest& request) override {
    response.write_responses.resize(request.write_requests.size());
    for (vxa::WriteResponse& r : response.write_responses) r.status = Ok();
    response.status = Ok();
  }

 private:
  static common::Status Ok() { return utils::Status::OK().ToCommonStatus(); }

  std::mutex mu_;
  std::deque<vxa::BulkReadResponse> answers_;
  std::deque<vxa::GetBulkStatResponse> stat_answers_;
};

class FilesetBenchServer {
 public:
  // The real handler.
  FilesetBenchServer()
      : helper_(std::make_shared<vxa::BackupAgentHelper>(vxa::BackupAgentOptionsFromFlags())),
        handler_(std::make_shared<vxa::BackupAgentFilesetHandler>(helper_)) {
    Serve(handler_);
  }
  // Another handler (handler() is then null).
  explicit FilesetBenchServer(std::shared_ptr<vxa::BackupAgentFilesetIf> handler) {
    Serve(std::move(handler));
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
  void Serve(std::shared_ptr<vxa::BackupAgentFilesetIf> handler) {
    vxa::KeepReadBuffersInHeap();  // as host_agent sets it at start-up
    const testing_kit::TlsFiles& tls = testing_kit::TlsFixture();
    if (!tls.ok) throw std::runtime_error("TLS fixture: " + tls.error);
    server_ = std::make_unique<utils::thrift::Server>(
        utils::thrift::Server::GetMultiplexedProcessor(
            {{"BackupAgentFileset",
              std::make_shared<vxa::BackupAgentFilesetProcessor>(std::move(handler))}}),
        "127.0.0.1", 0, /*buffered=*/true,
        utils::thrift::ThriftSSLParams(tls.server_key, tls.server_cert, tls.ca_cert,
                                       apache::thrift::transport::TLSv1_2));
    server_->StartServing();
    if (!server_->WaitUntilListening(std::chrono::seconds(10))) {
      throw std::runtime_error("fileset bench server does not listen");
    }
  }

  std::shared_ptr<vxa::BackupAgentHelper> helper_;
  std::shared_ptr<vxa::BackupAgentFilesetHandler> handler_;
  std::unique_ptr<utils::thrift::Server> server_;
  std::vector<vxa_test::Client> connections_;
  std::vector<std::unique_ptr<vxa::BackupAgentFilesetClient>> clients_;
};

}  // namespace fileset_bench
