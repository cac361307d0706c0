// Which processes and homes the Oracle handler believes, on a real process
// list in a private PID and mount namespace, with the real agent (real
// runners, real /proc and path checks) and the fake ora_helper:
//  - a plain local user (vlmuser) runs fake ohasd.bin, crsd.bin, ASM and
//    database monitors from homes of its own, and dresses up two processes
//    as monitors of the Oracle user's home;
//  - the Oracle user (vlmoracle) runs a monitor of its home in Oracle's
//    documented layout (a base oracle:oinstall 775, lib/libclntsh.so a
//    link), and one of a home below a world-writable directory.
// Every tool script records the uid it ran as. Nothing of the plain user's
// is listed or given to the statement helper, no script runs as anyone but
// its file's owner, and the Oracle user's database is discovered and queried
// as usual.
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "filesystem/simple_posix_file.h"
#include "platform/common.h"
#include "testing/namespaces.h"
#include "testing/test_users.h"
#include "utils/child_io.h"
#include "utils/identity.h"
#include "vxa/backup_agent_oracle.h"
#include "vxa/tests/backup_agent_handler_test_util.h"
#include "vxa/tests/backup_agent_oracle_fake_helper_test_kit.h"

namespace {

using oracle_handler_test::OracleQueriesTest;
using oracle_handler_test::UidOf;

constexpr char kQueryUser[] = "db2inst1";  // a user with no Oracle files

class OracleTrustTest : public OracleQueriesTest {
 protected:
  void SetUp() override {
    OracleQueriesTest::SetUp();
    if (IsSkipped()) return;
    oracle_ = UidOf(testing_kit::kOracleUser);
    plain_ = UidOf(testing_kit::kPlainUser);
    struct group* oinstall = getgrnam("oinstall");
    ASSERT_NE(oinstall, nullptr);
    oinstall_ = oinstall->gr_gid;
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    evil_ = Dir("evil", plain_, 0755);
    Dir("evil/grid", plain_, 0755);
    Dir("evil/grid/bin", plain_, 0755);
    Dir("evil/db", plain_, 0755);
    Dir("evil/db/bin", plain_, 0755);
    base_ = Dir("base", oracle_, 0775);
    home_ = Dir("base/19c", oracle_, 0775);
    Dir("base/19c/bin", oracle_, 0775);
    open_ = Dir("open", 0, 0777);
    open_home_ = Dir("open/19c", oracle_, 0755);
    Dir("open/19c/bin", oracle_, 0755);
    for (const char* program : {"ohasd.bin", "crsd.bin", "oracle"}) {
      Program(evil_ + "/grid/bin/" + program, plain_);
    }
    Program(evil_ + "/db/bin/oracle", plain_);
    Program(home_ + "/bin/oracle", oracle_);
    // The OCI library the helper loads, through the link real homes have.
    Dir("base/19c/lib", oracle_, 0755);
    Program(home_ + "/lib/libclntsh.so.19.1", oracle_);
    EXPECT_EQ(::symlink("libclntsh.so.19.1", (home_ + "/lib/libclntsh.so").c_str()), 0);
    Program(open_home_ + "/bin/oracle", oracle_);
    for (const char* tool : {"olsnodes", "crsctl", "srvctl", "asmcmd", "cemutlo"}) {
      Tool(evil_ + "/grid/bin/" + tool, plain_, evil_ + "/record", "echo 'node1 1'");
    }
    Tool(evil_ + "/db/bin/srvctl", plain_, evil_ + "/record", "echo TZ=Evil/Zone");
    Tool(home_ + "/bin/srvctl", oracle_, home_ + "/record", "echo 'orcl:'; echo TZ=Europe/Berlin");
    Tool(open_home_ + "/bin/srvctl", oracle_, open_home_ + "/record", "echo TZ=Open/Zone");
    // The real agent over the bench's files (no oratab there).
    bench_->helper->oracle_agent = std::make_shared<oracle::OracleAgent>(bench_->files);
  }

  std::string Dir(const std::string& rel, uid_t owner, mode_t mode) {
    const std::string path = dir_.File(rel);
    EXPECT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
    EXPECT_EQ(::chown(path.c_str(), owner, owner == oracle_ ? oinstall_ : static_cast<gid_t>(-1)),
              0);
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  }
  // A copy of a small program (sleep) at path.
  void Program(const std::string& path, uid_t owner) {
    EXPECT_EQ(std::system(("cp /bin/sleep " + platform::ShellQuote(path)).c_str()), 0);
    EXPECT_EQ(::chown(path.c_str(), owner, static_cast<gid_t>(-1)), 0);
    EXPECT_EQ(::chmod(path.c_str(), 0755), 0);
  }
  // A tool script that appends "<its path> <uid>" to record, then prints.
  void Tool(const std::string& path, uid_t owner, const std::string& record,
            const std::string& prints) {
    EXPECT_TRUE(testing_kit::WriteWholeFile(
        path, "#!/bin/sh\necho \"$0 $(id -u)\" >> " + platform::ShellQuote(record) + "\n" +
                  prints + "\n"));
    EXPECT_EQ(::chown(path.c_str(), owner, static_cast<gid_t>(-1)), 0);
    EXPECT_EQ(::chmod(path.c_str(), 0755), 0);
  }

  // Starts program as user under the process name name with env; its pid
  // or -1.
  static pid_t Start(const std::string& program, const std::string& name, const char* user,
                     const std::vector<std::string>& env) {
    utils::Identity id;
    std::string why;
    if (utils::ResolveIdentity(user, false, &id, &why) != 0) return -1;
    std::vector<std::string> texts = env;
    texts.push_back("PATH=/usr/bin:/bin");
    const std::vector<char*> envp = utils::EnvironmentPointers(texts);
    utils::ChildSpec spec;
    spec.path = program;
    spec.argv = {name, "300"};
    spec.env = &envp;
    spec.identity = &id;
    const pid_t pid = utils::StartChild(spec).pid;
    // Started may be answered before the exec shows in /proc: a probe run
    // at once would see the child under the test's own command line.
    const std::string cmdline = "/proc/" + std::to_string(pid) + "/cmdline";
    for (int i = 0; pid > 0 && i < 500; ++i) {
      std::string text;
      testing_kit::ReadWholeFile(cmdline, &text);
      if (text.rfind(name, 0) == 0) break;
      ::usleep(10000);
    }
    return pid;
  }

  // "<path> <uid>" lines of a record, "" when none was written.
  static std::string Record(const std::string& path) {
    std::string text;
    testing_kit::ReadWholeFile(path, &text);
    return text;
  }

  testing_kit::TempDir dir_;
  uid_t oracle_ = 0;
  uid_t plain_ = 0;
  gid_t oinstall_ = 0;
  std::string evil_, base_, home_, open_, open_home_;
};

// One "key value" line per result; values are single lines.
void Put(std::ostringstream* out, const std::string& key, const std::string& value) {
  *out << key << ' ' << value << '\n';
}
std::map<std::string, std::string> Parse(const std::string& text) {
  std::map<std::string, std::string> values;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    const size_t blank = line.find(' ');
    values[line.substr(0, blank)] = blank == std::string::npos ? "" : line.substr(blank + 1);
  }
  return values;
}

TEST_F(OracleTrustTest, OnlyTheOracleUsersDatabaseIsListedAndNoToolRunsAsAnotherUser) {
  Answer("DbCheck", std::string("ORCL"));
  Answer("CheckRacOrStandAlone", false);
  Answer("DbUniqueName", std::string("orcl"));
  Answer("IsCdbSupported", std::string("FALSE"));
  vxa::OracleDatabase db;
  db.dbid = 4004;
  db.database_role = "PRIMARY";
  Answer("DbDetail", std::vector<vxa::OracleDatabase>{db});
  vxa::OracleInstance instance;
  instance.instance_name = "ORCL";
  instance.version = "12.2.0.1.0";
  Answer("Instance", std::vector<vxa::OracleInstance>{instance});
  Answer("DatabaseOpenMode", std::string("READ WRITE"));
  Answer("GetDbRole", std::string("PRIMARY"));
  FailRuns("AsmDskGrp", "ORA-15001: diskgroup does not exist");

  const char* plain = testing_kit::kPlainUser;
  const char* oracle_user = testing_kit::kOracleUser;
  const std::string home_env = home_ + "/";  // a trailing "/" changes nothing
  std::string text;
  const std::string why = testing_kit::RunInPrivatePidNamespace(
      [&]() -> std::string {
        std::ostringstream out;
        std::map<std::string, pid_t> pids = {
            {"ohasd", Start(evil_ + "/grid/bin/ohasd.bin", evil_ + "/grid/bin/ohasd.bin", plain,
                            {})},
            {"crsd",
             Start(evil_ + "/grid/bin/crsd.bin", evil_ + "/grid/bin/crsd.bin", plain, {})},
            {"asm", Start(evil_ + "/grid/bin/oracle", "asm_pmon_+ASM", plain,
                          {"ORACLE_SID=+ASM", "ORACLE_HOME=" + evil_ + "/grid"})},
            {"evil", Start(evil_ + "/db/bin/oracle", "ora_pmon_EVIL", plain,
                           {"ORACLE_SID=EVIL", "ORACLE_HOME=" + evil_ + "/db"})},
            // A name and an environment, nothing more.
            {"spoof", Start("/bin/sleep", "ora_pmon_SPOOF", plain,
                            {"ORACLE_SID=SPOOF", "ORACLE_HOME=" + home_})},
            // The Oracle user's program, run by someone else.
            {"borrow", Start(home_ + "/bin/oracle", "ora_pmon_BORROW", plain,
                             {"ORACLE_SID=BORROW", "ORACLE_HOME=" + home_})},
            {"orcl", Start(home_ + "/bin/oracle", "ora_pmon_ORCL", oracle_user,
                           {"ORACLE_SID=ORCL", "ORACLE_HOME=" + home_env})},
            {"open", Start(open_home_ + "/bin/oracle", "ora_pmon_OPEN", oracle_user,
                           {"ORACLE_SID=OPEN", "ORACLE_HOME=" + open_home_})},
        };
        for (const auto& p : pids) Put(&out, "pid." + p.first, std::to_string(p.second));

        handler_test::LogCapture logs;
        vxa::BackupAgentOracleHandler& handler = *bench_->handler;
        vxa::DiscoverOracleRequest discover;
        discover.oracle_sysdba_user = oracle_user;
        discover.oracle_query_user = kQueryUser;
        vxa::DiscoverOracleResponse found;
        handler.discoverOracle(found, discover);
        Put(&out, "discover.status", std::to_string(found.status.code) + " " +
                                         found.status.message);
        Put(&out, "discover.installed", std::to_string(found.is_oracle_installed));
        Put(&out, "discover.cluster", std::to_string(found.__isset.oracle_cluster));
        Put(&out, "discover.count", std::to_string(found.oracle_databases.size()));
        for (const vxa::OracleDatabase& d : found.oracle_databases) {
          Put(&out, "db." + d.sid, d.oracle_home + "|" + d.grid_home + "|" +
                                       std::to_string(d.dbid) + "|" + d.db_unique_name);
        }
        for (const auto& line : logs.Lines()) {
          if (line.first == google::WARNING) Put(&out, "discover.warning", line.second);
        }
        logs.Clear();

        auto srvctl = [&](const std::string& key, const std::string& home) {
          vxa::OracleGetSrvctlEnvRequest request;
          request.oracle_home = home;
          request.db_unique_name = "orcl";
          request.key = "TZ";
          vxa::OracleGetSrvctlEnvResponse response;
          handler.getSrvctlEnv(response, request);
          Put(&out, key, std::to_string(response.status.code) + " " + response.value + " " +
                             response.status.message);
        };
        srvctl("srvctl.orcl", home_);
        srvctl("srvctl.evil", evil_ + "/db");
        srvctl("srvctl.open", open_home_);

        vxa::OracleDatafileDetailRequest files;
        files.as_user = oracle_user;
        files.inst_sid = "EVIL";
        files.oracle_home = evil_ + "/db";
        files.user_mode = vxa::OracleUserMode::SYSDBA;
        vxa::OracleDatafileDetailResponse files_out;
        handler.getOracleDatafileDetails(files_out, files);
        Put(&out, "datafiles.evil",
            std::to_string(files_out.status.code) + " " + files_out.status.message);

        vxa::OracleArchivedLogDetailRequest logs_request;
        logs_request.as_user = oracle_user;
        logs_request.inst_sid = "ORCL";
        logs_request.oracle_home = home_env;
        logs_request.user_mode = vxa::OracleUserMode::SYSDBA;
        logs_request.num_records = 10;
        logs_request.__set_db_unique_name("orcl");
        vxa::OracleArchivedLogDetailResponse logs_out;
        handler.getOracleArchivedLogDetails(logs_out, logs_request);
        Put(&out, "archivedlogs",
            std::to_string(logs_out.status.code) + " " + logs_out.status.message);

        // The instance cannot list its disk groups: the ASM instance is
        // asked, through the Grid probes.
        vxa::OracleRecoveryDetailsRequest recovery;
        recovery.as_user = oracle_user;
        recovery.sysdba_user = oracle_user;
        recovery.inst_sid = "ORCL";
        recovery.oracle_home = home_env;
        recovery.user_mode = vxa::OracleUserMode::SYSDBA;
        vxa::OracleRecoveryDetailsResponse recovery_out;
        handler.getOracleRecoveryDetails(recovery_out, recovery);
        Put(&out, "recovery", std::to_string(recovery_out.status.code) + " " +
                                  std::to_string(recovery_out.db_recovery_details
                                                     .diskgrp_details.size()) +
                                  " " + recovery_out.status.message);

        bool rac = true;
        const utils::Status rac_status =
            bench_->helper->oracle_agent->CheckIfRacHostUsingCommand(evil_ + "/grid", &rac);
        Put(&out, "rac", std::to_string(rac_status.ok()) + std::to_string(rac));
        for (const auto& line : logs.Lines()) {
          if (line.first == google::WARNING) Put(&out, "calls.warning", line.second);
        }
        return out.str();
      },
      &text);
  if (!why.empty()) GTEST_SKIP() << why;
  SCOPED_TRACE(text);
  const std::map<std::string, std::string> got = Parse(text);
  auto value = [&](const std::string& key) {
    auto it = got.find(key);
    return it == got.end() ? std::string("<none>") : it->second;
  };
  // The warnings of one step, each line that holds every part.
  auto warnings = [&](const std::string& step, const std::vector<std::string>& parts) {
    int n = 0;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
      if (line.compare(0, step.size() + 1, step + " ") != 0) continue;
      bool all = true;
      for (const std::string& part : parts) all = all && line.find(part) != std::string::npos;
      n += all ? 1 : 0;
    }
    return n;
  };
  const std::string plain_owner =
      "owned by " + std::string(plain) + " (uid " + std::to_string(plain_) + ")";

  // Discovery: the Oracle user's database alone, with the home its monitor
  // names; nothing of the plain user's, no Grid home, no cluster.
  EXPECT_EQ(value("discover.status"), "0 ");
  EXPECT_EQ(value("discover.installed"), "1");
  EXPECT_EQ(value("discover.cluster"), "0");
  EXPECT_EQ(value("discover.count"), "1");
  EXPECT_EQ(value("db.ORCL"), home_env + "||4004|orcl");
  // Each process that does not count: one WARNING with its pid and owner.
  EXPECT_EQ(warnings("discover.warning", {"Skipping database monitor process " +
                                              value("pid.spoof") + " " + plain_owner,
                                          "its executable is not " + home_ + "/bin/oracle"}),
            1);
  EXPECT_EQ(warnings("discover.warning", {"Skipping database monitor process " +
                                              value("pid.borrow") + " " + plain_owner,
                                          "not as the owner of " + home_ + "/bin/oracle"}),
            1);
  EXPECT_GE(warnings("discover.warning",
                     {"Skipping ohasd.bin process " + value("pid.ohasd") + " " + plain_owner,
                      "not as root"}),
            1);
  // A monitor that counts, of a home the helper may not be given.
  EXPECT_EQ(warnings("discover.warning",
                     {"Skipping database with instance SID EVIL and home " + evil_ + "/db",
                      evil_ + "/db/bin/oracle belongs to " + plain}),
            1);
  EXPECT_EQ(warnings("discover.warning",
                     {"Skipping ASM monitor process " + value("pid.asm") + " with Grid home " +
                          evil_ + "/grid",
                      evil_ + "/grid/bin/oracle belongs to " + plain}),
            1);
  // Below a directory anyone may write: refused.
  EXPECT_EQ(warnings("discover.warning",
                     {"Skipping database with instance SID OPEN and home " + open_home_,
                      open_ + " is writable by others"}),
            1);

  // The handler calls: srvctl of each home ran as its owner or not at all.
  EXPECT_EQ(value("srvctl.orcl"), "0 Europe/Berlin ");
  EXPECT_EQ(value("srvctl.evil"), "0 Evil/Zone ");
  EXPECT_EQ(value("srvctl.open").compare(0, 2, "1 "), 0) << value("srvctl.open");
  EXPECT_EQ(warnings("calls.warning", {"Not running " + open_home_ + "/bin/srvctl"}), 1);
  EXPECT_EQ(value("datafiles.evil"),
            "1 Oracle home " + evil_ + "/db cannot be given to the statement helper: " + evil_ +
                "/db/bin/oracle belongs to " + plain + " (uid " + std::to_string(plain_) +
                "), not the helper user '" + oracle_user +
                "' or the Grid owner, and /etc/oratab does not name the home");
  EXPECT_EQ(value("archivedlogs"), "0 ");
  EXPECT_EQ(value("recovery"), "0 0 ");
  EXPECT_EQ(value("rac"), "10");
  EXPECT_EQ(warnings("calls.warning",
                     {"Skipping crsd.bin process " + value("pid.crsd") + " " + plain_owner}),
            1);

  // Every script that ran, ran as its file's owner.
  const std::string oracle_uid = std::to_string(oracle_);
  EXPECT_EQ(Record(home_ + "/record"),
            home_ + "/bin/srvctl " + oracle_uid + "\n" + home_ + "/bin/srvctl " + oracle_uid +
                "\n");  // getSrvctlEnv, then the archived logs' time zone
  EXPECT_EQ(Record(evil_ + "/record"),
            evil_ + "/db/bin/srvctl " + std::to_string(plain_) + "\n");
  EXPECT_EQ(Record(open_home_ + "/record"), "");

  // The statement helper saw the Oracle user's home only: discovery's runs
  // as the query user in DEFAULT_MODE, the calls' as the Oracle user.
  const auto runs = Runs();
  ASSERT_FALSE(runs.empty());
  bool query_user_ran = false;
  for (const auto& run : runs) {
    SCOPED_TRACE(run.prefix + "@" + run.sid);
    EXPECT_EQ(run.oracle_home, home_env);
    EXPECT_EQ(run.sid, "ORCL");
    if (run.as_user == kQueryUser) {
      EXPECT_EQ(run.mode, "DEFAULT_MODE");
      query_user_ran = true;
    } else {
      EXPECT_EQ(run.as_user, oracle_user);
    }
    if (run.prefix == "ArcLog") {
      EXPECT_EQ(run.env, (std::vector<std::pair<std::string, std::string>>{
                             {"ORA_SDTZ", "Europe/Berlin"}}));
    }
  }
  EXPECT_TRUE(query_user_ran);
}

// The layouts of the tie rule, each in a private PID and mount namespace
// whose /etc/oratab is the test's (an overlay of /etc): the home's owner
// must be root, the helper, sysdba or Grid user, or a member of their
// install group for oratab to vouch for the home.
class OracleTieTest : public OracleTrustTest {
 protected:
  void SetUp() override {
    OracleTrustTest::SetUp();
    if (IsSkipped()) return;
    grid_ = UidOf(testing_kit::kGridUser);
    ASSERT_NE(grid_, static_cast<uid_t>(-1));
    Answer("DbCheck", std::string("ORCL"));
    Answer("CheckRacOrStandAlone", false);
    Answer("DbUniqueName", std::string("orcl"));
    Answer("IsCdbSupported", std::string("FALSE"));
    vxa::OracleDatabase db;
    db.dbid = 4004;
    Answer("DbDetail", std::vector<vxa::OracleDatabase>{db});
    Answer("DatabaseOpenMode", std::string("READ WRITE"));
    Answer("GetDbRole", std::string("PRIMARY"));
  }

  // A directory rel of owner:group with mode.
  std::string Tree(const std::string& rel, uid_t owner, gid_t group, mode_t mode) {
    const std::string path = dir_.File(rel);
    EXPECT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
    EXPECT_EQ(::chown(path.c_str(), owner, group), 0);
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  }
  // A home at rel of owner:group in the documented layout: bin/oracle (a
  // copy of sleep, the given mode), lib/libclntsh.so.
  std::string OwnHome(const std::string& rel, uid_t owner, gid_t group, mode_t program_mode) {
    const std::string home = Tree(rel, owner, group, 0755);
    Tree(rel + "/bin", owner, group, 0755);
    Tree(rel + "/lib", owner, group, 0755);
    Program(home + "/bin/oracle", owner);
    EXPECT_EQ(::chown((home + "/bin/oracle").c_str(), owner, group), 0);
    EXPECT_EQ(::chmod((home + "/bin/oracle").c_str(), program_mode), 0);
    EXPECT_TRUE(testing_kit::WriteWholeFile(home + "/lib/libclntsh.so", "library"));
    EXPECT_EQ(::chown((home + "/lib/libclntsh.so").c_str(), owner, group), 0);
    return home;
  }

  // A statement call of the Oracle user against home: "<code> <message>".
  std::string Datafiles(const std::string& home) {
    vxa::OracleDatafileDetailRequest request;
    request.as_user = testing_kit::kOracleUser;
    request.inst_sid = "ORCL";
    request.oracle_home = home;
    request.user_mode = vxa::OracleUserMode::SYSDBA;
    vxa::OracleDatafileDetailResponse response;
    bench_->handler->getOracleDatafileDetails(response, request);
    return std::to_string(response.status.code) + " " + response.status.message;
  }

  // The distinct homes the helper was given, each followed by ",".
  static std::string HelperHomes() {
    std::set<std::string> homes;
    for (const auto& run : Runs()) homes.insert(run.oracle_home);
    std::string text;
    for (const std::string& home : homes) text += home + ",";
    return text;
  }

  // Runs body in a private PID namespace whose /etc is the test's, with
  // the real agent over the real file system; its text, or skips.
  std::string InNamespace(const std::function<std::string()>& body) {
    std::string text;
    const std::string scratch = dir_.File("etc-overlay");
    const std::string why = testing_kit::RunInPrivatePidNamespace(
        [&]() -> std::string {
          const std::string overlay = oracle_handler_test::OverlayEtc(scratch);
          if (!overlay.empty()) return "skip: " + overlay;
          bench_->helper->oracle_agent = std::make_shared<oracle::OracleAgent>(
              std::make_shared<::filesystem::SimplePosixFileSystem>());
          return body();
        },
        &text);
    if (!why.empty()) {
      ADD_FAILURE() << why;
      return "";
    }
    return text;
  }

  uid_t grid_ = 0;
};

// Root's oratab names /u01/app/oracle; a third user who may write root's
// /u01/app (an ACL the administrator set) renames the Oracle user's home
// aside and builds one of their own at the path. The home, refused before
// for what the third user could change, stays refused for whose it now is,
// to a statement call and to a discovery of the third user's monitor, and
// no statement helper is given it.
TEST_F(OracleTieTest, AHomeAThirdUserRebuiltUnderRootsOratabIsRefused) {
  Tree("u01", 0, 0, 0755);
  const std::string app = Tree("u01/app", 0, 0, 0755);
  testing_kit::GrantWriteByAcl(app, plain_);
  const std::string home = OwnHome("u01/app/oracle", oracle_, oinstall_, 0755);
  const std::string text = InNamespace([&]() -> std::string {
    if (!oracle_handler_test::WriteOratab("ORCL:" + home + ":N\n", 0, 0, 0644)) {
      return "cannot write oratab";
    }
    std::ostringstream out;
    Put(&out, "before", Datafiles(home));
    if (::rename(home.c_str(), (home + ".aside").c_str()) != 0) return "cannot rename";
    OwnHome("u01/app/oracle", plain_, plain_, 0755);
    Put(&out, "after", Datafiles(home));
    const pid_t monitor = Start(home + "/bin/oracle", "ora_pmon_ORCL", testing_kit::kPlainUser,
                                {"ORACLE_SID=ORCL", "ORACLE_HOME=" + home});
    Put(&out, "monitor", std::to_string(monitor));
    handler_test::LogCapture logs;
    vxa::DiscoverOracleRequest discover;
    discover.oracle_sysdba_user = testing_kit::kOracleUser;
    vxa::DiscoverOracleResponse found;
    bench_->handler->discoverOracle(found, discover);
    Put(&out, "discover", std::to_string(found.status.code) + " " +
                              std::to_string(found.oracle_databases.size()));
    for (const auto& line : logs.Lines()) {
      if (line.second.find("Skipping database with instance SID ORCL") != std::string::npos) {
        Put(&out, "skipped", line.second);
      }
    }
    Put(&out, "helper", HelperHomes());
    return out.str();
  });
  if (text.rfind("skip: ", 0) == 0) GTEST_SKIP() << text;
  SCOPED_TRACE(text);
  const std::map<std::string, std::string> got = Parse(text);
  const std::string refused =
      "1 Oracle home " + home + " cannot be given to the statement helper: ";
  EXPECT_EQ(got.at("before").rfind(refused + app + " is writable by uid " +
                                       std::to_string(plain_) + " through its ACL",
                                   0),
            0u);
  const std::string whose = home + "/bin/oracle belongs to " + testing_kit::kPlainUser +
                            " (uid " + std::to_string(plain_) + ")";
  const std::string vouches =
      "and /etc/oratab vouches only for homes of root, those users and members of their install "
      "groups";
  EXPECT_EQ(got.at("after").rfind(refused + whose, 0), 0u);
  EXPECT_NE(got.at("after").find(vouches), std::string::npos);
  EXPECT_GT(std::stoi(got.at("monitor")), 0);
  EXPECT_EQ(got.at("discover"), "0 0");
  EXPECT_NE(got.at("skipped").find(whose), std::string::npos);
  EXPECT_NE(got.at("skipped").find(vouches), std::string::npos);
  EXPECT_EQ(got.at("helper"), "");
}

// A home of a member of the install group (the group of the Oracle user's
// own bin/oracle, in a home oratab names) that root's oratab names is
// given to the helper; without the Oracle user's home in oratab, the home's
// own group (oinstall, of which the Oracle user is a member) ties it.
TEST_F(OracleTieTest, AHomeOfAnInstallGroupMemberThatOratabNamesIsUsed) {
  ASSERT_EQ(::chown((home_ + "/bin/oracle").c_str(), oracle_, oinstall_), 0);
  Tree("gridbase", grid_, oinstall_, 0775);
  const std::string member = OwnHome("gridbase/19c", grid_, oinstall_, 0755);
  const std::string text = InNamespace([&]() -> std::string {
    std::ostringstream out;
    if (!oracle_handler_test::WriteOratab("ORCL:" + home_ + ":N\nOTHER:" + member + ":N\n", 0, 0,
                                          0644)) {
      return "cannot write oratab";
    }
    Put(&out, "named", Datafiles(member));
    if (!oracle_handler_test::WriteOratab("OTHER:" + member + ":N\n", 0, 0, 0644)) {
      return "cannot write oratab";
    }
    Put(&out, "alone", Datafiles(member));
    Put(&out, "helper", HelperHomes());
    return out.str();
  });
  if (text.rfind("skip: ", 0) == 0) GTEST_SKIP() << text;
  SCOPED_TRACE(text);
  const std::map<std::string, std::string> got = Parse(text);
  EXPECT_EQ(got.at("named"), "0 ");
  EXPECT_EQ(got.at("alone"), "0 ");
  EXPECT_EQ(got.at("helper"), member + ",");
}

// The role-separated layout: a Grid home whose path Grid's root script made
// root's, the Grid owner's programs (in oinstall, the group of the Oracle
// user's bin/oracle), an oratab of the Grid owner's (grid:oinstall 664), and
// the Oracle user's database home. Its ASM monitor and database monitor
// running, a discovery as the Oracle user lists the database with its Grid
// home and ASM instance.
TEST_F(OracleTieTest, ARoleSeparatedLayoutWithAGridOwnedOratabIsDiscovered) {
  Tree("u01", 0, oinstall_, 0755);
  Tree("u01/app", 0, oinstall_, 0755);
  Tree("u01/app/19.0.0", 0, oinstall_, 0755);
  const std::string grid = Tree("u01/app/19.0.0/grid", 0, oinstall_, 0755);
  Tree("u01/app/19.0.0/grid/bin", grid_, oinstall_, 0755);
  Tree("u01/app/19.0.0/grid/lib", grid_, oinstall_, 0755);
  Program(grid + "/bin/oracle", grid_);
  ASSERT_EQ(::chown((grid + "/bin/oracle").c_str(), grid_, oinstall_), 0);
  ASSERT_EQ(::chmod((grid + "/bin/oracle").c_str(), 06751), 0);
  ASSERT_TRUE(testing_kit::WriteWholeFile(grid + "/lib/libclntsh.so", "library"));
  ASSERT_EQ(::chown((grid + "/lib/libclntsh.so").c_str(), grid_, oinstall_), 0);
  Tool(grid + "/bin/olsnodes", grid_, "/dev/null", "echo 'node1 1'");
  Tool(grid + "/bin/crsctl", grid_, "/dev/null", "echo 'GEN_USR_ORA_INST_NAME=+ASM1'");
  Tree("u01/app/grid", grid_, oinstall_, 0775);
  Tree("u01/app/oracle", oracle_, oinstall_, 0775);
  Tree("u01/app/oracle/product", oracle_, oinstall_, 0775);
  const std::string db = OwnHome("u01/app/oracle/product/19c", oracle_, oinstall_, 06751);
  const std::string text = InNamespace([&]() -> std::string {
    if (!oracle_handler_test::WriteOratab("+ASM1:" + grid + ":N\nORCL:" + db + ":N\n", grid_,
                                          oinstall_, 0664)) {
      return "cannot write oratab";
    }
    std::ostringstream out;
    Put(&out, "asm", std::to_string(Start(grid + "/bin/oracle", "asm_pmon_+ASM1",
                                          testing_kit::kGridUser,
                                          {"ORACLE_SID=+ASM1", "ORACLE_HOME=" + grid})));
    Put(&out, "orcl", std::to_string(Start(db + "/bin/oracle", "ora_pmon_ORCL",
                                           testing_kit::kOracleUser,
                                           {"ORACLE_SID=ORCL", "ORACLE_HOME=" + db})));
    vxa::DiscoverOracleRequest discover;
    discover.oracle_sysdba_user = testing_kit::kOracleUser;
    vxa::DiscoverOracleResponse found;
    bench_->handler->discoverOracle(found, discover);
    Put(&out, "discover", std::to_string(found.status.code) + " " + found.status.message);
    for (const vxa::OracleDatabase& d : found.oracle_databases) {
      Put(&out, "db." + d.sid, d.oracle_home + "|" + d.grid_home + "|" + d.grid_instance_sid);
    }
    Put(&out, "helper", HelperHomes());
    return out.str();
  });
  if (text.rfind("skip: ", 0) == 0) GTEST_SKIP() << text;
  SCOPED_TRACE(text);
  const std::map<std::string, std::string> got = Parse(text);
  EXPECT_GT(std::stoi(got.at("asm")), 0);
  EXPECT_GT(std::stoi(got.at("orcl")), 0);
  EXPECT_EQ(got.at("discover"), "0 ");
  EXPECT_EQ(got.at("db.ORCL"), db + "|" + grid + "|+ASM1");
}

}  // namespace
