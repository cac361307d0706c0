// NumTrailingZeroBytes against a plain backwards byte loop on 64 KiB blocks
// whose data ends early (long zero tails), as fingerprint hashing sees them.
// Prints a table row (bench/row.h) per tail length at the end of the run.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench/row.h"
#include "utils/process_math.h"

namespace {

constexpr size_t kBlock = 64 * 1024;

// A 64 KiB block whose last `tail` bytes are zero.
const std::vector<unsigned char>& Block(size_t tail) {
  static std::map<size_t, std::vector<unsigned char>> blocks;
  auto it = blocks.find(tail);
  if (it == blocks.end()) {
    std::vector<unsigned char> b(kBlock, 0);
    for (size_t i = 0; i < kBlock - tail; ++i) b[i] = static_cast<unsigned char>(i * 131 + 1) | 1;
    it = blocks.emplace(tail, std::move(b)).first;
  }
  return it->second;
}

size_t NaiveTrailingZeroBytes(const unsigned char* p, size_t n) {
  size_t count = 0;
  while (count < n && p[n - 1 - count] == 0) ++count;
  return count;
}

void BM_Naive(benchmark::State& state) {
  const std::vector<unsigned char>& b = Block(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    const unsigned char* p = b.data();
    benchmark::DoNotOptimize(p);
    benchmark::DoNotOptimize(NaiveTrailingZeroBytes(p, b.size()));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_NumTrailingZeroBytes(benchmark::State& state) {
  const std::vector<unsigned char>& b = Block(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    const unsigned char* p = b.data();
    benchmark::DoNotOptimize(p);
    benchmark::DoNotOptimize(utils::misc::NumTrailingZeroBytes(p, b.size()));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// Tail lengths: 4 KiB, 32 KiB, 60 KiB, all but one byte.
BENCHMARK(BM_Naive)->Arg(4096)->Arg(32768)->Arg(61440)->Arg(kBlock - 1);
BENCHMARK(BM_NumTrailingZeroBytes)->Arg(4096)->Arg(32768)->Arg(61440)->Arg(kBlock - 1);

// Prints the usual table and keeps each run's time per iteration.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Iteration && r.iterations > 0) {
        times_[r.benchmark_name()] = r.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  const std::map<std::string, double>& times() const { return times_; }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const auto& entry : reporter.times()) {
    const std::string prefix = "BM_Naive/";
    if (entry.first.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string arg = entry.first.substr(prefix.size());
    auto fast = reporter.times().find("BM_NumTrailingZeroBytes/" + arg);
    if (fast == reporter.times().end() || fast->second <= 0 || entry.second <= 0) continue;
    // Bytes of zero tail per nanosecond: GB/s.
    const double tail = std::atof(arg.c_str());
    vlm_bench::Row("NumTrailingZeroBytes vs naive loop, 64 KiB block, " + arg + "-byte zero tail",
                   tail / fast->second, tail / entry.second, "GB/s", vlm_bench::AtLeast(4));
  }
  benchmark::Shutdown();
  return 0;
}
