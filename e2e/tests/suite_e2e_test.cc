// The whole suite end to end. boot_agent receives the built host_agent,
// hana_backint (and ora_helper when the build has it) and the agent's TLS
// files through handleWrite and deploys them with deployBackupAgentV1; a
// control script really starts the deployed host_agent, and every road is
// then driven through the generated clients over mutual TLS, one test per
// road:
//   - Oracle discovery of a database the test presents: its monitor process
//     and home, and the stand-in OCI's answers to discovery's statements,
//     which the deployed ora_helper fetches as the Oracle user;
//   - SAP HANA configuration of a database (the test's ODBC driver stands in
//     for the system), then hana_backint run as <sid>adm by the test, which
//     plays SAP HANA, with the configured parameter file: a backup and a
//     restore against the KV snapshot test server, and inquire and delete
//     through host_agent;
//   - Db2 discovery over a fake installation tree;
//   - the inject library sending a preloaded program's reads to an ingest
//     server of this test, with the test FileServer behind it;
//   - the recovery watcher running a post script posted on a fake guest
//     channel;
//   - hana_backint_legacy backing up and restoring through the fake cluster
//     REST server.
// The suite runs in a child that is process 1 of its own PID and mount
// namespaces (suite_kit.h): /etc/velmor, /usr/bin/velmor, /usr/sap,
// /usr/local/bin, /var/log, the temporary directory and db2inst1's home are
// tmpfs there, and every process left is killed when it ends. The
// deployment is made once for all tests. A road whose program or handler
// this build does not have yet skips with the reason.
#include <arpa/inet.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "BackupAgent.h"
#include "BackupAgentDb2.h"
#include "BackupAgentOracle.h"
#include "BackupAgentSaphana.h"
#include "e2e/tests/suite_kit.h"
#include "inject/tests/inject_test_kit.h"
#include "kvsnapshot/client/tests/kvsnapshot_test_server.h"
#include "platform/common.h"
#include "platform/tests/fake_tools.h"
#include "testing/namespaces.h"
#include "testing/temp_dir.h"
#include "testing/test_users.h"
#include "testing/tls_fixture.h"
#include "vxa/oracle/tests/helper_placement.h"
#include "utils/base64.h"
#include "vxa/ingest_service_handler.h"
#include "vxa/oracle/oracle_agent_queries.h"
#include "vxa/oracle/rman_query_text.h"
#include "vxa/saphana/param_file_helper.h"
#include "vxa/tests/agent_process.h"
#include "vxa/tests/boot_agent_test_util.h"
#include "vxa/tests/ingest_test_file_server.h"
#include "vxa/watcher/esx_operations.h"

namespace {

using boot_test::kBinDir;
using boot_test::kConfDir;
using boot_test::kCtlDir;
using boot_test::kEtcDir;
using boot_test::kKeysDir;
using boot_test::kSapV2Dir;
using boot_test::PathExists;
using boot_test::ReadFile;
using boot_test::WriteFile;

// What a service's null stand-in leaves in a response status.
constexpr int32_t kNeverSet = 268435455;
constexpr char kUnimplemented[] = "UNIMPLEMENTED";

constexpr char kSid[] = "HXE";
constexpr char kInstance[] = "90";
constexpr char kDb[] = "HXE";
constexpr char kSapOpt[] = "/usr/sap/HXE/SYS/global/hdb/opt";
constexpr char kSapWork[] = "/usr/sap/HXE/HDB90/backup";

std::string& SkipReason() {
  static std::string reason;
  return reason;
}

std::string BuiltProgram(const std::string& relative) {
  const char* dir = std::getenv("VLM_BINARY_DIR");
  return std::string(dir != nullptr && *dir != '\0' ? dir : VLM_BINARY_DIR_DEFAULT) + "/" +
         relative;
}

std::string Q(const std::string& v) { return "\"" + v + "\""; }

std::string Random(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

struct User {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string home;
};
User Lookup(const char* name) {
  User u;
  if (struct passwd* pw = ::getpwnam(name)) {
    u.uid = pw->pw_uid;
    u.gid = pw->pw_gid;
    u.home = pw->pw_dir;
  }
  return u;
}

bool MakeDir(const std::string& path, mode_t mode, uid_t uid = 0, gid_t gid = 0) {
  if (std::system(("mkdir -p " + platform::ShellQuote(path)).c_str()) != 0) return false;
  return ::chmod(path.c_str(), mode) == 0 && ::chown(path.c_str(), uid, gid) == 0;
}

class SuiteTest : public ::testing::Test {
 protected:
  // Everything the tests share; made once by SetUpTestSuite.
  struct Suite {
    testing_kit::TempDir dir;
    std::unique_ptr<boot_test::BootAgent> boot;
    int agent_port = 0;
    bool oracle_deployed = false;
    std::unique_ptr<suite_e2e::HanaFiles> hana;
    std::shared_ptr<kvsnapshot_test::InMemoryKVSnapshotHandler> kv_state;
    std::unique_ptr<kvsnapshot_test::TestKVSnapshotServer> kv;
    std::string vars;  // the fake guest channel's variables
    // The stand-in OCI's fixture and record, named by a wrapper at the
    // deployed ora_helper's path (host_agent gives the helper a fixed
    // environment of its own).
    std::string oci_fixture;
    std::string oci_record;
    std::string failure;  // why the deployment failed
  };

  static void SetUpTestSuite() {
    if (!SkipReason().empty()) return;
    SkipReason() = testing_kit::EnsureTestUsers();
    if (!SkipReason().empty()) return;
    suite_ = new Suite;
    Deploy();
    if (HasFatalFailure() && suite_->failure.empty()) suite_->failure = "deployment failed";
  }

  static void TearDownTestSuite() {
    if (suite_ == nullptr) return;
    vxa_test::KillRecordedProcess(std::string(kCtlDir) + "/pid", "host_agent");
    if (suite_->kv) suite_->kv->Stop();
    delete suite_;
    suite_ = nullptr;
  }

  void SetUp() override {
    if (!SkipReason().empty()) GTEST_SKIP() << SkipReason();
    ASSERT_NE(suite_, nullptr);
    ASSERT_EQ(suite_->failure, "");
  }

  static void Deploy() {
    Suite& s = *suite_;
    const auto& tls = testing_kit::TlsFixture();
    ASSERT_TRUE(tls.ok) << tls.error;
    ASSERT_EQ(::chmod(s.dir.path().c_str(), 0755), 0);
    for (const char* dir : {kEtcDir, kBinDir, "/usr/sap", "/usr/local/bin"}) {
      ASSERT_EQ(testing_kit::MountTmpfs(dir), "") << dir;
    }
    const User db2 = Lookup(testing_kit::kDb2User);
    ASSERT_FALSE(db2.home.empty());
    ASSERT_EQ(testing_kit::MountTmpfs(db2.home, 0755, db2.uid, db2.gid), "");
    boot_test::ResetProductDirs();
    if (HasFatalFailure()) return;

    // SAP HANA's system directories, its administrator's log directory for
    // hana_backint, and the database files behind the test's ODBC driver.
    const User adm = Lookup(testing_kit::kSapAdminUser);
    ASSERT_TRUE(MakeDir(kSapOpt, 0755, adm.uid, adm.gid));
    ASSERT_TRUE(MakeDir(kSapWork, 0755, adm.uid, adm.gid));
    ASSERT_TRUE(MakeDir("/var/log/velmor/sap_hana_v2", 0770, adm.uid, adm.gid));
    ASSERT_TRUE(MakeDir(s.dir.File("hana"), 0755));
    s.hana = std::make_unique<suite_e2e::HanaFiles>(s.dir.File("hana"), kSid, kInstance, "hxehost");
    ASSERT_TRUE(s.hana->ok()) << s.hana->error();
    // host_agent connects as the administrator, who owns the driver and the
    // files beside it.
    ASSERT_EQ(std::system(("cp " + platform::ShellQuote(VLM_E2E_HANA_ODBC) + " " +
                           platform::ShellQuote(HanaDriver()) + " && chown -R " +
                           testing_kit::kSapAdminUser + ":" + testing_kit::kSapGroup + " " +
                           platform::ShellQuote(s.hana->dir()))
                              .c_str()),
              0);

    // The cluster's KV snapshot service, presenting the cluster certificate.
    kvsnapshot_test::TestKVSnapshotServer::Options kv_options;
    kv_options.cluster_certificate = true;
    s.kv_state = std::make_shared<kvsnapshot_test::InMemoryKVSnapshotHandler>();
    s.kv = std::make_unique<kvsnapshot_test::TestKVSnapshotServer>(s.kv_state, kv_options);

    // The guest channel: a vmtoolsd that keeps each variable as a file. It
    // must be in place before host_agent starts (the watcher looks once).
    s.vars = s.dir.File("vars");
    ASSERT_TRUE(MakeDir(s.vars, 0700));
    ASSERT_TRUE(platform_testing::WriteScript(
        "/usr/local/bin/vmtoolsd",
        "vars='" + s.vars + "'\n"
        "case \"$1\" in --version) exit 0 ;; --cmd) ;; *) exit 2 ;; esac\n"
        "case \"$2\" in\n"
        "  'info-get '*) key=${2#info-get }; [ -f \"$vars/$key\" ] || exit 1; cat \"$vars/$key\" ;;\n"
        "  'info-set '*) rest=${2#info-set }; key=${rest%% *}; printf '%s' \"${rest#* }\" > \"$vars/$key\" ;;\n"
        "  *) exit 2 ;;\n"
        "esac\n"));

    s.boot = std::make_unique<boot_test::BootAgent>(s.dir.File("boot.log"));
    ASSERT_TRUE(s.boot->listening()) << s.boot->Log();
    auto c = boot_test::ConnectBoot(s.boot->port());

    // The programs and the agent's TLS files, through the second protocol.
    vxa::DeployBackupAgentRequest d;
    boot_test::UploadContent(c, ReadFile(vxa_test::AgentBinary()),
                             std::string(kBinDir) + "/host_agent");
    ASSERT_EQ(std::system((std::string("mkdir -p ") + kSapV2Dir).c_str()), 0);
    boot_test::UploadContent(c, ReadFile(BuiltProgram("saphana/backint/hana_backint")),
                             std::string(kSapV2Dir) + "/hana_backint");
    d.__set_hana_backint_binary("");
    const std::string ora = BuiltProgram("sql/oracle/helper/ora_helper");
    if (PathExists(ora)) {
      boot_test::UploadContent(c, ReadFile(ora), std::string(kBinDir) + "/ora_helper");
      d.__set_oracle_binary("");
      s.oracle_deployed = true;
    }
    // The agent's key where the SAP HANA set-up shares it with sapsys.
    const std::string key = std::string(kKeysDir) + "/agent.pem";
    const std::string cert = std::string(kKeysDir) + "/agent.crt";
    boot_test::UploadContent(c, ReadFile(tls.server_key), key);
    boot_test::UploadContent(c, ReadFile(tls.server_cert), cert);
    boot_test::UploadContent(c, ReadFile(tls.ca_cert), boot_test::kTrustedCert);
    if (HasFatalFailure()) return;

    const std::string sandbox = std::string(kEtcDir) + "/agent";
    ASSERT_EQ(::mkdir(sandbox.c_str(), 0755), 0);
    s.agent_port = vxa_test::UnusedPort();
    std::string flags = "--port=" + std::to_string(s.agent_port) + "\n";
    for (const std::string& f : vxa_test::SandboxFlags(sandbox)) flags += f + "\n";
    flags += "--ssl_priv_key=" + key + "\n--ssl_pub_key=" + cert + "\n--ssl_trusted_cert=" +
             boot_test::kTrustedCert + "\n";
    d.__set_agent_parameters(flags);
    d.agent_version = "9.1.0";
    s.oci_fixture = s.dir.File("oci_fixture.json");
    s.oci_record = s.dir.File("oci_record");
    ASSERT_TRUE(WriteFile(std::string(kCtlDir) + "/start_hook",
                          std::string(kBinDir) + "/host_agent --flagfile=" + kConfDir + "/agent_flags.conf > " +
                              kCtlDir + "/host_agent.log 2>&1 &\n"
                              "echo $! > " + kCtlDir + "/pid\n"));
    vxa::DeployBackupAgentResponse r;
    c->deployBackupAgentV1(r, d);
    ASSERT_EQ(r.status.code, 0) << boot_test::Message(r.status);
    if (s.oracle_deployed) {
      const std::string why = oracle::WrapHelperWithVariables(
          {{"VLM_OCI_STANDIN_FIXTURE", s.oci_fixture}, {"VLM_OCI_STANDIN_RECORD", s.oci_record}});
      ASSERT_EQ(why, "");
    }
    ASSERT_TRUE(vxa_test::WaitForPort(s.agent_port, std::chrono::seconds(60))) << AgentLog();
  }

  static std::string AgentLog() { return ReadFile(std::string(kCtlDir) + "/host_agent.log"); }

  static vxa_test::Client Agent(const std::string& service) {
    return vxa_test::Connect(suite_->agent_port, service);
  }

  static vxa::SapHanaConnectionProperties HanaProps() {
    vxa::SapHanaConnectionProperties p;
    p.sid = kSid;
    p.instance_number = kInstance;
    p.port = "39013";
    p.query_timeout_secs = 30;
    p.driver_path = HanaDriver();
    p.__set_username("SYSTEM");
    p.__set_password("manager");
    return p;
  }

  // The test's ODBC driver, beside the database files it opens.
  static std::string HanaDriver() { return suite_->dir.File("hana") + "/libodbcHDB.so"; }

  static std::string ParamLink() {
    return std::string(kSapOpt) + "/hdbconfig/paramfile_" + kDb + ".ini";
  }
  static std::string ParamFile() {
    return std::string(kSapV2Dir) + "/" + kSid + "/" + kDb + "/paramfile_" + kDb + ".ini";
  }
  static std::string BackintLink() { return std::string(kSapOpt) + "/hdbbackint"; }

  // Configures the database for backint once: configureSapBackint, then the
  // parameter file. The result is kept for every test that needs it.
  struct Configured {
    vxa::ConfigureSapBackintResponse configure;
    vxa::SetupSapBackintResponse setup;
    bool written_by_test = false;
    std::string failure;
  };
  static const Configured& Configure() {
    static Configured* done = nullptr;
    if (done != nullptr) return *done;
    done = new Configured;
    auto c = Agent("BackupAgentSaphana");
    vxa::BackupAgentSaphanaClient client(c.protocol);
    vxa::ConfigureSapBackintRequest configure;
    configure.connection_properties = HanaProps();
    configure.db_name = kDb;
    client.configureSapBackint(done->configure, configure);

    vxa::SetupSapBackintRequest setup;
    setup.connection_properties = HanaProps();
    setup.db_id = "42";
    setup.db_name = kDb;
    setup.node_ips = {"127.0.0.1"};
    client.setupSapBackint(done->setup, setup);
    if (done->setup.status.message == kUnimplemented) {
      // This host_agent does not serve setupSapBackint yet: write the file
      // the way that call does (the agent's parameter-file writer, then
      // owner <sid>adm). Remove once setupSapBackint is served.
      const User adm = Lookup(testing_kit::kSapAdminUser);
      const std::string dir = ParamFile().substr(0, ParamFile().rfind('/'));
      const utils::Status s = MakeDir(dir, 0755)
                                  ? saphana::ParamFileHelper().CreateOrUpdateParamfileHelper(
                                        kSid, "39013", kInstance, 30, kDb, "42", {"127.0.0.1"},
                                        ParamFile())
                                  : utils::Status::FromGenericExcepshun("mkdir " + dir);
      if (!s.ok() || ::chown(ParamFile().c_str(), adm.uid, adm.gid) != 0 ||
          ::chmod(ParamFile().c_str(), 0640) != 0) {
        done->failure = "writing the parameter file: " + s.ToString();
      }
      done->written_by_test = true;
    }
    if (done->failure.empty()) AddClusterSettings(&done->failure);
    return *done;
  }

  // The site's cluster settings that the test's KV snapshot server needs:
  // its port and the cluster certificate, readable by <sid>adm.
  static void AddClusterSettings(std::string* failure) {
    const auto& tls = testing_kit::TlsFixture();
    const User adm = Lookup(testing_kit::kSapAdminUser);
    const std::string dir = ParamFile().substr(0, ParamFile().rfind('/'));
    const std::string key = dir + "/cluster.key", cert = dir + "/cluster.pem";
    std::string text = ReadFile(ParamFile());
    if (text.empty()) {
      *failure = "no parameter file at " + ParamFile();
      return;
    }
    if (!WriteFile(key, ReadFile(tls.cluster_key), 0600) ||
        !WriteFile(cert, ReadFile(tls.cluster_cert), 0644) ||
        ::chown(key.c_str(), adm.uid, adm.gid) != 0) {
      *failure = "copying the cluster certificate";
      return;
    }
    if (text.back() != '\n') text += "\n";
    text += "kv_snapshot_port = " + std::to_string(suite_->kv->port()) +
            "\nssl_priv_key_path = " + key + "\nssl_pub_key_path = " + cert +
            "\nmax_num_workers = 2\nbackoff_min_ms = 10\nbackoff_max_ms = 100\n";
    if (!testing_kit::WriteWholeFile(ParamFile(), text)) *failure = "rewriting the parameter file";
  }

  // Runs hana_backint as SAP HANA does: through the configured link, as
  // <sid>adm, with the configured parameter file. Returns the answer lines
  // behind the header.
  static std::string Backint(const std::string& function, const std::string& input,
                             const std::string& ebid) {
    const User adm = Lookup(testing_kit::kSapAdminUser);
    const std::string in = std::string(kSapWork) + "/" + function + ".in";
    const std::string out = std::string(kSapWork) + "/" + function + ".out";
    EXPECT_TRUE(testing_kit::WriteWholeFile(in, input));
    EXPECT_TRUE(testing_kit::WriteWholeFile(out, ""));
    for (const auto& p : {in, out}) EXPECT_EQ(::chown(p.c_str(), adm.uid, adm.gid), 0);
    // SAP HANA starts the program through the link in its own directory.
    const suite_e2e::ProgramRun r = suite_e2e::RunProgram(
        {BackintLink(), "-u", kSid, "-f", function, "-p", ParamLink(), "-i", in, "-o", out, "-s",
         ebid},
        {std::string("SAPSYSTEMNAME=") + kSid}, "", adm.uid, adm.gid, testing_kit::kSapAdminUser);
    EXPECT_EQ(r.status, 0) << function << ": " << r.out;
    const std::string answers = ReadFile(out);
    const size_t header = answers.find('\n');
    return header == std::string::npos ? answers : answers.substr(header + 1);
  }

  // What the stand-in OCI answers for the test's database ORCL: every
  // statement discovery sends, by its exact text.
  static std::string OracleFixture(const std::string& host) {
    using suite_e2e::OciStatement;
    const std::vector<std::string> statements = {
        OciStatement(oracle::kDbCheckQuery, "t", R"([["ORCL"]])"),
        OciStatement(oracle::kCheckRacOrStandAloneQuery, "t", R"([["FALSE"]])"),
        OciStatement(oracle::kDbUniqueNameQuery, "t", R"([["orcl_site1"]])"),
        OciStatement(oracle::kIsCdbSupportedQuery, "t", R"([["FALSE"]])"),
        OciStatement(oracle::kDbDetailQuery, "ntttttnt",
                     R"([[3000000001, "ORCL", "ARCHIVELOG", "READ WRITE", "PRIMARY",
                          "Linux x86 64-bit", 1, "CURRENT"]])"),
        OciStatement(oracle::kLogArchiveConfigQuery, "t",
                     R"j([["DG_CONFIG=(orcl_site1,orcl_site2)"]])j"),
        OciStatement(oracle::kIsExadataQuery, "t", R"([["FALSE"]])"),
        OciStatement(oracle::kInstanceQuery, "ttttttn",
                     "[[\"ORCL\", " + suite_e2e::JsonText(host) +
                         ", \"19.0.0.0.0\", \"OPEN\", \"PRIMARY_INSTANCE\", \"ACTIVE\", 1]]"),
        OciStatement(oracle::kDbFullVersionQuery, "t", R"([["19.3.0.0.0"]])"),
        OciStatement(oracle::kTablespaceQuery, "ttt",
                     R"([["SYSTEM", "YES", "NO"], ["USERS", "YES", "YES"]])"),
        OciStatement(oracle::kDataGuardConfigQuery, "t", R"([["orcl_site1"], ["orcl_site2"]])"),
        OciStatement(oracle::kGetDatafilesSizeMBQuery, "n", "[[2048]]"),
        OciStatement(oracle::kDatabaseOpenModeQuery, "t", R"([["READ WRITE"]])"),
        OciStatement(oracle::kGetDbaSegmentsSizeMBQuery, "n", "[[1536]]"),
        OciStatement(oracle::kDatabaseRoleQuery, "t", R"([["PRIMARY"]])"),
        OciStatement(std::string(oracle::kArcLogRangesQuery) +
                         oracle::ArchivedLogDestFilter(false) +
                         oracle::kGroupByResetLogIdAndThreadNum,
                     "nnnnn", "[[300, 1, 10, 20, 512], [301, 1, 1, 2, 3]]"),
    };
    std::string fixture = "{\"logins\": [{\"user\": " +
                          suite_e2e::JsonText(testing_kit::kOracleUser) +
                          ", \"modes\": [0, 2]}], \"statements\": [";
    for (size_t i = 0; i < statements.size(); ++i) {
      fixture += (i > 0 ? ",\n" : "") + statements[i];
    }
    return fixture + "]}";
  }

  static Suite* suite_;
};

SuiteTest::Suite* SuiteTest::suite_ = nullptr;

TEST_F(SuiteTest, DeployedHostAgentServesTrustedClientsOnly) {
  // What boot_agent installed is what the build made.
  EXPECT_EQ(ReadFile(std::string(kBinDir) + "/host_agent"), ReadFile(vxa_test::AgentBinary()));
  EXPECT_EQ(ReadFile(std::string(kSapV2Dir) + "/hana_backint"),
            ReadFile(BuiltProgram("saphana/backint/hana_backint")));
  EXPECT_EQ(boot_test::ModeOf(std::string(kBinDir) + "/host_agent"), 0744);
  EXPECT_EQ(boot_test::CallArgs(), std::vector<std::string>{"start"});

  auto c = Agent("BackupAgent");
  vxa::BackupAgentClient client(c.protocol);
  vxa::PingResponse ping;
  client.ping(ping, vxa::PingRequest());
  EXPECT_EQ(ping.status.code, 0);

  const auto& tls = testing_kit::TlsFixture();
  bool refused = false;
  try {
    auto rogue = vxa_test::Connect(suite_->agent_port, "BackupAgent", tls.rogue_client_key,
                                   tls.rogue_client_cert);
    vxa::BackupAgentClient other(rogue.protocol);
    other.ping(ping, vxa::PingRequest());
  } catch (const apache::thrift::TException&) {
    refused = true;
  }
  EXPECT_TRUE(refused);
}

TEST_F(SuiteTest, OracleDiscoveryReturnsTheFixtureDatabase) {
#ifndef VLM_ORA_HELPER_OCI_STANDIN
  GTEST_SKIP() << "ora_helper is linked to an Oracle client (VLM_ORACLE_OCI_STANDIN=OFF); "
                  "this road needs the stand-in OCI's fixture answers";
#endif
  if (!suite_->oracle_deployed) GTEST_SKIP() << "this build has no ora_helper";
  const User ora = Lookup(testing_kit::kOracleUser);
  ASSERT_NE(ora.uid, 0u);
  char host[256] = {0};
  ::gethostname(host, sizeof(host) - 1);

  // The database: its home, what the stand-in OCI answers for it, and its
  // monitor process running as the Oracle user with the database's
  // ORACLE_SID and ORACLE_HOME in its environment.
  // The monitor runs the home's bin/oracle (a copy of sleep) as its owner,
  // or discovery would not believe it.
  const std::string home = suite_->dir.File("oracle/product/19.0.0/dbhome_1");
  ASSERT_TRUE(MakeDir(home + "/bin", 0755, ora.uid, ora.gid));
  const std::string oracle = home + "/bin/oracle";
  ASSERT_EQ(std::system(("cp /bin/sleep " + platform::ShellQuote(oracle)).c_str()), 0);
  ASSERT_EQ(::chown(oracle.c_str(), ora.uid, ora.gid), 0);
  ASSERT_TRUE(WriteFile(suite_->oci_fixture, OracleFixture(host), 0644));
  ASSERT_TRUE(WriteFile(suite_->oci_record, "", 0666));
  const pid_t pmon = suite_e2e::StartNamed(
      oracle, {"ora_pmon_ORCL", "600"},
      {"ORACLE_SID=ORCL", "ORACLE_HOME=" + home, "PATH=/usr/bin:/bin"}, ora.uid, ora.gid,
      testing_kit::kOracleUser);
  ASSERT_GT(pmon, 0);
  struct Stop {
    pid_t pid;
    ~Stop() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } stop{pmon};
  const std::string cmdline = "/proc/" + std::to_string(pmon) + "/cmdline";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (ReadFile(cmdline).compare(0, 14, std::string("ora_pmon_ORCL\0", 14)) != 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(ReadFile(cmdline).compare(0, 14, std::string("ora_pmon_ORCL\0", 14)), 0);

  auto c = Agent("BackupAgentOracle");
  vxa::BackupAgentOracleClient client(c.protocol);
  vxa::DiscoverOracleRequest request;
  request.oracle_sysdba_user = testing_kit::kOracleUser;
  request.oracle_query_user = testing_kit::kOracleUser;
  vxa::DiscoverOracleResponse r;
  client.discoverOracle(r, request);
  if (r.status.code == kNeverSet || r.status.message == kUnimplemented) {
    GTEST_SKIP() << "host_agent does not serve discoverOracle yet";
  }
  ASSERT_EQ(r.status.code, 0) << r.status.message << "\n" << AgentLog();
  EXPECT_TRUE(r.is_oracle_installed);
  EXPECT_TRUE(r.is_oracle_standalone_host);
  EXPECT_FALSE(r.__isset.oracle_cluster);
  EXPECT_FALSE(r.__isset.oracle_warning) << r.oracle_warning;
  ASSERT_EQ(r.oracle_databases.size(), 1u) << AgentLog();
  const vxa::OracleDatabase& db = r.oracle_databases[0];
  EXPECT_EQ(db.dbid, 3000000001);
  EXPECT_EQ(db.name, "ORCL");
  EXPECT_EQ(db.db_unique_name, "orcl_site1");
  EXPECT_EQ(db.sid, "ORCL");
  EXPECT_EQ(db.oracle_home, home);
  EXPECT_EQ(db.log_mode, "ARCHIVELOG");
  EXPECT_EQ(db.open_mode, "READ WRITE");
  EXPECT_EQ(db.database_role, "PRIMARY");
  EXPECT_EQ(db.inst_id, 1);
  EXPECT_FALSE(db.is_cluster_database);
  EXPECT_FALSE(db.is_cdb);
  EXPECT_FALSE(db.is_exadata);
  EXPECT_EQ(db.dg_db_unique_names, (std::vector<std::string>{"orcl_site1", "orcl_site2"}));
  EXPECT_EQ(db.log_archive_config, "DG_CONFIG=(orcl_site1,orcl_site2)");
  ASSERT_EQ(db.oracle_instances.size(), 1u);
  const vxa::OracleInstance& instance = db.oracle_instances[0];
  EXPECT_EQ(instance.instance_name, "ORCL");
  EXPECT_EQ(instance.host_name, host);
  EXPECT_EQ(instance.version, "19.3.0.0.0");  // the full release of a 19 instance
  EXPECT_EQ(instance.status, "OPEN");
  EXPECT_TRUE(instance.is_current_instance);
  ASSERT_EQ(db.oracle_tablespaces.size(), 2u);
  EXPECT_EQ(db.oracle_tablespaces[0].name, "SYSTEM");
  EXPECT_TRUE(db.oracle_tablespaces[0].included_in_database_backup);
  EXPECT_EQ(db.oracle_tablespaces[1].name, "USERS");
  EXPECT_TRUE(db.oracle_tablespaces[1].is_bigfile);
  EXPECT_EQ(db.datafiles_size_mb, 2048);
  EXPECT_EQ(db.dba_segments_size_mb, 1536);
  EXPECT_EQ(db.archived_log_size_mb, 512 + 3);

  // The statements reached the stand-in through the deployed helper, run as
  // the Oracle user with the database's SID and home.
  const std::string record = ReadFile(suite_->oci_record);
  const size_t session = record.find("session user=" + std::string(testing_kit::kOracleUser));
  ASSERT_NE(session, std::string::npos) << record;
  const std::string line = record.substr(session, record.find('\n', session) - session);
  EXPECT_NE(line.find(" euid=" + std::to_string(ora.uid) + " "), std::string::npos) << line;
  EXPECT_NE(line.find("ORACLE_SID=ORCL"), std::string::npos) << line;
  EXPECT_NE(line.find("ORACLE_HOME=" + home), std::string::npos) << line;
  EXPECT_NE(record.find(std::string("prepare ") + oracle::kTablespaceQuery + "\n"),
            std::string::npos);
}

TEST_F(SuiteTest, SapHanaConfigurationPointsTheDatabaseAtTheParameterFile) {
  const Configured& done = Configure();
  ASSERT_EQ(done.configure.status.code, 0) << done.configure.status.message << "\n" << AgentLog();
  ASSERT_EQ(done.failure, "");
  if (!done.written_by_test) {
    EXPECT_EQ(done.setup.status.code, 0) << done.setup.status.message;
  }

  // SAP HANA reaches the deployed program and the parameter file through
  // its own directory.
  char target[512] = {0};
  ASSERT_GT(::readlink(BackintLink().c_str(), target, sizeof(target) - 1), 0);
  EXPECT_EQ(std::string(target), std::string(kSapV2Dir) + "/hana_backint");
  char param_target[512] = {0};
  ASSERT_GT(::readlink(ParamLink().c_str(), param_target, sizeof(param_target) - 1), 0);
  EXPECT_EQ(std::string(param_target), ParamFile());
  const std::string params = ReadFile(ParamLink());
  for (const char* line : {"db_id = 42", "sid = HXE", "node_ips = 127.0.0.1,"}) {
    EXPECT_NE(params.find(line), std::string::npos) << line << " in\n" << params;
  }

  // The host layer's five settings are cleared, then the database's are set.
  const std::vector<std::string> altered = suite_->hana->Altered();
  ASSERT_EQ(altered.size(), 10u) << ::testing::PrintToString(altered);
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_NE(altered[i].find("'HOST', 'hxehost') UNSET"), std::string::npos) << altered[i];
  }
  EXPECT_NE(altered[5].find("'DATABASE', 'HXE') SET ('backup','catalog_backup_parameter_file')='" +
                            ParamLink() + "'"),
            std::string::npos)
      << altered[5];
  EXPECT_NE(altered[9].find("('backup','log_backup_using_backint')='true'"), std::string::npos)
      << altered[9];
}

TEST_F(SuiteTest, HanaBackintRoundTripAndInquireDeleteThroughHostAgent) {
  const Configured& done = Configure();
  ASSERT_EQ(done.configure.status.code, 0) << done.configure.status.message;
  ASSERT_EQ(done.failure, "");
  const User adm = Lookup(testing_kit::kSapAdminUser);
  const std::string data = std::string(kSapWork) + "/databackup_0_1";
  const std::string bytes = Random(3 << 20 | 12345, 7);
  ASSERT_TRUE(testing_kit::WriteWholeFile(data, bytes));
  ASSERT_EQ(::chown(data.c_str(), adm.uid, adm.gid), 0);

  EXPECT_EQ(Backint("backup", "#SOFTWAREID \"backint 1.06\" \"2.00\"\n#FILE " + Q(data) + "\n",
                    "EB_1"),
            "#SAVED \"EB_1\" " + Q(data) + " " + std::to_string(bytes.size()) + "\n");
  kvsnapshot_test::StoredInstance stored;
  ASSERT_TRUE(suite_->kv_state->Find({"42", data, "EB_1"}, &stored));
  EXPECT_TRUE(stored.complete);

  const std::string restored = std::string(kSapWork) + "/restored_0_1";
  EXPECT_EQ(Backint("restore", "#EBID \"EB_1\" " + Q(data) + " " + Q(restored) + "\n", "EB_1"),
            "#RESTORED \"EB_1\" " + Q(data) + "\n");
  EXPECT_TRUE(ReadFile(restored) == bytes) << "restored bytes differ from the backup";

  // The catalog side: host_agent runs the deployed program as <sid>adm.
  auto c = Agent("BackupAgentSaphana");
  vxa::BackupAgentSaphanaClient client(c.protocol);
  auto inquire = [&]() {
    vxa::InquireSapHanaBackupFilesRequest request;
    request.sid = kSid;
    request.db_name = kDb;
    request.backint_path = BackintLink();
    request.paramfile_path = ParamLink();
    for (const char* ebid : {"EB_1", "EB_9"}) {
      vxa::SapHanaInquireBackupFileRequestEntry e;
      e.__set_external_backup_id(ebid);
      e.__set_file_name(data);
      request.backup_files.push_back(e);
    }
    vxa::InquireSapHanaBackupFilesResponse r;
    client.inquireSapHanaBackupFiles(r, request);
    EXPECT_EQ(r.status.code, 0) << r.status.message << "\n" << AgentLog();
    std::vector<vxa::SapHanaInquireBackupFileStatusType::type> statuses;
    for (const auto& e : r.backup_file_entries) statuses.push_back(e.status);
    return statuses;
  };
  using IT = vxa::SapHanaInquireBackupFileStatusType;
  EXPECT_EQ(inquire(), (std::vector<IT::type>{IT::BACKUP, IT::NOT_FOUND}));

  vxa::DeleteSapHanaBackupFilesRequest del;
  del.sid = kSid;
  del.db_name = kDb;
  del.backint_path = BackintLink();
  del.paramfile_path = ParamLink();
  vxa::SapHanaDeleteBackupFileRequestEntry e;
  e.external_backup_id = "EB_1";
  e.file_name = data;
  del.backup_files.push_back(e);
  vxa::DeleteSapHanaBackupFilesResponse deleted;
  client.deleteSapHanaBackupFiles(deleted, del);
  ASSERT_EQ(deleted.status.code, 0) << deleted.status.message;
  ASSERT_EQ(deleted.backup_file_entries.size(), 1u);
  EXPECT_EQ(deleted.backup_file_entries[0].status, vxa::SapHanaDeleteBackupFileStatusType::DELETED);
  // The service keeps the object marked for deletion; backint no longer
  // lists it.
  ASSERT_TRUE(suite_->kv_state->Find({"42", data, "EB_1"}, &stored));
  EXPECT_TRUE(stored.deletion_hint);
  EXPECT_EQ(inquire(), (std::vector<IT::type>{IT::NOT_FOUND, IT::NOT_FOUND}));
}

TEST_F(SuiteTest, Db2DiscoveryOverTheFakeTree) {
  const std::string record = suite_->dir.File("db2_record");
  ASSERT_TRUE(WriteFile(record, "", 0666));
  auto tool = [&](const std::string& path, const std::string& output) {
    return platform_testing::WriteScript(
        path, "echo \"${0##*/} $(id -u)\" >> '" + record + "'\ncat <<'VLM_EOF'\n" + output +
                  "VLM_EOF\n");
  };
  const std::string root = suite_->dir.File("db2_install");
  ASSERT_TRUE(MakeDir(root + "/bin", 0755));
  ASSERT_TRUE(tool(root + "/bin/db2ilist", "db2inst1\n"));
  ASSERT_TRUE(tool(root + "/bin/db2",
                   " System Database Directory\n\n Number of entries in the directory = 1\n\n"
                   "Database 1 entry:\n\n"
                   " Database alias                       = SAMPLEA\n"
                   " Database name                        = SAMPLE\n"
                   " Catalog database partition number    = 0\n"));
  ASSERT_TRUE(tool("/usr/local/bin/db2ls",
                   "Install Path                       Level   Fix Pack   Install Date    "
                   "Installer UID\n"
                   "---------------------------------------------------------------------\n" +
                       root + "   11.5.8.0   0   Thu Jan  1 00:00:00 2026 CET   0\n"));
  char host[256] = {0};
  ::gethostname(host, sizeof(host) - 1);
  const User db2 = Lookup(testing_kit::kDb2User);
  ASSERT_TRUE(MakeDir(db2.home + "/sqllib", 0755, db2.uid, db2.gid));
  const std::string nodes = db2.home + "/sqllib/db2nodes.cfg";
  ASSERT_TRUE(WriteFile(nodes, "0 " + std::string(host) + " 0\n"));
  ASSERT_EQ(::chown(nodes.c_str(), db2.uid, db2.gid), 0);

  // The agent's identity, from which discovery takes this host's name.
  const std::string conf = std::string(kEtcDir) + "/agent/conf";
  ASSERT_TRUE(MakeDir(conf, 0755));
  ASSERT_TRUE(WriteFile(conf + "/uuid", "agent-e2e\n", 0644));
  ASSERT_TRUE(WriteFile(conf + "/agent_version", "9.1.0\n", 0644));

  auto c = Agent("BackupAgentDb2");
  vxa::BackupAgentDb2Client client(c.protocol);
  vxa::DiscoverDb2Request request;
  request.connection_properties.username = testing_kit::kDb2User;
  vxa::DiscoverDb2Response r;
  client.discoverDb2(r, request);
  ASSERT_EQ(r.status.code, 0) << r.status.message;
  ASSERT_EQ(r.db2_databases.size(), 1u);
  EXPECT_EQ(r.db2_databases[0].name, "SAMPLE");
  EXPECT_EQ(r.db2_databases[0].alias_name, "SAMPLEA");
  EXPECT_TRUE(r.db2_databases[0].is_catalog_node);
  EXPECT_EQ(r.instance_hosts, std::vector<std::string>{host});
  // db2ls ran as the instance owner, the installation's tools as root.
  const std::string ran = ReadFile(record);
  EXPECT_NE(ran.find("db2ls " + std::to_string(db2.uid) + "\n"), std::string::npos) << ran;
  EXPECT_NE(ran.find("db2 0\n"), std::string::npos) << ran;
}

TEST_F(SuiteTest, InjectSendsReadsThroughTheIngestServerToTheFileServer) {
  auto files = std::make_shared<ingest_test::InMemoryFileServer>();
  auto node = std::make_unique<ingest_test::TlsFileServer>(files);
  const vxa::IngestSettings saved = vxa::IngestServiceHandler::GetSettings();
  vxa::IngestSettings settings = ingest_test::SettingsFor(node->port());
  settings.port = 0;
  vxa::IngestServiceHandler::SetSettings(settings);
  const int listen_fd = vxa::IngestServiceHandler::OpenListeningSocket(settings);
  ASSERT_GE(listen_fd, 0);
  sockaddr_in addr{};
  socklen_t len = sizeof(addr);
  ::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::thread loop([listen_fd] { vxa::IngestServiceHandler::AcceptLoop(listen_fd); });

  const std::string big = inject_test::PatternBytes(3 << 20);
  files->AddFile("/node/db/data", "0123456789abcdef");
  files->AddFile("/node/db/big", big);
  const inject_test::ProbeResult r = inject_test::RunProbe(
      {"open64", "/mnt/src/db/data", "0", "0", "read", "$0", "4", "lseek", "$0", "-3",
       std::to_string(SEEK_END), "read", "$0", "10", "close", "$0", "open64", "/mnt/src/db/big",
       "0", "0", "readall", "$1", std::to_string(big.size())},
      {"VLM_INJECT_SRC_PATH=/mnt/src", "VLM_INJECT_DEST_PATH=/node",
       "VLM_INJECT_VXA_PORT=" + std::to_string(ntohs(addr.sin_port)),
       "VLM_INJECT_CHANNEL_IP_MAP=db:127.0.0.1", "VLM_INJECT_IP_ADDR=10.8.8.8"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.lines, (std::vector<std::string>{
                         "open64 fd 0", "read 4 0 " + inject_test::Hex("0123"), "lseek 13 0",
                         "read 3 0 " + inject_test::Hex("def"), "close 0 0", "open64 fd 0",
                         "readall " + std::to_string(big.size()) + " " +
                             inject_test::FnvHex(big) + " 0 0"}))
      << r.err;
  EXPECT_GE(node->connections_opened(), 1);

  ::shutdown(listen_fd, SHUT_RDWR);
  loop.join();
  ::close(listen_fd);
  EXPECT_TRUE(node->WaitClosed(node->connections_opened()));
  node.reset();
  vxa::IngestServiceHandler::SetSettings(saved);
}

TEST_F(SuiteTest, RecoveryWatcherRunsAPostScriptFromTheGuestChannel) {
  const std::string done = suite_->dir.File("post_script_ran");
  const std::string status_var = suite_->vars + "/" + watcher::kVmWareVelmorCommandStatus;
  ASSERT_TRUE(testing_kit::WriteWholeFile(
      suite_->vars + "/" + watcher::kVmWareVelmorCommand,
      "{\"command\": \"runPostScript\", \"version\": \"7\", \"postScript\": \"" +
          utils::base64_encode("echo ran as $(id -u) >> " + done) + "\"}"));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (ReadFile(status_var).find("SUCCESS") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(ReadFile(status_var), "{ \"status\": \"SUCCESS\", \"version\": \"7\" }") << AgentLog();
  EXPECT_EQ(ReadFile(done), "ran as 0\n");
}

TEST_F(SuiteTest, HanaBackintLegacyRoundTripThroughTheFakeCluster) {
  const std::string program = BuiltProgram("hana_backint_legacy/hana_backint_legacy");
  const auto& tls = testing_kit::TlsFixture();
  const User adm = Lookup(testing_kit::kSapAdminUser);
  const std::string data_mv = "ManagedVolume:::e2e-data", log_mv = "ManagedVolume:::e2e-log";
  vxa_test::AgentProcess cluster(
      BuiltProgram("hana_backint_legacy/tests/vlm_fake_cluster_rest"),
      {tls.server_cert, tls.server_key, "e2e-user", "e2e-password", "0", data_mv, log_mv},
      suite_->dir.File("fake_cluster.log"), {});
  ASSERT_TRUE(cluster.WaitForLog("port ", std::chrono::seconds(30))) << cluster.Log();
  const std::string log = cluster.Log();
  const int port = std::atoi(log.c_str() + log.find("port ") + 5);

  // The program's log directory, and the volumes' channels, presented to
  // the program as mounted NFS exports.
  ASSERT_TRUE(MakeDir("/var/log/velmor/sap_hana", 0770, adm.uid, adm.gid));
  const std::string mounts = "/usr/sap/HXE/legacy";
  ASSERT_TRUE(MakeDir(mounts + "/data", 0755, adm.uid, adm.gid));
  ASSERT_TRUE(MakeDir(mounts + "/log", 0755, adm.uid, adm.gid));
  const std::string table = "127.0.0.1:/export/" + data_mv + " " + mounts +
                            "/data nfs rw,relatime 0 0\n127.0.0.1:/export/" + log_mv + " " +
                            mounts + "/log nfs rw,relatime 0 0\n";
  // The program's view: the channels mounted, the cluster answering.
  const suite_e2e::ProgramRun view = suite_e2e::RunProgram(
      {"/bin/cat", "/proc/mounts"}, {}, table, adm.uid, adm.gid, testing_kit::kSapAdminUser);
  ASSERT_EQ(view.status, 0) << view.out;
  EXPECT_NE(view.out.find(table), std::string::npos) << view.out;
  EXPECT_TRUE(vxa_test::WaitForPort(port, std::chrono::seconds(10)));
  if (!PathExists(program)) GTEST_SKIP() << "this build has no hana_backint_legacy";

  const std::string params = mounts + "/param.ini";
  ASSERT_TRUE(WriteFile(params,
                        "[velmor]\nhostname = 127.0.0.1\nport = " + std::to_string(port) +
                            "\ncert_file = " + tls.ca_cert +
                            "\nvalidate_cert = false\nenable_sendlog_data_backups = false\n"
                            "heartbeat_time_sec = 1\nsnapshot_status_polling_interval_sec = 1\n"
                            "max_begin_retry_delay_sec = 1\n[user]\nusername = e2e-user\n"
                            "password = " + suite_e2e::EncipherLegacyPassword("e2e-password") +
                            "\n[HXE]\ndata_mv_id = " + data_mv + "\ndata_mount_path = " + mounts +
                            "/data\nlog_mv_id = " + log_mv + "\nlog_mount_path = " + mounts +
                            "/log\n",
                        0644));

  const std::string data = std::string(kSapWork) + "/HXE/databackup_legacy_0_1";
  ASSERT_TRUE(MakeDir(std::string(kSapWork) + "/HXE", 0755, adm.uid, adm.gid));
  const std::string bytes = Random(1 << 20 | 777, 11);
  ASSERT_TRUE(testing_kit::WriteWholeFile(data, bytes));
  ASSERT_EQ(::chown(data.c_str(), adm.uid, adm.gid), 0);
  auto run = [&](const std::string& function, const std::vector<std::string>& extra,
                 const std::string& input) {
    const std::string in = std::string(kSapWork) + "/legacy_" + function + ".in";
    const std::string out = std::string(kSapWork) + "/legacy_" + function + ".out";
    EXPECT_TRUE(testing_kit::WriteWholeFile(in, input));
    EXPECT_TRUE(testing_kit::WriteWholeFile(out, ""));
    for (const auto& p : {in, out}) EXPECT_EQ(::chown(p.c_str(), adm.uid, adm.gid), 0);
    std::vector<std::string> argv = {program, "-u", kSid, "-f", function, "-p", params,
                                     "-i", in, "-o", out};
    argv.insert(argv.end(), extra.begin(), extra.end());
    const suite_e2e::ProgramRun r = suite_e2e::RunProgram(
        argv, {std::string("SAPSYSTEMNAME=") + kSid, "PATH=/usr/bin:/bin"}, table, adm.uid,
        adm.gid, testing_kit::kSapAdminUser);
    EXPECT_EQ(r.status, 0) << function << ": " << r.out;
    const std::string answers = ReadFile(out);
    const size_t header = answers.find('\n');
    return header == std::string::npos ? answers : answers.substr(header + 1);
  };

  const std::string saved =
      run("backup", {"-s", "1700000001", "-c", "1", "-l", "COMPLETE"},
          "#SOFTWAREID \"backint 1.06\" \"2.00\"\n#FILE " + Q(data) + "\n");
  const std::string prefix = "#SAVED \"";
  ASSERT_EQ(saved.compare(0, prefix.size(), prefix), 0) << saved;
  const std::string ebid = saved.substr(prefix.size(), saved.find('"', prefix.size()) - prefix.size());
  EXPECT_EQ(saved, prefix + ebid + "\" " + Q(data) + " " + std::to_string(bytes.size()) + "\n");

  const std::string restored = std::string(kSapWork) + "/HXE/restored_legacy_0_1";
  EXPECT_EQ(run("restore", {"-s", "1700000001"},
                "#EBID " + Q(ebid) + " " + Q(data) + " " + Q(restored) + "\n"),
            "#RESTORED " + Q(ebid) + " " + Q(data) + "\n");
  EXPECT_TRUE(ReadFile(restored) == bytes) << "restored bytes differ from the backup";
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (::geteuid() != 0) {
    SkipReason() = "needs root for private mount and PID namespaces";
    return RUN_ALL_TESTS();
  }
  int status = 1;
  const std::string why = suite_e2e::RunSuiteInNamespaces(&status);
  if (!why.empty()) {
    std::fprintf(stderr, "the suite could not run in its namespaces: %s\n", why.c_str());
    return 1;
  }
  return status;
}
