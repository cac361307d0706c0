// Speed of the data mover against dd bs=2M conv=fsync in the same run, each
// a row of the benchmark table (bench/row.h), with the backup's 2 MiB chunk:
// - file to file (the source page-cached), target 0.9;
// - named pipe to file (a thread feeds the pipe from memory for both), target
//   0.9.
// Both sides end with the copy durable inside the timed section: dd syncs
// before it exits, and the mover's file is synced after Move returns (the
// mover leaves that to the volume). VLM_BENCH_BYTES sets the bytes per copy
// (default 32 MiB). Rates are best of three rounds in which ours and dd take
// turns, each going first in every other round, printed always and enforced
// only when VLM_BENCH_ENFORCE is set.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>

#include "bench/gtest_row.h"
#include "hana_backint_legacy/exec_util.h"
#include "hana_backint_legacy/sync_data_mover.h"
#include "testing/temp_dir.h"

namespace {

constexpr int32_t kChunk = 2 * 1024 * 1024;
constexpr double MiB = 1024.0 * 1024.0;

uint64_t CopyBytes() {
  const uint64_t n = vlm_bench::Bytes(32ull << 20);
  return std::max<uint64_t>(n, kChunk);
}

// Best rates of ours and the baseline over three rounds (bench/row.h), each
// run starting with no copy about.
std::pair<double, double> BestPair(uint64_t bytes, const std::string& dst,
                                   const std::function<void()>& ours,
                                   const std::function<void()>& baseline) {
  const vlm_bench::BestTimes t =
      vlm_bench::BestOfRounds(3, ours, baseline, [&] { unlink(dst.c_str()); });
  return {static_cast<double>(bytes) / t.ours, static_cast<double>(bytes) / t.baseline};
}

// Makes the copy at path durable, as dd conv=fsync does its own.
void Sync(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(0, fsync(fd)) << path;
  close(fd);
}

void Dd(const std::string& from, const std::string& to) {
  ASSERT_EQ(0, utils::ForkAndExecAndWait(
                   {"/bin/dd", "if=" + from, "of=" + to, "bs=2M", "conv=fsync", "status=none"}));
}

// Writes bytes of the block into fifo, one 2 MiB write at a time.
std::thread Feed(const std::string& fifo, const std::string& block, uint64_t bytes) {
  return std::thread([fifo, &block, bytes] {
    const int fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    for (uint64_t done = 0; done < bytes;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(block.size(), bytes - done));
      const ssize_t w = write(fd, block.data(), n);
      if (w <= 0) break;
      done += static_cast<uint64_t>(w);
    }
    close(fd);
  });
}

TEST(SyncDataMoverBench, FileAndPipeToFileAgainstDd) {
  testing_kit::TempDir dir;
  const uint64_t bytes = CopyBytes();
  std::string block(kChunk, '\0');
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 2654435761u) >> 13);
  const std::string src = dir.File("src"), dst = dir.File("dst"), fifo = dir.File("fifo");
  {
    const int fd = open(src.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    for (uint64_t done = 0; done < bytes; done += block.size()) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(block.size(), bytes - done));
      ASSERT_EQ(static_cast<ssize_t>(n), write(fd, block.data(), n));
    }
    close(fd);
  }
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));

  const auto file = BestPair(
      bytes, dst,
      [&] {
        uint64_t copied = 0;
        ASSERT_EQ(0, sap::SyncDataMover(src, dst, kChunk).Move(&copied));
        ASSERT_EQ(bytes, copied);
        Sync(dst);
      },
      [&] { Dd(src, dst); });
  const auto pipe = BestPair(
      bytes, dst,
      [&] {
        std::thread feeder = Feed(fifo, block, bytes);
        uint64_t copied = 0;
        const int32_t rc = sap::SyncDataMover(fifo, dst, kChunk).Move(&copied);
        feeder.join();
        ASSERT_EQ(0, rc);
        ASSERT_EQ(bytes, copied);
        Sync(dst);
      },
      [&] {
        std::thread feeder = Feed(fifo, block, bytes);
        Dd(fifo, dst);
        feeder.join();
      });
  struct stat st;
  ASSERT_EQ(0, stat(dst.c_str(), &st));
  EXPECT_EQ(static_cast<off_t>(bytes), st.st_size);

  const std::string size = std::to_string(bytes >> 20) + " MiB, 2 MiB chunks";
  vlm_bench::CheckRow("legacy data mover file to file, synced, vs dd bs=2M conv=fsync (" +
                          size + ")",
                      file.first / MiB, file.second / MiB, "MiB/s", vlm_bench::AtLeast(0.9));
  vlm_bench::CheckRow("legacy data mover pipe to file, synced, vs dd bs=2M conv=fsync (" +
                          size + ")",
                      pipe.first / MiB, pipe.second / MiB, "MiB/s", vlm_bench::AtLeast(0.9));
}

}  // namespace
