// Speed of a whole backup request against 8 parallel dd bs=2M conv=fsync,
// one row of the benchmark table (bench/row.h): 8 named pipes, each fed from
// memory by its own thread as SAP HANA would, backed up onto a volume of 4
// channels with 8 workers and the default 2 MiB chunk; dd copies the same 8
// pipes into 8 files at once. Both sides end with their bytes durable inside
// the timed section: dd syncs its file before it exits, and the backup's
// files are synced after the request returns, all at once as the dd copies
// sync theirs (the request syncs its metadata and leaves the data files to
// the volume). VLM_BENCH_BYTES sets
// the bytes per pipe (default 32 MiB). Rates are best of three rounds in
// which ours and dd take turns, each going first in every other round,
// printed always and enforced (target 0.85) only when VLM_BENCH_ENFORCE is
// set.
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench/gtest_row.h"
#include "hana_backint_legacy/exec_util.h"
#include "hana_backint_legacy/file_util.h"
#include "hana_backint_legacy/requests/backup_request.h"
#include "hana_backint_legacy/tests/request_test_env.h"

namespace backint {
namespace requests {
namespace {

constexpr int32_t kChunk = 2 * 1024 * 1024;
constexpr int kPipes = 8;
constexpr double MiB = 1024.0 * 1024.0;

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

double Rate(uint64_t bytes, double seconds) { return static_cast<double>(bytes) / seconds; }

// Syncs every regular file below the dirs, each on a thread of its own, as
// the dd copies sync theirs at once; false when one cannot be.
bool SyncFilesBelow(const std::vector<std::string>& dirs) {
  static thread_local std::vector<std::string>* found;
  std::vector<std::string> files;
  found = &files;
  auto collect = [](const char* path, const struct stat*, int type, struct FTW*) {
    if (type == FTW_F) found->push_back(path);
    return 0;
  };
  for (const std::string& dir : dirs) {
    if (nftw(dir.c_str(), collect, 16, FTW_PHYS) != 0) return false;
  }
  std::vector<char> ok(files.size(), 0);
  std::vector<std::thread> syncs;
  for (size_t i = 0; i < files.size(); ++i) {
    syncs.emplace_back([&, i] {
      const int fd = open(files[i].c_str(), O_RDONLY | O_CLOEXEC);
      ok[i] = fd >= 0 && fsync(fd) == 0;
      if (fd >= 0) close(fd);
    });
  }
  for (std::thread& t : syncs) t.join();
  return std::find(ok.begin(), ok.end(), 0) == ok.end();
}

void RemoveTree(const std::string& path) {
  utils::ForkAndExecAndWait({"/bin/rm", "-rf", path});
}

TEST(BackupRequestBench, EightPipesOntoFourChannelsAgainstParallelDd) {
  legacy_test::TestVolumes volumes(4, 1);
  const uint64_t bytes = std::max<uint64_t>(vlm_bench::Bytes(32ull << 20), kChunk);
  std::string block(kChunk, '\0');
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 2654435761u) >> 13);
  std::vector<std::string> fifos;
  std::string input;
  for (int i = 0; i < kPipes; ++i) {
    fifos.push_back(volumes.File("hana/data_" + std::to_string(i)));
    ASSERT_TRUE(legacy_test::MakeFifo(fifos.back()));
    input += "#PIPE " + fifos.back() + "\n";
  }
  const std::string dd_dir = volumes.File("dd");
  utils::filesystem::CreateDirectories(dd_dir);

  int round = 0;
  std::string id;
  auto channel_dir = [&](int c) {
    return volumes.data().mount_path + "/channel" + std::to_string(c) + "/U/" + id;
  };
  // Each run starts with the other side's files gone: removing a file drops
  // whatever of it the kernel still holds dirty.
  auto remove_both = [&] {
    for (int c = 0; c < 4 && !id.empty(); ++c) RemoveTree(channel_dir(c));
    for (int i = 0; i < kPipes; ++i) unlink((dd_dir + "/" + std::to_string(i)).c_str());
  };
  const vlm_bench::BestTimes t = vlm_bench::BestOfRounds(
      3,
      [&] {
        id = "B" + std::to_string(round++);
        std::vector<std::thread> feeders;
        for (const std::string& f : fifos) feeders.push_back(Feed(f, block, bytes));
        BackupRequest backup("U", id, kPipes, "COMPLETE", 1, kChunk, kPipes);
        ASSERT_TRUE(backup.ParseInput(input));
        const std::string output = backup.Run(volumes.databases(), "snap");
        for (auto& t : feeders) t.join();
        ASSERT_EQ(std::string::npos, output.find("#ERROR")) << output;
        std::vector<std::string> dirs;
        for (int c = 0; c < 4; ++c) dirs.push_back(channel_dir(c));
        ASSERT_TRUE(SyncFilesBelow(dirs));
      },
      [&] {
        std::vector<std::thread> feeders, copiers;
        std::vector<int> codes(kPipes, -1);
        for (int i = 0; i < kPipes; ++i) {
          feeders.push_back(Feed(fifos[i], block, bytes));
          copiers.emplace_back([&, i] {
            codes[i] = utils::ForkAndExecAndWait(
                {"/bin/dd", "if=" + fifos[i], "of=" + dd_dir + "/" + std::to_string(i), "bs=2M",
                 "conv=fsync", "status=none"});
          });
        }
        for (auto& t : copiers) t.join();
        for (auto& t : feeders) t.join();
        for (int code : codes) ASSERT_EQ(0, code);
      },
      remove_both);
  remove_both();
  const double ours = Rate(bytes * kPipes, t.ours), dd = Rate(bytes * kPipes, t.baseline);
  vlm_bench::CheckRow("legacy backup of 8 pipes onto 4 channels, synced, vs 8 parallel dd bs=2M conv=fsync (" +
                          std::to_string(bytes >> 20) + " MiB each)",
                      ours / MiB, dd / MiB, "MiB/s", vlm_bench::AtLeast(0.85));
}

}  // namespace
}  // namespace requests
}  // namespace backint
