// Redo, archived-log, SCN and recovery queries through the fake ora_helper:
// statement texts, the sequence-window condition and its refused forms, the
// ORA_SDTZ pair of the time-rendering queries, the count-then-range steps
// and the recovery details with the ASM fallback.
#include "vxa/oracle/tests/query_test_kit.h"

namespace oracle {
namespace query_testing {
namespace {

using Pairs = query_internal::EnvPairs;

// The condition fragments start with a space and AND, so they can be appended to any statement
// that already has a WHERE clause. This one keeps logs of the current incarnation, because
// sequence numbers start again after a RESETLOGS.
const std::string kIncarnation =
    " AND RESETLOGS_ID = (SELECT RESETLOGS_ID FROM V$DATABASE_INCARNATION WHERE "
    "STATUS='CURRENT')";
const std::string kPrimaryFilter =
    " AND CREATOR!='RMAN' AND DEST_ID IN (SELECT DEST_ID FROM V$ARCHIVE_DEST WHERE "
    "TARGET='PRIMARY' AND VALID_NOW='YES')";
// The outer parentheses matter: AND binds tighter than OR in SQL, so without them FAL='YES' would
// combine with the conditions before it, and the DEST_ID test alone would let rows through.
const std::string kStandbyFilter =
    " AND CREATOR!='RMAN' AND (FAL='YES' OR DEST_ID IN (SELECT DEST_ID FROM V$ARCHIVE_DEST "
    "WHERE TARGET='LOCAL' AND VALID_NOW='YES'))";
// The 'DD' masks are the time format that the ArchivedLogs helper passes, so the two must change
// together. The text ends inside the WHERE clause, ready for more AND conditions, and has no
// closing ORDER BY.
const std::string kArcLogInner =
    "SELECT RECID, NAME, THREAD#, SEQUENCE#, FIRST_CHANGE#, TO_CHAR(cast(FIRST_TIME as "
    "timestamp with time zone), 'DD'), NEXT_CHANGE#, TO_CHAR(cast(NEXT_TIME as timestamp with "
    "time zone), 'DD'), DELETED, STATUS, BACKUP_COUNT, TO_CHAR(TRUNC((BLOCKS*BLOCK_SIZE)/1024/"
    "1024,2)) ARC_SIZE_MB, RESETLOGS_ID FROM V$ARCHIVED_LOG WHERE STANDBY_DEST='NO'";

class RedoQueriesTest : public QueryTest {
 protected:
  void SetUp() override {
    QueryTest::SetUp();
    // A fixed zone makes the expected ORA_SDTZ pair independent of the machine that runs the test.
    // The return value 0 reports success; TimeFromScn swaps in a source that returns 5 to show the
    // other case.
    agent_.SetHostTimezoneSource([](std::string* zone) {
      *zone = "UTC";
      return 0;
    });
  }
  // Fills in the login, the home and the time format, so that a test spells out just the arguments
  // that shape the statement. The three flags near the end are easy to swap, since the compiler
  // accepts them in any order.
  utils::Status ArchivedLogs(std::optional<std::string> unique_name, const std::string& ranges,
                             bool include_deleted, int64_t from_recid, int32_t num_records,
                             bool only_current, bool include_multiplexed, bool standby,
                             std::vector<vxa::OracleArchivedLogDetail>* logs) {
    return agent_.GetArchivedLogDetails(kUser, kSysdba, kSid, kHome, std::move(unique_name),
                                        ranges, "DD", include_deleted, from_recid, num_records,
                                        only_current, include_multiplexed, standby, logs);
  }
};

TEST_F(RedoQueriesTest, ThreadNumbersOfPrimaryAndStandby) {
  Answer("ThreadNums", std::vector<long>{1, 2});
  std::vector<int64_t> threads;
  ASSERT_TRUE(agent_.GetThreadNumberDetails(kUser, kSysdba, kSid, kHome, false, &threads).ok());
  EXPECT_EQ(threads, (std::vector<int64_t>{1, 2}));
  // The same answer serves this second call too, because it is stored under the prefix. What the
  // standby flag changes is the filter at the end of the statement.
  ASSERT_TRUE(agent_.GetThreadNumberDetails(kUser, kSysdba, kSid, kHome, true, &threads).ok());
  const auto runs = Runs();
  ASSERT_EQ(runs.size(), 2u);
  const std::string head =
      "SELECT DISTINCT(THREAD#) FROM V$ARCHIVED_LOG WHERE STATUS = 'A' AND STANDBY_DEST='NO' "
      "AND CREATOR != 'RMAN'" +
      kIncarnation;
  EXPECT_RUN(runs[0], "ThreadNums", 131072, "GetVectorInteger", head + kPrimaryFilter);
  EXPECT_EQ(runs[1].statement, head + kStandbyFilter);
}

TEST_F(RedoQueriesTest, SequenceRangeRunsOnlyAfterAPositiveCount) {
  // The one blank row is a marker: it must survive both calls that find nothing to list.
  std::vector<vxa::OracleSequenceNumRange> ranges(1);
  // No count row, then a count of 0: the caller's list stays.
  ASSERT_TRUE(agent_.GetSequenceNumDetailsForThread(kUser, kSysdba, kSid, kHome, 2, -1, false,
                                                    &ranges)
                  .ok());
  Answer("SequenceNumsForThread", std::vector<long>{0});
  // A start of -1 in the call before adds no SEQUENCE# condition, but 0 adds SEQUENCE# > 0. The
  // bound is exclusive, so a caller passes the last sequence number it already has.
  ASSERT_TRUE(agent_.GetSequenceNumDetailsForThread(kUser, kSysdba, kSid, kHome, 2, 0, false,
                                                    &ranges)
                  .ok());
  EXPECT_EQ(ranges.size(), 1u);
  auto runs = Runs();
  // Two calls made two runs, both of them counts. Had the range query followed a missing or zero
  // count, there would be more.
  ASSERT_EQ(runs.size(), 2u);
  const std::string count_head =
      "SELECT COUNT(SEQUENCE#) FROM V$ARCHIVED_LOG WHERE DELETED = 'NO' AND STANDBY_DEST='NO' "
      "AND THREAD# = 2";
  EXPECT_RUN(runs[0], "SequenceNumsForThread", 131072, "GetVectorInteger",
             count_head + kIncarnation + kPrimaryFilter);
  EXPECT_EQ(runs[1].statement,
            count_head + " AND SEQUENCE# > 0" + kIncarnation + kPrimaryFilter);

  // A count of 4 fits the range 10 to 13 answered below, but any positive count would let the
  // second query run.
  Answer("SequenceNumsForThread", std::vector<long>{4});
  vxa::OracleSequenceNumRange range;
  range.min_sequence_num = 10;
  range.max_sequence_num = 13;
  // The count and the range query share one prefix, so the range row is answered by its full
  // statement. Otherwise it would receive the count's vector. The text also checks the standby
  // form, which adds APPLIED!='NO' before the destination filter and turns a start of 9 into
  // SEQUENCE# > 9.
  Answer("stmt:SELECT MIN(SEQUENCE#), MAX(SEQUENCE#) FROM V$ARCHIVED_LOG WHERE DELETED = 'NO' "
         "AND STANDBY_DEST='NO' AND THREAD# = 2 AND SEQUENCE# > 9" +
             kIncarnation + " AND APPLIED!='NO'" + kStandbyFilter,
         std::vector<vxa::OracleSequenceNumRange>{range});
  ASSERT_TRUE(agent_.GetSequenceNumDetailsForThread(kUser, kSysdba, kSid, kHome, 2, 9, true,
                                                    &ranges)
                  .ok());
  ASSERT_EQ(ranges.size(), 1u);
  EXPECT_EQ(ranges[0].min_sequence_num, 10);
  EXPECT_EQ(ranges[0].max_sequence_num, 13);
  runs = Runs();
  // The two earlier counts plus this call's count and range make four, so index 3 is the range
  // query.
  ASSERT_EQ(runs.size(), 4u);
  EXPECT_EQ(runs[3].callback_type, "GetSeqNumRangeForThread");
  EXPECT_EQ(runs[3].prefix, "SequenceNumsForThread");
}

TEST_F(RedoQueriesTest, TimeFromScn) {
  Answer("GetTimeFromScn", std::string("2024-01-31 23:59:59 +00:00"));
  std::string time;
  // The quote in the format is doubled because the format becomes a string literal. The SCN goes
  // into the statement as a bare number, so its text has to be checked first; a leading minus
  // passes.
  ASSERT_TRUE(agent_.GetTimeFromScn(kUser, kSysdba, kSid, kHome, "YYYY'MM", "-12345", &time).ok());
  EXPECT_EQ(time, "2024-01-31 23:59:59 +00:00");
  const RecordedRun run = OnlyRun();
  EXPECT_RUN(run, "GetTimeFromScn", 131072, "GetSingleString",
             "SELECT TO_CHAR(cast(scn_to_timestamp(-12345) as timestamp with time zone), "
             "'YYYY''MM') from dual");
  EXPECT_EQ(run.env, (Pairs{{"ORA_SDTZ", "UTC"}}));

  // These cover an empty text, a minus without digits, a trailing letter, extra SQL and a plus
  // sign.
  for (const char* scn : {"", "-", "12a", "1 OR 1=1", "+5"}) {
    SCOPED_TRACE(scn);
    EXPECT_FALSE(agent_.GetTimeFromScn(kUser, kSysdba, kSid, kHome, "DD", scn, &time).ok());
  }
  // The count is still the one from the valid call, so each refusal came before the helper was
  // started.
  EXPECT_EQ(Runs().size(), 1u);

  // When the host's zone cannot be read, the query still runs, only without the ORA_SDTZ pair. A
  // missing zone is not an error for the caller.
  agent_.SetHostTimezoneSource([](std::string*) { return 5; });
  ASSERT_TRUE(agent_.GetTimeFromScn(kUser, kSysdba, kSid, kHome, "DD", "1", &time).ok());
  EXPECT_TRUE(Runs().back().env.empty());
}

TEST_F(RedoQueriesTest, ArchivedLogStatements) {
  std::vector<vxa::OracleArchivedLogDetail> logs;
  // Ranges are written first/last/thread, so 10/20/1 becomes THREAD#=1 with 10 AND 20. Several
  // ranges are joined by OR inside one outer pair of parentheses. Including deleted and
  // multiplexed logs removes those filters, and a RECID of 0 adds no condition.
  ASSERT_TRUE(ArchivedLogs(std::nullopt, "10/20/1,5/9/2", true, 0, 100, false, true, false,
                           &logs)
                  .ok());
  // Here each switch is turned the other way: deleted logs are left out, the standby filter and
  // the incarnation appear, and RECID > 1 excludes record 1 itself. A count of 0 is not read as
  // unlimited; it gives ROWNUM <= 0.
  ASSERT_TRUE(ArchivedLogs(std::nullopt, "", false, 1, 0, true, false, true, &logs).ok());
  // A negative RECID behaves like 0 and adds no condition.
  ASSERT_TRUE(ArchivedLogs(std::nullopt, "", false, -3, 7, false, false, false, &logs).ok());
  const auto runs = Runs();
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_RUN(runs[0], "ArcLog", 131072, "GetArchivedLog",
             "SELECT * FROM (" + kArcLogInner +
                 " AND ((THREAD#=1 AND SEQUENCE# BETWEEN 10 AND 20) OR (THREAD#=2 AND SEQUENCE# "
                 "BETWEEN 5 AND 9)) ORDER BY RECID) WHERE ROWNUM <= 100");
  EXPECT_EQ(runs[1].statement, "SELECT * FROM (" + kArcLogInner + kStandbyFilter +
                                   " AND DELETED = 'NO' AND RECID > 1" + kIncarnation +
                                   " ORDER BY RECID) WHERE ROWNUM <= 0");
  EXPECT_EQ(runs[2].statement, "SELECT * FROM (" + kArcLogInner + kPrimaryFilter +
                                   " AND DELETED = 'NO' ORDER BY RECID) WHERE ROWNUM <= 7");
  for (const RecordedRun& run : runs) EXPECT_EQ(run.env, (Pairs{{"ORA_SDTZ", "UTC"}}));
}

TEST_F(RedoQueriesTest, ArchivedLogInputRefusedBeforeAnyRun) {
  std::vector<vxa::OracleArchivedLogDetail> logs(1);
  // The size check alone must refuse this call, since an empty range list is valid.
  EXPECT_EQ(ArchivedLogs(std::nullopt, "", true, 0, 101, false, true, false, &logs).Message(),
            "The maximum number of records requested 101 is greater than the maximum records "
            "limit 100");
  // In order: a missing thread, an empty last range, a letter, a space inside a number, SQL after
  // the thread, an empty first range and a plus sign. One bad range refuses the whole call, even
  // when a good one stands beside it.
  for (const char* ranges :
       {"10/20", "10/20/1,", "a/20/1", "10/2 0/1", "10/20/1) OR (1=1", ",10/20/1", "1/2/+3"}) {
    SCOPED_TRACE(ranges);
    EXPECT_FALSE(ArchivedLogs(std::nullopt, ranges, true, 0, 10, false, true, false, &logs).ok());
  }
  EXPECT_TRUE(Runs().empty());
  // The marker row shows that refused input leaves the caller's list untouched.
  EXPECT_EQ(logs.size(), 1u);
  // Pieces after the third are not used.
  ASSERT_TRUE(ArchivedLogs(std::nullopt, "1/2/3/x", true, 0, 10, false, true, false, &logs).ok());
  EXPECT_NE(OnlyRun().statement.find("(THREAD#=3 AND SEQUENCE# BETWEEN 1 AND 2)"),
            std::string::npos);
}

TEST_F(RedoQueriesTest, ArchivedLogTimeZoneOfTheDatabase) {
  mgmt_->answers[kGetOracleDatabasesCmd] = "1 ORCL " + std::string(kHome);
  // The key is built with the agent's own command builder, so the fake answers exactly the command
  // the agent will issue. With a unique name given, the database's zone wins over the host's UTC
  // from SetUp, and the TZ= part is cut off before the value reaches ORA_SDTZ.
  mgmt_->answers[agent_.BuildSrvctlEnvCmd(kHome, "orcl_u", "TZ")] = "TZ=Asia/Tokyo";
  vxa::OracleArchivedLogDetail log;
  log.recid = 5;
  log.name = "/arch/1_5.arc";
  Answer("ArcLog", std::vector<vxa::OracleArchivedLogDetail>{log});
  std::vector<vxa::OracleArchivedLogDetail> logs;
  ASSERT_TRUE(ArchivedLogs(std::string("orcl_u"), "", true, 0, 10, false, true, false, &logs).ok());
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].name, "/arch/1_5.arc");
  EXPECT_EQ(OnlyRun().env, (Pairs{{"ORA_SDTZ", "Asia/Tokyo"}}));

  // srvctl has no TZ: the host's zone.
  mgmt_->answers[agent_.BuildSrvctlEnvCmd(kHome, "orcl_u", "TZ")] = "";
  // The changed answer takes effect at once, so the zone is looked up again for this call rather
  // than remembered from the first.
  ASSERT_TRUE(ArchivedLogs(std::string("orcl_u"), "", true, 0, 10, false, true, false, &logs).ok());
  EXPECT_EQ(Runs().back().env, (Pairs{{"ORA_SDTZ", "UTC"}}));
}

TEST_F(RedoQueriesTest, RedoMembersAndIncarnations) {
  std::vector<vxa::OracleOnlineRedoLogDetail> members;
  std::vector<vxa::OracleDatabaseIncarnationDetail> incarnations;
  ASSERT_TRUE(agent_.GetOnlineRedoLogDetails(kUser, kSysdba, kSid, kHome, &members).ok());
  // An empty list of ids means no WHERE clause at all, hence all incarnations. With ids, the IN
  // list keeps the caller's order, 9 before 3.
  ASSERT_TRUE(
      agent_.GetDatabaseIncarnationDetails(kUser, kSysdba, kSid, kHome, {}, &incarnations).ok());
  ASSERT_TRUE(agent_
                  .GetDatabaseIncarnationDetails(kUser, kSysdba, kSid, kHome, {9, 3},
                                                 &incarnations)
                  .ok());
  const auto runs = Runs();
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_RUN(runs[0], "OnlineRedoLogDetails", 4194304, "GetOnlineRedoLogDetails",
             "SELECT MEMBER FROM V$LOGFILE WHERE STATUS IS NULL");
  const std::string incarnation =
      "SELECT INCARNATION#, RESETLOGS_ID, PRIOR_INCARNATION#, STATUS FROM "
      "V$DATABASE_INCARNATION";
  EXPECT_RUN(runs[1], "DatabaseIncarnation", 131072, "GetDatabaseIncarnation", incarnation);
  EXPECT_EQ(runs[2].statement, incarnation + " WHERE RESETLOGS_ID IN (9, 3)");
}

TEST_F(RedoQueriesTest, RecoveryDetails) {
  ParameterDetail p;
  p.db_name = "ORCL";
  p.db_recovery_file_dest = "+FRA";
  p.spfile = "/u01/spfile.ora";
  p.compatible = "19.0.0";
  p.db_block_size = 8192;
  p.db_files = 200;
  Answer("Parameter", p);
  vxa::OracleDatafileDetail d1, d2, d3;
  // Two files in one directory must give one path. The file directly under the root gives an empty
  // path, because the directory is the text before the last slash.
  d1.name = "/u01/data/a.dbf";
  d2.name = "/u01/data/b.dbf";
  d3.name = "/top.dbf";
  Answer("Datafile", std::vector<vxa::OracleDatafileDetail>{d1, d2, d3});
  // The empty name stands for a temp file without a path; it must not add an entry to the result.
  Answer("Tempfile", std::vector<std::string>{"/u02/temp/t1.dbf", ""});
  vxa::OracleOnlineRedoLogDetail m;
  m.filepath = "/u03/redo/r1.log";
  Answer("OnlineRedoLogDetails", std::vector<vxa::OracleOnlineRedoLogDetail>{m});
  vxa::OracleControlfileDetail c;
  c.name = "/u04/ctl/c1.ctl";
  Answer("Controlfile", std::vector<vxa::OracleControlfileDetail>{c});
  // The keyword is replaced by db_recovery_file_dest, here +FRA. That value is also listed by
  // itself, so the result must hold it just once.
  Answer("ArchiveDest", std::vector<std::string>{"USE_DB_RECOVERY_FILE_DEST", "/arch", "+FRA"});
  vxa::OracleAsmDiskGroupDetail g;
  g.name = "DATA";
  Answer("AsmDskGrp", std::vector<vxa::OracleAsmDiskGroupDetail>{g});

  vxa::OracleDatabaseRecoveryDetails details;
  ASSERT_TRUE(agent_
                  .GetOracleDbRecoveryDetails(kUser, kDefault, "sysdbauser", kSid, kHome, true,
                                              &details)
                  .ok());
  EXPECT_EQ(details.name, "ORCL");
  EXPECT_EQ(details.spfile, "/u01/spfile.ora");
  EXPECT_EQ(details.db_block_size, 8192);
  EXPECT_EQ(details.datafile_paths, (std::vector<std::string>{"", "/u01/data"}));
  EXPECT_EQ(details.tempfile_paths, std::vector<std::string>{"/u02/temp"});
  EXPECT_EQ(details.online_redo_log_paths, std::vector<std::string>{"/u03/redo"});
  EXPECT_EQ(details.control_file_paths, std::vector<std::string>{"/u04/ctl"});
  // The three destinations have become two, in sorted order: + comes before / in ASCII.
  EXPECT_EQ(details.archive_dests, (std::vector<std::string>{"+FRA", "/arch"}));
  ASSERT_EQ(details.diskgrp_details.size(), 1u);
  std::vector<std::string> prefixes;
  for (const RecordedRun& run : Runs()) {
    prefixes.push_back(run.prefix);
    EXPECT_EQ(run.mode, "DEFAULT_MODE");
  }
  // The order is part of the check, and index 5 below relies on it to pick the ArchiveDest
  // statement.
  EXPECT_EQ(prefixes,
            (std::vector<std::string>{"Parameter", "Datafile", "Tempfile", "OnlineRedoLogDetails",
                                      "Controlfile", "ArchiveDest", "AsmDskGrp"}));
  EXPECT_NE(Runs()[5].statement.find("TARGET='LOCAL'"), std::string::npos);

  // No recovery destination: the FRA keyword stays. The instance cannot list
  // disk groups and the host has no Grid: the list is emptied.
  p.db_recovery_file_dest = "";
  Answer("Parameter", p);
  Fail("AsmDskGrp", "ORA-15001: diskgroup does not exist");
  vxa::OracleDatabaseRecoveryDetails second;
  // Two stale entries are put in so that an empty list at the end proves it was cleared, not just
  // never filled.
  second.diskgrp_details.resize(2);
  ASSERT_TRUE(agent_
                  .GetOracleDbRecoveryDetails(kUser, kDefault, "sysdbauser", kSid, kHome, false,
                                              &second)
                  .ok());
  EXPECT_EQ(second.archive_dests,
            (std::vector<std::string>{"+FRA", "/arch", "USE_DB_RECOVERY_FILE_DEST"}));
  EXPECT_TRUE(second.diskgrp_details.empty());

  // A failing sub-query leaves the record as it was.
  Fail("Controlfile", "ORA-00210: cannot open the specified control file");
  // Parameter and Datafile are still answered and run before Controlfile. That third keeps its
  // name and has no data-file paths shows that results are gathered apart and handed over only
  // once all required queries have succeeded.
  vxa::OracleDatabaseRecoveryDetails third;
  third.name = "kept";
  EXPECT_EQ(agent_
                .GetOracleDbRecoveryDetails(kUser, kDefault, "sysdbauser", kSid, kHome, false,
                                            &third)
                .Message(),
            "ORA-00210: cannot open the specified control file");
  EXPECT_EQ(third.name, "kept");
  EXPECT_TRUE(third.datafile_paths.empty());
}

}  // namespace
}  // namespace query_testing
}  // namespace oracle
