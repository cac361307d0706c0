// hana_backint_legacy end to end: the built program against the fake cluster
// on 127.0.0.1, in a private mount namespace where temporary directories
// stand in for the mounted managed volumes (listed as NFS mounts in the
// program's /proc/mounts) and its log directory is readable by the test.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "hana_backint_legacy/tests/program_fixture.h"
#include "hana_backint_legacy/tests/request_test_env.h"
#include "testing/tls_fixture.h"

namespace legacy_test {
namespace {

// Adds the names of the FIFOs that play the database's side and of the copies the program makes of
// them. BackUpThreePipes is the common first step for tests that need a stored backup.
class ProgramRootTest : public ProgramFixture {
 protected:
  std::string Pipe(int i) const { return File("hana/databackup_0_" + std::to_string(i)); }
  // The copy is kept under the full path of its source, below the database and backup id. A path
  // that starts with a slash gives a double slash here, which the file system reads as one.
  std::string BackupFile(int channel, const std::string& path) const {
    return File("data/channel" + std::to_string(channel)) + "/" + kSid + "/" + kBackupId + "/" +
           path;
  }

  // Backs up three FIFOs of 1, 2 and 3 MiB onto the two data channels.
  void BackUpThreePipes() {
    std::vector<std::unique_ptr<FifoPeer>> writers;
    std::string input = "#SOFTWAREID \"backint 1.06\" \"HANA\"\n";
    for (int i = 1; i <= 3; ++i) {
      ASSERT_TRUE(MakeFifo(Pipe(i)));
      // Each writer thread blocks in open until the program opens the FIFO for reading, so the
      // writers must be started before Call, which returns only when the program has ended. The
      // seed i gives each pipe different bytes, so swapped copies would be noticed.
      writers.push_back(FifoPeer::Writer(Pipe(i), Pattern(size_t{i} << 20, i)));
      input += "#PIPE \"" + Pipe(i) + "\"\n";
    }
    const ProgramResult r = Call("backup", input);
    for (auto& w : writers) w->Finish();
    ASSERT_EQ(0, r.exit_code) << r.err << log_;
    // The answer is compared whole, so the objects must be reported in input order with their
    // exact sizes: 1048576, 2097152 and 3145728 bytes.
    std::string expected = kSoftwareId;
    for (int i = 1; i <= 3; ++i) {
      expected += "#SAVED \"" + std::string(kBackupId) + "\" \"" + Pipe(i) + "\" " +
                  std::to_string(i << 20) + "\n";
    }
    ASSERT_EQ(expected, Output());
    for (int i = 1; i <= 3; ++i) {
      std::string copy;
      // Which channel receives a pipe is left open: the copy is looked for on channel 0, and has
      // to be on channel 1 if it is not there.
      if (!testing_kit::ReadWholeFile(BackupFile(0, Pipe(i)), &copy)) {
        ASSERT_TRUE(testing_kit::ReadWholeFile(BackupFile(1, Pipe(i)), &copy)) << i;
      }
      // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of binary data,
      // which EXPECT_EQ would do.
      EXPECT_TRUE(copy == Pattern(size_t{i} << 20, i)) << "pipe " << i;
    }
  }

};

TEST_F(ProgramRootTest, StartUpFailuresExit255WithoutOutput) {
  const auto start = std::chrono::steady_clock::now();
  // The extra -o follows the one Call passes and wins. Output still reads the usual out file, so
  // it could not show what went to another path.
  ProgramResult r = Call("backup", "#PIPE /x\n", "COMPLETE", {"-o", File("missing")});
  EXPECT_EQ(255, r.exit_code);
  EXPECT_TRUE(Logged("Invalid output file specified.")) << log_;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));

  r = Call("backup", "", "COMPLETE", {"-i", File("missing")});
  EXPECT_EQ(255, r.exit_code);
  EXPECT_TRUE(Logged("Invalid input file provided.")) << log_;

  // The password is enciphered under a key other than the default one, so the program cannot
  // recover it and goes on to find the field empty.
  WriteParams("", "ZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZ");
  r = Call("backup", "#PIPE /x\n");
  EXPECT_EQ(255, r.exit_code);
  EXPECT_TRUE(Logged("Error in decrypting password in the param file"));
  EXPECT_TRUE(Logged("password field empty.")) << log_;

  // Puts back a readable password, so the next failure can come only from the function name. The
  // capital B shows that names are case-sensitive, and the mounting message shows that the name is
  // checked after the volumes are mounted.
  WriteParams("");
  r = Call("Backup", "#PIPE /x\n");
  EXPECT_EQ(255, r.exit_code);
  EXPECT_TRUE(Logged("success mounting MV"));
  EXPECT_TRUE(Logged("Invalid function (should be one of backup,restore,inquire,delete)"));

  // Earlier calls in this test reached the cluster. Without clearing them, the empty request list
  // below could not show that a paused run stops before its first REST call.
  server_->ClearRequests();
  WriteParams("pause_backint = yes\n");
  r = Call("inquire", "#NULL\n");
  EXPECT_EQ(255, r.exit_code);
  EXPECT_TRUE(Logged("Backint has been paused. Please run bootstrap script again to restart."));
  EXPECT_EQ("", Output());
  EXPECT_TRUE(server_->Requests().empty());
}

TEST_F(ProgramRootTest, ReplicationBackupAnswersWithoutCopying) {
  WriteParams("replication = true\n");
  // Neither path is created by the test, yet both are answered as saved with size 0. One name is
  // quoted because of its space and the other is bare; the answer quotes both.
  ProgramResult r = Call("backup", "#PIPE \"/a b\"\n#FILE /c\n");
  EXPECT_EQ(0, r.exit_code) << log_;
  EXPECT_EQ(std::string(kSoftwareId) + "#SAVED \"" + kBackupId + "\" \"/a b\" 0\n#SAVED \"" +
                kBackupId + "\" \"/c\" 0\n",
            Output());
  EXPECT_TRUE(server_->Requests().empty());
  // Replication mode still parses its input: a #PIPE line without a path fails the call and leaves
  // the output empty.
  r = Call("backup", "#PIPE\n");
  EXPECT_EQ(255, r.exit_code);
  EXPECT_EQ("", Output());
}

TEST_F(ProgramRootTest, WrongDeviceAndUnauthorizedCallsFail) {
  // Replaces the whole table: channel0 now comes from /export/other, while the cluster's details
  // still say /export/d0. The program has to notice the difference even for an inquire.
  ASSERT_TRUE(testing_kit::WriteWholeFile(
      host_.mount_table, "127.0.0.1:/export/other " + File("data/channel0") + " nfs rw 0 0\n"));
  ProgramResult r = Call("inquire", "#NULL\n");
  EXPECT_EQ(255, r.exit_code);
  EXPECT_TRUE(Logged("Wrong device is mounted at :" + File("data/channel0"))) << log_;
  EXPECT_EQ("", Output());

  // The parameter file keeps kProgramPassword, so this cluster refuses the program's login. The
  // new server has its own port, hence the second WriteParams. The mount table is still the wrong
  // one, so the log text, not the exit code, tells which check failed.
  server_ = std::make_unique<FakeClusterServer>(testing_kit::TlsFixture().server_cert,
                                                testing_kit::TlsFixture().server_key,
                                                kProgramUser, "another password");
  ASSERT_TRUE(server_->Start());
  WriteParams("");
  r = Call("backup", "#PIPE " + Pipe(1) + "\n");
  EXPECT_EQ(255, r.exit_code);
  EXPECT_EQ("", r.out);
  EXPECT_EQ("", Output());
  EXPECT_TRUE(Logged("Not able to find Managed Volume with these credentials")) << log_;
  EXPECT_FALSE(Logged(kProgramPassword));
}

TEST_F(ProgramRootTest, BackupRestoreInquireDelete) {
  BackUpThreePipes();
  EXPECT_FALSE(Logged(kProgramPassword));
  std::string metadata;
  ASSERT_TRUE(testing_kit::ReadWholeFile(
      File("data/channel0") + "/" + kSid + "/metadata", &metadata));
  // The metadata file on channel 0 must list the backup id and the last pipe, whichever channel
  // holds the data itself.
  EXPECT_NE(std::string::npos, metadata.find(std::string("\"") + kBackupId + "\""));
  EXPECT_NE(std::string::npos, metadata.find(Pipe(3)));

  // The REST calls: both volumes' details (mounting), the snapshot begun,
  // the run's status, then the snapshot ended.
  const std::vector<RecordedRequest> calls = server_->Requests();
  // Positions are stored as index plus one, so 0 means not seen. Two details calls followed by
  // begin, status and end would give 2, 3, 4 and 5. The last details call, the first begin, the
  // last status and the last end are kept, so a details call made after the snapshot began breaks
  // the order.
  size_t last_details = 0, begin = 0, status = 0, end = 0;
  for (size_t i = 0; i < calls.size(); ++i) {
    const std::string& p = calls[i].path;
    if (calls[i].method == "GET" && (p == std::string("/api/internal/managed_volume/") + kDataVolume ||
                                     p == std::string("/api/internal/managed_volume/") + kLogVolume)) {
      last_details = i + 1;
    }
    if (begin == 0 && p.find("begin_snapshot") != std::string::npos) begin = i + 1;
    if (p == "/api/internal/sap/backint_request_status") status = i + 1;
    if (p.find("end_snapshot") != std::string::npos) end = i + 1;
  }
  EXPECT_TRUE(last_details > 0 && last_details < begin && begin < status && status < end)
      << last_details << " " << begin << " " << status << " " << end;
  EXPECT_NE(std::string::npos, calls[status - 1].body.find("Success"));
  const FakeVolume volume = server_->Volume(kDataVolume);
  EXPECT_EQ(1, volume.snapshots_taken);
  // An empty id means that the one snapshot taken was also ended, not just that an end call was
  // sent.
  EXPECT_TRUE(volume.inflight_snapshot_id.empty());

  ProgramResult r = Call("inquire", "#NULL\n");
  ASSERT_EQ(0, r.exit_code) << log_;
  EXPECT_NE(std::string::npos, Output().find("#BACKUP \"" + std::string(kBackupId) + "\""))
      << Output();

  // Restore into SAP HANA's pipes.
  std::string input;
  std::vector<std::unique_ptr<FifoPeer>> readers;
  for (int i = 1; i <= 3; ++i) {
    const std::string dest = File("hana/restore_" + std::to_string(i));
    ASSERT_TRUE(MakeFifo(dest));
    readers.push_back(FifoPeer::Reader(dest));
    input += "#EBID \"" + std::string(kBackupId) + "\" \"" + Pipe(i) + "\" \"" + dest + "\"\n";
  }
  r = Call("restore", input);
  // Joins the readers before the checks. The second Finish below returns the bytes already
  // collected, so calling it again is harmless.
  for (auto& reader : readers) reader->Finish();
  ASSERT_EQ(0, r.exit_code) << log_;
  for (int i = 1; i <= 3; ++i) {
    EXPECT_NE(std::string::npos, Output().find("#RESTORED \"" + std::string(kBackupId) +
                                               "\" \"" + Pipe(i) + "\""))
        << Output();
    EXPECT_TRUE(readers[static_cast<size_t>(i - 1)]->Finish() == Pattern(size_t{i} << 20, i));
  }

  // A reader that goes away early fails its object alone, and the run
  // reports a failure for the volume, at either level.
  for (const std::string level : {"COMPLETE", "LOG"}) {
    server_->ClearRequests();
    input.clear();
    // Destroying the old peers joins their threads, so none is still running when the next round
    // starts. The level is part of the FIFO names because mkfifo fails on a path that exists.
    readers.clear();
    for (int i = 1; i <= 2; ++i) {
      const std::string dest = File("hana/again_" + level + std::to_string(i));
      ASSERT_TRUE(MakeFifo(dest));
      // The second reader takes 4096 of the 3 MiB of pipe 3 and closes, so the program's further
      // writes fail. The first has no limit and reads all of pipe 2.
      readers.push_back(FifoPeer::Reader(dest, i == 2 ? 4096 : -1));
      input += "#EBID \"" + std::string(kBackupId) + "\" \"" + Pipe(i + 1) + "\" \"" + dest +
               "\"\n";
    }
    r = Call("restore", input, level);
    for (auto& reader : readers) reader->Finish();
    // A failed object does not change the exit code. It shows only in its #ERROR line and in the
    // status report.
    ASSERT_EQ(0, r.exit_code) << log_;
    EXPECT_NE(std::string::npos, Output().find("#RESTORED \"" + std::string(kBackupId) +
                                               "\" \"" + Pipe(2) + "\""))
        << Output();
    EXPECT_NE(std::string::npos, Output().find("#ERROR \"" + Pipe(3) + "\"")) << Output();
    bool failure_sent = false;
    for (const auto& c : server_->Requests()) {
      failure_sent |= c.path == "/api/internal/sap/backint_request_status" &&
                      c.body.find("Failure") != std::string::npos;
    }
    EXPECT_TRUE(failure_sent) << level;
  }

  // Delete the backup.
  input.clear();
  // A delete names each object by backup id and source path, without the destination that a
  // restore line carries.
  for (int i = 1; i <= 3; ++i) {
    input += "#EBID \"" + std::string(kBackupId) + "\" \"" + Pipe(i) + "\"\n";
  }
  r = Call("delete", input);
  ASSERT_EQ(0, r.exit_code) << log_;
  for (int i = 1; i <= 3; ++i) {
    EXPECT_NE(std::string::npos, Output().find("#DELETED \"" + std::string(kBackupId) + "\" \"" +
                                               Pipe(i) + "\""))
        << Output();
    struct stat st;
    // Both channels are checked because the test does not know which one held the copy.
    EXPECT_NE(0, stat(BackupFile(0, Pipe(i)).c_str(), &st));
    EXPECT_NE(0, stat(BackupFile(1, Pipe(i)).c_str(), &st));
  }
  r = Call("inquire", "#NULL\n");
  ASSERT_EQ(0, r.exit_code);
  EXPECT_EQ(std::string::npos, Output().find("#BACKUP")) << Output();
}

TEST_F(ProgramRootTest, FailedLaterSnapshotEndsTheEarlierOnes) {
  // A delete over both volumes: the data volume's snapshot begins, the log
  // volume's cannot.
  Fault fault;
  fault.status = 500;
  fault.body = "{\"message\":\"cannot begin\"}";
  // Only the log volume's begin call is made to fail. The data volume's begin call still works, so
  // there is an open snapshot to clean up.
  server_->SetFault("POST", std::string("/api/internal/managed_volume/") + kLogVolume +
                                "/begin_snapshot",
                    fault);
  const ProgramResult r =
      Call("delete", "#EBID \"" + std::string(kBackupId) + "\" \"/hana/databackup_0_1\"\n#EBID \"" +
                         kBackupId + "\" \"/hana/log_backup_0_0_0_0.1\"\n");
  EXPECT_EQ(255, r.exit_code);
  EXPECT_TRUE(Logged("Unable to make Managed volumes writable. Error code:")) << log_;
  EXPECT_EQ("", Output());
  const FakeVolume data = server_->Volume(kDataVolume);
  // The data snapshot was really taken, then ended and its references dropped. A count of 0 would
  // mean that the clean-up was never put to the test.
  EXPECT_EQ(1, data.snapshots_taken);
  EXPECT_TRUE(data.inflight_snapshot_id.empty());
  EXPECT_TRUE(data.references.empty());
  EXPECT_TRUE(Logged("Ending snapshot snapshot-1 left open by the run")) << log_;
}

TEST_F(ProgramRootTest, MalformedInputLinesExit255AndTouchNothing) {
  const std::string id = std::string("\"") + kBackupId + "\"";
  // The four lines break quoting in different ways: a quote never closed around a path with a
  // space, a quote in the middle of a bare word, a zero byte inside a quoted path, and again an
  // unclosed quote. The zero byte is added as a std::string of length one, since a literal would
  // end at it.
  const struct {
    std::string function, line;
  } cases[] = {
      {"backup", "#PIPE \"" + File("hana/nonexist databackup_0_1") + "\n"},
      {"restore", "#EBID " + id + " x\"y \"" + Pipe(1) + "\" \"" + File("hana/dest") + "\"\n"},
      {"inquire", "#EBID " + id + " \"" + File("hana/data") + std::string(1, '\0') +
                      "backup_0_1\"\n"},
      {"delete", "#EBID " + id + " \"" + File("hana/nonexist databackup_0_1") + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.function);
    server_->ClearRequests();
    // A well-formed #SOFTWAREID line comes first, so the failure is due to the line under test.
    const ProgramResult r = Call(c.function, "#SOFTWAREID \"backint 1.06\" \"HANA\"\n" + c.line);
    EXPECT_EQ(255, r.exit_code) << log_;
    EXPECT_TRUE(Logged("]\tInvalid input file.\n")) << log_;
    EXPECT_TRUE(Logged("input file parsing failed file contents might be invalid")) << log_;
    EXPECT_EQ("", Output());
    // Other REST calls, such as those for volume details, are allowed here; only snapshot calls
    // would mean that the run had started its work.
    for (const auto& call : server_->Requests()) {
      EXPECT_EQ(std::string::npos, call.path.find("snapshot")) << call.path;
    }
    struct stat st;
    EXPECT_NE(0, stat((File("data/channel0") + "/" + kSid).c_str(), &st));
    EXPECT_NE(0, stat(File("hana/dest").c_str(), &st));
  }
}

}  // namespace
}  // namespace legacy_test
