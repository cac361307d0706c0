// Cost of the inject library against a plain socket client that sends the
// same bytes to the same fake ingest server, measured in the same run:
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
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "inject/tests/inject_test_kit.h"
#include "testing/temp_dir.h"

namespace {

using inject_test::FakeIngestServer;
using inject_test::Raw;

constexpr size_t kMiB = size_t{1} << 20;
constexpr int kStats = 10000;
constexpr int kRuns = 3;
constexpr double kLatencyTarget = 1.5;
constexpr double kThroughputTarget = 0.7;

bool Enforce() { return std::getenv("VLM_BENCH_ENFORCE") != nullptr; }

size_t BenchBytes() {
  const char* v = std::getenv("VLM_BENCH_BYTES");
  const long long n = v != nullptr ? std::atoll(v) : 0;
  const size_t bytes = n > 0 ? static_cast<size_t>(n) : 32 * kMiB;
  return std::max(kMiB, bytes / kMiB * kMiB);
}

long long NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The client side of the protocol with nothing around it.
class PlainClient {
 public:
  explicit PlainClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
          Send(Raw<uint32_t>(8) + "10.0.0.7");
  }
  ~PlainClient() { ::close(fd_); }
  bool ok() const { return ok_; }

  bool Send(const std::string& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  bool Recv(void* buf, size_t n) {
    return ::recv(fd_, buf, n, MSG_WAITALL) == static_cast<ssize_t>(n);
  }
  bool Stat(const std::string& path) {
    char reply[88];
    return Send(std::string(1, '\x08') + Raw(static_cast<uint32_t>(path.size())) + path) &&
           Recv(reply, sizeof(reply));
  }
  int32_t Open(const std::string& path) {
    char reply[8];
    if (!Send(std::string(1, '\0') + Raw(static_cast<uint32_t>(path.size())) + Raw<int32_t>(0) +
              Raw<int32_t>(0) + path) ||
        !Recv(reply, sizeof(reply))) {
      return -1;
    }
    int32_t handle;
    std::memcpy(&handle, reply, 4);
    return handle;
  }
  // Bytes of the read at offset, or -1.
  int64_t Read(int32_t handle, int64_t offset, char* buf, uint64_t count) {
    char reply[16];
    if (!Send(std::string(1, '\x05') + Raw(handle) + std::string(4, '\0') + Raw(offset) +
              Raw(count)) ||
        !Recv(reply, sizeof(reply))) {
      return -1;
    }
    int64_t n;
    std::memcpy(&n, reply + 8, 8);
    if (n < 0 || static_cast<uint64_t>(n) > count) return -1;
    return n == 0 || Recv(buf, static_cast<size_t>(n)) ? n : -1;
  }
  bool Close(int32_t handle) {
    char reply[4];
    return Send(std::string(1, '\x01') + Raw(handle)) && Recv(reply, sizeof(reply));
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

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

  double inject_stat_ns = 1e18, plain_stat_ns = 1e18;
  double inject_rate = 0, plain_rate = 0;
  std::vector<char> buf(kMiB);
  for (int run = 0; run < kRuns; ++run) {
    const inject_test::ProbeResult r =
        inject_test::RunProbe({"bench_stat", "/src/big", std::to_string(kStats), "bench_read",
                               "/src/big", std::to_string(kMiB)},
                              env);
    ASSERT_EQ(r.lines.size(), 2u) << r.err;
    std::istringstream stat_line(r.lines[0]), read_line(r.lines[1]);
    std::string word;
    long long median = 0, failed = 1, total = 0, ns = 0;
    stat_line >> word >> median >> failed;
    read_line >> word >> total >> ns;
    ASSERT_EQ(failed, 0) << r.lines[0];
    ASSERT_EQ(total, static_cast<long long>(bytes)) << r.lines[1];
    inject_stat_ns = std::min(inject_stat_ns, static_cast<double>(median));
    inject_rate = std::max(inject_rate, static_cast<double>(total) / (ns / 1e9));

    PlainClient plain(server.port());
    ASSERT_TRUE(plain.ok());
    std::vector<long long> latencies(kStats);
    for (int k = 0; k < kStats; ++k) {
      const long long t0 = NowNs();
      ASSERT_TRUE(plain.Stat("/dst/big"));
      latencies[k] = NowNs() - t0;
    }
    std::nth_element(latencies.begin(), latencies.begin() + kStats / 2, latencies.end());
    plain_stat_ns = std::min(plain_stat_ns, static_cast<double>(latencies[kStats / 2]));

    const long long t0 = NowNs();
    const int32_t handle = plain.Open("/dst/big");
    ASSERT_GE(handle, 0);
    int64_t offset = 0, n;
    while ((n = plain.Read(handle, offset, buf.data(), kMiB)) > 0) offset += n;
    const long long t1 = NowNs();
    ASSERT_EQ(n, 0);
    ASSERT_EQ(offset, static_cast<int64_t>(bytes));
    plain_rate = std::max(plain_rate, static_cast<double>(offset) / ((t1 - t0) / 1e9));
    ASSERT_TRUE(plain.Close(handle));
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
  if (Enforce()) {
    EXPECT_LE(latency_ratio, kLatencyTarget);
    EXPECT_GE(throughput_ratio, kThroughputTarget);
  }
}

}  // namespace
