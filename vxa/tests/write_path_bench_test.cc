// Speed of the write path restoring LZ4 extents, against liblz4 and pwrite
// in process writing the same bytes, measured in the same run on the same
// file system. Our side sends 1 MiB LZ4 block extents through the write
// helper in requests of 16 extents (the first creates the file, descriptors
// reused from a job cache); the baseline decompresses the same extents with
// LZ4_decompress_safe and pwrites them into a new file. The requests are
// built before the timed section on both sides. Prints a row of the
// benchmark table (bench/row.h). The file is 256 MiB unless VLM_BENCH_BYTES
// says otherwise; the target of 0.8 is enforced only when VLM_BENCH_ENFORCE
// is set, since sanitizer and shared-machine runs are noisy.
#include <fcntl.h>
#include <lz4.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bench/gtest_row.h"
#include "testing/temp_dir.h"
#include "utils/compression.h"
#include "utils/filesystem_interface.h"
#include "vxa/backup_agent_fd_cache.h"
#include "vxa/backup_agent_utils.h"

namespace vxa {
namespace {

constexpr double kTarget = 0.8;
constexpr int kRepetitions = 3;
constexpr size_t kMiB = size_t{1} << 20;
constexpr size_t kExtentsPerRequest = 16;

size_t BenchBytes() { return std::max(kMiB, vlm_bench::Bytes(256 * kMiB) / kMiB * kMiB); }

std::string Quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Backup-like bytes: text runs with random bytes in, about 2:1 under LZ4.
std::string Pool(size_t size) {
  std::mt19937 rng(11);
  static const char kWords[] = "block extent restore file agent volume snapshot data ";
  std::string out;
  out.reserve(size);
  while (out.size() < size) {
    if (rng() % 3 == 0) {
      out.push_back(static_cast<char>(rng()));
    } else {
      out.append(kWords, (rng() % (sizeof(kWords) - 1)) + 1);
    }
  }
  out.resize(size);
  return out;
}

TEST(WritePathBench, Lz4ExtentsAgainstLiblz4AndPwrite) {
  const size_t bytes = BenchBytes();
  testing_kit::TempDir dir;
  const std::string raw = dir.File("raw");
  const std::string theirs = dir.File("theirs");
  const std::string ours = dir.File("ours");

  // One MiB blocks cut from a pool at varying offsets, each also written to
  // the raw file the results are compared with.
  const std::string pool = Pool(4 * kMiB);
  std::vector<utils::FileExtent> extents;
  extents.reserve(bytes / kMiB);
  {
    const int fd = ::open(raw.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    std::string block;
    std::string packed(
        static_cast<size_t>(utils::SDCompressBound(utils::SDCompType::LZ4, static_cast<int>(kMiB))),
        '\0');
    for (size_t i = 0; i < bytes / kMiB; ++i) {
      block.assign(pool, (i * 7919) % (3 * kMiB), kMiB);
      std::memcpy(&block[0], &i, sizeof(i));
      ASSERT_EQ(static_cast<ssize_t>(kMiB), ::write(fd, block.data(), kMiB));
      int len = static_cast<int>(packed.size());
      utils::SDCompress(utils::SDCompType::LZ4, block.data(), static_cast<int>(kMiB), &packed[0],
                        &len);
      utils::FileExtent e;
      e.offset = static_cast<int64_t>(i * kMiB);
      e.compression_type = utils::SDCompType::LZ4;
      e.__set_uncompressed_length(static_cast<int64_t>(kMiB));
      e.data.assign(packed, 0, static_cast<size_t>(len));
      extents.push_back(std::move(e));
    }
    // Written back before the runs, so that no run waits for these pages.
    ASSERT_EQ(0, ::fsync(fd));
    ASSERT_EQ(0, ::close(fd));
  }
  std::vector<WriteRequest> requests;
  for (size_t first = 0; first < extents.size(); first += kExtentsPerRequest) {
    WriteRequest request;
    request.file_path = ours;
    const size_t last = std::min(extents.size(), first + kExtentsPerRequest);
    request.extents_data.assign(extents.begin() + static_cast<long>(first),
                                extents.begin() + static_cast<long>(last));
    request.create_new = first == 0;
    request.is_last_extent = last == extents.size();
    requests.push_back(std::move(request));
  }

  auto fs = utils::filesystem::FileSystemInterface::GetDefault();
  std::vector<char> out(kMiB);
  double best_theirs = 1e30;
  double best_ours = 1e30;
  // Each run starts with neither side's file about: removing a file drops
  // its dirty pages, so that no run waits for the other's writeback.
  auto remove_both = [&] {
    ::unlink(theirs.c_str());
    ::unlink(ours.c_str());
  };
  // Each side first in every other repetition; each compares its file with
  // the source after its last run, before the other side removes it.
  for (int rep = 0; rep < kRepetitions; ++rep) {
    const bool last = rep + 1 == kRepetitions;
    auto baseline = [&] {
      remove_both();
      const auto start = std::chrono::steady_clock::now();
      {
        const int fd = ::open(theirs.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        for (const utils::FileExtent& e : extents) {
          const int n = LZ4_decompress_safe(e.data.data(), out.data(),
                                            static_cast<int>(e.data.size()),
                                            static_cast<int>(out.size()));
          ASSERT_EQ(static_cast<int>(kMiB), n);
          ASSERT_EQ(n, ::pwrite(fd, out.data(), static_cast<size_t>(n), e.offset));
        }
        ASSERT_EQ(0, ::close(fd));
      }
      best_theirs = std::min(best_theirs, Seconds(start));
      if (last) {
        ASSERT_EQ(0, std::system(("cmp -s " + Quoted(raw) + " " + Quoted(theirs)).c_str()));
      }
    };
    auto ours_side = [&] {
      remove_both();
      auto cache = std::make_shared<BackupAgentFDCache>(8, std::chrono::seconds(60));
      const auto start = std::chrono::steady_clock::now();
      for (const WriteRequest& request : requests) {
        const utils::Status s =
            BackupAgentUtils::HandleWriteHelper(cache, request, nullptr, fs, nullptr);
        ASSERT_TRUE(s.ok()) << s.ToString();
      }
      cache.reset();
      best_ours = std::min(best_ours, Seconds(start));
      if (last) {
        ASSERT_EQ(0, std::system(("cmp -s " + Quoted(raw) + " " + Quoted(ours)).c_str()))
            << "the write path wrote other bytes than the source";
      }
    };
    vlm_bench::InTurn(rep, ours_side, baseline);
  }

  vlm_bench::CheckRow("write helper, LZ4 extents of " + std::to_string(bytes / kMiB) +
                          " MiB, vs liblz4 + pwrite in process",
                      vlm_bench::MiBPerSecond(static_cast<double>(bytes), best_ours),
                      vlm_bench::MiBPerSecond(static_cast<double>(bytes), best_theirs), "MiB/s",
                      vlm_bench::AtLeast(kTarget));
}

}  // namespace
}  // namespace vxa
