// Speed of bulk reads through the fileset service on loopback with mutual
// TLS, each a row of the benchmark table (bench/row.h):
// - one connection against its serial bound, target 0.9: one connection is
//   served by one thread that receives, reads and compresses, and sends in
//   turn, so it cannot beat the same handler called in process plus the
//   transport alone carrying the same responses (a TransportOnlyHandler on
//   the same server, fileset_bench_server.h), both measured in the same run;
// - four and eight connections reading at once, each against its serial
//   bound at as many connections, built as the one connection's is: the
//   same handler called in process on n threads at once plus the transport
//   alone carrying the same responses on n connections at once, target 0.9.
// Each bulk read carries one file of VLM_FILESET_BENCH_MB MiB (default 4,
// 16 when enforcing) in 1 MiB extents of page-cached text-like data,
// compressed with the agent's LZ4. The server is the one host_agent runs.
// Rates are best of a few runs taken in turns, printed always and enforced
// only when VLM_BENCH_ENFORCE is set (sanitizer and shared-machine runs are
// noisy).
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

#include "bench/corpus.h"
#include "bench/gtest_row.h"
#include "fileset_bench_server.h"
#include "testing/temp_dir.h"

namespace {

constexpr int64_t MiB = 1024 * 1024;
constexpr int kCallsPerRun = 6;
constexpr int kRuns = 5;
constexpr int kConnections = 8;

int64_t RequestBytes() {
  const char* mb = std::getenv("VLM_FILESET_BENCH_MB");
  const int64_t n = mb != nullptr ? std::atoll(mb) : (vlm_bench::Enforced() ? 16 : 4);
  return std::max<int64_t>(n, 1) * MiB;
}

// Bytes per second of one run of fn, which reads `bytes`.
double Rate(int64_t bytes, const std::function<void()>& fn) {
  const auto start = std::chrono::steady_clock::now();
  fn();
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return static_cast<double>(bytes) / s;
}

class FilesetReadBench : public ::testing::Test {
 protected:
  void SetUp() override {
    const int64_t bytes = RequestBytes();
    for (int i = 0; i < kConnections; ++i) {
      const std::string path = dir_.File("data" + std::to_string(i));
      ASSERT_TRUE(testing_kit::WriteWholeFile(path, vlm_bench::TextCorpus(static_cast<size_t>(bytes), i + 1)));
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
  fileset_bench::FilesetBenchServer server_;
  std::vector<vxa::BulkReadRequest> requests_;
};

TEST_F(FilesetReadBench, TlsLoopbackAgainstSerialBoundAndOnFourAndEightConnections) {
  const int64_t per_run = RequestBytes() * kCallsPerRun;

  vxa::BulkReadResponse sample;
  auto in_process_run = [&] {
    for (int c = 0; c < kCallsPerRun; ++c) {
      vxa::BulkReadResponse response;
      server_.handler()->handleBulkRead(response, requests_[0]);
      ASSERT_EQ(common::StatusCode::OK, response.read_responses.at(0).status.code);
      if (c == 0) sample = std::move(response);
    }
  };
  in_process_run();
  ASSERT_FALSE(HasFatalFailure());

  // The transport alone, carrying the same responses over one connection.
  auto transport = std::make_shared<fileset_bench::TransportOnlyHandler>();
  fileset_bench::FilesetBenchServer transport_server(transport);
  std::vector<vxa::BackupAgentFilesetClient*> transport_clients;
  for (int i = 0; i < kConnections; ++i) transport_clients.push_back(transport_server.Connect());
  auto transport_calls = [&](vxa::BackupAgentFilesetClient* client) {
    for (int c = 0; c < kCallsPerRun; ++c) {
      vxa::BulkReadResponse response;
      client->handleBulkRead(response, requests_[0]);
      ASSERT_EQ(1u, response.read_responses.size());
    }
  };
  auto transport_run = [&] { transport_calls(transport_clients[0]); };
  // The same on n connections at once, the responses queued first.
  auto transport_concurrent = [&](int n) {
    for (int c = 0; c < kCallsPerRun * n; ++c) transport->Answer(sample);
    return vlm_bench::Seconds([&] {
      std::vector<std::thread> threads;
      for (int i = 0; i < n; ++i) threads.emplace_back([&, i] { transport_calls(transport_clients[i]); });
      for (std::thread& t : threads) t.join();
    });
  };
  // The handler in process on n threads at once, each with its own request.
  auto in_process_concurrent = [&](int n) {
    return vlm_bench::Seconds([&] {
      std::vector<std::thread> threads;
      for (int i = 0; i < n; ++i) {
        threads.emplace_back([&, i] {
          for (int c = 0; c < kCallsPerRun; ++c) {
            vxa::BulkReadResponse response;
            server_.handler()->handleBulkRead(response, requests_[i]);
            ASSERT_EQ(common::StatusCode::OK, response.read_responses.at(0).status.code);
          }
        });
      }
      for (std::thread& t : threads) t.join();
    });
  };

  std::vector<vxa::BackupAgentFilesetClient*> clients;
  for (int i = 0; i < kConnections; ++i) clients.push_back(server_.Connect());

  // n connections reading at once: one run's bytes per second over all.
  auto concurrent = [&](int n) {
    return Rate(per_run * n, [&] {
      std::vector<std::thread> threads;
      for (int i = 0; i < n; ++i)
        threads.emplace_back([&, i] { Calls(clients[i], requests_[i]); });
      for (std::thread& t : threads) t.join();
    });
  };
  // The runs of every kind take turns, so that a change in the machine's
  // load reaches all of them; each keeps its best.
  double in_process = 1e30, wire = 1e30, one = 0, four = 0, eight = 0;
  double in_process_four = 1e30, in_process_eight = 1e30, wire_four = 1e30, wire_eight = 1e30;
  for (int r = 0; r < kRuns; ++r) {
    // The baselines and ours, each first in every other run.
    vlm_bench::InTurn(
        r,
        [&] {
          one = std::max(one, concurrent(1));
          four = std::max(four, concurrent(4));
          eight = std::max(eight, concurrent(8));
        },
        [&] {
          in_process = std::min(in_process, vlm_bench::Seconds(in_process_run));
          in_process_four = std::min(in_process_four, in_process_concurrent(4));
          in_process_eight = std::min(in_process_eight, in_process_concurrent(8));
          for (int c = 0; c < kCallsPerRun; ++c) transport->Answer(sample);
          wire = std::min(wire, vlm_bench::Seconds(transport_run));
          wire_four = std::min(wire_four, transport_concurrent(4));
          wire_eight = std::min(wire_eight, transport_concurrent(8));
        });
    ASSERT_FALSE(HasFatalFailure());
  }

  vlm_bench::SerialBound bound;
  bound.bytes = static_cast<double>(per_run);
  bound.work_seconds = in_process;
  bound.wire_bytes = fileset_bench::EncodedBytes(sample) * kCallsPerRun;
  bound.wire_seconds = wire;
  const std::string size = std::to_string(RequestBytes() / MiB) + " MiB per call";
  vlm_bench::CheckRow("fileset bulk read, one mutual-TLS connection vs in process + TLS, "
                      "serial (" + size + ")",
                      one / MiB, bound.MiBPerSecond(), "MiB/s", vlm_bench::AtLeast(0.9),
                      bound.Note("in process", "TLS"));
  for (int n : {4, 8}) {
    vlm_bench::SerialBound at_n = bound;
    at_n.bytes *= n;
    at_n.wire_bytes *= n;
    at_n.work_seconds = n == 4 ? in_process_four : in_process_eight;
    at_n.wire_seconds = n == 4 ? wire_four : wire_eight;
    const std::string what = std::to_string(n);
    vlm_bench::CheckRow("fileset bulk read, " + what + " mutual-TLS connections vs in process on " +
                            what + " threads + TLS on " + what + " connections, serial (" + size +
                            ")",
                        (n == 4 ? four : eight) / MiB, at_n.MiBPerSecond(), "MiB/s",
                        vlm_bench::AtLeast(0.9),
                        at_n.Note("in process on " + what + " threads",
                                  "TLS on " + what + " connections"));
  }
}

}  // namespace
