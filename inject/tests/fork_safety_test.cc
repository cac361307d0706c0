// The inject library preloaded into the probe program, against the fake
// ingest server: forks that must never wait for a lock of the library (a
// program's own fork handler and lock, a fork from a signal handler), a
// child forked while the descriptor table was being changed, a child whose
// inherited file was replaced at its path, processes made without fork
// handlers, a fork in the middle of a send, a signal handler calling in
// during a call, and a program built with _FILE_OFFSET_BITS=64, which
// reaches the C library's 64-bit names.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "inject/tests/fake_server_test.h"
#include "inject/tests/inject_test_kit.h"
#include "platform/common.h"
#include "testing/temp_dir.h"

namespace {

using inject_test::FakeIngestServer;
using inject_test::Hex;
using inject_test::PatternBytes;
using inject_test::ProbeResult;
using inject_test::Raw;

std::string Str(long long v) { return std::to_string(v); }

std::string HandleRequest(uint8_t op, int32_t handle) {
  return std::string(1, static_cast<char>(op)) + Raw(handle);
}

std::string OpenRequest(const std::string& path, int flags) {
  return std::string(1, '\0') + Raw(static_cast<uint32_t>(path.size())) + Raw<int32_t>(flags) +
         Raw<int32_t>(0) + path;
}

constexpr size_t kSize = 64 << 10;

class ForkSafety : public inject_test::FakeServerTest {};

TEST_F(ForkSafety, AProgramsOwnForkHandlerAndLockAroundRedirectedReadsNeverDeadlock) {
  Put("big", PatternBytes(kSize));
  server_->SetRecording(false);
  // The program registers its handler before the library's first call; a
  // thread reads under the program's lock while the main thread forks.
  const ProbeResult r =
      Run({"deadline", "120", "fork_locked", "/src/big", Str(kSize), "2000"});
  EXPECT_EQ(r.lines, (std::vector<std::string>{"deadline", "fork_locked 2000 0 1 0 0"})) << r.err;
}

// The handles named by the requests of one connection's bytes (preamble
// first), in order.
std::vector<int32_t> HandlesUsed(const std::string& bytes) {
  bool whole = false;
  std::vector<int32_t> handles;
  for (const inject_test::Request& request : inject_test::ParseRequests(bytes, &whole)) {
    if (request.op >= 1 && request.op <= 6) handles.push_back(request.handle);
  }
  EXPECT_TRUE(whole);
  return handles;
}

TEST_F(ForkSafety, AForkFromASignalHandlerDuringRedirectedReadsReturns) {
  Put("big", PatternBytes(kSize));
  for (const char* how : {"exit", "return"}) {
    SCOPED_TRACE(how);
    server_ = std::make_unique<FakeIngestServer>(dir_.path());
    const ProbeResult r = Run({"deadline", "120", "open64", "/src/big", "0", "0",
                               "signal_fork", "$0", Str(kSize), "20000", how});
    // Some forks happened, every child ended well, and every read was right.
    EXPECT_EQ(r.lines,
              (std::vector<std::string>{"deadline", "open64 fd 0", "signal_fork 1 0 0 0"}))
        << r.err;
    // A child never used the parent's handle (9): a read resumed in it
    // failed rather than go out on the child's own connection.
    const std::vector<std::string> received = server_->Received();
    ASSERT_FALSE(received.empty());
    for (size_t c = 1; c < received.size(); ++c) {
      for (const int32_t handle : HandlesUsed(received[c])) EXPECT_NE(handle, 9) << c;
    }
  }
}

TEST_F(ForkSafety, AForkWhereAReadLooksAtItsConnectionLeavesTheChildNothingToSendOn) {
  Put("big", PatternBytes(kSize));
  const ProbeResult r = RunBuilt(INJECT_PROBE_PATH, INJECT_HOOKS_LIBRARY_PATH,
                                 {"open64", "/src/big", "0", "0",
                                  "fork_at_connection_check", "$0"});
  // The child's resumed read failed with EBADF; the parent's read is whole.
  EXPECT_EQ(r.lines, (std::vector<std::string>{"open64 fd 0",
                                                "fork_at_connection_check 1 0 4096 1"}))
      << r.err;
  // The child made no connection of its own to send the parent's handle on.
  EXPECT_EQ(server_->Received().size(), 1u);
}

TEST_F(ForkSafety, AChildForkedInsideATableChangeFailsEveryPlaceholderOfTheParent) {
  Put("a", "aaaa");
  Put("b", "bbbb");
  const std::string local = dir_.File("local");
  const std::string local2 = dir_.File("local2");
  const ProbeResult r = RunBuilt(
      INJECT_PROBE_PATH, INJECT_HOOKS_LIBRARY_PATH,
      {"open64", "/src/a", Str(O_RDWR), "0",        // $0
       "copy", "dup", "$0", "",                     // $1
       "open", local, Str(O_RDWR | O_CREAT),        // $2
       "write", "$2", "local", "hold_map_change", "1",
       "child",
       "read", "$0", "4", "write", "$1", "x", "lseek", "$0", "0", Str(SEEK_SET),
       "copy", "dup", "$1", "", "pread64", "$2", "5", "0",
       "close", "$0",
       "open", local2, Str(O_RDWR | O_CREAT),       // $4 ($3: the failed copy)
       "same", "$0", "$4", "write", "$4", "two",
       "open64", "/src/b", Str(O_RDONLY), "0",      // $5
       "read", "$5", "4", "close", "$5", "close", "$1", "end",
       "hold_map_change", "0", "read", "$0", "4", "close", "$0", "close", "$1"});
  EXPECT_EQ(r.lines,
            (std::vector<std::string>{
                "open64 fd 0", "copy fd 0", "open fd 0", "write 5 0", "hold_map_change 0",
                // The child: the parent's placeholders fail, other descriptors
                // and new opens work, and a closed placeholder's number is free.
                "read -1 9", "write -1 9", "lseek -1 9", "copy -1 9",
                "pread64 5 16 " + Hex("local"), "close 0 0", "open fd 0", "same 1", "write 3 0",
                "open64 fd 0", "read 4 0 " + Hex("bbbb"), "close 0 0", "close 0 0", "child 0",
                // The parent is untouched.
                "hold_map_change 0", "read 4 0 " + Hex("aaaa"), "close 0 0", "close 0 0"}))
      << r.err;
  std::string content;
  ASSERT_TRUE(testing_kit::ReadWholeFile(local2, &content));
  EXPECT_EQ(content, "two");
  EXPECT_EQ(Local("a"), "aaaa");
  // The child's own connection carries only its own open of b.
  const std::vector<std::string> received = server_->Received();
  ASSERT_EQ(received.size(), 2u);
  const std::string preamble = Raw<uint32_t>(8) + "10.0.0.7";
  EXPECT_EQ(Hex(received[1]),
            Hex(preamble + OpenRequest("/dst/b", O_RDONLY) +
                std::string(1, '\5') + Raw<int32_t>(10) + std::string(4, '\0') +
                Raw<int64_t>(0) + Raw<uint64_t>(4) + HandleRequest(1, 10)));
}

TEST_F(ForkSafety, AChildNeverReachesAFileCreatedAtItsInheritedFilesPath) {
  Put("f", "old content");
  // The parent closes, unlinks and creates the file anew after the fork;
  // the new file may well get the old one's inode number.
  const ProbeResult r = Run({"open64", "/src/f", Str(O_RDWR), "0",           // $0
                             "later", "read", "$0", "4", "write", "$0", "bad",
                             "pwrite64", "$0", "bad", "0", "fxstat64", "$0", "close", "$0", "end",
                             "close", "$0", "unlink", "/src/f",
                             "open64", "/src/f", Str(O_RDWR | O_CREAT | O_EXCL), "0600",  // $1
                             "write", "$1", "new", "go", "read", "$1", "3"});
  ASSERT_EQ(r.lines.size(), 12u) << r.err;
  EXPECT_EQ(std::vector<std::string>(r.lines.begin(), r.lines.begin() + 8),
            (std::vector<std::string>{"open64 fd 0", "close 0 0", "unlink 0 0", "open64 fd 0",
                                      "write 3 0", "read -1 9", "write -1 9", "pwrite64 -1 9"}));
  EXPECT_EQ(r.lines[8].substr(0, 13), "fxstat64 -1 9");
  EXPECT_EQ(std::vector<std::string>(r.lines.begin() + 9, r.lines.end()),
            (std::vector<std::string>{"close 0 0", "child 0", "read 0 0"}));
  EXPECT_EQ(Local("f"), "new");
  // The child sent nothing at all.
  EXPECT_EQ(server_->Received().size(), 1u);
}

TEST_F(ForkSafety, AProcessMadeWithoutForkHandlersTouchesNeitherConnectionNorTable) {
  Put("f", "0123456789");
  Put("g", "other");
  for (const char* how : {"_Fork", "vfork", "clone"}) {
    SCOPED_TRACE(how);
    server_ = std::make_unique<FakeIngestServer>(dir_.path());
    const ProbeResult r = Run({"open64", "/src/f", Str(O_RDONLY), "0", "read", "$0", "2",
                               "foreign", how, "$0", "/src/g",
                               "read", "$0", "3", "close", "$0"});
    // The child's read and open fail with EBADF, its close is the C
    // library's; the parent's file, position and connection are whole.
    EXPECT_EQ(r.lines, (std::vector<std::string>{
                           "open64 fd 0", "read 2 0 " + Hex("01"),
                           std::string("foreign ") + how + " -1 9 -1 9 0 0 child 0",
                           "read 3 0 " + Hex("234"), "close 0 0"}))
        << r.err;
    EXPECT_EQ(server_->connections(), 1);
    EXPECT_EQ(HandlesUsed(server_->Received()[0]), (std::vector<int32_t>{9, 9, 9}));
  }
}

TEST_F(ForkSafety, AForkInTheMiddleOfASendPutsNoParentBytesOnTheChildsConnection) {
  constexpr size_t kWrite = 4 << 20;
  constexpr int kWrites = 24;
  Put("new", "new!");
  // The child's handler opens and reads a file of its own, then returns
  // into the parent's interrupted write.
  const ProbeResult r = Run({"deadline", "120", "open64", "/src/big", Str(O_WRONLY | O_CREAT),
                             "0600", "send_fork", "$0", Str(kWrite), Str(kWrites), "/src/new"});
  EXPECT_EQ(r.lines, (std::vector<std::string>{"deadline", "open64 fd 0", "send_fork 1 0 0"}))
      << r.err;
  const std::vector<std::string> received = server_->Received();
  ASSERT_GE(received.size(), 2u);
  // The parent's connection: its open and its writes, each whole and in
  // order.
  bool whole = false;
  const std::vector<inject_test::Request> parent = inject_test::ParseRequests(received[0], &whole);
  EXPECT_TRUE(whole);
  ASSERT_EQ(parent.size(), static_cast<size_t>(kWrites) + 1);
  EXPECT_EQ(parent[0].op, 0);
  EXPECT_EQ(parent[0].path, "/dst/big");
  const std::string pattern = inject_test::FnvHex(PatternBytes(kWrite));
  for (int k = 1; k <= kWrites; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(parent[k].op, 6);
    EXPECT_EQ(parent[k].handle, 9);
    EXPECT_EQ(parent[k].offset, static_cast<int64_t>(kWrite) * (k - 1));
    EXPECT_EQ(parent[k].count, kWrite);
    EXPECT_EQ(parent[k].data_fnv, pattern);
  }
  // Each child's connection: its own open, read and close, nothing else.
  for (size_t c = 1; c < received.size(); ++c) {
    SCOPED_TRACE(c);
    const std::vector<inject_test::Request> child =
        inject_test::ParseRequests(received[c], &whole);
    EXPECT_TRUE(whole);
    ASSERT_EQ(child.size(), 3u);
    EXPECT_EQ(child[0].op, 0);
    EXPECT_EQ(child[0].path, "/dst/new");
    EXPECT_EQ(child[1].op, 5);
    EXPECT_EQ(child[1].count, 4u);
    EXPECT_EQ(child[2].op, 1);
    EXPECT_EQ(child[1].handle, child[2].handle);
    EXPECT_NE(child[1].handle, 9);
  }
  EXPECT_EQ(Local("new"), "new!");
  EXPECT_EQ(Local("big").size(), kWrite * kWrites);
}

TEST_F(ForkSafety, ASignalHandlersCallInsideACallOfItsThreadFailsAtOnce) {
  Put("big", PatternBytes(kSize));
  Put("log", "");
  const ProbeResult r = Run({"deadline", "30", "open64", "/src/log", Str(O_WRONLY), "0",
                             "open64", "/src/big", Str(O_RDONLY), "0",
                             "signal_write", "$0", "$1", Str(kSize), "20000"});
  ASSERT_EQ(r.lines.size(), 4u) << r.err;
  // Handler writes landing inside main's read are refused with EDEADLK,
  // the others done; none failed otherwise, and every read was right.
  std::istringstream in(r.lines[3]);
  std::string word;
  long long done = -1, refused = -1, failed = -1, wrong = -1, failed_reads = -1;
  in >> word >> done >> refused >> failed >> wrong >> failed_reads;
  EXPECT_EQ(word, "signal_write") << r.lines[3];
  EXPECT_GT(done + refused, 0) << r.lines[3];
  EXPECT_GT(refused, 0) << r.lines[3];
  EXPECT_EQ(failed, 0) << r.lines[3];
  EXPECT_EQ(wrong, 0) << r.lines[3];
  EXPECT_EQ(failed_reads, 0) << r.lines[3];
  EXPECT_EQ(static_cast<long long>(Local("log").size()), done);
}

// Names the program imports, from nm's list of undefined dynamic symbols.
std::vector<std::string> Imports(const std::string& program) {
  int status = 0;
  std::string out;
  EXPECT_EQ(platform::RunArgv({"/usr/bin/nm", "-D", "--undefined-only", program}, &status, &out),
            0);
  std::vector<std::string> names;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    const size_t u = line.find(" U ");
    if (u == std::string::npos) continue;
    std::string name = line.substr(u + 3);
    name = name.substr(0, name.find('@'));
    names.push_back(name);
  }
  return names;
}

TEST_F(ForkSafety, AProgramBuiltForLargeFilesIsRedirectedThroughTheSixtyFourBitNames) {
  const std::vector<std::string> imports = Imports(INJECT_PROBE64_PATH);
  for (const char* name : {"fcntl64", "fstat64", "stat64", "lstat64", "statfs64", "fstatfs64"}) {
    EXPECT_NE(std::find(imports.begin(), imports.end(), name), imports.end()) << name;
  }
  Put("f", "0123456789");
  const ProbeResult r =
      RunBuilt(INJECT_PROBE64_PATH, INJECT_LIBRARY_PATH,
               {"open", "/src/f", Str(O_RDWR),               // $0
                "copy", "F_DUPFD_CLOEXEC", "$0", "",         // $1
                "cloexec", "$1", "close", "$0",
                "pread64", "$1", "4", "2", "read", "$1", "3", "write", "$1", "XY",
                "fstat", "$1", "stat", "/src/f", "lstat", "/src/f",
                "statfs", "/src/f", "fstatfs", "$1", "close", "$1"});
  ASSERT_EQ(r.lines.size(), 13u) << r.err;
  EXPECT_EQ(std::vector<std::string>(r.lines.begin(), r.lines.begin() + 7),
            (std::vector<std::string>{"open fd 0", "copy fd 0", "cloexec 1", "close 0 0",
                                      "pread64 4 0 " + Hex("2345"), "read 3 0 " + Hex("012"),
                                      "write 2 0"}));
  // The remote file's size (10), not the placeholder's (0) or a local
  // file's (none at /src).
  for (size_t line = 7; line < 10; ++line) {
    std::istringstream in(r.lines[line]);
    std::vector<std::string> f;
    for (std::string w; in >> w;) f.push_back(w);
    ASSERT_GE(f.size(), 11u) << r.lines[line];
    EXPECT_EQ(f[1] + " " + f[2] + " " + f[10], "0 0 10") << r.lines[line];
  }
  // f_type 0 and f_frsize 4096: the server's answers.
  for (size_t line = 10; line < 12; ++line) {
    std::istringstream in(r.lines[line]);
    std::vector<std::string> f;
    for (std::string w; in >> w;) f.push_back(w);
    ASSERT_EQ(f.size(), 13u) << r.lines[line];
    EXPECT_EQ(f[1] + " " + f[2] + " " + f[3] + " " + f[11], "0 0 0 4096") << r.lines[line];
  }
  EXPECT_EQ(r.lines[12], "close 0 0");
  EXPECT_EQ(Local("f"), "012XY56789");
}

}  // namespace
