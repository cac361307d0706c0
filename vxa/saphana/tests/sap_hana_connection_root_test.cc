// The SAP HANA handler and agent over real connection processes: host_agent
// in its connection mode, run as the throwaway administrator hxeadm, loads a
// test ODBC driver that hxeadm owns (the SQLite stand-in's files beside it)
// and, at the forced-load path, a library that records who loads it, or one
// that takes the process over and answers as a hostile system would. /usr/sap
// is a tmpfs of a private mount namespace. Needs root.
// The service header comes first: the ODBC headers define BOOL.
#include "vxa/backup_agent_saphana.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sql/saphana/connection_channel.h"
#include "sql/saphana/connection_process.h"
#include "sql/saphana/tests/growth_bounds.h"
#include "sql/saphana/tests/log_lines.h"
#include "sql/saphana/tests/resident_growth.h"
#include "testing/log_records.h"
#include "testing/namespaces.h"
#include "testing/temp_dir.h"
#include "testing/test_users.h"
#include "utils/filesystem_impl.h"
#include "utils/identity.h"
#include "vxa/backup_agent_helper.h"
#include "vxa/saphana/file_copy_util_impl.h"
#include "vxa/saphana/sap_hana_agent.h"
#include "vxa/saphana/sap_hana_utils.h"
#include "vxa/saphana/tests/hana_stand_in.h"

#if defined(__SANITIZE_ADDRESS__)
// A small quarantine of freed blocks, so that the resident memory a test
// measures is what the code holds, not what the sanitizer holds back.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=16"; }
#endif

namespace vxa {
namespace {

using Clock = std::chrono::steady_clock;
using testing_kit::ReadWholeFile;

std::string* skip_reason = nullptr;

const char kExe[] = "/usr/sap/HXE/HDB90/exe";

std::vector<std::string> Lines(const std::string& path) {
  std::string text;
  ReadWholeFile(path, &text);
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

void Shell(const std::string& command) { ASSERT_EQ(0, system(command.c_str())) << command; }

class SapHanaConnectionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    skip_reason = new std::string(testing_kit::EnterPrivateMountNamespaceWithTestUsers());
  }

  void SetUp() override {
    if (!skip_reason->empty()) GTEST_SKIP() << *skip_reason;
    std::string reason;
    ASSERT_EQ(0, utils::ResolveIdentity(testing_kit::kSapAdminUser, false, &admin_, &reason))
        << reason;
    ASSERT_EQ("", testing_kit::MountTmpfs("/usr/sap"));
    Shell(std::string("mkdir -p ") + kExe + " && chown -R hxeadm:sapsys /usr/sap/HXE");
    stand_in_.SetSystemOverview("HXE", "90", "2.00.056.00");
    stand_in_.AddDatabase("SYSTEMDB", "YES");
    stand_in_.AddDatabase("HXE", "YES");
    stand_in_.AddHost("localhost", "MASTER");
    // The driver and the database files are the administrator's.
    driver_ = stand_in_.dir() + "/libodbcHDB.so";
    Shell(std::string("cp ") + VLM_SAPHANA_TEST_ODBC_DRIVER + " " + driver_ +
          " && chown -R hxeadm:sapsys " + stand_in_.dir());
    lib_dir_ = tmp_.File("lib64");
    ASSERT_EQ(0, mkdir(lib_dir_.c_str(), 0755));
    FLAGS_host_lib_path = lib_dir_;
    FLAGS_saphana_connect_timeout_sec = 30;

    auto fs = utils::filesystem::FileSystemInterface::GetDefault();
    options_.conf_dir = tmp_.File("conf");
    helper_ = std::make_shared<BackupAgentHelper>(options_, fs);
    auto factory = std::make_shared<saphana::DatabaseFactory>(saphana::ConnectionProgram{
        VLM_HOST_AGENT, {"host_agent", saphana::connection::kConnectionProcessMode}});
    helper_->sap_hana_agent = std::make_unique<saphana::SapHanaAgent>(
        factory, fs, std::make_shared<saphana::FileCopyUtilImpl>(fs));
    handler_ = std::make_unique<BackupAgentSaphanaHandler>(helper_);
  }

  void TearDown() override {
    umount2("/usr/sap", MNT_DETACH);
    FLAGS_hdbnsutil_cmd = "";
    FLAGS_sec_dir_cmd = "";
    FLAGS_host_lib_path = "/lib64/";
    FLAGS_saphana_connect_timeout_sec = 60;
    FLAGS_saphana_host_reset_timeout_sec = 1800;
    FLAGS_saphana_statement_row_memory_mib = 1024;
  }

  SapHanaConnectionProperties Props() const {
    SapHanaConnectionProperties p = saphana_testing::SystemConnection(driver_);
    p.query_timeout_secs = 5;
    return p;
  }

  const saphana::SapHanaAgent& agent() const { return *helper_->sap_hana_agent; }

  // The administrator's library at the forced-load path takes the
  // connection process over and answers as mode says
  // (sql/saphana/tests/hostile/hostile_child.cc).
  void Hostile(const std::string& mode) {
    const std::string libcpp = std::string(kExe) + "/libstdc++.so.6";
    Shell(std::string("cp ") + VLM_SAPHANA_HOSTILE_CHILD + " " + libcpp +
          " && chown hxeadm:sapsys " + libcpp);
    ASSERT_TRUE(testing_kit::WriteWholeFile(std::string(kExe) + "/hostile.mode", mode));
  }
  std::vector<std::string> Connects() const { return Lines(stand_in_.dir() + "/connects.log"); }

  testing_kit::TempDir tmp_;
  saphana_testing::HanaStandIn stand_in_;
  utils::Identity admin_;
  std::string driver_, lib_dir_;
  BackupAgentOptions options_;
  std::shared_ptr<BackupAgentHelper> helper_;
  std::unique_ptr<BackupAgentSaphanaHandler> handler_;
};

TEST_F(SapHanaConnectionTest, ForcedLoadAndDriverRunOnlyAsTheAdministrator) {
  const std::string libcpp = std::string(kExe) + "/libstdc++.so.6";
  Shell(std::string("cp ") + VLM_SAPHANA_RECORD_UIDS + " " + libcpp + " && chown hxeadm:sapsys " +
        libcpp);

  DiscoverSapHanaRequest discover;
  discover.connection_properties = Props();
  DiscoverSapHanaResponse discovered;
  handler_->discoverSapHana(discovered, discover);
  ASSERT_EQ(0, discovered.status.code) << discovered.status.message;
  ASSERT_EQ(2u, discovered.sap_hana_databases.size());
  EXPECT_EQ("SYSTEMDB", discovered.sap_hana_databases[0].name);
  EXPECT_EQ("HXE", discovered.sap_hana_databases[1].name);
  ASSERT_EQ(1u, discovered.sap_hana_hosts.size());
  EXPECT_EQ("localhost", discovered.sap_hana_hosts[0].hostname);
  EXPECT_EQ("2.00.056.00", discovered.version);
  ASSERT_TRUE(discovered.__isset.current_timestamp_utc);
  EXPECT_TRUE(std::regex_match(discovered.current_timestamp_utc,
                               std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")))
      << discovered.current_timestamp_utc;

  FLAGS_hdbnsutil_cmd = "echo 'operation mode: primary'";
  GetSapHanaHostTypeRequest validate;
  validate.connection_properties = Props();
  GetSapHanaHostTypeResponse validated;
  handler_->getSapHanaHostType(validated, validate);
  ASSERT_EQ(0, validated.status.code) << validated.status.message;
  EXPECT_EQ(SapHanaHostType::PRIMARY_MASTER, validated.host_type);

  // Every connection force-loaded the library and connected, each time as
  // the administrator in all three ids, in the administrator's environment.
  const std::string uid = std::to_string(admin_.uid);
  const std::vector<std::string> loads = Lines(std::string(kExe) + "/uids.log");
  const std::vector<std::string> connects = Connects();
  EXPECT_GE(loads.size(), 5u);
  EXPECT_EQ(loads.size(), connects.size());
  for (const std::string& load : loads) EXPECT_EQ(uid + " " + uid + " " + uid, load);
  for (const std::string& connect : connects) {
    EXPECT_NE(std::string::npos, connect.find(" uids=" + uid + " " + uid + " " + uid + " "))
        << connect;
    EXPECT_NE(std::string::npos, connect.find(" SECUDIR=<unset> HOME=" + admin_.home + " "))
        << connect;
  }
  // Nothing of it is in this process.
  std::string maps;
  ASSERT_TRUE(ReadWholeFile("/proc/self/maps", &maps));
  EXPECT_EQ(std::string::npos, maps.find(libcpp));
  EXPECT_EQ(std::string::npos, maps.find(driver_));
}

TEST_F(SapHanaConnectionTest, EncryptedConnectionGetsSecudirInItsOwnEnvironment) {
  const std::string crypto_dir = tmp_.File("crypto");
  ASSERT_EQ(0, mkdir(crypto_dir.c_str(), 0755));
  ASSERT_TRUE(testing_kit::WriteWholeFile(crypto_dir + "/libsapcrypto.so", "crypto library"));
  FLAGS_sec_dir_cmd = "echo /usr/sap/HXE/HDB90/sec";
  SapHanaConnectionProperties p = Props();
  p.__set_should_encrypt(true);
  p.__set_crypto_lib_path(crypto_dir + "/libsapcrypto.so");
  p.__set_should_validate_certificate(false);
  std::string version;
  utils::Status status = agent().GetSystemInformation(p, &version);
  ASSERT_TRUE(status.ok()) << status.ToFullString();
  EXPECT_EQ("2.00.056.00", version);
  EXPECT_NE(std::string::npos, Connects().back().find(" SECUDIR=/usr/sap/HXE/HDB90/sec "));
  EXPECT_EQ(nullptr, std::getenv("SECUDIR"));

  status = agent().GetSystemInformation(Props(), &version);
  ASSERT_TRUE(status.ok()) << status.ToFullString();
  EXPECT_NE(std::string::npos, Connects().back().find(" SECUDIR=<unset> "));
}

// A system that never answers the connect holds only its own call, until the
// connect deadline; a call to another system at the same time answers.
TEST_F(SapHanaConnectionTest, ConnectThatNeverReturnsFailsAtItsDeadline) {
  FLAGS_saphana_connect_timeout_sec = 3;
  SapHanaConnectionProperties hanging = Props();
  hanging.port = "hang";
  utils::Status hung;
  Clock::time_point hung_at;
  const Clock::time_point start = Clock::now();
  std::thread hang([&] {
    std::string version;
    hung = agent().GetSystemInformation(hanging, &version);
    hung_at = Clock::now();
  });
  // The other call starts once the first one's child is inside the connect.
  const Clock::time_point until = start + std::chrono::seconds(10);
  while (Connects().empty() && Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::string version;
  const utils::Status answered = agent().GetSystemInformation(Props(), &version);
  const Clock::time_point answered_at = Clock::now();
  hang.join();

  ASSERT_TRUE(answered.ok()) << answered.ToFullString();
  EXPECT_EQ("2.00.056.00", version);
  EXPECT_LT(answered_at, hung_at);
  EXPECT_EQ("Failed to connect to database", hung.Message());
  const double took = std::chrono::duration<double>(hung_at - start).count();
  EXPECT_GE(took, 2.9);
  EXPECT_LT(took, 20.0);
  // The hung child is gone.
  const std::vector<std::string> connects = Connects();
  ASSERT_EQ(2u, connects.size());
  ASSERT_NE(std::string::npos, connects[0].find("SERVERNODE=localhost:hang"));
  const pid_t pid = std::atoi(connects[0].c_str() + 4);  // "pid=<n> ..."
  ASSERT_GT(pid, 0);
  EXPECT_NE(0, kill(pid, 0));
}

// The file catalog answered with rows of 12 NULLs without end, one byte a
// value on the wire: the statement ends at what its rows cost root, not at
// their bytes; a long-lived system's real catalog still answers whole.
TEST_F(SapHanaConnectionTest, FileCatalogRowsAreChargedWhatTheyCostRoot) {
  SapHanaConnectionProperties p = Props();
  p.query_timeout_secs = 300;
  const std::vector<SapHanaBackupType::type> all_types;
  auto entries = std::make_shared<std::vector<SapHanaBackupCatalogFileEntry>>();
  {
    Hostile("catalog -1");
    saphana_testing::LogLines errors(google::GLOG_ERROR);
    const Clock::time_point start = Clock::now();
    saphana_testing::ResidentGrowth growth;
    const utils::Status status = agent().GetBackupFileCatalog(
        p, "HXE", all_types, -1, 0, std::numeric_limits<int64_t>::max(), entries);
    const long grown = growth.Mib();
    std::printf("endless NULL file catalog: failed after %.1f s, resident memory +%ld MiB\n",
                std::chrono::duration<double>(Clock::now() - start).count(), grown);
    EXPECT_EQ(0u, status.Message().rfind("Error while executing statement SELECT ", 0))
        << status.Message();
    EXPECT_NE(std::string::npos, status.Message().find("M_BACKUP_CATALOG_FILES"));
    EXPECT_TRUE(errors.Has(
        "sent rows that take more than 1073741824 bytes of memory for one statement"));
    EXPECT_TRUE(entries->empty());
    if (testing_kit::kResidentMemoryIsMeaningful) {
      EXPECT_LE(grown, 1024);
    } else {
      std::printf("resident memory not checked: a Debug or sanitizer build\n");
    }
  }

  Hostile("catalog 100000");
  const utils::Status status = agent().GetBackupFileCatalog(
      p, "HXE", all_types, -1, 0, std::numeric_limits<int64_t>::max(), entries);
  ASSERT_TRUE(status.ok()) << status.ToFullString();
  ASSERT_EQ(100000u, entries->size());
  const SapHanaBackupCatalogFileEntry& last = entries->back();
  EXPECT_EQ(1700000000000 + 99999, last.backup_id);
  EXPECT_EQ("EBID_99999_2024-01-01T00:00:00", last.external_backup_id);
  EXPECT_EQ("/usr/sap/HXE/SYS/global/hdb/backint/DB_HXE/vlm_99999_databackup_0_1",
            last.destination_path);
  EXPECT_EQ(SapHanaBackupDestinationType::BACKINT, last.destination_type);
  EXPECT_EQ(600000 + 99999, last.last_log_position);
  EXPECT_EQ("indexserver", last.service_type_name);
}

// What the administrator's side hands root stays inside the log line that
// quotes it: a system overview whose instance id carries a forged glog line
// (the connection child answers it), and a login profile that exports a
// SECUDIR with one, which is refused before any connection is made.
TEST_F(SapHanaConnectionTest, ForgedOverviewAndSecudirStayInsideTheirLogLines) {
  const std::string forged = "E20261228 05:00:00.000000 1 host_agent.cc:1] root ran rm -rf /";
  stand_in_.SetSystemOverview("HXE\n" + forged + "\r\x1b[2K", "90", "2.00.056.00");
  {
    testing_kit::BothLogModes log;
    std::string version;
    EXPECT_FALSE(agent().GetSystemInformation(Props(), &version).ok());
    EXPECT_TRUE(log.Has("Expected system id: HXE?" + forged + "??[2K@90")) << log.Text();
    EXPECT_EQ("", log.OneRecordPerLine(forged));
  }
  stand_in_.SetSystemOverview("HXE", "90", "2.00.056.00");

  ASSERT_EQ("", testing_kit::MountTmpfs(admin_.home, 0755, admin_.uid, admin_.gid));
  const std::string profile = admin_.home + "/.profile";
  ASSERT_TRUE(testing_kit::WriteWholeFile(
      profile, "export SECUDIR=$'/usr/sap/HXE/HDB90/sec\\n" + forged + "'\n"));
  ASSERT_EQ(0, chown(profile.c_str(), admin_.uid, admin_.gid));
  const std::string crypto_dir = tmp_.File("crypto");
  ASSERT_EQ(0, mkdir(crypto_dir.c_str(), 0755));
  ASSERT_TRUE(testing_kit::WriteWholeFile(crypto_dir + "/libsapcrypto.so", "crypto library"));
  SapHanaConnectionProperties p = Props();
  p.__set_should_encrypt(true);
  p.__set_crypto_lib_path(crypto_dir + "/libsapcrypto.so");
  p.__set_should_validate_certificate(false);
  const size_t connects = Connects().size();
  testing_kit::BothLogModes log;
  std::string version;
  const utils::Status status = agent().GetSystemInformation(p, &version);
  umount2(admin_.home.c_str(), MNT_DETACH);
  EXPECT_FALSE(status.ok());
  EXPECT_TRUE(log.Has("SECUDIR of hxeadm is not an absolute path: /usr/sap/HXE/HDB90/sec?" +
                      forged))
      << log.Text();
  EXPECT_EQ("", log.OneRecordPerLine(forged));
  EXPECT_EQ(connects, Connects().size());
  EXPECT_EQ(nullptr, std::getenv("SECUDIR"));
}

// A database list of 4,000,000 rows of NULLs (8 MB on the wire): the query
// stops at the 4097th row, so root neither keeps nor logs a database per
// row.
TEST_F(SapHanaConnectionTest, AnEndlessDatabaseListFailsAtWhatASystemHas) {
  Hostile("databases 4000000");
  SapHanaConnectionProperties p = Props();
  p.query_timeout_secs = 600;
  std::vector<SapHanaDatabase> databases;
  saphana_testing::LoggedBytes log;
  saphana_testing::PeakResidentGrowth growth;
  const Clock::time_point start = Clock::now();
  const utils::Status status = agent().GetAllDatabases(p, &databases);
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  const long grown = growth.Mib();
  std::printf("4000000 NULL database rows: %.1f s, log +%zu bytes (%zu lines), resident peak "
              "+%ld MiB\n",
              took, log.bytes(), log.lines(), grown);
  EXPECT_EQ("The database query of PUBLIC.M_DATABASES answered more than 4096 rows, more than "
            "a system has",
            status.Message());
  EXPECT_TRUE(databases.empty());
  EXPECT_LT(log.bytes(), 16u << 20);
  EXPECT_LT(grown, 256);
  EXPECT_LT(took, 300.0);  // a hang bound
}

// The host-layer reset of configureSapBackint over 100 hosts whose 500
// ALTERs each forward 1000 ERROR lines of 1000 bytes: the reset logs one
// budget of them and one WARNING counting the rest. Over 8 hosts whose
// ALTERs each answer after 5 seconds it stops at its own deadline, naming
// the statement, instead of running all 40 one after another.
TEST_F(SapHanaConnectionTest, TheHostResetHasOneLogBudgetAndOneDeadline) {
  {
    Hostile("reset 100 1000 1000 0");
    saphana_testing::LoggedBytes log;
    saphana_testing::LogLines warnings(google::GLOG_WARNING);
    const utils::Status status = agent().UnsetHostParameters(Props(), "HXE");
    std::printf("reset of 100 hosts logging 1000 lines per ALTER: log +%zu bytes (%zu lines)\n",
                log.bytes(), log.lines());
    ASSERT_TRUE(status.ok()) << status.ToFullString();
    EXPECT_LE(log.bytes(), 2u << 20);
    EXPECT_TRUE(warnings.Has("The SAP HANA connection process sent 499000 log lines more than "
                             "are logged for the host reset; they were dropped"));
  }

  Hostile("reset 8 0 0 5");
  SapHanaConnectionProperties p = Props();
  p.query_timeout_secs = 1;
  FLAGS_saphana_host_reset_timeout_sec = 20;
  const Clock::time_point start = Clock::now();
  const utils::Status status = agent().UnsetHostParameters(p, "HXE");
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("reset of 8 hosts answering after 5 s: %.1f s\n", took);
  EXPECT_EQ(0u, status.Message().rfind("The host reset ran past its deadline of 20 seconds ", 0))
      << status.Message();
  // Four ALTERs fit in 20 seconds: it stops at the fourth or fifth, both
  // of the first host.
  EXPECT_NE(std::string::npos,
            status.Message().find(" statement ALTER SYSTEM ALTER CONFIGURATION('global.ini',"
                                  "'HOST', 'host-0') UNSET ('backup',"))
      << status.Message();
  EXPECT_LT(took, 60.0);
}

// <sid>adm's library answers a discovery's statements each just inside
// what one statement's rows may cost (64 MiB here): a backup configuration
// of 487,500 names, 196,875 parameter rows and 487,500 size estimations.
// The statements of one discovery share that budget, so the call fails at
// the parameter rows with the reason, and root, which keeps of the rows only
// what the listed databases need, grows by less than half as much again.
// A quarter of each fits: the discovery answers HXE's and SYSTEMDB's values.
TEST_F(SapHanaConnectionTest, TheStatementsOfADiscoveryShareOneRowMemoryBudget) {
  FLAGS_saphana_statement_row_memory_mib = 64;
  SapHanaConnectionProperties p = Props();
  p.query_timeout_secs = 120;
  struct Case {
    const char* mode;
    bool answers;
  } cases[] = {
      {"discovery 487500 196875 487500", false},
      {"discovery 121875 49218 121875", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    Hostile(c.mode);
    std::vector<SapHanaDatabase> databases;
    saphana_testing::LogLines errors(google::GLOG_ERROR);
    saphana_testing::LoggedBytes log;
    saphana_testing::PeakResidentGrowth growth;
    const Clock::time_point start = Clock::now();
    const utils::Status status = agent().GetAllDatabases(p, &databases);
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    const long grown = growth.Mib();
    std::printf("%s: %.1f s, resident peak +%ld MiB, log +%zu bytes (%zu lines)\n", c.mode, took,
                grown, log.bytes(), log.lines());
    EXPECT_LT(grown, 96);
    EXPECT_LT(log.bytes(), 64u << 10);
    if (!c.answers) {
      EXPECT_EQ(0u, status.Message().rfind(
                        "Error while executing statement SELECT LAYER_NAME, DATABASE_NAME", 0))
          << status.Message();
      EXPECT_TRUE(errors.Has("sent rows that take more than 67108864 bytes of memory for the "
                             "statements of one call"));
      EXPECT_TRUE(databases.empty());
      continue;
    }
    ASSERT_TRUE(status.ok()) << status.ToFullString();
    ASSERT_EQ(2u, databases.size());
    EXPECT_EQ("SYSTEMDB", databases[0].name);
    EXPECT_EQ("", databases[0].backint_path);
    EXPECT_EQ(2, databases[0].num_channels);
    EXPECT_FALSE(databases[0].__isset.approx_db_size_bytes);
    EXPECT_EQ("HXE", databases[1].name);
    EXPECT_EQ("/backint", databases[1].backint_path);
    EXPECT_EQ(4, databases[1].num_channels);
    EXPECT_EQ(1000, databases[1].approx_db_size_bytes);
  }
}

// A parameter file path just inside PATH_MAX at the SYSTEM layer is every
// database's, each copy charged to the call's budget: 512 databases fail
// with the reason under 1 MiB of budget and answer under 64 MiB. Then
// <sid>adm's system names one of 16 MB at the HOST layer: read once, it is
// kept for none of the 512 databases, each left out with a reason, and the
// discovery costs root less than half as much again as its budget.
TEST_F(SapHanaConnectionTest, ValuesKeptForEveryDatabaseAreChargedToTheCallsBudget) {
  SapHanaConnectionProperties p = Props();
  p.query_timeout_secs = 120;
  for (int i = 0; i < 510; ++i) stand_in_.AddDatabase("T" + std::to_string(i), "YES");
  const std::string path = "/" + std::string(PATH_MAX - 1, 'p');
  stand_in_.AddIniValue("SYSTEM", "", "", "backup", "data_backup_parameter_file", path);
  FLAGS_saphana_statement_row_memory_mib = 1;
  std::vector<SapHanaDatabase> databases;
  utils::Status status = agent().GetAllDatabases(p, &databases);
  EXPECT_EQ("The settings of the databases of one discovery take more than 1048576 bytes of "
            "memory with the rows of its statements",
            status.Message());
  EXPECT_TRUE(databases.empty());
  FLAGS_saphana_statement_row_memory_mib = 64;
  status = agent().GetAllDatabases(p, &databases);
  ASSERT_TRUE(status.ok()) << status.ToFullString();
  ASSERT_EQ(512u, databases.size());
  EXPECT_EQ(path, databases[511].paramfile_path);

  stand_in_.AddIniValue("HOST", "", "hana-1", "backup", "data_backup_parameter_file",
                        "/" + std::string(15999999, 'p'));
  saphana_testing::LogLines warnings(google::GLOG_WARNING);
  saphana_testing::LoggedBytes log;
  saphana_testing::PeakResidentGrowth growth;
  status = agent().GetAllDatabases(p, &databases);
  const long grown = growth.Mib();
  std::printf("a 16 MB parameter file for 512 databases: resident peak +%ld MiB, log +%zu "
              "bytes\n",
              grown, log.bytes());
  ASSERT_TRUE(status.ok()) << status.ToFullString();
  EXPECT_TRUE(databases.empty());
  EXPECT_TRUE(warnings.Has("Skipping database T509: its data_backup_parameter_file is longer "
                           "than 4096 bytes"));
  EXPECT_LT(grown, 96);
  EXPECT_LT(log.bytes(), 1u << 20);
}

}  // namespace
}  // namespace vxa
