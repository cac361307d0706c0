// RMAN and backup queries through the fake ora_helper: every statement's
// exact text with and without the ordered hint, the time-outs, the host
// time zone of the backup job query, the backup set and archived-log maps,
// and the lists the database must reject itself.
#include <functional>

#include "vxa/oracle/tests/query_test_kit.h"

namespace oracle {
namespace query_testing {
namespace {

class RmanQueriesTest : public QueryTest {
 protected:
  void SetUp() override {
    QueryTest::SetUp();
    // The blank and the line break around the name are deliberate: the agent has to trim them,
    // since the expected ORA_SDTZ value is plain Europe/Berlin.
    agent_.SetHostTimezoneSource([](std::string* zone) {
      *zone = " Europe/Berlin\n";
      return 0;
    });
  }
};

// The text starts after SELECT so that the hint can be put in between, and it ends at the equals
// sign with no space, so the quoted id follows directly. In an Oracle date format, parts in double
// quotes such as T and Z are printed as they are.
const std::string kStatusColumns =
    " SID, ROW_TYPE, COMMAND_ID, OPERATION, STATUS, MBYTES_PROCESSED, TO_CHAR(START_TIME, "
    "'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"') AS START_TIME, TO_CHAR(END_TIME, "
    "'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"') AS END_TIME, INPUT_BYTES, OUTPUT_BYTES, OPTIMIZED, "
    "OBJECT_TYPE, OUTPUT_DEVICE_TYPE, RECID, STAMP FROM V$RMAN_STATUS WHERE COMMAND_ID =";
// Both I/O queries begin with these columns. The text ends with a comma and a space, so each query
// must add at least one column of its own before FROM.
const std::string kIoBase =
    "SELECT SID, TYPE, STATUS, FILENAME, BUFFER_SIZE, BUFFER_COUNT, TOTAL_BYTES, "
    "TO_CHAR(OPEN_TIME, 'YYYY-MM-DD HH24:MI:SS'), TO_CHAR(CLOSE_TIME, 'YYYY-MM-DD HH24:MI:SS'), "
    "ELAPSED_TIME, MAXOPENFILES, BYTES, EFFECTIVE_BYTES_PER_SECOND, IO_COUNT, ";

TEST_F(RmanQueriesTest, EveryMethodSendsItsStatement) {
  std::vector<int64_t> recids;
  std::vector<vxa::OracleRmanStatusDetail> status_rows;
  std::vector<vxa::OracleRmanOperationStatus> operations;
  std::vector<vxa::OracleRmanBackupJobDetail> jobs;
  std::vector<BackupPieceDetail> pieces;
  std::map<int64_t, std::vector<int64_t>> logs;
  std::vector<vxa::OracleBackupFileDetail> files;
  std::vector<vxa::OracleBackupSyncIoDetail> sync_io;
  std::vector<vxa::OracleBackupAsyncIoDetail> async_io;
  std::vector<vxa::OracleSessionLongopsDetail> longops;
  // The rows cover each optional part of a statement both present and absent where it has one. The
  // expected SQL is compared as a whole, so even a changed space in the agent's text shows up
  // here.
  const std::vector<StatementCase> cases = {
      {[&] {
         // The quote in the command id is there to check doubling: c'1 becomes 'c''1'.
         return agent_.GetRmanStatusRecids(kUser, kSysdba, kSid, kHome, "c'1", 0, false, &recids);
       },
       "RmanStatusRecid", 131072, "GetVectorInteger",
       "SELECT RECID FROM V$RMAN_STATUS WHERE COMMAND_ID = 'c''1' AND OPERATION = 'BACKUP'"},
      {[&] {
         // The last flag only inserts the ordered hint after SELECT; the rest of the statement
         // stays the same.
         return agent_.GetRmanStatusRecids(kUser, kSysdba, kSid, kHome, "c1", 0, true, &recids);
       },
       "RmanStatusRecid", 131072, "GetVectorInteger",
       "SELECT /*+ ordered */ RECID FROM V$RMAN_STATUS WHERE COMMAND_ID = 'c1' AND OPERATION = "
       "'BACKUP'"},
      {[&] {
         return agent_.GetRmanStatusDetails(kUser, kSysdba, kSid, kHome, "c1", 0, false,
                                            &status_rows);
       },
       "RmanStatus", 131072, "GetRmanStatus", "SELECT" + kStatusColumns + "'c1'"},
      {[&] {
         return agent_.GetRmanStatusDetails(kUser, kSysdba, kSid, kHome, "c1", 0, true,
                                            &status_rows);
       },
       "RmanStatus", 131072, "GetRmanStatus",
       "SELECT /*+ ordered */" + kStatusColumns + "'c1'"},
      {[&] {
         // Here the quote is in the operation, which is escaped separately from the command id.
         return agent_.GetRmanOperationStatus(kUser, kSysdba, kSid, kHome, "c1", "BACKUP'X",
                                              false, &operations);
       },
       "RmanOperationStatus", 131072, "GetRmanOperationStatus",
       "SELECT STATUS, OUTPUT_BYTES FROM V$RMAN_STATUS WHERE COMMAND_ID = 'c1' AND OPERATION = "
       "'BACKUP''X'"},
      {[&] {
         // The format contains double quotes and must arrive unchanged, since only single quotes
         // need doubling in an SQL literal. It is used twice, for the start and the end time.
         return agent_.GetRmanBackupJobDetails(kUser, kSysdba, kSid, kHome, "c1",
                                               "YYYY-MM-DD\"T\"HH24:MI:SS TZH:TZM", &jobs);
       },
       "RmanBackupJob", 131072, "GetRmanBackupJob",
       "SELECT SESSION_KEY, STATUS, TO_CHAR(cast(START_TIME as timestamp with time zone), "
       "'YYYY-MM-DD\"T\"HH24:MI:SS TZH:TZM'),TO_CHAR(cast(END_TIME as timestamp with time "
       "zone), 'YYYY-MM-DD\"T\"HH24:MI:SS TZH:TZM'), OUTPUT_BYTES_DISPLAY FROM "
       "V$RMAN_BACKUP_JOB_DETAILS WHERE COMMAND_ID = 'c1'"},
      {[&] {
         // The ids keep the caller's order, and a negative one is passed on as it is.
         return agent_.GetBackupPieceDetails(kUser, kSysdba, kSid, kHome, {5, -2, 9}, 0,
                                             &pieces);
       },
       "BackupPiece", 4194304, "GetBackupPiece",
       "SELECT BF.BS_KEY, BP_KEY, FNAME FROM V$BACKUP_FILES BF INNER JOIN "
       "V$BACKUP_PIECE_DETAILS BPD ON BF.BS_KEY = BPD.BS_KEY AND BF.PKEY = BPD.BP_KEY WHERE "
       "BPD.RMAN_STATUS_RECID IN (5, -2, 9) AND BF.FILE_TYPE = 'PIECE' AND BF.BS_TYPE = "
       "'ARCHIVED LOG' AND BF.BACKUP_TYPE = 'BACKUP SET'"},
      {[&] {
         // Unlike the piece query, this one lists the ids in ascending order: 7, 3 becomes 3, 7.
         // The window 1 to 100 holds 100 - 1 + 1 = 100 numbers, the largest size accepted.
         return agent_.GetBackupArchivelogDetails(kUser, kSysdba, kSid, kHome, {7, 3}, 1, 1, 100,
                                                  &logs);
       },
       "BackupArchivelog", 131072, "GetBackupArchivelog",
       "SELECT BTYPE_KEY, SEQUENCE# FROM V$BACKUP_ARCHIVELOG_DETAILS WHERE BTYPE_KEY IN (3, 7) "
       "AND THREAD# = 1 AND SEQUENCE# BETWEEN 1 AND 100"},
      {[&] {
         // An empty tag and a false flag leave FILE_TYPE as the single condition.
         return agent_.GetBackupFileDetails(kUser, kSysdba, kSid, kHome, "DATAFILE", "", false,
                                            0, &files);
       },
       "BackupFile", 4194304, "GetBackupFile",
       "SELECT FNAME, BYTES, STATUS, DF_FILE#, DF_CHECKPOINT_CHANGE#, TO_CHAR(DF_CKP_MOD_TIME, "
       "'YYYY-MM-DD HH24:MI:SS') AS DF_CKP_MOD_TIME, DF_TABLESPACE FROM V$BACKUP_FILES WHERE "
       "FILE_TYPE = 'DATAFILE'"},
      {[&] {
         // Now the tag and the tablespace condition both appear, in this order.
         return agent_.GetBackupFileDetails(kUser, kSysdba, kSid, kHome, "DATAFILE", "tag1",
                                            true, 0, &files);
       },
       "BackupFile", 4194304, "GetBackupFile",
       "SELECT FNAME, BYTES, STATUS, DF_FILE#, DF_CHECKPOINT_CHANGE#, TO_CHAR(DF_CKP_MOD_TIME, "
       "'YYYY-MM-DD HH24:MI:SS') AS DF_CKP_MOD_TIME, DF_TABLESPACE FROM V$BACKUP_FILES WHERE "
       "FILE_TYPE = 'DATAFILE' AND TAG = UPPER('tag1') AND DF_TABLESPACE IS NOT NULL"},
      {[&] {
         // Record ids and stamps form two separate IN lists and are not paired up, so the lists
         // may differ in length.
         return agent_.GetBackupSyncIo(kUser, kSysdba, kSid, kHome, {1, 2}, {30}, &sync_io);
       },
       "BackupSyncIo", 4194304, "GetBackupSyncIo",
       kIoBase + "IO_TIME_TOTAL, IO_TIME_MAX, DISCRETE_BYTES_PER_SECOND FROM V$BACKUP_SYNC_IO "
                 "WHERE RMAN_STATUS_RECID IN (1, 2) AND RMAN_STATUS_STAMP IN (30)"},
      {[&] {
         return agent_.GetBackupAsyncIo(kUser, kSysdba, kSid, kHome, {1}, {30, 31}, &async_io);
       },
       "BackupAsyncIo", 4194304, "GetBackupAsyncIo",
       kIoBase + "SHORT_WAITS, SHORT_WAIT_TIME_TOTAL, SHORT_WAIT_TIME_MAX, LONG_WAITS, "
                 "LONG_WAIT_TIME_TOTAL, LONG_WAIT_TIME_MAX FROM V$BACKUP_ASYNC_IO WHERE "
                 "RMAN_STATUS_RECID IN (1) AND RMAN_STATUS_STAMP IN (30, 31)"},
      {[&] { return agent_.GetSessionLongops(kUser, kSysdba, kSid, kHome, {12, 14}, &longops); },
       "SessionLongops", 4194304, "GetSessionLongops",
       "SELECT OPNAME, SOFAR, TOTALWORK, UNITS, TO_CHAR(START_TIME, 'YYYY-MM-DD HH24:MI:SS'), "
       "TO_CHAR(LAST_UPDATE_TIME, 'YYYY-MM-DD HH24:MI:SS'), TO_CHAR(TIMESTAMP, 'YYYY-MM-DD "
       "HH24:MI:SS'), TIME_REMAINING, ELAPSED_SECONDS, MESSAGE FROM V$SESSION_LONGOPS WHERE SID "
       "IN (12, 14)"},
  };
  // The extra check runs for each recorded query. Just the backup job query renders its times with
  // a zone, so it alone may carry ORA_SDTZ; the others must have no environment pairs.
  ExpectStatements(cases, [](const RecordedRun& run) {
    if (run.prefix == "RmanBackupJob") {
      EXPECT_EQ(run.env, (query_internal::EnvPairs{{"ORA_SDTZ", "Europe/Berlin"}}));
    } else {
      EXPECT_TRUE(run.env.empty());
    }
  });
}

TEST_F(RmanQueriesTest, BackupJobRunsWithoutTimeZoneWhenTheHostHasNone) {
  // The source reports success but gives an empty name. That must count as no zone, because an
  // empty ORA_SDTZ would otherwise be passed on.
  agent_.SetHostTimezoneSource([](std::string* zone) {
    zone->clear();
    return 0;
  });
  std::vector<vxa::OracleRmanBackupJobDetail> jobs;
  ASSERT_TRUE(agent_.GetRmanBackupJobDetails(kUser, kSysdba, kSid, kHome, "c1", "DD", &jobs).ok());
  EXPECT_TRUE(OnlyRun().env.empty());
}

TEST_F(RmanQueriesTest, TimeoutIsTheCallersOrTheFlag) {
  // The fake helper sleeps well past the one-second limit, so both calls below have to be ended by
  // the time-out.
  Sleep("RmanStatus", 5);
  std::vector<vxa::OracleRmanStatusDetail> rows;
  utils::Status status =
      agent_.GetRmanStatusDetails(kUser, kSysdba, kSid, kHome, "c1", 1, false, &rows);
  // Position 0 means the message must begin with this text; what follows it is left open.
  EXPECT_EQ(status.Message().find("Timed out after 1 seconds"), 0u) << status.Message();
  // The next call passes 0, which selects the flag's value. Setting the flag only now keeps the
  // first check a test of the caller's own limit.
  FLAGS_oracle_query_exec_timeout = 1;
  status = agent_.GetRmanStatusDetails(kUser, kSysdba, kSid, kHome, "c1", 0, false, &rows);
  EXPECT_EQ(status.Message().find("Timed out after 1 seconds"), 0u) << status.Message();
}

TEST_F(RmanQueriesTest, BackupSetsGroupPiecesBySetKey) {
  // Key 99 is not used by any answer, so it shows whether the map was kept or replaced.
  std::map<int64_t, std::vector<std::string>> sets = {{99, {"old"}}};
  // No record id: no piece query, the map is kept.
  ASSERT_TRUE(agent_.GetBackupsetDetails(kUser, kSysdba, kSid, kHome, "c1", 0, false, &sets).ok());
  // One run, for the record ids. An empty id list ends the call with success before a piece query
  // is built.
  EXPECT_EQ(Runs().size(), 1u);
  EXPECT_EQ(sets.size(), 1u);

  Answer("RmanStatusRecid", std::vector<long>{11, 12});
  ASSERT_TRUE(agent_.GetBackupsetDetails(kUser, kSysdba, kSid, kHome, "c1", 0, false, &sets).ok());
  EXPECT_EQ(sets.size(), 1u);  // record ids but no piece: kept
  auto runs = Runs();
  // The first call made one run and the second made two, ids and then pieces, so index 2 is the
  // piece query.
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_NE(runs[2].statement.find("RMAN_STATUS_RECID IN (11, 12)"), std::string::npos);

  // Each row begins with the set key and ends with the file name. Set 8 arrives in three rows with
  // set 5 in between, and /b/p1 comes twice under different piece keys.
  Answer("BackupPiece", std::vector<BackupPieceDetail>{
                            {8, 1, "/b/p1"}, {5, 2, "/b/p2"}, {8, 3, "/b/p3"}, {8, 4, "/b/p1"}});
  ASSERT_TRUE(agent_.GetBackupsetDetails(kUser, kSysdba, kSid, kHome, "c1", 0, false, &sets).ok());
  // Names stay in arrival order within a set and repeated names are kept. Key 99 is gone, because
  // a result with pieces replaces the whole map.
  EXPECT_EQ(sets, (std::map<int64_t, std::vector<std::string>>{
                      {5, {"/b/p2"}}, {8, {"/b/p1", "/b/p3", "/b/p1"}}}));

  Fail("BackupPiece", "ORA-00942: table or view does not exist");
  // The ids are still answered, so the failure comes from the second query. Its message is
  // returned as it is, and the two sets from the call before remain.
  EXPECT_EQ(
      agent_.GetBackupsetDetails(kUser, kSysdba, kSid, kHome, "c1", 0, false, &sets).Message(),
      "ORA-00942: table or view does not exist");
  EXPECT_EQ(sets.size(), 2u);
}

TEST_F(RmanQueriesTest, ArchivedLogsOfBackupSets) {
  std::map<int64_t, std::vector<int64_t>> logs = {{1, {1}}};
  // An empty id list succeeds without a run and leaves the map as it was.
  ASSERT_TRUE(
      agent_.GetBackupArchivelogDetails(kUser, kSysdba, kSid, kHome, {}, 1, 1, 10, &logs).ok());
  // The window counts both ends: 101 - 1 + 1 = 101, one more than allowed.
  const utils::Status refused =
      agent_.GetBackupArchivelogDetails(kUser, kSysdba, kSid, kHome, {3}, 1, 1, 101, &logs);
  EXPECT_EQ(refused.Message(),
            "The maximum number of records requested 101 is greater than the maximum records "
            "limit 100");
  // The size of this window does not fit in 64 bits. Computed modulo 2 to the 64th, last - first +
  // 1 would come out as 0 and look like an acceptable count, so the check must not rely on that
  // sum.
  EXPECT_FALSE(agent_
                   .GetBackupArchivelogDetails(kUser, kSysdba, kSid, kHome, {3}, 1, INT64_MIN,
                                               INT64_MAX, &logs)
                   .ok());
  // This covers all three calls above, the accepted empty list as well as the two refusals.
  EXPECT_TRUE(Runs().empty());
  EXPECT_EQ(logs.size(), 1u);

  // Key 7 comes both before and after key 3, so rows must be grouped by key and not by
  // neighbouring rows. The window 5 to 21 holds 17 numbers, well within the limit.
  Answer("BackupArchivelog", std::vector<BackupArchivelogDetail>{{7, 20}, {3, 5}, {7, 21}});
  ASSERT_TRUE(
      agent_.GetBackupArchivelogDetails(kUser, kSysdba, kSid, kHome, {3, 7}, 1, 5, 21, &logs)
          .ok());
  EXPECT_EQ(logs, (std::map<int64_t, std::vector<int64_t>>{{3, {5}}, {7, {20, 21}}}));

  // An upside-down window runs, finds nothing and empties the map.
  Answer("BackupArchivelog", std::vector<BackupArchivelogDetail>{});
  // For 10 to 5 the count is 5 - 10 + 1 = -4, which does not exceed the limit, so the query is
  // sent. An empty result from a query that ran clears the map, whereas an empty id list keeps it.
  ASSERT_TRUE(
      agent_.GetBackupArchivelogDetails(kUser, kSysdba, kSid, kHome, {3}, 1, 10, 5, &logs).ok());
  EXPECT_TRUE(logs.empty());
  EXPECT_EQ(Runs().back().statement,
            "SELECT BTYPE_KEY, SEQUENCE# FROM V$BACKUP_ARCHIVELOG_DETAILS WHERE BTYPE_KEY IN (3) "
            "AND THREAD# = 1 AND SEQUENCE# BETWEEN 10 AND 5");
}

TEST_F(RmanQueriesTest, EmptyPieceListRunsNothingWhileEmptyIoListsReachTheDatabase) {
  // Each output list in this test starts with one row, so that an untouched list can be told from
  // a cleared one.
  std::vector<BackupPieceDetail> pieces(1);
  ASSERT_TRUE(agent_.GetBackupPieceDetails(kUser, kSysdba, kSid, kHome, {}, 0, &pieces).ok());
  EXPECT_EQ(pieces.size(), 1u);
  EXPECT_TRUE(Runs().empty());

  const std::string rejected = "ORA-00936: missing expression";
  // The fake plays the database's part here: Oracle does not accept an empty IN list, and the
  // agent hands on that error instead of checking the lists itself.
  Fail("BackupSyncIo", rejected);
  Fail("BackupAsyncIo", rejected);
  Fail("SessionLongops", rejected);
  std::vector<vxa::OracleBackupSyncIoDetail> sync_io(1);
  std::vector<vxa::OracleBackupAsyncIoDetail> async_io(1);
  std::vector<vxa::OracleSessionLongopsDetail> longops(1);
  EXPECT_EQ(agent_.GetBackupSyncIo(kUser, kSysdba, kSid, kHome, {}, {}, &sync_io).Message(),
            rejected);
  EXPECT_EQ(agent_.GetBackupAsyncIo(kUser, kSysdba, kSid, kHome, {}, {}, &async_io).Message(),
            rejected);
  EXPECT_EQ(agent_.GetSessionLongops(kUser, kSysdba, kSid, kHome, {}, &longops).Message(),
            rejected);
  // A failed query must not clear or shorten the caller's rows.
  EXPECT_EQ(sync_io.size(), 1u);
  EXPECT_EQ(async_io.size(), 1u);
  EXPECT_EQ(longops.size(), 1u);
  const auto runs = Runs();
  // The piece call made no run, so the three recorded ones are the sync, async and long-operation
  // queries, in that order.
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_NE(runs[0].statement.find("RMAN_STATUS_RECID IN () AND RMAN_STATUS_STAMP IN ()"),
            std::string::npos);
  EXPECT_NE(runs[2].statement.find("WHERE SID IN ()"), std::string::npos);
}

}  // namespace
}  // namespace query_testing
}  // namespace oracle
