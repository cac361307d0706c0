/*
 * Runs inquire requests against real catalogues in temporary volumes and compares the answer text.
 * The fixture fills one log and one data catalogue through sap::MetadataHandler, and the Inquire
 * helper parses the query lines, runs them and returns the output. Several cases replace or unlink
 * a catalogue between queries, so their steps depend on the order they stand in. The final case
 * checks how input lines become queries.
 */
#include "hana_backint_legacy/requests/inquire_request.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hana_backint_legacy/metadata_handler.h"
#include "hana_backint_legacy/requests/backup_request.h"
#include "hana_backint_legacy/requests/request_util.h"
#include "hana_backint_legacy/tests/request_test_env.h"

namespace backint {
namespace requests {
namespace {

using legacy_test::TestVolumes;

// A fatal assertion here returns from this helper alone: the caller carries on, and Release is
// skipped if Store fails.
void AddEntry(const std::string& directory, const std::string& id, int64_t time,
              const std::vector<std::string>& files) {
  sap::MetadataHandler handler(directory);
  ASSERT_EQ(0, handler.Acquire());
  std::vector<FileData> records;
  for (const std::string& f : files) records.emplace_back(f, id, 0, false, 0);
  handler.AddSnapshotEntry(records, "snap", time);
  ASSERT_EQ(0, handler.Store(true));
  handler.Release();
}

// The checks are non-fatal, so the output is returned and compared even after one fails. GetMvIds
// is expected to be empty whatever databases holds.
std::string Inquire(const DatabaseMap& databases, const std::string& input) {
  InquireRequest request("U");
  EXPECT_TRUE(request.ParseInput(input));
  EXPECT_TRUE(request.GetMvIds(databases).empty());
  const std::string output = request.Run(databases, "NULL");
  EXPECT_TRUE(request.Verify());
  return output;
}

class InquireRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Returns at once, so a case that cannot get the lock does not wait in real time.
    internal::SetMetadataLockSleeper([](int64_t) {});
    data_dir_ = volumes_.data().mount_path + "/U";
    log_dir_ = volumes_.log().mount_path + "/U";
    AddEntry(log_dir_, "L1", 300, {"/hana/log_backup_1"});
    // Stored in the order D1 (100), D2 (200), D3 (50), so that neither the storing order nor its
    // reverse passes for newest first.
    AddEntry(data_dir_, "D1", 100, {"/hana/data_0", "/hana/data_1"});
    AddEntry(data_dir_, "D2", 200, {"/hana/data_0"});
    AddEntry(data_dir_, "D3", 50, {"/hana/data_0"});
  }
  void TearDown() override { internal::SetMetadataLockSleeper(nullptr); }

  TestVolumes volumes_{1, 1};
  std::string data_dir_, log_dir_;
};

TEST_F(InquireRequestTest, IdQueriesAnswerFromTheLogThenTheDataVolume) {
  EXPECT_EQ("#BACKUP \"L1\" \"/hana/log_backup_1\"\n",
            Inquire(volumes_.databases(), "#EBID L1 /hana/log_backup_1\n"));
  EXPECT_EQ("#BACKUP \"D1\" \"/hana/data_1\"\n",
            Inquire(volumes_.databases(), "#EBID \"D1\" \"/hana/data_1\"\n"));
  // D2 exists but lists only data_0, so the pair of id and file is not found.
  EXPECT_EQ("#NOTFOUND \"D2\" \"/hana/data_1\"\n",
            Inquire(volumes_.databases(), "#EBID D2 /hana/data_1\n"));
}

TEST_F(InquireRequestTest, FileQueriesListEveryBackupNewestFirst) {
  // Times 200, 100 and 50 give D2, D1, D3. The last newline is the answer to /nothing: a blank
  // line, where an id query would say #NOTFOUND. #SOFTWAREID yields no line.
  EXPECT_EQ("#BACKUP \"D2\" \"/hana/data_0\"\n#BACKUP \"D1\" \"/hana/data_0\"\n"
            "#BACKUP \"D3\" \"/hana/data_0\"\n\n",
            Inquire(volumes_.databases(), "#SOFTWAREID x\n#NULL /hana/data_0\n#NULL /nothing\n"));
}

TEST_F(InquireRequestTest, NullAloneListsEveryVolumeNewestFirst) {
  const std::string output = Inquire(volumes_.databases(), "#NULL\n");
  const std::string log_line = "#BACKUP \"L1\" \"/hana/log_backup_1\"\n";
  ASSERT_EQ(0u, output.find(log_line)) << output;
  const std::string rest = output.substr(log_line.size());
  EXPECT_EQ(0u, rest.find("#BACKUP \"D2\" \"/hana/data_0\"\n")) << output;
  // D1 lists two files under one time, so their order is left open; D2 (200) comes before them and
  // D3 (50) last.
  EXPECT_NE(std::string::npos, rest.find("\"D1\" \"/hana/data_1\""));
  EXPECT_EQ("#BACKUP \"D3\" \"/hana/data_0\"\n",
            rest.substr(rest.size() - std::string("#BACKUP \"D3\" \"/hana/data_0\"\n").size()));
}

TEST_F(InquireRequestTest, FileOfNoConfiguredDatabaseIsAnError) {
  DatabaseMap two = volumes_.databases();
  two["ABC"] = two["HXE"];
  two["ABC"].data_mv.mv_id = "other";
  // The path names neither HXE nor ABC. An id query reports that as an error, a file query as a
  // blank line.
  EXPECT_EQ("#ERROR \"/x/file\"\n", Inquire(two, "#EBID D1 /x/file\n"));
  EXPECT_EQ("\n", Inquire(two, "#NULL /x/file\n"));
  // With no channel, the volume contributes nothing.
  DatabaseMap broken = volumes_.databases();
  broken["HXE"].log_mv.num_channels = 0;
  EXPECT_EQ("#BACKUP \"D1\" \"/hana/data_1\"\n", Inquire(broken, "#EBID D1 /hana/data_1\n"));
}

TEST_F(InquireRequestTest, ReadsWithoutTheLockWhenItCannotBeTaken) {
  ASSERT_EQ(0, unlink((data_dir_ + "/.m_lock").c_str()));
  // The lock path now leads nowhere and cannot be opened, while the catalogue itself is still
  // readable.
  ASSERT_EQ(0, symlink("/nonexistent", (data_dir_ + "/.m_lock").c_str()));
  EXPECT_EQ("#BACKUP \"D1\" \"/hana/data_1\"\n",
            Inquire(volumes_.databases(), "#EBID D1 /hana/data_1\n"));
}

TEST_F(InquireRequestTest, AnUnreadableCatalogueIsAnErrorAndAMissingOneIsEmpty) {
  // Text that does not parse, and a planted link that is not followed.
  for (int form = 0; form < 2; ++form) {
    // symlink fails on an existing name, so the file left by SetUp or by the previous pass goes
    // first.
    ASSERT_EQ(0, unlink((data_dir_ + "/metadata").c_str()));
    if (form == 0) {
      ASSERT_TRUE(legacy_test::WriteFile(data_dir_ + "/metadata", "\"D1\":{\"time\":"));
    } else {
      // The target is a valid catalogue without D1: following the link would give #NOTFOUND
      // instead of the expected #ERROR.
      ASSERT_EQ(0, symlink((log_dir_ + "/metadata").c_str(), (data_dir_ + "/metadata").c_str()));
    }
    EXPECT_EQ("#ERROR \"/hana/data_1\"\n",
              Inquire(volumes_.databases(), "#EBID D1 /hana/data_1\n")) << form;
    EXPECT_EQ("#ERROR \"/hana/data_0\"\n", Inquire(volumes_.databases(), "#NULL /hana/data_0\n"))
        << form;
    EXPECT_EQ("#BACKUP \"L1\" \"/hana/log_backup_1\"\n#ERROR \"\"\n",
              Inquire(volumes_.databases(), "#NULL\n")) << form;
    // The log volume answers without the data volume's catalogue.
    EXPECT_EQ("#BACKUP \"L1\" \"/hana/log_backup_1\"\n",
              Inquire(volumes_.databases(), "#EBID L1 /hana/log_backup_1\n")) << form;
  }
  // A file query lists what the readable catalogues hold, then the error.
  ASSERT_TRUE(legacy_test::WriteFile(log_dir_ + "/metadata", "garbage"));
  ASSERT_EQ(0, unlink((data_dir_ + "/metadata").c_str()));
  AddEntry(data_dir_, "D4", 400, {"/hana/data_0"});
  AddEntry(data_dir_, "D5", 300, {"/hana/data_0"});
  EXPECT_EQ("#BACKUP \"D4\" \"/hana/data_0\"\n#BACKUP \"D5\" \"/hana/data_0\"\n"
            "#ERROR \"/hana/data_0\"\n",
            Inquire(volumes_.databases(), "#NULL /hana/data_0\n"));
  EXPECT_EQ("#BACKUP \"D4\" \"/hana/data_0\"\n",
            Inquire(volumes_.databases(), "#EBID D4 /hana/data_0\n"));
  // D1 is in no readable catalogue, but the unreadable one could hold it, so #NOTFOUND would claim
  // too much.
  EXPECT_EQ("#ERROR \"/hana/data_0\"\n", Inquire(volumes_.databases(), "#EBID D1 /hana/data_0\n"));

  // Missing catalogues are empty ones.
  ASSERT_EQ(0, unlink((log_dir_ + "/metadata").c_str()));
  ASSERT_EQ(0, unlink((data_dir_ + "/metadata").c_str()));
  EXPECT_EQ("#NOTFOUND \"D1\" \"/hana/data_1\"\n",
            Inquire(volumes_.databases(), "#EBID D1 /hana/data_1\n"));
  EXPECT_EQ("\n\n", Inquire(volumes_.databases(), "#NULL /hana/data_0\n#NULL\n"));
}

TEST_F(InquireRequestTest, CatalogueValuesWithControlBytesAnswerErrorFromTheQuery) {
  // A name or id that would start a line of its own in the output file.
  AddEntry(data_dir_, "D9\n#BACKUP \"F\" \"/forged\"", 500, {"/hana/data_0"});
  AddEntry(log_dir_, "L2", 600, {"/hana/log_backup_2\r#BACKUP \"F\""});
  const std::string out = Inquire(volumes_.databases(),
                                  "#NULL /hana/data_0\n#EBID D1 /hana/data_1\n#NULL\n");
  // D1, D2 and D3 list data_0 too, but one bad id turns the whole answer into an error that
  // repeats only the query's own text. The D1 query does not touch the bad entries and is
  // answered.
  EXPECT_EQ("#ERROR \"/hana/data_0\"\n#BACKUP \"D1\" \"/hana/data_1\"\n#ERROR \"\"\n", out);
  EXPECT_EQ(std::string::npos, out.find("forged"));
  EXPECT_EQ(std::string::npos, out.find('\r'));
}

TEST(InquireRequestParseTest, InputForms) {
  InquireRequest ok("U");
  // Four lines give three queries: #PIPE is accepted and adds none. Each pair holds the file first
  // and the id second, the reverse of the input line.
  ASSERT_TRUE(ok.ParseInput("#NULL\n#NULL \"/a b\"\n#EBID id /c\n#PIPE /d\n"));
  ASSERT_EQ(3u, ok.queries().size());
  EXPECT_EQ(std::make_pair(std::string(), std::string()), ok.queries()[0]);
  EXPECT_EQ("/a b", ok.queries()[1].first);
  EXPECT_EQ(std::make_pair(std::string("/c"), std::string("id")), ok.queries()[2]);
  for (const char* bad : {"#EBID id\n#NULL\n", "#NULL a b\n", "#EBID a b c\n#EBID a b c d\n"}) {
    InquireRequest r("U");
    EXPECT_FALSE(r.ParseInput(bad)) << bad;
  }
  InquireRequest empty("U");
  ASSERT_TRUE(empty.ParseInput("#SOFTWAREID x\n\n"));
  TestVolumes volumes(1, 1);
  EXPECT_EQ("", empty.Run(volumes.databases(), "NULL"));
}

}  // namespace
}  // namespace requests
}  // namespace backint
