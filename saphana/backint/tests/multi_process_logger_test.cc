// The shared log ring: preparation, line form, rotation, canonical paths,
// failures, and many processes and threads writing at once.
#include "saphana/backint/multi_process_logger.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/regex.hpp>
#include <gtest/gtest.h>

#include "testing/temp_dir.h"
#include "testing/test_users.h"

namespace logger {
namespace {

using testing_kit::ReadWholeFile;
using testing_kit::TempDir;
using testing_kit::WriteWholeFile;

// Drives the ring of ten numbered log files, and the symlink that names the current one, inside a
// temporary directory, then judges the outcome by reading files and link back. The fixture makes
// the directory and hands out loggers through Make(). Records go in through a Log stream, which
// writes when its temporary object ends, or through PrintLog() directly. The stress tests pair
// RunWriters(), which forks processes that each create their own logger on the same directory,
// with ExpectEveryRecordOnce(), which parses the ring and counts records by process, thread and
// number.
std::string Read(const std::string& path) {
  std::string text;
  ReadWholeFile(path, &text);
  return text;
}

// readlink() adds no terminating NUL, so the string is built from the returned length. A missing
// link gives "", which matches no expected target.
std::string LinkTarget(const std::string& link) {
  char buf[4096];
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof(buf));
  return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
}

// A final line feed yields no extra entry, while an empty line in the middle does: "a\n\nb" gives
// "a", "" and "b".
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

class MultiProcessLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.File("log");
    ASSERT_EQ(::mkdir(dir_.c_str(), 0750), 0);
    link_ = dir_ + "/backint.log";
  }
  // A failed Create() is recorded but does not stop the test, so the result can be null.
  std::shared_ptr<MultiProcessLogger> Make(int64_t limit) {
    std::shared_ptr<MultiProcessLogger> log;
    utils::Status s = MultiProcessLogger::Create(dir_, "backint.log", "backup BackupId: 7", limit,
                                                 &log);
    EXPECT_TRUE(s.ok()) << s.Message();
    return log;
  }
  std::string File(int n) const { return link_ + std::to_string(n); }

  TempDir tmp_;
  std::string dir_;
  std::string link_;
};

TEST_F(MultiProcessLoggerTest, FirstRunPreparesTheRingAndWritesTheLineForm) {
  const bool have_group = testing_kit::EnsureTestUsers().empty();
  auto log = Make(1 << 20);
  ASSERT_NE(log, nullptr);
  for (int i = 1; i <= 10; ++i) {
    struct stat st;
    ASSERT_EQ(::lstat(File(i).c_str(), &st), 0) << i;
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The mask keeps the setuid, setgid and sticky bits, so any of them set would fail the
    // comparison too.
    EXPECT_EQ(st.st_mode & 07777, 0660u) << i;
    EXPECT_EQ(st.st_size, 0);
    if (have_group) {
      struct group* g = ::getgrnam(testing_kit::kSapGroup);
      ASSERT_NE(g, nullptr);
      EXPECT_EQ(st.st_gid, g->gr_gid) << i;
    }
  }
  EXPECT_EQ(LinkTarget(link_), File(1));

  { Log("INFO", log).stream() << "src : 1 ]\tfirst\n"; }
  { Log("WARNING", log).stream() << "src : 2 ]\tsecond"; }
  // Two records give three lines: the first message brings its own line feed and the logger adds
  // another, which leaves an empty line between them.
  const std::vector<std::string> lines = Lines(Read(File(1)));
  ASSERT_EQ(lines.size(), 3u);
  const boost::regex form("\\d{4}-\\d\\d-\\d\\d_\\d\\d:\\d\\d:\\d\\d\\.\\d{6}\\tProcess: " +
                        std::to_string(::getpid()) +
                        " backup BackupId: 7 \\t(INFO|WARNING)\\tsrc : \\d ]\\t.*");
  EXPECT_TRUE(boost::regex_match(lines[0], form)) << lines[0];
  EXPECT_EQ(lines[1], "");  // the message's own line end
  EXPECT_TRUE(boost::regex_match(lines[2], form)) << lines[2];
  EXPECT_NE(lines[2].find("\tWARNING\tsrc : 2 ]\tsecond"), std::string::npos);
}

// Creating a logger must neither point an existing link back to the first file nor truncate the
// file it names.
TEST_F(MultiProcessLoggerTest, ExistingLinkAndFilesAreKept) {
  ASSERT_TRUE(WriteWholeFile(File(7), "earlier\n"));
  ASSERT_EQ(::symlink(File(7).c_str(), link_.c_str()), 0);
  auto log = Make(1 << 20);
  EXPECT_EQ(log->PrintLog("INFO", "x : 1 ]\tnext"), 0);
  EXPECT_EQ(LinkTarget(link_), File(7));
  const std::string text = Read(File(7));
  EXPECT_EQ(text.rfind("earlier\n", 0), 0u);
  EXPECT_NE(text.find("next"), std::string::npos);
}

TEST_F(MultiProcessLoggerTest, RotationTable) {
  const int64_t limit = 100;
  const struct {
    const char* name;
    std::string current;
    // Size of the current file before the record is written. Only a size above the limit rotates:
    // 100 stays, although the record then takes the file past 100, and 101 moves on.
    int64_t size;
    std::string next;  // empty: no rotation
  } cases[] = {
      {"at the limit", File(3), limit, ""},
      {"above the limit", File(3), limit + 1, File(4)},
      {"tenth to first", File(10), limit + 1, File(1)},
      {"outside the ring rotates into itself", dir_ + "/other", limit + 1, dir_ + "/other"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Old text in all ten files makes a missing truncation visible, since the rotated-to file must
    // hold just the marker line and the record.
    for (int i = 1; i <= 10; ++i) ASSERT_TRUE(WriteWholeFile(File(i), "old\n"));
    // Written after the loop, because for ring members it replaces the "old" text just put there.
    ASSERT_TRUE(WriteWholeFile(c.current, std::string(static_cast<size_t>(c.size), 'x')));
    ::unlink(link_.c_str());
    ASSERT_EQ(::symlink(c.current.c_str(), link_.c_str()), 0);
    auto log = Make(limit);
    ASSERT_EQ(log->PrintLog("INFO", "s : 1 ]\trecord"), 0);
    if (c.next.empty()) {
      EXPECT_EQ(LinkTarget(link_), c.current);
      // The leading bytes are still there, so the record was appended.
      EXPECT_EQ(Read(c.current).substr(0, static_cast<size_t>(c.size)),
                std::string(static_cast<size_t>(c.size), 'x'));
    } else {
      EXPECT_EQ(LinkTarget(link_), c.next);
      const std::string text = Read(c.next);
      EXPECT_EQ(text.rfind("Writing in new file\n", 0), 0u) << text;
      EXPECT_EQ(Lines(text).size(), 2u);
      EXPECT_NE(text.find("\trecord\n"), std::string::npos);
    }
  }
}

TEST_F(MultiProcessLoggerTest, RingPathsAreCanonicalThroughALinkedDirectory) {
  const std::string alias = tmp_.File("alias");
  ASSERT_EQ(::symlink(dir_.c_str(), alias.c_str()), 0);
  std::shared_ptr<MultiProcessLogger> log;
  // The limit of 10 is shorter than any record. The first one finds an empty file and stays in it;
  // the second finds more than 10 bytes and rotates. Names kept in their alias form would not
  // match the link's target, which would then count as outside the ring.
  ASSERT_TRUE(MultiProcessLogger::Create(alias + "/", "backint.log", "h", 10, &log).ok());
  EXPECT_EQ(log->link_path(), link_);
  EXPECT_EQ(log->log_files()[0], File(1));
  ASSERT_EQ(log->PrintLog("INFO", "s : 1 ]\tone"), 0);
  ASSERT_EQ(log->PrintLog("INFO", "s : 1 ]\ttwo"), 0);
  // The second record moved on to the next file instead of truncating.
  EXPECT_EQ(LinkTarget(link_), File(2));
  EXPECT_NE(Read(File(1)).find("\tone\n"), std::string::npos);
  EXPECT_NE(Read(File(2)).find("\ttwo\n"), std::string::npos);
}

TEST_F(MultiProcessLoggerTest, UnsafeOrMissingDirectoriesAreRefused) {
  std::shared_ptr<MultiProcessLogger> log;
  EXPECT_FALSE(MultiProcessLogger::Create(tmp_.File("absent"), "backint.log", "h", 1, &log).ok());
  ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);
  utils::Status s = MultiProcessLogger::Create(dir_, "backint.log", "h", 1, &log);
  EXPECT_FALSE(s.ok());
  EXPECT_NE(s.Message().find("writable by others"), std::string::npos);
  // Both refusals leave the output pointer untouched.
  EXPECT_EQ(log, nullptr);
  struct stat st;
  EXPECT_NE(::lstat(File(1).c_str(), &st), 0);  // nothing was created
}

TEST_F(MultiProcessLoggerTest, FailuresAreReportedAndErrorsReachStandardError) {
  auto log = Make(1 << 20);
  // ERROR records also go to standard error, message only.
  const std::string err_file = tmp_.File("stderr");
  // Keeps the real standard error, so that the test's own messages can go there again after the
  // capture.
  const int saved = ::dup(STDERR_FILENO);
  const int fd = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ::dup2(fd, STDERR_FILENO);
  ::close(fd);
  { Log("ERROR", log).stream() << "src : 9 ]\tbroken"; }
  { Log("INFO", log).stream() << "src : 9 ]\tquiet"; }
  // With the link gone a logger can no longer find its current file, which forces the fallback to
  // standard error.
  ASSERT_EQ(::unlink(link_.c_str()), 0);
  { Log("INFO", log).stream() << "src : 9 ]\tlost link"; }
  { Log("INFO", nullptr).stream() << "src : 9 ]\tno logger"; }
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  // The ERROR record loses its source prefix here, while the fallback lines keep theirs. The
  // "quiet" record is absent because it reached the log file. The "Defaulting" text has no line
  // end, so the next message follows on the same line.
  EXPECT_EQ(Read(err_file),
            "broken\n"
            "Logging failed for src : 9 ]\tlost link\n"
            "Caused by: Couldn't access symlink or the real logfile\n"
            "Couldn't find a logger to use. Defaulting to std::err."
            "Logging failed for: src : 9 ]\tno logger\n");
  EXPECT_NE(Read(File(1)).find("\tERROR\tsrc : 9 ]\tbroken\n"), std::string::npos);
  EXPECT_EQ(log->PrintLog("INFO", "x"), -1);
}

// procs processes of threads threads each write records records; returns
// once all have ended (false when one failed).
bool RunWriters(const std::string& dir, int64_t limit, int procs, int threads, int records) {
  std::vector<pid_t> children;
  for (int p = 0; p < procs; ++p) {
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    // The logger is created after the fork, so no logger state is shared with the parent or the
    // other child.
    if (pid == 0) {
      std::shared_ptr<MultiProcessLogger> log;
      if (!MultiProcessLogger::Create(dir, "backint.log", "backup BackupId: x", limit, &log)
               .ok()) {
        ::_exit(2);
      }
      std::vector<std::thread> workers;
      for (int t = 0; t < threads; ++t) {
        // p and t are copied because t changes while threads start; log can be captured by
        // reference because the workers are joined before the child ends.
        workers.emplace_back([&log, p, t, records] {
          for (int i = 0; i < records; ++i) {
            Log("INFO", log).stream() << "stress : 1 ]\tp" << p << " t" << t << " n" << i;
          }
        });
      }
      // _exit() does not wait for threads, so leaving without the joins would cut records off.
      for (auto& w : workers) w.join();
      ::_exit(0);
    }
    children.push_back(pid);
  }
  bool ok = true;
  // Goes on waiting after a failure, so that no child is still writing when the files are checked.
  for (pid_t c : children) {
    int status = 0;
    if (::waitpid(c, &status, 0) != c || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      ok = false;
    }
  }
  return ok;
}

// Every record once, whole, across the ring.
void ExpectEveryRecordOnce(const std::string& link, int procs, int threads, int records) {
  const boost::regex form(
      "\\d{4}-\\d\\d-\\d\\d_\\d\\d:\\d\\d:\\d\\d\\.\\d{6}\\tProcess: \\d+ backup BackupId: x "
      "\\tINFO\\tstress : 1 ]\\tp(\\d+) t(\\d+) n(\\d+)");
  std::vector<int> seen(static_cast<size_t>(procs * threads * records), 0);
  int torn = 0;
  for (int f = 1; f <= 10; ++f) {
    for (const std::string& line : Lines(Read(link + std::to_string(f)))) {
      if (line == "Writing in new file") continue;
      boost::smatch m;
      if (!boost::regex_match(line, m, form)) {
        // Reports the first four torn lines and merely counts the rest.
        if (++torn < 5) ADD_FAILURE() << "torn line: " << line;
        continue;
      }
      const int p = std::stoi(m[1].str()), t = std::stoi(m[2].str()), n = std::stoi(m[3].str());
      // With 4 threads and 500 records, p1 t2 n3 lands at (1 * 4 + 2) * 500 + 3 = 3003 of 4000
      // counters.
      ++seen[static_cast<size_t>((p * threads + t) * records + n)];
    }
  }
  EXPECT_EQ(torn, 0);
  int missing = 0, doubled = 0;
  for (int s : seen) {
    if (s == 0) ++missing;
    if (s > 1) ++doubled;
  }
  EXPECT_EQ(missing, 0);
  EXPECT_EQ(doubled, 0);
}

int RecordsPerThread() {
  const char* env = std::getenv("VLM_BACKINT_LOG_STRESS_RECORDS");
  // atoi() gives 0 for text that is no number, so such a value falls back to 50000 as well.
  return env != nullptr && std::atoi(env) > 0 ? std::atoi(env) : 50000;
}

TEST_F(MultiProcessLoggerTest, ProcessesAndThreadsLoseAndTearNoLine) {
  const int records = RecordsPerThread();
  // The limit of 2^40 bytes is out of reach, so this run tests plain appending without rotation.
  ASSERT_TRUE(RunWriters(dir_, int64_t{1} << 40, 2, 4, records));
  ExpectEveryRecordOnce(link_, 2, 4, records);
  EXPECT_EQ(LinkTarget(link_), File(1));
}

TEST_F(MultiProcessLoggerTest, RotationUnderContentionLosesNoLine) {
  // About 400 KiB of records against 64 KiB files: several rotations, no wrap.
  ASSERT_TRUE(RunWriters(dir_, 64 * 1024, 2, 4, 500));
  ExpectEveryRecordOnce(link_, 2, 4, 500);
  EXPECT_NE(LinkTarget(link_), File(1));
  // Starts at the second file, since the first was not entered by a rotation and has no marker.
  // Empty files were not reached.
  for (int f = 2; f <= 10; ++f) {
    const std::string text = Read(File(f));
    if (text.empty()) continue;
    EXPECT_EQ(text.rfind("Writing in new file\n", 0), 0u) << f;
  }
}

}  // namespace
}  // namespace logger
