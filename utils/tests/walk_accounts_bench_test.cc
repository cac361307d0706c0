// What the user and group databases cost the path walk: walked stats
// through the owner's link in a 2775 directory of the owner's private group
// (each one walked, since openat2 meets the link), with a password file of
// 5,000 users and a group file of 5,000 groups (the owner's group last),
// against the same with short files, in the same run, the two taking turns
// and each run starting with its files new to the process (the snapshot
// built once in it). At most three times: a row of the benchmark table
// (bench/row.h) and a check of this test. Needs root (the directories are
// given to the owner).

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "bench/gtest_row.h"
#include "testing/account_files.h"
#include "testing/temp_dir.h"
#include "utils/account_db.h"
#include "utils/root_path_ops.h"

namespace {

constexpr int kCalls = 2000;
constexpr int kEntries = 5000;

utils::AccountSources SourcesOf(const testing_kit::AccountFiles& files) {
  utils::AccountSources sources;
  sources.passwd = files.passwd();
  sources.group = files.group();
  sources.gshadow = files.gshadow();
  sources.nsswitch = files.nsswitch();
  return sources;
}

TEST(WalkAccountsBenchTest, LongUserAndGroupFilesCostTheWalkLittle) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  testing_kit::TempDir dir;
  testing_kit::AccountFiles long_files(dir.File("long"), /*copy_machine=*/false);
  testing_kit::AccountFiles short_files(dir.File("short"), /*copy_machine=*/false);
  const uid_t owner = 60000;
  const gid_t group = 60000;
  long_files.AddUser("root", 0, 0);
  long_files.AddFillers(kEntries, kEntries, 100000);
  long_files.AddUser("owner", owner, group);
  long_files.AddGroup("owner", group);
  short_files.AddUser("root", 0, 0);
  short_files.AddUser("owner", owner, group);
  short_files.AddGroup("owner", group);
  ASSERT_EQ("", long_files.Write());
  ASSERT_EQ("", short_files.Write());

  const std::string g = dir.File("g");
  ASSERT_EQ(0, ::mkdir(g.c_str(), 02775));
  ASSERT_EQ(0, ::mkdir((g + "/real").c_str(), 0755));
  ASSERT_TRUE(testing_kit::WriteWholeFile(g + "/real/f", "the owner's"));
  ASSERT_EQ(0, ::symlink("real", (g + "/l").c_str()));
  for (const std::string& path : {g, g + "/real", g + "/real/f", g + "/l"}) {
    ASSERT_EQ(0, ::lchown(path.c_str(), owner, group)) << path;
  }
  ASSERT_EQ(0, ::chmod(g.c_str(), 02775));

  const auto posix = ::filesystem::DefaultPosix();
  const std::string through = g + "/l/f";
  int failed = 0;
  const auto calls = [&](const testing_kit::AccountFiles& files) {
    return [&] {
      const utils::ScopedAccountSources scoped(SourcesOf(files));
      struct stat st;
      for (int i = 0; i < kCalls; ++i) {
        if (utils::filesystem::walked::Stat(through, &st, posix) != 0) ++failed;
      }
    };
  };
  const vlm_bench::BestTimes best = vlm_bench::BestOfRounds(5, calls(long_files), calls(short_files));
  EXPECT_EQ(0, failed);
  const double ours = best.ours / kCalls * 1e6;
  const double baseline = best.baseline / kCalls * 1e6;
  vlm_bench::CheckRow("walked stat through the owner's link in a 2775 directory of the owner's "
                      "group, 5,000 users and 5,000 groups vs short user and group files",
                      ours, baseline, "µs", vlm_bench::AtMost(3));
  EXPECT_LE(ours, 3 * baseline) << "µs a call";
}

}  // namespace
