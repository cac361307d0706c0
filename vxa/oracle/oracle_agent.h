// oracle::OracleAgent: the Oracle discovery and query agent of host_agent,
// one per process, owned by the shared helper and used by every thread that
// serves an Oracle call.
//
// It holds the file system it reads host files through (oratab, directory
// checks, the ODM library), the Oracle user-management object that runs
// every host probe (ExecuteOracleCommands, with a list of one shell command)
// and the mutex of the statement runner. The probes keep no state and take
// no lock: every call asks the host again, and any number may run at once.
// Values inserted into a probe's shell line (a home, a name, a key, a path)
// are quoted as one word each.
//
// Host checks: whether Oracle is installed (a regular file /etc/oratab, or a
// pmon process), directories, RAC and standalone verdicts, flex ASM, the
// cluster record, srvctl environment values and the dNFS state of the ODM
// library. srvctl runs only from an Oracle home that /etc/oratab or the
// process list names at the time of the call: GetSrvctlEnv fails for any
// other home ("Oracle home <home> is not named by oratab or a running
// database"), and the cluster record then takes the SCAN name from the Grid
// home. The ODM library must exist and open (an ERRNO failure otherwise)
// before strings reads it. Query time zone: the ORA_SDTZ pair for a query, from the
// database's srvctl TZ or the host's zone; SetOraSdtzEnvIfEmpty changes the
// process environment and is meant for start-up only. Running databases: one
// record per distinct (instance SID, Oracle home) of the pmon processes.
// Grid: the Grid home from ohasd.bin or the ASM monitor, the ASM SID from
// crsctl, the node name and number from olsnodes.
//
// Every operation returns utils::Status; out-values are meaningful only on
// OK. Output that has not the expected shape is logged and skipped, never a
// failure; only a command that cannot run or exits non-zero, or a failing
// stat, fails.
//
// GetSharedMemoryNameUnique names the segments of one statement: the prefix,
// "OraMem", the id (the SID) without "_", "$", "#", "+" and NUL, and a
// nanosecond time stamp that never repeats within the process. It uses no
// agent state and may be called from any thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "agent_oracle_types.h"
#include "filesystem/file_interface.h"
#include "utils/status.h"
#include "vxa/oracle/channel/oracle_enums.h"
#include "vxa/oracle/channel/query_result_callback_type.h"
#include "vxa/oracle/database_summary.h"
#include "vxa/oracle/oracle_user_mgmt_impl.h"

namespace oracle {

template <typename T>
class SharedMemoryAllocator;

constexpr char kOratabFilePath[] = "/etc/oratab";
constexpr char kCheckRacHostCmd[] = "ps -ef | grep -v grep | grep crsd | grep grid || true";
constexpr char kGrepPmonCmd[] = "ps -ef | grep -v grep | grep pmon || true";
constexpr char kGridHomeFlexAsmCmd[] = "/bin/asmcmd showclustermode | grep enabled || true";
constexpr char kOracleHomeScanNameCmd[] =
    "/bin/srvctl config scan | grep 'SCAN name'| cut -f 2 -d ':' | cut -f 1 -d ','";
constexpr char kGridHomeClusterNameCmd[] = "/bin/cemutlo -n";
constexpr char kGetSrvctlEnvCmd[] = "/bin/srvctl getenv database -d ";
constexpr char kGetSrvctlEnvFlag[] = " -t ";
constexpr char kDnfsDisabledMessage[] = "\"ODM ERR: Calling stubbed version\"";

constexpr char kOraSdtz[] = "ORA_SDTZ";
constexpr char kTimezoneKey[] = "TZ";

extern const char kGetOracleDatabasesCmd[];
extern const char kGetGridDetailsFromEnvCmd[];
constexpr char kGrepOhasdCmd[] = "ps -eo args | grep ohasd.bin";
constexpr char kOhasdBin[] = "ohasd.bin";
constexpr char kGrep[] = "grep";
constexpr char kSh[] = "sh";
constexpr char kPlusAsm[] = "+ASM";
constexpr char kGridHomeNodeNameCmd[] = "/bin/olsnodes -l -n";
constexpr char kGridHomeAsmInstancesCmd[] =
    "/bin/crsctl status resource ora.asm -f | grep GEN_USR_ORA_INST_NAME";
constexpr char kGenUsrOraInstName[] = "GEN_USR_ORA_INST_NAME";
constexpr char kAtServername[] = "@SERVERNAME";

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

 private:
  // One command with an Oracle home ("" for none) into *outputs.
  utils::Status RunProbe(const std::string& oracle_home, const std::string& command,
                         std::vector<std::string>* outputs);
  utils::Status ReadOratabHomes(std::vector<std::string>* homes);

  std::shared_ptr<::filesystem::FileSystemInterface> file_system_;
  std::shared_ptr<OracleUserMgmtInterface> user_mgmt_;
  HostTimezoneSource host_timezone_;

 public:
  // Held by the statement runner around the Oracle SQL log check only.
  std::mutex mutex_;
};

}  // namespace oracle
