// Per-job descriptor caches: one cache per job key, separate entries per
// access mode, eviction and expiry that close descriptors, and the refused
// settings.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "testing/temp_dir.h"
#include "utils/scoped_profile_context.h"
#include "utils/tests/log_capture.h"
#include "vxa/backup_agent_fd_cache.h"

namespace vxa {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using FDPtr = BackupAgentFDCache::FDPtr;

// Jobs built here differ in task id alone, so two of them getting different caches shows that the
// task is part of the key.
common::JobContext Job(const std::string& task) {
  common::JobContext job;
  job.job_type = "FILESET_BACKUP";
  job.job_id = "42";
  job.instance_id = 3;
  job.task_id = task;
  return job;
}

// F_GETFD changes nothing and fails on a closed descriptor. Numbers are reused by later opens, so
// a closed descriptor must be checked before another file is opened.
bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

class FDCacheTest : public ::testing::Test {
 protected:
  // Writes the file first so that opening without O_CREAT succeeds. The open is checked with
  // EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
  FDPtr OpenFile(const std::string& name, int flags) {
    const std::string path = dir_.File(name);
    testing_kit::WriteWholeFile(path, "x");
    auto fd = std::make_shared<utils::filesystem::ScopedFD>(path);
    EXPECT_GE(fd->Open(flags), 0);
    return fd;
  }
  // gtest builds a new fixture for each test, so tests can reuse file names such as "f" without
  // meeting.
  testing_kit::TempDir dir_;
};

TEST_F(FDCacheTest, JobsShareACacheAndTasksDoNot) {
  // The arguments are job capacity, job lifetime, descriptor capacity and descriptor lifetime:
  // here 16 jobs for 300 seconds, and 8 descriptors for 5 seconds.
  BackupAgentFDCacheManager manager(16, microseconds(300000000), 8, microseconds(5000000));
  std::shared_ptr<BackupAgentFDCache> a1, a2, b;
  {
    // The manager takes no job argument; it finds the job through this context, which applies
    // until the end of the block.
    utils::ScopedProfileContext ctx(Job("A"), "t");
    ASSERT_TRUE(manager.GetFDCache(&a1));
    ASSERT_TRUE(manager.GetFDCache(&a2));
    a1->Put("/f", O_RDONLY, OpenFile("f", O_RDONLY));
    EXPECT_EQ(manager.GetFDCacheElementCount(), 1u);
  }
  {
    utils::ScopedProfileContext ctx(Job("B"), "t");
    ASSERT_TRUE(manager.GetFDCache(&b));
    // The count covers the current job's cache, so the entry stored under task A does not appear
    // here.
    EXPECT_EQ(manager.GetFDCacheElementCount(), 0u);
  }
  EXPECT_EQ(a1, a2);
  EXPECT_NE(a1, b);

  // A thread without a job context gets nothing and changes nothing.
  std::shared_ptr<BackupAgentFDCache> none;
  EXPECT_FALSE(manager.GetFDCache(&none));
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(manager.GetFDCacheElementCount(), 0u);
  EXPECT_FALSE(manager.PurgeAllForThisJob());

  utils::ScopedProfileContext ctx(Job("A"), "t");
  EXPECT_TRUE(manager.PurgeAllForThisJob());
  std::shared_ptr<BackupAgentFDCache> fresh;
  ASSERT_TRUE(manager.GetFDCache(&fresh));
  // a1 still holds the purged cache, so its address cannot be reused and comparing pointers is
  // reliable.
  EXPECT_NE(fresh, a1);
  EXPECT_EQ(fresh->GetElementCount(), 0u);
}

TEST_F(FDCacheTest, ReadAndWriteDescriptorsOfOnePathAreSeparate) {
  BackupAgentFDCache cache(8, microseconds(5000000));
  FDPtr writer = OpenFile("f", O_WRONLY);
  // Stored with O_CREAT and O_TRUNC but found below with plain O_WRONLY: the extra flags do not
  // take part in the lookup, the access mode does.
  ASSERT_EQ(cache.Put("/f", O_WRONLY | O_CREAT | O_TRUNC, writer), 0);
  EXPECT_EQ(cache.Get("/f", O_RDONLY), nullptr);
  EXPECT_EQ(cache.Get("/f", O_WRONLY), writer);

  FDPtr reader = OpenFile("f", O_RDONLY);
  ASSERT_EQ(cache.Put("/f", O_RDONLY, reader), 0);
  EXPECT_EQ(cache.Get("/f", O_RDONLY), reader);
  EXPECT_EQ(cache.GetElementCount(), 2u);

  EXPECT_TRUE(cache.Purge("/f", O_RDONLY));
  // The second purge finds nothing and reports false, and the writer entry of the same path must
  // remain.
  EXPECT_FALSE(cache.Purge("/f", O_RDONLY));
  EXPECT_EQ(cache.Get("/f", O_WRONLY), writer);
}

TEST_F(FDCacheTest, EvictionClosesTheLeastRecentlyUsedOnceReleased) {
  BackupAgentFDCache cache(8, microseconds(5000000));
  int first_fd = -1;
  int second_fd = -1;
  // Fills the cache exactly to its capacity. The local pointer goes away after each round, leaving
  // the cache as sole owner, so that eviction alone can close a descriptor.
  for (int i = 0; i < 8; ++i) {
    FDPtr fd = OpenFile("f" + std::to_string(i), O_RDONLY);
    if (i == 0) first_fd = fd->fd();
    if (i == 1) second_fd = fd->fd();
    ASSERT_EQ(cache.Put("/f" + std::to_string(i), O_RDONLY, fd), 0);
  }
  FDPtr held = cache.Get("/f1", O_RDONLY);  // f0 is now the least recently used
  cache.Get("/f1", O_RDONLY);
  // f8 is opened before Put evicts f0, so it cannot take over f0's number and make the closed
  // descriptor look open.
  ASSERT_EQ(cache.Put("/f8", O_RDONLY, OpenFile("f8", O_RDONLY)), 0);
  EXPECT_EQ(cache.GetElementCount(), 8u);
  EXPECT_EQ(cache.Get("/f0", O_RDONLY), nullptr);
  EXPECT_FALSE(IsOpen(first_fd));

  // A descriptor evicted while a request holds it stays open until released.
  for (int i = 9; i < 17; ++i) {
    // Before this loop the order from oldest is f2 to f7, f1, f8. The seventh Put therefore evicts
    // f1 and the eighth f8.
    cache.Put("/f" + std::to_string(i), O_RDONLY, OpenFile("f" + std::to_string(i), O_RDONLY));
  }
  EXPECT_EQ(cache.Get("/f1", O_RDONLY), nullptr);
  EXPECT_TRUE(IsOpen(second_fd));
  held.reset();
  EXPECT_FALSE(IsOpen(second_fd));
}

TEST_F(FDCacheTest, EntriesExpireAfterTheirLastPut) {
  BackupAgentFDCache cache(8, microseconds(600000));
  FDPtr fd = OpenFile("f", O_RDONLY);
  cache.Put("/old", O_RDONLY, fd);
  std::this_thread::sleep_for(milliseconds(400));
  EXPECT_NE(cache.Get("/old", O_RDONLY), nullptr);  // a Get does not extend it
  cache.Put("/new", O_RDONLY, fd);
  // By now "/old" is about 850 ms old, past the 600 ms lifetime, and "/new" about 450 ms. Had the
  // Get at 400 ms extended "/old", it would still be present.
  std::this_thread::sleep_for(milliseconds(450));
  EXPECT_EQ(cache.Get("/old", O_RDONLY), nullptr);
  EXPECT_NE(cache.Get("/new", O_RDONLY), nullptr);
}

TEST_F(FDCacheTest, AJobWithoutCallsLosesItsCache) {
  BackupAgentFDCacheManager manager(16, microseconds(600000), 8, microseconds(5000000));
  utils::ScopedProfileContext ctx(Job("A"), "t");
  std::shared_ptr<BackupAgentFDCache> first, again, later;
  ASSERT_TRUE(manager.GetFDCache(&first));
  std::this_thread::sleep_for(milliseconds(400));
  ASSERT_TRUE(manager.GetFDCache(&again));  // restarts the job's lifetime
  std::this_thread::sleep_for(milliseconds(400));
  EXPECT_EQ(manager.GetFDCacheElementCount(), 0u);
  ASSERT_TRUE(manager.GetFDCache(&later));
  // About 800 ms after the first call the cache survives, which the 600 ms job lifetime allows
  // only because the call at 400 ms restarted it.
  EXPECT_EQ(later, first);
  // Longer than a whole lifetime, so the cache expires even though the previous call restarted the
  // clock.
  std::this_thread::sleep_for(milliseconds(900));
  ASSERT_TRUE(manager.GetFDCache(&later));
  EXPECT_NE(later, first);
}

TEST_F(FDCacheTest, LeastRecentlyUsedJobIsEvicted) {
  // Room for two jobs: creating the cache for job 2 pushes out job 0, the one unused for longest.
  BackupAgentFDCacheManager manager(2, microseconds(300000000), 8, microseconds(5000000));
  std::shared_ptr<BackupAgentFDCache> caches[3];
  for (int i = 0; i < 3; ++i) {
    utils::ScopedProfileContext ctx(Job(std::to_string(i)), "t");
    ASSERT_TRUE(manager.GetFDCache(&caches[i]));
  }
  utils::ScopedProfileContext ctx(Job("0"), "t");
  std::shared_ptr<BackupAgentFDCache> again;
  ASSERT_TRUE(manager.GetFDCache(&again));
  EXPECT_NE(again, caches[0]);
}

TEST_F(FDCacheTest, RefusedSettings) {
  struct Case {
    unsigned job_capacity;
    unsigned fd_capacity;
    int64_t fd_lifetime;
    bool ok;
    std::string message;
  };
  const Case cases[] = {
      {0, 8, 5000000, true, "Adding job id into cache failed with errno=-28"},
      {16, 0, 5000000, false, "Check failed: cache_capacity > 0 "},
      {16, 8, 0, false, "Check failed: lifetime > std::chrono::microseconds(0) "},
      {16, 8, -1, false, "Check failed: lifetime > std::chrono::microseconds(0) "},
  };
  // Without a job context GetFDCache would return false for every case, and the refused ones would
  // pass for the wrong reason.
  utils::ScopedProfileContext ctx(Job("A"), "t");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    BackupAgentFDCacheManager manager(c.job_capacity, microseconds(300000000), c.fd_capacity,
                                      microseconds(c.fd_lifetime));
    // Capture starts after the manager is built, so the expected errors must come from the
    // GetFDCache calls and not from the constructor.
    testing_kit::LogCapture log;
    std::shared_ptr<BackupAgentFDCache> a, b;
    EXPECT_EQ(manager.GetFDCache(&a), c.ok);
    EXPECT_EQ(manager.GetFDCache(&b), c.ok);
    if (c.ok) {
      ASSERT_NE(a, nullptr);
      EXPECT_NE(a, b);  // uncached: every call gets a fresh one
    } else {
      EXPECT_EQ(a, nullptr);
    }
    int hits = 0;
    for (const auto& m : log.Messages(google::GLOG_ERROR)) {
      if (m.find(c.message) != std::string::npos) ++hits;
    }
    // One error per call: a refusal is not remembered, and the second call runs into the same
    // problem again.
    EXPECT_EQ(hits, 2);
  }
}

}  // namespace
}  // namespace vxa
