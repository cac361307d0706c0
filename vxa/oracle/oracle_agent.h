// oracle::OracleAgent: the Oracle discovery and query agent of host_agent,
// one per process, owned by the shared helper and used by every thread that
// serves an Oracle call.
//
// It holds the file system it reads host files through (oratab, directory
// checks, the ODM library), the Oracle user-management object that runs
// every host probe and tool, the host-trust seam (oracle_trust.h) and the
// mutex of the statement runner. The probes keep no state and take no
// lock: every call asks the host again, and any number may run at once.
//
// Two kinds of programs run. The process probes (the ps pipelines named
// below) go through ExecuteOracleCommands, which answers them from /proc
// under per-process caps (process_scan.h) with the text the pipeline
// printed. The Oracle and Grid tools (srvctl, cemutlo, asmcmd,
// olsnodes, crsctl) are taken from a home that a process, an environment or
// a request names, and run without a shell through RunOracleTool: as root
// only when their whole path is root's alone, else as the program file's
// owner, else not at all; the filtering their pipelines did (grep, cut) is
// done here on their output, with the same outcome as the pipeline had (a
// "| grep" that matches nothing fails, "|| true" never does).
//
// Trust (oracle_trust.h): a pmon or ASM monitor process counts only when it
// runs <home>/bin/oracle of the home it names as that file's owner, an
// ohasd.bin or crsd.bin only when it runs the file its command line names as
// root; other processes are skipped, each with one WARNING naming its pid
// and owner. A database whose home the statement helper may not be given
// (CheckHelperHome) is skipped by discovery with a WARNING, and so is an ASM
// monitor whose home is not trusted the same way. Every statement checks its
// home before the helper starts (RunQuery, oracle_agent_queries.h) and fails
// with "Oracle home <home> cannot be given to the statement helper: <why>".
//
// The tie: a user has a tie to a call when it is root, the helper user, the
// sysdba user (ScopedTrustedUser; on the ASM-monitor road, where no helper
// user is named, its ties alone count), the Grid owner (asked for), or a
// member, by primary group or listed, of an install group: the group of a
// bin/oracle that belongs to the helper or sysdba user, in a home oratab
// names or that a counted monitor of the call runs, or the group of a
// bin/oracle in a home oratab names that the helper or sysdba user is a
// member of (a DBA account in the home's group; never a group every user
// shares: HostTrustInterface::InstallGroupMember). oratab vouches only
// for a home whose owner has a tie; a monitor's home whose owner (the
// process's, which is its bin/oracle's) has none is refused before any walk
// of it. In a discovery such homes do not count against the kept lines:
// the databases of the first kUntiedHomes (16) of them are named as
// refused, those of the others counted in one line, and their monitors take
// at most a share of the call's own work (call_bounds.h) before the rest of
// them is passed over after an owner lookup, counted in one line; none of
// this fails the call, and none keeps a home of root, the helper, sysdba or
// Grid user from its check, however the processes are ordered.
//
// Once a call (call_bounds.h): each distinct (home, helper user, sysdba
// user) is checked once, before its first statement; the Grid home from
// ohasd.bin, the Grid owner, oratab's homes and the install groups are
// looked up once. The call's bounds apply to every operation here: one that
// finds a bound passed fails with the call's reason, and so does every later
// one of the call.
//
// Host checks: whether Oracle is installed (a regular file /etc/oratab, or a
// pmon process), directories, RAC and standalone verdicts, flex ASM, the
// cluster record, srvctl environment values and the dNFS state of the ODM
// library. srvctl runs only from an Oracle home that /etc/oratab or the
// process list names at the time of the call: GetSrvctlEnv fails for any
// other home ("Oracle home <home> is not named by oratab or a running
// database"), and the cluster record then takes the SCAN name from the Grid
// home. The ODM library is searched here for the stub message, read as a
// file another user names (oracle_agent_odm.cc): a path that is not walked
// under the home check's owner rule, the library owner's (links followed,
// components root's or that owner's, none writable by others, by a group
// not the owner's or by an ACL entry of anyone else), is not checked and
// fails as "Failed to stat ODM library <path>", one that does not
// open without blocking as a regular file as "Failed to open ODM library
// <path>", both ERRNO failures. Query time zone: the ORA_SDTZ pair for a query, from the
// database's srvctl TZ or the host's zone; SetOraSdtzEnvIfEmpty changes the
// process environment and is meant for start-up only. Running databases: one
// record per distinct (instance SID, Oracle home) of the counted pmon
// processes. Grid: the Grid home from a counted ohasd.bin or ASM monitor,
// the ASM SID from crsctl, the node name and number from olsnodes.
//
// Every operation returns utils::Status; out-values are meaningful only on
// OK. Output that has not the expected shape is logged and skipped, never a
// failure; only a command that cannot run or exits non-zero, a failing
// stat, or an output past what is read of it, fails.
//
// What a tool or probe printed costs root a bounded amount (tool_lines.h):
// every parser reads it one line at a time in place, skips lines longer
// than 4 KiB, keeps at most 4,096 lines and fails past 65,536 lines read
// ("Failed to read the output of <tool>: ..."); olsnodes' output is looked
// at up to its third word. A parser logs no line per line of output: what
// it skips for one reason, and the candidates it takes, get one line with
// the first one and the count; of the processes that do not count, the
// first 16 of a probe are named, one line counts the rest. Values from an
// output are quoted with control bytes shown as '?', cut at 256 bytes.
//
// GetSharedMemoryNameUnique names the segments of one statement: the prefix,
// "OraMem", the id (the SID) without "_", "$", "#", "+" and NUL, and a
// nanosecond time stamp that never repeats within the process. It uses no
// agent state and may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent_oracle_types.h"
#include "filesystem/file_interface.h"
#include "utils/status.h"
#include "vxa/oracle/channel/oracle_enums.h"
#include "vxa/oracle/channel/oracle_records.h"
#include "vxa/oracle/channel/query_result_callback_type.h"
#include "vxa/oracle/database_summary.h"
#include "vxa/oracle/oracle_trust.h"
#include "vxa/oracle/oracle_user_mgmt_impl.h"
#include "vxa/oracle/tool_lines.h"

namespace oracle {

template <typename T>
class SharedMemoryAllocator;

constexpr char kOratabFilePath[] = "/etc/oratab";
// "pid args" of every process naming both crsd and grid.
constexpr char kCheckRacHostCmd[] =
    "ps -eo pid=,args= | grep -v grep | grep crsd | grep grid || true";
constexpr char kCrsdBin[] = "crsd.bin";
constexpr char kGrepPmonCmd[] = "ps -ef | grep -v grep | grep pmon || true";
// Oracle and Grid tools, each run from a home's bin directory.
constexpr char kSrvctl[] = "srvctl";
constexpr char kCemutlo[] = "cemutlo";
constexpr char kAsmcmd[] = "asmcmd";
constexpr char kOlsnodes[] = "olsnodes";
constexpr char kCrsctl[] = "crsctl";
// Lines of asmcmd showclustermode that report flex mode.
constexpr char kFlexAsmEnabled[] = "enabled";
// Lines of srvctl config scan that carry the SCAN name.
constexpr char kScanNameLine[] = "SCAN name";
// Lines of srvctl config database that carry the database type.
constexpr char kRacTypeLine[] = "Type";
constexpr char kDnfsDisabledMessage[] = "\"ODM ERR: Calling stubbed version\"";

constexpr char kOraSdtz[] = "ORA_SDTZ";
constexpr char kTimezoneKey[] = "TZ";

extern const char kGetOracleDatabasesCmd[];
extern const char kGetGridDetailsFromEnvCmd[];
// "pid args" of every process naming ohasd.bin.
constexpr char kGrepOhasdCmd[] = "ps -eo pid=,args= | grep ohasd.bin";
constexpr char kOhasdBin[] = "ohasd.bin";
constexpr char kGrep[] = "grep";
constexpr char kSh[] = "sh";
constexpr char kPlusAsm[] = "+ASM";
constexpr char kGenUsrOraInstName[] = "GEN_USR_ORA_INST_NAME";
constexpr char kAtServername[] = "@SERVERNAME";

// The uid of user; false for an empty name or one the password database
// does not know.
bool UidOfUser(const std::string& user, uid_t* uid);

// {"<home>/bin/<tool>", args...}: one tool of a home with its arguments.
std::vector<std::string> HomeToolArgv(const std::string& home, const std::string& tool,
                                      const std::vector<std::string>& args);

// The first max_words words of text (split at blanks and tabs, runs
// compressed), as views of it; the rest of text is not looked at.
std::vector<std::string_view> ProbeWords(std::string_view text, size_t max_words);

// The directories (text before the last "/") of the non-empty paths.
std::set<std::string> GetParentDirectories(const std::vector<std::string>& paths);

// ("ORA_SDTZ", the host's time zone, trimmed). ERRNO "Failed to get the host
// timezone. ret: <r>" when the platform gives none, GENERIC "Host timezone
// is empty." for a blank one.
utils::Status GetOraSdtzEnvPairFromHostTz(std::pair<std::string, std::string>* pair);

// Where the host's time zone comes from: platform::GetHostTimezone unless a
// test hands in another source (0 and the zone, or a non-zero failure).
using HostTimezoneSource = std::function<int(std::string*)>;
utils::Status GetOraSdtzEnvPairFromHostTz(const HostTimezoneSource& source,
                                          std::pair<std::string, std::string>* pair);

// "TO_CHAR(cast(<expression> as timestamp with time zone), '<format>')", the
// format as an SQL literal (single quotes doubled); the expression is SQL of
// the calling query and goes in unchanged.
std::string BuildToCharWithTimeZone(const std::string& expression, const std::string& format);

class OracleAgent {
 public:
  // Builds its own OracleUserMgmtImpl over a new user_mgmt::UserMgmtImpl.
  explicit OracleAgent(std::shared_ptr<::filesystem::FileSystemInterface> file_system);
  OracleAgent(std::shared_ptr<::filesystem::FileSystemInterface> file_system,
              std::shared_ptr<OracleUserMgmtInterface> user_mgmt);
  ~OracleAgent();
  OracleAgent(const OracleAgent&) = delete;
  OracleAgent& operator=(const OracleAgent&) = delete;

  static std::string GetSharedMemoryNameUnique(const std::string& prefix, const std::string& id);

  const std::shared_ptr<::filesystem::FileSystemInterface>& file_system() const {
    return file_system_;
  }
  const std::shared_ptr<OracleUserMgmtInterface>& user_mgmt() const { return user_mgmt_; }
  // Replaces the host-trust seam (tests); a HostTrustImpl by default.
  void SetHostTrust(std::shared_ptr<HostTrustInterface> trust) { trust_ = std::move(trust); }

  // ---- Trust ----
  // OK when a statement run as helper_user may be given oracle_home (see
  // the top of this file and oracle_trust.h; the request's sysdba user is
  // ScopedTrustedUser::Current()); an empty home gives the helper nothing
  // and is OK. Otherwise the GENERIC failure "Oracle home <home> cannot be
  // given to the statement helper: <why>", logged at ERROR.
  utils::Status CheckHelperHome(const std::string& oracle_home, const std::string& helper_user);
  // The same rule without a log line: "" when the home may be given, else
  // why not. ask_grid_owner false leaves the Grid owner out (no ohasd.bin
  // probe). program_owner, when given, is the owner of <home>/bin/oracle as
  // a counted process that runs it showed: a home of a user with no tie to
  // the call is then refused before its walk. The verdict is kept for the
  // rest of the call.
  std::string HelperHomeRefusal(const std::string& oracle_home, const std::string& helper_user,
                                bool ask_grid_owner = true,
                                std::optional<uid_t> program_owner = std::nullopt);
  // Whether uid has a tie to the calling thread's call for a home given to
  // helper_user (see the top of this file).
  bool TiedToCall(uid_t uid, const std::string& helper_user, bool ask_grid_owner);

  // ---- Host checks ----
  utils::Status CheckIfOratabPresent(bool* present);
  utils::Status CheckIfDatabasesRunning(bool* running);
  utils::Status CheckIfOracleInstalledOnHost(bool* installed);
  utils::Status CheckIfDirectoryExists(const std::string& path, bool* exists);
  utils::Status CheckIfRacHostUsingCommand(const std::string& grid_home, bool* is_rac);
  utils::Status CheckIfRacOrStandaloneHost(const std::vector<DatabaseSummary>& databases,
                                           const std::string& grid_home, bool* has_standalone,
                                           bool* is_rac);
  utils::Status GetIsFlexAsm(const std::string& grid_home, bool* is_flex_asm);
  utils::Status GetClusterDetail(const std::vector<DatabaseSummary>& databases,
                                 const std::string& grid_home,
                                 const std::string& grid_instance_sid,
                                 const std::string& node_name, int node_number,
                                 vxa::OracleCluster* cluster);
  std::string BuildSrvctlEnvCmd(const std::string& oracle_home,
                                const std::string& db_unique_name, const std::string& key);
  utils::Status GetSrvctlEnv(const std::string& oracle_home, const std::string& db_unique_name,
                             const std::string& key, std::string* value);
  utils::Status CheckDnfsStatusFromOdmBinary(const std::string& path, bool* dnfs_enabled);
  // Whether oracle_home is a home of /etc/oratab or of a running database,
  // read now. Failures to read either source are failures.
  utils::Status CheckIfKnownOracleHome(const std::string& oracle_home, bool* known);

  // ---- Query time zone ----
  utils::Status GetOraSdtzEnvPairForQuery(const std::string& oracle_home,
                                          const std::string& db_unique_name,
                                          std::pair<std::string, std::string>* pair);
  // Start-up only: sets ORA_SDTZ of this process unless it has one.
  utils::Status SetOraSdtzEnvIfEmpty(const std::string& user_name);
  // Replaces the host time-zone source (tests).
  void SetHostTimezoneSource(HostTimezoneSource source) { host_timezone_ = std::move(source); }

  // ---- Statement execution ----
  // Runs one statement in a fresh ora_helper as as_user under a time-out of
  // timeout_seconds (0: none) and hands its segments to *allocator on OK.
  // Defined in vxa/oracle/statement_execution.h, which the query operations
  // include; the contract is there.
  template <typename T>
  utils::Status ExecuteStatementAndProcessResults(
      const std::string& prefix, int size, const std::string& as_user,
      const UserOperationMode& mode, const std::string& statement, const std::string& sid,
      const std::string& oracle_home,
      const std::vector<std::pair<std::string, std::string>>& env_vars,
      const QueryResultCallbackType::Type& callback_type,
      std::unique_ptr<SharedMemoryAllocator<T>>* allocator, unsigned long timeout_seconds);

  // ---- Running databases ----
  utils::Status GetDatabaseBasicSummary(const std::vector<std::string>& instance_sids,
                                        std::vector<DatabaseBasicSummary>* summaries);

  // ---- Grid infrastructure and ASM ----
  utils::Status GetGridHomeFromOhasd(std::string* grid_home);
  utils::Status GetGridDetailsFromEnv(std::string* grid_home, std::string* grid_instance_sid);
  utils::Status GetNodeNameAndNumber(const std::string& grid_home, std::string* node_name,
                                     int* node_number);
  utils::Status GetGridInstanceSidFromCrsctl(const std::string& grid_home,
                                             std::string* grid_instance_sid,
                                             std::string* node_name, int* node_number);
  utils::Status GetGridDetails(std::string* grid_home, std::string* grid_instance_sid,
                               std::string* node_name, int* node_number);

  // ---- Database queries ----
  // Each runs its statement(s) in a fresh ora_helper through
  // ExecuteStatementAndProcessResults as as_user in session mode `mode` on
  // the instance inst_sid of oracle_home. On OK the result replaces *out (a
  // number, flag or text is assigned, a list or map replaced as a whole;
  // the discovery lists are appended to); on failure the transport's status
  // comes back unchanged and *out keeps what it held. The statement texts
  // are in oracle_agent_queries.h, the segment prefixes in
  // channel/query_names.h. Text values enter statements as SQL literals
  // with their quotes doubled; LIKE patterns also escape "\", "%" and "_".
  // Refused before any run: a page above kMaxRecsToFetch (100) rows or
  // sequence numbers, an SCN or sequence window that is not decimal. An
  // empty mounts_to_cleanup is OK without a run.
  using Mode = UserOperationMode;

  // Single values.
  utils::Status GetIsCdbSupported(const std::string& as_user, const Mode& mode,
                                  const std::string& inst_sid, const std::string& oracle_home,
                                  bool* supported);
  utils::Status GetIsExadata(const std::string& as_user, const Mode& mode,
                             const std::string& inst_sid, const std::string& oracle_home,
                             bool* is_exadata);
  utils::Status GetFullDbVersion(const std::string& as_user, const Mode& mode,
                                 const std::string& inst_sid, const std::string& oracle_home,
                                 std::string* version);
  utils::Status GetDatabaseBlockCorruption(const std::string& as_user, const Mode& mode,
                                           const std::string& inst_sid,
                                           const std::string& oracle_home, bool* corrupted);
  utils::Status GetDatabaseOpenMode(const std::string& as_user, const Mode& mode,
                                    const std::string& inst_sid, const std::string& oracle_home,
                                    std::string* open_mode);
  utils::Status CheckDnfsPackage(const std::string& as_user, const Mode& mode,
                                 const std::string& inst_sid, const std::string& oracle_home,
                                 bool* contains);
  utils::Status GetAlertLogsDir(const std::string& as_user, const Mode& mode,
                                const std::string& inst_sid, const std::string& oracle_home,
                                std::string* dir);
  utils::Status GetDbRole(const std::string& as_user, const Mode& mode,
                          const std::string& inst_sid, const std::string& oracle_home,
                          std::string* role);
  utils::Status GetInstanceNumber(const std::string& as_user, const Mode& mode,
                                  const std::string& inst_sid, const std::string& oracle_home,
                                  int* number);
  utils::Status GetDatafilesSize(const std::string& as_user, const Mode& mode,
                                 const std::string& inst_sid, const std::string& oracle_home,
                                 int* size_mb);
  utils::Status GetDbaSegmentsSize(const std::string& as_user, const Mode& mode,
                                   const std::string& inst_sid, const std::string& oracle_home,
                                   int* size_mb);
  utils::Status SwitchLogFiles(const std::string& as_user, const Mode& mode,
                               const std::string& inst_sid, const std::string& oracle_home);
  utils::Status GetArchiveDestinations(const std::string& as_user, const Mode& mode,
                                       const std::string& inst_sid,
                                       const std::string& oracle_home, bool is_physical_standby,
                                       std::vector<std::string>* destinations);
  utils::Status GetTempfilePaths(const std::string& as_user, const Mode& mode,
                                 const std::string& inst_sid, const std::string& oracle_home,
                                 std::vector<std::string>* paths);
  utils::Status GetDataGuardConfig(const std::string& as_user, const Mode& mode,
                                   const std::string& inst_sid, const std::string& oracle_home,
                                   std::vector<std::string>* names);
  utils::Status GetParameterDetails(const std::string& as_user, const Mode& mode,
                                    const std::string& inst_sid, const std::string& oracle_home,
                                    ParameterDetail* details);

  // Discovery.
  utils::Status GetActiveDatabaseSummary(const std::string& sysdba_user,
                                         const std::string& query_user,
                                         const std::vector<std::string>& instance_sids,
                                         std::vector<DatabaseSummary>* summaries);
  utils::Status RunGetDbNameTestQuery(const std::string& inst_sid,
                                      const std::string& oracle_home,
                                      const std::string& sysdba_user,
                                      const std::string& query_user, const bool& check_user,
                                      bool* can_use, std::string* db_name);
  utils::Status DiscoverOracleDetails(const std::vector<DatabaseSummary>& summaries,
                                      const std::string& grid_home,
                                      const std::string& grid_instance_sid,
                                      std::vector<vxa::OracleDatabase>* databases);
  utils::Status GetDatabaseDetail(const DatabaseSummary& summary, const std::string& grid_home,
                                  const std::string& grid_instance_sid,
                                  std::vector<vxa::OracleDatabase>* databases);
  utils::Status GetDbTablespaces(const DatabaseSummary& summary, bool is_cdb,
                                 std::vector<vxa::OracleTablespace>* tablespaces);
  utils::Status GetDbInstanceDetails(const std::string& as_user, const Mode& mode,
                                     const std::string& inst_sid,
                                     const std::string& oracle_home,
                                     std::vector<vxa::OracleInstance>* instances);
  utils::Status GetArchivedLogRanges(const std::string& as_user, const Mode& mode,
                                     const std::string& inst_sid,
                                     const std::string& oracle_home, bool is_physical_standby,
                                     std::vector<vxa::OracleArchivedLogRange>* ranges);
  // Of the database instance.
  utils::Status GetAsmDiskGrpDetails(const std::string& as_user, const Mode& mode,
                                     const std::string& inst_sid,
                                     const std::string& oracle_home,
                                     std::vector<vxa::OracleAsmDiskGroupDetail>* disk_groups);
  // Of the host's ASM instance (Grid home and ASM SID from GetGridDetails).
  utils::Status GetAsmDiskGrpDetails(const std::string& as_user, const Mode& mode,
                                     vxa::OracleAsmDetails* asm_details);

  // Files, storage and dNFS.
  utils::Status GetRecoveryAreaUsage(const std::string& as_user, const Mode& mode,
                                     const std::string& inst_sid,
                                     const std::string& oracle_home,
                                     std::vector<vxa::OracleRecoveryAreaUsage>* usage);
  utils::Status GetControlfileDetails(const std::string& as_user, const Mode& mode,
                                      const std::string& inst_sid,
                                      const std::string& oracle_home,
                                      std::vector<vxa::OracleControlfileDetail>* files);
  utils::Status GetDatafileDetails(const std::string& as_user, const Mode& mode,
                                   const std::string& inst_sid, const std::string& oracle_home,
                                   std::vector<vxa::OracleDatafileDetail>* files);
  utils::Status GetDbaTblSpaceDetails(const std::string& as_user, const Mode& mode,
                                      const std::string& inst_sid,
                                      const std::string& oracle_home,
                                      std::vector<vxa::OracleDbaTblSpaceDetail>* tablespaces);
  utils::Status GetDbaDataFileDetails(const std::string& as_user, const Mode& mode,
                                      const std::string& inst_sid,
                                      const std::string& oracle_home, int32_t num_records,
                                      int64_t from_file_id,
                                      std::vector<vxa::OracleDbaDataFileDetail>* files);
  utils::Status GetDatafileCopyDetails(const std::string& as_user, const Mode& mode,
                                       const std::string& inst_sid,
                                       const std::string& oracle_home,
                                       const std::string& host_base_dir,
                                       const std::string& exclude_path, const std::string& tag,
                                       const int& row_limit,
                                       std::vector<vxa::OracleDatafileCopyDetail>* copies);
  utils::Status CleanupStaleDnfsMounts(const std::string& as_user, const Mode& mode,
                                       const std::string& inst_sid,
                                       const std::string& oracle_home,
                                       const std::vector<std::string>& mounts_to_cleanup);

  // RMAN jobs, status and backups. timeout_secs 0 is the
  // oracle_query_exec_timeout flag.
  utils::Status GetRmanStatusRecids(const std::string& as_user, const Mode& mode,
                                    const std::string& inst_sid, const std::string& oracle_home,
                                    const std::string& command_id, uint64_t timeout_secs,
                                    bool ordered_hint, std::vector<int64_t>* recids);
  utils::Status GetRmanStatusDetails(const std::string& as_user, const Mode& mode,
                                     const std::string& inst_sid,
                                     const std::string& oracle_home,
                                     const std::string& command_id, uint64_t timeout_secs,
                                     bool ordered_hint,
                                     std::vector<vxa::OracleRmanStatusDetail>* rows);
  utils::Status GetRmanOperationStatus(const std::string& as_user, const Mode& mode,
                                       const std::string& inst_sid,
                                       const std::string& oracle_home,
                                       const std::string& command_id,
                                       const std::string& operation, bool ordered_hint,
                                       std::vector<vxa::OracleRmanOperationStatus>* rows);
  utils::Status GetRmanBackupJobDetails(const std::string& as_user, const Mode& mode,
                                        const std::string& inst_sid,
                                        const std::string& oracle_home,
                                        const std::string& command_id,
                                        const std::string& date_format,
                                        std::vector<vxa::OracleRmanBackupJobDetail>* rows);
  utils::Status GetBackupPieceDetails(const std::string& as_user, const Mode& mode,
                                      const std::string& inst_sid,
                                      const std::string& oracle_home,
                                      const std::vector<int64_t>& rman_status_recids,
                                      uint64_t timeout_secs,
                                      std::vector<BackupPieceDetail>* pieces);
  utils::Status GetBackupsetDetails(const std::string& as_user, const Mode& mode,
                                    const std::string& inst_sid, const std::string& oracle_home,
                                    const std::string& command_id, uint64_t timeout_secs,
                                    bool ordered_hint,
                                    std::map<int64_t, std::vector<std::string>>* backupsets);
  utils::Status GetBackupArchivelogDetails(
      const std::string& as_user, const Mode& mode, const std::string& inst_sid,
      const std::string& oracle_home, const std::set<int64_t>& backupset_ids,
      int64_t thread_num, int64_t min_sequence_num, int64_t max_sequence_num,
      std::map<int64_t, std::vector<int64_t>>* archivelogs);
  utils::Status GetBackupFileDetails(const std::string& as_user, const Mode& mode,
                                     const std::string& inst_sid,
                                     const std::string& oracle_home,
                                     const std::string& file_type, const std::string& tag,
                                     bool exclude_null_tablespace, uint64_t timeout_secs,
                                     std::vector<vxa::OracleBackupFileDetail>* files);
  utils::Status GetBackupSyncIo(const std::string& as_user, const Mode& mode,
                                const std::string& inst_sid, const std::string& oracle_home,
                                const std::vector<int64_t>& rman_status_recids,
                                const std::vector<int64_t>& rman_status_stamps,
                                std::vector<vxa::OracleBackupSyncIoDetail>* details);
  utils::Status GetBackupAsyncIo(const std::string& as_user, const Mode& mode,
                                 const std::string& inst_sid, const std::string& oracle_home,
                                 const std::vector<int64_t>& rman_status_recids,
                                 const std::vector<int64_t>& rman_status_stamps,
                                 std::vector<vxa::OracleBackupAsyncIoDetail>* details);
  utils::Status GetSessionLongops(const std::string& as_user, const Mode& mode,
                                  const std::string& inst_sid, const std::string& oracle_home,
                                  const std::vector<int64_t>& sids,
                                  std::vector<vxa::OracleSessionLongopsDetail>* details);

  // Redo, archived logs, SCN and recovery.
  utils::Status GetThreadNumberDetails(const std::string& as_user, const Mode& mode,
                                       const std::string& inst_sid,
                                       const std::string& oracle_home, bool is_physical_standby,
                                       std::vector<int64_t>* thread_nums);
  utils::Status GetSequenceNumDetailsForThread(
      const std::string& as_user, const Mode& mode, const std::string& inst_sid,
      const std::string& oracle_home, int64_t thread_num, int64_t last_sequence_num,
      bool is_physical_standby, std::vector<vxa::OracleSequenceNumRange>* ranges);
  utils::Status GetTimeFromScn(const std::string& as_user, const Mode& mode,
                               const std::string& inst_sid, const std::string& oracle_home,
                               const std::string& date_format, const std::string& scn,
                               std::string* time);
  utils::Status GetArchivedLogDetails(
      const std::string& as_user, const Mode& mode, const std::string& inst_sid,
      const std::string& oracle_home, std::optional<std::string> db_unique_name,
      const std::string& seq_range_for_threads, const std::string& date_format,
      bool include_deleted, int64_t from_recid, int32_t num_records,
      bool only_current_resetlogs_id, bool include_multiplexed, bool is_physical_standby,
      std::vector<vxa::OracleArchivedLogDetail>* logs);
  utils::Status GetOnlineRedoLogDetails(const std::string& as_user, const Mode& mode,
                                        const std::string& inst_sid,
                                        const std::string& oracle_home,
                                        std::vector<vxa::OracleOnlineRedoLogDetail>* members);
  utils::Status GetDatabaseIncarnationDetails(
      const std::string& as_user, const Mode& mode, const std::string& inst_sid,
      const std::string& oracle_home, const std::vector<int64_t>& resetlogs_ids,
      std::vector<vxa::OracleDatabaseIncarnationDetail>* incarnations);
  // sysdba_user (third) queries the ASM instance when the database instance
  // cannot list its disk groups.
  utils::Status GetOracleDbRecoveryDetails(const std::string& as_user, const Mode& mode,
                                           const std::string& sysdba_user,
                                           const std::string& inst_sid,
                                           const std::string& oracle_home,
                                           bool is_physical_standby,
                                           vxa::OracleDatabaseRecoveryDetails* details);

 private:
  // One command with an Oracle home ("" for none) into *outputs; then the
  // call's own work is checked (its failure comes back when it is spent).
  utils::Status RunProbe(const std::string& oracle_home, const std::string& command,
                         std::vector<std::string>* outputs);
  // One Oracle or Grid tool (RunOracleTool) with ORACLE_HOME = oracle_home
  // when that is not empty.
  utils::Status RunTool(const std::string& oracle_home, const std::vector<std::string>& argv,
                        ToolRun* run);
  // A tool whose output went through "| grep pattern" (without "|| true"):
  // OK with the matching lines (trimmed, read as tool_lines.h says), or
  // "Failed to execute <argv>" when it could not run or nothing matched, or
  // the reader's failure.
  utils::Status RunToolGrep(const std::string& oracle_home, const std::vector<std::string>& argv,
                            const std::string& pattern, std::vector<std::string>* matching);
  // A tool that must exit 0: OK with its trimmed output (moved, not
  // copied), or "Failed to execute <argv>".
  utils::Status RunToolChecked(const std::string& oracle_home,
                               const std::vector<std::string>& argv, std::string* output);
  // The SCAN name from home's srvctl ("" when none or it could not run);
  // fails only as the line reader does.
  utils::Status ScanNameFrom(const std::string& home, const std::string& oracle_home_env,
                             std::string* scan_name);
  // Whether process pid_text runs program (as root when as_root); counts
  // one that does not in *skipped, with its pid, owner and why. *verdict,
  // when given, gets the process's verdict.
  bool ProcessCounts(const std::string& pid_text, const std::string& program, bool as_root,
                     const std::string& what, SkipLog* skipped,
                     ProcessVerdict* verdict = nullptr);
  // "name (uid N)" of the process's owner, "an unknown user" when gone.
  std::string ProcessOwnerText(const std::string& pid_text);
  utils::Status ReadOratabHomes(std::vector<std::string>* homes);
  // oratab's homes, read once a call; its reader's failure.
  utils::Status OratabHomesOfCall(std::vector<std::string>* homes);
  bool OratabNames(const std::string& home);
  // Whether /etc/oratab passes the owner walk with its owner root, owner or
  // (when asked) the Grid owner.
  bool OratabVouchesFor(uid_t owner, bool ask_grid_owner);
  // The Grid owner, looked up once a call: the owner of the Grid home of a
  // counted ohasd.bin that passes the home check.
  bool GridOwner(uid_t* uid);
  // The install groups of the helper user and the sysdba user.
  std::set<gid_t> InstallGroups(const std::string& helper_user);
  // The rule of HelperHomeRefusal, without the call's memo.
  std::string DecideHome(const std::string& oracle_home, const std::string& helper_user,
                         bool ask_grid_owner, std::optional<uid_t> program_owner);
  // Whether uid is the helper user, the sysdba user or (when asked) the
  // Grid owner.
  bool IsCallUser(uid_t uid, const std::string& helper_user, bool ask_grid_owner);
  // Why a home of owner may not be given (named_untied: oratab names it, and
  // owner has no tie to the call).
  std::string RefusalOf(const std::string& oracle_home, uid_t owner, bool owner_known,
                        const std::string& helper_user, bool ask_grid_owner, bool named_untied);
  // The ohasd.bin probe's Grid home, not kept.
  utils::Status FindGridHomeFromOhasd(std::string* grid_home);

  // One counted database monitor of the process list.
  struct Monitor {
    std::string pid;
    std::string sid;
    std::string home;
    ProcessVerdict verdict;
  };
  enum class MonitorStep { kKeep, kPass, kStop };
  // Every counted database monitor of the databases probe, each distinct
  // (SID, home) once, in the order of the process list: visit says whether
  // the line counts against the kept lines, is passed, or ends the scan.
  // Lines of owners for whom named is false take at most others_share of
  // the call's own work (0: no share); after it, such lines are passed over
  // after an owner lookup and counted in one line.
  utils::Status VisitDatabaseMonitors(const std::function<MonitorStep(const Monitor&)>& visit,
                                      const std::function<bool(uid_t)>& named,
                                      std::chrono::nanoseconds others_share);

  std::shared_ptr<::filesystem::FileSystemInterface> file_system_;
  std::shared_ptr<OracleUserMgmtInterface> user_mgmt_;
  std::shared_ptr<HostTrustInterface> trust_ = std::make_shared<HostTrustImpl>();
  HostTimezoneSource host_timezone_;

 public:
  // Held by the statement runner around the Oracle SQL log check only.
  std::mutex mutex_;
};

}  // namespace oracle
