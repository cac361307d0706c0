// The SAP HANA agent's configuration: pointing a database's catalog, log
// and data backups at the backint parameter file (and back), clearing the
// same settings at the host layer, and the parameter file's database and
// system-copy restore sections.
#include <gflags/gflags.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>
#include <vector>

#include "utils/file_rewrite.h"
#include "utils/ini_file.h"
#include "utils/log.h"
#include "utils/stringutils.h"
#include "vxa/saphana/param_file_helper.h"
#include "vxa/saphana/param_file_lock.h"
#include "vxa/saphana/sap_hana_agent.h"

DEFINE_int32(saphana_host_reset_timeout_sec, 1800,
             "Seconds the reset of the backup settings on every host of a SAP HANA system may "
             "take over all its statements; each statement keeps its own deadline within it.");

namespace saphana {

const char kSysCopyRestore[] = "system_copy_restore";
const char kDbnameKey[] = "db_name";
const char kDbIdKey[] = "db_id";
const char kInstanceNameKey[] = "instance_name";
const char kInstanceNumberKey[] = "instance_number";

namespace {

const char kGlobalIni[] = "global.ini";
const char kBackupSection[] = "backup";
const char kUpdateFailed[] = "Failed to update paramfile";

// The five backup settings, in the order every operation handles them.
const char* const kBackupKeys[] = {"catalog_backup_parameter_file", "log_backup_parameter_file",
                                   "data_backup_parameter_file", "catalog_backup_using_backint",
                                   "log_backup_using_backint"};

bool HoldsLineBreakOrNul(const std::string& value) {
  return value.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

// What the statements of one host reset may forward of the connection
// process's log, all together: as much as one statement may.
constexpr size_t kResetLogLines = 1000;
constexpr size_t kResetLogBytes = 1024 * 1024;

// The statements one after another, stopping at the first failure. With a
// budget, they share its deadline and its forwarded-log budget: a statement
// reached (or running) past the deadline fails the call naming it, and one
// WARNING at the end counts the forwarded lines dropped.
utils::Status ExecuteAll(const SapHanaAgent::DatabasePtr& database,
                         const std::vector<std::string>& statements,
                         sql::StatementBudget* budget = nullptr, const char* what = "",
                         int64_t budget_seconds = 0) {
  const auto past_deadline = [&](const char* where, const std::string& shown) {
    const std::string text = std::string("The ") + what + " ran past its deadline of " +
                             std::to_string(budget_seconds) + " seconds " + where +
                             " statement " + shown;
    CLOG(ERROR) << text;
    return utils::Status::FromGenericExcepshun(text);
  };
  utils::Status status;
  for (const std::string& statement : statements) {
    // Host names in statements come from the database's answers.
    const std::string shown = utils::ShowControlBytes(statement);
    if (budget != nullptr && budget->passed()) {
      status = past_deadline("before", shown);
      break;
    }
    CLOG(INFO) << "Executing statement " << shown;
    status = budget != nullptr ? database->ExecuteStatementWithin(statement, budget, nullptr)
                               : database->ExecuteStatement(statement, nullptr);
    if (!status.ok()) {
      if (budget != nullptr && budget->passed()) status = past_deadline("at", shown);
      break;
    }
  }
  if (budget != nullptr) {
    const size_t dropped = budget->TakeDropped();
    if (dropped != 0) {
      CLOG(WARNING) << "The SAP HANA connection process sent " << dropped
                    << " log lines more than are logged for the " << what
                    << "; they were dropped";
    }
  }
  return status;
}

// Reads the file under its lock, lets edit change the structure (true when
// it did) and rewrites the file, keeping its owner, group and mode, when
// something changed or the file was missing. Only a missing file counts as
// empty; any other read failure (a link at the path included) fails without
// writing.
template <typename Edit>
utils::Status EditParamFile(const std::string& path, const Edit& edit) {
  if (path.empty()) return utils::Status::FromGenericExcepshun(kUpdateFailed);
  ScopedParamFileLock lock(path);
  utils::ini::IniFile ini;
  bool write = false;
  const utils::Status read = ReadParamFile(path, &ini);
  if (!read.ok()) {
    if (read.GetErrnoCode() != -ENOENT) {
      return utils::Status::FromGenericExcepshun(kUpdateFailed, read);
    }
    write = true;
  }
  if (edit(&ini)) write = true;
  if (!write) return utils::Status::OK();
  utils::filesystem::RewriteOptions options;
  options.mode = 0600;
  options.keep_existing_attributes = true;
  const char* failed_step = "";
  options.failed_step = &failed_step;
  const int rc = utils::filesystem::RewriteFile(path, ini.Generate(), options);
  if (rc != 0) {
    return utils::Status::FromGenericExcepshun(
        kUpdateFailed, utils::Status::FromErrnoExcepshun(
                           rc, "Rewrite of " + path + " failed at step " +
                                   std::string(failed_step ? failed_step : "")));
  }
  return utils::Status::OK();
}

}  // namespace

utils::Status SapHanaAgent::ConfigureDatabase(const vxa::SapHanaConnectionProperties& p,
                                              const std::string& db_name,
                                              const std::string& paramfile_path) const {
  DatabasePtr database;
  utils::Status status = ConnectAndValidateDatabase(p, &database);
  if (!status.ok()) {
    CLOG(ERROR) << "Failed to connect to database";
    return status;
  }
  const std::string values[] = {paramfile_path, paramfile_path, paramfile_path, "true", "true"};
  std::vector<std::string> statements;
  for (size_t i = 0; i < 5; ++i) {
    statements.push_back(
        ConfigureHanaQuery(kGlobalIni, db_name, kBackupSection, kBackupKeys[i], values[i]));
  }
  return ExecuteAll(database, statements);
}

utils::Status SapHanaAgent::UnconfigureDatabase(const vxa::SapHanaConnectionProperties& p,
                                                const std::string& db_name) const {
  DatabasePtr database;
  utils::Status status = ConnectAndValidateDatabase(p, &database);
  if (!status.ok()) {
    CLOG(ERROR) << "Failed to connect to database";
    return status;
  }
  const std::string values[] = {"", "", "", "false", "false"};
  std::vector<std::string> statements;
  for (size_t i = 0; i < 5; ++i) {
    statements.push_back(
        ConfigureHanaQuery(kGlobalIni, db_name, kBackupSection, kBackupKeys[i], values[i]));
  }
  return ExecuteAll(database, statements);
}

utils::Status SapHanaAgent::UnsetHostParameters(const vxa::SapHanaConnectionProperties& p,
                                                const std::string& /*db_name*/) const {
  DatabasePtr database;
  utils::Status status = ConnectAndValidateDatabase(p, &database);
  if (!status.ok()) {
    CLOG(ERROR) << "Failed to connect to database";
    return status;
  }
  // One deadline from here (the host query's time counts) and one log
  // budget for all the reset statements, however many hosts there are.
  const int64_t seconds = std::max<int32_t>(FLAGS_saphana_host_reset_timeout_sec, 1);
  sql::StatementBudget budget(std::chrono::seconds(seconds), kResetLogLines, kResetLogBytes);
  std::vector<HostListQueryEntity> hosts;
  status = FetchHostListQueryResult(database, &hosts);
  if (!status.ok()) {
    CLOG(ERROR) << "Failed to fetch list of hosts." << status.ToString();
    return status;
  }
  std::vector<std::string> statements;
  for (const auto& host : hosts) {
    for (const char* key : kBackupKeys) {
      statements.push_back(
          UnconfigureHanaQuery(kGlobalIni, "HOST", host.host, kBackupSection, key));
    }
  }
  return ExecuteAll(database, statements, &budget, "host reset", seconds);
}

utils::Status SapHanaAgent::CreateOrUpdateParamfile(const vxa::SapHanaConnectionProperties& p,
                                                    const std::string& db_name,
                                                    const std::string& db_id,
                                                    const std::vector<std::string>& node_ips,
                                                    const std::string& paramfile_path) const {
  return ParamFileHelper().CreateOrUpdateParamfileHelper(p.sid, p.port, p.instance_number,
                                                         p.query_timeout_secs, db_name, db_id,
                                                         node_ips, paramfile_path);
}

utils::Status SapHanaAgent::AddOrUpdateRestoreDbToParamFile(const std::string& instance_name,
                                                            const std::string& instance_number,
                                                            const std::string& db_name,
                                                            const std::string& db_id,
                                                            const std::string& path) const {
  const std::vector<std::pair<const char*, std::string>> values = {
      {kDbnameKey, db_name},
      {kDbIdKey, db_id},
      {kInstanceNameKey, instance_name},
      {kInstanceNumberKey, instance_number}};
  for (const auto& kv : values) {
    if (HoldsLineBreakOrNul(kv.second)) {
      return utils::Status::FromGenericExcepshun(std::string("Invalid value for paramfile key ") +
                                                 kv.first + ": it holds a line break or NUL");
    }
  }
  return EditParamFile(path, [&values](utils::ini::IniFile* ini) {
    bool changed = false;
    const bool present = ini->HasSection(kSysCopyRestore);
    for (const auto& kv : values) {
      if (!present || ini->Get(kSysCopyRestore, kv.first) != kv.second) {
        ini->Set(kSysCopyRestore, kv.first, kv.second);
        changed = true;
      }
    }
    return changed;
  });
}

utils::Status SapHanaAgent::RemoveRestoreDbFromParamFile(const std::string& path) const {
  return EditParamFile(path, [](utils::ini::IniFile* ini) {
    return ini->RemoveSection(kSysCopyRestore);
  });
}

}  // namespace saphana
