// Backint input and output files: tokens, quoting, line filter, answer
// records, input bounds, the output writer and backup types.
#include "saphana/backint/backint_io.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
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

TEST(BackintIoTest, RequestLinesHoldNothingButTokens) {
  const struct {
    std::string line;
    bool ok;
    Tokens tokens;
  } cases[] = {
      {"#PIPE /usr/sap/data/backup", true, {"#PIPE", "/usr/sap/data/backup"}},
      {"  #EBID\t\"id 1\"  \"/a b\"\r", true, {"#EBID", "\"id 1\"", "\"/a b\""}},
      {"#NULL \"a\\\" b\" next", true, {"#NULL", "\"a\\\" b\"", "next"}},
      {"#NULL", true, {"#NULL"}},
      {"   ", true, {}},
      // An unclosed quote: the word after the blank is no path SAP HANA named.
      {"#PIPE \"/dir/nonexist databackup_0_1", false, {}},
      {"#EBID \"id\" \"/p", false, {}},
      // Characters glued to a quoted token, or a quote inside a bare word.
      {"#PIPE \"/dir/a\"x", false, {}},
      {"#PIPE x\"/a\"", false, {}},
      {"#EBID \"id\"\"/p\"", false, {}},
      {"#EBID \"id\" junk\"more \"/p\"", false, {}},
      {"\"x #PIPE /a", false, {}},
      {"#PIPE\"/a\"", false, {}},
      // A NUL byte would cut the path the system opens short of the answer's.
      {std::string("#PIPE /a\0b", 10), false, {}},
      {std::string("#PIPE \"/a\0b\"", 12), false, {}},
      {std::string("#PIPE /a \0", 10), false, {}},
  };
  for (const auto& c : cases) {
    Tokens tokens = {"stale"};
    EXPECT_EQ(TokenizeRequestLine(c.line, &tokens), c.ok) << "line: " << c.line;
    EXPECT_EQ(tokens, c.tokens) << "line: " << c.line;
    if (c.ok) {
      EXPECT_EQ(tokens, TokenizeQuotes(c.line)) << "line: " << c.line;
    }
  }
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

TEST(BackintIoTest, FilterPassesMalformedLinesOnToTheRequest) {
  // Only blank lines and lines that start with the keyword "#SOFTWAREID" or
  // "#TOOLOPTION" are left out; a malformed line goes on, so the request
  // refuses it instead of it being lost.
  const std::string text =
      "#TOOLOPTION \"unclosed\n\"unclosed\n\"x #SOFTWAREID y\n#SOFTWAREID\"x\"\n \t\r\n"
      "#PIPE\"/a\"\n";
  EXPECT_EQ(FilterInputString(text),
            Tokens({"\"unclosed", "\"x #SOFTWAREID y", "#SOFTWAREID\"x\"", "#PIPE\"/a\""}));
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

TEST(BackintIoTest, NonRegularInputFilesAreReadToTheirEnd) {
  TempDir dir;
  const std::string fifo = dir.File("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A writer is let go once the read is over, whether it read the pipe or
  // not; its writes then fail instead of ending the test.
  struct sigaction ignore = {}, saved = {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &saved), 0);
  auto release = [&fifo]() {
    const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  };
  // A pipe's size is 0; its writer's lines arrive in pieces.
  std::string data;
  for (int i = 0; i < 5000; ++i) data += "#PIPE /a/databackup_0_" + std::to_string(i) + "\n";
  data += "#PIPE /b";
  std::thread writer([&]() {
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    for (size_t done = 0; done < data.size();) {
      const ssize_t n = ::write(fd, data.data() + done, std::min<size_t>(4096, data.size() - done));
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::close(fd);
  });
  std::string text;
  utils::Status s = ValidateInputFile(fifo, &text);
  release();
  writer.join();
  ASSERT_TRUE(s.ok()) << s.ToFullString();
  EXPECT_TRUE(text == data) << text.size();

  // A /proc file reports size 0 as well.
  ASSERT_TRUE(ValidateInputFile("/proc/self/status", &text).ok());
  EXPECT_NE(text.find("Name:"), std::string::npos);

  // More than the bound through a pipe fails as a large file does.
  std::thread flood([&]() {
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    const std::string line(4095, 'x');
    const std::string block = line + "\n";
    for (size_t done = 0; done <= kMaxInputBytes; done += block.size()) {
      if (::write(fd, block.data(), block.size()) <= 0) break;  // the reader stopped
    }
    ::close(fd);
  });
  text = "kept";
  s = ValidateInputFile(fifo, &text);
  release();
  flood.join();
  ::sigaction(SIGPIPE, &saved, nullptr);
  EXPECT_EQ(s.GetErrnoCode(), -EFBIG);
  EXPECT_EQ(text, "kept");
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

TEST(BackintIoTest, OnlyValuesWithoutBytesBelowSpaceAreFitForOutput) {
  const struct {
    std::string value;
    bool fit;
  } cases[] = {
      {"", true},
      {"/usr/sap/HXE/a b \"c\" \x7f \xc3\xa4", true},
      {"a\nb", false},
      {"a\rb", false},
      {"a\tb", false},
      {std::string("a\0b", 3), false},
      {"a\x1f", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(FitForOutput(c.value, "value"), c.fit);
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
