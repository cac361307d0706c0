// Per-block latencies, sample counts and the latency log lines.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "utils/tests/log_capture.h"
#include "vxa/operation_latency_utils.h"

namespace vxa {
namespace {

class LatencyTest : public ::testing::Test {
 protected:
  void TearDown() override { FLAGS_data_operation_timing_block_size = 1024; }
};

TEST_F(LatencyTest, PerBlockLatency) {
  struct Case {
    int32_t block_size;
    uint64_t bytes;
    int latency;
    int expected;
  };
  const Case cases[] = {
      {1024, 4096, 1000, 250}, {1024, 5000, 1000, 200}, {1024, 1, 1000, 1000},
      {1024, 1024, 1000, 1000}, {1024, 1025, 1000, 500}, {1024, 3072, 7, 2},
      {1024, 2048, -7, -3},     {4096, 4096, 1000, 1000},
      // No meaningful block count: the latency comes back whole.
      {1024, 0, 1000, 1000},    {0, 4096, 1000, 1000},   {-5, 4096, 1000, 1000},
      {1, uint64_t{1} << 40, 1000, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.block_size) + " " + std::to_string(c.bytes));
    FLAGS_data_operation_timing_block_size = c.block_size;
    EXPECT_EQ(GetPerBlockLatency(c.bytes, c.latency), c.expected);
  }
}

TEST_F(LatencyTest, CountsAndLogLines) {
  EXPECT_EQ(GetNumLatencySamples({}), 0);
  LatencyMap map{{FilesystemOperations::KERNEL_OPEN, {1, 2}},
                 {FilesystemOperations::KERNEL_READ, {}},
                 {FilesystemOperations::KERNEL_LSEEK, {1, 2, 3, 4, 5}}};
  EXPECT_EQ(GetNumLatencySamples(map), 7);

  testing_kit::LogCapture log;
  print_latencies({{FilesystemOperations::KERNEL_READ, {250, 300}},
                   {FilesystemOperations::KERNEL_WRITE, {}}});
  std::vector<std::string> lines = log.Messages(google::GLOG_INFO);
  ASSERT_EQ(lines.size(), 5u);
  const char* expected[] = {"Number of Operation: 2", "  Operation: 10\tNum latencies: 2",
                            "    250 300 ", "  Operation: 14\tNum latencies: 0", "    "};
  for (int i = 0; i < 5; ++i) {
    const std::string& l = lines[i];
    const std::string e = expected[i];
    ASSERT_GE(l.size(), e.size());
    EXPECT_EQ(l.substr(l.size() - e.size()), e) << l;
  }
  log.Clear();
  print_latencies({});
  lines = log.Messages(google::GLOG_INFO);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Number of Operation: 0"), std::string::npos);
}

TEST_F(LatencyTest, RecordLatencyAppendsUnderTheKey) {
  LatencyMap map;
  RecordLatency(&map, FilesystemOperations::KERNEL_OPEN, 7);
  RecordLatency(&map, FilesystemOperations::KERNEL_OPEN, 9);
  RecordLatency(nullptr, FilesystemOperations::KERNEL_OPEN, 9);
  EXPECT_EQ(map[FilesystemOperations::KERNEL_OPEN], (std::vector<int>{7, 9}));
}

}  // namespace
}  // namespace vxa
