// Reading and checking the backint parameter file.
#include "saphana/backint/backint_params.h"

#include <algorithm>
#include <cstring>
#include <sstream>

#include "saphana/backint/backint_defaults.h"
#include "saphana/backint/multi_process_logger.h"
#include "utils/ini_file.h"
#include "utils/stringutils.h"

namespace saphana {
namespace backint {

namespace {

constexpr char kBackintLogSource[] = "saphana/backint/backint_params";
constexpr char kSystemCopySection[] = "system_copy_restore";

utils::Status Refuse(const std::string& message) {
  BACKINT_LOG(ERROR) << message;
  return utils::Status::FromGenericExcepshun(message);
}

std::vector<std::string> NodeList(std::string value) {
  utils::StripSuffix(&value, ",");
  utils::StripWhitespace(&value);
  std::vector<std::string> nodes = utils::Split(value, ",");
  std::sort(nodes.begin(), nodes.end());
  nodes.erase(std::unique(nodes.begin(), nodes.end()), nodes.end());
  return nodes;
}

}  // namespace

int BackintParams::GetInteger(const std::string& value, int default_value) {
  if (value.empty()) return default_value;
  int out = 0;
  if (utils::ToInt(value, &out)) return out;
  BACKINT_LOG(WARNING) << "Could not parse " << value << " to int";
  return -1;
}

utils::Status BackintParams::ReadParamFile(const std::string& path,
                                           std::unique_ptr<BackintParams>* params) {
  BACKINT_LOG(INFO) << "Reading param file " << path;
  utils::ini::IniFile ini;
  utils::Status read = utils::ini::ReadIniFile(path, &ini);
  if (!read.ok()) {
    const int code = read.GetErrnoCode();
    const std::string message = "Error while reading parameter file " + path + ": " +
                                (code != 0 ? std::strerror(code < 0 ? -code : code) : read.Message());
    BACKINT_LOG(ERROR) << message;
    return utils::Status::FromGenericExcepshun(message, read);
  }
  if (ini.SectionCount() < 1 || ini.SectionCount() > 2) {
    return utils::Status::FromGenericExcepshun("Was expecting upto two sections. Got " +
                                               std::to_string(ini.SectionCount()));
  }
  const ParamDefaults& d = ParamDefaults_t;
  const std::string main = ini.SectionNames()[0];
  auto get = [&](const char* key) { return ini.Get(main, key); };
  auto number = [&](const char* key, int def) { return GetInteger(get(key), def); };

  std::unique_ptr<BackintParams> p(new BackintParams());
  p->db_id = get("db_id");
  p->sid = get("sid");
  p->hana_port = number("port", -1);
  p->max_workers = number("max_num_workers", d.max_num_workers);
  p->backup_chunk_size = number("backup_chunk_size", d.backup_chunk_size);
  p->restore_chunk_size = number("restore_chunk_size", d.restore_chunk_size);
  p->max_api_attempts = number("max_api_attempts", d.max_api_attempts);
  p->backoff_min_ms = number("backoff_min_ms", d.backoff_min_ms);
  p->backoff_max_ms = number("backoff_max_ms", d.backoff_max_ms);
  p->max_flow_attempts = number("max_flow_attempts", d.max_flow_attempts);
  p->thrift_conn_timeout_s = number("thrift_conn_timeout_s", d.thrift_conn_timeout_s);
  p->thrift_socket_send_timeout_s =
      number("thrift_socket_send_timeout_s", d.thrift_socket_send_timeout_s);
  p->thrift_socket_recv_timeout_s =
      number("thrift_socket_recv_timeout_s", d.thrift_socket_recv_timeout_s);
  p->thrift_socket_max_recv_timeout_s =
      number("thrift_socket_max_recv_timeout_s", d.thrift_socket_max_recv_timeout_s);
  p->node_ips = NodeList(get("node_ips"));
  p->max_client_creation_attempts =
      number("max_client_creation_attempts", d.max_client_creation_attempts);
  p->kv_snapshot_port = number("kv_snapshot_port", d.kv_snapshot_port);
  p->ssl_priv_key_path =
      ini.HasKey(main, "ssl_priv_key_path") ? get("ssl_priv_key_path") : d.ssl_priv_key_path;
  p->ssl_pub_key_path =
      ini.HasKey(main, "ssl_pub_key_path") ? get("ssl_pub_key_path") : d.ssl_pub_key_path;
  if (ini.HasSection(kSystemCopySection)) {
    p->src_db_name = ini.Get(kSystemCopySection, "db_name");
    p->src_db_id = ini.Get(kSystemCopySection, "db_id");
    p->src_instance_name = ini.Get(kSystemCopySection, "instance_name");
    p->src_instance_number = ini.Get(kSystemCopySection, "instance_number");
  }
  p->backup_id_delimiter = ini.HasKey(main, "backup_id_delimiter") ? get("backup_id_delimiter")
                                                                   : d.backup_id_delimiter;
  *params = std::move(p);
  BACKINT_LOG(INFO) << "Successfully read param file.";
  return utils::Status::OK();
}

utils::Status BackintParams::Validate() const {
  BACKINT_LOG(INFO) << "Validating params.";
  if (db_id.empty()) return Refuse("db_id field empty.");
  if (sid.empty()) return Refuse("sid field empty.");
  const std::pair<const char*, int32_t> numbers[] = {
      {"max_num_workers", max_workers},
      {"backup_chunk_size", backup_chunk_size},
      {"restore_chunk_size", restore_chunk_size},
      {"max_api_attempts", max_api_attempts},
      {"backoff_min_ms", backoff_min_ms},
      {"backoff_max_ms", backoff_max_ms},
      {"max_flow_attempts", max_flow_attempts},
      {"thrift_conn_timeout_s", thrift_conn_timeout_s},
      {"thrift_socket_send_timeout_s", thrift_socket_send_timeout_s},
      {"thrift_socket_recv_timeout_s", thrift_socket_recv_timeout_s},
      {"thrift_socket_max_recv_timeout_s", thrift_socket_max_recv_timeout_s},
      {"max_client_creation_attempts", max_client_creation_attempts},
      {"kv_snapshot_port", kv_snapshot_port},
  };
  for (const auto& n : numbers) {
    if (n.second < 0) return Refuse(std::string("Error reading ") + n.first);
  }
  if (max_workers == 0) return Refuse("max_num_workers must be at least 1.");
  const std::pair<const char*, int32_t> chunks[] = {
      {"backup_chunk_size", backup_chunk_size},
      {"restore_chunk_size", restore_chunk_size},
  };
  for (const auto& c : chunks) {
    if (c.second == 0 || c.second > kMaxChunkSize) {
      return Refuse(std::string(c.first) + " must be between 1 and " +
                    std::to_string(kMaxChunkSize) + ".");
    }
  }
  if (max_api_attempts == 0) return Refuse("max_api_attempts must be at least 1.");
  if (kv_snapshot_port < 1 || kv_snapshot_port > 65535) {
    return Refuse("kv_snapshot_port must be between 1 and 65535.");
  }
  if (node_ips.empty()) return Refuse("node_ips is empty. It least one node IP must be provided.");
  if (src_db_id.empty()) {
    if (!src_instance_name.empty() || !src_db_name.empty() || !src_instance_number.empty()) {
      return Refuse("src_db_id is empty.");
    }
  } else {
    if (src_instance_name.empty()) return Refuse("src_instance_name is empty.");
    if (src_db_name.empty()) return Refuse("src_db_name is empty.");
    if (src_instance_number.empty()) return Refuse("src_instance_number is empty.");
  }
  return utils::Status::OK();
}

utils::thrift::ThriftClientTimeoutParams BackintParams::ThriftConnTimeout() const {
  utils::thrift::ThriftClientTimeoutParams t;
  t.conn_timeout = thrift_conn_timeout_s;
  t.send_timeout = thrift_socket_send_timeout_s;
  t.recv_timeout = thrift_socket_recv_timeout_s;
  t.max_recv_timeout = thrift_socket_max_recv_timeout_s;
  return t;
}

utils::Status BackintParams::InitParams(const std::string& path,
                                        std::unique_ptr<BackintParams>* params) {
  if (path.empty()) {
    return utils::Status::FromGenericExcepshun(
        "Parameter file not provided. Caused likely by not specifying paramfile path in backint "
        "settings of SAP HANA. Check global.ini file to confirm");
  }
  std::unique_ptr<BackintParams> read;
  utils::Status s = ReadParamFile(path, &read);
  if (!s.ok()) {
    BACKINT_LOG(ERROR) << "Reading param file failed.";
    return s;
  }
  s = read->Validate();
  if (!s.ok()) {
    BACKINT_LOG(ERROR) << "Param validation failed.";
    return s;
  }
  const BackintParams& p = *read;
  std::ostringstream line;
  line << "Read Params :"
       << " db_id=" << p.db_id << ", sid=" << p.sid << ", src_db_id=" << p.src_db_id
       << ", src_instance_name=" << p.src_instance_name << ", src_db_name=" << p.src_db_name
       << ", src_instance_number=" << p.src_instance_number << ", hana_port=" << p.hana_port
       << ", max_workers=" << p.max_workers << ", backup_chunk_size=" << p.backup_chunk_size
       << ", restore_chunk_size=" << p.restore_chunk_size
       << ", max_api_attempts=" << p.max_api_attempts << ", backoff_min_ms=" << p.backoff_min_ms
       << ", backoff_max_ms=" << p.backoff_max_ms << ", max_flow_attempts=" << p.max_flow_attempts
       << ", max_client_creation_attempts=" << p.max_client_creation_attempts
       << ", kv_snapshot_port=" << p.kv_snapshot_port
       << ", ssl_priv_key_path=" << p.ssl_priv_key_path
       << ", ssl_pub_key_path=" << p.ssl_pub_key_path
       << ", backup_id_delimiter=" << p.backup_id_delimiter;
  BACKINT_LOG(INFO) << line.str();
  *params = std::move(read);
  return utils::Status::OK();
}

}  // namespace backint
}  // namespace saphana
