// Discovery of the host's databases and their details: which user reaches
// each running instance, the summaries, the database records with their
// instances, tablespaces and sizes, archived-log ranges and ASM disk groups.
#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/trim.hpp>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <set>
#include <exception>
#include <map>
#include <string>
#include <vector>

#include "utils/log.h"
#include "utils/stringutils.h"
#include "vxa/oracle/call_bounds.h"
#include "vxa/oracle/oracle_agent.h"
#include "vxa/oracle/oracle_agent_queries.h"
#include "vxa/oracle/result_memory.h"
#include "vxa/oracle/rman_query_text.h"

namespace oracle {
namespace {

using CB = QueryResultCallbackType;

// The release before the first "." of version; false when that is not a
// decimal number.
bool MajorRelease(const std::string& version, long long* major) {
  // With no dot, find gives npos and substr keeps the whole text, so "19.3.0.0.0" yields "19" and
  // "21" yields "21".
  const std::string head = version.substr(0, version.find('.'));
  if (head.empty()) return false;
  const char* end = head.data() + head.size();
  const auto parsed = std::from_chars(head.data(), end, *major, 10);
  // Both tests are needed: from_chars stops at the first character that is no digit and still
  // reports success, so "19c" parses as 19 and only the end pointer shows the rest. In that case
  // major has already been written, so callers must look at the return value first.
  return parsed.ec == std::errc() && parsed.ptr == end;
}

}  // namespace

// Runs the same name query at most twice: first as the query user in default mode, then as the
// sysdba user in SYSDBA mode. can_use tells the caller which of the two got through, and db_name
// is written only when one of them did. A failure of the query user's attempt is logged and never
// returned; the status that comes back is that of the run which settled the matter.
utils::Status OracleAgent::RunGetDbNameTestQuery(const std::string& inst_sid,
                                                 const std::string& oracle_home,
                                                 const std::string& sysdba_user,
                                                 const std::string& query_user,
                                                 const bool& check_user, bool* can_use,
                                                 std::string* db_name) {
  // The query user's run may use a home of the sysdba user's.
  const ScopedTrustedUser trusted(sysdba_user);
  *can_use = false;
  // Without a query user the first attempt is skipped and the sysdba user is asked at once.
  bool usable = !query_user.empty();
  if (usable && check_user) {
    bool exists = false;
    // A lookup that fails counts the same as a user who does not exist: both lead to the sysdba
    // attempt rather than to an error.
    const utils::Status checked = user_mgmt_->CheckIfUserExists(query_user, &exists);
    if (!checked.ok() || !exists) {
      usable = false;
      CLOG(WARNING) << "Could not find query user " << query_user;
    }
  }
  if (usable) {
    // The name goes into a local first, so a failed attempt leaves the caller's db_name as it was
    // for the second one.
    std::string name;
    const utils::Status status = RunQuery<std::string>(
        this, kDbCheckSharedMemoryPrefix, kSharedMemorySize128K, query_user,
        UserOperationMode::DEFAULT_MODE, inst_sid, oracle_home, kDbCheckQuery,
        CB::GetSingleString, &name);
    if (!status.ok()) {
      CLOG(WARNING) << "Database with instance SID " << inst_sid << " and home " << oracle_home
                    << " can't be queried by query user " << query_user;
    } else {
      *can_use = true;
      *db_name = name;
      if (CallLogsLine("database", name.size() + inst_sid.size() + oracle_home.size() + 200)) {
        CLOG(INFO) << "Database with name " << name << ", SID " << inst_sid << " and home "
                   << oracle_home << " can be queried as query user " << query_user;
      }
      return utils::Status::OK();
    }
  }
  std::string name;
  const utils::Status status = RunQuery<std::string>(
      this, kDbCheckSharedMemoryPrefix, kSharedMemorySize128K, sysdba_user,
      UserOperationMode::SYSDBA_MODE, inst_sid, oracle_home, kDbCheckQuery,
      CB::GetSingleString, &name);
  // This is the last attempt, so its failure is the method's result, with can_use still false.
  // GetActiveDatabaseSummary skips the instance on it.
  if (!status.ok()) {
    CLOG(INFO) << "Database with instance SID " << inst_sid << " and home " << oracle_home
               << " is not active or the sysdba user " << sysdba_user << " is invalid";
    return status;
  }
  *db_name = name;
  if (CallLogsLine("database", name.size() + inst_sid.size() + oracle_home.size() + 200)) {
    CLOG(INFO) << "Database with name " << name << ", SID " << inst_sid << " and home "
               << oracle_home << " can be queried as sysdba user " << sysdba_user;
  }
  return utils::Status::OK();
}

// Works in two passes: the first collects the monitors that may be looked at, the second queries
// their databases one by one and appends a summary for each that answers. Trouble with one
// database skips just that database, while a failed call status ends the whole listing. Summaries
// are appended as they are made, so on an error return the vector may already hold some of them.
utils::Status OracleAgent::GetActiveDatabaseSummary(const std::string& sysdba_user,
                                                    const std::string& query_user,
                                                    const std::vector<std::string>& instance_sids,
                                                    std::vector<DatabaseSummary>* summaries) {
  // Stays in force until the method returns, so that both the home checks and the queries below
  // run under it.
  const ScopedTrustedUser trusted(sysdba_user);
  const ScopedOracleCall call;
  // Both operands are parameters, so this is a reference to one of them and not a copy. The lambda
  // given to the call tie captures the name by value and so does not depend on this reference.
  const std::string& helper_user = query_user.empty() ? sysdba_user : query_user;
  // Root's, the helper's, the sysdba user's and the Grid owner's processes
  // count first; the Grid owner is asked for once another user's monitor
  // shows, and then named too.
  std::set<uid_t>& named = call->memo.named_users;
  // named refers to the set kept in the call's memo, so the users added here outlive this block
  // and are seen by whatever else reads that memo during the call. Uid 0 is root.
  named.insert(0);
  for (const std::string& user : {helper_user, sysdba_user}) {
    uid_t uid = 0;
    // A user whose name does not resolve to a uid is left out; without this test the initial 0
    // would be inserted in its place.
    if (UidOfUser(user, &uid)) named.insert(uid);
  }
  // The set is tried first because the short circuit spares the Grid owner lookup for monitors of
  // users already named.
  const auto counts_first = [&](uid_t uid) {
    uid_t grid = 0;
    return named.count(uid) != 0 || (GridOwner(&grid) && grid == uid);
  };
  // The probe keeps the lines of every user tied to the call first.
  const ScopedCallTie tie(call.get(), [this, helper_user](uid_t uid) {
    return TiedToCall(uid, helper_user, /*ask_grid_owner=*/true);
  });
  // Every monitor first, so that what decides a home's tie (the install
  // groups of the monitors' programs) does not depend on their order.
  std::vector<Monitor> monitors;
  // Counts the monitors of users who do not count first. The limit is tested after the increment,
  // so exactly kMaxToolLinesKept of them get through and the next one is the first to be passed
  // over.
  size_t others = 0;
  size_t others_passed = 0;
  utils::Status listed = VisitDatabaseMonitors(
      [&](const Monitor& monitor) {
        const bool is_named = counts_first(monitor.verdict.owner);
        // This comes before the SID filter, so another user's monitor takes a place under the
        // limit even when its SID was not asked for.
        if (!is_named && ++others > kMaxToolLinesKept) {
          ++others_passed;
          return MonitorStep::kPass;
        }
        // An empty instance_sids means no filter: each monitor that got this far is taken.
        if (!instance_sids.empty() && std::find(instance_sids.begin(), instance_sids.end(),
                                                monitor.sid) == instance_sids.end()) {
          // The step returned depends on the owner alone, here and below, and not on whether the
          // monitor was collected. A named user's monitor is kept for the visitor even when its
          // SID is filtered out.
          return is_named ? MonitorStep::kKeep : MonitorStep::kPass;
        }
        monitors.push_back(monitor);
        return is_named ? MonitorStep::kKeep : MonitorStep::kPass;
      },
      counts_first, call->UntiedShare());
  // Reported before the status is looked at, so the number passed over reaches the log even when
  // the listing itself failed.
  if (others_passed != 0) {
    CLOG(WARNING) << "Skipped " << others_passed << " database monitors of other users past the "
                  << kMaxToolLinesKept << " looked at";
  }
  if (!listed.ok()) return listed;
  // The first refused databases are named as they come, one line counts the
  // rest; those of users with no tie to the call have a count of their own.
  SkipLog refused(google::GLOG_WARNING, kNamedProcesses);
  SkipLog untied(google::GLOG_WARNING, kNamedProcesses);
  // Distinct homes of untied owners met so far. The bound is on homes and not on databases: ten
  // databases in one such home use a single place.
  std::set<std::string> untied_homes;
  size_t untied_passed = 0;
  for (const Monitor& monitor : monitors) {
    // Each round may start several queries, so a call that has already failed is caught before the
    // next database is begun.
    if (!call->ok()) return call->status();
    const std::string& inst_sid = monitor.sid;
    const std::string& home = monitor.home;
    const uid_t owner = monitor.verdict.owner;
    // The set lookup answers for the users named above, and only other owners cost a TiedToCall
    // question.
    const bool tied = named.count(owner) != 0 || TiedToCall(owner, helper_user, true);
    // A home already in the set passes this test even when the set is full, so databases that
    // share a home are treated alike. Only a new home past the limit is counted and skipped, which
    // saves the refusal check for it.
    if (!tied && untied_homes.count(home) == 0 && untied_homes.size() == kUntiedHomes) {
      ++untied_passed;
      continue;
    }
    // Recorded before the refusal check, so a home takes its place whatever that check answers.
    if (!tied) untied_homes.insert(home);
    // An empty text means that the home may be used; any other text is the reason that goes into
    // the log.
    const std::string refusal = HelperHomeRefusal(home, helper_user, true, owner);
    // The check above may itself have run the call into a bound. Looking at the status first ends
    // the listing then, instead of logging the home as refused.
    if (!call->ok()) return call->status();
    if (!refusal.empty()) {
      (tied ? refused : untied).Add([&]() {
        return "Skipping database with instance SID " + Quoted(inst_sid) + " and home " +
               Quoted(home) + " since its home cannot be given to the statement helper: " +
               utils::ShowControlBytes(refusal, 1024);
      });
      continue;
    }
    const DatabaseBasicSummary basic(inst_sid, inst_sid, home);
    bool as_query_user = false;
    std::string db_name;
    // The query user's existence is not looked up here (check_user is false): a missing user makes
    // the query fail, and the sysdba attempt follows. A failure of both is already logged inside,
    // so the loop moves on without a line of its own.
    if (!RunGetDbNameTestQuery(inst_sid, home, sysdba_user, query_user, false, &as_query_user,
                               &db_name)
             .ok()) {
      continue;
    }
    // The identity that just worked is used for the remaining queries on this database. It is also
    // stored in the summary, from which GetDatabaseDetail takes its user and mode.
    const std::string& user = as_query_user ? query_user : sysdba_user;
    const UserOperationMode mode =
        as_query_user ? UserOperationMode::DEFAULT_MODE : UserOperationMode::SYSDBA_MODE;

    bool is_rac = false;
    if (!RunQuery<bool>(this, kCheckRacOrStandAloneSharedMemoryPrefix, kSharedMemorySize128K,
                        user, mode, inst_sid, home, kCheckRacOrStandAloneQuery,
                        CB::CheckIfRacHost, &is_rac)
             .ok()) {
      CLOG(INFO) << "Database with instance SID " << inst_sid << " and home " << home
                 << " is not active";
      continue;
    }
    // Needed as the argument of srvctl below, yet asked for on standalone databases too, so a
    // failure here skips those as well.
    std::string unique_name;
    if (!RunQuery<std::string>(this, kDbUniqueNameSharedMemoryPrefix, kSharedMemorySize128K,
                               user, mode, inst_sid, home, kDbUniqueNameQuery,
                               CB::GetSingleString, &unique_name)
             .ok()) {
      CLOG(WARNING) << "Skipping database with instance SID " << inst_sid << " and home "
                    << home << " since querying the database unique name failed.";
      continue;
    }
    // Stays false for standalone databases, for which srvctl is not run at all.
    bool is_rac_one_node = false;
    if (is_rac) {
      // srvctl config database -d <unique name> | grep Type
      std::vector<std::string> type;
      if (!RunToolGrep(home,
                       HomeToolArgv(home, kSrvctl, {"config", "database", "-d", unique_name}),
                       kRacTypeLine, &type)
               .ok()) {
        CLOG(WARNING) << "Skipping database with instance SID " << inst_sid << " and home "
                      << home << " since querying the RAC type failed.";
        continue;
      }
      CLOG(INFO) << "Rac type is: " << QuotedJoin(type, "\n");
      // One matching line is enough. If the tool succeeds but prints no type line, the database
      // counts as ordinary RAC.
      for (const std::string& line : type) {
        is_rac_one_node = is_rac_one_node || line.find(kRacOneNodeType) != std::string::npos;
      }
    }
    DatabaseSummary summary(db_name, basic.sid, inst_sid, home, user, mode, is_rac,
                            is_rac_one_node);
    // The database SID starts out equal to the instance SID. For a standalone database it stays
    // so; for RAC the instance number is cut off below, while instance_sid keeps the full form
    // that the queries connect with.
    summary.sid = summary.instance_sid;
    std::string kind = "Standalone";
    if (is_rac) {
      int number = 0;
      const utils::Status numbered = GetInstanceNumber(user, mode, inst_sid, home, &number);
      // Without the number the database SID cannot be derived, so the database is left out rather
      // than listed under an instance's SID.
      if (!numbered.ok()) {
        CLOG(ERROR) << "Skipping database with instance SID " << summary.sid
                    << " since querying the instance number failed: " << numbered.ToString();
        continue;
      }
      // With instance SID "orcl12" and number 12 the text is "12", and dropping its two characters
      // leaves "orcl", the part that the instances of the cluster share.
      const std::string text = std::to_string(number);
      if (!boost::algorithm::ends_with(summary.sid, text)) {
        CLOG(WARNING) << "Database with instance SID " << summary.sid
                      << " does not end with expected instance number " << text;
      }
      // A SID no longer than the number is kept whole rather than emptied.
      if (summary.sid.size() > text.size()) {
        summary.sid.resize(summary.sid.size() - text.size());
      }
      kind = "RAC";
    }
    if (CallLogsLine("discovered database", summary.name.size() + summary.sid.size() +
                                                summary.instance_sid.size() +
                                                summary.oracle_home.size() + 200)) {
      CLOG(INFO) << "Discovered " << kind << " database with name " << summary.name << ", SID "
                 << summary.sid << ", instance SID " << summary.instance_sid << " and home "
                 << summary.oracle_home;
    }
    // The move empties the summary's strings, so it has to come after the log line that reads
    // them.
    summaries->push_back(std::move(summary));
  }
  if (untied_passed != 0) {
    CLOG(WARNING) << "Skipped " << untied_passed << " databases of homes whose owners have no "
                  << "tie to this call, past the " << kUntiedHomes << " such homes refused";
  }
  // A bound passed while the last database was being queried shows up only here, since the checks
  // in the loop run at the start of a round.
  return call->status();
}

// Asks GetDatabaseDetail about each summary in turn and gathers the records. A database that fails
// is logged and left out, so the result can be OK with fewer databases than summaries, or with
// none.
utils::Status OracleAgent::DiscoverOracleDetails(const std::vector<DatabaseSummary>& summaries,
                                                 const std::string& grid_home,
                                                 const std::string& grid_instance_sid,
                                                 std::vector<vxa::OracleDatabase>* databases) {
  const ScopedOracleCall call;
  for (const DatabaseSummary& summary : summaries) {
    // A fresh list per database keeps the records of a failed one out of the result.
    std::vector<vxa::OracleDatabase> found;
    const utils::Status status = GetDatabaseDetail(summary, grid_home, grid_instance_sid, &found);
    // A bound of the call passed fails the whole call, not the one database.
    if (!call->ok()) return call->status();
    if (!status.ok()) {
      CLOG(ERROR) << "Skipping this database as encountered an error while discovering "
                     "database details"
                  << " for name = " << summary.name << " with SID = " << summary.instance_sid
                  << " and oracle home = " << summary.oracle_home << " is "
                  << status.ToString();
      continue;
    }
    // One summary may give several records, since the detail query can return more than one row.
    for (auto& database : found) databases->push_back(std::move(database));
  }
  return utils::Status::OK();
}

// Gathers the parts of a database's description and then stamps them on each row of the detail
// query. Rows, unique name, archive configuration, Exadata flag, instances, tablespaces and Data
// Guard names are required, and a failure in any of them is returned. The CDB check and the sizes
// are optional. Records are appended only at the very end, so an error return adds nothing to
// databases.
utils::Status OracleAgent::GetDatabaseDetail(const DatabaseSummary& summary,
                                             const std::string& grid_home,
                                             const std::string& grid_instance_sid,
                                             std::vector<vxa::OracleDatabase>* databases) {
  const std::string& user = summary.as_user;
  const UserOperationMode& mode = summary.user_mode;
  const std::string& sid = summary.instance_sid;
  const std::string& home = summary.oracle_home;

  bool cdb_supported = false;
  // A failure here does not fail the database: it is handled like a release without CDBs, and the
  // plain detail query is used.
  if (!GetIsCdbSupported(user, mode, sid, home, &cdb_supported).ok()) {
    CLOG(ERROR) << "Unable to determine if CDBs are supported for mounted "
                << "but not open dbs. Database with instance SID " << sid << " and home "
                << home;
    cdb_supported = false;
  }
  std::vector<vxa::OracleDatabase> records;
  // Query and row parser must be switched together, because each parser belongs to the columns of
  // its own query.
  utils::Status status =
      cdb_supported
          ? RunQuery(this, kDbDetailWithCdbSharedMemoryPrefix, kSharedMemorySize128K, user, mode,
                     sid, home, kDbDetailQueryWithCdb, CB::GetAllDatabaseDetailCdbSupported,
                     &records)
          : RunQuery(this, kDbDetailSharedMemoryPrefix, kSharedMemorySize128K, user, mode, sid,
                     home, kDbDetailQuery, CB::GetAllDatabaseDetail, &records);
  if (!status.ok()) return status;
  std::string unique_name;
  status = RunQuery<std::string>(this, kDbUniqueNameSharedMemoryPrefix, kSharedMemorySize128K,
                                 user, mode, sid, home, kDbUniqueNameQuery, CB::GetSingleString,
                                 &unique_name);
  if (!status.ok()) return status;
  std::string log_archive_config;
  status = RunQuery<std::string>(this, kLogArchiveConfigSharedMemoryPrefix,
                                 kSharedMemorySize128K, user, mode, sid, home,
                                 kLogArchiveConfigQuery, CB::GetSingleString,
                                 &log_archive_config);
  if (!status.ok()) return status;
  bool is_exadata = false;
  status = GetIsExadata(user, mode, sid, home, &is_exadata);
  if (!status.ok()) return status;
  std::vector<vxa::OracleInstance> instances;
  status = GetDbInstanceDetails(user, mode, sid, home, &instances);
  if (!status.ok()) return status;
  // The emptiness test guards records[0]. Without CDB support the flag is not consulted at all,
  // since the plain query is then the one that filled the rows.
  const bool is_cdb = cdb_supported && !records.empty() && records[0].is_cdb;
  std::vector<vxa::OracleTablespace> tablespaces;
  status = GetDbTablespaces(summary, is_cdb, &tablespaces);
  if (!status.ok()) return status;
  std::vector<std::string> dg_names;
  status = GetDataGuardConfig(user, mode, sid, home, &dg_names);
  if (!status.ok()) return status;

  // -1 stands for a size that could not be learned, here and for the two sizes below. It is set
  // again after a failure in case the query wrote something before failing.
  int datafiles_size = -1;
  status = GetDatafilesSize(user, mode, sid, home, &datafiles_size);
  if (!status.ok()) {
    CLOG(WARNING) << "Failed to get datafiles size " << status.ToString()
                  << " for the database with the instance sid " << sid;
    datafiles_size = -1;
  }
  int segments_size = -1;
  std::string open_mode;
  // The segment sizes come from the data dictionary, which Oracle can read only while the database
  // is open. A database that is merely mounted therefore keeps -1 without the query being tried.
  status = GetDatabaseOpenMode(user, mode, sid, home, &open_mode);
  if (!status.ok()) {
    CLOG(WARNING) << "Failed to get the open mode " << status.ToString()
                  << " for the database with instance sid " << sid;
  } else if (open_mode != kMountedOpenMode) {
    status = GetDbaSegmentsSize(user, mode, sid, home, &segments_size);
    if (!status.ok()) {
      CLOG(WARNING) << "Failed to get dba segments size " << status.ToString()
                    << " for the database with the instance sid " << sid;
      segments_size = -1;
    }
  } else {
    CLOG(WARNING) << "Failed to get dba segment size for the database with the "
                  << "instance sid " << sid << " as the open "
                  << "mode is " << open_mode;
  }
  int32_t archived_size = -1;
  std::string role;
  status = GetDbRole(user, mode, sid, home, &role);
  if (!status.ok()) {
    CLOG(WARNING) << "Failed to get the database role " << status.ToString()
                  << " for the database with the instance id " << sid;
  } else {
    // The comparison with the standby role below is exact, so blanks around the value would make a
    // standby look like a primary and choose the wrong destination filter.
    boost::algorithm::trim(role);
    std::vector<vxa::OracleArchivedLogRange> ranges;
    status = GetArchivedLogRanges(user, mode, sid, home, role == kPhysicalStandbyRole, &ranges);
    if (!status.ok()) {
      CLOG(WARNING) << "Failed to get archived log ranges " << status.ToString()
                    << " for the database with the "
                    << "instance sid " << sid;
    } else {
      // A database without archived logs ends with 0, which differs from the -1 left when the role
      // or the ranges could not be read.
      uint32_t sum = 0;  // 32-bit, each range's low 32 bits
      for (const auto& range : ranges) sum += static_cast<uint32_t>(range.archived_log_size_mb);
      archived_size = static_cast<int32_t>(sum);
    }
  }

  // Every detail record holds the lists whole (the response's records own
  // theirs): each copy is charged before any is made, and the last record
  // takes the lists themselves.
  const ScopedOracleCall call;
  if (!call->ok()) return call->status();
  // Split in two because the costs repeat differently: the lists are copied for all records but
  // the last, which takes the originals, while the texts are copied for each record.
  const uint64_t lists = MemoryOf(instances) + MemoryOf(tablespaces) + MemoryOf(dg_names);
  const uint64_t texts = HeapOf(summary.name) + HeapOf(summary.sid) +
                         HeapOf(summary.oracle_home) + HeapOf(grid_home) +
                         HeapOf(grid_instance_sid) + HeapOf(unique_name) +
                         HeapOf(log_archive_config);
  // For 3 records, lists of 1000 bytes and texts of 50 the charge is 2 * 1000 + 3 * 50 = 2150.
  // With no records it stays 0, and the emptiness test also keeps size() - 1 from wrapping round.
  uint64_t copies = 0;
  if (!records.empty() &&
      (__builtin_mul_overflow(lists, static_cast<uint64_t>(records.size() - 1), &copies) ||
       __builtin_add_overflow(copies, texts * records.size(), &copies))) {
    // A product or sum too large for 64 bits is charged as the largest value, so that it cannot
    // pass as a small wrapped one.
    copies = UINT64_MAX;
  }
  // Must come before the loop: a refusal here returns while no copy has been made yet.
  status = call->Charge(copies, "the instance and tablespace lists of " +
                                    std::to_string(records.size()) + " detail records of " +
                                    Quoted(sid));
  if (!status.ok()) return status;
  for (size_t i = 0; i < records.size(); ++i) {
    vxa::OracleDatabase& record = records[i];
    // Moving in any earlier round would leave empty lists for the records still to come.
    const bool last = i + 1 == records.size();
    // Name, SID and home come from the summary and replace whatever the row parser may have put
    // there.
    record.name = summary.name;
    record.sid = summary.sid;
    record.oracle_home = summary.oracle_home;
    record.is_cluster_database = summary.is_rac;
    record.is_rac_one_node = summary.is_rac_one_node;
    record.is_exadata = is_exadata;
    record.grid_home = grid_home;
    record.grid_instance_sid = grid_instance_sid;
    if (last) {
      record.oracle_instances = std::move(instances);
      record.oracle_tablespaces = std::move(tablespaces);
      record.dg_db_unique_names = std::move(dg_names);
    } else {
      record.oracle_instances = instances;
      record.oracle_tablespaces = tablespaces;
      record.dg_db_unique_names = dg_names;
    }
    record.db_unique_name = unique_name;
    // The Thrift setters also mark an optional field as present, which a plain assignment would
    // not do. The sizes are thus sent even when they are -1.
    record.__set_log_archive_config(log_archive_config);
    record.__set_datafiles_size_mb(datafiles_size);
    record.__set_dba_segments_size_mb(segments_size);
    record.__set_archived_log_size_mb(archived_size);
    databases->push_back(std::move(record));
  }
  return utils::Status::OK();
}

// The root container filter is appended directly to the base query and only for a CDB. The caller
// must therefore know is_cdb beforehand, which GetDatabaseDetail takes from its first detail row.
utils::Status OracleAgent::GetDbTablespaces(const DatabaseSummary& summary, bool is_cdb,
                                            std::vector<vxa::OracleTablespace>* tablespaces) {
  std::string statement = kTablespaceQuery;
  if (is_cdb) statement += kTablespaceRootContainerFilter;
  return RunQuery(this, kTablespaceSharedMemoryPrefix, kSharedMemorySize4M, summary.as_user,
                  summary.user_mode, summary.instance_sid, summary.oracle_home, statement,
                  CB::GetAllTablespaces, tablespaces);
}

// Reads the instance rows and refines each one: it marks the instance that the query ran on and,
// for newer releases, replaces the version by the full one. Only the first query can fail the
// method; the version lookup is a bonus.
utils::Status OracleAgent::GetDbInstanceDetails(const std::string& as_user, const Mode& mode,
                                                const std::string& inst_sid,
                                                const std::string& oracle_home,
                                                std::vector<vxa::OracleInstance>* instances) {
  // Rows are collected locally so that a failed query adds nothing to the caller's list.
  std::vector<vxa::OracleInstance> rows;
  const utils::Status status =
      RunQuery(this, kInstanceSharedMemoryPrefix, kSharedMemorySize128K, as_user, mode,
               inst_sid, oracle_home, kInstanceQuery, CB::GetAllInstanceDetail, &rows);
  if (!status.ok()) return status;
  for (vxa::OracleInstance& row : rows) {
    // The comparison is case-sensitive, and an empty SID marks no row as current.
    row.is_current_instance = !inst_sid.empty() && inst_sid == row.instance_name;
    // "19.0.0.0.0" gives 19 and leads to the extra query; "12.2.0.1.0" gives 12 and keeps its
    // text. From release 18 on, Oracle's plain version column no longer shows the release update,
    // which the full version does.
    long long major = 0;
    // A version that does not open with a number counts as an old release.
    if (MajorRelease(row.version, &major) && major >= 18) {
      try {
        std::string full;
        // Asked of the connected instance, inst_sid, for each row that qualifies. A failed status
        // leaves the row's version as first read, and so does an exception, which is caught so
        // that the other rows are still delivered.
        if (GetFullDbVersion(as_user, mode, inst_sid, oracle_home, &full).ok()) {
          CLOG(INFO) << "Major Oracle release is " << row.version
                     << "and full version is: " << full;
          row.version = full;
        }
      } catch (const std::exception& e) {
        CLOG(ERROR) << "Failed to query for Oracle full version "
                    << "with message = " << e.what();
      }
    }
    instances->push_back(std::move(row));
  }
  return utils::Status::OK();
}

utils::Status OracleAgent::GetArchivedLogRanges(const std::string& as_user, const Mode& mode,
                                                const std::string& inst_sid,
                                                const std::string& oracle_home,
                                                bool is_physical_standby,
                                                std::vector<vxa::OracleArchivedLogRange>* ranges) {
  // The order of the pieces matters: the destination filter belongs to the WHERE clause and has to
  // stand before the GROUP BY.
  const std::string statement = std::string(kArcLogRangesQuery) +
                                ArchivedLogDestFilter(is_physical_standby) +
                                kGroupByResetLogIdAndThreadNum;
  return RunQuery(this, kArcLogRangesSharedMemoryPrefix, kSharedMemorySize128K, as_user, mode,
                  inst_sid, oracle_home, statement, CB::GetArchivedLogRanges, ranges);
}

// Asks whichever instance the caller names. It serves a database instance in
// GetOracleDbRecoveryDetails and the ASM instance in the overload below.
utils::Status OracleAgent::GetAsmDiskGrpDetails(
    const std::string& as_user, const Mode& mode, const std::string& inst_sid,
    const std::string& oracle_home, std::vector<vxa::OracleAsmDiskGroupDetail>* disk_groups) {
  return RunQuery(this, kAsmDskGrpSharedMemoryPrefix, kSharedMemorySize128K, as_user, mode,
                  inst_sid, oracle_home, kAsmDskGrpQuery, CB::GetAsmDskGrp, disk_groups);
}

// Finds the ASM instance of this host by itself and runs the overload above on it. asm_details is
// filled only after the query succeeded, so an error leaves it untouched.
utils::Status OracleAgent::GetAsmDiskGrpDetails(const std::string& as_user, const Mode& mode,
                                                vxa::OracleAsmDetails* asm_details) {
  // The ASM monitor's home counts when it is the statement user's.
  const ScopedTrustedUser trusted(as_user);
  std::string grid_home, grid_sid, node_name;
  int node_number = 0;
  utils::Status status = GetGridDetails(&grid_home, &grid_sid, &node_name, &node_number);
  if (!status.ok()) return status;
  // A host without a Grid home or ASM SID is no error: the result is OK and asm_details stays as
  // it was, so callers recognise this case by its empty fields.
  if (grid_home.empty() || grid_sid.empty()) return utils::Status::OK();
  CLOG(INFO) << "ASM instance ID is " << grid_sid << ", ASM grid home is " << grid_home;
  std::vector<vxa::OracleAsmDiskGroupDetail> groups;
  status = GetAsmDiskGrpDetails(as_user, mode, grid_sid, grid_home, &groups);
  if (!status.ok()) return status;
  asm_details->grid_home = grid_home;
  asm_details->grid_instance_sid = grid_sid;
  asm_details->diskgrp_details = std::move(groups);
  return utils::Status::OK();
}

}  // namespace oracle
