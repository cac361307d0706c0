// Compiled-in defaults of hana_backint and the agent-version lookup.
//
// kvsnapshot::client::KVClientDefaults_t holds the KV snapshot client's own
// defaults; saphana::backint::ParamDefaults_t the defaults of the parameter
// file's keys, several copied from the first record and two taken from the
// compiled defaults of the Thrift time-out flags (both records are built
// before main, so the command line does not change them).
//
// ClusterUtils reads the agent version file (flag velmor_agent_version_path)
// at most once per process for the flag's path, under a mutex: concurrent
// callers wait for the one read and share its result; a failed read caches
// the empty text. Other paths are read uncached.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include <gflags/gflags.h>

DECLARE_string(velmor_agent_version_path);

namespace kvsnapshot {
namespace client {

struct KVClientDefaults {
  int32_t max_flow_attempts;
  int32_t max_api_attempts;
  int32_t backoff_min_ms;
  int32_t backoff_max_ms;
  int32_t max_client_creation_attempts;
  int32_t kv_snapshot_port;
  std::string ssl_priv_key_path;
  std::string ssl_pub_key_path;
};

extern const KVClientDefaults KVClientDefaults_t;

}  // namespace client
}  // namespace kvsnapshot

namespace saphana {
namespace backint {

struct ParamDefaults {
  int32_t max_num_workers;
  int32_t backup_chunk_size;
  int32_t restore_chunk_size;
  int32_t max_api_attempts;
  int32_t backoff_min_ms;
  int32_t backoff_max_ms;
  int32_t max_flow_attempts;
  int32_t thrift_conn_timeout_s;
  int32_t thrift_socket_send_timeout_s;
  int32_t thrift_socket_recv_timeout_s;
  int32_t thrift_socket_max_recv_timeout_s;
  int32_t max_client_creation_attempts;
  int32_t kv_snapshot_port;
  const std::string& ssl_pub_key_path;
  const std::string& ssl_priv_key_path;
  std::string backup_id_delimiter;
};

extern const ParamDefaults ParamDefaults_t;

class ClusterUtils {
 public:
  // The agent version text (cached for the flag's path).
  static std::string GetVelmorVersion(const std::string& path);
  // Reads the flag's file once; later calls do nothing.
  static void Initialise();
  // The whole file without one trailing "\n"; "" (and a WARNING) when it
  // cannot be read.
  static std::string GetVelmorVersionInternal(const std::string& path);
  static int32_t GetInitialisedCounter();

 private:
  static std::mutex mu_;
  static int32_t initialised_;
  static std::string velmor_version_;
};

}  // namespace backint
}  // namespace saphana
