// Directory and link helpers of BackupAgentUtils on a temporary directory:
// results, what is left on disk and the latency samples per operation.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"
#include "utils/tests/log_capture.h"
#include "vxa/backup_agent_utils.h"
#include "vxa/tests/fake_tools/recording_fs.h"

namespace vxa {
namespace {

using testing_kit::TempDir;
using testing_kit::WriteWholeFile;
using Ops = FilesystemOperations;

bool LStatOk(const std::string& path, struct stat* st) { return ::lstat(path.c_str(), st) == 0; }

// Number of samples per operation.
std::map<Ops::type, size_t> Counts(const BackupAgentUtils::OpLatencies& lat) {
  std::map<Ops::type, size_t> out;
  for (const auto& e : lat) out[e.first] = e.second.size();
  return out;
}

class DirsTest : public ::testing::Test {
 protected:
  TempDir dir_;
  std::shared_ptr<vxa_test::RecordingFs> fs_ = std::make_shared<vxa_test::RecordingFs>();
  BackupAgentUtils::OpLatencies lat_;
};

TEST_F(DirsTest, CreateNewDirectoryIs0755WhateverTheMask) {
  const mode_t old = ::umask(077);
  const std::string path = dir_.File("d");
  utils::Status s = BackupAgentUtils::CreateDirectoryHelper(fs_, path, true, &lat_);
  ::umask(old);
  ASSERT_TRUE(s.ok()) << s.Message();
  struct stat st;
  ASSERT_TRUE(LStatOk(path, &st));
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(Counts(lat_), (std::map<Ops::type, size_t>{{Ops::KERNEL_MKDIR, 1},
                                                         {Ops::KERNEL_CHMOD, 1}}));
}

TEST_F(DirsTest, CreateOverExistingEntries) {
  const std::string d = dir_.File("d");
  ASSERT_EQ(::mkdir(d.c_str(), 0700), 0);
  ASSERT_TRUE(BackupAgentUtils::CreateDirectoryHelper(fs_, d, false, &lat_).ok());
  struct stat st;
  ASSERT_TRUE(LStatOk(d, &st));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(Counts(lat_), (std::map<Ops::type, size_t>{{Ops::KERNEL_MKDIR, 1}}));

  utils::Status s = BackupAgentUtils::CreateDirectoryHelper(fs_, d, true, nullptr);
  EXPECT_EQ(s.GetErrnoCode(), -EEXIST);
  EXPECT_EQ(s.Message(),
            "Mkdir failed for " + d + ", nearest ancestor " + d + ". Error: " + strerror(EEXIST));

  // A regular file is not a directory, whatever the fail flag.
  const std::string f = dir_.File("f");
  ASSERT_TRUE(WriteWholeFile(f, "x"));
  s = BackupAgentUtils::CreateDirectoryHelper(fs_, f, false, nullptr);
  EXPECT_EQ(s.GetErrnoCode(), -ENOTDIR);

  // A link to a directory counts as one; nothing is changed through it.
  const std::string l = dir_.File("l");
  ASSERT_EQ(::symlink("d", l.c_str()), 0);
  fs_->Clear();
  EXPECT_TRUE(BackupAgentUtils::CreateDirectoryHelper(fs_, l, false, nullptr).ok());
  EXPECT_FALSE(fs_->Called("Chmod"));
  ASSERT_TRUE(LStatOk(d, &st));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // A dangling link is not.
  const std::string dangling = dir_.File("dangling");
  ASSERT_EQ(::symlink("nowhere", dangling.c_str()), 0);
  EXPECT_EQ(BackupAgentUtils::CreateDirectoryHelper(fs_, dangling, false, nullptr).GetErrnoCode(),
            -ENOENT);
}

TEST_F(DirsTest, CreateFailureNamesNearestAncestor) {
  const std::string path = dir_.File("a/b/c");
  utils::Status s = BackupAgentUtils::CreateDirectoryHelper(fs_, path, false, &lat_);
  EXPECT_EQ(s.GetErrnoCode(), -ENOENT);
  EXPECT_EQ(s.Message(), "Mkdir failed for " + path + ", nearest ancestor " + dir_.path() +
                             ". Error: " + strerror(ENOENT));
  struct stat st;
  EXPECT_FALSE(LStatOk(dir_.File("a"), &st));

  // Through a link loop the message shows the link's content.
  const std::string loop = dir_.File("loop");
  ASSERT_EQ(::symlink("loop", loop.c_str()), 0);
  s = BackupAgentUtils::CreateDirectoryHelper(fs_, loop + "/x", false, nullptr);
  EXPECT_EQ(s.GetErrnoCode(), -ELOOP);
  EXPECT_NE(s.Message().find("nearest ancestor " + loop + " (link path: loop)"),
            std::string::npos)
      << s.Message();
}

TEST_F(DirsTest, DeleteDirectory) {
  const std::string d = dir_.File("d");
  ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
  ASSERT_TRUE(WriteWholeFile(d + "/f", "x"));
  const std::string l = dir_.File("l");
  ASSERT_EQ(::symlink("d", l.c_str()), 0);

  utils::Status s = BackupAgentUtils::DeleteDirectoryHelper(fs_, l, true, false, &lat_);
  EXPECT_EQ(s.Message(), "Not a directory: " + l);
  struct stat st;
  EXPECT_TRUE(LStatOk(d + "/f", &st));

  s = BackupAgentUtils::DeleteDirectoryHelper(fs_, d, false, false, &lat_);
  EXPECT_EQ(s.GetErrnoCode(), -ENOTEMPTY);
  EXPECT_EQ(s.Message(), "Failed to delete directory " + d + " . Errno: -39");

  ASSERT_TRUE(BackupAgentUtils::DeleteDirectoryHelper(fs_, d, true, false, &lat_).ok());
  EXPECT_FALSE(LStatOk(d, &st));
  EXPECT_EQ(Counts(lat_), (std::map<Ops::type, size_t>{{Ops::KERNEL_LSTAT, 3},
                                                         {Ops::KERNEL_DELETE_DIR, 1},
                                                         {Ops::KERNEL_REMOVE_ALL, 1}}));

  s = BackupAgentUtils::DeleteDirectoryHelper(fs_, d, false, false, nullptr);
  EXPECT_EQ(s.Message(), "Could not find directory " + d + ". Errno: -2");
}

TEST_F(DirsTest, DeleteSuppressedLogsKeepInfoLine) {
  const std::string d = dir_.File("d");
  ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
  ASSERT_TRUE(WriteWholeFile(d + "/f", "x"));
  testing_kit::LogCapture logs;
  EXPECT_FALSE(BackupAgentUtils::DeleteDirectoryHelper(fs_, d, false, true, nullptr).ok());
  EXPECT_FALSE(BackupAgentUtils::DeleteDirectoryHelper(fs_, d + "x", false, true, nullptr).ok());
  EXPECT_TRUE(logs.Messages(google::ERROR).empty());
  const auto info = logs.Messages(google::INFO);
  ASSERT_EQ(info.size(), 1u);
  EXPECT_NE(info[0].find("Deleting directory " + d), std::string::npos);
}

TEST_F(DirsTest, CreateSymlinkReplacesNonDirectories) {
  const std::string link = dir_.File("link");
  ASSERT_TRUE(BackupAgentUtils::CreateSymlinkInternal(link, "no/such/target", fs_, &lat_).ok());
  EXPECT_EQ(Counts(lat_), (std::map<Ops::type, size_t>{{Ops::KERNEL_DELETE_FILE, 1},
                                                         {Ops::KERNEL_SYMLINK, 1}}));
  std::string content;
  ASSERT_EQ(fs_->ReadLink(link, &content), 0);
  EXPECT_EQ(content, "no/such/target");

  ASSERT_TRUE(BackupAgentUtils::CreateSymlinkInternal(link, "other", fs_, nullptr).ok());
  ASSERT_EQ(fs_->ReadLink(link, &content), 0);
  EXPECT_EQ(content, "other");

  const std::string d = dir_.File("d");
  ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
  fs_->Clear();
  utils::Status s = BackupAgentUtils::CreateSymlinkInternal(d, "x", fs_, nullptr);
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(s.Message().rfind("Cannot remove existing file/link " + d + ". Errno: ", 0), 0u);
  struct stat st;
  ASSERT_TRUE(LStatOk(d, &st));
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_FALSE(fs_->Called("SymLink"));

  fs_->Fail("SymLink", -EACCES);
  s = BackupAgentUtils::CreateSymlinkInternal(link, "y", fs_, nullptr);
  EXPECT_EQ(s.GetErrnoCode(), -EACCES);
  EXPECT_EQ(s.Message(), "Creating symlink failed from " + link + " to y errorno: 13");
}

}  // namespace
}  // namespace vxa
