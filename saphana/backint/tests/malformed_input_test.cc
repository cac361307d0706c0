// Malformed input lines in every function: a line whose characters are not
// all tokens at allowed places, or whose token holds a NUL byte, fails the
// parse with the function's text, although the tokens that could be found
// would have the count the line's keyword asks for.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "saphana/backint/backint_io.h"
#include "saphana/backint/backup_request.h"
#include "saphana/backint/delete_request.h"
#include "saphana/backint/inquire_request.h"
#include "saphana/backint/restore_request.h"

namespace saphana {
namespace backint {
namespace {

// The three ways a line goes wrong, after the keyword (and EBID) prefix.
std::vector<std::string> BadLines(const std::string& prefix) {
  static const char kNul[] = " \"/hana/data\0backup_0_2\"";
  return {
      prefix + " \"/hana/nonexist databackup_0_2",  // unclosed quote
      prefix + " x\"y \"/hana/databackup_0_2\"",    // stray characters between tokens
      prefix + std::string(kNul, sizeof(kNul) - 1),  // NUL in the name
  };
}

TEST(MalformedInputTest, EveryFunctionRefusesTheLine) {
  const struct {
    std::string function;
    std::string good;
    std::string prefix;
    size_t loose_tokens;  // what the skipping tokenizer finds in a bad line
  } functions[] = {
      {"backup", "#PIPE /hana/databackup_0_1", "#PIPE", 2},
      {"restore", "#NULL /hana/databackup_0_1", "#EBID \"EB1\"", 3},
      {"inquire", "#NULL", "#EBID \"EB1\"", 3},
      {"delete", "#EBID \"EB1\" /hana/databackup_0_1", "#EBID \"EB1\"", 3},
  };
  for (const auto& f : functions) {
    for (const std::string& bad : BadLines(f.prefix)) {
      SCOPED_TRACE(f.function + ": " + bad);
      ASSERT_EQ(TokenizeQuotes(bad).size(), f.loose_tokens);
      const std::string input = "#SOFTWAREID \"backint 1.06\" \"x\"\n" + f.good + "\n" + bad + "\n";
      utils::Status s;
      if (f.function == "backup") {
        BackupRequest r("hxeadm", nullptr, BackupConfig());
        s = r.ParseInputFile(input);
        EXPECT_EQ(r.GetBackupFiles().size(), 1u);
      } else if (f.function == "restore") {
        RestoreRequest r("hxeadm", nullptr, RestoreConfig());
        s = r.ParseInputFile(input);
        EXPECT_EQ(r.GetRestoreQueries().size(), 1u);
      } else if (f.function == "inquire") {
        InquireRequest r("hxeadm", nullptr, BaseConfig());
        s = r.ParseInputFile(input);
        EXPECT_EQ(r.queries().size(), 1u);
      } else {
        DeleteRequest r("hxeadm", nullptr, BaseConfig());
        s = r.ParseInputFile(input);
        EXPECT_EQ(r.queries().size(), 1u);
      }
      EXPECT_EQ(s.Message(),
                f.function == "delete" ? "Invalid input file line: " + bad : "Invalid input file.");
      EXPECT_EQ(s.GetErrnoCode(), -1);
    }
  }
}

}  // namespace
}  // namespace backint
}  // namespace saphana
