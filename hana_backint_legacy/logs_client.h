// sap::LogsClient: reports how a backint run went to the cluster, one
// request status report per managed volume.
//
// Contract:
//  - SendStatus sends one report through SendBackintStatus: the volume id
//    (which must begin with "ManagedVolume:::", else a WARNING and nothing is
//    sent), the snapshot and backup ids, the host name, the status, the
//    function, for "Failure" the latest ERROR message of the process, the pid
//    and the time stamp of the process's first log line. A failed send is a
//    WARNING; nothing is retried and nothing is returned.
//  - SendRequestStatus reads the result lines of a finished backup, restore
//    or delete, maps each file to its volume (GetDbConfigForFile, the other
//    level when the first gives no id) and sends "Success" for a volume whose
//    files all succeeded, else "Failure" after an ERROR line listing the
//    failed files; reports go out in ascending volume id order. A line
//    without a file word is skipped, so an output that is exactly "#ERROR"
//    (the backup's metadata could not be updated) sends nothing here: the
//    run reports that failure itself (its failure report, SendStatus for
//    the status volume).
//  - The client is not owned: the caller keeps it alive.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>

#include "hana_backint_legacy/api_client.h"
#include "hana_backint_legacy/utils.h"

namespace sap {

class LogsClient {
 public:
  explicit LogsClient(const std::shared_ptr<ManagedVolumeApiClient>* api_client)
      : api_client_(api_client) {}

  void SendStatus(const std::string& backup_id, const std::string& function,
                  const std::string& mv_id, const std::string& snapshot_id,
                  const std::string& status);
  void SendRequestStatus(const std::string& output, const std::string& snapshot_id,
                         const std::unordered_map<std::string, backint::MVDetails>& mv_details,
                         const std::string& function, const std::string& backup_id);

 private:
  const std::shared_ptr<ManagedVolumeApiClient>* api_client_;
};

}  // namespace sap
