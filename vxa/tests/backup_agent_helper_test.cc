// The options record and the shared helper: values taken from flags, cache
// lifetimes in microseconds, the Oracle agent's own file system, the CPU
// limiter set-up and the mount lists.
#include <gflags/gflags.h>
#include <glog/logging.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "testing/temp_dir.h"
#include "vxa/backup_agent_flags.h"
#include "vxa/backup_agent_helper.h"
#include "vxa/host_agent_flags.h"

// Builds the options record from command-line flags, constructs helpers from such records and
// checks the state each one holds right after construction. The fixture points the mount table
// flag at a small file in a temporary directory, so the mount lists do not depend on the host.
// Tests set flags or option fields first and build the helper last, because the constructor
// already sets up the caches, the CPU limiter and the mount lists. Flags are process-wide state,
// so a saver in the fixture puts them back after each test.
DECLARE_string(mount_info_source);

namespace {

// A glog sink registered for exactly its own lifetime: Count sees only lines logged between
// construction and destruction. Create it before the object whose lines are wanted.
class LogLines : public google::LogSink {
 public:
  LogLines() { google::AddLogSink(this); }
  ~LogLines() override { google::RemoveLogSink(this); }
  void send(google::LogSeverity severity, const char*, const char*, int, const struct ::tm*,
            const char* message, size_t len) override {
    std::lock_guard<std::mutex> lock(mu_);
    // glog passes the text with a length, so the string is built from both and does not rely on a
    // terminating NUL.
    lines_.push_back({severity, std::string(message, len)});
  }
  int Count(google::LogSeverity severity, const std::string& text) {
    std::lock_guard<std::mutex> lock(mu_);
    int n = 0;
    for (const auto& l : lines_) {
      if (l.first == severity && l.second.find(text) != std::string::npos) ++n;
    }
    return n;
  }

 private:
  // Guards lines_, as glog calls send on whichever thread logs.
  std::mutex mu_;
  std::vector<std::pair<google::LogSeverity, std::string>> lines_;
};

class BackupAgentHelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mounts_ = dir_.File("mounts");
    testing_kit::WriteWholeFile(mounts_, "/dev/sda1 / ext4 rw 0 0\n");
    FLAGS_mount_info_source = mounts_;
  }

  // Takes its snapshot when the fixture is constructed, before SetUp changes the mount flag, and
  // restores every flag on destruction.
  gflags::FlagSaver saver_;
  testing_kit::TempDir dir_;
  std::string mounts_;
};

// The numeric values all differ, so two fields filled from each other's flags would fail the
// comparison.
TEST_F(BackupAgentHelperTest, OptionsComeFromTheirFlags) {
  FLAGS_ssl_pub_key = "/k/pub.crt";
  FLAGS_conf_dir = "/c/";
  FLAGS_script_log_dir = "/l/";
  FLAGS_script_log_file = "s.log";
  FLAGS_script_job_dir = "/j/";
  FLAGS_stats_seconds = 7;
  FLAGS_compression_type_for_backup_agent = 3;
  FLAGS_dir_cache_item_lifetime = 11;
  FLAGS_global_dir_cache_size = 12;
  FLAGS_fd_manager_cache_item_lifetime = 13;
  FLAGS_fd_manager_cache_size = 14;
  FLAGS_fd_cache_item_lifetime = 15;
  FLAGS_fd_cache_size = 16;
  FLAGS_ssl_trusted_certs_dir = "/t";
  const vxa::BackupAgentOptions o = vxa::BackupAgentOptionsFromFlags();
  EXPECT_EQ(o.ssl_pub_key, "/k/pub.crt");
  EXPECT_EQ(o.conf_dir, "/c/");
  EXPECT_EQ(o.script_log_dir, "/l/");
  EXPECT_EQ(o.script_log_file, "s.log");
  EXPECT_EQ(o.script_job_dir, "/j/");
  EXPECT_EQ(o.stats_seconds, 7);
  EXPECT_EQ(o.compression_type, 3);
  EXPECT_EQ(o.dir_cache_item_lifetime, 11);
  EXPECT_EQ(o.global_dir_cache_size, 12);
  EXPECT_EQ(o.fd_manager_cache_item_lifetime, 13);
  EXPECT_EQ(o.fd_manager_cache_size, 14);
  EXPECT_EQ(o.fd_cache_item_lifetime, 15);
  EXPECT_EQ(o.fd_cache_size, 16);
  EXPECT_EQ(o.ssl_trusted_certs_dir, "/t");
}

TEST_F(BackupAgentHelperTest, MembersAreBuiltFromTheOptions) {
  vxa::BackupAgentOptions o = vxa::BackupAgentOptionsFromFlags();  // the defaults
  o.fd_manager_cache_item_lifetime = 300;
  o.fd_cache_item_lifetime = 5;
  // The largest 32-bit signed value; the directory cache keeps its lifetime in seconds, so it must
  // come back unchanged.
  o.dir_cache_item_lifetime = 2147483647;
  auto helper = std::make_shared<vxa::BackupAgentHelper>(o);
  EXPECT_EQ(helper->file_system, vxa::Dependencies::Get()->fs);
  EXPECT_EQ(helper->stats_collector.seconds(), 300u);
  EXPECT_EQ(helper->script_options.script_log_file, "pre_post_scripts.log");
  EXPECT_EQ(helper->script_options.script_job_dir, "/etc/velmor/jobs/");
  // The capacities 240, 16 and 8 are not set above, so they follow the flag defaults and change
  // with them.
  EXPECT_EQ(helper->dir_manager_factory.capacity(), 240);
  EXPECT_EQ(helper->dir_manager_factory.lifetime_seconds(), 2147483647);
  EXPECT_EQ(helper->dir_manager_factory.posix(), helper->file_system->GetPosix());
  EXPECT_EQ(helper->fd_cache_manager.job_capacity(), 16u);
  // The fd caches count in microseconds: 300 s becomes 300,000,000 and, below, 5 s becomes
  // 5,000,000.
  EXPECT_EQ(helper->fd_cache_manager.job_lifetime().count(), 300000000);
  EXPECT_EQ(helper->fd_cache_manager.fd_capacity(), 8u);
  EXPECT_EQ(helper->fd_cache_manager.fd_lifetime().count(), 5000000);
  ASSERT_NE(helper->oracle_agent, nullptr);
  ASSERT_NE(helper->oracle_agent->file_system(), nullptr);
  ASSERT_NE(helper->sap_hana_agent, nullptr);
  EXPECT_EQ(helper->sap_hana_agent->file_system(), helper->file_system);
  EXPECT_NE(helper->db2_agent, nullptr);
  EXPECT_EQ(helper->cpu_limiter, nullptr);
  EXPECT_TRUE(helper->blacklist_paths.empty());
}

TEST_F(BackupAgentHelperTest, LifetimesInMicrosecondsDoNotOverflow) {
  vxa::BackupAgentOptions o = vxa::BackupAgentOptionsFromFlags();
  o.fd_manager_cache_item_lifetime = 2147483647;
  // 4295 is the first whole number of seconds to pass the unsigned limit too: 4,295,000,000
  // against 4,294,967,295, while 4294 would still fit.
  o.fd_cache_item_lifetime = 4295;  // 4295 * 10^6 does not fit 32 bits
  auto helper = std::make_shared<vxa::BackupAgentHelper>(o);
  // The LL suffix makes the expected product itself 64 bits wide.
  EXPECT_EQ(helper->fd_cache_manager.job_lifetime().count(), 2147483647LL * 1000000);
  EXPECT_EQ(helper->fd_cache_manager.fd_lifetime().count(), 4295000000LL);
}

TEST_F(BackupAgentHelperTest, CpuThrottling) {
  const std::string kFailed =
      "Failed to initialize cpu limiter, hence running without cpu throttling";
  struct Case {
    bool enabled;
    int32_t limit;
    // Disabled throttling logs nothing; every enabled row, the limit of 50 included, expects one
    // error line and a helper that still gets built without a limiter.
    int failed_lines;
  } cases[] = {{false, 50, 0}, {true, 50, 1}, {true, 0, 1}, {true, 65586, 1}, {true, -1, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.enabled) + " " + std::to_string(c.limit));
    FLAGS_enable_cpu_throttling = c.enabled;
    FLAGS_cpu_limit = c.limit;
    // A fresh sink for each row, so the count starts at zero.
    LogLines logs;
    auto helper = std::make_shared<vxa::BackupAgentHelper>(vxa::BackupAgentOptionsFromFlags());
    EXPECT_EQ(helper->cpu_limiter, nullptr);
    EXPECT_EQ(logs.Count(google::GLOG_ERROR, kFailed), c.failed_lines);
  }
}

TEST_F(BackupAgentHelperTest, MountListsInMountTableOrder) {
  // nfs, cifs and nfs4 entries belong in the NAS list, proc and tmpfs in the VFS list, and ext4 in
  // neither. /mnt/nfs is mounted twice and must be listed twice, since duplicates are kept.
  testing_kit::WriteWholeFile(mounts_,
                              "/dev/sda1 / ext4 rw 0 0\n"
                              "srv:/export /mnt/nfs nfs rw 0 0\n"
                              "proc /proc proc rw 0 0\n"
                              "//host/share /mnt/cifs cifs rw 0 0\n"
                              "srv:/export /mnt/nfs nfs4 rw 0 0\n"
                              "tmpfs /run tmpfs rw 0 0\n");
  auto helper = std::make_shared<vxa::BackupAgentHelper>(vxa::BackupAgentOptionsFromFlags());
  EXPECT_EQ(helper->nas_mount_paths,
            (std::vector<std::string>{"/mnt/nfs", "/mnt/cifs", "/mnt/nfs"}));
  EXPECT_EQ(helper->vfs_mount_paths, (std::vector<std::string>{"/proc", "/run"}));
  EXPECT_LE(helper->mount_paths_updated_at, std::chrono::steady_clock::now());
  // A time point that was never assigned counts zero, so this shows that the constructor set the
  // stamp.
  EXPECT_GT(helper->mount_paths_updated_at.time_since_epoch().count(), 0);
}

TEST_F(BackupAgentHelperTest, UnreadableMountTableLeavesTheListsEmpty) {
  // Replaces the path set in SetUp with one that does not exist; construction must still succeed.
  FLAGS_mount_info_source = dir_.File("no-such-table");
  auto helper = std::make_shared<vxa::BackupAgentHelper>(vxa::BackupAgentOptionsFromFlags());
  EXPECT_TRUE(helper->nas_mount_paths.empty());
  EXPECT_TRUE(helper->vfs_mount_paths.empty());
}

}  // namespace
