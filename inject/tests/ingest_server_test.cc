// The inject library preloaded into the probe program, against the ingest
// server itself (accept loop and connection workers in this process) with
// the in-memory FileServer behind it over TLS: every replaced call reaches
// the node's file, and the answers come back into the caller's buffers.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "inject/tests/ingest_road.h"
#include "inject/tests/inject_test_kit.h"

namespace {

using inject_test::FnvHex;
using inject_test::Hex;
using inject_test::IngestRoad;
using inject_test::PatternBytes;
using inject_test::ProbeResult;

std::string Str(long long v) { return std::to_string(v); }

TEST_F(IngestRoad, EveryCallReachesTheNodesFile) {
  files_->AddFile("/node/dir/data", "0123456789abcdef");
  const ProbeResult r = Run({"open64", "/mnt/src/dir/data", Str(O_RDWR), "0",
                             "read", "$0", "4", "read", "$0", "4",
                             "lseek", "$0", "-2", Str(SEEK_END), "read", "$0", "10",
                             "pwrite64", "$0", "XY", "0",
                             "fxstat64", "$0", "xstat64", "/mnt/src/dir/data",
                             "statfs", "/mnt/src/dir/data", "fstatfs", "$0",
                             "ftruncate64", "$0", "10", "close", "$0",
                             "open64", "/mnt/src/dir/new", Str(O_WRONLY | O_CREAT), "0640",
                             "write", "$1", "abc", "close", "$1",
                             "unlink", "/mnt/src/dir/data", "xstat64", "/mnt/src/dir/data",
                             "open64", "/mnt/src/dir/data", "0", "0"});
  const std::string stat = "0 0 2049 1234 100644 1 1000 1001 7 16 4096 1 1700000001 1700000002 "
                           "1700000003 5a5a5a5a5a5a5a5a";
  const std::string statfs = "0 0 0 4096 4294967296 1000 900 65536 60000 255 4096 5a5a5a5a";
  const std::vector<std::string> expect = {
      "open64 fd 0",
      "read 4 0 " + Hex("0123"),
      "read 4 0 " + Hex("4567"),
      "lseek 14 0",
      "read 2 0 " + Hex("ef"),
      "pwrite64 2 0",
      "fxstat64 " + stat,
      "xstat64 " + stat,
      "statfs " + statfs,
      "fstatfs " + statfs,
      "ftruncate64 0 0",
      "close 0 0",
      "open64 fd 0",
      "write 3 0",
      "close 0 0",
      "unlink 0 0",
      "xstat64 -1 2 0 0 0 0 0 0 0 0 0 0 0 0 0 5a5a5a5a5a5a5a5a",
      "open64 -1 2",
  };
  EXPECT_EQ(r.lines, expect) << r.err;
  std::string content;
  EXPECT_FALSE(files_->GetFile("/node/dir/data", &content));
  ASSERT_TRUE(files_->GetFile("/node/dir/new", &content));
  EXPECT_EQ(content, "abc");
  const auto opens = files_->opens();
  ASSERT_EQ(opens.size(), 3u);
  EXPECT_EQ(opens[1].path, "/node/dir/new");
  EXPECT_EQ(opens[1].flags, O_CREAT);  // the server keeps only what the node takes
  EXPECT_EQ(opens[1].mode, 0640);
  // The node was reached at the channel's address (dir -> 127.0.0.1).
  EXPECT_EQ(node_->connections_opened(), 1);
}

TEST_F(IngestRoad, LargeAndConcurrentReads) {
  const std::string big = PatternBytes(10 << 20);
  files_->AddFile("/node/dir/big", big);
  files_->AddFile("/node/dir/mid", PatternBytes(1 << 20));
  const ProbeResult r = Run({"open64", "/mnt/src/dir/big", "0", "0", "readall", "$0",
                             Str(10 << 20), "threads", "4", "/mnt/src/dir/mid", Str(1 << 20),
                             "65536"});
  EXPECT_EQ(r.lines, (std::vector<std::string>{
                         "open64 fd 0", "readall " + Str(10 << 20) + " " + FnvHex(big) + " 0 0",
                         "threads ok 0"}))
      << r.err;
}

// The server closes a connection on a write above its limit (128 MiB by
// default) or a path above 4095 bytes; neither may cost the process its
// other files.
TEST_F(IngestRoad, AWriteAboveTheServersLimitGoesInPiecesAndALongPathIsRefused) {
  const size_t size = size_t{200} << 20;
  const std::string long_path = "/mnt/src/dir/" + std::string(4100, 'x');
  const ProbeResult r =
      Run({"open64", "/mnt/src/dir/other", Str(O_RDWR | O_CREAT), "0600", "write", "$0", "abc",
           "open64", "/mnt/src/dir/big", Str(O_WRONLY | O_CREAT), "0600",
           "write_pattern", "$1", Str(size), "open64", long_path, "0", "0",
           "xstat64", long_path, "pread64", "$0", "3", "0", "write", "$0", "def",
           "close", "$1", "close", "$0"});
  ASSERT_EQ(r.lines.size(), 10u) << r.err;
  EXPECT_EQ(r.lines[3], "write_pattern " + Str(size) + " 0");
  EXPECT_EQ(r.lines[4], "open64 -1 " + Str(ENAMETOOLONG));
  EXPECT_EQ(r.lines[5].rfind("xstat64 -1 " + Str(ENAMETOOLONG) + " ", 0), 0u) << r.lines[5];
  EXPECT_EQ(std::vector<std::string>(r.lines.begin() + 6, r.lines.end()),
            (std::vector<std::string>{"pread64 3 0 " + Hex("abc"), "write 3 0", "close 0 0",
                                      "close 0 0"}));
  std::string content;
  ASSERT_TRUE(files_->GetFile("/node/dir/big", &content));
  EXPECT_EQ(content.size(), size);
  EXPECT_TRUE(content == PatternBytes(size));
  ASSERT_TRUE(files_->GetFile("/node/dir/other", &content));
  EXPECT_EQ(content, "abcdef");
  // One connection to the node all along.
  EXPECT_EQ(node_->connections_opened(), 1);
}

}  // namespace
