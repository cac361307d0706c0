// The few host utilities that the snapshot handler and the status reports
// call: the heartbeat's back-off, the random numbers under it, and the
// managed volume that holds a SAP HANA backup file.
//
//  - GetRandomNumber(n): 0 for n <= 0, else rand() % n after seeding the C
//    library's generator with the current time in seconds.
//  - NextBackoff(current, maximum): maximum when current <= 0 or current >=
//    maximum, else min(maximum, 2 * current + GetRandomNumber(2 * current)).
//  - GetDbConfigForFile(path, level, databases): the data ("COMPLETE") or
//    log ("LOG") volume of the database the file belongs to. "#NOTFOUND"
//    becomes "LOG" when the base name holds "log_backup", else "COMPLETE";
//    "LOG" becomes "COMPLETE" for "incremental_" and "differential_". One
//    configured database takes every file; otherwise the name that stands
//    as "/<name>/" earliest in the path. No database or another level gives
//    the error volume (mv_id and mount_path "#ERROR", one channel).
//
// These fold into the host utilities, which declare the same functions.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <map>
#include <string>
#include <unordered_map>

#include "hana_backint_legacy/backint_log.h"
#include "hana_backint_legacy/mv_info.h"

namespace utils {

inline int32_t GetRandomNumber(int32_t n) {
  if (n <= 0) return 0;
  srand(static_cast<unsigned>(time(nullptr)));
  return rand() % n;
}

inline int32_t NextBackoff(const int32_t& current, const int32_t& maximum) {
  if (current <= 0 || current >= maximum) return maximum;
  const int64_t next = 2 * static_cast<int64_t>(current) +
                       GetRandomNumber(static_cast<int32_t>(2 * static_cast<int64_t>(current)));
  return next < maximum ? static_cast<int32_t>(next) : maximum;
}

template <typename Map>
backint::MVInfo GetDbConfigForFile(const std::string& path, std::string level,
                                   const Map& databases) {
  backint::MVInfo error_volume;
  error_volume.mv_id = "#ERROR";
  error_volume.mount_path = "#ERROR";
  error_volume.num_channels = 1;
  const size_t slash = path.find_last_of("/\\");
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (level == "#NOTFOUND") {
    level = base.find("log_backup") != std::string::npos ? "LOG" : "COMPLETE";
  } else if (level == "LOG" && (base.find("incremental_") != std::string::npos ||
                                base.find("differential_") != std::string::npos)) {
    level = "COMPLETE";
  }
  const backint::MVDetails* db = nullptr;
  if (databases.size() == 1) {
    db = &databases.begin()->second;
  } else {
    size_t best = std::string::npos;
    for (const auto& entry : databases) {
      const size_t pos = path.find("/" + entry.first + "/");
      if (pos != std::string::npos && (best == std::string::npos || pos < best)) {
        best = pos;
        db = &entry.second;
      }
    }
    if (db == nullptr) {
      BACKINT_LOG(INFO) << "Could not match file to DB";
      BACKINT_LOG(ERROR) << "No database configured for the file:" << path;
      return error_volume;
    }
  }
  if (level == "COMPLETE") return db->data_mv;
  if (level == "LOG") return db->log_mv;
  BACKINT_LOG(ERROR) << "Backup level other than 'COMPLETE' and 'Log' not supported.";
  return error_volume;
}

}  // namespace utils
