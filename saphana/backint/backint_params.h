// The parameter file of hana_backint: one INI file read once at start-up
// into a BackintParams record, with compiled-in defaults for the keys it
// leaves out, then checked.
//
// The file holds one or two sections; the first in file order is the main
// section whatever its name, and a section "system_copy_restore" (which may
// be that same first section) names the source database of a system-copy
// restore. Names match without regard to case or surrounding blanks (the
// INI kit's normal form). Numbers are signed 32-bit decimals; a number that
// cannot be read becomes -1 (after a WARNING) and then fails the check,
// except `port`, which is not checked.
//
// Validate refuses, in order: an empty db_id or sid; any count, size,
// time-out or port below 0 ("Error reading <key>"); 0 workers, a chunk size
// of 0 or one that leaves no room for the rest of a message in one Thrift
// frame (kMaxChunkSize), max_api_attempts of 0 and a kv_snapshot_port outside
// 1-65535; an empty node list; a system-copy section that sets only some of
// its four keys. All failures are generic statuses whose message is logged
// at ERROR. Nothing is thrown; the record is not changed after InitParams.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "utils/status.h"
#include "utils/thrift/client.h"
#include "utils/thrift/transport.h"

namespace saphana {
namespace backint {

// Room kept in a frame for everything of a data message but its bytes.
constexpr int32_t kChunkFrameReserve = 1024 * 1024;
constexpr int32_t kMaxChunkSize = utils::thrift::kMaxFrameSize - kChunkFrameReserve;

struct BackintParams {
  std::string db_id;
  std::string sid;
  std::string src_db_id;
  std::string src_instance_name;
  std::string src_db_name;
  std::string src_instance_number;
  int32_t hana_port = -1;
  int32_t max_workers = 0;
  int32_t backup_chunk_size = 0;
  int32_t restore_chunk_size = 0;
  int32_t max_api_attempts = 0;
  int32_t backoff_min_ms = 0;
  int32_t backoff_max_ms = 0;
  int32_t max_flow_attempts = 0;
  int32_t thrift_conn_timeout_s = 0;
  int32_t thrift_socket_send_timeout_s = 0;
  int32_t thrift_socket_recv_timeout_s = 0;
  int32_t thrift_socket_max_recv_timeout_s = 0;
  std::vector<std::string> node_ips;
  int32_t max_client_creation_attempts = 0;
  int32_t kv_snapshot_port = 0;
  std::string ssl_priv_key_path;
  std::string ssl_pub_key_path;
  std::string backup_id_delimiter;

  // Reads and checks path; *params owns the new record on success.
  static utils::Status InitParams(const std::string& path, std::unique_ptr<BackintParams>* params);
  // Reads and fills without checking.
  static utils::Status ReadParamFile(const std::string& path,
                                     std::unique_ptr<BackintParams>* params);
  // An empty value gives default_value; a decimal that fits gives its value;
  // anything else -1 after a WARNING.
  static int GetInteger(const std::string& value, int default_value);

  utils::Status Validate() const;
  // Connect, send, receive and maximum receive time-outs in seconds.
  utils::thrift::ThriftClientTimeoutParams ThriftConnTimeout() const;
};

}  // namespace backint
}  // namespace saphana
