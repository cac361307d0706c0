// Speed of the backup function from named pipes to the KV snapshot test
// server (discard mode, TLS with the cluster certificate), in one run with:
// - a plain two-thread OpenSSL copy of the same size over loopback with the
//   same certificate and cipher family: one object against it, target 0.4;
// - 8 objects on 8 workers against one object, target 3 times;
// - the same 8 objects in TB/h against the goal of 1 TB/h;
// - a plain dd through a pipe, for reference only.
// VLM_BENCH_BYTES sets the size of the single object (default 32 MiB; 1 GiB
// for the full run); each of the 8 objects is a quarter of it. Rates are
// printed always, as rows of scripts/bench.sh's table too, and enforced only
// when VLM_BENCH_ENFORCE is set (sanitizer and shared-machine runs are
// noisy).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/gtest_row.h"
#include "kvsnapshot/client/kv_client.h"
#include "kvsnapshot/client/tests/kvsnapshot_test_server.h"
#include "saphana/backint/backint_io.h"
#include "saphana/backint/backup_request.h"
#include "testing/temp_dir.h"
#include "testing/tls_copy_bench.h"
#include "testing/tls_fixture.h"

namespace saphana {
namespace backint {
namespace {

constexpr double MiB = 1024.0 * 1024.0;
constexpr int32_t kChunk = 2097152;
// Decimal terabytes per hour in one MiB/s.
constexpr double kTBPerHourPerMiBPerSecond = MiB * 3600 / 1e12;
constexpr double kGoalTBPerHour = 1.0;

uint64_t BenchBytes() {
  const char* v = std::getenv("VLM_BENCH_BYTES");
  const long long n = v != nullptr ? std::atoll(v) : 0;
  return n > 0 ? static_cast<uint64_t>(n) : 32ull << 20;
}

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Feeds `bytes` into the pipe at path once a reader opens it.
std::thread Feed(const std::string& path, uint64_t bytes) {
  return std::thread([path, bytes]() {
    int fd = ::open(path.c_str(), O_WRONLY);
    if (fd < 0) return;
    std::vector<char> buffer(1 << 20, 'b');
    uint64_t left = bytes;
    while (left > 0) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(left, buffer.size()));
      const ssize_t w = ::write(fd, buffer.data(), n);
      if (w <= 0) break;
      left -= static_cast<uint64_t>(w);
    }
    ::close(fd);
  });
}

// Backs up `count` pipe objects of `bytes` each on `count` workers; returns
// the aggregate rate in MiB/s (0 when an object failed).
double BackupRate(const kvsnapshot_test::TestKVSnapshotServer& server,
                  const testing_kit::TempDir& dir, const std::string& tag, int count,
                  uint64_t bytes) {
  const auto& tls = testing_kit::TlsFixture();
  utils::thrift::ThriftClientTimeoutParams t;
  t.conn_timeout = 10;
  t.send_timeout = 600;
  t.recv_timeout = 600;
  t.max_recv_timeout = 600;
  auto factory = std::make_shared<kvsnapshot::client::KVSnapshotThriftClientFactory>(
      nullptr, t, kvsnapshot::client::RandomNodeSelector::Unshuffled({"127.0.0.1"}, nullptr), 3,
      const_cast<kvsnapshot_test::TestKVSnapshotServer&>(server).port(),
      utils::thrift::ThriftSSLParams(tls.cluster_key, tls.cluster_cert, tls.cluster_cert, "",
                                     apache::thrift::transport::TLSv1_2));
  BackupConfig c;
  c.backup_id = "bench-" + tag;
  c.db_id = "DB";
  c.sap_system_name = "hxeadm";
  c.max_flow_attempts = 3;
  c.max_api_attempts = 5;
  c.backoff_min_ms = 1000;
  c.backoff_max_ms = 10000;
  c.backup_chunk_size = kChunk;
  c.max_num_workers = count;
  BackupRequest request("hxeadm", factory, c);
  std::string input;
  std::vector<std::thread> feeders;
  for (int i = 0; i < count; ++i) {
    const std::string path = dir.File(tag + "_databackup_" + std::to_string(i));
    EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
    input += "#PIPE " + QuoteToken(path) + "\n";
    feeders.push_back(Feed(path, bytes));
  }
  EXPECT_TRUE(request.ParseInputFile(input).ok());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(request.Execute().ok());
  const double seconds = Seconds(start);
  for (auto& f : feeders) f.join();
  const std::string output = request.GetExecutionOutput();
  size_t saved = 0;
  for (size_t at = output.find("#SAVED"); at != std::string::npos; at = output.find("#SAVED", at + 1))
    ++saved;
  EXPECT_EQ(saved, static_cast<size_t>(count)) << output;
  if (saved != static_cast<size_t>(count) || seconds <= 0) return 0;
  return static_cast<double>(bytes) * count / MiB / seconds;
}

double DdRate(uint64_t bytes) {
  const uint64_t blocks = std::max<uint64_t>(1, bytes >> 20);
  const std::string command = "dd if=/dev/zero bs=1M count=" + std::to_string(blocks) +
                              " status=none | dd of=/dev/null bs=1M status=none";
  const auto start = std::chrono::steady_clock::now();
  const int rc = std::system(command.c_str());
  const double seconds = Seconds(start);
  EXPECT_EQ(rc, 0);
  return seconds > 0 ? static_cast<double>(blocks) / seconds : 0;
}

TEST(BackupBench, PipeToDiscardingServerAgainstPlainTlsCopy) {
  const uint64_t bytes = BenchBytes();
  kvsnapshot_test::InMemoryKVSnapshotHandler::Options discard;
  discard.discard = true;
  kvsnapshot_test::TestKVSnapshotServer::Options options;
  options.cluster_certificate = true;
  kvsnapshot_test::TestKVSnapshotServer server(
      std::make_shared<kvsnapshot_test::InMemoryKVSnapshotHandler>(discard), options);
  testing_kit::TempDir dir;

  const auto& tls = testing_kit::TlsFixture();
  const testing_kit::TlsCopyResult copy =
      testing_kit::TlsLoopbackCopy(bytes, kChunk, tls.cluster_key, tls.cluster_cert);
  ASSERT_TRUE(copy.ok) << copy.error;
  ASSERT_EQ(copy.bytes, bytes);

  const double one = BackupRate(server, dir, "one", 1, bytes);
  const double eight = BackupRate(server, dir, "eight", 8, bytes / 4);
  const double dd = DdRate(bytes);
  ASSERT_GT(one, 0);
  const double tls_ratio = one / copy.mib_per_s;
  const double scale = eight / one;
  std::printf("backint backup from a pipe, %.0f MiB: one object %.1f MiB/s, loopback TLS copy "
              "%.1f MiB/s (ratio %.2f, target 0.4), 8 objects on 8 workers %.1f MiB/s (%.2fx, "
              "target 3), dd through a pipe %.1f MiB/s\n",
              static_cast<double>(bytes) / MiB, one, copy.mib_per_s, tls_ratio, eight, scale, dd);
  RecordProperty("tls_ratio", std::to_string(tls_ratio));
  RecordProperty("worker_scale", std::to_string(scale));
  const std::string size = std::to_string(bytes >> 20) + " MiB";
  vlm_bench::CheckRow("hana_backint backup from a pipe, one object vs loopback TLS copy (" + size +
                          ")",
                      one, copy.mib_per_s, "MiB/s", vlm_bench::AtLeast(0.4));
  vlm_bench::CheckRow("hana_backint backup, 8 objects on 8 workers vs one object (" + size + ")",
                      eight, one, "MiB/s", vlm_bench::AtLeast(3));
  vlm_bench::CheckRow("hana_backint backup, 8 streams vs the 1 TB/h goal (" + size + ")",
                      eight * kTBPerHourPerMiBPerSecond, kGoalTBPerHour, "TB/h",
                      vlm_bench::AtLeast(1));
}

}  // namespace
}  // namespace backint
}  // namespace saphana
