// Uploads of the agent's programs into the built boot_agent and the deploys
// that install them: where an upload starts and ends, what a deploy does
// with an upload in progress or abandoned, and, on an XFS file system, what
// a power cut right after a deploy leaves.
#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vxa/tests/boot_agent_test_util.h"

namespace {

using namespace boot_test;

const std::string kAgent = std::string(kBinDir) + "/host_agent";
const std::string kPartial = std::string(kBinDir) + "/.host_agent.partial";
const std::string kStaged = std::string(kBinDir) + "/.host_agent.upload";
const std::string kFlags = std::string(kConfDir) + "/agent_flags.conf";

// n bytes that differ from seed to seed.
std::string Program(size_t n, unsigned seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1664525u + 1013904223u;
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

// One handleWrite of data at offset; its status.
common::Status WriteAt(BootClient& c, const std::string& path, int64_t offset,
                       const std::string& data, bool last, int64_t whole_length = 0,
                       bool create_new = false) {
  vxa::WriteRequest w;
  w.file_path = path;
  w.create_new = create_new;
  w.is_last_extent = last;
  w.whole_file_length = whole_length;
  utils::FileExtent e;
  e.offset = offset;
  e.data = data;
  e.__set_uncompressed_length(static_cast<int64_t>(data.size()));
  w.extents_data.push_back(std::move(e));
  vxa::WriteResponse r;
  c->handleWrite(r, w);
  return r.status;
}

// How an upload tells its end.
enum class Marks { kLength, kLastAtEnd, kEveryWriteLast, kNone };

// Uploads content[from, to) to path in writes of chunk bytes.
void UploadRange(BootClient& c, const std::string& path, const std::string& content, size_t from,
                 size_t to, size_t chunk, Marks marks) {
  for (size_t offset = from; offset < to; offset += chunk) {
    const std::string piece = content.substr(offset, std::min(chunk, to - offset));
    const bool end = offset + piece.size() >= content.size();
    const bool last = marks == Marks::kEveryWriteLast || (marks == Marks::kLastAtEnd && end);
    const int64_t length = marks == Marks::kLength ? static_cast<int64_t>(content.size()) : 0;
    const common::Status s = WriteAt(c, path, static_cast<int64_t>(offset), piece, last, length);
    ASSERT_EQ(s.code, 0) << "offset " << offset << ": " << Message(s);
  }
}

vxa::DeployBackupAgentResponse Deploy(BootClient& c, const std::string& flags = "--f=1\n") {
  vxa::DeployBackupAgentRequest d;
  d.agent_version = "2";
  d.__set_agent_parameters(flags);
  vxa::DeployBackupAgentResponse r;
  c->deployBackupAgentV1(r, d);
  return r;
}

class BootAgentUpload : public ProductTest {};

TEST_F(BootAgentUpload, EveryKindOfEndMarkInstallsTheWholeProgram) {
  BootAgent text_log(log_dir_.File("text.log"),
                     {"--enable_velmor_json_logs=false", "--logtostderr"});
  ASSERT_TRUE(text_log.listening()) << text_log.Log();
  auto c = ConnectBoot(text_log.port());
  struct Case {
    const char* name;
    Marks marks;
  } cases[] = {
      {"whole_file_length only", Marks::kLength},
      {"is_last_extent at the end", Marks::kLastAtEnd},
      {"every write marked last", Marks::kEveryWriteLast},
      {"no mark at all", Marks::kNone},
  };
  unsigned seed = 1;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_TRUE(WriteFile(kAgent, Program(1000, seed), 0744));
    ++seed;
    const std::string program = Program(200000 + seed, seed);
    ASSERT_NO_FATAL_FAILURE(UploadRange(c, kAgent, program, 0, program.size(), 65536, k.marks));
    const auto r = Deploy(c);
    EXPECT_EQ(r.status.code, 0) << Message(r.status);
    EXPECT_TRUE(ReadFile(kAgent) == program) << ReadFile(kAgent).size() << " bytes";
    EXPECT_EQ(ModeOf(kAgent), 0744);
    EXPECT_FALSE(PathExists(kPartial));
    EXPECT_FALSE(PathExists(kStaged));
  }
  // Only the upload without a mark is taken whole at the deploy, and says so.
  const std::string log = text_log.Log();
  const size_t first = log.find("No end mark");
  EXPECT_NE(first, std::string::npos);
  EXPECT_EQ(log.find("No end mark", first + 1), std::string::npos);
}

// A deploy in the middle of an upload that announced its length installs
// nothing and says why; once the rest has come, the next deploy installs it.
TEST_F(BootAgentUpload, ADeployBetweenTwoWritesOfOneUploadKeepsTheOldProgram) {
  auto c = Client();
  const std::string old_program = Program(200000, 1);
  ASSERT_TRUE(WriteFile(kAgent, old_program, 0744));
  const std::string program = Program(131072, 2);
  ASSERT_NO_FATAL_FAILURE(UploadRange(c, kAgent, program, 0, 65536, 65536, Marks::kLength));
  auto r = Deploy(c, "--during=1\n");
  EXPECT_NE(r.status.code, 0);
  EXPECT_EQ(Message(r.status), "Upload of " + kAgent + " is incomplete: 65536 of 131072 bytes");
  EXPECT_TRUE(ReadFile(kAgent) == old_program);
  EXPECT_FALSE(PathExists(kFlags));
  EXPECT_TRUE(CallArgs().empty());

  ASSERT_NO_FATAL_FAILURE(
      UploadRange(c, kAgent, program, 65536, program.size(), 65536, Marks::kLength));
  r = Deploy(c);
  EXPECT_EQ(r.status.code, 0) << Message(r.status);
  EXPECT_TRUE(ReadFile(kAgent) == program);
  EXPECT_EQ(CallArgs(), std::vector<std::string>{"start"});
}

// An upload abandoned after its first write never replaces the program; a
// whole upload that starts again at offset 0, without create_new, leaves
// nothing of it behind.
TEST_F(BootAgentUpload, AnAbandonedUploadIsNeverInstalled) {
  auto c = Client();
  const std::string old_program = Program(200000, 3);
  ASSERT_TRUE(WriteFile(kAgent, old_program, 0744));
  const std::string abandoned = Program(300000, 4);
  ASSERT_EQ(WriteAt(c, kAgent, 0, abandoned.substr(0, 4096), false, 300000).code, 0);
  // The connection is lost; a later deploy that only changes flags.
  c = Client();
  const auto r = Deploy(c, "--flags-only=1\n");
  EXPECT_NE(r.status.code, 0);
  EXPECT_NE(Message(r.status).find("is incomplete: 4096 of 300000 bytes"), std::string::npos)
      << Message(r.status);
  EXPECT_TRUE(ReadFile(kAgent) == old_program);

  // 300 KB more of it, then a whole shorter upload over it.
  ASSERT_NO_FATAL_FAILURE(UploadRange(c, kAgent, abandoned, 4096, 299000, 65536, Marks::kNone));
  const std::string program = Program(100000, 5);
  ASSERT_NO_FATAL_FAILURE(UploadRange(c, kAgent, program, 0, program.size(), 40000,
                                      Marks::kLastAtEnd));
  const auto d = Deploy(c);
  EXPECT_EQ(d.status.code, 0) << Message(d.status);
  EXPECT_TRUE(ReadFile(kAgent) == program) << ReadFile(kAgent).size() << " bytes";

  // With nothing uploaded since, a deploy keeps the installed program.
  const auto again = Deploy(c, "--other=1\n");
  EXPECT_EQ(again.status.code, 0) << Message(again.status);
  EXPECT_TRUE(ReadFile(kAgent) == program);
  EXPECT_EQ(ReadFile(kFlags), "--other=1\n");
}

// Where a write may start: at 0 (a new upload), inside or at the end of
// the bytes uploaded so far; never past them, and never at an offset above 0
// without an upload in progress, which creates no file.
TEST_F(BootAgentUpload, AnExtentMayNotStartPastTheBytesUploaded) {
  auto c = Client();
  common::Status s = WriteAt(c, kAgent, 4096, "late", false, 0, /*create_new=*/true);
  EXPECT_EQ(Message(s), "File open failed for " + kAgent + ". Error: No such file or directory");
  EXPECT_EQ(Errno(s), -2);
  for (const std::string& f : {kAgent, kPartial, kStaged}) EXPECT_FALSE(PathExists(f)) << f;

  ASSERT_EQ(WriteAt(c, kAgent, 0, std::string(1000, 'a'), false).code, 0);
  s = WriteAt(c, kAgent, 1001, "b", false);
  EXPECT_NE(s.code, 0);
  EXPECT_EQ(Message(s), "Extent at offset 1001 of " + kAgent + " starts beyond the 1000 bytes uploaded");
  // Two extents of one request are counted in order: the second may follow
  // the first, and a gap fails the request before anything is written.
  vxa::WriteRequest w;
  w.file_path = kAgent;
  for (int64_t offset : {1000, 1500, 3000}) {
    utils::FileExtent e;
    e.offset = offset;
    e.data = std::string(500, 'c');
    e.__set_uncompressed_length(500);
    w.extents_data.push_back(e);
  }
  vxa::WriteResponse wr;
  c->handleWrite(wr, w);
  EXPECT_NE(wr.status.code, 0);
  EXPECT_EQ(ReadFile(kPartial), std::string(1000, 'a'));
  w.extents_data.pop_back();
  c->handleWrite(wr, w);
  EXPECT_EQ(wr.status.code, 0) << Message(wr.status);
  // Rewriting bytes already there is allowed; the end mark completes it.
  ASSERT_EQ(WriteAt(c, kAgent, 10, "zz", true).code, 0);
  EXPECT_FALSE(PathExists(kPartial));
  std::string expected = std::string(1000, 'a') + std::string(1000, 'c');
  expected.replace(10, 2, "zz");
  EXPECT_EQ(ReadFile(kStaged), expected);
  // The complete upload continues only at exactly its end.
  s = WriteAt(c, kAgent, 1999, "x", true);
  EXPECT_EQ(Message(s), "File open failed for " + kAgent + ". Error: No such file or directory");
  EXPECT_EQ(ReadFile(kStaged), expected);
}

// An upload in progress does not outlive the boot_agent that received it:
// the next one removes it at start-up (its announced length is gone), and a
// write that would continue it fails. A complete upload, synced, stays for
// the deploy.
TEST_F(BootAgentUpload, AnUnfinishedUploadOfAnEarlierRunIsRemovedAtStartUp) {
  const std::string program = Program(5000, 8);
  ASSERT_TRUE(WriteFile(kAgent, "old", 0744));
  ASSERT_TRUE(WriteFile(kPartial, Program(4096, 9), 0600));
  const std::string ora_staged = std::string(kBinDir) + "/.ora_helper.upload";
  ASSERT_TRUE(WriteFile(ora_staged, program, 0600));
  BootAgent restarted(log_dir_.File("restarted.log"));
  ASSERT_TRUE(restarted.listening()) << restarted.Log();
  EXPECT_FALSE(PathExists(kPartial));
  EXPECT_EQ(ReadFile(ora_staged), program);
  auto c = ConnectBoot(restarted.port());
  const common::Status s = WriteAt(c, kAgent, 4096, "rest", true);
  EXPECT_EQ(Message(s), "File open failed for " + kAgent + ". Error: No such file or directory");
  EXPECT_FALSE(PathExists(kPartial));
  EXPECT_EQ(ReadFile(kAgent), "old");
}

// A deploy after a power cut: host_agent and the configuration directory on
// one XFS file system, mounted from a loop file in this test's mount
// namespace. Right after a second-protocol deploy answered OK the file
// system is shut down without flushing its log (what a power cut leaves on
// the disk) and mounted again: host_agent must be whole. Skipped where XFS
// cannot be made or mounted (no mkfs.xfs from xfsprogs, no loop devices, no
// XFS in the kernel).
class BootAgentPowerCut : public ProductTest {
 protected:
  void SetUp() override {
    if (!SkipReason()->empty()) GTEST_SKIP() << *SkipReason();
    ASSERT_TRUE(testing_kit::TlsFixture().ok) << testing_kit::TlsFixture().error;
  }
  void TearDown() override {
    agent_.reset();
    while (!mounts_.empty()) Unmount();
  }
  // "" or why the test cannot run.
  std::string MountXfs() {
    if (::access("/usr/sbin/mkfs.xfs", X_OK) != 0 || ::access("/usr/sbin/xfs_io", X_OK) != 0) {
      return "xfsprogs is missing (scripts/install-deps.sh installs it)";
    }
    if (std::system(("truncate -s 512M " + image_ + " && /usr/sbin/mkfs.xfs -q -f " + image_ +
                     " >/dev/null 2>&1").c_str()) != 0) {
      return "mkfs.xfs failed";
    }
    if (::mkdir(mount_.c_str(), 0755) != 0 ||
        std::system(("mount -o loop " + image_ + " " + mount_ + " 2>/dev/null").c_str()) != 0) {
      return "XFS cannot be mounted from a loop file here";
    }
    mounts_.push_back(mount_);
    return "";
  }
  // Binds from (on the XFS file system) over to.
  bool Bind(const std::string& from, const std::string& to) {
    if (::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0) return false;
    mounts_.push_back(to);
    return true;
  }
  // Unmounts the last mount made; false when that failed.
  bool Unmount() {
    const std::string m = mounts_.back();
    mounts_.pop_back();
    if (::umount(m.c_str()) == 0) return true;
    ::umount2(m.c_str(), MNT_DETACH);
    return false;
  }
  // Everything unmounted, then the file system mounted again.
  bool Remount() {
    bool ok = true;
    while (!mounts_.empty()) ok = Unmount() && ok;
    if (!ok) return false;
    if (std::system(("mount -o loop " + image_ + " " + mount_).c_str()) != 0) return false;
    mounts_.push_back(mount_);
    return true;
  }

  testing_kit::TempDir disk_;
  const std::string image_ = disk_.File("xfs.img");
  const std::string mount_ = disk_.File("mnt");
  std::vector<std::string> mounts_;
};

TEST_F(BootAgentPowerCut, AProgramDeployedBeforeACutIsWholeAfterIt) {
  const std::string why = MountXfs();
  if (!why.empty()) GTEST_SKIP() << why;
  for (const char* d : {"/etc", "/bin"}) ASSERT_EQ(::mkdir((mount_ + d).c_str(), 0755), 0);
  ASSERT_TRUE(Bind(mount_ + "/etc", kEtcDir));
  ASSERT_TRUE(Bind(mount_ + "/bin", kBinDir));
  ResetProductDirs();
  agent_ = std::make_unique<BootAgent>(log_dir_.File("boot.log"));
  ASSERT_TRUE(agent_->listening()) << agent_->Log();
  auto c = Client();

  const std::string old_program = Program(3 << 20, 6);
  ASSERT_NO_FATAL_FAILURE(UploadContent(c, old_program, kAgent));
  ASSERT_EQ(Deploy(c).status.code, 0);
  ::sync();
  const std::string program = Program(3 << 20, 7);
  ASSERT_NO_FATAL_FAILURE(UploadContent(c, program, kAgent));
  const auto r = Deploy(c);
  ASSERT_EQ(r.status.code, 0) << Message(r.status);
  ASSERT_EQ(std::system(("/usr/sbin/xfs_io -x -c shutdown " + mount_).c_str()), 0);
  agent_.reset();
  ASSERT_TRUE(Remount());

  const std::string after = ReadFile(mount_ + "/bin/host_agent");
  EXPECT_TRUE(after == old_program || after == program) << after.size() << " bytes";
  // The deploy answered OK after syncing the program and its directory.
  EXPECT_TRUE(after == program);
}

}  // namespace
