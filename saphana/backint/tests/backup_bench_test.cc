// Speed of the backup function from named pipes to the KV snapshot test
// server (discard mode, TLS with the cluster certificate), in one run with:
// - one object against its serial bound, target 0.9: the object's bytes
//   pass a pipe and then go out in one WriteData call per 2 MiB chunk, each
//   waiting for the server's reply before the next chunk is read (the
//   object has one buffer), so it cannot beat a copy through a pipe of the
//   same size (a writer thread into a 1 MiB pipe, a reader of 2 MiB chunks,
//   as dd to dd) plus the same calls, each with its reply, made to the same
//   server on a new connection of the same client (the object's prepare, its
//   WriteData requests and its finish), both measured in the same run;
// - 8 objects on 8 workers against one object, target 3 times;
// - the same 8 objects in TB/h against the goal of 1 TB/h (a goal check:
//   its "baseline" is the goal, not a measurement).
// Every backup checks that its pipes were fed, and the server received,
// every byte of its objects; the bound's calls likewise.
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
#include "kvsnapshot_constants.h"
#include "saphana/backint/backint_io.h"
#include "saphana/backint/backup_request.h"
#include "testing/temp_dir.h"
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

// Feeds `bytes` into the pipe at path once a reader opens it, adding the
// bytes written to *fed.
std::thread Feed(const std::string& path, uint64_t bytes, std::atomic<uint64_t>* fed) {
  return std::thread([path, bytes, fed]() {
    int fd = ::open(path.c_str(), O_WRONLY);
    if (fd < 0) return;
    std::vector<char> buffer(1 << 20, 'b');
    uint64_t left = bytes;
    while (left > 0) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(left, buffer.size()));
      const ssize_t w = ::write(fd, buffer.data(), n);
      if (w <= 0) break;
      left -= static_cast<uint64_t>(w);
      *fed += static_cast<uint64_t>(w);
    }
    ::close(fd);
  });
}

// Bytes the server has received into all the instances it stores.
uint64_t ReceivedBytes(const kvsnapshot_test::InMemoryKVSnapshotHandler& handler) {
  uint64_t total = 0;
  for (const auto& [key, instance] : handler.Instances()) {
    total += static_cast<uint64_t>(instance.length);
  }
  return total;
}

// A client factory of the server's one node, with long time-outs.
std::shared_ptr<kvsnapshot::client::KVSnapshotThriftClientFactory> MakeFactory(
    const kvsnapshot_test::TestKVSnapshotServer& server) {
  const auto& tls = testing_kit::TlsFixture();
  utils::thrift::ThriftClientTimeoutParams t;
  t.conn_timeout = 10;
  t.send_timeout = 600;
  t.recv_timeout = 600;
  t.max_recv_timeout = 600;
  return std::make_shared<kvsnapshot::client::KVSnapshotThriftClientFactory>(
      nullptr, t, kvsnapshot::client::RandomNodeSelector::Unshuffled({"127.0.0.1"}, nullptr), 3,
      const_cast<kvsnapshot_test::TestKVSnapshotServer&>(server).port(),
      utils::thrift::ThriftSSLParams(tls.cluster_key, tls.cluster_cert, tls.cluster_cert, "",
                                     apache::thrift::transport::TLSv1_2));
}

// Backs up `count` pipe objects of `bytes` each on `count` workers; returns
// the aggregate rate in MiB/s (0 when an object failed, or when the pipes
// were not fed, or the server did not receive, every byte of them).
double BackupRate(const kvsnapshot_test::TestKVSnapshotServer& server,
                  const kvsnapshot_test::InMemoryKVSnapshotHandler& handler,
                  const testing_kit::TempDir& dir, const std::string& tag, int count,
                  uint64_t bytes) {
  const uint64_t received_before = ReceivedBytes(handler);
  std::atomic<uint64_t> fed{0};
  auto factory = MakeFactory(server);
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
    feeders.push_back(Feed(path, bytes, &fed));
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
  const uint64_t whole = bytes * static_cast<uint64_t>(count);
  const uint64_t received = ReceivedBytes(handler) - received_before;
  EXPECT_EQ(fed.load(), whole) << tag;
  EXPECT_EQ(received, whole) << tag;
  if (saved != static_cast<size_t>(count) || fed.load() != whole || received != whole ||
      seconds <= 0) {
    return 0;
  }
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

// Seconds of the calls that back up one object of `bytes`, as the backup
// makes them: a client of the same factory on a new connection, the
// object's PrepareFileBackup, one WriteData request of kChunk bytes per
// chunk, each sent when the reply to the last has come, and its
// FinishFileBackup. 0 on a failure.
double WriteDataSeconds(const kvsnapshot_test::TestKVSnapshotServer& server,
                        const std::string& name, uint64_t bytes) {
  auto factory = MakeFactory(server);
  kvsnapshot::WriteDataRequest request;
  request.data_extents.resize(1);
  request.__isset.data_extents = true;
  kvsnapshot::DataExtent& extent = request.data_extents[0];
  extent.data.assign(kChunk, 'b');
  extent.__isset.data = true;
  const auto start = std::chrono::steady_clock::now();
  std::unique_ptr<kvsnapshot::client::KVSnapshotClientInterface> client;
  EXPECT_TRUE(factory->GetClient(&client).ok());
  if (client == nullptr) return 0;
  kvsnapshot::File file;
  file.__set_super_group_id("DB");
  file.__set_backup_type(kvsnapshot::BackupType::FULL);
  file.__set_file_name(name);
  kvsnapshot::PrepareFileBackupRequest prepare;
  SetRequestContextForBackup(&prepare);
  prepare.__set_file(file);
  prepare.__set_primary_tag("bench-bound");
  prepare.__set_logical_size_hint(0);
  prepare.__set_file_instance_tags("#PIPE");
  prepare.__set_protocol_version(kvsnapshot::g_kvsnapshot_constants.PROTOCOL_VERSION);
  kvsnapshot::PrepareFileBackupResponse prepared;
  client->PrepareFileBackup(prepared, prepare);
  EXPECT_EQ(prepared.status.code, common::StatusCode::OK) << prepared.status.message;
  if (prepared.status.code != common::StatusCode::OK) return 0;

  request.__set_handle(prepared.handle);
  SetRequestContextForBackup(&request);
  request.__set_protocol_version(kvsnapshot::g_kvsnapshot_constants.PROTOCOL_VERSION);
  bool ok = true;
  for (uint64_t offset = 0; ok && offset < bytes; offset += kChunk) {
    extent.__set_offset(static_cast<int64_t>(offset));
    extent.data.resize(static_cast<size_t>(std::min<uint64_t>(kChunk, bytes - offset)));
    kvsnapshot::WriteDataResponse response;
    client->WriteData(response, request);
    ok = response.status.code == common::StatusCode::OK;
    EXPECT_TRUE(ok) << response.status.message;
  }
  kvsnapshot::FinishFileBackupRequest finish;
  finish.__set_handle(prepared.handle);
  SetRequestContextForBackup(&finish);
  finish.__set_protocol_version(kvsnapshot::g_kvsnapshot_constants.PROTOCOL_VERSION);
  kvsnapshot::FinishFileBackupResponse finished;
  client->FinishFileBackup(finished, finish);
  const double seconds = Seconds(start);
  EXPECT_EQ(finished.status.code, common::StatusCode::OK) << finished.status.message;
  return ok && finished.status.code == common::StatusCode::OK ? seconds : 0;
}

TEST(BackupBench, PipeToDiscardingServerAgainstPipeAndWriteDataCalls) {
  const uint64_t bytes = BenchBytes();
  kvsnapshot_test::InMemoryKVSnapshotHandler::Options discard;
  discard.discard = true;
  kvsnapshot_test::TestKVSnapshotServer::Options options;
  options.cluster_certificate = true;
  auto handler = std::make_shared<kvsnapshot_test::InMemoryKVSnapshotHandler>(discard);
  kvsnapshot_test::TestKVSnapshotServer server(handler, options);
  testing_kit::TempDir dir;

  // Each run: the backups and their serial bound, each first in every other
  // run; of the backups, one object and 8 objects likewise.
  double one = 0, eight = 0, pipe = 1e30, calls = 1e30;
  for (int run = 0; run < kRuns; ++run) {
    const std::string n = std::to_string(run);
    auto backups = [&] {
      vlm_bench::InTurn(
          run, [&] { one = std::max(one, BackupRate(server, *handler, dir, "one" + n, 1, bytes)); },
          [&] {
            eight =
                std::max(eight, BackupRate(server, *handler, dir, "eight" + n, 8, bytes / 4));
          });
    };
    auto bound = [&] {
      pipe = std::min(pipe, PipeCopySeconds(bytes));
      const uint64_t received_before = ReceivedBytes(*handler);
      const double c = WriteDataSeconds(server, dir.File("bound" + n + "_databackup_0"), bytes);
      ASSERT_GT(c, 0);
      ASSERT_EQ(ReceivedBytes(*handler) - received_before, bytes);
      calls = std::min(calls, c);
    };
    vlm_bench::InTurn(run, backups, bound);
  }
  ASSERT_GT(one, 0);
  ASSERT_GT(eight, 0);
  vlm_bench::SerialBound bound;
  bound.bytes = static_cast<double>(bytes);
  bound.work_seconds = pipe;
  bound.wire_bytes = static_cast<double>(bytes);
  bound.wire_seconds = calls;
  const double tls_ratio = one / bound.MiBPerSecond();
  const double scale = eight / one;
  RecordProperty("tls_ratio", std::to_string(tls_ratio));
  RecordProperty("worker_scale", std::to_string(scale));
  const std::string size = std::to_string(bytes >> 20) + " MiB";
  vlm_bench::CheckRow("hana_backint backup from a pipe, one object vs a pipe copy + the same "
                      "prepare, WriteData and finish calls with their replies, serial (" +
                          size + ")",
                      one, bound.MiBPerSecond(), "MiB/s", vlm_bench::AtLeast(0.9),
                      bound.Note("pipe copy", "the calls with their replies"));
  vlm_bench::CheckRow("hana_backint backup, 8 objects on 8 workers vs one object (" + size + ")",
                      eight, one, "MiB/s", vlm_bench::AtLeast(3));
  vlm_bench::CheckRow("hana_backint backup, 8 streams vs the 1 TB/h goal (" + size + ")",
                      eight * kTBPerHourPerMiBPerSecond, kGoalTBPerHour, "TB/h",
                      vlm_bench::AtLeast(1));
}

}  // namespace
}  // namespace backint
}  // namespace saphana
