// The inject library preloaded into the probe program, against the ingest
// server and its in-memory node: forked children (closing every descriptor,
// reading files of their own at the same time as the parent, forking while
// another thread is inside a call), copies of placeholders (F_DUPFD,
// F_DUPFD_CLOEXEC, dup, dup2, dup3), numbers closed behind the library's
// back and reused, and calls the library does not see.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "inject/tests/ingest_road.h"
#include "inject/tests/inject_test_kit.h"
#include "testing/temp_dir.h"

namespace {

using inject_test::Hex;
using inject_test::IngestRoad;
using inject_test::PatternBytes;
using inject_test::ProbeResult;

std::string Str(long long v) { return std::to_string(v); }

constexpr size_t kSize = 64 << 10;

// The probe's check pattern, each byte inverted: a second file's content.
std::string Complement(const std::string& data) {
  std::string out = data;
  for (char& c : out) c = static_cast<char>(~c);
  return out;
}

std::string PreadLine(size_t count, size_t offset) {
  return "pread64 " + Str(static_cast<long long>(count)) + " 0 " +
         Hex(PatternBytes(offset + count).substr(offset));
}

TEST_F(IngestRoad, AChildClosingEveryDescriptorLeavesTheParentsFileOpen) {
  files_->AddFile("/node/dir/a", PatternBytes(kSize));
  const ProbeResult r = Run({"open64", "/mnt/src/dir/a", Str(O_RDONLY), "0",
                             "pread64", "$0", "8", "0", "fork_close",
                             "pread64", "$0", "8", "100", "close", "$0"});
  EXPECT_EQ(r.lines, (std::vector<std::string>{"open64 fd 0", PreadLine(8, 0), "fork_close 0",
                                               PreadLine(8, 100), "close 0 0"}))
      << r.err;
  // Only the parent's own close reached the node.
  EXPECT_EQ(Calls("closeRegularFile"), 1);
}

TEST_F(IngestRoad, ParentAndChildReadTheirOwnFilesAtOnce) {
  files_->AddFile("/node/dir/a", PatternBytes(kSize));
  files_->AddFile("/node/dir/b", Complement(PatternBytes(kSize)));
  // The child opens b on its own connection.
  const ProbeResult r = Run({"open64", "/mnt/src/dir/a", Str(O_RDONLY), "0",
                             "fork_pread", "$0", "/mnt/src/dir/b", Str(kSize), "2000",
                             "pread64", "$0", "16", "4096", "close", "$0"});
  // Neither side had a wrong byte or a failed read, and the parent's
  // reads after the child's end are right.
  EXPECT_EQ(r.lines, (std::vector<std::string>{"open64 fd 0", "fork_pread 0 0 0 0",
                                               PreadLine(16, 4096), "close 0 0"}))
      << r.err;
  const auto opens = files_->opens();
  ASSERT_EQ(opens.size(), 2u);
  EXPECT_EQ(opens[1].path, "/node/dir/b");
  EXPECT_EQ(node_->connections_opened(), 2);
}

TEST_F(IngestRoad, AForkWhileAnotherThreadIsInACallLeavesBothSidesRight) {
  files_->AddFile("/node/dir/a", PatternBytes(kSize));
  const ProbeResult r = Run({"open64", "/mnt/src/dir/a", Str(O_RDONLY), "0",
                             "fork_busy", "$0", Str(kSize), "20",
                             "pread64", "$0", "16", "8192"});
  // Every child's read of the parent's file failed with EBADF and the child
  // ended; the thread's reads were right.
  EXPECT_EQ(r.lines, (std::vector<std::string>{"open64 fd 0", "fork_busy 20 0 0 0 0",
                                               PreadLine(16, 8192)}))
      << r.err;
}

TEST_F(IngestRoad, CopiesShareTheFileAndItsPosition) {
  struct Case {
    const char* how;
    int cloexec;
  };
  const Case cases[] = {
      {"F_DUPFD", 0}, {"F_DUPFD_CLOEXEC", 1}, {"dup", 0}, {"dup2", 0}, {"dup3", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    const std::string name = std::string("/dir/") + c.how;
    const int closes = Calls("closeRegularFile");
    const ProbeResult r = Run({"open64", "/mnt/src" + name, Str(O_RDWR | O_CREAT), "0600",
                               "copy", c.how, "$0", "40", "cloexec", "$1",
                               "write", "$1", "hello", "lseek", "$0", "0", Str(SEEK_CUR),
                               "write", "$0", " world", "close", "$0",
                               "write", "$1", "!", "lseek", "$1", "0", Str(SEEK_CUR),
                               "close", "$1"});
    EXPECT_EQ(r.lines, (std::vector<std::string>{"open64 fd 0", "copy fd 0",
                                                 "cloexec " + Str(c.cloexec), "write 5 0",
                                                 "lseek 5 0", "write 6 0", "close 0 0",
                                                 "write 1 0", "lseek 12 0", "close 0 0"}))
        << r.err;
    std::string content;
    ASSERT_TRUE(files_->GetFile("/node" + name, &content));
    EXPECT_EQ(content, "hello world!");
    // One close, for the last copy.
    EXPECT_EQ(Calls("closeRegularFile") - closes, 1);
  }
}

TEST_F(IngestRoad, ACopyOntoAPlaceholderClosesItFirst) {
  files_->AddFile("/node/dir/a", "");
  files_->AddFile("/node/dir/b", "b's");
  testing_kit::TempDir dir;
  const std::string local = dir.File("local");
  const ProbeResult r = Run({"open64", "/mnt/src/dir/a", Str(O_RDWR), "0",   // $0
                             "open64", "/mnt/src/dir/b", Str(O_RDWR), "0",   // $1
                             "copy", "dup2", "$0", "$1",                     // $2
                             "same", "$1", "$2", "write", "$1", "to a",
                             "close", "$0", "close", "$1",
                             "open64", "/mnt/src/dir/b", Str(O_RDWR), "0",   // $3
                             "copy", "dup2", "99", "$3",                     // $4, fails
                             "write", "$3", "B",
                             "open", local, Str(O_RDWR | O_CREAT),           // $5
                             "copy", "dup3", "$5", "$3",                     // $6
                             "write", "$3", "local", "close", "$3", "close", "$5"});
  EXPECT_EQ(r.lines, (std::vector<std::string>{
                         "open64 fd 0", "open64 fd 0", "copy fd 0", "same 1", "write 4 0",
                         "close 0 0", "close 0 0", "open64 fd 0", "copy -1 9", "write 1 0",
                         "open fd 0", "copy fd 0", "write 5 0", "close 0 0", "close 0 0"}))
      << r.err;
  std::string content;
  ASSERT_TRUE(files_->GetFile("/node/dir/a", &content));
  EXPECT_EQ(content, "to a");
  ASSERT_TRUE(files_->GetFile("/node/dir/b", &content));
  EXPECT_EQ(content, "B's");
  ASSERT_TRUE(testing_kit::ReadWholeFile(local, &content));
  EXPECT_EQ(content, "local");
  // b was closed by the copy onto it, before the write through that number;
  // the failed copy closed nothing.
  EXPECT_EQ(files_->methods(),
            (std::vector<std::string>{"openRegularFile", "openRegularFile", "closeRegularFile",
                                      "writeRegularFile", "closeRegularFile", "openRegularFile",
                                      "writeRegularFile", "closeRegularFile"}));
}

TEST_F(IngestRoad, ANumberClosedBehindTheLibrarysBackServesItsNewFile) {
  for (const char* how : {"close_range", "fdopen_close"}) {
    SCOPED_TRACE(how);
    files_->AddFile("/node/dir/a", "");
    const int closes = Calls("closeRegularFile");
    testing_kit::TempDir dir;
    const std::string local = dir.File("local");
    const ProbeResult r = Run({"open64", "/mnt/src/dir/a", Str(O_RDWR), "0",  // $0
                               "write", "$0", "remote", how, "$0",
                               "open", local, Str(O_RDWR | O_CREAT),          // $1
                               "same", "$0", "$1", "write", "$1", "local",
                               "pread64", "$1", "5", "0", "close", "$1"});
    EXPECT_EQ(r.lines, (std::vector<std::string>{"open64 fd 0", "write 6 0",
                                                 std::string(how) + " 0 0", "open fd 0", "same 1",
                                                 "write 5 0", "pread64 5 16 " + Hex("local"),
                                                 "close 0 0"}))
        << r.err;
    std::string content;
    ASSERT_TRUE(files_->GetFile("/node/dir/a", &content));
    EXPECT_EQ(content, "remote");
    ASSERT_TRUE(testing_kit::ReadWholeFile(local, &content));
    EXPECT_EQ(content, "local");
    EXPECT_EQ(Calls("closeRegularFile") - closes, 1);
  }
}

TEST_F(IngestRoad, CallsTheLibraryDoesNotSeeFail) {
  files_->AddFile("/node/dir/a", "");
  const ProbeResult r = Run({"open64", "/mnt/src/dir/a", Str(O_RDWR), "0",
                             "writev", "$0", "lost", "readv", "$0", "10",
                             "fdopen_write", "$0", "lost too", "write", "$0", "seen",
                             "close", "$0"});
  // writev and readv reach the placeholder, which refuses both; the
  // C library's fdopen refuses a stream for writing on it.
  EXPECT_EQ(r.lines, (std::vector<std::string>{"open64 fd 0", "writev -1 9", "readv -1 9",
                                               "fdopen_write 0 -1 22", "write 4 0", "close 0 0"}))
      << r.err;
  std::string content;
  ASSERT_TRUE(files_->GetFile("/node/dir/a", &content));
  EXPECT_EQ(content, "seen");
}

}  // namespace
