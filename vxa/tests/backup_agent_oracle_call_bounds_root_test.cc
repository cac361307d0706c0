// What one Oracle call costs root whatever the test users run or the Oracle
// owner's helper answers: discoveries over the host's real process probes
// and home checks, with real processes of the test users (an ordinary
// user, vlmuser, and the Oracle owner, vlmoracle) and the fake ora_helper
// answering every statement. Each call answers as it does without the load,
// or fails with a reason, within the call's bounds: root's own work under
// 10 s, its peak memory growth under 256 MiB and its log under 1 MiB.
// Each bound is judged on its own clock, read apart from the agent's count:
// root's work on the handler thread's processor time (getrusage), the
// children's bound on the wall clock; a wall-clock limit otherwise only
// guards against a hang.
// Each discovery runs with its monitors in a private PID namespace: other
// tests of the suite run monitors of the same users at the same time, and
// a call's answer and cost must be those of this test's processes alone.
// Needs root.
#include <dirent.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/common.h"
#include "platform/tests/fake_tools.h"
#include "sql/saphana/tests/growth_bounds.h"
#include "sql/saphana/tests/log_lines.h"
#include "testing/namespaces.h"
#include "testing/test_users.h"
#include "utils/trusted_path.h"
#include "vxa/backup_agent_oracle.h"
#include "vxa/oracle/call_bounds.h"
#include "vxa/oracle/channel/query_names.h"
#include "vxa/oracle/oracle_agent.h"
#include "vxa/oracle/oracle_trust.h"
#include "vxa/oracle/process_scan.h"
#include "vxa/tests/backup_agent_oracle_fake_helper_test_kit.h"
#include "vxa/tests/backup_agent_oracle_real_host_kit.h"

#if defined(__SANITIZE_ADDRESS__)
// A small quarantine of freed blocks, so that the resident memory the test
// measures is what the code holds, not what the sanitizer holds back.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=16"; }
#endif

namespace {

using oracle_handler_test::Flock;
using oracle_handler_test::UidOf;

// What one discovery came to and cost.
struct Cost {
  int code = -1;
  std::string message;
  size_t databases = 0;
  double took = 0;  // seconds
  double work = 0;  // root's own work by the call's own count
  double cpu = 0;   // the handler thread's processor time, by getrusage
  long sql_logged = 0;  // bytes the SQL log grew by
  long grown = 0;   // MiB
  size_t logged = 0;
  std::string warning;  // the first WARNING line that held the text asked for
  std::string started;  // what went wrong starting the monitors, or ""
};

// A Cost as one text, and back (the namespace's child hands it over).
std::string CostText(const Cost& c) {
  std::ostringstream out;
  out.precision(17);
  out << c.code << ' ' << c.databases << ' ' << c.took << ' ' << c.work << ' ' << c.cpu << ' '
      << c.sql_logged << ' ' << c.grown << ' ' << c.logged << ' ' << c.message.size() << ' ' << c.warning.size() << ' '
      << c.started.size() << '\n'
      << c.message << c.warning << c.started;
  return out.str();
}

bool CostOfText(const std::string& text, Cost* c) {
  std::istringstream in(text);
  size_t message = 0;
  size_t warning = 0;
  size_t started = 0;
  if (!(in >> c->code >> c->databases >> c->took >> c->work >> c->cpu >> c->sql_logged >>
        c->grown >> c->logged >> message >> warning >> started) ||
      in.get() != '\n') {
    return false;
  }
  const size_t at = static_cast<size_t>(in.tellg());
  if (text.size() - at != message + warning + started) return false;
  c->message = text.substr(at, message);
  c->warning = text.substr(at + message, warning);
  c->started = text.substr(at + message + warning);
  return true;
}

class OracleCallBoundsTest : public oracle_handler_test::OracleQueriesTest {
 protected:
  void SetUp() override {
    OracleQueriesTest::SetUp();
    if (IsSkipped()) return;
    oracle_ = UidOf(testing_kit::kOracleUser);
    plain_ = UidOf(testing_kit::kPlainUser);
    oinstall_ = testing_kit::GidOf("oinstall");
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    bench_ = std::make_unique<oracle_handler_test::Bench>(
        std::make_shared<oracle_handler_test::RealProbesRealTools>());
    bench_->helper->oracle_agent->SetHostTrust(std::make_shared<oracle::HostTrustImpl>());
    bench_->InstallOratab("");
    Answer("DbCheck", std::string("ORCL"));
    Answer("CheckRacOrStandAlone", false);
    Answer("DbUniqueName", std::string("orcl"));
    Answer("IsCdbSupported", std::string("FALSE"));
    vxa::OracleDatabase db;
    db.dbid = 4004;
    Answer("DbDetail", std::vector<vxa::OracleDatabase>{db});
    vxa::OracleInstance instance;
    instance.instance_name = "ORCL";
    instance.version = "12.2.0.1.0";
    Answer("Instance", std::vector<vxa::OracleInstance>{instance});
    Answer("DatabaseOpenMode", std::string("READ WRITE"));
    Answer("GetDbRole", std::string("PRIMARY"));
  }

  // A directory rel of owner (its own group, oinstall for the Oracle user).
  std::string Dir(const std::string& rel, uid_t owner, mode_t mode = 0755) {
    const std::string path = dir_.File(rel);
    EXPECT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
    EXPECT_EQ(::chown(path.c_str(), owner, owner == oracle_ ? oinstall_ : static_cast<gid_t>(-1)),
              0);
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  }
  // A copy of sleep at path, owner's.
  void Program(const std::string& path, uid_t owner) {
    EXPECT_EQ(std::system(("cp /bin/sleep " + platform::ShellQuote(path)).c_str()), 0);
    EXPECT_EQ(::chown(path.c_str(), owner, owner == oracle_ ? oinstall_ : static_cast<gid_t>(-1)),
              0);
  }
  // A home of the Oracle user at rel: bin/oracle, lib/libclntsh.so.
  std::string OracleHome(const std::string& rel) {
    const std::string home = Dir(rel, oracle_);
    Dir(rel + "/bin", oracle_);
    Dir(rel + "/lib", oracle_);
    Program(home + "/bin/oracle", oracle_);
    EXPECT_TRUE(testing_kit::WriteWholeFile(home + "/lib/libclntsh.so", "library"));
    EXPECT_EQ(::chown((home + "/lib/libclntsh.so").c_str(), oracle_, oinstall_), 0);
    return home;
  }
  // Starts count monitors of user (as "$i" from 0) of the homes home_of
  // gives (a shell word over $i) under the SIDs sid_of gives; they run
  // until the discovery of DiscoverAlone ended. Called in its start.
  void Monitors(const char* user, const std::string& home_of, const std::string& sid_of,
                int count) {
    flocks_.push_back(std::make_unique<Flock>(
        user, "true",
        "export ORACLE_SID=" + sid_of + " ORACLE_HOME=" + home_of + "; exec -a ora_pmon_" +
            sid_of + " " + home_of + "/bin/oracle 120",
        count, "ora_pmon_"));
    const int running = flocks_.back()->Running();
    if (running != count) {
      started_ += std::to_string(running) + " of " + std::to_string(count) + " monitors of " +
                  user + " ran; ";
    }
  }

  // Pins the calling process, and what it starts from now on, to the first
  // processor it may run on; false when it cannot.
  static bool PinToOneCpu() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof(set), &set) != 0) return false;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (!CPU_ISSET(cpu, &set)) continue;
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(cpu, &one);
      return ::sched_setaffinity(0, sizeof(one), &one) == 0;
    }
    return false;
  }
  // An ordinary user's programs at home/bin/oracle, owned by that user.
  std::string UsersHome(const std::string& rel) {
    const std::string home = Dir(rel, plain_);
    Dir(rel + "/bin", plain_);
    Program(home + "/bin/oracle", plain_);
    return home;
  }

  // Runs start (which starts the monitors) and one discovery in a private
  // PID namespace, so that the call sees this test's processes only.
  // Cost::warning is the first WARNING line of the call holding
  // warning_with, when given.
  Cost DiscoverAlone(const std::function<void()>& start, const std::string& warning_with = "") {
    std::string text;
    const std::string why = testing_kit::RunInPrivatePidNamespace(
        [&]() -> std::string {
          start();
          Cost cost = Discover(warning_with);
          flocks_.clear();
          cost.started = started_;
          return CostText(cost);
        },
        &text);
    Cost cost;
    if (!why.empty()) {
      ADD_FAILURE() << why;
    } else if (!CostOfText(text, &cost)) {
      ADD_FAILURE() << "the discovery's child answered: " << text;
    }
    EXPECT_EQ(cost.started, "");
    return cost;
  }

  // One discovery as the Oracle user, within a call of the test's own that
  // the handler joins, so that root's own work can be read from it.
  Cost Discover(const std::string& warning_with) {
    Cost cost;
    saphana_testing::LogLines warnings(google::GLOG_WARNING);
    saphana_testing::LoggedBytes log;
    saphana_testing::PeakResidentGrowth growth;
    const long sql_before = FileSize(oracle::kOracleLogFile);
    const double cpu_start = oracle_handler_test::ThreadCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    {
      const oracle::ScopedOracleCall call;
      vxa::DiscoverOracleRequest request;
      request.oracle_sysdba_user = sysdba_;
      vxa::DiscoverOracleResponse response;
      bench_->handler->discoverOracle(response, request);
      cost.work = std::chrono::duration<double>(call->Work()).count();
      cost.code = response.status.code;
      cost.message = response.status.message;
      cost.databases = response.oracle_databases.size();
    }
    cost.took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    cost.cpu = oracle_handler_test::ThreadCpuSeconds() - cpu_start;
    cost.sql_logged = FileSize(oracle::kOracleLogFile) - sql_before;
    cost.grown = growth.Mib();
    cost.logged = log.bytes();
    if (!warning_with.empty()) cost.warning = warnings.Find(warning_with);
    return cost;
  }

  // The bounds of every row; a call that fails on its work bound may pass
  // it by the step in flight (at most one home check's second).
  static void ExpectBounded(const std::string& row, const Cost& cost, double work = 10.0) {
    std::printf(
        "%s: %.1f s (processor %.1f s, by the call's count %.1f s), resident peak +%ld MiB, "
        "log +%zu bytes, SQL log +%ld bytes\n",
        row.c_str(), cost.took, cost.cpu, cost.work, cost.grown, cost.logged, cost.sql_logged);
    std::fflush(stdout);
    EXPECT_LT(cost.cpu, work) << row;
    // Only a margin against a hang, many times the default bound: a row
    // may load the call's processor on purpose, and beside a loaded machine
    // the call's thread gets a small part of it.
    EXPECT_LT(cost.took, 300.0) << row;
    EXPECT_LT(cost.grown, 256) << row;
    EXPECT_LT(cost.logged, 1u << 20) << row;
  }

  static long FileSize(const char* path) {
    struct stat st {};
    return ::stat(path, &st) == 0 ? static_cast<long>(st.st_size) : 0;
  }

  testing_kit::TempDir dir_;
  std::string sysdba_ = testing_kit::kOracleUser;
  uid_t oracle_ = 0;
  uid_t plain_ = 0;
  gid_t oinstall_ = 0;
  std::vector<std::unique_ptr<Flock>> flocks_;  // in the namespace's child only
  std::string started_;
};

// 300 monitors of an ordinary user, each running a hard link of the user's
// own program from a home of its own, all started before the Oracle
// owner's: their homes are refused by their owner, none walked, and the
// owner's database is listed.
TEST_F(OracleCallBoundsTest, AUsersMonitorsOfThreeHundredHomesLeaveTheOwnersDatabaseListed) {
  const std::string evil = Dir("evil", plain_);
  Program(evil + "/oracle", plain_);
  for (int i = 0; i < 300; ++i) {
    const std::string home = evil + "/h" + std::to_string(i);
    for (const std::string& dir : {home, home + "/bin", home + "/lib"}) {
      ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
      ASSERT_EQ(::chown(dir.c_str(), plain_, static_cast<gid_t>(-1)), 0);
    }
    ASSERT_EQ(::link((evil + "/oracle").c_str(), (home + "/bin/oracle").c_str()), 0);
  }
  Dir("base", oracle_, 0775);
  const std::string home = OracleHome("base/19c");
  const Cost cost = DiscoverAlone(
      [&] {
        Monitors(testing_kit::kPlainUser, evil + "/h$i", "E$i", 300);
        Monitors(testing_kit::kOracleUser, home, "ORCL", 1);
      },
      "Skipped ");
  ExpectBounded("300 homes of a user", cost);
  EXPECT_EQ(cost.code, 0) << cost.message;
  EXPECT_EQ(cost.databases, 1u);
  EXPECT_NE(
      cost.warning.find("Skipped 284 databases of homes whose owners have no tie to this call"),
      std::string::npos)
      << cost.warning;
}

// The Oracle owner's 20 databases of one home whose lib/ holds 19,000
// entries (under the cap, so the home passes): the home is checked once
// for the call, not once a statement.
TEST_F(OracleCallBoundsTest, TwentyDatabasesOfAHomeWithALargeLibAreCheckedOnce) {
  Dir("base", oracle_, 0775);
  const std::string home = OracleHome("base/19c");
  for (int k = 0; k < 18999; ++k) {
    ASSERT_EQ(::link((home + "/lib/libclntsh.so").c_str(),
                     (home + "/lib/n" + std::to_string(k)).c_str()),
              0);
  }
  const Cost cost =
      DiscoverAlone([&] { Monitors(testing_kit::kOracleUser, home, "D$i", 20); });
  ExpectBounded("20 databases, 19,000 entries in lib/", cost);
  EXPECT_EQ(cost.code, 0) << cost.message;
  EXPECT_EQ(cost.databases, 20u);
}

// The Oracle owner's 20 homes, each a check's full second of processor time
// (lib/ leads through directories whose ACLs of 8,187 entries the kernel
// scans at each lookup): the discovery fails once root's own work passes
// its 10 s, not after 20.
TEST_F(OracleCallBoundsTest, TwentyHomesAtTheChecksFullBudgetFailTheCallWithinItsBound) {
  const std::string acl = dir_.File("acl");
  ASSERT_EQ(testing_kit::MountTmpfs(acl, 0755), "");
  std::string deep = acl;
  for (int d = 0; d < 24; ++d) {
    deep += "/d";
    ASSERT_EQ(::mkdir(deep.c_str(), 0755), 0);
    ASSERT_EQ(::chown(deep.c_str(), oracle_, oinstall_), 0);
    ASSERT_TRUE(oracle_testing::SetLargeAcl(deep, 8187)) << std::strerror(errno);
  }
  ASSERT_TRUE(testing_kit::WriteWholeFile(deep + "/libx.so", "x"));
  ASSERT_EQ(::chown((deep + "/libx.so").c_str(), oracle_, oinstall_), 0);
  const std::string lib = acl + "/lib";
  ASSERT_EQ(::mkdir(lib.c_str(), 0755), 0);
  ASSERT_EQ(::chown(lib.c_str(), oracle_, oinstall_), 0);
  for (int k = 0; k < 2000; ++k) {
    ASSERT_EQ(::symlink((deep + "/libx.so").c_str(), (lib + "/s" + std::to_string(k)).c_str()),
              0);
  }
  Dir("base", oracle_, 0775);
  for (int i = 0; i < 20; ++i) {
    const std::string home = OracleHome("base/h" + std::to_string(i));
    ASSERT_EQ(::unlink((home + "/lib/libclntsh.so").c_str()), 0);
    ASSERT_EQ(::rmdir((home + "/lib").c_str()), 0);
    ASSERT_EQ(::symlink(lib.c_str(), (home + "/lib").c_str()), 0);
  }
  const Cost cost = DiscoverAlone(
      [&] { Monitors(testing_kit::kOracleUser, dir_.File("base/h$i"), "H$i", 20); });
  ::umount2(acl.c_str(), MNT_DETACH);
  ExpectBounded("20 homes at the check's budget", cost, 12.0);
  EXPECT_EQ(cost.code, 1);
  EXPECT_EQ(
      cost.message.rfind("The Oracle call took more than 10 s of host_agent's processor time", 0),
      0u)
      << cost.message;
  // It failed on its bound, not before.
  EXPECT_GT(cost.cpu, 9.0);
}

// The owner's helper answers one database with 450 detail rows, 90,000
// tablespaces and 400 instances: every row would hold both lists whole,
// more than the call's memory, and the discovery fails saying so before
// any copy is made.
TEST_F(OracleCallBoundsTest, DetailRowsThatWouldHoldTheListsBeyondTheCallsMemoryFailIt) {
  std::vector<vxa::OracleDatabase> rows(450);
  for (size_t i = 0; i < rows.size(); ++i) rows[i].inst_id = static_cast<int32_t>(i);
  Answer("DbDetail", rows);
  std::vector<vxa::OracleTablespace> tablespaces(90000);
  for (size_t i = 0; i < tablespaces.size(); ++i) tablespaces[i].name = "T" + std::to_string(i);
  Answer("Tablespace", tablespaces);
  vxa::OracleInstance instance;
  instance.instance_name = "ORCL";
  instance.host_name = "node1";
  instance.version = "12.2.0.1.0";
  Answer("Instance", std::vector<vxa::OracleInstance>(400, instance));
  Dir("base", oracle_, 0775);
  const std::string home = OracleHome("base/19c");
  const Cost cost = DiscoverAlone([&] { Monitors(testing_kit::kOracleUser, home, "ORCL", 1); });
  ExpectBounded("450 rows, 90,000 tablespaces, 400 instances", cost);
  EXPECT_EQ(cost.code, 1);
  EXPECT_EQ(cost.message.rfind("The Oracle call's results take more than 256 MiB of host_agent's "
                               "memory (the instance and tablespace lists of 450 detail records",
                               0),
            0u)
      << cost.message;
}

// A normal host whose helper answers each statement after half a second,
// four databases: the time spent waiting is not root's own work, and the
// discovery answers.
TEST_F(OracleCallBoundsTest, StatementsThatTakeTheirTimeAreNotTheCallsOwnWork) {
  DelayRuns(500);
  Dir("base", oracle_, 0775);
  const std::string home = OracleHome("base/19c");
  const Cost cost = DiscoverAlone([&] { Monitors(testing_kit::kOracleUser, home, "D$i", 4); });
  ExpectBounded("4 databases, 0.5 s a statement", cost);
  EXPECT_EQ(cost.code, 0) << cost.message;
  EXPECT_EQ(cost.databases, 4u);
  EXPECT_GT(cost.took, 10.0);
}

// An ordinary user's 500 sleeping monitors and eight busy loops, on the
// one processor the discovery has, with a work bound of 1 s: another user's
// load only delays the call, which answers, its own processor time under
// the bound.
TEST_F(OracleCallBoundsTest, AnotherUsersBusyLoopsOnTheCallsProcessorDoNotFailIt) {
  const std::string evil = UsersHome("evil");
  Dir("base", oracle_, 0775);
  const std::string home = OracleHome("base/19c");
  const Cost cost = DiscoverAlone([&] {
    FLAGS_oracle_call_work_seconds = 1;  // in the namespace's child only
    if (!PinToOneCpu()) started_ += "cannot pin to one processor; ";
    Monitors(testing_kit::kPlainUser, evil, "E$i", 500);
    // Each loop in a session of its own, as the scheduler shares the
    // processor between sessions first.
    for (int i = 0; i < 8; ++i) {
      flocks_.push_back(std::make_unique<Flock>(
          testing_kit::kPlainUser, "true", "exec -a busy_loop /bin/sh -c 'while :; do :; done'",
          1, "busy_loop"));
      if (flocks_.back()->Running() != 1) started_ += "a busy loop did not run; ";
    }
    Monitors(testing_kit::kOracleUser, home, "ORCL", 1);
  });
  ExpectBounded("500 monitors and 8 busy loops of a user on one processor", cost, 1.0);
  EXPECT_EQ(cost.code, 0) << cost.message;
  EXPECT_EQ(cost.databases, 1u);
}

// The owner's helper prints 1 MiB at every statement of 20 databases: root
// reads no more than it keeps, so its processor time stays low, and the SQL
// log and the agent's log each grow by at most 1 MiB in all.
TEST_F(OracleCallBoundsTest, AHelperPrintingAMiBAStatementGrowsEachLogByAtMostAMiB) {
  PrintOnRuns(1u << 20);
  Dir("base", oracle_, 0775);
  const std::string home = OracleHome("base/19c");
  const Cost cost =
      DiscoverAlone([&] { Monitors(testing_kit::kOracleUser, home, "D$i", 20); });
  ExpectBounded("20 databases, 1 MiB printed a statement", cost);
  EXPECT_EQ(cost.code, 0) << cost.message;
  EXPECT_EQ(cost.databases, 20u);
  EXPECT_LE(cost.sql_logged, 1l << 20);
  EXPECT_GT(cost.sql_logged, 0);
}

// Every statement sleeps past the call's bound for its children, set to
// 3 s: the first one is stopped at it, its process group killed, and the
// call fails saying why within the bound (its wall clock), no later child
// starting.
TEST_F(OracleCallBoundsTest, ChildrenPastTheCallsBoundAreStoppedAndFailTheCall) {
  DelayRuns(60000);
  Dir("base", oracle_, 0775);
  const std::string home = OracleHome("base/19c");
  const Cost cost = DiscoverAlone([&] {
    FLAGS_oracle_call_statement_seconds = 3;  // in the namespace's child only
    Monitors(testing_kit::kOracleUser, home, "D$i", 4);
  });
  ExpectBounded("statements sleeping past a 3 s bound", cost);
  EXPECT_EQ(cost.code, 1);
  EXPECT_EQ(cost.message, "The Oracle call's statements and tools took more than 3 s in all");
  // The bound and the helper's kill grace, with a margin for a loaded host.
  EXPECT_GE(cost.took, 3.0);
  EXPECT_LT(cost.took, 3 * (3.0 + 2.0));
  EXPECT_EQ(Runs().size(), 1u);
}

// A user with no tie to the call starts 64 ASM monitors of a home of their
// own, with SIDs of 4 KiB, before the Grid owner's: they take the others'
// share of the probe's answer, yet the Grid owner, a member of the
// install group of the sysdba user's home, is tied to the call and its
// monitor's line is kept: the Grid home and SID are found.
TEST_F(OracleCallBoundsTest, AnotherUsersAsmMonitorsStartedFirstLeaveTheGridHomeFound) {
  const uid_t grid = UidOf(testing_kit::kGridUser);
  const std::string evil = UsersHome("evil");
  Dir("base", oracle_, 0775);
  const std::string home = OracleHome("base/19c");
  const std::string grid_home = Dir("grid", grid);
  Dir("grid/bin", grid);
  Program(grid_home + "/bin/oracle", grid);
  ASSERT_EQ(::chown((grid_home + "/bin/oracle").c_str(), grid, oinstall_), 0);
  const std::string oratab = "ORCL:" + home + ":N\n+ASM1:" + grid_home + ":N\n";
  bench_->InstallOratab(oratab);
  // The agent's own view of the host holds the Grid home too.
  ASSERT_TRUE(
      platform_testing::WriteFixture(bench_->dir.File("root"), grid_home + "/.keep", ""));
  std::string text;
  const std::string why = testing_kit::RunInPrivatePidNamespace(
      [&]() -> std::string {
        std::string wrong = oracle_handler_test::OverlayEtc(dir_.File("etc-scratch"));
        if (!wrong.empty()) return wrong;
        if (!oracle_handler_test::WriteOratab(oratab, 0, 0, 0644)) return "cannot write oratab";
        oracle::SetProbeOutputBoundForTesting(256u << 10);
        std::vector<std::unique_ptr<Flock>> flocks;
        flocks.push_back(std::make_unique<Flock>(
            testing_kit::kPlainUser, "LONG=$(head -c 4000 /dev/zero | tr '\\0' S)",
            "export ORACLE_SID=+ASM$i$LONG ORACLE_HOME=" + evil + "; exec -a asm_pmon_+ASM$i " +
                evil + "/bin/oracle 120",
            64, "asm_pmon_+ASM"));
        flocks.push_back(std::make_unique<Flock>(
            testing_kit::kGridUser, "true",
            "export ORACLE_SID=+ASM1 ORACLE_HOME=" + grid_home + "; exec -a asm_pmon_+ASM1 " +
                grid_home + "/bin/oracle 120",
            1, "asm_pmon_+ASM"));
        if (flocks[0]->Running() != 64 || flocks[1]->Running() != 1) {
          return "the monitors did not all run";
        }
        saphana_testing::LogLines warnings(google::GLOG_WARNING);
        std::string found_home = "stale";
        std::string sid = "stale";
        utils::Status status;
        {
          const oracle::ScopedTrustedUser trusted(testing_kit::kOracleUser);
          const oracle::ScopedOracleCall call;
          status = bench_->helper->oracle_agent->GetGridDetailsFromEnv(&found_home, &sid);
        }
        oracle::SetProbeOutputBoundForTesting(0);
        if (!status.ok()) return "failed: " + status.Message();
        if (found_home != grid_home || sid != "+ASM1") {
          wrong += "found '" + found_home + "' '" + sid + "'; ";
        }
        // The others' lines were cut, counted in one line.
        if (!warnings.Has("lines of other users' processes past the")) {
          wrong += "no other user's line was skipped; ";
        }
        return wrong;
      },
      &text);
  ASSERT_EQ(why, "");
  EXPECT_EQ(text, "");
}

// A sysdba user who owns no home but is a member of the group of a home's
// bin/oracle (the Grid user, in oinstall) finds the owner's database that
// oratab names; a user in none of those groups finds none.
TEST_F(OracleCallBoundsTest, ASysdbaUserInAnOratabHomesGroupFindsItsDatabase) {
  Dir("base", oracle_, 0775);
  const std::string home = OracleHome("base/19c");
  const std::string oratab = "ORCL:" + home + ":N\n";
  bench_->InstallOratab(oratab);
  const struct {
    const char* sysdba;
    size_t databases;
  } rows[] = {{testing_kit::kGridUser, 1}, {testing_kit::kPlainUser, 0}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.sysdba);
    sysdba_ = row.sysdba;
    const Cost cost = DiscoverAlone([&] {
      const std::string why = oracle_handler_test::OverlayEtc(dir_.File("etc-scratch"));
      if (!why.empty()) started_ += why + "; ";
      if (!oracle_handler_test::WriteOratab(oratab, 0, 0, 0644)) started_ += "no oratab; ";
      Monitors(testing_kit::kOracleUser, home, "ORCL", 1);
    });
    ExpectBounded(std::string("sysdba user ") + row.sysdba, cost);
    EXPECT_EQ(cost.code, 0) << cost.message;
    EXPECT_EQ(cost.databases, row.databases);
  }
}

// The home's tools (asmcmd, then olsnodes) sleep past the call's bound for
// its children, set to 3 s: the first is stopped at the bound, its process
// group killed, the next does not start, and both fail with the call's
// reason within the bound (its wall clock).
TEST_F(OracleCallBoundsTest, ToolsPastTheCallsBoundAreStoppedAndFailTheCall) {
  Dir("base", oracle_, 0775);
  const std::string home = OracleHome("base/grid");
  // A word only this test's sleepers carry.
  const std::string marker = "100." + std::to_string(::getpid());
  for (const char* tool : {"asmcmd", "olsnodes"}) {
    const std::string path = home + "/bin/" + tool;
    ASSERT_TRUE(platform_testing::WriteScript(path, "/bin/sleep " + marker + "\n"));
    ASSERT_EQ(::chown(path.c_str(), oracle_, oinstall_), 0);
  }
  // The processes whose command line holds the marker.
  const auto sleepers = [&] {
    int found = 0;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return -1;
    while (struct dirent* e = ::readdir(proc)) {
      std::string args;
      if (!testing_kit::ReadWholeFile(std::string("/proc/") + e->d_name + "/cmdline", &args)) {
        continue;
      }
      if (args.find(marker) != std::string::npos) ++found;
    }
    ::closedir(proc);
    return found;
  };
  FLAGS_oracle_call_statement_seconds = 3;
  const auto start = std::chrono::steady_clock::now();
  utils::Status flex;
  utils::Status nodes;
  std::string failure;
  {
    const oracle::ScopedOracleCall call;
    bool is_flex = false;
    flex = bench_->helper->oracle_agent->GetIsFlexAsm(home, &is_flex);
    std::string name;
    int number = 0;
    nodes = bench_->helper->oracle_agent->GetNodeNameAndNumber(home, &name, &number);
    failure = call->status().Message();
  }
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  FLAGS_oracle_call_statement_seconds = 3600;
  std::printf("tools sleeping past a 3 s bound: %.1f s\n", took);
  const std::string reason = "The Oracle call's statements and tools took more than 3 s in all";
  EXPECT_EQ(failure, reason);
  EXPECT_FALSE(nodes.ok());
  EXPECT_EQ(nodes.Message(), reason);
  // The bound and the kill grace, with a margin for a loaded host.
  EXPECT_GE(took, 3.0);
  EXPECT_LT(took, 3 * (3.0 + 1.0));
  EXPECT_EQ(sleepers(), 0);
  static_cast<void>(flex);
}

}  // namespace
