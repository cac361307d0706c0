// The backint requests on a catalogue whose last append was cut: every
// entry that answered "#SAVED" stays listed and restorable, lookups the
// readable part cannot answer are errors (never "not found"), and a delete
// saves the broken tail before it rewrites the file.
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hana_backint_legacy/metadata_handler.h"
#include "hana_backint_legacy/requests/backup_request.h"
#include "hana_backint_legacy/requests/delete_request.h"
#include "hana_backint_legacy/requests/inquire_request.h"
#include "hana_backint_legacy/requests/request_util.h"
#include "hana_backint_legacy/requests/restore_request.h"
#include "hana_backint_legacy/tests/request_test_env.h"

namespace backint {
namespace requests {
namespace {

using legacy_test::ReadFile;
using legacy_test::TestVolumes;
using legacy_test::WriteFile;

class TornCatalogueTest : public ::testing::Test {
 protected:
  void SetUp() override { internal::SetMetadataLockSleeper([](int64_t) {}); }
  void TearDown() override { internal::SetMetadataLockSleeper(nullptr); }

  std::string Source(const std::string& id) const { return volumes_.File("hana/f_" + id); }
  std::string Catalogue() const { return volumes_.data().mount_path + "/U/metadata"; }
  std::string BackupCopy() const { return volumes_.data().mount_path + "/U/metadata_b"; }

  // Backs up the file of id (its content names it) and expects "#SAVED".
  void BackUp(const std::string& id, int64_t time) {
    ASSERT_TRUE(WriteFile(Source(id), "data of " + id));
    BackupRequest backup("U", id, 0, "COMPLETE", time, 4096, 1);
    ASSERT_TRUE(backup.ParseInput("#FILE \"" + Source(id) + "\"\n"));
    ASSERT_EQ("#SAVED \"" + id + "\" \"" + Source(id) + "\" " +
                  std::to_string(("data of " + id).size()) + "\n",
              backup.Run(volumes_.databases(), "snap-" + id));
  }
  std::string Inquire(const std::string& input) {
    InquireRequest request("U");
    EXPECT_TRUE(request.ParseInput(input));
    return request.Run(volumes_.databases(), "NULL");
  }
  std::string Restore(const std::string& input) {
    RestoreRequest request("U", 2, 4096);
    EXPECT_TRUE(request.ParseInput(input));
    return request.Run(volumes_.databases(), "NULL");
  }
  std::string Delete(const std::string& input) {
    DeleteRequest request("U");
    EXPECT_TRUE(request.ParseInput(input));
    const std::string output = request.Run(volumes_.databases(), "NULL");
    EXPECT_TRUE(request.Verify());
    return output;
  }
  // Restores the backup id of its file into a new place: the line and the
  // bytes.
  void ExpectRestores(const std::string& id, const std::string& context) {
    const std::string destination = volumes_.File("restored_" + id);
    unlink(destination.c_str());
    EXPECT_EQ("#RESTORED \"" + id + "\" \"" + Source(id) + "\"\n",
              Restore("#EBID \"" + id + "\" \"" + Source(id) + "\" \"" + destination + "\"\n"))
        << context;
    EXPECT_EQ("data of " + id, ReadFile(destination)) << context;
  }

  TestVolumes volumes_{1, 1};
};

TEST_F(TornCatalogueTest, ALastAppendCutAnywhereLosesNoSavedEntry) {
  BackUp("b1", 100);
  const std::string before = ReadFile(Catalogue());
  BackUp("b2", 200);
  const std::string chunk = ReadFile(Catalogue()).substr(before.size());
  ASSERT_EQ(',', chunk.back());
  // Every length of the cut append, the one that only lacks its comma
  // included.
  for (size_t cut = 1; cut < chunk.size(); ++cut) {
    const std::string context = "cut " + std::to_string(cut);
    ASSERT_TRUE(WriteFile(Catalogue(), before + chunk.substr(0, cut)));
    BackUp("b3", 300);
    BackUp("b4", 400);
    const std::string listed = Inquire("#NULL\n");
    for (const char* id : {"b1", "b3", "b4"}) {
      EXPECT_NE(std::string::npos, listed.find("#BACKUP \"" + std::string(id) + "\"")) << context;
      ExpectRestores(id, context);
    }
    // Only the cut that left it whole keeps the cut entry.
    EXPECT_EQ(cut + 1 == chunk.size(), listed.find("\"b2\"") != std::string::npos)
        << context << ": " << listed;
    sap::MetadataHandler handler(volumes_.data().mount_path + "/U");
    EXPECT_EQ(0, handler.Load()) << context;
  }
}

TEST_F(TornCatalogueTest, ABrokenTailAnswersFromTheEntriesBeforeIt) {
  BackUp("b1", 100);
  BackUp("b2", 200);
  const std::string whole = ReadFile(Catalogue());
  const std::vector<std::string> queries = {
      "#EBID \"b1\" \"" + Source("b1") + "\"\n", "#NULL \"" + Source("b2") + "\"\n", "#NULL\n"};
  std::vector<std::string> answers;
  for (const std::string& q : queries) answers.push_back(Inquire(q));
  ASSERT_EQ("#BACKUP \"b1\" \"" + Source("b1") + "\"\n", answers[0]);

  // A backup killed in the middle of its append, and no backup since.
  const std::string torn = "\"b3\":{\"time\":300,\"snapshot_id\":\"snap-b3\",\"fi";
  ASSERT_TRUE(WriteFile(Catalogue(), whole + torn));
  for (size_t i = 0; i < queries.size(); ++i) EXPECT_EQ(answers[i], Inquire(queries[i])) << i;
  ExpectRestores("b1", "torn");
  const std::string latest = volumes_.File("restored_latest");
  EXPECT_EQ("#RESTORED \"b2\" \"" + Source("b2") + "\"\n",
            Restore("#NULL \"" + Source("b2") + "\" \"" + latest + "\"\n"));

  // What the readable part does not list may be in the tail.
  const std::string b3 = "\"b3\" \"" + Source("b3") + "\"";
  EXPECT_EQ("#ERROR \"" + Source("b3") + "\"\n", Inquire("#EBID " + b3 + "\n"));
  EXPECT_EQ("#ERROR \"" + Source("b3") + "\"\n", Inquire("#NULL \"" + Source("b3") + "\"\n"));
  EXPECT_EQ("#ERROR \"" + Source("b3") + "\"\n", Restore("#EBID " + b3 + "\n"));
  EXPECT_EQ("#ERROR " + b3 + "\n", Delete("#EBID " + b3 + "\n"));
  EXPECT_EQ(whole + torn, ReadFile(Catalogue()));

  // A delete rewrites the catalogue and saves the tail first.
  EXPECT_EQ("#DELETED \"b1\" \"" + Source("b1") + "\"\n",
            Delete("#EBID \"b1\" \"" + Source("b1") + "\"\n"));
  EXPECT_EQ(std::string(sap::kMetadataSeparator) + "{" + torn + "}", ReadFile(BackupCopy()));
  sap::MetadataHandler handler(volumes_.data().mount_path + "/U");
  ASSERT_EQ(0, handler.Load());
  EXPECT_FALSE(handler.HasFile(Source("b1"), "b1"));
  EXPECT_TRUE(handler.HasFile(Source("b2"), "b2"));
}

TEST_F(TornCatalogueTest, ACatalogueWithNoReadableEntryIsAnErrorForEveryLookup) {
  BackUp("b1", 100);
  ASSERT_TRUE(WriteFile(Catalogue(), "\"b1\":{\"time\":100,\"snaps"));
  const std::string b1 = "\"b1\" \"" + Source("b1") + "\"";
  EXPECT_EQ("#ERROR \"" + Source("b1") + "\"\n", Inquire("#EBID " + b1 + "\n"));
  EXPECT_EQ("#ERROR \"" + Source("b1") + "\"\n", Restore("#EBID " + b1 + "\n"));
  EXPECT_EQ("#ERROR " + b1 + "\n", Delete("#EBID " + b1 + "\n"));
  EXPECT_EQ("data of b1", ReadFile(volumes_.DataBackupFile(0, "U", "b1", Source("b1"))));
}

}  // namespace
}  // namespace requests
}  // namespace backint
