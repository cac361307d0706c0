// backint::MVInfo and backint::MVDetails: the managed volumes of the
// configured databases.
//
// MVInfo records compare by mv_id alone (byte-wise), so a std::set holds one
// record per volume id, visited in ascending id order. MVDetails is one
// configured database: its log and data volumes and the live-mount flag.
//
// This header holds only what the snapshot handler and the status reports
// need; it folds into the host utilities' header, which declares the same
// types.
#pragma once

#include <cstdint>
#include <string>

namespace backint {

struct MVInfo {
  std::string mv_id;
  std::string mount_path;
  int32_t num_channels = 1;
  int32_t mv_type = 0;  // 0 data volume, 1 log volume

  bool operator<(const MVInfo& other) const { return mv_id < other.mv_id; }
};

struct MVDetails {
  MVInfo log_mv;
  MVInfo data_mv;
  bool live_mount = false;
};

}  // namespace backint
