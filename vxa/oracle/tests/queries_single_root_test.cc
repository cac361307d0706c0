// The single-value, flag, text-list and parameter queries through the fake
// ora_helper: each statement's exact text, segment prefix, size and
// callback type as the helper saw them, the post-processing of the answers,
// and failing runs.
#include <functional>

#include "vxa/oracle/tests/query_test_kit.h"

namespace oracle {
namespace query_testing {
namespace {

// Each test starts from an empty run record and no stored answers, because the base SetUp
// truncates both, so run counts and `Runs()` cover only the test at hand. TearDown then expects no
// shared memory segment to remain.
class SingleQueriesTest : public QueryTest {};

// No answers are stored here, so every call has to succeed without one. The output variables are
// shared between cases and never checked, as this test looks only at what was sent.
TEST_F(SingleQueriesTest, EveryMethodSendsItsStatement) {
  bool flag = false;
  int number = 0;
  std::string text;
  std::vector<std::string> list;
  ParameterDetail parameters;
  // The lambdas capture the locals above by reference and run inside ExpectStatements, before
  // those locals go away. Each case must add exactly one run, so a method that sent a second
  // statement or retried would stop the walk at its case. ArchiveDest appears twice because the
  // bool picks the target: true gives TARGET='LOCAL', false gives TARGET='PRIMARY'. The size is
  // 131072 (128 * 1024) except for Tempfile and DataGuardConfig, which take 4194304 (4 * 1024 *
  // 1024).
  const std::vector<StatementCase> cases = {
      {[&] { return agent_.GetIsCdbSupported(kUser, kSysdba, kSid, kHome, &flag); },
       "IsCdbSupported", 131072, "GetSingleString",
       "SELECT CASE WHEN COUNT(VIEW_NAME) > 0 THEN 'TRUE' ELSE 'FALSE' END \"IsCdbSupported\" "
       "FROM ALL_VIEWS WHERE VIEW_NAME = 'V_$CONTAINERS'"},
      {[&] { return agent_.GetIsExadata(kUser, kSysdba, kSid, kHome, &flag); }, "IsExadata",
       131072, "GetSingleString",
       "SELECT CASE WHEN COUNT(CELL_NAME) > 0 THEN 'TRUE' ELSE 'FALSE' END \"IsExadata\" FROM "
       "GV$CELL_STATE WHERE ROWNUM <= 1"},
      {[&] { return agent_.GetDatabaseBlockCorruption(kUser, kSysdba, kSid, kHome, &flag); },
       "DatabaseBlockCorruption", 131072, "GetSingleString",
       "SELECT CASE WHEN COUNT(*) > 0 THEN 'TRUE' ELSE 'FALSE' END \"IsCorrupted\" FROM "
       "V$DATABASE_BLOCK_CORRUPTION"},
      {[&] { return agent_.GetFullDbVersion(kUser, kSysdba, kSid, kHome, &text); }, "Version",
       131072, "GetSingleString", "SELECT VERSION_FULL FROM V$INSTANCE"},
      {[&] { return agent_.GetDatabaseOpenMode(kUser, kSysdba, kSid, kHome, &text); },
       "DatabaseOpenMode", 131072, "GetSingleString", "SELECT OPEN_MODE FROM V$DATABASE"},
      {[&] { return agent_.CheckDnfsPackage(kUser, kSysdba, kSid, kHome, &flag); },
       "CheckDnfsPackage", 131072, "GetSingleString",
       "SELECT OBJECT_NAME,PROCEDURE_NAME FROM SYS.DBA_PROCEDURES WHERE OBJECT_TYPE = "
       "'PACKAGE' AND PROCEDURE_NAME = 'UNMOUNTVOLUME'"},
      {[&] { return agent_.GetAlertLogsDir(kUser, kSysdba, kSid, kHome, &text); },
       "AlertLogsDir", 131072, "GetSingleString",
       "SELECT VALUE FROM V$DIAG_INFO WHERE NAME='Diag Trace'"},
      {[&] { return agent_.GetDbRole(kUser, kSysdba, kSid, kHome, &text); }, "GetDbRole",
       131072, "GetSingleString", "SELECT DATABASE_ROLE FROM V$DATABASE"},
      {[&] { return agent_.GetInstanceNumber(kUser, kSysdba, kSid, kHome, &number); },
       "InstanceNumber", 131072, "GetSingleInteger", "SELECT INSTANCE_NUMBER FROM V$INSTANCE"},
      {[&] { return agent_.GetDatafilesSize(kUser, kSysdba, kSid, kHome, &number); },
       "DatafilesSize", 131072, "GetSingleInteger",
       "SELECT SUM(BYTES)/1024/1024 FROM V$DATAFILE"},
      {[&] { return agent_.GetDbaSegmentsSize(kUser, kSysdba, kSid, kHome, &number); },
       "DbaSegmentsSize", 131072, "GetSingleInteger",
       "SELECT SUM(BYTES)/1024/1024 FROM DBA_SEGMENTS"},
      {[&] { return agent_.SwitchLogFiles(kUser, kSysdba, kSid, kHome); }, "SwitchLogFiles",
       131072, "Noop", "ALTER SYSTEM ARCHIVE LOG CURRENT"},
      {[&] { return agent_.GetArchiveDestinations(kUser, kSysdba, kSid, kHome, true, &list); },
       "ArchiveDest", 131072, "GetArchiveDest",
       "SELECT DESTINATION FROM V$ARCHIVE_DEST WHERE DESTINATION IS NOT NULL AND "
       "LENGTH(TRIM(DESTINATION)) != 0 AND TARGET='LOCAL'"},
      {[&] { return agent_.GetArchiveDestinations(kUser, kSysdba, kSid, kHome, false, &list); },
       "ArchiveDest", 131072, "GetArchiveDest",
       "SELECT DESTINATION FROM V$ARCHIVE_DEST WHERE DESTINATION IS NOT NULL AND "
       "LENGTH(TRIM(DESTINATION)) != 0 AND TARGET='PRIMARY'"},
      {[&] { return agent_.GetTempfilePaths(kUser, kSysdba, kSid, kHome, &list); }, "Tempfile",
       4194304, "GetTempfile", "SELECT NAME FROM V$TEMPFILE"},
      {[&] { return agent_.GetDataGuardConfig(kUser, kSysdba, kSid, kHome, &list); },
       "DataGuardConfig", 4194304, "GetDataGuardConfig",
       "SELECT DB_UNIQUE_NAME FROM V$DATAGUARD_CONFIG"},
      {[&] { return agent_.GetParameterDetails(kUser, kSysdba, kSid, kHome, &parameters); },
       "Parameter", 131072, "GetParameter",
       "SELECT NAME, VALUE FROM V$PARAMETER WHERE NAME IN('audit_file_dest', "
       "'db_recovery_file_dest', 'db_recovery_file_dest_size', 'spfile', 'db_name', "
       "'db_unique_name', 'compatible', 'db_block_size', 'db_files') ORDER BY NAME"},
  };
  // Runs once per case on the run just recorded, so a method that swaps the SID and home or drops
  // the mode fails under its own statement's trace.
  ExpectStatements(cases, [](const RecordedRun& run) {
    EXPECT_EQ(run.as_user, kUser);
    EXPECT_EQ(run.mode, "SYSDBA_MODE");
    EXPECT_EQ(run.sid, kSid);
    EXPECT_EQ(run.oracle_home, kHome);
    EXPECT_TRUE(run.env.empty());
  });
}

// The comparison ignores case, and any other text, the empty one included, gives false rather than
// an error.
TEST_F(SingleQueriesTest, FlagsAreTrueOnlyForTrueText) {
  struct Case {
    const char* answer;
    bool expected;
  } cases[] = {{"TRUE", true}, {"true", true}, {"FALSE", false}, {"yes", false}, {"", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    // Replaces the previous answer for the key, so the next run sees only this one. Answer deduces
    // its type from the argument; without the std::string it would encode a const char*.
    Answer("IsExadata", std::string(c.answer));
    // Starts at the opposite of the expected value, so a call that returns ok without writing the
    // flag fails. For "yes" it starts true and has to become false.
    bool flag = !c.expected;
    ASSERT_TRUE(agent_.GetIsExadata(kUser, kDefault, kSid, kHome, &flag).ok());
    EXPECT_EQ(flag, c.expected);
  }
  // The calls above pass kDefault, which must reach the helper as this text; the statement test
  // covers only SYSDBA_MODE.
  EXPECT_EQ(Runs().back().mode, "DEFAULT_MODE");
}

TEST_F(SingleQueriesTest, ValuesReachTheCaller) {
  // Starts true so that the no-row case proves the method writes false instead of leaving the flag
  // alone.
  bool contains = true;
  ASSERT_TRUE(agent_.CheckDnfsPackage(kUser, kSysdba, kSid, kHome, &contains).ok());
  EXPECT_FALSE(contains);  // no row
  // This query selects names rather than a TRUE/FALSE text, so its flag cannot come from the
  // comparison used for IsExadata: an answer without the word TRUE still has to give true.
  Answer("CheckDnfsPackage", std::string("DBMS_DNFS UNMOUNTVOLUME"));
  ASSERT_TRUE(agent_.CheckDnfsPackage(kUser, kSysdba, kSid, kHome, &contains).ok());
  EXPECT_TRUE(contains);

  Answer("InstanceNumber", 3);
  int number = 0;
  ASSERT_TRUE(agent_.GetInstanceNumber(kUser, kSysdba, kSid, kHome, &number).ok());
  EXPECT_EQ(number, 3);

  Answer("Tempfile", std::vector<std::string>{"/u02/temp01.dbf", "/u02/temp02.dbf"});
  // The old entry must be gone afterwards: a successful call replaces the list and does not append
  // to it.
  std::vector<std::string> paths = {"old"};
  ASSERT_TRUE(agent_.GetTempfilePaths(kUser, kSysdba, kSid, kHome, &paths).ok());
  EXPECT_EQ(paths, (std::vector<std::string>{"/u02/temp01.dbf", "/u02/temp02.dbf"}));

  ParameterDetail p;
  p.spfile = "/u01/spfile.ora";
  // 1LL << 40 is 1099511627776, beyond 32 bits. Cut to 32 bits anywhere on the way it would read
  // back as 0.
  p.db_recovery_file_dest_size = 1LL << 40;
  p.db_block_size = 8192;
  p.db_files = 200;
  Answer("Parameter", p);
  ParameterDetail read;
  ASSERT_TRUE(agent_.GetParameterDetails(kUser, kSysdba, kSid, kHome, &read).ok());
  EXPECT_EQ(read.spfile, "/u01/spfile.ora");
  EXPECT_EQ(read.db_recovery_file_dest_size, 1LL << 40);
  EXPECT_EQ(read.db_block_size, 8192);
  EXPECT_EQ(read.db_files, 200);
}

// On failure the helper's error text becomes the status message unchanged, and the caller's output
// keeps its earlier value.
TEST_F(SingleQueriesTest, FailedRunReturnsTheTransportStatusAndKeepsTheOutput) {
  Fail("DatabaseOpenMode", "ORA-01034: ORACLE not available");
  std::string open_mode = "unchanged";
  const utils::Status status =
      agent_.GetDatabaseOpenMode(kUser, kSysdba, kSid, kHome, &open_mode);
  EXPECT_FALSE(status.ok());
  EXPECT_EQ(status.Message(), "ORA-01034: ORACLE not available");
  EXPECT_EQ(open_mode, "unchanged");

  Fail("DataGuardConfig", "ORA-00942: table or view does not exist");
  // Prefilled because a successful list query replaces the contents; a method that cleared the
  // list before knowing the run's outcome would lose "kept".
  std::vector<std::string> names = {"kept"};
  EXPECT_FALSE(agent_.GetDataGuardConfig(kUser, kSysdba, kSid, kHome, &names).ok());
  EXPECT_EQ(names, std::vector<std::string>{"kept"});

  // This method has no output parameter, so the returned status is the caller's only sign that the
  // switch failed.
  Fail("SwitchLogFiles", "ORA-16014: log 1 sequence# 5 not archived");
  EXPECT_FALSE(agent_.SwitchLogFiles(kUser, kSysdba, kSid, kHome).ok());
  // TearDown checks that no segment of these runs is left.
}

}  // namespace
}  // namespace query_testing
}  // namespace oracle
