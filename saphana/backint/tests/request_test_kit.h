// Shared pieces of the request tests: a client factory for the KV snapshot
// test server (cluster certificate, nodes in the order given), patterned
// bytes and a named-pipe reader that keeps what it read.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kvsnapshot/client/kv_client.h"
#include "kvsnapshot/client/tests/kvsnapshot_test_server.h"

namespace backint_test {

kvsnapshot_test::TestKVSnapshotServer::Options ClusterServer();

std::shared_ptr<kvsnapshot::client::KVSnapshotClientFactoryInterface> TestFactory(
    std::vector<std::string> nodes, int port);

std::string Pattern(size_t n, unsigned seed);

// Makes a FIFO at path and reads it to its end on a thread once a writer
// opens it. Join() waits and returns the bytes; a FIFO nobody opened for
// writing is let go at Join().
class FifoReader {
 public:
  explicit FifoReader(const std::string& path);
  ~FifoReader();
  std::string Join();

 private:
  std::string path_;
  std::string data_;
  std::thread thread_;
  bool joined_ = false;
};

}  // namespace backint_test
