// hana_backint_legacy when its volume or the cluster fails under it: the data
// volume is a small tmpfs mounted in this test's private mount namespace
// (which every program run inherits), a metadata append runs out of space or
// is killed in the middle of its write, user ids would lead out of the
// volume, and a cluster stops answering after the snapshot begin.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "hana_backint_legacy/file_util.h"
#include "hana_backint_legacy/metadata_handler.h"
#include "hana_backint_legacy/tests/program_fixture.h"
#include "hana_backint_legacy/tests/request_test_env.h"
#include "testing/namespaces.h"

namespace legacy_test {
namespace {

using backint::requests::FileData;
using Clock = std::chrono::steady_clock;

std::string ReadText(const std::string& path) {
  std::string text;
  testing_kit::ReadWholeFile(path, &text);
  return text;
}

int64_t SizeOf(const std::string& path) { return utils::filesystem::GetFileSize(path); }

std::vector<FileData> Records(const std::string& id, int files) {
  std::vector<FileData> records;
  for (int i = 0; i < files; ++i) {
    records.emplace_back("/hana/data/databackup_0_" + std::to_string(i), id, i % 2, true, 0);
  }
  return records;
}

// One backup's entry appended under the lock, as the backup request does it.
int AppendEntry(const std::string& directory, const std::string& id, int files) {
  sap::MetadataHandler handler(directory);
  if (handler.Acquire() != 0) return -100;
  handler.AddSnapshotEntry(Records(id, files), "snap-" + id, 1700000000000000);
  const int rc = handler.Store(true);
  handler.Release();
  return rc;
}

// The chunk AppendEntry writes for id, as text, with "@" in place of the id.
std::string ChunkOf(const std::string& scratch, int files) {
  sap::MetadataHandler handler(scratch);
  handler.AddSnapshotEntry(Records("@", files), "snap-@", 1700000000000000);
  if (handler.Store(false) != 0) return "";
  return ReadText(handler.MetadataPath());
}

std::string WithId(std::string chunk, const std::string& id) {
  for (size_t at = chunk.find('@'); at != std::string::npos; at = chunk.find('@', at + id.size())) {
    chunk.replace(at, 1, id);
  }
  return chunk;
}

class VolumeFaultsRootTest : public ProgramFixture {
 protected:
  // Before any thread exists: the fake cluster starts its own per test.
  static void SetUpTestSuite() { namespace_error_ = testing_kit::EnterPrivateMountNamespace(); }

  void SetUp() override {
    if (!namespace_error_.empty()) GTEST_SKIP() << namespace_error_;
    ProgramFixture::SetUp();
  }
  void TearDown() override {
    if (mounted_) umount2(File("data").c_str(), MNT_DETACH);
  }

  // The data volume becomes a tmpfs of `bytes` holding its two channels.
  void MountDataVolume(size_t bytes) {
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    ASSERT_EQ(0, mount("vlm-test-volume", File("data").c_str(), "tmpfs", 0, options.c_str()))
        << std::strerror(errno);
    mounted_ = true;
    ASSERT_EQ(0, mkdir(File("data/channel0").c_str(), 0700));
    ASSERT_EQ(0, mkdir(File("data/channel1").c_str(), 0700));
  }
  std::string MetadataDir() const { return File("data/channel0") + "/" + kSid; }

  // Backs up one regular file of `size` bytes under id and expects "#SAVED".
  void BackUpFile(const std::string& id, const std::string& path, size_t size, int seed) {
    ASSERT_TRUE(WriteFile(path, Pattern(size, seed)));
    const ProgramResult r = Call("backup", "#FILE \"" + path + "\"\n", "COMPLETE", {"-s", id});
    ASSERT_EQ(0, r.exit_code) << r.err << log_;
    ASSERT_EQ(std::string(kSoftwareId) + "#SAVED \"" + id + "\" \"" + path + "\" " +
                  std::to_string(size) + "\n",
              Output());
  }
  // Restores the backup id of path and expects the bytes of Pattern.
  void ExpectRestored(const std::string& id, const std::string& path, size_t size, int seed) {
    const std::string destination = File("hana/restored_" + id);
    unlink(destination.c_str());
    const ProgramResult r =
        Call("restore", "#EBID \"" + id + "\" \"" + path + "\" \"" + destination + "\"\n");
    ASSERT_EQ(0, r.exit_code) << r.err << log_;
    EXPECT_EQ(std::string(kSoftwareId) + "#RESTORED \"" + id + "\" \"" + path + "\"\n", Output());
    EXPECT_TRUE(ReadFile(destination) == Pattern(size, seed)) << id;
  }
  // Fills the volume up to `left` free bytes with one file.
  void FillVolume(const std::string& filler, size_t left) {
    const int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(65536, 'f');
    off_t written = 0;
    for (;;) {
      const ssize_t n = write(fd, block.data(), block.size());
      if (n <= 0) break;
      written += n;
    }
    ASSERT_EQ(0, ftruncate(fd, written - static_cast<off_t>(left)));
    close(fd);
  }

  static std::string namespace_error_;
  bool mounted_ = false;
};

std::string VolumeFaultsRootTest::namespace_error_;

TEST_F(VolumeFaultsRootTest, AFullVolumeLosesNoEntryAndReportsTheFailedBackup) {
  MountDataVolume(256 << 10);
  const std::string b1 = File("hana/databackup_b1"), b3 = File("hana/databackup_b3");
  BackUpFile("b1", b1, 20000, 1);
  const std::string metadata = MetadataDir() + "/metadata";
  const std::string after_b1 = ReadText(metadata);

  // One page left: the 300 empty copies fit, their entry does not.
  FillVolume(File("data/channel1/filler"), 4096);
  std::string input;
  for (int i = 0; i < 300; ++i) {
    const std::string path = File("hana/databackup_b2_" + std::to_string(i));
    ASSERT_TRUE(WriteFile(path, ""));
    input += "#FILE \"" + path + "\"\n";
  }
  server_->ClearRequests();
  ProgramResult r = Call("backup", input, "COMPLETE", {"-s", "b2"});
  EXPECT_EQ(255, r.exit_code);
  EXPECT_EQ("", Output());
  EXPECT_TRUE(Logged("could not append snapshot details to metadata - Errno: -28")) << log_;
  EXPECT_TRUE(Logged("cut back to its size before the append"));
  EXPECT_EQ(after_b1, ReadText(metadata));
  const std::vector<RecordedRequest> reports = StatusReports();
  ASSERT_EQ(1u, reports.size());
  for (const char* member :
       {"\"id\":\"ManagedVolume:::data\"", "\"backupId\":\"b2\"", "\"status\":\"Failure\"",
        "\"reason\":\"Metadata could not be updated properly\"", "\"function\":\"backup\""}) {
    EXPECT_NE(std::string::npos, reports[0].body.find(member)) << reports[0].body;
  }

  ASSERT_EQ(0, unlink(File("data/channel1/filler").c_str()));
  BackUpFile("b3", b3, 5000, 3);
  EXPECT_FALSE(Logged("Error parsing metadata file")) << log_;

  r = Call("inquire", "#NULL\n");
  ASSERT_EQ(0, r.exit_code) << log_;
  EXPECT_NE(std::string::npos, Output().find("#BACKUP \"b1\" \"" + b1 + "\"")) << Output();
  EXPECT_NE(std::string::npos, Output().find("#BACKUP \"b3\" \"" + b3 + "\"")) << Output();
  EXPECT_EQ(std::string::npos, Output().find("\"b2\"")) << Output();
  ExpectRestored("b1", b1, 20000, 1);
  // The append left no broken tail, so nothing was moved aside.
  EXPECT_NE(0, utils::filesystem::Stat(MetadataDir() + "/metadata_b", nullptr));
}

TEST_F(VolumeFaultsRootTest, AnAppendKilledInItsWriteLosesNoEntryThatWasSaved) {
  constexpr int kRuns = 100;
  constexpr int kKilledFiles = 1500;  // a chunk of some 100 KiB
  MountDataVolume(size_t{64} << 20);
  const std::string b1 = File("hana/databackup_b1");
  BackUpFile("b1", b1, 20000, 1);
  const std::string dir = MetadataDir();
  const std::string metadata = dir + "/metadata", backup = dir + "/metadata_b";
  ASSERT_EQ(0, utils::filesystem::CreateDirectories(File("scratch")));
  const std::string chunk_form = ChunkOf(File("scratch"), kKilledFiles);
  ASSERT_FALSE(chunk_form.empty());

  std::vector<std::string> saved = {"b1"};
  int torn = 0;
  bool last_torn = false;
  for (int run = 0; run < kRuns; ++run) {
    // A backup that answered "#SAVED"; its append repairs what the last kill
    // left, moving only that killed entry's tail aside.
    const int64_t backup_before = std::max<int64_t>(SizeOf(backup), 0);
    const std::string id = "a" + std::to_string(run);
    ASSERT_EQ(0, AppendEntry(dir, id, 2)) << run;
    saved.push_back(id);
    const std::string moved = ReadText(backup).substr(static_cast<size_t>(backup_before));
    ASSERT_EQ(last_torn, !moved.empty()) << run;
    if (!moved.empty()) {
      const std::string chunk = WithId(chunk_form, "k" + std::to_string(run - 1));
      const std::string head = std::string(sap::kMetadataSeparator) + "{";
      ASSERT_EQ(0u, moved.find(head)) << run;
      ASSERT_EQ('}', moved.back()) << run;
      const std::string tail = moved.substr(head.size(), moved.size() - head.size() - 1);
      EXPECT_EQ(0, chunk.compare(0, tail.size(), tail)) << run << ": " << tail.substr(0, 80);
    }

    // A writer killed once its append has begun to reach the file.
    const int64_t before = SizeOf(metadata);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      _exit(AppendEntry(dir, "k" + std::to_string(run), kKilledFiles) == 0 ? 0 : 1);
    }
    int status = 0;
    bool exited = false;
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (SizeOf(metadata) <= before && Clock::now() < deadline) {
      if (waitpid(child, &status, WNOHANG) == child) {
        exited = true;
        break;
      }
    }
    if (!exited) {
      kill(child, SIGKILL);
      ASSERT_EQ(child, waitpid(child, &status, 0));
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) saved.push_back("k" + std::to_string(run));
    sap::MetadataHandler probe(dir);
    last_torn = probe.Load() != 0;
    if (last_torn) ++torn;
  }
  RecordProperty("torn_appends", torn);
  EXPECT_GT(torn, 0) << "no kill landed inside a write";

  // The program's next backup repairs the last cut entry; every entry that
  // was saved is listed and b1 restores whole.
  const std::string bz = File("hana/databackup_bz");
  BackUpFile("bz", bz, 3000, 7);
  saved.push_back("bz");
  const ProgramResult r = Call("inquire", "#NULL\n");
  ASSERT_EQ(0, r.exit_code) << log_;
  const std::string listed = Output();
  for (const std::string& id : saved) {
    EXPECT_NE(std::string::npos, listed.find("#BACKUP \"" + id + "\"")) << id;
  }
  ExpectRestored("b1", b1, 20000, 1);
  const std::string moved_all = ReadText(backup);
  for (const std::string& id : saved) {
    EXPECT_EQ(std::string::npos, moved_all.find("\"" + id + "\":")) << id;
  }
}

TEST_F(VolumeFaultsRootTest, AUserIdLeadingOutOfTheVolumeCreatesNothing) {
  const std::string parent = utils::filesystem::GetDirName(dir_.path());
  for (const std::string& user :
       {std::string(".."), std::string("."), std::string("a/b"), std::string("../../outside_user"),
        std::string("/abs"), std::string("x/")}) {
    for (const char* function : {"inquire", "backup"}) {
      const std::string input = function == std::string("inquire") ? "#NULL\n" : "#PIPE /hana/p\n";
      const ProgramResult r = Call(function, input, "COMPLETE", {"-u", user});
      EXPECT_EQ(255, r.exit_code) << user;
      EXPECT_EQ("", Output()) << user;
      EXPECT_NE(std::string::npos, r.err.find("Invalid user id (-u)")) << user << r.err;
      EXPECT_TRUE(Logged("Invalid user id (-u)")) << user;
    }
  }
  for (const char* volume : {"data/channel0", "data/channel1", "logvol"}) {
    std::vector<std::string> names;
    ASSERT_EQ(0, utils::filesystem::ListDir(File(volume), &names));
    EXPECT_TRUE(names.empty()) << volume << ": " << names.front();
  }
  for (const std::string& outside : {File("outside_user"), parent + "/outside_user"}) {
    EXPECT_NE(0, utils::filesystem::Stat(outside, nullptr)) << outside;
  }
  EXPECT_TRUE(server_->Requests().empty());
}

TEST_F(VolumeFaultsRootTest, AClusterThatStallsAfterTheBeginCannotHoldTheRun) {
  // Limits of one second, a heartbeat every second, two begin attempts.
  WriteParams(
      "reference_expiry_minutes = 0\nheartbeat_time_sec = 1\nrest_connect_timeout_sec = 1\n"
      "rest_stall_timeout_sec = 1\n");
  // The data volume's snapshot begins; from then on every call is held
  // unanswered (for longer than the limits), until the run comes to remove
  // its reference.
  std::atomic<bool> stalling{false};
  std::atomic<bool> done{false};
  server_->SetOnRequest([&](const RecordedRequest& request) {
    if (request.method == "DELETE") stalling = false;
    if (stalling) {
      const auto until = Clock::now() + std::chrono::seconds(4);
      while (!done && Clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    if (request.path == std::string("/api/internal/managed_volume/") + kDataVolume +
                            "/begin_snapshot") {
      stalling = true;
    }
  });
  const auto start = Clock::now();
  const ProgramResult r =
      Call("delete", "#EBID \"" + std::string(kBackupId) + "\" \"/hana/databackup_0_1\"\n#EBID \"" +
                         kBackupId + "\" \"/hana/log_backup_0_0_0_0.1\"\n");
  const auto elapsed = Clock::now() - start;
  done = true;
  server_->SetOnRequest(nullptr);

  // Two begin attempts on the log volume (two calls cut at the limit each,
  // a 5 s pause between), the failure report and one heartbeat call at most.
  // Without the limits each held call would be answered after its hold and
  // the log volume's snapshot would begin.
  EXPECT_LT(elapsed, std::chrono::seconds(40)) << log_;
  EXPECT_EQ(255, r.exit_code) << log_;
  EXPECT_EQ("", Output());
  EXPECT_TRUE(Logged("Unable to make MV writable. Error: Operation too slow")) << log_;
  EXPECT_TRUE(Logged("Unable to make Managed volumes writable. Error code:-1")) << log_;
  EXPECT_TRUE(Logged("Error when sending Status: Operation too slow")) << log_;
  // The heartbeat's renewals ended at the limit too, and it was joined
  // before its snapshot was ended.
  EXPECT_TRUE(Logged("Add reference API call failed in heartbeat thread due to Operation too slow"))
      << log_;
  const size_t ended = log_.find("Ended heartbeat");
  EXPECT_NE(std::string::npos, ended) << log_;
  EXPECT_LT(ended, log_.find("End snapshot succeeded for snapshot id"));
  const FakeVolume data = server_->Volume(kDataVolume);
  EXPECT_EQ(1, data.snapshots_taken);
  EXPECT_TRUE(data.inflight_snapshot_id.empty());
}

}  // namespace
}  // namespace legacy_test
