// NumTrailingZeroBytes against the C library's fastest way to make the same
// scan, on 64 KiB blocks whose data ends early (long zero tails), as
// fingerprint hashing sees them: memcmp of the block's tail against a block
// of zeros, the tail halved each time it holds data (the same count in a few
// calls, each as fast as the library's vectorised compare goes). Prints a
// table row (bench/row.h) per tail length at the end of the run.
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

const unsigned char kZeros[kBlock] = {};

// Trailing zero bytes of p[0, n), n at most kBlock: the longest tail that
// compares equal to zeros, found by trying pieces of halving length from
// the end. A piece that holds data fails memcmp at its first byte that is
// not zero, which lies at its start, so the compares read little more than
// the zero tail itself.
size_t MemcmpTrailingZeroBytes(const unsigned char* p, size_t n) {
  size_t end = n;
  for (size_t piece = n; piece > 0;) {
    if (piece <= end && std::memcmp(p + end - piece, kZeros, piece) == 0) {
      end -= piece;
    } else {
      piece /= 2;
    }
  }
  return n - end;
}

void BM_Memcmp(benchmark::State& state) {
  const std::vector<unsigned char>& b = Block(static_cast<size_t>(state.range(0)));
  if (MemcmpTrailingZeroBytes(b.data(), b.size()) !=
      utils::misc::NumTrailingZeroBytes(b.data(), b.size())) {
    state.SkipWithError("the two counts differ");
    return;
  }
  for (auto _ : state) {
    const unsigned char* p = b.data();
    benchmark::DoNotOptimize(p);
    benchmark::DoNotOptimize(MemcmpTrailingZeroBytes(p, b.size()));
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

// Tail lengths: 4 KiB, 32 KiB, 60 KiB, all but one byte; three repetitions
// of each, of which the rows take the best.
BENCHMARK(BM_Memcmp)->Arg(4096)->Arg(32768)->Arg(61440)->Arg(kBlock - 1)->Repetitions(3);
BENCHMARK(BM_NumTrailingZeroBytes)
    ->Arg(4096)
    ->Arg(32768)
    ->Arg(61440)
    ->Arg(kBlock - 1)
    ->Repetitions(3);

// Prints the usual table and keeps each benchmark's best time per iteration
// over its repetitions.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Iteration && r.iterations > 0) {
        // The name without the repetitions' suffix.
        std::string name = r.run_name.function_name + "/" + r.run_name.args;
        auto it = times_.find(name);
        const double t = r.GetAdjustedRealTime();
        if (it == times_.end() || t < it->second) times_[name] = t;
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
    const std::string prefix = "BM_Memcmp/";
    if (entry.first.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string arg = entry.first.substr(prefix.size());
    auto fast = reporter.times().find("BM_NumTrailingZeroBytes/" + arg);
    if (fast == reporter.times().end() || fast->second <= 0 || entry.second <= 0) continue;
    // Bytes of zero tail per nanosecond: GB/s.
    const double tail = std::atof(arg.c_str());
    vlm_bench::Row("NumTrailingZeroBytes vs memcmp against zeros, halving, 64 KiB block, " + arg +
                       "-byte zero tail",
                   tail / fast->second, tail / entry.second, "GB/s", vlm_bench::AtLeast(0.9));
  }
  benchmark::Shutdown();
  return 0;
}
