// Scan rate of the inode parser against an in-process nftw(3) walk of the
// same tree that lstats every entry (FTW_PHYS: what the C library offers
// for the same walk), both measured in this run after one warm-up pass, in
// three rounds taking turns (BestOfRounds). 20,000 files by default;
// VLM_BENCH_FILES sets the count, VLM_BENCH_ENFORCE makes it 200,000 (unless
// VLM_BENCH_FILES says otherwise) and requires at least 0.9 of the walk's
// rate. The result is a
// row of the benchmark table (bench/row.h).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/gtest_row.h"
#include "bench/nftw_walk.h"
#include "search/fsmetadata/inodeparser/inode_parser.h"
#include "testing/temp_dir.h"

namespace search {
namespace {

constexpr int kFilesPerDir = 100;

int64_t FileCount() {
  if (const char* n = std::getenv("VLM_BENCH_FILES")) return std::max<int64_t>(1, std::atoll(n));
  return vlm_bench::Enforced() ? 200000 : 20000;
}

void BuildTree(const std::string& root, int64_t files) {
  for (int64_t i = 0; i < files; ++i) {
    const std::string dir = root + "/d" + std::to_string(i / kFilesPerDir);
    if (i % kFilesPerDir == 0) {
      ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    }
    const std::string file = dir + "/f" + std::to_string(i % kFilesPerDir);
    const int fd = ::open(file.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "x", 1), 1);
    ::close(fd);
  }
}

// Walks the tree below the mount root: every entry parsed, directories
// listed. Returns the number of entries parsed.
int64_t ParserWalk(const std::string& root) {
  InodeParser parser(::filesystem::PosixInterface::GetDefault(), {}, nullptr, true, nullptr, {});
  parser.SetMountRootAndPrefix(root, {});
  int64_t entries = 0;
  std::vector<std::string> pending{""};
  std::vector<std::string> children;
  while (!pending.empty()) {
    const std::string path = std::move(pending.back());
    pending.pop_back();
    utils::Stat st;
    children.clear();
    if (parser.Parse(path, vxa::FsType::FS_TYPE_UNKNOWN, &st, nullptr, &children, 0, "", 0) != 0) {
      continue;
    }
    parser.AccumulateStats(path, st);
    ++entries;
    for (const auto& c : children) pending.push_back(path + "/" + c);
  }
  return entries;
}

TEST(InodeParserBenchTest, ScanRateAgainstNftw) {
  const int64_t files = FileCount();
  testing_kit::TempDir tmp;
  BuildTree(tmp.path(), files);
  const int64_t expected = files + (files + kFilesPerDir - 1) / kFilesPerDir + 1;

  ASSERT_EQ(vlm_bench::NftwWalk(tmp.path()), expected);  // warm-up of both
  ASSERT_EQ(ParserWalk(tmp.path()), expected);

  int64_t parsed = 0;
  int64_t walked = 0;
  const vlm_bench::BestTimes t = vlm_bench::BestOfRounds(
      3, [&] { parsed = ParserWalk(tmp.path()); },
      [&] { walked = vlm_bench::NftwWalk(tmp.path()); });
  ASSERT_EQ(parsed, expected);
  ASSERT_EQ(walked, expected);

  const double parser_rate = expected / t.ours;
  const double walk_rate = expected / t.baseline;
  RecordProperty("ratio", std::to_string(parser_rate / walk_rate));
  vlm_bench::CheckRow("inode parser walk of " + std::to_string(files) +
                          " files vs nftw with lstat in process",
                      parser_rate, walk_rate, "entries/s", vlm_bench::AtLeast(0.9));
}

}  // namespace
}  // namespace search
