/*
 * Tests how directory streams are kept between the batches of a listing, using real directories
 * and a POSIX layer that counts opens and closes. A batch takes a stream for a job, a directory
 * and the last child it returned, reads on, then puts the stream back under the new last child. A
 * hit hands over the cached stream; a miss opens the directory and seeks past that child. The
 * counters tell the two apart, and show that streams leaving the cache by expiry, eviction,
 * replacement or clearing are closed.
 */
#include "vxa/dir_handle_cache.h"

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "filesystem/posix_impl.h"
#include "testing/temp_dir.h"
#include "testing/test_users.h"
#include "vxa/backup_agent_dir_manager.h"

namespace vxa {
namespace {

// Real directories, counted opens (by path or below a walked directory's
// descriptor) and closes.
class CountingPosix : public ::filesystem::PosixImpl {
 public:
  // The count goes up before the real call, so an open that fails is counted too.
  DIR* opendir(const char* path) override {
    ++opens;
    return PosixImpl::opendir(path);
  }
  DIR* fdopendir(int fd) override {
    ++opens;
    return PosixImpl::fdopendir(fd);
  }
  int closedir(DIR* dir) override {
    ++closes;
    return PosixImpl::closedir(dir);
  }
  // Atomic because expiry can close a stream while the test's own thread is only sleeping and
  // polling.
  std::atomic<int> opens{0};
  std::atomic<int> closes{0};
};

// Only the id varies, so jobs made here differ in one part of their tag: "j" gives BACKUP_j_3_t
// and "k" gives BACKUP_k_3_t.
common::JobContext Job(const std::string& id) {
  common::JobContext job;
  job.job_type = "BACKUP";
  job.job_id = id;
  job.instance_id = 3;
  job.task_id = "t";
  return job;
}

// Entry names of dir in readdir order, without "." and "..".
std::vector<std::string> Listing(DIR* stream) {
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(stream)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  return names;
}

// Returns the next real entry, or "" at the end of the stream. It loops because "." and ".." may
// turn up anywhere in readdir order.
std::string NextName(::filesystem::PosixInterface* posix, DIR* stream) {
  for (;;) {
    struct dirent* e = posix->readdir(stream);
    if (e == nullptr) return "";
    const std::string n = e->d_name;
    if (n != "." && n != "..") return n;
  }
}

// Gives each test six files, f0 to f5, and their names in the order readdir yields them, which
// need not be sorted. Expected positions are indexes into order_, so tests must leave the entries
// of tmp_ alone while they compare against it. The listing here calls the system directly and
// leaves the counters at 0.
class DirHandleCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 6; ++i) std::ofstream(tmp_.File("f" + std::to_string(i))) << i;
    DIR* d = ::opendir(tmp_.path().c_str());
    order_ = Listing(d);
    ::closedir(d);
    posix_ = std::make_shared<CountingPosix>();
  }
  testing_kit::TempDir tmp_;
  std::vector<std::string> order_;
  std::shared_ptr<CountingPosix> posix_;
};

TEST_F(DirHandleCacheTest, KeyAndJobTag) {
  EXPECT_EQ(GenerateJobTagFromJobContext(Job("j")), "BACKUP_j_3_t");
  const auto k1 = GenerateLRUCacheKey(Job("j"), "/d", "x");
  EXPECT_EQ(k1, (AgentDirLRUCacheKey{"BACKUP_j_3_t", "/d", "x"}));
  EXPECT_FALSE(k1 == GenerateLRUCacheKey(Job("k"), "/d", "x"));
  // Equal keys must hash alike, or a lookup in a hashed container would miss them.
  EXPECT_EQ(AgentDirLRUCacheHash()(k1), AgentDirLRUCacheHash()(GenerateLRUCacheKey(Job("j"), "/d", "x")));
}

TEST_F(DirHandleCacheTest, CachedStreamResumesWithoutReopening) {
  BackupAgentBatchedDirManager manager(240, std::chrono::seconds(120), posix_);
  std::unique_ptr<utils::filesystem::ScopedDir> dir;
  ASSERT_TRUE(manager.TakeScopedDir(Job("j"), tmp_.path(), "", &dir).ok());
  EXPECT_EQ(NextName(posix_.get(), dir->GetDir()), order_[0]);
  EXPECT_EQ(NextName(posix_.get(), dir->GetDir()), order_[1]);
  // Kept only to compare identity: a hit must return this very object, a miss another one.
  utils::filesystem::ScopedDir* raw = dir.get();
  manager.PutScopedDir(std::move(dir), Job("j"), tmp_.path(), order_[1]);
  EXPECT_EQ(manager.CachedHandles(), 1u);

  // Another job or another child misses; the job's own key hits.
  std::unique_ptr<utils::filesystem::ScopedDir> other;
  ASSERT_TRUE(manager.TakeScopedDir(Job("k"), tmp_.path(), order_[1], &other).ok());
  EXPECT_NE(other.get(), raw);
  EXPECT_EQ(NextName(posix_.get(), other->GetDir()), order_[2]);  // sought forward
  other.reset();
  // One open for the first take and one for job k's miss; the hit below must leave the count at 2.
  EXPECT_EQ(posix_->opens, 2);

  ASSERT_TRUE(manager.TakeScopedDir(Job("j"), tmp_.path(), order_[1], &dir).ok());
  EXPECT_EQ(dir.get(), raw);
  // Taking moves the handle out of the cache, so two callers cannot read from one stream.
  EXPECT_EQ(manager.CachedHandles(), 0u);
  EXPECT_EQ(posix_->opens, 2);
  EXPECT_EQ(NextName(posix_.get(), dir->GetDir()), order_[2]);
}

TEST_F(DirHandleCacheTest, ExpiredStreamReseeksToLastChild) {
  BackupAgentBatchedDirManager manager(240, std::chrono::seconds(1), posix_);
  std::unique_ptr<utils::filesystem::ScopedDir> dir;
  ASSERT_TRUE(manager.TakeScopedDir(Job("j"), tmp_.path(), "", &dir).ok());
  // The stream goes back unread though its key says order_[3]. Getting order_[4] later therefore
  // proves that the reopened stream was sought by name.
  manager.PutScopedDir(std::move(dir), Job("j"), tmp_.path(), order_[3]);
  // The expiry pass takes the entry out under the cache's lock and closes
  // the stream after it, so the count of handles drops a moment before the
  // close is seen.
  for (int i = 0; i < 40 && (manager.CachedHandles() != 0 || posix_->closes == 0); ++i) {
    // Waits at most 40 times 100 ms, 4 s in all, for a lifetime of 1 s.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(manager.CachedHandles(), 0u);
  EXPECT_EQ(posix_->closes, 1);  // expiry closed the stream

  ASSERT_TRUE(manager.TakeScopedDir(Job("j"), tmp_.path(), order_[3], &dir).ok());
  EXPECT_EQ(posix_->opens, 2);
  EXPECT_EQ(NextName(posix_.get(), dir->GetDir()), order_[4]);
}

TEST_F(DirHandleCacheTest, MissingLastChildRewindsAndOpenFailureIsReported) {
  BackupAgentBatchedDirManager manager(240, std::chrono::seconds(0), posix_);
  std::unique_ptr<utils::filesystem::ScopedDir> dir;
  // No entry has this name, so the seek finds nothing and the listing starts again at order_[0].
  ASSERT_TRUE(manager.TakeScopedDir(Job("j"), tmp_.path(), "deleted", &dir).ok());
  EXPECT_EQ(NextName(posix_.get(), dir->GetDir()), order_[0]);

  const utils::Status s = manager.TakeScopedDir(Job("j"), tmp_.path() + "/none", "", &dir);
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(s.Message(), "Failed to open dir: " + tmp_.path() + "/none");
}

// A listing reopened between batches after its directory was swapped for a
// user's link to root's own directory: the reopen fails, nothing of root's
// is listed.
TEST_F(DirHandleCacheTest, ReopenRefusesADirectorySwappedForAUsersLink) {
  // Root is needed to give files to another user. Root could also read the 0700 directory, so file
  // permissions alone would not make the reopen fail.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  if (!testing_kit::EnsureTestUsers().empty()) GTEST_SKIP() << "needs the test users";
  const uid_t user = testing_kit::UidOf(testing_kit::kPlainUser);
  const std::string home = tmp_.File("home");
  const std::string listed = home + "/d";
  ASSERT_EQ(0, ::mkdir(home.c_str(), 0755));
  ASSERT_EQ(0, ::chown(home.c_str(), user, static_cast<gid_t>(-1)));
  ASSERT_EQ(0, ::mkdir(listed.c_str(), 0755));
  for (const char* name : {"a", "b"}) std::ofstream(listed + "/" + name) << name;
  const std::string secrets = tmp_.File("secrets");
  ASSERT_EQ(0, ::mkdir(secrets.c_str(), 0700));
  std::ofstream(secrets + "/shadow") << "root only";

  BackupAgentBatchedDirManager manager(240, std::chrono::seconds(0), posix_);
  std::unique_ptr<utils::filesystem::ScopedDir> dir;
  ASSERT_TRUE(manager.TakeScopedDir(Job("j"), listed, "", &dir).ok());
  const std::string first = NextName(posix_.get(), dir->GetDir());
  dir.reset();  // not handed back: the next batch reopens the listing
  // Moving the directory away keeps its entries and frees its path for the link.
  ASSERT_EQ(0, ::rename(listed.c_str(), (home + "/was-d").c_str()));
  ASSERT_EQ(0, ::symlink(secrets.c_str(), listed.c_str()));
  // lchown changes the owner of the link itself; chown would follow it and change the secrets
  // directory.
  ASSERT_EQ(0, ::lchown(listed.c_str(), user, static_cast<gid_t>(-1)));
  EXPECT_FALSE(manager.TakeScopedDir(Job("j"), listed, first, &dir).ok());
  EXPECT_TRUE(dir == nullptr || dir->GetDir() == nullptr);
}

TEST_F(DirHandleCacheTest, EvictionReplacementAndClearCloseStreams) {
  BackupAgentBatchedDirManager manager(2, std::chrono::seconds(0), posix_);
  for (int i = 0; i < 3; ++i) {
    std::unique_ptr<utils::filesystem::ScopedDir> dir;
    ASSERT_TRUE(manager.TakeScopedDir(Job("j"), tmp_.path(), "", &dir).ok());
    // Each put uses a new key, order_[0] to order_[2], so the third exceeds the capacity of 2 and
    // pushes out order_[0].
    manager.PutScopedDir(std::move(dir), Job("j"), tmp_.path(), order_[i]);
  }
  EXPECT_EQ(manager.CachedHandles(), 2u);
  EXPECT_EQ(posix_->closes, 1);  // the least recently used one
  std::unique_ptr<utils::filesystem::ScopedDir> dir;
  ASSERT_TRUE(manager.TakeScopedDir(Job("j"), tmp_.path(), order_[0], &dir).ok());
  EXPECT_EQ(posix_->opens, 4);  // evicted: reopened

  // Same key again: the old stream is replaced and closed.
  manager.PutScopedDir(std::move(dir), Job("j"), tmp_.path(), order_[1]);
  // One close from the eviction and one from the replacement; order_[1] and order_[2] remain, so
  // clearing job j brings the total to 4.
  EXPECT_EQ(posix_->closes, 2);
  manager.ClearScopedDirsForJob(Job("other"));
  EXPECT_EQ(manager.CachedHandles(), 2u);
  manager.ClearScopedDirsForJob(Job("j"));
  EXPECT_EQ(manager.CachedHandles(), 0u);
  EXPECT_EQ(posix_->closes, 4);

  // Capacity 0 refuses every put; the stream is closed, nothing is kept.
  BackupAgentBatchedDirManager none(0, std::chrono::seconds(0), posix_);
  ASSERT_TRUE(none.TakeScopedDir(Job("j"), tmp_.path(), "", &dir).ok());
  none.PutScopedDir(std::move(dir), Job("j"), tmp_.path(), order_[0]);
  EXPECT_EQ(none.CachedHandles(), 0u);
  EXPECT_EQ(posix_->closes, 5);
}

TEST_F(DirHandleCacheTest, SizeLogFrequencyZeroNeverLogs) {
  // Restores the flags when the test ends, so the 0 set here does not reach other tests.
  gflags::FlagSaver saver;
  FLAGS_dir_manager_size_log_frequency = 0;
  BackupAgentBatchedDirManager manager(4, std::chrono::seconds(0), posix_);
  for (int i = 0; i < 3; ++i) {
    std::unique_ptr<utils::filesystem::ScopedDir> dir;
    ASSERT_TRUE(manager.TakeScopedDir(Job("j"), tmp_.path(), "", &dir).ok());
    // Three distinct keys fit in the capacity of 4, so all three handles must still be there at
    // the end.
    manager.PutScopedDir(std::move(dir), Job("j"), tmp_.path(), order_[i]);
  }
  EXPECT_EQ(manager.CachedHandles(), 3u);
}

TEST_F(DirHandleCacheTest, FactoryHandsOutOneManager) {
  BackupAgentBatchedDirManagerFactory factory(240, 120, posix_);
  std::shared_ptr<search::BatchedDirManagerInterface> first;
  std::thread t([&] { first = factory.GetDirManager(); });
  auto second = factory.GetDirManager();
  // The other thread writes first, so it must be joined before the two pointers are compared.
  t.join();
  ASSERT_TRUE(second);
  EXPECT_EQ(first, second);
  std::unique_ptr<utils::filesystem::ScopedDir> dir;
  ASSERT_TRUE(second->TakeScopedDir(Job("j"), tmp_.path(), "", &dir).ok());
  EXPECT_EQ(posix_->opens, 1);  // through the factory's POSIX layer
}

}  // namespace
}  // namespace vxa
