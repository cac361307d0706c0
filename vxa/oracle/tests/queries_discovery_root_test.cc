// Discovery through the fake ora_helper: the user that reaches each
// instance, standalone and RAC summaries (SID cut, RAC One Node), the
// database records with their instances, tablespaces and sizes, and the
// statements of each step.
#include "platform/common.h"
#include "testing/temp_dir.h"
#include "vxa/oracle/tests/query_test_kit.h"

namespace oracle {
namespace query_testing {
namespace {

// The user tried first, in default mode; kUser is the one that connects as SYSDBA when this one
// cannot.
constexpr char kQueryUser[] = "vlmuser";

// Adds the answers of the two commands that discovery runs outside the helper. They are looked up
// by the exact command text, so a change to how a command is built leaves its answer unused.
class DiscoveryTest : public QueryTest {
 protected:
  // Each line is a process id, the instance SID and its home, separated by spaces.
  void Processes(const std::string& lines) { mgmt_->answers[kGetOracleDatabasesCmd] = lines; }
  // Sets what srvctl says about one database. It is asked by unique name and not by SID, so
  // instances with the same unique name share the answer.
  void RacType(const std::string& unique_name, const std::string& output) {
    mgmt_->answers[platform::ArgvToString(
        {std::string(kHome) + "/bin/srvctl", "config", "database", "-d", unique_name})] = output;
  }
};

// Three calls on one fixture: the query user works, it is refused, and nobody gets in. The
// recorded runs add up across them.
TEST_F(DiscoveryTest, UserCheckFallsBackToTheSysdbaUser) {
  // A bare prefix answers for every user and SID. "DbCheck/vlmuser" narrows a key to a user and
  // "DbCheck@orcl2" to a SID, and the narrower key wins.
  Answer("DbCheck", std::string("ORCL"));
  bool can_use = true;
  std::string name;
  ASSERT_TRUE(
      agent_.RunGetDbNameTestQuery(kSid, kHome, kUser, kQueryUser, false, &can_use, &name).ok());
  EXPECT_TRUE(can_use);
  EXPECT_EQ(name, "ORCL");
  auto runs = Runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_RUN(runs[0], "DbCheck", 131072, "GetSingleString",
             "SELECT VALUE FROM V$PARAMETER WHERE NAME IN 'db_name'");
  EXPECT_EQ(runs[0].as_user, kQueryUser);
  EXPECT_EQ(runs[0].mode, "DEFAULT_MODE");

  // Refuses the query user alone; the general answer still serves kUser. The call therefore
  // succeeds and reports the refusal through can_use.
  Fail("DbCheck/vlmuser", "ORA-01017: invalid username/password");
  ASSERT_TRUE(
      agent_.RunGetDbNameTestQuery(kSid, kHome, kUser, kQueryUser, false, &can_use, &name).ok());
  EXPECT_FALSE(can_use);
  runs = Runs();
  // One run from the first call and two from this one, the refused attempt and then the SYSDBA run
  // at index 2.
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[2].as_user, kUser);
  EXPECT_EQ(runs[2].mode, "SYSDBA_MODE");

  // Now the SYSDBA run fails as well. Its error becomes the status, and the name must keep what
  // the caller had in it.
  Fail("DbCheck", "ORA-01034: ORACLE not available");
  name = "kept";
  const utils::Status status =
      agent_.RunGetDbNameTestQuery(kSid, kHome, kUser, "", false, &can_use, &name);
  EXPECT_EQ(status.Message(), "ORA-01034: ORACLE not available");
  EXPECT_EQ(name, "kept");
  EXPECT_EQ(Runs().size(), 4u);  // no query user: the SYSDBA run only
}

// Five monitors cover the ways a summary is made: standalone, a RAC SID that ends in its instance
// number, one that does not, one that is nothing but the number, and a database nobody can reach.
TEST_F(DiscoveryTest, StandaloneAndRacSummaries) {
  Processes(
      "100 ORCL " + std::string(kHome) + "\n200 orcl2 " + kHome + "\n300 orcl13 " + kHome +
      "\n400 7 " + kHome + "\n500 DEAD " + kHome + "\n");
  Answer("DbCheck", std::string("DBNAME"));
  // Refuses the query user on this instance alone, so orcl2 is the one summary that names kUser
  // and SYSDBA.
  Fail("DbCheck@orcl2/vlmuser", "ORA-01017: invalid username/password");
  // Without a user in the key this fails for both users, so DEAD is dropped and the call still
  // succeeds.
  Fail("DbCheck@DEAD", "ORA-01034: ORACLE not available");
  // Every instance is RAC except ORCL, whose narrower answer follows.
  Answer("CheckRacOrStandAlone", true);
  Answer("CheckRacOrStandAlone@ORCL", false);
  Answer("DbUniqueName", std::string("orcl"));
  RacType("orcl", "Type: RACOneNode");
  // The number decides how much of the SID is cut. For orcl2 the 2 matches the ending and leaves
  // "orcl". For orcl13 the 4 does not match, but one character is cut all the same, giving "orcl1"
  // and a warning. For 7 the cut would leave nothing, so the SID stays whole.
  Answer("InstanceNumber@orcl2", 2);
  Answer("InstanceNumber@orcl13", 4);
  Answer("InstanceNumber@7", 7);

  std::vector<DatabaseSummary> summaries;
  WarningLines warnings;
  ASSERT_TRUE(agent_.GetActiveDatabaseSummary(kUser, kQueryUser, {}, &summaries).ok());
  EXPECT_TRUE(warnings.Has("Database with instance SID orcl13 does not end with expected "
                           "instance number 4"));
  EXPECT_TRUE(warnings.Has("Database with instance SID orcl2 and home " + std::string(kHome) +
                           " can't be queried by query user vlmuser"));
  // Five processes less DEAD, in the order of the process list.
  ASSERT_EQ(summaries.size(), 4u);
  struct Expected {
    const char* sid;
    const char* instance_sid;
    const char* user;
    UserOperationMode::Type mode;
    bool rac;
  } expected[] = {
      {"ORCL", "ORCL", kQueryUser, kDefault, false},
      {"orcl", "orcl2", kUser, kSysdba, true},
      {"orcl1", "orcl13", kQueryUser, kDefault, true},  // 4 is not its ending: cut anyway
      {"7", "7", kQueryUser, kDefault, true},           // never cut to nothing
  };
  for (size_t i = 0; i < summaries.size(); ++i) {
    SCOPED_TRACE(expected[i].instance_sid);
    const DatabaseSummary& s = summaries[i];
    EXPECT_EQ(s.name, "DBNAME");
    EXPECT_EQ(s.sid, expected[i].sid);
    EXPECT_EQ(s.instance_sid, expected[i].instance_sid);
    EXPECT_EQ(s.oracle_home, kHome);
    EXPECT_EQ(s.as_user, expected[i].user);
    EXPECT_EQ(s.user_mode.type(), expected[i].mode);
    EXPECT_EQ(s.is_rac, expected[i].rac);
    // Compared with the rac column on purpose: the RAC instances share the unique name "orcl", for
    // which srvctl says RACOneNode, while ORCL has the same unique name but is not RAC.
    EXPECT_EQ(s.is_rac_one_node, expected[i].rac);
  }
  // Checks the statement wherever one of these two steps ran; other prefixes are passed over.
  for (const RecordedRun& run : Runs()) {
    if (run.prefix == "CheckRacOrStandAlone") {
      EXPECT_RUN(run, "CheckRacOrStandAlone", 131072, "CheckIfRacHost",
                 "SELECT VALUE FROM V$PARAMETER WHERE NAME='cluster_database'");
    } else if (run.prefix == "DbUniqueName") {
      EXPECT_RUN(run, "DbUniqueName", 131072, "GetSingleString",
                 "SELECT VALUE FROM V$PARAMETER WHERE NAME='db_unique_name'");
    }
  }

  // Another RAC type is not RAC One Node.
  RacType("orcl", "Type: RAC");
  summaries.clear();
  // The list of SIDs narrows discovery to orcl2. "Type: RAC" is also the beginning of "Type:
  // RACOneNode", so the two must not be told apart by that beginning.
  ASSERT_TRUE(agent_.GetActiveDatabaseSummary(kUser, kQueryUser, {"orcl2"}, &summaries).ok());
  ASSERT_EQ(summaries.size(), 1u);
  EXPECT_TRUE(summaries[0].is_rac);
  EXPECT_FALSE(summaries[0].is_rac_one_node);
}

// A home whose bin/oracle is neither the helper user's nor the sysdba
// user's (nor the Grid owner's, nor named by oratab) never reaches the
// helper: discovery skips its database, a query fails naming the home.
TEST_F(DiscoveryTest, AHomeOfAnotherUserIsNeverGivenToTheHelper) {
  // Makes root the owner of the home's files, which is neither of the two users.
  trust_->home_owner = 0;
  Processes("100 ORCL " + std::string(kHome) + "\n");
  Answer("DbCheck", std::string("DBNAME"));
  std::vector<DatabaseSummary> summaries;
  WarningLines warnings;
  // A refused home costs its database and not the call: the status is ok, the list is empty, and
  // the warning names the owner.
  ASSERT_TRUE(agent_.GetActiveDatabaseSummary(kUser, kQueryUser, {}, &summaries).ok());
  EXPECT_TRUE(summaries.empty());
  EXPECT_TRUE(warnings.Has("Skipping database with instance SID ORCL and home " +
                           std::string(kHome) +
                           " since its home cannot be given to the statement helper: " + kHome +
                           "/bin/oracle belongs to root (uid 0)"));
  std::vector<vxa::OracleDatafileDetail> files;
  // A direct query has no other database to go on with, so here the refusal is the status itself.
  const utils::Status status = agent_.GetDatafileDetails(kUser, kSysdba, kSid, kHome, &files);
  EXPECT_EQ(status.Message().find("Oracle home " + std::string(kHome) +
                                  " cannot be given to the statement helper: "),
            0u)
      << status.Message();
  // A sysdba user's home serves the query user only inside the sysdba
  // user's scope.
  trust_->home_owner = testing_kit::UidOf(kUser);
  // Outside a scope the home of kUser does not serve the query user, even though kUser owns it.
  EXPECT_FALSE(agent_.CheckHelperHome(kHome, kQueryUser).ok());
  {
    // The trust lasts as long as this object, hence the inner block.
    const ScopedTrustedUser trusted(kUser);
    EXPECT_TRUE(agent_.CheckHelperHome(kHome, kQueryUser).ok());
  }
  // No statement ran in the whole test, although an answer for DbCheck was ready.
  EXPECT_TRUE(Runs().empty());
}

// Another user's 4,100 monitors that count, each of a home of its own,
// sort before the Grid owner's database: they take neither the lines the
// Grid owner's may keep nor its home's check, and its database is listed.
TEST_F(DiscoveryTest, OtherUsersMonitorsNeverCrowdOutTheGridOwnersDatabase) {
  const uid_t plain = testing_kit::UidOf(testing_kit::kPlainUser);
  const uid_t grid = testing_kit::UidOf(testing_kit::kGridUser);
  const testing_kit::TempDir grid_home;
  trust_->owners[grid_home.path()] = grid;
  // The running ohasd.bin leads to the Grid home, and the owner of that home is what ties the Grid
  // owner to this call.
  mgmt_->answers[kGrepOhasdCmd] = "10 " + grid_home.path() + "/bin/ohasd.bin reboot\n";
  std::string lines;
  // Process ids 1000 to 5099, all before 9000. Both the process and its home belong to the plain
  // user, so neither gives a tie.
  for (int i = 0; i < 4100; ++i) {
    const std::string home = "/evil/h" + std::to_string(i);
    lines += std::to_string(1000 + i) + " E" + std::to_string(i) + " " + home + "\n";
    trust_->process_owners[1000 + i] = plain;
    trust_->owners[home] = plain;
  }
  // Last in the list on purpose: a limit applied simply from the top would be used up before this
  // line.
  lines += "9000 GRIDDB /u01/grid/db\n";
  trust_->process_owners[9000] = grid;
  trust_->owners["/u01/grid/db"] = grid;
  Processes(lines);
  Answer("DbCheck", std::string("GRIDDB"));
  Answer("CheckRacOrStandAlone", false);
  Answer("DbUniqueName", std::string("griddb"));
  std::vector<DatabaseSummary> summaries;
  WarningLines warnings;
  // No query user is given, so the check goes straight to the SYSDBA user.
  ASSERT_TRUE(agent_.GetActiveDatabaseSummary(kUser, "", {}, &summaries).ok());
  ASSERT_EQ(summaries.size(), 1u);
  EXPECT_EQ(summaries[0].instance_sid, "GRIDDB");
  EXPECT_EQ(summaries[0].oracle_home, "/u01/grid/db");
  // 4,100 monitors less the 4,096 looked at leaves 4. Of those 4,096, 16 homes are refused one by
  // one and the other 4,080 are counted in one line.
  EXPECT_TRUE(warnings.Has("Skipped 4 database monitors of other users past the 4096 looked at"));
  EXPECT_TRUE(warnings.Has("Skipped 4080 databases of homes whose owners have no tie to this "
                           "call, past the 16 such homes refused"));
  // Even the first of the foreign homes was not among those checked.
  EXPECT_EQ(trust_->checked.count("/evil/h0"), 0u);
}

// A RAC instance orcl1 of database orcl, not RAC One Node, reached as SYSDBA. It is returned by
// value, so a test may change its copy.
DatabaseSummary Summary() {
  return DatabaseSummary("DBNAME", "orcl", "orcl1", kHome, kUser, kSysdba, true, false);
}

// Follows one database through every step of the details, with two sizes that cannot be had, and
// then checks the order of the statements.
TEST_F(DiscoveryTest, DatabaseDetailOfAContainerStandbyInMountedMode) {
  // The text "TRUE" selects the statement with the CDB column.
  Answer("IsCdbSupported", std::string("TRUE"));
  vxa::OracleDatabase db;
  db.dbid = 42;
  // Differs from the summary's DBNAME to show which one ends up in the record: the summary's name
  // does.
  db.name = "FROMDB";
  db.is_cdb = true;
  Answer("DbDetailWithCdb", std::vector<vxa::OracleDatabase>{db});
  Answer("DbUniqueName", std::string("orcl_a"));
  Answer("LogArchiveConfig", std::string("dg_config=(orcl_a,orcl_b)"));
  Answer("IsExadata", std::string("FALSE"));
  // The first instance is the one the summary connected to and its release asks for the full
  // version. The second has an older release, and the third a version that does not start with a
  // number; both keep what they reported.
  vxa::OracleInstance new_release, old_release, odd;
  new_release.instance_name = "orcl1";
  new_release.version = "19.0.0.0.0";
  old_release.instance_name = "orcl2";
  old_release.version = "12.2.0.1.0";
  odd.instance_name = "orcl3";
  odd.version = "beta.1";
  Answer("Instance", std::vector<vxa::OracleInstance>{new_release, old_release, odd});
  Answer("Version", std::string("19.3.0.0.0"));
  vxa::OracleTablespace ts;
  ts.name = "SYSTEM";
  Answer("Tablespace", std::vector<vxa::OracleTablespace>{ts});
  Answer("DataGuardConfig", std::vector<std::string>{"orcl_a", "orcl_b"});
  // A failing size query does not fail the details; the size is reported as -1.
  Fail("DatafilesSize", "ORA-00942: table or view does not exist");
  Answer("DatabaseOpenMode", std::string("MOUNTED"));
  // The role comes with blanks around it and must still be taken as a standby, which shows in the
  // LOCAL target of the archived log statement below.
  Answer("GetDbRole", std::string(" PHYSICAL STANDBY "));
  vxa::OracleArchivedLogRange r1, r2;
  // The generated setter also marks the optional field as present, which a plain assignment would
  // not do.
  r1.__set_archived_log_size_mb(10);
  r2.__set_archived_log_size_mb(20);
  Answer("ArcLogRanges", std::vector<vxa::OracleArchivedLogRange>{r1, r2});

  std::vector<vxa::OracleDatabase> out;
  WarningLines warnings;
  ASSERT_TRUE(agent_.GetDatabaseDetail(Summary(), "/u01/grid", "+ASM1", &out).ok());
  EXPECT_TRUE(warnings.Has("Failed to get dba segment size for the database with the instance "
                           "sid orcl1 as the open mode is MOUNTED"));
  ASSERT_EQ(out.size(), 1u);
  const vxa::OracleDatabase& d = out[0];
  EXPECT_EQ(d.dbid, 42);
  EXPECT_EQ(d.name, "DBNAME");
  EXPECT_EQ(d.sid, "orcl");
  EXPECT_EQ(d.oracle_home, kHome);
  EXPECT_TRUE(d.is_cluster_database);
  EXPECT_FALSE(d.is_rac_one_node);
  EXPECT_FALSE(d.is_exadata);
  EXPECT_EQ(d.grid_home, "/u01/grid");
  EXPECT_EQ(d.grid_instance_sid, "+ASM1");
  ASSERT_EQ(d.oracle_instances.size(), 3u);
  // Current is the instance whose name equals the summary's instance SID, orcl1.
  EXPECT_TRUE(d.oracle_instances[0].is_current_instance);
  // 19.0.0.0.0 was replaced by the answer of the Version query.
  EXPECT_EQ(d.oracle_instances[0].version, "19.3.0.0.0");
  EXPECT_FALSE(d.oracle_instances[1].is_current_instance);
  EXPECT_EQ(d.oracle_instances[1].version, "12.2.0.1.0");
  EXPECT_EQ(d.oracle_instances[2].version, "beta.1");
  ASSERT_EQ(d.oracle_tablespaces.size(), 1u);
  EXPECT_EQ(d.db_unique_name, "orcl_a");
  EXPECT_EQ(d.dg_db_unique_names, (std::vector<std::string>{"orcl_a", "orcl_b"}));
  EXPECT_TRUE(d.__isset.log_archive_config);
  EXPECT_EQ(d.log_archive_config, "dg_config=(orcl_a,orcl_b)");
  // Set and -1 means that the size was asked for and is unknown, which a reader can tell from a
  // field that was never filled.
  EXPECT_TRUE(d.__isset.datafiles_size_mb);
  EXPECT_EQ(d.datafiles_size_mb, -1);
  EXPECT_TRUE(d.__isset.dba_segments_size_mb);
  EXPECT_EQ(d.dba_segments_size_mb, -1);
  // The sum of the two ranges, 10 and 20.
  EXPECT_EQ(d.archived_log_size_mb, 30);

  std::vector<std::string> prefixes;
  for (const RecordedRun& run : Runs()) {
    prefixes.push_back(run.prefix);
    EXPECT_EQ(run.as_user, kUser);
    // Statements run against the instance SID; the cut SID "orcl" would not name a running
    // instance.
    EXPECT_EQ(run.sid, "orcl1");
    if (run.prefix == "DbDetailWithCdb") {
      EXPECT_RUN(run, "DbDetailWithCdb", 131072, "GetAllDatabaseDetailCdbSupported",
                 "SELECT DBID, NAME, LOG_MODE, OPEN_MODE, DATABASE_ROLE, PLATFORM_NAME, INST_ID, "
                 "CDB, CONTROLFILE_TYPE FROM GV$DATABASE");
    } else if (run.prefix == "Tablespace") {
      // A container database is asked for the tablespaces of container 1, the root, alone.
      EXPECT_RUN(run, "Tablespace", 4194304, "GetAllTablespaces",
                 "SELECT NAME, INCLUDED_IN_DATABASE_BACKUP, BIGFILE FROM V$TABLESPACE WHERE "
                 "CON_ID = 1");
    } else if (run.prefix == "Instance") {
      EXPECT_RUN(run, "Instance", 131072, "GetAllInstanceDetail",
                 "SELECT INSTANCE_NAME, HOST_NAME, VERSION, STATUS, INSTANCE_ROLE, "
                 "DATABASE_STATUS, THREAD# FROM GV$INSTANCE");
    } else if (run.prefix == "LogArchiveConfig") {
      EXPECT_RUN(run, "LogArchiveConfig", 131072, "GetSingleString",
                 "SELECT VALUE FROM V$PARAMETER WHERE NAME='log_archive_config'");
    } else if (run.prefix == "ArcLogRanges") {
      EXPECT_RUN(run, "ArcLogRanges", 131072, "GetArchivedLogRanges",
                 "SELECT RESETLOGS_ID, THREAD#, MIN(SEQUENCE#), MAX(SEQUENCE#), "
                 "SUM(BLOCKS*BLOCK_SIZE)/1024/1024 FROM V$ARCHIVED_LOG WHERE DELETED = 'NO' AND "
                 "STANDBY_DEST='NO' AND CREATOR!='RMAN' AND (FAL='YES' OR DEST_ID IN (SELECT "
                 "DEST_ID FROM V$ARCHIVE_DEST WHERE TARGET='LOCAL' AND VALID_NOW='YES')) GROUP "
                 "BY RESETLOGS_ID, THREAD#");
    }
  }
  // One full-version query (release 19 only), no segment-size query (MOUNTED).
  EXPECT_EQ(prefixes, (std::vector<std::string>{
                          "IsCdbSupported", "DbDetailWithCdb", "DbUniqueName",
                          "LogArchiveConfig", "IsExadata", "Instance", "Version", "Tablespace",
                          "DataGuardConfig", "DatafilesSize", "DatabaseOpenMode", "GetDbRole",
                          "ArcLogRanges"}));
}

TEST_F(DiscoveryTest, FailingCdbCheckTakesTheNonContainerStatements) {
  // An error from the check counts as "not supported" and not as a failure of the details.
  Fail("IsCdbSupported", "ORA-00942: table or view does not exist");
  vxa::OracleDatabase db;
  db.is_cdb = true;  // not believed without the CDB column
  Answer("DbDetail", std::vector<vxa::OracleDatabase>{db});
  // An open database lets the segment size be queried, in contrast to MOUNTED above.
  Answer("DatabaseOpenMode", std::string("READ WRITE"));
  Answer("DbaSegmentsSize", 77);
  Answer("DatafilesSize", 99);
  Answer("GetDbRole", std::string("PRIMARY"));
  std::vector<vxa::OracleDatabase> out;
  ASSERT_TRUE(agent_.GetDatabaseDetail(Summary(), "", "", &out).ok());
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].dba_segments_size_mb, 77);
  EXPECT_EQ(out[0].datafiles_size_mb, 99);
  // No archived log ranges were answered, so the sum is 0 and not the -1 of a failed size.
  EXPECT_EQ(out[0].archived_log_size_mb, 0);
  for (const RecordedRun& run : Runs()) {
    if (run.prefix == "DbDetail") {
      EXPECT_RUN(run, "DbDetail", 131072, "GetAllDatabaseDetail",
                 "SELECT DBID, NAME, LOG_MODE, OPEN_MODE, DATABASE_ROLE, PLATFORM_NAME, INST_ID, "
                 "CONTROLFILE_TYPE FROM GV$DATABASE");
    } else if (run.prefix == "Tablespace") {
      // Without container support there is no CON_ID column to filter by.
      EXPECT_EQ(run.statement,
                "SELECT NAME, INCLUDED_IN_DATABASE_BACKUP, BIGFILE FROM V$TABLESPACE");
    } else if (run.prefix == "ArcLogRanges") {
      // For a primary database the archived log statement selects another target than for the
      // standby.
      EXPECT_NE(run.statement.find("TARGET='PRIMARY'"), std::string::npos);
    }
  }
}

TEST_F(DiscoveryTest, DiscoveryDropsADatabaseWhoseDetailsFail) {
  // Limited to one instance, so the same statement succeeds for the other summary.
  Fail("DbDetail@BAD1", "ORA-01219: database not open");
  // Two records for one summary, so the result grows by records and not by summaries.
  Answer("DbDetail", std::vector<vxa::OracleDatabase>(2));
  DatabaseSummary bad = Summary();
  bad.instance_sid = "BAD1";
  // Starts with a record to show that discovery appends to the list.
  std::vector<vxa::OracleDatabase> out(1);
  ASSERT_TRUE(agent_.DiscoverOracleDetails({bad, Summary()}, "", "", &out).ok());
  EXPECT_EQ(out.size(), 3u);  // the one already there and the two of the good database
}

// Covers both overloads: the one for a given instance and home, and the one that has to find the
// Grid instance itself.
TEST_F(DiscoveryTest, AsmDiskGroupsOfTheInstanceAndOfAHostWithoutGrid) {
  vxa::OracleAsmDiskGroupDetail group;
  group.name = "DATA";
  Answer("AsmDskGrp", std::vector<vxa::OracleAsmDiskGroupDetail>{group});
  std::vector<vxa::OracleAsmDiskGroupDetail> groups;
  ASSERT_TRUE(agent_.GetAsmDiskGrpDetails(kUser, kSysdba, kSid, kHome, &groups).ok());
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].name, "DATA");
  EXPECT_RUN(OnlyRun(), "AsmDskGrp", 131072, "GetAsmDskGrp",
             "SELECT GROUP_NUMBER, NAME, STATE, FREE_MB, TOTAL_MB FROM V$ASM_DISKGROUP");

  vxa::OracleAsmDetails details;
  details.grid_home = "kept";
  // With no Grid on the host this succeeds without touching the details, so callers should not
  // expect them to be cleared.
  ASSERT_TRUE(agent_.GetAsmDiskGrpDetails(kUser, kSysdba, &details).ok());
  EXPECT_EQ(details.grid_home, "kept");
  // Still the one run of the first overload: the second sent no statement.
  EXPECT_EQ(Runs().size(), 1u);
}

}  // namespace
}  // namespace query_testing
}  // namespace oracle
