/*
 * Runs delete requests against real backups in temporary volumes and checks both the reply text
 * and what is left on disk. Tests that need a stored backup make one with BackupRequest, then
 * parse #EBID lines, run the DeleteRequest and compare its #DELETED, #NOTFOUND and #ERROR lines.
 * They then look past the reply at backup files, directories and the metadata, which
 * MetadataHandler loads afresh from the volume. Input has to be parsed before the request is asked
 * for its volumes or run.
 */
#include "hana_backint_legacy/requests/delete_request.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hana_backint_legacy/metadata_handler.h"
#include "hana_backint_legacy/requests/backup_request.h"
#include "hana_backint_legacy/requests/inquire_request.h"
#include "hana_backint_legacy/requests/request_util.h"
#include "hana_backint_legacy/tests/request_test_env.h"

namespace backint {
namespace requests {
namespace {

using legacy_test::FifoPeer;
using legacy_test::Pattern;
using legacy_test::ReadFile;
using legacy_test::TestVolumes;

// lstat does not follow links, so a dangling or looping symlink counts as existing. Every lstat
// failure, not just a missing path, gives false.
bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

class DeleteRequestTest : public ::testing::Test {
 protected:
  // The lock code sleeps through this hook; a sleeper that returns at once keeps the lock failure
  // test from waiting in real time.
  void SetUp() override { internal::SetMetadataLockSleeper([](int64_t) {}); }
  // The hook is set through a free function and so outlives the fixture; null takes the test's
  // lambda out again.
  void TearDown() override { internal::SetMetadataLockSleeper(nullptr); }

  // Writes each file with content that names its own path, then backs all of them up in one
  // request. The ASSERT macros need a void function and leave only this helper, so a calling test
  // goes on after a failure here.
  void BackUpFiles(TestVolumes* volumes, const std::string& id,
                   const std::vector<std::string>& paths) {
    std::string input;
    for (const std::string& p : paths) {
      ASSERT_TRUE(legacy_test::WriteFile(p, "content of " + p));
      input += "#FILE \"" + p + "\"\n";
    }
    BackupRequest backup("U", id, 0, "COMPLETE", 100, 4096, 4);
    ASSERT_TRUE(backup.ParseInput(input));
    ASSERT_EQ(std::string::npos, backup.Run(volumes->databases(), "snap").find("#ERROR"));
  }

  // Parses, optionally collects the volumes, then runs and verifies, in that order. EXPECT is used
  // because ASSERT cannot appear in a function that returns a string.
  std::string Delete(const DatabaseMap& databases, const std::string& input,
                     std::set<MVInfo>* volumes = nullptr) {
    DeleteRequest request("U");
    EXPECT_TRUE(request.ParseInput(input));
    if (volumes != nullptr) *volumes = request.GetMvIds(databases);
    const std::string output = request.Run(databases, "NULL");
    EXPECT_TRUE(request.Verify());
    return output;
  }
};

TEST_F(DeleteRequestTest, DeletesAPipeBackupAndItsMetadataAfterInquiry) {
  TestVolumes volumes(2, 1);
  std::vector<std::string> paths, data;
  std::vector<std::unique_ptr<FifoPeer>> writers;
  std::string input;
  // With two channels, files 0 and 2 land in channel 0 and file 1 in channel 1; the directory
  // checks below depend on this split.
  for (int i = 0; i < 3; ++i) {
    paths.push_back(volumes.File("hana/data_" + std::to_string(i)));
    data.push_back(Pattern(10000, i));
    ASSERT_TRUE(legacy_test::MakeFifo(paths[i]));
    // Opening a pipe for reading waits for a writer, so the peers must exist before the backup
    // runs.
    writers.push_back(FifoPeer::Writer(paths[i], data[i]));
    input += "#PIPE " + paths[i] + "\n";
  }
  BackupRequest backup("U", "B1", 3, "COMPLETE", 100, 4096, 4);
  ASSERT_TRUE(backup.ParseInput(input));
  ASSERT_EQ(std::string::npos, backup.Run(volumes.databases(), "snap").find("#ERROR"));
  for (auto& w : writers) w->Finish();

  InquireRequest inquire("U");
  ASSERT_TRUE(inquire.ParseInput("#EBID B1 " + paths[1] + "\n"));
  EXPECT_EQ("#BACKUP \"B1\" \"" + paths[1] + "\"\n", inquire.Run(volumes.databases(), "NULL"));

  std::set<MVInfo> used;
  // Replies come in input order, and quoted and bare names are treated alike. The third line
  // repeats the first, whose file is gone by then, so it gives #NOTFOUND. The fourth names a
  // stored path under an id that was never backed up.
  EXPECT_EQ("#DELETED \"B1\" \"" + paths[0] + "\"\n#DELETED \"B1\" \"" + paths[1] +
                "\"\n#NOTFOUND \"B1\" \"" + paths[0] + "\"\n#NOTFOUND \"B9\" \"" + paths[2] +
                "\"\n",
            Delete(volumes.databases(),
                   "#EBID B1 " + paths[0] + "\n#EBID \"B1\" \"" + paths[1] + "\"\n#EBID B1 " +
                       paths[0] + "\n#EBID B9 " + paths[2] + "\n",
                   &used));
  // Four input lines on the same data volume still give one element, since the volumes are
  // gathered in a set.
  ASSERT_EQ(1u, used.size());
  EXPECT_EQ("mv-data", used.begin()->mv_id);
  EXPECT_FALSE(Exists(volumes.DataBackupFile(0, "U", "B1", paths[0])));
  EXPECT_FALSE(Exists(volumes.DataBackupFile(1, "U", "B1", paths[1])));
  // Channel 1 held only that file: its user directory went with it.
  EXPECT_FALSE(Exists(volumes.data().mount_path + "/channel1/U"));
  EXPECT_TRUE(Exists(volumes.data().mount_path + "/channel1"));
  // The entries for both channels are kept in channel 0, so this one handler can answer for all
  // three files.
  sap::MetadataHandler metadata(volumes.data().mount_path + "/channel0/U");
  ASSERT_EQ(0, metadata.Load());
  EXPECT_FALSE(metadata.HasFile(paths[0], "B1"));
  EXPECT_TRUE(metadata.HasFile(paths[2], "B1"));
  const std::string log = ReadFile(volumes.data().mount_path + "/channel0/U/.delete_logs");
  // A log line holds the path, the backup id and the snapshot name that was given to the backup's
  // Run.
  EXPECT_NE(std::string::npos, log.find(paths[0] + ",B1,snap\n"));

  // The last file takes the entry and the backup directory with it.
  EXPECT_EQ("#DELETED \"B1\" \"" + paths[2] + "\"\n",
            Delete(volumes.databases(), "#EBID B1 " + paths[2] + "\n"));
  // The same handler still holds the entry for file 2 from the first Load, so this also needs Load
  // to drop old entries.
  ASSERT_EQ(0, metadata.Load());
  EXPECT_TRUE(metadata.GetAllFileEntries().empty());
  EXPECT_FALSE(Exists(volumes.data().mount_path + "/channel0/U/B1"));
  EXPECT_TRUE(Exists(volumes.data().mount_path + "/channel0/U/metadata"));
}

TEST_F(DeleteRequestTest, MissingBackupFileIsNotFoundAndLosesItsEntry) {
  TestVolumes volumes(1, 1);
  const std::string path = volumes.File("hana/f");
  const std::string looped = volumes.File("hana/g");
  const std::string kept = volumes.File("hana/h");
  BackUpFiles(&volumes, "B1", {path, looped, kept});
  ASSERT_EQ(0, unlink(volumes.DataBackupFile(0, "U", "B1", path).c_str()));
  // A backup file whose status cannot be read (a link loop) may be there.
  const std::string loop = volumes.DataBackupFile(0, "U", "B1", looped);
  ASSERT_EQ(0, unlink(loop.c_str()));
  // The link points at itself, so following it fails with a loop error rather than "no such file".
  ASSERT_EQ(0, symlink(loop.c_str(), loop.c_str()));
  // Only a file known to be absent loses its entry. The unreadable one gives #ERROR and stays
  // listed, so a backup that may exist is not forgotten.
  EXPECT_EQ("#NOTFOUND \"B1\" \"" + path + "\"\n#ERROR \"B1\" \"" + looped + "\"\n",
            Delete(volumes.databases(), "#EBID B1 " + path + "\n#EBID B1 " + looped + "\n"));
  sap::MetadataHandler metadata(volumes.data().mount_path + "/U");
  ASSERT_EQ(0, metadata.Load());
  EXPECT_FALSE(metadata.HasFile(path, "B1"));
  EXPECT_TRUE(metadata.HasFile(looped, "B1"));
  EXPECT_TRUE(metadata.HasFile(kept, "B1"));
  EXPECT_TRUE(Exists(volumes.DataBackupFile(0, "U", "B1", kept)));
  // The entry is gone now, yet the reply is the same as when only the file was gone.
  EXPECT_EQ("#NOTFOUND \"B1\" \"" + path + "\"\n",
            Delete(volumes.databases(), "#EBID B1 " + path + "\n"));
}

TEST_F(DeleteRequestTest, EscapedQuoteNamesThePlainFile) {
  TestVolumes volumes(1, 1);
  // On disk the name is a"b, while input, metadata and replies carry the escaped form a\"b. The
  // last check uses the plain name to find the backup file.
  const std::string plain = volumes.File("hana/a\"b");
  ASSERT_TRUE(legacy_test::WriteFile(plain, "x"));
  const std::string stored = volumes.File("hana/a\\\"b");
  BackupRequest backup("U", "B1", 0, "COMPLETE", 100, 4096, 1);
  ASSERT_TRUE(backup.ParseInput("#FILE \"" + stored + "\"\n"));
  ASSERT_EQ(std::string::npos, backup.Run(volumes.databases(), "s").find("#ERROR"));
  EXPECT_EQ("#DELETED \"B1\" \"" + stored + "\"\n",
            Delete(volumes.databases(), "#EBID \"B1\" \"" + stored + "\"\n"));
  EXPECT_FALSE(Exists(volumes.DataBackupFile(0, "U", "B1", plain)));
}

TEST_F(DeleteRequestTest, LockFailureLeavesTheVolumeUntouched) {
  TestVolumes volumes(1, 1);
  const std::string path = volumes.File("hana/f");
  BackUpFiles(&volumes, "B1", {path});
  // With one channel the user directory sits directly under the mount path, with no channel level
  // between.
  const std::string metadata_dir = volumes.data().mount_path + "/U";
  const std::string before = ReadFile(metadata_dir + "/metadata");
  ASSERT_EQ(0, unlink((metadata_dir + "/.m_lock").c_str()));
  // The lock file becomes a link to a path that does not exist, which makes taking the lock fail.
  ASSERT_EQ(0, symlink("/nonexistent", (metadata_dir + "/.m_lock").c_str()));
  // The second name was never backed up, but without the lock that cannot be established, so it is
  // #ERROR and not #NOTFOUND.
  EXPECT_EQ("#ERROR \"B1\" \"" + path + "\"\n#ERROR \"B1\" \"" + path + ".2\"\n",
            Delete(volumes.databases(), "#EBID B1 " + path + "\n#EBID B1 " + path + ".2\n"));
  EXPECT_TRUE(Exists(volumes.DataBackupFile(0, "U", "B1", path)));
  EXPECT_EQ(before, ReadFile(metadata_dir + "/metadata"));
}

TEST_F(DeleteRequestTest, UnsafeNamesAndUnknownDatabasesAreErrors) {
  TestVolumes volumes(1, 1);
  const std::string metadata_dir = volumes.data().mount_path + "/U";
  ASSERT_TRUE(legacy_test::WriteFile(volumes.File("victim"), "keep"));
  sap::MetadataHandler handler(metadata_dir);
  ASSERT_EQ(0, handler.Acquire());
  // The entries are planted straight into the metadata, under the lock. The first climbs out of
  // the volume through its path, the second through its backup id. Being listed must not be enough
  // to have them deleted.
  handler.AddSnapshotEntry({FileData("/../../../victim", "B1", 0, true, 0)}, "s", 1);
  ASSERT_EQ(0, handler.Store(true));
  handler.AddSnapshotEntry({FileData("/hana/f", "../..", 0, true, 0)}, "s", 2);
  ASSERT_EQ(0, handler.Store(true));
  handler.Release();
  EXPECT_EQ("#ERROR \"B1\" \"/../../../victim\"\n#ERROR \"../..\" \"/hana/f\"\n",
            Delete(volumes.databases(), "#EBID B1 /../../../victim\n#EBID ../.. /hana/f\n"));
  EXPECT_EQ("keep", ReadFile(volumes.File("victim")));

  DatabaseMap two = volumes.databases();
  // Two databases now have different data volumes and the path names neither, so no volume can be
  // chosen and none is reported as used.
  two["ABC"] = two["HXE"];
  two["ABC"].data_mv.mv_id = "other";
  std::set<MVInfo> used;
  EXPECT_EQ("#ERROR \"B1\" \"/x/f\"\n", Delete(two, "#EBID B1 /x/f\n", &used));
  EXPECT_TRUE(used.empty());
}

TEST_F(DeleteRequestTest, ConcurrentDeletesLeaveMetadataThatParses) {
  TestVolumes volumes(1, 1);
  std::vector<std::string> paths;
  for (int i = 0; i < 24; ++i) paths.push_back(volumes.File("hana/f" + std::to_string(i)));
  BackUpFiles(&volumes, "B1", paths);
  std::string outputs[2];
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    // Thread 0 takes the even indexes and thread 1 the odd ones, so no file is asked for twice and
    // #NOTFOUND would be an error. t is captured by value because the loop changes it; each thread
    // appends only to its own output.
    threads.emplace_back([&, t] {
      for (size_t i = t; i < paths.size(); i += 2) {
        DeleteRequest request("U");
        if (!request.ParseInput("#EBID B1 " + paths[i] + "\n")) return;
        outputs[t] += request.Run(volumes.databases(), "NULL");
      }
    });
  }
  for (auto& t : threads) t.join();
  for (const std::string& out : outputs) {
    EXPECT_EQ(std::string::npos, out.find("#ERROR")) << out;
    EXPECT_EQ(std::string::npos, out.find("#NOTFOUND")) << out;
  }
  sap::MetadataHandler metadata(volumes.data().mount_path + "/U");
  ASSERT_EQ(0, metadata.Load());
  // If one delete wrote back metadata read before the other's change, an entry would reappear
  // here. It also catches a thread that returned early on a parse failure.
  EXPECT_TRUE(metadata.GetAllFileEntries().empty());
}

TEST(DeleteRequestParseTest, InputForms) {
  DeleteRequest ok("U");
  ASSERT_TRUE(ok.ParseInput("#SOFTWAREID x\n#PIPE a b\n#EBID \"id\" \"/a b\"\n"));
  ASSERT_EQ(1u, ok.files().size());
  // The stored pair is path first, then id, the reverse of the input order. The other two tags are
  // accepted but add no file.
  EXPECT_EQ(std::make_pair(std::string("/a b"), std::string("id")), ok.files()[0]);
  // In the first input a well-formed line follows one without a path; the whole input is still
  // refused.
  for (const char* bad : {"#EBID id\n#EBID id /a\n", "#EBID a b c\n#EBID a b c d\n"}) {
    DeleteRequest r("U");
    EXPECT_FALSE(r.ParseInput(bad)) << bad;
  }
  // Empty input is valid: it parses, gives an empty reply and passes Verify.
  DeleteRequest empty("U");
  ASSERT_TRUE(empty.ParseInput(""));
  TestVolumes volumes(1, 1);
  EXPECT_EQ("", empty.Run(volumes.databases(), "NULL"));
  EXPECT_TRUE(empty.Verify());
}

}  // namespace
}  // namespace requests
}  // namespace backint
