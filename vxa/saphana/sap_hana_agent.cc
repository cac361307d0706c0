// The SAP HANA agent: construction, the connection step with its checks,
// the replication-role test through hdbnsutil, the database's UTC time and
// the agent's settings.
#include "vxa/saphana/sap_hana_agent.h"

#include <gflags/gflags.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include "error-messages/sap_hana_errors.h"
#include "platform/common.h"
#include "sql/saphana/connection_process.h"
#include "utils/exec_command.h"
#include "utils/filesystem.h"
#include "utils/identity.h"
#include "utils/log.h"
#include "utils/stringutils.h"
#include "vxa/saphana/file_copy_util_impl.h"
#include "vxa/saphana/sap_hana_utils.h"

DEFINE_int32(hdbnsutil_cmd_timeout_sec, 600, "Timeout for the hdbnsutil -sr_state command.");
// When not empty, this replaces the whole command line, including the switch to the administrator,
// and the line is run as given.
DEFINE_string(hdbnsutil_cmd, "", "Command to fetch system replication details");
DEFINE_int32(backup_id_comparision_buffer_millis, 1,
             "Milliseconds to go back in time for backupid query comparision.");
DEFINE_int32(min_backupid_query_sleep_sec, 10,
             "Minimum time to wait before attempting backupid query.");
DEFINE_int32(max_backupid_query_sleep_sec, 60,
             "Maximum time to wait before attempting backupid query.");
DEFINE_int32(max_backupid_query_attempts, 3, "Maximum attempts for backupid query");
// A missing slash at the end is added when the destination path is built.
DEFINE_string(host_lib_path, "/lib64/",
              "Lib path on the host. This path should be included for liking.");

namespace saphana {

const char kSapSystemWorkingDirPath[] = "/usr/sap/";
// IsPrimaryMaster searches the hdbnsutil output for this text, and for it joined to kPrimary as
// "operation mode: primary".
const char kOperationMode[] = "operation mode";
const char kPrimary[] = "primary";
const char kSapCryptoLibName[] = "libsapcrypto.so";

namespace {

// Keys looked up in the system overview after connecting; they must match the database's own names
// exactly.
const char kInstanceId[] = "Instance ID";
const char kInstanceNumber[] = "Instance Number";
// TO_SECONDDATE drops the fraction of a second, and TO_NVARCHAR makes the value a string, the kind
// ReadStringColumn accepts. DUMMY has one row, so one row is expected.
const char kTimestampQuery[] = "SELECT TO_NVARCHAR(TO_SECONDDATE(CURRENT_UTCTIMESTAMP)) FROM DUMMY";

// The SID is lower-cased before kAdm is appended, so PRD gives a name beginning with prd. The name
// serves as the owner of the crypto library, the user of the connection process and the target of
// su.
std::string AdminUser(const std::string& sid) {
  std::string lower;
  utils::ToLower(sid, &lower);
  return lower + kAdm;
}

// SID PRD with number 00 gives /usr/sap/PRD/HDB00. Nothing is escaped here, so callers check both
// identifiers first.
std::string InstallationDir(const vxa::SapHanaConnectionProperties& p) {
  return kSapSystemWorkingDirPath + p.sid + "/HDB" + p.instance_number;
}

// The format checks that come before a SID or instance number enters a path
// or a command line.
utils::Status CheckIdentifiers(const vxa::SapHanaConnectionProperties& p) {
  // The SID is checked first, so when both identifiers are malformed the caller gets the SID
  // error.
  if (!IsValidSid(p.sid)) {
    CLOG(ERROR) << "Refusing SID " << p.sid << ": it must be three upper-case letters or digits"
                << " beginning with a letter";
    return errormessages::SapHanaErrors::SapHanaInvalidSID(p.sid);
  }
  if (!IsValidInstanceNumber(p.instance_number)) {
    CLOG(ERROR) << "Refusing instance number " << p.instance_number << ": it must be two digits";
    return errormessages::SapHanaErrors::SapHanaInvalidInstanceNumber(p.instance_number);
  }
  return utils::Status::OK();
}

// Names the column and the kinds but not the value, so database content stays out of the log and
// the status.
utils::Status KindError(unsigned int index, int kind, const char* expected) {
  const std::string message = "Column " + std::to_string(index) + " holds a value of kind " +
                              std::to_string(kind) + ", expected " + expected;
  CLOG(ERROR) << message;
  return utils::Status::FromGenericExcepshun(message);
}

}  // namespace

// The size test comes first, so sid[0] is never read from an empty string. PRD and A1B pass; 1AB,
// prd and PRD1 do not. A name that passes holds no slash, quote or space and is thus a single path
// component.
bool IsValidSid(const std::string& sid) {
  if (sid.size() != 3 || sid[0] < 'A' || sid[0] > 'Z') return false;
  for (size_t i = 1; i < sid.size(); ++i) {
    const char c = sid[i];
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

// The number stays text, because its leading zero is part of the directory name: 00 passes, 0 and
// 100 do not.
bool IsValidInstanceNumber(const std::string& instance_number) {
  return instance_number.size() == 2 && instance_number[0] >= '0' && instance_number[0] <= '9' &&
         instance_number[1] >= '0' && instance_number[1] <= '9';
}

// Copies one column as text and leaves *value untouched when reading fails or the kind is wrong.
utils::Status ReadStringColumn(sql::Rows* rows, unsigned int index, std::string* value) {
  std::unique_ptr<sql::ColumnValue> column;
  utils::Status status = rows->ColumnValueAt(index, &column);
  if (!status.ok()) return status;
  // An OK status without a value object becomes the empty string, so callers cannot tell it from a
  // stored empty string.
  if (!column) {
    value->clear();
    return utils::Status::OK();
  }
  if (!column->IsString()) return KindError(index, column->kind(), "a string");
  *value = column->AsString();
  return utils::Status::OK();
}

utils::Status ReadInt64Column(sql::Rows* rows, unsigned int index, int64_t* value) {
  std::unique_ptr<sql::ColumnValue> column;
  utils::Status status = rows->ColumnValueAt(index, &column);
  if (!status.ok()) return status;
  // As in ReadStringColumn, an absent value is not an error; here it becomes 0 and looks like a
  // stored 0.
  if (!column) {
    *value = 0;
    return utils::Status::OK();
  }
  // A view may declare a column with a smaller integer type (INTEGER,
  // SMALLINT, TINYINT) where another system has BIGINT: those come as
  // 32-bit values and are widened.
  if (column->IsInt32()) {
    *value = column->AsInt32();
  } else if (column->IsInt64()) {
    *value = column->AsInt64();
  } else {
    return KindError(index, column->kind(), "a 64-bit integer");
  }
  return utils::Status::OK();
}

SapHanaAgent::SapHanaAgent(std::shared_ptr<DatabaseFactoryInterface> database_factory,
                           std::shared_ptr<utils::filesystem::FileSystemInterface> file_system,
                           std::shared_ptr<FileCopyUtil> file_copy_util)
    : database_factory_(std::move(database_factory)),
      file_system_(std::move(file_system)),
      file_copy_util_(std::move(file_copy_util)),
      backint_handler_() {}

// Gives the agent and its copy utility the same file-system object, so CopySource and
// FileCopyUtilImpl open, read and close descriptors through one interface.
SapHanaAgent::SapHanaAgent(std::shared_ptr<utils::filesystem::FileSystemInterface> file_system)
    : SapHanaAgent(std::make_shared<DatabaseFactory>(), file_system,
                   std::make_shared<FileCopyUtilImpl>(file_system)) {}

// Checks run from the identifiers to the paths built from them, so each error names the first
// property that is wrong. Any Stat failure counts as missing, including one for lack of
// permission; the log line keeps the real code. Success shows that the paths could be reached at
// that moment, not that the files are usable.
utils::Status SapHanaAgent::ValidateConnectionProperties(
    const vxa::SapHanaConnectionProperties& p) const {
  utils::Status status = CheckIdentifiers(p);
  if (!status.ok()) return status;

  struct stat st;
  const std::string sid_dir = kSapSystemWorkingDirPath + p.sid;
  int rc = file_system_->Stat(sid_dir, &st);
  if (rc != 0) {
    CLOG(ERROR) << "Path " << sid_dir << " does not exist. " << "Error code, " << rc;
    return errormessages::SapHanaErrors::SapHanaInvalidSID(p.sid);
  }
  const std::string instance_dir = InstallationDir(p);
  rc = file_system_->Stat(instance_dir, &st);
  if (rc != 0) {
    CLOG(ERROR) << "Path " << instance_dir << " does not exist. " << "Error code, " << rc;
    return errormessages::SapHanaErrors::SapHanaInvalidInstanceNumber(p.instance_number);
  }
  rc = file_system_->Stat(p.driver_path, &st);
  if (rc != 0) {
    CLOG(ERROR) << "SAP HANA odbc driver not found. " << "Expected driver path: " << p.driver_path;
    return errormessages::SapHanaErrors::SapHanaOdbcDriverNotFound(p.driver_path);
  }
  // The crypto library path matters only for encrypted connections, so without encryption it may
  // be empty or wrong.
  if (p.should_encrypt) {
    rc = file_system_->Stat(p.crypto_lib_path, &st);
    if (rc != 0) {
      CLOG(ERROR) << "SAP HANA crypto lib not found. "
                  << "Expected crypto lib path: " << p.crypto_lib_path;
      return errormessages::SapHanaErrors::SapHanaCryptoLibNotFound(p.crypto_lib_path);
    }
  }
  return utils::Status::OK();
}

// Checks the library, finds the security directory, records that directory in *process and copies
// the library, in this order. Without encryption it succeeds and leaves *process alone. An error
// before the copy leaves the host's library directory unchanged.
utils::Status SapHanaAgent::LoadSapCryptoLib(const vxa::SapHanaConnectionProperties& p,
                                             ConnectionProcess* process) const {
  if (!p.should_encrypt) return utils::Status::OK();
  // Repeated although ConnectAndValidateDatabase has checked already, because the SID enters the
  // administrator's name and the security directory lookup here.
  utils::Status status = CheckIdentifiers(p);
  if (!status.ok()) return status;

  // Only SAP's crypto library, and only from a file that nobody but its
  // owner can have changed, is put into the host's library directory.
  const std::string& source = p.crypto_lib_path;
  // The destination name is fixed, so without this test a file of any name could be installed as
  // the crypto library.
  if (utils::filesystem::GetFileName(source) != kSapCryptoLibName) {
    const std::string message = "Refusing to copy SAP HANA crypto lib " + source +
                                ": its file name must be " + kSapCryptoLibName;
    CLOG(ERROR) << message;
    return utils::Status::FromGenericExcepshun(message);
  }
  // Opened once, never through a link, and checked on the descriptor the
  // copy then reads: a regular file of root or <sid>adm that group and
  // others cannot write.
  std::vector<uid_t> owners = {0};
  utils::Identity admin;
  std::string why;
  // A failed lookup is not an error: root then remains the only accepted owner, and a library
  // owned by the administrator is refused by Open.
  if (utils::ResolveIdentity(AdminUser(p.sid), false, &admin, &why) == 0) {
    owners.push_back(admin.uid);
  }
  // Owns the descriptor until this method returns, which keeps it open for the whole copy.
  std::unique_ptr<CopySource> opened;
  status = CopySource::Open(file_system_, source, owners, &opened);
  if (!status.ok()) {
    CLOG(ERROR) << "Refusing to copy SAP HANA crypto lib " << source;
    return status;
  }

  std::string secudir;
  status = GetSapSecDirPath(p.sid, &secudir);
  if (!status.ok()) return status;

  // The connection's process sets it in its own environment.
  process->secudir = secudir;

  // "/lib64" and "/lib64/" both lead to /lib64/libsapcrypto.so; an empty flag leads to the root
  // directory.
  std::string destination = FLAGS_host_lib_path;
  if (destination.empty() || destination.back() != '/') destination += '/';
  destination += kSapCryptoLibName;
  CLOG(INFO) << "Copying sap hana crypto lib " << source;
  // The owner and mode checks above run on every encrypted connection, but a pair this utility has
  // already handled is not copied again. A library changed later under the same path is therefore
  // not picked up by the same utility object.
  return file_copy_util_->CopyFileIdempotently(*opened, destination);
}

// Returns nothing because the library is optional: whatever happens here, the connection goes on.
// Nothing is loaded in this process; only the path is noted in *process.
void SapHanaAgent::ForceLoadLibcppLibraryIfExists(const vxa::SapHanaConnectionProperties& p,
                                                  ConnectionProcess* process) const {
  if (!IsValidSid(p.sid) || !IsValidInstanceNumber(p.instance_number)) return;
  // For PRD and 00 this is /usr/sap/PRD/HDB00/exe/libstdc++.so.6.
  const std::string candidate = InstallationDir(p) + "/exe/libstdc++.so.6";
  struct stat st;
  const int rc = file_system_->Stat(candidate, &st);
  if (rc == 0) {
    // The connection's process names it as its driver once before it
    // connects (and logs the expected failure).
    CLOG(INFO) << "Trying to force load libcpp";
    process->preload_library = candidate;
  } else if (rc != -2) {
    // -2 is -ENOENT, the normal case of an installation without its own copy, and passes without a
    // log line.
    CLOG(WARNING) << "Calling Stat on path " << candidate
                  << " failed with an error other than does_not_exist."
                  << " Error code: " << rc;
  }
}

// Only the crypto step can fail the call. It goes first, so no preload library is set when the
// connection is going to be abandoned.
utils::Status SapHanaAgent::LoadSharedLibs(const vxa::SapHanaConnectionProperties& p,
                                           ConnectionProcess* process) const {
  const utils::Status status = LoadSapCryptoLib(p, process);
  if (!status.ok()) {
    CLOG(ERROR) << "Failed to load SAP HANA crypto lib";
    return status;
  }
  ForceLoadLibcppLibraryIfExists(p, process);
  return utils::Status::OK();
}

// Runs the whole connection sequence: check the properties, prepare the settings of the connection
// process, open the database, compare its identity with the request. The order matters, since the
// checks keep a mistyped SID or driver path from reaching the library copy or the connection.
utils::Status SapHanaAgent::ConnectAndValidateDatabase(const vxa::SapHanaConnectionProperties& p,
                                                       DatabasePtr* database) const {
  utils::Status status = ValidateConnectionProperties(p);
  if (!status.ok()) return status;
  ConnectionProcess process;
  process.user = AdminUser(p.sid);
  status = LoadSharedLibs(p, &process);
  if (!status.ok()) {
    CLOG(ERROR) << "Failed to load shared libs";
    return status;
  }
  ConnectionProperties connection = ConvertToOdbcConnectionProperties(p);
  // process is moved from here, so everything it carries, user, secudir and preload library, must
  // be set before this line.
  connection.process = std::move(process);
  status = database_factory_->New(connection, database);
  if (!status.ok()) {
    CLOG(ERROR) << "Failed to connect to database";
    return status;
  }
  // The factory has already been given *database at this point, so after a failed validation it
  // may hold a connection to the wrong system. Callers must go by the status, not by whether
  // *database is set.
  return PostConnectionValidations(p, database);
}

// Guards against reaching a different system than the one asked for, which the path checks cannot
// notice because they look at local directories only.
utils::Status SapHanaAgent::PostConnectionValidations(const vxa::SapHanaConnectionProperties& p,
                                                      DatabasePtr* database) const {
  std::unordered_map<std::string, std::string> overview;
  utils::Status status = FetchSystemOverviewQueryResult(*database, &overview);
  if (!status.ok()) {
    CLOG(ERROR) << "Failed to fetch system overview query result";
    return status;
  }
  const auto id = overview.find(kInstanceId);
  const auto number = overview.find(kInstanceNumber);
  // If either key is absent no comparison is possible, and the connection is accepted with a
  // warning.
  if (id == overview.end() || number == overview.end()) {
    CLOG(WARNING) << "System overview table does not have " << kInstanceId << " and "
                  << kInstanceNumber << " keys. " << "Requested system SID " << p.sid
                  << " and instance no << " << p.instance_number;
    return utils::Status::OK();
  }
  // The overview's values are what the connection child (running as
  // <sid>adm) answered.
  constexpr size_t kMaxShownBytes = 256;
  CLOG(INFO) << "Expected system id: " << utils::ShowControlBytes(id->second, kMaxShownBytes)
             << "@" << utils::ShowControlBytes(number->second, kMaxShownBytes)
             << "Actual system id: " << utils::ShowControlBytes(p.sid, kMaxShownBytes) << "@"
             << utils::ShowControlBytes(p.instance_number, kMaxShownBytes);
  // Both comparisons are exact text matches, so 0 would not equal 00. When both values differ, the
  // instance number is the one reported.
  if (p.instance_number != number->second) {
    return errormessages::SapHanaErrors::SapHanaInvalidInstanceNumber(p.instance_number);
  }
  if (p.sid != id->second) return errormessages::SapHanaErrors::SapHanaInvalidSID(p.sid);
  return utils::Status::OK();
}

// Writes true or nothing: *is_primary must be false on entry, as GetHostType has it, or a
// secondary would be reported as primary.
utils::Status SapHanaAgent::IsPrimaryMaster(const vxa::SapHanaConnectionProperties& p,
                                            bool* is_primary) const {
  utils::Status status = CheckIdentifiers(p);
  if (!status.ok()) return status;
  std::string command = FLAGS_hdbnsutil_cmd;
  if (command.empty()) {
    const std::string tool = InstallationDir(p) + "/exe/hdbnsutil";
    // Quoted twice because two shells read it: the inner quoting protects the tool's path in the
    // shell su starts, the outer one keeps the path and -sr_state together as the single argument
    // of -c.
    command = "su - " + platform::ShellQuote(AdminUser(p.sid)) + " -c " +
              platform::ShellQuote(platform::ShellQuote(tool) + " -sr_state");
  }
  // A negative timeout flag is raised to 0 below, since converting -1 to uint64_t would give an
  // enormous timeout.
  std::string output;
  // The line switches to the administrator itself: its standard error
  // comes back on a pipe and is logged, never onto this process's own.
  const int rc = utils::misc::ExecUserSwitchWithOutputAndTimeout(
      command, static_cast<uint64_t>(std::max(FLAGS_hdbnsutil_cmd_timeout_sec, 0)), &output,
      /*secret=*/false, kMaxUserSwitchAnswerBytes);
  if (rc != 0) {
    // The sign is normalised, so 5 and -5 both become -5, the negative form the errno statuses
    // here use.
    const int error = -std::abs(rc);
    const std::string message = utils::misc::FailedToExecuteMessage(command, error);
    CLOG(ERROR) << message;
    return utils::Status::FromErrnoExcepshun(error, message);
  }
  // Output without "operation mode" counts as primary, as does "operation mode: primary". With
  // "operation mode: logreplay" the first test finds the text and the second does not match, so
  // the flag stays as it was.
  if (!utils::ContainsString(output, kOperationMode) ||
      utils::ContainsString(output, std::string(kOperationMode) + ": " + kPrimary)) {
    *is_primary = true;
  }
  return utils::Status::OK();
}

// The connection serves only to prove that the properties lead to the requested system; the role
// itself comes from hdbnsutil. *host_type is set to UNKNOWN first and keeps that value on every
// failure.
utils::Status SapHanaAgent::GetHostType(const vxa::SapHanaConnectionProperties& p,
                                        vxa::SapHanaHostType::type* host_type) const {
  *host_type = vxa::SapHanaHostType::UNKNOWN;
  DatabasePtr database;
  utils::Status status = ConnectAndValidateDatabase(p, &database);
  if (!status.ok()) {
    CLOG(ERROR) << "Failed to connect to database";
    return status;
  }
  bool primary = false;
  status = IsPrimaryMaster(p, &primary);
  if (!status.ok()) {
    CLOG(ERROR) << "Failed to determine host type";
    return status;
  }
  *host_type =
      primary ? vxa::SapHanaHostType::PRIMARY_MASTER : vxa::SapHanaHostType::SECONDARY_MASTER;
  return utils::Status::OK();
}

// Opens a connection of its own for the single query and releases it on return. *timestamp is
// written only after the value has been read, so a failure leaves the caller's text as it was.
utils::Status SapHanaAgent::GetCurrentTimestampInUtc(const vxa::SapHanaConnectionProperties& p,
                                                     std::string* timestamp) const {
  DatabasePtr database;
  utils::Status status = ConnectAndValidateDatabase(p, &database);
  if (!status.ok()) {
    CLOG(WARNING) << status.ToFullString();
    return status;
  }
  CLOG(INFO) << "Executing statement " << kTimestampQuery;
  std::unique_ptr<sql::Rows> rows;
  status = database->ExecuteStatement(kTimestampQuery, &rows);
  if (!status.ok()) {
    CLOG(WARNING) << status.ToFullString();
    return status;
  }
  bool done = false;
  status = rows->Next(&done);
  if (!status.ok()) {
    CLOG(WARNING) << status.ToFullString();
    return status;
  }
  // Next reports the end of the rows through done, so true after the first call means that there
  // is no row to read.
  if (done) {
    const std::string message = "Query to fetch timestamp returned zero rows";
    CLOG(ERROR) << message;
    return utils::Status::FromGenericExcepshun(message);
  }
  std::string value;
  // Columns are counted from 0, and this query has just the one.
  status = ReadStringColumn(rows.get(), 0, &value);
  if (!status.ok()) {
    CLOG(WARNING) << status.ToFullString();
    return status;
  }
  *timestamp = value;
  (void)rows->Next(&done);
  // Further rows do not fail the call, because the first value has already been stored; they are
  // only logged.
  if (!done) CLOG(WARNING) << "Multiple rows returned while fetching " << "current timestamp";
  return utils::Status::OK();
}

}  // namespace saphana
