// Malformed backint input lines: the line cut that tells a clean line from
// one with characters outside its tokens or a NUL byte in a token, and how
// the four requests and the replication answer refuse such a line of their
// own keywords.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "hana_backint_legacy/requests/backup_request.h"
#include "hana_backint_legacy/requests/delete_request.h"
#include "hana_backint_legacy/requests/inquire_request.h"
#include "hana_backint_legacy/requests/restore_request.h"
#include "hana_backint_legacy/tests/legacy_test_env.h"
#include "hana_backint_legacy/utils.h"
#include "testing/temp_dir.h"

namespace backint {
namespace requests {
namespace {

using Tokens = std::vector<std::string>;

std::string WithNul(const char* before, const char* after) {
  return std::string(before) + '\0' + after;
}

TEST(InputLinesTest, CutTellsCleanAndLeadingLines) {
  const struct {
    std::string line;
    bool clean, leading;
    Tokens tokens;
  } cases[] = {
      {"#PIPE \"/hana/a b\" more", true, true, {"#PIPE", "\"/hana/a b\"", "more"}},
      {"  #FILE\t\"/p\\\"q\"  \r", true, true, {"#FILE", "\"/p\\\"q\""}},
      {"", true, false, {}},
      {" \t ", true, false, {}},
      {"#PIPE \"/dir/nonexist databackup_0_1", false, true, {"#PIPE", "databackup_0_1"}},
      {"#EBID \"id\" x\"y \"/p\"", false, true, {"#EBID", "\"id\"", "\"/p\""}},
      {"#EBID \"id\"\"/p\"", false, true, {"#EBID"}},
      {"x\"y #PIPE /a", false, false, {"#PIPE", "/a"}},
      {"\"unclosed", false, false, {}},
      {WithNul("#PIPE /a", "b"), false, true, {"#PIPE", WithNul("/a", "b")}},
      {WithNul("#PIPE \"/a", "b\""), false, true, {"#PIPE", WithNul("\"/a", "b\"")}},
  };
  for (const auto& c : cases) {
    const utils::InputLine cut = utils::CutInputLine(c.line);
    EXPECT_EQ(cut.clean, c.clean) << c.line;
    EXPECT_EQ(cut.leading, c.leading) << c.line;
    EXPECT_EQ(cut.tokens, c.tokens) << c.line;
    EXPECT_EQ(cut.tokens, utils::TokenizeQuotes(c.line)) << c.line;
  }
}

// Parses input with a fresh request of the function; the number of entries
// it kept.
bool Parse(const std::string& function, const std::string& input, size_t* entries) {
  if (function == "backup") {
    auto r = std::make_shared<BackupRequest>("HXE", "1700000000", 1, "COMPLETE", 0, 1 << 20, 2);
    const bool ok = r->ParseInput(input);
    *entries = r->inputs().size();
    return ok;
  }
  if (function == "restore") {
    auto r = std::make_shared<RestoreRequest>("HXE", 2, 1 << 20);
    const bool ok = r->ParseInput(input);
    *entries = r->inputs().size();
    return ok;
  }
  if (function == "inquire") {
    auto r = std::make_shared<InquireRequest>("HXE");
    const bool ok = r->ParseInput(input);
    *entries = r->queries().size();
    return ok;
  }
  auto r = std::make_shared<DeleteRequest>("HXE");
  const bool ok = r->ParseInput(input);
  *entries = r->files().size();
  return ok;
}

std::string Log() {
  std::string text;
  testing_kit::ReadWholeFile(legacy_test::LegacyLogDirectory() + "/backint.log", &text);
  return text;
}

TEST(InputLinesTest, EveryRequestRefusesAMalformedLineOfItsKeywords) {
  const struct {
    std::string function, good, prefix;
  } functions[] = {
      {"backup", "#PIPE /hana/HXE/databackup_0_1", "#PIPE"},
      {"restore", "#NULL /hana/HXE/databackup_0_1", "#EBID \"1700000000\""},
      {"inquire", "#NULL", "#EBID \"1700000000\""},
      {"delete", "#EBID \"1700000000\" /hana/HXE/databackup_0_1", "#EBID \"1700000000\""},
  };
  for (const auto& f : functions) {
    // Each bad line has the token count its keyword asks for once the
    // characters outside tokens are skipped.
    const std::vector<std::string> bad = {
        f.prefix + " \"/hana/HXE/nonexist databackup_0_2",
        f.prefix + " x\"y \"/hana/HXE/databackup_0_2\"",
        f.prefix + " " + WithNul("\"/hana/HXE/data", "backup_0_2\""),
        // A line that does not start with a token has no keyword to go by.
        "\"x " + f.prefix + " /hana/HXE/databackup_0_2",
    };
    for (const std::string& line : bad) {
      SCOPED_TRACE(f.function + ": " + line);
      const size_t logged = Log().size();
      size_t entries = 0;
      EXPECT_FALSE(Parse(f.function, "#SOFTWAREID \"backint 1.06\"\n" + f.good + "\n" + line + "\n",
                         &entries));
      EXPECT_LE(entries, 1u);
      EXPECT_NE(Log().substr(logged).find("]\tInvalid input file.\n"), std::string::npos);
    }
    size_t entries = 0;
    EXPECT_TRUE(Parse(f.function, f.good + "\n", &entries)) << f.function;
    EXPECT_EQ(entries, 1u) << f.function;
  }
  // A line of another request's keyword is skipped as before, whatever it
  // holds; so are "#SOFTWAREID" lines and blank ones.
  size_t entries = 0;
  EXPECT_TRUE(Parse("backup",
                    "#SOFTWAREID \"x\n \t\n#NULL \"unclosed\n#PIPE /hana/HXE/databackup_0_1\n",
                    &entries));
  EXPECT_EQ(entries, 1u);
  EXPECT_TRUE(Parse("delete", "#PIPE x\"y /a\n", &entries));
  EXPECT_EQ(entries, 0u);
}

TEST(InputLinesTest, ReplicationAnswerRefusesAMalformedObjectLine) {
  EXPECT_EQ("#SAVED \"bid\" \"/hana/a b\" 0\n",
            utils::MakeReplicationOutput("#SOFTWAREID \"x\n#PIPE \"/hana/a b\"\n#OTHER x\"y\n",
                                         "bid"));
  for (const std::string& input :
       {std::string("#PIPE \"/hana/nonexist databackup_0_1\n"),
        std::string("#FILE x\"y \"/hana/a\"\n"), WithNul("#PIPE /hana/a", "b\n"),
        std::string("\"x #PIPE /hana/a\n")}) {
    EXPECT_EQ("#ERROR", utils::MakeReplicationOutput("#PIPE /hana/ok\n" + input, "bid")) << input;
  }
}

}  // namespace
}  // namespace requests
}  // namespace backint
