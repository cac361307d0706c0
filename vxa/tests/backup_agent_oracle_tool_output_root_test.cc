// What the Oracle software owner's tools print costs root a bounded amount:
// a Grid home of the Oracle test user (vlmoracle) whose srvctl, crsctl,
// olsnodes, asmcmd and cemutlo are scripts of that user's, run for real as
// that user by the agent's runner, while the host's own ps pipelines answer
// from a script (a RAC host: one ohasd.bin and one crsd.bin of that home).
// One tool at a time prints 64 MiB, of line breaks or of lines its parser
// passes over; the call that reads it answers (its failure naming the tool,
// or what the matching lines say), with root's peak memory and its log each
// growing by a bounded amount. The host's process probes then run for real
// against thousands of an ordinary user's processes, and against many ASM
// monitors of one home, each test with its processes in a private PID
// namespace (other tests of the suite run monitors of the same users at the
// same time). Needs root.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "platform/tests/fake_tools.h"
#include "sql/saphana/tests/growth_bounds.h"
#include "sql/saphana/tests/log_lines.h"
#include "testing/namespaces.h"
#include "testing/test_users.h"
#include "vxa/backup_agent_oracle.h"
#include "vxa/oracle/oracle_agent.h"
#include "vxa/oracle/oracle_trust.h"
#include "vxa/oracle/oracle_user_mgmt_impl.h"
#include "vxa/oracle/process_scan.h"
#include "vxa/tests/backup_agent_oracle_real_host_kit.h"
#include "vxa/tests/backup_agent_oracle_test_kit.h"

#if defined(__SANITIZE_ADDRESS__)
// A small quarantine of freed blocks, so that the resident memory the test
// measures is what the code holds, not what the sanitizer holds back.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=16"; }
#endif

namespace {

using oracle_handler_test::Flock;
using oracle_handler_test::RealProbesRealTools;
using oracle_handler_test::UidOf;

// The ps pipelines from the script, the home's tools run for real (as their
// file's owner, through the runner).
class ScriptedProbesRealTools : public oracle_testing::ScriptedUserMgmt {
 public:
  utils::Status RunOracleTool(const std::vector<std::string>& argv, const std::string& home,
                              oracle::ToolRun* run) override {
    return real_.RunOracleTool(argv, home, run);
  }

 private:
  oracle::OracleUserMgmtImpl real_{std::make_shared<user_mgmt::UserMgmtImpl>()};
};

// "x", 67,108,860 line breaks, "x": just inside the 64 MiB a run may print.
const char kLineBreaks[] = "printf x; head -c 67108860 /dev/zero | tr '\\0' '\\n'; printf x";

enum class Call { kSrvctlEnv, kDiscover, kFlexAsm, kNodes };

class OracleToolOutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    const std::string why = testing_kit::EnsureTestUsers();
    if (!why.empty()) GTEST_SKIP() << why;
    probes_ = std::make_shared<ScriptedProbesRealTools>();
    bench_ = std::make_unique<oracle_handler_test::Bench>(probes_);
    ASSERT_EQ(::chmod(bench_->dir.path().c_str(), 0755), 0);
    oracle_ = UidOf(testing_kit::kOracleUser);
    home_ = bench_->dir.File("grid");
    for (const std::string& dir : {home_, home_ + "/bin"}) {
      ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0) << dir;
      ASSERT_EQ(::chown(dir.c_str(), oracle_, static_cast<gid_t>(-1)), 0);
    }
    // The agent's own view of the host: oratab names the home, which exists.
    bench_->InstallOratab("+ASM1:" + home_ + ":N\n");
    ASSERT_TRUE(platform_testing::WriteFixture(bench_->dir.File("root"), home_ + "/.keep", ""));
    probes_->answers[oracle::kGrepOhasdCmd] = "77 " + home_ + "/bin/ohasd.bin reboot";
    probes_->answers[oracle::kCheckRacHostCmd] = "88 " + home_ + "/bin/crsd.bin";
    for (const char* tool : {"srvctl", "crsctl", "olsnodes", "asmcmd", "cemutlo"}) Tool(tool, "");
  }

  // The home's tool, the Oracle user's, printing what prints prints (a
  // shell line), or its ordinary output when that is empty.
  void Tool(const std::string& tool, const std::string& prints) {
    std::string body = prints;
    if (body.empty() && tool == "srvctl") {
      body =
          "if [ \"$1\" = getenv ]; then echo 'orcl:'; echo TZ=Europe/Berlin; "
          "else echo 'SCAN name: scan1.example.com, Network: 1'; fi";
    } else if (body.empty() && tool == "crsctl") {
      body =
          "echo NAME=ora.asm; echo 'GEN_USR_ORA_INST_NAME@SERVERNAME(node1)=+ASM1'; "
          "echo 'GEN_USR_ORA_INST_NAME@SERVERNAME(node2)=+ASM2'";
    } else if (body.empty() && tool == "olsnodes") {
      body = "printf 'node1\\t1\\n'";
    } else if (body.empty() && tool == "asmcmd") {
      body = "echo 'ASM cluster : Flex mode enabled'";
    } else if (body.empty()) {
      body = "echo cluster1";
    }
    const std::string path = home_ + "/bin/" + tool;
    ASSERT_TRUE(platform_testing::WriteScript(path, body + "\n"));
    ASSERT_EQ(::chown(path.c_str(), oracle_, static_cast<gid_t>(-1)), 0);
  }

  // The call's answer as one line.
  std::string Answer(Call call) {
    oracle::OracleAgent& agent = *bench_->helper->oracle_agent;
    vxa::BackupAgentOracleHandler& handler = *bench_->handler;
    switch (call) {
      case Call::kSrvctlEnv: {
        vxa::OracleGetSrvctlEnvRequest request;
        request.oracle_home = home_;
        request.db_unique_name = "orcl";
        request.key = "TZ";
        vxa::OracleGetSrvctlEnvResponse response;
        handler.getSrvctlEnv(response, request);
        return std::to_string(response.status.code) + " " + response.value + " " +
               response.status.message;
      }
      case Call::kDiscover: {
        vxa::DiscoverOracleRequest request;
        request.oracle_sysdba_user = testing_kit::kOracleUser;
        vxa::DiscoverOracleResponse response;
        handler.discoverOracle(response, request);
        if (response.status.code != 0) return "failed " + response.status.message;
        const vxa::OracleCluster& c = response.oracle_cluster;
        return std::string(response.__isset.oracle_cluster ? "cluster" : "no cluster") +
               " grid=" + c.grid_home + " sid=" + c.grid_instance_sid + " node=" + c.node_name +
               "/" + std::to_string(c.node_number) + " scan=" + c.scan_name + " name=" + c.name +
               " flex=" + std::to_string(c.is_flex_asm);
      }
      case Call::kFlexAsm: {
        bool flex = false;
        const utils::Status status = agent.GetIsFlexAsm(home_, &flex);
        return status.ok() ? "flex=" + std::to_string(flex) : "failed " + status.Message();
      }
      case Call::kNodes: {
        std::string name = "stale";
        int number = -1;
        const utils::Status status = agent.GetNodeNameAndNumber(home_, &name, &number);
        return status.ok() ? "node=" + name + "/" + std::to_string(number)
                           : "failed " + status.Message();
      }
    }
    return "";
  }

  std::shared_ptr<ScriptedProbesRealTools> probes_;
  std::unique_ptr<oracle_handler_test::Bench> bench_;
  uid_t oracle_ = 0;
  std::string home_;
};

TEST_F(OracleToolOutputTest, SixtyFourMiBOfOutputCostRootABoundedAmount) {
  struct Case {
    const char* name;
    const char* tool;  // "" for the ordinary outputs
    std::string prints;
    Call call;
    std::string answer;  // "%h" stands for the home
  };
  const std::string ordinary_cluster =
      "cluster grid=%h sid=+ASM1 node=node1/1 scan=scan1.example.com name=cluster1 flex=1";
  const std::string no_sid_cluster =
      "cluster grid=%h sid= node=node1/1 scan=scan1.example.com name=cluster1 flex=1";
  const Case cases[] = {
      {"ordinary srvctl getenv", "", "", Call::kSrvctlEnv, "0 Europe/Berlin "},
      {"ordinary discovery", "", "", Call::kDiscover, ordinary_cluster},
      {"ordinary asmcmd", "", "", Call::kFlexAsm, "flex=1"},
      {"ordinary olsnodes", "", "", Call::kNodes, "node=node1/1"},
      {"srvctl getenv: line breaks", "srvctl", kLineBreaks, Call::kSrvctlEnv,
       "1  Failed to read the output of %h/bin/srvctl getenv database -d orcl -t TZ: more than "
       "65536 lines"},
      {"srvctl config scan: line breaks", "srvctl", kLineBreaks, Call::kDiscover,
       "failed Failed to read the output of %h/bin/srvctl config scan: more than 65536 lines"},
      // 13,100 lines of 5 KiB, each skipped, then the value.
      {"srvctl getenv: long lines", "srvctl",
       "yes \"$(head -c 5119 /dev/zero | tr '\\0' x)\" | head -n 13100; echo TZ=UTC",
       Call::kSrvctlEnv, "0 UTC "},
      // 2,796,202 candidates that are no ASM instance.
      {"crsctl: lines that are no SID", "crsctl",
       "yes GEN_USR_ORA_INST_NAME=x | head -n 2796202", Call::kDiscover, no_sid_cluster},
      {"crsctl: line breaks", "crsctl", kLineBreaks, Call::kDiscover, no_sid_cluster},
      {"asmcmd: line breaks", "asmcmd", kLineBreaks, Call::kFlexAsm,
       "failed Failed to read the output of %h/bin/asmcmd showclustermode: more than 65536 "
       "lines"},
      {"asmcmd: lines without the word", "asmcmd",
       "yes 'ASM cluster : Flex mode disabled' | head -n 2033601", Call::kFlexAsm,
       "failed Failed to read the output of %h/bin/asmcmd showclustermode: more than 65536 "
       "lines"},
      {"olsnodes: line breaks", "olsnodes", kLineBreaks, Call::kNodes, "node=/0"},
      {"olsnodes: a node on every line", "olsnodes", "yes 'node1 1' | head -n 8388607",
       Call::kNodes, "node=/0"},
      // One word of 64 MiB, and one just over the 4 KiB a name may have.
      {"cemutlo: a 64 MiB name", "cemutlo", "head -c 67108000 /dev/zero | tr '\\0' x",
       Call::kDiscover,
       "failed The cluster name printed by %h/bin/cemutlo -n is longer than 4096 bytes"},
      {"cemutlo: a name of 4097 bytes", "cemutlo", "head -c 4097 /dev/zero | tr '\\0' x",
       Call::kDiscover,
       "failed The cluster name printed by %h/bin/cemutlo -n is longer than 4096 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (*c.tool != '\0') Tool(c.tool, c.prints);
    std::string expected = c.answer;
    for (size_t at = expected.find("%h"); at != std::string::npos; at = expected.find("%h")) {
      expected.replace(at, 2, home_);
    }
    saphana_testing::LoggedBytes log;
    saphana_testing::PeakResidentGrowth growth;
    const auto start = std::chrono::steady_clock::now();
    const std::string answer = Answer(c.call);
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const long grown = growth.Mib();
    std::printf("%s: %.1f s, resident peak +%ld MiB, log +%zu bytes (%zu lines)\n", c.name, took,
                grown, log.bytes(), log.lines());
    EXPECT_EQ(expected, answer);
    EXPECT_LT(grown, 256);
    EXPECT_LT(log.bytes(), 1u << 20);
    if (*c.tool != '\0') Tool(c.tool, "");
  }
}

// Discoveries over the host's real process probes and tools, judged by
// the host's real trust checks. Needs root and the test users.
class OracleProcessProbesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    const std::string why = testing_kit::EnsureTestUsers();
    if (!why.empty()) GTEST_SKIP() << why;
    bench_ = std::make_unique<oracle_handler_test::Bench>(std::make_shared<RealProbesRealTools>());
    bench_->helper->oracle_agent->SetHostTrust(std::make_shared<oracle::HostTrustImpl>());
  }

  // One discovery as the Oracle user, as text: its status, whether Oracle
  // is installed, the databases' count and whether there is a cluster.
  std::string Discover() {
    vxa::DiscoverOracleRequest request;
    request.oracle_sysdba_user = testing_kit::kOracleUser;
    vxa::DiscoverOracleResponse response;
    bench_->handler->discoverOracle(response, request);
    return std::to_string(response.status.code) + " " + response.status.message +
           " installed=" + std::to_string(response.is_oracle_installed) +
           " databases=" + std::to_string(response.oracle_databases.size()) +
           (response.__isset.oracle_cluster ? " cluster" : " no cluster");
  }
  // Runs body in a private PID namespace, so that the probes see only the
  // processes it starts; what went wrong as body tells it, or "".
  static std::string InOwnPids(const std::function<std::string()>& body) {
    std::string text;
    const std::string why = testing_kit::RunInPrivatePidNamespace(body, &text);
    return why.empty() ? text : why;
  }

  // One discovery that gives the answer quiet within 10 s, root's resident
  // peak and log growing by less than 256 MiB and 1 MiB; row names it.
  // What did not hold, or "".
  std::string QuietAnswerWithinBounds(const char* row, const std::string& quiet) {
    saphana_testing::LoggedBytes log;
    saphana_testing::PeakResidentGrowth growth;
    const double cpu_start = oracle_handler_test::ThreadCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    const std::string loaded = Discover();
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = oracle_handler_test::ThreadCpuSeconds() - cpu_start;
    const long grown = growth.Mib();
    std::printf("%s: %.1f s (processor %.1f s), resident peak +%ld MiB, log +%zu bytes\n", row,
                took, cpu, grown, log.bytes());
    std::fflush(stdout);
    std::string wrong;
    if (loaded != quiet) wrong += "answered \"" + loaded + "\", not \"" + quiet + "\"; ";
    // The call's bound is the thread's processor time; the wall clock only
    // guards against a hang.
    if (cpu >= 10.0) wrong += "took " + std::to_string(cpu) + " s of processor time; ";
    if (took >= 60.0) wrong += "took " + std::to_string(took) + " s; ";
    if (grown >= 256) wrong += "grew by " + std::to_string(grown) + " MiB; ";
    if (log.bytes() >= 1u << 20) wrong += "logged " + std::to_string(log.bytes()) + " bytes; ";
    return wrong;
  }

  // "" when flock runs count processes, else what ran.
  static std::string AllRunning(const Flock& flock, int count) {
    const int running = flock.Running();
    return running == count ? ""
                            : std::to_string(running) + " of " + std::to_string(count) + " ran; ";
  }

  std::unique_ptr<oracle_handler_test::Bench> bench_;
};

// One discovery on a host where an ordinary user runs 3000 sleeping
// processes named as database monitors, with long command lines and
// environments: the probes read /proc under their caps, the discovery gives
// the answer it gives without them, within 10 s, and root's memory and log
// grow by a bounded amount.
TEST_F(OracleProcessProbesTest, AUsersThousandsOfMonitorsCostOneDiscoveryABoundedAmount) {
  bench_->InstallOratab("");
  EXPECT_EQ("", InOwnPids([&]() -> std::string {
    const std::string quiet = Discover();
    // sleep adds up its arguments: the command line is "120" and 64 KiB of
    // zeros; the environment holds the monitor's SID and home in 60 KB.
    Flock flock(testing_kit::kPlainUser,
                "ZEROS=$(printf '0000000000 %.0s' $(seq 5957)); export ORACLE_SID=evil "
                "ORACLE_HOME=/nonexistent/evil JUNK=$(head -c 60000 /dev/zero | tr '\\0' j)",
                "exec -a ora_pmon_evil$i /bin/sleep 120 $ZEROS", 3000, "ora_pmon_evil");
    std::string wrong = AllRunning(flock, 3000);
    if (!wrong.empty()) return wrong;
    saphana_testing::LogLines warnings(google::GLOG_WARNING);
    wrong = QuietAnswerWithinBounds("3000 monitors of a user", quiet);
    // The monitors were seen, their home read from their environments.
    if (!warnings.Has("/nonexistent/evil/bin/oracle")) {
      wrong += "no warning named the monitors' program: " + warnings.Find("monitor");
    }
    return wrong;
  }));
}

// An ordinary user's processes named as monitors, each with an argument of
// 4,090 bytes and a SID as long in its environment, past the (lowered)
// bound of a probe's answer: the probe that asks whether one matches stops
// at the first, the others keep none of them, and the discovery gives the
// answer it gives without them.
TEST_F(OracleProcessProbesTest, OtherUsersBytesPastTheProbesOutputBoundFailNoDiscovery) {
  bench_->InstallOratab("");
  EXPECT_EQ("", InOwnPids([&]() -> std::string {
    const std::string quiet = Discover();
    Flock flock(testing_kit::kPlainUser,
                "LONG=$(printf '%04090d' 0); export ORACLE_SID=$LONG ORACLE_HOME=/nonexistent/evil",
                "exec -a ora_pmon_evil$i /bin/sleep 120 $LONG", 600, "ora_pmon_evil");
    const std::string wrong = AllRunning(flock, 600);
    if (!wrong.empty()) return wrong;
    oracle::SetProbeOutputBoundForTesting(1u << 20);
    return QuietAnswerWithinBounds("600 monitor names of 4 KiB past a 1 MiB bound", quiet);
  }));
}

// The Oracle user runs 800 ASM monitors of its own Grid home, each with a
// SID of its own, and the home's lib/ holds 30,000 entries: the probe checks
// the home once, not once a monitor, and answers within 10 s.
TEST_F(OracleProcessProbesTest, AHomeThatManyMonitorsNameIsCheckedOnce) {
  ASSERT_EQ(::chmod(bench_->dir.path().c_str(), 0755), 0);
  const uid_t oracle = UidOf(testing_kit::kOracleUser);
  const std::string home = bench_->dir.File("grid");
  for (const std::string& dir : {home, home + "/bin", home + "/lib"}) {
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0) << dir;
    ASSERT_EQ(::chown(dir.c_str(), oracle, static_cast<gid_t>(-1)), 0);
  }
  ASSERT_EQ(std::system(("cp /bin/sleep " + home + "/bin/oracle").c_str()), 0);
  ASSERT_EQ(::chown((home + "/bin/oracle").c_str(), oracle, static_cast<gid_t>(-1)), 0);
  for (int i = 0; i < 30000; ++i) {
    const int fd = ::open((home + "/lib/lib" + std::to_string(i) + ".so").c_str(),
                          O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  EXPECT_EQ("", InOwnPids([&]() -> std::string {
    Flock flock(testing_kit::kOracleUser, "export ORACLE_HOME=" + home,
                "export ORACLE_SID=+ASM$i; exec -a asm_pmon_+ASM$i " + home + "/bin/oracle 120",
                800, "asm_pmon_+ASM");
    std::string wrong = AllRunning(flock, 800);
    if (!wrong.empty()) return wrong;
    saphana_testing::LogLines warnings(google::GLOG_WARNING);
    saphana_testing::LoggedBytes log;
    const double cpu_start = oracle_handler_test::ThreadCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    std::string grid_home = "stale";
    std::string sid = "stale";
    const utils::Status status =
        bench_->helper->oracle_agent->GetGridDetailsFromEnv(&grid_home, &sid);
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = oracle_handler_test::ThreadCpuSeconds() - cpu_start;
    std::printf("800 ASM monitors of one home: %.1f s (processor %.1f s), log +%zu bytes\n",
                took, cpu, log.bytes());
    std::fflush(stdout);
    if (!status.ok()) return "failed: " + status.Message();
    // No oratab vouches for the home, which no sysdba user owns: each
    // monitor is skipped for it, under one line.
    if (grid_home != "" || sid != "") wrong += "found " + grid_home + " " + sid + "; ";
    if (!warnings.Has("Skipping ASM monitor process ") ||
        !warnings.Has("(and 799 more like it)")) {
      wrong += "the monitors were not skipped under one line: " + warnings.Find("ASM") + "; ";
    }
    if (cpu >= 10.0) wrong += "took " + std::to_string(cpu) + " s of processor time; ";
    if (took >= 60.0) wrong += "took " + std::to_string(took) + " s; ";
    if (log.bytes() >= 1u << 20) wrong += "logged " + std::to_string(log.bytes()) + " bytes; ";
    return wrong;
  }));
}

}  // namespace
