/*
 * Drives RestoreRequest end to end against temporary volumes that BackupRequest has filled first.
 * Each test parses an input text, runs the request on the same database map and compares the
 * answer text, one line per object, and then the bytes that reached the destinations. The volumes
 * are plain directories, so tests also damage catalogues, lock files and backup files by hand
 * between the backup and the restore. FIFO peers have to be running before Run is called, because
 * opening one end of a FIFO normally blocks until the other end is open.
 */
#include "hana_backint_legacy/requests/restore_request.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "hana_backint_legacy/file_util.h"
#include "hana_backint_legacy/metadata_handler.h"
#include "hana_backint_legacy/requests/backup_request.h"
#include "hana_backint_legacy/requests/request_util.h"
#include "hana_backint_legacy/tests/request_test_env.h"

namespace backint {
namespace requests {
namespace {

using legacy_test::FifoPeer;
using legacy_test::Pattern;
using legacy_test::ReadFile;
using legacy_test::TestVolumes;

// The backup helpers use ASSERT macros, which leave just the helper itself; a test that must stop
// on a failed backup wraps the call in ASSERT_NO_FATAL_FAILURE.
class RestoreRequestTest : public ::testing::Test {
 protected:
  // The program ignores SIGPIPE; a write to a pipe without reader fails.
  static void SetUpTestSuite() { signal(SIGPIPE, SIG_IGN); }
  // Waits for the metadata lock become no-ops, so a test in which the lock cannot be taken costs
  // no real time. The sleeper is set through a free function rather than on an object, so TearDown
  // has to clear it again.
  void SetUp() override { internal::SetMetadataLockSleeper([](int64_t) {}); }
  void TearDown() override { internal::SetMetadataLockSleeper(nullptr); }

  // Backs the given data up through FIFOs (as SAP HANA's pipes) under id.
  void BackUpPipes(TestVolumes* volumes, const std::string& id, int64_t time,
                   const std::vector<std::string>& paths, const std::vector<std::string>& data) {
    std::vector<std::unique_ptr<FifoPeer>> writers;
    std::string input;
    for (size_t i = 0; i < paths.size(); ++i) {
      // An existing FIFO is reused, since mkfifo fails on a path that is already there; this lets
      // one path be backed up under several ids.
      struct stat st;
      if (stat(paths[i].c_str(), &st) != 0) {
        ASSERT_TRUE(legacy_test::MakeFifo(paths[i]));
      }
      // The writer runs on its own thread and may block there until the backup opens its end.
      // Started on this thread, it would wait for a reader that comes with Run below.
      writers.push_back(FifoPeer::Writer(paths[i], data[i]));
      input += "#PIPE \"" + paths[i] + "\"\n";
    }
    BackupRequest backup("U", id, 0, "COMPLETE", time, 65536, 4);
    ASSERT_TRUE(backup.ParseInput(input));
    const std::string output = backup.Run(volumes->databases(), "snap-" + id);
    // All writers are joined before the output is judged, because a failing ASSERT returns at
    // once.
    for (auto& w : writers) w->Finish();
    ASSERT_EQ(std::string::npos, output.find("#ERROR")) << output;
  }

  // Backs up a file holding "data" at path as B1.
  void BackUpFile(TestVolumes* volumes, const std::string& path) {
    ASSERT_TRUE(legacy_test::WriteFile(path, "data"));
    BackupRequest backup("U", "B1", 0, "COMPLETE", 100, 4096, 1);
    ASSERT_TRUE(backup.ParseInput("#FILE " + path + "\n"));
    ASSERT_EQ(std::string::npos, backup.Run(volumes->databases(), "s").find("#ERROR"));
  }
};

// Covers the pipe path in both directions, with three objects on a volume of two data channels.
TEST_F(RestoreRequestTest, RestoresABackupOfThreePipesIntoPipes) {
  TestVolumes volumes(2, 1);
  std::vector<std::string> paths, data;
  for (int i = 0; i < 3; ++i) {
    paths.push_back(volumes.File("hana/data_" + std::to_string(i)));
    // Lengths of 200000, 200001 and 200002 bytes and seeds 0 to 2 make the objects differ, so two
    // swapped streams would fail the comparison below.
    data.push_back(Pattern(200000 + i, i));
  }
  BackUpPipes(&volumes, "B1", 100, paths, data);

  std::vector<std::unique_ptr<FifoPeer>> readers;
  std::string input = "#SOFTWAREID \"backint 1.04\"\n";
  for (int i = 0; i < 3; ++i) {
    const std::string destination = volumes.File("restore/pipe_" + std::to_string(i));
    ASSERT_TRUE(legacy_test::MakeFifo(destination));
    readers.push_back(FifoPeer::Reader(destination));
    // Mixes both request forms and both quotings: the first object names B1, the other two ask for
    // the newest backup, which is B1 as well because no other exists.
    input += i == 0 ? "#EBID \"B1\" \"" + paths[i] + "\" \"" + destination + "\"\n"
                    : "#NULL \"" + paths[i] + "\" " + destination + "\n";
  }
  RestoreRequest restore("U", 10, 65536);
  ASSERT_TRUE(restore.ParseInput(input));
  // The restore names no managed volume to snapshot, which fits the literal NULL handed to Run
  // where a backup passes its snapshot name.
  EXPECT_TRUE(restore.GetMvIds(volumes.databases()).empty());
  std::string expected;
  // Answers come in input order and carry the source path and the backup id that was used, not the
  // destination.
  for (int i = 0; i < 3; ++i) expected += "#RESTORED \"B1\" \"" + paths[i] + "\"\n";
  EXPECT_EQ(expected, restore.Run(volumes.databases(), "NULL"));
  // A reader without a limit finishes at end of file, so this also shows that the restore closed
  // each pipe.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(data[i], readers[i]->Finish()) << i;
  EXPECT_TRUE(restore.Verify());
}

TEST_F(RestoreRequestTest, AReaderThatClosesEarlyFailsThatObjectAlone) {
  TestVolumes volumes(1, 1);
  const std::string big = volumes.File("hana/big"), small = volumes.File("hana/small");
  // 4 << 20 is 4194304 bytes, far more than a pipe buffers by default. The restore is therefore
  // still writing when the reader leaves after 1000 bytes and gets EPIPE; an object that fitted
  // into the pipe could be written without noticing. SIGPIPE has to be ignored for the write to
  // return an error instead of ending the process.
  const std::string big_data = Pattern(4 << 20, 1), small_data = Pattern(1000, 2);
  BackUpPipes(&volumes, "B1", 100, {big, small}, {big_data, small_data});

  const std::string early = volumes.File("restore/early"), full = volumes.File("restore/full");
  ASSERT_TRUE(legacy_test::MakeFifo(early));
  ASSERT_TRUE(legacy_test::MakeFifo(full));
  auto early_reader = FifoPeer::Reader(early, 1000);
  auto full_reader = FifoPeer::Reader(full);
  RestoreRequest restore("U", 10, 65536);
  ASSERT_TRUE(restore.ParseInput("#EBID B1 " + big + " " + early + "\n#EBID B1 " + small + " " +
                                 full + "\n"));
  EXPECT_EQ("#ERROR \"" + big + "\"\n#RESTORED \"B1\" \"" + small + "\"\n",
            restore.Run(volumes.databases(), "NULL"));
  // Joins the thread; what the early reader received does not matter here.
  early_reader->Finish();
  EXPECT_EQ(small_data, full_reader->Finish());
}

TEST_F(RestoreRequestTest, NullTakesTheNewestBackupAndFileDestinationsAreCreatedPrivate) {
  TestVolumes volumes(1, 1);
  const std::string path = volumes.File("hana/f");
  ASSERT_TRUE(legacy_test::WriteFile(path, "old"));
  // The two backups differ in time, 100 and 200, and the later one is what #NULL has to find.
  BackupRequest first("U", "B1", 0, "COMPLETE", 100, 4096, 1);
  ASSERT_TRUE(first.ParseInput("#FILE " + path + "\n"));
  // The last field of a #SAVED line is the size in bytes: 3 for "old", and 5 for "newer" below.
  ASSERT_EQ("#SAVED \"B1\" \"" + path + "\" 3\n", first.Run(volumes.databases(), "s1"));
  ASSERT_TRUE(legacy_test::WriteFile(path, "newer"));
  BackupRequest second("U", "B2", 0, "COMPLETE", 200, 4096, 1);
  ASSERT_TRUE(second.ParseInput("#FILE " + path + "\n"));
  ASSERT_EQ("#SAVED \"B2\" \"" + path + "\" 5\n", second.Run(volumes.databases(), "s2"));

  const std::string destination = volumes.File("restore/out");
  // The directory is made first, as the destination files are to be created inside it.
  utils::filesystem::CreateDirectories(volumes.File("restore"));
  RestoreRequest restore("U", 10, 4096);
  // The second line asks for B1 by name, which shows that a newer backup of the same path does not
  // hide the older one.
  ASSERT_TRUE(restore.ParseInput("#NULL " + path + " " + destination + "\n#EBID B1 " + path +
                                 " " + destination + ".1\n"));
  EXPECT_EQ("#RESTORED \"B2\" \"" + path + "\"\n#RESTORED \"B1\" \"" + path + "\"\n",
            restore.Run(volumes.databases(), "NULL"));
  EXPECT_EQ("newer", ReadFile(destination));
  EXPECT_EQ("old", ReadFile(destination + ".1"));
  struct stat st;
  ASSERT_EQ(0, stat(destination.c_str(), &st));
  // The mask 0777 drops the file type bits from st_mode and leaves the permissions: read and write
  // for the owner, nothing for others.
  EXPECT_EQ(0600u, st.st_mode & 0777);
}

TEST_F(RestoreRequestTest, OneFailedValidationStopsEveryCopy) {
  TestVolumes volumes(1, 1);
  const std::string path = volumes.File("hana/f");
  ASSERT_NO_FATAL_FAILURE(BackUpFile(&volumes, path));

  const std::string out = volumes.File("out");
  const std::string unknown = volumes.File("hana/unknown");
  RestoreRequest restore("U", 10, 4096);
  // One object that could be restored, one path that is in no backup, and one known path under an
  // unknown id.
  ASSERT_TRUE(restore.ParseInput("#EBID B1 " + path + " " + out + "\n#EBID B1 " + unknown +
                                 "\n#EBID B7 " + path + " " + out + "\n"));
  // The first object has nothing wrong with it, yet is answered #ERROR because the validation of
  // the others failed; the missing ones keep their more exact #NOTFOUND.
  EXPECT_EQ("#ERROR \"" + path + "\"\n#NOTFOUND \"" + unknown + "\"\n#NOTFOUND \"" + path +
                "\"\n",
            restore.Run(volumes.databases(), "NULL"));
  EXPECT_EQ("", ReadFile(out));  // created by validation, never copied into

  // A pipe backup whose destination pipe is missing.
  const std::string pipe = volumes.File("hana/p");
  BackUpPipes(&volumes, "B3", 300, {pipe}, {"pp"});
  RestoreRequest to_missing_pipe("U", 10, 4096);
  // The backup exists and the destination does not, so the answer is #ERROR and not #NOTFOUND. A
  // missing file destination was created above; a missing pipe is a failure.
  ASSERT_TRUE(to_missing_pipe.ParseInput("#EBID B3 " + pipe + " " + volumes.File("nopipe") + "\n"));
  EXPECT_EQ("#ERROR \"" + pipe + "\"\n", to_missing_pipe.Run(volumes.databases(), "NULL"));
}

TEST_F(RestoreRequestTest, OnlyAMissingBackupFileIsNotFound) {
  TestVolumes volumes(1, 1);
  const std::string path = volumes.File("hana/f");
  ASSERT_NO_FATAL_FAILURE(BackUpFile(&volumes, path));
  const std::string backup_file = volumes.DataBackupFile(0, "U", "B1", path);
  const std::string out = volumes.File("out");
  // Each call builds a new request, so every run looks at the backup file afresh.
  auto restore = [&]() {
    RestoreRequest r("U", 10, 4096);
    EXPECT_TRUE(r.ParseInput("#EBID B1 " + path + " " + out + "\n"));
    return r.Run(volumes.databases(), "NULL");
  };
  // A backup file whose status cannot be read (here a link loop) may be
  // there: no answer about it.
  const std::string saved = backup_file + ".saved";
  ASSERT_EQ(0, rename(backup_file.c_str(), saved.c_str()));
  // The link points to itself, so following it fails with ELOOP, whereas a file that is gone gives
  // ENOENT.
  ASSERT_EQ(0, symlink(backup_file.c_str(), backup_file.c_str()));
  EXPECT_EQ("#ERROR \"" + path + "\"\n", restore());
  ASSERT_EQ(0, unlink(backup_file.c_str()));
  EXPECT_EQ("#NOTFOUND \"" + path + "\"\n", restore());
  // With the backup file back in place the same request succeeds, so the earlier failures left
  // nothing behind that blocks it.
  ASSERT_EQ(0, rename(saved.c_str(), backup_file.c_str()));
  EXPECT_EQ("#RESTORED \"B1\" \"" + path + "\"\n", restore());
  EXPECT_EQ("data", ReadFile(out));
}

TEST_F(RestoreRequestTest, VolumePathsOutsideTheUsersDirectoryAreRefused) {
  TestVolumes volumes(1, 1);
  const std::string metadata_dir = volumes.data().mount_path + "/U";
  // Metadata that names a backup id and a file leading out of the directory.
  sap::MetadataHandler handler(metadata_dir);
  // Entries are added and stored between Acquire and Release; the restore below reads the same
  // metadata, so the lock is given up first.
  ASSERT_EQ(0, handler.Acquire());
  // This path goes down one directory and up three, which leads out of the place where backup
  // files of the user lie.
  std::vector<FileData> files = {FileData("/hana/../../../etc/x", "B1", 0, true, 0)};
  handler.AddSnapshotEntry(files, "s", 100);
  ASSERT_EQ(0, handler.Store(true));
  std::vector<FileData> more = {FileData("/hana/f", "../B2", 0, true, 0)};
  handler.AddSnapshotEntry(more, "s", 200);
  ASSERT_EQ(0, handler.Store(true));
  handler.Release();
  const std::string out = volumes.File("out");
  RestoreRequest restore("U", 10, 4096);
  // The second object is asked for with #NULL, so its id "../B2" comes from the catalogue and not
  // from the input.
  ASSERT_TRUE(restore.ParseInput("#EBID B1 /hana/../../../etc/x " + out + "\n#NULL /hana/f " +
                                 out + "\n"));
  // Both objects are listed, so #NOTFOUND would be wrong; they are refused because of where their
  // paths lead.
  EXPECT_EQ("#ERROR \"/hana/../../../etc/x\"\n#ERROR \"/hana/f\"\n",
            restore.Run(volumes.databases(), "NULL"));
}

TEST_F(RestoreRequestTest, ReadsWithoutTheLockWhenItCannotBeTaken) {
  TestVolumes volumes(1, 1);
  const std::string path = volumes.File("hana/f");
  ASSERT_NO_FATAL_FAILURE(BackUpFile(&volumes, path));
  const std::string metadata_dir = volumes.data().mount_path + "/U";
  // The unlink also asserts that the backup left a lock file. A link to a path that does not exist
  // then takes its place, and the restore has to answer from the metadata without holding the
  // lock.
  ASSERT_EQ(0, unlink((metadata_dir + "/.m_lock").c_str()));
  ASSERT_EQ(0, symlink("/nonexistent", (metadata_dir + "/.m_lock").c_str()));
  const std::string out = volumes.File("out");
  RestoreRequest restore("U", 0, 4096);  // fewer than one worker: one is used
  ASSERT_TRUE(restore.ParseInput("#EBID B1 " + path + " " + out + "\n"));
  EXPECT_EQ("#RESTORED \"B1\" \"" + path + "\"\n", restore.Run(volumes.databases(), "NULL"));
  EXPECT_EQ("data", ReadFile(out));
}

TEST_F(RestoreRequestTest, AnUnreadableCatalogueIsAnErrorAndAMissingOneIsEmpty) {
  TestVolumes volumes(1, 1);
  const std::string path = volumes.File("hana/f");
  ASSERT_NO_FATAL_FAILURE(BackUpFile(&volumes, path));
  const std::string data_metadata = volumes.data().mount_path + "/U/metadata";
  const std::string log_metadata = volumes.log().mount_path + "/U/metadata";
  // No backup has touched the log volume, so the user's directory is made by hand before a
  // catalogue can be put there.
  ASSERT_EQ(0, utils::filesystem::CreateDirectories(volumes.log().mount_path + "/U"));
  const std::string out = volumes.File("out");
  auto restore = [&](const std::string& line) {
    RestoreRequest r("U", 10, 4096);
    EXPECT_TRUE(r.ParseInput(line + " " + out + "\n"));
    return r.Run(volumes.databases(), "NULL");
  };

  // The log volume's catalogue does not parse: the data volume still
  // answers for what it lists, and nothing reads as not found.
  ASSERT_TRUE(legacy_test::WriteFile(log_metadata, "garbage"));
  EXPECT_EQ("#RESTORED \"B1\" \"" + path + "\"\n", restore("#EBID B1 " + path));
  EXPECT_EQ("#RESTORED \"B1\" \"" + path + "\"\n", restore("#NULL " + path));
  // The data catalogue is readable and has no B7, but the log catalogue might have listed it, so
  // its absence is not proven.
  EXPECT_EQ("#ERROR \"" + path + "\"\n", restore("#EBID B7 " + path));
  // With this file gone, the errors that follow can come from the data volume alone.
  ASSERT_EQ(0, unlink(log_metadata.c_str()));

  // The data volume's catalogue ends in a cut entry.
  const std::string good = ReadFile(data_metadata);
  // Losing the last five bytes makes the catalogue unusable as a whole: the entry for B1 is not
  // restored from it, and the path is not reported as missing.
  ASSERT_TRUE(legacy_test::WriteFile(data_metadata, good.substr(0, good.size() - 5)));
  EXPECT_EQ("#ERROR \"" + path + "\"\n", restore("#EBID B1 " + path));
  EXPECT_EQ("#ERROR \"" + path + "\"\n", restore("#NULL " + path));

  // Missing catalogues are empty ones.
  ASSERT_EQ(0, unlink(data_metadata.c_str()));
  EXPECT_EQ("#NOTFOUND \"" + path + "\"\n", restore("#EBID B1 " + path));
  EXPECT_EQ("#NOTFOUND \"" + path + "\"\n", restore("#NULL " + path));
}

TEST_F(RestoreRequestTest, ABackupIdWithALineFeedIsAnsweredError) {
  // The id reaches the output file from the backup's command line and, on a
  // restore of the newest backup, from the volume's catalogue.
  TestVolumes volumes(1, 1);
  const std::string path = volumes.File("hana/f");
  BackUpFile(&volumes, path);
  // Written out as it stands, this id would end its own line and add a second one that looks like
  // a genuine answer for another object.
  const std::string forged = "B2\n#RESTORED \"F\" \"forged\"";
  BackupRequest second("U", forged, 0, "COMPLETE", 200, 4096, 1);
  ASSERT_TRUE(second.ParseInput("#FILE " + path + "\n"));
  EXPECT_EQ("#ERROR \"" + path + "\"\n", second.Run(volumes.databases(), "s2"));
  EXPECT_EQ("#ERROR \"" + path + "\"\n",
            utils::MakeReplicationOutput("#FILE " + path + "\n", forged));

  const std::string destination = volumes.File("restore");
  RestoreRequest restore("U", 10, 4096);
  ASSERT_TRUE(restore.ParseInput("#NULL " + path + " " + destination + "\n#EBID B1 " + path +
                                 " " + destination + ".1\n"));
  const std::string out = restore.Run(volumes.databases(), "NULL");
  // #NULL does not fall back to B1: the newest entry is the one with the bad id, and it is
  // answered #ERROR. Asking for B1 by name still works.
  EXPECT_EQ("#ERROR \"" + path + "\"\n#RESTORED \"B1\" \"" + path + "\"\n", out);
  EXPECT_EQ(std::string::npos, out.find("forged"));
}

TEST_F(RestoreRequestTest, InputForms) {
  RestoreRequest restore("U", 10, 4096);
  ASSERT_TRUE(restore.ParseInput(
      "#SOFTWAREID x\n#NULL /a\n#NULL /b /dest\n#EBID id /c\n#EBID id \"/d\\\"q\" \"/e f\"\n"
      "#PIPE /ignored\n"));
  // Six lines give four inputs, because #SOFTWAREID and #PIPE lines are accepted without adding an
  // object.
  ASSERT_EQ(4u, restore.inputs().size());
  // Without a destination the object goes back to its own path, as for /c below.
  EXPECT_EQ("/a", restore.inputs()[0].destination);
  EXPECT_EQ("/dest", restore.inputs()[1].destination);
  // An empty id marks a #NULL object, whose backup is chosen from the catalogue later.
  EXPECT_EQ("", restore.inputs()[1].backup_id);
  EXPECT_EQ("id", restore.inputs()[2].backup_id);
  EXPECT_EQ("/c", restore.inputs()[2].destination);
  // The enclosing quotes are removed but the backslash before the inner quote stays, so the path
  // is kept in its escaped form.
  EXPECT_EQ("/d\\\"q", restore.inputs()[3].file_path);
  EXPECT_EQ("/e f", restore.inputs()[3].destination);
  // Wrong argument counts fail the whole parse: none or three for #NULL, one or five for #EBID.
  for (const char* bad : {"#NULL\n", "#NULL a b c\n", "#EBID id\n", "#EBID a b c d e\n"}) {
    RestoreRequest r("U", 10, 4096);
    EXPECT_FALSE(r.ParseInput(bad)) << bad;
  }
  // An empty input is valid and gives an empty answer, unlike a malformed one.
  RestoreRequest empty("U", 10, 4096);
  ASSERT_TRUE(empty.ParseInput(""));
  TestVolumes volumes(1, 1);
  EXPECT_EQ("", empty.Run(volumes.databases(), "NULL"));
}

}  // namespace
}  // namespace requests
}  // namespace backint
