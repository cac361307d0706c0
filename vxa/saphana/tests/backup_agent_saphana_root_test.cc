// The SAP HANA request handler over the agent, with an installation tree at
// its fixed place (/usr/sap a tmpfs of a private mount namespace) and the
// SQLite stand-in as the database. Needs root.
// The service header comes first: the ODBC headers define BOOL.
#include "vxa/backup_agent_saphana.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "testing/namespaces.h"
#include "testing/temp_dir.h"
#include "vxa/saphana/tests/handler_over_stand_in.h"

namespace vxa {
namespace {

// Filled once for the suite and read before each test; empty means that the mount namespace and
// the test users are in place.
std::string* skip_reason = nullptr;

// Adds the installation tree under /usr/sap and helpers for catalog rows to the base fixture, from
// which handler_, stand_in_, factory_, tmp_ and Props() come. Each test mounts its own empty tmpfs
// and builds a new handler, so links and directories do not carry over.
class SaphanaHandlerTest : public saphana_testing::HandlerOverStandInTest {
 protected:
  static void SetUpTestSuite() {
    skip_reason = new std::string(testing_kit::EnterPrivateMountNamespaceWithTestUsers());
  }

  void SetUp() override {
    if (!skip_reason->empty()) GTEST_SKIP() << *skip_reason;
    ASSERT_EQ("", testing_kit::MountTmpfs("/usr/sap"));
    // Must follow the mount, which would otherwise hide the tree, and come before MakeHandler so
    // that the handler finds an installation for HXE.
    ASSERT_EQ(0, system("mkdir -p /usr/sap/HXE/HDB90/exe"));
    // A fatal failure inside MakeHandler returns from that function alone; the wrapper makes it
    // stop SetUp too, so that no test goes on without a handler.
    ASSERT_NO_FATAL_FAILURE(MakeHandler());
  }

  // The lazy unmount takes effect even while something below /usr/sap is still open.
  void TearDown() override { umount2("/usr/sap", MNT_DETACH); }

  // Adds a finished backup of database HXE together with one file. type_name is the catalog's own
  // wording, such as "complete data backup", and path_word ends up in the file's path.
  void AddBackup(int64_t id, const std::string& type_name, const std::string& path_word) {
    const std::string ids = std::to_string(id);
    stand_in_.Exec("INSERT INTO SYS_DATABASES.M_BACKUP_CATALOG VALUES (" + ids + ", '" +
                   type_name + "', 'HXE', 'successful', '', '', '2026-01-01 10:00:00', "
                   "'2026-01-01 10:01:00')");
    AddFile(id, path_word);
  }
  // Can be called for an id that has no catalog row, which is how the tests make files without a
  // listed backup.
  void AddFile(int64_t id, const std::string& path_word) {
    stand_in_.Exec("INSERT INTO SYS_DATABASES.M_BACKUP_CATALOG_FILES VALUES (" +
                   std::to_string(id) + ", 'e', 1, 'volume', 'h', 10, '/b/x_" + path_word +
                   "', 'backint', NULL, NULL, NULL, 'indexserver', 'HXE')");
  }
};

TEST_F(SaphanaHandlerTest, StartedBackupIsFoundAndReportedRunning) {
  // The handler sleeps between its queries for the new backup's id. The short bounds keep the test
  // quick.
  FLAGS_min_backupid_query_sleep_sec = 0;
  FLAGS_max_backupid_query_sleep_sec = 1;
  StartSapHanaBackupRequest start;
  start.connection_properties = Props();
  start.db_name = "HXE";
  start.backup_prefix = "vlm_9";
  start.backup_type = SapHanaBackupType::FULL;
  StartSapHanaBackupResponse started;
  handler_->startSapHanaBackup(started, start);
  // Put back right after the call and before the first assertion, so that a failure cannot leave
  // the short bounds to later tests.
  FLAGS_min_backupid_query_sleep_sec = 10;
  FLAGS_max_backupid_query_sleep_sec = 60;
  ASSERT_EQ(0, started.status.code) << started.status.message;
  EXPECT_GT(started.backup_id, 0);

  GetSapHanaBackupStatusRequest get;
  get.connection_properties = Props();
  get.db_name = "HXE";
  get.backup_id = started.backup_id;
  GetSapHanaBackupStatusResponse state;
  handler_->getSapHanaBackupStatus(state, get);
  ASSERT_EQ(0, state.status.code) << state.status.message;
  // The state is looked up by the id that the start returned; a backup that has only been started
  // must show as running.
  EXPECT_EQ(SapHanaBackupState::RUNNING, state.catalog_entry.backup_state);

  CancelSapHanaBackupRequest cancel;
  cancel.connection_properties = Props();
  cancel.db_name = "HXE";
  cancel.backup_id = started.backup_id;
  CancelSapHanaBackupResponse cancelled;
  handler_->cancelSapHanaBackup(cancelled, cancel);
  EXPECT_EQ(0, cancelled.status.code) << cancelled.status.message;

  // LOG is refused before any statement is sent.
  const size_t sent = stand_in_.Statements().size();
  // The rest of the request is the one that succeeded above, so the type is the only reason left
  // for a refusal.
  start.backup_type = SapHanaBackupType::LOG;
  handler_->startSapHanaBackup(started, start);
  EXPECT_NE(0, started.status.code);
  // Looks at statements sent since the count was taken. Other queries are allowed, but none may
  // begin with "BACKUP".
  for (size_t i = sent; i < stand_in_.Statements().size(); ++i) {
    EXPECT_NE(0u, stand_in_.Statements()[i].find("BACKUP")) << stand_in_.Statements()[i];
  }
}

TEST_F(SaphanaHandlerTest, CatalogKeepsOnlyTheFilesOfListedBackups) {
  GetSapHanaCatalogRequest request;
  request.connection_properties = Props();
  request.db_name = "HXE";
  GetSapHanaCatalogResponse empty;
  handler_->getSapHanaCatalog(empty, request);
  EXPECT_EQ(0, empty.status.code) << empty.status.message;
  // With no backup listed there is no timestamp either, and the loop below checks that the files
  // view was not even queried.
  EXPECT_FALSE(empty.__isset.current_timestamp_utc);
  for (const auto& s : stand_in_.Statements()) {
    EXPECT_EQ(std::string::npos, s.find("M_BACKUP_CATALOG_FILES")) << s;
  }

  AddBackup(10, "complete data backup", "databackup_0_1");
  AddBackup(11, "log backup", "log_backup_1");
  AddBackup(12, "complete data backup", "databackup_0_1");
  // Files 9 and 13 lie just outside the ids that will be listed, 10 to 12, and must not be
  // returned.
  AddFile(9, "databackup_0_1");
  AddFile(13, "databackup_0_1");
  // Backup 13 belongs to another database, so it is not listed, although its file row names HXE.
  stand_in_.Exec("INSERT INTO SYS_DATABASES.M_BACKUP_CATALOG VALUES (13, 'complete data "
                 "backup', 'OTHER', 'successful', '', '', '2026-01-01 10:00:00', NULL)");
  // 11 is a log backup: listed only when its type is asked for; the file
  // of 11 (between the bounds) is dropped when 11 is not listed.
  request.backup_types = {SapHanaBackupType::FULL};
  // The path reads like a data backup, so going by the file's name would keep it. What drops it is
  // that id 11 is missing from the listed backups.
  AddFile(11, "databackup_odd");
  GetSapHanaCatalogResponse full;
  handler_->getSapHanaCatalog(full, request);
  ASSERT_EQ(0, full.status.code) << full.status.message;
  ASSERT_EQ(2u, full.catalog_entries.size());
  EXPECT_EQ(10, full.catalog_entries[0].backup_id);
  EXPECT_EQ(12, full.catalog_entries[1].backup_id);
  std::vector<int64_t> file_ids;
  for (const auto& f : full.catalog_file_entries) file_ids.push_back(f.backup_id);
  // Of the seven file rows two remain: 9 and 13 are out of range, and both files of 11 belong to a
  // backup that the FULL filter left out.
  EXPECT_EQ((std::vector<int64_t>{10, 12}), file_ids);
  EXPECT_TRUE(full.__isset.current_timestamp_utc);
}

TEST_F(SaphanaHandlerTest, DeleteNeedsExactlyOneIdAndAFittingLocation) {
  // A case with a message must be refused with exactly that text and without reaching the agent;
  // one with an empty message must succeed.
  struct Case {
    bool id, all_before;
    DeleteSapHanaBackupFileLocation::type location;
    std::string message;  // "" when the agent is called
  };
  // The first case breaks two rules at once and shows that the check on the ids comes before the
  // one on the location. The last shows that FILE is accepted with all_before_backup_id, so the
  // limit to NONE or COMPLETE applies to a single backup_id.
  const std::vector<Case> cases = {
      {true, true, DeleteSapHanaBackupFileLocation::FILE,
       "Both backup_id and all_before_backup_id are set. Only one of them must be set."},
      {true, false, DeleteSapHanaBackupFileLocation::FILE,
       "Delete backup location can only be NONE or COMPLETE if backup_id is set"},
      {true, false, DeleteSapHanaBackupFileLocation::BACKINT,
       "Delete backup location can only be NONE or COMPLETE if backup_id is set"},
      {false, false, DeleteSapHanaBackupFileLocation::NONE,
       "Neither backup_id nor all_before_backup_id is set. Only one of them must be set."},
      {true, false, DeleteSapHanaBackupFileLocation::COMPLETE, ""},
      {false, true, DeleteSapHanaBackupFileLocation::FILE, ""},
  };
  for (const auto& c : cases) {
    DeleteSapHanaBackupRequest request;
    request.connection_properties = Props();
    request.db_name = "HXE";
    request.delete_location = c.location;
    // The setter also raises the Thrift presence flag, and presence is what the handler's messages
    // speak of. A plain assignment would leave the field unset.
    if (c.id) request.__set_backup_id(5);
    if (c.all_before) request.__set_all_before_backup_id(7);
    // Counted afresh in each round, since accepted cases add to it: plus one when the agent is
    // called, unchanged when the request is refused.
    const size_t calls = factory_->Calls().size();
    DeleteSapHanaBackupResponse response;
    handler_->deleteSapHanaBackup(response, request);
    if (c.message.empty()) {
      EXPECT_EQ(0, response.status.code) << response.status.message;
      EXPECT_EQ(calls + 1, factory_->Calls().size());
    } else {
      EXPECT_EQ(c.message, response.status.message);
      EXPECT_EQ(calls, factory_->Calls().size()) << c.message;
    }
  }
}

TEST_F(SaphanaHandlerTest, PingsAndDiscovery) {
  PingResponse ping;
  handler_->ping(ping, PingRequest());
  EXPECT_EQ(0, ping.status.code);
  PingSapHanaResponse ping_hana;
  handler_->pingSapHana(ping_hana, PingSapHanaRequest());
  // This call answers with a fixed message in its status, unlike the plain ping above, which
  // succeeds.
  EXPECT_EQ("UNIMPLEMENTED", ping_hana.status.message);

  // Two databases and one host are registered, and the response must hold exactly as many.
  stand_in_.AddDatabase("SYSTEMDB", "YES");
  stand_in_.AddDatabase("HXE", "YES");
  stand_in_.AddHost("localhost", "MASTER");
  DiscoverSapHanaRequest request;
  request.connection_properties = Props();
  DiscoverSapHanaResponse response;
  handler_->discoverSapHana(response, request);
  ASSERT_EQ(0, response.status.code) << response.status.message;
  EXPECT_EQ(2u, response.sap_hana_databases.size());
  EXPECT_EQ(1u, response.sap_hana_hosts.size());
  EXPECT_EQ("2.00.056.00", response.version);
  EXPECT_FALSE(response.is_system_replication_enabled);

  // A bad SID fails the listing of databases, and nothing else is filled.
  request.connection_properties.sid = "hxe";
  // A new response, so that hosts and flags filled by the successful call cannot be mistaken for
  // results of this one.
  DiscoverSapHanaResponse failed;
  handler_->discoverSapHana(failed, request);
  EXPECT_NE(0, failed.status.code);
  EXPECT_TRUE(failed.sap_hana_hosts.empty());
  EXPECT_FALSE(failed.__isset.current_timestamp_utc);
}

TEST_F(SaphanaHandlerTest, ResetsRemoveTheLinksAndUnconfigureIsBestEffort) {
  const std::string opt = "/usr/sap/HXE/SYS/global/hdb/opt/";
  // An installation's tree: the administrator's.
  ASSERT_EQ(0, system(("mkdir -p " + opt + "hdbconfig && chown -R hxeadm:sapsys /usr/sap/HXE/SYS")
                          .c_str()));
  const std::string link = opt + "hdbconfig/paramfile_HXE.ini";
  // symlink does not look at its target, so the links can be made whether or not the files they
  // point to exist.
  ASSERT_EQ(0, symlink("/usr/bin/velmor/sap_hana_v2/HXE/HXE/paramfile_HXE.ini", link.c_str()));
  ASSERT_EQ(0, symlink("/usr/bin/velmor/sap_hana_v2/hana_backint", (opt + "hdbbackint").c_str()));

  ResetSapDbConfigRequest request;
  request.connection_properties = Props();
  request.db_name = "HXE";
  ResetSapDbConfigResponse response;
  handler_->resetSapDbConfig(response, request);
  EXPECT_EQ(0, response.status.code) << response.status.message;
  struct stat st;
  // lstat looks at the link itself. With stat, a link whose target is missing would seem to be
  // gone while it was still there.
  EXPECT_NE(0, lstat(link.c_str(), &st));
  size_t unsets = 0;
  for (const auto& s : stand_in_.Statements()) {
    // The pattern asks for ") SET", which ") UNSET" does not contain, so the five statements
    // counted here are those that set a value at the database layer.
    if (s.find("'DATABASE', 'HXE') SET") != std::string::npos) ++unsets;
  }
  EXPECT_EQ(5u, unsets);

  // The link is already gone and the database refuses: still success.
  stand_in_.FailStatementsContaining("ALTER SYSTEM");
  ResetSapDbConfigResponse again;
  handler_->resetSapDbConfig(again, request);
  // Two things go wrong in this second reset, the missing link and the refused ALTER SYSTEM, and
  // neither may turn into an error for the caller.
  EXPECT_EQ(0, again.status.code) << again.status.message;

  // This request carries a SID and no connection properties. It removes the link shared by the
  // whole system, hdbbackint, where the reset above removed the one parameter file of a database.
  ResetSapSystemConfigRequest system_request;
  system_request.sid = "HXE";
  ResetSapSystemConfigResponse system_response;
  handler_->resetSapSystemConfig(system_response, system_request);
  EXPECT_EQ(0, system_response.status.code) << system_response.status.message;
  EXPECT_NE(0, lstat((opt + "hdbbackint").c_str(), &st));
}

TEST_F(SaphanaHandlerTest, ConfigureBackintLinksAndPointsTheDatabaseAtTheLink) {
  const std::string opt = "/usr/sap/HXE/SYS/global/hdb/opt/";
  ASSERT_EQ(0, system(("mkdir -p " + opt + " && chown -R hxeadm:sapsys /usr/sap/HXE/SYS").c_str()));
  // A regular file at the backint link path is replaced by the link.
  ASSERT_TRUE(testing_kit::WriteWholeFile(opt + "hdbbackint", "old"));
  stand_in_.AddHost("h1", "MASTER");

  ConfigureSapBackintRequest request;
  request.connection_properties = Props();
  // The tenant's name differs from the SID, so a path that mixes the two up shows: the target
  // below must hold HXE first and TENANT1 after it.
  request.db_name = "TENANT1";
  request.__set_collect_latencies(true);
  ConfigureSapBackintResponse response;
  handler_->configureSapBackint(response, request);
  ASSERT_EQ(0, response.status.code) << response.status.message;

  char target[256] = {0};
  // readlink does not end its result with a NUL. The zeroed array and the one byte held back
  // supply it.
  ASSERT_GT(readlink((opt + "hdbbackint").c_str(), target, sizeof(target) - 1), 0);
  EXPECT_STREQ("/usr/bin/velmor/sap_hana_v2/hana_backint", target);
  const std::string link = opt + "hdbconfig/paramfile_TENANT1.ini";
  char target2[256] = {0};
  ASSERT_GT(readlink(link.c_str(), target2, sizeof(target2) - 1), 0);
  EXPECT_STREQ("/usr/bin/velmor/sap_hana_v2/HXE/TENANT1/paramfile_TENANT1.ini", target2);

  struct stat st;
  ASSERT_EQ(0, lstat((opt + "hdbconfig").c_str(), &st));
  // The test made opt/ but not hdbconfig/, so this mode and the owner checked below are what the
  // handler gave the directory it created.
  EXPECT_EQ(0750u, st.st_mode & 07777);
  struct passwd* pw = getpwnam("hxeadm");
  struct group* gr = getgrnam("sapsys");
  ASSERT_TRUE(pw != nullptr && gr != nullptr);
  EXPECT_EQ(pw->pw_uid, st.st_uid);
  EXPECT_EQ(gr->gr_gid, st.st_gid);
  // One sample for each link made, hdbbackint and the parameter file.
  EXPECT_EQ(2u, response.op_latencies[FilesystemOperations::KERNEL_SYMLINK].size());

  std::vector<std::string> alters;
  for (const auto& s : stand_in_.Statements()) {
    if (s.compare(0, 5, "ALTER") == 0) alters.push_back(s);
  }
  // The sampled statements show the order: with one host, the UNSET at the host layer comes first,
  // and the sixth statement sets the database layer. In SAP HANA a value at the host layer
  // overrides the database's, so one left there would hide the new setting.
  ASSERT_EQ(10u, alters.size());
  EXPECT_NE(std::string::npos, alters[0].find("'HOST', 'h1') UNSET"));
  EXPECT_NE(std::string::npos, alters[5].find("'DATABASE', 'TENANT1') SET ('backup',"
                                              "'catalog_backup_parameter_file')='" + link + "'"))
      << alters[5];

  // An existing directory keeps its owner and mode.
  ASSERT_EQ(0, chown((opt + "hdbconfig").c_str(), 0, 0));
  // Mode and owner now differ from what the handler would choose itself, so a second run that
  // adjusted the directory would be noticed.
  ASSERT_EQ(0, chmod((opt + "hdbconfig").c_str(), 0755));
  ConfigureSapBackintResponse again;
  request.__set_collect_latencies(false);
  handler_->configureSapBackint(again, request);
  // Both links are already there from the first run; configuring again must still succeed.
  ASSERT_EQ(0, again.status.code) << again.status.message;
  ASSERT_EQ(0, lstat((opt + "hdbconfig").c_str(), &st));
  EXPECT_EQ(0755u, st.st_mode & 07777);
  EXPECT_EQ(0u, st.st_uid);
  // Latencies are returned only on request, and this run has switched them off.
  EXPECT_TRUE(again.op_latencies.empty());

  // hdbconfig/ swapped for a link to another directory: refused, nothing is
  // made or removed there.
  const std::string elsewhere = tmp_.File("elsewhere");
  ASSERT_EQ(0, mkdir(elsewhere.c_str(), 0755));
  // The file bears the very name that the handler would link. Following the swapped directory
  // would mean replacing this file.
  ASSERT_TRUE(testing_kit::WriteWholeFile(elsewhere + "/paramfile_TENANT1.ini", "keep"));
  ASSERT_EQ(0, system(("rm -rf " + opt + "hdbconfig").c_str()));
  ASSERT_EQ(0, symlink(elsewhere.c_str(), (opt + "hdbconfig").c_str()));
  ConfigureSapBackintResponse planted;
  handler_->configureSapBackint(planted, request);
  EXPECT_NE(0, planted.status.code);
  ASSERT_EQ(0, lstat((elsewhere + "/paramfile_TENANT1.ini").c_str(), &st));
  // Still a regular file, so it was not replaced by a link through the swapped directory.
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

}  // namespace
}  // namespace vxa
