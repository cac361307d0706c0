// One row of the benchmark table that scripts/bench.sh prints.
//
// A benchmark measures our code and its baseline side by side in the same
// run and reports the pair with Row(); the machine's own limits (one core's
// hashing, the compressor, the page cache) are reported with Limit(). Each
// call prints one line for people and one line for bench.sh, which collects
// every line starting with "@bench|" from every benchmark and prints them as
// one table:
//
//   @bench|row|<what>|<ours>|<baseline>|<unit>|<ratio>|<target>|<verdict>|<note>
//   @bench|limit|<what>|<figure>|<unit>
//
// The note (may be empty) says what a composite baseline is made of, e.g.
// the parts of a serial bound (SerialBound below); bench.sh prints it beside
// the row.
//
// The ratio is always ours / baseline, so a rate (MiB/s, files/s) is better
// the higher it is and is given an AtLeast target, and a time (s) is better
// the lower it is and is given an AtMost target. A row without a target
// shows "—" and always holds. Texts must not hold "|" or a newline.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

namespace vlm_bench {

struct Target {
  enum Kind { kNone, kAtLeast, kAtMost };
  Kind kind = kNone;
  double value = 0;

  bool HeldBy(double ratio) const {
    switch (kind) {
      case kAtLeast:
        return ratio >= value;
      case kAtMost:
        return ratio <= value;
      default:
        return true;
    }
  }
  std::string Text() const {
    if (kind == kNone) return "—";
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%s %.2f", kind == kAtLeast ? "≥" : "≤", value);
    return buf;
  }
};

inline Target AtLeast(double value) { return Target{Target::kAtLeast, value}; }
inline Target AtMost(double value) { return Target{Target::kAtMost, value}; }
inline Target NoTarget() { return Target{}; }

// True when VLM_BENCH_ENFORCE is set to anything but "" or "0": the tests
// then fail on a short row. Sanitizer builds and shared machines are noisy,
// so CI leaves it unset.
inline bool Enforced() {
  const char* v = std::getenv("VLM_BENCH_ENFORCE");
  return v != nullptr && *v != '\0' && std::strcmp(v, "0") != 0;
}

// VLM_BENCH_BYTES (a byte count, optionally ending in K, M, G or T for
// powers of 1024), or fallback when unset or not a positive number.
inline uint64_t Bytes(uint64_t fallback) {
  const char* v = std::getenv("VLM_BENCH_BYTES");
  if (v == nullptr || *v == '\0') return fallback;
  char* end = nullptr;
  const unsigned long long n = std::strtoull(v, &end, 10);
  uint64_t scale = 1;
  switch (*end) {
    case 'K': case 'k': scale = uint64_t{1} << 10; break;
    case 'M': case 'm': scale = uint64_t{1} << 20; break;
    case 'G': case 'g': scale = uint64_t{1} << 30; break;
    case 'T': case 't': scale = uint64_t{1} << 40; break;
    default: break;
  }
  return n > 0 ? static_cast<uint64_t>(n) * scale : fallback;
}

inline int Cores() { return static_cast<int>(std::thread::hardware_concurrency()); }

// Seconds that f takes.
inline double Seconds(const std::function<void()>& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Runs both sides of round `round`, `first` first in even rounds and
// `second` first in odd ones, so that drift of the machine hits both alike.
inline void InTurn(int round, const std::function<void()>& first,
                   const std::function<void()>& second) {
  if (round % 2 == 0) {
    first();
    second();
  } else {
    second();
    first();
  }
}

// Best seconds of ours and of its baseline over `rounds` rounds (three at
// least), each side run once a round: ours first in even rounds, the
// baseline first in odd ones, so that a change of the machine's load, and the
// writeback that one side's bytes leave behind for the next, reach both
// alike. `prepare`, when given, runs untimed before every run of either.
struct BestTimes {
  double ours = 1e30;
  double baseline = 1e30;
};

inline BestTimes BestOfRounds(int rounds, const std::function<void()>& ours,
                              const std::function<void()>& baseline,
                              const std::function<void()>& prepare = nullptr) {
  BestTimes best;
  auto run = [&](const std::function<void()>& f, double* keep) {
    if (prepare) prepare();
    const double s = Seconds(f);
    if (s < *keep) *keep = s;
  };
  for (int r = 0; r < (rounds < 3 ? 3 : rounds); ++r) {
    InTurn(r, [&] { run(ours, &best.ours); }, [&] { run(baseline, &best.baseline); });
  }
  return best;
}

inline double MiBPerSecond(double bytes, double seconds) {
  return seconds > 0 ? bytes / (1024.0 * 1024.0) / seconds : 0;
}

// A figure with three significant digits or more (1234, 56.7, 0.812).
inline std::string Figure(double v) {
  char buf[32];
  const double a = v < 0 ? -v : v;
  if (a >= 10 && a < 1e15 && static_cast<double>(static_cast<int64_t>(v)) == v) {
    std::snprintf(buf, sizeof(buf), "%lld", static_cast<long long>(v));
    return buf;
  }
  std::snprintf(buf, sizeof(buf), a >= 100 ? "%.0f" : a >= 10 ? "%.1f" : a >= 1 ? "%.2f" : "%.3f",
                v);
  return buf;
}

// Prints the row, with the note when there is one; true when it holds.
inline bool Row(const std::string& what, double ours, double baseline, const std::string& unit,
                Target target, const std::string& note = "") {
  const double ratio = baseline > 0 ? ours / baseline : 0;
  const bool holds = baseline > 0 && target.HeldBy(ratio);
  const std::string verdict = target.kind == Target::kNone ? "—" : holds ? "holds" : "short";
  std::printf("%s: ours %s %s, baseline %s %s, ratio %s (target %s) %s%s%s\n", what.c_str(),
              Figure(ours).c_str(), unit.c_str(), Figure(baseline).c_str(), unit.c_str(),
              Figure(ratio).c_str(), target.Text().c_str(), verdict.c_str(),
              note.empty() ? "" : "; ", note.c_str());
  std::printf("@bench|row|%s|%s|%s|%s|%s|%s|%s|%s\n", what.c_str(), Figure(ours).c_str(),
              Figure(baseline).c_str(), unit.c_str(), Figure(ratio).c_str(),
              target.Text().c_str(), verdict.c_str(), note.c_str());
  std::fflush(stdout);
  return holds || target.kind == Target::kNone;
}

// The bound of work that one thread does in turn with moving its bytes, as
// one connection served by one thread receives, works and sends: the work
// alone takes work_seconds for `bytes` of data, and moving the wire_bytes
// that carry it (the encoded request or response) alone takes wire_seconds,
// so together they take at least the sum.
struct SerialBound {
  double bytes = 0;
  double work_seconds = 0;
  double wire_bytes = 0;
  double wire_seconds = 0;

  // The bound as a rate over the data, in MiB/s.
  double MiBPerSecond() const {
    return vlm_bench::MiBPerSecond(bytes, work_seconds + wire_seconds);
  }
  // "serial bound: <work> 586 MiB/s, <wire> 1035 MiB/s for 37 % of the
  // bytes": the parts' own rates, the wire's over its own bytes.
  std::string Note(const std::string& work, const std::string& wire) const {
    char share[32];
    std::snprintf(share, sizeof(share), "%.0f", bytes > 0 ? 100.0 * wire_bytes / bytes : 0.0);
    return "serial bound: " + work + " " + Figure(vlm_bench::MiBPerSecond(bytes, work_seconds)) +
           " MiB/s, " + wire + " " + Figure(vlm_bench::MiBPerSecond(wire_bytes, wire_seconds)) +
           " MiB/s for " + share + " % of the bytes";
  }
};

// Prints one of the machine's limits.
inline void Limit(const std::string& what, double figure, const std::string& unit) {
  std::printf("%s: %s %s\n", what.c_str(), Figure(figure).c_str(), unit.c_str());
  std::printf("@bench|limit|%s|%s|%s\n", what.c_str(), Figure(figure).c_str(), unit.c_str());
  std::fflush(stdout);
}

}  // namespace vlm_bench
