// The inject library preloaded into the probe program, against the fake
// ingest server: the bytes each call sends, what the caller gets back, the
// descriptor rules (placeholders, duplicates, positions), the choice of the
// cluster node's address, and how protocol faults and lost connections end.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "inject/tests/fake_server_test.h"
#include "inject/tests/inject_test_kit.h"
#include "testing/temp_dir.h"

namespace {

using inject_test::FakeIngestServer;
using inject_test::FnvHex;
using inject_test::Hex;
using inject_test::PatternBytes;
using inject_test::ProbeResult;
using inject_test::Raw;
using inject_test::RunProbe;

std::string Str(long long v) { return std::to_string(v); }

std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= line.size()) {
    const size_t end = line.find(' ', start);
    out.push_back(line.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

class Redirect : public inject_test::FakeServerTest {};

std::string IoRequest(uint8_t op, int32_t handle, int64_t offset, uint64_t count) {
  return std::string(1, static_cast<char>(op)) + Raw(handle) + std::string(4, '\0') +
         Raw(offset) + Raw(count);
}

std::string HandleRequest(uint8_t op, int32_t handle) {
  return std::string(1, static_cast<char>(op)) + Raw(handle);
}

std::string PathRequest(uint8_t op, const std::string& path) {
  return std::string(1, static_cast<char>(op)) + Raw(static_cast<uint32_t>(path.size())) + path;
}

TEST_F(Redirect, RequestsCarryTheirBytesExactly) {
  Put("abcdefghi", PatternBytes(8192 + 100));
  const ProbeResult r = Run({"open64", "/src/abcdefghi", Str(O_RDWR | O_CREAT), "0640",
                             "open64", "/src/abcdefghi", Str(O_RDWR), "0777",
                             "pread64", "$0", "4096", "8192",
                             "write", "$1", "hello",
                             "close", "$1", "close", "$0",
                             "xstat64", "/src/abcdefghi"});
  ASSERT_EQ(r.lines.size(), 7u) << r.err;
  EXPECT_EQ(r.lines[0], "open64 fd 0");
  EXPECT_EQ(r.lines[1], "open64 fd 0");
  // A reply of 100 bytes is followed by exactly those; errno is set to 0.
  EXPECT_EQ(r.lines[2], "pread64 100 0 " + Hex(PatternBytes(8292).substr(8192)));
  EXPECT_EQ(r.lines[3], "write 5 0");
  EXPECT_EQ(r.lines[4], "close 0 0");
  EXPECT_EQ(r.lines[5], "close 0 0");
  EXPECT_EQ(r.lines[6].substr(0, 12), "xstat64 0 0 ");

  const std::string path = "/dst/abcdefghi";
  ASSERT_EQ(path.size(), 14u);
  const std::string open_create = std::string(1, '\0') + Raw<uint32_t>(14) +
                                  Raw<int32_t>(O_RDWR | O_CREAT) + Raw<int32_t>(0640) + path;
  const std::string open_plain = std::string(1, '\0') + Raw<uint32_t>(14) +
                                 Raw<int32_t>(O_RDWR) + Raw<int32_t>(0) + path;
  const std::string read = IoRequest(5, 9, 8192, 4096);
  ASSERT_EQ(read.size(), 25u);
  const std::string write = IoRequest(6, 10, 0, 5) + "hello";
  EXPECT_EQ(Hex(server_->Requests()),
            Hex(open_create + open_plain + read + write + HandleRequest(1, 10) +
                HandleRequest(1, 9) + PathRequest(8, path)));
  // The preamble: length and address, nothing else.
  ASSERT_EQ(server_->Received().size(), 1u);
  EXPECT_EQ(server_->Received()[0].substr(0, 12), Raw<uint32_t>(8) + "10.0.0.7");
  EXPECT_EQ(Local("abcdefghi").substr(0, 5), "hello");
}

TEST_F(Redirect, StatAndStatfsFillTheirFieldsFromTheReply) {
  Put("f", "twelve bytes");
  struct stat st;
  ASSERT_EQ(::stat(dir_.File("dst/f").c_str(), &st), 0);
  struct statfs sf;
  ASSERT_EQ(::statfs(dir_.File("dst/f").c_str(), &sf), 0);
  const ProbeResult r = Run({"xstat64", "/src/f", "lxstat64", "/src/f", "open64", "/src/f", "0",
                             "0", "fxstat64", "$0", "statfs", "/src/f", "fstatfs", "$0",
                             "xstat64", "/src/missing", "xstat64", dir_.File("dst/f")});
  ASSERT_EQ(r.lines.size(), 8u) << r.err;
  char expect[512];
  // Nanoseconds stay as the caller left them (0x5a bytes).
  std::snprintf(expect, sizeof(expect), "0 0 %lld %lld %o %lld %u %u %lld 12 %lld %lld %lld %lld %lld 5a5a5a5a5a5a5a5a",
                static_cast<long long>(static_cast<int32_t>(st.st_dev)),
                static_cast<long long>(static_cast<int32_t>(st.st_ino)), st.st_mode,
                static_cast<long long>(st.st_nlink), st.st_uid, st.st_gid,
                static_cast<long long>(static_cast<int32_t>(st.st_rdev)),
                static_cast<long long>(st.st_blksize), static_cast<long long>(st.st_blocks),
                static_cast<long long>(st.st_atim.tv_sec), static_cast<long long>(st.st_mtim.tv_sec),
                static_cast<long long>(st.st_ctim.tv_sec));
  EXPECT_EQ(r.lines[0], std::string("xstat64 ") + expect);
  EXPECT_EQ(r.lines[1], std::string("lxstat64 ") + expect);
  EXPECT_EQ(r.lines[3], std::string("fxstat64 ") + expect);
  // f_type 0 and f_frsize 4096 always; f_fsid untouched. Free counts move
  // on a shared disk and are left out.
  for (const size_t line : {4u, 5u}) {
    const std::vector<std::string> f = Fields(r.lines[line]);
    ASSERT_EQ(f.size(), 13u) << r.lines[line];
    EXPECT_EQ(f[1] + " " + f[2] + " " + f[3], "0 0 0");
    EXPECT_EQ(f[4], Str(sf.f_bsize));
    EXPECT_EQ(f[5], std::to_string(sf.f_blocks));
    EXPECT_EQ(f[8], std::to_string(static_cast<unsigned long long>(static_cast<int32_t>(sf.f_files))));
    EXPECT_EQ(f[10], Str(sf.f_namelen));
    EXPECT_EQ(f[11], "4096");
    EXPECT_EQ(f[12], "5a5a5a5a");
  }
  // A failed stat still overwrites the caller's buffer (the server sent 0s).
  EXPECT_EQ(r.lines[6], "xstat64 -1 2 0 0 0 0 0 0 0 0 0 0 0 0 0 5a5a5a5a5a5a5a5a");
  // A path outside the prefix reaches the C library.
  EXPECT_EQ(r.lines[7].substr(0, 10), "xstat64 0 ");
  EXPECT_NE(r.lines[7].find(" 12 "), std::string::npos);
  EXPECT_EQ(Hex(server_->Requests()),
            Hex(PathRequest(8, "/dst/f") + PathRequest(8, "/dst/f") +
                std::string(1, '\0') + Raw<uint32_t>(6) + Raw<int32_t>(0) + Raw<int32_t>(0) +
                "/dst/f" + HandleRequest(2, 9) + PathRequest(9, "/dst/f") +
                HandleRequest(3, 9) +
                PathRequest(8, "/dst/missing")));
}

TEST_F(Redirect, PathsAreRewrittenByTheirPrefixAlone) {
  struct Case {
    std::vector<std::string> env;  // prefixes
    std::string path;
    std::string sent;  // empty: not redirected
    int error = ENOENT;
  };
  const Case cases[] = {
      // The server's unlink of the directory /dst: EISDIR.
      {{"VLM_INJECT_SRC_PATH=/a/b", "VLM_INJECT_DEST_PATH=/dst"}, "/a/b", "/dst", EISDIR},
      {{"VLM_INJECT_SRC_PATH=/a/b", "VLM_INJECT_DEST_PATH=/dst/"}, "/a/bc/f", "/dst/c/f"},
      {{"VLM_INJECT_SRC_PATH=/a/b", "VLM_INJECT_DEST_PATH=/dst"}, "/a/b/../x//y", "/dst/../x//y"},
      {{"VLM_INJECT_SRC_PATH=/a/b", "VLM_INJECT_DEST_PATH=/dst"}, "/a/x", ""},
      {{"VLM_INJECT_SRC_PATH=", "VLM_INJECT_DEST_PATH=/dst"}, "rel/f", "/dstrel/f"},
      {{"VLM_INJECT_SRC_PATH=", "VLM_INJECT_DEST_PATH=/dst"}, "/any", "/dst/any"},
      {{"VLM_INJECT_DEST_PATH=/dst"}, "/any", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    server_ = std::make_unique<FakeIngestServer>(dir_.path());
    std::vector<std::string> env = {"VLM_INJECT_VXA_PORT=" + Str(server_->port()),
                                    "VLM_INJECT_IP_ADDR=10.0.0.7"};
    env.insert(env.end(), c.env.begin(), c.env.end());
    const ProbeResult r = RunProbe({"unlink", c.path}, env);
    ASSERT_EQ(r.lines.size(), 1u) << r.err;
    EXPECT_EQ(r.lines[0], "unlink -1 " + Str(c.error));
    if (c.sent.empty()) {
      EXPECT_EQ(server_->connections(), 0);
    } else {
      EXPECT_EQ(Hex(server_->Requests()), Hex(PathRequest(7, c.sent)));
    }
  }
}

TEST_F(Redirect, TheNodeAddressComesFromTheChannelAtTheFirstConnection) {
  struct Case {
    std::string map;
    std::vector<std::string> calls;
    std::string dest_prefix;
    std::string address;
  };
  const Case cases[] = {
      // Channel of /dst/y/f is y: the second element names it.
      {"a:1.1.1.1,y:2.2.2.2", {"open64", "/src/y/f", "0", "0"}, "/dst", "2.2.2.2"},
      {"y,y:3.3.3.3", {"open64", "/src/y/f", "0", "0"}, "/dst", "3.3.3.3"},
      {"y:4.4.4.4:99", {"open64", "/src/y/f", "0", "0"}, "/dst", "4.4.4.4:99"},
      {"a:1.1.1.1", {"open64", "/src/y/f", "0", "0"}, "/dst", "10.0.0.7"},
      // Destination /z: channel z; destination y/z: channel y.
      {"z:6.6.6.6", {"open64", "/src/z", "0", "0"}, "", "6.6.6.6"},
      {"y:7.7.7.7", {"open64", "/src/z", "0", "0"}, "y", "7.7.7.7"},
      // A stat first: the channel is still empty.
      {"y:1.1.1.1,:5.5.5.5", {"xstat64", "/src/y/f", "open64", "/src/y/f", "0", "0"}, "/dst",
       "5.5.5.5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.map);
    server_ = std::make_unique<FakeIngestServer>(dir_.path());
    const ProbeResult r =
        RunProbe(c.calls, {"VLM_INJECT_SRC_PATH=/src", "VLM_INJECT_DEST_PATH=" + c.dest_prefix,
                           "VLM_INJECT_VXA_PORT=" + Str(server_->port()),
                           "VLM_INJECT_IP_ADDR=10.0.0.7", "VLM_INJECT_CHANNEL_IP_MAP=" + c.map});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(server_->Preambles(), std::vector<std::string>{c.address});
  }
}

TEST_F(Redirect, DuplicatesShareTheFileAndTheLastCloseIsSent) {
  Put("f", "0123456789");
  const ProbeResult r = Run({"open64", "/src/f", Str(O_RDWR), "0",  // $0
                             "dupfd", "$0",                         // $1
                             "read", "$0", "4",
                             "lseek", "$1", "0", Str(SEEK_CUR),
                             "read", "$1", "3",
                             "lseek", "$0", "-2", Str(SEEK_END),
                             "read", "$0", "100",
                             "read", "$0", "100",
                             "lseek", "$0", "1", Str(SEEK_SET),
                             "lseek", "$0", "-5", Str(SEEK_CUR),
                             "fsync", "$0",
                             "ioctl", "$0",
                             "close", "$0",
                             "read", "$1", "2",
                             "close", "$1",
                             "read", "$1", "2"});
  const std::vector<std::string> expect = {
      "open64 fd 0", "dupfd fd 0",
      "read 4 0 " + Hex("0123"),
      "lseek 4 0",  // the position is shared
      "read 3 0 " + Hex("456"),
      "lseek 8 0",  // from the remote size
      "read 2 0 " + Hex("89"),
      "read 0 0",  // end of file
      "lseek 1 0",
      "lseek -1 22",
      "fsync 0 0",
      "ioctl -1 25",
      "close 0 0",
      "read 2 0 " + Hex("12"),
      "close 0 0",
      "read -1 9",  // closed: the C library's EBADF
  };
  EXPECT_EQ(r.lines, expect) << r.err;
  // One close request, after the second close; fsync, ioctl, lseek SEEK_SET
  // and SEEK_CUR send nothing.
  EXPECT_EQ(Hex(server_->Requests()),
            Hex(std::string(1, '\0') + Raw<uint32_t>(6) + Raw<int32_t>(O_RDWR) + Raw<int32_t>(0) +
                "/dst/f" + IoRequest(5, 9, 0, 4) + IoRequest(5, 9, 4, 3) +
                HandleRequest(2, 9) +
                IoRequest(5, 9, 8, 100) + IoRequest(5, 9, 10, 100) + IoRequest(5, 9, 1, 2) +
                HandleRequest(1, 9)));
}

TEST_F(Redirect, AForkedChildLosesItsInheritedFiles) {
  const ProbeResult r = Run({"open64", "/src/f", Str(O_RDWR | O_CREAT | O_TRUNC), "0600",
                             "write", "$0", "0123456789", "lseek", "$0", "2", Str(SEEK_SET),
                             "fork_read", "$0", "3", "read", "$0", "3", "close", "$0"});
  // The child's read fails and its close is the C library's; the parent's
  // file and position are untouched.
  EXPECT_EQ(r.lines, (std::vector<std::string>{"open64 fd 0", "write 10 0", "lseek 2 0",
                                               "child read -1 9 close 0", "fork_read 0",
                                               "read 3 0 " + Hex("234"), "close 0 0"}))
      << r.err;
  // The child sent nothing: no connection of its own, nothing on the
  // parent's, whose handle the parent alone closes.
  ASSERT_EQ(server_->Received().size(), 1u);
  EXPECT_EQ(Hex(server_->Requests()),
            Hex(std::string(1, '\0') + Raw<uint32_t>(6) + Raw<int32_t>(O_RDWR | O_CREAT | O_TRUNC) +
                Raw<int32_t>(0600) + "/dst/f" + IoRequest(6, 9, 0, 10) + "0123456789" +
                IoRequest(5, 9, 2, 3) + HandleRequest(1, 9)));
}

TEST_F(Redirect, AForkedChildHoldsTheParentsSocketNumberUntilItConnects) {
  Put("f", "abc");
  Put("g", "child's");
  const ProbeResult r = Run({"open64", "/src/f", "0", "0", "child", "fds", "sockets",
                             "open64", "/src/g", "0", "0", "fds", "sockets", "read", "$1", "7",
                             "end", "read", "$0", "3"});
  ASSERT_EQ(r.lines.size(), 9u) << r.err;
  // Until the child connects, a stand-in that is no connection holds the
  // parent's socket number; then it goes, and the child's socket and its
  // new placeholder are the two descriptors more.
  EXPECT_EQ(r.lines[2], "sockets 0 0");
  EXPECT_EQ(r.lines[5], "sockets 1 1");
  const int before = std::stoi(r.lines[1].substr(4));
  EXPECT_EQ(r.lines[4], "fds " + Str(before + 1));
  EXPECT_EQ(r.lines[6], "read 7 0 " + Hex("child's"));
  EXPECT_EQ(r.lines[7], "child 0");
  EXPECT_EQ(r.lines[8], "read 3 0 " + Hex("abc"));
}

TEST_F(Redirect, AppendModeWritesGoAtTheRemoteEnd) {
  Put("log", "line1\nline2\n");
  const ProbeResult r = Run({"open64", "/src/log", Str(O_WRONLY | O_APPEND), "0",  // $0
                             "open64", "/src/log", Str(O_RDWR | O_APPEND), "0",    // $1
                             "open64", "/src/log", Str(O_WRONLY | O_APPEND), "0",  // $2
                             "write", "$0", "line3\n", "write", "$1", "line4\n",
                             "write", "$2", "line5\n", "pwrite64", "$0", "line6\n", "0",
                             "lseek", "$0", "0", Str(SEEK_CUR), "lseek", "$1", "0", Str(SEEK_CUR),
                             "close", "$0", "close", "$1", "close", "$2"});
  // Each write lands at the end the server reports, and moves the position
  // there; pwrite64 appends too, as the kernel's does, and leaves it.
  EXPECT_EQ(r.lines, (std::vector<std::string>{"open64 fd 0", "open64 fd 0", "open64 fd 0",
                                               "write 6 0", "write 6 0", "write 6 0",
                                               "pwrite64 6 0", "lseek 18 0", "lseek 24 0",
                                               "close 0 0", "close 0 0", "close 0 0"}))
      << r.err;
  EXPECT_EQ(Local("log"), "line1\nline2\nline3\nline4\nline5\nline6\n");
  // The size is asked for right before each write.
  const std::string requests = server_->Requests();
  EXPECT_NE(requests.find(HandleRequest(2, 9) + IoRequest(6, 9, 12, 6) + "line3\n"),
            std::string::npos);
  EXPECT_NE(requests.find(HandleRequest(2, 11) + IoRequest(6, 11, 24, 6) + "line5\n"),
            std::string::npos);
  EXPECT_NE(requests.find(HandleRequest(2, 9) + IoRequest(6, 9, 30, 6) + "line6\n"),
            std::string::npos);
}

TEST_F(Redirect, WritesTruncatesAndUnlinksReachTheFile) {
  const ProbeResult r = Run({"open64", "/src/new", Str(O_RDWR | O_CREAT | O_EXCL), "0600",
                             "write", "$0", "hello",
                             "pwrite64", "$0", "XY", "1",
                             "write", "$0", " world",
                             "open64", "/src/new", Str(O_RDWR | O_CREAT | O_EXCL), "0600",
                             "ftruncate64", "$0", "5",
                             "close", "$0",
                             "open", "/src/new", "0",  // the C library: no /src here
                             "unlink", "/src/new", "unlink", "/src/new"});
  const std::vector<std::string> expect = {
      "open64 fd 0", "write 5 0", "pwrite64 2 0", "write 6 0", "open64 -1 17",
      "ftruncate64 0 0", "close 0 0", "open -1 2", "unlink 0 0", "unlink -1 2"};
  EXPECT_EQ(r.lines, expect) << r.err;
  struct stat st;
  EXPECT_NE(::stat(dir_.File("dst/new").c_str(), &st), 0);
  const std::string requests = server_->Requests();
  EXPECT_NE(requests.find(IoRequest(6, 9, 0, 5) + "hello"), std::string::npos);
  EXPECT_NE(requests.find(IoRequest(6, 9, 1, 2) + "XY"), std::string::npos);
  EXPECT_NE(requests.find(IoRequest(6, 9, 5, 6) + " world"), std::string::npos);
  EXPECT_NE(requests.find(std::string(1, '\4') + Raw<int32_t>(9) + std::string(4, '\0') +
                          Raw<int64_t>(5)),
            std::string::npos);
}

TEST_F(Redirect, ContentBeforeTruncateWasAllWritten) {
  const ProbeResult r = Run({"open64", "/src/new", Str(O_RDWR | O_CREAT), "0600",
                             "write", "$0", "hello", "pwrite64", "$0", "XY", "1",
                             "write", "$0", " world", "close", "$0"});
  ASSERT_EQ(r.lines.size(), 5u) << r.err;
  EXPECT_EQ(Local("new"), "hXYlo world");
}

TEST_F(Redirect, ALargeReadReturnsTheFileOnceThenEndOfFile) {
  const std::string content = PatternBytes(10 << 20);
  Put("big", content);
  const ProbeResult r = Run({"open64", "/src/big", "0", "0", "readall", "$0", Str(10 << 20),
                             "open64", "/src/big", "0", "0", "readall", "$1", Str(3 << 20)});
  const std::string whole = "readall " + Str(10 << 20) + " " + FnvHex(content) + " 0 0";
  EXPECT_EQ(r.lines, (std::vector<std::string>{"open64 fd 0", whole, "open64 fd 0", whole}))
      << r.err;
  const std::string requests = server_->Requests();
  EXPECT_NE(requests.find(IoRequest(5, 9, 0, 10 << 20) + IoRequest(5, 9, 10 << 20, 10 << 20)),
            std::string::npos);
  EXPECT_NE(requests.find(IoRequest(5, 10, 9 << 20, 3 << 20) + IoRequest(5, 10, 10 << 20, 3 << 20)),
            std::string::npos);
}

TEST_F(Redirect, ConcurrentReadersGetTheirOwnData) {
  constexpr size_t kSize = 3 << 20;
  Put("big", PatternBytes(kSize));
  const ProbeResult r = Run({"threads", "8", "/src/big", Str(kSize), "65536"});
  EXPECT_EQ(r.lines, std::vector<std::string>{"threads ok 0"}) << r.err;
  EXPECT_EQ(server_->connections(), 1);
}

TEST_F(Redirect, BrokenRepliesFailWithEioAndTheNextCallReconnects) {
  ASSERT_EQ(::mkdir(dir_.File("dst/y").c_str(), 0755), 0);
  Put("y/f", "abcdefgh");
  using Fault = FakeIngestServer::ReadFault;
  for (const Fault fault : {Fault::kTooMany, Fault::kNegative, Fault::kCutShort}) {
    SCOPED_TRACE(static_cast<int>(fault));
    server_ = std::make_unique<FakeIngestServer>(dir_.path());
    server_->SetReadFault(fault);
    const ProbeResult r =
        Run({"open64", "/src/y/f", "0", "0", "read", "$0", "4", "open64", "/src/other/g", "0",
             "0", "read", "$0", "4", "open64", "/src/y/f", "0", "0", "read", "$2", "4"},
            {"VLM_INJECT_CHANNEL_IP_MAP=y:2.2.2.2,other:3.3.3.3"});
    // Never copied past the buffer. The handle went with its connection;
    // a new open works on the new one.
    EXPECT_EQ(r.lines, (std::vector<std::string>{"open64 fd 0", "read -1 5", "open64 -1 2",
                                                 "read -1 9", "open64 fd 0",
                                                 "read 4 0 " + Hex("abcd")}))
        << r.err;
    // The new connection names the first connection's node.
    EXPECT_EQ(server_->Preambles(), (std::vector<std::string>{"2.2.2.2", "2.2.2.2"}));
  }
}

TEST_F(Redirect, TheConnectionIsMadeOnceAndCloseOnExec) {
  Put("f", "abc");
  const ProbeResult r = Run({"sockets", "open64", "/src/f", "0", "0", "xstat64", "/src/f",
                             "sockets"});
  ASSERT_EQ(r.lines.size(), 4u) << r.err;
  EXPECT_EQ(r.lines[0], "sockets 0 0");
  EXPECT_EQ(r.lines[3], "sockets 1 1");
  EXPECT_EQ(server_->connections(), 1);
}

TEST_F(Redirect, AFailedReadKeepsTheConnection) {
  Put("f", "abcdefgh");
  server_->SetReadFault(FakeIngestServer::ReadFault::kFailed);
  const ProbeResult r = Run({"open64", "/src/f", "0", "0", "read", "$0", "4", "read", "$0", "4"});
  EXPECT_EQ(r.lines, (std::vector<std::string>{"open64 fd 0", "read -1 5",
                                               "read 4 0 " + Hex("abcd")}))
      << r.err;
  EXPECT_EQ(server_->connections(), 1);
}

TEST_F(Redirect, CallsOutsideThePrefixReachTheCLibrary) {
  const std::string local = dir_.File("local");
  const ProbeResult r = Run({"open64", local, Str(O_RDWR | O_CREAT), "0640",  // $0
                             "write", "$0", "abc", "lseek", "$0", "1", Str(SEEK_SET),
                             "read", "$0", "5", "pread64", "$0", "1", "0",
                             "fxstat64", "$0", "ioctl", "$0", "fsync", "$0",
                             "dupfd", "$0",  // $1
                             "close", "$0", "close", "$1",
                             "open64", dir_.path(), Str(O_TMPFILE | O_RDWR), "0600",  // $2
                             "fxstat64", "$2"});
  ASSERT_EQ(r.lines.size(), 13u) << r.err;
  EXPECT_EQ(r.lines[1], "write 3 0");
  EXPECT_EQ(r.lines[2], "lseek 1 0");
  EXPECT_EQ(r.lines[3], "read 2 16 " + Hex("bc"));  // errno left as it was
  EXPECT_EQ(r.lines[4], "pread64 1 16 " + Hex("a"));
  EXPECT_EQ(Fields(r.lines[5])[5], "100640");
  EXPECT_EQ(r.lines[6], "ioctl 0 0");
  EXPECT_EQ(r.lines[7], "fsync 0 0");
  EXPECT_EQ(r.lines[9], "close 0 0");
  EXPECT_EQ(r.lines[10], "close 0 0");
  // The mode of an O_TMPFILE open is passed on too.
  EXPECT_EQ(Fields(r.lines[12])[5], "100600");
  EXPECT_EQ(server_->connections(), 0);
}

TEST_F(Redirect, AFileOfADroppedConnectionFailsAndClosesWithoutASend) {
  Put("f", "abc");
  // The cut reply drops the connection.
  server_->SetReadFault(FakeIngestServer::ReadFault::kCutShort);
  const ProbeResult r = Run({"open64", "/src/f", "0", "0", "read", "$0", "1", "read", "$0", "3",
                             "fxstat64", "$0", "lseek", "$0", "0", Str(SEEK_END),
                             "ftruncate64", "$0", "0", "close", "$0", "read", "$0", "3"});
  ASSERT_EQ(r.lines.size(), 8u) << r.err;
  EXPECT_EQ(r.lines[1], "read -1 5");
  EXPECT_EQ(r.lines[2], "read -1 9");
  EXPECT_EQ(r.lines[3].substr(0, 13), "fxstat64 -1 9");
  EXPECT_EQ(r.lines[4], "lseek -1 9");
  EXPECT_EQ(r.lines[5], "ftruncate64 -1 9");
  EXPECT_EQ(r.lines[6], "close 0 0");
  EXPECT_EQ(r.lines[7], "read -1 9");  // closed: the C library's EBADF
  // Nothing was sent after the cut read, and no call connected again.
  EXPECT_EQ(server_->connections(), 1);
  const std::string requests = server_->Requests();
  EXPECT_EQ(Hex(requests.substr(requests.size() - 25)), Hex(IoRequest(5, 9, 0, 1)));
}

TEST_F(Redirect, AfterADroppedConnectionNoCallReachesAnotherFilesHandle) {
  Put("a", "aaaa");
  Put("b", "bbbb");
  // Like a node client per connection: the new connection's first handle
  // has the number a had on the old one.
  server_->SetHandlesPerConnection(true);
  server_->SetReadFault(FakeIngestServer::ReadFault::kCutShort);
  const ProbeResult r = Run({"open64", "/src/a", Str(O_RDWR), "0",   // $0, handle 9
                             "read", "$0", "1",
                             "open64", "/src/b", Str(O_RDWR), "0",   // $1, handle 9 again
                             "read", "$0", "4", "write", "$0", "XX", "pwrite64", "$0", "YY", "0",
                             "ftruncate64", "$0", "0", "close", "$0",
                             "read", "$1", "4", "close", "$1"});
  EXPECT_EQ(r.lines, (std::vector<std::string>{"open64 fd 0", "read -1 5", "open64 fd 0",
                                               "read -1 9", "write -1 9", "pwrite64 -1 9",
                                               "ftruncate64 -1 9", "close 0 0",
                                               "read 4 0 " + Hex("bbbb"), "close 0 0"}))
      << r.err;
  EXPECT_EQ(Local("a"), "aaaa");
  EXPECT_EQ(Local("b"), "bbbb");
  // The new connection carries b's calls alone.
  const std::vector<std::string> received = server_->Received();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(Hex(received[1]),
            Hex(Raw<uint32_t>(8) + "10.0.0.7" + std::string(1, '\0') + Raw<uint32_t>(6) +
                Raw<int32_t>(O_RDWR) + Raw<int32_t>(0) + "/dst/b" + IoRequest(5, 9, 0, 4) +
                HandleRequest(1, 9)));
}

TEST_F(Redirect, AFailedConnectionIsTriedAgainByTheNextCall) {
  Put("f", "abc");
  // A port nothing listens on: the fake server's before it goes.
  auto gone = std::make_unique<FakeIngestServer>(dir_.path());
  const std::string dead_port = Str(gone->port());
  gone.reset();
  const ProbeResult r = RunProbe(
      {"open64", "/src/f", "0", "0", "xstat64", "/src/f", "setenv", "VLM_INJECT_VXA_PORT",
       Str(server_->port()), "open64", "/src/f", "0", "0", "read", "$1", "10"},
      {"VLM_INJECT_SRC_PATH=/src", "VLM_INJECT_DEST_PATH=/dst",
       "VLM_INJECT_VXA_PORT=" + dead_port, "VLM_INJECT_IP_ADDR=10.0.0.7"});
  ASSERT_EQ(r.lines.size(), 5u) << r.err;
  EXPECT_EQ(r.lines[0], "open64 -1 111");
  EXPECT_EQ(r.lines[1].substr(0, 15), "xstat64 -1 111 ");
  EXPECT_EQ(r.lines[3], "open64 fd 0");
  EXPECT_EQ(r.lines[4], "read 3 0 " + Hex("abc"));
  EXPECT_EQ(server_->connections(), 1);
}

TEST_F(Redirect, CancellingAThreadInsideAnOpenLeavesTheStreamInStep) {
  server_->SetOpenDelayMs(500);
  // The thread is cancelled while its open waits for the server: the open
  // ends first, so its reply is read and the file is the thread's; the
  // cancel acts at the thread's next cancellation point.
  const ProbeResult r = Run({"cancel_open", "/src/slow", "during", "open64", "/src/next",
                             Str(O_WRONLY | O_CREAT), "0600", "write", "$1", "next",
                             "write", "$0", "slow", "close", "$0", "close", "$1"});
  EXPECT_EQ(r.lines, (std::vector<std::string>{"cancel_open 1 1", "open64 fd 0", "write 4 0",
                                               "write 4 0", "close 0 0", "close 0 0"}))
      << r.err;
  EXPECT_EQ(Local("slow"), "slow");
  EXPECT_EQ(Local("next"), "next");
}

TEST_F(Redirect, APendingCancelActsBeforeAnOpenSendsAnything) {
  const ProbeResult r = Run({"cancel_open", "/src/never", "before", "open64", "/src/next",
                             Str(O_WRONLY | O_CREAT), "0600", "write", "$1", "next"});
  EXPECT_EQ(r.lines, (std::vector<std::string>{"cancel_open 1 0", "open64 fd 0", "write 4 0"}))
      << r.err;
  struct stat st;
  EXPECT_NE(::stat(dir_.File("dst/never").c_str(), &st), 0);
  EXPECT_EQ(Local("next"), "next");
  // The cancelled open sent nothing: the connection's first request is the
  // next open.
  bool whole = false;
  const std::vector<inject_test::Request> requests =
      inject_test::ParseRequests(server_->Received().at(0), &whole);
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].path, "/dst/next");
}

// A thread of the asynchronous cancel type cancelled while its redirected
// call waits for the server ends once the call is over, as it would inside
// the C library's call, whether the name is a cancellation point or not;
// the process lives and the stream stays in step for the next calls.
TEST_F(Redirect, AnAsynchronousCancelDuringACallEndsTheThreadOnly) {
  Put("f", "abcdefghijklmnopqrstuvwxyz");
  server_->SetRequestDelayMs(400);
  const ProbeResult r = Run({"open64", "/src/f", Str(O_RDONLY), "0", "async_cancel", "read", "$0",
                             "async_cancel", "lseek", "$0", "lseek", "$0", "-4", "2", "read",
                             "$0", "10", "close", "$0"});
  EXPECT_EQ(r.lines, (std::vector<std::string>{"open64 fd 0", "async_cancel read 0 1",
                                               "async_cancel lseek 0 1", "lseek 22 0",
                                               "read 4 0 " + Hex("wxyz"), "close 0 0"}))
      << r.err;
}

// Only the names that are cancellation points in the C library act on a
// pending cancel, before anything is sent; every other one answers, and the
// thread is cancelled at its next cancellation point. The process lives
// through all of them, and the file is still in step afterwards.
TEST_F(Redirect, APendingCancelActsOnlyWhereTheCLibraryWould) {
  Put("f", "abcdef");
  Put("gone", "x");
  struct Row {
    const char* name;
    const char* target;
    const char* answer;  // "RESULT ERRNO" of the call, "- -" when it never returned
  } rows[] = {
      {"lseek", "$0", "0 0"},         {"lseek64", "$0", "0 0"},
      {"fstat64", "$0", "0 0"},       {"__fxstat64", "$0", "0 0"},
      {"stat64", "/src/f", "0 0"},    {"lstat64", "/src/f", "0 0"},
      {"__xstat64", "/src/f", "0 0"}, {"__lxstat64", "/src/f", "0 0"},
      {"statfs", "/src/f", "0 0"},    {"statfs64", "/src/f", "0 0"},
      {"fstatfs", "$0", "0 0"},       {"fstatfs64", "$0", "0 0"},
      {"ftruncate64", "$0", "0 0"},   {"unlink", "/src/gone", "0 0"},
      {"dup", "$0", "0 0"},           {"dup2", "$0", "0 0"},
      {"dup3", "$0", "0 0"},          {"ioctl", "$0", "-1 25"},
      {"fcntl_dupfd", "$0", "0 0"},   {"fcntl_dupfd_cloexec", "$0", "0 0"},
      {"fcntl64_dupfd", "$0", "0 0"}, {"fcntl64_dupfd_cloexec", "$0", "0 0"},
      {"read", "$0", "- -"},          {"pread64", "$0", "- -"},
      {"write", "$0", "- -"},         {"fsync", "$0", "- -"},
      {"close", "$0", "- -"},
  };
  std::vector<std::string> args = {"open64", "/src/f", Str(O_RDWR), "0"};
  std::vector<std::string> expected = {"open64 fd 0"};
  for (const Row& row : rows) {
    args.insert(args.end(), {"cancel_call", row.name, row.target});
    expected.push_back(std::string("cancel_call ") + row.name + " " + row.answer + " 1");
  }
  // ftruncate64 left 2 bytes; the copies share the position, still 0.
  args.insert(args.end(), {"read", "$0", "10", "read", "$1", "10", "close", "$0"});
  expected.insert(expected.end(), {"read 2 0 " + Hex("ab"), "read 0 0", "close 0 0"});
  const ProbeResult r = Run(args);
  EXPECT_EQ(r.lines, expected) << r.err;
  EXPECT_EQ(Local("f"), "ab");
  struct stat st;
  EXPECT_NE(::stat(dir_.File("dst/gone").c_str(), &st), 0);
  // The cancelled calls sent nothing: one read (the last ones), no write.
  bool whole = false;
  int reads = 0;
  int writes = 0;
  for (const inject_test::Request& q :
       inject_test::ParseRequests(server_->Received().at(0), &whole)) {
    reads += q.op == 5;
    writes += q.op == 6;
  }
  EXPECT_TRUE(whole);
  EXPECT_EQ(reads, 2);
  EXPECT_EQ(writes, 0);
}

TEST_F(Redirect, AWriteAbove64MiBGoesInPiecesThatFollowOneAnother) {
  const uint64_t piece = uint64_t{64} << 20;
  const uint64_t size = piece + 1000;
  Put("plain", "");
  Put("log", "head");
  const ProbeResult r = Run({"open64", "/src/plain", Str(O_WRONLY), "0", "write", "$0", "ab",
                             "write_pattern", "$0", Str(size), "write", "$0", "z",
                             "open64", "/src/log", Str(O_WRONLY | O_APPEND), "0",
                             "write_pattern", "$1", Str(size), "write", "$1", "!"});
  EXPECT_EQ(r.lines, (std::vector<std::string>{"open64 fd 0", "write 2 0",
                                               "write_pattern " + Str(size) + " 0", "write 1 0",
                                               "open64 fd 0",
                                               "write_pattern " + Str(size) + " 0", "write 1 0"}))
      << r.err;
  bool whole = false;
  const std::vector<inject_test::Request> requests =
      inject_test::ParseRequests(server_->Received().at(0), &whole);
  EXPECT_TRUE(whole);
  // (offset, count) of every write; an append asks for the end once.
  std::vector<std::vector<uint64_t>> writes;
  int fstats = 0;
  for (const inject_test::Request& q : requests) {
    if (q.op == 6) writes.push_back({static_cast<uint64_t>(q.offset), q.count});
    fstats += q.op == 2;
  }
  EXPECT_EQ(writes, (std::vector<std::vector<uint64_t>>{{0, 2},
                                                        {2, piece},
                                                        {2 + piece, 1000},
                                                        {2 + size, 1},
                                                        {4, piece},
                                                        {4 + piece, 1000},
                                                        {4 + size, 1}}));
  EXPECT_EQ(fstats, 2);
  const std::string pattern = PatternBytes(size);
  EXPECT_TRUE(Local("plain") == "ab" + pattern + "z");
  EXPECT_TRUE(Local("log") == "head" + pattern + "!");
}

}  // namespace
