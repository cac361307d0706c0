// backint::backint_params: hana_backint_legacy's parsed parameter file, one
// field per INI key under the key's name. A new record is value-initialised
// (numbers 0, strings empty, no databases) except enable_sendlog_data_backups,
// which starts true. `password` holds the deciphered clear text and is never
// logged. The five snapshot settings heartbeat_time_sec ..
// snapshot_status_polling_interval_sec lie together in this order: the
// start-up hands them to the snapshot handler as one block.
// A plain value type; the start-up owns it through a shared pointer.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "hana_backint_legacy/utils.h"

namespace backint {

struct backint_params {
  int32_t artificial_delay_ms = 0;
  std::string hostname;
  std::string restore_hostname;
  int32_t port = 0;
  std::string cert_file;
  bool validate_cert = false;
  std::string username;
  std::string password;
  std::unordered_map<std::string, MVDetails> mv_details;
  int32_t heartbeat_time_sec = 0;
  int32_t reference_expiry_minutes = 0;
  int32_t begin_snapshot_retries = 0;
  int32_t max_begin_retry_delay_sec = 0;
  int32_t snapshot_status_polling_interval_sec = 0;
  int32_t backup_chunk_size = 0;
  int32_t restore_chunk_size = 0;
  bool replication = false;
  bool pause_backint = false;
  bool enable_sendlog_log_backups = false;
  bool enable_sendlog_data_backups = true;
  int32_t max_logfile_size = 0;
  int32_t max_num_workers = 0;
  // Limits of every REST call: seconds to connect (TLS included), seconds
  // without a byte moving, and seconds from its start, before the call fails.
  int32_t rest_connect_timeout_sec = 0;
  int32_t rest_stall_timeout_sec = 0;
  int32_t rest_call_timeout_sec = 0;
};

}  // namespace backint
