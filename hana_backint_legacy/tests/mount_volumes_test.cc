// Mounting against the fake cluster, with the mount table and the mount
// runner replaced: the fake runner records each path and adds the channel's
// export to the table, as the host's mount configuration would.
#include "hana_backint_legacy/mount_volumes.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "hana_backint_legacy/backint_log.h"
#include "hana_backint_legacy/tests/fake_cluster/fake_cluster_server.h"
#include "testing/temp_dir.h"
#include "testing/tls_fixture.h"

namespace backint {
namespace {

constexpr char kUser[] = "mount-user";
constexpr char kPassword[] = "mount-password";
constexpr char kData[] = "ManagedVolume:::data";
constexpr char kLog[] = "ManagedVolume:::log";

std::string DetailsJson(const std::string& id, const std::vector<std::string>& mount_points) {
  std::string channels;
  for (const auto& m : mount_points) {
    if (!channels.empty()) channels += ",";
    channels += "{\"ipAddress\":\"10.0.0.9\",\"mountPoint\":\"" + m + "\"}";
  }
  return "{\"id\":\"" + id +
         "\",\"volumeSize\":1,\"usedSize\":0,\"state\":\"Exported\",\"pendingSnapshotCount\":0,"
         "\"isWritable\":false,\"mainExport\":{\"channels\":[" + channels + "]}}";
}

class MountVolumesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto& tls = testing_kit::TlsFixture();
    ASSERT_TRUE(tls.ok) << tls.error;
    server_ = std::make_unique<legacy_test::FakeClusterServer>(tls.server_cert, tls.server_key,
                                                               kUser, kPassword);
    ASSERT_TRUE(server_->Start());
    client_ = std::make_shared<sap::ManagedVolumeApiClient>("127.0.0.1", server_->port(), kUser,
                                                            kPassword, "", false);
    logs_ = std::make_unique<sap::LogsClient>(&client_);
    SetVolume(kData, {"/exp/d0", "/exp/d1"});
    SetVolume(kLog, {"/exp/l0"});
    params_ = std::make_shared<backint_params>();
    MVDetails db;
    db.data_mv = {kData, dir_.File("data"), 0, 1, 0};
    db.log_mv = {kLog, dir_.File("log"), 0, 1, 1};
    params_->mv_details["HXE"] = db;
    for (const char* d : {"data", "data/channel0", "data/channel1", "log"}) {
      mkdir(dir_.File(d).c_str(), 0755);
    }
    table_ = dir_.File("mounts");
    ASSERT_TRUE(testing_kit::WriteWholeFile(table_, "proc /proc proc rw 0 0\n"));
    mounter_.mount_table = table_;
    mounter_.mount = [this](const std::string& path) {
      mounted_.push_back(path);
      const auto it = exports_.find(path);
      if (it != exports_.end()) AddMount(it->second, path, "nfs");
      return mount_code_;
    };
    exports_ = {{dir_.File("data/channel0"), "10.0.0.9:/exp/d0"},
                {dir_.File("data/channel1"), "10.0.0.9:/exp/d1"},
                {dir_.File("log"), "10.0.0.9:/exp/l0"}};
  }

  void SetVolume(const std::string& id, const std::vector<std::string>& mounts) {
    legacy_test::FakeVolume v;
    v.details_json = DetailsJson(id, mounts);
    server_->SetVolume(id, v);
  }
  void AddMount(const std::string& device, const std::string& path, const std::string& type) {
    std::string table;
    testing_kit::ReadWholeFile(table_, &table);
    testing_kit::WriteWholeFile(table_, table + device + " " + path + " " + type + " rw 0 0\n");
  }
  int32_t MountAll(const std::string& level = "COMPLETE") {
    const size_t before = g_logger.AllLogs().size();
    const int32_t rc =
        MountDatabaseVolumes(params_, client_, logs_.get(), {"BID", "backup", level}, mounter_);
    log_ = g_logger.AllLogs().substr(before);
    return rc;
  }
  bool Logged(const std::string& text) const { return log_.find(text) != std::string::npos; }
  size_t StatusReports() const {
    size_t n = 0;
    for (const auto& r : server_->Requests()) {
      if (r.path.find("backint_request_status") != std::string::npos) ++n;
    }
    return n;
  }

  testing_kit::TempDir dir_;
  std::unique_ptr<legacy_test::FakeClusterServer> server_;
  std::shared_ptr<sap::ManagedVolumeApiClient> client_;
  std::unique_ptr<sap::LogsClient> logs_;
  std::shared_ptr<backint_params> params_;
  std::string table_;
  Mounter mounter_;
  std::map<std::string, std::string> exports_;
  std::vector<std::string> mounted_;
  int mount_code_ = 0;
  std::string log_;
};

TEST_F(MountVolumesTest, MountsEveryChannelOnceAndLeavesMountedOnesAlone) {
  ASSERT_EQ(0, MountAll()) << log_;
  EXPECT_EQ((std::vector<std::string>{dir_.File("data/channel0"), dir_.File("data/channel1"),
                                      dir_.File("log")}),
            mounted_);
  EXPECT_EQ(2, params_->mv_details.at("HXE").data_mv.num_channels);
  EXPECT_EQ(1, params_->mv_details.at("HXE").log_mv.num_channels);
  EXPECT_TRUE(Logged("trying to mount Data MV:" + std::string(kData) + "at:" + dir_.File("data")));
  EXPECT_TRUE(Logged("Success mounting " + dir_.File("data/channel1")));
  // Everything is mounted now: a second run mounts nothing.
  mounted_.clear();
  ASSERT_EQ(0, MountAll());
  EXPECT_TRUE(mounted_.empty());
  EXPECT_TRUE(Logged("success mounting MV " + std::string(kData) + " : ch1 at " +
                     dir_.File("data/channel1")));
  EXPECT_EQ(0u, StatusReports());
}

TEST_F(MountVolumesTest, WrongDeviceOrTypeFails) {
  for (const auto& bad : std::vector<std::pair<std::string, std::string>>{
           {"10.0.0.9:/exp/other", "nfs"}, {"10.0.0.9:/exp/d0", "nfs4"}}) {
    ASSERT_TRUE(testing_kit::WriteWholeFile(table_, ""));
    AddMount(bad.first, dir_.File("data/channel0"), bad.second);
    mounted_.clear();
    EXPECT_EQ(-1, MountAll()) << bad.first;
    EXPECT_TRUE(Logged("Wrong device is mounted at :" + dir_.File("data/channel0")));
    EXPECT_TRUE(Logged("failed to mount data volume for database:HXE"));
    EXPECT_TRUE(mounted_.empty());
  }
  EXPECT_EQ(2u, StatusReports());  // one failure report per run, level COMPLETE
}

TEST_F(MountVolumesTest, FailedMountCountsWhenTheTableShowsTheExport) {
  mount_code_ = 32;
  EXPECT_EQ(0, MountAll()) << log_;
  EXPECT_EQ(3u, mounted_.size());
}

TEST_F(MountVolumesTest, FailedMountStopsTheWalkAndReportsForTheLevel) {
  mount_code_ = 32;
  exports_.clear();
  EXPECT_EQ(32, MountAll("LOG"));
  EXPECT_EQ(1u, mounted_.size());  // the log volume is never tried
  EXPECT_TRUE(Logged("Mounting failed with error for " + dir_.File("data/channel0") + ". Err:32"));
  EXPECT_EQ(0u, StatusReports());  // LOG reports are off by default
  params_->enable_sendlog_log_backups = true;
  EXPECT_EQ(32, MountAll("LOG"));
  EXPECT_EQ(1u, StatusReports());
}

TEST_F(MountVolumesTest, UnknownVolumeNoChannelsAndLiveMounts) {
  params_->mv_details["HXE"].data_mv.mv_id = "ManagedVolume:::nope";
  EXPECT_EQ(-1, MountAll());
  EXPECT_TRUE(Logged("Not able to find Managed Volume with these credentials: "
                     "(mv_id=ManagedVolume:::nope) error:"));

  params_->mv_details["HXE"].data_mv.mv_id = kData;
  SetVolume(kData, {});
  EXPECT_EQ(0, MountAll());
  EXPECT_EQ(0, params_->mv_details.at("HXE").data_mv.num_channels);

  // A live-mounted database asks for the export of its configured id.
  params_->mv_details["HXE"].live_mount = true;
  EXPECT_EQ(-1, MountAll());
  server_->SetLiveMount(kData, "{\"id\":\"x\",\"channels\":[{\"ipAddress\":\"10.0.0.9\","
                               "\"mountPoint\":\"/exp/d0\"}]}");
  server_->SetLiveMount(kLog, "{\"id\":\"y\",\"channels\":[{\"ipAddress\":\"10.0.0.9\","
                              "\"mountPoint\":\"/exp/l0\"}]}");
  exports_[dir_.File("data")] = "10.0.0.9:/exp/d0";
  mounted_.clear();
  EXPECT_EQ(0, MountAll()) << log_;
  // The log channel was mounted by the run before.
  EXPECT_EQ((std::vector<std::string>{dir_.File("data")}), mounted_);
  bool asked_export = false;
  for (const auto& r : server_->Requests()) {
    asked_export |= r.path == "/api/internal/managed_volume/snapshot/export/" + std::string(kLog);
  }
  EXPECT_TRUE(asked_export);

  params_->mv_details.clear();
  EXPECT_EQ(0, MountAll());
}

}  // namespace
}  // namespace backint
