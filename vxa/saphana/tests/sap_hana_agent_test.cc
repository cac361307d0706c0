// The agent's parts that need no installation tree: effective configuration
// values, host and database types, host names, the replication-role test
// through a fake hdbnsutil, the column readers and the query routines over
// the SQLite stand-in.
#include "vxa/saphana/sap_hana_agent.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "error-messages/sap_hana_errors.h"
#include "testing/log_records.h"
#include "testing/temp_dir.h"
#include "utils/filesystem_impl.h"
#include "vxa/saphana/file_copy_util_impl.h"
#include "vxa/saphana/tests/hana_stand_in.h"

namespace saphana {
namespace {

using Ini = InifileContentQueryEntity;

std::string ErrorCode(const utils::Status& status) {
  if (status.ok() || !status.excepshun()) return "";
  return status.excepshun()->user_visible_message().error_message_info.error_code;
}

TEST(EffectiveConfigValueTest, LayerPriorities) {
  const std::string k = "parallel_data_backup_backint_channels";
  struct Case {
    const char* name;
    std::vector<Ini> rows;
    std::string db;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"database layer beats system",
       {{"SYSTEM", "", "", k, "2"}, {"DATABASE", "HXE", "", k, "8"}},
       "HXE",
       "8"},
      {"database layer of another database is ignored",
       {{"SYSTEM", "", "", k, "2"}, {"DATABASE", "OTHER", "", k, "8"}},
       "HXE",
       "2"},
      {"host beats system whatever the host",
       {{"SYSTEM", "", "", k, "2"}, {"HOST", "", "somewhere-else", k, "4"}},
       "HXE",
       "4"},
      {"database beats host", {{"DATABASE", "HXE", "", k, "8"}, {"HOST", "", "h", k, "4"}}, "HXE",
       "8"},
      {"first of two defaults wins (backup, then persistence)",
       {{"DEFAULT", "", "", k, "1"}, {"DEFAULT", "", "", k, "3"}},
       "HXE",
       "1"},
      {"an unknown layer counts as default",
       {{"CUSTOM", "", "", k, "5"}, {"DEFAULT", "", "", k, "1"}},
       "HXE",
       "5"},
      {"system beats an earlier default", {{"DEFAULT", "", "", k, "1"}, {"SYSTEM", "", "", k, "2"}},
       "HXE", "2"},
      {"other keys do not count", {{"SYSTEM", "", "", "log_backup_timeout_s", "900"}}, "HXE", ""},
      {"absent everywhere", {}, "HXE", ""},
      {"comparisons are exact", {{"database", "HXE", "", k, "8"}, {"DATABASE", "hxe", "", k, "9"}},
       "HXE", "8"},
      {"first of two database-layer values wins",
       {{"DATABASE", "HXE", "", k, "6"}, {"SYSTEM", "", "", k, "2"}, {"DATABASE", "HXE", "", k, "7"}},
       "HXE", "6"},
      {"a row without a layer counts for none", {{"", "HXE", "", k, "9"}}, "HXE", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.expected, SapHanaAgent::GetEffectiveConfigValue(c.rows, c.db, k)) << c.name;
  }
}

TEST(TypesTest, DatabaseAndHostTypes) {
  EXPECT_EQ(vxa::SapHanaDatabaseType::SYSTEM, SapHanaAgent::GetDatabaseTypeFromName("SYSTEMDB"));
  EXPECT_EQ(vxa::SapHanaDatabaseType::TENANT, SapHanaAgent::GetDatabaseTypeFromName("systemdb"));
  EXPECT_EQ(vxa::SapHanaDatabaseType::TENANT, SapHanaAgent::GetDatabaseTypeFromName("HXE"));

  using T = vxa::SapHanaHostType;
  EXPECT_EQ(T::PRIMARY_MASTER, SapHanaAgent::GetHostType("MASTER", false));
  EXPECT_EQ(T::SECONDARY_MASTER, SapHanaAgent::GetHostType("MASTER", true));
  EXPECT_EQ(T::PRIMARY_SLAVE, SapHanaAgent::GetHostType("SLAVE", false));
  EXPECT_EQ(T::SECONDARY_SLAVE, SapHanaAgent::GetHostType("SLAVE", true));
  EXPECT_EQ(T::UNKNOWN, SapHanaAgent::GetHostType("master", false));
  EXPECT_EQ(T::UNKNOWN, SapHanaAgent::GetHostType("UNKNOWN", true));

  EXPECT_TRUE(SapHanaAgent::IsHostnameValid("hana01"));
  EXPECT_FALSE(SapHanaAgent::IsHostnameValid(""));
  EXPECT_FALSE(SapHanaAgent::IsHostnameValid("not mapped"));
  EXPECT_FALSE(SapHanaAgent::IsHostnameValid("Not Mapped"));
}

TEST(IdentifierTest, SidAndInstanceNumberForms) {
  for (const char* sid : {"HXE", "A00", "Z9Z"}) EXPECT_TRUE(IsValidSid(sid)) << sid;
  for (const char* sid : {"hxe", "Hxe", "0XE", "HX", "HXEE", "H-E", "../", "", "HX\n"}) {
    EXPECT_FALSE(IsValidSid(sid)) << sid;
  }
  for (const char* nr : {"00", "90", "99"}) EXPECT_TRUE(IsValidInstanceNumber(nr)) << nr;
  for (const char* nr : {"9", "900", "9a", "..", "", " 9"}) {
    EXPECT_FALSE(IsValidInstanceNumber(nr)) << nr;
  }
}

TEST(HostAddressTest, ResolvesLocalhostAndToleratesUnknownNames) {
  const std::vector<std::string> local = SapHanaAgent::HostnameToIpArray("localhost");
  ASSERT_EQ(1u, local.size());  // duplicates of the resolver collapse
  EXPECT_EQ("127.0.0.1", local[0]);
  EXPECT_TRUE(SapHanaAgent::HostnameToIpArray("no-such-host.invalid").empty());

  std::vector<vxa::SapHanaHost> hosts;
  SapHanaAgent::ValidateAndAddHost({"localhost", "MASTER"}, false, &hosts);
  SapHanaAgent::ValidateAndAddHost({"localhost", "SLAVE"}, false, &hosts);
  SapHanaAgent::ValidateAndAddHost({"NOT MAPPED", "SLAVE"}, false, &hosts);
  SapHanaAgent::ValidateAndAddHost({"no-such-host.invalid", "UNKNOWN"}, false, &hosts);
  ASSERT_EQ(2u, hosts.size());
  EXPECT_EQ(vxa::SapHanaHostType::PRIMARY_MASTER, hosts[0].host_type);
  EXPECT_EQ(std::vector<std::string>{"127.0.0.1"}, hosts[0].ip_addresses);
  EXPECT_EQ(vxa::SapHanaHostType::UNKNOWN, hosts[1].host_type);
  EXPECT_TRUE(hosts[1].__isset.ip_addresses);
  EXPECT_TRUE(hosts[1].ip_addresses.empty());
}

class AgentTest : public ::testing::Test {
 protected:
  AgentTest()
      : fs_(std::make_shared<utils::filesystem::FileSystemImpl>(
            ::filesystem::PosixInterface::GetDefault())),
        factory_(std::make_shared<saphana_testing::StandInFactory>(&stand_in_, "driver")),
        agent_(factory_, fs_, std::make_shared<FileCopyUtilImpl>(fs_)) {}
  ~AgentTest() override { FLAGS_hdbnsutil_cmd = ""; }

  SapHanaAgent::DatabasePtr Open() {
    SapHanaAgent::DatabasePtr db;
    const utils::Status status = stand_in_.Open(&db);
    EXPECT_TRUE(status.ok()) << status.ToFullString();
    return db;
  }

  vxa::SapHanaConnectionProperties Props() const {
    vxa::SapHanaConnectionProperties p;
    p.sid = "HXE";
    p.instance_number = "90";
    p.port = "39013";
    p.driver_path = "driver";
    return p;
  }

  testing_kit::TempDir tmp_;
  saphana_testing::HanaStandIn stand_in_;
  std::shared_ptr<utils::filesystem::FileSystemInterface> fs_;
  std::shared_ptr<saphana_testing::StandInFactory> factory_;
  SapHanaAgent agent_;
};

TEST_F(AgentTest, HdbnsutilOutputDecidesPrimary) {
  struct Case {
    std::string output;
    bool primary;
  };
  const std::vector<Case> cases = {
      {"System Replication State\nonline: true\nmode: primary\noperation mode: primary\n", true},
      {"nameserver hana01:30001 not responding.\nmode: none\n", true},
      {"online: true\nmode: sync\noperation mode: logreplay\n", false},
      {"operation mode: delta_datashipping\n", false},
      {"operation mode:primary\n", false},  // the blank after the colon is part of the test
  };
  for (const Case& c : cases) {
    const std::string file = tmp_.File("sr_state");
    ASSERT_TRUE(testing_kit::WriteWholeFile(file, c.output));
    FLAGS_hdbnsutil_cmd = "cat " + file;
    bool primary = false;
    const utils::Status status = agent_.IsPrimaryMaster(Props(), &primary);
    ASSERT_TRUE(status.ok()) << status.ToFullString();
    EXPECT_EQ(c.primary, primary) << c.output;
  }
}

TEST_F(AgentTest, HdbnsutilFailureIsNegatedExitStatus) {
  FLAGS_hdbnsutil_cmd = "exit 3";
  bool primary = false;
  const utils::Status status = agent_.IsPrimaryMaster(Props(), &primary);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ("Failed to execute exit 3. Error: -3", status.Message());
  EXPECT_FALSE(primary);

  // The time-out applies to a command of the flag too.
  FLAGS_hdbnsutil_cmd = "sleep 30";
  FLAGS_hdbnsutil_cmd_timeout_sec = 1;
  const utils::Status timed_out = agent_.IsPrimaryMaster(Props(), &primary);
  FLAGS_hdbnsutil_cmd_timeout_sec = 600;
  EXPECT_EQ("Failed to execute sleep 30. Error: -124", timed_out.Message());

  // A refused SID never reaches a command line.
  FLAGS_hdbnsutil_cmd = "touch " + tmp_.File("ran");
  vxa::SapHanaConnectionProperties p = Props();
  p.sid = "X;Y";
  EXPECT_EQ("VLM21100019", ErrorCode(agent_.IsPrimaryMaster(p, &primary)));
  std::string unused;
  EXPECT_FALSE(testing_kit::ReadWholeFile(tmp_.File("ran"), &unused));
}

TEST_F(AgentTest, QueryRoutinesReadTheViews) {
  stand_in_.AddDatabase("SYSTEMDB", "YES");
  stand_in_.AddDatabase("HXE", "NO");
  stand_in_.AddHost("hana01", "MASTER");
  stand_in_.AddSecondaryHost("hana02");
  stand_in_.AddSecondaryHost("hana02");
  stand_in_.AddSizeEstimation("HXE", 100);
  stand_in_.AddSizeEstimation("HXE", 23);
  stand_in_.Exec("INSERT INTO SYS.M_SYSTEM_OVERVIEW VALUES ('S', 'Version', '2.00.040'), "
                 "('S', 'Version', '2.00.050')");
  SapHanaAgent::DatabasePtr db = Open();

  std::vector<DatabaseListQueryEntity> databases = {{"stale", "x"}};
  ASSERT_TRUE(agent_.FetchDatabaseListQueryResult(db, &databases).ok());
  ASSERT_EQ(2u, databases.size());
  EXPECT_EQ("SYSTEMDB", databases[0].database_name);
  EXPECT_EQ("NO", databases[1].active_status);

  std::vector<HostListQueryEntity> hosts;
  ASSERT_TRUE(agent_.FetchHostListQueryResult(db, &hosts).ok());
  ASSERT_EQ(1u, hosts.size());
  EXPECT_EQ("MASTER", hosts[0].role);
  ASSERT_TRUE(agent_.FetchSystemReplicationQueryResult(db, &hosts).ok());
  ASSERT_EQ(1u, hosts.size());  // DISTINCT
  EXPECT_EQ("hana02", hosts[0].host);
  EXPECT_EQ("UNKNOWN", hosts[0].role);

  std::unordered_map<std::string, int64_t> sizes;
  ASSERT_TRUE(agent_.FetchApproxDatabaseSize(db, &sizes).ok());
  EXPECT_EQ((std::unordered_map<std::string, int64_t>{{"HXE", 123}}), sizes);

  std::unordered_map<std::string, std::string> overview;
  ASSERT_TRUE(agent_.FetchSystemOverviewQueryResult(db, &overview).ok());
  EXPECT_EQ("2.00.050", overview["Version"]);  // a later row replaces

  const utils::Status null_status = agent_.FetchHostListQueryResult(db, nullptr);
  EXPECT_EQ("Internal Error: Argument host_list_query_result is null", null_status.Message());
}

TEST_F(AgentTest, NullValuesReadAsEmptyAndWrongKindsAreErrors) {
  stand_in_.Exec("INSERT INTO PUBLIC.M_DATABASES VALUES ('HXE', NULL)");
  stand_in_.Exec("INSERT INTO SYS_DATABASES.M_BACKUP_SIZE_ESTIMATIONS VALUES "
                 "('HXE', 'complete data backup', NULL)");
  SapHanaAgent::DatabasePtr db = Open();
  std::vector<DatabaseListQueryEntity> databases;
  ASSERT_TRUE(agent_.FetchDatabaseListQueryResult(db, &databases).ok());
  ASSERT_EQ(1u, databases.size());
  EXPECT_EQ("", databases[0].active_status);
  std::unordered_map<std::string, int64_t> sizes;
  ASSERT_TRUE(agent_.FetchApproxDatabaseSize(db, &sizes).ok());
  EXPECT_EQ(0, sizes["HXE"]);

  // A size column that is not BIGINT is an error status, not a fatal check.
  stand_in_.Exec("DROP TABLE SYS_DATABASES.M_BACKUP_SIZE_ESTIMATIONS");
  stand_in_.Exec("CREATE TABLE SYS_DATABASES.M_BACKUP_SIZE_ESTIMATIONS (DATABASE_NAME "
                 "VARCHAR(256), ENTRY_TYPE_NAME VARCHAR(64), ESTIMATED_SIZE VARCHAR(20))");
  stand_in_.AddSizeEstimation("HXE", 5);
  db = Open();
  const utils::Status status = agent_.FetchApproxDatabaseSize(db, &sizes);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ("Column 1 holds a value of kind 6, expected a 64-bit integer", status.Message());

  // And a number where text is read.
  stand_in_.Exec("DROP TABLE PUBLIC.M_DATABASES");
  stand_in_.Exec("CREATE TABLE PUBLIC.M_DATABASES (DATABASE_NAME BIGINT, ACTIVE_STATUS "
                 "VARCHAR(8))");
  stand_in_.Exec("INSERT INTO PUBLIC.M_DATABASES VALUES (7, 'YES')");
  db = Open();
  EXPECT_FALSE(agent_.FetchDatabaseListQueryResult(db, &databases).ok());
}

TEST_F(AgentTest, IntegerColumnsOfEverySizeReadAs64Bits) {
  // One column per integer type a view may declare; each row holds one
  // value in every column, the last row NULL everywhere.
  stand_in_.Exec("CREATE TABLE PUBLIC.INTS (I INTEGER, B BIGINT, S SMALLINT, T TINYINT)");
  stand_in_.Exec("INSERT INTO PUBLIC.INTS VALUES (-2147483648, -9223372036854775807, -32768, 0)");
  stand_in_.Exec("INSERT INTO PUBLIC.INTS VALUES (2147483647, 9223372036854775807, 32767, 255)");
  stand_in_.Exec("INSERT INTO PUBLIC.INTS VALUES (NULL, NULL, NULL, NULL)");
  const std::vector<std::vector<int64_t>> expected = {
      {-2147483648LL, -9223372036854775807LL, -32768, 0},
      {2147483647, 9223372036854775807LL, 32767, 255},
      {0, 0, 0, 0}};
  SapHanaAgent::DatabasePtr db = Open();
  std::unique_ptr<sql::Rows> rows;
  ASSERT_TRUE(db->ExecuteStatement("SELECT I, B, S, T FROM PUBLIC.INTS", &rows).ok());
  for (size_t row = 0; row < expected.size(); ++row) {
    bool done = true;
    ASSERT_TRUE(rows->Next(&done).ok());
    ASSERT_FALSE(done);
    for (unsigned int column = 0; column < 4; ++column) {
      SCOPED_TRACE("row " + std::to_string(row) + " column " + std::to_string(column));
      int64_t value = 42;
      const utils::Status status = ReadInt64Column(rows.get(), column, &value);
      ASSERT_TRUE(status.ok()) << status.ToFullString();
      EXPECT_EQ(expected[row][column], value);
    }
  }
}

TEST_F(AgentTest, BackupConfigFallsBackToPublic) {
  saphana_testing::HanaStandIn public_only(false);
  public_only.AddBackupConfig("PUBLIC", "HXE", "/usr/sap/HXE/SYS/global/hdb/opt/hdbbackint");
  SapHanaAgent::DatabasePtr db;
  ASSERT_TRUE(public_only.Open(&db).ok());
  std::unordered_map<std::string, BackupConfigQueryEntity> config;
  const utils::Status status = agent_.FetchBackupConfigQueryResult(db, &config);
  ASSERT_TRUE(status.ok()) << status.ToFullString();
  EXPECT_EQ("/usr/sap/HXE/SYS/global/hdb/opt/hdbbackint", config["HXE"].backint_executable);
}

TEST(HanaDialectTest, TranslatesTopAndTimeFunctions) {
  using saphana_testing::HanaDialectDatabase;
  EXPECT_EQ("SELECT BACKUP_ID FROM X ORDER BY BACKUP_ID ASC LIMIT 3",
            HanaDialectDatabase::TranslateQuery("SELECT TOP 3  BACKUP_ID FROM X ORDER BY "
                                                "BACKUP_ID ASC"));
  EXPECT_EQ("SELECT TRIM(datetime(CURRENT_TIMESTAMP)) FROM DUMMY",
            HanaDialectDatabase::TranslateQuery(
                "SELECT TO_NVARCHAR(TO_SECONDDATE(CURRENT_UTCTIMESTAMP)) FROM DUMMY"));
}

TEST_F(AgentTest, ConfigurationWrittenIsReadBackByTheIniQuery) {
  SapHanaAgent::DatabasePtr db = Open();
  ASSERT_TRUE(db->ExecuteStatement(ConfigureHanaQuery("global.ini", "HXE", "backup",
                                                       "data_backup_parameter_file",
                                                       "/usr/sap/HXE/it's.ini"),
                                   nullptr)
                  .ok());
  ASSERT_TRUE(db->ExecuteStatement(ConfigureHanaQuery("global.ini", "SYSTEMDB", "backup",
                                                       "log_backup_timeout_s", "900"),
                                   nullptr)
                  .ok());
  std::vector<InifileContentQueryEntity> rows;
  ASSERT_TRUE(agent_.FetchIniFileContentQueryResult(db, &rows).ok());
  EXPECT_EQ("/usr/sap/HXE/it's.ini",
            SapHanaAgent::GetEffectiveConfigValue(rows, "HXE", "data_backup_parameter_file"));
  EXPECT_EQ("", SapHanaAgent::GetEffectiveConfigValue(rows, "OTHER", "data_backup_parameter_file"));
  EXPECT_EQ("900", SapHanaAgent::GetEffectiveConfigValue(rows, "OTHER", "log_backup_timeout_s"));

  ASSERT_TRUE(db->ExecuteStatement(UnconfigureHanaQuery("global.ini", "DATABASE", "HXE", "backup",
                                                         "data_backup_parameter_file"),
                                   nullptr)
                  .ok());
  ASSERT_TRUE(agent_.FetchIniFileContentQueryResult(db, &rows).ok());
  EXPECT_EQ(1u, rows.size());
  EXPECT_FALSE(db->ExecuteStatement("BACKUP DATA USING BACKINT ('x')", nullptr).ok());
}

// Of hdbnsutil's answer (the administrator's login scripts print what they
// like first) root keeps the first MiB; the rest is read and dropped with one
// WARNING, so an "operation mode" line past it is not seen.
TEST_F(AgentTest, HdbnsutilOutputKeptUpToOneMebibyte) {
  FLAGS_hdbnsutil_cmd =
      "head -c 2000000 /dev/zero | tr '\\0' x; echo; echo 'operation mode: logreplay'";
  testing_kit::BothLogModes log;
  bool primary = false;
  const utils::Status status = agent_.IsPrimaryMaster(Props(), &primary);
  ASSERT_TRUE(status.ok()) << status.ToFullString();
  EXPECT_TRUE(primary);
  EXPECT_TRUE(log.Has(" bytes of the output of " + FLAGS_hdbnsutil_cmd +
                      " not kept (more than 1048576 bytes)"));
}

}  // namespace
}  // namespace saphana
