/*
 * Checks the names given to shared memory segments and the command that starts the helper on them.
 * A name is built from a prefix, a cleaned id and a timestamp that must be unique within the
 * process; the command is built both as a shell line and as an argument vector, which must agree.
 * The last test runs the line through bash to see what a program really receives. The last
 * timestamp handed out and the glog flag FLAGS_v are process-wide, so the tests work relative to
 * the first and restore the second.
 */
#include "vxa/oracle/channel/query_names.h"

#include <glog/logging.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/common.h"
#include "testing/temp_dir.h"
#include "utils/stringutils.h"

namespace oracle {
namespace {

TEST(SharedMemoryNameTest, IdLosesSeparatorsAndTimestampFollows) {
  EXPECT_EQ(CleanSharedMemoryId("A_B$C#D+E"), "ABCDE");
  // The explicit length 7 keeps the embedded NUL in the string; the NUL is dropped just like the
  // separators.
  EXPECT_EQ(CleanSharedMemoryId(std::string("OR\0CL_1", 7)), "ORCL1");
  EXPECT_EQ(CleanSharedMemoryId("_$#+"), "");
  // Nothing separates id and timestamp: "ORCL_1" becomes "ORCL1", so the first 1 of "11234567"
  // belongs to the id.
  EXPECT_EQ(MakeSharedMemoryName(kDatafileSharedMemoryPrefix, "ORCL_1", 1234567),
            "DatafileOraMemORCL11234567");
  EXPECT_EQ(MakeSharedMemoryName("Version", "", 5), "VersionOraMem5");
  EXPECT_STREQ(kDbVersionSharedMemoryPrefix, "Version");
  EXPECT_STREQ(kDatafilesSizeMBSharedMemoryPrefix, "DatafilesSize");
  EXPECT_STREQ(kDbaSegmentsSizeMBSharedMemoryPrefix, "DbaSegmentsSize");
}

TEST(SharedMemoryNameTest, TimestampsRiseStrictlyWhenTheClockRepeatsOrStepsBack) {
  // Without an argument the real clock is read; the calls below pass a made-up reading. Each
  // result becomes the floor for the next call, so these lines depend on their order.
  const int64_t first = UniqueNameTimestamp();
  EXPECT_EQ(UniqueNameTimestamp(first), first + 1);          // clock repeats
  EXPECT_EQ(UniqueNameTimestamp(first - 1000), first + 2);   // clock steps back
  EXPECT_EQ(UniqueNameTimestamp(first + 100), first + 100);  // clock moves on
  // The stamp handed out just before still counts, even if the real clock has not reached it yet.
  EXPECT_GT(UniqueNameTimestamp(), first + 100);

  // Many threads at once never get one stamp twice.
  std::vector<std::vector<int64_t>> stamps(4);
  std::vector<std::thread> threads;
  // Each thread fills its own vector, so the results need no lock; the outer vector is sized
  // beforehand and does not move them.
  for (auto& mine : stamps) {
    threads.emplace_back([&mine] {
      for (int i = 0; i < 2000; ++i) mine.push_back(UniqueNameTimestamp());
    });
  }
  for (auto& t : threads) t.join();
  std::set<int64_t> all;
  for (const auto& mine : stamps) {
    for (size_t i = 1; i < mine.size(); ++i) EXPECT_LT(mine[i - 1], mine[i]);
    all.insert(mine.begin(), mine.end());
  }
  // The set drops duplicates, so any stamp given out twice would leave fewer than 4 x 2000
  // entries.
  EXPECT_EQ(all.size(), 8000u);
}

// Splitting at spaces gives the arguments only while no value contains a space, which holds for
// the values used with it.
std::vector<std::string> Words(const std::string& line) { return utils::Split(line, ' '); }

TEST(OracleQueryStatementTest, WordsInOrderWithLogtostderrLast) {
  // The builder copies FLAGS_v into the --v word, so the flag is fixed for the comparison and put
  // back later.
  const int saved_v = FLAGS_v;
  FLAGS_v = 0;
  const std::string line =
      BuildOracleQueryStatement("DatafileOraMemABCDE42", "oracle", UserOperationMode(), "A_B$C#D+E",
                                "/u01/app/home", QueryResultCallbackType::GetDatafile);
  const std::vector<std::string> expected = {"/usr/bin/velmor/ora_helper",
                                             "--shared_memory_name",
                                             "'DatafileOraMemABCDE42'",
                                             "--as_user",
                                             "'oracle'",
                                             "--session_mode",
                                             "SYSDBA_MODE",
                                             "--oracle_sid",
                                             "'A_B$C#D+E'",
                                             "--oracle_home",
                                             "'/u01/app/home'",
                                             "--callback_type",
                                             "GetDatafile",
                                             "--v",
                                             "0",
                                             "--logtostderr"};
  EXPECT_EQ(Words(line), expected);
  // The argument vector carries the same words, the values unquoted.
  std::vector<std::string> argv = expected;
  // These positions hold the four quoted caller values; cutting the first and last character turns
  // 'oracle' in quotes into the bare word.
  for (size_t i : {2, 4, 8, 10}) argv[i] = argv[i].substr(1, argv[i].size() - 2);
  EXPECT_EQ(BuildOracleQueryArgv("DatafileOraMemABCDE42", "oracle", UserOperationMode(),
                                 "A_B$C#D+E", "/u01/app/home", QueryResultCallbackType::GetDatafile),
            argv);

  // A negative level and numbers outside both enums must still give one word each, keeping the
  // count at 16.
  FLAGS_v = -1;
  const std::vector<std::string> odd =
      Words(BuildOracleQueryStatement("n", "u", UserOperationMode(UserOperationMode::Type(9)), "s",
                                      "h", QueryResultCallbackType::Type(77)));
  // Restored before the first ASSERT, which returns from the test on failure and would leave the
  // flag changed for later tests.
  FLAGS_v = saved_v;
  ASSERT_EQ(odd.size(), 16u);
  EXPECT_EQ(odd[6], "UNKNOWN_MODE");
  EXPECT_EQ(odd[12], "Unknown");
  EXPECT_EQ(odd[14], "-1");
  EXPECT_EQ(odd[15], "--logtostderr");
}

// The line runs through a real shell with an argv-printing probe in the
// helper's place: the four caller values come back exactly, one argument
// each, whatever they hold.
TEST(OracleQueryStatementTest, ValuesSurviveTheShellExactly) {
  testing_kit::TempDir dir;
  const std::string probe = dir.File("probe");
  // The probe ends each argument with a NUL, the one byte an argument cannot contain, so values
  // with newlines or spaces can still be told apart.
  ASSERT_TRUE(testing_kit::WriteWholeFile(probe, "#!/bin/bash\nprintf '%s\\0' \"$@\"\n"));
  ASSERT_EQ(chmod(probe.c_str(), 0700), 0);

  // The fixed seed repeats the same values on each run, so a failure can be reproduced.
  std::mt19937 random(20261219);
  const std::string alphabet = "aZ09_-/. '\"$;`\\|&*?!()<>{}[]#~\t\n%=";
  auto value = [&] {
    std::string v;
    const int length = std::uniform_int_distribution<int>(0, 24)(random);
    for (int i = 0; i < length; ++i) {
      v += alphabet[std::uniform_int_distribution<size_t>(0, alphabet.size() - 1)(random)];
    }
    return v;
  };
  std::vector<std::vector<std::string>> inputs = {
      {"it's", "a b", "$HOME;rm -rf /", "'; echo pwned; '"}, {"", "''", "\\'", "$(id)"}};
  for (int i = 0; i < 40; ++i) inputs.push_back({value(), value(), value(), value()});

  for (const auto& in : inputs) {
    std::string line = BuildOracleQueryStatement(in[0], in[1], UserOperationMode(), in[2], in[3],
                                                 QueryResultCallbackType::Noop);
    // The line must begin with the helper's path, because the next step cuts off exactly that many
    // characters to put the probe there.
    ASSERT_EQ(line.rfind(kOracleBinaryPath, 0), 0u);
    line = platform::ShellQuote(probe) + line.substr(std::string(kOracleBinaryPath).size());
    int wait_status = 0;
    std::string output;
    ASSERT_EQ(platform::RunArgv({"/bin/bash", "-c", line}, &wait_status, &output), 0);
    ASSERT_TRUE(WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0) << line;
    std::vector<std::string> args;
    size_t start = 0;
    // An empty argument shows as two adjacent NULs and is kept as an empty string.
    for (size_t end; (end = output.find('\0', start)) != std::string::npos; start = end + 1) {
      args.push_back(output.substr(start, end - start));
    }
    // Holds only if the output ended with a NUL, leaving no unfinished argument.
    ASSERT_EQ(start, output.size());
    // The 16 words less the program itself; a value split or swallowed by the shell would change
    // the count. Positions are therefore one lower than in the full word list.
    ASSERT_EQ(args.size(), 15u) << line;
    EXPECT_EQ(args[1], in[0]);
    EXPECT_EQ(args[3], in[1]);
    EXPECT_EQ(args[7], in[2]);
    EXPECT_EQ(args[9], in[3]);
    EXPECT_EQ(args[14], "--logtostderr");
  }
}

}  // namespace
}  // namespace oracle
