// Speed of one 4 MiB result of backup-file records through the query
// channel: ora_helper's writer fills the host's segment and the host's
// GetValue reads it back, against Thrift-binary serialising the same records
// into memory and reading them back, in the same run; target at most 2 times
// the Thrift time. Also reports how many records fit into the segment.
//
// Each round moves one segment's worth of records; VLM_BENCH_BYTES (default
// 4 MiB: one round) sets the bytes of segment to fill in all, in whole
// segments. Times are best of a few repetitions, printed always and enforced
// only when VLM_BENCH_ENFORCE is set (sanitizer and shared-machine runs are
// noisy).
#include <gtest/gtest.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include <algorithm>
#include <boost/interprocess/exceptions.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench/gtest_row.h"
#include "sql/oracle/results/query_result.h"
#include "sql/oracle/results/tests/result_test_kit.h"

namespace oracle {
namespace {

using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::protocol::TType;
using apache::thrift::transport::TMemoryBuffer;
using Records = std::vector<vxa::OracleBackupFileDetail>;

constexpr int kRepetitions = 3;
constexpr double kTarget = 2.0;

int Rounds() {
  const char* v = std::getenv("VLM_BENCH_BYTES");
  const long long bytes = v != nullptr ? std::atoll(v) : 0;
  return std::max<long long>(1, bytes / kSharedMemorySize4M);
}

// V$BACKUP_FILES rows as a datafile backup lists them.
Records BackupFiles(size_t count) {
  Records out(count);
  for (size_t i = 0; i < count; ++i) {
    vxa::OracleBackupFileDetail& r = out[i];
    r.name = "/u01/app/oracle/fast_recovery_area/ORCL/backupset/2026_12_19/o1_mf_nnndf_TAG_" +
             std::to_string(100000 + i) + "_.bkp";
    r.bytes = 8192 * static_cast<int64_t>(i + 1);
    r.status = "AVAILABLE";
    r.df_num = static_cast<int64_t>(i % 40) + 1;
    r.checkpoint_scn = 2000000 + static_cast<int64_t>(i);
    r.checkpoint_time = "2026-12-19 10:00:00";
    r.df_tablespace = "USERS";
  }
  return out;
}

double Seconds(const std::function<void()>& fn) {
  const auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// How many of records a fresh 4 MiB result segment takes before it is full.
size_t HowManyFit(const Records& records) {
  auto host = results_test::HostRun<Records>("BenchFit", kSharedMemorySize4M);
  if (host == nullptr) return 0;
  try {
    QueryResult<Records> result(host->name());
    result.WriteResultToSharedMemory(records);
  } catch (const boost::interprocess::bad_alloc&) {
  }
  Records read;
  if (!host->GetValue(&read).ok()) return 0;
  return read.size();
}

TEST(RecordWritersBench, FullSegmentAgainstThriftBinaryInMemory) {
  const size_t fit = HowManyFit(BackupFiles(200000));
  ASSERT_GT(fit, 0u);
  ASSERT_LT(fit, 200000u) << "the segment never filled up";
  const Records records = BackupFiles(fit);
  const int rounds = Rounds();

  double shm_best = 0;
  double thrift_best = 0;
  size_t thrift_bytes = 0;
  for (int rep = 0; rep < kRepetitions; ++rep) {
    double shm = 0;
    double thrift = 0;
    // Each side first in every other repetition.
    vlm_bench::InTurn(
        rep,
        [&] {
          for (int round = 0; round < rounds; ++round) {
            auto host = results_test::HostRun<Records>("Bench", kSharedMemorySize4M);
            ASSERT_NE(host, nullptr);
            Records read;
            bool ok = false;
            shm += Seconds([&] {
              {
                QueryResult<Records> result(host->name());
                result.WriteResultToSharedMemory(records);
              }
              ok = host->GetValue(&read).ok();
            });
            ASSERT_TRUE(ok);
            ASSERT_EQ(read.size(), records.size());
            ASSERT_EQ(read.back(), records.back());
          }
        },
        [&] {
          for (int round = 0; round < rounds; ++round) {
            Records read;
            thrift += Seconds([&] {
              auto buffer = std::make_shared<TMemoryBuffer>();
              TBinaryProtocol protocol(buffer);
              protocol.writeListBegin(TType::T_STRUCT, static_cast<uint32_t>(records.size()));
              for (const auto& r : records) r.write(&protocol);
              protocol.writeListEnd();
              thrift_bytes = buffer->available_read();
              TType type;
              uint32_t size = 0;
              protocol.readListBegin(type, size);
              read.resize(size);
              for (auto& r : read) r.read(&protocol);
              protocol.readListEnd();
            });
            ASSERT_EQ(read.size(), records.size());
            ASSERT_EQ(read.back(), records.back());
          }
        });
    shm_best = rep == 0 ? shm : std::min(shm_best, shm);
    thrift_best = rep == 0 ? thrift : std::min(thrift_best, thrift);
  }

  const double ratio = shm_best / thrift_best;
  std::printf("oracle result channel, %d x 4 MiB segment of %zu backup-file records "
              "(%zu bytes as Thrift binary): shared memory %.1f ms, Thrift binary in memory "
              "%.1f ms (ratio %.2f, target at most %.1f)\n",
              rounds, fit, thrift_bytes, shm_best * 1e3, thrift_best * 1e3, ratio, kTarget);
  RecordProperty("records_that_fit", std::to_string(fit));
  RecordProperty("shm_to_thrift_ratio", std::to_string(ratio));
  vlm_bench::CheckRow("oracle result channel, " + std::to_string(rounds) +
                          " x 4 MiB segment of backup-file records vs Thrift binary in memory "
                          "(time)",
                      shm_best, thrift_best, "s", vlm_bench::AtMost(kTarget));
}

}  // namespace
}  // namespace oracle
