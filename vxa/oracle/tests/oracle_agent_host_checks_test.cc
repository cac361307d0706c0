// Host checks of the Oracle agent: oratab, running databases, RAC verdicts,
// the cluster record, srvctl environment values and the ODM library.
#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <future>
#include <thread>

#include "platform/common.h"
#include "platform/tests/fake_tools.h"
#include "testing/temp_dir.h"
#include "testing/test_users.h"
#include "utils/tests/log_capture.h"
#include "vxa/oracle/call_bounds.h"
#include "vxa/oracle/oracle_agent.h"
#include "vxa/oracle/tests/oracle_test_kit.h"

namespace oracle {
namespace {

using oracle_testing::FakeHostTrust;
using oracle_testing::RootedFileSystem;
using oracle_testing::ScriptedUserMgmt;

struct Fixture {
  Fixture() { agent.SetHostTrust(trust); }
  // A counted ohasd.bin of the Grid home /u01/grid.
  void MakeGrid() {
    ASSERT_TRUE(platform_testing::WriteFixture(root.path(), "/u01/grid/.keep", ""));
    users->answers[kGrepOhasdCmd] = "7 /u01/grid/bin/ohasd.bin reboot";
  }
  testing_kit::TempDir root;
  std::shared_ptr<RootedFileSystem> fs = std::make_shared<RootedFileSystem>(root.path());
  std::shared_ptr<ScriptedUserMgmt> users = std::make_shared<ScriptedUserMgmt>();
  std::shared_ptr<FakeHostTrust> trust = std::make_shared<FakeHostTrust>();
  OracleAgent agent{fs, users};
};

TEST(OracleAgentHostChecksTest, OratabAndRunningDatabasesDecideInstalled) {
  struct Case {
    const char* name;
    const char* oratab;  // "file", "dir", "none", "eacces"
    const char* pmon;
    bool present;
    bool installed;
  };
  const Case cases[] = {
      {"nothing", "none", "", false, false},
      {"directory is no oratab", "dir", "", false, false},
      {"oratab only", "file", "", true, true},
      {"pmon only", "none", "oracle 42 1 ora_pmon_ORCL", false, true},
  };
  for (const Case& c : cases) {
    Fixture f;
    const std::string kind = c.oratab;
    if (kind == "file") {
      ASSERT_TRUE(platform_testing::WriteFixture(f.root.path(), "/etc/oratab", "ORCL:/u01/db:N\n"));
    }
    if (kind == "dir") {
      ASSERT_EQ(0, system(("mkdir -p " + f.root.path() + "/etc/oratab").c_str()));
    }
    f.users->answers[kGrepPmonCmd] = c.pmon;
    bool present = !c.present;
    ASSERT_TRUE(f.agent.CheckIfOratabPresent(&present).ok()) << c.name;
    EXPECT_EQ(c.present, present) << c.name;
    f.users->runs.clear();
    bool installed = !c.installed;
    ASSERT_TRUE(f.agent.CheckIfOracleInstalledOnHost(&installed).ok()) << c.name;
    EXPECT_EQ(c.installed, installed) << c.name;
    // The pmon probe runs also when oratab was found.
    EXPECT_EQ(std::vector<std::string>{kGrepPmonCmd}, f.users->Commands()) << c.name;
  }

  Fixture f;
  f.fs->stat_errors["/etc/oratab"] = -EACCES;
  bool installed = true;
  const utils::Status st = f.agent.CheckIfOracleInstalledOnHost(&installed);
  EXPECT_EQ(-EACCES, st.GetErrnoCode());
  EXPECT_EQ("Failed to stat oratab file /etc/oratab on this host", st.Message());
  EXPECT_TRUE(installed);
  EXPECT_TRUE(f.users->runs.empty());

  Fixture g;
  g.users->failing = {kGrepPmonCmd};
  bool running = true;
  EXPECT_FALSE(g.agent.CheckIfDatabasesRunning(&running).ok());
  EXPECT_TRUE(running);
}

TEST(OracleAgentHostChecksTest, DirectoryCheck) {
  Fixture f;
  ASSERT_TRUE(platform_testing::WriteFixture(f.root.path(), "/u01/grid/file", "x"));
  bool exists = false;
  ASSERT_TRUE(f.agent.CheckIfDirectoryExists("/u01/grid", &exists).ok());
  EXPECT_TRUE(exists);
  ASSERT_TRUE(f.agent.CheckIfDirectoryExists("/u01/grid/file", &exists).ok());
  EXPECT_FALSE(exists);
  exists = true;
  ASSERT_TRUE(f.agent.CheckIfDirectoryExists("/u01/none", &exists).ok());
  EXPECT_FALSE(exists);
  f.fs->stat_errors["/u01/locked"] = -EACCES;
  exists = true;
  const utils::Status st = f.agent.CheckIfDirectoryExists("/u01/locked", &exists);
  EXPECT_EQ(-EACCES, st.GetErrnoCode());
  EXPECT_EQ("Failed to stat path /u01/locked", st.Message());
  EXPECT_FALSE(exists);
}

DatabaseSummary Db(bool rac, const std::string& home = "/u01/db") {
  return DatabaseSummary("DB", "S", "S1", home, "oracle", UserOperationMode::SYSDBA_MODE, rac,
                         false);
}

TEST(OracleAgentHostChecksTest, RacAndStandaloneVerdicts) {
  struct Case {
    const char* name;
    std::vector<DatabaseSummary> dbs;
    std::string grid_home;
    std::string crsd;  // output of the crsd probe
    bool probe_runs;
    bool standalone;
    bool rac;
  };
  const Case cases[] = {
      {"no databases, no grid", {}, "", "", false, true, false},
      {"no databases, clusterware", {}, "/g", "  7 /g/bin/crsd.bin reboot", true, false, true},
      {"rac and non-rac", {Db(true), Db(false)}, "/g", "", false, true, true},
      {"only non-rac with clusterware", {Db(false)}, "/g", "7 /u01/grid/bin/crsd.bin", true, true,
       true},
      {"only non-rac, no clusterware", {Db(false)}, "/g", "", true, true, false},
      {"only rac", {Db(true)}, "/g", "", false, false, true},
      // A crsd.bin that is not the root daemon it names, or a line whose
      // command is no crsd.bin, is no clusterware.
      {"stranger's crsd.bin", {}, "/g", "66 /home/u/grid/bin/crsd.bin", true, true, false},
      {"not a crsd.bin", {}, "/g", "8 tail -f /u01/grid/log/crsd.log\n9 crsd.bin", true, true,
       false},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.trust->strangers = {66};
    f.users->answers[kCheckRacHostCmd] = c.crsd;
    bool standalone = !c.standalone;
    bool rac = !c.rac;
    ASSERT_TRUE(f.agent.CheckIfRacOrStandaloneHost(c.dbs, c.grid_home, &standalone, &rac).ok())
        << c.name;
    EXPECT_EQ(c.standalone, standalone) << c.name;
    EXPECT_EQ(c.rac, rac) << c.name;
    EXPECT_EQ(c.probe_runs, !f.users->runs.empty()) << c.name;
  }
  Fixture f;
  f.users->failing = {kCheckRacHostCmd};
  bool standalone = false;
  bool rac = false;
  EXPECT_FALSE(f.agent.CheckIfRacOrStandaloneHost({}, "/g", &standalone, &rac).ok());
}

TEST(OracleAgentHostChecksTest, ClusterDetailAsksRacHomeThenGridAndKeepsWhatItLearnt) {
  Fixture f;
  const std::string grid_scan = "/g/bin/srvctl config scan";
  const std::string cemutlo = "/g/bin/cemutlo -n";
  const std::string flex = "/g/bin/asmcmd showclustermode";
  // Two SCAN lines make one answer, taken whole.
  f.users->answers[grid_scan] =
      "SCAN name: scan-a, Network: 1\nSCAN VIP name: v1\nSCAN name: scan-b, Network: 2";
  f.users->answers[cemutlo] = "cluster1\n";
  f.users->answers[flex] = "ASM cluster : Flex mode enabled";
  vxa::OracleCluster cluster;
  ASSERT_TRUE(f.agent.GetClusterDetail({Db(false)}, "/g", "+ASM1", "node1", 1, &cluster).ok());
  EXPECT_TRUE(cluster.is_cluster);
  EXPECT_EQ("scan-a\n scan-b", cluster.scan_name);
  EXPECT_EQ("cluster1", cluster.name);
  EXPECT_EQ("+ASM1", cluster.grid_instance_sid);
  EXPECT_TRUE(cluster.__isset.is_flex_asm && cluster.is_flex_asm);

  // The first RAC database's home is asked first, with its ORACLE_HOME,
  // when the host names it.
  Fixture g;
  ASSERT_TRUE(platform_testing::WriteFixture(g.root.path(), "/etc/oratab", "R:/u01/rac:N\n"));
  const std::string db_scan = "/u01/rac/bin/srvctl config scan";
  g.users->answers[db_scan] = "SCAN name: rac-scan";
  g.users->failing = {cemutlo};
  vxa::OracleCluster partial;
  EXPECT_FALSE(g.agent
                   .GetClusterDetail({Db(true, "/u01/rac"), Db(true, "/u01/other")}, "/g", "+ASM2",
                                     "node2", 2, &partial)
                   .ok());
  EXPECT_EQ((std::pair<std::string, std::string>("/u01/rac", db_scan)), g.users->runs[0]);
  EXPECT_EQ(2u, g.users->runs.size());
  EXPECT_EQ("rac-scan", partial.scan_name);
  EXPECT_EQ("/g", partial.grid_home);
  EXPECT_EQ("node2", partial.node_name);
  EXPECT_EQ(2, partial.node_number);
  EXPECT_FALSE(partial.__isset.is_flex_asm);

  // A RAC home the host does not name: its srvctl is not run.
  Fixture h;
  h.users->answers[grid_scan] = "SCAN name: grid-scan";
  vxa::OracleCluster other;
  ASSERT_TRUE(h.agent.GetClusterDetail({Db(true, "/tmp/x")}, "/g", "", "", 0, &other).ok());
  EXPECT_EQ("grid-scan", other.scan_name);
  for (const auto& run : h.users->runs) EXPECT_EQ("", run.first);
}

// srvctl answers as the fake prints; the home must be one oratab names.
TEST(OracleAgentHostChecksTest, SrvctlEnvironmentValues) {
  struct Case {
    const char* name;
    std::string output;
    std::string value;
  };
  const Case cases[] = {
      {"name line and TZ", "ORCL:\nTZ=UTC", "UTC"},
      {"same value twice", "TZ=UTC\nTZ=UTC", "UTC"},
      {"two values", "TZ=UTC\nTZ=GMT", ""},
      {"empty value", "  TZ=  \n", ""},
      {"not the key", "TZ = x\nTZX=1\nTZ=a=b\ntz=low", ""},
      {"no output", "", ""},
  };
  for (const Case& c : cases) {
    Fixture f;
    ASSERT_TRUE(platform_testing::WriteFixture(f.root.path(), "/etc/oratab",
                                               "# comment\nORCL:/u01/db:N\n"));
    f.users->answers[f.agent.BuildSrvctlEnvCmd("/u01/db", "ORCL", "TZ")] = c.output;
    std::string value = "stale";
    ASSERT_TRUE(f.agent.GetSrvctlEnv("/u01/db", "ORCL", "TZ", &value).ok()) << c.name;
    EXPECT_EQ(c.value, value) << c.name;
    ASSERT_EQ(1u, f.users->runs.size()) << c.name;  // oratab names the home
    EXPECT_EQ("/u01/db", f.users->runs[0].first) << c.name;
  }
}

TEST(OracleAgentHostChecksTest, SrvctlRunsOnlyFromAHomeTheHostNames) {
  Fixture f;
  ASSERT_TRUE(platform_testing::WriteFixture(f.root.path(), "/etc/oratab", "ORCL:/u01/db:N\n"));
  f.users->answers[kGetOracleDatabasesCmd] = "42 RUN /u02/running";
  std::string value;
  for (const std::string home : {"/tmp/evil", "relative/u01/db", ""}) {
    f.users->runs.clear();
    const utils::Status st = f.agent.GetSrvctlEnv(home, "ORCL", "TZ", &value);
    EXPECT_EQ("Oracle home " + home + " is not named by oratab or a running database",
              st.Message());
    for (const auto& run : f.users->runs) EXPECT_EQ(std::string::npos, run.second.find("srvctl"));
  }
  // oratab and the process list are read at each call.
  ASSERT_TRUE(f.agent.GetSrvctlEnv("/u02/running/", "X", "TZ", &value).ok());
  f.users->answers[kGetOracleDatabasesCmd] = "";
  EXPECT_FALSE(f.agent.GetSrvctlEnv("/u02/running", "X", "TZ", &value).ok());
  ASSERT_TRUE(platform_testing::WriteFixture(f.root.path(), "/etc/oratab", "A:/u02/running:Y\n"));
  EXPECT_TRUE(f.agent.GetSrvctlEnv("/u02/running", "X", "TZ", &value).ok());
}

// The real runner with a fake srvctl under two homes: each probe's
// ORACLE_HOME and arguments reach the tool, the agent's environment stays.
TEST(OracleAgentHostChecksTest, ConcurrentSrvctlProbesSeeTheirOwnHome) {
  testing_kit::TempDir dir;
  const std::string root = dir.path() + "/root";
  ASSERT_EQ(0, mkdir(root.c_str(), 0755));
  const std::string home_a = dir.path() + "/home a";
  const std::string home_b = dir.path() + "/home_b";
  std::string oratab;
  for (const std::string& home : {home_a, home_b}) {
    ASSERT_EQ(0, system(("mkdir -p " + platform::ShellQuote(home + "/bin")).c_str()));
    ASSERT_TRUE(platform_testing::WriteScript(
        home + "/bin/srvctl", "printf '%s\\n' \"$ORACLE_HOME\" >> \"$ORACLE_HOME/record\"\n" +
                                  platform_testing::RecordArgs(home + "/args") +
                                  "echo \"TZ=$ORACLE_HOME\"\n"));
    oratab += "DB:" + home + ":N\n";
  }
  ASSERT_TRUE(platform_testing::WriteFixture(root, "/etc/oratab", oratab));
  ASSERT_EQ(0, unsetenv("ORACLE_HOME"));
  OracleAgent agent(std::make_shared<RootedFileSystem>(root));

  const std::string odd_name = "db $x;'q\" y";
  auto probe = [&](const std::string& home, bool* ok) {
    *ok = true;
    for (int i = 0; i < 20; ++i) {
      std::string value;
      const utils::Status st = agent.GetSrvctlEnv(home, odd_name, "TZ", &value);
      *ok = *ok && st.ok() && value == home;
    }
  };
  bool ok_a = false;
  bool ok_b = false;
  std::thread a(probe, home_a, &ok_a);
  std::thread b(probe, home_b, &ok_b);
  a.join();
  b.join();
  EXPECT_TRUE(ok_a);
  EXPECT_TRUE(ok_b);
  for (const std::string& home : {home_a, home_b}) {
    std::string record;
    ASSERT_TRUE(testing_kit::ReadWholeFile(home + "/record", &record));
    std::string expected;
    for (int i = 0; i < 20; ++i) expected += home + "\n";
    EXPECT_EQ(expected, record);
    std::string args;
    ASSERT_TRUE(testing_kit::ReadWholeFile(home + "/args", &args));
    EXPECT_EQ(0u, args.find("getenv\ndatabase\n-d\n" + odd_name + "\n-t\nTZ\n--\n")) << args;
  }
  EXPECT_EQ(nullptr, getenv("ORACLE_HOME"));
}

// The cluster record from fake srvctl, cemutlo and asmcmd in a Grid home
// whose path needs quoting.
TEST(OracleAgentHostChecksTest, ClusterDetailFromGridTools) {
  testing_kit::TempDir dir;
  const std::string grid = dir.path() + "/grid $home";
  ASSERT_EQ(0, system(("mkdir -p " + platform::ShellQuote(grid + "/bin")).c_str()));
  const std::string record = dir.path() + "/argv";
  ASSERT_TRUE(platform_testing::WriteScript(
      grid + "/bin/srvctl", platform_testing::RecordArgs(record) +
                                "echo 'SCAN name: scan1.example, Network: 1'\n"
                                "echo 'SCAN VIP name: scan1, IP: 10.0.0.1'\n"));
  ASSERT_TRUE(platform_testing::WriteScript(
      grid + "/bin/cemutlo", platform_testing::RecordArgs(record) + "echo cluster-x\n"));
  ASSERT_TRUE(platform_testing::WriteScript(
      grid + "/bin/asmcmd", platform_testing::RecordArgs(record) +
                                "echo 'ASM cluster : Flex mode enabled'\n"));
  OracleAgent agent(std::make_shared<::filesystem::SimplePosixFileSystem>());
  vxa::OracleCluster cluster;
  ASSERT_TRUE(agent.GetClusterDetail({}, grid, "+ASM1", "node1", 1, &cluster).ok());
  EXPECT_EQ("scan1.example", cluster.scan_name);
  EXPECT_EQ("cluster-x", cluster.name);
  EXPECT_TRUE(cluster.__isset.is_flex_asm && cluster.is_flex_asm);
  std::string argv;
  ASSERT_TRUE(testing_kit::ReadWholeFile(record, &argv));
  EXPECT_EQ("config\nscan\n--\n-n\n--\nshowclustermode\n--\n", argv);
}

// Who may hand the statement helper a home: the owner of its bin/oracle is
// the helper user, the scope's sysdba user or the Grid owner of a counted
// ohasd.bin, or a safe oratab of root's, the home owner's or that Grid
// owner's names the home and its owner is root or in the install group (the
// group of the helper's own bin/oracle, in a home oratab names).
TEST(OracleAgentHostChecksTest, HomesTheStatementHelperMayBeGiven) {
  uid_t helper = 0;
  uid_t sysdba = 0;
  for (auto [name, uid] : {std::make_pair("nobody", &helper), std::make_pair("daemon", &sysdba)}) {
    struct passwd* pw = getpwnam(name);
    if (pw == nullptr) GTEST_SKIP() << "no user " << name;
    *uid = pw->pw_uid;
  }
  const uid_t other = 4242;
  struct Case {
    const char* name;
    uid_t owner;
    bool in_scope;      // the sysdba user's scope is open
    bool named;         // oratab names the home
    bool oratab_safe;
    uid_t grid_owner;   // of the Grid home of a counted ohasd.bin (other: none)
    bool ok;
    uid_t oratab_owner = 0;
    bool member = true;  // the owner is in the install group
    std::string reason = "";  // part of the refusal
  };
  const std::string vouches = "/etc/oratab vouches only for homes of root, those users and "
                              "members of their install groups";
  const Case cases[] = {
      {"helper's own", helper, false, false, true, other + 1, true},
      {"sysdba user's, in scope", sysdba, true, false, true, other + 1, true},
      {"sysdba user's, out of scope", sysdba, false, false, true, other + 1, false},
      {"named by a safe oratab", other, false, true, true, other + 1, true},
      {"named by a safe oratab, its owner with no tie", other, false, true, true, other + 1, false,
       0, false, vouches},
      {"root's, named by a safe oratab", 0, false, true, true, other + 1, true, 0, false},
      {"named by an unsafe oratab", other, false, true, false, other + 1, false},
      {"named by the home owner's oratab", other, false, true, true, other + 1, true, other},
      {"named by the Grid owner's oratab", other, false, true, true, other + 1, true, other + 1},
      {"named by another user's oratab", other, false, true, true, other + 1, false, other + 2},
      {"Grid owner's", other, false, false, true, other, true},
      {"nobody's we know", other, true, false, true, other + 1, false, 0, true,
       "/etc/oratab does not name the home"},
  };
  const gid_t install = 54321;
  for (const Case& c : cases) {
    Fixture f;
    f.MakeGrid();
    f.trust->owners["/u01/db"] = c.owner;
    f.trust->owners["/u01/grid"] = c.grid_owner;
    // The helper's own home, in the install group, is oratab's too.
    f.trust->owners["/u01/helper"] = helper;
    f.trust->groups["/u01/helper"] = install;
    if (c.member) f.trust->members.emplace(c.owner, install);
    f.trust->oratab_safe = c.oratab_safe;
    f.trust->oratab_owner = c.oratab_owner;
    ASSERT_TRUE(platform_testing::WriteFixture(
        f.root.path(), "/etc/oratab",
        std::string(c.named ? "DB:/u01/db/:N\n" : "") + "H:/u01/helper:N\n"));
    std::unique_ptr<ScopedTrustedUser> scope;
    if (c.in_scope) scope = std::make_unique<ScopedTrustedUser>("daemon");
    const utils::Status st = f.agent.CheckHelperHome("/u01/db", "nobody");
    EXPECT_EQ(c.ok, st.ok()) << c.name << ": " << st.Message();
    if (!c.ok) {
      EXPECT_EQ(0u, st.Message().find("Oracle home /u01/db cannot be given to the statement "
                                      "helper: /u01/db/bin/oracle belongs to "))
          << c.name << ": " << st.Message();
      EXPECT_NE(std::string::npos, st.Message().find(c.reason)) << c.name << ": " << st.Message();
    }
  }
  Fixture f;
  EXPECT_TRUE(f.agent.CheckHelperHome("", "nobody").ok());  // no home, nothing given
  const utils::Status st = f.agent.CheckHelperHome("u01/db", "nobody");
  EXPECT_EQ("Oracle home u01/db cannot be given to the statement helper: \"u01/db\" is not an "
            "absolute path",
            st.Message());
}

// Within one call each distinct (home, helper user) is checked once and the
// Grid owner looked up once, however many statements ask; a home whose
// owner, as its process showed, has no tie to the call is refused without a
// walk. The next call checks again.
TEST(OracleAgentHostChecksTest, ACallChecksEachHomeOnceAndAsksForTheGridOwnerOnce) {
  Fixture f;
  f.MakeGrid();
  f.trust->owners["/u01/db"] = 4242;
  f.trust->owners["/u01/grid"] = 4243;
  ASSERT_TRUE(platform_testing::WriteFixture(f.root.path(), "/etc/oratab", "DB:/u01/db:N\n"));
  const auto ohasd_probes = [&] {
    const std::vector<std::string> commands = f.users->Commands();
    return std::count(commands.begin(), commands.end(), std::string(kGrepOhasdCmd));
  };
  {
    const ScopedOracleCall call;
    for (int i = 0; i < 20; ++i) EXPECT_FALSE(f.agent.CheckHelperHome("/u01/db", "nobody").ok());
    EXPECT_FALSE(f.agent.CheckHelperHome("/u01/db", "daemon").ok());
    EXPECT_EQ(f.trust->checked["/u01/db"], 2);
    EXPECT_EQ(f.trust->checked["/u01/grid"], 1);
    EXPECT_EQ(ohasd_probes(), 1);
    const std::string refusal = f.agent.HelperHomeRefusal("/u01/untied", "nobody", true, 4244);
    EXPECT_EQ(f.trust->checked.count("/u01/untied"), 0u);
    EXPECT_EQ(refusal,
              "/u01/untied/bin/oracle belongs to uid 4244, not the helper user 'nobody' or the "
              "Grid owner, and /etc/oratab does not name the home");
  }
  EXPECT_FALSE(f.agent.CheckHelperHome("/u01/db", "nobody").ok());
  EXPECT_EQ(f.trust->checked["/u01/db"], 3);
  EXPECT_EQ(ohasd_probes(), 2);
}

TEST(OracleAgentHostChecksTest, OdmLibraryDecidesDnfs) {
  testing_kit::TempDir dir;
  OracleAgent agent(std::make_shared<::filesystem::SimplePosixFileSystem>());
  const std::string stub = dir.path() + "/lib stub;$x.so";
  const std::string real = dir.path() + "/libodm.so";
  ASSERT_TRUE(testing_kit::WriteWholeFile(stub, std::string("\x7f"
                                                            "ELF\0\0",
                                                            6) +
                                                    "ODM ERR: Calling stubbed version\n"));
  ASSERT_TRUE(testing_kit::WriteWholeFile(real, "odm library with direct nfs\n"));
  bool enabled = true;
  ASSERT_TRUE(agent.CheckDnfsStatusFromOdmBinary(stub, &enabled).ok());
  EXPECT_FALSE(enabled);
  ASSERT_TRUE(agent.CheckDnfsStatusFromOdmBinary(real, &enabled).ok());
  EXPECT_TRUE(enabled);

  enabled = false;
  const utils::Status st = agent.CheckDnfsStatusFromOdmBinary(dir.path() + "/missing.so", &enabled);
  EXPECT_EQ(-ENOENT, st.GetErrnoCode());
  EXPECT_EQ("Failed to stat ODM library " + dir.path() + "/missing.so", st.Message());
  EXPECT_FALSE(enabled);

  // Oracle's dNFS switch makes the library a link to one of two files in
  // the home; the verdict is the target's.
  ASSERT_EQ(symlink("libodm.so", (dir.path() + "/libodm19.so").c_str()), 0);
  ASSERT_EQ(symlink(stub.c_str(), (dir.path() + "/libodmd19.so").c_str()), 0);
  enabled = false;
  ASSERT_TRUE(agent.CheckDnfsStatusFromOdmBinary(dir.path() + "/libodm19.so", &enabled).ok());
  EXPECT_TRUE(enabled);
  ASSERT_TRUE(agent.CheckDnfsStatusFromOdmBinary(dir.path() + "/libodmd19.so", &enabled).ok());
  EXPECT_FALSE(enabled);
}

// What is not a library answers at once, as a library that cannot be read
// does: a FIFO no one writes, a directory, a file others may write, a
// directory of another user on the way.
TEST(OracleAgentHostChecksTest, OdmPathsThatAreNoLibraryFailAtOnce) {
  testing_kit::TempDir dir;
  OracleAgent agent(std::make_shared<::filesystem::SimplePosixFileSystem>());
  const std::string fifo = dir.File("fifo.so");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  ASSERT_EQ(mkdir(dir.File("dir.so").c_str(), 0755), 0);
  ASSERT_TRUE(testing_kit::WriteWholeFile(dir.File("open.so"), "odm\n"));
  ASSERT_EQ(chmod(dir.File("open.so").c_str(), 0666), 0);
  ASSERT_EQ(mkdir(dir.File("other").c_str(), 0755), 0);
  ASSERT_TRUE(testing_kit::WriteWholeFile(dir.File("other/lib.so"), "odm\n"));
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(chown(dir.File("other").c_str(), 4242, 4242), 0);
  }
  struct Case {
    std::string name;
    std::string text;  // the failure's message starts so
  } cases[] = {
      {"fifo.so", "Failed to open ODM library "},
      {"dir.so", "Failed to open ODM library "},
      {"open.so", "Failed to stat ODM library "},
      {"other/lib.so", "Failed to stat ODM library "},
  };
  for (const Case& c : cases) {
    if (c.name == "other/lib.so" && !root) continue;
    SCOPED_TRACE(c.name);
    const std::string path = dir.File(c.name);
    bool enabled = true;
    auto check = std::async(std::launch::async, [&] {
      return agent.CheckDnfsStatusFromOdmBinary(path, &enabled);
    });
    const bool answered = check.wait_for(std::chrono::seconds(1)) == std::future_status::ready;
    if (!answered) {
      // Let a blocked open of the FIFO return before failing.
      const int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (writer >= 0) close(writer);
    }
    const utils::Status st = check.get();
    EXPECT_TRUE(answered);
    EXPECT_FALSE(st.ok());
    EXPECT_NE(0, st.GetErrnoCode());
    EXPECT_EQ(c.text + path, st.Message());
    EXPECT_TRUE(enabled);  // untouched
  }
  // A library of the home's owner (not root) in root's directories is read.
  if (root) {
    ASSERT_TRUE(testing_kit::WriteWholeFile(dir.File("owned.so"),
                                            "ODM ERR: Calling stubbed version"));
    ASSERT_EQ(chown(dir.File("owned.so").c_str(), 4242, 4242), 0);
    bool enabled = true;
    ASSERT_TRUE(agent.CheckDnfsStatusFromOdmBinary(dir.File("owned.so"), &enabled).ok());
    EXPECT_FALSE(enabled);
  }
}

// A library that someone besides root, its owner and the owner's groups may
// write (by its group or by an ACL entry) could say anything: it is not
// checked, and the call fails rather than answering what that user wrote.
// Write for the owner's own group dba, by mode or ACL, is the owner's.
TEST(OracleAgentHostChecksTest, OdmLibraryAThirdUserMayWriteIsNotChecked) {
  const std::string why = testing_kit::EnsureTestUsers();
  if (!why.empty()) GTEST_SKIP() << why;
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  testing_kit::TempDir dir;
  ASSERT_EQ(0, chmod(dir.path().c_str(), 0755));
  const uid_t owner = testing_kit::UidOf(testing_kit::kOracleUser);
  const std::string plain = testing_kit::kPlainUser;
  struct Case {
    std::string name;
    const char* group;
    mode_t mode;
    std::string acl;  // setfacl -m entries, or none
    std::string reason;  // part of the logged reason; empty: answered
  } cases[] = {
      {"group.so", testing_kit::kPlainUser, 0664, "", "is writable by its group " + plain},
      {"acluser.so", "oinstall", 0644, "u:" + plain + ":rw-",
       "is writable by uid " + std::to_string(testing_kit::UidOf(testing_kit::kPlainUser)) +
           " through its ACL"},
      {"aclgroup.so", "oinstall", 0644, "g:" + plain + ":rw-",
       "is writable by the group " + plain},
      {"dba.so", "dba", 0664, "", ""},
      {"acldba.so", "oinstall", 0644, "g:dba:rw-", ""},
  };
  OracleAgent agent(std::make_shared<::filesystem::SimplePosixFileSystem>());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string library = dir.File(c.name);
    // What the writer left: no stub message, dNFS on.
    ASSERT_TRUE(testing_kit::WriteWholeFile(library, "odm library with direct nfs\n"));
    ASSERT_EQ(0, chown(library.c_str(), owner, testing_kit::GidOf(c.group)));
    ASSERT_EQ(0, chmod(library.c_str(), c.mode));
    if (!c.acl.empty()) {
      ASSERT_EQ(0, system(("setfacl -m " + platform::ShellQuote(c.acl) + " " +
                           platform::ShellQuote(library))
                              .c_str()));
    }
    testing_kit::LogCapture logs;
    bool enabled = false;
    const utils::Status st = agent.CheckDnfsStatusFromOdmBinary(library, &enabled);
    if (c.reason.empty()) {
      EXPECT_TRUE(st.ok()) << st.Message();
      EXPECT_TRUE(enabled);
      continue;
    }
    EXPECT_FALSE(st.ok());
    EXPECT_EQ("Failed to stat ODM library " + library, st.Message());
    EXPECT_FALSE(enabled);  // untouched
    bool logged = false;
    for (const std::string& line : logs.Messages(google::GLOG_ERROR)) {
      logged = logged || (line.find("ODM library " + library + " is not checked: ") == 0 &&
                          line.find(c.reason) != std::string::npos);
    }
    EXPECT_TRUE(logged);
  }
}

// The Oracle software owner links the library to a pseudo-terminal slave of
// their own, which the walk accepts (/dev and /dev/pts are root's, the slave
// is the owner's and no one else may write it). A session leader without a
// terminal that checks it keeps having none: the slave is never opened.
TEST(OracleAgentHostChecksTest, OdmLibraryLinkedToATerminalIsNeverOpened) {
  const std::string why = testing_kit::EnsureTestUsers();
  if (!why.empty()) GTEST_SKIP() << why;
  const uid_t owner = testing_kit::UidOf(testing_kit::kOracleUser);
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  char slave[128] = {0};
  ASSERT_EQ(0, grantpt(master));
  ASSERT_EQ(0, unlockpt(master));
  ASSERT_EQ(0, ptsname_r(master, slave, sizeof(slave)));
  ASSERT_EQ(0, chown(slave, owner, static_cast<gid_t>(-1)));
  // Writable by its owner alone, whatever the pts mount's mode=/gid=
  // options give: the walk passes it to the kind check.
  ASSERT_EQ(0, chmod(slave, 0600));
  testing_kit::TempDir dir;
  const std::string library = dir.File("libodm19.so");
  ASSERT_EQ(0, symlink(slave, library.c_str()));
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, slave, IN_OPEN), 0);

  int report[2];
  ASSERT_EQ(0, pipe2(report, O_CLOEXEC));
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(report[0]);
    if (setsid() < 0) _exit(2);
    const long long before = testing_kit::ControllingTerminal();
    OracleAgent agent(std::make_shared<::filesystem::SimplePosixFileSystem>());
    bool enabled = true;
    const utils::Status st = agent.CheckDnfsStatusFromOdmBinary(library, &enabled);
    const std::string line = st.Message() + "\ntty=" + std::to_string(before) + "," +
                             std::to_string(testing_kit::ControllingTerminal()) +
                             (enabled ? " untouched" : " changed");
    if (write(report[1], line.data(), line.size()) < 0) _exit(3);
    _exit(0);
  }
  close(report[1]);
  std::string text;
  char buffer[512];
  ssize_t n;
  while ((n = read(report[0], buffer, sizeof(buffer))) > 0) text.append(buffer, n);
  close(report[0]);
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  // Before the master goes (the slave's removal queues an event of its own).
  alignas(struct inotify_event) char events[4096];
  const ssize_t got = read(watch, events, sizeof(events));
  int opens = 0;
  for (ssize_t at = 0; at < got;) {
    const auto* event = reinterpret_cast<const struct inotify_event*>(events + at);
    if ((event->mask & IN_OPEN) != 0) ++opens;
    at += sizeof(struct inotify_event) + event->len;
  }
  close(watch);
  close(master);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ("Failed to open ODM library " + library + "\ntty=0,0 untouched", text);
  EXPECT_EQ(0, opens);
}

TEST(OracleAgentHostChecksTest, ParentDirectories) {
  EXPECT_EQ((std::set<std::string>{"/u01/a", "/u02", "name"}),
            GetParentDirectories({"/u01/a/x.dbf", "/u01/a/y.dbf", "/u02/z.log", "", "name"}));
  EXPECT_EQ((std::set<std::string>{""}), GetParentDirectories({"/x"}));
}

TEST(OracleAgentHostChecksTest, FlexAsm) {
  Fixture f;
  bool flex = true;
  ASSERT_TRUE(f.agent.GetIsFlexAsm("", &flex).ok());
  EXPECT_FALSE(flex);
  EXPECT_TRUE(f.users->runs.empty());
  // "asmcmd ... | grep enabled || true": a tool that cannot run is no
  // failure, only no flex mode.
  f.users->failing = {"/g/bin/asmcmd showclustermode"};
  flex = true;
  EXPECT_TRUE(f.agent.GetIsFlexAsm("/g", &flex).ok());
  EXPECT_FALSE(flex);
  f.users->failing.clear();
  f.users->answers["/g/bin/asmcmd showclustermode"] = "ASM cluster : Flex mode disabled";
  EXPECT_TRUE(f.agent.GetIsFlexAsm("/g", &flex).ok());
  EXPECT_FALSE(flex);
}

}  // namespace
}  // namespace oracle
