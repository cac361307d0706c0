/*
 * Runs sap::MetadataHandler on real files in a temporary directory: the chunk format, lookups, the
 * moving aside of damaged text, removals, the lock and kills in mid-write. Store(true) appends a
 * chunk to the file and Store(false) rewrites it whole. A handler works on its own document, so
 * the cases load a fresh one to see what is on disk. WriteMetadata puts any text in place, while
 * AppendRun goes through the lock and the append. Cases that need a second process fork and pass
 * the outcome back as the exit status, since a gtest failure in a child would not reach the
 * parent.
 */
#include "hana_backint_legacy/metadata_handler.h"

#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "hana_backint_legacy/file_util.h"
#include "testing/temp_dir.h"

namespace sap {
namespace {

using backint::requests::FileData;

// A failed stat gives 0, which matches none of the expected modes. The mask keeps the set-id and
// sticky bits, so an exact comparison rules those out as well.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The result of the read is dropped. Cases that must tell a missing file from an empty one ask
// Stat instead.
std::string Read(const std::string& path) {
  std::string out;
  testing_kit::ReadWholeFile(path, &out);
  return out;
}

class MetadataHandlerTest : public ::testing::Test {
 protected:
  // With the umask at 0 the modes seen are the ones the code asks for; under 022 a requested 0660
  // would show as 0640. The umask belongs to the process, so TearDown puts the old one back.
  void SetUp() override { old_umask_ = umask(0); }
  void TearDown() override { umask(old_umask_); }

  // Two levels deep, so that creating the directory has to create its parent too.
  std::string Dir() const { return dir_.File("mv/hxe"); }
  std::string MetadataFile() const { return Dir() + "/metadata"; }
  void WriteMetadata(const std::string& text) {
    ASSERT_EQ(0, utils::filesystem::CreateDirectories(Dir()));
    ASSERT_TRUE(testing_kit::WriteWholeFile(MetadataFile(), text));
  }
  // One backup run appended under the lock, as the backup request does.
  static int AppendRun(const std::string& dir, const std::string& backup_id,
                       const std::vector<std::string>& files, int64_t time) {
    MetadataHandler handler(dir);
    // Differs from the -1 of a failed Store, so a caller can tell the two apart.
    if (handler.Acquire() != 0) return -100;
    std::vector<FileData> records;
    for (size_t i = 0; i < files.size(); ++i) {
      records.emplace_back(files[i], backup_id, static_cast<int32_t>(i), i % 2 == 0, 0);
    }
    handler.AddSnapshotEntry(records, "snap-" + backup_id, time);
    // The result is kept so that the lock is released after a failed Store as well.
    const int rc = handler.Store(true);
    handler.Release();
    return rc;
  }

  testing_kit::TempDir dir_;
  mode_t old_umask_ = 0;
};

TEST_F(MetadataHandlerTest, MissingEmptyAndBlankFilesLoadAsEmptyDocuments) {
  MetadataHandler missing(Dir());
  EXPECT_EQ(0, missing.Load());
  EXPECT_TRUE(missing.GetAllFileEntries().empty());
  // A lone comma counts as blank too, since entries end with one.
  for (const char* text : {"", "  \n\t", ",", " ,\n"}) {
    WriteMetadata(text);
    MetadataHandler handler(Dir());
    EXPECT_EQ(0, handler.Load()) << "[" << text << "]";
    EXPECT_TRUE(handler.GetAllFileEntries().empty());
  }
}

TEST_F(MetadataHandlerTest, AppendsWriteTheCompactChunkFormatWithPrivateModes) {
  ASSERT_EQ(0, AppendRun(Dir(), "b1", {"/hana/data/f\"1", "/hana/data/f2"}, 5));
  ASSERT_EQ(0, AppendRun(Dir(), "b2", {"/hana/data/f2"}, -1));
  // Chunks have no enclosing braces and end with a comma, so an append does not have to change
  // bytes already in the file. The quote in the first name is escaped in the text and comes back
  // plain on loading.
  EXPECT_EQ(
      "\"b1\":{\"time\":5,\"snapshot_id\":\"snap-b1\",\"files\":{\"/hana/data/f\\\"1\":"
      "{\"is_file\":true,\"channel_num\":0},\"/hana/data/f2\":{\"is_file\":false,"
      "\"channel_num\":1}}},\"b2\":{\"time\":-1,\"snapshot_id\":\"snap-b2\",\"files\":"
      "{\"/hana/data/f2\":{\"is_file\":true,\"channel_num\":0}}},",
      Read(MetadataFile()));
  EXPECT_EQ(0660u, ModeOf(MetadataFile()));
  EXPECT_EQ(0660u, ModeOf(Dir() + "/.m_lock"));
  EXPECT_EQ(0770u, ModeOf(Dir()));
  EXPECT_EQ(0770u, ModeOf(dir_.File("mv")));

  MetadataHandler handler(Dir());
  ASSERT_EQ(0, handler.Load());
  const std::vector<FileData> all = handler.GetAllFileEntries();
  ASSERT_EQ(3u, all.size());
  EXPECT_EQ("/hana/data/f\"1", all[0].file_name);
  EXPECT_EQ("b1", all[0].backup_id);
  EXPECT_EQ(5, all[0].time);
  EXPECT_EQ(1, all[1].channel_num);
  EXPECT_EQ("b2", all[2].backup_id);
  EXPECT_EQ(-1, all[2].time);

  // An empty run appends nothing and still succeeds.
  MetadataHandler empty(Dir());
  // Done without Acquire: Store does not insist on the lock, so taking it is the caller's duty.
  empty.AddSnapshotEntry({}, "NULL", 7);
  EXPECT_EQ(0, empty.Store(true));
  EXPECT_EQ(3u, [&] {
    MetadataHandler again(Dir());
    again.Load();
    return again.GetAllFileEntries().size();
  }());
}

// Entries: b1 (100) and b2, b3 (200, a tie) list f; b4 lists g; b5 (-1) and
// b6 (0) list h; b7 has a value of another type; snapshot_time is no entry.
constexpr char kLookupFile[] =
    "\"b1\":{\"time\":100,\"snapshot_id\":\"s1\",\"files\":{\"f\":{\"is_file\":false,"
    "\"channel_num\":1}}},"
    "\"b2\":{\"time\":200,\"snapshot_id\":\"s2\",\"files\":{\"f\":true,\"g\":false}},"
    "\"b3\":{\"time\":200,\"snapshot_id\":\"s3\",\"files\":{\"f\":{\"is_file\":true,"
    "\"channel_num\":3}}},"
    "\"snapshot_time\":999,"
    "\"b4\":{\"time\":150,\"snapshot_id\":\"s4\",\"files\":{\"g\":{\"is_file\":true,"
    "\"channel_num\":2}}},"
    "\"b5\":{\"time\":-1,\"snapshot_id\":\"s5\",\"files\":{\"h\":true}},"
    "\"b6\":{\"time\":0,\"snapshot_id\":\"s6\",\"files\":{\"h\":false}},"
    "\"b7\":{\"time\":50,\"snapshot_id\":\"s7\",\"files\":{\"f\":\"text\"}},";

// GetLatestFileEntry and GetLatestFileEntries differ for h, whose times are -1 and 0: the first
// finds nothing, the second returns b6.
TEST_F(MetadataHandlerTest, LookupsFollowTimesTiesAndBothValueForms) {
  WriteMetadata(kLookupFile);
  MetadataHandler handler(Dir());
  ASSERT_EQ(0, handler.Load());

  struct Latest {
    const char* file;
    const char* backup_id;
    int32_t channel;
    bool is_file;
    int32_t status;
  };
  for (const Latest& c : std::vector<Latest>{
           {"f", "b2", 0, true, 0},      // tie at 200: the earlier entry, boolean form
           {"g", "b2", 0, false, 0},     // 200 beats 150
           {"h", "#NOTFOUND", 0, false, -2},  // times <= 0 never count
           {"nope", "#NOTFOUND", 0, false, -2},
       }) {
    const FileData r = handler.GetLatestFileEntry(c.file);
    EXPECT_EQ(c.backup_id, r.backup_id) << c.file;
    EXPECT_EQ(c.channel, r.channel_num) << c.file;
    EXPECT_EQ(c.is_file, r.is_file) << c.file;
    EXPECT_EQ(c.status, r.status) << c.file;
    // The entry's time is not passed on here, though f was chosen for its 200; GetFileEntries does
    // fill it in.
    EXPECT_EQ(0, r.time) << c.file;
    EXPECT_EQ(c.status == 0 ? c.file : "", r.file_name);
  }

  FileData out("untouched", "x", 9, true, 7);
  EXPECT_FALSE(handler.GetFileEntry("f", "snapshot_time", &out));
  EXPECT_FALSE(handler.GetFileEntry("g", "b1", &out));
  EXPECT_EQ("untouched", out.file_name);
  ASSERT_TRUE(handler.GetFileEntry("f", "b1", &out));
  EXPECT_EQ(1, out.channel_num);
  EXPECT_FALSE(out.is_file);
  EXPECT_EQ(0, out.status);
  // True means listed; whether the value could be read is in status. Callers have to look at both.
  ASSERT_TRUE(handler.GetFileEntry("f", "b7", &out));  // listed, but undecodable
  EXPECT_EQ(-2, out.status);
  EXPECT_EQ("#NOTFOUND", out.backup_id);

  EXPECT_TRUE(handler.HasFile("g", "b4"));
  EXPECT_FALSE(handler.HasFile("g", "b3"));
  // Three results: 1 for a file, 0 for listed but not a file, and -2 where there is no answer, as
  // for b4, which does not list f.
  EXPECT_EQ(0, handler.IsFile("f", "b1"));
  EXPECT_EQ(1, handler.IsFile("f", "b2"));
  EXPECT_EQ(-2, handler.IsFile("f", "b4"));

  const std::vector<FileData> entries = handler.GetFileEntries("f");
  ASSERT_EQ(4u, entries.size());
  // Order of the file, not of time. b7 keeps its time of 50 although its id is replaced.
  const std::vector<std::pair<std::string, int64_t>> expected = {
      {"b1", 100}, {"b2", 200}, {"b3", 200}, {"#NOTFOUND", 50}};
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(expected[i].first, entries[i].backup_id) << i;
    EXPECT_EQ(expected[i].second, entries[i].time) << i;
  }
  // f is listed four times, g twice and h twice; the undecodable f of b7 counts too.
  EXPECT_EQ(8u, handler.GetAllFileEntries().size());

  const std::vector<FileData> latest = handler.GetLatestFileEntries();
  ASSERT_EQ(3u, latest.size());
  EXPECT_EQ("f", latest[0].file_name);
  EXPECT_EQ("b2", latest[0].backup_id);
  EXPECT_EQ("g", latest[1].file_name);
  EXPECT_EQ("b2", latest[1].backup_id);
  EXPECT_EQ("h", latest[2].file_name);
  EXPECT_EQ("b6", latest[2].backup_id);  // 0 beats -1 here: any greater time counts
  EXPECT_EQ(0, latest[2].time);

  EXPECT_EQ(999, handler.GetSnapshotStartTime());
  handler.SetSnapshotStartTime(-5);
  EXPECT_EQ(-5, handler.GetSnapshotStartTime());
  MetadataHandler none(Dir() + "/other");
  EXPECT_EQ(0, none.GetSnapshotStartTime());
  none.SetSnapshotStartTime(12);
  EXPECT_EQ(12, none.GetSnapshotStartTime());
}

TEST_F(MetadataHandlerTest, WhiteSpaceAfterTheLastCommaKeepsTheCatalogue) {
  ASSERT_EQ(0, AppendRun(Dir(), "b1", {"/f1"}, 10));
  ASSERT_TRUE(testing_kit::WriteWholeFile(MetadataFile(), Read(MetadataFile()) + "\n \n"));
  MetadataHandler loaded(Dir());
  ASSERT_EQ(0, loaded.Load());
  EXPECT_TRUE(loaded.HasFile("/f1", "b1"));

  ASSERT_EQ(0, AppendRun(Dir(), "b2", {"/f2"}, 20));
  MetadataHandler both(Dir());
  ASSERT_EQ(0, both.Load());
  EXPECT_TRUE(both.HasFile("/f1", "b1"));
  EXPECT_TRUE(both.HasFile("/f2", "b2"));
  // No metadata_b means the append did not take the white space for damage.
  EXPECT_NE(0, utils::filesystem::Stat(Dir() + "/metadata_b", nullptr));
}

// One chunk as an append of AppendRun writes it for a single file.
std::string Chunk(const std::string& id, const std::string& file, int64_t time) {
  return "\"" + id + "\":{\"time\":" + std::to_string(time) + ",\"snapshot_id\":\"snap-" + id +
         "\",\"files\":{\"" + file + "\":{\"is_file\":true,\"channel_num\":0}}},";
}

// Text moved to metadata_b has a closing brace in place of its last comma; this helps to build
// that expected form.
std::string WithoutLastComma(std::string text) {
  if (!text.empty() && text.back() == ',') text.pop_back();
  return text;
}

TEST_F(MetadataHandlerTest, AnAppendKeepsTheWholeEntriesBeforeTheFirstParseError) {
  const std::string b1 = Chunk("b1", "/f1", 10);
  const std::string b2 = Chunk("b2", "/f2", 20);
  struct Case {
    std::string text;
    std::string kept;   // the file before the new chunk
    std::string moved;  // appended to metadata_b behind the separator; "" none
  };
  // The expected values follow from the text put in braces, its last comma replaced by the closing
  // one. kept is the run of whole members with a comma behind it; moved is an opening brace and
  // the rest. The first text, wrapped as {"b0":{"time":1}, holds no whole member and moves in
  // full.
  const std::vector<Case> cases = {
      // Cut inside the only entry: nothing is whole.
      {"\"b0\":{\"time\":1,", "", "{\"b0\":{\"time\":1}"},
      // Two trailing commas: the entry is whole and nothing is left to move.
      {"\"b0\":{},,", "\"b0\":{},", ""},
      // An append cut short behind a whole entry.
      {b1 + b2.substr(0, 30), b1, "{" + b2.substr(0, 30) + "}"},
      // Garbage between entries: everything from it on moves.
      {b1 + "x" + b2, b1, "{x" + WithoutLastComma(b2) + "}"},
      // Numbers the writer could not write back are errors of their entry;
      // "snapshot_time" stays with the whole members.
      {b1 + "\"snapshot_time\":5,\"big\":-922377580816999E300," + b2,
       b1 + "\"snapshot_time\":5,", "{\"big\":-922377580816999E300," + WithoutLastComma(b2) + "}"},
      {b1 + "\"big\":1e400," + b2, b1, "{\"big\":1e400," + WithoutLastComma(b2) + "}"},
      // A stray closing brace ends the object early.
      {"\"a\":1}," + b2, "\"a\":1,", "{}," + WithoutLastComma(b2) + "}"},
      // A NUL byte between entries is where the text stops parsing; it moves
      // with the rest.
      {b1 + std::string(1, '\0') + b2, b1,
       "{" + std::string(1, '\0') + WithoutLastComma(b2) + "}"},
  };
  // Grows across the cases: metadata_b is appended to, not replaced, and WriteMetadata touches
  // metadata alone.
  std::string backup;
  for (const Case& c : cases) {
    WriteMetadata(c.text);
    MetadataHandler loaded(Dir());
    // -1 reports the damage, yet the handler stays usable for the entries before it.
    EXPECT_EQ(-1, loaded.Load()) << c.text;
    EXPECT_FALSE(loaded.LoadedWhole());
    // The whole entries before the error are read; nothing after them.
    EXPECT_EQ(c.kept.find("\"b1\"") == 0, loaded.HasFile("/f1", "b1")) << c.text;
    EXPECT_FALSE(loaded.HasFile("/f2", "b2")) << c.text;
    EXPECT_EQ(c.text, Read(MetadataFile()));  // Load never repairs

    // The append makes the repair: it moves the rest aside and puts its chunk behind the kept
    // entries.
    ASSERT_EQ(0, AppendRun(Dir(), "b9", {"/f9"}, 90)) << c.text;
    EXPECT_EQ(c.kept + Chunk("b9", "/f9", 90), Read(MetadataFile())) << c.text;
    MetadataHandler repaired(Dir());
    ASSERT_EQ(0, repaired.Load()) << c.text;
    EXPECT_TRUE(repaired.HasFile("/f9", "b9"));
    EXPECT_EQ(c.kept.find("\"b1\"") == 0, repaired.HasFile("/f1", "b1")) << c.text;
    if (!c.moved.empty()) backup += kMetadataSeparator + c.moved;
    EXPECT_EQ(backup, Read(Dir() + "/metadata_b")) << c.text;
  }
  EXPECT_EQ(0660u, ModeOf(Dir() + "/metadata_b"));
}

TEST_F(MetadataHandlerTest, AnAppendCutAnywhereLosesNoEarlierEntry) {
  const std::string b1 = Chunk("b1", "/f1", 10);
  const std::string b2 = Chunk("b2", "/f2", 20);
  for (size_t cut = 1; cut < b2.size(); ++cut) {
    const std::string partial = b2.substr(0, cut);
    // Cut just before its comma, the entry is whole and stays.
    const bool whole = cut + 1 == b2.size();
    WriteMetadata(b1 + partial);
    // Emptied in each pass, so that it shows what this cut moved and not the earlier ones.
    ASSERT_TRUE(testing_kit::WriteWholeFile(Dir() + "/metadata_b", ""));
    ASSERT_EQ(0, AppendRun(Dir(), "b3", {"/f3"}, 30)) << cut;
    MetadataHandler handler(Dir());
    ASSERT_EQ(0, handler.Load()) << cut;
    EXPECT_TRUE(handler.HasFile("/f1", "b1")) << cut;
    EXPECT_TRUE(handler.HasFile("/f3", "b3")) << cut;
    EXPECT_EQ(whole, handler.HasFile("/f2", "b2")) << cut;
    EXPECT_EQ(b1 + (whole ? b2 : "") + Chunk("b3", "/f3", 30), Read(MetadataFile())) << cut;
    EXPECT_EQ(whole ? "" : kMetadataSeparator + ("{" + WithoutLastComma(partial) + "}"),
              Read(Dir() + "/metadata_b"))
        << cut;
  }
}

TEST_F(MetadataHandlerTest, ValuesTheWriterCannotWriteDoNotLoad) {
  const std::string b1 = Chunk("b1", "/f1", 10);
  // Each text has one value out of bounds: a number beyond the range of a double, about 1.8e308,
  // or too many nested arrays. Texts that start with b1 still give its one entry, hence the
  // expected counts of 1 and 0.
  for (const std::string& text :
       {std::string("\"Bim\":-922377580816999E300"), b1 + "\"t\":{\"time\":1e999},",
        b1 + "\"snapshot_time\":-1e309,",
        // Deeper than the bound: the writer would recurse through it.
        b1 + "\"deep\":" + std::string(kMaxMetadataDepth, '[') +
            std::string(kMaxMetadataDepth, ']') + ","}) {
    WriteMetadata(text);
    MetadataHandler handler(Dir());
    EXPECT_EQ(-1, handler.Load()) << text;
    EXPECT_EQ(text.find("\"b1\"") == 0 ? 1u : 0u, handler.GetAllFileEntries().size()) << text;
    EXPECT_EQ(text.find("\"b1\"") == 0 ? 1u : 0u, handler.ReadableEntries()) << text;
  }
  // What loads is written back whole and loads again.
  WriteMetadata(b1 + "\"d\":{\"x\":-1.5e300,\"y\":[1e-320]},");
  // 1e-320 is below the normal range of a double but not zero, and it loads.
  MetadataHandler handler(Dir());
  ASSERT_EQ(0, handler.Load());
  ASSERT_EQ(0, handler.Store(false));
  MetadataHandler again(Dir());
  ASSERT_EQ(0, again.Load());
  EXPECT_TRUE(again.HasFile("/f1", "b1"));
  EXPECT_NE(std::string::npos, Read(MetadataFile()).find("\"d\":{\"x\":-1.5e300"));
}

TEST_F(MetadataHandlerTest, AFailedAppendLeavesTheFileAsItWas) {
  ASSERT_EQ(0, AppendRun(Dir(), "b1", {"/f1"}, 10));
  const std::string before = Read(MetadataFile());
  // A file size limit just above the file: the append writes part of its
  // chunk, then fails.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // The limit holds for a whole process, and a lowered hard limit cannot be raised again without
  // privilege, so a child takes it.
  if (child == 0) {
    // The log files are over the limit too: their complaints go nowhere.
    const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd >= 0) dup2(null_fd, 2);
    // Unless ignored, this signal would kill the child at the limit; ignored, the write fails with
    // EFBIG.
    signal(SIGXFSZ, SIG_IGN);
    // 100 bytes of room against 300 names: the chunk starts to go in but cannot fit.
    const rlimit limit{before.size() + 100, before.size() + 100};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(3);
    std::vector<std::string> files;
    for (int i = 0; i < 300; ++i) files.push_back("/hana/data/file_" + std::to_string(i));
    // Exit status 0 stands for the expected -1 from Store. _exit skips the exit handlers and
    // static destructors inherited from the parent.
    _exit(AppendRun(Dir(), "b2", files, 20) == -1 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
  // The part that did get written has been taken off again, so the next append finds nothing to
  // move.
  EXPECT_EQ(before, Read(MetadataFile()));
  ASSERT_EQ(0, AppendRun(Dir(), "b3", {"/f3"}, 30));
  MetadataHandler handler(Dir());
  ASSERT_EQ(0, handler.Load());
  EXPECT_TRUE(handler.HasFile("/f1", "b1"));
  EXPECT_TRUE(handler.HasFile("/f3", "b3"));
  EXPECT_NE(0, utils::filesystem::Stat(Dir() + "/metadata_b", nullptr));
}

TEST_F(MetadataHandlerTest, RewritesRemoveTheTemporaryFilesOfKilledRewrites) {
  ASSERT_EQ(0, AppendRun(Dir(), "b1", {"/f1", "/f2"}, 10));
  const std::vector<std::string> leftovers = {".metadata.tmp.0123456789abcdef",
                                              ".metadata.tmp.fedcba9876543210"};
  // Near misses of the pattern, a fixed prefix and 16 lower-case hex digits, that must survive:
  // too short, upper case, the prefix of another file, and no leading dot.
  const std::vector<std::string> others = {".metadata.tmp.short", ".metadata.tmp.0123456789ABCDEF",
                                           ".metadata_b.tmp.0123456789abcdef", "metadata.tmp"};
  for (const auto& name : leftovers) ASSERT_TRUE(testing_kit::WriteWholeFile(Dir() + "/" + name, "x"));
  for (const auto& name : others) ASSERT_TRUE(testing_kit::WriteWholeFile(Dir() + "/" + name, "x"));
  MetadataHandler handler(Dir());
  ASSERT_EQ(0, handler.Acquire());
  ASSERT_EQ(0, handler.Load());
  ASSERT_TRUE(handler.RemoveFile("b1", "/f1"));
  ASSERT_EQ(0, handler.Store(false));
  handler.Release();
  for (const auto& name : leftovers) {
    EXPECT_NE(0, utils::filesystem::Stat(Dir() + "/" + name, nullptr)) << name;
  }
  for (const auto& name : others) {
    EXPECT_EQ(0, utils::filesystem::Stat(Dir() + "/" + name, nullptr)) << name;
  }

  // A repair rewrites the file too.
  ASSERT_TRUE(testing_kit::WriteWholeFile(Dir() + "/" + leftovers[0], "x"));
  // Broken text makes the append below rewrite the file instead of just adding to it.
  WriteMetadata("\"b0\":{");
  ASSERT_EQ(0, AppendRun(Dir(), "b2", {"/f2"}, 20));
  EXPECT_NE(0, utils::filesystem::Stat(Dir() + "/" + leftovers[0], nullptr));
}

TEST_F(MetadataHandlerTest, ADeleteLogThatCannotBeCreatedSkipsItsLineOnly) {
  ASSERT_EQ(0, AppendRun(Dir(), "b1", {"/f1", "/f2"}, 10));
  MetadataHandler handler(Dir());
  ASSERT_EQ(0, handler.Load());
  // No descriptor left: the log cannot be created.
  const int lowest = dup(0);
  ASSERT_GE(lowest, 0);
  close(lowest);
  struct rlimit old;
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &old));
  struct rlimit none = old;
  // dup returned the lowest free number. With the soft limit set to it, no further descriptor can
  // be opened, while the lower ones in use keep working.
  none.rlim_cur = static_cast<rlim_t>(lowest);
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &none));
  // The result is checked after the old limit is back; a fatal assertion in between would leave
  // the process short of descriptors.
  const bool removed = handler.RemoveFile("b1", "/f1");
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &old));
  EXPECT_TRUE(removed);
  EXPECT_FALSE(handler.HasFile("/f1", "b1"));
  EXPECT_NE(0, utils::filesystem::Stat(Dir() + "/.delete_logs", nullptr));
  EXPECT_TRUE(handler.RemoveFile("b1", "/f2"));
  EXPECT_EQ("/f2,b1,snap-b1\n", Read(Dir() + "/.delete_logs"));
}

TEST_F(MetadataHandlerTest, RemoveFileLogsEachRemovalAndDropsEmptiedEntries) {
  ASSERT_EQ(0, AppendRun(Dir(), "b1", {"/f1", "/f2"}, 10));
  ASSERT_EQ(0, AppendRun(Dir(), "b2", {"/f1"}, 20));
  // The append does not merge: the file now has two b2 members, and a lookup that stopped at the
  // first would miss /f3.
  ASSERT_EQ(0, AppendRun(Dir(), "b2", {"/f3"}, 30));  // the same key twice
  MetadataHandler handler(Dir());
  ASSERT_EQ(0, handler.Acquire());
  ASSERT_EQ(0, handler.Load());
  // Refused removals write no line, as the three lines of the log show below.
  EXPECT_FALSE(handler.RemoveFile("b1", "/nope"));
  EXPECT_FALSE(handler.RemoveFile("snapshot_time", "/f1"));
  EXPECT_TRUE(handler.RemoveFile("b1", "/f1"));
  EXPECT_TRUE(handler.RemoveFile("b1", "/f2"));
  EXPECT_FALSE(handler.HasFile("/f2", "b1"));
  EXPECT_TRUE(handler.RemoveFile("b2", "/f3"));  // found in the second b2 entry
  ASSERT_EQ(0, handler.Store(false));
  handler.Release();

  EXPECT_EQ("/f1,b1,snap-b1\n/f2,b1,snap-b1\n/f3,b2,snap-b2\n", Read(Dir() + "/.delete_logs"));
  EXPECT_EQ(0660u, ModeOf(Dir() + "/.delete_logs"));
  // b1 and the second b2 lost their last files and are gone; the first b2 stays with its own time
  // of 20.
  EXPECT_EQ(
      "\"b2\":{\"time\":20,\"snapshot_id\":\"snap-b2\",\"files\":{\"/f1\":{\"is_file\":true,"
      "\"channel_num\":0}}},",
      Read(MetadataFile()));
  EXPECT_EQ(0660u, ModeOf(MetadataFile()));

  // Removing the last file leaves an empty file.
  MetadataHandler last(Dir());
  ASSERT_EQ(0, last.Load());
  EXPECT_TRUE(last.RemoveFile("b2", "/f1"));
  ASSERT_EQ(0, last.Store(false));
  EXPECT_EQ("", Read(MetadataFile()));
}

TEST_F(MetadataHandlerTest, LinksPlantedInTheDirectoryAreNotFollowed) {
  ASSERT_EQ(0, AppendRun(Dir(), "b1", {"/f1", "/f2"}, 10));
  const std::string outside = dir_.File("outside");
  ASSERT_TRUE(testing_kit::WriteWholeFile(outside, "keep"));
  ASSERT_EQ(0, symlink(outside.c_str(), (Dir() + "/.delete_logs").c_str()));
  MetadataHandler handler(Dir());
  ASSERT_EQ(0, handler.Load());
  EXPECT_TRUE(handler.RemoveFile("b1", "/f1"));  // the delete log fails, the removal goes on
  ASSERT_EQ(0, handler.Store(false));
  EXPECT_EQ("keep", Read(outside));

  // With metadata itself a link, loading and appending both have to fail and leave the target
  // untouched.
  ASSERT_EQ(0, unlink(MetadataFile().c_str()));
  ASSERT_EQ(0, symlink(outside.c_str(), MetadataFile().c_str()));
  MetadataHandler appender(Dir());
  appender.AddSnapshotEntry({FileData("/f3", "b3", 0, true, 0)}, "s", 5);
  EXPECT_EQ(-1, appender.Store(true));
  EXPECT_EQ("keep", Read(outside));
  EXPECT_EQ(-1, appender.Load());
  EXPECT_NE(0, utils::filesystem::Stat(Dir() + "/metadata_b", nullptr));  // nothing copied
}

TEST_F(MetadataHandlerTest, AFileAboveTheSizeBoundIsNeitherParsedNorMoved) {
  WriteMetadata("");
  // Extends the file without writing data, so it is one byte too large yet needs little disk space
  // where sparse files are supported.
  ASSERT_EQ(0, truncate(MetadataFile().c_str(), static_cast<off_t>(kMaxMetadataBytes) + 1));
  MetadataHandler handler(Dir());
  EXPECT_EQ(-1, handler.Load());
  EXPECT_TRUE(handler.GetAllFileEntries().empty());
  handler.AddSnapshotEntry({FileData("/f", "b", 0, true, 0)}, "s", 5);
  EXPECT_EQ(-1, handler.Store(true));
  EXPECT_EQ(static_cast<int64_t>(kMaxMetadataBytes) + 1,
            utils::filesystem::GetFileSize(MetadataFile()));
  EXPECT_NE(0, utils::filesystem::Stat(Dir() + "/metadata_b", nullptr));
}

TEST_F(MetadataHandlerTest, EntriesOfAnotherShapeAreSkipped) {
  WriteMetadata(
      "\"b1\":5,\"b2\":{\"time\":1,\"files\":[]},\"b3\":{\"time\":\"x\",\"files\":{\"f\":true}},"
      "\"b4\":{\"time\":1,\"files\":{\"f\":{\"is_file\":1,\"channel_num\":2}}},"
      "\"b5\":{\"time\":2,\"files\":{\"f\":true}},\"snapshot_time\":\"later\",");
  MetadataHandler handler(Dir());
  // Another shape is no parse error: Load succeeds and the lookups pass over it. b2 has an array
  // for files, b3 a string for time, and b4 the number 1 where a boolean belongs.
  ASSERT_EQ(0, handler.Load());
  EXPECT_FALSE(handler.HasFile("f", "b3"));
  EXPECT_EQ(-2, handler.IsFile("f", "b4"));
  EXPECT_EQ("b5", handler.GetLatestFileEntry("f").backup_id);
  // These are b4 and b5: b4 lists f, even though its value cannot be read.
  EXPECT_EQ(2u, handler.GetAllFileEntries().size());
  EXPECT_FALSE(handler.RemoveFile("b1", "f"));
  EXPECT_EQ(0, handler.GetSnapshotStartTime());
  // No snapshot id: the delete log line ends with an empty field.
  EXPECT_TRUE(handler.RemoveFile("b5", "f"));
  EXPECT_EQ("f,b5,\n", Read(Dir() + "/.delete_logs"));
}

TEST_F(MetadataHandlerTest, TheLockExcludesOtherProcessesUntilReleased) {
  MetadataHandler handler(Dir());
  handler.Release();  // not open: only logs
  ASSERT_EQ(0, handler.Acquire());
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Opening the file anew matters: flock belongs to the open file description, and the
    // descriptor inherited from the parent would share its lock instead of meeting it.
    const int fd = open((Dir() + "/.m_lock").c_str(), O_RDONLY | O_CLOEXEC);
    _exit(fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK ? 0 : 1);
  }
  int status = 0;
  // The child has to be gone before the release is checked: its inherited copy of the descriptor
  // could keep the lock alive after the parent closes its own.
  ASSERT_EQ(child, waitpid(child, &status, 0));
  EXPECT_EQ(0, WEXITSTATUS(status));
  handler.Release();
  const int fd = open((Dir() + "/.m_lock").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(0, flock(fd, LOCK_EX | LOCK_NB));
  close(fd);
  handler.Release();  // already closed: only logs
}

TEST_F(MetadataHandlerTest, AppendsOfTwoProcessesAllLoad) {
  constexpr int kProcesses = 2;
  constexpr int kAppends = 100;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The children take the lock 200 times in total; a failed Acquire or Store ends the child
      // with 1.
      for (int i = 0; i < kAppends; ++i) {
        const std::string id = "p" + std::to_string(p) + "_" + std::to_string(i);
        if (AppendRun(Dir(), id, {"/hana/" + id, "/hana/shared"}, 1000 + i) != 0) _exit(1);
      }
      _exit(0);
    }
    children.push_back(child);
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  MetadataHandler handler(Dir());
  ASSERT_EQ(0, handler.Load());
  std::set<std::string> ids;
  for (const FileData& r : handler.GetAllFileEntries()) ids.insert(r.backup_id);
  // 2 * 100 distinct ids, and the shared file once under each; a lost or overwritten chunk would
  // lower both counts.
  EXPECT_EQ(static_cast<size_t>(kProcesses * kAppends), ids.size());
  EXPECT_EQ(static_cast<size_t>(kProcesses * kAppends), handler.GetFileEntries("/hana/shared").size());
  // A metadata_b would mean that one process had met a half-written chunk of the other.
  EXPECT_NE(0, utils::filesystem::Stat(Dir() + "/metadata_b", nullptr));
}

// The number of files tells two versions of the catalogue apart, and thousands of them make a
// rewrite take long enough to be hit.
std::vector<FileData> ManyFiles(const std::string& id, int files) {
  std::vector<FileData> records;
  for (int i = 0; i < files; ++i) {
    records.emplace_back("/hana/data/" + id + "/file_" + std::to_string(i), id, i % 4, true, 0);
  }
  return records;
}

TEST_F(MetadataHandlerTest, KillDuringARewriteLeavesTheOldOrTheNewFile) {
  constexpr int kRuns = 100;
  const std::vector<FileData> a = ManyFiles("A", 2000);
  const std::vector<FileData> b = ManyFiles("B", 3000);
  {
    // A complete file exists before the first kill, as a missing one would load as empty and count
    // 0.
    MetadataHandler first(Dir());
    ASSERT_EQ(0, first.Acquire());
    first.AddSnapshotEntry(a, "sa", 1);
    ASSERT_EQ(0, first.Store(false));
    first.Release();
  }
  std::mt19937 rng(61);
  for (int run = 0; run < kRuns; ++run) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      MetadataHandler writer(Dir());
      if (writer.Acquire() != 0) _exit(1);
      // Runs until killed. The rewrites alternate between 3000 and 2000 files, so successive
      // versions within a run differ.
      for (int i = 0;; ++i) {
        writer.AddSnapshotEntry(i % 2 == 0 ? b : a, "s", 1);
        if (writer.Store(false) != 0) _exit(2);
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 30000));
    // SIGKILL cannot be caught, so no cleanup runs in the writer; the kernel closes its
    // descriptors, which frees the lock for the next run.
    ASSERT_EQ(0, kill(child, SIGKILL));
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer ended by itself, status " << status;

    MetadataHandler reader(Dir());
    ASSERT_EQ(0, reader.Load()) << "run " << run;
    const size_t count = reader.GetAllFileEntries().size();
    // A mixture of both entries would count 5000, and a cut one would fail to load. Looking up the
    // last name of the list shows that its end is there.
    ASSERT_TRUE((count == 2000 && reader.HasFile("/hana/data/A/file_1999", "A")) ||
                (count == 3000 && reader.HasFile("/hana/data/B/file_2999", "B")))
        << "run " << run << ": " << count << " files";
  }
  // Left-over temporary files of killed writers are never the metadata, and
  // the next rewrite removes them.
  std::vector<std::string> names;
  ASSERT_EQ(0, utils::filesystem::ListDir(Dir(), &names));
  for (const std::string& name : names) {
    if (name != "metadata" && name != ".m_lock") {
      EXPECT_EQ(0u, name.rfind(".metadata.tmp.", 0)) << name;
    }
  }
  MetadataHandler last(Dir());
  ASSERT_EQ(0, last.Acquire());
  last.AddSnapshotEntry(a, "sa", 1);
  ASSERT_EQ(0, last.Store(false));
  last.Release();
  ASSERT_EQ(0, utils::filesystem::ListDir(Dir(), &names));
  EXPECT_EQ((std::set<std::string>{"metadata", ".m_lock"}),
            std::set<std::string>(names.begin(), names.end()));
}

}  // namespace
}  // namespace sap
