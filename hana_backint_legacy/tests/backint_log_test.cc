/*
 * Checks the logger's on-disk ring, backint.log1 onwards, and the backint.log link that names the
 * file now written to. Most cases build a Logger on a temporary directory, write records through
 * Log and then read the ring files and the link back, so they judge what reached the disk as well
 * as the return codes. The LogRecord cases go through the process-wide g_logger instead, and must
 * leave its link as they found it. The last case shares one ring between forked processes.
 */
#include "hana_backint_legacy/backint_log.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "hana_backint_legacy/tests/legacy_test_env.h"
#include "testing/temp_dir.h"
#include "testing/test_users.h"

namespace backint {
namespace {

std::string ReadAll(const std::string& path) {
  std::string text;
  testing_kit::ReadWholeFile(path, &text);
  return text;
}

std::string LinkTarget(const std::string& link) {
  // readlink adds no terminating zero, so the string is built from the returned length. An error,
  // such as a path that is no link, gives an empty string, which no expected target equals.
  char buffer[4096];
  const ssize_t n = readlink(link.c_str(), buffer, sizeof(buffer));
  return n < 0 ? "" : std::string(buffer, static_cast<size_t>(n));
}

// Puts the "source : line ]" prefix and a tab in front of the text, the shape BACKINT_LOG
// produces. LastError gives back only what follows that prefix.
int Log(Logger* logger, const std::string& level, const std::string& text) {
  std::ostringstream record;
  record << "backint_log_test : 1 ]\t" << text;
  return logger->Write(level, record);
}

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override { logger_.InitInDirectory(dir_.path(), "backup", "1234"); }

  // Declared before logger_, whose initializer reads dir_.path(): members are constructed in
  // declaration order, so swapping the two would use dir_ before it exists.
  testing_kit::TempDir dir_;
  Logger logger_{dir_.path()};
};

TEST_F(LoggerTest, FirstRunMakesTheRingGroupReadableAndLinksTheFirstFile) {
  // A non-empty answer is the reason the test group could not be provided. The ownership checks
  // below would mean nothing then, so the test is skipped.
  const std::string why = testing_kit::EnsureTestUsers();
  if (!why.empty()) GTEST_SKIP() << why;
  logger_.InitInDirectory(dir_.path(), "backup", "1234");  // now sapsys exists
  for (int n = 1; n <= kLogRingSize; ++n) {
    struct stat st;
    // lstat does not follow links, so a link standing in for a ring file would fail the S_ISREG
    // check below.
    ASSERT_EQ(0, lstat(dir_.File("backint.log" + std::to_string(n)).c_str(), &st)) << n;
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The 07777 mask keeps the set-id and sticky bits in the comparison, so the mode must be 0660
    // and nothing more.
    EXPECT_EQ(0660u, st.st_mode & 07777) << n;
    EXPECT_EQ(0, st.st_size);
    struct group* gr = getgrnam(testing_kit::kSapGroup);
    ASSERT_NE(nullptr, gr);
    EXPECT_EQ(gr->gr_gid, st.st_gid) << n;
  }
  EXPECT_EQ(dir_.File("backint.log1"), LinkTarget(dir_.File("backint.log")));
  ASSERT_EQ(0, Log(&logger_, "INFO", "first"));
  EXPECT_NE(std::string::npos, ReadAll(dir_.File("backint.log1")).find("first"));
}

TEST_F(LoggerTest, LineFormatAndInMemoryCopies) {
  // The id has 20 digits while the pattern below expects its first 15, 123456789012345, so this
  // also covers the cut of long ids.
  logger_.InitInDirectory(dir_.path(), "backup", "12345678901234567890");
  ASSERT_EQ(0, Log(&logger_, "INFO", "hello"));
  ASSERT_EQ(0, Log(&logger_, "ERROR", "broken thing"));
  const std::string file = ReadAll(dir_.File("backint.log1"));
  const std::regex line(
      "[A-Z][a-z]{2} [0-9]{2}, [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}( [A-Za-z0-9+-]+)?"
      "\tProcess: " + std::to_string(getpid()) +
      " backup BackupId: 123456789012345 \t(INFO|ERROR)\tbackint_log_test : 1 \\]\t.*");
  std::istringstream lines(file);
  std::string l;
  int count = 0;
  while (std::getline(lines, l)) {
    EXPECT_TRUE(std::regex_match(l, line)) << l;
    ++count;
  }
  EXPECT_EQ(2, count);
  // Nothing has rotated yet, so file 1 holds each record written and must equal the copy in memory
  // byte for byte.
  EXPECT_EQ(file, logger_.AllLogs());
  EXPECT_EQ("broken thing", logger_.LastError());
  const std::string all = logger_.AllLogs();
  EXPECT_EQ(all.substr(0, all.find('\t')), file.substr(0, file.find('\t')));
}

TEST_F(LoggerTest, RotatesPastTheLimitAndWrapsFromTheTenthFile) {
  logger_.SetMaxLogFileSize(100);
  // The size is checked before a record is written, not after. File 1 is still empty here, so it
  // takes this record whole although 150 characters alone pass the limit of 100.
  ASSERT_EQ(0, Log(&logger_, "INFO", std::string(150, 'a')));
  // File 1 is over the limit: the next record opens file 2.
  ASSERT_EQ(0, Log(&logger_, "INFO", "second"));
  EXPECT_EQ(dir_.File("backint.log2"), LinkTarget(dir_.File("backint.log")));
  const std::string second = ReadAll(dir_.File("backint.log2"));
  // Position 0 means the marker line opens the file, ahead of the record that caused the rotation.
  EXPECT_EQ(0u, second.find("Writing in new file\n"));
  EXPECT_NE(std::string::npos, second.find("second"));
  EXPECT_EQ(std::string::npos, ReadAll(dir_.File("backint.log1")).find("second"));

  // A file exactly at the limit still takes the record.
  logger_.SetMaxLogFileSize(static_cast<int32_t>(second.size()));
  ASSERT_EQ(0, Log(&logger_, "INFO", "still two"));
  EXPECT_EQ(dir_.File("backint.log2"), LinkTarget(dir_.File("backint.log")));

  // From the tenth file the ring goes back to the first, truncated.
  logger_.SetMaxLogFileSize(0);
  // With a limit of 0, a file holding anything is over it. File 2 is not empty, so "to 3" opens
  // file 3 and so on, one file per record, until "to 10" opens file 10.
  for (int i = 3; i <= 10; ++i) ASSERT_EQ(0, Log(&logger_, "INFO", "to " + std::to_string(i)));
  EXPECT_EQ(dir_.File("backint.log10"), LinkTarget(dir_.File("backint.log")));
  ASSERT_EQ(0, Log(&logger_, "INFO", "wrapped"));
  EXPECT_EQ(dir_.File("backint.log1"), LinkTarget(dir_.File("backint.log")));
  const std::string first = ReadAll(dir_.File("backint.log1"));
  EXPECT_EQ(0u, first.find("Writing in new file\n"));
  // The 150 letters from the start of the test were in file 1, so their absence shows it was
  // emptied and not appended to.
  EXPECT_EQ(std::string::npos, first.find(std::string(150, 'a')));
}

TEST_F(LoggerTest, AnEarlierRunsPositionIsKept) {
  // Replaces the link made by SetUp with one to file 7, the state a previous run would leave.
  // Initializing again must not move it back to file 1.
  ASSERT_EQ(0, unlink(dir_.File("backint.log").c_str()));
  ASSERT_EQ(0, symlink(dir_.File("backint.log7").c_str(), dir_.File("backint.log").c_str()));
  logger_.InitInDirectory(dir_.path(), "backup", "1");
  ASSERT_EQ(0, Log(&logger_, "INFO", "seventh"));
  EXPECT_NE(std::string::npos, ReadAll(dir_.File("backint.log7")).find("seventh"));
}

TEST_F(LoggerTest, ALinkOutsideTheRingIsPointedBackWithoutTouchingItsTarget) {
  const std::string foreign = dir_.File("precious");
  ASSERT_TRUE(testing_kit::WriteWholeFile(foreign, "keep me\n"));
  ASSERT_EQ(0, unlink(dir_.File("backint.log").c_str()));
  ASSERT_EQ(0, symlink(foreign.c_str(), dir_.File("backint.log").c_str()));
  // The 8 bytes of the foreign file are over a limit of 0. Either appending to it or truncating it
  // in a rotation would change the text compared below.
  logger_.SetMaxLogFileSize(0);
  ASSERT_EQ(0, Log(&logger_, "INFO", "lands in the ring"));
  EXPECT_EQ("keep me\n", ReadAll(foreign));
  EXPECT_EQ(dir_.File("backint.log1"), LinkTarget(dir_.File("backint.log")));
  EXPECT_NE(std::string::npos, ReadAll(dir_.File("backint.log1")).find("lands in the ring"));
}

TEST_F(LoggerTest, ADirectoryReachedThroughALinkRotatesThroughTheRing) {
  const std::string via = dir_.File("via");
  // The link leads back to the directory that holds it. The existing backint.log names file 1
  // through dir_.path(), whereas this logger reaches the same file through via, so equal files
  // have unequal spellings.
  ASSERT_EQ(0, symlink(dir_.path().c_str(), via.c_str()));
  Logger logger(via);
  logger.SetMaxLogFileSize(10);
  ASSERT_EQ(0, Log(&logger, "INFO", "one"));
  // The record "one" made file 1 longer than 10 bytes, so this one must find its way to file 2
  // despite the differing spelling.
  ASSERT_EQ(0, Log(&logger, "INFO", "two"));
  EXPECT_NE(std::string::npos, ReadAll(dir_.File("backint.log1")).find("one"));
  EXPECT_NE(std::string::npos, ReadAll(dir_.File("backint.log2")).find("two"));
}

TEST(LoggerDirectoryTest, MissingOrWorldWritableDirectoryIsNotUsed) {
  testing_kit::TempDir dir;
  Logger missing(dir.File("absent"));
  EXPECT_EQ(-1, Log(&missing, "INFO", "x"));
  // A record that could not be written is not kept in memory either.
  EXPECT_EQ("", missing.AllLogs());

  // The mode is changed before the Logger is built, so neither its constructor nor the write may
  // create a ring file here.
  ASSERT_EQ(0, chmod(dir.path().c_str(), 0777));
  Logger open_to_all(dir.path());
  EXPECT_EQ(-1, Log(&open_to_all, "INFO", "x"));
  struct stat st;
  EXPECT_NE(0, lstat(dir.File("backint.log1").c_str(), &st));
  chmod(dir.path().c_str(), 0700);
}

TEST(LogRecordTest, ARecordThatCannotBeLoggedGoesToStandardError) {
  const std::string link = std::string(legacy_test::LegacyLogDirectory()) + "/backint.log";
  // The target is remembered because the link belongs to g_logger, which other tests in this
  // process also write through.
  const std::string target = LinkTarget(link);
  ASSERT_FALSE(target.empty());
  ASSERT_EQ(0, unlink(link.c_str()));
  ::testing::internal::CaptureStderr();
  { LogRecord("INFO").stream() << "not lost"; }
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Put back before the comparison, so a mismatch there still leaves g_logger usable.
  ASSERT_EQ(0, symlink(target.c_str(), link.c_str()));
  EXPECT_EQ(
      "Logging failed for not lost\nCaused by: Couldn't access symlink or the real logfile\n",
      err);
}

TEST(LogRecordTest, RecordTextStartsWithSourceBaseNameAndLine) {
  // The log in memory grows at its end, so cutting off this earlier length leaves just what the
  // test added.
  const std::string before = g_logger.AllLogs();
  ::testing::internal::CaptureStderr();
  // Must stay directly above the BACKINT_LOG statement, since the expected text contains that
  // statement's own line.
  const int line = __LINE__ + 1;
  BACKINT_LOG(ERROR) << "record " << 42;
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string added = g_logger.AllLogs().substr(before.size());
  EXPECT_NE(std::string::npos,
            added.find("\tERROR\tbackint_log_test : " + std::to_string(line) + " ]\trecord 42\n"))
      << added;
  // An ERROR is echoed to standard error as bare text without time or source, whereas the INFO and
  // WARNING below print nothing there and leave LastError alone.
  EXPECT_EQ("record 42\n", err);
  EXPECT_EQ("record 42", g_logger.LastError());

  ::testing::internal::CaptureStderr();
  BACKINT_LOG(INFO) << "quiet";
  BACKINT_LOG(WARNING) << "quiet too";
  EXPECT_EQ("", ::testing::internal::GetCapturedStderr());
  EXPECT_EQ("record 42", g_logger.LastError());
  EXPECT_NE(std::string::npos, g_logger.AllLogs().find("\tWARNING\tbackint_log_test : "));
}

// Several processes, each with several threads, write through one ring that
// rotates under them: every line lands exactly once and whole.
TEST(LoggerProcessesTest, LinesStayWholeAcrossProcessesAndThreads) {
  testing_kit::TempDir dir;
  Logger logger(dir.path());
  logger.InitInDirectory(dir.path(), "backup", "multi");
  // 4 processes x 4 threads x 150 records is 2400 lines of roughly 160 bytes, which fills about
  // six files of 64 KiB: enough to rotate, yet short of a wrap.
  logger.SetMaxLogFileSize(64 * 1024);
  constexpr int kProcesses = 4;
  constexpr int kThreads = 4;
  constexpr int kRecords = 150;
  const std::string pad(60, 'x');
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while the thread runs. The rest may
        // be captured by reference, as the threads are joined before the child ends.
        threads.emplace_back([&, t] {
          for (int s = 0; s < kRecords; ++s) {
            Log(&logger, "INFO",
                "p" + std::to_string(p) + " t" + std::to_string(t) + " s" + std::to_string(s) +
                    " " + pad);
          }
        });
      }
      for (auto& th : threads) th.join();
      // Ends the child at once. Falling through would have it fork further children and run the
      // checks itself, and a normal exit could flush output buffers copied from the parent a
      // second time.
      _exit(0);
    }
    children.push_back(pid);
  }
  // The files are read only after the last child has ended, so no line can still be on its way.
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const std::regex record(".*\tProcess: [0-9]+ backup BackupId: multi \tINFO\t"
                          "backint_log_test : 1 \\]\tp([0-9]+) t([0-9]+) s([0-9]+) x{60}");
  std::set<std::string> seen;
  int files_used = 0;
  for (int n = 1; n <= kLogRingSize; ++n) {
    std::istringstream in(ReadAll(dir.File("backint.log" + std::to_string(n))));
    std::string line;
    bool any = false;
    while (std::getline(in, line)) {
      any = true;
      if (line == "Writing in new file") continue;
      std::smatch m;
      // The whole line must match, so two records run together or a torn one fails here.
      ASSERT_TRUE(std::regex_match(line, m, record)) << "file " << n << ": " << line;
      // The key is process/thread/record, such as 2/3/149. insert reports false for a key already
      // present, which exposes a line written twice.
      EXPECT_TRUE(seen.insert(m[1].str() + "/" + m[2].str() + "/" + m[3].str()).second) << line;
    }
    files_used += any ? 1 : 0;
  }
  // Since duplicates were ruled out above, 2400 distinct keys mean that no record was lost.
  EXPECT_EQ(static_cast<size_t>(kProcesses * kThreads * kRecords), seen.size());
  EXPECT_GE(files_used, 3);
  EXPECT_LT(files_used, kLogRingSize);  // no wrap, so nothing was overwritten
}

}  // namespace
}  // namespace backint
