// Discovery from the real process list: dummy pmon, ASM, ohasd.bin and crsd
// processes (copies of sleep at the programs' paths, run as root, which owns
// them) in a private PID namespace, with fake olsnodes and crsctl in a
// temporary Grid home.
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "filesystem/simple_posix_file.h"
#include "platform/common.h"
#include "platform/tests/fake_tools.h"
#include "testing/namespaces.h"
#include "testing/temp_dir.h"
#include "testing/test_users.h"
#include "utils/tests/log_capture.h"
#include "vxa/oracle/oracle_agent.h"
#include "vxa/oracle/process_scan.h"

namespace oracle {
namespace {

// Copies sleep to program (once) and starts it under the process name
// `name` with exactly `env`, as uid (and gid) when given; waits until the
// process shows that name.
pid_t StartDummy(const std::string& program, const std::string& name,
                 const std::vector<std::string>& env, uid_t uid = 0, gid_t gid = 0) {
  if (access(program.c_str(), X_OK) != 0 &&
      system(("cp /bin/sleep " + platform::ShellQuote(program)).c_str()) != 0) {
    return -1;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    if (uid != 0 && (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)) {
      _exit(126);
    }
    std::vector<char*> envp;
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    execle(program.c_str(), name.c_str(), "300", nullptr, envp.data());
    _exit(127);
  }
  for (int i = 0; i < 200 && pid > 0; ++i) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
    std::string cmdline;
    std::getline(in, cmdline, '\0');
    if (cmdline == name) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pid;
}

TEST(OracleAgentProcessesRootTest, DummyProcessesYieldDatabasesGridHomeAndNodeSid) {
  testing_kit::TempDir dir;
  const std::string grid = dir.path() + "/app/grid";
  const std::string db_home = dir.path() + "/db/dbhome_1";
  ASSERT_EQ(0, chmod(dir.path().c_str(), 0755));
  ASSERT_EQ(0, system(("mkdir -p " + platform::ShellQuote(grid + "/bin") + " " +
                       platform::ShellQuote(db_home + "/bin")).c_str()));
  ASSERT_TRUE(platform_testing::WriteScript(grid + "/bin/olsnodes",
                                            platform_testing::RecordArgs(dir.path() + "/olsnodes") +
                                                "printf 'node2\\t2\\n'\n"));
  ASSERT_TRUE(platform_testing::WriteScript(
      grid + "/bin/crsctl",
      platform_testing::RecordArgs(dir.path() + "/crsctl") +
          "printf 'NAME=ora.asm\\nGEN_USR_ORA_INST_NAME@SERVERNAME(node1)=+ASM1\\n"
          "GEN_USR_ORA_INST_NAME@SERVERNAME(node2)=+ASM2\\n'\n"));

  std::string text;
  const std::string why = testing_kit::RunInPrivatePidNamespace(
      [&]() -> std::string {
        const std::vector<std::string> path = {"PATH=/usr/bin:/bin"};
        const std::string oracle = db_home + "/bin/oracle";
        StartDummy(oracle, "ora_pmon_ORCL",
                   {"PATH=/usr/bin:/bin", "ORACLE_SID=ORCL", "ORACLE_HOME=" + db_home});
        StartDummy(oracle, "ora_pmon_ORCL",  // the same instance again
                   {"PATH=/usr/bin:/bin", "ORACLE_SID=ORCL", "ORACLE_HOME=" + db_home});
        // An unexpanded value and a Grid home are passed over for the next.
        StartDummy(oracle, "ora_pmon_TEST2",
                   {"PATH=/usr/bin:/bin", "ORACLE_SID=$SID", "ORACLE_SID=TEST2",
                    "ORACLE_HOME=" + grid + "//", "ORACLE_HOME=" + db_home});
        StartDummy(grid + "/bin/oracle", "asm_pmon_+ASM2",
                   {"PATH=/usr/bin:/bin", "ORACLE_SID=+ASM2", "ORACLE_HOME=" + grid});
        StartDummy(grid + "/bin/ohasd.bin", grid + "/bin/ohasd.bin", path);
        StartDummy(grid + "/bin/crsd.bin", grid + "/bin/crsd.bin", path);

        OracleAgent agent(std::make_shared<::filesystem::SimplePosixFileSystem>());
        std::ostringstream out;
        std::vector<DatabaseBasicSummary> dbs;
        out << "databases " << agent.GetDatabaseBasicSummary({}, &dbs).ok();
        for (const DatabaseBasicSummary& db : dbs) {
          out << " [" << db.sid << "|" << db.instance_sid << "|" << db.oracle_home << "]";
        }
        std::string home, sid, node;
        int number = -1;
        out << "\ngrid " << agent.GetGridDetails(&home, &sid, &node, &number).ok() << " " << home
            << " " << sid << " " << node << " " << number;
        bool rac = false;
        bool running = false;
        out << "\nrac " << agent.CheckIfRacHostUsingCommand(home, &rac).ok() << rac;
        out << "\nrunning " << agent.CheckIfDatabasesRunning(&running).ok() << running;
        return out.str();
      },
      &text);
  if (!why.empty()) GTEST_SKIP() << why;
  std::istringstream lines(text);
  std::string line;
  std::getline(lines, line);
  EXPECT_EQ("databases 1 [ORCL|ORCL|" + db_home + "] [TEST2|TEST2|" + db_home + "]", line);
  std::getline(lines, line);
  EXPECT_EQ("grid 1 " + grid + " +ASM2 node2 2", line);
  std::getline(lines, line);
  EXPECT_EQ("rac 11", line);
  std::getline(lines, line);
  EXPECT_EQ("running 11", line);

  std::string args;
  ASSERT_TRUE(testing_kit::ReadWholeFile(dir.path() + "/olsnodes", &args));
  EXPECT_EQ("-l\n-n\n--\n", args);
  ASSERT_TRUE(testing_kit::ReadWholeFile(dir.path() + "/crsctl", &args));
  EXPECT_EQ("status\nresource\nora.asm\n-f\n--\n", args);
}

// A user's monitors that count (its own home's program, as itself) with
// SIDs of 2 KB, started before the monitor of root's, or of the Oracle
// user's while it is the thread's sysdba user (a home of 2 KB): past half
// the (lowered) bound of the answer they are passed over and counted,
// never failing the probe, and the monitor after them is still listed. The
// same with short SIDs past the (lowered) count of their lines.
TEST(OracleAgentProcessesRootTest, OtherUsersMonitorsTakeHalfTheAnswerAtMost) {
  const std::string why = testing_kit::EnsureTestUsers();
  if (!why.empty()) GTEST_SKIP() << why;
  const uid_t plain = testing_kit::UidOf(testing_kit::kPlainUser);
  const gid_t plain_group = testing_kit::GidOf(testing_kit::kPlainUser);
  const struct {
    const char* owner;  // of the monitor listed last; "" for root
    const char* sysdba;
    size_t sid_bytes;   // of the user's monitors
    size_t lines;       // other users' lines kept; 0: the default
  } rows[] = {{"", "", 2000, 0},
              {testing_kit::kOracleUser, testing_kit::kOracleUser, 2000, 0},
              {"", "", 8, 5}};
  for (const auto& row : rows) {
    SCOPED_TRACE(*row.owner != '\0' ? row.owner : "root");
    const uid_t owner = *row.owner != '\0' ? testing_kit::UidOf(row.owner) : 0;
    const gid_t owner_group = *row.owner != '\0' ? testing_kit::GidOf("oinstall") : 0;
    testing_kit::TempDir dir;
    ASSERT_EQ(0, chmod(dir.path().c_str(), 0755));
    const std::string evil = dir.path() + "/evil";
    // A home path longer than what other users' lines leave of their half.
    std::string db_home = dir.path() + "/db";
    for (int level = 0; level < 9; ++level) db_home += "/" + std::string(240, 'd');
    ASSERT_EQ(0, system(("mkdir -p " + platform::ShellQuote(evil + "/bin") + " " +
                         platform::ShellQuote(db_home + "/bin") + " && cp /bin/sleep " +
                         platform::ShellQuote(evil + "/bin/oracle") + " && cp /bin/sleep " +
                         platform::ShellQuote(db_home + "/bin/oracle") + " && chown -R " +
                         std::to_string(plain) + " " + platform::ShellQuote(evil) +
                         " && chown -R " + std::to_string(owner) + " " +
                         platform::ShellQuote(db_home))
                            .c_str()));
    std::string text;
    const std::string ran = testing_kit::RunInPrivatePidNamespace(
        [&]() -> std::string {
          const std::string sid(row.sid_bytes, 'S');
          for (int i = 0; i < 40; ++i) {
            StartDummy(evil + "/bin/oracle", "ora_pmon_E" + std::to_string(i),
                       {"ORACLE_SID=" + sid + std::to_string(i), "ORACLE_HOME=" + evil}, plain,
                       plain_group);
          }
          StartDummy(db_home + "/bin/oracle", "ora_pmon_ORCL",
                     {"ORACLE_SID=ORCL", "ORACLE_HOME=" + db_home}, owner, owner_group);
          SetProbeOutputBoundForTesting(64u << 10);
          SetProbeOtherUsersLinesForTesting(row.lines);
          testing_kit::LogCapture log;
          OracleAgent agent(std::make_shared<::filesystem::SimplePosixFileSystem>());
          std::vector<DatabaseBasicSummary> dbs;
          utils::Status listed;
          {
            const ScopedTrustedUser trusted(row.sysdba);
            listed = agent.GetDatabaseBasicSummary({}, &dbs);
          }
          SetProbeOutputBoundForTesting(0);
          SetProbeOtherUsersLinesForTesting(0);
          std::ostringstream out;
          out << listed.ok() << " " << listed.Message() << "\n";
          size_t users = 0;
          for (const DatabaseBasicSummary& db : dbs) {
            if (db.oracle_home == db_home) out << db.sid << "\n";
            if (db.oracle_home == evil) ++users;
          }
          out << users << "\n";
          for (const std::string& line : log.Messages(google::GLOG_WARNING)) {
            if (line.find("lines of other users' processes") != std::string::npos) out << line;
          }
          return out.str();
        },
        &text);
    if (!ran.empty()) GTEST_SKIP() << ran;
    std::istringstream lines(text);
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ("1 No Excepshun", line);
    std::getline(lines, line);
    EXPECT_EQ("ORCL", line);
    std::getline(lines, line);
    const int users = std::atoi(line.c_str());
    if (row.lines == 0) {
      EXPECT_GT(users, 10);  // lines of about 2 KB in 32 KiB
      EXPECT_LT(users, 17);
    } else {
      EXPECT_EQ(static_cast<int>(row.lines), users);
    }
    std::getline(lines, line);
    EXPECT_EQ(0u, line.find("Skipped " + std::to_string(40 - users) +
                            " lines of other users' processes past the 32768 bytes or " +
                            std::to_string(row.lines != 0 ? row.lines : kMaxOtherUsersLines) +
                            " lines"))
        << line;
  }
}

}  // namespace
}  // namespace oracle
