/*
 * Runs whole backup requests against temporary volumes: a test feeds request lines to ParseInput,
 * calls Run, and compares the answer text with the copies and the metadata found on disk. Run
 * answers in input order, and several cases pin down how far one failure spreads: to its own line,
 * to each line, or to a lone "#ERROR". The order of calls is ParseInput, then optionally GetMvIds,
 * then Run, then Verify. The fixture swaps out the pause between metadata lock attempts so that
 * retries cost no time.
 */
#include "hana_backint_legacy/requests/backup_request.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "hana_backint_legacy/backint_log.h"
#include "hana_backint_legacy/file_util.h"
#include "hana_backint_legacy/metadata_handler.h"
#include "hana_backint_legacy/requests/request_util.h"
#include "hana_backint_legacy/tests/request_test_env.h"

namespace backint {
namespace requests {
namespace {

using legacy_test::FifoPeer;
using legacy_test::Pattern;
using legacy_test::ReadFile;
using legacy_test::TestVolumes;

// Passed as the request's start and expected unchanged as "time" in the stored metadata.
constexpr int64_t kStart = 1700000000000000;

// The helper takes the id first, but the constructor wants the user first. The 3 is fixed,
// although many tests feed in fewer objects, and 65536 is the chunk size, small enough that the
// pipe test needs several chunks per object.
std::shared_ptr<BackupRequest> MakeBackup(const std::string& id = "B1",
                                          const std::string& user = "U",
                                          int32_t workers = 10,
                                          const std::string& level = "COMPLETE") {
  return std::make_shared<BackupRequest>(user, id, 3, level, kStart, 65536, workers);
}

// The group a backup file must get, or -1 when the host has none.
gid_t SapGroup() {
  struct group* gr = getgrnam(kBackupFileGroup);
  return gr == nullptr ? static_cast<gid_t>(-1) : gr->gr_gid;
}

gid_t GroupOf(const std::string& path) {
  struct stat st;
  // Differs from the -1 that SapGroup gives for an absent group, so a file that cannot be examined
  // never passes for one with the right group.
  if (stat(path.c_str(), &st) != 0) return static_cast<gid_t>(-2);
  return st.st_gid;
}

mode_t ModeOf(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The sleeper is a process-wide hook, so TearDown resets it with nullptr. Otherwise a later test
// would run with this one's function, which may refer to variables that are gone.
class BackupRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    internal::SetMetadataLockSleeper([](int64_t) {});
  }
  void TearDown() override { internal::SetMetadataLockSleeper(nullptr); }
};

TEST_F(BackupRequestTest, ThreeFifosOnTwoChannelsAreSavedAndRecorded) {
  // Two data channels and one log channel. A volume with several channels keeps its files below
  // channelN/, while one with a single channel has no such level.
  TestVolumes volumes(2, 1);
  std::vector<std::string> paths, data;
  std::vector<std::unique_ptr<FifoPeer>> writers;
  for (int i = 0; i < 3; ++i) {
    paths.push_back(volumes.File("hana/data_" + std::to_string(i)));
    // The sizes are 300000, 301000 and 302000, and the seeds differ too, so swapped copies are
    // noticed. With chunks of 65536 the first makes four full ones and a rest of 37856 bytes.
    data.push_back(Pattern(300000 + i * 1000, i));
    ASSERT_TRUE(legacy_test::MakeFifo(paths[i]));
    // The writers must be started before Run, because opening a pipe for reading normally blocks
    // until somebody opens it for writing.
    writers.push_back(FifoPeer::Writer(paths[i], data[i]));
  }
  auto request = MakeBackup();
  // Mixes quoted and bare paths with a software line and an empty line, which yield no object. The
  // 12345 after the second path is not used: its answer below reports the 301000 bytes really
  // read.
  const std::string input = "#SOFTWAREID \"backint 1.04\" \"HANA\"\n\n#PIPE \"" + paths[0] +
                            "\"\n#PIPE " + paths[1] + " 12345\n#PIPE \"" + paths[2] + "\"\n";
  ASSERT_TRUE(request->ParseInput(input));
  const std::set<MVInfo> volumes_used = request->GetMvIds(volumes.databases());
  // Three pipes on the same volume give one element, as the result is a set of volumes and not a
  // list per object.
  ASSERT_EQ(1u, volumes_used.size());
  EXPECT_EQ("mv-data", volumes_used.begin()->mv_id);

  const std::string output = request->Run(volumes.databases(), "snap-7");
  for (auto& w : writers) w->Finish();
  std::string expected;
  for (int i = 0; i < 3; ++i) {
    expected += "#SAVED \"B1\" \"" + paths[i] + "\" " + std::to_string(data[i].size()) + "\n";
  }
  EXPECT_EQ(expected, output);

  // Round-robin over the two channels in path order, starting at 0.
  const int channels[] = {0, 1, 0};
  for (int i = 0; i < 3; ++i) {
    const std::string copy = volumes.DataBackupFile(channels[i], "U", "B1", paths[i]);
    EXPECT_EQ(data[i], ReadFile(copy)) << copy;
    EXPECT_EQ(0640u, ModeOf(copy) & 0777) << copy;
    // The group can be compared only on a host that has it; elsewhere the check is left out.
    if (SapGroup() != static_cast<gid_t>(-1)) {
      EXPECT_EQ(SapGroup(), GroupOf(copy)) << copy;
    }
  }
  // The copies are spread over the channels, but the metadata for all of them is kept on channel
  // 0.
  sap::MetadataHandler metadata(volumes.data().mount_path + "/channel0/U");
  ASSERT_EQ(0, metadata.Load());
  for (int i = 0; i < 3; ++i) {
    // Placeholder values that GetFileEntry replaces with the stored record.
    FileData entry("", "", 0, true, -1);
    ASSERT_TRUE(metadata.GetFileEntry(paths[i], "B1", &entry));
    EXPECT_EQ(channels[i], entry.channel_num);
    EXPECT_FALSE(entry.is_file);
  }
  std::string text = ReadFile(metadata.MetadataPath());
  EXPECT_NE(std::string::npos, text.find("\"time\":1700000000000000,\"snapshot_id\":\"snap-7\""));
  EXPECT_TRUE(request->Verify());
  // Verify looks at the disk again and does not repeat the result of Run: removing the second
  // object's copy, which went to channel 1, turns it false.
  unlink(volumes.DataBackupFile(1, "U", "B1", paths[1]).c_str());
  EXPECT_FALSE(request->Verify());
}

TEST_F(BackupRequestTest, SamePathTwiceIsCopiedOnceAndAnswersBothLines) {
  TestVolumes volumes(1, 1);
  const std::string path = volumes.File("hana/file");
  const std::string data = Pattern(5000, 3);
  ASSERT_TRUE(legacy_test::WriteFile(path, data));
  auto request = MakeBackup();
  // One path is bare and one quoted. They are equal once the quotes are off, so the file is copied
  // and recorded once while both lines get the full answer.
  ASSERT_TRUE(request->ParseInput("#FILE " + path + "\n#FILE \"" + path + "\"\n"));
  const std::string line = "#SAVED \"B1\" \"" + path + "\" 5000\n";
  EXPECT_EQ(line + line, request->Run(volumes.databases(), "s"));
  EXPECT_EQ(data, ReadFile(volumes.DataBackupFile(0, "U", "B1", path)));
  sap::MetadataHandler metadata(volumes.data().mount_path + "/U");
  ASSERT_EQ(0, metadata.Load());
  EXPECT_EQ(1u, metadata.GetAllFileEntries().size());
  EXPECT_TRUE(metadata.GetAllFileEntries()[0].is_file);
}

TEST_F(BackupRequestTest, EscapedQuoteReachesTheFileSystemPlain) {
  TestVolumes volumes(1, 1);
  // A blank after the escaped quote: the quote does not end the token.
  const std::string plain = volumes.File("hana/a\" b");
  ASSERT_TRUE(legacy_test::WriteFile(plain, "xyz"));
  const std::string stored = volumes.File("hana/a\\\" b");
  auto request = MakeBackup();
  ASSERT_TRUE(request->ParseInput("#FILE \"" + stored + "\"\n"));
  // The answer and the metadata key keep the escaped spelling, and only file system access uses
  // the plain one. Looking up the plain name in the metadata would therefore not find this entry.
  EXPECT_EQ("#SAVED \"B1\" \"" + stored + "\" 3\n", request->Run(volumes.databases(), "s"));
  EXPECT_EQ("xyz", ReadFile(volumes.DataBackupFile(0, "U", "B1", plain)));
  sap::MetadataHandler metadata(volumes.data().mount_path + "/U");
  ASSERT_EQ(0, metadata.Load());
  EXPECT_TRUE(metadata.HasFile(stored, "B1"));
}

TEST_F(BackupRequestTest, ValidationFailureAnswersEveryLineErrorAndCopiesNothing) {
  TestVolumes volumes(1, 1);
  const std::string a = volumes.File("hana/a"), b = volumes.File("hana/missing"),
                    c = volumes.File("hana/c");
  ASSERT_TRUE(legacy_test::WriteFile(a, "aaaa"));
  ASSERT_TRUE(legacy_test::WriteFile(c, "cccc"));
  auto request = MakeBackup();
  // The absent file stands in the middle, so the checks below can tell objects handled before the
  // failure from those after it.
  ASSERT_TRUE(request->ParseInput("#FILE " + a + "\n#FILE " + b + "\n#FILE " + c + "\n"));
  EXPECT_EQ("#ERROR \"" + a + "\"\n#ERROR \"" + b + "\"\n#ERROR \"" + c + "\"\n",
            request->Run(volumes.databases(), "s"));
  EXPECT_NE(std::string::npos, g_logger.LastError().find("Source validation failed Errno: -1"));
  // The destination of a was already created, still empty, when b failed. The next check finds
  // none for c, because validation stopped at b.
  EXPECT_EQ("", ReadFile(volumes.DataBackupFile(0, "U", "B1", a)));
  EXPECT_EQ("<unreadable>", ReadFile(volumes.DataBackupFile(0, "U", "B1", c)));
  EXPECT_NE(0, access((volumes.data().mount_path + "/U/metadata").c_str(), F_OK));
  // Nothing was saved, so there is nothing for Verify to miss and it holds.
  EXPECT_TRUE(request->Verify());
}

TEST_F(BackupRequestTest, PathsLeavingTheBackupDirectoryAreRefused) {
  TestVolumes volumes(1, 1);
  const std::string good = volumes.File("hana/good");
  ASSERT_TRUE(legacy_test::WriteFile(good, "g"));
  // The file really exists at this path, so the refusal comes from the ".." in its name and not
  // from a failed lookup.
  const std::string escaping = volumes.File("hana/../escape");
  ASSERT_TRUE(legacy_test::WriteFile(escaping, "e"));

  // A ".." path fails its own line only.
  auto request = MakeBackup();
  ASSERT_TRUE(request->ParseInput("#FILE " + escaping + "\n#FILE " + good + "\n"));
  EXPECT_EQ("#ERROR \"" + escaping + "\"\n#SAVED \"B1\" \"" + good + "\" 1\n",
            request->Run(volumes.databases(), "s"));

  // A backup id or user id with "/" (or "..") refuses every object.
  struct Case {
    std::string id, user;
  } cases[] = {{"../B2", "U"}, {"B2", "U/x"}, {"..", "U"}, {"B2", ".."}};
  // Each case has one bad part and one good part, and the source is a file that was just saved, so
  // only the id or the user can be the cause.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id + " " + c.user);
    auto bad = MakeBackup(c.id, c.user);
    ASSERT_TRUE(bad->ParseInput("#FILE " + good + "\n"));
    EXPECT_EQ("#ERROR \"" + good + "\"\n", bad->Run(volumes.databases(), "s"));
  }
}

TEST_F(BackupRequestTest, MetadataLockOrStoreFailureAnswersErrorAlone) {
  TestVolumes volumes(1, 1);
  const std::string path = volumes.File("hana/f");
  ASSERT_TRUE(legacy_test::WriteFile(path, "data"));
  const std::string metadata_dir = volumes.data().mount_path + "/U";
  ASSERT_TRUE(legacy_test::WriteFile(metadata_dir + "/elsewhere", ""));
  // The lock's name is taken by a link, which the lock refuses, so each attempt fails.
  ASSERT_EQ(0, symlink((metadata_dir + "/elsewhere").c_str(), (metadata_dir + "/.m_lock").c_str()));
  int pauses = 0;
  // Counts the pauses instead of sleeping. A pause lies between two attempts, hence one fewer than
  // the attempts below.
  internal::SetMetadataLockSleeper([&](int64_t) { ++pauses; });
  auto request = MakeBackup();
  ASSERT_TRUE(request->ParseInput("#FILE " + path + "\n"));
  // With no metadata written, the backup could not be found again, so the answer is a bare
  // "#ERROR" with neither path nor newline.
  EXPECT_EQ("#ERROR", request->Run(volumes.databases(), "s"));
  EXPECT_EQ(kMetadataLockAttempts - 1, pauses);
  // Copying comes before the metadata step, so the data is already in place when the lock fails
  // and it is not removed.
  EXPECT_EQ("data", ReadFile(volumes.DataBackupFile(0, "U", "B1", path)));
  EXPECT_NE(0, access((metadata_dir + "/metadata").c_str(), F_OK));

  // A metadata file that is a directory cannot be stored.
  TestVolumes other(1, 1);
  const std::string other_path = other.File("hana/f");
  ASSERT_TRUE(legacy_test::WriteFile(other_path, "data"));
  // The directory takes the name that the metadata file needs, so here the store itself fails and
  // not the lock.
  utils::filesystem::CreateDirectories(other.data().mount_path + "/U/metadata");
  auto second = MakeBackup();
  ASSERT_TRUE(second->ParseInput("#FILE " + other_path + "\n"));
  EXPECT_EQ("#ERROR", second->Run(other.databases(), "s"));
}

TEST_F(BackupRequestTest, InputWithoutObjectsOrWorkersNeedsNoPool) {
  TestVolumes volumes(1, 1);
  auto empty = MakeBackup("B1", "U", 0);
  // Keywords other than #PIPE and #FILE are passed over without an error, so this input parses but
  // holds no object.
  ASSERT_TRUE(empty->ParseInput("#SOFTWAREID \"backint 1.04\"\n\n#OTHER x\n"));
  EXPECT_TRUE(empty->inputs().empty());
  EXPECT_TRUE(empty->GetMvIds(volumes.databases()).empty());
  EXPECT_EQ("", empty->Run(volumes.databases(), "NULL"));
  EXPECT_TRUE(empty->Verify());

  const std::string path = volumes.File("hana/f");
  ASSERT_TRUE(legacy_test::WriteFile(path, "12"));
  // Zero workers with an object to save: the copy must still be made and not wait for a worker
  // that never comes.
  auto no_workers = MakeBackup("B1", "U", 0);
  ASSERT_TRUE(no_workers->ParseInput("#FILE " + path + "\n"));
  EXPECT_EQ("#SAVED \"B1\" \"" + path + "\" 2\n", no_workers->Run(volumes.databases(), "s"));
}

TEST_F(BackupRequestTest, MalformedOrOversizedInputIsRefused) {
  // A keyword without a path refuses the whole input, even though the lines around it are good.
  EXPECT_FALSE(MakeBackup()->ParseInput("#PIPE /a\n#PIPE\n#PIPE /b\n"));
  // "#FILE /" adds 7 bytes to the kMaxInputLineBytes letters, so the line is over the bound.
  EXPECT_FALSE(MakeBackup()->ParseInput("#FILE /" + std::string(kMaxInputLineBytes, 'x') + "\n"));
  auto ok = MakeBackup();
  // Tokens after the path are ignored, and a quoted path may contain a blank.
  EXPECT_TRUE(ok->ParseInput("#FILE /a extra tokens\n#PIPE \"/b c\"\n"));
  ASSERT_EQ(2u, ok->inputs().size());
  EXPECT_EQ("/b c", ok->inputs()[1].path);
  EXPECT_TRUE(ok->inputs()[0].is_file);
}

TEST_F(BackupRequestTest, FilesOfNoVolumeOrLevelAreErrors) {
  TestVolumes volumes(1, 1);
  const std::string path = volumes.File("hana/f");
  ASSERT_TRUE(legacy_test::WriteFile(path, "x"));
  // An empty level matches no volume, so the file has nowhere to go and its line fails. This
  // differs from kNotFoundKeyword, with which the file's name decides.
  auto request = MakeBackup("B1", "U", 10, "");
  ASSERT_TRUE(request->ParseInput("#FILE " + path + "\n"));
  EXPECT_TRUE(request->GetMvIds(volumes.databases()).empty());
  EXPECT_EQ("#ERROR \"" + path + "\"\n", request->Run(volumes.databases(), "s"));
}

TEST_F(BackupRequestTest, LogLevelGoesToTheLogVolume) {
  TestVolumes volumes(2, 1);
  const std::string path = volumes.File("hana/log_backup_0_0_0_0");
  ASSERT_TRUE(legacy_test::WriteFile(path, "log"));
  // The log volume must be chosen although the data volume has more channels. It has a single
  // channel, so the expected path has no channelN part.
  auto request = MakeBackup("B9", "U", 10, "LOG");
  ASSERT_TRUE(request->ParseInput("#FILE " + path + "\n"));
  auto used = request->GetMvIds(volumes.databases());
  ASSERT_EQ(1u, used.size());
  EXPECT_EQ("mv-log", used.begin()->mv_id);
  EXPECT_EQ("#SAVED \"B9\" \"" + path + "\" 3\n", request->Run(volumes.databases(), "s"));
  EXPECT_EQ("log", ReadFile(volumes.log().mount_path + "/U/B9/" + path));
}

TEST_F(BackupRequestTest, ARunOverTwoVolumesRecordsEachFileInItsOwnVolumesMetadata) {
  // Without a level the name decides: the log backup goes to the log
  // volume, the other file to the data volume.
  TestVolumes volumes(1, 1);
  const std::string data = volumes.File("hana/data_0"), log = volumes.File("hana/log_backup_0_0");
  ASSERT_TRUE(legacy_test::WriteFile(data, "data"));
  ASSERT_TRUE(legacy_test::WriteFile(log, "log"));
  auto request = MakeBackup("B3", "U", 10, kNotFoundKeyword);
  ASSERT_TRUE(request->ParseInput("#FILE " + data + "\n#FILE " + log + "\n"));
  EXPECT_EQ("#SAVED \"B3\" \"" + data + "\" 4\n#SAVED \"B3\" \"" + log + "\" 3\n",
            request->Run(volumes.databases(), "s"));
  // Each tuple holds a mount path, the file that belongs there and the one that does not, so an
  // entry written to both volumes fails as surely as one written to neither.
  for (const auto& [mount, path, other] :
       {std::make_tuple(volumes.data().mount_path, data, log),
        std::make_tuple(volumes.log().mount_path, log, data)}) {
    sap::MetadataHandler metadata(mount + "/U");
    ASSERT_EQ(0, metadata.Load()) << mount;
    FileData entry("", "", 0, true, -1);
    EXPECT_TRUE(metadata.GetFileEntry(path, "B3", &entry)) << mount;
    EXPECT_FALSE(metadata.GetFileEntry(other, "B3", &entry)) << mount;
  }
}

}  // namespace
}  // namespace requests
}  // namespace backint
