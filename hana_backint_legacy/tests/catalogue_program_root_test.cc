// hana_backint_legacy end to end on catalogues and inputs that earlier
// versions lost data on: a stat of the catalogue that fails with EIO (a
// preloaded library makes the first one fail), a catalogue nested deeper
// than its bound, and one pipe named under two spellings in one backup.
#include <sys/stat.h>
#include <unistd.h>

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

  // Backs up the file of id (its content names it); the call's result.
  ProgramResult BackUp(const std::string& id) {
    EXPECT_TRUE(WriteFile(Source(id), "data of " + id));
    return Call("backup", "#FILE \"" + Source(id) + "\"\n", "COMPLETE", {"-s", id});
  }
  void ExpectSaved(const std::string& id) {
    const ProgramResult r = BackUp(id);
    ASSERT_EQ(0, r.exit_code) << r.err << log_;
    ASSERT_EQ(std::string(kSoftwareId) + "#SAVED \"" + id + "\" \"" + Source(id) + "\" " +
                  std::to_string(("data of " + id).size()) + "\n",
              Output());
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

  const char* asan = std::getenv("ASAN_OPTIONS");
  host_.env = {std::string("LD_PRELOAD=") + STAT_EIO_SHIM_PATH,
               "VLM_STAT_EIO_PATH=" + Catalogue(),
               // The preloaded library comes before the sanitizer runtime.
               std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") +
                   (asan != nullptr && *asan != '\0' ? ":" : "") + "verify_asan_link_order=0"};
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
