// The client side of hana_backint's connection to the cluster's
// KVSnapshotServer service.
//
// RandomNodeSelector holds the cluster node addresses, shuffled once at
// construction, and hands them out round robin; a node is removed for the
// rest of the process once a connection to it could not be made (the list
// only shrinks). SelectNode and RemoveNodeWithIP take the selector's mutex,
// so workers may call them at once.
//
// KVSnapshotThriftClientFactory opens one TLS connection per client (framed
// transport, binary protocol multiplexed as "KVSnapshotServer", keep-alive
// off, the configured socket time-outs). GetClient tries up to
// max_client_creation_attempts nodes, each on the next node of the list,
// and fails with "Max re-tries exceeded. Max attempts: <n>" whose cause is
// the last attempt's failure. RunWithClient runs a callback with a fresh
// client per attempt, at most max_flow_attempts times: true ends the loop
// with OK, false (or an RPCRetryException) asks for another attempt; a
// client that cannot be created ends it with that failure at once. There is
// no delay between attempts here; call retries belong to the requests.
//
// KVSnapshotClient forwards each of the eight operations to the generated
// client; Thrift's transport and protocol exceptions reach the caller. A
// client belongs to the thread that runs its attempt.
//
// Records go to the logger given at construction (the program's backint
// log); without one they go to standard error.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "KVSnapshotServer.h"
#include "kvsnapshot/client/logger_interface.h"
#include "kvsnapshot_types.h"
#include "utils/status.h"
#include "utils/thrift/client.h"
#include "utils/thrift/ssl.h"
#include "utils/thrift_client.h"

namespace kvsnapshot {
namespace client {

// Thrown by a RunWithClient callback to ask for another attempt.
class RPCRetryException : public std::exception {
 public:
  explicit RPCRetryException(std::string what) : what_(std::move(what)) {}
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  std::string what_;
};

class NodeSelectorInterface {
 public:
  virtual utils::Status SelectNode(std::string* ip) const = 0;
  virtual utils::Status RemoveNodeWithIP(const std::string& ip) = 0;
  virtual ~NodeSelectorInterface() = default;
};

class RandomNodeSelector : public NodeSelectorInterface, public logger::LoggingWrapper {
 public:
  RandomNodeSelector(std::vector<std::string> nodes, std::shared_ptr<logger::LoggerInterface> logger);
  // For tests: the list is used in the order given.
  static std::unique_ptr<RandomNodeSelector> Unshuffled(
      std::vector<std::string> nodes, std::shared_ptr<logger::LoggerInterface> logger);

  utils::Status SelectNode(std::string* ip) const override;
  utils::Status RemoveNodeWithIP(const std::string& ip) override;
  std::vector<std::string> Nodes() const;

 private:
  RandomNodeSelector(std::vector<std::string> nodes, std::shared_ptr<logger::LoggerInterface> logger,
                     bool shuffle);

  std::vector<std::string> nodes_;
  mutable std::mutex mu_;
  mutable int32_t position_ = -1;
};

class KVSnapshotClientInterface {
 public:
  virtual ~KVSnapshotClientInterface() = default;
  virtual void SetDeletionHints(SetDeletionHintsResponse& response,
                                const SetDeletionHintsRequest& request) = 0;
  virtual void InquireFiles(InquireFilesResponse& response, const InquireFilesRequest& request) = 0;
  virtual void PrepareFileRestore(PrepareFileRestoreResponse& response,
                                  const PrepareFileRestoreRequest& request) = 0;
  virtual void ReadData(ReadDataResponse& response, const ReadDataRequest& request) = 0;
  virtual void PrepareFileBackup(PrepareFileBackupResponse& response,
                                 const PrepareFileBackupRequest& request) = 0;
  virtual void WriteData(WriteDataResponse& response, const WriteDataRequest& request) = 0;
  virtual void FinishFileBackup(FinishFileBackupResponse& response,
                                const FinishFileBackupRequest& request) = 0;
  virtual void FinishFileRestore(FinishFileRestoreResponse& response,
                                 const FinishFileRestoreRequest& request) = 0;
};

using ThriftKVClient = utils::thrift::ThriftClient<KVSnapshotServerClient>;

class KVSnapshotClient : public KVSnapshotClientInterface {
 public:
  explicit KVSnapshotClient(const ThriftKVClient& client)
      : factory_(client.factory()), client_(client.client()), socket_(client.socket()) {}

  void SetDeletionHints(SetDeletionHintsResponse& response,
                        const SetDeletionHintsRequest& request) override {
    client_->setDeletionHints(response, request);
  }
  void InquireFiles(InquireFilesResponse& response, const InquireFilesRequest& request) override {
    client_->inquireFiles(response, request);
  }
  void PrepareFileRestore(PrepareFileRestoreResponse& response,
                          const PrepareFileRestoreRequest& request) override {
    client_->prepareFileRestore(response, request);
  }
  void ReadData(ReadDataResponse& response, const ReadDataRequest& request) override {
    client_->readData(response, request);
  }
  void PrepareFileBackup(PrepareFileBackupResponse& response,
                         const PrepareFileBackupRequest& request) override {
    client_->prepareFileBackup(response, request);
  }
  void WriteData(WriteDataResponse& response, const WriteDataRequest& request) override {
    client_->writeData(response, request);
  }
  void FinishFileBackup(FinishFileBackupResponse& response,
                        const FinishFileBackupRequest& request) override {
    client_->finishFileBackup(response, request);
  }
  void FinishFileRestore(FinishFileRestoreResponse& response,
                         const FinishFileRestoreRequest& request) override {
    client_->finishFileRestore(response, request);
  }

 private:
  std::shared_ptr<apache::thrift::transport::TSSLSocketFactory> factory_;
  std::shared_ptr<KVSnapshotServerClient> client_;
  std::shared_ptr<apache::thrift::transport::TSocket> socket_;
};

using ClientCallback =
    std::function<bool(int attempt, const std::shared_ptr<KVSnapshotClientInterface>& client)>;

class KVSnapshotClientFactoryInterface : public logger::LoggingWrapper {
 public:
  explicit KVSnapshotClientFactoryInterface(std::shared_ptr<logger::LoggerInterface> logger)
      : LoggingWrapper(std::move(logger)) {}
  virtual ~KVSnapshotClientFactoryInterface() = default;

  virtual utils::Status GetClient(std::unique_ptr<KVSnapshotClientInterface>* client) = 0;
  // Runs callback with a new client per attempt (see the header comment).
  // max_flow_attempts below 1 makes no attempt and fails.
  virtual utils::Status RunWithClient(const ClientCallback& callback, int32_t max_flow_attempts);
  // count clients, or none and the failure of the first that failed.
  virtual utils::Status GetClients(int32_t count,
                                   std::vector<std::unique_ptr<KVSnapshotClientInterface>>* clients) = 0;
};

class KVSnapshotThriftClientFactory : public KVSnapshotClientFactoryInterface {
 public:
  KVSnapshotThriftClientFactory(std::shared_ptr<logger::LoggerInterface> logger,
                                const utils::thrift::ThriftClientTimeoutParams& timeouts,
                                std::unique_ptr<NodeSelectorInterface> node_selector,
                                int32_t max_client_creation_attempts, int32_t kv_snapshot_port,
                                const utils::thrift::ThriftSSLParams& ssl);

  utils::Status GetClient(std::unique_ptr<KVSnapshotClientInterface>* client) override;
  utils::Status GetClients(int32_t count,
                           std::vector<std::unique_ptr<KVSnapshotClientInterface>>* clients) override;

  utils::Status GetThriftClientWithRetries(ThriftKVClient* client);
  utils::Status GetThriftClient(ThriftKVClient* client);
  utils::Status GetThriftClientWithIP(const std::string& ip, ThriftKVClient* client);

  NodeSelectorInterface& node_selector() { return *node_selector_; }

 private:
  const utils::thrift::ThriftClientTimeoutParams timeouts_;
  const std::unique_ptr<NodeSelectorInterface> node_selector_;
  const int32_t max_client_creation_attempts_;
  const int32_t kv_snapshot_port_;
  const utils::thrift::ThriftSSLParams ssl_;
};

// One record to the given logger (standard error without one); the
// destructor delivers it as "<source> : <line> ]\t<text>".
class ClientLogRecord {
 public:
  ClientLogRecord(const char* level, const std::shared_ptr<logger::LoggerInterface>& logger,
                  const char* source, int line);
  ~ClientLogRecord();
  ClientLogRecord(const ClientLogRecord&) = delete;
  ClientLogRecord& operator=(const ClientLogRecord&) = delete;
  std::ostream& stream() { return stream_; }

 private:
  const char* level_;
  std::shared_ptr<logger::LoggerInterface> logger_;
  std::ostringstream stream_;
};

}  // namespace client
}  // namespace kvsnapshot
