// Host performance statistics of the backup agent.
//
// vxa::StatsCollector samples the host on a thread of its own every
// `seconds` seconds while flag enable_stats_collector is on: the aggregate
// CPU counters, the I/O counters of the block devices callers asked about
// (ids "major:minor") and the process's memory and descriptor figures. From
// two successive samples it publishes the CPU busy percentage and each
// device's mean I/O latency in milliseconds; Get() returns the latest
// publication. Construction starts the thread, destruction stops and joins
// it (the thread wakes at once). The thread holds the mutex for a whole
// cycle, so Get() waits at most one cycle and always sees a complete
// publication. Collect and Calculate are the two steps of a cycle, exposed
// for tests; Calculate is a pure function.
//
// vxa::BackupAgentStats holds static helpers over histogram snapshots and
// the latency and throughput records of the agent's interface: conversion,
// rates, sums and fixed-format log output. Latencies and durations are in
// nanoseconds; printed values are in milliseconds, seconds and MiB.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <gflags/gflags.h>

#include "agent_metrics_types.h"
#include "metrics/metric_types.h"
#include "metrics/reservoir.h"
#include "platform/system_info.h"

DECLARE_int32(dump_open_files_threshold);
DECLARE_bool(enable_stats_collector);

namespace vxa {

struct DeviceStatsDataPoint {
  uint64_t reads = 0;
  uint64_t writes = 0;
  uint64_t read_ticks = 0;   // milliseconds spent reading
  uint64_t write_ticks = 0;  // milliseconds spent writing
};

// One sample. total == 0 marks an empty sample.
struct StatsDataPoint {
  uint64_t total = 0;     // host CPU time counter
  uint64_t non_busy = 0;  // idle plus I/O-wait part of total
  std::map<std::string, DeviceStatsDataPoint> devices;  // by "major:minor"

  bool empty() const { return total == 0; }
};

struct PublishedDeviceStats {
  int32_t io_latency_ms = 0;
};

struct PublishedStats {
  int32_t cpu_busy_percentage = 0;
  std::map<std::string, PublishedDeviceStats> devices;
};

class StatsCollector {
 public:
  // seconds: the period between two samples. Starts the collector thread.
  explicit StatsCollector(unsigned long seconds);
  // As above, reading the host files through options (tests point it at
  // fixture files).
  StatsCollector(unsigned long seconds, platform::SystemInfoOptions options);
  ~StatsCollector();
  StatsCollector(const StatsCollector&) = delete;
  StatsCollector& operator=(const StatsCollector&) = delete;

  unsigned long seconds() const { return static_cast<unsigned long>(seconds_); }

  // Adds devices to the set sampled from now on and returns the latest
  // publication. A device first named here is published only after two
  // later samples have both measured it.
  PublishedStats Get(std::set<std::string> devices);

  // One sample of the host for the given devices. Devices the host does not
  // have are removed from the sampled set (WARNING). Locks nothing: the
  // collector thread calls it with the mutex held.
  StatsDataPoint Collect(std::set<std::string> devices);

  // The publication derived from two samples (0 percent and no devices when
  // either is empty or the counters ran backwards).
  static PublishedStats Calculate(const StatsDataPoint& previous, const StatsDataPoint& current);

 private:
  void CollectorThread();

  std::condition_variable cv_;
  std::mutex mutex_;
  PublishedStats published_;
  StatsDataPoint previous_;
  const uint64_t seconds_;
  std::set<std::string> devices_;
  bool stop_ = false;
  const platform::SystemInfoOptions options_;
  std::thread thread_;
};

struct FmdPerfStats {
  LatencyMetric latency;
  ThroughputMetric throughput;
};

struct RsyncPerfStats {
  LatencyMetric read_latency;
  ThroughputMetric read_throughput;
  LatencyMetric write_latency;
  ThroughputMetric write_throughput;
  LatencyMetric network_latency;
  ThroughputMetric network_throughput;
  ThroughputMetric end_to_end_throughput;
};

class BackupAgentStats {
 public:
  BackupAgentStats() = delete;

  // max, min and mean truncated to integers and the sample count into *out;
  // nothing else of *out changes.
  static void HistogramToLatency(std::shared_ptr<metrics::SnapshotInterface> snapshot,
                                 LatencyMetric* out);
  // The latency of a call's timer into *out; all zero when the timer
  // recorded nothing (the mean of an empty sample is not a number).
  static void TimerToLatency(metrics::Timer* timer, LatencyMetric* out);
  // Operations and bytes per second; both 0 when duration <= 0.
  static void DeriveThroughput(const ThroughputMetric& m, double* operations_per_second,
                               double* bytes_per_second);
  // Larger max, smaller min, summed operations, operation-weighted mean.
  static LatencyMetric AccumulateLatency(const LatencyMetric& a, const LatencyMetric& b);
  // Field-wise sums.
  static ThroughputMetric AccumulateThroughput(const ThroughputMetric& a,
                                               const ThroughputMetric& b);

  // INFO lines in fixed formats.
  static void PrintHistogram(const std::string& name,
                             std::shared_ptr<metrics::SnapshotInterface> snapshot);
  static void PrintRsyncStats(const RsyncPerfStats& stats);
  static void PrintFmdStats(const FmdPerfStats& stats);
};

FmdPerfStats operator+(const FmdPerfStats& a, const FmdPerfStats& b);

}  // namespace vxa
