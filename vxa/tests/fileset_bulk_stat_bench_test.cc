// Speed of a metadata walk through the fileset service's bulk stat over
// mutual TLS on loopback, against find -printf '%m %u %g %s %T@\n' over the
// same tree, both measured in the same run after one warm-up pass: a row of
// the benchmark table (bench/row.h), target at least 0.4 of find's rate.
// The walk asks for the stats of up to 64 directories per call and gets each
// directory's files' stats in its answer, as the cluster walks a fileset.
// 20,000 files by default; VLM_BENCH_FILES sets the count (scripts/bench.sh
// uses 200,000). The target is enforced only when VLM_BENCH_ENFORCE is set.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>

#include "bench/gtest_row.h"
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

// Entries whose stats came back, walking the tree from root.
int64_t ServiceWalk(vxa::BackupAgentFilesetClient* client, const std::string& root) {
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
  }
  return entries;
}

int64_t FindWalk(const std::string& root) {
  const std::string cmd = "/usr/bin/find '" + root + "' -printf '%m %u %g %s %T@\\n'";
  FILE* out = ::popen(cmd.c_str(), "r");
  if (out == nullptr) return -1;
  int64_t lines = 0;
  char buf[1 << 16];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), out)) > 0) {
    for (size_t i = 0; i < n; ++i) lines += buf[i] == '\n';
  }
  return ::pclose(out) == 0 ? lines : -1;
}

TEST(FilesetBulkStatBench, TlsWalkAgainstFind) {
  if (::access("/usr/bin/find", X_OK) != 0) GTEST_SKIP() << "find is not installed";
  const int64_t files = FileCount();
  testing_kit::TempDir tmp;
  const std::string root = tmp.File("tree");
  ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
  BuildTree(root, files);
  const int64_t expected = files + (files + kFilesPerDir - 1) / kFilesPerDir + 1;

  fileset_bench::FilesetBenchServer server;
  vxa::BackupAgentFilesetClient* client = server.Connect();
  ASSERT_EQ(FindWalk(root), expected);  // warm-up of both
  ASSERT_EQ(ServiceWalk(client, root), expected);

  int64_t walked = 0;
  int64_t found = 0;
  const double walk_s = vlm_bench::Seconds([&] { walked = ServiceWalk(client, root); });
  const double find_s = vlm_bench::Seconds([&] { found = FindWalk(root); });
  ASSERT_EQ(walked, expected);
  ASSERT_EQ(found, expected);
  vlm_bench::CheckRow("bulk stat of " + std::to_string(files) +
                          " files over mutual TLS vs find -printf '%m %u %g %s %T@'",
                      walked / walk_s, found / find_s, "entries/s", vlm_bench::AtLeast(0.4));
}

}  // namespace
