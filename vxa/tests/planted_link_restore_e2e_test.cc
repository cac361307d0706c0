// A restore in place of a local user's home through a running host_agent,
// after the user swapped a directory of the home for a link to a root-only
// directory: the full restore of a file below it fails, root's file keeps
// its bytes, owner and mode, and the agent's log names the link it refused.
// The same restore through the user's link to a directory of their own
// succeeds. And after the restore made directories and a link to root's
// directory in the home, and the user moved them around, a full restore and
// a bulk stat through the renamed name fail; so do they after a second
// member of a directory owner's group moved the owner's link into the
// path. Directories the restore made without an owner take their records,
// and root's directory the user renamed to a record's name does not. Needs
// root and the test users.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "BackupAgent.h"
#include "BackupAgentFileset.h"
#include "testing/temp_dir.h"
#include "testing/test_users.h"
#include "testing/tls_fixture.h"
#include "utils/identity.h"
#include "vxa/tests/agent_process.h"

namespace {

using vxa_test::Concat;

std::string ReadAll(const std::string& path) {
  std::string s;
  testing_kit::ReadWholeFile(path, &s);
  return s;
}

// One full-restore item of path with data, as the user's own file.
vxa::BulkRestoreRequest FullRestoreOf(const std::string& path, const std::string& data,
                                      uid_t uid, gid_t gid) {
  vxa::BulkRestoreRequest request;
  request.context.ndc_tag = "planted-link-restore";
  request.requests.resize(1);
  request.requests[0].__set_restore_full_request(vxa::RestoreFullRequest());
  vxa::RestoreFullRequest& full = request.requests[0].restore_full_request;
  full.path = path;
  full.stat.mode = S_IFREG | 0644;
  full.stat.size = static_cast<int64_t>(data.size());
  full.stat.mtime = 1000;
  full.stat.__set_acl(utils::Acl());
  full.stat.acl.__set_linux(utils::LinuxAcl());
  full.stat.acl.linux.mode = S_IFREG | 0644;
  full.stat.acl.linux.uid = static_cast<int32_t>(uid);
  full.stat.acl.linux.gid = static_cast<int32_t>(gid);
  utils::FileExtent extent;
  extent.offset = 0;
  extent.data = data;
  extent.__set_uncompressed_length(static_cast<int64_t>(data.size()));
  extent.compression_type = utils::SDCompType::NO_COMPRESSION;
  full.extents_data = {extent};
  return request;
}

// Records of a restore of the user's home, as a bulk stat carries them: of
// mode (type and bits), as uid's.
vxa::RestoreBulkStatRequest StatRecords(const std::vector<std::string>& paths, mode_t mode,
                                        uid_t uid, gid_t gid) {
  vxa::RestoreBulkStatRequest request;
  for (const std::string& path : paths) {
    vxa::RestoreStatRequest item;
    item.path = path;
    item.stat.mode = static_cast<int32_t>(mode);
    item.stat.mtime = 1000;
    item.stat.__set_acl(utils::Acl());
    item.stat.acl.__set_linux(utils::LinuxAcl());
    item.stat.acl.linux.mode = static_cast<int32_t>(mode);
    item.stat.acl.linux.uid = static_cast<int32_t>(uid);
    item.stat.acl.linux.gid = static_cast<int32_t>(gid);
    request.items.push_back(item);
  }
  return request;
}

// host_agent in dir's sandbox with mutual TLS on port; null (with a test
// failure naming its log) when it does not listen within a minute.
std::unique_ptr<vxa_test::AgentProcess> StartAgent(const testing_kit::TempDir& dir, int port) {
  auto agent = std::make_unique<vxa_test::AgentProcess>(
      Concat(Concat(vxa_test::SandboxFlags(dir.path()), vxa_test::TlsFlags()),
             {"--port=" + std::to_string(port)}),
      dir.File("agent.log"));
  if (vxa_test::WaitForPort(port, std::chrono::seconds(60))) return agent;
  ADD_FAILURE() << "host_agent does not listen: " << agent->Log();
  return nullptr;
}

// Root's etc (0700) holding passwd (0600), and the user's home (0755), in
// dir; passwd is root's file that no restore may change.
struct RootsEtcAndUsersHome {
  std::string etc;
  std::string home;
  struct stat passwd_before;
};

void MakeRootsEtcAndUsersHome(const testing_kit::TempDir& dir, uid_t user, gid_t group,
                              RootsEtcAndUsersHome* tree) {
  tree->etc = dir.File("etc");
  tree->home = dir.File("home");
  ASSERT_EQ(0, ::mkdir(tree->etc.c_str(), 0700));
  ASSERT_TRUE(
      testing_kit::WriteWholeFile(tree->etc + "/passwd", "root:x:0:0:root:/root:/bin/sh\n"));
  ASSERT_EQ(0, ::chmod((tree->etc + "/passwd").c_str(), 0600));
  ASSERT_EQ(0, ::mkdir(tree->home.c_str(), 0755));
  ASSERT_EQ(0, ::chown(tree->home.c_str(), user, group));
  ASSERT_EQ(0, ::stat((tree->etc + "/passwd").c_str(), &tree->passwd_before));
}

// Root's passwd keeps its bytes, owner, mode, link count and time.
void ExpectPasswdKept(const RootsEtcAndUsersHome& tree) {
  struct stat after;
  ASSERT_EQ(0, ::stat((tree.etc + "/passwd").c_str(), &after));
  EXPECT_EQ("root:x:0:0:root:/root:/bin/sh\n", ReadAll(tree.etc + "/passwd"));
  EXPECT_EQ(0u, after.st_uid);
  EXPECT_EQ(0u, after.st_gid);
  EXPECT_EQ(tree.passwd_before.st_mode, after.st_mode);
  EXPECT_EQ(1u, after.st_nlink);
  EXPECT_EQ(tree.passwd_before.st_mtim.tv_sec, after.st_mtim.tv_sec);
}

// A full restore of restore_path with bytes and a restoreBulkStat of
// stat_path as a 0644 file of uid:gid: both answer with a failure.
void ExpectRestoreAndBulkStatRefused(vxa::BackupAgentFilesetClient& fileset,
                                     const std::string& restore_path, const std::string& bytes,
                                     const std::string& stat_path, uid_t uid, gid_t gid) {
  vxa::BulkRestoreResponse restored;
  fileset.handleBulkFileRestore(restored, FullRestoreOf(restore_path, bytes, uid, gid));
  ASSERT_EQ(1u, restored.responses.size());
  EXPECT_NE(0, restored.responses[0].status.code);

  vxa::RestoreBulkStatResponse stat_response;
  fileset.restoreBulkStat(stat_response, StatRecords({stat_path}, S_IFREG | 0644, uid, gid));
  ASSERT_EQ(1u, stat_response.item_status.size());
  EXPECT_NE(0, stat_response.item_status[0].code);
}

class PlantedLinkRestoreE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    const std::string why = testing_kit::EnsureTestUsers();
    if (!why.empty()) GTEST_SKIP() << why;
  }
};

TEST_F(PlantedLinkRestoreE2eTest, FullRestoreThroughAUsersLinkToRootsDirectoryFails) {
  ASSERT_TRUE(testing_kit::TlsFixture().ok);
  const uid_t user = testing_kit::UidOf(testing_kit::kPlainUser);
  const gid_t group = testing_kit::GidOf(testing_kit::kPlainUser) == static_cast<gid_t>(-1)
                          ? 100
                          : testing_kit::GidOf(testing_kit::kPlainUser);

  testing_kit::TempDir dir;
  RootsEtcAndUsersHome tree;
  ASSERT_NO_FATAL_FAILURE(MakeRootsEtcAndUsersHome(dir, user, group, &tree));
  const std::string& etc = tree.etc;
  const std::string& home = tree.home;
  ASSERT_EQ(0, ::mkdir((home + "/own").c_str(), 0755));
  ASSERT_EQ(0, ::chown((home + "/own").c_str(), user, group));
  // The user's d, renamed away and replaced by a link to root's etc.
  ASSERT_EQ(0, ::mkdir((home + "/d").c_str(), 0755));
  ASSERT_EQ(0, ::rename((home + "/d").c_str(), (home + "/d.old").c_str()));
  ASSERT_EQ(0, ::symlink(etc.c_str(), (home + "/d").c_str()));
  ASSERT_EQ(0, ::lchown((home + "/d").c_str(), user, group));
  ASSERT_EQ(0, ::symlink((home + "/own").c_str(), (home + "/mine").c_str()));
  ASSERT_EQ(0, ::lchown((home + "/mine").c_str(), user, group));

  const int port = vxa_test::UnusedPort();
  auto started = StartAgent(dir, port);
  ASSERT_NE(started, nullptr);
  vxa_test::AgentProcess& agent = *started;
  auto connection = vxa_test::Connect(port, "BackupAgentFileset");
  vxa::BackupAgentFilesetClient client(connection.protocol);

  vxa::BulkRestoreResponse refused;
  client.handleBulkFileRestore(refused,
                               FullRestoreOf(home + "/d/passwd", "user's bytes\n", user, group));
  EXPECT_EQ(0, refused.status.code);
  ASSERT_EQ(1u, refused.responses.size());
  EXPECT_NE(0, refused.responses[0].status.code);
  EXPECT_NE(std::string::npos, refused.responses[0].status.message.find(home + "/d/passwd"))
      << refused.responses[0].status.message;
  ExpectPasswdKept(tree);
  EXPECT_TRUE(agent.WaitForLog("the symbolic link " + home + "/d is owned by " +
                                   std::string(testing_kit::kPlainUser),
                               std::chrono::seconds(10)))
      << agent.Log();

  // Through the user's link to their own directory the restore is made.
  vxa::BulkRestoreResponse made;
  client.handleBulkFileRestore(made,
                               FullRestoreOf(home + "/mine/file", "user's bytes\n", user, group));
  ASSERT_EQ(1u, made.responses.size());
  EXPECT_EQ(0, made.responses[0].status.code) << made.responses[0].status.message;
  EXPECT_EQ("user's bytes\n", ReadAll(home + "/own/file"));
  struct stat restored;
  ASSERT_EQ(0, ::stat((home + "/own/file").c_str(), &restored));
  EXPECT_EQ(user, restored.st_uid);
}

// One bulkCreateDirectory of home + each name (no owner: root's, as a
// restore makes them first), every item answering OK.
void MakeDirectories(vxa::BackupAgentClient& files, const std::string& home,
                     std::initializer_list<const char*> names) {
  vxa::BulkCreateDirectoryRequest made;
  for (const char* name : names) {
    vxa::CreateDirectoryRequest one;
    one.absolute_path = home + name;
    made.requests.push_back(one);
  }
  vxa::BulkCreateDirectoryResponse made_response;
  files.bulkCreateDirectory(made_response, made);
  ASSERT_EQ(names.size(), made_response.responses.size());
  for (const auto& response : made_response.responses) {
    ASSERT_EQ(0, response.status.code) << response.status.message;
  }
}

// Renames, as user, each pair's first name to its second; 0 when every
// rename was made.
int RenameAs(const std::string& user, const std::vector<std::pair<std::string, std::string>>& moves) {
  utils::Identity identity;
  std::string reason;
  if (utils::ResolveIdentity(user, /*allow_root=*/false, &identity, &reason) != 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    if (utils::SwitchToIdentity(identity) != 0) ::_exit(2);
    for (const auto& move : moves) {
      if (::rename(move.first.c_str(), move.second.c_str()) != 0) ::_exit(3);
    }
    ::_exit(0);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The restore of the user's home makes a, b and b/rl as root and a/rl as
// root's link holding the user's text (to root's etc); the user then moves
// a onto b, so that home/b/rl is root's link in root's directory. That
// directory sits in the user's home, which the user could change: a full
// restore and a bulk stat through home/b/rl fail, and root's file keeps its
// bytes, owner, mode and link count.
TEST_F(PlantedLinkRestoreE2eTest, RestoreThroughRootsLinkTheUserMovedFails) {
  ASSERT_TRUE(testing_kit::TlsFixture().ok);
  const uid_t user = testing_kit::UidOf(testing_kit::kPlainUser);
  const gid_t group = testing_kit::GidOf(testing_kit::kPlainUser);
  testing_kit::TempDir dir;
  ASSERT_EQ(0, ::chmod(dir.path().c_str(), 0755));
  RootsEtcAndUsersHome tree;
  ASSERT_NO_FATAL_FAILURE(MakeRootsEtcAndUsersHome(dir, user, group, &tree));
  const std::string& etc = tree.etc;
  const std::string& home = tree.home;

  const int port = vxa_test::UnusedPort();
  auto started = StartAgent(dir, port);
  ASSERT_NE(started, nullptr);
  vxa_test::AgentProcess& agent = *started;
  auto agent_connection = vxa_test::Connect(port, "BackupAgent");
  vxa::BackupAgentClient files(agent_connection.protocol);
  auto fileset_connection = vxa_test::Connect(port, "BackupAgentFileset");
  vxa::BackupAgentFilesetClient fileset(fileset_connection.protocol);

  ASSERT_NO_FATAL_FAILURE(MakeDirectories(files, home, {"/a", "/b", "/b/rl"}));
  vxa::CreateSymlinkRequest link;
  link.source = home + "/a/rl";
  link.target = etc;
  vxa::CreateSymlinkResponse link_response;
  fileset.createSymlink(link_response, link);
  ASSERT_EQ(0, link_response.status.code) << link_response.status.message;
  struct stat made_link;
  ASSERT_EQ(0, ::lstat((home + "/a/rl").c_str(), &made_link));
  ASSERT_EQ(0u, made_link.st_uid);

  ASSERT_EQ(0, RenameAs(testing_kit::kPlainUser,
                        {{home + "/b", home + "/b.was"}, {home + "/a", home + "/b"}}));

  ASSERT_NO_FATAL_FAILURE(ExpectRestoreAndBulkStatRefused(
      fileset, home + "/b/rl/passwd", "user's bytes\n", home + "/b/rl/passwd", user, group));

  ExpectPasswdKept(tree);
  EXPECT_TRUE(agent.WaitForLog(home + " is owned by " + std::string(testing_kit::kPlainUser),
                               std::chrono::seconds(10)))
      << agent.Log();
}

// The restore of the user's home makes new and new/sub without an owner and
// then gives them their records: they are the user's, 0750. The user
// renames the home's lost+found (root's, 0700, holding an orphan) to docs:
// neither the bulk stat of docs' record nor a createDirectory of docs for
// the user hands it over, and it stays as it was.
TEST_F(PlantedLinkRestoreE2eTest, DirectoriesTheRestoreMadeTakeTheirRecordRootsRenamedOneDoesNot) {
  ASSERT_TRUE(testing_kit::TlsFixture().ok);
  const uid_t user = testing_kit::UidOf(testing_kit::kPlainUser);
  const gid_t group = testing_kit::GidOf(testing_kit::kPlainUser);
  testing_kit::TempDir dir;
  ASSERT_EQ(0, ::chmod(dir.path().c_str(), 0755));
  RootsEtcAndUsersHome tree;
  ASSERT_NO_FATAL_FAILURE(MakeRootsEtcAndUsersHome(dir, user, group, &tree));
  const std::string& home = tree.home;
  const std::string lost = home + "/lost+found";
  ASSERT_EQ(0, ::mkdir(lost.c_str(), 0700));
  ASSERT_TRUE(testing_kit::WriteWholeFile(lost + "/#4711", "an orphan"));

  const int port = vxa_test::UnusedPort();
  auto started = StartAgent(dir, port);
  ASSERT_NE(started, nullptr);
  auto agent_connection = vxa_test::Connect(port, "BackupAgent");
  vxa::BackupAgentClient files(agent_connection.protocol);
  auto fileset_connection = vxa_test::Connect(port, "BackupAgentFileset");
  vxa::BackupAgentFilesetClient fileset(fileset_connection.protocol);

  ASSERT_NO_FATAL_FAILURE(MakeDirectories(files, home, {"/new", "/new/sub"}));
  vxa::RestoreBulkStatResponse given;
  fileset.restoreBulkStat(
      given, StatRecords({home + "/new/sub", home + "/new"}, S_IFDIR | 0750, user, group));
  ASSERT_EQ(2u, given.item_status.size());
  for (const std::string name : {"/new/sub", "/new"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(0, given.item_status[name == "/new" ? 1 : 0].code)
        << given.item_status[name == "/new" ? 1 : 0].message;
    struct stat st;
    ASSERT_EQ(0, ::stat((home + name).c_str(), &st));
    EXPECT_EQ(user, st.st_uid);
    EXPECT_EQ(static_cast<mode_t>(S_IFDIR | 0750), st.st_mode);
  }

  ASSERT_EQ(0, RenameAs(testing_kit::kPlainUser, {{lost, home + "/docs"}}));
  vxa::RestoreBulkStatResponse refused;
  fileset.restoreBulkStat(refused, StatRecords({home + "/docs"}, S_IFDIR | 0750, user, group));
  ASSERT_EQ(1u, refused.item_status.size());
  EXPECT_NE(0, refused.item_status[0].code);
  vxa::CreateDirectoryRequest docs;
  docs.absolute_path = home + "/docs";
  docs.__set_owner(testing_kit::kPlainUser);
  vxa::CreateDirectoryResponse docs_response;
  files.createDirectory(docs_response, docs);
  EXPECT_NE(0, docs_response.status.code);
  EXPECT_NE(std::string::npos, docs_response.status.message.find(home + "/docs"))
      << docs_response.status.message;
  struct stat st;
  ASSERT_EQ(0, ::stat((home + "/docs").c_str(), &st));
  EXPECT_EQ(0u, st.st_uid);
  EXPECT_EQ(static_cast<mode_t>(S_IFDIR | 0700), st.st_mode);
  EXPECT_EQ("an orphan", ReadAll(home + "/docs/#4711"));
}

// Two SAP HANA administrators of one group: hxeadm's directory g
// (hxeadm:sapsys 2775) holds hxeadm's link tools -> ../hxe-private (hxeadm's
// 0700 directory) and, as ndbadm's backup had it, ndbadm's directory work.
// ndbadm, in sapsys too, renames work away and tools to work. The in-place
// full restore of work/.profile and the bulk stat of work/secret as
// ndbadm's files fail, and hxeadm's files keep their bytes, owner and mode.
TEST_F(PlantedLinkRestoreE2eTest, ASecondMemberOfTheOwnersGroupMovingTheOwnersLinkIsRefused) {
  ASSERT_TRUE(testing_kit::TlsFixture().ok);
  const uid_t hxe = testing_kit::UidOf(testing_kit::kSapAdminUser);
  const uid_t ndb = testing_kit::UidOf(testing_kit::kSecondSapAdminUser);
  const gid_t sapsys = testing_kit::GidOf(testing_kit::kSapGroup);
  testing_kit::TempDir dir;
  ASSERT_EQ(0, ::chmod(dir.path().c_str(), 0755));
  const auto make = [&](const std::string& path, mode_t mode, uid_t uid) {
    ASSERT_EQ(0, ::mkdir(path.c_str(), mode)) << path;
    ASSERT_EQ(0, ::chown(path.c_str(), uid, sapsys));
    ASSERT_EQ(0, ::chmod(path.c_str(), mode));
  };
  const auto write = [&](const std::string& path, const std::string& data, mode_t mode,
                         uid_t uid) {
    ASSERT_TRUE(testing_kit::WriteWholeFile(path, data)) << path;
    ASSERT_EQ(0, ::chown(path.c_str(), uid, sapsys));
    ASSERT_EQ(0, ::chmod(path.c_str(), mode));
  };
  const std::string g = dir.File("g");
  const std::string hxe_private = dir.File("hxe-private");
  ASSERT_NO_FATAL_FAILURE(make(g, 02775, hxe));
  ASSERT_NO_FATAL_FAILURE(make(hxe_private, 0700, hxe));
  ASSERT_NO_FATAL_FAILURE(write(hxe_private + "/.profile", "hxeadm's profile\n", 0644, hxe));
  ASSERT_NO_FATAL_FAILURE(write(hxe_private + "/secret", "hxeadm's secret\n", 0600, hxe));
  ASSERT_EQ(0, ::symlink("../hxe-private", (g + "/tools").c_str()));
  ASSERT_EQ(0, ::lchown((g + "/tools").c_str(), hxe, sapsys));
  ASSERT_NO_FATAL_FAILURE(make(g + "/work", 0755, ndb));
  ASSERT_NO_FATAL_FAILURE(write(g + "/work/.profile", "ndbadm's profile\n", 0644, ndb));
  ASSERT_NO_FATAL_FAILURE(write(g + "/work/secret", "ndbadm's secret\n", 0600, ndb));
  struct stat profile_before;
  struct stat secret_before;
  ASSERT_EQ(0, ::stat((hxe_private + "/.profile").c_str(), &profile_before));
  ASSERT_EQ(0, ::stat((hxe_private + "/secret").c_str(), &secret_before));

  ASSERT_EQ(0, RenameAs(testing_kit::kSecondSapAdminUser,
                        {{g + "/work", g + "/work.old"}, {g + "/tools", g + "/work"}}));

  const int port = vxa_test::UnusedPort();
  auto started = StartAgent(dir, port);
  ASSERT_NE(started, nullptr);
  vxa_test::AgentProcess& agent = *started;
  auto connection = vxa_test::Connect(port, "BackupAgentFileset");
  vxa::BackupAgentFilesetClient fileset(connection.protocol);

  ASSERT_NO_FATAL_FAILURE(ExpectRestoreAndBulkStatRefused(
      fileset, g + "/work/.profile", "ndbadm's profile\n", g + "/work/secret", ndb, sapsys));

  const struct {
    const char* name;
    const char* bytes;
    const struct stat& before;
  } kept[] = {{"/.profile", "hxeadm's profile\n", profile_before},
              {"/secret", "hxeadm's secret\n", secret_before}};
  for (const auto& file : kept) {
    SCOPED_TRACE(file.name);
    struct stat after;
    ASSERT_EQ(0, ::stat((hxe_private + file.name).c_str(), &after));
    EXPECT_EQ(file.bytes, ReadAll(hxe_private + file.name));
    EXPECT_EQ(hxe, after.st_uid);
    EXPECT_EQ(file.before.st_mode, after.st_mode);
    EXPECT_EQ(file.before.st_mtim.tv_sec, after.st_mtim.tv_sec);
    EXPECT_EQ(1u, after.st_nlink);
  }
  EXPECT_TRUE(agent.WaitForLog(g + " is writable by its group sapsys", std::chrono::seconds(10)))
      << agent.Log();
}

}  // namespace
