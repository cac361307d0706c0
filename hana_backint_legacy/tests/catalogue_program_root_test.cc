// hana_backint_legacy end to end on catalogues and inputs that earlier
// versions lost data on or answered wrongly: a stat of the catalogue or of a
// backup file that fails (a preloaded library makes the first one fail with
// a given errno), a backup file gone behind the catalogue's back, a
// catalogue nested deeper than its bound, and one pipe named under two
// spellings in one backup.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "hana_backint_legacy/tests/program_fixture.h"
#include "hana_backint_legacy/tests/request_test_env.h"

namespace legacy_test {
namespace {

class CatalogueProgramRootTest : public ProgramFixture {
 protected:
  std::string Catalogue() const { return File("data/channel0") + "/" + kSid + "/metadata"; }
  std::string Source(const std::string& id) const { return File("hana/databackup_" + id); }

  // Backs up the file of id (by default its content names it); the call's
  // result.
  ProgramResult BackUp(const std::string& id, const std::string& data = "") {
    EXPECT_TRUE(WriteFile(Source(id), data.empty() ? "data of " + id : data));
    return Call("backup", "#FILE \"" + Source(id) + "\"\n", "COMPLETE", {"-s", id});
  }
  void ExpectSaved(const std::string& id, const std::string& data = "") {
    const ProgramResult r = BackUp(id, data);
    ASSERT_EQ(0, r.exit_code) << r.err << log_;
    ASSERT_EQ(std::string(kSoftwareId) + "#SAVED \"" + id + "\" \"" + Source(id) + "\" " +
                  std::to_string((data.empty() ? "data of " + id : data).size()) + "\n",
              Output());
  }
  // The backup file of id on whichever data channel holds it, spelled as
  // the program joins it (the source's leading "/" makes a double slash).
  std::string BackupFile(const std::string& id) const {
    for (const char* channel : {"data/channel0", "data/channel1"}) {
      const std::string path = File(channel) + "/" + kSid + "/" + id + "/" + Source(id);
      struct stat st;
      if (::stat(path.c_str(), &st) == 0) return path;
    }
    return "<no backup file of " + id + ">";
  }
  // The program's next calls find the first stat of path failing with error.
  void FailFirstStat(const std::string& path, int error) {
    const char* asan = std::getenv("ASAN_OPTIONS");
    host_.env = {std::string("LD_PRELOAD=") + STAT_EIO_SHIM_PATH, "VLM_STAT_EIO_PATH=" + path,
                 "VLM_STAT_EIO_ERRNO=" + std::to_string(error),
                 // The preloaded library comes before the sanitizer runtime.
                 std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") +
                     (asan != nullptr && *asan != '\0' ? ":" : "") + "verify_asan_link_order=0"};
  }
  std::string Restore(const std::string& id, const std::string& destination) const {
    return "#EBID \"" + id + "\" \"" + Source(id) + "\" \"" + destination + "\"\n";
  }
  std::string Delete(const std::string& id) const {
    return "#EBID \"" + id + "\" \"" + Source(id) + "\"\n";
  }
  std::string Line(const std::string& keyword, const std::string& id) const {
    return keyword + " \"" + id + "\" \"" + Source(id) + "\"\n";
  }

  // The ids that inquire "#NULL" lists.
  std::string Listed() {
    const ProgramResult r = Call("inquire", "#NULL\n");
    EXPECT_EQ(0, r.exit_code) << log_;
    return Output();
  }
  static bool Lists(const std::string& listed, const std::string& id) {
    return listed.find("#BACKUP \"" + id + "\"") != std::string::npos;
  }
};

TEST_F(CatalogueProgramRootTest, AnEioOnTheCatalogueFailsTheStoreAndKeepsEveryEntry) {
  for (const char* id : {"b1", "b2", "b3"}) ExpectSaved(id);
  const std::string before = ReadFile(Catalogue());

  FailFirstStat(Catalogue(), EIO);
  server_->ClearRequests();
  const ProgramResult r = BackUp("b4");
  host_.env.clear();
  EXPECT_EQ(255, r.exit_code) << log_;
  EXPECT_EQ("", Output());
  EXPECT_TRUE(Logged("cannot be examined - Errno: -5")) << log_;
  EXPECT_EQ(before, ReadFile(Catalogue()));
  const std::vector<RecordedRequest> reports = StatusReports();
  ASSERT_EQ(1u, reports.size());
  EXPECT_NE(std::string::npos, reports[0].body.find("\"status\":\"Failure\"")) << reports[0].body;

  const std::string listed = Listed();
  for (const char* id : {"b1", "b2", "b3"}) EXPECT_TRUE(Lists(listed, id)) << id << listed;
  EXPECT_FALSE(Lists(listed, "b4")) << listed;
}

TEST_F(CatalogueProgramRootTest, OnlyAMissingBackupFileIsNotFound) {
  const std::string data = Pattern(size_t{300} << 10, 7);
  ExpectSaved("b1", data);
  ExpectSaved("b2");
  const std::string backup_file = BackupFile("b1");
  const std::string restored = File("hana/restored_b1");
  const std::string restore_both = Restore("b1", restored) + Restore("b2", File("hana/restored_b2"));
  const struct {
    int error;
    const char* name;
  } faults[] = {{EIO, "EIO"}, {ESTALE, "ESTALE"}, {ETIMEDOUT, "ETIMEDOUT"}};
  for (const auto& f : faults) {
    SCOPED_TRACE(f.name);
    const std::string logged = "cannot be examined - Errno: -" + std::to_string(f.error);
    // No answer about the file: the other line fails with it, as any
    // failed validation makes it, and nothing is copied.
    FailFirstStat(backup_file, f.error);
    Call("restore", restore_both);
    EXPECT_EQ(std::string(kSoftwareId) + "#ERROR \"" + Source("b1") + "\"\n#ERROR \"" +
                  Source("b2") + "\"\n",
              Output());
    EXPECT_TRUE(Logged(logged)) << log_;
    Call("delete", Delete("b1"));
    EXPECT_EQ(std::string(kSoftwareId) + Line("#ERROR", "b1"), Output());
    EXPECT_TRUE(Logged(logged)) << log_;
    host_.env.clear();
    EXPECT_TRUE(Lists(Listed(), "b1"));

    ::unlink(restored.c_str());
    Call("restore", Restore("b1", restored));
    EXPECT_EQ(std::string(kSoftwareId) + Line("#RESTORED", "b1"), Output()) << log_;
    EXPECT_TRUE(ReadFile(restored) == data);
  }

  // A file that is not there is "#NOTFOUND", and a delete that finds it
  // missing drops its entry.
  FailFirstStat(backup_file, ENOENT);
  Call("restore", restore_both);
  EXPECT_EQ(std::string(kSoftwareId) + "#NOTFOUND \"" + Source("b1") + "\"\n#ERROR \"" +
                Source("b2") + "\"\n",
            Output());
  Call("delete", Delete("b1"));
  EXPECT_EQ(std::string(kSoftwareId) + Line("#NOTFOUND", "b1"), Output());
  host_.env.clear();
  const std::string listed = Listed();
  EXPECT_FALSE(Lists(listed, "b1")) << listed;
  EXPECT_TRUE(Lists(listed, "b2")) << listed;
}

TEST_F(CatalogueProgramRootTest, ADeleteFinishesWhatAnEarlierOneLeftListed) {
  ExpectSaved("b1");
  ExpectSaved("b2");
  ExpectSaved("b3");

  // Removed behind the catalogue's back, as a delete killed between its
  // removal and its rewrite leaves it: the entry goes, and inquire and
  // restore agree that the backup is gone.
  ASSERT_EQ(0, ::unlink(BackupFile("b1").c_str()));
  Call("delete", Delete("b1"));
  EXPECT_EQ(std::string(kSoftwareId) + Line("#NOTFOUND", "b1"), Output()) << log_;
  std::string listed = Listed();
  EXPECT_FALSE(Lists(listed, "b1")) << listed;
  EXPECT_TRUE(Lists(listed, "b2")) << listed;
  Call("restore", Restore("b1", File("hana/restored_b1")));
  EXPECT_EQ(std::string(kSoftwareId) + "#NOTFOUND \"" + Source("b1") + "\"\n", Output());

  // A rewrite that fails after the removal is no "#DELETED"; the next
  // delete finishes it.
  const std::string b2 = BackupFile("b2");
  FailFirstStat(Catalogue(), EIO);
  Call("delete", Delete("b2"));
  host_.env.clear();
  EXPECT_EQ(std::string(kSoftwareId) + Line("#ERROR", "b2"), Output()) << log_;
  EXPECT_TRUE(Logged("Rewrite of the metadata of")) << log_;
  struct stat st;
  EXPECT_NE(0, ::stat(b2.c_str(), &st));
  EXPECT_TRUE(Lists(Listed(), "b2"));
  Call("delete", Delete("b2"));
  EXPECT_EQ(std::string(kSoftwareId) + Line("#NOTFOUND", "b2"), Output()) << log_;
  listed = Listed();
  EXPECT_FALSE(Lists(listed, "b2")) << listed;
  EXPECT_TRUE(Lists(listed, "b3")) << listed;
}

TEST_F(CatalogueProgramRootTest, ACatalogueNestedTooDeepNeitherKillsARunNorLosesAnEntry) {
  ExpectSaved("b1");
  ExpectSaved("b2");
  const std::string whole = ReadFile(Catalogue());
  const std::string deep =
      "\"deep\":" + std::string(1000000, '[') + std::string(1000000, ']') + ",";

  // A delete rewrites the catalogue; the deep member goes to metadata_b.
  ASSERT_TRUE(WriteFile(Catalogue(), whole + deep));
  ProgramResult r = Call("delete", "#EBID \"b2\" \"" + Source("b2") + "\"\n");
  ASSERT_EQ(0, r.exit_code) << r.err << log_;
  EXPECT_EQ(std::string(kSoftwareId) + "#DELETED \"b2\" \"" + Source("b2") + "\"\n", Output());
  EXPECT_NE(std::string::npos, ReadFile(Catalogue() + "_b").find("{\"deep\":[[[")) << log_;
  std::string listed = Listed();
  EXPECT_TRUE(Lists(listed, "b1")) << listed;

  // A backup repairs it before its append.
  ASSERT_TRUE(WriteFile(Catalogue(), ReadFile(Catalogue()) + deep));
  ExpectSaved("b3");
  listed = Listed();
  EXPECT_TRUE(Lists(listed, "b1")) << listed;
  EXPECT_TRUE(Lists(listed, "b3")) << listed;
  EXPECT_FALSE(Lists(listed, "b2")) << listed;
}

TEST_F(CatalogueProgramRootTest, APipeUnderTwoSpellingsIsReadOnce) {
  const std::string fifo = File("hana/fifo");
  const std::string other = File("hana") + "//fifo";
  ASSERT_TRUE(MakeFifo(fifo));
  const std::string data = Pattern(size_t{4} << 20, 5);
  std::unique_ptr<FifoPeer> writer = FifoPeer::Writer(fifo, data);
  const ProgramResult r =
      Call("backup", "#PIPE \"" + fifo + "\"\n#PIPE \"" + other + "\"\n#PIPE \"" + fifo + "\"\n");
  writer->Finish();
  ASSERT_EQ(0, r.exit_code) << r.err << log_;
  const std::string saved =
      "#SAVED \"" + std::string(kBackupId) + "\" \"" + fifo + "\" " + std::to_string(data.size());
  EXPECT_EQ(std::string(kSoftwareId) + saved + "\n#ERROR \"" + other + "\"\n" + saved + "\n",
            Output());
  EXPECT_TRUE(Logged("Refusing backup of " + other + ": it names the pipe " + fifo)) << log_;
  std::string copy;
  for (int channel = 0; channel < 2 && copy.empty(); ++channel) {
    copy = ReadFile(File("data/channel" + std::to_string(channel)) + "/" + kSid + "/" +
                    kBackupId + "/" + fifo);
    if (copy == "<unreadable>") copy.clear();
  }
  EXPECT_TRUE(copy == data) << copy.size();
}

}  // namespace
}  // namespace legacy_test
