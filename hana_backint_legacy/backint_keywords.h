// The fixed words of SAP HANA's backint lines, of the backup levels and of
// the request status sent to the cluster, shared by every unit of
// hana_backint_legacy. Constants only; they never change.
#pragma once

namespace backint {

constexpr char kVersionBanner[] = "Velmor Version 6.0~1812202000";
constexpr char kBackintVersion[] = "backint 1.06";
constexpr char kSoftwareIdKeyword[] = "#SOFTWAREID";
constexpr char kPipeKeyword[] = "#PIPE";
constexpr char kFileKeyword[] = "#FILE";
constexpr char kErrorKeyword[] = "#ERROR";
constexpr char kSavedKeyword[] = "#SAVED";
constexpr char kNullKeyword[] = "#NULL";
constexpr char kEbidKeyword[] = "#EBID";
constexpr char kNotFoundKeyword[] = "#NOTFOUND";
constexpr char kRestoredKeyword[] = "#RESTORED";
constexpr char kDeletedKeyword[] = "#DELETED";
constexpr char kNotDeletedKeyword[] = "#NOTDELETED";
constexpr char kBackupKeyword[] = "#BACKUP";
constexpr char kLevelComplete[] = "COMPLETE";
constexpr char kLevelLog[] = "LOG";
constexpr char kStatusSuccess[] = "Success";
constexpr char kStatusFailure[] = "Failure";
constexpr char kIncrementalPrefix[] = "incremental_";
constexpr char kDifferentialPrefix[] = "differential_";
constexpr char kLogBackupMarker[] = "log_backup";

}  // namespace backint
