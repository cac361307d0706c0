// The configuration records that carry the command line and the parameter
// file into a request: plain values, copied whole.
#pragma once

#include <cstdint>
#include <string>

namespace saphana {
namespace backint {

struct BaseConfig {
  std::string backup_id;        // -s
  std::string sid;
  std::string db_id;
  std::string sap_system_name;  // $SAPSYSTEMNAME
  int32_t max_flow_attempts = 0;
  int32_t max_api_attempts = 0;
  int32_t backoff_min_ms = 0;
  int32_t backoff_max_ms = 0;
};

struct BackupConfig : BaseConfig {
  int32_t num_objects = 0;  // -c
  std::string backup_level;  // -l
  int32_t backup_chunk_size = 0;
  int32_t max_num_workers = 0;
};

struct RestoreConfig : BaseConfig {
  int32_t restore_chunk_size = 0;
  int32_t max_num_workers = 0;
  std::string backup_id_delimiter;
};

}  // namespace backint
}  // namespace saphana
