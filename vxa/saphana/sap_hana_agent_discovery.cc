// The SAP HANA agent's discovery: the system's version, its databases with
// their backint settings, its hosts with their roles and IPv4 addresses, and
// the query routines that read one monitoring view each.
#include <arpa/inet.h>
#include <climits>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "utils/log.h"
#include "sql/saphana/connection_process.h"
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
const char kLandscapeView[] = "PUBLIC.M_LANDSCAPE_HOST_CONFIGURATION";
const char kReplicationView[] = "SYS.M_SERVICE_REPLICATION";
const char kDatabasesView[] = "PUBLIC.M_DATABASES";

// What root keeps of a host query, whose rows the connection process of
// <sid>adm writes: scale-out systems have a few dozen hosts.
constexpr size_t kMaxLandscapeHosts = 1024;
constexpr size_t kMaxHostNameBytes = 253;
// What root reads and keeps of the database list, one row per database: a
// system has a few dozen tenants.
constexpr size_t kMaxDatabaseRows = 4096;
constexpr size_t kMaxDatabases = 1024;
// One deadline for resolving all of a system's hosts, and the threads that
// share the work.
constexpr std::chrono::seconds kHostResolutionTime(60);
constexpr size_t kResolverThreads = 8;
// The most of a value from the database that one log line quotes.
constexpr size_t kMaxQuotedBytes = 256;

// A value of the database's (written by <sid>adm's process) as a log line
// quotes it: control bytes shown as '?', cut at kMaxQuotedBytes.
std::string Quoted(const std::string& value) {
  return utils::ShowControlBytes(value, kMaxQuotedBytes);
}

// Letters, digits, '-' and '.', 1 to 253 bytes.
bool IsHostName(const std::string& name) {
  if (name.empty() || name.size() > kMaxHostNameBytes) return false;
  for (const char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
          c == '-' || c == '.')) {
      return false;
    }
  }
  return true;
}

// The rows of one host query as root keeps them, appended to a vector: each
// name once (the first row's role), empty names and "not mapped" dropped,
// names that are no host name skipped and counted; a name past
// kMaxLandscapeHosts distinct ones fails the query.
class HostRows {
 public:
  HostRows(const char* view, std::vector<HostListQueryEntity>* result)
      : view_(view), result_(result) {}
  // One WARNING for the names skipped.
  ~HostRows() {
    if (skipped_ == 0) return;
    CLOG(WARNING) << "Skipped " << skipped_ << " rows of " << view_
                  << " whose host is not a host name (letters, digits, '-' and '.', at most "
                  << kMaxHostNameBytes << " bytes)";
  }

  void Clear() {
    result_->clear();
    seen_.clear();
    skipped_ = 0;
  }

  utils::Status Add(HostListQueryEntity entry) {
    if (!SapHanaAgent::IsHostnameValid(entry.host)) return utils::Status::OK();
    if (!IsHostName(entry.host)) {
      ++skipped_;
      return utils::Status::OK();
    }
    if (seen_.count(entry.host) != 0) return utils::Status::OK();
    if (seen_.size() == kMaxLandscapeHosts) {
      return utils::Status::FromGenericExcepshun(
          std::string("The host query of ") + view_ + " answered more than " +
          std::to_string(kMaxLandscapeHosts) + " distinct hosts, more than a system has");
    }
    seen_.insert(entry.host);
    result_->push_back(std::move(entry));
    return utils::Status::OK();
  }

 private:
  const char* const view_;
  std::vector<HostListQueryEntity>* const result_;
  std::unordered_set<std::string> seen_;
  size_t skipped_ = 0;
};

// The rows of the database query as root keeps them, appended to a vector:
// each name once (the first row's status), empty names dropped; a row past
// kMaxDatabaseRows, or a name past kMaxDatabases distinct ones, fails the
// query.
class DatabaseRows {
 public:
  explicit DatabaseRows(std::vector<DatabaseListQueryEntity>* result) : result_(result) {}

  void Clear() {
    result_->clear();
    seen_.clear();
    rows_ = 0;
  }

  utils::Status Add(DatabaseListQueryEntity entry) {
    if (++rows_ > kMaxDatabaseRows) return TooMany(std::to_string(kMaxDatabaseRows) + " rows");
    if (entry.database_name.empty() || seen_.count(entry.database_name) != 0) {
      return utils::Status::OK();
    }
    if (seen_.size() == kMaxDatabases) {
      return TooMany(std::to_string(kMaxDatabases) + " distinct databases");
    }
    seen_.insert(entry.database_name);
    result_->push_back(std::move(entry));
    return utils::Status::OK();
  }

 private:
  static utils::Status TooMany(const std::string& what) {
    return utils::Status::FromGenericExcepshun(std::string("The database query of ") +
                                               kDatabasesView + " answered more than " + what +
                                               ", more than a system has");
  }

  std::vector<DatabaseListQueryEntity>* const result_;
  std::unordered_set<std::string> seen_;
  size_t rows_ = 0;
};

// The effective values of configuration rows, taken as the rows are read:
// per key the first DATABASE-layer row of each database, and the first row
// of the highest other priority. Given keys and databases, only the rows of
// those keys (and of those databases, for the DATABASE layer) are kept, so
// it holds at most keys x (databases + 1) values whatever the rows.
class EffectiveValues {
 public:
  EffectiveValues(std::unordered_set<std::string> keys,
                  const std::unordered_set<std::string>* databases)
      : wanted_(std::move(keys)), databases_(databases) {}

  void Clear() { keys_.clear(); }
  void Add(InifileContentQueryEntity row);

  // GetEffectiveConfigValue's answer, valid while the values live: one
  // value may be every database's, and is copied only where it is kept.
  const std::string& Of(const std::string& db_name, const std::string& key) const {
    static const std::string kNone;
    const auto it = keys_.find(key);
    if (it == keys_.end()) return kNone;
    const auto db = it->second.databases.find(db_name);
    if (db != it->second.databases.end()) return db->second;
    return it->second.other;
  }

 private:
  struct Key {
    std::unordered_map<std::string, std::string> databases;
    std::string other;
    int32_t other_priority = -1;
  };
  const std::unordered_set<std::string> wanted_;
  const std::unordered_set<std::string>* const databases_;
  std::unordered_map<std::string, Key> keys_;
};

// The IPv4 addresses of a name in ascending text order without duplicates,
// or the resolver's error (getaddrinfo's code, not 0).
int ResolveIpv4(const std::string& host_name, std::vector<std::string>* result) {
  struct addrinfo hints = {};
  struct addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host_name.c_str(), nullptr, &hints, &found);
  if (rc != 0) return rc;
  std::set<std::string> addresses;
  for (const struct addrinfo* it = found; it != nullptr; it = it->ai_next) {
    if (it->ai_family != AF_INET || it->ai_addr == nullptr) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* in = reinterpret_cast<const struct sockaddr_in*>(it->ai_addr);
    if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text)) != nullptr) {
      addresses.insert(text);
    }
  }
  ::freeaddrinfo(found);
  result->assign(addresses.begin(), addresses.end());
  return 0;
}

void LogResolverError(const std::string& host_name, int rc) {
  CLOG(ERROR) << "Failed to getaddrinfo for host " << Quoted(host_name)
              << " with error: " << ::gai_strerror(rc);
}

// Appends the host with its addresses and logs what was found.
void AddHost(const HostListQueryEntity& host, bool is_secondary,
             const std::vector<std::string>& addresses, std::vector<vxa::SapHanaHost>* hosts) {
  const std::string name = Quoted(host.host);
  vxa::SapHanaHost record;
  record.hostname = host.host;
  record.host_type = SapHanaAgent::GetHostType(host.role, is_secondary);
  if (addresses.empty()) {
    CLOG(WARNING) << "Could not get IP address for hostname " << name;
  } else if (addresses.size() > 1) {
    CLOG(WARNING) << "Hostname " << name << " has multiple IP addresses";
  }
  record.__set_ip_addresses(addresses);
  hosts->push_back(std::move(record));
  std::string joined;
  for (size_t i = 0; i < addresses.size(); ++i) joined += (i ? ", " : "") + addresses[i];
  CLOG(INFO) << "Detected host with name " << name << ", host type " << Quoted(host.role)
             << " and IP Addresses " << "[" << joined << "]";
}

struct Lookup {
  bool done = false;
  int rc = 0;
  std::vector<std::string> addresses;
};

// The names of one call and their lookups, shared by the caller and its
// resolver threads. getaddrinfo cannot be interrupted, so a thread may
// outlive the call: it finishes its lookup, drops the answer and ends.
struct LookupBatch {
  explicit LookupBatch(std::vector<std::string> names_in)
      : names(std::move(names_in)), lookups(names.size()) {}

  const std::vector<std::string> names;
  std::mutex mutex;
  std::condition_variable finished;
  std::vector<Lookup> lookups;  // guarded by mutex
  size_t next = 0;              // the next name to look up
  size_t done = 0;
  bool abandoned = false;  // the caller has taken what was done
};

// Looks names up, one after another, until none is left, the caller has
// gone or the deadline has passed.
void ResolveBatch(const std::shared_ptr<LookupBatch>& batch,
                  std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    size_t index = 0;
    {
      std::lock_guard<std::mutex> lock(batch->mutex);
      if (batch->abandoned || batch->next == batch->names.size() ||
          std::chrono::steady_clock::now() >= deadline) {
        return;
      }
      index = batch->next++;
    }
    Lookup lookup;
    lookup.rc = ResolveIpv4(batch->names[index], &lookup.addresses);
    lookup.done = true;
    {
      std::lock_guard<std::mutex> lock(batch->mutex);
      if (batch->abandoned) return;
      batch->lookups[index] = std::move(lookup);
      ++batch->done;
    }
    batch->finished.notify_all();
  }
}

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

// Runs statement, under *budget when given.
utils::Status Execute(const SapHanaAgent::DatabasePtr& database, const std::string& statement,
                      std::unique_ptr<sql::Rows>* rows, sql::StatementBudget* budget = nullptr) {
  if (!database) return utils::Status::FromGenericExcepshun("No open database connection");
  utils::Status status = budget != nullptr
                             ? database->ExecuteStatementWithin(statement, budget, rows)
                             : database->ExecuteStatement(statement, rows);
  if (status.ok() && !*rows) {
    status = utils::Status::FromGenericExcepshun("No rows for query " + statement);
  }
  return status;
}

// The shape every query routine shares: run, then read the rows.
utils::Status RunQuery(const SapHanaAgent::DatabasePtr& database, const std::string& statement,
                       bool log_statement, const std::function<void()>& clear_output,
                       const std::function<utils::Status(sql::Rows*)>& read_row,
                       sql::StatementBudget* budget = nullptr) {
  if (log_statement) CLOG(INFO) << "Executing statement " << statement;
  std::unique_ptr<sql::Rows> rows;
  utils::Status status = Execute(database, statement, &rows, budget);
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

void EffectiveValues::Add(InifileContentQueryEntity row) {
  const int32_t priority = LayerPriority(row.layer_name);
  if (priority < 0 || wanted_.count(row.key) == 0) return;
  if (row.layer_name == "DATABASE") {
    if (databases_ != nullptr && databases_->count(row.database_name) == 0) return;
    Key& key = keys_[row.key];
    // The first one stays.
    key.databases.emplace(std::move(row.database_name), std::move(row.value));
    return;
  }
  Key& key = keys_[row.key];
  if (priority > key.other_priority) {
    key.other_priority = priority;
    key.other = std::move(row.value);
  }
}

// The statement of the configuration rows.
std::string IniFileStatement() {
  return std::string("SELECT LAYER_NAME, DATABASE_NAME, HOST, KEY, VALUE FROM ") +
         kSysDatabasesSchema +
         ".M_INIFILE_CONTENTS WHERE FILE_NAME='global.ini' and "
         "(SECTION='backup' " +
         " or SECTION='persistence')";
}

// The configuration rows, each handed to take as it is read.
utils::Status ReadIniFileContents(const SapHanaAgent::DatabasePtr& database,
                                  sql::StatementBudget* budget,
                                  const std::function<void()>& clear,
                                  const std::function<void(InifileContentQueryEntity)>& take) {
  return RunQuery(
      database, IniFileStatement(), true, clear,
      [&](sql::Rows* rows) {
        InifileContentQueryEntity entry;
        utils::Status status = ReadStringColumn(rows, 0, &entry.layer_name);
        if (status.ok()) status = ReadStringColumn(rows, 1, &entry.database_name);
        if (status.ok()) status = ReadStringColumn(rows, 2, &entry.host);
        if (status.ok()) status = ReadStringColumn(rows, 3, &entry.key);
        if (status.ok()) status = ReadStringColumn(rows, 4, &entry.value);
        if (status.ok()) take(std::move(entry));
        return status;
      },
      budget);
}

// The size estimations, (name, size) handed to take as each row is read.
utils::Status ReadSizes(const SapHanaAgent::DatabasePtr& database, sql::StatementBudget* budget,
                        const std::function<void()>& clear,
                        const std::function<void(const std::string&, int64_t)>& take) {
  return RunQuery(
      database,
      std::string("SELECT DATABASE_NAME, ESTIMATED_SIZE FROM ") + kSysDatabasesSchema +
          ".M_BACKUP_SIZE_ESTIMATIONS WHERE ENTRY_TYPE_NAME='complete data backup'",
      false, clear,
      [&](sql::Rows* rows) {
        std::string name;
        int64_t size = 0;
        utils::Status status = ReadStringColumn(rows, 0, &name);
        if (status.ok()) status = ReadInt64Column(rows, 1, &size);
        if (status.ok()) take(name, size);
        return status;
      },
      budget);
}

// The backup configuration, (name, entry) handed to take as each row is
// read; from the public schema when the system schema has none.
utils::Status ReadBackupConfig(
    const SapHanaAgent::DatabasePtr& database, sql::StatementBudget* budget,
    const std::function<void()>& clear,
    const std::function<void(const std::string&, BackupConfigQueryEntity)>& take) {
  auto read = [&](sql::Rows* rows) {
    std::string name;
    BackupConfigQueryEntity entry;
    utils::Status status = ReadStringColumn(rows, 0, &name);
    if (status.ok()) status = ReadStringColumn(rows, 1, &entry.backint_executable);
    if (status.ok()) take(name, std::move(entry));
    return status;
  };
  const std::string columns = "SELECT DATABASE_NAME, BACKINT_EXECUTABLE FROM ";
  const std::string statement = columns + kSysDatabasesSchema + ".M_BACKUP_CONFIGURATION";
  CLOG(INFO) << "Executing statement " << statement;
  std::unique_ptr<sql::Rows> rows;
  if (Execute(database, statement, &rows, budget).ok()) {
    return ReadAllRows(rows.get(), clear, read);
  }
  CLOG(INFO) << "System schema does not exist, trying public schema";
  rows.reset();
  return RunQuery(database, columns + kPublicSchema + ".M_BACKUP_CONFIGURATION", false, clear,
                  read, budget);
}

// The database list as FetchDatabaseListQueryResult gives it.
utils::Status ReadDatabaseList(const SapHanaAgent::DatabasePtr& database,
                               sql::StatementBudget* budget,
                               std::vector<DatabaseListQueryEntity>* result) {
  DatabaseRows databases(result);
  return RunQuery(
      database, std::string("SELECT DATABASE_NAME, ACTIVE_STATUS FROM ") + kDatabasesView, true,
      [&] { databases.Clear(); },
      [&](sql::Rows* rows) {
        DatabaseListQueryEntity entry;
        utils::Status status = ReadStringColumn(rows, 0, &entry.database_name);
        if (status.ok()) status = ReadStringColumn(rows, 1, &entry.active_status);
        if (status.ok()) status = databases.Add(std::move(entry));
        return status;
      },
      budget);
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
  return ReadDatabaseList(database, nullptr, result);
}

utils::Status SapHanaAgent::FetchHostListQueryResult(
    const DatabasePtr& database, std::vector<HostListQueryEntity>* result) const {
  if (result == nullptr) return NullArgument("host_list_query_result");
  HostRows hosts(kLandscapeView, result);
  return RunQuery(
      database, std::string("SELECT HOST, NAMESERVER_ACTUAL_ROLE from ") + kLandscapeView, true,
      [&] { hosts.Clear(); },
      [&](sql::Rows* rows) {
        HostListQueryEntity entry;
        utils::Status status = ReadStringColumn(rows, 0, &entry.host);
        if (status.ok()) status = ReadStringColumn(rows, 1, &entry.role);
        if (status.ok()) status = hosts.Add(std::move(entry));
        return status;
      });
}

utils::Status SapHanaAgent::FetchSystemReplicationQueryResult(
    const DatabasePtr& database, std::vector<HostListQueryEntity>* result) const {
  if (result == nullptr) return NullArgument("sys_replication_query_result");
  HostRows hosts(kReplicationView, result);
  return RunQuery(
      database, std::string("SELECT DISTINCT SECONDARY_HOST FROM ") + kReplicationView, true,
      [&] { hosts.Clear(); },
      [&](sql::Rows* rows) {
        HostListQueryEntity entry;
        entry.role = kUnknownRole;
        utils::Status status = ReadStringColumn(rows, 0, &entry.host);
        if (status.ok()) status = hosts.Add(std::move(entry));
        return status;
      });
}

utils::Status SapHanaAgent::FetchIniFileContentQueryResult(
    const DatabasePtr& database, std::vector<InifileContentQueryEntity>* result) const {
  if (result == nullptr) return NullArgument("result");
  return ReadIniFileContents(
      database, nullptr, [&] { result->clear(); },
      [&](InifileContentQueryEntity entry) { result->push_back(std::move(entry)); });
}

utils::Status SapHanaAgent::FetchApproxDatabaseSize(
    const DatabasePtr& database, std::unordered_map<std::string, int64_t>* result) const {
  if (result == nullptr) return NullArgument("size_info");
  return ReadSizes(
      database, nullptr, [&] { result->clear(); },
      [&](const std::string& name, int64_t size) { (*result)[name] += size; });
}

utils::Status SapHanaAgent::FetchBackupConfigQueryResult(
    const DatabasePtr& database,
    std::unordered_map<std::string, BackupConfigQueryEntity>* result) const {
  if (result == nullptr) return NullArgument("result");
  return ReadBackupConfig(
      database, nullptr, [&] { result->clear(); },
      [&](const std::string& name, BackupConfigQueryEntity entry) {
        (*result)[name] = std::move(entry);
      });
}

std::string SapHanaAgent::GetEffectiveConfigValue(
    const std::vector<InifileContentQueryEntity>& rows, const std::string& db_name,
    const std::string& key) {
  const std::unordered_set<std::string> databases = {db_name};
  EffectiveValues values({key}, &databases);
  for (const InifileContentQueryEntity& row : rows) values.Add(row);
  return values.Of(db_name, key);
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
  // The statements of one discovery share one budget of what their rows
  // cost, and only what the listed databases need is kept of them.
  sql::StatementBudget budget(StatementRowMemoryBytes());
  std::vector<DatabaseListQueryEntity> list;
  status = ReadDatabaseList(database, &budget, &list);
  if (!status.ok()) {
    CLOG(ERROR) << "Failed to fetch database list";
    return status;
  }
  std::unordered_set<std::string> listed;
  for (const DatabaseListQueryEntity& entry : list) listed.insert(entry.database_name);
  std::unordered_map<std::string, BackupConfigQueryEntity> backup_config;
  status = ReadBackupConfig(
      database, &budget, [&] { backup_config.clear(); },
      [&](const std::string& name, BackupConfigQueryEntity entry) {
        if (listed.count(name) != 0) backup_config[name] = std::move(entry);
      });
  if (!status.ok()) {
    CLOG(ERROR) << "Failed to fetch backup config";
    return status;
  }
  EffectiveValues effective({kParamFileKey, kChannelsKey, kLogBackupTimeoutKey}, &listed);
  status = ReadIniFileContents(
      database, &budget, [&] { effective.Clear(); },
      [&](InifileContentQueryEntity entry) { effective.Add(std::move(entry)); });
  if (!status.ok()) {
    CLOG(ERROR) << "Failed to fetch inifile contents";
    return status;
  }
  // Sizes are best effort: a database without an estimate gets no size. A
  // size query the budget stopped fails the discovery.
  std::unordered_map<std::string, int64_t> sizes;
  status = ReadSizes(
      database, &budget, [&] { sizes.clear(); },
      [&](const std::string& name, int64_t size) {
        if (listed.count(name) != 0) sizes[name] += size;
      });
  if (!status.ok() && budget.row_memory_passed()) {
    CLOG(ERROR) << "Failed to fetch database sizes";
    return status;
  }

  // What the entries keep is charged to the budget the rows were charged
  // to: a value the configuration holds once may be kept for every
  // database. A path longer than PATH_MAX is no path, and its database is
  // left out.
  static const std::string kNoPath;
  std::vector<vxa::SapHanaDatabase> found;
  for (const DatabaseListQueryEntity& entry : list) {
    const auto config = backup_config.find(entry.database_name);
    const std::string& backint_path =
        config != backup_config.end() ? config->second.backint_executable : kNoPath;
    const std::string& paramfile_path = effective.Of(entry.database_name, kParamFileKey);
    const char* too_long = backint_path.size() > PATH_MAX     ? "backint path"
                           : paramfile_path.size() > PATH_MAX ? kParamFileKey
                                                              : nullptr;
    if (too_long != nullptr) {
      CLOG(WARNING) << "Skipping database " << Quoted(entry.database_name) << ": its "
                    << too_long << " is longer than " << PATH_MAX << " bytes";
      continue;
    }
    const uint64_t kept = sizeof(vxa::SapHanaDatabase) + entry.database_name.size() +
                          entry.active_status.size() + backint_path.size() +
                          paramfile_path.size();
    if (!budget.TakeRowMemory(kept)) {
      const std::string message =
          "The settings of the databases of one discovery take more than " +
          std::to_string(budget.max_row_memory()) +
          " bytes of memory with the rows of its statements";
      CLOG(ERROR) << message;
      return utils::Status::FromGenericExcepshun(message);
    }
    vxa::SapHanaDatabase db;
    db.name = entry.database_name;
    db.active_status = entry.active_status;
    db.type = GetDatabaseTypeFromName(entry.database_name);
    const auto size = sizes.find(entry.database_name);
    if (size != sizes.end()) db.__set_approx_db_size_bytes(size->second);
    if (config == backup_config.end()) {
      CLOG(WARNING) << "Backint path not found for database " << Quoted(entry.database_name);
    }
    db.backint_path = backint_path;
    db.paramfile_path = paramfile_path;
    const std::string& channels = effective.Of(entry.database_name, kChannelsKey);
    try {
      db.__set_num_channels(std::stoi(channels));
    } catch (const std::exception& e) {
      CLOG(WARNING) << "Number of channels " << Quoted(channels)
                    << " is not an integer, exception : " << e.what();
    }
    const std::string& timeout = effective.Of(entry.database_name, kLogBackupTimeoutKey);
    try {
      db.__set_log_backup_timeout_secs(std::stoi(timeout));
    } catch (const std::exception& e) {
      CLOG(WARNING) << "Failed to convert log backup timeout to integer. "
                    << "Exception : " << e.what();
    }
    found.push_back(std::move(db));
  }
  databases->swap(found);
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
  // Each name once, a landscape host before a secondary one of the same
  // name (which keeps its landscape role); all resolved under one deadline.
  std::unordered_set<std::string> seen;
  std::vector<const HostListQueryEntity*> accepted;
  std::vector<std::string> names;
  for (const std::vector<HostListQueryEntity>* list : {&landscape, &secondaries}) {
    for (const HostListQueryEntity& host : *list) {
      if (!seen.insert(host.host).second) continue;
      accepted.push_back(&host);
      names.push_back(host.host);
    }
  }
  for (const std::string& name : names) CLOG(INFO) << "Validating hostname: " << Quoted(name);
  const std::vector<std::vector<std::string>> addresses =
      HostnamesToIpArrays(names, kHostResolutionTime);
  for (size_t i = 0; i < accepted.size(); ++i) {
    AddHost(*accepted[i], false, addresses[i], hosts);
  }
  return utils::Status::OK();
}

void SapHanaAgent::ValidateAndAddHost(const HostListQueryEntity& host, bool is_secondary,
                                      std::vector<vxa::SapHanaHost>* hosts) {
  CLOG(INFO) << "Validating hostname: " << Quoted(host.host);
  if (!IsHostnameValid(host.host)) return;
  if (IsHostAdded(host.host, *hosts)) return;
  AddHost(host, is_secondary, HostnameToIpArray(host.host), hosts);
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
  std::vector<std::string> addresses;
  const int rc = ResolveIpv4(host_name, &addresses);
  if (rc != 0) LogResolverError(host_name, rc);
  return addresses;
}

std::vector<std::vector<std::string>> SapHanaAgent::HostnamesToIpArrays(
    const std::vector<std::string>& names, std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  auto batch = std::make_shared<LookupBatch>(names);
  size_t started = 0;
  for (; started < std::min(kResolverThreads, names.size()); ++started) {
    try {
      std::thread(ResolveBatch, batch, deadline).detach();
    } catch (const std::system_error& e) {
      CLOG(WARNING) << "Cannot start a thread to resolve host names: " << e.what();
      break;
    }
  }
  // Without a thread of its own the lookups run here, between them checking
  // the deadline.
  if (started == 0) ResolveBatch(batch, deadline);
  std::vector<Lookup> lookups;
  {
    std::unique_lock<std::mutex> lock(batch->mutex);
    batch->finished.wait_until(lock, deadline, [&] { return batch->done == names.size(); });
    batch->abandoned = true;
    lookups.swap(batch->lookups);
  }
  std::vector<std::vector<std::string>> addresses(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    if (!lookups[i].done) {
      CLOG(WARNING) << "Could not resolve hostname " << Quoted(names[i]) << " within "
                    << std::chrono::duration_cast<std::chrono::seconds>(within).count()
                    << " seconds";
    } else if (lookups[i].rc != 0) {
      LogResolverError(names[i], lookups[i].rc);
    } else {
      addresses[i] = std::move(lookups[i].addresses);
    }
  }
  return addresses;
}

}  // namespace saphana
