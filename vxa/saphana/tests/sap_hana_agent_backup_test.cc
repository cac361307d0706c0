// The agent's backup and catalog routines over the SQLite stand-in: the
// data backup statement and the wait for its id, the newest-id query, one
// catalog entry, the catalog and file catalog listings and the converters.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "utils/filesystem_impl.h"
#include "utils/time_util.h"
#include "vxa/saphana/file_copy_util_impl.h"
#include "vxa/saphana/sap_hana_agent.h"
#include "vxa/saphana/tests/hana_stand_in.h"

namespace saphana {
namespace {

using BT = vxa::SapHanaBackupType;

class BackupTest : public ::testing::Test {
 protected:
  BackupTest()
      : fs_(std::make_shared<utils::filesystem::FileSystemImpl>(
            ::filesystem::PosixInterface::GetDefault())),
        factory_(std::make_shared<saphana_testing::StandInFactory>(&stand_in_, "driver")),
        agent_(factory_, fs_, std::make_shared<FileCopyUtilImpl>(fs_)) {
    FLAGS_min_backupid_query_sleep_sec = 0;
    FLAGS_max_backupid_query_sleep_sec = 1;
    FLAGS_max_backupid_query_attempts = 3;
    FLAGS_backup_id_comparision_buffer_millis = 1;
  }
  ~BackupTest() override {
    FLAGS_min_backupid_query_sleep_sec = 10;
    FLAGS_max_backupid_query_sleep_sec = 60;
    FLAGS_max_backupid_query_attempts = 3;
  }

  SapHanaAgent::DatabasePtr Open() {
    SapHanaAgent::DatabasePtr db;
    const utils::Status status = stand_in_.Open(&db);
    EXPECT_TRUE(status.ok()) << status.ToFullString();
    return db;
  }

  void AddCatalogRow(int64_t id, const std::string& type, const std::string& db,
                     const std::string& state, const std::string& end) {
    stand_in_.Exec("INSERT INTO SYS_DATABASES.M_BACKUP_CATALOG VALUES (" + std::to_string(id) +
                   ", '" + type + "', '" + db + "', '" + state + "', 'c', 'm', " +
                   "'2026-01-01 10:00:00', " + end + ")");
  }
  void AddFileRow(int64_t id, const std::string& db, const std::string& path,
                  const std::string& size, const std::string& log_positions) {
    stand_in_.Exec("INSERT INTO SYS_DATABASES.M_BACKUP_CATALOG_FILES VALUES (" +
                   std::to_string(id) + ", 'ebid', 7, 'volume', 'h1', " + size + ", '" + path +
                   "', 'backint', " + log_positions + ", 'indexserver', '" + db + "')");
  }

  // Statements that start with prefix.
  std::vector<std::string> StatementsStarting(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& s : stand_in_.Statements()) {
      if (s.compare(0, prefix.size(), prefix) == 0) out.push_back(s);
    }
    return out;
  }

  saphana_testing::HanaStandIn stand_in_;
  std::shared_ptr<utils::filesystem::FileSystemInterface> fs_;
  std::shared_ptr<saphana_testing::StandInFactory> factory_;
  SapHanaAgent agent_;
};

TEST_F(BackupTest, DataBackupStatementAndItsIdIsFound) {
  struct Case {
    BT::type type;
    std::string statement;
  };
  const std::vector<Case> cases = {
      {BT::FULL, "BACKUP DATA FOR HXE USING BACKINT ('pre''fix') ASYNCHRONOUS"},
      {BT::INCREMENTAL, "BACKUP DATA INCREMENTAL FOR HXE USING BACKINT ('pre''fix') ASYNCHRONOUS"},
      {BT::DIFFERENTIAL,
       "BACKUP DATA DIFFERENTIAL FOR HXE USING BACKINT ('pre''fix') ASYNCHRONOUS"},
      {static_cast<BT::type>(42), "BACKUP DATA FOR HXE USING BACKINT ('pre''fix') ASYNCHRONOUS"},
  };
  int64_t previous = 0;
  for (const auto& c : cases) {
    auto db = Open();
    const size_t before = StatementsStarting("BACKUP").size();
    int64_t id = 0;
    const utils::Status status = agent_.ScheduleDataBackup(db, "HXE", "pre'fix", c.type, &id);
    ASSERT_TRUE(status.ok()) << status.ToFullString();
    const auto backups = StatementsStarting("BACKUP");
    ASSERT_EQ(before + 1, backups.size());
    EXPECT_EQ(c.statement, backups.back());
    EXPECT_GT(id, previous);
    previous = id;
  }
}

TEST_F(BackupTest, UnknownAndLogSendNoStatement) {
  auto db = Open();
  int64_t id = 5;
  utils::Status status = agent_.ScheduleDataBackup(db, "HXE", "p", BT::UNKNOWN, &id);
  EXPECT_EQ("Backup Type 'UNKNOWN' is not valid", status.Message());
  status = agent_.ScheduleDataBackup(db, "HXE", "p", BT::LOG, &id);
  EXPECT_EQ(utils::Status::UNIMPLEMENTED().ToString(), status.ToString());
  status = agent_.ScheduleDataBackup(db, "HXE; DROP", "p", BT::FULL, &id);
  EXPECT_FALSE(status.ok());
  EXPECT_TRUE(stand_in_.Statements().empty());
  EXPECT_EQ(5, id);
}

TEST_F(BackupTest, OnlyThePreviousBackupOnEveryAttemptFails) {
  // The statement is accepted but its backup never shows up.
  const int64_t old_id = utils::TimeSinceEpochMillis() - 100000;
  AddFileRow(old_id, "HXE", "/backint/p_databackup", "1", "NULL, NULL, NULL");
  auto db = Open();
  int64_t id = 0;
  stand_in_.Exec("CREATE TRIGGER SYS_DATABASES.hide AFTER INSERT ON M_BACKUP_CATALOG_FILES BEGIN "
                 "DELETE FROM M_BACKUP_CATALOG_FILES WHERE BACKUP_ID > " +
                 std::to_string(old_id) + "; END");
  for (int attempts : {3, 0}) {
    FLAGS_max_backupid_query_attempts = attempts;  // 0 counts as one attempt
    const size_t before = stand_in_.Statements().size();
    const utils::Status status = agent_.ScheduleDataBackup(db, "HXE", "p", BT::FULL, &id);
    EXPECT_EQ("No valid BackupId found. Check the M_BACKUP_CATALOG_FILES table to confirm if "
              "entry is present with backupId greater than " + std::to_string(old_id),
              status.Message());
    // One threshold query, the statement, then one query per attempt.
    EXPECT_EQ(before + 2 + (attempts < 1 ? 1 : attempts), stand_in_.Statements().size());
  }
}

TEST_F(BackupTest, ProbeFailureOnTheLastAttemptIsReturned) {
  auto db = Open();
  stand_in_.FailStatementsContaining("LIKE '%p%'");
  int64_t id = 0;
  const utils::Status status = agent_.ScheduleDataBackup(db, "HXE", "p", BT::FULL, &id);
  EXPECT_NE(std::string::npos, status.Message().find("Injected failure")) << status.Message();
}

TEST_F(BackupTest, LatestBackupIdMatchesTheFragmentLiterally) {
  AddFileRow(100, "HXE", "/b/a_b_databackup", "1", "NULL, NULL, NULL");
  AddFileRow(200, "HXE", "/b/aXb_databackup", "1", "NULL, NULL, NULL");
  AddFileRow(300, "OTHER", "/b/a_b_databackup", "1", "NULL, NULL, NULL");
  AddFileRow(150, "HXE", "/b/50%off", "1", "NULL, NULL, NULL");
  auto db = Open();
  struct Case {
    std::string fragment;
    bool found;
    int64_t id;
  };
  const std::vector<Case> cases = {
      {"", true, 200}, {"a_b", true, 100}, {"50%", true, 150}, {"%", true, 150}, {"zz", false, 0}};
  for (const auto& c : cases) {
    int64_t id = 0;
    utils::Status status = utils::Status::UNINITIALIZED();
    EXPECT_EQ(c.found, agent_.GetLatestBackupId(db, "HXE", c.fragment, &id, &status))
        << c.fragment;
    EXPECT_TRUE(status.ok()) << c.fragment;
    if (c.found) EXPECT_EQ(c.id, id) << c.fragment;
  }
  EXPECT_NE(std::string::npos, stand_in_.Statements()[1].find("ESCAPE '\\'"));
}

TEST_F(BackupTest, OneCatalogEntry) {
  auto db = Open();
  BackupCatalogQueryEntity e;
  EXPECT_EQ("No Backups with given Backup ID and Database Name",
            agent_.GetBackupCatalogEntryResult(db, "HXE", -1, &e).Message());
  AddCatalogRow(10, "complete data backup", "HXE", "running", "NULL");
  ASSERT_TRUE(agent_.GetBackupCatalogEntryResult(db, "HXE", -1, &e).ok());
  EXPECT_EQ(10, e.backup_id);
  EXPECT_EQ("running", e.state_name);
  EXPECT_EQ("", e.utc_end_time);
  AddCatalogRow(11, "log backup", "HXE", "successful", "'2026-01-01 10:05:00'");
  EXPECT_EQ("Multiple Backups with given Backup ID and Database name",
            agent_.GetBackupCatalogEntryResult(db, "HXE", -1, &e).Message());
  ASSERT_TRUE(agent_.GetBackupCatalogEntryResult(db, "HXE", 11, &e).ok());
  EXPECT_EQ("2026-01-01 10:05:00", e.utc_end_time);
  EXPECT_EQ("Internal Error: Argument backup_catalog_entry_result is null",
            agent_.GetBackupCatalogEntryResult(db, "HXE", 11, nullptr).Message());
}

TEST_F(BackupTest, CatalogListingFilters) {
  AddCatalogRow(30, "log backup", "HXE", "successful", "'2026-01-01 10:05:00'");
  AddCatalogRow(10, "complete data backup", "HXE", "successful", "'2026-01-01 10:05:00'");
  AddCatalogRow(20, "incremental data backup", "HXE", "running", "NULL");
  AddCatalogRow(40, "complete data backup", "OTHER", "successful", "NULL");
  auto db = Open();
  struct Case {
    std::vector<BT::type> types;
    int64_t id, after, limit;
    std::vector<int64_t> ids;
  };
  const std::vector<Case> cases = {
      {{}, -1, -1, -1, {10, 20, 30}},
      {{BT::FULL, BT::INCREMENTAL}, -1, -1, -1, {10, 20}},
      {{}, 20, -1, -1, {20}},
      {{}, -1, 10, -1, {20, 30}},
      {{}, -1, -1, 0, {}},
      {{}, -1, -1, 2, {10, 20}},
  };
  for (const auto& c : cases) {
    std::vector<BackupCatalogQueryEntity> rows;
    ASSERT_TRUE(
        agent_.GetBackupCatalogEntriesResult(db, "HXE", c.types, c.id, c.after, "", c.limit, &rows)
            .ok());
    std::vector<int64_t> ids;
    for (const auto& r : rows) ids.push_back(r.backup_id);
    EXPECT_EQ(c.ids, ids) << c.id << " " << c.after << " " << c.limit;
  }
}

TEST_F(BackupTest, FileRowsWithoutSizeOrLogPositions) {
  AddFileRow(10, "HXE", "/b/x_databackup_0_1", "NULL", "NULL, NULL, NULL");
  AddFileRow(20, "HXE", "/b/x_log_backup", "12", "1, 2, 3");
  auto db = Open();
  std::vector<BackupCatalogFileQueryEntity> rows;
  ASSERT_TRUE(agent_.GetBackupFileCatalogEntriesResult(db, "HXE", {}, -1, 10, 20, &rows).ok());
  ASSERT_EQ(2u, rows.size());
  EXPECT_EQ(0, rows[0].backup_size);
  EXPECT_EQ(-1, rows[0].redo_log_position);
  EXPECT_EQ(-1, rows[0].last_redo_log_position);
  EXPECT_EQ(12, rows[1].backup_size);
  EXPECT_EQ(3, rows[1].last_redo_log_position);
  ASSERT_TRUE(
      agent_.GetBackupFileCatalogEntriesResult(db, "HXE", {BT::LOG}, -1, 10, 20, &rows).ok());
  ASSERT_EQ(1u, rows.size());
  EXPECT_EQ(20, rows[0].backup_id);
}

TEST(BackupConvertersTest, Tables) {
  EXPECT_EQ("complete data backup", BackupTypeToString(BT::FULL));
  EXPECT_EQ("unknown", BackupTypeToString(static_cast<BT::type>(9)));
  EXPECT_EQ("DATABACKUP", BackupTypeToStringFiles(BT::FULL));
  EXPECT_EQ("UNKNOWN", BackupTypeToStringFiles(BT::UNKNOWN));
  for (auto t : {BT::FULL, BT::INCREMENTAL, BT::DIFFERENTIAL, BT::LOG}) {
    EXPECT_EQ(t, GetBackupType(BackupTypeToString(t)));
  }
  EXPECT_EQ(BT::UNKNOWN, GetBackupType("Complete data backup"));
  EXPECT_EQ(vxa::SapHanaBackupState::CANCELPENDING, GetBackupStateType("cancelpending"));
  EXPECT_EQ(vxa::SapHanaBackupState::UNKNOWN, GetBackupStateType("Running"));
  EXPECT_EQ(vxa::SapHanaBackupDestinationType::BACKINT, GetBackupDestinationType("backint"));
  EXPECT_EQ(vxa::SapHanaBackupDestinationType::UNKNOWN, GetBackupDestinationType("tape"));
  EXPECT_EQ("COMPLETE", DeleteLocationToQueryString(vxa::DeleteSapHanaBackupFileLocation::COMPLETE));
  EXPECT_EQ("", DeleteLocationToQueryString(vxa::DeleteSapHanaBackupFileLocation::NONE));
}

}  // namespace
}  // namespace saphana
