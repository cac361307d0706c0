// The inject library preloaded into the probe program, against the fake
// ingest server: forks that must never wait for a lock of the library (a
// program's own fork handler and lock, a fork from a signal handler), a
// child forked while the descriptor table was being changed, a child whose
// inherited file was replaced at its path, and a program built with
// _FILE_OFFSET_BITS=64, which reaches the C library's 64-bit names.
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
  std::vector<int32_t> handles;
  auto u32 = [&](size_t at) {
    uint32_t v = 0;
    if (at + 4 <= bytes.size()) std::memcpy(&v, bytes.data() + at, 4);
    return v;
  };
  size_t at = 4 + u32(0);
  while (at < bytes.size()) {
    const uint8_t op = static_cast<uint8_t>(bytes[at]);
    if (op >= 1 && op <= 6) handles.push_back(static_cast<int32_t>(u32(at + 1)));
    if (op == 0) {
      at += 13 + u32(at + 1);
    } else if (op <= 3) {
      at += 5;
    } else if (op == 4) {
      at += 17;
    } else if (op == 5) {
      at += 25;
    } else if (op == 6) {
      uint64_t count = 0;
      if (at + 25 <= bytes.size()) std::memcpy(&count, bytes.data() + at + 17, 8);
      at += 25 + count;
    } else {
      at += 5 + u32(at + 1);
    }
  }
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
            Hex(preamble + OpenRequest("/dst/b", O_RDONLY) + HandleRequest(2, 10) +
                std::string(1, '\5') + Raw<int32_t>(10) + std::string(4, '\0') +
                Raw<int64_t>(0) + Raw<uint64_t>(4) + HandleRequest(1, 10)));
}

TEST_F(ForkSafety, AChildNeverReadsOrWritesAFileItCannotProveIsTheParents) {
  using Fault = FakeIngestServer::FstatFault;
  struct Case {
    const char* what;
    bool recreate;     // unlinked and created anew at the path before the fork
    Fault fault;       // on the fstat after `skip` others
    int skip;
  };
  const Case cases[] = {
      {"replaced at its path", true, Fault::kNone, 0},
      {"no identity at the parent's open", false, Fault::kZero, 0},
      {"none at the child's", false, Fault::kZero, 1},
      {"the child's fstat fails", false, Fault::kFailed, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    server_ = std::make_unique<FakeIngestServer>(dir_.path());
    Put("f", "old content");
    server_->SetFstatFault(c.fault, c.skip);
    std::vector<std::string> calls = {"open64", "/src/f", Str(O_RDWR), "0"};
    if (c.recreate) {
      calls.insert(calls.end(), {"unlink", "/src/f", "open64", "/src/f",
                                 Str(O_RDWR | O_CREAT | O_EXCL), "0600", "write", "$1", "new"});
    }
    calls.insert(calls.end(), {"child", "read", "$0", "4", "write", "$0", "bad", "lseek", "$0",
                               "0", Str(SEEK_END), "close", "$0", "end", "read", "$0", "3"});
    const ProbeResult r = Run(calls);
    std::vector<std::string> expect = {"open64 fd 0"};
    if (c.recreate) expect.insert(expect.end(), {"unlink 0 0", "open64 fd 0", "write 3 0"});
    // The child's calls fail; the parent still reads its own file.
    expect.insert(expect.end(), {"read -1 9", "write -1 9", "lseek -1 9", "close 0 0", "child 0",
                                 "read 3 0 " + Hex("old")});
    EXPECT_EQ(r.lines, expect) << r.err;
    EXPECT_EQ(Local("f"), c.recreate ? "new" : "old content");
    // The child re-opened, asked for the identity, closed the new handle,
    // and sent nothing more: no read, no write.
    const std::vector<std::string> received = server_->Received();
    ASSERT_EQ(received.size(), 2u);
    const int32_t handle = c.recreate ? 11 : 10;
    EXPECT_EQ(Hex(received[1]), Hex(Raw<uint32_t>(8) + "10.0.0.7" + OpenRequest("/dst/f", O_RDWR) +
                                    HandleRequest(2, handle) + HandleRequest(1, handle)));
  }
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
