// Latency maps of file and fileset responses: a map from the timed operation
// kind to the microseconds each call of that kind took, in call order.
//
// GetPerBlockLatency turns the duration of one data transfer into the
// duration per block of flag data_operation_timing_block_size bytes (read
// at every call), so that transfers of different lengths compare. A
// transfer of 0 bytes, a block size of 0 or less, or a block count beyond
// 32 bits has no meaningful per-block value: the latency comes back
// unchanged and nothing is divided by zero. GetNumLatencySamples counts the
// values of a map; print_latencies logs a map at INFO. None keeps state.
#pragma once

#include <gflags/gflags.h>

#include <cstdint>
#include <map>
#include <vector>

#include "agent_metrics_types.h"

DECLARE_int32(data_operation_timing_block_size);

namespace vxa {

using LatencyMap = std::map<FilesystemOperations::type, std::vector<int>>;

// latency / ceil(bytes / block size), truncated toward zero.
int GetPerBlockLatency(uint64_t bytes, int latency);

// The number of values over all operations.
int GetNumLatencySamples(const LatencyMap& op_latencies);

// "Number of Operation: <n>", then per operation in ascending order
// "  Operation: <value>\tNum latencies: <count>" and "    " followed by each
// value and one blank.
void print_latencies(const LatencyMap& op_latencies);

// Appends one sample of micros microseconds under op, creating the key when
// missing; a null map records nothing.
void RecordLatency(LatencyMap* op_latencies, FilesystemOperations::type op, int64_t micros);

}  // namespace vxa
