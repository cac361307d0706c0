/*
 * Pins the return codes and text formats that callers of the utils helpers, ApiResult and the
 * FileSystem implementation rely on. The tests share no state: those that touch files work in a
 * TempDir of their own, and the rest use literal input. Many file helpers report a failure as a
 * negative errno value, while CheckFileAccess, FindMountEntry and MountPath also use small codes
 * of their own. Volume and Databases build the maps from which a backup file's path and level are
 * resolved to a volume.
 */
#include "hana_backint_legacy/utils.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <set>

#include "hana_backint_legacy/api_result.h"
#include "hana_backint_legacy/file_system.h"
#include "testing/temp_dir.h"

namespace utils {
namespace {

TEST(ApiResultTest, DefaultIsSuccessAndAnyMessageIsAFailure) {
  const sap::ApiResult ok;
  EXPECT_TRUE(ok.ok());
  EXPECT_FALSE(ok.failed());
  EXPECT_EQ("", ok.message());
  // The empty message matters: failure is a state apart from the text, so code must ask ok() or
  // failed() and not test whether message() is empty.
  for (const char* message : {"", "No inflight snapshot"}) {
    const sap::ApiResult failed{std::string(message)};
    const sap::ApiResult copy = failed;
    EXPECT_FALSE(copy.ok());
    EXPECT_TRUE(copy.failed());
    EXPECT_EQ(message, copy.message());
  }
}

TEST(FileSystemTest, TheImplementationReportsAsTheHelpers) {
  testing_kit::TempDir dir;
  const auto fs = filesystem::NewFileSystem();
  // -1 keeps a missing file apart from an empty one, which gives 0 further down.
  EXPECT_EQ(-1, fs->GetFileSize(dir.File("missing")));
  EXPECT_EQ(0, fs->DeleteFileIfExists(dir.File("missing")));
  EXPECT_EQ(-ENOENT, fs->DeleteFile(dir.File("missing")));
  // A null buffer is allowed, which makes Stat usable as a plain existence check.
  EXPECT_EQ(-ENOENT, fs->Stat(dir.File("missing"), nullptr));
  EXPECT_EQ(0, fs->Stat(dir.path(), nullptr));
  // The old entry shows that ListDir empties its output even when it fails, so a caller never
  // mistakes earlier names for a result.
  std::vector<std::string> names = {"stale"};
  EXPECT_EQ(-ENOENT, fs->ListDir(dir.File("missing"), &names));
  EXPECT_TRUE(names.empty());
  ASSERT_EQ(0, fs->CreateDirectory(dir.File("d")));
  EXPECT_EQ(-EEXIST, fs->CreateDirectory(dir.File("d")));
  ASSERT_EQ(0, fs->CreateFile(dir.File("d/f"), 0600));
  EXPECT_EQ(0, fs->GetFileSize(dir.File("d/f")));
  ASSERT_EQ(0, fs->ListDir(dir.File("d"), &names));
  EXPECT_EQ(std::vector<std::string>{"f"}, names);
  struct statvfs vfs;
  EXPECT_EQ(0, fs->StatVFs(dir.path(), &vfs));
  EXPECT_EQ(0, fs->DeleteFileIfExists(dir.File("d/f")));
  EXPECT_EQ(-ENOENT, fs->Stat(dir.File("d/f"), nullptr));
}

TEST(UtilsTest, CheckFileAccessAnswersMissingAtOnceAndRetriesARefusal) {
  testing_kit::TempDir dir;
  int sleeps = 0;
  // The callback takes the place of the wait between tries, so the test counts waits without
  // spending time. The codes are 0 for granted, -2 for missing, -1 for a path that cannot be
  // resolved and -4 for a refusal that outlasts the retries.
  EXPECT_EQ(-2, internal::CheckFileAccessWith(dir.File("missing"), W_OK, [&] { ++sleeps; }));
  EXPECT_EQ(0, sleeps);
  ASSERT_TRUE(testing_kit::WriteWholeFile(dir.File("f"), "x"));
  EXPECT_EQ(0, CheckFileAccess(dir.File("f"), R_OK | W_OK));
  // Below a plain file nothing can exist; a path that cannot be resolved
  // is no answer about the file.
  EXPECT_EQ(-2, internal::CheckFileAccessWith(dir.File("f/x"), R_OK, [&] { ++sleeps; }));
  // A link to itself fails with ELOOP, which waiting cannot cure, hence -1 with no retry.
  ASSERT_EQ(0, symlink(dir.File("loop").c_str(), dir.File("loop").c_str()));
  EXPECT_EQ(-1, internal::CheckFileAccessWith(dir.File("loop"), R_OK, [&] { ++sleeps; }));
  EXPECT_EQ(0, sleeps);
  // Execute permission is refused even to root: granted on the third retry.
  EXPECT_EQ(0, internal::CheckFileAccessWith(dir.File("f"), X_OK, [&] {
              if (++sleeps == 3) chmod(dir.File("f").c_str(), 0700);
            }));
  EXPECT_EQ(3, sleeps);
  // Takes the execute bit away again; otherwise the next check would succeed at once and never use
  // up its retries.
  chmod(dir.File("f").c_str(), 0600);
  sleeps = 0;
  EXPECT_EQ(-4, internal::CheckFileAccessWith(dir.File("f"), X_OK, [&] { ++sleeps; }));
  EXPECT_EQ(kAccessRetries, sleeps);
}

TEST(UtilsTest, WriteOutputWritesTheHeaderAndReportsFailures) {
  testing_kit::TempDir dir;
  const std::string path = dir.File("out");
  ASSERT_TRUE(testing_kit::WriteWholeFile(path, "old content that is longer"));
  ASSERT_EQ(0, WriteOutput("#SAVED \"id\" \"/p\" 3\n", path));
  std::string text;
  ASSERT_TRUE(testing_kit::ReadWholeFile(path, &text));
  EXPECT_EQ(
      "#SOFTWAREID \"backint 1.06\" \"Velmor Version 6.0~1812202000\"\n#SAVED \"id\" \"/p\" 3\n",
      text);
  EXPECT_EQ(-ENOENT, WriteOutput("x", dir.File("no/such/dir/out")));
  EXPECT_EQ(-EISDIR, WriteOutput("x", dir.path()));
  // /dev/full opens normally and fails on writing, so this error is only seen if the result of the
  // write or flush is checked, not just that of the open.
  EXPECT_EQ(-ENOSPC, WriteOutput("x", "/dev/full"));
}

TEST(UtilsTest, ReadTextFileReadsLongLinesWhole) {
  testing_kit::TempDir dir;
  // The last line has no newline on purpose: the text must come back byte for byte, with none
  // added.
  const std::string content = std::string(3000, 'a') + "\nline two\n" + std::string(1023, 'b');
  ASSERT_TRUE(testing_kit::WriteWholeFile(dir.File("f"), content));
  std::string text = "before";
  ASSERT_EQ(0, ReadTextFile(dir.File("f"), &text));
  EXPECT_EQ(content, text);
  text = "before";
  EXPECT_EQ(-ENOENT, ReadTextFile(dir.File("missing"), &text));
  EXPECT_EQ("before", text);
  // A directory can be opened for reading and fail only at the read, yet the output must still
  // keep its former value.
  EXPECT_EQ(-EISDIR, ReadTextFile(dir.path(), &text));
  EXPECT_EQ("before", text);
}

// 0 means the export is mounted there as nfs, 5 that something else holds the mount point, -1 that
// the path is not in the table. A table that cannot be read gives a negative errno value.
TEST(UtilsTest, FindMountEntryDecidesByTheMountPoint) {
  EXPECT_EQ(5, FindMountEntry("proc", "/proc"));
  testing_kit::TempDir dir;
  const std::string table = dir.File("mounts");
  // The first line has too few fields and must be skipped. /mnt/c is listed twice and its first
  // entry decides, although the second would match. Paths are compared literally, so "/mnt/a/"
  // does not find "/mnt/a".
  ASSERT_TRUE(testing_kit::WriteWholeFile(
      table,
      "short line\n"
      "10.0.0.1:/mv/a /mnt/a nfs rw,vers=3 0 0\n"
      "10.0.0.1:/mv/b /mnt/b nfs4 rw 0 0\n"
      "10.0.0.9:/mv/c /mnt/c nfs rw 0 0\n"
      "10.0.0.1:/mv/c /mnt/c nfs rw 0 0\n"));
  struct Case {
    const char* export_name;
    const char* path;
    int expected;
  };
  for (const Case& c : std::vector<Case>{
           {"10.0.0.1:/mv/a", "/mnt/a", 0},
           {"10.0.0.1:/mv/b", "/mnt/b", 5},  // right export, type nfs4
           {"10.0.0.1:/mv/c", "/mnt/c", 5},  // another device mounted first
           {"10.0.0.1:/mv/a", "/mnt/a/", -1},
           {"10.0.0.1:/mv/d", "/mnt/d", -1},
       }) {
    EXPECT_EQ(c.expected, FindMountEntry(c.export_name, c.path, table)) << c.path;
  }
  EXPECT_EQ(-ENOENT, FindMountEntry("x", "/mnt/a", dir.File("none")));
}

TEST(UtilsTest, MountPathRefusesAMissingPathOrAFile) {
  testing_kit::TempDir dir;
  // -1 cannot be confused with an exit code of the mount command, which MountPath otherwise
  // returns unchanged.
  EXPECT_EQ(-1, MountPath(dir.File("missing")));
  ASSERT_TRUE(testing_kit::WriteWholeFile(dir.File("f"), ""));
  EXPECT_EQ(-1, MountPath(dir.File("f")));
}

TEST(UtilsTest, GetFreeSpaceFractionOfARealAndAMissingPath) {
  testing_kit::TempDir dir;
  const double share = GetFreeSpaceFraction(dir.path());
  EXPECT_GT(share, 0.0);
  EXPECT_LE(share, 1.0);
  // A failed query reads as no free space, so a caller cannot tell the two apart by the value.
  EXPECT_EQ(0.0, GetFreeSpaceFraction(dir.File("missing")));
}

backint::MVInfo Volume(const std::string& id, int32_t type) {
  backint::MVInfo info;
  info.mv_id = id;
  info.mount_path = "/mnt/" + id;
  info.mv_type = type;
  return info;
}

backint::DatabaseMap Databases(const std::vector<std::string>& names) {
  backint::DatabaseMap map;
  for (const std::string& name : names) {
    // The log volume comes first and the data volume second; type 1 marks log and 0 data. "DB1"
    // yields the ids DB1_log and DB1_data.
    map[name] = backint::MVDetails{Volume(name + "_log", 1), Volume(name + "_data", 0), false};
  }
  return map;
}

TEST(UtilsTest, DatabaseAndVolumeOfABackupFile) {
  const backint::DatabaseMap two = Databases({"DB1", "DB12"});
  EXPECT_EQ("DB1", FindDbForFile("/hana/DB1/data/file", two));
  EXPECT_EQ("DB12", FindDbForFile("/hana/x/DB12/DB1/file", two));  // earliest wins
  // A name must fill a whole path component: DB1 and DB12 are both prefixes of DB123, and neither
  // matches.
  EXPECT_EQ("#ERROR", FindDbForFile("/hana/DB123/file", two));

  struct Case {
    const char* path;
    const char* level;
    const backint::DatabaseMap* databases;
    const char* volume;
  };
  const backint::DatabaseMap one = Databases({"DB1"});
  // The file name outranks the level: incremental_1 goes to the data volume even at level LOG. The
  // level decides only when the name says nothing, and DIFF then selects no volume.
  for (const Case& c : std::vector<Case>{
           {"/usr/sap/DB1/log_backup_0_0", "#NOTFOUND", &two, "DB1_log"},
           {"/usr/sap/DB1/COMPLETE_DATA", "#NOTFOUND", &two, "DB1_data"},
           {"/usr/sap/DB12/x/incremental_1", "LOG", &two, "DB12_data"},
           {"/usr/sap/DB12/x\\differential_1", "LOG", &two, "DB12_data"},
           {"/usr/sap/DB12/log_backup_1", "LOG", &two, "DB12_log"},
           {"/elsewhere/file", "COMPLETE", &one, "DB1_data"},  // one database: any path
           {"/elsewhere/file", "COMPLETE", &two, "#ERROR"},
           {"/usr/sap/DB1/file", "DIFF", &two, "#ERROR"},
       }) {
    const backint::MVInfo info = GetDbConfigForFile(c.path, c.level, *c.databases);
    EXPECT_EQ(c.volume, info.mv_id) << c.path << " " << c.level;
    if (info.mv_id == "#ERROR") {
      EXPECT_EQ("#ERROR", info.mount_path);
      EXPECT_EQ(1, info.num_channels);
    }
  }
}

TEST(UtilsTest, VolumeSetsAreOrderedByIdAlone) {
  // The two "b" volumes differ in type but count as duplicates, so the set keeps only the first
  // one inserted.
  std::set<backint::MVInfo> volumes = {Volume("b", 0), Volume("a", 1), Volume("b", 1)};
  ASSERT_EQ(2u, volumes.size());
  EXPECT_EQ("a", volumes.begin()->mv_id);
}

TEST(UtilsTest, SendLogFollowsTheLevel) {
  EXPECT_TRUE(IsSendLogEnabled(true, false, "COMPLETE"));
  EXPECT_FALSE(IsSendLogEnabled(false, true, "COMPLETE"));
  EXPECT_TRUE(IsSendLogEnabled(false, true, "LOG"));
  // Levels are case sensitive: "log" matches no level, so the result is false even with both flags
  // set.
  EXPECT_FALSE(IsSendLogEnabled(true, true, "log"));
}

TEST(UtilsTest, TokensQuotesAndEscapes) {
  struct Case {
    const char* line;
    std::vector<std::string> tokens;
  };
  // Tokens keep their quotes and backslashes. UnquoteToken then strips the outer pair and
  // UnescapeQuotes resolves the rest: "/p\"q" in quotes becomes /p\"q and finally /p"q.
  for (const Case& c : std::vector<Case>{
           {"#PIPE \"/hana/a b\" more", {"#PIPE", "\"/hana/a b\"", "more"}},
           {"  #FILE\t\"/p\\\"q\"  ", {"#FILE", "\"/p\\\"q\""}},
           // An escaped quote before a blank does not end the token.
           {"#FILE \"/hana/a\\\" b/databackup_0_1\"",
            {"#FILE", "\"/hana/a\\\" b/databackup_0_1\""}},
           {"#EBID \"id\" \"/x\"", {"#EBID", "\"id\"", "\"/x\""}},
           {"a\"b c", {"c"}},  // a quote inside a bare word: no token there
           {"", {}},
       }) {
    EXPECT_EQ(c.tokens, TokenizeQuotes(c.line)) << c.line;
  }
  EXPECT_EQ("/a b", UnquoteToken("\"/a b\""));
  EXPECT_EQ("'abc'", UnquoteToken("'abc'"));
  // A lone quote is not a pair; stripping both ends of a one-character token would run past it.
  EXPECT_EQ("\"", UnquoteToken("\""));
  EXPECT_EQ("", UnquoteToken("\"\""));
  EXPECT_EQ("/p\\\"q", UnquoteToken("\"/p\\\"q\""));
  EXPECT_EQ((std::vector<std::string>{"a", "", "b"}), SplitString("a\n\nb", "\n"));
  EXPECT_TRUE(SplitString("", "\n").empty());
  std::string id = " 1f2e\t-3a\n";
  RemoveWhitespace(&id);
  EXPECT_EQ("1f2e-3a", id);
  EXPECT_EQ("/p\"q\"r\\x", UnescapeQuotes("/p\\\"q\\\"r\\x"));
}

TEST(UtilsTest, ReplicationOutputAnswersEveryObjectOrFailsWhole) {
  // Only #PIPE and #FILE lines are answered, with the path quoted even if it came bare; the
  // header, blank and #OTHER lines are passed over.
  EXPECT_EQ("#SAVED \"bid\" \"/hana/a b\" 0\n#SAVED \"bid\" \"/hana/c\" 0\n",
            MakeReplicationOutput(
                "#SOFTWAREID \"backint 1.06\"\n\n#PIPE \"/hana/a b\"\n#OTHER x\n#FILE /hana/c\n",
                "bid"));
  // The #FILE line has no path, so the valid answer for /hana/a is dropped too and no partial
  // reply can look complete.
  EXPECT_EQ("#ERROR", MakeReplicationOutput("#PIPE \"/hana/a\"\n#FILE\n", "bid"));
  EXPECT_EQ("", MakeReplicationOutput("", "bid"));
}

TEST(UtilsTest, CreateFileIfParentExists) {
  testing_kit::TempDir dir;
  EXPECT_TRUE(CreateFileIfParentExists(dir.File("f")));
  struct stat st;
  ASSERT_EQ(0, stat(dir.File("f").c_str(), &st));
  EXPECT_EQ(0u, st.st_mode & S_IWOTH);
  EXPECT_FALSE(CreateFileIfParentExists(dir.File("no/f")));
  EXPECT_NE(0, stat(dir.File("no").c_str(), &st));
}

TEST(UtilsTest, RandomNumbersAndBackoff) {
  EXPECT_EQ(0, GetRandomNumber(0));
  EXPECT_EQ(0, GetRandomNumber(-3));
  for (int i = 0; i < 20; ++i) {
    const int32_t n = GetRandomNumber(7);
    EXPECT_GE(n, 0);
    EXPECT_LT(n, 7);
    const int32_t r = GetRandomNumberInRange(10, 13);
    EXPECT_GE(r, 10);
    EXPECT_LT(r, 13);
    const int32_t b = NextBackoff(1, 30);
    EXPECT_TRUE(b == 2 || b == 3) << b;
  }
  // A wait of 0 jumps to the cap, since doubling it would stay at 0. From 20, doubling gives 40,
  // which is cut to 30.
  EXPECT_EQ(30, NextBackoff(0, 30));
  EXPECT_EQ(30, NextBackoff(30, 30));
  EXPECT_EQ(30, NextBackoff(20, 30));
  // Doubling this value does not fit in 32 bits; the result must stop at the cap and not wrap to a
  // negative wait.
  EXPECT_EQ(INT32_MAX, NextBackoff(INT32_MAX - 1, INT32_MAX));
}

}  // namespace
}  // namespace utils
