#include "vxa/backup_agent_saphana.h"

#include <fcntl.h>

#include <cerrno>
#include <set>
#include <utility>
#include <string>
#include <vector>

#include "utils/filesystem.h"
#include "utils/log.h"
#include "utils/scoped_profile_context.h"
#include "utils/status.h"
#include "utils/stringutils.h"
#include "vxa/backup_agent_debug.h"
#include "vxa/backup_agent_helper.h"
#include "vxa/backup_agent_utils.h"
#include "vxa/saphana/param_file_helper.h"
#include "vxa/saphana/sap_hana_agent.h"
#include "vxa/saphana/sap_hana_paths.h"
#include "vxa/saphana/sap_hana_utils.h"

namespace vxa {

namespace {

void Store(const utils::Status& status, common::Status* record) {
  status.SetAndLogCommonStatus(record, true);
}

// Files of the agent outside its program directory.
constexpr char kAgentKeyPath[] = "/etc/velmor/keys/agent.pem";
constexpr char kAgentCertificatePath[] = "/etc/velmor/keys/velmor.crt";
constexpr char kSapHanaLogDir[] = "/var/log/velmor/sap_hana_v2";
constexpr char kSapSysGroup[] = "sapsys";
constexpr char kSystemDb[] = "SYSTEMDB";

std::string AdminUser(const std::string& sid) {
  std::string admin;
  utils::ToLower(sid, &admin);
  return admin + saphana::kAdm;
}

// The SID and the database name become path components (and the database
// name a file name) of paths that root creates, links, rewrites and
// removes: both must pass their character rule before any path is formed.
// A refusal is logged and assigned to *record as a generic failure.
bool NamesAreValid(const std::string& sid, const std::string* db_name, common::Status* record) {
  std::string message;
  if (!saphana::IsValidSid(sid)) {
    message = "Invalid SID " + sid +
              ": it must be three upper-case letters or digits beginning with a letter";
  } else if (db_name != nullptr && !saphana::IsValidParamFileDatabaseName(*db_name)) {
    message = "Invalid database name " + *db_name + ": only letters, digits and _ are allowed";
  }
  if (message.empty()) return true;
  CLOG(ERROR) << message;
  *record = utils::Status::FromGenericExcepshun(message).ToCommonStatus();
  return false;
}

// A directory held open without following a link at its last component:
// entries made through Entry() land in the directory that was checked, even
// when another one (or a link) is swapped in at its name meanwhile.
class PinnedDirectory {
 public:
  PinnedDirectory(BackupAgentUtils::FsPtr fs, const std::string& path) : fs_(std::move(fs)) {
    const int r = fs_->Open(path, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, &fd_);
    if (r != 0) {
      fd_ = -1;
      // A link at the name is no directory of ours.
      error_ = r == -ELOOP ? -ENOTDIR : r;
    }
  }
  ~PinnedDirectory() {
    if (fd_ >= 0) fs_->Close(fd_);
  }
  PinnedDirectory(const PinnedDirectory&) = delete;
  PinnedDirectory& operator=(const PinnedDirectory&) = delete;

  int error() const { return error_; }
  // The path of the entry name inside the pinned directory.
  std::string Entry(const std::string& name) const {
    return "/proc/self/fd/" + std::to_string(fd_) + "/" + name;
  }

 private:
  BackupAgentUtils::FsPtr fs_;
  int fd_ = -1;
  int error_ = 0;
};

}  // namespace

void BackupAgentSaphanaHandler::ping(PingResponse& response, const PingRequest& request) {
  BackupAgentDebug::printDebugRequest(request, BackupAgentDebug::Identity());
  response.status = utils::Status::OK().ToCommonStatus();
}

void BackupAgentSaphanaHandler::pingSapHana(PingSapHanaResponse& response,
                                            const PingSapHanaRequest&) {
  response.status = utils::Status::UNIMPLEMENTED().ToCommonStatus();
}

void BackupAgentSaphanaHandler::getSapHanaHostType(GetSapHanaHostTypeResponse& response,
                                                   const GetSapHanaHostTypeRequest& request) {
  utils::ScopedProfileContext scope(request.context);
  Store(helper_->sap_hana_agent->GetHostType(request.connection_properties, &response.host_type),
        &response.status);
}

void BackupAgentSaphanaHandler::discoverSapHana(DiscoverSapHanaResponse& response,
                                                const DiscoverSapHanaRequest& request) {
  utils::ScopedProfileContext scope(request.context);
  const saphana::SapHanaAgent& agent = *helper_->sap_hana_agent;
  const SapHanaConnectionProperties& p = request.connection_properties;
  response.is_system_replication_enabled = false;
  utils::Status status = agent.GetAllDatabases(p, &response.sap_hana_databases);
  if (!status.ok()) return Store(status, &response.status);
  status = agent.GetAllHosts(p, &response.sap_hana_hosts, &response.is_system_replication_enabled);
  if (!status.ok()) return Store(status, &response.status);
  (void)agent.GetSystemInformation(p, &response.version);
  std::string timestamp;
  (void)agent.GetCurrentTimestampInUtc(p, &timestamp);
  if (!utils::IsBlank(&timestamp)) response.__set_current_timestamp_utc(timestamp);
  Store(status, &response.status);
}

void BackupAgentSaphanaHandler::startSapHanaBackup(StartSapHanaBackupResponse& response,
                                                   const StartSapHanaBackupRequest& request) {
  utils::ScopedProfileContext scope(request.context);
  Store(helper_->sap_hana_agent->StartBackup(request.connection_properties, request.db_name,
                                             request.backup_prefix, request.backup_type,
                                             &response.backup_id),
        &response.status);
}

void BackupAgentSaphanaHandler::getSapHanaBackupStatus(
    GetSapHanaBackupStatusResponse& response, const GetSapHanaBackupStatusRequest& request) {
  utils::ScopedProfileContext scope(request.context);
  Store(helper_->sap_hana_agent->GetBackupStatus(request.connection_properties, request.db_name,
                                                 request.backup_id, &response.catalog_entry),
        &response.status);
}

void BackupAgentSaphanaHandler::getSapHanaCatalog(GetSapHanaCatalogResponse& response,
                                                  const GetSapHanaCatalogRequest& request) {
  utils::ScopedProfileContext scope(request.context);
  const saphana::SapHanaAgent& agent = *helper_->sap_hana_agent;
  const SapHanaConnectionProperties& p = request.connection_properties;
  const int64_t backup_id = request.__isset.backup_id ? request.backup_id : -1;
  const int64_t after_backup_id = request.__isset.after_backup_id ? request.after_backup_id : -1;
  const std::string after_timestamp =
      request.__isset.after_timestamp ? request.after_timestamp : std::string();
  const int64_t limit = request.__isset.num_entries_limit ? request.num_entries_limit : -1;
  utils::Status status =
      agent.GetBackupCatalog(p, request.db_name, request.backup_types, backup_id,
                             after_backup_id, after_timestamp, limit, &response.catalog_entries);
  if (!status.ok() || response.catalog_entries.empty()) return Store(status, &response.status);

  const int64_t first = response.catalog_entries.front().backup_id;
  const int64_t last = response.catalog_entries.back().backup_id;
  std::set<int64_t> ids;
  for (const auto& entry : response.catalog_entries) ids.insert(entry.backup_id);
  auto files = std::make_shared<std::vector<SapHanaBackupCatalogFileEntry>>();
  status = agent.GetBackupFileCatalog(p, request.db_name, request.backup_types, backup_id, first,
                                      last, files);
  std::string timestamp;
  (void)agent.GetCurrentTimestampInUtc(p, &timestamp);
  if (!utils::IsBlank(&timestamp)) response.__set_current_timestamp_utc(timestamp);
  for (const auto& file : *files) {
    if (ids.count(file.backup_id) != 0) response.catalog_file_entries.push_back(file);
  }
  Store(status, &response.status);
}

void BackupAgentSaphanaHandler::deleteSapHanaBackup(DeleteSapHanaBackupResponse& response,
                                                    const DeleteSapHanaBackupRequest& request) {
  utils::ScopedProfileContext scope(request.context);
  const bool has_id = request.__isset.backup_id;
  const bool has_all_before = request.__isset.all_before_backup_id;
  std::string message;
  if (has_id && has_all_before) {
    message = "Both backup_id and all_before_backup_id are set. Only one of them must be set.";
  } else if (has_id && request.delete_location != DeleteSapHanaBackupFileLocation::NONE &&
             request.delete_location != DeleteSapHanaBackupFileLocation::COMPLETE) {
    message = "Delete backup location can only be NONE or COMPLETE if backup_id is set";
  } else if (!has_id && !has_all_before) {
    message = "Neither backup_id nor all_before_backup_id is set. Only one of them must be set.";
  }
  if (!message.empty()) {
    CLOG(ERROR) << message;
    response.status = utils::Status::FromGenericExcepshun(message).ToCommonStatus();
    return;
  }
  Store(helper_->sap_hana_agent->DeleteSapHanaBackup(
            request.connection_properties, request.db_name, request.delete_location, has_id,
            has_all_before, request.backup_id, request.all_before_backup_id),
        &response.status);
}

void BackupAgentSaphanaHandler::deleteSapHanaBackupFiles(
    DeleteSapHanaBackupFilesResponse& response, const DeleteSapHanaBackupFilesRequest& request) {
  utils::ScopedProfileContext scope(request.context);
  std::vector<SapHanaDeleteBackupFileRequestEntry> entries = request.backup_files;
  Store(helper_->sap_hana_agent->DeleteBackupFilesUsingBackint(
            request.sid, request.db_name, request.backint_path, request.paramfile_path,
            std::move(entries), &response.backup_file_entries),
        &response.status);
}

void BackupAgentSaphanaHandler::inquireSapHanaBackupFiles(
    InquireSapHanaBackupFilesResponse& response, const InquireSapHanaBackupFilesRequest& request) {
  utils::ScopedProfileContext scope(request.context);
  std::vector<SapHanaInquireBackupFileRequestEntry> entries;
  for (const auto& file : request.backup_files) {
    SapHanaInquireBackupFileRequestEntry entry;
    entry.__set_file_name(file.__isset.file_name ? file.file_name : std::string());
    entry.__set_external_backup_id(file.__isset.external_backup_id ? file.external_backup_id
                                                                   : std::string());
    entries.push_back(std::move(entry));
  }
  Store(helper_->sap_hana_agent->InquireBackupFilesUsingBackint(
            request.sid, request.db_name, request.backint_path, request.paramfile_path,
            std::move(entries), &response.backup_file_entries),
        &response.status);
}

void BackupAgentSaphanaHandler::cancelSapHanaBackup(CancelSapHanaBackupResponse& response,
                                                    const CancelSapHanaBackupRequest& request) {
  utils::ScopedProfileContext scope(request.context);
  Store(helper_->sap_hana_agent->CancelSapHanaBackup(request.connection_properties,
                                                     request.db_name, request.backup_id),
        &response.status);
}

void BackupAgentSaphanaHandler::configureSapHanaRestore(
    ConfigureSapHanaRestoreResponse& response, const ConfigureSapHanaRestoreRequest& request) {
  utils::ScopedProfileContext scope(request.context);
  if (!NamesAreValid(request.connection_properties.sid, &request.db_name, &response.status)) {
    return;
  }
  const std::string path = saphana::GetVelmorDbConfigDir(request.connection_properties.sid,
                                                         request.db_name) +
                           saphana::GetParamfileName(request.db_name);
  const SourceSapHanaDatabaseMetadata& source = request.source_metadata;
  CLOG(INFO) << "Received configureSapHanaRestore request " << ", paramfile_path = " << path
             << ", src_db_id = " << request.source_snappable_id
             << ", src_instance_number = " << source.instance_number
             << ", src_instance_name = " << source.instance_name
             << ", src_db_name = " << source.db_name;
  const utils::Status status = helper_->sap_hana_agent->AddOrUpdateRestoreDbToParamFile(
      source.instance_name, source.instance_number, source.db_name, request.source_snappable_id,
      path);
  if (!status.ok()) {
    CLOG(ERROR) << "Failed to update paramfile " << path;
  } else {
    CLOG(INFO) << "Successfully updated paramfile " << path;
  }
  Store(status, &response.status);
}

void BackupAgentSaphanaHandler::unconfigureSapHanaRestore(
    UnconfigureSapHanaRestoreResponse& response, const UnconfigureSapHanaRestoreRequest& request) {
  utils::ScopedProfileContext scope(request.context);
  if (!NamesAreValid(request.connection_properties.sid, &request.db_name, &response.status)) {
    return;
  }
  const std::string path = saphana::GetVelmorDbConfigDir(request.connection_properties.sid,
                                                         request.db_name) +
                           saphana::GetParamfileName(request.db_name);
  CLOG(INFO) << "Received unconfigureSapHanaRestore request " << ", paramfile_path = " << path;
  const utils::Status status = helper_->sap_hana_agent->RemoveRestoreDbFromParamFile(path);
  if (!status.ok()) {
    CLOG(ERROR) << "Failed to update paramfile " << path;
  } else {
    CLOG(INFO) << "Successfully updated paramfile " << path;
  }
  Store(status, &response.status);
}

void BackupAgentSaphanaHandler::configureSapBackint(ConfigureSapBackintResponse& response,
                                                    const ConfigureSapBackintRequest& request) {
  utils::ScopedProfileContext scope(request.context);
  const SapHanaConnectionProperties& p = request.connection_properties;
  if (!NamesAreValid(p.sid, &request.db_name, &response.status)) return;
  BackupAgentUtils::OpLatencies* latencies =
      request.collect_latencies ? &response.op_latencies : nullptr;
  const std::string config_dir = saphana::GetHanaConfigDir(p.sid);
  const std::string config_dir_path = config_dir.substr(0, config_dir.size() - 1);
  const std::string name = saphana::GetParamfileName(request.db_name);

  // The configuration directory belongs to SAP HANA's administrator: one
  // this call creates gets <sid>adm:sapsys 0750; an existing one is left.
  utils::Status status =
      BackupAgentUtils::CreateDirectoryHelper(helper_->file_system, config_dir_path, true,
                                              latencies);
  const bool created = status.ok();
  if (!created && status.GetErrnoCode() == -EEXIST) {
    status = BackupAgentUtils::CreateDirectoryHelper(helper_->file_system, config_dir_path,
                                                     false, nullptr);
  }
  // Links are made inside the directory as root, and its owner can rename
  // it and plant a link in its place: the directory is held open without
  // following a link and the parameter-file link is made through that
  // handle, so it lands in the directory checked here or nowhere.
  const PinnedDirectory pinned(helper_->file_system, config_dir_path);
  if (status.ok() && pinned.error() != 0) {
    status = utils::Status::FromErrnoExcepshun(pinned.error(),
                                               config_dir_path + " is not a directory");
  }
  if (status.ok() && created) {
    status = BackupAgentUtils::UpdateLinuxPathPermissions(config_dir_path, AdminUser(p.sid),
                                                          kSapSysGroup, 0750,
                                                          helper_->file_system);
  }
  if (!status.ok()) {
    CLOG(ERROR) << "Failed to create directory " << config_dir;
    return Store(status, &response.status);
  }
  CLOG(INFO) << "Created directory " << config_dir;

  const std::string paramfile_link = config_dir + name;
  struct Link {
    std::string path;    // as logged and as SAP HANA reads it
    std::string made_at;  // where it is made
    std::string target;
  };
  const Link links[] = {
      {saphana::GetHanaBackintPath(p.sid), saphana::GetHanaBackintPath(p.sid),
       std::string(saphana::kVelmorSapHanaDir) + "hana_backint"},
      {paramfile_link, pinned.Entry(name),
       saphana::GetVelmorDbConfigDir(p.sid, request.db_name) + name}};
  for (const auto& link : links) {
    status = BackupAgentUtils::CreateSymlinkInternal(link.made_at, link.target,
                                                     helper_->file_system, latencies);
    if (!status.ok()) {
      CLOG(ERROR) << "Failed to create symlink " << link.path << " <- " << link.target;
      return Store(status, &response.status);
    }
    CLOG(INFO) << "Created symlink " << link.path << " <- " << link.target;
  }

  status = helper_->sap_hana_agent->UnsetHostParameters(p, request.db_name);
  if (!status.ok()) {
    CLOG(ERROR) << "Failed to unset host layer configuration." << status.ToString();
    return Store(status, &response.status);
  }
  Store(helper_->sap_hana_agent->ConfigureDatabase(p, request.db_name, paramfile_link),
        &response.status);
}

void BackupAgentSaphanaHandler::setupSapBackint(SetupSapBackintResponse& response,
                                                const SetupSapBackintRequest& request) {
  utils::ScopedProfileContext scope(request.context);
  const SapHanaConnectionProperties& p = request.connection_properties;
  if (!NamesAreValid(p.sid, &request.db_name, &response.status)) return;
  BackupAgentUtils::OpLatencies* latencies =
      request.collect_latencies ? &response.op_latencies : nullptr;
  const std::string system_dir = saphana::GetVelmorSystemConfigDir(p.sid);
  const std::string db_dir = saphana::GetVelmorDbConfigDir(p.sid, request.db_name);
  const std::string paramfile = db_dir + saphana::GetParamfileName(request.db_name);
  const std::string admin = AdminUser(p.sid);

  // The system directory is made root-owned 0755 (the process's own, as
  // the helper creates it); an existing one is left as it is.
  std::vector<std::string> directories = {system_dir, db_dir};
  bool log_dir_exists = false;
  const int checked = utils::filesystem::Exists(kSapHanaLogDir, &log_dir_exists);
  if (checked != 0) {
    const std::string message = "Failed to verify directory exists. Error: " +
                                std::to_string(checked) + " Directory : " + kSapHanaLogDir;
    CLOG(ERROR) << message;
    response.status = utils::Status::FromGenericExcepshun(message).ToCommonStatus();
    return;
  }
  if (!log_dir_exists) {
    CLOG(INFO) << "Fresh SAP setup. Create :" << kSapHanaLogDir;
    directories.push_back(kSapHanaLogDir);
  }
  for (const std::string& dir : directories) {
    const utils::Status status =
        BackupAgentUtils::CreateDirectoryHelper(helper_->file_system, dir, false, latencies);
    if (!status.ok()) {
      CLOG(ERROR) << "Failed to create directory " << dir;
      return Store(status, &response.status);
    }
    CLOG(INFO) << "Created directory " << dir;
  }

  utils::Status status = helper_->sap_hana_agent->CreateOrUpdateParamfile(
      p, request.db_name, request.db_id, request.node_ips, paramfile);
  if (!status.ok()) {
    CLOG(ERROR) << "Failed to create/validate paramfile " << paramfile;
    return Store(status, &response.status);
  }
  CLOG(INFO) << "Successfully created/validated paramfile " << paramfile;

  // Owners and modes; the system database keeps its files from the group.
  // Root's files come first, so a missing administrator user stops the
  // call after them. The helper acts on the entry itself: a link planted at
  // a path is never followed.
  const bool system_db = request.db_name == kSystemDb;
  struct Row {
    std::string path;
    std::string owner;
    std::string group;  // "" for the owner's primary group
    uint32_t mode;
  };
  const Row rows[] = {
      {kAgentKeyPath, "root", kSapSysGroup, 0440},
      {kAgentCertificatePath, "root", kSapSysGroup, 0640},
      {kSapHanaLogDir, "root", kSapSysGroup, 0775},
      {db_dir, admin, "", system_db ? 0700u : 0750u},
      {paramfile, admin, "", system_db ? 0600u : 0640u},
  };
  for (const Row& row : rows) {
    status = BackupAgentUtils::UpdateLinuxPathPermissions(row.path, row.owner, row.group,
                                                          row.mode, helper_->file_system);
    if (!status.ok()) {
      CLOG(ERROR) << "Failed to update permissions to " << row.path;
      return Store(status, &response.status);
    }
    CLOG(INFO) << "Updated permissions to " << row.path;
  }
  Store(utils::Status::OK(), &response.status);
}

void BackupAgentSaphanaHandler::resetSapDbConfig(ResetSapDbConfigResponse& response,
                                                 const ResetSapDbConfigRequest& request) {
  utils::ScopedProfileContext scope(request.context);
  if (!NamesAreValid(request.connection_properties.sid, &request.db_name, &response.status)) {
    return;
  }
  const std::string link = saphana::GetHanaConfigDir(request.connection_properties.sid) +
                           saphana::GetParamfileName(request.db_name);
  const utils::Status status = BackupAgentUtils::ForceDeleteFile(link);
  if (!status.ok()) {
    CLOG(ERROR) << "Failed to delete symlink " << link;
    return Store(status, &response.status);
  }
  CLOG(INFO) << "Deleted symlink " << link;
  // Best effort: the link is gone, so SAP HANA no longer reaches the agent's
  // parameter file whatever the database answers.
  (void)helper_->sap_hana_agent->UnconfigureDatabase(request.connection_properties,
                                                     request.db_name);
  Store(utils::Status::OK(), &response.status);
}

void BackupAgentSaphanaHandler::resetSapSystemConfig(ResetSapSystemConfigResponse& response,
                                                     const ResetSapSystemConfigRequest& request) {
  utils::ScopedProfileContext scope(request.context);
  if (!NamesAreValid(request.sid, nullptr, &response.status)) return;
  const std::string link = saphana::GetHanaBackintPath(request.sid);
  const utils::Status status = BackupAgentUtils::ForceDeleteFile(link);
  if (!status.ok()) {
    CLOG(ERROR) << "Failed to delete symlink " << link;
  } else {
    CLOG(INFO) << "Deleted symlink " << link;
  }
  Store(status, &response.status);
}

void BackupAgentSaphanaHandler::teardownSapSetup(TeardownSapSetupResponse& response,
                                                 const TeardownSapSetupRequest& request) {
  utils::ScopedProfileContext scope(request.context);
  if (!NamesAreValid(request.sid, &request.db_name, &response.status)) return;
  const std::string path = std::string(saphana::kVelmorSapHanaDir) + request.sid + "/" +
                           request.db_name + "/" + saphana::GetParamfileName(request.db_name);
  const utils::Status status = BackupAgentUtils::ForceDeleteFile(path);
  if (!status.ok()) {
    CLOG(ERROR) << "Failed to delete file " << path;
  } else {
    CLOG(INFO) << "Deleted file " << path;
  }
  Store(status, &response.status);
}

}  // namespace vxa
