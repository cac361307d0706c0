// The parsers of Db2's tool outputs: db2ls, db2ilist, "list db directory"
// and db2nodes.cfg.
#include "vxa/db2/db2_agent_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace db2 {
namespace {

using Tokens = std::vector<std::string>;

// These cases pin the splitting that the parsers build on. ParseListDbDirectory splits at '=' with
// trimming but keeps empty tokens, while ParseAndGetPartitionHostMap splits at blanks and drops
// them.
TEST(Db2AgentParser, Tokens) {
  EXPECT_EQ(Db2AgentParser::getTokens("", '\n', true, true), Tokens{});
  EXPECT_EQ(Db2AgentParser::getTokens("a\nb\n", '\n', false, false), (Tokens{"a", "b"}));
  // The text splits into " a ", "" and " b\t"; the final newline ends the last token and adds
  // none. Trimming takes the tab off as well.
  EXPECT_EQ(Db2AgentParser::getTokens(" a \n\n b\t\n", '\n', true, false), (Tokens{"a", "", "b"}));
  EXPECT_EQ(Db2AgentParser::getTokens(" a \n\n b\t\n", '\n', true, true), (Tokens{"a", "b"}));
  // A second '=' gives a third token instead of joining the value, which is how
  // ParseListDbDirectory comes to refuse such lines.
  EXPECT_EQ(Db2AgentParser::getTokens("k = v = w", '=', true, false), (Tokens{"k", "v", "w"}));
}

TEST(Db2AgentParser, InstanceLookupIgnoresCaseButNotPrefixes) {
  // "db2inst2x" is one character longer than "db2inst2", so a match by prefix would wrongly find
  // it. The blanks around DB2INST1 show that lines are trimmed before they are compared.
  const std::string out = "db2inst2x\n  DB2INST1 \n";
  EXPECT_TRUE(Db2AgentParser::CheckIfInstancePresent(out, "db2inst1"));
  EXPECT_FALSE(Db2AgentParser::CheckIfInstancePresent(out, "db2inst2"));
  // The list keeps the case the tool printed; only the lookup ignores it.
  EXPECT_EQ(Db2AgentParser::GetInstalledInstances(out), (Tokens{"db2inst2x", "DB2INST1"}));
}

TEST(Db2AgentParser, Db2ls) {
  testing_kit::TempDir dir;
  const std::string header =
      "Install Path       Level     Fix Pack   Special Install Number   Install Date   UID\n"
      "------------------------------------------------------------------------------------\n";
  std::vector<std::string> paths;
  // A header with no installations under it is a success with nothing appended, not an error.
  EXPECT_TRUE(Db2AgentParser::ParseDb2ls(header, &paths).ok());
  EXPECT_TRUE(paths.empty());

  // The listed path has to exist on the machine running the test, hence the temporary directory.
  // The columns after the first word are ignored, and so is the blank last line.
  EXPECT_TRUE(Db2AgentParser::ParseDb2ls(
                  header + dir.path() + "   11.5.8.0   0   Thu Jan 1 00:00:00 2026 CET  0\n\n",
                  &paths)
                  .ok());
  EXPECT_EQ(paths, Tokens{dir.path()});

  // The parser drops repeats only within one call, so without this clear the directory would be in
  // the list twice.
  paths.clear();
  const std::string missing = dir.File("gone");
  utils::Status s =
      Db2AgentParser::ParseDb2ls(header + dir.path() + " 11.5\n" + missing + " 11.5\n", &paths);
  EXPECT_EQ(s.Message(), "Invalid install path found: " + missing);
  EXPECT_EQ(paths, Tokens{dir.path()});  // what came before the failure stays

  // The index here is 0 for a missing title and 1 for a missing dash line, whatever the number of
  // blank lines before them.
  struct Case {
    std::string output, message;
  } cases[] = {
      {"", "Unexpected input at index: 0"},
      {"Path\n----\n", "Unexpected input at index: 0"},
      {"Install Path\n", "Unexpected input at index: 1"},
      {"Install Path\n/opt\n", "Unexpected input at index: 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(Db2AgentParser::ParseDb2ls(c.output, &paths).Message(), c.message);
  }
}

TEST(Db2AgentParser, PartitionMap) {
  std::unordered_map<std::string, std::string> hosts;
  // Four entries give three keys, because partition 1 is listed twice. The doubled blank before
  // "b" adds no empty word, so that line still counts as three.
  ASSERT_TRUE(Db2AgentParser::ParseAndGetPartitionHostMap("0 a 0\n1 a 1\n\n 2  b 0 \n1 c 2\n", &hosts)
                  .ok());
  EXPECT_EQ(hosts.size(), 3u);
  EXPECT_EQ(hosts["1"], "c");  // a later line wins
  EXPECT_EQ(hosts["2"], "b");
  // A fourth word fails the line just as a missing third one does; the count must be exactly
  // three.
  EXPECT_EQ(Db2AgentParser::ParseAndGetPartitionHostMap("3 d 0 netname\n", &hosts).Message(),
            "Unexpected input: 3 d 0 netname");
  EXPECT_EQ(Db2AgentParser::ParseAndGetPartitionHostMap("3 d\n", &hosts).Message(),
            "Unexpected input: 3 d");
  // A partition is never left out without a word: not on a line too long
  // to read, nor past the lines read.
  const std::string long_line = "4 " + std::string(kMaxOutputLineBytes, 'h') + " 0";
  // The long line has 2 + 4096 + 2 = 4100 bytes, 4 over the limit. It is reported only after the
  // loop, so the lines on both sides of it are already in the map when the call fails.
  const std::string long_shown = Db2AgentParser::ParseAndGetPartitionHostMap(
                                     "0 a 0\n" + long_line + "\n1 a 1\n", &hosts)
                                     .Message();
  EXPECT_EQ(long_shown.rfind("Unexpected input: 4 hhh", 0), 0u) << long_shown.substr(0, 64);
  EXPECT_LE(long_shown.size(), 4096u + 3);  // cut, with "..."
  // The blank lines use up the whole allowance, which leaves "5 e 0" at index 65536, the first one
  // not read.
  EXPECT_EQ(Db2AgentParser::ParseAndGetPartitionHostMap(
                std::string(kMaxOutputLines, '\n') + "5 e 0\n", &hosts)
                .Message(),
            "Unexpected input at index: 65536");
}

// The text before the entries takes five lines, blank ones included, so the first entry starts at
// index 5. The expected indexes below depend on this layout.
std::string Listing(const std::string& count, const std::string& entries) {
  return "\n System Database Directory\n\n Number of entries in the directory = " + count +
         "\n\n" + entries;
}

// The blank line after the heading is skipped, while the one at the end closes the entry. "Comment
// =" splits into a single token and is accepted as an empty value; its key and the local
// directory's are not among the kept ones.
const char kEntry1[] =
    "Database 1 entry:\n\n"
    " Database alias                       = SAMPLEA\n"
    " Database name                        = SAMPLE\n"
    " Local database directory             = /home/db2inst1\n"
    " Comment                              =\n"
    " Catalog database partition number    = 0\n\n";

TEST(Db2AgentParser, ListDbDirectory) {
  std::vector<DatabaseMap> dbs;
  ASSERT_TRUE(Db2AgentParser::ParseListDbDirectory(Listing("0", ""), &dbs).ok());
  EXPECT_TRUE(dbs.empty());

  const std::string entry2 =
      "Database 2 entry:\n"
      " Database name = TEST\n"
      " Database alias =\n";
  // The second entry has no blank line after its heading and is closed by the end of the text, and
  // both forms are accepted.
  ASSERT_TRUE(Db2AgentParser::ParseListDbDirectory(Listing("2", kEntry1 + entry2), &dbs).ok());
  ASSERT_EQ(dbs.size(), 2u);
  EXPECT_EQ(dbs[0], (DatabaseMap{{"DB_ALIAS", "SAMPLEA"}, {"DB_NAME", "SAMPLE"}, {"CATALOG_NODE", "0"}}));
  EXPECT_EQ(dbs[1], (DatabaseMap{{"DB_NAME", "TEST"}, {"DB_ALIAS", ""}}));  // no catalog line

  // Two announced, one present: the first is kept, the error names the
  // number of lines.
  dbs.clear();
  // Five lines of preamble and eight of kEntry1 make 13, so the search for the second entry stops
  // at index 13.
  const std::string short_listing = Listing("2", kEntry1);
  const size_t lines = Db2AgentParser::getTokens(short_listing, '\n', true, false).size();
  EXPECT_EQ(Db2AgentParser::ParseListDbDirectory(short_listing, &dbs).Message(),
            "Unexpected input at index: " + std::to_string(lines));
  EXPECT_EQ(dbs.size(), 1u);

  // Quoted lines appear trimmed in the messages. 99999999999 is a number but does not fit an int,
  // so it is refused like "x". Entry numbers must run from 1 in order, so "Database 2 entry:" in
  // first place fails at index 5.
  struct Case {
    std::string output, message;
  } cases[] = {
      {"", "Unexpected input at index: 0"},
      {"\n\n", "Unexpected input at index: 2"},
      {"Other\n", "Unexpected input at index: 0"},
      {"System Database Directory\n\nNumber of entries in the directory = 1 = 2\n",
       "Unexpected input: Number of entries in the directory = 1 = 2"},
      // A count that is no number is a status, not an exception.
      {Listing("x", ""), "Unexpected input: Number of entries in the directory = x"},
      {Listing("99999999999", ""), "Unexpected input: Number of entries in the directory = 99999999999"},
      {Listing("1", "Database 2 entry:\n"), "Unexpected input at index: 5"},
      {Listing("1", "Database 1 entry:\n Database name = A=B\n"), "Invalid input: Database name = A=B"},
      {Listing("1", "Database 1 entry:\n Database name\n"), "Invalid input: Database name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    std::vector<DatabaseMap> out;
    EXPECT_EQ(Db2AgentParser::ParseListDbDirectory(c.output, &out).Message(), c.message);
  }
}

// The parsers read at most 65,536 lines of a tool's output, blank ones
// included: a listing that needs more fails where the cap stops it; one
// complete within the cap answers, whatever follows it.
TEST(Db2AgentParser, OutputIsReadUpTo65536Lines) {
  const std::string blanks(kMaxOutputLines, '\n');
  std::vector<DatabaseMap> dbs;
  // In both outputs the allowance is spent on blank lines before any title is found, so the index
  // stays at 65536 even for 67,100,000 lines.
  for (const std::string& output : {blanks + Listing("0", ""), std::string(67100000, '\n')}) {
    EXPECT_EQ(Db2AgentParser::ParseListDbDirectory(output, &dbs).Message(),
              "Unexpected input at index: 65536");
  }
  // The cap cuts the one entry short: it is not taken.
  std::string entry_lines;
  for (size_t i = 0; i < kMaxOutputLines; ++i) entry_lines += " Database name = A\n";
  // Six lines come before the fields, so 65530 of them are read. Running out of lines ends the
  // field loop just as a blank line would; the separate check for the cap is what keeps the
  // partial entry out.
  EXPECT_EQ(Db2AgentParser::ParseListDbDirectory(Listing("1", "Database 1 entry:\n" + entry_lines),
                                                 &dbs)
                .Message(),
            "Unexpected input at index: 65536");
  EXPECT_TRUE(dbs.empty());

  // Within the cap, with endless lines after it.
  const std::string listing = Listing("1", kEntry1);
  const size_t used = Db2AgentParser::getTokens(listing, '\n', true, false).size();
  // With 13 lines in the listing, 65523 blank ones go in front, so its closing blank line is the
  // 65536th and last line allowed.
  const std::string within = std::string(kMaxOutputLines - used, '\n') + listing;
  ASSERT_TRUE(Db2AgentParser::ParseListDbDirectory(within + std::string(100000, '\n'), &dbs).ok());
  ASSERT_EQ(dbs.size(), 1u);
  EXPECT_EQ(dbs[0].at("DB_NAME"), "SAMPLE");

  // db2ilist: an instance past the cap is not seen.
  EXPECT_TRUE(Db2AgentParser::CheckIfInstancePresent(blanks.substr(1) + "db2inst1\n", "db2inst1"));
  // One more blank line than in the call above moves the name from index 65535 to 65536. These two
  // functions return no status, so a name past the cap simply looks absent.
  EXPECT_FALSE(Db2AgentParser::CheckIfInstancePresent(blanks + "db2inst1\n", "db2inst1"));
  EXPECT_EQ(Db2AgentParser::GetInstalledInstances(blanks + "db2inst1\n"), Tokens{});
}

}  // namespace
}  // namespace db2
