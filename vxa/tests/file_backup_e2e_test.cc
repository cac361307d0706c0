// File backup and restore through a running host_agent, end to end: the
// program started on 127.0.0.1 with the test certificates and its
// directories in the test's own, driven only by the generated clients over
// mutual TLS. A prepared tree is scanned, read in full (sparse walks with
// LZ4, fingerprinted whole reads), changed, read again incrementally, and
// restored into other directories, which must match the source by content,
// mode, owner, mtime, hard links, symbolic links and holes.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"
#include "testing/tls_fixture.h"
#include "vxa/tests/e2e_file_road.h"

namespace {

using vxa_e2e::Catalog;
using vxa_e2e::FileRoad;
using vxa_e2e::Join;
using vxa_e2e::kBlock;

// Builds a source tree with known contents, backs it up through a live agent, changes a few known
// blocks, backs it up again, and checks both passes and both restores. Catalogs carry the state:
// Scan fills one with entries, Read adds extents and fingerprints, and Restore writes a tree from
// it. The incremental Read takes the full catalog as its base, so the order scan, read, change,
// scan, read matters. The expected block numbers and byte counts follow from the sizes chosen in
// MakeTree and must change with them.
constexpr int32_t kNeverSet = 268435455;  // status of a call nobody answered
constexpr int64_t kMiB = 1 << 20;
// 3 MiB is 48 blocks of 64 KiB and 70000 is one more block plus 4464 bytes, so the file has 50
// blocks, numbered 0 to 49, the last one short.
constexpr int64_t kReportSize = 3 * kMiB + 70000;  // last listed extent over a block

bool IsRoot() { return ::geteuid() == 0; }

// Changes a symbolic link itself rather than its target, and does nothing without root, which is
// needed to give files away.
void Chown(const std::string& path, uid_t uid, gid_t gid) {
  if (!IsRoot()) return;
  ASSERT_EQ(0, ::lchown(path.c_str(), uid, gid)) << path;
}

// The source tree: every kind of entry the road carries.
void MakeTree(const std::string& root) {
  using vxa_e2e::SomeBytes;
  using vxa_e2e::WriteAt;
  using vxa_e2e::WriteSparse;
  // A failed ASSERT in these lambdas leaves only the lambda, and MakeTree carries on; the caller
  // has to check HasFatalFailure afterwards.
  auto dir = [&](const std::string& rel) { ASSERT_EQ(0, ::mkdir(Join(root, rel).c_str(), 0755)); };
  auto file = [&](const std::string& rel, const std::string& data) {
    ASSERT_TRUE(testing_kit::WriteWholeFile(Join(root, rel), data)) << rel;
  };
  auto link = [&](const std::string& target, const std::string& rel) {
    ASSERT_EQ(0, ::symlink(target.c_str(), Join(root, rel).c_str())) << rel;
  };
  auto hard = [&](const std::string& existing, const std::string& rel) {
    ASSERT_EQ(0, ::link(Join(root, existing).c_str(), Join(root, rel).c_str())) << rel;
  };
  // Parents stand before their children, as mkdir creates one level only.
  for (const char* d : {"docs", "docs/many", "sparse", "links", "h", "emptydir", "ro"}) dir(d);

  file("empty", "");
  file("small.txt", std::string(100, 'q'));
  file("block", SomeBytes(kBlock, 1));
  file("docs/report.bin", SomeBytes(kReportSize, 2));
  // One repeated letter, so that the compression check has something that shrinks far below a
  // twentieth.
  file("docs/notes", std::string(200 * 1024, 'n'));
  // Sizes run from 1 to 7 KiB, 28 KiB together, a term in the byte count expected of the
  // incremental pass.
  for (int i = 0; i < 7; ++i) {
    file("docs/many/f" + std::to_string(i), SomeBytes(static_cast<size_t>(1024 * (i + 1)), 10 + i));
  }
  // A space and a two-byte UTF-8 character in one name.
  file("spaced name \xc3\xbc", "hello");
  file("tool", SomeBytes(10 * 1024, 3));
  file("ro/inner", "read only");
  // Data lies in blocks 0 and 1, 80, and 145 to 148, seven in all; the rest of the 256 blocks are
  // holes. The file begins with data and ends with a hole.
  ASSERT_TRUE(WriteSparse(Join(root, "sparse/disk.img"), 16 * kMiB,
                          {{0, 2 * kBlock}, {5 * kMiB, kBlock}, {9 * kMiB + kBlock, 4 * kBlock}},
                          20));
  ASSERT_TRUE(WriteSparse(Join(root, "sparse/holey_start"), 4 * kMiB, {{2 * kMiB, kBlock}}, 30));
  // No data ranges at all: the length has to survive although there is nothing to send.
  ASSERT_TRUE(WriteSparse(Join(root, "sparse/all_hole"), 2 * kMiB, {}, 40));
  link("../small.txt", "links/rel");
  link("nowhere/at all", "links/dangling");
  link("../docs", "links/dir");
  link(Join(root, "block"), "links/abs");
  hard("block", "docs/block.hard");
  file("h/one", SomeBytes(100 * 1024, 4));
  hard("h/one", "h/two");
  hard("h/one", "h/three");

  ASSERT_EQ(0, ::chmod(Join(root, "small.txt").c_str(), 0640));
  ASSERT_EQ(0, ::chmod(Join(root, "docs/report.bin").c_str(), 0600));
  Chown(Join(root, "tool"), 1234, 2345);
  ASSERT_EQ(0, ::chmod(Join(root, "tool").c_str(), 04750));  // set-user-id survives the chown
  // Owner and mode belong to the inode, so this holds for h/two and h/three as well.
  Chown(Join(root, "h/one"), 4321, 0);
  Chown(Join(root, "links/rel"), 1234, 2345);
  Chown(Join(root, "docs"), 1234, 2345);
  ASSERT_EQ(0, ::chmod(Join(root, "emptydir").c_str(), 0700));
  ASSERT_EQ(0, ::chmod(Join(root, "ro/inner").c_str(), 0400));
  // Done after ro/inner exists, because without root nothing can be created in a directory of mode
  // 0555.
  ASSERT_EQ(0, ::chmod(Join(root, "ro").c_str(), 0555));

  // Fixed times, children before their directories.
  const auto entries = vxa_e2e::Walk(root);
  // Times are set last, since creating entries changes the mtime of their directory. Steps of
  // seven seconds give the entries different times, so a mixed-up mtime shows in the comparison.
  // Names of one inode are stamped in turn and the last stamp stands.
  int64_t t = 1600000000;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    vxa_e2e::SetTimes(Join(root, it->first), t);
    t += 7;
  }
}

// The calls of the restore side that nobody answers yet.
std::string UnansweredRestoreCalls(FileRoad& road) {
  // Sends each restore call with an empty request and looks for a status still at kNeverSet. Each
  // missing name gets a leading space, so the result can be appended directly to a message; an
  // empty result means all five calls were answered.
  std::string missing;
  {
    vxa::BulkPrepareWriteRequest q;
    vxa::BulkPrepareWriteResponse r;
    road.fileset().handleBulkPrepareWrite(r, q);
    if (r.status.code == kNeverSet) missing += " handleBulkPrepareWrite";
  }
  {
    vxa::BulkWriteRequest q;
    vxa::BulkWriteResponse r;
    road.fileset().handleBulkWrite(r, q);
    if (r.status.code == kNeverSet) missing += " handleBulkWrite";
  }
  {
    vxa::BulkCreateHardlinkRequest q;
    vxa::BulkCreateHardlinkResponse r;
    road.fileset().bulkCreateHardlink(r, q);
    if (r.status.code == kNeverSet) missing += " bulkCreateHardlink";
  }
  {
    vxa::BulkCreateSymlinkRequest q;
    vxa::BulkCreateSymlinkResponse r;
    road.fileset().bulkCreateSymlink(r, q);
    if (r.status.code == kNeverSet) missing += " bulkCreateSymlink";
  }
  {
    vxa::RestoreBulkStatRequest q;
    vxa::RestoreBulkStatResponse r;
    road.fileset().restoreBulkStat(r, q);
    if (r.status.code == kNeverSet) missing += " restoreBulkStat";
  }
  return missing;
}

vxa_e2e::ReadOptions Options() {
  vxa_e2e::ReadOptions o;
  o.extent_bytes = kMiB;
  o.request_bytes = 2 * kMiB;  // the report takes two requests: a cached descriptor
  o.call_bytes = 6 * kMiB;
  // Tests for a prefix: "docs/notes" matches, while "block" does not, although docs/block.hard is
  // the same inode.
  o.fingerprinted = [](const std::string& rel) { return rel.rfind("docs/", 0) == 0; };
  return o;
}

// Data bytes and extent kinds of one file's extents.
struct Shape {
  // The sum of data and holes is the length covered; stored counts the bytes as they were carried,
  // after compression.
  int64_t data = 0, stored = 0, holes = 0;
  // Numbers of the blocks touched by data extents; holes add none.
  std::set<int64_t> blocks;
};
Shape ShapeOf(const std::vector<utils::FileExtent>& extents) {
  Shape s;
  for (const auto& e : extents) {
    if (e.is_hole) {
      s.holes += e.uncompressed_length;
      continue;
    }
    s.data += e.uncompressed_length;
    s.stored += static_cast<int64_t>(e.data.size());
    // Includes partly covered blocks: an extent at 131072 of 65537 bytes gives blocks 2 and 3.
    for (int64_t b = e.offset / kBlock; b * kBlock < e.offset + e.uncompressed_length; ++b) {
      s.blocks.insert(b);
    }
  }
  return s;
}

// One agent serves the whole suite, as starting it is the costly part, while googletest builds a
// new fixture, and so a new work_ directory, for each test. Tests must therefore keep their files
// under work_ and not rely on a fresh daemon.
class FileBackupE2eTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(testing_kit::TlsFixture().ok) << testing_kit::TlsFixture().error;
    sandbox_ = new testing_kit::TempDir;
    agent_ = new vxa_e2e::RunningAgent(sandbox_->path());
    ASSERT_TRUE(agent_->listening()) << agent_->Log();
  }
  static void TearDownTestSuite() {
    // The agent goes first because its directories lie inside the sandbox.
    delete agent_;
    delete sandbox_;
  }
  void SetUp() override { ASSERT_TRUE(agent_->listening()); }
  void TearDown() override {
    // A sanitizer report need not make any call fail, so the daemon's log is searched after each
    // test.
    const std::string log = agent_->Log();
    EXPECT_EQ(std::string::npos, log.find("Sanitizer")) << log;
    EXPECT_EQ(std::string::npos, log.find("runtime error:")) << log;
  }

  static testing_kit::TempDir* sandbox_;
  static vxa_e2e::RunningAgent* agent_;
  testing_kit::TempDir work_;
};

testing_kit::TempDir* FileBackupE2eTest::sandbox_ = nullptr;
vxa_e2e::RunningAgent* FileBackupE2eTest::agent_ = nullptr;

TEST_F(FileBackupE2eTest, PingAndHostDetails) {
  FileRoad road(agent_->port(), "e2e-ping");
  vxa::PingRequest ping;
  ping.context = road.Context();
  vxa::PingResponse pong;
  road.agent().ping(pong, ping);
  EXPECT_EQ(0, pong.status.code) << pong.status.message;
  road.fileset().ping(pong, ping);
  EXPECT_EQ(0, pong.status.code) << pong.status.message;

  vxa::HostDetailRequest detail;
  detail.context = road.Context();
  vxa::HostDetailResponse host;
  road.agent().getHostDetail(host, detail);
  ASSERT_EQ(0, host.status.code) << host.status.message;
  // Client and agent run on the same host, so the kernel's own figure is the expected one. The
  // loop reads a key and a number per line and drops the rest of the line, stopping at MemTotal.
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  int64_t kib = 0;
  while (meminfo >> key >> kib && key != "MemTotal:") meminfo.ignore(256, '\n');
  EXPECT_EQ(kib, host.total_physical_mem_kb);
}

// Runs both backups even if the agent answers no restore calls yet; only the restore steps depend
// on them. The changes are made after the first restore has been compared, since that comparison
// reads the live source.
TEST_F(FileBackupE2eTest, FullIncrementalAndRestoreRoundTrip) {
  const std::string src = work_.File("src");
  ASSERT_EQ(0, ::mkdir(src.c_str(), 0755));
  MakeTree(src);
  // Stops here if a helper inside MakeTree failed, because its ASSERTs could not end this test.
  ASSERT_FALSE(HasFatalFailure());
  FileRoad road(agent_->port(), "e2e-round-trip");
  const vxa_e2e::ReadOptions options = Options();

  // ---- full backup ----
  Catalog full;
  ASSERT_EQ("", road.Scan(src, &full));
  EXPECT_EQ(vxa_e2e::Walk(src).size(), full.size());
  ASSERT_TRUE(full.count("links/dir"));
  EXPECT_EQ("../docs", full["links/dir"].stat.link_path);
  EXPECT_EQ(0u, full.count("links/dir/notes")) << "the scan went through a symbolic link";
  ASSERT_EQ("", road.Read(src, &full, options));
  int64_t data_bytes = 0;
  ASSERT_EQ("", vxa_e2e::CheckCatalog(src, full, options, &data_bytes));

  // Hard-link groups are read once, under their first name.
  EXPECT_TRUE(full["block"].read);
  EXPECT_FALSE(full["docs/block.hard"].read);
  EXPECT_TRUE(full["h/one"].read);
  EXPECT_FALSE(full["h/three"].read);
  EXPECT_FALSE(full["h/two"].read);

  {
    SCOPED_TRACE("sparse files send their data and no byte of their holes");
    const Shape disk = ShapeOf(full["sparse/disk.img"].extents);
    EXPECT_EQ(7 * kBlock, disk.data);
    // The holes must make up the remaining 249 blocks, so a range neither sent nor reported as a
    // hole is noticed.
    EXPECT_EQ(16 * kMiB - 7 * kBlock, disk.holes);
    const Shape start = ShapeOf(full["sparse/holey_start"].extents);
    EXPECT_EQ(kBlock, start.data);
    const Shape all = ShapeOf(full["sparse/all_hole"].extents);
    EXPECT_EQ(0, all.data);
    EXPECT_EQ(2 * kMiB, all.holes);
  }
  {
    SCOPED_TRACE("LZ4 on the wire");
    const Shape notes = ShapeOf(full["docs/notes"].extents);
    EXPECT_EQ(200 * 1024, notes.data);
    // 200 KiB over 20 is 10 KiB: the carried bytes must stay below that.
    EXPECT_LT(notes.stored, notes.data / 20);
    for (const auto& e : full["docs/notes"].extents) {
      EXPECT_EQ(utils::SDCompType::LZ4, e.compression_type);
    }
  }
  {
    SCOPED_TRACE("fingerprinted files carry one fingerprint per block");
    // Rounds up for the short last block: 3215728 bytes give 50 fingerprints.
    EXPECT_EQ(static_cast<size_t>((kReportSize + kBlock - 1) / kBlock),
              full["docs/report.bin"].fingerprints.size());
    for (const auto& fp : full["docs/report.bin"].fingerprints) EXPECT_EQ(20u, fp.size());
  }

  // ---- restore of the full backup ----
  const std::string missing = UnansweredRestoreCalls(road);
  const std::string dest1 = work_.File("restore-full");
  ASSERT_EQ(0, ::mkdir(dest1.c_str(), 0755));
  if (missing.empty()) {
    ASSERT_EQ("", road.Restore(full, dest1));
    EXPECT_EQ("", vxa_e2e::CompareTrees(src, dest1, IsRoot()));
  }

  // ---- changes, then the incremental pass ----
  auto poke = [&](const std::string& rel, int64_t offset) {
    ASSERT_TRUE(vxa_e2e::WriteAt(Join(src, rel), offset, "CHANGED!"));
  };
  // Eight bytes each, well inside blocks 3, 33 and 49; 2 MiB is 32 blocks, so the second lands in
  // block 33.
  poke("docs/report.bin", 3 * kBlock + 5);
  poke("docs/report.bin", 2 * kMiB + kBlock + 100);
  poke("docs/report.bin", 49 * kBlock + 10);  // the short last block
  // Same length as before, so the size gives no hint of the change.
  ASSERT_TRUE(testing_kit::WriteWholeFile(Join(src, "small.txt"), std::string(100, 'r')));
  // Block 192 was a hole, so the image now has eight data blocks.
  ASSERT_TRUE(vxa_e2e::WriteAt(Join(src, "sparse/disk.img"), 12 * kMiB,
                               vxa_e2e::SomeBytes(kBlock, 50)));
  ASSERT_TRUE(testing_kit::WriteWholeFile(Join(src, "docs/new.bin"),
                                          vxa_e2e::SomeBytes(130 * 1024, 60)));
  for (const char* rel : {"docs/report.bin", "small.txt", "sparse/disk.img", "docs/new.bin"}) {
    // Later than any time MakeTree gave out, so the changed files differ in mtime from the full
    // catalog.
    vxa_e2e::SetTimes(Join(src, rel), 1700000000);
  }

  Catalog incremental;
  ASSERT_EQ("", road.Scan(src, &incremental));
  int64_t asked = 0;
  ASSERT_EQ("", road.Read(src, &incremental, options, &full, &asked));
  // Asked again: the fingerprinted files whole, the changed ones, the new one.
  EXPECT_EQ(kReportSize + 200 * 1024 + 28 * 1024 + 130 * 1024 + 100 + 16 * kMiB, asked);

  // For a fingerprinted file the new catalog starts with the extents of the old one and appends
  // what was sent now; this cuts off the old part. It does not suit files read whole again, whose
  // extents are replaced.
  auto delta = [&](const std::string& rel) {
    const auto& now = incremental[rel].extents;
    const size_t before = full[rel].extents.size();
    return std::vector<utils::FileExtent>(now.begin() + static_cast<long>(before), now.end());
  };
  {
    SCOPED_TRACE("only the changed blocks of a fingerprinted file come back");
    const auto d = delta("docs/report.bin");
    int64_t bytes = 0;
    std::set<int64_t> blocks;
    ASSERT_EQ("", vxa_e2e::CheckExtents(Join(src, "docs/report.bin"), d, false, true, &bytes,
                                        &blocks));
    EXPECT_EQ((std::set<int64_t>{3, 33, 49}), blocks);
    // Two full blocks and the last one of 4464 bytes, 135536 in all.
    EXPECT_EQ(2 * kBlock + (kReportSize - 49 * kBlock), bytes);
    EXPECT_TRUE(delta("docs/notes").empty()) << "an unchanged file sent data";
  }
  {
    SCOPED_TRACE("files without fingerprints are read again whole or not at all");
    EXPECT_EQ(full["block"].extents.size(), incremental["block"].extents.size());
    // Still one extent, as before the change: the new read replaced the old one instead of being
    // added to it.
    EXPECT_EQ(1u, incremental["small.txt"].extents.size());
    EXPECT_EQ(8 * kBlock, ShapeOf(incremental["sparse/disk.img"].extents).data);
    int64_t bytes = 0;
    std::set<int64_t> blocks;
    for (const char* rel : {"small.txt", "sparse/disk.img", "docs/new.bin"}) {
      EXPECT_EQ("", vxa_e2e::CheckExtents(Join(src, rel), incremental[rel].extents, true,
                                          options.fingerprinted(rel), &bytes, &blocks));
    }
  }

  // ---- restore of the incremental backup ----
  if (!missing.empty()) {
    GTEST_SKIP() << "Restore steps skipped: the agent does not answer" << missing;
  }
  const std::string dest2 = work_.File("restore-incremental");
  ASSERT_EQ(0, ::mkdir(dest2.c_str(), 0755));
  // The directory starts empty and the full restore is not used, so the incremental catalog alone
  // must yield the whole current tree.
  ASSERT_EQ("", road.Restore(incremental, dest2));
  EXPECT_EQ("", vxa_e2e::CompareTrees(src, dest2, IsRoot()));
}

// The request is built by hand because one of its three items must fail while its neighbours
// succeed.
TEST_F(FileBackupE2eTest, AFileGoneBeforeItsReadFailsOnlyItsOwnItem) {
  const std::string src = work_.File("src");
  ASSERT_EQ(0, ::mkdir(src.c_str(), 0755));
  for (const char* name : {"a", "b", "c"}) {
    ASSERT_TRUE(testing_kit::WriteWholeFile(Join(src, name), vxa_e2e::SomeBytes(5000, 7)));
  }
  FileRoad road(agent_->port(), "e2e-gone");
  Catalog catalog;
  ASSERT_EQ("", road.Scan(src, &catalog));
  // Removed after the scan, so the agent meets a missing file only when it reads.
  ASSERT_EQ(0, ::unlink(Join(src, "b").c_str()));

  vxa::BulkReadRequest request;
  request.context = road.Context();
  for (const char* name : {"a", "b", "c"}) {
    vxa::ReadRequest r;
    r.context = road.Context();
    r.file_path = Join(src, name);
    utils::FileExtentMetadata m;
    m.length = 5000;
    r.extents_metadata.push_back(m);
    r.enable_sparse = true;
    request.read_requests.push_back(r);
  }
  vxa::BulkReadResponse response;
  road.fileset().handleBulkRead(response, request);
  EXPECT_EQ(0, response.status.code);
  // One response per request, in request order; the indices below rely on it.
  ASSERT_EQ(3u, response.read_responses.size());
  EXPECT_EQ(0, response.read_responses[0].status.code);
  EXPECT_NE(0, response.read_responses[1].status.code);
  EXPECT_TRUE(response.read_responses[1].extents_data.empty());
  EXPECT_EQ(0, response.read_responses[2].status.code);
  int64_t bytes = 0;
  std::set<int64_t> blocks;
  // The item after the failed one must still bring its full data, not just an OK status.
  EXPECT_EQ("", vxa_e2e::CheckExtents(Join(src, "c"), response.read_responses[2].extents_data,
                                      true, false, &bytes, &blocks));
  EXPECT_EQ(5000, bytes);
}

}  // namespace
