// Speed of a metadata walk through the fileset service's bulk stat over
// mutual TLS on loopback, against its serial bound: one connection is
// served by one thread that receives, stats and answers in turn, so the
// walk cannot beat an in-process nftw(3) walk that lstats every entry of the
// same tree plus the transport alone carrying the same requests and
// responses (a TransportOnlyHandler on the same server,
// fileset_bench_server.h), both measured in the same run after one warm-up
// pass, in three rounds taking turns: a row of the benchmark table
// (bench/row.h), target 0.85. The walk asks for the stats of up to 64
// directories per call and gets each directory's files' stats in its answer,
// as the cluster walks a fileset. 20,000 files by default; VLM_BENCH_FILES
// sets the count (scripts/bench.sh uses 200,000). The target is enforced only
// when VLM_BENCH_ENFORCE is set.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "bench/gtest_row.h"
#include "bench/nftw_walk.h"
#include "fileset_bench_server.h"
#include "testing/temp_dir.h"

namespace {

constexpr int64_t kFilesPerDir = 100;
constexpr size_t kPathsPerCall = 64;

int64_t FileCount() {
  const char* n = std::getenv("VLM_BENCH_FILES");
  return n != nullptr && std::atoll(n) > 0 ? std::atoll(n) : 20000;
}

void BuildTree(const std::string& root, int64_t files) {
  for (int64_t i = 0; i < files; ++i) {
    const std::string dir = root + "/d" + std::to_string(i / kFilesPerDir);
    if (i % kFilesPerDir == 0) {
      ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    }
    const std::string file = dir + "/f" + std::to_string(i % kFilesPerDir);
    const int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "x", 1), 1);
    ::close(fd);
  }
}

// One call of a walk: the request and the response it got.
using Call = std::pair<vxa::GetBulkStatRequest, vxa::GetBulkStatResponse>;

// Entries whose stats came back, walking the tree from root; each call is
// kept in *calls when given.
int64_t ServiceWalk(vxa::BackupAgentFilesetClient* client, const std::string& root,
                    std::vector<Call>* calls = nullptr) {
  int64_t entries = 0;
  std::deque<std::string> queue = {root};
  while (!queue.empty()) {
    vxa::GetBulkStatRequest request;
    request.context.ndc_tag = "bench";
    request.context.__set_job_context(common::JobContext());
    request.context.job_context.job_type = "FILESET_BACKUP";
    request.context.job_context.job_id = "bulk-stat-bench";
    while (!queue.empty() && request.inodes.size() < kPathsPerCall) {
      vxa::StatRequest item;
      item.path = queue.front();
      queue.pop_front();
      request.inodes.push_back(item);
    }
    vxa::GetBulkStatResponse response;
    client->getBulkStat(response, request);
    EXPECT_EQ(common::StatusCode::OK, response.status.code) << response.status.message;
    for (const vxa::StatResponse& r : response.inodes) {
      EXPECT_EQ(common::StatusCode::OK, r.status.code) << r.path << ": " << r.status.message;
      entries += 1 + static_cast<int64_t>(r.children_stats.size());
      for (const std::string& child : r.children_to_stat) queue.push_back(r.path + "/" + child);
    }
    if (calls != nullptr) calls->emplace_back(std::move(request), std::move(response));
  }
  return entries;
}

// The transport alone: the calls' requests sent in turn to a server that
// answers each with the response it got, queued first. Entries carried.
int64_t TransportWalk(vxa::BackupAgentFilesetClient* client, const std::vector<Call>& calls) {
  int64_t entries = 0;
  for (const Call& call : calls) {
    vxa::GetBulkStatResponse response;
    client->getBulkStat(response, call.first);
    for (const vxa::StatResponse& r : response.inodes) {
      entries += 1 + static_cast<int64_t>(r.children_stats.size());
    }
  }
  return entries;
}

TEST(FilesetBulkStatBench, TlsWalkAgainstNftwPlusTransport) {
  const int64_t files = FileCount();
  testing_kit::TempDir tmp;
  const std::string root = tmp.File("tree");
  ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
  BuildTree(root, files);
  const int64_t expected = files + (files + kFilesPerDir - 1) / kFilesPerDir + 1;

  fileset_bench::FilesetBenchServer server;
  vxa::BackupAgentFilesetClient* client = server.Connect();
  auto transport = std::make_shared<fileset_bench::TransportOnlyHandler>();
  fileset_bench::FilesetBenchServer transport_server(transport);
  vxa::BackupAgentFilesetClient* transport_client = transport_server.Connect();
  // Warm-up of all three; the service's calls are what the transport carries.
  std::vector<Call> calls;
  ASSERT_EQ(vlm_bench::NftwWalk(root), expected);
  ASSERT_EQ(ServiceWalk(client, root, &calls), expected);
  auto queue_answers = [&] {
    for (const Call& call : calls) transport->AnswerStat(call.second);
  };
  queue_answers();
  ASSERT_EQ(TransportWalk(transport_client, calls), expected);

  // Each round: the service and the bound's two parts, ours first in every
  // other round.
  double walk_s = 1e30, nftw_s = 1e30, wire_s = 1e30;
  for (int round = 0; round < 3; ++round) {
    int64_t walked = 0, listed = 0, carried = 0;
    vlm_bench::InTurn(
        round,
        [&] {
          walk_s = std::min(walk_s, vlm_bench::Seconds([&] { walked = ServiceWalk(client, root); }));
        },
        [&] {
          nftw_s =
              std::min(nftw_s, vlm_bench::Seconds([&] { listed = vlm_bench::NftwWalk(root); }));
          queue_answers();
          wire_s = std::min(wire_s, vlm_bench::Seconds([&] {
            carried = TransportWalk(transport_client, calls);
          }));
        });
    ASSERT_EQ(walked, expected);
    ASSERT_EQ(listed, expected);
    ASSERT_EQ(carried, expected);
  }
  const double entries = static_cast<double>(expected);
  vlm_bench::CheckRow("bulk stat of " + std::to_string(files) +
                          " files over mutual TLS vs nftw with lstat + TLS carrying the same "
                          "calls, serial",
                      entries / walk_s, entries / (nftw_s + wire_s), "entries/s",
                      vlm_bench::AtLeast(0.85),
                      "serial bound: nftw with lstat " + vlm_bench::Figure(entries / nftw_s) +
                          " entries/s, TLS " + vlm_bench::Figure(entries / wire_s) +
                          " entries/s");
}

}  // namespace
