#include "hana_backint_legacy/sync_data_mover.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "hana_backint_legacy/backint_log.h"
#include "testing/temp_dir.h"

namespace sap {
namespace {

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + 7) & 0xff);
  return s;
}

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

TEST(SyncDataMoverTest, CopiesWholeSourcesOfEverySizeAroundTheChunk) {
  testing_kit::TempDir dir;
  const int32_t chunk = 4096;
  for (size_t size : {size_t{0}, size_t{1}, size_t{4095}, size_t{4096}, size_t{4097},
                      size_t{3 * 4096 + 5}}) {
    SCOPED_TRACE(size);
    const std::string src = dir.File("src"), dst = dir.File("dst");
    const std::string data = Pattern(size);
    ASSERT_TRUE(testing_kit::WriteWholeFile(src, data));
    ASSERT_TRUE(testing_kit::WriteWholeFile(dst, "old content that must go"));
    uint64_t bytes = 99;
    EXPECT_EQ(0, SyncDataMover(src, dst, chunk).Move(&bytes));
    EXPECT_EQ(size, bytes);
    std::string copied;
    ASSERT_TRUE(testing_kit::ReadWholeFile(dst, &copied));
    EXPECT_EQ(data, copied);
  }
}

TEST(SyncDataMoverTest, FailuresReturnMinusOneAndLeaveNoPartialCopy) {
  testing_kit::TempDir dir;
  const std::string src = dir.File("src");
  ASSERT_TRUE(testing_kit::WriteWholeFile(src, Pattern(10000)));
  uint64_t bytes = 5;

  // A destination in a missing directory: bad 0, eof 0, state 4.
  const std::string missing = dir.File("no/such/dir/dst");
  std::string before = backint::g_logger.AllLogs();
  EXPECT_EQ(-1, SyncDataMover(src, missing, 4096).Move(&bytes));
  EXPECT_EQ(0u, bytes);
  EXPECT_NE(std::string::npos,
            backint::g_logger.AllLogs().find(
                "Write to file failed, path " + missing + " ERR: badbit:0, eof:0, rdstate:4",
                before.size()));

  // A read error (the source is a directory) is not an end of file.
  const std::string dst = dir.File("dst");
  bytes = 5;
  EXPECT_EQ(-1, SyncDataMover(dir.path(), dst, 4096).Move(&bytes));
  EXPECT_EQ(0u, bytes);
  EXPECT_FALSE(Exists(dst));

  // A source that cannot be opened and a zero chunk do not touch the
  // destination.
  bytes = 5;
  EXPECT_EQ(-1, SyncDataMover(dir.File("absent"), dst, 4096).Move(&bytes));
  EXPECT_EQ(-1, SyncDataMover(src, dst, 0).Move(&bytes));
  EXPECT_EQ(5u, bytes);
  EXPECT_FALSE(Exists(dst));

  // A negative chunk cannot be allocated: the counter stays, the
  // destination has been opened.
  before = backint::g_logger.AllLogs();
  EXPECT_EQ(-1, SyncDataMover(src, dst, -1).Move(&bytes));
  EXPECT_EQ(5u, bytes);
  EXPECT_NE(std::string::npos,
            backint::g_logger.AllLogs().find("Not able to allocate space to buffer.",
                                             before.size()));

  // A full device fails the write or the final flush and removes the copy.
  if (Exists("/dev/full")) {
    const std::string full = dir.File("full");
    ASSERT_EQ(0, symlink("/dev/full", full.c_str()));
    EXPECT_EQ(-1, SyncDataMover(src, full, 4096).Move(&bytes));
    EXPECT_EQ(0u, bytes);
    EXPECT_FALSE(Exists(full));
  }
}

TEST(SyncDataMoverTest, CopiesFromAndToNamedPipes) {
  testing_kit::TempDir dir;
  const std::string in_fifo = dir.File("in"), out_fifo = dir.File("out");
  ASSERT_EQ(0, mkfifo(in_fifo.c_str(), 0600));
  ASSERT_EQ(0, mkfifo(out_fifo.c_str(), 0600));
  const std::string data = Pattern(3 * 65536 + 17);
  std::string received;
  std::thread writer([&] {
    const int fd = open(in_fifo.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Small writes: the mover must not take a short read for the end.
    for (size_t off = 0; off < data.size(); off += 1000) {
      const size_t n = std::min<size_t>(1000, data.size() - off);
      ASSERT_EQ(static_cast<ssize_t>(n), write(fd, data.data() + off, n));
    }
    close(fd);
  });
  std::thread reader([&] {
    const int fd = open(out_fifo.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    char buf[8192];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0) received.append(buf, static_cast<size_t>(n));
    close(fd);
  });
  uint64_t bytes = 0;
  EXPECT_EQ(0, SyncDataMover(in_fifo, out_fifo, 65536).Move(&bytes));
  writer.join();
  reader.join();
  EXPECT_EQ(data.size(), bytes);
  EXPECT_EQ(data, received);
}

}  // namespace
}  // namespace sap
