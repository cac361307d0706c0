// Defaults of hana_backint and the agent-version lookup.
#include "saphana/backint/backint_defaults.h"

#include "saphana/backint/multi_process_logger.h"
#include "utils/filesystem_file.h"
#include "utils/stringutils.h"
#include "utils/thrift/client.h"

DEFINE_string(velmor_agent_version_path, "/etc/velmor/conf/agent_version",
              "Path of VXA version file");

DECLARE_int32(thrift_conn_timeout);
DECLARE_int32(thrift_socket_max_recv_timeout);

namespace kvsnapshot {
namespace client {

// Both records live in this one file so that the second is built after the
// first.
const KVClientDefaults KVClientDefaults_t = {
    3, 5, 1000, 10000, 3, 9639, "/etc/velmor/keys/agent.pem", "/etc/velmor/keys/velmor.crt",
};

}  // namespace client
}  // namespace kvsnapshot

namespace saphana {
namespace backint {

namespace {
constexpr char kBackintLogSource[] = "saphana/backint/backint_defaults";
}  // namespace

const ParamDefaults ParamDefaults_t = {
    36,
    2097152,
    2097152,
    kvsnapshot::client::KVClientDefaults_t.max_api_attempts,
    kvsnapshot::client::KVClientDefaults_t.backoff_min_ms,
    kvsnapshot::client::KVClientDefaults_t.backoff_max_ms,
    kvsnapshot::client::KVClientDefaults_t.max_flow_attempts,
    FLAGS_thrift_conn_timeout,
    600,
    600,
    FLAGS_thrift_socket_max_recv_timeout,
    kvsnapshot::client::KVClientDefaults_t.max_client_creation_attempts,
    kvsnapshot::client::KVClientDefaults_t.kv_snapshot_port,
    kvsnapshot::client::KVClientDefaults_t.ssl_pub_key_path,
    kvsnapshot::client::KVClientDefaults_t.ssl_priv_key_path,
    ":::",
};

std::mutex ClusterUtils::mu_;
int32_t ClusterUtils::initialised_ = 0;
std::string ClusterUtils::velmor_version_;

std::string ClusterUtils::GetVelmorVersion(const std::string& path) {
  if (path != FLAGS_velmor_agent_version_path) return GetVelmorVersionInternal(path);
  Initialise();
  std::lock_guard<std::mutex> lock(mu_);
  return velmor_version_;
}

void ClusterUtils::Initialise() {
  std::lock_guard<std::mutex> lock(mu_);
  if (initialised_ != 0) return;
  BACKINT_LOG(INFO) << "Initialising cluster specific configs.";
  velmor_version_ = GetVelmorVersionInternal(FLAGS_velmor_agent_version_path);
  ++initialised_;
}

std::string ClusterUtils::GetVelmorVersionInternal(const std::string& path) {
  std::string text;
  const int rc = utils::filesystem::ReadFileIntoString(path, &text);
  if (rc != 0) {
    BACKINT_LOG(WARNING) << "Failed to read velmor cluster version file: " << path
                         << " Err code: " << rc;
    return "";
  }
  utils::StripSuffix(&text, "\n");
  return text;
}

int32_t ClusterUtils::GetInitialisedCounter() {
  std::lock_guard<std::mutex> lock(mu_);
  return initialised_;
}

}  // namespace backint
}  // namespace saphana
