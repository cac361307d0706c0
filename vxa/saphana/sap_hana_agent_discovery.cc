// The SAP HANA agent's discovery: the system's version, its databases with
// their backint settings, its hosts with their roles and IPv4 addresses, and
// the query routines that read one monitoring view each.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <functional>
#include <set>
#include <stdexcept>

#include "utils/log.h"
#include "utils/stringutils.h"
#include "vxa/saphana/sap_hana_agent.h"

namespace saphana {

namespace {

const char kSystemDb[] = "SYSTEMDB";
const char kSysDatabasesSchema[] = "SYS_DATABASES";
const char kPublicSchema[] = "PUBLIC";
const char kVersion[] = "Version";
const char kMaster[] = "MASTER";
const char kSlave[] = "SLAVE";
const char kUnknownRole[] = "UNKNOWN";
const char kParamFileKey[] = "data_backup_parameter_file";
const char kChannelsKey[] = "parallel_data_backup_backint_channels";
const char kLogBackupTimeoutKey[] = "log_backup_timeout_s";

utils::Status NullArgument(const std::string& name) {
  const std::string message = "Internal Error: Argument " + name + " is null";
  CLOG(ERROR) << message;
  return utils::Status::FromGenericExcepshun(message);
}

// Advances to the first row, then clears the output and reads row after row.
utils::Status ReadAllRows(sql::Rows* rows, const std::function<void()>& clear_output,
                          const std::function<utils::Status(sql::Rows*)>& read_row) {
  bool done = false;
  utils::Status status = rows->Next(&done);
  if (!status.ok()) return status;
  clear_output();
  while (!done) {
    status = read_row(rows);
    if (!status.ok()) return status;
    status = rows->Next(&done);
    if (!status.ok()) return status;
  }
  return utils::Status::OK();
}

utils::Status Execute(const SapHanaAgent::DatabasePtr& database, const std::string& statement,
                      std::unique_ptr<sql::Rows>* rows) {
  if (!database) return utils::Status::FromGenericExcepshun("No open database connection");
  utils::Status status = database->ExecuteStatement(statement, rows);
  if (status.ok() && !*rows) {
    status = utils::Status::FromGenericExcepshun("No rows for query " + statement);
  }
  return status;
}

// The shape every query routine shares: run, then read the rows.
utils::Status RunQuery(const SapHanaAgent::DatabasePtr& database, const std::string& statement,
                       bool log_statement, const std::function<void()>& clear_output,
                       const std::function<utils::Status(sql::Rows*)>& read_row) {
  if (log_statement) CLOG(INFO) << "Executing statement " << statement;
  std::unique_ptr<sql::Rows> rows;
  utils::Status status = Execute(database, statement, &rows);
  if (!status.ok()) return status;
  return ReadAllRows(rows.get(), clear_output, read_row);
}

int32_t LayerPriority(const std::string& layer) {
  if (layer.empty()) return -1;
  if (layer == "SYSTEM") return 1;
  if (layer == "HOST") return 2;
  if (layer == "DATABASE") return 3;
  return 0;  // "DEFAULT" and any other layer
}

}  // namespace

utils::Status SapHanaAgent::FetchSystemOverviewQueryResult(
    const DatabasePtr& database, std::unordered_map<std::string, std::string>* info_map) const {
  if (info_map == nullptr) return NullArgument("info_map");
  return RunQuery(
      database, "SELECT NAME, VALUE FROM SYS.M_SYSTEM_OVERVIEW", false, [&] { info_map->clear(); },
      [&](sql::Rows* rows) {
        std::string name, value;
        utils::Status status = ReadStringColumn(rows, 0, &name);
        if (status.ok()) status = ReadStringColumn(rows, 1, &value);
        if (status.ok()) (*info_map)[name] = value;
        return status;
      });
}

utils::Status SapHanaAgent::FetchDatabaseListQueryResult(
    const DatabasePtr& database, std::vector<DatabaseListQueryEntity>* result) const {
  if (result == nullptr) return NullArgument("database_query_result");
  return RunQuery(
      database, "SELECT DATABASE_NAME, ACTIVE_STATUS FROM PUBLIC.M_DATABASES", true,
      [&] { result->clear(); },
      [&](sql::Rows* rows) {
        DatabaseListQueryEntity entry;
        utils::Status status = ReadStringColumn(rows, 0, &entry.database_name);
        if (status.ok()) status = ReadStringColumn(rows, 1, &entry.active_status);
        if (status.ok()) result->push_back(std::move(entry));
        return status;
      });
}

utils::Status SapHanaAgent::FetchHostListQueryResult(
    const DatabasePtr& database, std::vector<HostListQueryEntity>* result) const {
  if (result == nullptr) return NullArgument("host_list_query_result");
  return RunQuery(
      database, "SELECT HOST, NAMESERVER_ACTUAL_ROLE from PUBLIC.M_LANDSCAPE_HOST_CONFIGURATION",
      true, [&] { result->clear(); },
      [&](sql::Rows* rows) {
        HostListQueryEntity entry;
        utils::Status status = ReadStringColumn(rows, 0, &entry.host);
        if (status.ok()) status = ReadStringColumn(rows, 1, &entry.role);
        if (status.ok()) result->push_back(std::move(entry));
        return status;
      });
}

utils::Status SapHanaAgent::FetchSystemReplicationQueryResult(
    const DatabasePtr& database, std::vector<HostListQueryEntity>* result) const {
  if (result == nullptr) return NullArgument("sys_replication_query_result");
  return RunQuery(
      database, "SELECT DISTINCT SECONDARY_HOST FROM SYS.M_SERVICE_REPLICATION", true,
      [&] { result->clear(); },
      [&](sql::Rows* rows) {
        HostListQueryEntity entry;
        entry.role = kUnknownRole;
        utils::Status status = ReadStringColumn(rows, 0, &entry.host);
        if (status.ok()) result->push_back(std::move(entry));
        return status;
      });
}

utils::Status SapHanaAgent::FetchIniFileContentQueryResult(
    const DatabasePtr& database, std::vector<InifileContentQueryEntity>* result) const {
  if (result == nullptr) return NullArgument("result");
  const std::string statement = std::string("SELECT LAYER_NAME, DATABASE_NAME, HOST, KEY, VALUE FROM ") +
                                kSysDatabasesSchema +
                                ".M_INIFILE_CONTENTS WHERE FILE_NAME='global.ini' and "
                                "(SECTION='backup' " +
                                " or SECTION='persistence')";
  return RunQuery(
      database, statement, true, [&] { result->clear(); },
      [&](sql::Rows* rows) {
        InifileContentQueryEntity entry;
        utils::Status status = ReadStringColumn(rows, 0, &entry.layer_name);
        if (status.ok()) status = ReadStringColumn(rows, 1, &entry.database_name);
        if (status.ok()) status = ReadStringColumn(rows, 2, &entry.host);
        if (status.ok()) status = ReadStringColumn(rows, 3, &entry.key);
        if (status.ok()) status = ReadStringColumn(rows, 4, &entry.value);
        if (status.ok()) result->push_back(std::move(entry));
        return status;
      });
}

utils::Status SapHanaAgent::FetchApproxDatabaseSize(
    const DatabasePtr& database, std::unordered_map<std::string, int64_t>* result) const {
  if (result == nullptr) return NullArgument("size_info");
  return RunQuery(
      database,
      std::string("SELECT DATABASE_NAME, ESTIMATED_SIZE FROM ") + kSysDatabasesSchema +
          ".M_BACKUP_SIZE_ESTIMATIONS WHERE ENTRY_TYPE_NAME='complete data backup'",
      false, [&] { result->clear(); },
      [&](sql::Rows* rows) {
        std::string name;
        int64_t size = 0;
        utils::Status status = ReadStringColumn(rows, 0, &name);
        if (status.ok()) status = ReadInt64Column(rows, 1, &size);
        if (status.ok()) (*result)[name] += size;
        return status;
      });
}

utils::Status SapHanaAgent::FetchBackupConfigQueryResult(
    const DatabasePtr& database,
    std::unordered_map<std::string, BackupConfigQueryEntity>* result) const {
  if (result == nullptr) return NullArgument("result");
  auto clear = [&] { result->clear(); };
  auto read = [&](sql::Rows* rows) {
    std::string name;
    BackupConfigQueryEntity entry;
    utils::Status status = ReadStringColumn(rows, 0, &name);
    if (status.ok()) status = ReadStringColumn(rows, 1, &entry.backint_executable);
    if (status.ok()) (*result)[name] = std::move(entry);
    return status;
  };
  const std::string columns = "SELECT DATABASE_NAME, BACKINT_EXECUTABLE FROM ";
  const std::string statement = columns + kSysDatabasesSchema + ".M_BACKUP_CONFIGURATION";
  CLOG(INFO) << "Executing statement " << statement;
  std::unique_ptr<sql::Rows> rows;
  if (Execute(database, statement, &rows).ok()) return ReadAllRows(rows.get(), clear, read);
  CLOG(INFO) << "System schema does not exist, trying public schema";
  rows.reset();
  return RunQuery(database, columns + kPublicSchema + ".M_BACKUP_CONFIGURATION", false, clear,
                  read);
}

std::string SapHanaAgent::GetEffectiveConfigValue(
    const std::vector<InifileContentQueryEntity>& rows, const std::string& db_name,
    const std::string& key) {
  std::string current_layer;
  std::string result;
  for (const InifileContentQueryEntity& row : rows) {
    if (row.key != key) continue;
    if (row.layer_name == "DATABASE" && row.database_name != db_name) continue;
    if (LayerPriority(row.layer_name) > LayerPriority(current_layer)) {
      current_layer = row.layer_name;
      result = row.value;
    }
  }
  return result;
}

vxa::SapHanaDatabaseType::type SapHanaAgent::GetDatabaseTypeFromName(const std::string& db_name) {
  return db_name == kSystemDb ? vxa::SapHanaDatabaseType::SYSTEM
                              : vxa::SapHanaDatabaseType::TENANT;
}

vxa::SapHanaHostType::type SapHanaAgent::GetHostType(const std::string& role, bool is_secondary) {
  if (role == kMaster) {
    return is_secondary ? vxa::SapHanaHostType::SECONDARY_MASTER
                        : vxa::SapHanaHostType::PRIMARY_MASTER;
  }
  if (role == kSlave) {
    return is_secondary ? vxa::SapHanaHostType::SECONDARY_SLAVE
                        : vxa::SapHanaHostType::PRIMARY_SLAVE;
  }
  return vxa::SapHanaHostType::UNKNOWN;
}

utils::Status SapHanaAgent::GetSystemInformation(const vxa::SapHanaConnectionProperties& p,
                                                 std::string* version) const {
  if (version == nullptr) {
    const std::string message = "Internal error: Argument version is null";
    CLOG(ERROR) << message;
    return utils::Status::FromGenericExcepshun(message);
  }
  DatabasePtr database;
  utils::Status status = ConnectAndValidateDatabase(p, &database);
  if (!status.ok()) {
    CLOG(ERROR) << "Failed to connect to database";
    return status;
  }
  std::unordered_map<std::string, std::string> overview;
  status = FetchSystemOverviewQueryResult(database, &overview);
  if (!status.ok()) return status;
  const auto it = overview.find(kVersion);
  if (it != overview.end()) *version = it->second;
  return utils::Status::OK();
}

utils::Status SapHanaAgent::GetAllDatabases(const vxa::SapHanaConnectionProperties& p,
                                            std::vector<vxa::SapHanaDatabase>* databases) const {
  if (databases == nullptr) return NullArgument("databases");
  DatabasePtr database;
  utils::Status status = ConnectAndValidateDatabase(p, &database);
  if (!status.ok()) {
    CLOG(ERROR) << "Failed to connect to database";
    return status;
  }
  std::vector<DatabaseListQueryEntity> list;
  status = FetchDatabaseListQueryResult(database, &list);
  if (!status.ok()) {
    CLOG(ERROR) << "Failed to fetch database list";
    return status;
  }
  std::unordered_map<std::string, BackupConfigQueryEntity> backup_config;
  status = FetchBackupConfigQueryResult(database, &backup_config);
  if (!status.ok()) {
    CLOG(ERROR) << "Failed to fetch backup config";
    return status;
  }
  std::vector<InifileContentQueryEntity> ini;
  status = FetchIniFileContentQueryResult(database, &ini);
  if (!status.ok()) {
    CLOG(ERROR) << "Failed to fetch inifile contents";
    return status;
  }
  // Sizes are best effort: a database without an estimate gets no size.
  std::unordered_map<std::string, int64_t> sizes;
  (void)FetchApproxDatabaseSize(database, &sizes);

  databases->clear();
  for (const DatabaseListQueryEntity& entry : list) {
    vxa::SapHanaDatabase db;
    db.name = entry.database_name;
    db.active_status = entry.active_status;
    db.type = GetDatabaseTypeFromName(entry.database_name);
    const auto size = sizes.find(entry.database_name);
    if (size != sizes.end()) db.__set_approx_db_size_bytes(size->second);
    const auto config = backup_config.find(entry.database_name);
    if (config != backup_config.end()) {
      db.backint_path = config->second.backint_executable;
    } else {
      CLOG(WARNING) << "Backint path not found for database " << entry.database_name;
      db.backint_path = "";
    }
    db.paramfile_path = GetEffectiveConfigValue(ini, entry.database_name, kParamFileKey);
    const std::string channels = GetEffectiveConfigValue(ini, entry.database_name, kChannelsKey);
    try {
      db.__set_num_channels(std::stoi(channels));
    } catch (const std::exception& e) {
      CLOG(WARNING) << "Number of channels " << channels << " is not an integer, exception : "
                    << e.what();
    }
    const std::string timeout =
        GetEffectiveConfigValue(ini, entry.database_name, kLogBackupTimeoutKey);
    try {
      db.__set_log_backup_timeout_secs(std::stoi(timeout));
    } catch (const std::exception& e) {
      CLOG(WARNING) << "Failed to convert log backup timeout to integer. "
                    << "Exception : " << e.what();
    }
    databases->push_back(std::move(db));
  }
  CLOG(INFO) << "Number of databases discovered: " << databases->size();
  return utils::Status::OK();
}

utils::Status SapHanaAgent::GetAllHosts(const vxa::SapHanaConnectionProperties& p,
                                        std::vector<vxa::SapHanaHost>* hosts,
                                        bool* secondary_present) const {
  if (hosts == nullptr) return NullArgument("hosts");
  if (secondary_present == nullptr) return NullArgument("secondary_present");
  DatabasePtr database;
  utils::Status status = ConnectAndValidateDatabase(p, &database);
  if (!status.ok()) {
    CLOG(ERROR) << "Failed to connect to database";
    return status;
  }
  hosts->clear();
  std::vector<HostListQueryEntity> landscape;
  status = FetchHostListQueryResult(database, &landscape);
  if (!status.ok()) {
    CLOG(ERROR) << "Failed to fetch list of hosts";
    return status;
  }
  std::vector<HostListQueryEntity> secondaries;
  status = FetchSystemReplicationQueryResult(database, &secondaries);
  if (!status.ok()) {
    CLOG(ERROR) << "Failed to fetch list of hosts";
    return status;
  }
  if (!secondaries.empty()) *secondary_present = true;
  for (const HostListQueryEntity& host : landscape) ValidateAndAddHost(host, false, hosts);
  for (const HostListQueryEntity& host : secondaries) ValidateAndAddHost(host, false, hosts);
  return utils::Status::OK();
}

void SapHanaAgent::ValidateAndAddHost(const HostListQueryEntity& host, bool is_secondary,
                                      std::vector<vxa::SapHanaHost>* hosts) {
  CLOG(INFO) << "Validating hostname: " << host.host;
  if (!IsHostnameValid(host.host)) return;
  if (IsHostAdded(host.host, *hosts)) return;
  vxa::SapHanaHost record;
  record.hostname = host.host;
  record.host_type = GetHostType(host.role, is_secondary);
  const std::vector<std::string> addresses = HostnameToIpArray(host.host);
  if (addresses.empty()) {
    CLOG(WARNING) << "Could not get IP address for hostname " << host.host;
  } else if (addresses.size() > 1) {
    CLOG(WARNING) << "Hostname " << host.host << " has multiple IP addresses";
  }
  record.__set_ip_addresses(addresses);
  hosts->push_back(std::move(record));
  std::string joined;
  for (size_t i = 0; i < addresses.size(); ++i) joined += (i ? ", " : "") + addresses[i];
  CLOG(INFO) << "Detected host with name " << host.host << ", host type " << host.role
             << " and IP Addresses " << "[" << joined << "]";
}

bool SapHanaAgent::IsHostnameValid(const std::string& host_name) {
  std::string lower;
  utils::ToLower(host_name, &lower);
  return !lower.empty() && lower != "not mapped";
}

bool SapHanaAgent::IsHostAdded(const std::string& host_name,
                               const std::vector<vxa::SapHanaHost>& hosts) {
  for (const vxa::SapHanaHost& host : hosts) {
    if (host.hostname == host_name) return true;
  }
  return false;
}

std::vector<std::string> SapHanaAgent::HostnameToIpArray(const std::string& host_name) {
  struct addrinfo hints = {};
  struct addrinfo* result = nullptr;
  const int rc = ::getaddrinfo(host_name.c_str(), nullptr, &hints, &result);
  if (rc != 0) {
    CLOG(ERROR) << "Failed to getaddrinfo for host " << host_name
                << " with error: " << ::gai_strerror(rc);
    return {};
  }
  std::set<std::string> addresses;
  for (const struct addrinfo* it = result; it != nullptr; it = it->ai_next) {
    if (it->ai_family != AF_INET || it->ai_addr == nullptr) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* in = reinterpret_cast<const struct sockaddr_in*>(it->ai_addr);
    if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text)) != nullptr) {
      addresses.insert(text);
    }
  }
  ::freeaddrinfo(result);
  return std::vector<std::string>(addresses.begin(), addresses.end());
}

}  // namespace saphana
