#include "hana_backint_legacy/param_handler.h"

#include <fcntl.h>
#include <ini.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hana_backint_legacy/aes_decryption.h"
#include "hana_backint_legacy/backint_log.h"

namespace backint {
namespace {

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string Trim(const std::string& text) {
  const char* kBlanks = " \t\r\n\v\f";
  const size_t begin = text.find_first_not_of(kBlanks);
  if (begin == std::string::npos) return "";
  const size_t end = text.find_last_not_of(kBlanks);
  return text.substr(begin, end - begin + 1);
}

int32_t Low32(long value) { return static_cast<int32_t>(static_cast<uint32_t>(value)); }

bool ReadableByOthers(const struct stat& st) { return (st.st_mode & (S_IRGRP | S_IROTH)) != 0; }

// The password key: the built-in one, or the content of the key file that
// section "velmor" names. False when a named key file gives no valid key.
bool LoadPasswordKey(const IniFile& reader, std::string* key) {
  const std::string path = reader.Get(kVelmorSection, kPasswordKeyFileKey, "");
  if (path.empty()) {
    *key = kDefaultPasswordKey;
    return true;
  }
  // Non-blocking, so a FIFO named here is refused below instead of waiting
  // for a writer.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    BACKINT_LOG(ERROR) << "Password key file could not be opened: " << path << ", errno "
                       << errno;
    return false;
  }
  struct stat st;
  std::string content;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
            static_cast<size_t>(st.st_size) <= kMaxKeyFileBytes;
  if (ok) {
    if (ReadableByOthers(st)) {
      BACKINT_LOG(WARNING) << "Password key file is readable by group or others: " << path;
    }
    char buffer[kMaxKeyFileBytes + 1];
    ssize_t n = 0;
    while (content.size() <= kMaxKeyFileBytes &&
           ((n = read(fd, buffer, sizeof(buffer))) > 0 || (n < 0 && errno == EINTR))) {
      if (n > 0) content.append(buffer, static_cast<size_t>(n));
    }
    ok = n == 0 && content.size() <= kMaxKeyFileBytes;
  }
  close(fd);
  const std::string trimmed = Trim(content);
  if (!ok || !IsValidPasswordKey(trimmed)) {
    BACKINT_LOG(ERROR) << "Password key file does not hold a valid password key: " << path;
    return false;
  }
  *key = trimmed;
  return true;
}

}  // namespace

IniFile::IniFile(const std::string& path) {
  FILE* file = fopen(path.c_str(), "re");
  if (file == nullptr) {
    open_error_ = std::strerror(errno);
    error_ = -1;
    return;
  }
  struct stat st;
  if (fstat(fileno(file), &st) != 0) {
    open_error_ = std::strerror(errno);
    fclose(file);
    error_ = -1;
    return;
  }
  if (static_cast<size_t>(st.st_size) > kMaxParamFileBytes) {
    open_error_ = "larger than " + std::to_string(kMaxParamFileBytes) + " bytes";
    fclose(file);
    error_ = -1;
    return;
  }
  group_or_other_readable_ = ReadableByOthers(st);
  error_ = ini_parse_file(file, &IniFile::Handler, this);
  fclose(file);
}

std::string IniFile::MakeKey(const std::string& section, const std::string& name) {
  return Lower(section) + "=" + Lower(name);
}

int IniFile::Handler(void* user, const char* section, const char* name, const char* value) {
  auto* self = static_cast<IniFile*>(user);
  std::string& stored = self->values_[MakeKey(section, name)];
  if (!stored.empty()) stored += "\n";
  stored += value != nullptr ? value : "";
  self->sections_.insert(section);
  return 1;
}

bool IniFile::HasValue(const std::string& section, const std::string& name) const {
  return values_.count(MakeKey(section, name)) != 0;
}

std::string IniFile::Get(const std::string& section, const std::string& name,
                         const std::string& default_value) const {
  const auto it = values_.find(MakeKey(section, name));
  return it == values_.end() ? default_value : it->second;
}

long IniFile::GetInteger(const std::string& section, const std::string& name,
                         long default_value) const {
  const auto it = values_.find(MakeKey(section, name));
  if (it == values_.end()) return default_value;
  const char* text = it->second.c_str();
  char* end = nullptr;
  const long n = strtol(text, &end, 0);
  return end > text ? n : default_value;
}

bool IniFile::GetBoolean(const std::string& section, const std::string& name,
                         bool default_value) const {
  const auto it = values_.find(MakeKey(section, name));
  if (it == values_.end()) return default_value;
  const std::string value = Lower(it->second);
  if (value == "true" || value == "yes" || value == "on" || value == "1") return true;
  if (value == "false" || value == "no" || value == "off" || value == "0") return false;
  return default_value;
}

std::vector<std::string> GetDatabaseNames(const IniFile& reader) {
  std::vector<std::string> names;
  for (const std::string& section : reader.Sections()) {
    if (section != kVelmorSection && section != kUserSection) names.push_back(section);
  }
  return names;  // a std::set iterates in ascending byte order
}

int32_t ParseParamFile(backint_params& params, const std::string& path, bool reads_data) {
  BACKINT_LOG(INFO) << "Start param parse";
  const IniFile reader(path);
  if (reader.ParseError() < 0) {
    BACKINT_LOG(ERROR) << "Error in opening parameter file " << path << ": "
                       << reader.OpenError();
    return reader.ParseError();
  }
  if (reader.GroupOrOtherReadable()) {
    BACKINT_LOG(WARNING) << "Parameter file is readable by group or others: " << path;
  }
  const char* v = kVelmorSection;
  params.artificial_delay_ms = Low32(reader.GetInteger(v, "artificial_delay_ms", 0));
  params.pause_backint = reader.GetBoolean(v, "pause_backint", false);
  params.hostname = reader.Get(v, "hostname", "");
  params.restore_hostname = reader.Get(v, "restore_hostname", params.hostname);
  params.port = Low32(reader.GetInteger(v, "port", 443));
  params.cert_file = reader.Get(v, "cert_file", "");
  params.replication = reader.GetBoolean(v, "replication", false);
  params.max_logfile_size = Low32(reader.GetInteger(v, "max_logfile_size", 33554432));
  params.heartbeat_time_sec = Low32(reader.GetInteger(v, "heartbeat_time_sec", 30));
  params.reference_expiry_minutes = Low32(reader.GetInteger(v, "reference_expiry_minutes", 10));
  params.begin_snapshot_retries = Low32(reader.GetInteger(v, "begin_snapshot_retries", 100));
  params.snapshot_status_polling_interval_sec =
      Low32(reader.GetInteger(v, "snapshot_status_polling_interval_sec", 10));
  params.max_begin_retry_delay_sec = Low32(reader.GetInteger(v, "max_begin_retry_delay_sec", 60));
  params.backup_chunk_size = Low32(reader.GetInteger(v, "backup_chunk_size", 2097152));
  params.restore_chunk_size = Low32(reader.GetInteger(v, "restore_chunk_size", 65536));
  params.max_num_workers = Low32(reader.GetInteger(v, "max_num_workers", 10));
  params.enable_sendlog_log_backups = reader.GetBoolean(v, "enable_sendlog_log_backups", false);
  params.enable_sendlog_data_backups = reader.GetBoolean(v, "enable_sendlog_data_backups", true);
  params.validate_cert = reader.GetBoolean(v, "validate_cert", false);
  params.rest_connect_timeout_sec =
      Low32(reader.GetInteger(v, kRestConnectTimeoutKey, kDefaultRestConnectTimeoutSec));
  params.rest_stall_timeout_sec =
      Low32(reader.GetInteger(v, kRestStallTimeoutKey, kDefaultRestStallTimeoutSec));
  params.rest_call_timeout_sec =
      Low32(reader.GetInteger(v, kRestCallTimeoutKey, kDefaultRestCallTimeoutSec));
  BACKINT_LOG(INFO) << "Parsed velmor credentials";

  params.username = reader.Get(kUserSection, "username", "");
  const std::string stored_password = reader.Get(kUserSection, "password", "");
  BACKINT_LOG(INFO) << "Parsed user credentials";
  std::string key;
  params.password = LoadPasswordKey(reader, &key) ? DecryptPassword(stored_password, key) : "";

  const std::vector<std::string> names = GetDatabaseNames(reader);
  BACKINT_LOG(INFO) << "Db count=" << names.size();
  for (const std::string& name : names) {
    MVDetails details;
    details.data_mv.mv_id = reader.Get(name, "data_mv_id", "");
    details.data_mv.mount_path = reader.Get(name, "data_mount_path", "");
    details.data_mv.mv_type = 0;
    details.log_mv.mv_id = reader.Get(name, "log_mv_id", "");
    details.log_mv.mount_path = reader.Get(name, "log_mount_path", "");
    details.log_mv.mv_type = 1;
    if (reads_data) {
      details.live_mount = reader.GetBoolean(name, "live_mount", false);
      const std::string read_data_path = reader.Get(name, "read_data_mount_path", "");
      const std::string read_log_path = reader.Get(name, "read_log_mount_path", "");
      const std::string read_data_id = reader.Get(name, "read_data_mv_id", "");
      const std::string read_log_id = reader.Get(name, "read_log_mv_id", "");
      if (!read_data_path.empty() && !read_log_path.empty() && !read_data_id.empty() &&
          !read_log_id.empty()) {
        details.data_mv.mv_id = read_data_id;
        details.data_mv.mount_path = read_data_path;
        details.log_mv.mv_id = read_log_id;
        details.log_mv.mount_path = read_log_path;
      }
    }
    params.mv_details[name] = details;
  }
  BACKINT_LOG(INFO) << "Parsed all MVs";
  BACKINT_LOG(INFO) << "Done param parse";
  return reader.ParseError();
}

int32_t ValidateParams(const backint_params& params, const std::string& function) {
  const bool reads_data = function == "restore" || function == "inquire";
  const std::string& host = reads_data ? params.restore_hostname : params.hostname;
  if (host.empty()) BACKINT_LOG(ERROR) << "hostname/restore hostname field empty.";
  if (params.username.empty()) {
    BACKINT_LOG(ERROR) << "username field empty.";
    if (params.password.empty()) BACKINT_LOG(ERROR) << "password field empty.";
    return -1;
  }
  if (params.password.empty()) {
    BACKINT_LOG(ERROR) << "password field empty.";
    return -1;
  }
  if (host.empty()) return -1;
  BACKINT_LOG(INFO) << "velmor username=" << params.username << " host:" << params.hostname
                    << " restore_host:" << params.restore_hostname;
  if (params.max_logfile_size < 1) {
    BACKINT_LOG(ERROR) << "Max logfile size set to non positive number.";
    return -1;
  }
  if (params.max_num_workers < 1) {
    BACKINT_LOG(ERROR) << "Max number of workers set to non positive number.";
    return -1;
  }
  if (params.backup_chunk_size < 1) {
    BACKINT_LOG(ERROR) << "Backup chunk size set to non positive number.";
    return -1;
  }
  if (params.restore_chunk_size < 1) {
    BACKINT_LOG(ERROR) << "Restore chunk size set to non positive number.";
    return -1;
  }
  if (params.rest_connect_timeout_sec < 1 || params.rest_stall_timeout_sec < 1) {
    BACKINT_LOG(ERROR) << kRestConnectTimeoutKey << " and " << kRestStallTimeoutKey
                       << " must be positive numbers of seconds.";
    return -1;
  }
  if (params.rest_call_timeout_sec < 1) {
    BACKINT_LOG(ERROR) << kRestCallTimeoutKey << " must be a positive number of seconds.";
    return -1;
  }
  if (params.validate_cert && params.cert_file.empty()) {
    BACKINT_LOG(ERROR) << "Validate Certificate is true but certificate file not given";
    return -1;
  }
  if (params.replication && function == "backup") {
    BACKINT_LOG(INFO) << "System configured to be restored from replicated MVs";
    return 0;
  }
  if (params.mv_details.empty()) {
    BACKINT_LOG(INFO) << "No DBs are configured in parameter file.";
    return -1;
  }
  std::set<std::string> mount_paths;
  for (const auto& entry : params.mv_details) {
    const MVDetails& d = entry.second;
    if (d.data_mv.mv_id.empty() || d.data_mv.mount_path.empty() || d.log_mv.mv_id.empty() ||
        d.log_mv.mount_path.empty()) {
      BACKINT_LOG(ERROR) << "MV details field empty for mv=" << entry.first
                         << ", data_id=" << d.data_mv.mv_id
                         << ", data_path=" << d.data_mv.mount_path
                         << ", log_id=" << d.log_mv.mv_id << ", log_path=" << d.log_mv.mount_path;
      return -1;
    }
    if (params.mv_details.size() > 1 && entry.first.empty()) {
      BACKINT_LOG(ERROR) << "Database name not given in the header of Managed Volume block.";
      return -1;
    }
    mount_paths.insert(d.log_mv.mount_path);
    mount_paths.insert(d.data_mv.mount_path);
  }
  if (mount_paths.size() == 2 * params.mv_details.size()) {
    BACKINT_LOG(INFO) << "Parameter validation succeeded.";
    return 0;
  }
  BACKINT_LOG(ERROR) << "Mount points of two or more databases are the same.";
  return -1;
}

}  // namespace backint
