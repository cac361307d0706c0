// Cost of the inject library against a plain socket client that sends the
// same bytes to the same fake ingest server, both in the same preloaded
// probe process, measured in the same run:
// - 10,000 stats through __xstat64: median latency, target at most 1.5
//   times the plain client's;
// - reading one file whole in 1 MiB blocks through open64 and read:
//   throughput, target at least 0.7 of the plain client's.
// The file is 32 MiB unless VLM_BENCH_BYTES says otherwise (256 MiB is the
// reference size). Best of three interleaved runs; printed always, enforced
// only when VLM_BENCH_ENFORCE is set (sanitizer and shared-machine runs are
// noisy).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "bench/gtest_row.h"
#include "inject/tests/inject_test_kit.h"
#include "testing/temp_dir.h"

namespace {

using inject_test::FakeIngestServer;

constexpr size_t kMiB = size_t{1} << 20;
constexpr int kStats = 10000;
constexpr int kRuns = 3;
constexpr double kLatencyTarget = 1.5;
constexpr double kThroughputTarget = 0.7;

size_t BenchBytes() {
  const char* v = std::getenv("VLM_BENCH_BYTES");
  const long long n = v != nullptr ? std::atoll(v) : 0;
  const size_t bytes = n > 0 ? static_cast<size_t>(n) : 32 * kMiB;
  return std::max(kMiB, bytes / kMiB * kMiB);
}

// Number `index` (from 0) after `word` on the probe's line that starts
// with it, or -1.
long long Field(const inject_test::ProbeResult& r, const std::string& word, int index) {
  for (const std::string& line : r.lines) {
    std::istringstream in(line);
    std::string w;
    in >> w;
    if (w != word) continue;
    long long v = -1;
    for (int i = 0; i <= index; ++i) in >> v;
    return v;
  }
  return -1;
}

TEST(InjectBench, StatLatencyAndReadThroughputAgainstAPlainClient) {
  testing_kit::TempDir dir;
  ASSERT_EQ(::mkdir(dir.File("dst").c_str(), 0755), 0);
  const size_t bytes = BenchBytes();
  {
    std::string block = inject_test::PatternBytes(kMiB);
    const int fd = ::open(dir.File("dst/big").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    for (size_t done = 0; done < bytes; done += kMiB) {
      ASSERT_EQ(::write(fd, block.data(), kMiB), static_cast<ssize_t>(kMiB));
    }
    ::close(fd);
  }
  FakeIngestServer server(dir.path());
  server.SetRecording(false);
  const std::vector<std::string> env = {"VLM_INJECT_SRC_PATH=/src", "VLM_INJECT_DEST_PATH=/dst",
                                        "VLM_INJECT_VXA_PORT=" + std::to_string(server.port()),
                                        "VLM_INJECT_IP_ADDR=10.0.0.7"};

  // Both clients run in the same probe process, one after the other, the
  // order alternating between runs.
  double inject_stat_ns = 1e18, plain_stat_ns = 1e18;
  double inject_rate = 0, plain_rate = 0;
  const std::vector<std::string> inject_calls = {"bench_stat", "/src/big", std::to_string(kStats),
                                                 "bench_read", "/src/big", std::to_string(kMiB)};
  const std::vector<std::string> plain_calls = {"plain_stat", "/dst/big", std::to_string(kStats),
                                                "plain_read", "/dst/big", std::to_string(kMiB)};
  for (int run = 0; run < kRuns; ++run) {
    std::vector<std::string> calls = run % 2 == 0 ? inject_calls : plain_calls;
    const std::vector<std::string>& second = run % 2 == 0 ? plain_calls : inject_calls;
    calls.insert(calls.end(), second.begin(), second.end());
    const inject_test::ProbeResult r = inject_test::RunProbe(calls, env);
    ASSERT_EQ(r.lines.size(), 4u) << r.err;
    ASSERT_EQ(Field(r, "bench_stat", 1), 0) << r.lines[0] << "\n" << r.lines[2];
    ASSERT_EQ(Field(r, "plain_stat", 1), 0) << r.lines[0] << "\n" << r.lines[2];
    ASSERT_EQ(Field(r, "bench_read", 0), static_cast<long long>(bytes));
    ASSERT_EQ(Field(r, "plain_read", 0), static_cast<long long>(bytes));
    inject_stat_ns = std::min(inject_stat_ns, static_cast<double>(Field(r, "bench_stat", 0)));
    plain_stat_ns = std::min(plain_stat_ns, static_cast<double>(Field(r, "plain_stat", 0)));
    inject_rate = std::max(inject_rate, bytes / (Field(r, "bench_read", 1) / 1e9));
    plain_rate = std::max(plain_rate, bytes / (Field(r, "plain_read", 1) / 1e9));
  }

  const double latency_ratio = inject_stat_ns / plain_stat_ns;
  const double throughput_ratio = inject_rate / plain_rate;
  std::printf("inject, %d stats: median %.1f us, plain socket %.1f us (ratio %.2f, target at most "
              "%.1f); %zu MiB read in 1 MiB blocks: %.1f MiB/s, plain socket %.1f MiB/s (ratio "
              "%.2f, target at least %.1f)\n",
              kStats, inject_stat_ns / 1000, plain_stat_ns / 1000, latency_ratio, kLatencyTarget,
              bytes / kMiB, inject_rate / kMiB, plain_rate / kMiB, throughput_ratio,
              kThroughputTarget);
  RecordProperty("latency_ratio", std::to_string(latency_ratio));
  RecordProperty("throughput_ratio", std::to_string(throughput_ratio));
  vlm_bench::CheckRow("inject, median of " + std::to_string(kStats) +
                          " stats vs a plain socket client (time)",
                      inject_stat_ns / 1000, plain_stat_ns / 1000, "us",
                      vlm_bench::AtMost(kLatencyTarget));
  vlm_bench::CheckRow("inject, " + std::to_string(bytes / kMiB) +
                          " MiB read in 1 MiB blocks vs a plain socket client",
                      inject_rate / kMiB, plain_rate / kMiB, "MiB/s",
                      vlm_bench::AtLeast(kThroughputTarget));
}

}  // namespace
