// Speed of bulk reads through the fileset service on loopback with mutual
// TLS, against the same handler called in-process in the same run:
// - one connection against in-process reads, target 0.5;
// - four connections reading at once against one, target 3 times.
// Each bulk read carries one file of VLM_FILESET_BENCH_MB MiB (default 4,
// 16 when enforcing) in 1 MiB extents of page-cached text-like data,
// compressed with the agent's LZ4. Rates are best of a few runs, printed
// always and enforced only when VLM_BENCH_ENFORCE is set (sanitizer and
// shared-machine runs are noisy).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "BackupAgentFileset.h"
#include "idl/tests/backup_agent_test_server.h"
#include "testing/temp_dir.h"
#include "vxa/backup_agent_fileset_handler.h"
#include "vxa/backup_agent_helper.h"

namespace {

constexpr int64_t MiB = 1024 * 1024;
constexpr int kCallsPerRun = 3;
constexpr int kRuns = 3;
constexpr int kConnections = 4;

bool Enforce() { return std::getenv("VLM_BENCH_ENFORCE") != nullptr; }

int64_t RequestBytes() {
  const char* mb = std::getenv("VLM_FILESET_BENCH_MB");
  const int64_t n = mb != nullptr ? std::atoll(mb) : (Enforce() ? 16 : 4);
  return std::max<int64_t>(n, 1) * MiB;
}

// Text-like bytes that LZ4 compresses about as well as ordinary files.
std::string Chunk(size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  const std::string words[] = {"backup ", "extent ", "snapshot ", "cluster ", "\n", "4096 "};
  std::string out;
  out.reserve(size + 16);
  while (out.size() < size) {
    out += words[rng() % 6];
    if (rng() % 8 == 0) out.push_back(static_cast<char>(rng()));
  }
  out.resize(size);
  return out;
}

// Best bytes per second over kRuns runs of fn, which reads `bytes` per run.
double BestRate(int64_t bytes, const std::function<void()>& fn) {
  double best = 0;
  for (int r = 0; r < kRuns; ++r) {
    const auto start = std::chrono::steady_clock::now();
    fn();
    const double s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    best = std::max(best, static_cast<double>(bytes) / s);
  }
  return best;
}

class FilesetReadBench : public ::testing::Test {
 protected:
  void SetUp() override {
    helper_ = std::make_shared<vxa::BackupAgentHelper>(vxa::BackupAgentOptionsFromFlags());
    handler_ = std::make_shared<vxa::BackupAgentFilesetHandler>(helper_);
    server_ = std::make_unique<backup_agent_test::AgentTestServer>(
        backup_agent_test::AgentTestServer::Services{
            {"BackupAgentFileset", std::make_shared<vxa::BackupAgentFilesetProcessor>(handler_)}});
    const int64_t bytes = RequestBytes();
    for (int i = 0; i < kConnections; ++i) {
      const std::string path = dir_.File("data" + std::to_string(i));
      ASSERT_TRUE(testing_kit::WriteWholeFile(path, Chunk(static_cast<size_t>(bytes), i + 1)));
      vxa::BulkReadRequest request;
      request.context.ndc_tag = "bench";
      request.context.__set_job_context(common::JobContext());
      request.context.job_context.job_type = "FILESET_BACKUP";
      request.context.job_context.job_id = "bench-" + std::to_string(i);
      vxa::ReadRequest read;
      read.file_path = path;
      read.__set_is_last_extent(false);
      for (int64_t off = 0; off < bytes; off += MiB) {
        utils::FileExtentMetadata m;
        m.offset = off;
        m.length = std::min(MiB, bytes - off);
        read.extents_metadata.push_back(m);
      }
      request.read_requests.push_back(read);
      requests_.push_back(request);
    }
  }

  // Reads request `which` kCallsPerRun times through client, checking that
  // the data came back.
  static void Calls(vxa::BackupAgentFilesetClient* client, const vxa::BulkReadRequest& request) {
    for (int c = 0; c < kCallsPerRun; ++c) {
      vxa::BulkReadResponse response;
      client->handleBulkRead(response, request);
      ASSERT_EQ(1u, response.read_responses.size());
      ASSERT_EQ(common::StatusCode::OK, response.read_responses[0].status.code);
    }
  }

  testing_kit::TempDir dir_;
  std::shared_ptr<vxa::BackupAgentHelper> helper_;
  std::shared_ptr<vxa::BackupAgentFilesetHandler> handler_;
  std::unique_ptr<backup_agent_test::AgentTestServer> server_;
  std::vector<vxa::BulkReadRequest> requests_;
};

TEST_F(FilesetReadBench, TlsLoopbackAgainstInProcessAndConnections) {
  const int64_t per_run = RequestBytes() * kCallsPerRun;

  const double in_process = BestRate(per_run, [&] {
    for (int c = 0; c < kCallsPerRun; ++c) {
      vxa::BulkReadResponse response;
      handler_->handleBulkRead(response, requests_[0]);
      ASSERT_EQ(common::StatusCode::OK, response.read_responses.at(0).status.code);
    }
  });

  std::vector<std::unique_ptr<backup_agent_test::AgentTestConnection>> connections;
  std::vector<std::unique_ptr<vxa::BackupAgentFilesetClient>> clients;
  for (int i = 0; i < kConnections; ++i) {
    connections.push_back(std::make_unique<backup_agent_test::AgentTestConnection>(
        server_->port(), backup_agent_test::AgentTestConnection::Options{true,
            backup_agent_test::ClientCert::kTrusted, 60000}));
    clients.push_back(std::make_unique<vxa::BackupAgentFilesetClient>(
        connections.back()->Multiplexed("BackupAgentFileset")));
  }

  const double one = BestRate(per_run, [&] { Calls(clients[0].get(), requests_[0]); });
  const double four = BestRate(per_run * kConnections, [&] {
    std::vector<std::thread> threads;
    for (int i = 0; i < kConnections; ++i)
      threads.emplace_back([&, i] { Calls(clients[i].get(), requests_[i]); });
    for (std::thread& t : threads) t.join();
  });

  const double tls_ratio = one / in_process;
  const double scale = four / one;
  std::printf("fileset bulk read, %lld MiB per call: in-process %.1f MiB/s, one TLS connection "
              "%.1f MiB/s (ratio %.2f, target 0.5), %d connections %.1f MiB/s (%.2fx, target 3)\n",
              static_cast<long long>(RequestBytes() / MiB), in_process / MiB, one / MiB, tls_ratio,
              kConnections, four / MiB, scale);
  RecordProperty("tls_ratio", std::to_string(tls_ratio));
  RecordProperty("connection_scale", std::to_string(scale));
  if (Enforce()) {
    EXPECT_GE(tls_ratio, 0.5);
    EXPECT_GE(scale, 3.0);
  }
}

}  // namespace
