// UpgradeLock between threads and processes, and the lock file's life.
#include "utils/upgrade_lock.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace utils {
namespace {

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

TEST(UpgradeLockTest, PathBesideTheConfigurationDirectory) {
  EXPECT_EQ(UpgradeLockFilePath("/etc/velmor/conf"), "/etc/velmor/conf/../upgrade_in_progress");
  EXPECT_EQ(UpgradeLockFilePath(""), "/../upgrade_in_progress");
}

// Holders in threads of one process never overlap, the file exists while
// one holds it and is gone once the last one has let go.
TEST(UpgradeLockTest, HoldersTakeTurnsAndLeaveNoFile) {
  gflags::FlagSaver saver;
  FLAGS_scoped_lock_wait_secs = 60;
  testing_kit::TempDir dir;
  const std::string path = dir.File("upgrade_in_progress");
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> missing{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 3; ++i) {
        UpgradeLock lock(path);
        ASSERT_TRUE(lock.Acquire().ok());
        EXPECT_TRUE(lock.held());
        if (++inside != 1) ++overlaps;
        if (!Exists(path)) ++missing;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        --inside;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(missing.load(), 0);
  EXPECT_FALSE(Exists(path));
}

// A process that holds the file makes Acquire fail once the wait runs out;
// the object that never held it leaves the file alone.
TEST(UpgradeLockTest, AnotherProcessHoldingItMakesTheWaitRunOut) {
  gflags::FlagSaver saver;
  testing_kit::TempDir dir;
  const std::string path = dir.File("upgrade_in_progress");
  int ready[2];
  int release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    ::close(release[1]);
    ScopedFileLock held(path);
    const char c = held.Lock() == 0 ? 'y' : 'n';
    if (::write(ready[1], &c, 1) != 1) _exit(2);
    char ignored;
    if (::read(release[0], &ignored, 1) < 0) _exit(3);
    _exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');

  FLAGS_scoped_lock_wait_secs = 1;
  {
    UpgradeLock lock(path);
    const Status s = lock.Acquire();
    EXPECT_FALSE(s.ok());
    EXPECT_EQ(s.Message(), "Failed to lock upgrade lock file: " + path);
    EXPECT_EQ(s.GetErrnoCode(), -EWOULDBLOCK);
    EXPECT_FALSE(lock.held());
  }
  EXPECT_TRUE(Exists(path));

  ::close(release[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::close(ready[0]);
  FLAGS_scoped_lock_wait_secs = 5;
  {
    UpgradeLock lock(path);
    EXPECT_TRUE(lock.Acquire().ok());
  }
  EXPECT_FALSE(Exists(path));
}

}  // namespace
}  // namespace utils
