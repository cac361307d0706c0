// The BackupAgent handler's file and directory calls, over a mutual-TLS
// client.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <regex>
#include <string>
#include <thread>

#include "vxa/tests/backup_agent_handler_test_util.h"

namespace {

using handler_test::Exists;
using handler_test::LogCapture;
using handler_test::Slurp;

class FilesTest : public handler_test::HandlerBench {
 protected:
  void SetUp() override {
    HandlerBench::SetUp();
    Serve();
  }
  struct stat Stat(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
  }
};

// A tool run with the agent's own /proc/<pid>/fd/<n> names shown as "<dir>".
std::string ByDescriptor(const std::string& run) {
  static const std::regex kDescriptor("/proc/" + std::to_string(::getpid()) + "/fd/[0-9]+");
  return std::regex_replace(run, kDescriptor, "<dir>");
}

vxa::RequestContext Verbose() {
  vxa::RequestContext c;
  c.ndc_tag = "files";
  c.__set_verbose_level(1);
  return c;
}

TEST_F(FilesTest, StatAnswersTheFullRecordOrTheErrno) {
  const std::string big = Path("big");
  testing_kit::WriteWholeFile(big, "x");
  ASSERT_EQ(::truncate(big.c_str(), (5LL << 30) + 3), 0);  // sparse, over 4 GiB
  vxa::StatForPathRequest req;
  req.path = big;
  vxa::StatForPathResponse r;
  client_->getStatForPath(r, req);
  ASSERT_EQ(r.status.code, 0);
  const struct stat st = Stat(big);
  EXPECT_EQ(r.st.stat_size, (5LL << 30) + 3);
  EXPECT_EQ(r.st.stat_ino, static_cast<int64_t>(st.st_ino));
  EXPECT_EQ(r.st.stat_mode, static_cast<int32_t>(st.st_mode));
  EXPECT_EQ(r.st.stat_mtime, static_cast<int64_t>(st.st_mtime));
  EXPECT_EQ(r.st.stat_dev, static_cast<int16_t>(st.st_dev));

  struct Case {
    std::string path;
    std::string message;
  } cases[] = {
      {"", "Failed to retrieve the stat for path  with errno -2"},
      {Path("none"), "Failed to retrieve the stat for path " + Path("none") + " with errno -2"},
  };
  for (const auto& c : cases) {
    req.path = c.path;
    vxa::StatForPathResponse e;
    client_->getStatForPath(e, req);
    EXPECT_EQ(e.status.code, 1);
    EXPECT_EQ(Errno(e.status), -2);
    EXPECT_EQ(e.status.message, c.message);
  }
}

TEST_F(FilesTest, DiskFreeOfAMissingPathIsThatOfItsParent) {
  struct statvfs fs {};
  ASSERT_EQ(::statvfs(dir_.path().c_str(), &fs), 0);
  vxa::DiskFreeRequest req;
  req.mount_path = Path("not/yet/there");
  vxa::DiskFreeResponse r;
  client_->getDiskFreeStatsForPath(r, req);
  ASSERT_EQ(r.status.code, 0) << r.status.message;
  EXPECT_EQ(r.total_size, static_cast<int64_t>(fs.f_frsize * fs.f_blocks));
  EXPECT_EQ(r.total_inodes, static_cast<int64_t>(fs.f_files));
  EXPECT_GT(r.used_size, 0);

  req.mount_path = "";
  vxa::DiskFreeResponse e;
  client_->getDiskFreeStatsForPath(e, req);
  EXPECT_EQ(e.status.message, "Failed to get disk stats for path  with errno -2");
}

TEST_F(FilesTest, ChmodShowsTheModeInOctal) {
  const std::string file = Path("f");
  testing_kit::WriteWholeFile(file, "");
  LogCapture logs;
  vxa::ChmodRemoteFileRequest req;
  req.absolute_path = file;
  req.mode = 493;
  vxa::ChmodRemoteFileResponse r;
  client_->chmodRemoteFile(r, req);
  EXPECT_EQ(r.status.code, 0);
  EXPECT_EQ(Stat(file).st_mode & 07777, 0755u);
  EXPECT_EQ(logs.Count(google::GLOG_INFO, "Successfully changed mode of " + file + " to 0755"), 1);

  req.absolute_path = Path("none");
  client_->chmodRemoteFile(r, req);
  EXPECT_EQ(r.status.message, "Failed to change mode of " + Path("none") + " to 0755. Error: -2");
  EXPECT_EQ(Errno(r.status), -2);
}

TEST_F(FilesTest, ChownPassesOwnerAndPathAsSingleArguments) {
  // A path that a shell would split into a second command.
  const std::string file = Path("a b;touch pwned");
  testing_kit::WriteWholeFile(file, "");
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof(cwd)), nullptr);
  ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
  struct Case {
    bool user, group;
    std::string owner;
  } cases[] = {{true, true, "root:daemon"},
               {true, false, "root"},
               {false, true, ":daemon"},
               {false, false, ":"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.owner);
    vxa::ChownRemoteFileRequest req;
    req.absolute_path = file;
    if (c.user) req.__set_username("root");
    if (c.group) req.__set_group_name("daemon");
    req.timeout = 30;
    vxa::ChownRemoteFileResponse r;
    client_->chownRemoteFile(r, req);
    EXPECT_EQ(r.status.code, 0) << r.status.message;
    // The entry named through this process's descriptor of it, pinned in
    // its walked directory: chown changes exactly what was judged.
    EXPECT_EQ(ByDescriptor(ToolRuns().back()), "chown --|" + c.owner + "|<dir>");
  }
  ASSERT_EQ(::chdir(cwd), 0);
  EXPECT_EQ(Stat(file).st_gid, ::getgrnam("daemon")->gr_gid);
  EXPECT_FALSE(Exists(Path("pwned")));

  vxa::ChownRemoteFileRequest req;
  req.absolute_path = Path("none");
  req.__set_username("root");
  vxa::ChownRemoteFileResponse r;
  client_->chownRemoteFile(r, req);
  EXPECT_EQ(r.status.code, 1);
  EXPECT_EQ(r.status.message, "Failed to change owner of " + Path("none") + " to root. Error: 1");
}

TEST_F(FilesTest, SetMtimeKeepsSixtyFourBitTimes) {
  const std::string file = Path("f");
  testing_kit::WriteWholeFile(file, "");
  const struct stat before = Stat(file);
  vxa::SetMtimeRequest req;
  req.file_path = file;
  req.m_time = 0;
  vxa::SetMtimeResponse r;
  client_->setMtime(r, req);
  EXPECT_EQ(r.status.code, 0);
  EXPECT_EQ(Stat(file).st_mtime, before.st_mtime);

  req.m_time = (1LL << 32) + 5;  // beyond 2106
  const time_t now = ::time(nullptr);
  client_->setMtime(r, req);
  EXPECT_EQ(r.status.code, 0) << r.status.message;
  EXPECT_EQ(Stat(file).st_mtime, (1LL << 32) + 5);
  EXPECT_GE(Stat(file).st_atime, now - 5);

  LogCapture logs;
  req.file_path = Path("none");
  client_->setMtime(r, req);
  EXPECT_EQ(r.status.code, 1);
  EXPECT_EQ(logs.Count(google::GLOG_ERROR, "Failed to set mtime for log file " + Path("none")), 1);
}

TEST_F(FilesTest, WriteStringToFileReplacesTheFile) {
  const std::string file = Path("w");
  testing_kit::WriteWholeFile(file, "old and longer content");
  vxa::WriteStringToFileRequest req;
  req.content = "new";
  req.absolute_file_path = file;
  req.mode = 0640;
  vxa::WriteStringToFileResponse r;
  client_->writeStringToFile(r, req);
  EXPECT_EQ(r.status.code, 0) << r.status.message;
  EXPECT_EQ(Slurp(file), "new");
  EXPECT_EQ(Stat(file).st_mode & 07777, 0640u);

  req.absolute_file_path = Path("no/dir/w");
  client_->writeStringToFile(r, req);
  EXPECT_EQ(r.status.code, 1);
}

TEST_F(FilesTest, DeleteFileRecordsItsLatencyOnlyWhenAsked) {
  const std::string file = Path("d");
  testing_kit::WriteWholeFile(file, "");
  vxa::DeleteFileRequest req;
  req.absolute_file_path = file;
  vxa::DeleteFileResponse r;
  client_->deleteFile(r, req);
  EXPECT_EQ(r.status.code, 0);
  EXPECT_FALSE(Exists(file));
  EXPECT_TRUE(r.op_latencies.empty());

  req.__set_collect_latencies(true);
  vxa::DeleteFileResponse missing;
  client_->deleteFile(missing, req);
  EXPECT_EQ(Errno(missing.status), -2);
  EXPECT_EQ(missing.status.message, "Failed to delete file " + file + ". Errno: -2");
  ASSERT_EQ(missing.op_latencies.size(), 1u);
  EXPECT_EQ(missing.op_latencies.at(vxa::FilesystemOperations::KERNEL_DELETE_FILE).size(), 1u);
}

TEST_F(FilesTest, CreateDirectoryCases) {
  ::mkdir(Path("exists").c_str(), 0755);
  struct Case {
    const char* name;
    bool fail_if_exists;
    bool ok;
  } cases[] = {{"new", false, true},
               {"exists", false, true},
               {"exists", true, false},
               {"no/parent", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vxa::CreateDirectoryRequest req;
    req.absolute_path = Path(c.name);
    req.fail_if_already_exists = c.fail_if_exists;
    req.__set_collect_latencies(true);
    vxa::CreateDirectoryResponse r;
    client_->createDirectory(r, req);
    EXPECT_EQ(r.status.code, c.ok ? 0 : 1) << r.status.message;
    EXPECT_EQ(r.created_absolute_path, c.ok ? Path(c.name) : "");
    EXPECT_FALSE(r.op_latencies.empty());
  }
  EXPECT_TRUE(S_ISDIR(Stat(Path("new")).st_mode));
}

TEST_F(FilesTest, CreateDirectoryOwnerChangesTheEntryNeverALinkTarget) {
  const struct passwd* daemon = ::getpwnam("daemon");
  ASSERT_NE(daemon, nullptr);
  vxa::CreateDirectoryRequest req;
  req.absolute_path = Path("owned");
  req.__set_owner("daemon");
  vxa::CreateDirectoryResponse r;
  client_->createDirectory(r, req);
  EXPECT_EQ(r.status.code, 0) << r.status.message;
  EXPECT_EQ(Stat(Path("owned")).st_uid, daemon->pw_uid);
  EXPECT_EQ(Stat(Path("owned")).st_gid, daemon->pw_gid);

  // An existing link to a directory counts as the directory; its target
  // keeps its owner.
  ::mkdir(Path("target").c_str(), 0755);
  ASSERT_EQ(::symlink(Path("target").c_str(), Path("link").c_str()), 0);
  req.absolute_path = Path("link");
  vxa::CreateDirectoryResponse lr;
  client_->createDirectory(lr, req);
  EXPECT_EQ(Stat(Path("target")).st_uid, 0u);

  req.absolute_path = Path("nobody-owned");
  req.__set_owner("no_such_user_x");
  vxa::CreateDirectoryResponse missing;
  client_->createDirectory(missing, req);
  EXPECT_EQ(missing.status.code, 1);
  EXPECT_TRUE(missing.created_absolute_path.empty());
  EXPECT_TRUE(Exists(Path("nobody-owned")));
}

// While a thread keeps exchanging the directory a new one is made in with a
// root directory that holds a 0700 directory of the same name,
// createDirectory with an owner runs again and again: the mode and the owner
// go on the directory made, never on the one swapped in.
TEST_F(FilesTest, CreateDirectoryModeAndOwnerStayOnTheDirectoryMade) {
  const struct passwd* daemon = ::getpwnam("daemon");
  ASSERT_NE(daemon, nullptr);
  const std::string parent = Path("p");
  const std::string other = Path("other");
  ASSERT_EQ(::mkdir(parent.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(other.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((other + "/made").c_str(), 0700), 0);
  const int made_in = ::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  const int swapped_in = ::open(other.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(made_in, 0);
  ASSERT_GE(swapped_in, 0);

  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    while (!stop.load()) {
      ::renameat2(AT_FDCWD, parent.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE);
    }
  });
  vxa::CreateDirectoryRequest req;
  req.absolute_path = parent + "/made";
  req.fail_if_already_exists = true;
  req.__set_owner("daemon");
  int made = 0;
  struct stat st {};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (int i = 0; i < 1000 && std::chrono::steady_clock::now() < deadline; ++i) {
    vxa::CreateDirectoryResponse r;
    client_->createDirectory(r, req);
    if (::unlinkat(made_in, "made", AT_REMOVEDIR) == 0) ++made;
    ASSERT_EQ(::fstatat(swapped_in, "made", &st, AT_SYMLINK_NOFOLLOW), 0);
    if ((st.st_mode & 07777) != 0700 || st.st_uid != 0) break;
  }
  stop = true;
  swapper.join();
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_GT(made, 0);
  ::close(made_in);
  ::close(swapped_in);
}

TEST_F(FilesTest, SmbDirectoryRequestsAreUnimplementedAndHideThePassword) {
  vxa::SmbParams smb;
  smb.hostName = "filer";
  smb.credentials.username = "svc";
  smb.credentials.password = "hunter2";
  LogCapture logs;
  vxa::CreateDirectoryRequest create;
  create.context = Verbose();
  create.absolute_path = Path("smb");
  create.__set_smb_params(smb);
  vxa::CreateDirectoryResponse cr;
  client_->createDirectory(cr, create);
  EXPECT_EQ(cr.status.message, "UNIMPLEMENTED");
  EXPECT_FALSE(Exists(Path("smb")));

  vxa::BulkCreateDirectoryRequest bulk;
  bulk.context = Verbose();
  bulk.requests = {create};
  vxa::BulkCreateDirectoryResponse br;
  client_->bulkCreateDirectory(br, bulk);
  ASSERT_EQ(br.responses.size(), 1u);
  EXPECT_EQ(br.responses[0].status.message, "UNIMPLEMENTED");

  ::mkdir(Path("keep").c_str(), 0755);
  vxa::DeleteDirectoryRequest del;
  del.context = Verbose();
  del.absolute_path = Path("keep");
  del.__set_smb_params(smb);
  vxa::DeleteDirectoryResponse dr;
  client_->deleteDirectory(dr, del);
  EXPECT_EQ(dr.status.message, "UNIMPLEMENTED");
  EXPECT_TRUE(Exists(Path("keep")));

  EXPECT_EQ(logs.Count(google::GLOG_INFO, "Received N3vxa22CreateDirectoryRequestE request "), 1);
  EXPECT_EQ(logs.Count(google::GLOG_INFO, "Received N3vxa26BulkCreateDirectoryRequestE"), 1);
  EXPECT_TRUE(logs.Any("username=svc"));
  EXPECT_FALSE(logs.Any("hunter2"));
}

TEST_F(FilesTest, BulkCreateReportsEachElement) {
  vxa::BulkCreateDirectoryRequest bulk;
  for (const char* name : {"one", "missing/two", "three"}) {
    vxa::CreateDirectoryRequest req;
    req.absolute_path = Path(name);
    bulk.requests.push_back(req);
  }
  vxa::BulkCreateDirectoryResponse r;
  client_->bulkCreateDirectory(r, bulk);
  EXPECT_EQ(r.status.code, 0);
  ASSERT_EQ(r.responses.size(), 3u);
  EXPECT_EQ(r.responses[0].status.code, 0);
  EXPECT_EQ(r.responses[1].status.code, 1);
  EXPECT_EQ(r.responses[1].created_absolute_path, "");
  EXPECT_EQ(r.responses[2].created_absolute_path, Path("three"));
}

TEST_F(FilesTest, DeleteDirectoryRemovesTheTreeWhenAsked) {
  ::mkdir(Path("tree").c_str(), 0755);
  testing_kit::WriteWholeFile(Path("tree/f"), "");
  vxa::DeleteDirectoryRequest req;
  req.absolute_path = Path("tree");
  vxa::DeleteDirectoryResponse r;
  client_->deleteDirectory(r, req);
  EXPECT_EQ(r.status.code, 1);
  EXPECT_TRUE(Exists(Path("tree/f")));

  req.should_remove_all = true;
  req.__set_collect_latencies(true);
  vxa::DeleteDirectoryResponse all;
  client_->deleteDirectory(all, req);
  EXPECT_EQ(all.status.code, 0) << all.status.message;
  EXPECT_FALSE(Exists(Path("tree")));
  EXPECT_FALSE(all.op_latencies.empty());
}

TEST_F(FilesTest, MountAndUnmountRunTheHostToolsWithTheRequestValues) {
  vxa::MountFilesystemRequest mount;
  mount.source = "filer:/export dir";
  mount.target = Path("mnt");
  mount.options = "-o ro";
  mount.filesystem = "ignored";
  mount.timeout = 99;
  mount.create_dir_if_not_exists = true;
  vxa::MountFilesystemResponse mr;
  client_->mountFilesystem(mr, mount);
  EXPECT_EQ(mr.status.code, 0) << mr.status.message;
  EXPECT_TRUE(Exists(Path("mnt")));
  ASSERT_FALSE(ToolRuns().empty());
  const std::string mount_run = ToolRuns().back();
  EXPECT_EQ(mount_run.compare(0, 6, "mount "), 0) << mount_run;
  // Options split into words; source and target one argument each, the
  // target named by the descriptor that pins it.
  EXPECT_EQ(ByDescriptor(mount_run),
            "mount -o|ro|--no-canonicalize|--|filer:/export dir|<dir>");

  SetToolExit("mount", 32);
  vxa::MountFilesystemResponse failed;
  client_->mountFilesystem(failed, mount);
  EXPECT_EQ(failed.status.code, 1);

  // A mount point in a directory others may write is unmounted by the
  // system call below the walked directory, not by the program: nothing is
  // mounted there, a failure that is not busy.
  const std::string shared = Path("shared");
  ASSERT_EQ(::mkdir(shared.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  ASSERT_EQ(::mkdir(Path("shared/mnt").c_str(), 0755), 0);
  vxa::UnmountFilesystemRequest umount;
  umount.target = Path("shared/mnt");
  umount.options = "-l";
  vxa::UnmountFilesystemResponse ur;
  client_->unmountFilesystem(ur, umount);
  EXPECT_EQ(ur.status.code, 1);
  EXPECT_NE(ur.status.message.find("umount2 of " + Path("shared/mnt") + " failed. Errno: -22"),
            std::string::npos)
      << ur.status.message;
  EXPECT_FALSE(ur.is_busy);
  for (const auto& run : ToolRuns()) EXPECT_NE(run.compare(0, 7, "umount "), 0) << run;

  // Options the system call cannot honour fail the call.
  umount.options = "-t nfs";
  vxa::UnmountFilesystemResponse refused;
  client_->unmountFilesystem(refused, umount);
  EXPECT_EQ(refused.status.code, 1);
  EXPECT_NE(refused.status.message.find("only -l and -f are honoured"), std::string::npos)
      << refused.status.message;
}

}  // namespace
