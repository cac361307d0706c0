#include "hana_backint_legacy/mount_volumes.h"

#include "hana_backint_legacy/program_log.h"
#include "hana_backint_legacy/time_util.h"

namespace backint {

int32_t MountManagedVolume(MVInfo* volume, const sap::ManagedVolumeApiClient& client,
                           bool live_mount, const Mounter& mounter) {
  sap::ManagedVolumeDetails details;
  const sap::ApiResult result = live_mount ? client.GetLiveMountDetails(volume->mv_id, &details)
                                           : client.GetMvDetails(volume->mv_id, &details);
  if (result.failed()) {
    PROGRAM_LOG(ERROR) << "Not able to find Managed Volume with these credentials: (mv_id="
                       << volume->mv_id << ") error:" << result.message();
    return -1;
  }
  PROGRAM_LOG(INFO) << "success getting MV details";
  const int32_t count = static_cast<int32_t>(details.channels.size());
  PROGRAM_LOG(INFO) << "num of channels=" << count;
  volume->num_channels = count;
  for (int32_t i = 0; i < count; ++i) {
    const auto& channel = details.channels[static_cast<size_t>(i)];
    const std::string export_name = channel.first + ":" + channel.second;
    const std::string path = utils::GetChannelPath(volume->mount_path, i, count);
    const int state = utils::FindMountEntry(export_name, path, mounter.mount_table);
    if (state == 0) {
      PROGRAM_LOG(INFO) << "success mounting MV " << volume->mv_id << " : ch" << i << " at "
                        << path;
      continue;
    }
    if (state == 5) {
      PROGRAM_LOG(ERROR) << "Wrong device is mounted at :" << path;
      return -1;
    }
    if (state != -1) {
      PROGRAM_LOG(ERROR) << "Checking mount status failed for " << path << " Err:" << state;
      return state;
    }
    PROGRAM_LOG(INFO) << "trying to mount " << path;
    const int rc = mounter.mount(path);
    if (rc != 0 && utils::FindMountEntry(export_name, path, mounter.mount_table) != 0) {
      PROGRAM_LOG(ERROR) << "Mounting failed with error for " << path << ". Err:" << rc;
      return rc;
    }
    PROGRAM_LOG(INFO) << "Success mounting " << path;
  }
  return 0;
}

int32_t MountDatabaseVolumes(const std::shared_ptr<backint_params>& params,
                             const std::shared_ptr<sap::ManagedVolumeApiClient>& client,
                             sap::LogsClient* logs_client, const RunIdentity& run,
                             const Mounter& mounter) {
  for (auto& entry : params->mv_details) {
    MVDetails& db = entry.second;
    for (const bool data : {true, false}) {
      MVInfo& volume = data ? db.data_mv : db.log_mv;
      PROGRAM_LOG(INFO) << (data ? "trying to mount Data MV:" : "trying to mount Log MV:")
                        << volume.mv_id << "at:" << volume.mount_path;
      const int32_t rc = MountManagedVolume(&volume, *client, db.live_mount, mounter);
      if (rc == 0) continue;
      PROGRAM_LOG(ERROR) << (data ? "failed to mount data volume for database:"
                                  : "failed to mount log volume for database:")
                         << entry.first;
      if (logs_client != nullptr &&
          utils::IsSendLogEnabled(params->enable_sendlog_data_backups,
                                  params->enable_sendlog_log_backups, run.level)) {
        logs_client->SendStatus(run.backup_id, run.function, volume.mv_id, "", kStatusFailure);
      }
      return rc;
    }
  }
  return 0;
}

}  // namespace backint
