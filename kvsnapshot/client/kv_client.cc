// Node selection, connection set-up and the attempt loop of the KV snapshot
// client.
#include "kvsnapshot/client/kv_client.h"

#include <unistd.h>

#include <algorithm>
#include <random>
#include <utility>

#include "kvsnapshot_constants.h"

namespace kvsnapshot {
namespace client {

namespace {

constexpr char kFactorySource[] = "kvsnapshot/client/kv_client/kv_client_factory";
constexpr char kSelectorSource[] = "kvsnapshot/client/kv_client/node_selection";

// Expands to a temporary record, so the text is delivered when the full statement ends. It names
// logger_ directly and therefore works only where a member of that name is in scope. The # turns
// the level into text: KV_LOG(INFO, ...) passes "INFO".
#define KV_LOG(level, source) ClientLogRecord(#level, logger_, source, __LINE__).stream()

}  // namespace

// The level is kept as a bare pointer, so it must outlive the record; KV_LOG passes a string
// literal, which does.
ClientLogRecord::ClientLogRecord(const char* level,
                                 const std::shared_ptr<logger::LoggerInterface>& logger,
                                 const char* source, int line)
    : level_(level), logger_(logger) {
  stream_ << source << " : " << line << " ]\t";
}

// A zero result from PrintLog counts as delivered. Any other result, like a null logger, sends the
// record to standard error with the level in front.
ClientLogRecord::~ClientLogRecord() {
  const std::string text = stream_.str();
  if (logger_ && logger_->PrintLog(level_, text) == 0) return;
  const std::string line = std::string(level_) + " " + text + "\n";
  ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
  (void)ignored;
}

RandomNodeSelector::RandomNodeSelector(std::vector<std::string> nodes,
                                       std::shared_ptr<logger::LoggerInterface> logger)
    : RandomNodeSelector(std::move(nodes), std::move(logger), /*shuffle=*/true) {}

RandomNodeSelector::RandomNodeSelector(std::vector<std::string> nodes,
                                       std::shared_ptr<logger::LoggerInterface> logger, bool shuffle)
    : LoggingWrapper(std::move(logger)), nodes_(std::move(nodes)) {
  // With no node or one there is no order to change, so the random source is not opened.
  if (shuffle && nodes_.size() > 1) {
    // An unbiased shuffle drawn straight from the system's random source, so
    // every process starts from its own order.
    std::random_device source("default");
    std::shuffle(nodes_.begin(), nodes_.end(), source);
  }
}

std::unique_ptr<RandomNodeSelector> RandomNodeSelector::Unshuffled(
    std::vector<std::string> nodes, std::shared_ptr<logger::LoggerInterface> logger) {
  // std::make_unique could not reach the private constructor, hence the plain new.
  return std::unique_ptr<RandomNodeSelector>(
      new RandomNodeSelector(std::move(nodes), std::move(logger), /*shuffle=*/false));
}

utils::Status RandomNodeSelector::SelectNode(std::string* ip) const {
  std::lock_guard<std::mutex> lock(mu_);
  // Must come before the modulo below, which would divide by zero on an empty list.
  if (nodes_.empty()) {
    utils::Status s = utils::Status::FromGenericExcepshun("node_ips is empty");
    KV_LOG(WARNING, kSelectorSource) << s.ToFullString();
    return s;
  }
  // position_ is the index handed out last and starts at -1, so three nodes give 0, 1, 2, 0. It is
  // mutable because this const method advances it under the lock.
  position_ = static_cast<int32_t>((position_ + 1) % static_cast<int32_t>(nodes_.size()));
  *ip = nodes_[position_];
  return utils::Status::OK();
}

// Erases the first match only; an address listed twice keeps its other entry.
utils::Status RandomNodeSelector::RemoveNodeWithIP(const std::string& ip) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = std::find(nodes_.begin(), nodes_.end(), ip);
  if (it == nodes_.end()) {
    utils::Status s = utils::Status::FromGenericExcepshun("Could not find node ip " + ip);
    KV_LOG(WARNING, kSelectorSource) << s.ToFullString();
    return s;
  }
  const int32_t index = static_cast<int32_t>(it - nodes_.begin());
  // Keeps the rotation in step when an entry at or before the last one used goes away. With A, B,
  // C, D and position 1 (B), removing B gives position 0, so the next call returns C; without the
  // step it would return D. Removing index 0 at position 0 restores the initial -1.
  if (position_ >= index) --position_;
  nodes_.erase(it);
  return utils::Status::OK();
}

// Returns a copy made under the lock, so later removals don't change what the caller holds.
std::vector<std::string> RandomNodeSelector::Nodes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return nodes_;
}

utils::Status KVSnapshotClientFactoryInterface::RunWithClient(const ClientCallback& callback,
                                                              int32_t max_flow_attempts) {
  for (int32_t attempt = 0; attempt < max_flow_attempts; ++attempt) {
    std::unique_ptr<KVSnapshotClientInterface> one;
    utils::Status s = GetClient(&one);
    // No further flow attempt is spent here, since GetClient may already have made several tries
    // of its own. With 3 flow attempts and 5 creation attempts, up to 15 connections may be tried.
    if (!s.ok()) return s;
    std::shared_ptr<KVSnapshotClientInterface> client(std::move(one));
    try {
      // Only RPCRetryException is turned into another attempt. Other exceptions from the callback,
      // Thrift's included, leave this method.
      if (callback(attempt, client)) return utils::Status::OK();
    } catch (const RPCRetryException& e) {
      KV_LOG(ERROR, kFactorySource) << "Attempt: " << attempt << ", RunWithClient : Exception "
                                    << e.what();
    }
  }
  const std::string message = "Max attempts (" + std::to_string(max_flow_attempts) + ") exeeded";
  KV_LOG(ERROR, kFactorySource) << message;
  return utils::Status::FromGenericExcepshun(message);
}

KVSnapshotThriftClientFactory::KVSnapshotThriftClientFactory(
    std::shared_ptr<logger::LoggerInterface> logger,
    const utils::thrift::ThriftClientTimeoutParams& timeouts,
    std::unique_ptr<NodeSelectorInterface> node_selector, int32_t max_client_creation_attempts,
    int32_t kv_snapshot_port, const utils::thrift::ThriftSSLParams& ssl)
    : KVSnapshotClientFactoryInterface(std::move(logger)),
      timeouts_(timeouts),
      node_selector_(std::move(node_selector)),
      max_client_creation_attempts_(max_client_creation_attempts),
      kv_snapshot_port_(kv_snapshot_port),
      ssl_(ssl) {}

utils::Status KVSnapshotThriftClientFactory::GetThriftClientWithIP(const std::string& ip,
                                                                   ThriftKVClient* client) {
  utils::thrift::InitThriftSSL(false);
  std::string error;
  bool made = false;
  try {
    // The lambda below captures this string by value, so it does not depend on the local staying
    // alive.
    const std::string service = g_kvsnapshot_constants.SERVICE_NAME;
    made = ThriftKVClient::NewClientInternalRethrow(
        ip, kv_snapshot_port_, /*buffered=*/false, /*keep_alive=*/false, timeouts_, ssl_,
        [service](std::shared_ptr<apache::thrift::transport::TTransport> transport) {
          return utils::thrift::NewMultiplexedProtocol(std::move(transport), service);
        },
        client, &error);
  } catch (const std::exception& e) {
    error = e.what();
    made = false;
  }
  // A false result and an exception both end here. The removal's status is dropped because another
  // worker may have removed the same node already; the connection error is the one to report.
  if (!made) {
    KV_LOG(ERROR, kFactorySource) << "Error while creating a new client '" << error
                                  << "' IP: " << ip;
    (void)node_selector_->RemoveNodeWithIP(ip);
    return utils::Status::FromGenericExcepshun(error);
  }
  return utils::Status::OK();
}

utils::Status KVSnapshotThriftClientFactory::GetThriftClient(ThriftKVClient* client) {
  std::string ip;
  utils::Status s = node_selector_->SelectNode(&ip);
  if (!s.ok()) {
    KV_LOG(ERROR, kFactorySource) << "Failed to get node IP. Error " << s.ToFullString();
    return s;
  }
  // A failure here has already taken the node off the selector's list, so a repeated call moves on
  // to another.
  s = GetThriftClientWithIP(ip, client);
  if (!s.ok()) {
    KV_LOG(WARNING, kFactorySource) << "Thrift Client creation for failed for IP" << ip
                                    << ". Error: " << s.ToFullString();
    return s;
  }
  KV_LOG(INFO, kFactorySource) << "Thrift client connection created on node with IP: " << ip;
  return utils::Status::OK();
}

utils::Status KVSnapshotThriftClientFactory::GetThriftClientWithRetries(ThriftKVClient* client) {
  // This value becomes the cause when the attempt limit is below 1 and the loop never runs.
  utils::Status last = utils::Status::UNINITIALIZED();
  // An empty list does not end the loop early. With two unreachable nodes and a limit of 5,
  // attempts 1 and 2 remove them and 3 to 5 fail in SelectNode, so the final cause is "node_ips is
  // empty".
  for (int32_t i = 0; i < max_client_creation_attempts_; ++i) {
    last = GetThriftClient(client);
    if (last.ok()) return last;
  }
  return utils::Status::FromGenericExcepshun(
      "Max re-tries exceeded. Max attempts: " + std::to_string(max_client_creation_attempts_), last);
}

utils::Status KVSnapshotThriftClientFactory::GetClient(
    std::unique_ptr<KVSnapshotClientInterface>* client) {
  ThriftKVClient thrift_client;
  utils::Status s = GetThriftClientWithRetries(&thrift_client);
  if (!s.ok()) {
    KV_LOG(ERROR, kFactorySource) << "Thrift client creation failed. Error " << s.ToFullString();
    return s;
  }
  // The new object copies the shared pointers for factory, client and socket, so the connection
  // outlives the local thrift_client. On failure the caller's pointer is left untouched.
  client->reset(new KVSnapshotClient(thrift_client));
  KV_LOG(INFO, kFactorySource) << "Created a new KVSnapshotClient.";
  return utils::Status::OK();
}

utils::Status KVSnapshotThriftClientFactory::GetClients(
    int32_t count, std::vector<std::unique_ptr<KVSnapshotClientInterface>>* clients) {
  KV_LOG(INFO, kFactorySource) << "Creating " << count << " clients";
  clients->clear();
  // A negative count cast to size_t would be huge and make reserve throw.
  if (count > 0) clients->reserve(static_cast<size_t>(count));
  // The signed cast matters: compared as unsigned, a count of -1 would become a huge bound. As
  // written, zero or less yields an empty list and OK.
  while (static_cast<int64_t>(clients->size()) < count) {
    std::unique_ptr<KVSnapshotClientInterface> one;
    utils::Status s = GetClient(&one);
    if (!s.ok()) {
      KV_LOG(ERROR, kFactorySource) << "Failed to create clients " << s.Message();
      // Destroys the clients made so far, so the caller never sees a partial set.
      clients->clear();
      return s;
    }
    clients->push_back(std::move(one));
  }
  return utils::Status::OK();
}

}  // namespace client
}  // namespace kvsnapshot
