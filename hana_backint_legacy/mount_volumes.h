// Mounting of the managed volumes of every configured database, channel by
// channel, before a request runs.
//
//  - MountManagedVolume asks the cluster for the volume's channels
//    (GetLiveMountDetails for a live-mounted database, else GetMvDetails),
//    sets volume->num_channels to their number and makes sure channel i is
//    mounted at utils::GetChannelPath(mount_path, i, n) from the export
//    "<ip>:<mount point>" of pair i: a path already mounted from it as "nfs"
//    is left alone, an unmounted path is mounted (and counts as mounted when
//    a second look-up then finds the export), a path holding anything else
//    fails with -1 ("Wrong device is mounted at :"). Result 0, -1, the mount
//    code, or the mount table's read code.
//  - MountDatabaseVolumes walks the databases (data volume, then log
//    volume) and stops at the first failure, logging which volume failed
//    and sending a "Failure" report for it when reports are on for the
//    level. 0 when everything is mounted (also with no database).
//  - Mounter is the seam to the host: the mount table to read and the mount
//    runner (utils::MountPath by default).
// Log source "hana_backint_legacy". Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "hana_backint_legacy/api_client.h"
#include "hana_backint_legacy/backint_params.h"
#include "hana_backint_legacy/logs_client.h"
#include "hana_backint_legacy/utils.h"

namespace backint {

struct Mounter {
  std::string mount_table = utils::kDefaultMountTable;
  std::function<int(const std::string&)> mount = [](const std::string& path) {
    return utils::MountPath(path);
  };
};

// What the failure report of a run names: -s, -f and -l.
struct RunIdentity {
  std::string backup_id;
  std::string function;
  std::string level;
};

int32_t MountManagedVolume(MVInfo* volume, const sap::ManagedVolumeApiClient& client,
                           bool live_mount, const Mounter& mounter = Mounter());

int32_t MountDatabaseVolumes(const std::shared_ptr<backint_params>& params,
                             const std::shared_ptr<sap::ManagedVolumeApiClient>& client,
                             sap::LogsClient* logs_client, const RunIdentity& run,
                             const Mounter& mounter = Mounter());

}  // namespace backint
