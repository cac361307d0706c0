// Statistics collector: the calculation from two samples, sampling fixture
// host files, the collector thread's life cycle, and the metric helpers.
#include "vxa/backup_agent_stats.h"

#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "testing/temp_dir.h"
#include "utils/tests/log_capture.h"

namespace vxa {
namespace {

using testing_kit::LogCapture;
using testing_kit::TempDir;

StatsDataPoint Sample(uint64_t total, uint64_t non_busy,
                      std::map<std::string, DeviceStatsDataPoint> devices = {}) {
  StatsDataPoint p;
  p.total = total;
  p.non_busy = non_busy;
  p.devices = std::move(devices);
  return p;
}

DeviceStatsDataPoint Device(uint64_t reads, uint64_t writes, uint64_t read_ticks,
                            uint64_t write_ticks) {
  DeviceStatsDataPoint d;
  d.reads = reads;
  d.writes = writes;
  d.read_ticks = read_ticks;
  d.write_ticks = write_ticks;
  return d;
}

bool AnyContains(const std::vector<std::string>& lines, const std::string& needle) {
  for (const auto& l : lines) {
    if (l.find(needle) != std::string::npos) return true;
  }
  return false;
}

TEST(StatsCalculateTest, CpuPercentage) {
  struct Case {
    uint64_t prev_total, prev_idle, cur_total, cur_idle;
    int32_t expected;
    bool warns;
  };
  const Case cases[] = {
      {1000, 400, 2000, 700, 70, false},   // 100 - 300 * 100 / 1000
      {1000, 400, 1000, 400, 0, false},    // no time passed
      {2000, 400, 1000, 400, 0, true},     // total ran backwards
      {1000, 700, 2000, 400, 0, true},     // non-busy ran backwards
      {1000, 400, 1100, 600, 0, true},     // more idle than total time
      {1000, 400, 2000, 400, 100, false},  // fully busy
  };
  for (const Case& c : cases) {
    LogCapture log;
    const PublishedStats out = StatsCollector::Calculate(Sample(c.prev_total, c.prev_idle),
                                                         Sample(c.cur_total, c.cur_idle));
    EXPECT_EQ(out.cpu_busy_percentage, c.expected) << c.prev_total << "->" << c.cur_total;
    EXPECT_EQ(AnyContains(log.Messages(google::GLOG_WARNING), "CPU stats are inconsistent."),
              c.warns);
  }
}

TEST(StatsCalculateTest, InconsistentCpuWarningNamesBothSamples) {
  LogCapture log;
  StatsCollector::Calculate(Sample(2000, 400), Sample(1000, 300));
  EXPECT_TRUE(AnyContains(log.Messages(google::GLOG_WARNING),
                          "Publishing empty CPU stats. CPU stats are inconsistent.  "
                          "previous_total: 2000 previous_non_busy: 400 current_total: 1000 "
                          "current_non_busy: 300"));
}

TEST(StatsCalculateTest, DeviceLatency) {
  const StatsDataPoint prev = Sample(1000, 0,
                                     {{"8:0", Device(60, 40, 300, 200)},
                                      {"8:16", Device(10, 0, 50, 0)},
                                      {"8:32", Device(10, 0, 50, 0)},
                                      {"8:48", Device(5, 5, 5, 5)}});
  const StatsDataPoint cur = Sample(2000, 0,
                                    {{"8:0", Device(90, 60, 600, 400)},  // +50 I/O, +500 ms
                                     {"8:16", Device(10, 0, 50, 0)},     // no new I/O
                                     {"8:32", Device(5, 0, 50, 0)},      // counters reset
                                     {"253:0", Device(1, 1, 1, 1)}});    // new device
  LogCapture log;
  const PublishedStats out = StatsCollector::Calculate(prev, cur);
  ASSERT_EQ(out.devices.size(), 3u);
  EXPECT_EQ(out.devices.at("8:0").io_latency_ms, 10);
  EXPECT_EQ(out.devices.at("8:16").io_latency_ms, 0);
  EXPECT_EQ(out.devices.at("8:32").io_latency_ms, 0);
  EXPECT_EQ(out.devices.count("8:48"), 0u);
  EXPECT_EQ(out.devices.count("253:0"), 0u);
  EXPECT_TRUE(AnyContains(log.Messages(google::GLOG_WARNING),
                          "Publishing empty IO stats for device 8:32. IO stats are inconsistent. "
                          "previous_ios: 10 previous_ticks: 50 current_ios: 5 current_ticks: 50"));
}

TEST(StatsCalculateTest, EmptySamplePublishesNothing) {
  const StatsDataPoint full = Sample(1000, 100, {{"8:0", Device(1, 1, 1, 1)}});
  for (const auto& pair : {std::make_pair(StatsDataPoint(), full),
                           std::make_pair(full, StatsDataPoint())}) {
    LogCapture log;
    const PublishedStats out = StatsCollector::Calculate(pair.first, pair.second);
    EXPECT_EQ(out.cpu_busy_percentage, 0);
    EXPECT_TRUE(out.devices.empty());
    const auto warnings = log.Messages(google::GLOG_WARNING);
    EXPECT_TRUE(AnyContains(warnings, "Publishing empty stats."));
    EXPECT_EQ(AnyContains(warnings, "Previous data point is empty."), pair.first.empty());
    EXPECT_EQ(AnyContains(warnings, "Current data point is empty."), pair.second.empty());
  }
}

// A fake host: /proc/stat, /proc/diskstats and /proc/self/status under a
// temporary root.
class FakeHost {
 public:
  FakeHost() {
    for (const char* dir : {"/proc", "/proc/self"}) {
      ::mkdir((tmp_.path() + dir).c_str(), 0755);
    }
    SetCpu("cpu  600 0 0 300 100 0 0 0 0 0\ncpu0 600 0 0 300 100 0 0 0 0 0\n");
    testing_kit::WriteWholeFile(
        tmp_.path() + "/proc/diskstats",
        "   8       0 sda 100 0 800 500 50 0 400 250 0 0 0 0 0 0 0 0 0\n");
    testing_kit::WriteWholeFile(tmp_.path() + "/proc/self/status", "VmRSS:\t 100 kB\n");
  }
  void SetCpu(const std::string& text) {
    testing_kit::WriteWholeFile(tmp_.path() + "/proc/stat", text);
  }
  platform::SystemInfoOptions options() const {
    platform::SystemInfoOptions o;
    o.root = tmp_.path();
    return o;
  }

 private:
  TempDir tmp_;
};

class StatsCollectorThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_enabled_ = FLAGS_enable_stats_collector;
    saved_threshold_ = FLAGS_dump_open_files_threshold;
    FLAGS_dump_open_files_threshold = 0;
  }
  void TearDown() override {
    FLAGS_enable_stats_collector = saved_enabled_;
    FLAGS_dump_open_files_threshold = saved_threshold_;
  }

  bool saved_enabled_ = true;
  int32_t saved_threshold_ = 0;
};

TEST_F(StatsCollectorThreadTest, CollectReadsCountersAndDropsUnknownDevices) {
  FakeHost host;
  FLAGS_enable_stats_collector = false;  // no thread cycles: Collect only
  StatsCollector collector(300, host.options());
  collector.Get({"8:0", "9:9"});
  LogCapture log;
  const StatsDataPoint p = collector.Collect({"8:0", "9:9"});
  EXPECT_EQ(p.total, 1000u);
  EXPECT_EQ(p.non_busy, 400u);
  ASSERT_EQ(p.devices.size(), 1u);
  const DeviceStatsDataPoint& d = p.devices.at("8:0");
  EXPECT_EQ(d.reads, 100u);
  EXPECT_EQ(d.writes, 50u);
  EXPECT_EQ(d.read_ticks, 500u);
  EXPECT_EQ(d.write_ticks, 250u);
  EXPECT_TRUE(AnyContains(log.Messages(google::GLOG_WARNING),
                          "Removing device 9:9 from device list."));

  // A host without CPU counters gives an empty sample.
  host.SetCpu("intr 1 2 3\n");
  log.Clear();
  EXPECT_TRUE(collector.Collect({"8:0"}).empty());
  EXPECT_TRUE(AnyContains(log.Messages(google::GLOG_WARNING), "Failed to read CPU stats"));
}

TEST_F(StatsCollectorThreadTest, PublishesAfterTwoSamplesAndStopsPromptly) {
  FakeHost host;
  FLAGS_enable_stats_collector = true;
  auto collector = std::make_unique<StatsCollector>(1, host.options());
  PublishedStats first = collector->Get({"8:0", "7:7"});
  EXPECT_TRUE(first.devices.empty());

  PublishedStats stats;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
  while (std::chrono::steady_clock::now() < deadline) {
    stats = collector->Get({});
    if (stats.devices.count("8:0") != 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(stats.devices.count("8:0"), 1u);
  EXPECT_EQ(stats.devices.at("8:0").io_latency_ms, 0);  // counters did not move
  EXPECT_EQ(stats.devices.count("7:7"), 0u);
  EXPECT_EQ(stats.cpu_busy_percentage, 0);

  // The thread is waiting out a one-second period: destruction wakes it.
  const auto start = std::chrono::steady_clock::now();
  collector.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST_F(StatsCollectorThreadTest, DisabledCollectorExitsAtOnce) {
  FakeHost host;
  FLAGS_enable_stats_collector = false;
  LogCapture log;
  {
    StatsCollector collector(1, host.options());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const PublishedStats stats = collector.Get({"8:0"});
    EXPECT_EQ(stats.cpu_busy_percentage, 0);
    EXPECT_TRUE(stats.devices.empty());
  }
  const auto info = log.Messages(google::GLOG_INFO);
  EXPECT_TRUE(AnyContains(info, "Started StatsCollector::CollectorThread()"));
  EXPECT_TRUE(AnyContains(info, "Exited StatsCollector::CollectorThread()"));
  EXPECT_FALSE(AnyContains(info, "cpu_busy_percentage"));
}

// A snapshot with fixed figures (nanoseconds).
class FixedSnapshot : public metrics::SnapshotInterface {
 public:
  double GetMax() override { return 9.0e6; }
  double GetMin() override { return 1.5e6; }
  double GetMean() override { return 4.75e6; }
  double GetStdDev() override { return 2.0e6; }
  uint64_t GetCount() override { return 7; }
  double GetPercentile(double q) override { return q * 1.0e7; }
};

TEST(BackupAgentStatsTest, HistogramToLatencyTouchesOnlyItsFields) {
  LatencyMetric out;
  out.max_latency = -1;
  BackupAgentStats::HistogramToLatency(std::make_shared<FixedSnapshot>(), &out);
  EXPECT_EQ(out.max_latency, 9000000);
  EXPECT_EQ(out.min_latency, 1500000);
  EXPECT_EQ(out.avg_latency, 4750000);
  EXPECT_EQ(out.operations, 7);
}

TEST(BackupAgentStatsTest, ThroughputAndAccumulation) {
  ThroughputMetric m;
  m.bytes = 3000000;
  m.operations = 30;
  m.duration = 1500000000;
  double ops = -1;
  double bytes = -1;
  BackupAgentStats::DeriveThroughput(m, &ops, &bytes);
  EXPECT_DOUBLE_EQ(ops, 20);
  EXPECT_DOUBLE_EQ(bytes, 2000000);
  m.duration = 0;
  BackupAgentStats::DeriveThroughput(m, &ops, &bytes);
  EXPECT_EQ(ops, 0);
  EXPECT_EQ(bytes, 0);

  LatencyMetric a;
  a.avg_latency = 10;
  a.operations = 2;
  a.max_latency = 15;
  a.min_latency = 5;
  LatencyMetric b;
  b.avg_latency = 40;
  b.operations = 1;
  b.max_latency = 40;
  b.min_latency = 40;
  const LatencyMetric sum = BackupAgentStats::AccumulateLatency(a, b);
  EXPECT_EQ(sum.avg_latency, 20);
  EXPECT_EQ(sum.operations, 3);
  EXPECT_EQ(sum.max_latency, 40);
  EXPECT_EQ(sum.min_latency, 5);
  EXPECT_EQ(BackupAgentStats::AccumulateLatency(LatencyMetric(), LatencyMetric()).avg_latency, 0);

  FmdPerfStats x;
  x.latency = a;
  x.throughput.bytes = 1;
  x.throughput.duration = 2;
  FmdPerfStats y;
  y.latency = b;
  y.throughput.bytes = 10;
  y.throughput.operations = 3;
  const FmdPerfStats z = x + y;
  EXPECT_EQ(z.latency.avg_latency, 20);
  EXPECT_EQ(z.throughput.bytes, 11);
  EXPECT_EQ(z.throughput.operations, 3);
  EXPECT_EQ(z.throughput.duration, 2);
}

TEST(BackupAgentStatsTest, PrintFormats) {
  LogCapture log;
  BackupAgentStats::PrintHistogram("reads", std::make_shared<FixedSnapshot>());
  const auto lines = log.Messages(google::GLOG_INFO);
  ASSERT_EQ(lines.size(), 23u);
  EXPECT_TRUE(AnyContains({lines[0]}, "Histogram reads"));
  EXPECT_TRUE(AnyContains({lines[1]}, "Max 9 ms"));
  EXPECT_TRUE(AnyContains({lines[3]}, "Mean 4.75 +- 2 ms"));
  EXPECT_TRUE(AnyContains({lines[4]}, "5% of samples are smaller than 0.5 ms"));
  EXPECT_TRUE(AnyContains({lines[22]}, "95% of samples are smaller than 9.5 ms"));

  log.Clear();
  FmdPerfStats fmd;
  fmd.latency.avg_latency = 2500000;
  fmd.latency.operations = 4;
  fmd.throughput.bytes = 2 * 1048576;
  fmd.throughput.operations = 8;
  fmd.throughput.duration = 2000000000;
  BackupAgentStats::PrintFmdStats(fmd);
  const auto fmd_lines = log.Messages(google::GLOG_INFO);
  ASSERT_EQ(fmd_lines.size(), 5u);
  EXPECT_TRUE(AnyContains({fmd_lines[1]}, "mean_latency (ms): 2.5"));
  EXPECT_TRUE(AnyContains({fmd_lines[3]}, "operations_throughput (ops/sec): 4"));
  EXPECT_TRUE(AnyContains({fmd_lines[4]}, "bytes_throughput (logical MB/sec): 1"));

  log.Clear();
  RsyncPerfStats rsync;
  rsync.write_throughput = fmd.throughput;
  BackupAgentStats::PrintRsyncStats(rsync);
  const auto rsync_lines = log.Messages(google::GLOG_INFO);
  ASSERT_EQ(rsync_lines.size(), 14u);
  EXPECT_TRUE(AnyContains({rsync_lines[9]}, "write_operations_throughput (ops/sec): 4"));
  EXPECT_TRUE(AnyContains({rsync_lines[10]}, "write_bytes_throughput (MB/sec): 1"));
  EXPECT_TRUE(AnyContains({rsync_lines[13]}, "end_to_end_bytes_throughput (MB/sec): 0"));
}

}  // namespace
}  // namespace vxa
