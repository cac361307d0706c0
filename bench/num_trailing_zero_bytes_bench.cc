// NumTrailingZeroBytes against the C library's fastest way to make the same
// scan, on 64 KiB blocks whose data ends early (long zero tails), as
// fingerprint hashing sees them: a one-buffer scan of the block's tail (its
// first byte zero and memcmp of the tail against itself one byte on, which
// reads only the block), the tail halved each time it holds data (the same
// count in a few calls, each as fast as the library's vectorised compare
// goes). The repetitions of both sides are interleaved in random order, so
// that a change of the machine's load reaches both alike. Prints a table row
// (bench/row.h) per tail length at the end of the run: at least as fast as
// the scan on the long tails (32 KiB and more), the short tail's figure
// without a target (a few calls' fixed cost decides it).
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

// Trailing zero bytes of p[0, n): the longest tail that is all zero, found
// by trying pieces of halving length from the end. A piece q[0, m) is all
// zero when q[0] is and memcmp(q, q + 1, m - 1) finds it equal to itself
// shifted by one byte. A piece that holds data fails at its first byte that
// is not zero, which lies near its start, so the compares read little more
// than the zero tail itself.
size_t MemcmpTrailingZeroBytes(const unsigned char* p, size_t n) {
  size_t end = n;
  for (size_t piece = n; piece > 0;) {
    const unsigned char* q = p + end - piece;
    if (piece <= end && q[0] == 0 && std::memcmp(q, q + 1, piece - 1) == 0) {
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

// Tail lengths: 4 KiB, 32 KiB, 60 KiB, all but one byte; five repetitions
// of each, interleaved, of which the rows take the best.
constexpr size_t kLongTail = 32768;
BENCHMARK(BM_Memcmp)->Arg(4096)->Arg(32768)->Arg(61440)->Arg(kBlock - 1)->Repetitions(5);
BENCHMARK(BM_NumTrailingZeroBytes)
    ->Arg(4096)
    ->Arg(32768)
    ->Arg(61440)
    ->Arg(kBlock - 1)
    ->Repetitions(5);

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
  // Repetitions in random order unless the command line says otherwise.
  std::vector<char*> args(argv, argv + argc);
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave);
  int n = static_cast<int>(args.size());
  args.push_back(nullptr);
  argv = args.data();
  argc = n;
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
    vlm_bench::Row("NumTrailingZeroBytes vs one-buffer memcmp scan, halving, 64 KiB block, " +
                       arg + "-byte zero tail",
                   tail / fast->second, tail / entry.second, "GB/s",
                   tail >= kLongTail ? vlm_bench::AtLeast(1.0) : vlm_bench::NoTarget());
  }
  benchmark::Shutdown();
  return 0;
}
