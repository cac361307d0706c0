// File, storage and dNFS queries through the fake ora_helper: the plain
// lists, the dictionary data-file page, the datafile copy filters with
// escaped LIKE patterns, and the dNFS unmount blocks.
#include <functional>

#include "vxa/oracle/tests/query_test_kit.h"

namespace oracle {
namespace query_testing {
namespace {

class FileQueriesTest : public QueryTest {};

TEST_F(FileQueriesTest, PlainListsSendTheirStatements) {
  std::vector<vxa::OracleRecoveryAreaUsage> usage;
  std::vector<vxa::OracleControlfileDetail> controlfiles;
  std::vector<vxa::OracleDatafileDetail> datafiles;
  std::vector<vxa::OracleDbaTblSpaceDetail> tablespaces;
  // Each row gives the call, the prefix its run is recorded under, a number, the callback type and
  // the exact SQL. The lambdas capture the output vectors by reference, so those must outlive the
  // table.
  const std::vector<StatementCase> cases = {
      {[&] { return agent_.GetRecoveryAreaUsage(kUser, kSysdba, kSid, kHome, &usage); },
       "RecoveryAreaUsage", 131072, "GetRecoveryAreaUsage",
       "SELECT FILE_TYPE, NUMBER_OF_FILES FROM V$RECOVERY_AREA_USAGE"},
      {[&] { return agent_.GetControlfileDetails(kUser, kSysdba, kSid, kHome, &controlfiles); },
       "Controlfile", 131072, "GetControlfile", "SELECT NAME FROM V$CONTROLFILE"},
      {[&] { return agent_.GetDatafileDetails(kUser, kSysdba, kSid, kHome, &datafiles); },
       "Datafile", 4194304, "GetDatafile", "SELECT NAME, BYTES, FILE# FROM V$DATAFILE"},
      {[&] { return agent_.GetDbaTblSpaceDetails(kUser, kSysdba, kSid, kHome, &tablespaces); },
       "DbaTblspace", 4194304, "GetDbaTblspaces",
       "SELECT TABLESPACE_NAME, CONTENTS FROM DBA_TABLESPACES"},
  };
  ASSERT_NO_FATAL_FAILURE(ExpectStatements(cases));

  vxa::OracleDatafileDetail file;
  file.name = "/u02/system01.dbf";
  file.bytes = 1 << 20;
  file.file_num = 1;
  Answer("Datafile", std::vector<vxa::OracleDatafileDetail>{file});
  // Three blank rows go in and one answered row comes back. Appending would leave four, so the
  // size check tells the two behaviours apart.
  datafiles.resize(3);
  ASSERT_TRUE(agent_.GetDatafileDetails(kUser, kSysdba, kSid, kHome, &datafiles).ok());
  ASSERT_EQ(datafiles.size(), 1u);  // replaced, not appended
  EXPECT_EQ(datafiles[0].name, "/u02/system01.dbf");
  EXPECT_EQ(datafiles[0].bytes, 1 << 20);
}

TEST_F(FileQueriesTest, DbaDataFilePages) {
  std::vector<vxa::OracleDbaDataFileDetail> files;
  // A start id of 0 adds no FILE_ID condition, while 7 below adds the inclusive FILE_ID >= 7.
  // ROWNUM is tested outside the sorted subquery because Oracle numbers rows before it sorts them,
  // so a limit inside would pick arbitrary rows.
  ASSERT_TRUE(agent_.GetDbaDataFileDetails(kUser, kSysdba, kSid, kHome, 100, 0, &files).ok());
  ASSERT_TRUE(agent_.GetDbaDataFileDetails(kUser, kSysdba, kSid, kHome, 5, 7, &files).ok());
  auto runs = Runs();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_RUN(runs[0], "DbaDataFile", 131072, "GetDbaDataFile",
             "SELECT FILE_NAME, FILE_ID, TABLESPACE_NAME FROM ( SELECT FILE_NAME, FILE_ID, "
             "TABLESPACE_NAME FROM DBA_DATA_FILES ORDER BY FILE_ID ASC )  WHERE ROWNUM <= 100");
  EXPECT_EQ(runs[1].statement,
            "SELECT FILE_NAME, FILE_ID, TABLESPACE_NAME FROM ( SELECT FILE_NAME, FILE_ID, "
            "TABLESPACE_NAME FROM DBA_DATA_FILES WHERE FILE_ID >= 7 ORDER BY FILE_ID ASC )  "
            "WHERE ROWNUM <= 5");

  // A page of 100 was accepted above, so 101 is the first refused size. The two rows put in
  // beforehand show that a refusal leaves the caller's list alone.
  files.resize(2);
  const utils::Status refused =
      agent_.GetDbaDataFileDetails(kUser, kSysdba, kSid, kHome, 101, 0, &files);
  EXPECT_EQ(refused.Message(),
            "The maximum number of records requested 101 is greater than the maximum records "
            "limit 100");
  EXPECT_EQ(files.size(), 2u);
  EXPECT_EQ(Runs().size(), 2u);  // no run for the refused page
}

TEST_F(FileQueriesTest, DatafileCopyFilters) {
  std::vector<vxa::OracleDatafileCopyDetail> copies;
  // Empty strings and a limit of 0 each drop their condition, which leaves the bare STATUS test.
  ASSERT_TRUE(
      agent_.GetDatafileCopyDetails(kUser, kSysdba, kSid, kHome, "", "", "", 0, &copies).ok());
  // The first C++ literal is the path /mnt/vlm_1\b. Its pattern becomes /mnt/vlm\_1\\b/%, where
  // only the last % is a wildcard, so it covers names below that directory. The excluded path is
  // escaped the same way, and the tag is upper-cased by the database, not by the agent.
  ASSERT_TRUE(agent_
                  .GetDatafileCopyDetails(kUser, kSysdba, kSid, kHome, "/mnt/vlm_1\\b",
                                          "/mnt/o'x%", "nightly'", 25, &copies)
                  .ok());
  const auto runs = Runs();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_RUN(runs[0], "DatafileCopy", 4194304, "GetDatafileCopy",
             "SELECT NAME, FILE#, CHECKPOINT_CHANGE# FROM V$DATAFILE_COPY WHERE STATUS='A'");
  // "_", "%" and "\" match only themselves; quotes are doubled.
  EXPECT_EQ(runs[1].statement,
            "SELECT NAME, FILE#, CHECKPOINT_CHANGE# FROM V$DATAFILE_COPY WHERE STATUS='A'"
            " AND NAME LIKE '/mnt/vlm\\_1\\\\b/%' ESCAPE '\\'"
            " AND TAG = UPPER('nightly''')"
            " AND NAME NOT LIKE '/mnt/o''x\\%/%' ESCAPE '\\'"
            " AND ROWNUM <= 25");
}

TEST_F(FileQueriesTest, DnfsCleanupUnmountsOnlyTheNamedDirectories) {
  std::vector<DnfsMountDetail> servers = {
      {"/mnt/a/srv1", "/mnt/a/x"}, {"/mnt/a/srv2", "/mnt/a/z"}, {"/mnt/a/o'srv", "/mnt/a/y"}};
  // The fake returns these rows whatever the LIKE condition says, so leaving out srv2, whose
  // directory was not asked for, is the agent's own work.
  Answer("DnfsMounts", servers);
  ASSERT_TRUE(agent_
                  .CleanupStaleDnfsMounts(kUser, kSysdba, kSid, kHome,
                                          {"/mnt/a/x", "/mnt/a/y"})
                  .ok());
  const auto runs = Runs();
  // One list query serves both paths, which share the parent /mnt/a. Each matching row then gets a
  // block of its own, in the order listed.
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_RUN(runs[0], "DnfsMounts", 131072, "GetDnfs",
             "SELECT SVRNAME, DIRNAME FROM V$DNFS_SERVERS WHERE SVRNAME LIKE '/mnt/a/%' "
             "ESCAPE '\\'");
  EXPECT_RUN(runs[1], "DnfsUnmount", 131072, "Noop",
             "BEGIN\ndbms_dnfs.unmountvolume('/mnt/a/srv1','/mnt/a/x');\nEND;");
  EXPECT_RUN(runs[2], "DnfsUnmount", 131072, "Noop",
             "BEGIN\ndbms_dnfs.unmountvolume('/mnt/a/o''srv','/mnt/a/y');\nEND;");
}

TEST_F(FileQueriesTest, DnfsCleanupStopsAtTheFirstFailingUnmount) {
  Answer("DnfsMounts", std::vector<DnfsMountDetail>{
                           {"/m/s1", "/m/p1"}, {"/m/s2", "/m/p2"}, {"/m/s3", "/m/p3"}});
  // All unmounts share the prefix DnfsUnmount, so the failure is tied to one whole statement
  // through the stmt: key. The text has to equal the generated block, line breaks included.
  Fail("stmt:BEGIN\ndbms_dnfs.unmountvolume('/m/s2','/m/p2');\nEND;",
       "ORA-06550: line 2, column 1");
  const utils::Status status = agent_.CleanupStaleDnfsMounts(kUser, kSysdba, kSid, kHome,
                                                             {"/m/p1", "/m/p2", "/m/p3"});
  EXPECT_EQ(status.Message(), "ORA-06550: line 2, column 1");
  EXPECT_EQ(Runs().size(), 3u);  // the list, the first unmount and the failing one
}

TEST_F(FileQueriesTest, DnfsCleanupWithoutWork) {
  // No path: nothing to ask. No matching server: no unmount.
  ASSERT_TRUE(agent_.CleanupStaleDnfsMounts(kUser, kSysdba, kSid, kHome, {}).ok());
  EXPECT_TRUE(Runs().empty());
  // A path without a slash is used whole, giving nodir/%. No answer is set for DnfsMounts here, so
  // the list comes back empty.
  ASSERT_TRUE(agent_.CleanupStaleDnfsMounts(kUser, kSysdba, kSid, kHome, {"nodir"}).ok());
  const auto runs = Runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].statement,
            "SELECT SVRNAME, DIRNAME FROM V$DNFS_SERVERS WHERE SVRNAME LIKE 'nodir/%' "
            "ESCAPE '\\'");
}

}  // namespace
}  // namespace query_testing
}  // namespace oracle
