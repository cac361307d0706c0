// The Oracle handler over real statement runs answered by the fake
// ora_helper: concurrent calls over mutual TLS, the alert-log copy and
// discovery.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "BackupAgentOracle.h"
#include "idl/tests/backup_agent_test_server.h"
#include "platform/common.h"
#include "testing/temp_dir.h"
#include "testing/test_users.h"
#include "vxa/backup_agent_oracle.h"
#include "vxa/oracle/oracle_agent_queries.h"
#include "vxa/tests/backup_agent_handler_test_util.h"
#include "vxa/tests/backup_agent_oracle_fake_helper_test_kit.h"

namespace {

namespace fh = oracle::fake_helper;
using oracle_handler_test::OracleQueriesTest;

// Serves both as the helper's answer and as the expected result, so comparing the vectors checks
// each field and the row order at once. The sizes are 1073741824 and 5242880 bytes.
std::vector<vxa::OracleDatafileDetail> TwoDatafiles() {
  std::vector<vxa::OracleDatafileDetail> rows(2);
  rows[0].name = "/u02/oradata/ORCL/system01.dbf";
  rows[0].bytes = 1 << 30;
  rows[0].file_num = 1;
  rows[1].name = "/u02/oradata/ORCL/users01.dbf";
  rows[1].bytes = 5 << 20;
  rows[1].file_num = 4;
  return rows;
}

TEST_F(OracleQueriesTest, EightConnectionsReadDatafilesAtOnceOverMutualTls) {
  // The key is "stmt:" and the statement's text, so the answer belongs to this one query. It is in
  // place before the threads start and is not changed while they run.
  Answer(std::string("stmt:") + oracle::kDatafileQuery, TwoDatafiles());
  std::shared_ptr<vxa::BackupAgentOracleIf> iface = bench_->handler;
  backup_agent_test::AgentTestServer server(backup_agent_test::AgentTestServer::Services{
      {"BackupAgentOracle", std::make_shared<vxa::BackupAgentOracleProcessor>(iface)}});

  constexpr int kCalls = 8;
  // Both vectors get their full size before the threads start. Each thread then writes only its
  // own element, which needs no lock and moves no memory.
  std::vector<vxa::OracleDatafileDetailResponse> responses(kCalls);
  std::vector<std::string> errors(kCalls);
  std::mutex mu;
  std::condition_variable cv;
  int ready = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < kCalls; ++i) {
    // The index is captured by value because the loop goes on changing it. The rest is captured by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&, i] {
      // An exception that left the thread's function would end the whole test program, so its text
      // is kept and checked after the join.
      try {
        backup_agent_test::AgentTestConnection connection(server.port());
        vxa::BackupAgentOracleClient client(connection.Multiplexed("BackupAgentOracle"));
        vxa::OracleDatafileDetailRequest request;
        request.context.ndc_tag = "call-" + std::to_string(i);
        request.as_user = testing_kit::kOracleUser;
        request.inst_sid = "ORCL";
        request.oracle_home = "/u01/app/oracle/product/19c";
        {
          // A start gate: each thread counts itself and waits until all eight are here, with its
          // connection object already made, so that the calls themselves overlap. The last one to
          // arrive finds ready == 8 and does not wait. The block ends before the call, because
          // holding the mutex during it would run the calls one after another.
          std::unique_lock<std::mutex> lock(mu);
          ++ready;
          cv.notify_all();
          cv.wait(lock, [&] { return ready == kCalls; });
        }
        client.getOracleDatafileDetails(responses[i], request);
      } catch (const std::exception& e) {
        errors[i] = e.what();
      }
    });
  }
  // The results are read only after the join, which makes the threads' writes visible here.
  for (auto& t : threads) t.join();
  for (int i = 0; i < kCalls; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(errors[i].empty()) << errors[i];
    EXPECT_EQ(responses[i].status.code, 0) << responses[i].status.message;
    EXPECT_EQ(responses[i].datafile_details, TwoDatafiles());
  }
  const auto runs = Runs();
  // Eight calls must give eight helper runs: equal requests made at the same time share no result.
  EXPECT_EQ(runs.size(), static_cast<size_t>(kCalls));
  for (const auto& run : runs) {
    EXPECT_EQ(run.statement, oracle::kDatafileQuery);
    EXPECT_EQ(run.as_user, testing_kit::kOracleUser);
    EXPECT_EQ(run.sid, "ORCL");
  }
  server.Stop();
  EXPECT_TRUE(oracle_handler_test::SegmentNames().empty());
}

// The helper's error text must become the status message unchanged, with code 1.
TEST_F(OracleQueriesTest, AFailedQueryReachesTheStatusAndLeavesTheResultEmpty) {
  FailRuns(std::string("stmt:") + oracle::kDatafileQuery, "ORA-01034: ORACLE not available");
  vxa::OracleDatafileDetailRequest request;
  // Only the user is set. The SID and the Oracle home stay empty for the check at the end.
  request.as_user = testing_kit::kOracleUser;
  vxa::OracleDatafileDetailResponse response;
  bench_->handler->getOracleDatafileDetails(response, request);
  EXPECT_EQ(response.status.code, 1);
  EXPECT_EQ(response.status.message, "ORA-01034: ORACLE not available");
  EXPECT_TRUE(response.datafile_details.empty());
  // Empty SID and home are passed on as they are.
  ASSERT_EQ(Runs().size(), 1u);
  EXPECT_EQ(Runs()[0].sid, "");
  EXPECT_EQ(Runs()[0].oracle_home, "");
}

TEST_F(OracleQueriesTest, TheAlertLogTailReachesTheAgentsLogDirectory) {
  testing_kit::TempDir dir;
  const uid_t oracle_uid = oracle_handler_test::UidOf(testing_kit::kOracleUser);
  const std::string trace = dir.File("diag");
  ASSERT_EQ(::mkdir(trace.c_str(), 0755), 0);
  // A group of -1 leaves the group as it is; only the owner changes.
  ASSERT_EQ(::chown(trace.c_str(), oracle_uid, -1), 0);
  const std::string log = trace + "/alert_ORCL.log";
  // The explicit length is needed because the text has a zero byte in it, at which a plain C
  // string would end. The bytes are 6 for "first\n", 6 for "second", 1 for the zero and 6 for
  // "third\n", 19 in all.
  ASSERT_TRUE(testing_kit::WriteWholeFile(log, std::string("first\nsecond\0third\n", 19)));
  ASSERT_EQ(::chown(log.c_str(), oracle_uid, -1), 0);
  // The handler learns the log's directory from this query and not from the request, so the answer
  // points it at the test's own directory.
  Answer(std::string("stmt:") + oracle::kAlertLogsDirQuery, trace);

  vxa::OracleCopyAlertLogsRequest request;
  request.as_user = testing_kit::kOracleUser;
  request.user_mode = vxa::OracleUserMode::SYSDBA;
  request.inst_sid = "ORCL";
  request.job_id = "job-7";
  // The last 13 of the 19 bytes: the copy skips the 6 bytes of "first\n" and starts at "second".
  request.num_bytes_to_copy_oracle_alert_logs = 13;
  vxa::OracleCopyAlertLogsResponse response;
  bench_->handler->copyOracleAlertLogs(response, request);
  ASSERT_EQ(response.status.code, 0) << response.status.message;
  // The copy's name joins the SID and the job id of the request, here ORCL and job-7.
  const std::string target = std::string(vxa::kOracleAlertLogsDir) + "alert_ORCL_job-7.log";
  std::string copied;
  ASSERT_TRUE(testing_kit::ReadWholeFile(target, &copied));
  // Compared with its length, so that a copy which stopped at the zero byte would fail.
  EXPECT_EQ(copied, std::string("second\0third\n", 13));
  struct stat st;
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The mask drops the file type and keeps the permission and special bits, so the copy must be
  // readable and writable by its owner and by nobody else.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(Runs().size(), 1u);
  EXPECT_EQ(Runs()[0].mode, "SYSDBA_MODE");

  // A link put at the log's name is not followed.
  ASSERT_EQ(::unlink(log.c_str()), 0);
  // The real log had to be unlinked first, as symlink fails on a name that exists. ELOOP in the
  // message below is the error an open that refuses links gives for one.
  ASSERT_EQ(::symlink("/etc/shadow", log.c_str()), 0);
  bench_->handler->copyOracleAlertLogs(response, request);
  EXPECT_EQ(response.status.code, 1);
  EXPECT_EQ(response.status.message, "Failed to get the file size of the alert log file " + log +
                                         ", errno = " + std::to_string(ELOOP));
  // The refused call must leave the earlier copy whole, neither emptied nor replaced.
  ASSERT_TRUE(testing_kit::ReadWholeFile(target, &copied));
  EXPECT_EQ(copied, std::string("second\0third\n", 13));
}

// Discovery of two databases: ORCL under home A, which the query user may
// enter, and TEST under home B, which only the sysdba user reaches.
class OracleDiscoveryTest : public OracleQueriesTest {
 protected:
  static constexpr const char* kHomeA = "/u01/app/oracle/product/19c_a";
  static constexpr const char* kHomeB = "/u01/app/oracle/product/19c_b";

  // The skip in the base SetUp returns from that function only, so it is asked for again here.
  // Without the check bench_ would still be null when the next line uses it.
  void SetUp() override {
    OracleQueriesTest::SetUp();
    if (IsSkipped()) return;
    bench_->InstallOratab();
  }

  // Sets the listing that discovery starts from, one line per database with a number, the SID and
  // the Oracle home. Outputs of host commands like this one come from the bench's probes, while
  // Answer and FailRuns serve the database queries that the helper runs.
  void Processes(const std::string& lines) {
    bench_->probes->answers[oracle::kGetOracleDatabasesCmd] = lines;
  }

  // Leaves the SID, name, home and unique name unset, so that a test which finds them in the
  // response knows that discovery filled them in.
  static vxa::OracleDatabase Db(int64_t dbid) {
    vxa::OracleDatabase db;
    db.dbid = dbid;
    db.log_mode = "ARCHIVELOG";
    db.database_role = "PRIMARY";
    return db;
  }
  // The role, the database status and the current-instance flag are left unset; they show up as
  // empty or 0 in the log line expected further down.
  static vxa::OracleInstance Instance(const std::string& name) {
    vxa::OracleInstance i;
    i.instance_name = name;
    i.host_name = "dbhost";
    i.version = "12.2.0.1.0";
    i.status = "OPEN";
    i.thread_num = 1;
    return i;
  }
  static std::vector<vxa::OracleTablespace> Tablespaces(std::vector<std::string> names) {
    std::vector<vxa::OracleTablespace> out;
    for (const std::string& n : names) {
      vxa::OracleTablespace t;
      t.name = n;
      t.included_in_database_backup = true;
      out.push_back(t);
    }
    return out;
  }

  // The sysdba user and the query user are two different accounts, so the user recorded with a run
  // tells which of them discovery chose.
  vxa::DiscoverOracleResponse Discover() {
    vxa::DiscoverOracleRequest request;
    request.oracle_sysdba_user = testing_kit::kOracleUser;
    request.oracle_query_user = testing_kit::kPlainUser;
    vxa::DiscoverOracleResponse response;
    bench_->handler->discoverOracle(response, request);
    return response;
  }
};

TEST_F(OracleDiscoveryTest, TwoDatabasesOneOnlyForTheSysdbaUser) {
  const std::string query_user = testing_kit::kPlainUser;
  // The SIDs listed here are the ones that the keys below name after the "@".
  Processes("100 ORCL " + std::string(kHomeA) + "\n200 TEST " + kHomeB + "\n");
  Answer("DbCheck@ORCL", std::string("ORCL"));
  Answer("DbCheck@TEST", std::string("TEST"));
  // A key may also end in a user, and then it holds for that user's runs only. The check of TEST
  // therefore fails as the query user, while the plain DbCheck@TEST answer above still serves the
  // sysdba user.
  FailRuns("DbCheck@TEST/" + query_user, "ORA-01017: invalid username/password; logon denied");
  // A key without a SID answers the runs of both databases.
  Answer("CheckRacOrStandAlone", false);
  Answer("DbUniqueName@ORCL", std::string("orcl"));
  Answer("DbUniqueName@TEST", std::string("test"));
  Answer("IsCdbSupported", std::string("FALSE"));
  Answer("DbDetail@ORCL", std::vector<vxa::OracleDatabase>{Db(1001)});
  Answer("DbDetail@TEST", std::vector<vxa::OracleDatabase>{Db(2002)});
  Answer("IsExadata", std::string("FALSE"));
  Answer("Instance@ORCL", std::vector<vxa::OracleInstance>{Instance("ORCL")});
  Answer("Instance@TEST", std::vector<vxa::OracleInstance>{Instance("TEST")});
  Answer("Tablespace@ORCL", Tablespaces({"SYSTEM", "USERS"}));
  Answer("Tablespace@TEST", Tablespaces({"SYSTEM"}));
  Answer("DataGuardConfig", std::vector<std::string>{});
  Answer("DatabaseOpenMode", std::string("READ WRITE"));
  Answer("GetDbRole", std::string("PRIMARY"));
  Answer("DatafilesSize@ORCL", 2048);
  // One failing size query must not fail the discovery: the code stays 0, this size becomes -1,
  // and the other size of TEST still arrives as 512.
  FailRuns("DatafilesSize@TEST", "ORA-00942: table or view does not exist");
  Answer("DbaSegmentsSize@ORCL", 1024);
  Answer("DbaSegmentsSize@TEST", 512);
  Answer("ArcLogRanges", std::vector<vxa::OracleArchivedLogRange>{});

  // Made before the call, so that it sees the lines which discovery logs.
  handler_test::LogCapture logs;
  const vxa::DiscoverOracleResponse r = Discover();
  ASSERT_EQ(r.status.code, 0) << r.status.message;
  EXPECT_TRUE(r.is_oracle_installed);
  EXPECT_TRUE(r.is_oracle_standalone_host);
  // On a standalone host the cluster field stays unset, rather than being sent with empty values.
  EXPECT_FALSE(r.__isset.oracle_cluster);
  ASSERT_TRUE(r.__isset.oracle_warning);
  // Only TEST is named, since ORCL answered the query user.
  const std::string warning =
      "Oracle query user '" + query_user +
      "' exists but some database(s) cannot be queried using it. Using sysdba user '" +
      testing_kit::kOracleUser +
      "' for them instead. Database(s) which could not be queried as the query user: TEST";
  EXPECT_EQ(r.oracle_warning, warning);
  // The same text goes to the log once for the whole discovery, not once for each query that falls
  // back.
  EXPECT_EQ(logs.Count(google::WARNING, warning), 1);

  ASSERT_EQ(r.oracle_databases.size(), 2u);
  // The test counts on ORCL coming first, as it does in the process listing.
  const vxa::OracleDatabase& orcl = r.oracle_databases[0];
  const vxa::OracleDatabase& test = r.oracle_databases[1];
  EXPECT_EQ(orcl.dbid, 1001);
  EXPECT_EQ(orcl.sid, "ORCL");
  EXPECT_EQ(orcl.name, "ORCL");
  EXPECT_EQ(orcl.oracle_home, kHomeA);
  EXPECT_EQ(orcl.db_unique_name, "orcl");
  ASSERT_EQ(orcl.oracle_instances.size(), 1u);
  // The helper's row did not set this flag. Discovery sets it for the instance whose name is the
  // SID of the running process.
  EXPECT_TRUE(orcl.oracle_instances[0].is_current_instance);
  EXPECT_EQ(orcl.oracle_tablespaces.size(), 2u);
  EXPECT_EQ(orcl.datafiles_size_mb, 2048);
  EXPECT_EQ(orcl.dba_segments_size_mb, 1024);
  EXPECT_EQ(test.dbid, 2002);
  EXPECT_EQ(test.sid, "TEST");
  EXPECT_EQ(test.oracle_home, kHomeB);
  ASSERT_EQ(test.oracle_instances.size(), 1u);
  EXPECT_EQ(test.oracle_tablespaces.size(), 1u);
  // Here -1 marks a size that could not be read, which keeps it apart from a real size of 0.
  EXPECT_EQ(test.datafiles_size_mb, -1);
  EXPECT_EQ(test.dba_segments_size_mb, 512);

  // Each database's queries ran as the user that reaches it.
  for (const fh::RecordedRun& run : Runs()) {
    // Only the detail query is checked. The DbCheck runs of TEST include one as the query user,
    // the very run that failed, so the rule below would not hold for them.
    if (run.prefix != "DbDetail") continue;
    SCOPED_TRACE(run.sid);
    if (run.sid == "ORCL") {
      EXPECT_EQ(run.as_user, query_user);
      EXPECT_EQ(run.mode, "DEFAULT_MODE");
      EXPECT_EQ(run.oracle_home, kHomeA);
    } else {
      EXPECT_EQ(run.as_user, testing_kit::kOracleUser);
      EXPECT_EQ(run.mode, "SYSDBA_MODE");
      EXPECT_EQ(run.oracle_home, kHomeB);
    }
  }
  EXPECT_EQ(logs.Count(google::INFO, "Oracle database id is 1001, Oracle database name is ORCL, "
                                     "Oracle database unique name is orcl, Oracle SID is ORCL, "
                                     "Oracle home is " + std::string(kHomeA)),
            1);
  EXPECT_EQ(logs.Count(google::INFO, "Instance name is TEST, Instance host name is dbhost"), 1);
}

// Three detail rows of one database each hold its eight instances and its
// tablespaces; the instance lines of the whole discovery are the first 16,
// then one line that counts the rest.
TEST_F(OracleDiscoveryTest, DetailRowsShareTheListsAndTheirInstanceLinesAreCounted) {
  // Three rows with eight instances each make 24 instance lines, more than the limit of 16,
  // although there is only one database.
  Processes("100 ORCL " + std::string(kHomeA) + "\n");
  Answer("DbCheck", std::string("ORCL"));
  Answer("CheckRacOrStandAlone", false);
  Answer("DbUniqueName", std::string("orcl"));
  Answer("IsCdbSupported", std::string("FALSE"));
  Answer("DbDetail", std::vector<vxa::OracleDatabase>{Db(1), Db(2), Db(3)});
  std::vector<vxa::OracleInstance> instances;
  // The names run from ORCL0 to ORCL7. None equals the SID ORCL, so the expected line says "Is
  // current instance 0".
  for (int i = 0; i < 8; ++i) instances.push_back(Instance("ORCL" + std::to_string(i)));
  Answer("Instance", instances);
  Answer("Tablespace", Tablespaces({"SYSTEM", "USERS"}));
  Answer("DatabaseOpenMode", std::string("READ WRITE"));
  Answer("GetDbRole", std::string("PRIMARY"));
  handler_test::LogCapture logs;
  const vxa::DiscoverOracleResponse r = Discover();
  ASSERT_EQ(r.status.code, 0) << r.status.message;
  ASSERT_EQ(r.oracle_databases.size(), 3u);
  for (const vxa::OracleDatabase& db : r.oracle_databases) {
    SCOPED_TRACE(db.dbid);
    // The limit holds for the log only: each row still carries all eight instances.
    ASSERT_EQ(db.oracle_instances.size(), 8u);
    EXPECT_EQ(db.oracle_instances[7].instance_name, "ORCL7");
    EXPECT_EQ(db.oracle_tablespaces.size(), 2u);
  }
  // 16 full lines and the one that counts the rest; all of them contain this text.
  EXPECT_EQ(logs.Count(google::INFO, "Instance name is ORCL"), 17);
  EXPECT_EQ(logs.Count(google::INFO, "Instance name is ORCL0, Instance host name is dbhost"), 3);
  // The counting line is the 17th, with the first instance of the third row in full. It stands for
  // 24 lines less 16, which is itself and 7 more.
  EXPECT_EQ(logs.Count(google::INFO, "Instance name is ORCL0, Instance host name is dbhost, "
                                     "Instance database version is 12.2.0.1.0, Instance status "
                                     "is OPEN, Instance role is , Instance database status is , "
                                     "Is current instance 0, Corresponding thread# is 0 (and 7 "
                                     "more like it)"),
            1);
}

// A helper answering one database with 40 detail rows: the database lines
// of the discovery are the first 16, then one line that counts the rest.
TEST_F(OracleDiscoveryTest, DatabaseLinesOfManyDetailRowsAreCounted) {
  // Nothing is answered here for instances, tablespaces or sizes, and the call must still end with
  // code 0.
  Processes("100 ORCL " + std::string(kHomeA) + "\n");
  Answer("DbCheck", std::string("ORCL"));
  Answer("CheckRacOrStandAlone", false);
  Answer("DbUniqueName", std::string("orcl"));
  Answer("IsCdbSupported", std::string("FALSE"));
  std::vector<vxa::OracleDatabase> rows;
  // The ids run from 1000 to 1039, so an id in a log line tells which row it came from.
  for (int i = 0; i < 40; ++i) rows.push_back(Db(1000 + i));
  Answer("DbDetail", rows);
  handler_test::LogCapture logs;
  const vxa::DiscoverOracleResponse r = Discover();
  ASSERT_EQ(r.status.code, 0) << r.status.message;
  // All the rows are returned; only their log lines are cut short.
  EXPECT_EQ(r.oracle_databases.size(), 40u);
  EXPECT_EQ(logs.Count(google::INFO, "Oracle database id is "), 17);
  // Rows 1000 to 1015 fill the 16 lines, so 1016 is the row shown in the counting line.
  EXPECT_EQ(logs.Count(google::INFO, "Oracle database id is 1016, "), 1);
  // 40 rows less the 16 logged and the one shown here leave 23.
  EXPECT_EQ(logs.Count(google::INFO, " MB (and 23 more like it)"), 1);
}

TEST_F(OracleDiscoveryTest, ARacNodeReportsItsCluster) {
  const std::string grid = "/u01/grid";
  const std::string home = kHomeA;
  // The process bears the instance's name, orcl1. The response must give the SID as orcl, without
  // the instance number 1 that InstanceNumber answers below.
  Processes("100 orcl1 " + home + "\n");
  // Makes the grid home below the bench's own root directory, not on the host. With -p the parents
  // are made too.
  ASSERT_EQ(std::system(("mkdir -p " + platform::ShellQuote(bench_->dir.File("root") + grid))
                            .c_str()),
            0);
  // A reference, so that the entries are added to the map the probes read, next to the listing set
  // above.
  auto& answers = bench_->probes->answers;
  // The grid home is found from this path: /u01/grid/bin/ohasd.bin without /bin/ohasd.bin. The
  // next two commands are keyed under it, and the srvctl ones under the database's home, so a
  // wrong home would find no output.
  answers[oracle::kGrepOhasdCmd] = "42 " + grid + "/bin/ohasd.bin reboot";
  answers[grid + "/bin/asmcmd showclustermode"] = "ASM cluster : Flex mode enabled";
  answers[grid + "/bin/cemutlo -n"] = "cluster-7";
  // The scan name ends at the comma: only scan.example.com is expected from this line.
  answers[home + "/bin/srvctl config scan"] = "SCAN name: scan.example.com, Network: 1";
  answers[home + "/bin/srvctl config database -d orcl"] = "Database name: orcl\nType: RAC";
  Answer("DbCheck", std::string("ORCL"));
  // This answer makes it a cluster database, the opposite of the false in the tests above.
  Answer("CheckRacOrStandAlone", true);
  Answer("InstanceNumber", 1);
  Answer("DbUniqueName", std::string("orcl"));
  Answer("IsCdbSupported", std::string("FALSE"));
  Answer("DbDetail", std::vector<vxa::OracleDatabase>{Db(3003)});
  Answer("Instance", std::vector<vxa::OracleInstance>{Instance("orcl1"), Instance("orcl2")});
  Answer("DatabaseOpenMode", std::string("READ WRITE"));

  handler_test::LogCapture logs;
  const vxa::DiscoverOracleResponse r = Discover();
  ASSERT_EQ(r.status.code, 0) << r.status.message;
  EXPECT_FALSE(r.is_oracle_standalone_host);
  ASSERT_TRUE(r.__isset.oracle_cluster);
  const vxa::OracleCluster& c = r.oracle_cluster;
  EXPECT_TRUE(c.is_cluster);
  EXPECT_EQ(c.name, "cluster-7");
  EXPECT_EQ(c.scan_name, "scan.example.com");
  EXPECT_EQ(c.grid_home, grid);
  // Asserted apart from the value, because an unset flag would mean that the mode is not known,
  // not that it is off.
  ASSERT_TRUE(c.__isset.is_flex_asm);
  EXPECT_TRUE(c.is_flex_asm);
  ASSERT_EQ(r.oracle_databases.size(), 1u);
  EXPECT_EQ(r.oracle_databases[0].sid, "orcl");
  EXPECT_TRUE(r.oracle_databases[0].is_cluster_database);
  // Both instances belong to the one database, though only orcl1 runs on this host.
  EXPECT_EQ(r.oracle_databases[0].oracle_instances.size(), 2u);
  EXPECT_EQ(logs.Count(google::INFO, "Cluster name is cluster-7, Cluster scan name is "
                                     "scan.example.com"),
            1);
  EXPECT_EQ(logs.Count(google::INFO, ", Flex ASM status is 1"), 1);
}

}  // namespace
