// Speed of FileInputStream reading a page-cached file, against a read()
// loop in process into one buffer of the stream's chunk size, and of
// CopyFile, against dd with 1 MiB blocks and conv=fsync (CopyFile syncs),
// measured in the same run in rounds taking turns, each side first in every
// other round; each case is a row of the benchmark table (bench/row.h). The
// file is 256 MiB unless VLM_BENCH_BYTES says otherwise; the target of 0.9
// is enforced only when VLM_BENCH_ENFORCE is set, since sanitizer and
// shared-machine runs are noisy.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "bench/gtest_row.h"
#include "testing/temp_dir.h"
#include "utils/file_byte_stream.h"
#include "utils/filesystem_file.h"

namespace utils {
namespace {

constexpr double kTarget = 0.9;
constexpr int kReadRepetitions = 9;
constexpr int kCopyRepetitions = 3;
constexpr size_t kMiB = 1 << 20;

size_t FileMiB() { return std::max<size_t>(1, vlm_bench::Bytes(256 * kMiB) / kMiB); }

// Best times of baseline and ours (bench/row.h), prepare run before each.
std::pair<double, double> BestSeconds(int repetitions, const std::function<void()>& prepare,
                                      const std::function<void()>& baseline,
                                      const std::function<void()>& ours) {
  const vlm_bench::BestTimes t = vlm_bench::BestOfRounds(repetitions, ours, baseline, prepare);
  return {t.baseline, t.ours};
}

void Report(const std::string& what, double baseline, double ours) {
  const double bytes = static_cast<double>(FileMiB() * kMiB);
  vlm_bench::CheckRow(what + " (" + std::to_string(FileMiB()) + " MiB)",
                      vlm_bench::MiBPerSecond(bytes, ours),
                      vlm_bench::MiBPerSecond(bytes, baseline), "MiB/s",
                      vlm_bench::AtLeast(kTarget));
}

int Shell(const std::string& command) { return std::system(command.c_str()); }

// One source file for both cases, written once.
class FileIoBench : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp_ = new testing_kit::TempDir();
    src_ = new std::string(tmp_->File("src"));
    const int fd = ::open(src_->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    std::string block(kMiB, '\0');
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
    for (size_t i = 0; i < FileMiB(); ++i) {
      block[0] = static_cast<char>(i);
      ASSERT_EQ(static_cast<ssize_t>(kMiB), ::write(fd, block.data(), kMiB));
    }
    ASSERT_EQ(0, ::fsync(fd));
    ::close(fd);
    size_ = static_cast<int64_t>(FileMiB() * kMiB);
  }
  static void TearDownTestSuite() {
    delete src_;
    delete tmp_;
  }

  static testing_kit::TempDir* tmp_;
  static std::string* src_;
  static int64_t size_;
};

testing_kit::TempDir* FileIoBench::tmp_ = nullptr;
std::string* FileIoBench::src_ = nullptr;
int64_t FileIoBench::size_ = 0;

TEST_F(FileIoBench, ReadPageCachedFileThroughInputStream) {
  ASSERT_EQ(0, Shell("cat '" + *src_ + "' > /dev/null"));  // into the page cache
  std::vector<char> buffer(kMiB, 1);  // allocated and touched before the runs
  const auto times = BestSeconds(
      kReadRepetitions, [] {},
      [&] {
        const int fd = ::open(src_->c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        int64_t total = 0;
        for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;) total += n;
        ::close(fd);
        ASSERT_EQ(size_, total);
      },
      [&] {
        FileInputStream in(*src_, kMiB);
        StrongStringPiece piece;
        int64_t total = 0;
        while (!in.Done()) {
          ASSERT_TRUE(in.Read(&piece).ok());
          total += static_cast<int64_t>(piece.size());
        }
        ASSERT_EQ(size_, total);
      });
  Report("FileInputStream read of a page-cached file vs a read() loop into one 1 MiB buffer",
         times.first, times.second);
}

TEST_F(FileIoBench, CopyFileAgainstDdWithFsync) {
  const std::string dst = tmp_->File("dst");
  auto remove_dst = [&] { ::unlink(dst.c_str()); };
  const auto times = BestSeconds(
      kCopyRepetitions, remove_dst,
      [&] {
        ASSERT_EQ(0, Shell("dd if='" + *src_ + "' of='" + dst + "' bs=1M conv=fsync status=none"));
      },
      [&] {
        int64_t copied = 0;
        ASSERT_TRUE(filesystem::CopyFile(*src_, dst, &copied).ok());
        ASSERT_EQ(size_, copied);
      });
  Report("CopyFile vs dd bs=1M conv=fsync", times.first, times.second);
  remove_dst();
}

}  // namespace
}  // namespace utils
