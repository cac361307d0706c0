// discoverOracle: whether Oracle is installed, the running databases with
// the user each is queried as, their details, and on a RAC node the cluster.
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "utils/scoped_profile_context.h"
#include "utils/stringutils.h"
#include "vxa/backup_agent_flags.h"
#include "vxa/backup_agent_oracle.h"
#include "vxa/backup_agent_oracle_internal.h"
#include "vxa/oracle/oracle_trust.h"
#include "vxa/oracle/oracle_user_mgmt_impl.h"
#include "vxa/oracle/tool_lines.h"

namespace vxa {

namespace {

// The database, instance and tablespace lines of a whole discovery (the
// owner's helper answers any number of detail rows): the first 16 each,
// then one line that counts the rest.
struct DatabaseLines {
  // The tablespaces log is created only at verbosity 1 or higher, so a null pointer is how
  // LogDatabase learns that tablespace lines are not wanted. The level is read once here, so one
  // discovery treats its databases alike even if the level changes midway.
  DatabaseLines() {
    if (VLOG_IS_ON(1)) {
      tablespaces = std::make_unique<oracle::SkipLog>(google::GLOG_INFO, oracle::kNamedProcesses);
    }
  }
  oracle::SkipLog databases{google::GLOG_INFO, oracle::kNamedProcesses};
  oracle::SkipLog instances{google::GLOG_INFO, oracle::kNamedProcesses};
  std::unique_ptr<oracle::SkipLog> tablespaces;
};

// Adds one line for the database, one for each of its instances and, when verbose, one for each
// tablespace. The limits live in lines and not here, so they run across databases: two databases
// with 10 instances each give 16 instance lines and a count of 4.
void LogDatabase(const OracleDatabase& db, DatabaseLines* lines) {
  lines->databases.Add([&] {
    std::ostringstream line;
    line << "Oracle database id is " << db.dbid << ", Oracle database name is " << db.name
         << ", Oracle database unique name is " << db.db_unique_name << ", Oracle SID is "
         << db.sid << ", Oracle home is " << db.oracle_home << ", Oracle Instance id is "
         << db.inst_id << ", Oracle database Log Mode is " << db.log_mode
         << ", Oracle database Operation Mode is " << db.open_mode
         << ", Oracle database platform name is " << db.platform_name
         << ", Oracle database role is " << db.database_role << ", Is cluster database "
         << db.is_cluster_database << ", Is RACOneNode " << db.is_rac_one_node
         << ", Oracle database cdb status is " << db.is_cdb
         << ", Oracle database controlFile type is " << db.controlfile_type
         << ", Oracle database exadata status is " << db.is_exadata << ", Grid Home is "
         << db.grid_home << ", Grid Instance SID is " << db.grid_instance_sid
         << ", Datafiles size: " << db.datafiles_size_mb
         << " MB, Dba segments size: " << db.dba_segments_size_mb
         << " MB, Archived log size: " << db.archived_log_size_mb << " MB";
    return line.str();
  });
  for (const OracleInstance& i : db.oracle_instances) {
    lines->instances.Add([&] {
      std::ostringstream line;
      line << "Instance name is " << i.instance_name << ", Instance host name is " << i.host_name
           << ", Instance database version is " << i.version << ", Instance status is "
           << i.status << ", Instance role is " << i.instance_role
           << ", Instance database status is " << i.database_status << ", Is current instance "
           << i.is_current_instance << ", Corresponding thread# is " << i.thread_num;
      return line.str();
    });
  }
  if (lines->tablespaces == nullptr) return;
  for (const OracleTablespace& t : db.oracle_tablespaces) {
    lines->tablespaces->Add([&] {
      std::ostringstream line;
      line << "Tablespace name is " << t.name << ", Included in database backup is "
           << t.included_in_database_backup << ", Bigfile is " << t.is_bigfile;
      return line.str();
    });
  }
}

std::string ClusterLine(const OracleCluster& c) {
  std::ostringstream line;
  // The values come from the Grid owner's tools and processes: each quoted
  // cut.
  line << "Cluster name is " << oracle::Quoted(c.name) << ", Cluster scan name is "
       << oracle::Quoted(c.scan_name) << ", Cluster node name is " << oracle::Quoted(c.node_name)
       << ", Cluster node number is " << c.node_number << ", Grid home is "
       << oracle::Quoted(c.grid_home) << ", Grid instance sid is "
       << oracle::Quoted(c.grid_instance_sid);
  // The flex ASM flag is optional in the record; when it was not determined the line omits it
  // instead of printing a misleading 0.
  if (c.__isset.is_flex_asm) line << ", Flex ASM status is " << c.is_flex_asm;
  return line.str();
}

}  // namespace

// Runs as a chain of steps, each needing results of the ones before: installation, users, active
// databases, Grid details, host type, database details, cluster. Absence (no Oracle, no sysdba
// user) is answered OK, while a step that could not be carried out fails the call. Two problems
// are tolerated: a query user that cannot be used, which falls back to the sysdba user with a
// warning, and failed Grid details, which are logged.
void BackupAgentOracleHandler::discoverOracle(DiscoverOracleResponse& response,
                                              const DiscoverOracleRequest& request) {
  using namespace oracle_handler;
  // Declared first so that it outlives the steps below; the call reference taken from it is valid
  // only while the scope exists.
  oracle_handler::CallScope scope(request.context);
  CLOG(INFO) << "Received Oracle discovery request";
  const std::string& sysdba_user = request.oracle_sysdba_user;
  // With discovery switched off or no sysdba user given, the host is reported as having no Oracle,
  // with an OK status. The caller cannot tell this from a host where the check really found none.
  if (!FLAGS_enable_oracle_discovery || sysdba_user.empty()) {
    response.is_oracle_installed = false;
    return AnswerOk(&response.status);
  }
  oracle::OracleAgent& agent = Agent(*helper_);
  oracle::OracleCall& call = scope.call();
  utils::Status status = agent.CheckIfOracleInstalledOnHost(&response.is_oracle_installed);
  if (!status.ok()) {
    CLOG(ERROR) << "Failed to check if Oracle is installed on the host: " << status.ToString();
    response.status = status.ToCommonStatus();
    return;
  }
  if (!response.is_oracle_installed) return AnswerOk(&response.status);

  // An injected users_ is used when there is one; otherwise a fresh UserMgmtImpl serves this call
  // alone.
  oracle::OracleUserMgmtImpl users(users_ ? users_
                                          : std::make_shared<user_mgmt::UserMgmtImpl>());
  bool sysdba_exists = false;
  status = users.CheckIfUserExists(sysdba_user, &sysdba_exists);
  if (!status.ok() &&
      status.excepshun()->excepshun_type() == common::ExcepshunType::ERRNO) {
    // The password database could not be read: nothing is known about the
    // user, so the discovery fails rather than answering "no databases".
    CLOG(ERROR) << "Failed to check if sysdba user " << sysdba_user
                << " exists: " << status.ToString();
    return Fail(status, &response.status);
  }
  // Also reached after a failed check of a type other than ERRNO; the decision then rests on
  // sysdba_exists alone, which starts out false. The answer is OK with Oracle installed and no
  // databases listed.
  if (!sysdba_exists) {
    CLOG(INFO) << "Oracle sysdba user " << sysdba_user
               << " does not exist. Skipping oracle discovery";
    return AnswerOk(&response.status);
  }

  // query_user stays empty when no query user was requested or the requested one was not found.
  // The outcome of that lookup is ignored on purpose: a failed check counts as not found, since
  // the sysdba user can still do the work.
  const std::string& wanted_query_user = request.oracle_query_user;
  std::string query_user;
  bool query_user_exists = false;
  if (!wanted_query_user.empty()) {
    (void)users.CheckIfUserExists(wanted_query_user, &query_user_exists);
    if (query_user_exists) {
      query_user = wanted_query_user;
    } else {
      const std::string warning = "Could not find Oracle query user '" + wanted_query_user +
                                  "'. Using sysdba user '" + sysdba_user + "' for discovery";
      CLOG(WARNING) << warning;
      response.__set_oracle_warning(warning);
    }
  }

  // Statements of this call run as the query user against homes of the
  // sysdba user's too.
  const oracle::ScopedTrustedUser trusted(sysdba_user);
  // An unset SID list reaches the agent as an empty one, the same as a list that was set but has
  // no entries.
  std::vector<std::string> instance_sids;
  if (request.__isset.instance_sids) instance_sids = request.instance_sids;
  std::vector<oracle::DatabaseSummary> databases;
  status = agent.GetActiveDatabaseSummary(sysdba_user, query_user, instance_sids, &databases);
  if (!status.ok()) {
    CLOG(ERROR) << "Failed to get summary of active databases: " << status.ToString();
    return Fail(status, &response.status);
  }

  // Existing on the host does not mean the query user was usable for every database: as_user in
  // each summary tells who is really used. With databases A queried as the query user and B as the
  // sysdba user, the warning names only B. This branch and the earlier warning exclude each other,
  // so neither overwrites the other's text.
  if (query_user_exists) {
    std::vector<std::string> others;
    for (const oracle::DatabaseSummary& db : databases) {
      if (db.as_user != wanted_query_user) others.push_back(db.sid);
    }
    if (!others.empty()) {
      const std::string warning =
          "Oracle query user '" + wanted_query_user +
          "' exists but some database(s) cannot be queried using" + " it. Using sysdba user '" +
          sysdba_user + "' for them instead. Database(s) which could not be " +
          "queried as the query user: " + utils::Join(others, ", ");
      CLOG(WARNING) << warning;
      response.__set_oracle_warning(warning);
    }
  }

  std::string grid_home, grid_instance_sid, node_name;
  int node_number = 0;
  status = agent.GetGridDetails(&grid_home, &grid_instance_sid, &node_name, &node_number);
  // Not fatal by itself: the Grid values go on to the next steps as they are, having started as
  // empty strings and node number 0.
  if (!status.ok()) CLOG(ERROR) << "Failed to get Grid details " << status.ToString();
  // A bound of the call passed on the way fails the discovery.
  if (!call.ok()) return Fail(call.status(), &response.status);

  bool has_standalone = false, is_rac = false;
  status = agent.CheckIfRacOrStandaloneHost(databases, grid_home, &has_standalone, &is_rac);
  if (!status.ok()) {
    CLOG(ERROR) << "Failed to check if this host has standalone databases "
                << "or is part of an Oracle RAC cluster " << status.ToString();
    return Fail(status, &response.status);
  }
  response.is_oracle_standalone_host = has_standalone;

  // Collected in a local and moved into the response only after both the status and the call's
  // bounds have been checked, so a failure in this step leaves no partial database list in the
  // answer.
  std::vector<OracleDatabase> records;
  status = agent.DiscoverOracleDetails(databases, grid_home, grid_instance_sid, &records);
  if (!status.ok()) {
    CLOG(ERROR) << "Failed to discover Oracle details: " << status.ToString();
    return Fail(status, &response.status);
  }
  if (!call.ok()) return Fail(call.status(), &response.status);
  response.oracle_databases = std::move(records);
  {
    // One set of limits for the whole discovery; creating it inside the loop would restart the
    // count for each database. The loop reads the response because records has been moved from.
    DatabaseLines lines;
    for (const OracleDatabase& db : response.oracle_databases) LogDatabase(db, &lines);
  }

  // The presence flag is set by hand from is_rac, so a host outside a cluster answers with the
  // field unset. That is why the cluster can be assigned below without its setter.
  response.__isset.oracle_cluster = is_rac;
  if (is_rac) {
    OracleCluster cluster;
    status = agent.GetClusterDetail(databases, grid_home, grid_instance_sid, node_name,
                                    node_number, &cluster);
    // The databases are already in the response at this point, so a failure here returns them
    // along with the error status; the status decides whether the answer counts.
    if (!status.ok()) {
      CLOG(ERROR) << "Failed to get Oracle cluster details: " << status.ToString();
      return Fail(status, &response.status);
    }
    response.oracle_cluster = std::move(cluster);
    CLOG(INFO) << ClusterLine(response.oracle_cluster);
  }
  if (!call.ok()) return Fail(call.status(), &response.status);
  AnswerOk(&response.status);
}

}  // namespace vxa
