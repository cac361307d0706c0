// A fileset backed up and restored through the fileset service, as the
// cluster drives it over mutual TLS: a batched bulk stat walk, sparse bulk
// reads with LZ4, then prepare-writes, bulk writes of the data extents,
// symbolic and hard links, bulk restores and metadata restores into a second
// directory. The copy must match the original (diff -r, modes, owners,
// mtimes, link counts and disk use, so holes stay holes); the FIFO and the
// blacklisted directory are not carried. Owners other than root need root.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "BackupAgentFileset.h"
#include "idl/tests/backup_agent_test_server.h"
#include "testing/temp_dir.h"
#include "utils/status.h"
#include "vxa/backup_agent_fileset_handler.h"
#include "vxa/backup_agent_helper.h"
#include "vxa/backup_agent_utils.h"

namespace {

// Builds a source tree with sparse data, links of both kinds, mixed owners and staggered times,
// pushes it through the fileset client, and compares the copy with the original using lstat, diff
// and du. Walk fills a map from source path to stat, Read uses that map to collect data extents,
// and Restore replays both into the second directory, so the three must run in that order after
// BuildSource. Paths are stored as source paths and turned into destination paths when a request
// is made. The stages share their results through fixture members, and a fatal failure in one
// stops the test before the next.
constexpr int64_t kGiB = int64_t{1} << 30;
constexpr int64_t kMiB = int64_t{1} << 20;
constexpr int64_t kReadExtent = 256 * kMiB;  // the read path's longest extent
constexpr uid_t kUid = 1234;
constexpr gid_t kGid = 2345;

// The bytes are repeatable for a given seed, and deliberately uneven: about one in seven is an
// arbitrary byte, while the rest are drawn from a, b and c. That skew keeps the data compressible,
// which the later check for LZ4 extents relies on.
std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen() % 7 == 0 ? gen() : 'a' + gen() % 3);
  return s;
}

// Opens without O_TRUNC, so several calls on one path add regions to the same file, and an offset
// past the current end leaves a gap that a file system with sparse support stores as a hole. Empty
// data still creates the file, with size zero. A failed ASSERT returns from this helper alone, so
// the caller carries on until it checks HasFatalFailure.
void WriteAt(const std::string& path, int64_t offset, const std::string& data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(static_cast<ssize_t>(data.size()), ::pwrite(fd, data.data(), data.size(), offset));
  ::close(fd);
}

// The first timespec is the access time, set 100 seconds before the modification time in the
// second. AT_SYMLINK_NOFOLLOW puts the times on a link itself; without it the dangling link and
// the looping pair would make the call fail.
void SetTimes(const std::string& path, time_t mtime) {
  const struct timespec times[2] = {{mtime - 100, 0}, {mtime, 0}};
  ASSERT_EQ(0, ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW)) << path;
}

// Does not follow links, so it also works on dangling and looping ones. It returns a value, which
// rules out ASSERT here; on failure the test is marked as failed and the caller gets a zeroed
// struct.
struct stat LStat(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(0, ::lstat(path.c_str(), &st)) << path;
  return st;
}

// Standard output and error of a command line made of fixed words and the
// test's own temporary paths; *status gets its exit status.
std::string RunCommand(const std::string& command, int* status) {
  std::string out;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  // When popen fails, *status keeps the value the caller gave it and the output is empty.
  if (pipe == nullptr) return out;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
  // pclose waits for the shell and returns a wait status, not an exit code, so it is decoded
  // before use; a shell ended by a signal gives -1. For a pipeline, the shell reports the status
  // of the last command.
  const int rc = ::pclose(pipe);
  *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

// Splits text at newlines, drops empty lines and sorts the rest, so comparisons don't depend on
// output order. A last line without a newline is kept: "b\n\na" gives {"a", "b"}.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Counts slashes, which is enough to order paths under one root: a child has at least one more
// than its parent.
size_t Depth(const std::string& path) { return std::count(path.begin(), path.end(), '/'); }

// Holds the in-process server, its client and the results that one stage leaves for the next. The
// keys of entries_, data_ and holes_ are full source paths, so they can be matched with one
// another directly.
class FilesetRoundTripTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, but TearDown still runs; its resets do
    // nothing on the pointers left empty here.
    if (::geteuid() != 0) GTEST_SKIP() << "restoring other owners needs root";
    src_ = dir_.File("src");
    dst_ = dir_.File("dst");
    // The helper is kept as a member as well as handed to the handler, because Restore uses its
    // file system directly to create directories.
    helper_ = std::make_shared<vxa::BackupAgentHelper>(vxa::BackupAgentOptionsFromFlags());
    handler_ = std::make_shared<vxa::BackupAgentFilesetHandler>(helper_);
    auto processor = std::make_shared<vxa::BackupAgentFilesetProcessor>(handler_);
    server_ = std::make_unique<backup_agent_test::AgentTestServer>(
        backup_agent_test::AgentTestServer::Services{{"BackupAgentFileset", processor}});
    connection_ = std::make_unique<backup_agent_test::AgentTestConnection>(server_->port());
    client_ = std::make_unique<vxa::BackupAgentFilesetClient>(
        connection_->Multiplexed("BackupAgentFileset"));
  }
  void TearDown() override {
    // Taken down in reverse order of construction: the client was built on the connection, and the
    // connection on the server's port.
    client_.reset();
    connection_.reset();
    server_.reset();
  }

  // The original tree. Times and owners are set last, deepest first, so
  // that nothing created later changes them.
  void BuildSource() {
    // The empty string creates src_ itself, and each parent stands before its children, since
    // mkdir makes one level at a time.
    for (const char* d : {"", "/small", "/deep", "/deep/er", "/skipme"}) {
      ASSERT_EQ(0, ::mkdir((src_ + d).c_str(), 0755)) << d;
    }
    const std::string big = src_ + "/big";
    // Three regions of 100000, 70000 and 50000 bytes, 220000 in total, lie in a file of exactly 1
    // GiB: the last starts 50000 bytes before the end. Between them are two large gaps, one on
    // each side of the region just past 400 MiB.
    WriteAt(big, 0, RandomBytes(100000, 1));
    WriteAt(big, 400 * kMiB + 12345, RandomBytes(70000, 2));
    WriteAt(big, kGiB - 50000, RandomBytes(50000, 3));
    ASSERT_EQ(kGiB, LStat(big).st_size);
    WriteAt(src_ + "/small/a.txt", 0, "hello\n");
    WriteAt(src_ + "/small/empty", 0, "");
    WriteAt(src_ + "/small/rand", 0, RandomBytes(300 * 1024, 4));
    WriteAt(src_ + "/exec.sh", 0, "#!/bin/sh\necho hi\n");
    WriteAt(src_ + "/deep/er/nested", 0, RandomBytes(5000, 5));
    WriteAt(src_ + "/skipme/secret", 0, "not carried");
    WriteAt(src_ + "/hard1", 0, "one inode, three names\n");
    ASSERT_EQ(0, ::link((src_ + "/hard1").c_str(), (src_ + "/small/hard2").c_str()));
    ASSERT_EQ(0, ::link((src_ + "/hard1").c_str(), (src_ + "/deep/hard3").c_str()));
    // Pairs of link name and link text. The text is stored as it stands, so targets that don't
    // exist, point at each other or lead to a directory are all valid here.
    const std::vector<std::pair<std::string, std::string>> links = {
        {"rel", "small/a.txt"},  {"abs", src_ + "/exec.sh"}, {"dangling", "nowhere"},
        {"loopA", "loopB"},      {"loopB", "loopA"},         {"dirlink", "small"},
        {"deep/up", "../hard1"},
    };
    for (const auto& l : links) {
      ASSERT_EQ(0, ::symlink(l.second.c_str(), (src_ + "/" + l.first).c_str())) << l.first;
    }
    ASSERT_EQ(0, ::mkfifo((src_ + "/fifo").c_str(), 0644));

    ASSERT_EQ(0, ::chmod((src_ + "/exec.sh").c_str(), 0755));
    ASSERT_EQ(0, ::chmod((src_ + "/small/rand").c_str(), 0600));
    ASSERT_EQ(0, ::chmod(big.c_str(), 0640));
    ASSERT_EQ(0, ::chmod((src_ + "/deep").c_str(), 0750));
    ASSERT_EQ(0, ::chmod((src_ + "/deep/er").c_str(), 0700));
    // lchown changes /rel itself and not the file it points to. Changing /hard1 changes its other
    // two names too, since owner and mode belong to the inode.
    for (const char* p : {"/big", "/small/rand", "/deep", "/deep/er/nested", "/rel", "/hard1"}) {
      ASSERT_EQ(0, ::lchown((src_ + p).c_str(), kUid, kGid)) << p;
    }

    // Every entry gets its own time, deepest first.
    std::vector<std::string> all;
    CollectPaths(src_, &all);
    // Orders by falling depth and then by name, which makes the assigned times repeatable from run
    // to run.
    std::sort(all.begin(), all.end(), [](const std::string& a, const std::string& b) {
      return Depth(a) != Depth(b) ? Depth(a) > Depth(b) : a < b;
    });
    time_t t = 1400000000;
    // The time grows by an hour before each use, so the first path gets 1400003600. The three
    // hard-linked names share one inode and the last call wins: /hard1 is the shallowest, so its
    // time is the one that stays.
    for (const std::string& p : all) SetTimes(p, t += 3600);
  }

  // find lists the root itself along with everything below it, so the top directory gets a time
  // too.
  static void CollectPaths(const std::string& root, std::vector<std::string>* out) {
    int status = 0;
    for (const std::string& p : Lines(RunCommand("/usr/bin/find " + root, &status)))
      out->push_back(p);
  }

  // Swaps the src_ prefix for dst_, and src_ itself maps to dst_. The prefix is not checked, so
  // the argument must be a path under src_.
  std::string Dst(const std::string& src_path) const { return dst_ + src_path.substr(src_.size()); }

  vxa::RequestContext Context() const {
    vxa::RequestContext c;
    c.ndc_tag = "round-trip";
    // The Thrift setter also raises the field's isset flag; filling in the members of an optional
    // struct alone would not, and the struct would be left out of the message.
    c.__set_job_context(common::JobContext());
    c.job_context.job_type = "FILESET_RESTORE";
    c.job_context.job_id = "round-trip-1";
    return c;
  }

  // Walks the source with bulk stats of at most three paths each.
  void Walk() {
    // A breadth-first walk. The first request holds just the root, and later ones take up to three
    // paths from the front of the queue. Children whose stats came inline are recorded at once,
    // while those the agent lists in children_to_stat are queued for a later round, so the loop
    // ends when no reply adds more.
    std::deque<std::string> queue = {src_};
    while (!queue.empty()) {
      vxa::GetBulkStatRequest request;
      request.context = Context();
      request.__set_blacklist_paths({src_ + "/skipme"});
      while (!queue.empty() && request.inodes.size() < 3) {
        vxa::StatRequest item;
        item.path = queue.front();
        queue.pop_front();
        request.inodes.push_back(item);
      }
      vxa::GetBulkStatResponse response;
      client_->getBulkStat(response, request);
      ASSERT_EQ(common::StatusCode::OK, response.status.code);
      ASSERT_EQ(request.inodes.size(), response.inodes.size());
      ++stat_calls_;
      for (const vxa::StatResponse& r : response.inodes) {
        // An item can fail while the call as a whole succeeds. Such a path is noted and the walk
        // goes on; the test later checks that nothing but the FIFO and the blacklisted directory
        // ended up here.
        if (r.status.code != common::StatusCode::OK) {
          skipped_.insert(r.path);
          continue;
        }
        entries_[r.path] = r.stat;
        for (const auto& child : r.children_stats)
          entries_[r.path + "/" + child.first] = child.second;
        for (const std::string& child : r.children_to_stat) queue.push_back(r.path + "/" + child);
      }
    }
  }

  // Reads every non-empty regular file in one bulk read per file, in extents
  // of at most 256 MiB, walking holes.
  void Read() {
    // Reads by path, so an inode with three names is read three times, although Restore uses the
    // data of one name. Empty files are passed over and get no entry in data_.
    for (const auto& e : entries_) {
      if (!S_ISREG(e.second.mode) || e.second.size == 0) continue;
      vxa::ReadRequest read;
      read.context = Context();
      read.file_path = e.first;
      read.enable_sparse = true;
      // For the 1 GiB file the offsets are 0, 256, 512 and 768 MiB, giving four full extents. A
      // file of 300 KiB gives one extent of 307200 bytes, because the length is cut to what
      // remains.
      for (int64_t off = 0; off < e.second.size; off += kReadExtent) {
        utils::FileExtentMetadata m;
        m.offset = off;
        m.length = std::min(kReadExtent, e.second.size - off);
        read.extents_metadata.push_back(m);
      }
      vxa::BulkReadRequest request;
      request.context = Context();
      request.read_requests = {read};
      vxa::BulkReadResponse response;
      client_->handleBulkRead(response, request);
      ASSERT_EQ(1u, response.read_responses.size());
      const vxa::ReadResponse& r = response.read_responses[0];
      ASSERT_EQ(common::StatusCode::OK, r.status.code) << e.first << ": " << r.status.message;
      for (const utils::FileExtent& x : r.extents_data) {
        if (x.is_hole) {
          ++holes_[e.first];
          continue;
        }
        if (x.compression_type == utils::SDCompType::LZ4) ++lz4_extents_;
        // Extents are kept just as they arrived, still compressed where the agent compressed them,
        // and Restore sends them back in that form.
        data_[e.first].push_back(x);
      }
    }
  }

  vxa::RestoreStatRequest StatItem(const std::string& src_path) const {
    vxa::RestoreStatRequest item;
    item.path = Dst(src_path);
    item.stat = entries_.at(src_path);
    return item;
  }

  // Needs entries_ and data_ filled by Walk and Read. The order of calls matters: directories must
  // exist before anything is put in them, a hard link needs its primary file, and directory
  // metadata has to wait because creating an entry changes the parent's modification time.
  void Restore();

  testing_kit::TempDir dir_;
  std::string src_, dst_;
  std::shared_ptr<vxa::BackupAgentHelper> helper_;
  std::shared_ptr<vxa::BackupAgentFilesetHandler> handler_;
  std::unique_ptr<backup_agent_test::AgentTestServer> server_;
  std::unique_ptr<backup_agent_test::AgentTestConnection> connection_;
  std::unique_ptr<vxa::BackupAgentFilesetClient> client_;

  std::map<std::string, utils::Stat> entries_;  // walked source path -> stat
  std::set<std::string> skipped_;
  int stat_calls_ = 0;
  std::map<std::string, std::vector<utils::FileExtent>> data_;  // data extents only
  std::map<std::string, int> holes_;
  int lz4_extents_ = 0;
};

void FilesetRoundTripTest::Restore() {
  vxa::BeginFilesetRestoreRequest begin;
  begin.snapshot_id = "round-trip-snap";
  vxa::BeginFilesetRestoreResponse begun;
  client_->beginFilesetRestore(begun, begin);
  ASSERT_EQ(common::StatusCode::OK, begun.status.code);

  // Directories first, parents before children, as the agent's own helper
  // makes them; their metadata comes last.
  std::vector<std::string> dirs;
  for (const auto& e : entries_) {
    if (S_ISDIR(e.second.mode)) dirs.push_back(e.first);
  }
  std::sort(dirs.begin(), dirs.end(),
            [](const std::string& a, const std::string& b) { return Depth(a) < Depth(b); });
  for (const std::string& d : dirs) {
    // Called in process on the shared helper, not through the client.
    ASSERT_TRUE(
        vxa::BackupAgentUtils::CreateDirectoryHelper(helper_->file_system, Dst(d), false, nullptr)
            .ok())
        << d;
  }

  // Hard-link groups: the first name of an inode carries the data, the
  // others become links to it.
  std::map<int64_t, std::string> first_name;
  std::vector<std::pair<std::string, std::string>> hard_links;  // (link, primary)
  std::vector<std::string> files;
  // The map iterates in path order, so the primary is the name that sorts first. Here /deep/hard3
  // becomes the primary, and /hard1 and /small/hard2 become links to it.
  for (const auto& e : entries_) {
    if (!S_ISREG(e.second.mode)) continue;
    auto it = first_name.find(e.second.inode_num);
    if (it != first_name.end()) {
      hard_links.emplace_back(e.first, it->second);
    } else {
      first_name[e.second.inode_num] = e.first;
      files.push_back(e.first);
    }
  }

  // Three roads for regular files: (A) bulk prepare-write, bulk write and a
  // metadata restore; (B) a whole-file restore item; (C) prepare, write and
  // metadata items of one bulk restore.
  vxa::BulkPrepareWriteRequest prepare;
  prepare.context = Context();
  vxa::BulkWriteRequest writes;
  writes.context = Context();
  vxa::BulkRestoreRequest restore;
  restore.context = Context();
  vxa::RestoreBulkStatRequest stats;
  stats.context = Context();
  int road = 0;
  for (const std::string& f : files) {
    const utils::Stat& st = entries_.at(f);
    // Indexing creates an empty vector for a file that was not read, and that is how empty files
    // are recognised on the next line.
    const std::vector<utils::FileExtent>& extents = data_[f];
    // The big file and empty files take road A, and the counter moves on for the others only. In
    // path order /deep/er/nested goes to B, /deep/hard3 to C, /exec.sh to B, /small/a.txt to C and
    // /small/rand to B.
    const int choice = (f == src_ + "/big" || extents.empty()) ? 0 : road++ % 2 + 1;
    if (choice == 0) {
      vxa::PrepareWriteRequest p;
      p.path = Dst(f);
      p.size = st.size;
      prepare.prepare_requests.push_back(p);
      for (size_t i = 0; i < extents.size(); ++i) {
        vxa::WriteRequest w;
        w.file_path = Dst(f);
        w.extents_data = {extents[i]};
        // Each data extent is its own write request, and the final one for the file carries the
        // mark. An empty file adds no write at all: it is prepared with size zero and then gets
        // its metadata.
        w.is_last_extent = i + 1 == extents.size();
        writes.write_requests.push_back(w);
      }
      stats.items.push_back(StatItem(f));
    } else if (choice == 1) {
      vxa::RestoreRequest item;
      // The index is taken before the push, so it equals the item's position in the batch, which
      // is what the check on the responses compares.
      item.batch_index = static_cast<int32_t>(restore.requests.size());
      item.__set_restore_full_request(vxa::RestoreFullRequest());
      item.restore_full_request.path = Dst(f);
      item.restore_full_request.stat = st;
      item.restore_full_request.extents_data = extents;
      restore.requests.push_back(item);
    } else {
      vxa::RestoreRequest item;
      item.batch_index = static_cast<int32_t>(restore.requests.size());
      item.__set_prepare_write_request(vxa::PrepareWriteRequest());
      item.prepare_write_request.path = Dst(f);
      item.prepare_write_request.size = st.size;
      restore.requests.push_back(item);
      // Starts from a fresh request so that the previous sub-request and its isset flag don't
      // carry over. Each item holds one kind of work, and the three for this file follow one
      // another as prepare, write and metadata.
      item = vxa::RestoreRequest();
      item.batch_index = static_cast<int32_t>(restore.requests.size());
      item.__set_write_request(vxa::WriteRequest());
      item.write_request.file_path = Dst(f);
      item.write_request.extents_data = extents;
      item.write_request.is_last_extent = true;
      restore.requests.push_back(item);
      item = vxa::RestoreRequest();
      item.batch_index = static_cast<int32_t>(restore.requests.size());
      item.__set_restore_stat_symlink_request(vxa::RestoreStatAndSymlinkRequest());
      item.restore_stat_symlink_request.path = Dst(f);
      item.restore_stat_symlink_request.stat = st;
      restore.requests.push_back(item);
    }
  }

  // Symbolic links: alternately made by the link calls (metadata restored
  // after) or by a metadata item of the bulk restore that carries the link.
  vxa::BulkCreateSymlinkRequest symlinks;
  symlinks.context = Context();
  int alternate = 0;
  for (const auto& e : entries_) {
    if (!S_ISLNK(e.second.mode)) continue;
    ASSERT_TRUE(e.second.__isset.link_path) << e.first;
    // In path order abs, deep/up, loopA and rel are made by the link call, while dangling, dirlink
    // and loopB go through the bulk restore.
    if (alternate++ % 2 == 0) {
      vxa::CreateSymlinkRequest s;
      s.context = Context();
      // Here source is the path of the link to be made and target is the text stored in it. The
      // text is not mapped to the destination tree, so abs still names the source's exec.sh, as a
      // faithful copy must.
      s.source = Dst(e.first);
      s.target = e.second.link_path;
      symlinks.requests.push_back(s);
      stats.items.push_back(StatItem(e.first));
    } else {
      vxa::RestoreRequest item;
      item.batch_index = static_cast<int32_t>(restore.requests.size());
      item.__set_restore_stat_symlink_request(vxa::RestoreStatAndSymlinkRequest());
      item.restore_stat_symlink_request.path = Dst(e.first);
      item.restore_stat_symlink_request.stat = e.second;
      item.restore_stat_symlink_request.__set_source(Dst(e.first));
      item.restore_stat_symlink_request.__set_target(e.second.link_path);
      restore.requests.push_back(item);
    }
  }

  vxa::BulkPrepareWriteResponse prepared;
  client_->handleBulkPrepareWrite(prepared, prepare);
  ASSERT_EQ(common::StatusCode::OK, prepared.status.code);
  for (const common::Status& s : prepared.prepare_responses) {
    EXPECT_EQ(common::StatusCode::OK, s.code) << s.message;
  }
  for (const vxa::WriteRequest& w : writes.write_requests) {
    for (const utils::FileExtent& x : w.extents_data) ASSERT_FALSE(x.is_hole);
  }
  vxa::BulkWriteResponse written;
  client_->handleBulkWrite(written, writes);
  ASSERT_EQ(writes.write_requests.size(), written.write_responses.size());
  for (const vxa::WriteResponse& r : written.write_responses) {
    EXPECT_EQ(common::StatusCode::OK, r.status.code) << r.status.message;
  }
  EXPECT_GT(written.throughput.bytes, 0);

  vxa::BulkRestoreResponse restored;
  client_->handleBulkFileRestore(restored, restore);
  ASSERT_EQ(restore.requests.size(), restored.responses.size());
  for (size_t i = 0; i < restored.responses.size(); ++i) {
    EXPECT_EQ(static_cast<int32_t>(i), restored.responses[i].batch_index);
    EXPECT_EQ(common::StatusCode::OK, restored.responses[i].status.code)
        << restored.responses[i].status.message;
  }
  EXPECT_GT(restored.throughput.bytes, 0);

  vxa::BulkCreateSymlinkResponse linked;
  client_->bulkCreateSymlink(linked, symlinks);
  ASSERT_EQ(symlinks.requests.size(), linked.responses.size());
  for (const vxa::CreateSymlinkResponse& r : linked.responses) {
    EXPECT_EQ(common::StatusCode::OK, r.status.code) << r.status.message;
  }

  // A stale file at one link's name is replaced by the link.
  ASSERT_FALSE(hard_links.empty());
  // In path order this is /hard1, whose destination does not exist yet, so the call creates a
  // separate file there with its own inode. The final inode comparison would fail if it survived.
  WriteAt(Dst(hard_links.front().first), 0, "stale");
  vxa::BulkCreateHardlinkRequest hard;
  hard.context = Context();
  for (const auto& l : hard_links) {
    vxa::CreateHardlinkRequest h;
    h.context = Context();
    // Source is the new name and destination is the existing primary, the reverse of the argument
    // order of link(). Swapping them would ask for a link to a name that, apart from the stale
    // one, does not exist.
    h.source = Dst(l.first);
    h.destination = Dst(l.second);
    hard.requests.push_back(h);
  }
  vxa::BulkCreateHardlinkResponse hard_done;
  client_->bulkCreateHardlink(hard_done, hard);
  ASSERT_EQ(hard.requests.size(), hard_done.responses.size());
  for (const vxa::CreateHardlinkResponse& r : hard_done.responses) {
    EXPECT_EQ(common::StatusCode::OK, r.status.code) << r.status.message;
  }

  // Metadata of files and links, then of directories, deepest first.
  std::sort(dirs.begin(), dirs.end(),
            [](const std::string& a, const std::string& b) { return Depth(a) > Depth(b); });
  // The items collected earlier are road A files and links from the link call, so directories end
  // up last in the list. Hard-linked names need no items of their own, because the primary's
  // metadata already covers the shared inode.
  for (const std::string& d : dirs) stats.items.push_back(StatItem(d));
  vxa::RestoreBulkStatResponse stated;
  client_->restoreBulkStat(stated, stats);
  ASSERT_EQ(common::StatusCode::OK, stated.status.code);
  ASSERT_EQ(stats.items.size(), stated.item_status.size());
  for (size_t i = 0; i < stats.items.size(); ++i) {
    EXPECT_EQ(common::StatusCode::OK, stated.item_status[i].code)
        << stats.items[i].path << ": " << stated.item_status[i].message;
  }

  vxa::FlushFDCacheRequest flush;
  flush.context = Context();
  vxa::FlushFDCacheResponse flushed;
  client_->handleFlushFDCache(flushed, flush);
  vxa::EndFilesetRestoreRequest end;
  end.snapshot_id = "round-trip-snap";
  vxa::EndFilesetRestoreResponse ended;
  client_->endFilesetRestore(ended, end);
  EXPECT_EQ(common::StatusCode::OK, ended.status.code);
}

TEST_F(FilesetRoundTripTest, RestoredTreeMatchesTheOriginal) {
  BuildSource();
  // A failed ASSERT inside a stage returns from that stage alone, so the test has to look for it
  // here before using the stage's results.
  if (HasFatalFailure()) return;
  Walk();
  if (HasFatalFailure()) return;

  EXPECT_GT(stat_calls_, 1) << "the walk was not batched";
  EXPECT_EQ(0u, entries_.count(src_ + "/fifo"));
  EXPECT_EQ(0u, entries_.count(src_ + "/skipme"));
  EXPECT_EQ(0u, entries_.count(src_ + "/skipme/secret"));
  // The set may be empty or hold either path; what matters is that no other entry was refused.
  for (const std::string& s : skipped_) {
    EXPECT_TRUE(s == src_ + "/fifo" || s == src_ + "/skipme") << s;
  }
  for (const char* p : {"/big", "/small/empty", "/loopA", "/loopB", "/deep/hard3", "/deep/up"}) {
    EXPECT_EQ(1u, entries_.count(src_ + p)) << p;
  }

  Read();
  if (HasFatalFailure()) return;
  // Two gaps lie between the three written regions, and extent borders may split them into more
  // holes, so this is a lower bound.
  EXPECT_GE(holes_[src_ + "/big"], 2) << "the sparse file was not read by its holes";
  int64_t big_data = 0;
  for (const utils::FileExtent& x : data_[src_ + "/big"]) big_data += x.uncompressed_length;
  // The regions hold 220000 bytes, and the file system may report data in whole blocks, so the
  // total can be somewhat higher. The upper limit leaves ample room for that while staying far
  // below 1 GiB. Uncompressed lengths are summed because compressed ones could fall below the true
  // size.
  EXPECT_LT(big_data, 4 * kMiB);
  EXPECT_GE(big_data, 220000);
  EXPECT_GT(lz4_extents_, 0);

  Restore();
  if (HasFatalFailure()) return;

  int status = 0;
  const std::string diff =
      RunCommand("/usr/bin/diff -r --no-dereference " + src_ + " " + dst_, &status);
  // diff exits with 0 for equal trees, 1 for differences and 2 for trouble. The two entries that
  // were not carried make 1 the expected result, and the exact list below rules out any other
  // difference.
  EXPECT_EQ(1, status) << diff;
  EXPECT_EQ(
      (std::vector<std::string>{"Only in " + src_ + ": fifo", "Only in " + src_ + ": skipme"}),
      Lines(diff));

  for (const auto& e : entries_) {
    SCOPED_TRACE(e.first);
    const struct stat a = LStat(e.first);
    const struct stat b = LStat(Dst(e.first));
    // st_mode includes the file type as well as the permission bits, so a link restored as a plain
    // file fails here too.
    EXPECT_EQ(a.st_mode, b.st_mode);
    EXPECT_EQ(a.st_uid, b.st_uid);
    EXPECT_EQ(a.st_gid, b.st_gid);
    EXPECT_EQ(a.st_mtime, b.st_mtime);
    // The top directory lacks the blacklisted subdirectory's ".." link.
    EXPECT_EQ(a.st_nlink - (e.first == src_ ? 1 : 0), b.st_nlink);
    if (S_ISREG(a.st_mode)) {
      EXPECT_EQ(a.st_size, b.st_size);
      EXPECT_EQ(a.st_blocks, b.st_blocks);
    }
  }
  EXPECT_EQ(LStat(Dst(src_ + "/hard1")).st_ino, LStat(Dst(src_ + "/small/hard2")).st_ino);
  EXPECT_EQ(LStat(Dst(src_ + "/hard1")).st_ino, LStat(Dst(src_ + "/deep/hard3")).st_ino);
  // st_blocks counts units of 512 bytes, so this bounds the space really allocated; a copy with
  // its holes filled would take about 1 GiB.
  EXPECT_LT(LStat(Dst(src_ + "/big")).st_blocks * 512, 4 * kMiB) << "holes were filled";

  // Prints disk use in bytes for the whole tree. du counts an inode with several names once, so
  // hard links restored as separate files would raise the destination's total.
  const std::string du_src =
      RunCommand("/usr/bin/du -sB1 --exclude=skipme " + src_ + " | /usr/bin/cut -f1", &status);
  const std::string du_dst =
      RunCommand("/usr/bin/du -sB1 " + dst_ + " | /usr/bin/cut -f1", &status);
  EXPECT_EQ(du_src, du_dst);
}

}  // namespace
