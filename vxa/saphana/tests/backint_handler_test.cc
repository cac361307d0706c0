// What the backint runs do without another user: the token grammar
// (checked against hana_backint's own), the command line as a shell reads
// it, the output parser, the run files, and what a run refuses up front.
#include "vxa/saphana/backint_handler.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/common.h"
#include "saphana/backint/backint_io.h"
#include "testing/temp_dir.h"

namespace saphana {
namespace {

using testing_kit::ReadWholeFile;
using testing_kit::WriteWholeFile;

// The handler and hana_backint each have their own tokenizer and quoting, and the test demands
// that they agree rather than listing expected tokens. A change to the grammar on one side must
// therefore be made on the other too.
TEST(BackintTokensTest, SameTokensAndValuesAsHanaBackint) {
  // Besides well-formed lines there are the awkward ones: a name without its closing quote, a
  // quote inside a bare word, text right behind a closing quote, an escaped quote at the very end,
  // single quotes, and lines that are empty or blank.
  const std::vector<std::string> lines = {
      "#BACKUP \"1001\" \"/hana/data/a b\"",
      "#NOTFOUND \"/only/name\"",
      "#ERROR",
      "  #DELETED\t\"x\\\"y\"   \"q\\\" uote\" 42  ",
      "#BACKUP \"unterminated name",
      "#BACKUP bare\"quote \"ok\"",
      "#BACKUP \"a\"b \"c\"",
      "#BACKUP \"\" \"\"",
      "#BACKUP \"ends\\\"",
      "#BACKUP \"a\\\" \"b\" tail",
      "'single' \"\\\"\"",
      "",
      "   ",
  };
  const BackintHandler handler;
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    const std::vector<std::string> ours = TokenizeBackintLine(line);
    EXPECT_EQ(ours, backint::TokenizeQuotes(line));
    for (const std::string& t : ours) {
      EXPECT_EQ(handler.RemoveEndingQuotes(t), backint::UnquoteToken(t));
    }
  }
  // Each value must come back unchanged after quoting, splitting and unquoting. The empty value
  // must still count as a token, and the backslash that ends the last value must not turn the
  // closing quote into an escaped one.
  for (const char* v : {"plain", "with blank", "q\"uote", "", "ends\\"}) {
    EXPECT_EQ(QuoteBackintToken(v), backint::QuoteToken(v));
    const std::vector<std::string> tokens = TokenizeBackintLine("#EBID " + QuoteBackintToken(v));
    // "#EBID" is the first token, so a blank or a quote in the value must not split it into a
    // third.
    ASSERT_EQ(tokens.size(), 2u);
    EXPECT_EQ(handler.RemoveEndingQuotes(tokens[1]), v);
  }
}

TEST(BackintCommandTest, EveryWordReachesTheProgramUnchanged) {
  // Both placeholders must be replaced by the SID. The apostrophe, "$HOME" and the backquotes must
  // reach the program as plain characters, with nothing expanded or run by the shell.
  const std::string paramfile = "/hana/$(SAPSYSTEMNAME)/it's a $HOME `x`/p_$(SAPSYSTEMNAME).ini";
  const std::string command = GetBackintCommand("SYSTEMDB", "HXE", "inquire", "/opt/my backint",
                                                paramfile, "/in dir/i;rm", "/out/o\"x");
  // The shell reads the line back into its words.
  int wait_status = 0;
  std::string output;
  // The command is not run: its words become arguments of printf, which repeats its format for
  // each of them and so prints one word per line. An unquoted ";" in the input path would end the
  // printf early.
  ASSERT_EQ(platform::RunArgv({"/bin/bash", "-c", "printf '%s\\n' " + command}, &wait_status,
                              &output),
            0);
  // The program is started through env, which puts SAPSYSTEMNAME into its environment. The
  // database name SYSTEMDB appears in none of the words.
  EXPECT_EQ(output,
            "/usr/bin/env\nSAPSYSTEMNAME=HXE\n/opt/my backint\n-u\nHXE\n-f\ninquire\n-p\n"
            "/hana/HXE/it's a $HOME `x`/p_HXE.ini\n-i\n/in dir/i;rm\n-o\n/out/o\"x\n");
}

class BackintFilesTest : public ::testing::Test {
 protected:
  // The run user is the process itself, so files can be handed to their owner without root.
  BackintFilesTest() {
    user_.name = "self";
    user_.uid = geteuid();
    user_.gid = getegid();
  }
  // Each call writes the same path, so a second output replaces the first; a test can parse one at
  // a time.
  std::string Output(const std::string& text) {
    const std::string path = dir_.File("out");
    EXPECT_TRUE(WriteWholeFile(path, text));
    return path;
  }

  BackintHandler handler_;
  testing_kit::TempDir dir_;
  BackintRunUser user_;
};

TEST_F(BackintFilesTest, InquireOutputIsReadLineByLine) {
  // Of these nine lines five become records. The software line, the other function's keyword, the
  // lower-case keyword and the keyword that is not the first word are skipped without failing the
  // parse.
  const std::string path = Output(
      "#SOFTWAREID \"backint 1.06\" \"7.0\"\n"
      "#BACKUP \"1001\" \"/hana/data/a b\"\n"
      "#NOTFOUND \"/hana/log/no id\"\n"
      "#ERROR\n"
      "#DELETED \"9\" \"/other function\"\n"
      "#backup \"1\" \"/lower case\"\n"
      "words before #BACKUP \"2\" \"/not first\"\n"
      "#BACKUP \"3\" \"q\\\"uote\" 4096 extra\n"
      "#ERROR \"5\" \"/last without line feed\"");
  // The stale record shows that the parser empties the vector before filling it.
  std::vector<InquireBackupOutputFileEntity> records = {{"stale", "", ""}};
  ASSERT_TRUE(handler_.ParseInquireOutputFile(path, &records).ok());
  struct Want {
    const char* name;
    const char* id;
    const char* keyword;
  };
  // Records keep the order of the file. A single value after the keyword is the name and leaves
  // the id empty, as for "#NOTFOUND"; with two values the id comes first, and words after them,
  // such as 4096, are ignored. The last line counts without a line feed.
  const std::vector<Want> want = {
      {"/hana/data/a b", "1001", "#BACKUP"},
      {"/hana/log/no id", "", "#NOTFOUND"},
      {"", "", "#ERROR"},
      {"q\"uote", "3", "#BACKUP"},
      {"/last without line feed", "5", "#ERROR"},
  };
  // Fatal on purpose of the loop below, which indexes records by the size of want.
  ASSERT_EQ(records.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(records[i].file_name, want[i].name) << i;
    EXPECT_EQ(records[i].external_backup_id, want[i].id) << i;
    EXPECT_EQ(records[i].status_keyword, want[i].keyword) << i;
  }
  EXPECT_EQ(handler_.GetInquireBackintFileStatus("#BACKUP"),
            vxa::SapHanaInquireBackupFileStatusType::BACKUP);
  // A keyword of the delete function maps to UNKNOWN here rather than to an error.
  EXPECT_EQ(handler_.GetInquireBackintFileStatus("#DELETED"),
            vxa::SapHanaInquireBackupFileStatusType::UNKNOWN);
}

TEST_F(BackintFilesTest, DeleteOutputKeywordsAndBounds) {
  std::vector<DeleteBackupOutputFileEntity> records;
  ASSERT_TRUE(handler_
                  .ParseDeleteOutputFile(Output("#DELETED \"1\" \"/a\"\n#NOTDELETED \"/b\"\n"
                                                "#BACKUP \"2\" \"/inquire only\"\n"),
                                         &records)
                  .ok());
  // The inquire keyword "#BACKUP" is skipped in a delete output, which leaves two of the three
  // lines.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].file_name, "/b");
  EXPECT_EQ(handler_.GetDeleteBackintFileStatus(records[1].status_keyword),
            vxa::SapHanaDeleteBackupFileStatusType::NOT_DELETED);

  const utils::Status missing = handler_.ParseDeleteOutputFile(dir_.File("none"), &records);
  ASSERT_FALSE(missing.ok());
  // Errors are reported as negated errno values; -2 is ENOENT, for a file that does not exist.
  EXPECT_EQ(missing.GetErrnoCode(), -2);
  EXPECT_EQ(missing.Message(),
            "Failed to read from backint output file: " + dir_.File("none") + " Error: -2");

  // The name alone is as long as the limit, so the keyword, id and quotes push the line over it.
  // The parser fails with -27, the negated EFBIG, instead of cutting the line short.
  const std::string long_line = "#DELETED \"1\" \"" + std::string(kMaxBackintOutputLineBytes, 'a') +
                                "\"\n";
  const utils::Status too_long = handler_.ParseDeleteOutputFile(Output(long_line), &records);
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.GetErrnoCode(), -27);
}

TEST_F(BackintFilesTest, InputFileIsNewPrivateAndQuoted) {
  // None of the directories in this path exist yet; the handler must make them on the way.
  const std::string path = dir_.File("made/on/demand/in");
  std::vector<vxa::SapHanaInquireBackupFileRequestEntry> entries(3);
  entries[0].__set_external_backup_id("1001");
  entries[0].__set_file_name("/hana/data/a b");
  entries[1].__set_file_name("/no id");
  entries[2].__set_external_backup_id("q\"id");
  ASSERT_TRUE(handler_.CreateAndWriteIntoInquireInputFile(path, user_, entries).ok());
  std::string text;
  ASSERT_TRUE(ReadWholeFile(path, &text));
  // One line per entry, in order. A missing id or name is written as an empty quoted word, so each
  // line keeps its three words.
  EXPECT_EQ(text,
            "#EBID \"1001\" \"/hana/data/a b\"\n"
            "#EBID \"\" \"/no id\"\n"
            "#EBID \"q\\\"id\" \"\"\n");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(stat(dir_.File("made/on").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  // An existing file, or a link in its place, is never written through.
  const utils::Status again = handler_.CreateAndWriteIntoInquireInputFile(path, user_, entries);
  ASSERT_FALSE(again.ok());
  // The negated EEXIST: a second run with the same path must fail and not reuse the file.
  EXPECT_EQ(again.GetErrnoCode(), -17);
  ASSERT_EQ(symlink(dir_.File("target").c_str(), dir_.File("made/link").c_str()), 0);
  int fd = -1;
  // The link points at a file that does not exist, which an ordinary creating open would follow
  // and make. The check after this shows that nothing appeared at the target.
  EXPECT_FALSE(handler_.CreateAndSetPermissionsFile(dir_.File("made/link"), user_, &fd).ok());
  EXPECT_NE(access(dir_.File("target").c_str(), F_OK), 0);

  // A directory that everyone may write to is refused.
  ASSERT_EQ(mkdir(dir_.File("open").c_str(), 0777), 0);
  // mkdir's mode is cut by the umask, so the write bits for everyone have to be set by chmod.
  ASSERT_EQ(chmod(dir_.File("open").c_str(), 0777), 0);
  const utils::Status open_dir =
      handler_.CreateAndSetPermissionsFile(dir_.File("open/out"), user_, &fd);
  ASSERT_FALSE(open_dir.ok());
  EXPECT_EQ(open_dir.GetErrnoCode(), -1);
  EXPECT_NE(access(dir_.File("open/out").c_str(), F_OK), 0);
}

TEST_F(BackintFilesTest, RunRefusesBadSidAndEntriesBeforeMakingFiles) {
  FLAGS_saphana_backint_input_file_dir = dir_.File("in");
  FLAGS_saphana_backint_output_file_dir = dir_.File("out");
  std::vector<vxa::SapHanaInquireBackupFileResponseEntry> responses;
  // Samples of each way to be wrong: lower case, too short, too long, a leading digit, a blank, a
  // shell separator and a leading dash. The entries are empty, so the SID is what the run objects
  // to. H00 below shows that digits are allowed after the first letter.
  for (const char* sid : {"hxe", "HX", "HXEE", "1XE", "H E", "H;E", "-HX"}) {
    SCOPED_TRACE(sid);
    EXPECT_FALSE(IsValidSapSid(sid));
    EXPECT_FALSE(handler_.Inquire(sid, "SYSTEMDB", "/bin/true", "/p", {}, &responses).ok());
  }
  EXPECT_TRUE(IsValidSapSid("HXE"));
  EXPECT_TRUE(IsValidSapSid("H00"));
  std::vector<vxa::SapHanaDeleteBackupFileRequestEntry> entries(1);
  // Written out as it stands, the line feed would end this entry's line, and the rest would read
  // as a second entry asking to delete "/b". The run is refused instead.
  entries[0].file_name = "/a\n#EBID \"1\" \"/b\"";
  std::vector<vxa::SapHanaDeleteBackupFileResponseEntry> deleted;
  EXPECT_FALSE(handler_.Delete("HXE", "SYSTEMDB", "/bin/true", "/p", entries, &deleted).ok());
  EXPECT_TRUE(responses.empty());
  EXPECT_TRUE(deleted.empty());
  // The directories are made on demand, so their absence shows that each refusal came before any
  // file was made.
  EXPECT_NE(access(dir_.File("in").c_str(), F_OK), 0);
  EXPECT_NE(access(dir_.File("out").c_str(), F_OK), 0);
}

}  // namespace
}  // namespace saphana
