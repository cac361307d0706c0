#include "vxa/backup_agent_saphana.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "utils/filesystem.h"
#include "utils/identity.h"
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

// Logs what one step did, ERROR failed or INFO done; true when it succeeded.
bool LogStep(const utils::Status& status, const std::string& failed, const std::string& done) {
  if (!status.ok()) {
    CLOG(ERROR) << failed;
    return false;
  }
  CLOG(INFO) << done;
  return true;
}

// The agent's parameter file of one database, which a restore's source is
// recorded in.
std::string DbParamfilePath(const std::string& sid, const std::string& db_name) {
  return saphana::GetVelmorDbConfigDir(sid, db_name) + saphana::GetParamfileName(db_name);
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

// The name of the user with uid, or the uid in decimal when it has none.
std::string OwnerName(uid_t uid) {
  if (uid == 0) return "root";
  utils::Identity identity;
  std::string why;
  if (utils::ResolveIdentityOfUid(uid, true, &identity, &why) == 0) return identity.name;
  return "uid " + std::to_string(uid);
}

// SAP HANA's directories that root acts in (opt/ and opt/hdbconfig/)
// belong to <sid>adm, who can rename them and put a link or another
// directory at their names. Each is reached as one directory handle: links
// above its last component are followed (on real systems
// /usr/sap/<SID>/SYS/global leads into the shared installation), the last
// component is opened O_DIRECTORY|O_NOFOLLOW through the descriptor of the
// directory it is in, and the descriptor must show a directory that others
// cannot write, owned by:
//   opt/: <sid>adm, or root when the directory it is in (as walked) is
//     <sid>adm's: older set-ups made opt/ as root inside <sid>adm's tree,
//     and <sid>adm cannot move a directory of root's into its own tree, so
//     a root-owned opt/ elsewhere (root's /opt, reached through links
//     <sid>adm planted above it) is refused;
//   hdbconfig/: <sid>adm or root (opened through opt/'s descriptor, which
//     passed its own check).
// Entries are then made, removed and given owners only through that
// descriptor (mkdirat, unlinkat, symlinkat, fchown, fchmod), so nothing is
// ever done through a link or in a directory swapped in after the check. A
// refused directory is logged at ERROR with its owner.
class AdminDirectory {
 public:
  // SAP HANA's opt/ directory at path (absolute, no trailing "/").
  AdminDirectory(BackupAgentUtils::FsPtr fs, const std::string& path, const std::string& admin)
      : fs_(std::move(fs)), path_(path), admin_(admin) {
    const size_t slash = path.rfind('/');
    const std::string parent = slash == 0 ? "/" : path.substr(0, slash);
    int parent_fd = -1;
    const int r = fs_->Open(parent, O_RDONLY | O_DIRECTORY | O_CLOEXEC, &parent_fd);
    if (r != 0) {
      error_ = r;
      reason_ = "Cannot open directory " + parent + ". Error: " + std::strerror(-r);
      return;
    }
    const int fd = ::openat(parent_fd, path.c_str() + slash + 1,
                            O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    Adopt(fd < 0 ? -errno : 0, fd, parent_fd);
    fs_->Close(parent_fd);
  }
  // The directory name inside parent (hdbconfig/ in opt/), opened through
  // parent's descriptor.
  AdminDirectory(const AdminDirectory& parent, const std::string& name)
      : fs_(parent.fs_), path_(parent.path_ + "/" + name), admin_(parent.admin_) {
    if (parent.error_ != 0) {
      error_ = parent.error_;
      reason_ = parent.reason_;
      return;
    }
    const int fd = ::openat(parent.fd_, name.c_str(),
                            O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    Adopt(fd < 0 ? -errno : 0, fd, -1);
  }
  ~AdminDirectory() {
    if (fd_ >= 0) fs_->Close(fd_);
  }
  AdminDirectory(const AdminDirectory&) = delete;
  AdminDirectory& operator=(const AdminDirectory&) = delete;

  // 0, or the negated errno why the directory may not be used (-ENOENT when
  // it does not exist).
  int error() const { return error_; }
  const std::string& path() const { return path_; }
  utils::Status Failure() const { return utils::Status::FromErrnoExcepshun(error_, reason_); }

  // The *at calls on the held directory; 0 or the negated errno.
  int Mkdir(const std::string& name, mode_t mode) const {
    return ::mkdirat(fd_, name.c_str(), mode) == 0 ? 0 : -errno;
  }
  int Rmdir(const std::string& name) const {
    return ::unlinkat(fd_, name.c_str(), AT_REMOVEDIR) == 0 ? 0 : -errno;
  }
  // Removes a file or link at name (never a directory, never through a link).
  int Unlink(const std::string& name) const {
    return ::unlinkat(fd_, name.c_str(), 0) == 0 ? 0 : -errno;
  }
  int Symlink(const std::string& target, const std::string& name) const {
    return ::symlinkat(target.c_str(), fd_, name.c_str()) == 0 ? 0 : -errno;
  }
  // Owner and mode of the held directory itself.
  int Own(uid_t uid, gid_t gid) const { return ::fchown(fd_, uid, gid) == 0 ? 0 : -errno; }
  int Mode(mode_t mode) const { return ::fchmod(fd_, mode) == 0 ? 0 : -errno; }

 private:
  // Takes the directory opened as fd (r its outcome) and checks it. For
  // opt/, parent_fd is the directory it was opened in; -1 for hdbconfig/,
  // which root may own wherever it is.
  void Adopt(int r, int fd, int parent_fd) {
    if (r != 0) {
      error_ = r == -ELOOP ? -ENOTDIR : r;
      reason_ = r == -ELOOP || r == -ENOTDIR
                    ? path_ + " is not a directory (a link or another file is at its name)"
                    : "Cannot open directory " + path_ + ". Error: " + std::strerror(-r);
      return;
    }
    fd_ = fd;
    struct stat st;
    const int s = fs_->FStat(fd_, &st);
    // The administrator is looked up only for a directory root does not
    // own, or whose parent has to be the administrator's.
    const auto admin_uid = [this](uid_t* uid) {
      utils::Identity identity;
      std::string why;
      if (utils::ResolveIdentity(admin_, false, &identity, &why) != 0) return false;
      *uid = identity.uid;
      return true;
    };
    uid_t admin = 0;
    if (s != 0) {
      error_ = s;
      reason_ = "Cannot stat directory " + path_ + ". Error: " + std::strerror(-s);
    } else if (!S_ISDIR(st.st_mode)) {
      error_ = -ENOTDIR;
      reason_ = path_ + " is not a directory";
    } else if (st.st_uid != 0 && !(admin_uid(&admin) && admin == st.st_uid)) {
      error_ = -EPERM;
      reason_ = path_ + " belongs to " + OwnerName(st.st_uid) + ", neither " + admin_ +
                " nor root";
    } else if (st.st_uid == 0 && parent_fd >= 0) {
      struct stat parent;
      const int p = fs_->FStat(parent_fd, &parent);
      if (p != 0) {
        error_ = p;
        reason_ = "Cannot stat the directory of " + path_ + ". Error: " + std::strerror(-p);
      } else if (!(admin_uid(&admin) && admin == parent.st_uid)) {
        error_ = -EPERM;
        reason_ = path_ + " belongs to root and the directory it is in to " +
                  OwnerName(parent.st_uid) + ", not " + admin_ +
                  ": it is not the directory of " + admin_ + "'s installation";
      }
    }
    if (error_ == 0 && (st.st_mode & S_IWOTH) != 0) {
      error_ = -EPERM;
      reason_ = path_ + " is writable by others";
    }
    if (error_ != 0) CLOG(ERROR) << reason_;
  }

  BackupAgentUtils::FsPtr fs_;
  std::string path_;
  std::string admin_;
  int fd_ = -1;
  int error_ = 0;
  std::string reason_;
};

// SAP HANA's opt/ directory of sid, without the trailing "/".
std::string HanaOptDir(const std::string& sid) {
  const std::string backint = saphana::GetHanaBackintPath(sid);
  return backint.substr(0, backint.rfind('/'));
}

constexpr char kHdbConfig[] = "hdbconfig";
constexpr char kHdbBackint[] = "hdbbackint";

// Removes the entry name of dir (dir_path + name as the logs show it); a
// missing directory or entry counts as removed.
utils::Status RemoveEntry(const AdminDirectory& dir, const std::string& name,
                          const std::string& shown) {
  if (dir.error() == -ENOENT) return utils::Status::OK();
  if (dir.error() != 0) return dir.Failure();
  const int r = dir.Unlink(name);
  if (r == 0 || r == -ENOENT) return utils::Status::OK();
  const std::string msg = "Failed to delete file " + shown + ". Error: " + std::strerror(-r);
  CLOG(ERROR) << msg;
  return utils::Status::FromErrnoExcepshun(r, msg);
}

// Replaces whatever non-directory is at name in dir by a link to target.
utils::Status ReplaceWithLink(const AdminDirectory& dir, const std::string& name,
                              const std::string& shown, const std::string& target,
                              BackupAgentUtils::OpLatencies* latencies) {
  const int r = BackupAgentUtils::Timed(latencies, FilesystemOperations::KERNEL_DELETE_FILE,
                                        [&] { return dir.Unlink(name); });
  if (r != 0 && r != -ENOENT) {
    const std::string msg =
        "Cannot remove existing file/link " + shown + ". Errno: " + std::to_string(r);
    CLOG(ERROR) << msg;
    return utils::Status::FromErrnoExcepshun(r, msg);
  }
  const int l = BackupAgentUtils::Timed(latencies, FilesystemOperations::KERNEL_SYMLINK,
                                        [&] { return dir.Symlink(target, name); });
  if (l != 0) {
    const std::string msg = "Creating symlink failed from " + shown + " to " + target +
                            " errorno: " + std::to_string(-l);
    CLOG(ERROR) << msg;
    return utils::Status::FromErrnoExcepshun(l, msg);
  }
  return utils::Status::OK();
}

// Makes hdbconfig/ in opt when missing (then <sid>adm:sapsys 0750) and
// opens it; *config holds it on success.
utils::Status MakeConfigDirectory(const AdminDirectory& opt, const std::string& admin,
                                  BackupAgentUtils::OpLatencies* latencies,
                                  std::unique_ptr<AdminDirectory>* config) {
  if (opt.error() != 0) return opt.Failure();
  const std::string path = opt.path() + "/" + kHdbConfig;
  const int r = BackupAgentUtils::Timed(latencies, FilesystemOperations::KERNEL_MKDIR,
                                        [&] { return opt.Mkdir(kHdbConfig, 0700); });
  if (r != 0 && r != -EEXIST) {
    const std::string msg = "Mkdir failed for " + path + ". Error: " + std::strerror(-r);
    CLOG(ERROR) << msg;
    return utils::Status::FromErrnoExcepshun(r, msg);
  }
  config->reset(new AdminDirectory(opt, kHdbConfig));
  if ((*config)->error() != 0) return (*config)->Failure();
  if (r != 0) return utils::Status::OK();  // an existing one is left as it is

  // Made here: it goes to SAP HANA's administrator, or is taken back.
  utils::Identity identity;
  std::string why;
  uint32_t sapsys = 0;
  utils::Status status;
  if (utils::ResolveIdentity(admin, false, &identity, &why) != 0) {
    const std::string msg = "User not found: " + admin;
    CLOG(ERROR) << msg << " (" << why << ")";
    status = utils::Status::FromErrnoExcepshun(-ENOENT, msg);
  } else {
    status = BackupAgentUtils::GetGroupIdFromGroupName(kSapSysGroup, &sapsys);
  }
  int c = 0;
  if (status.ok()) c = (*config)->Own(identity.uid, sapsys);
  if (status.ok() && c == 0) {
    c = BackupAgentUtils::Timed(latencies, FilesystemOperations::KERNEL_CHMOD,
                                [&] { return (*config)->Mode(0750); });
  }
  if (status.ok() && c != 0) {
    const std::string msg = "Failed to give " + path + " to " + admin + ". Error: " +
                            std::strerror(-c);
    CLOG(ERROR) << msg;
    status = utils::Status::FromErrnoExcepshun(c, msg);
  }
  if (!status.ok()) {
    config->reset();
    (void)opt.Rmdir(kHdbConfig);
  }
  return status;
}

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
  const std::string path = DbParamfilePath(request.connection_properties.sid, request.db_name);
  const SourceSapHanaDatabaseMetadata& source = request.source_metadata;
  CLOG(INFO) << "Received configureSapHanaRestore request " << ", paramfile_path = " << path
             << ", src_db_id = " << request.source_snappable_id
             << ", src_instance_number = " << source.instance_number
             << ", src_instance_name = " << source.instance_name
             << ", src_db_name = " << source.db_name;
  const utils::Status status = helper_->sap_hana_agent->AddOrUpdateRestoreDbToParamFile(
      source.instance_name, source.instance_number, source.db_name, request.source_snappable_id,
      path);
  LogStep(status, "Failed to update paramfile " + path, "Successfully updated paramfile " + path);
  Store(status, &response.status);
}

void BackupAgentSaphanaHandler::unconfigureSapHanaRestore(
    UnconfigureSapHanaRestoreResponse& response, const UnconfigureSapHanaRestoreRequest& request) {
  utils::ScopedProfileContext scope(request.context);
  if (!NamesAreValid(request.connection_properties.sid, &request.db_name, &response.status)) {
    return;
  }
  const std::string path = DbParamfilePath(request.connection_properties.sid, request.db_name);
  CLOG(INFO) << "Received unconfigureSapHanaRestore request " << ", paramfile_path = " << path;
  const utils::Status status = helper_->sap_hana_agent->RemoveRestoreDbFromParamFile(path);
  LogStep(status, "Failed to update paramfile " + path, "Successfully updated paramfile " + path);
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
  const std::string name = saphana::GetParamfileName(request.db_name);
  const std::string admin = AdminUser(p.sid);

  // opt/ and hdbconfig/ are held as checked handles; both links are made
  // through them.
  const AdminDirectory opt(helper_->file_system, HanaOptDir(p.sid), admin);
  std::unique_ptr<AdminDirectory> config;
  utils::Status status = MakeConfigDirectory(opt, admin, latencies, &config);
  if (!LogStep(status, "Failed to create directory " + config_dir,
               "Created directory " + config_dir)) {
    return Store(status, &response.status);
  }

  const std::string paramfile_link = config_dir + name;
  struct Link {
    const AdminDirectory* dir;
    std::string name;
    std::string path;  // as logged and as SAP HANA reads it
    std::string target;
  };
  const Link links[] = {
      {&opt, kHdbBackint, saphana::GetHanaBackintPath(p.sid),
       std::string(saphana::kVelmorSapHanaDir) + "hana_backint"},
      {config.get(), name, paramfile_link,
       DbParamfilePath(p.sid, request.db_name)}};
  for (const auto& link : links) {
    status = ReplaceWithLink(*link.dir, link.name, link.path, link.target, latencies);
    if (!LogStep(status, "Failed to create symlink " + link.path + " <- " + link.target,
                 "Created symlink " + link.path + " <- " + link.target)) {
      return Store(status, &response.status);
    }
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
    if (!LogStep(status, "Failed to create directory " + dir,
                 "Created directory " + dir)) {
      return Store(status, &response.status);
    }
  }

  utils::Status status = helper_->sap_hana_agent->CreateOrUpdateParamfile(
      p, request.db_name, request.db_id, request.node_ips, paramfile);
  if (!LogStep(status, "Failed to create/validate paramfile " + paramfile,
               "Successfully created/validated paramfile " + paramfile)) {
    return Store(status, &response.status);
  }

  // Owners and modes; the system database keeps its files from the group.
  // Root's files come first, so a missing administrator user stops the
  // call after them. The helper acts on the entry itself: a link planted at
  // a path is never followed. The parameter file is handed over before its
  // directory: once the directory is the administrator's, what is at the
  // file's name must already be theirs (a hard link of root's file put
  // there is refused), and a file made by this call is theirs only then.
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
      {paramfile, admin, "", system_db ? 0600u : 0640u},
      {db_dir, admin, "", system_db ? 0700u : 0750u},
  };
  for (const Row& row : rows) {
    status = BackupAgentUtils::UpdateLinuxPathPermissions(row.path, row.owner, row.group,
                                                          row.mode, helper_->file_system);
    if (!LogStep(status, "Failed to update permissions to " + row.path,
                 "Updated permissions to " + row.path)) {
      return Store(status, &response.status);
    }
  }
  Store(utils::Status::OK(), &response.status);
}

void BackupAgentSaphanaHandler::resetSapDbConfig(ResetSapDbConfigResponse& response,
                                                 const ResetSapDbConfigRequest& request) {
  utils::ScopedProfileContext scope(request.context);
  if (!NamesAreValid(request.connection_properties.sid, &request.db_name, &response.status)) {
    return;
  }
  const std::string& sid = request.connection_properties.sid;
  const std::string name = saphana::GetParamfileName(request.db_name);
  const std::string link = saphana::GetHanaConfigDir(sid) + name;
  // Removed only through the checked handles of opt/ and hdbconfig/; a
  // missing directory holds no link.
  const AdminDirectory opt(helper_->file_system, HanaOptDir(sid), AdminUser(sid));
  utils::Status status = RemoveEntry(AdminDirectory(opt, kHdbConfig), name, link);
  if (!LogStep(status, "Failed to delete symlink " + link,
               "Deleted symlink " + link)) {
    return Store(status, &response.status);
  }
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
  const AdminDirectory opt(helper_->file_system, HanaOptDir(request.sid), AdminUser(request.sid));
  const utils::Status status = RemoveEntry(opt, kHdbBackint, link);
  LogStep(status, "Failed to delete symlink " + link, "Deleted symlink " + link);
  Store(status, &response.status);
}

void BackupAgentSaphanaHandler::teardownSapSetup(TeardownSapSetupResponse& response,
                                                 const TeardownSapSetupRequest& request) {
  utils::ScopedProfileContext scope(request.context);
  if (!NamesAreValid(request.sid, &request.db_name, &response.status)) return;
  const std::string path = DbParamfilePath(request.sid, request.db_name);
  const utils::Status status = BackupAgentUtils::ForceDeleteFile(path);
  LogStep(status, "Failed to delete file " + path, "Deleted file " + path);
  Store(status, &response.status);
}

}  // namespace vxa
