// Uploads that another peer's deploy cut or that a whole write superseded,
// and marks that cannot be made for want of inodes, in the built
// boot_agent: the uploader's later writes and its deploy are refused, never
// answered OK with a cut or foreign program, until it uploads again from
// offset 0.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "vxa/tests/boot_agent_upload_util.h"

namespace {

using namespace boot_test;

// Peer A uploads host_agent in four 256 KiB writes without
// whole_file_length; between its second and third write peer B deploys.
// Nothing tells B's deploy from A's end, so B's deploy takes the first half
// whole (and answers OK): the partial upload of a peer that sends no end
// mark, or the staged one of a peer that marks every write as the last
// (which ends its upload at every write). A's later writes find that and
// fail, and so does A's deploy, whether or not boot_agent restarted between
// the cut and A's next write, or between A's writes and its deploy (then as
// a lost upload): it never answers OK with the cut program. Uploaded again
// from offset 0, the program installs whole.
TEST_F(BootAgentUpload, AnUploadCutByAnotherPeersDeployFailsItsOwnDeploy) {
  constexpr size_t kWrite = 256 << 10;
  struct Case {
    Marks marks;
    int restart_after_cut;  // 0: none
    int restart_before_deploy;
  } cases[] = {{Marks::kNone, 0, 0},
               {Marks::kLastAtEnd, 0, 0},
               {Marks::kEveryWriteLast, 0, 0},
               {Marks::kNone, SIGTERM, 0},
               {Marks::kLastAtEnd, SIGKILL, 0},
               {Marks::kEveryWriteLast, SIGTERM, 0},
               {Marks::kEveryWriteLast, SIGKILL, 0},
               {Marks::kNone, 0, SIGKILL},
               {Marks::kEveryWriteLast, 0, SIGTERM}};
  unsigned seed = 120;
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(MarksName(k.marks)) + ", restarts " +
                 std::to_string(k.restart_after_cut) + " " +
                 std::to_string(k.restart_before_deploy));
    ASSERT_TRUE(WriteFile(kAgent, Program(100000, ++seed), 0744));
    const std::string program = Program(4 * kWrite, ++seed);
    {
      auto a = Client();
      ASSERT_NO_FATAL_FAILURE(UploadRange(a, kAgent, program, 0, 2 * kWrite, kWrite, k.marks));
      auto b = Client();
      const auto by_b = Deploy(b, "--b=1\n", "b");
      EXPECT_EQ(by_b.status.code, 0) << Message(by_b.status);
    }
    const std::string cut = program.substr(0, 2 * kWrite);
    EXPECT_TRUE(ReadFile(kAgent) == cut);
    EXPECT_TRUE(PathExists(kTaken));
    if (k.restart_after_cut != 0) {
      ASSERT_NO_FATAL_FAILURE(Restart(k.restart_after_cut));
    }

    auto a = Client();
    ExpectWritesRefused(a, kAgent, program, 2 * kWrite, program.size(), kWrite, k.marks);
    if (k.restart_before_deploy != 0) {
      ASSERT_NO_FATAL_FAILURE(Restart(k.restart_before_deploy));
      a = Client();
    }
    const auto r = Deploy(a, "--a=1\n", "a");
    EXPECT_EQ(Message(r.status), k.restart_before_deploy != 0 ? LostMessage() : CutMessage());
    EXPECT_TRUE(ReadFile(kAgent) == cut);
    EXPECT_EQ(ReadFile(kVersion), "b");

    ASSERT_NO_FATAL_FAILURE(UploadRange(a, kAgent, program, 0, program.size(), kWrite, k.marks));
    EXPECT_FALSE(PathExists(kTaken));
    EXPECT_FALSE(PathExists(kLost));
    const auto again = Deploy(a, "--a=1\n", "a");
    EXPECT_EQ(again.status.code, 0) << Message(again.status);
    EXPECT_TRUE(ReadFile(kAgent) == program) << ReadFile(kAgent).size() << " bytes";
    EXPECT_EQ(ReadFile(kVersion), "a");
  }
}

// Peer A's upload of host_agent is lost (boot_agent restarted after its
// second of four writes) or cut (peer B's deploy took those two writes
// whole); then peer C writes host_agent whole by the first protocol. C's
// program supersedes A's upload, so a flags-only deploy after it installs
// nothing and answers OK; but A's later writes still fail, and A's deploy
// is refused as cut, also after a restart between C's deploy and A's
// writes, rather than answering OK with C's program under A's version.
// Uploaded again from offset 0, A's program installs.
TEST_F(BootAgentUpload, AWholeWriteOverARefusedUploadKeepsRefusingItsLaterWrites) {
  constexpr size_t kWrite = 64 << 10;
  struct Case {
    const char* name;
    Marks marks;
    int lost_by;  // the signal that ended boot_agent mid-upload, or 0: cut by B
    int restart_after_whole;
  } cases[] = {{"lost, SIGTERM", Marks::kLength, SIGTERM, 0},
               {"lost, SIGKILL", Marks::kNone, SIGKILL, 0},
               {"cut", Marks::kNone, 0, 0},
               {"cut, restart after the whole write", Marks::kEveryWriteLast, 0, SIGKILL}};
  unsigned seed = 140;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_TRUE(WriteFile(kAgent, Program(100000, ++seed), 0744));
    const std::string program = Program(4 * kWrite, ++seed);
    ASSERT_NO_FATAL_FAILURE(CutOrLose(program, kWrite, k.marks, k.lost_by));
    auto c = Client();
    const common::Status by_c = WriteWholeByC(c);
    ASSERT_EQ(by_c.code, 0) << Message(by_c);
    EXPECT_FALSE(PathExists(kLost));
    EXPECT_TRUE(PathExists(kTaken));
    const auto flags_only = Deploy(c, "--c=1\n", "c");
    EXPECT_EQ(flags_only.status.code, 0) << Message(flags_only.status);
    if (k.restart_after_whole != 0) {
      ASSERT_NO_FATAL_FAILURE(Restart(k.restart_after_whole));
    }

    auto a = Client();
    ExpectWritesRefused(a, kAgent, program, 2 * kWrite, program.size(), kWrite, k.marks);
    EXPECT_EQ(Message(Deploy(a, "--a=1\n", "a").status), CutMessage());
    EXPECT_EQ(ReadFile(kAgent), kWholeByC);
    EXPECT_EQ(ReadFile(kVersion), "c");

    ASSERT_NO_FATAL_FAILURE(ExpectUploadedAgainInstalls(a, program, kWrite, k.marks));
  }
}

// As above, but peer A's writes are refused before peer C writes host_agent
// whole by the first protocol: A's upload was cut (peer B's deploy took its
// first two of four writes whole) or lost (boot_agent restarted after them).
// What A sent is gone whatever C wrote, so every deploy of host_agent after
// C's (C's own flags-only one, A's) is refused and C's program and version
// stay, also across a restart of boot_agent before or after C's deploy.
// Uploaded again from offset 0, A's program installs whole.
TEST_F(BootAgentUpload, RefusedWritesBeforeAWholeWriteKeepEveryDeployRefused) {
  constexpr size_t kWrite = 64 << 10;
  struct Case {
    const char* name;
    Marks marks;
    int lost_by;  // the signal that ended boot_agent mid-upload, or 0: cut by B
    int restart_before_whole;
    int restart_after_whole;
  } cases[] = {{"cut", Marks::kNone, 0, 0, 0},
               {"cut, restart before the whole write", Marks::kEveryWriteLast, 0, SIGTERM, 0},
               {"cut, restart after the whole write", Marks::kNone, 0, 0, SIGKILL},
               {"lost", Marks::kLength, SIGKILL, 0, 0},
               {"lost, restart before the whole write", Marks::kNone, SIGTERM, SIGKILL, 0},
               {"lost, restart after the whole write", Marks::kLength, SIGKILL, 0, SIGTERM}};
  unsigned seed = 220;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_TRUE(WriteFile(kAgent, Program(100000, ++seed), 0744));
    const std::string program = Program(4 * kWrite, ++seed);
    ASSERT_NO_FATAL_FAILURE(CutOrLose(program, kWrite, k.marks, k.lost_by));
    {
      auto a = Client();
      ExpectWritesRefused(a, kAgent, program, 2 * kWrite, program.size(), kWrite, k.marks);
    }
    if (k.restart_before_whole != 0) {
      ASSERT_NO_FATAL_FAILURE(Restart(k.restart_before_whole));
    }
    auto c = Client();
    const common::Status by_c = WriteWholeByC(c);
    ASSERT_EQ(by_c.code, 0) << Message(by_c);
    if (k.restart_after_whole != 0) {
      ASSERT_NO_FATAL_FAILURE(Restart(k.restart_after_whole));
      c = Client();
    }

    const bool restarted = k.restart_before_whole != 0 || k.restart_after_whole != 0;
    const std::string refusal = k.lost_by == 0 && !restarted ? CutMessage() : LostMessage();
    EXPECT_EQ(Message(Deploy(c, "--c=1\n", "c").status), refusal);
    auto a = Client();
    EXPECT_EQ(Message(Deploy(a, "--a=1\n", "a").status), refusal);
    EXPECT_EQ(ReadFile(kAgent), kWholeByC);
    EXPECT_EQ(ReadFile(kVersion), "c");

    ASSERT_NO_FATAL_FAILURE(ExpectUploadedAgainInstalls(a, program, kWrite, k.marks));
  }
}

// Peer B's deploy takes peer A's first two of four writes of host_agent
// whole (A sends no end mark, or marks every write as the last), and then
// no inode is left on the programs' file system (a local user may use them
// up: ext4 keeps blocks for root, not inodes). A's later writes are
// refused, and so is every deploy of host_agent after them, A's and another
// peer's flags-only one, also after a restart of boot_agent (then as lost):
// the refusal is kept without a new inode. The cut program stays; with an
// inode free, A's upload from offset 0 installs whole.
TEST_F(BootAgentUpload, ACutWriteWithoutRoomForItsMarkIsStillRefusedAfterARestart) {
  constexpr size_t kWrite = 64 << 10;
  struct Case {
    Marks marks;
    int restart;
  } cases[] = {{Marks::kEveryWriteLast, SIGTERM},
               {Marks::kEveryWriteLast, SIGKILL},
               {Marks::kNone, SIGTERM},
               {Marks::kNone, SIGKILL}};
  unsigned seed = 240;
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(MarksName(k.marks)) + ", restart " + std::to_string(k.restart));
    FewInodes bin;
    ASSERT_TRUE(bin.mounted());
    ASSERT_TRUE(WriteFile(kAgent, Program(100000, ++seed), 0744));
    const std::string program = Program(4 * kWrite, ++seed);
    {
      auto a = Client();
      ASSERT_NO_FATAL_FAILURE(UploadRange(a, kAgent, program, 0, 2 * kWrite, kWrite, k.marks));
      auto b = Client();
      const auto by_b = Deploy(b, "--b=1\n", "b");
      ASSERT_EQ(by_b.status.code, 0) << Message(by_b.status);
    }
    const std::string cut = program.substr(0, 2 * kWrite);
    ASSERT_TRUE(ReadFile(kAgent) == cut);
    ASSERT_NO_FATAL_FAILURE(bin.Fill());

    auto a = Client();
    ExpectWritesRefused(a, kAgent, program, 2 * kWrite, program.size(), kWrite, k.marks);
    EXPECT_EQ(Message(Deploy(a, "--a=1\n", "a").status), CutMessage());
    ASSERT_NO_FATAL_FAILURE(Restart(k.restart));
    a = Client();
    EXPECT_EQ(Message(Deploy(a, "--a=1\n", "a").status), LostMessage());
    auto c = Client();
    EXPECT_EQ(Message(Deploy(c, "--c=1\n", "c").status), LostMessage());
    EXPECT_TRUE(ReadFile(kAgent) == cut);
    EXPECT_EQ(ReadFile(kVersion), "b");

    ASSERT_NO_FATAL_FAILURE(bin.FreeOne());
    ASSERT_NO_FATAL_FAILURE(ExpectUploadedAgainInstalls(a, program, kWrite, k.marks));
  }
}

// The cut upload of the row above, refused with its mark and no inode
// free, while a local user's filler takes every inode freed: A sends the
// program again from offset 0, but only its head, and boot_agent restarts.
// The new partial file is the mark renamed (no inode needed), made before
// any mark goes, so every deploy of host_agent, a flags-only one of another
// peer included, is still refused after the restart; the cut program stays.
TEST_F(BootAgentUpload, AHeadSentAgainWithoutRoomKeepsEveryDeployRefusedAfterARestart) {
  constexpr size_t kWrite = 64 << 10;
  for (int restart : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(restart);
    FewInodes bin;
    ASSERT_TRUE(bin.mounted());
    ASSERT_TRUE(WriteFile(kAgent, Program(100000, 300 + restart), 0744));
    const std::string program = Program(4 * kWrite, 310 + restart);
    {
      auto a = Client();
      ASSERT_NO_FATAL_FAILURE(UploadRange(a, kAgent, program, 0, 2 * kWrite, kWrite, Marks::kNone));
      auto b = Client();
      ASSERT_EQ(Deploy(b, "--b=1\n", "b").status.code, 0);
    }
    const std::string cut = program.substr(0, 2 * kWrite);
    ASSERT_TRUE(ReadFile(kAgent) == cut);
    ASSERT_NO_FATAL_FAILURE(bin.Fill());
    {
      auto a = Client();
      ExpectWritesRefused(a, kAgent, program, 2 * kWrite, program.size(), kWrite, Marks::kNone);
    }

    std::atomic<bool> stop{false};
    std::thread filler([&] {
      for (int i = 0; !stop.load(); ++i) {
        const std::string name = std::string(kBinDir) + "/grab" + std::to_string(i % 4096);
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) ::close(fd);
      }
    });
    {
      auto a = Client();
      WritePiece(a, kAgent, program, 0, program.size(), kWrite, Marks::kNone);
    }
    ASSERT_NO_FATAL_FAILURE(Restart(restart));
    stop = true;
    filler.join();
    auto a = Client();
    auto c = Client();
    EXPECT_NE(Deploy(a, "--a=1\n", "a").status.code, 0);
    EXPECT_NE(Deploy(c, "--c=1\n", "c").status.code, 0);
    EXPECT_NE(Deploy(c, "--c=1\n", "c").status.code, 0);
    EXPECT_TRUE(ReadFile(kAgent) == cut);
    EXPECT_EQ(ReadFile(kVersion), "b");
  }
}

// A start-up that cannot make the lost-upload mark (no inode left) keeps
// the unfinished upload as its mark: it is never continued, the deploy is
// refused as lost, and the next start-up, with room again, marks it.
TEST_F(BootAgentUpload, ALostUploadWithoutRoomForItsMarkKeepsItsPartial) {
  agent_.reset();
  FewInodes bin;
  ASSERT_TRUE(bin.mounted());
  const std::string old_program = Program(100000, 95);
  ASSERT_TRUE(WriteFile(kAgent, old_program, 0744));
  ASSERT_TRUE(WriteFile(kVersion, "1", 0644));
  ASSERT_TRUE(WriteFile(kPartial, "half", 0600));
  ASSERT_NO_FATAL_FAILURE(bin.Fill());

  agent_ = std::make_unique<BootAgent>(log_dir_.File("full.log"));
  ASSERT_TRUE(agent_->listening()) << agent_->Log();
  EXPECT_FALSE(PathExists(kLost));
  EXPECT_EQ(ReadFile(kPartial), "half");
  auto c = Client();
  const common::Status s = WriteAt(c, kAgent, 4, "rest", true);
  EXPECT_EQ(Message(s), "File open failed for " + kAgent + ". Error: No such file or directory");
  EXPECT_EQ(ReadFile(kPartial), "half");
  EXPECT_FALSE(PathExists(kStaged));
  EXPECT_EQ(Message(Deploy(c).status), LostMessage());
  EXPECT_TRUE(ReadFile(kAgent) == old_program);
  EXPECT_EQ(ReadFile(kVersion), "1");

  ASSERT_NO_FATAL_FAILURE(bin.FreeOne());
  agent_.reset();
  agent_ = std::make_unique<BootAgent>(log_dir_.File("room.log"));
  ASSERT_TRUE(agent_->listening()) << agent_->Log();
  EXPECT_TRUE(PathExists(kLost));
  EXPECT_FALSE(PathExists(kPartial));
  c = Client();
  EXPECT_EQ(Message(Deploy(c).status), LostMessage());
  EXPECT_TRUE(ReadFile(kAgent) == old_program);
  EXPECT_EQ(ReadFile(kVersion), "1");
}

// Peer B's staged upload of ora_helper is discarded, by peer A's deploy that
// does not name ora_helper or by a removal of ora_helper, when no inode is
// left for the discard's mark. The upload is kept, refused: B's deploy
// fails, naming the mark and the error, and after a restart the kept file
// is a lost upload. Uploaded again from offset 0, the helper installs.
TEST_F(BootAgentUpload, ADiscardWithoutRoomForItsMarkKeepsTheUploadRefused) {
  const std::string oracle = std::string(kBinDir) + "/ora_helper";
  const std::string oracle_lost = std::string(kBinDir) + "/.ora_helper.lost";
  const std::string oracle_partial = std::string(kBinDir) + "/.ora_helper.partial";
  struct Case {
    const char* name;
    bool removal;
  } cases[] = {{"a deploy that does not name it", false}, {"a removal", true}};
  unsigned seed = 160;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    FewInodes bin;
    ASSERT_TRUE(bin.mounted());
    ASSERT_TRUE(WriteFile(kAgent, Program(100000, ++seed), 0744));
    ASSERT_TRUE(WriteFile(oracle, "old helper", 0755));
    const std::string helper = Program(150000, ++seed);
    auto b = Client();
    ASSERT_NO_FATAL_FAILURE(
        UploadRange(b, oracle, helper, 0, helper.size(), 65536, Marks::kLength));
    ASSERT_NO_FATAL_FAILURE(bin.Fill());
    auto a = Client();
    if (k.removal) {
      vxa::RemoveAgentBinariesRequest removal;
      removal.__set_remove_oracle_binary(true);
      vxa::RemoveAgentBinariesResponse removed;
      a->removeAgentBinaries(removed, removal);
      ASSERT_EQ(removed.status.code, 0) << Message(removed.status);
    } else {
      const auto by_a = Deploy(a, "--a=1\n", "a");
      ASSERT_EQ(by_a.status.code, 0) << Message(by_a.status);
    }
    EXPECT_FALSE(PathExists(oracle_lost));
    EXPECT_FALSE(PathExists(std::string(kBinDir) + "/.ora_helper.upload"));
    EXPECT_TRUE(ReadFile(oracle_partial) == helper);
    const std::string left = k.removal ? "" : "old helper";

    vxa::DeployBackupAgentRequest named;
    named.agent_version = "b";
    named.__set_oracle_binary("");
    vxa::DeployBackupAgentResponse r;
    b->deployBackupAgentV1(r, named);
    EXPECT_EQ(Message(r.status),
              DiscardedMessage(oracle) + " (its mark " + NoRoomFor(oracle_lost) + ")");
    EXPECT_FALSE(r.has_deployed_oracle_binary);
    EXPECT_EQ(ReadFile(oracle), left);
    // The kept upload is never continued.
    EXPECT_NE(WriteAt(b, oracle, static_cast<int64_t>(helper.size()), "more", true).code, 0);
    EXPECT_TRUE(ReadFile(oracle_partial) == helper);

    ASSERT_NO_FATAL_FAILURE(Restart(SIGKILL));
    b = Client();
    r = vxa::DeployBackupAgentResponse();
    b->deployBackupAgentV1(r, named);
    EXPECT_EQ(Message(r.status),
              "The upload of " + oracle + " was lost when boot_agent restarted; upload it again");
    EXPECT_EQ(ReadFile(oracle), left);

    ASSERT_NO_FATAL_FAILURE(bin.FreeOne());
    ASSERT_NO_FATAL_FAILURE(
        UploadRange(b, oracle, helper, 0, helper.size(), 65536, Marks::kLength));
    r = vxa::DeployBackupAgentResponse();
    b->deployBackupAgentV1(r, named);
    EXPECT_EQ(r.status.code, 0) << Message(r.status);
    EXPECT_TRUE(r.has_deployed_oracle_binary);
    EXPECT_TRUE(ReadFile(oracle) == helper);
  }
}

// Peer A's upload of host_agent has no end mark, or marks every write as the
// last, and no inode is left for the taken-whole mark when peer B deploys
// after A's second write: B's deploy does not take the upload and fails,
// naming the mark and the error, so A's upload goes on; A's own deploy
// fails the same way while the disk is full. With room again, A's upload
// from offset 0 installs whole.
TEST_F(BootAgentUpload, ATakeWithoutRoomForItsMarkIsRefused) {
  constexpr size_t kWrite = 64 << 10;
  const std::string refusal =
      "Cannot take the upload of " + kAgent + " whole: its mark " + NoRoomFor(kTaken);
  unsigned seed = 180;
  for (Marks marks : {Marks::kNone, Marks::kEveryWriteLast}) {
    SCOPED_TRACE(MarksName(marks));
    FewInodes bin;
    ASSERT_TRUE(bin.mounted());
    const std::string old_program = Program(100000, ++seed);
    ASSERT_TRUE(WriteFile(kAgent, old_program, 0744));
    ASSERT_TRUE(WriteFile(kVersion, "1", 0644));
    const std::string program = Program(4 * kWrite, ++seed);
    auto a = Client();
    ASSERT_NO_FATAL_FAILURE(UploadRange(a, kAgent, program, 0, 2 * kWrite, kWrite, marks));
    ASSERT_NO_FATAL_FAILURE(bin.Fill());
    auto b = Client();
    EXPECT_EQ(Message(Deploy(b, "--b=1\n", "b").status), refusal);
    EXPECT_TRUE(ReadFile(kAgent) == old_program);
    EXPECT_EQ(ReadFile(kVersion), "1");

    ASSERT_NO_FATAL_FAILURE(
        UploadRange(a, kAgent, program, 2 * kWrite, program.size(), kWrite, marks));
    EXPECT_EQ(Message(Deploy(a, "--a=1\n", "a").status), refusal);
    EXPECT_TRUE(ReadFile(kAgent) == old_program);
    EXPECT_EQ(ReadFile(kVersion), "1");

    ASSERT_NO_FATAL_FAILURE(bin.FreeOne());
    ASSERT_NO_FATAL_FAILURE(ExpectUploadedAgainInstalls(a, program, kWrite, marks));
  }
}

}  // namespace
