// The system-copy restore section of the backint parameter file: add,
// refresh and remove, what is kept, when the file is written, and files
// that cannot be read (links at the path included).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "testing/temp_dir.h"
#include "utils/filesystem_impl.h"
#include "vxa/saphana/file_copy_util_impl.h"
#include "vxa/saphana/sap_hana_agent.h"
#include "vxa/saphana/tests/hana_stand_in.h"

namespace saphana {
namespace {

std::string ReadWholeFile(const std::string& path) {
  std::string text;
  return testing_kit::ReadWholeFile(path, &text) ? text : "<unreadable>";
}
using testing_kit::WriteWholeFile;

class RestoreSectionTest : public ::testing::Test {
 protected:
  RestoreSectionTest()
      : fs_(std::make_shared<utils::filesystem::FileSystemImpl>(
            ::filesystem::PosixInterface::GetDefault())),
        factory_(std::make_shared<saphana_testing::StandInFactory>(&stand_in_, "driver")),
        agent_(factory_, fs_, std::make_shared<FileCopyUtilImpl>(fs_)),
        path_(tmp_.File("paramfile_HXE.ini")) {}

  ino_t Inode() const {
    struct stat st;
    return ::stat(path_.c_str(), &st) == 0 ? st.st_ino : 0;
  }

  testing_kit::TempDir tmp_;
  saphana_testing::HanaStandIn stand_in_;
  std::shared_ptr<utils::filesystem::FileSystemInterface> fs_;
  std::shared_ptr<saphana_testing::StandInFactory> factory_;
  SapHanaAgent agent_;
  std::string path_;
};

TEST_F(RestoreSectionTest, AddKeepsTheDatabaseSectionAndWritesOnlyOnChange) {
  ASSERT_TRUE(WriteWholeFile(path_, "[hxe]\ndb_id = 7\nsid = HXE\n"));
  ASSERT_EQ(0, chmod(path_.c_str(), 0640));
  ASSERT_TRUE(agent_.AddOrUpdateRestoreDbToParamFile("SRC", "00", "SRCDB", "9", path_).ok());
  EXPECT_EQ(
      "[hxe]\ndb_id = 7\nsid = HXE\n\n[system_copy_restore]\ndb_name = SRCDB\ndb_id = 9\n"
      "instance_name = SRC\ninstance_number = 00",
      ReadWholeFile(path_));
  struct stat st;
  ASSERT_EQ(0, ::stat(path_.c_str(), &st));
  EXPECT_EQ(0640u, st.st_mode & 07777);

  const ino_t written = Inode();
  ASSERT_TRUE(agent_.AddOrUpdateRestoreDbToParamFile("SRC", "00", "SRCDB", "9", path_).ok());
  EXPECT_EQ(written, Inode()) << "the same values rewrote the file";

  ASSERT_TRUE(agent_.AddOrUpdateRestoreDbToParamFile("SRC", "02", "SRCDB", "9", path_).ok());
  EXPECT_NE(std::string::npos, ReadWholeFile(path_).find("instance_number = 02"));
  EXPECT_NE(std::string::npos, ReadWholeFile(path_).find("db_name = SRCDB\ndb_id = 9\n"));

  ASSERT_TRUE(agent_.RemoveRestoreDbFromParamFile(path_).ok());
  EXPECT_EQ("[hxe]\ndb_id = 7\nsid = HXE", ReadWholeFile(path_));
  const ino_t removed = Inode();
  ASSERT_TRUE(agent_.RemoveRestoreDbFromParamFile(path_).ok());
  EXPECT_EQ(removed, Inode()) << "removing an absent section rewrote the file";
}

TEST_F(RestoreSectionTest, MissingEmptyAndUnreadableFiles) {
  ASSERT_TRUE(agent_.RemoveRestoreDbFromParamFile(path_).ok());
  EXPECT_EQ("", ReadWholeFile(path_));
  EXPECT_EQ("Failed to update paramfile", agent_.RemoveRestoreDbFromParamFile("").Message());
  EXPECT_EQ("Failed to update paramfile",
            agent_.AddOrUpdateRestoreDbToParamFile("S", "00", "D", "1", "").Message());

  // A path that cannot be read as a file is left as it is.
  const std::string dir = tmp_.File("not_a_file");
  ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
  EXPECT_EQ("Failed to update paramfile",
            agent_.AddOrUpdateRestoreDbToParamFile("S", "00", "D", "1", dir).Message());
  EXPECT_EQ("Failed to update paramfile", agent_.RemoveRestoreDbFromParamFile(dir).Message());
  struct stat st;
  ASSERT_EQ(0, ::stat(dir.c_str(), &st));
  EXPECT_TRUE(S_ISDIR(st.st_mode));

  // A link at the path is neither read nor replaced: its target's sections
  // never reach the rewritten file.
  const std::string target = tmp_.File("other.ini");
  ASSERT_TRUE(WriteWholeFile(target, "[other]\nsecret = 1"));
  const std::string link = tmp_.File("linked.ini");
  ASSERT_EQ(0, symlink(target.c_str(), link.c_str()));
  EXPECT_EQ("Failed to update paramfile",
            agent_.AddOrUpdateRestoreDbToParamFile("S", "00", "D", "1", link).Message());
  EXPECT_EQ("Failed to update paramfile", agent_.RemoveRestoreDbFromParamFile(link).Message());
  ASSERT_EQ(0, ::lstat(link.c_str(), &st));
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ("[other]\nsecret = 1", ReadWholeFile(target));

  EXPECT_FALSE(agent_.AddOrUpdateRestoreDbToParamFile("S", "00", "D\nx = y", "1", path_).ok());
  EXPECT_EQ("", ReadWholeFile(path_));
}

}  // namespace
}  // namespace saphana
