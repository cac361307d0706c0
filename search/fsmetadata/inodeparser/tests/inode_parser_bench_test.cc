// Scan rate of the inode parser against find(1) over the same tree, both
// measured in this run after one warm-up pass. 20,000 files by default;
// VLM_BENCH_FILES sets the count, VLM_BENCH_ENFORCE makes it 200,000 (unless
// VLM_BENCH_FILES says otherwise) and requires at least 0.4 of find's rate.
// The result is a row of the benchmark table (bench/row.h).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/gtest_row.h"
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

int64_t FindWalk(const std::string& root) {
  const std::string cmd = "/usr/bin/find '" + root + "' -printf '%m %u %g %s %T@\\n'";
  FILE* out = ::popen(cmd.c_str(), "r");
  if (out == nullptr) return -1;
  int64_t lines = 0;
  char buf[1 << 16];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), out)) > 0) {
    for (size_t i = 0; i < n; ++i) lines += buf[i] == '\n';
  }
  return ::pclose(out) == 0 ? lines : -1;
}

template <typename F>
double Seconds(F&& f, int64_t* result) {
  const auto start = std::chrono::steady_clock::now();
  *result = f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(InodeParserBenchTest, ScanRateAgainstFind) {
  if (::access("/usr/bin/find", X_OK) != 0) GTEST_SKIP() << "find is not installed";
  const int64_t files = FileCount();
  testing_kit::TempDir tmp;
  BuildTree(tmp.path(), files);
  const int64_t expected = files + (files + kFilesPerDir - 1) / kFilesPerDir + 1;

  int64_t warm = 0;
  Seconds([&] { return FindWalk(tmp.path()); }, &warm);
  ASSERT_EQ(warm, expected);

  int64_t parsed = 0;
  const double parser_s = Seconds([&] { return ParserWalk(tmp.path()); }, &parsed);
  int64_t found = 0;
  const double find_s = Seconds([&] { return FindWalk(tmp.path()); }, &found);
  ASSERT_EQ(parsed, expected);
  ASSERT_EQ(found, expected);

  const double parser_rate = parsed / parser_s;
  const double find_rate = found / find_s;
  RecordProperty("ratio", std::to_string(parser_rate / find_rate));
  vlm_bench::CheckRow("inode parser walk of " + std::to_string(files) +
                          " files vs find -printf '%m %u %g %s %T@'",
                      parser_rate, find_rate, "entries/s", vlm_bench::AtLeast(0.4));
}

}  // namespace
}  // namespace search
