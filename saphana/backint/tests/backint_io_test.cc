// Backint input and output files: tokens, quoting, line filter, answer
// records, input bounds, the output writer and backup types.
#include "saphana/backint/backint_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "saphana/backint/backint_defaults.h"
#include "testing/temp_dir.h"

namespace saphana {
namespace backint {
namespace {

using testing_kit::ReadWholeFile;
using testing_kit::TempDir;
using testing_kit::WriteWholeFile;
using Tokens = std::vector<std::string>;

TEST(BackintIoTest, TokenizeTable) {
  const struct {
    std::string line;
    Tokens tokens;
  } cases[] = {
      {"#PIPE /usr/sap/data/backup", {"#PIPE", "/usr/sap/data/backup"}},
      {"#EBID \"id 1\" \"/a b/c\"", {"#EBID", "\"id 1\"", "\"/a b/c\""}},
      {"", {}},
      {" \t  ", {}},
      {"#NULL \"a\\\"b\"", {"#NULL", "\"a\\\"b\""}},
      // An escaped quote followed by a blank stays inside its token.
      {"#NULL \"a\\\" b\" next", {"#NULL", "\"a\\\" b\"", "next"}},
      // A value ending in a backslash still closes.
      {"\"a\\\" x", {"\"a\\\"", "x"}},
      // Quotes glued to other characters give no token for that word.
      {"word\"glued rest", {"rest"}},
      {"\"closed\"x next", {"next"}},
      {"\"unterminated", {}},
      {"#PIPE /p\r", {"#PIPE", "/p"}},
      {"a\tb  c", {"a", "b", "c"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TokenizeQuotes(c.line), c.tokens) << "line: " << c.line;
  }
  // Carriage return and newline endings tokenize alike.
  EXPECT_EQ(TokenizeQuotes("#EBID \"x\" \"/y z\"\r"), TokenizeQuotes("#EBID \"x\" \"/y z\""));
}

TEST(BackintIoTest, QuotingTable) {
  const struct {
    std::string value;
    std::string quoted;
  } cases[] = {
      {"abc", "\"abc\""},
      {"a\"b", "\"a\\\"b\""},
      {"a\\b", "\"a\\b\""},
      {"", "\"\""},
      {"/a b/\" c\"", "\"/a b/\\\" c\\\"\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QuoteToken(c.value), c.quoted);
    EXPECT_EQ(UnquoteToken(c.quoted), c.value);
    // Written into a line and read back, the value survives.
    const Tokens t = TokenizeQuotes("#BACKUP " + QuoteToken(c.value) + " " + QuoteToken("/p"));
    ASSERT_EQ(t.size(), 3u) << c.value;
    EXPECT_EQ(UnquoteToken(t[1]), c.value);
  }
  const struct {
    std::string token;
    std::string value;
  } unquote[] = {
      {"'x'", "x"}, {"'", "'"}, {"\"", "\""}, {"bare", "bare"}, {"\"a\\\"\\\"b\"", "a\"\"b"},
  };
  for (const auto& u : unquote) EXPECT_EQ(UnquoteToken(u.token), u.value) << u.token;
}

TEST(BackintIoTest, FilterKeepsRequestLinesOnly) {
  const std::string text =
      "#SOFTWAREID \"backint 1.06\" \"x\"\n#TOOLOPTION anything here\n\n   \n#PIPE /a\r\n"
      "#SOFTWAREIDX y\n#TOOLOPTION\n#NULL";
  EXPECT_EQ(FilterInputString(text), Tokens({"#PIPE /a\r", "#SOFTWAREIDX y", "#NULL"}));
  EXPECT_EQ(FilterInputString("#FILE /b\n"), Tokens({"#FILE /b"}));
  EXPECT_TRUE(FilterInputString("").empty());
}

TEST(BackintIoTest, OutputRecordsQuoteAndDropAnEmptyId) {
  EXPECT_EQ(OutputRecord("#SAVED", "id:1", "/a b", {"42"}), "#SAVED \"id:1\" \"/a b\" 42\n");
  EXPECT_EQ(OutputRecord("#NOTFOUND", "", "/p"), "#NOTFOUND \"/p\"\n");
  EXPECT_EQ(OutputRecord("#ERROR", "", ""), "#ERROR\n");
  EXPECT_EQ(OutputRecord("#BACKUP", "a\"b", "/x"), "#BACKUP \"a\\\"b\" \"/x\"\n");
}

TEST(BackintIoTest, BackupTypeTable) {
  const struct {
    std::string name;
    kvsnapshot::BackupType::type type;
  } cases[] = {
      {"/x/log_backup_0_0_0_0.databackup", kvsnapshot::BackupType::LOG},
      {"/x/databackup_incremental_0_1", kvsnapshot::BackupType::INCREMENTAL},
      {"/x/databackup_differential_0_1", kvsnapshot::BackupType::DIFFERENTIAL},
      {"/x/COMPLETE_DATA_BACKUP_databackup_0_1", kvsnapshot::BackupType::FULL},
  };
  for (const auto& c : cases) {
    kvsnapshot::BackupType::type t = kvsnapshot::BackupType::FULL;
    ASSERT_TRUE(GetBackupTypeFromFile(c.name, &t).ok()) << c.name;
    EXPECT_EQ(t, c.type) << c.name;
  }
  kvsnapshot::BackupType::type t = kvsnapshot::BackupType::DIFFERENTIAL;
  utils::Status s = GetBackupTypeFromFile("/x/catalog", &t);
  EXPECT_EQ(s.Message(), "Invalid backup type for file: /x/catalog");
  EXPECT_EQ(t, kvsnapshot::BackupType::DIFFERENTIAL);
}

TEST(BackintIoTest, ValidateFilesAndBoundedInput) {
  TempDir dir;
  EXPECT_EQ(ValidateFile(dir.File("absent"), R_OK), -2);
  EXPECT_EQ(ValidateOutputFile(dir.File("absent")).GetErrnoCode(), -2);
  EXPECT_EQ(ValidateOutputFile(dir.File("absent")).Message(), "Invalid Output File provided.");
  EXPECT_TRUE(ValidateOutputFile("").ok());

  std::string text;
  utils::Status s = ValidateInputFile(dir.File("absent"), &text);
  EXPECT_EQ(s.Message(), "Invalid Input File provided.");
  EXPECT_EQ(s.GetErrnoCode(), -2);

  ASSERT_TRUE(WriteWholeFile(dir.File("in"), "#PIPE /a\n#PIPE /b"));
  ASSERT_TRUE(ValidateInputFile(dir.File("in"), &text).ok());
  EXPECT_EQ(text, "#PIPE /a\n#PIPE /b");

  ASSERT_TRUE(WriteWholeFile(dir.File("long"),
                             "#PIPE /a\n#PIPE " + std::string(kMaxInputLineBytes, 'x') + "\n"));
  text = "kept";
  EXPECT_EQ(ValidateInputFile(dir.File("long"), &text).GetErrnoCode(), -27);
  EXPECT_EQ(text, "kept");

  ASSERT_EQ(::truncate(dir.File("in").c_str(), kMaxInputBytes + 1), 0);
  EXPECT_EQ(ValidateInputFile(dir.File("in"), &text).GetErrnoCode(), -27);
}

TEST(BackintIoTest, StandardInputEndsEveryLineWithNewline) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string data = "#PIPE /a\n#PIPE /b";
  ASSERT_EQ(::write(fds[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
  ::close(fds[1]);
  const int saved = ::dup(STDIN_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(::dup2(fds[0], STDIN_FILENO), STDIN_FILENO);
  ::close(fds[0]);
  std::string text;
  utils::Status s = ValidateInputFile("", &text);
  ::dup2(saved, STDIN_FILENO);
  ::close(saved);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(text, "#PIPE /a\n#PIPE /b\n");
}

TEST(BackintIoTest, WriteToOutputFileWritesHeaderAndReportsFailures) {
  TempDir dir;
  ASSERT_TRUE(WriteWholeFile(dir.File("version"), "9.1.0-p2\n"));
  FLAGS_velmor_agent_version_path = dir.File("version");
  const std::string out = dir.File("out");
  ASSERT_TRUE(WriteWholeFile(out, "old old old old old old"));
  ASSERT_TRUE(WriteToOutputFile("#SAVED \"i\" \"/p\" 1\n", out).ok());
  std::string got;
  ASSERT_TRUE(ReadWholeFile(out, &got));
  EXPECT_EQ(got, "#SOFTWAREID \"backint 1.06\" \"9.1.0-p2\"\n#SAVED \"i\" \"/p\" 1\n");

  // Removed before the end: written again.
  ASSERT_EQ(::unlink(out.c_str()), 0);
  ASSERT_TRUE(WriteToOutputFile("", out).ok());
  ASSERT_TRUE(ReadWholeFile(out, &got));
  EXPECT_EQ(got, "#SOFTWAREID \"backint 1.06\" \"9.1.0-p2\"\n");

  // A path that cannot be opened for writing is a failure, not lost output.
  utils::Status s = WriteToOutputFile("x", dir.path());
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(s.GetErrnoCode(), -EISDIR);
  // A full device fails the write.
  if (::access("/dev/full", W_OK) == 0) {
    EXPECT_EQ(WriteToOutputFile("x", "/dev/full").GetErrnoCode(), -ENOSPC);
  }
}

TEST(BackintIoTest, VersionFileLosesOneTrailingNewline) {
  TempDir dir;
  ASSERT_TRUE(WriteWholeFile(dir.File("one"), "1.2\n"));
  ASSERT_TRUE(WriteWholeFile(dir.File("two"), "1.2\n\n"));
  EXPECT_EQ(ClusterUtils::GetVelmorVersionInternal(dir.File("one")), "1.2");
  EXPECT_EQ(ClusterUtils::GetVelmorVersionInternal(dir.File("two")), "1.2\n");
  EXPECT_EQ(ClusterUtils::GetVelmorVersionInternal(dir.File("absent")), "");
}

}  // namespace
}  // namespace backint
}  // namespace saphana
