// Speed of the backup function from named pipes to the KV snapshot test
// server (discard mode, TLS with the cluster certificate), in one run with:
// - one object against its serial bound, target 0.9: the object's bytes
//   pass a pipe and then a TLS connection in turn, so it cannot beat a copy
//   through a pipe of the same size (a writer thread into a 1 MiB pipe, a
//   reader of 2 MiB chunks, as dd to dd) plus the tuned plain two-thread
//   OpenSSL copy of the same size over loopback with the same certificate
//   and cipher family (testing/tls_copy_bench.h), both measured in the same
//   run;
// - 8 objects on 8 workers against one object, target 3 times;
// - the same 8 objects in TB/h against the goal of 1 TB/h.
// VLM_BENCH_BYTES sets the size of the single object (default 32 MiB; 1 GiB
// for the full run); each of the 8 objects is a quarter of it. Each is best
// of a few runs taken in turns. Rates are printed always, as rows of
// scripts/bench.sh's table too, and enforced only when VLM_BENCH_ENFORCE is
// set (sanitizer and shared-machine runs are noisy).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
constexpr int kRuns = 3;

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

// Seconds to copy `bytes` through a pipe of the size the backup gives its
// input pipes: one thread writes 1 MiB blocks as the feeders do, another
// reads chunks of kChunk bytes as the backup does.
double PipeCopySeconds(uint64_t bytes) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return 0;
  (void)::fcntl(fds[0], F_SETPIPE_SZ, 1 << 20);
  std::thread writer([&] {
    std::vector<char> buffer(1 << 20, 'b');
    uint64_t left = bytes;
    while (left > 0) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(left, buffer.size()));
      const ssize_t w = ::write(fds[1], buffer.data(), n);
      if (w <= 0) break;
      left -= static_cast<uint64_t>(w);
    }
    ::close(fds[1]);
  });
  std::vector<char> chunk(kChunk);
  uint64_t got = 0;
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    const ssize_t r = ::read(fds[0], chunk.data(), chunk.size());
    if (r <= 0) break;
    got += static_cast<uint64_t>(r);
  }
  const double seconds = Seconds(start);
  writer.join();
  ::close(fds[0]);
  EXPECT_EQ(got, bytes);
  return seconds;
}

TEST(BackupBench, PipeToDiscardingServerAgainstPipeAndTlsCopy) {
  const uint64_t bytes = BenchBytes();
  kvsnapshot_test::InMemoryKVSnapshotHandler::Options discard;
  discard.discard = true;
  kvsnapshot_test::TestKVSnapshotServer::Options options;
  options.cluster_certificate = true;
  kvsnapshot_test::TestKVSnapshotServer server(
      std::make_shared<kvsnapshot_test::InMemoryKVSnapshotHandler>(discard), options);
  testing_kit::TempDir dir;

  const auto& tls = testing_kit::TlsFixture();
  double one = 0, eight = 0, pipe = 1e30, copy = 1e30;
  for (int run = 0; run < kRuns; ++run) {
    const std::string n = std::to_string(run);
    pipe = std::min(pipe, PipeCopySeconds(bytes));
    const testing_kit::TlsCopyResult c =
        testing_kit::TlsLoopbackCopy(bytes, kChunk, tls.cluster_key, tls.cluster_cert);
    ASSERT_TRUE(c.ok) << c.error;
    ASSERT_EQ(c.bytes, bytes);
    copy = std::min(copy, c.seconds);
    one = std::max(one, BackupRate(server, dir, "one" + n, 1, bytes));
    eight = std::max(eight, BackupRate(server, dir, "eight" + n, 8, bytes / 4));
  }
  ASSERT_GT(one, 0);
  vlm_bench::SerialBound bound;
  bound.bytes = static_cast<double>(bytes);
  bound.work_seconds = pipe;
  bound.wire_bytes = static_cast<double>(bytes);
  bound.wire_seconds = copy;
  const double tls_ratio = one / bound.MiBPerSecond();
  const double scale = eight / one;
  RecordProperty("tls_ratio", std::to_string(tls_ratio));
  RecordProperty("worker_scale", std::to_string(scale));
  const std::string size = std::to_string(bytes >> 20) + " MiB";
  vlm_bench::CheckRow("hana_backint backup from a pipe, one object vs a pipe copy + tuned "
                      "loopback TLS copy, serial (" + size + ")",
                      one, bound.MiBPerSecond(), "MiB/s", vlm_bench::AtLeast(0.9),
                      bound.Note("pipe copy", "tuned TLS copy"));
  vlm_bench::CheckRow("hana_backint backup, 8 objects on 8 workers vs one object (" + size + ")",
                      eight, one, "MiB/s", vlm_bench::AtLeast(3));
  vlm_bench::CheckRow("hana_backint backup, 8 streams vs the 1 TB/h goal (" + size + ")",
                      eight * kTBPerHourPerMiBPerSecond, kGoalTBPerHour, "TB/h",
                      vlm_bench::AtLeast(1));
}

}  // namespace
}  // namespace backint
}  // namespace saphana
