// The alert-log tail copy: which bytes reach the copy, and which logs and
// target directories are refused. Root: the trace directory and its log
// belong to the Oracle test user, as on a database host.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"
#include "testing/test_users.h"
#include "utils/filesystem_interface.h"
#include "vxa/backup_agent_oracle.h"
#include "vxa/tests/backup_agent_oracle_test_kit.h"

namespace {

// Runs the alert log tail copy as root on a trace directory owned by the Oracle test user and
// checks the copied bytes, the copy's mode and owner, and the exact text of each refusal. SetUp
// prepares the trace directory, WriteLog puts a log of a chosen owner into it, and Copy calls the
// function under test with a default SID and job id that match the name Target gives. Tests that
// expect a refusal break one condition at a time, so the message can be tied to that condition.
// Without root or the test users the tests are skipped.
class AlertLogTailTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    const std::string why = testing_kit::EnsureTestUsers();
    if (!why.empty()) GTEST_SKIP() << why;
    oracle_uid_ = oracle_handler_test::UidOf(testing_kit::kOracleUser);
    // The ownership cases need an Oracle user distinct from root.
    ASSERT_NE(oracle_uid_, 0u);
    trace_ = dir_.File("trace");
    ASSERT_EQ(::mkdir(trace_.c_str(), 0755), 0);
    ASSERT_EQ(::chown(trace_.c_str(), oracle_uid_, -1), 0);
    // Only the path is set here: the copy has to create both directory levels. The trailing slash
    // matters, as Target appends the file name directly.
    target_dir_ = dir_.File("copies/alert_logs/");
  }

  void WriteLog(const std::string& content, uid_t owner) {
    const std::string path = trace_ + "/alert_ORCL.log";
    ASSERT_TRUE(testing_kit::WriteWholeFile(path, content));
    ASSERT_EQ(::chown(path.c_str(), owner, -1), 0);
  }

  utils::Status Copy(int64_t count, const std::string& sid = "ORCL",
                     const std::string& job = "job-1") {
    return vxa::CopyAlertLogTail(trace_, sid, job, count, target_dir_, fs_.get());
  }

  std::string Target() const { return target_dir_ + "alert_ORCL_job-1.log"; }

  std::string Slurp(const std::string& path) const {
    std::string s;
    testing_kit::ReadWholeFile(path, &s);
    return s;
  }

  testing_kit::TempDir dir_;
  std::shared_ptr<utils::filesystem::FileSystemInterface> fs_ =
      utils::filesystem::FileSystemInterface::GetDefault();
  uid_t oracle_uid_ = 0;
  std::string trace_;
  std::string target_dir_;
};

TEST_F(AlertLogTailTest, TheLastBytesAreCopiedWithTheirNulBytes) {
  // The explicit length keeps the embedded NUL bytes; without it the string would end after "ab".
  const std::string log("ab\0cd\0efgh", 10);
  WriteLog(log, oracle_uid_);
  struct Case {
    int64_t count;
    std::string want;
  } cases[] = {{3, std::string("fgh")},
               {7, std::string("cd\0efgh", 7)},
               {10, log},
               {25, log},
               {0, std::string()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    // Longer than the log, so a copy that did not truncate an existing target would leave old
    // bytes at its end.
    testing_kit::WriteWholeFile(Target(), "older content, longer than any window");
    const utils::Status s = Copy(c.count);
    ASSERT_TRUE(s.ok()) << s.ToString();
    EXPECT_EQ(Slurp(Target()), c.want);
    struct stat st;
    ASSERT_EQ(::stat(Target().c_str(), &st), 0);
    // The mask includes the setuid, setgid and sticky bits, so these must be clear as well.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, 0u);
  }
}

TEST_F(AlertLogTailTest, ALargeLogIsCopiedInChunks) {
  std::string log;
  // Numbered lines make the content differ from place to place, so a chunk that is lost, repeated
  // or out of order shows up.
  for (int i = 0; log.size() < (3u << 20); ++i) log += std::to_string(i) + '\n';
  WriteLog(log, oracle_uid_);
  // 2,097,169 bytes: the odd 17 leaves a partial piece after any power-of-two chunk size above one
  // byte.
  const int64_t count = (2 << 20) + 17;
  ASSERT_TRUE(Copy(count).ok());
  EXPECT_EQ(Slurp(Target()), log.substr(log.size() - count));
}

TEST_F(AlertLogTailTest, LinksOtherOwnersAndOtherFilesAreRefused) {
  const std::string source = trace_ + "/alert_ORCL.log";
  // A link at the log's name, even to a file of the right owner.
  const std::string real = trace_ + "/real.log";
  testing_kit::WriteWholeFile(real, "secret");
  ASSERT_EQ(::chown(real.c_str(), oracle_uid_, -1), 0);
  ASSERT_EQ(::symlink(real.c_str(), source.c_str()), 0);
  utils::Status s = Copy(10);
  EXPECT_EQ(s.Message(), "Failed to get the file size of the alert log file " + source +
                             ", errno = " + std::to_string(ELOOP));
  // Must go before the next WriteLog, which would otherwise write through the link into real.log.
  ASSERT_EQ(::unlink(source.c_str()), 0);

  const std::string refused =
      "Alert log file " + source + " is not a regular file owned by the owner of its trace "
      "directory";
  WriteLog("root's own", 0);
  EXPECT_EQ(Copy(10).Message(), refused);
  ASSERT_EQ(::unlink(source.c_str()), 0);

  // The FIFO gets the right owner, so only its type can be the reason. It has no writer, so a
  // plain blocking open for reading would hang here.
  ASSERT_EQ(::mkfifo(source.c_str(), 0600), 0);
  ASSERT_EQ(::chown(source.c_str(), oracle_uid_, -1), 0);
  EXPECT_EQ(Copy(10).Message(), refused);
  ASSERT_EQ(::unlink(source.c_str()), 0);

  // A root-owned trace directory is never taken as the Oracle user's.
  ASSERT_EQ(::chown(trace_.c_str(), 0, -1), 0);
  // Log and directory now have the same owner, yet the copy is refused: matching owners are not
  // enough when that owner is root.
  WriteLog("root's own", 0);
  EXPECT_EQ(Copy(10).Message(), refused);
  struct stat st;
  // None of the refused copies may have left a target file.
  EXPECT_NE(::lstat(Target().c_str(), &st), 0);
}

TEST_F(AlertLogTailTest, AMissingLogLeavesTheTargetDirectoryUntouched) {
  const utils::Status s = Copy(10);
  EXPECT_EQ(s.Message(), "Failed to get the file size of the alert log file " + trace_ +
                             "/alert_ORCL.log, errno = 2");
  struct stat st;
  // The log is checked before any directory is made, so not even the upper level exists.
  EXPECT_NE(::lstat(dir_.File("copies").c_str(), &st), 0);
}

TEST_F(AlertLogTailTest, BadCountsNamesAndTargetDirectoriesAreRefused) {
  // A valid log, so each refusal below comes from the arguments or the target directory.
  WriteLog("log", oracle_uid_);
  EXPECT_EQ(Copy(-1).Message(),
            "Number of bytes to copy from the alert log can not be negative: -1");
  const std::string names =
      "Instance SID and job id may hold only letters, digits and _-.:+$#@ while copying "
      "Oracle alert logs";
  EXPECT_EQ(Copy(3, "../ORCL").Message(), names);
  EXPECT_EQ(Copy(3, "ORCL", "a/b").Message(), names);
  // With the length of 3 the NUL stays inside the job id; cut at the NUL it would be the
  // acceptable "a".
  EXPECT_EQ(Copy(3, "ORCL", std::string("a\0b", 3)).Message(), names);

  // A link in place of the target directory, and a directory of another user.
  ASSERT_EQ(::mkdir(dir_.File("copies").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(dir_.File("elsewhere").c_str(), 0755), 0);
  // The link leads to a directory root owns, so its target alone would pass an owner check. Since
  // target_dir_ ends in a slash, path lookup follows this link unless the slash is removed first.
  ASSERT_EQ(::symlink(dir_.File("elsewhere").c_str(), dir_.File("copies/alert_logs").c_str()), 0);
  EXPECT_EQ(Copy(3).Message(),
            "Directory " + target_dir_ + " is not a directory owned by the agent");
  EXPECT_TRUE(Slurp(dir_.File("elsewhere/alert_ORCL_job-1.log")).empty());
  ASSERT_EQ(::unlink(dir_.File("copies/alert_logs").c_str()), 0);
  ASSERT_EQ(::mkdir(dir_.File("copies/alert_logs").c_str(), 0755), 0);
  // Now a real directory, wrong only in its owner; the message is the same as for the link.
  ASSERT_EQ(::chown(dir_.File("copies/alert_logs").c_str(), oracle_uid_, -1), 0);
  EXPECT_EQ(Copy(3).Message(),
            "Directory " + target_dir_ + " is not a directory owned by the agent");
}

}  // namespace
