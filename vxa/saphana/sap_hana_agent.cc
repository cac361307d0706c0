// Settings of the SAP HANA agent: the system-replication check, the backup-id
// polling of data backups and the crypto library's location.
#include "vxa/saphana/sap_hana_agent.h"

#include <gflags/gflags.h>

DEFINE_int32(hdbnsutil_cmd_timeout_sec, 600, "Timeout for the hdbnsutil -sr_state command.");
DEFINE_string(hdbnsutil_cmd, "", "Command to fetch system replication details");
DEFINE_int32(backup_id_comparision_buffer_millis, 1,
             "Milliseconds to go back in time for backupid query comparision.");
DEFINE_int32(min_backupid_query_sleep_sec, 10,
             "Minimum time to wait before attempting backupid query.");
DEFINE_int32(max_backupid_query_sleep_sec, 60,
             "Maximum time to wait before attempting backupid query.");
DEFINE_int32(max_backupid_query_attempts, 3, "Maximum attempts for backupid query");
DEFINE_string(host_lib_path, "/lib64/",
              "Lib path on the host. This path should be included for liking.");
