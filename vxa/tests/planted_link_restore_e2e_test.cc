// A restore in place of a local user's home through a running host_agent,
// after the user swapped a directory of the home for a link to a root-only
// directory: the full restore of a file below it fails, root's file keeps
// its bytes, owner and mode, and the agent's log names the link it refused.
// The same restore through the user's link to a directory of their own
// succeeds. Needs root and the test users.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "BackupAgentFileset.h"
#include "testing/temp_dir.h"
#include "testing/test_users.h"
#include "testing/tls_fixture.h"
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

TEST(PlantedLinkRestoreE2eTest, FullRestoreThroughAUsersLinkToRootsDirectoryFails) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const std::string why = testing_kit::EnsureTestUsers();
  if (!why.empty()) GTEST_SKIP() << why;
  ASSERT_TRUE(testing_kit::TlsFixture().ok);
  const uid_t user = testing_kit::UidOf(testing_kit::kPlainUser);
  const gid_t group = testing_kit::GidOf(testing_kit::kPlainUser) == static_cast<gid_t>(-1)
                          ? 100
                          : testing_kit::GidOf(testing_kit::kPlainUser);

  testing_kit::TempDir dir;
  const std::string etc = dir.File("etc");
  const std::string home = dir.File("home");
  ASSERT_EQ(0, ::mkdir(etc.c_str(), 0700));
  ASSERT_TRUE(testing_kit::WriteWholeFile(etc + "/passwd", "root:x:0:0:root:/root:/bin/sh\n"));
  ASSERT_EQ(0, ::chmod((etc + "/passwd").c_str(), 0600));
  ASSERT_EQ(0, ::mkdir(home.c_str(), 0755));
  ASSERT_EQ(0, ::chown(home.c_str(), user, group));
  ASSERT_EQ(0, ::mkdir((home + "/own").c_str(), 0755));
  ASSERT_EQ(0, ::chown((home + "/own").c_str(), user, group));
  // The user's d, renamed away and replaced by a link to root's etc.
  ASSERT_EQ(0, ::mkdir((home + "/d").c_str(), 0755));
  ASSERT_EQ(0, ::rename((home + "/d").c_str(), (home + "/d.old").c_str()));
  ASSERT_EQ(0, ::symlink(etc.c_str(), (home + "/d").c_str()));
  ASSERT_EQ(0, ::lchown((home + "/d").c_str(), user, group));
  ASSERT_EQ(0, ::symlink((home + "/own").c_str(), (home + "/mine").c_str()));
  ASSERT_EQ(0, ::lchown((home + "/mine").c_str(), user, group));
  struct stat before;
  ASSERT_EQ(0, ::stat((etc + "/passwd").c_str(), &before));

  const int port = vxa_test::UnusedPort();
  vxa_test::AgentProcess agent(
      Concat(Concat(vxa_test::SandboxFlags(dir.path()), vxa_test::TlsFlags()),
             {"--port=" + std::to_string(port)}),
      dir.File("agent.log"));
  ASSERT_TRUE(vxa_test::WaitForPort(port, std::chrono::seconds(60))) << agent.Log();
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
  struct stat after;
  ASSERT_EQ(0, ::stat((etc + "/passwd").c_str(), &after));
  EXPECT_EQ("root:x:0:0:root:/root:/bin/sh\n", ReadAll(etc + "/passwd"));
  EXPECT_EQ(0u, after.st_uid);
  EXPECT_EQ(0u, after.st_gid);
  EXPECT_EQ(before.st_mode, after.st_mode);
  EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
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

}  // namespace
