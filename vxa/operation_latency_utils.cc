#include "vxa/operation_latency_utils.h"

#include <cmath>
#include <limits>
#include <sstream>

#include "utils/log.h"

DEFINE_int32(data_operation_timing_block_size, 1024,
             "The block size used to normalize data operation execution latencies");

namespace vxa {

int GetPerBlockLatency(uint64_t bytes, int latency) {
  const int32_t block_size = FLAGS_data_operation_timing_block_size;
  if (bytes == 0 || block_size <= 0) return latency;
  const double blocks = std::ceil(static_cast<double>(bytes) / static_cast<double>(block_size));
  if (blocks > static_cast<double>(std::numeric_limits<int32_t>::max())) return latency;
  const int32_t n = static_cast<int32_t>(blocks);
  return latency / n;
}

int GetNumLatencySamples(const LatencyMap& op_latencies) {
  int total = 0;
  for (const auto& entry : op_latencies) total += static_cast<int>(entry.second.size());
  return total;
}

void print_latencies(const LatencyMap& op_latencies) {
  CLOG(INFO) << "Number of Operation: " << op_latencies.size();
  for (const auto& entry : op_latencies) {
    CLOG(INFO) << "  Operation: " << static_cast<int>(entry.first)
               << "\tNum latencies: " << entry.second.size();
    std::ostringstream values;
    values << "    ";
    for (int v : entry.second) values << v << ' ';
    CLOG(INFO) << values.str();
  }
}

void RecordLatency(LatencyMap* op_latencies, FilesystemOperations::type op, int64_t micros) {
  if (op_latencies == nullptr) return;
  (*op_latencies)[op].push_back(static_cast<int>(micros));
}

}  // namespace vxa
