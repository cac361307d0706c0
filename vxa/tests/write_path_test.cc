// The write and restore path: prepare-write, extent writes with each codec,
// the write helper over a descriptor cache, whole-file restores, the refusal
// of links planted at a restore path, and the blacklist merge.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "filesystem/posix_impl.h"
#include "testing/temp_dir.h"
#include "utils/compression.h"
#include "utils/filesystem_interface.h"
#include "utils/tests/log_capture.h"
#include "vxa/backup_agent_fd_cache.h"
#include "vxa/backup_agent_utils.h"

DECLARE_int64(max_read_extent_length);

namespace vxa {
namespace {

using testing_kit::ReadWholeFile;
using testing_kit::TempDir;
using testing_kit::WriteWholeFile;
using utils::SDCompType;
using FsPtr = BackupAgentUtils::FsPtr;
using OpLatencies = BackupAgentUtils::OpLatencies;

// Real calls, except that pwrite can be made to fail.
class FailingWritePosix : public filesystem::PosixImpl {
 public:
  void FailWrites(int err) { write_errno_ = err; }
  int64_t pwrite(int fd, const void* data, uint64_t size, int64_t offset) override {
    const int err = write_errno_.load();
    if (err != 0) {
      errno = err;
      return -1;
    }
    return PosixImpl::pwrite(fd, data, size, offset);
  }

 private:
  std::atomic<int> write_errno_{0};
};

// Bytes that compress but are not trivial: runs of text with random bytes in.
std::string TestData(size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string out;
  out.reserve(size);
  static const char kWords[] = "restore extent block agent data file ";
  while (out.size() < size) {
    if (rng() % 4 == 0) {
      out.push_back(static_cast<char>(rng()));
    } else {
      out.append(kWords, (rng() % (sizeof(kWords) - 1)) + 1);
    }
  }
  out.resize(size);
  return out;
}

utils::FileExtent Extent(int64_t offset, const std::string& bytes, SDCompType::type type) {
  utils::FileExtent e;
  e.offset = offset;
  e.compression_type = type;
  e.__set_uncompressed_length(static_cast<int64_t>(bytes.size()));
  if (type == SDCompType::NO_COMPRESSION) {
    e.data = bytes;
    return e;
  }
  std::string out(static_cast<size_t>(utils::SDCompressBound(type, static_cast<int>(bytes.size()))),
                  '\0');
  int len = static_cast<int>(out.size());
  utils::SDCompress(type, bytes.data(), static_cast<int>(bytes.size()), &out[0], &len);
  out.resize(static_cast<size_t>(len));
  e.data = out;
  return e;
}

WriteRequest Request(const std::string& path, std::vector<utils::FileExtent> extents,
                     bool create_new, bool is_last) {
  WriteRequest r;
  r.file_path = path;
  r.extents_data = std::move(extents);
  r.create_new = create_new;
  r.is_last_extent = is_last;
  return r;
}

class WritePathTest : public ::testing::Test {
 protected:
  std::string Contents(const std::string& path) {
    std::string out;
    EXPECT_TRUE(ReadWholeFile(path, &out)) << path;
    return out;
  }
  static mode_t Mode(const std::string& path) {
    struct stat st;
    EXPECT_EQ(0, ::lstat(path.c_str(), &st)) << path;
    return st.st_mode & 07777;
  }
  std::shared_ptr<BackupAgentFDCache> NewCache() {
    return std::make_shared<BackupAgentFDCache>(8, std::chrono::seconds(60));
  }

  TempDir dir_;
  FsPtr fs_ = utils::filesystem::FileSystemInterface::GetDefault();
};

TEST_F(WritePathTest, PrepareWriteSetsLengthAndKeepsOrDropsContent) {
  struct Case {
    const char* name;
    bool exists;
    bool truncate;
    int64_t length;
    std::string expected;
  };
  const Case cases[] = {
      {"new file", false, true, 6, std::string(6, '\0')},
      {"cut, content kept", true, false, 4, "abcd"},
      {"cut, content dropped", true, true, 4, std::string(4, '\0')},
      {"extended with zeros", true, false, 12, std::string("abcdefghij") + std::string(2, '\0')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.File(std::string("f_") + std::to_string(&c - cases));
    if (c.exists) {
      ASSERT_TRUE(WriteWholeFile(path, "abcdefghij"));
    }
    OpLatencies latencies;
    std::shared_ptr<utils::filesystem::ScopedFD> fd;
    int number = -1;
    utils::Status s = BackupAgentUtils::HandlePrepareWrite(path, c.length, c.truncate, fs_,
                                                           &latencies, &fd, &number);
    ASSERT_TRUE(s.ok()) << s.ToString();
    ASSERT_TRUE(fd && fd->is_open());
    EXPECT_EQ(fd->fd(), number);
    EXPECT_EQ(c.expected, Contents(path));
    EXPECT_EQ(1u, latencies[FilesystemOperations::KERNEL_OPEN].size());
    EXPECT_EQ(1u, latencies[FilesystemOperations::KERNEL_TRUNCATE].size());
    EXPECT_EQ(0u, latencies.count(FilesystemOperations::KERNEL_CHMOD));
    if (!c.exists) {
      const mode_t mask = ::umask(0);
      ::umask(mask);
      EXPECT_EQ(0644 & ~mask, Mode(path));
    }
  }
}

TEST_F(WritePathTest, PrepareWriteWithoutOutParametersClosesItsDescriptor) {
  const std::string path = dir_.File("closed");
  ASSERT_TRUE(
      BackupAgentUtils::HandlePrepareWrite(path, 3, true, fs_, nullptr, nullptr, nullptr).ok());
  // The file is written and not held open: no descriptor of this process
  // refers to it any more.
  struct stat st;
  ASSERT_EQ(0, ::stat(path.c_str(), &st));
  EXPECT_EQ(3, st.st_size);
  char link[64];
  char target[4096];
  for (int fd = 3; fd < 1024; ++fd) {
    snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    const ssize_t n = ::readlink(link, target, sizeof(target) - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    EXPECT_NE(path, std::string(target));
  }
}

TEST_F(WritePathTest, ReadOnlyFileIsWrittenWithoutWideningItsMode) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root: a read-only file is written without a write bit";
  const std::string path = dir_.File("ro");
  ASSERT_TRUE(WriteWholeFile(path, "old"));
  ASSERT_EQ(0, ::chmod(path.c_str(), 0444));
  ASSERT_TRUE(
      BackupAgentUtils::HandlePrepareWrite(path, 2, true, fs_, nullptr, nullptr, nullptr).ok());
  EXPECT_EQ(0444u, Mode(path));
  const utils::Status s = BackupAgentUtils::HandleWriteHelper(
      nullptr, Request(path, {Extent(0, "xy", SDCompType::NO_COMPRESSION)}, true, true), nullptr,
      fs_, nullptr);
  ASSERT_TRUE(s.ok()) << s.ToString();
  EXPECT_EQ("xy", Contents(path));
  EXPECT_EQ(0444u, Mode(path));
}

// As another user: a read-only file of one's own gets owner-write only; a
// read-only file of someone else is refused and left alone.
TEST_F(WritePathTest, NonRootGetsOwnerWriteOnItsOwnFileOnly) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to another user";
  const uid_t kNobody = 65534;
  ASSERT_EQ(0, ::chmod(dir_.path().c_str(), 0755));
  const std::string sub = dir_.File("user");
  ASSERT_EQ(0, ::mkdir(sub.c_str(), 0755));
  ASSERT_EQ(0, ::chown(sub.c_str(), kNobody, kNobody));
  const std::string own = sub + "/own";
  const std::string foreign = sub + "/foreign";
  ASSERT_TRUE(WriteWholeFile(own, "old"));
  ASSERT_TRUE(WriteWholeFile(foreign, "keep"));
  ASSERT_EQ(0, ::chown(own.c_str(), kNobody, kNobody));
  ASSERT_EQ(0, ::chmod(own.c_str(), 0444));
  ASSERT_EQ(0, ::chmod(foreign.c_str(), 0444));

  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) _exit(10);
    auto fs = utils::filesystem::FileSystemInterface::GetDefault();
    if (!BackupAgentUtils::HandlePrepareWrite(own, 5, true, fs, nullptr, nullptr, nullptr).ok()) {
      _exit(11);
    }
    const utils::Status s =
        BackupAgentUtils::HandlePrepareWrite(foreign, 1, true, fs, nullptr, nullptr, nullptr);
    if (s.ok()) _exit(12);
    if (s.Message().rfind("Chmod failed for " + foreign + ". Error: ", 0) != 0) _exit(13);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
  EXPECT_EQ(0644u, Mode(own));
  EXPECT_EQ(std::string(5, '\0'), Contents(own));
  EXPECT_EQ(0444u, Mode(foreign));
  EXPECT_EQ("keep", Contents(foreign));
}

TEST_F(WritePathTest, LinkPlantedAtRestorePathIsRefused) {
  const std::string target = dir_.File("target");
  const std::string link = dir_.File("link");
  ASSERT_TRUE(WriteWholeFile(target, "precious"));
  ASSERT_EQ(0, ::chmod(target.c_str(), 0600));
  ASSERT_EQ(0, ::symlink(target.c_str(), link.c_str()));

  const std::vector<utils::FileExtent> extents = {Extent(0, "evil", SDCompType::NO_COMPRESSION)};
  RestoreFullRequest full;
  full.path = link;
  full.stat.size = 4;
  full.stat.mode = 0100666;
  full.extents_data = extents;
  uint64_t counter = 0;
  struct Call {
    const char* name;
    utils::Status status;
  };
  const Call calls[] = {
      {"prepare",
       BackupAgentUtils::HandlePrepareWrite(link, 0, true, fs_, nullptr, nullptr, nullptr)},
      {"write, new", BackupAgentUtils::HandleWriteHelper(
                         nullptr, Request(link, extents, true, true), nullptr, fs_, nullptr)},
      {"write, existing", BackupAgentUtils::HandleWriteHelper(
                              nullptr, Request(link, extents, false, true), nullptr, fs_, nullptr)},
      {"full restore",
       BackupAgentUtils::HandleFullRestoreRequest(full, nullptr, fs_, &counter, nullptr)},
  };
  for (const Call& c : calls) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.status.ok());
    EXPECT_EQ("File open failed for " + link + ". Error: " + strerror(ELOOP), c.status.Message());
    EXPECT_EQ(-ELOOP, c.status.GetErrnoCode());
  }
  EXPECT_EQ("precious", Contents(target));
  EXPECT_EQ(0600u, Mode(target));
  EXPECT_EQ(0u, counter);
}

class CodecRoundTripTest : public WritePathTest,
                           public ::testing::WithParamInterface<SDCompType::type> {};

TEST_P(CodecRoundTripTest, ExtentsWrittenThroughTheHelperReadBackIdentical) {
  const std::string path = dir_.File("data");
  const std::string data = TestData(3 * 300000 + 77, 7);
  // Written out of order, the last request a separate call.
  const std::vector<std::pair<int64_t, int64_t>> pieces = {
      {300000, 300000}, {0, 300000}, {600000, 300077}};
  auto cache = NewCache();
  OpLatencies latencies;
  for (size_t i = 0; i < pieces.size(); ++i) {
    const auto& p = pieces[i];
    const utils::FileExtent e =
        Extent(p.first, data.substr(static_cast<size_t>(p.first), static_cast<size_t>(p.second)),
               GetParam());
    const utils::Status s = BackupAgentUtils::HandleWriteHelper(
        cache, Request(path, {e}, i == 0, i + 1 == pieces.size()), nullptr, fs_, &latencies);
    ASSERT_TRUE(s.ok()) << s.ToString();
  }
  EXPECT_TRUE(Contents(path) == data);
  EXPECT_EQ(3u, latencies[FilesystemOperations::KERNEL_WRITE].size());
  EXPECT_EQ(1u, cache->GetElementCount());
}

INSTANTIATE_TEST_SUITE_P(Codecs, CodecRoundTripTest,
                         ::testing::Values(SDCompType::NO_COMPRESSION, SDCompType::GZIP,
                                           SDCompType::LZ4, SDCompType::LZ4HC, SDCompType::ZSTD));

TEST_F(WritePathTest, CorruptExtentFailsAndEarlierExtentsStay) {
  const std::string good = TestData(4096, 1);
  const std::string later = TestData(8192, 2);
  for (SDCompType::type type : {SDCompType::GZIP, SDCompType::LZ4, SDCompType::ZSTD}) {
    SCOPED_TRACE(utils::CompressionTypeName(type));
    const std::string path = dir_.File("corrupt_" + std::to_string(static_cast<int>(type)));
    utils::FileExtent bad = Extent(4096, later, type);
    bad.data.resize(bad.data.size() / 2);
    const utils::Status s = BackupAgentUtils::HandleWriteHelper(
        nullptr, Request(path, {Extent(0, good, type), bad}, true, true), nullptr, fs_, nullptr);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(0u, s.Message().rfind("Decompression failed for " + path + ". Error: ", 0))
        << s.Message();
    EXPECT_NE(std::string::npos,
              s.Message().find(". Request data size: " + std::to_string(bad.data.size()) +
                               ". Expected 8192 bytes but got "))
        << s.Message();
    EXPECT_TRUE(Contents(path) == good);
  }
}

TEST_F(WritePathTest, WriteExtentsRefusals) {
  const std::string path = dir_.File("refusals");
  std::shared_ptr<utils::filesystem::ScopedFD> fd;
  int number = -1;
  ASSERT_TRUE(BackupAgentUtils::HandlePrepareWrite(path, 0, true, fs_, nullptr, &fd, &number).ok());

  utils::FileExtent hole;
  hole.offset = 10;
  hole.is_hole = true;
  utils::FileExtent no_length;
  no_length.data = "hello";
  utils::FileExtent empty;
  empty.offset = 50;
  empty.__set_uncompressed_length(0);
  utils::FileExtent huge = Extent(0, "abc", SDCompType::NO_COMPRESSION);
  huge.__set_uncompressed_length(int64_t{1} << 31);
  utils::FileExtent over_message = Extent(0, TestData(1000, 3), SDCompType::ZSTD);
  over_message.__set_uncompressed_length(int64_t{300} << 20);
  // 12 bytes of LZ4 cannot become 100 MiB: refused without decoding.
  utils::FileExtent impossible = Extent(0, "tiny payload", SDCompType::LZ4);
  impossible.__set_uncompressed_length(int64_t{100} << 20);
  utils::FileExtent short_output = Extent(0, "abcdefgh", SDCompType::LZ4);
  short_output.__set_uncompressed_length(20);
  utils::FileExtent bad_type = Extent(0, "abc", SDCompType::NO_COMPRESSION);
  bad_type.compression_type = static_cast<SDCompType::type>(9);

  struct Case {
    const char* name;
    int fd;
    std::vector<utils::FileExtent> extents;
    std::string message;  // empty: OK
    int errno_code;
  };
  const utils::FileExtent first = Extent(0, "0123456789", SDCompType::NO_COMPRESSION);
  const Case cases[] = {
      {"descriptor 0", 0, {first}, "FD :0 for filepath: " + path + " is invalid", -1},
      {"hole after data", number, {first, hole}, "Hole punch is not supported on backup agent", -1},
      {"no uncompressed_length",
       number,
       {first, no_length},
       "data_len 0 is not equal to extent.data.size 5",
       -1},
      {"empty extent", number, {first, empty}, "", 0},
      {"2^31 bytes", number, {first, huge}, "range", -EINVAL},
      {"above one message", number, {first, over_message}, "range", -EINVAL},
      {"beyond the codec's expansion",
       number,
       {first, impossible},
       "Decompression failed for " + path + ". Error: -1. Request data size: " +
           std::to_string(impossible.data.size()) + ". Expected 104857600 bytes but got 0 bytes.",
       -1},
      {"decodes to fewer bytes",
       number,
       {first, short_output},
       "Decompression failed for " + path + ". Error: 0. Request data size: " +
           std::to_string(short_output.data.size()) + ". Expected 20 bytes but got 8 bytes.",
       -1},
      {"unknown codec", number, {first, bad_type}, "Decompression failed for", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(0, ::ftruncate(number, 0));
    const utils::Status s =
        BackupAgentUtils::WriteExtents(nullptr, c.fd, path, true, c.extents, nullptr, fs_, nullptr);
    if (c.message.empty()) {
      EXPECT_TRUE(s.ok()) << s.ToString();
    } else if (c.message == "range") {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(c.errno_code, s.GetErrnoCode());
      EXPECT_NE(std::string::npos, s.Message().find("has uncompressed_length")) << s.Message();
    } else {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(c.message, s.Message().substr(0, c.message.size()));
    }
    // The extent before the refused one stays written; descriptor 0 writes
    // nothing.
    EXPECT_EQ(c.fd == 0 ? std::string() : std::string("0123456789"), Contents(path));
  }

  // The extent cap shared with reads bounds writes as well.
  gflags::FlagSaver saver;
  FLAGS_max_read_extent_length = 9;
  const utils::Status capped =
      BackupAgentUtils::WriteExtents(nullptr, number, path, true, {first}, nullptr, fs_, nullptr);
  EXPECT_EQ(-EINVAL, capped.GetErrnoCode());
  EXPECT_NE(std::string::npos, capped.Message().find("outside 0 to 9 bytes")) << capped.Message();
}

TEST_F(WritePathTest, WriteHelperCachesReusesAndPurgesDescriptors) {
  auto posix = std::make_shared<FailingWritePosix>();
  FsPtr fs = utils::filesystem::FileSystemInterface::GetDefault(posix);
  auto cache = NewCache();
  const std::string path = dir_.File("cached");
  auto write = [&](const std::string& bytes, int64_t offset, bool create_new, bool last) {
    return BackupAgentUtils::HandleWriteHelper(
        cache, Request(path, {Extent(offset, bytes, SDCompType::LZ4)}, create_new, last), nullptr,
        fs, nullptr);
  };

  const utils::Status missing = write("abc", 0, false, false);
  EXPECT_EQ("File open failed for " + path + ". Error: " + strerror(ENOENT), missing.Message());
  EXPECT_EQ(0u, cache->GetElementCount());

  ASSERT_TRUE(write("first", 0, true, false).ok());
  auto cached = cache->Get(path, O_WRONLY);
  ASSERT_TRUE(cached);
  ASSERT_TRUE(write("second", 5, false, false).ok());
  EXPECT_EQ(cached, cache->Get(path, O_WRONLY));

  posix->FailWrites(ENOSPC);
  const utils::Status failed = write("third", 11, false, false);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(-ENOSPC, failed.GetErrnoCode());
  EXPECT_EQ("Write failed: " + path +
                ". Extent offset: 11. Actual bytes to write: 5. Total bytes "
                "written: 0. Return value: -28. Error: " +
                strerror(ENOSPC),
            failed.Message());
  EXPECT_FALSE(cache->Get(path, O_WRONLY));
  EXPECT_TRUE(cached->is_open());  // still ours until we let go
  cached.reset();

  // Reopened without O_TRUNC and cached again, even though the write fails.
  const utils::Status fresh_fail = write("third", 11, false, false);
  EXPECT_FALSE(fresh_fail.ok());
  EXPECT_EQ(1u, cache->GetElementCount());
  posix->FailWrites(0);
  ASSERT_TRUE(write("third", 11, false, true).ok());
  EXPECT_EQ("firstsecondthird", Contents(path));
  // A cached descriptor stays after the last extent.
  EXPECT_EQ(1u, cache->GetElementCount());

  // Opened on the last extent: not cached.
  cache->Purge(path, O_WRONLY);
  ASSERT_TRUE(write("!", 16, false, true).ok());
  EXPECT_EQ(0u, cache->GetElementCount());
  EXPECT_EQ("firstsecondthird!", Contents(path));
}

TEST_F(WritePathTest, FullRestoreWritesCountsAndAppliesMetadata) {
  const std::string path = dir_.File("restored");
  const std::string a = TestData(70000, 4);
  const std::string b = TestData(5000, 5);
  RestoreFullRequest request;
  request.path = path;
  request.stat.size = 100000;
  request.stat.mode = 0100640;
  request.stat.mtime = 1500000000;
  utils::LinuxAcl acl;
  acl.mode = 0100640;
  acl.uid = -1;
  acl.gid = -1;
  request.stat.__isset.acl = true;
  request.stat.acl.__set_linux(acl);
  request.__set_xattrs({{"user.origin", "tape"}});
  request.extents_data = {Extent(0, a, SDCompType::ZSTD), Extent(90000, b, SDCompType::LZ4)};

  uint64_t counter = 5;
  OpLatencies latencies;
  const utils::Status s =
      BackupAgentUtils::HandleFullRestoreRequest(request, nullptr, fs_, &counter, &latencies);
  ASSERT_TRUE(s.ok()) << s.ToString();
  EXPECT_EQ(5u + 75000u, counter);
  EXPECT_TRUE(Contents(path) == a + std::string(20000, '\0') + b + std::string(5000, '\0'));
  EXPECT_EQ(0640u, Mode(path));
  struct stat st;
  ASSERT_EQ(0, ::stat(path.c_str(), &st));
  EXPECT_EQ(1500000000, st.st_mtime);
  char value[16] = {};
  EXPECT_EQ(4, ::getxattr(path.c_str(), "user.origin", value, sizeof(value)));
  EXPECT_STREQ("tape", value);
  EXPECT_EQ(2u, latencies[FilesystemOperations::KERNEL_WRITE].size());

  // A failed write leaves the counter alone and the metadata unapplied.
  ASSERT_EQ(0, ::chmod(path.c_str(), 0600));
  request.extents_data[1].data.resize(3);
  const utils::Status failed =
      BackupAgentUtils::HandleFullRestoreRequest(request, nullptr, fs_, &counter, nullptr);
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(5u + 75000u, counter);
  EXPECT_EQ(0600u, Mode(path));
}

TEST(BlacklistTest, MergesWithoutDuplicatesOrNestedPaths) {
  struct Case {
    const char* name;
    std::vector<std::string> blacklist;
    std::vector<std::string> first;
    std::vector<std::string> second;
    std::vector<std::string> expected;  // sorted
  };
  const Case cases[] = {
      {"outermost wins", {"/proc"}, {"/mnt/a/", "/mnt/a/b", "/"}, {"/mnt"}, {"/mnt", "/proc"}},
      {"trailing slash of an entry", {"/data"}, {"/data/"}, {}, {"/data"}},
      {"inside an entry", {"/data"}, {}, {"/data/x/y"}, {"/data"}},
      {"empty path refused", {"/a"}, {""}, {}, {"/a"}},
      {"siblings kept", {}, {"/mnt/a"}, {"/mnt/ab", "/mnt/a"}, {"/mnt/a", "/mnt/ab"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> blacklist = c.blacklist;
    EXPECT_TRUE(BackupAgentUtils::GetUniqBlacklistPaths(false, c.first, c.second, &blacklist).ok());
    std::sort(blacklist.begin(), blacklist.end());
    EXPECT_EQ(c.expected, blacklist);
  }
}

TEST(BlacklistTest, VerboseMergeLogsEachDecision) {
  testing_kit::LogCapture capture;
  std::vector<std::string> blacklist = {"/proc"};
  ASSERT_TRUE(
      BackupAgentUtils::GetUniqBlacklistPaths(true, {"/mnt/a/", "/"}, {"/mnt"}, &blacklist).ok());
  auto has = [&](google::LogSeverity severity, const std::string& text) {
    for (const std::string& m : capture.Messages(severity)) {
      if (m.find(text) != std::string::npos) return true;
    }
    return false;
  };
  EXPECT_TRUE(has(google::GLOG_WARNING, "Found invalid platform mount dir : /"));
  EXPECT_TRUE(has(google::GLOG_INFO, "Added path /mnt/a to backup black list"));
  EXPECT_TRUE(has(google::GLOG_INFO, "Removing path /mnt/a from backup black list"));
  EXPECT_TRUE(has(google::GLOG_INFO, "Added path /mnt to backup black list"));
  EXPECT_TRUE(has(google::GLOG_INFO, "Updated blacklist: "));
}

TEST(TruncateOsTest, SetsLengthByPath) {
  TempDir dir;
  const std::string path = dir.File("t");
  ASSERT_TRUE(WriteWholeFile(path, "abcdef"));
  auto posix = filesystem::PosixInterface::GetDefault();
  EXPECT_EQ(0, truncate_os(path.c_str(), 2, posix));
  std::string out;
  ASSERT_TRUE(ReadWholeFile(path, &out));
  EXPECT_EQ("ab", out);
  errno = 0;
  EXPECT_EQ(-1, truncate_os(dir.File("missing").c_str(), 2, posix));
  EXPECT_EQ(ENOENT, errno);
}

}  // namespace
}  // namespace vxa
