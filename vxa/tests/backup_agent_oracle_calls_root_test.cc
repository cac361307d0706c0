// What the Oracle handler adds to the agent's answers: the arguments it
// passes for unset fields, the rows it rebuilds, the lines it writes and the
// outcomes it keeps, over statement runs answered by the fake ora_helper.
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/test_users.h"
#include "vxa/backup_agent_oracle.h"
#include "vxa/tests/backup_agent_handler_test_util.h"
#include "vxa/tests/backup_agent_oracle_fake_helper_test_kit.h"

namespace {

using oracle_handler_test::OracleQueriesTest;

// Checks the Oracle handler from both ends: what a call returns in its response and logs, and
// which statement it has run. A test first scripts replies with Answer or FailRuns under a key,
// builds a request with For, calls the handler, then reads the response, the LogCapture and
// Runs(). Scripted replies have to be in place before the call that consumes them. Runs().back()
// is the newest run, so it is read before the next handler call. A LogCapture adds up lines over
// its whole scope, which makes the order of calls and counts matter.
class OracleCallsTest : public OracleQueriesTest {
 protected:
  // Fills the four connection fields, so it compiles only for request types that have all of them.
  // Requests of another shape, such as the test query with its two users or the route lookup, are
  // built by hand in their tests.
  template <typename Request>
  static Request For() {
    Request request;
    request.as_user = testing_kit::kOracleUser;
    request.inst_sid = "ORCL";
    request.oracle_home = "/u01/app/oracle/product/19c";
    request.user_mode = vxa::OracleUserMode::SYSDBA;
    return request;
  }
  vxa::BackupAgentOracleHandler& handler() { return *bench_->handler; }
  // Answers count rows of Row under key, then makes the call; its status.
  template <typename Row, typename Response, typename Request>
  std::string Answered(const std::string& key, int count,
                       void (vxa::BackupAgentOracleHandler::*call)(Response&, const Request&),
                       const Request& request) {
    // The rows are value-initialised, so a caller can rely on their number but not on distinct
    // contents. The key must be the one the called method asks for.
    Answer(key, std::vector<Row>(static_cast<size_t>(count)));
    // A new response for every call, so the status returned below cannot be left over from an
    // earlier one.
    Response response;
    (handler().*call)(response, request);
    // Code and message are joined so that one comparison covers both: success with no message
    // gives "0 ", with the trailing space.
    return std::to_string(response.status.code) + " " + response.status.message;
  }
};

TEST_F(OracleCallsTest, RowsLinesAndDefaultsOfTheStorageCalls) {
  handler_test::LogCapture logs;
  vxa::OracleAsmDiskGroupDetail group;
  group.group_number = 1;
  group.name = "DATA";
  group.state = vxa::OracleAsmDiskGroupState::MOUNTED;
  group.free_mb = 10;
  group.total_mb = 20;
  // The reply is scripted before the call because the handler fetches its rows while the call
  // runs.
  Answer("AsmDskGrp", std::vector<vxa::OracleAsmDiskGroupDetail>{group});
  vxa::OracleAsmDiskGroupDetailResponse groups;
  handler().getOracleAsmDiskGroupDetails(groups, For<vxa::OracleAsmDiskGroupDetailRequest>());
  // ASSERT rather than EXPECT: after a failed call the row and log checks below would only add
  // misleading failures.
  ASSERT_EQ(groups.status.code, 0) << groups.status.message;
  EXPECT_EQ(groups.diskgrp_details.size(), 1u);
  // The state is logged as the enum's number, so MOUNTED shows up as 4. Renumbering the enum would
  // change this line.
  EXPECT_EQ(logs.Count(google::INFO, "Disk group number is 1, Name is DATA, State is 4, Free MB "
                                     "is 10, Total MB is 20"),
            1);

  // The size is deliberately not set on this row. The line expected below then reports it as 0 MB
  // instead of leaving it out.
  vxa::OracleArchivedLogRange unsized;
  unsized.resetlogs_id = 5;
  unsized.thread_num = 1;
  unsized.min_sequence_num = 3;
  unsized.max_sequence_num = 9;
  Answer("ArcLogRanges", std::vector<vxa::OracleArchivedLogRange>{unsized});
  auto ranges_request = For<vxa::OracleArchivedLogRangesRequest>();
  vxa::OracleArchivedLogRangesResponse ranges;
  handler().getOracleArchivedLogRanges(ranges, ranges_request);
  ASSERT_EQ(ranges.status.code, 0) << ranges.status.message;
  EXPECT_EQ(logs.Count(google::INFO, "Retrieved 1 archived log ranges"), 1);
  EXPECT_EQ(logs.Count(google::INFO, "Resetlogs Id is 5, Thread number is 1, Min sequence number "
                                     "is 3, Max sequence number is 9, Archived Log size is 0 MB"),
            1);
  // is_physical_standby unset is a primary: the primary's destination filter.
  EXPECT_NE(Runs().back().statement.find("TARGET='PRIMARY'"), std::string::npos);

  // The agent refuses a page above 100 records before any run.
  const size_t runs_before = Runs().size();
  auto page = For<vxa::OracleDbaDataFileDetailRequest>();
  // One above the limit, the smallest page that is refused: 101 against 100.
  page.num_records = 101;
  vxa::OracleDbaDataFileDetailResponse files;
  handler().getOracleDbaDataFileDetails(files, page);
  EXPECT_EQ(files.status.code, 1);
  EXPECT_EQ(files.status.message,
            "The maximum number of records requested 101 is greater than the maximum records "
            "limit 100");
  // An unchanged run count proves that the refusal came before the helper was started, which the
  // error message alone would not show.
  EXPECT_EQ(Runs().size(), runs_before);
  // The line with the record count belongs to a successful fetch, so a refused page must not write
  // it.
  EXPECT_EQ(logs.Count(google::INFO, "Number of dba datafile records fetched is = "), 0);

  // row_limit unset reaches the agent as -1: no row limit in the statement.
  vxa::OracleDatafileCopyDetailResponse copies;
  handler().getOracleDatafileCopyDetails(copies, For<vxa::OracleDatafileCopyDetailRequest>());
  ASSERT_EQ(copies.status.code, 0) << copies.status.message;
  // This reads the statement of the copy call just made. The refused page before it added no run
  // that could be mistaken for it.
  EXPECT_EQ(Runs().back().statement.find("ROWNUM"), std::string::npos) << Runs().back().statement;
}

TEST_F(OracleCallsTest, StateCallsKeepTheirDefaultsOnFailure) {
  handler_test::LogCapture logs;
  // Every run under this key now fails with this text, which the handler is expected to pass on
  // unchanged as the status message.
  FailRuns("DatabaseBlockCorruption", "ORA-01034: ORACLE not available");
  vxa::OracleDatabaseBlockCorruptionResponse corruption;
  handler().getOracleDatabaseBlockCorruption(corruption,
                                             For<vxa::OracleDatabaseBlockCorruptionRequest>());
  EXPECT_EQ(corruption.status.message, "ORA-01034: ORACLE not available");
  // On failure the flag keeps its default of false, so false alone does not mean that the database
  // has no corruption. A caller has to look at the status first.
  EXPECT_FALSE(corruption.is_corrupted);
  // No result line may be logged for a check that did not finish, or the log would report a state
  // nobody measured.
  EXPECT_EQ(logs.Count(google::INFO, "Oracle database block corruption result is: "), 0);

  vxa::OracleSwitchLogFilesResponse switched;
  // The earlier failure is tied to the block corruption key, so this call on the same fixture
  // still succeeds.
  handler().switchOracleLogFiles(switched, For<vxa::OracleSwitchLogFilesRequest>());
  ASSERT_EQ(switched.status.code, 0) << switched.status.message;
  EXPECT_EQ(logs.Count(google::INFO, "Successfully switched the log files for the database with "
                                     "instance sid = ORCL and Oracle home = "
                                     "/u01/app/oracle/product/19c"),
            1);
  EXPECT_EQ(Runs().back().statement, "ALTER SYSTEM ARCHIVE LOG CURRENT");

  // An empty list is a valid answer, different from a failed run: the status stays 0, the names
  // are empty and the line still reports 0 rows.
  Answer("DataGuardConfig", std::vector<std::string>{});
  vxa::OracleDataGuardConfigResponse dg;
  handler().getDataGuardConfig(dg, For<vxa::OracleDataGuardConfigRequest>());
  ASSERT_EQ(dg.status.code, 0);
  EXPECT_TRUE(dg.db_unique_names.empty());
  EXPECT_EQ(logs.Count(google::INFO, "Successfully fetched db_unique_names from  "
                                     "V$DATAGUARD_CONFIG as user vlmoracle with Oracle home "
                                     "/u01/app/oracle/product/19c. Found 0 rows."),
            1);
}

TEST_F(OracleCallsTest, BackupIoListsReachTheStatementAndTheLine) {
  handler_test::LogCapture logs;
  // Two rows left at their defaults are enough, since only their number is checked. The subject
  // here is how the request's lists are written out.
  Answer("BackupSyncIo", std::vector<vxa::OracleBackupSyncIoDetail>(2));
  auto request = For<vxa::OracleBackupIoRequest>();
  // Two entries in each list make the separator visible: {1, 2} has to come out as "1, 2" in both
  // the log line and the SQL.
  request.rman_status_recids = {1, 2};
  request.rman_status_stamps = {10, 20};
  vxa::OracleBackupSyncIoResponse sync;
  handler().getBackupSyncIo(sync, request);
  ASSERT_EQ(sync.status.code, 0) << sync.status.message;
  EXPECT_EQ(sync.details.size(), 2u);
  EXPECT_EQ(logs.Count(google::INFO,
                       "Successfully fetched backup sync IO details as user vlmoracle with Oracle "
                       "home /u01/app/oracle/product/19c, instance SID ORCL, recids 1, 2, stamps "
                       "10, 20"),
            1);
  // The recids and stamps become two independent IN lists joined by AND. The statement therefore
  // does not pair recid 1 with stamp 10; it also accepts recid 1 with stamp 20.
  EXPECT_NE(Runs().back().statement.find("RMAN_STATUS_RECID IN (1, 2) AND RMAN_STATUS_STAMP IN "
                                         "(10, 20)"),
            std::string::npos);
}

TEST_F(OracleCallsTest, TheTestQueryTellsWhetherTheQueryUserReachesTheDatabase) {
  // The plain key answers for users without an entry of their own, while "DbCheck/" plus a user
  // name applies to that user alone. Here the SYSDBA user gets in and the query user is turned
  // away.
  Answer("DbCheck", std::string("ORCL"));
  FailRuns(std::string("DbCheck/") + testing_kit::kPlainUser,
           "ORA-01017: invalid username/password; logon denied");
  vxa::OracleTestQueryRequest request;
  request.inst_sid = "ORCL";
  request.oracle_home = "/u01/app/oracle/product/19c";
  request.sysdba_user = testing_kit::kOracleUser;
  request.query_user = testing_kit::kPlainUser;
  vxa::OracleTestQueryResponse response;
  handler().runOracleTestQuery(response, request);
  // A query user who cannot log on is a result, not an error: the status stays 0 and only the flag
  // says no.
  EXPECT_EQ(response.status.code, 0) << response.status.message;
  EXPECT_FALSE(response.can_use_query_user);

  // Scripting the same per-user key again replaces the failure. The request is unchanged, so the
  // flag can only turn true because of the new answer.
  Answer(std::string("DbCheck/") + testing_kit::kPlainUser, std::string("ORCL"));
  handler().runOracleTestQuery(response, request);
  EXPECT_EQ(response.status.code, 0);
  EXPECT_TRUE(response.can_use_query_user);
}

TEST_F(OracleCallsTest, DnfsCleanupAndPackage) {
  handler_test::LogCapture logs;
  // The helper reports no mounts, so neither requested path is found, and the cleanup still ends
  // with status 0.
  Answer("DnfsMounts", std::vector<oracle::DnfsMountDetail>{});
  auto cleanup = For<vxa::OracleCleanupStaleDnfsMountsRequest>();
  cleanup.mounts_to_cleanup = {"/m/a", "/m/b"};
  vxa::OracleCleanupStaleDnfsMountsResponse cleaned;
  handler().cleanupStaleDnfsMounts(cleaned, cleanup);
  ASSERT_EQ(cleaned.status.code, 0) << cleaned.status.message;
  // The line lists the requested mounts, not the ones found, and puts a space after each, hence
  // the blank at the end of the expected text.
  EXPECT_EQ(logs.Count(google::INFO, "with instance SID ORCL for mounts: /m/a /m/b "), 1);

  // No mount named: nothing to look for, and no run.
  const size_t runs_before = Runs().size();
  cleanup.mounts_to_cleanup.clear();
  // The response is reused from the first cleanup, so the run count below is the check that tells
  // the two calls apart.
  handler().cleanupStaleDnfsMounts(cleaned, cleanup);
  EXPECT_EQ(cleaned.status.code, 0);
  EXPECT_EQ(Runs().size(), runs_before);

  // The reply names both the package and its unmount procedure, and the handler turns that text
  // into a true flag.
  Answer("CheckDnfsPackage", std::string("DBMS_DNFS UNMOUNTVOLUME"));
  vxa::OracleCheckDnfsPackageResponse package;
  handler().checkDnfsPackage(package, For<vxa::OracleCheckDnfsPackageRequest>());
  ASSERT_EQ(package.status.code, 0) << package.status.message;
  EXPECT_TRUE(package.contains_dnfs_package);
}

TEST_F(OracleCallsTest, HostCallsAnswerFromTheHost) {
  // srvctl runs only from a known Oracle home: every field empty still asks
  // the agent, which refuses the unknown home.
  vxa::OracleGetSrvctlEnvResponse env;
  handler().getSrvctlEnv(env, vxa::OracleGetSrvctlEnvRequest());
  EXPECT_EQ(env.status.code, 1);
  EXPECT_NE(env.status.message.find("is not named by oratab or a running database"),
            std::string::npos)
      << env.status.message;
  // The value stays empty on refusal, so a caller cannot take the error text for a setting.
  EXPECT_TRUE(env.value.empty());

  vxa::Ipv4RouteSourceRequest route;
  // A loopback destination is reached from the loopback address itself, so the expected source is
  // the same on any host and needs no outside network.
  route.destination_ipv4_address = "127.0.0.1";
  route.timeout_seconds = 10;
  vxa::Ipv4RouteSourceResponse source;
  handler().getIpv4RouteSource(source, route);
  EXPECT_EQ(source.status.code, 0) << source.status.message;
  EXPECT_EQ(source.source_ipv4_address, "127.0.0.1");
  route.destination_ipv4_address = "not an address";
  handler().getIpv4RouteSource(source, route);
  EXPECT_EQ(source.status.code, 1);
  EXPECT_TRUE(source.source_ipv4_address.empty());
}

TEST_F(OracleCallsTest, AnUnsetUniqueNameIsWarnedAboutOnlyAfterTheUserCheck) {
  const std::string warning = "db_unique_name is not set in the V$ARCHIVED_LOG query";
  handler_test::LogCapture logs;
  vxa::OracleArchivedLogDetailResponse refused;
  // The request is built without For, so as_user is empty and the user check ends the call before
  // the warning can be logged.
  handler().getOracleArchivedLogDetails(refused, vxa::OracleArchivedLogDetailRequest());
  EXPECT_EQ(refused.status.message, "As user can not be empty while fetching archival log details");
  EXPECT_EQ(logs.Count(google::WARNING, warning), 0);

  auto request = For<vxa::OracleArchivedLogDetailRequest>();
  request.num_records = 10;
  vxa::OracleArchivedLogDetailResponse unset;
  handler().getOracleArchivedLogDetails(unset, request);
  // Only the warning is looked at here. No archived log rows are scripted, and the status of this
  // call is not part of the test.
  EXPECT_EQ(logs.Count(google::WARNING, warning), 1);
  // The setter marks the field as present even though the text is empty. The count stays at 1
  // because the warning depends on whether the field was set, not on its being blank.
  request.__set_db_unique_name("");
  vxa::OracleArchivedLogDetailResponse empty;
  handler().getOracleArchivedLogDetails(empty, request);
  EXPECT_EQ(logs.Count(google::WARNING, warning), 1);
}

TEST_F(OracleCallsTest, RedoThreadsSequencesAndMembers) {
  handler_test::LogCapture logs;
  // Thread 2 comes twice and out of order. The response holds a set, so it becomes {1, 2}, while
  // the log lines describe the raw reply: 3 threads, "2, 1, 2".
  Answer("ThreadNums", std::vector<long>{2, 1, 2});
  vxa::OracleThreadNumberDetailResponse threads;
  handler().getOracleThreadNumberDetails(threads, For<vxa::OracleThreadNumberDetailRequest>());
  ASSERT_EQ(threads.status.code, 0) << threads.status.message;
  EXPECT_EQ(threads.thread_nums, (std::set<int64_t>{1, 2}));
  EXPECT_EQ(logs.Count(google::INFO, "Number of threads is = 3"), 1);
  EXPECT_EQ(logs.Count(google::INFO, "Thread numbers 2, 1, 2"), 1);

  // No archived log for the thread: OK with the range left unset.
  Answer("SequenceNumsForThread", std::vector<long>{0});
  auto sequence = For<vxa::OracleSequenceNumDetailForThreadRequest>();
  sequence.thread_num = 2;
  vxa::OracleSequenceNumDetailForThreadResponse none;
  handler().getOracleSequenceNumDetailsForThread(none, sequence);
  ASSERT_EQ(none.status.code, 0) << none.status.message;
  // The isset flag is what tells a missing range from one whose numbers are zero, so callers have
  // to test it before reading the range.
  EXPECT_FALSE(none.__isset.sequence_num_range);
  // Counted before the next call on purpose: that call's longer line starts with the same words
  // and would be counted as well.
  EXPECT_EQ(logs.Count(google::INFO, "Could not find any sequence numbers for thread number 2"),
            1);
  // last_sequence_num unset reaches the agent as -1: no lower bound.
  EXPECT_EQ(Runs().back().statement.find("SEQUENCE# >"), std::string::npos);
  // An explicitly set negative number still counts as set, so the log line names it, unlike the
  // line for the unset field above.
  sequence.__set_last_sequence_num(-3);
  handler().getOracleSequenceNumDetailsForThread(none, sequence);
  EXPECT_EQ(logs.Count(google::INFO, "Could not find any sequence numbers for thread number 2 "
                                     "since last sequence number -3"),
            1);

  std::vector<vxa::OracleOnlineRedoLogDetail> members(2);
  members[0].filepath = "/u02/redo01.log";
  members[1].filepath = "/u02/redo02.log";
  Answer("OnlineRedoLogDetails", members);
  vxa::OracleOnlineRedoLogDetailsResponse redo;
  handler().getOracleOnlineRedoLogDetails(redo, For<vxa::OracleOnlineRedoLogDetailsRequest>());
  ASSERT_EQ(redo.status.code, 0) << redo.status.message;
  // Whole rows are compared in order, so a field lost or a row moved while the reply is rebuilt
  // would fail here.
  EXPECT_EQ(redo.online_redo_logs, members);
  EXPECT_EQ(logs.Count(google::INFO, "Retrieved 2 online redo logs"), 1);
  EXPECT_EQ(logs.Count(google::INFO, "Redo log filepath: /u02/redo02.log"), 1);

  vxa::OracleDatabaseIncarnationDetail incarnation;
  incarnation.incarnation_id = 2;
  incarnation.resetlogs_id = 99;
  incarnation.prior_incarnation_id = 1;
  // As with the disk group state, the log shows the enum's number: CURRENT is printed as 1.
  incarnation.incarnation_status = vxa::OracleDatabaseIncarnationStatus::CURRENT;
  Answer("DatabaseIncarnation", std::vector<vxa::OracleDatabaseIncarnationDetail>{incarnation});
  vxa::OracleDatabaseIncarnationDetailResponse incarnations;
  handler().getOracleDatabaseIncarnationDetails(
      incarnations, For<vxa::OracleDatabaseIncarnationDetailRequest>());
  ASSERT_EQ(incarnations.status.code, 0) << incarnations.status.message;
  EXPECT_EQ(logs.Count(google::INFO, "Incarnation ID is 2, Prior incarnation ID is 1, Resetlogs "
                                     "ID is 99, status is 1"),
            1);
}

// The owner's helper answers as many rows as it likes: each call logs the
// lines of the first 16 as they come and one line that counts the rest.
TEST_F(OracleCallsTest, RowLinesAreTheFirstSixteenAndOneThatCountsTheRest) {
  // Far more rows than are logged one by one, so every case in the table reaches the line that
  // counts the rest.
  constexpr int kRows = 200;
  using H = vxa::BackupAgentOracleHandler;
  // The RMAN job and status requests each carry a command_id, so they are built ahead. The lambdas
  // capture them by reference, and both outlive the loop that calls them.
  auto rman = For<vxa::OracleRmanBackupJobDetailRequest>();
  rman.command_id = "job";
  auto status = For<vxa::OracleRmanStatusDetailRequest>();
  status.command_id = "job";
  const struct {
    const char* line;  // how each row's line begins
    std::function<std::string()> call;
  } cases[] = {
      {"Session Key is ",
       [&] {
         // Only the row type is spelled out, because it appears in no parameter. The response and
         // request types are deduced from the method pointer.
         return Answered<vxa::OracleRmanBackupJobDetail>("RmanBackupJob", kRows,
                                                         &H::getOracleRmanBackupJobDetails, rman);
       }},
      {"Resetlogs Id is ",
       [&] {
         return Answered<vxa::OracleArchivedLogRange>(
             "ArcLogRanges", kRows, &H::getOracleArchivedLogRanges,
             For<vxa::OracleArchivedLogRangesRequest>());
       }},
      {"Redo log filepath: ",
       [&] {
         return Answered<vxa::OracleOnlineRedoLogDetail>(
             "OnlineRedoLogDetails", kRows, &H::getOracleOnlineRedoLogDetails,
             For<vxa::OracleOnlineRedoLogDetailsRequest>());
       }},
      {"Session Id is ",
       [&] {
         return Answered<vxa::OracleRmanStatusDetail>("RmanStatus", kRows,
                                                      &H::getOracleRmanStatusDetails, status);
       }},
      {"Incarnation ID is ",
       [&] {
         return Answered<vxa::OracleDatabaseIncarnationDetail>(
             "DatabaseIncarnation", kRows, &H::getOracleDatabaseIncarnationDetails,
             For<vxa::OracleDatabaseIncarnationDetailRequest>());
       }},
      {"Disk group number is ",
       [&] {
         return Answered<vxa::OracleAsmDiskGroupDetail>(
             "AsmDskGrp", kRows, &H::getOracleAsmDiskGroupDetails,
             For<vxa::OracleAsmDiskGroupDetailRequest>());
       }},
      {"File type is ",
       [&] {
         return Answered<vxa::OracleRecoveryAreaUsage>(
             "RecoveryAreaUsage", kRows, &H::getOracleRecoveryAreaUsage,
             For<vxa::OracleRecoveryAreaUsageRequest>());
       }},
      {"Tablespace name is ",
       [&] {
         return Answered<vxa::OracleDbaTblSpaceDetail>(
             "DbaTblspace", kRows, &H::getOracleDbaTblSpaceDetails,
             For<vxa::OracleDbaTblSpaceDetailRequest>());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // A new capture for each case, so the counts start at zero and lines of earlier cases do not
    // add to them.
    handler_test::LogCapture logs;
    // The call has to come before the two counts, since it is what writes the lines.
    EXPECT_EQ(c.call(), "0 ");
    // 16 plain lines plus the closing one, which begins like a row line too, make 17.
    EXPECT_EQ(logs.Count(google::INFO, c.line), 17);
    // The closing line shows a row of its own, so the remainder is 200 - 17 = 183 and not 184.
    EXPECT_EQ(logs.Count(google::INFO, "(and " + std::to_string(kRows - 17) + " more like it)"),
              1);
  }
}

// Last: it removes the helper program from the sandbox.
TEST_F(OracleCallsTest, ForceDeleteRemovesTheHelperProgramAndAnAbsentOneIsNoError) {
  // gtest runs the tests of a suite in the order they are defined unless shuffling is turned on,
  // so a new test that needs the helper belongs above this one.
  struct stat st;
  // stat returns 0 when the path exists. Without this check the test would also pass if the
  // program had never been installed.
  ASSERT_EQ(::stat(oracle::kOracleBinaryPath, &st), 0);
  vxa::ForceDeleteOracleAgentBinaryResponse response;
  handler().forceDeleteOracleAgentBinary(response, vxa::ForceDeleteOracleAgentBinaryRequest());
  EXPECT_EQ(response.status.code, 0) << response.status.message;
  EXPECT_NE(::stat(oracle::kOracleBinaryPath, &st), 0);
  vxa::ForceDeleteOracleAgentBinaryResponse again;
  // The file is already gone at this point, so the second call shows that deletion can be
  // repeated: an absent program gives status 0 as well.
  handler().forceDeleteOracleAgentBinary(again, vxa::ForceDeleteOracleAgentBinaryRequest());
  EXPECT_EQ(again.status.code, 0) << again.status.message;
}

}  // namespace
