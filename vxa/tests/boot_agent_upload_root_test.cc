// Uploads of the agent's programs into the built boot_agent and the deploys
// that install them: where an upload starts and ends, what a deploy does
// with an upload in progress, abandoned, lost in a restart, failed, started
// over while the deploy waited, or discarded by another deploy, and, on an
// XFS file system, what a power cut right after a deploy, or right after an
// upload, leaves. Cut and superseded uploads, and marks that cannot be
// made, are in boot_agent_upload_cut_root_test.cc.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "utils/scoped_file_lock.h"

#include <gtest/gtest.h>

#include "vxa/tests/boot_agent_upload_util.h"

namespace {

using namespace boot_test;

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
  // The last upload, without a mark, was taken whole by its own deploy: its
  // mark refuses nothing, and a deploy that uploads nothing keeps it.
  EXPECT_TRUE(PathExists(kTaken));
  EXPECT_FALSE(PathExists(kLost));
  const std::string installed = ReadFile(kAgent);
  const auto again = Deploy(c, "--nothing-uploaded=1\n");
  EXPECT_EQ(again.status.code, 0) << Message(again.status);
  EXPECT_TRUE(ReadFile(kAgent) == installed);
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

// Two nodes of one certificate: once B starts the upload over, A's late
// second half is refused and changes nothing (it would have completed B's
// upload with A's bytes); B's own writes go on, and an upload A starts over
// belongs to A.
TEST_F(BootAgentUpload, AnotherPeersLateWriteNeverLandsInTheUploadAPeerStartedOver) {
  auto a = ConnectBootFrom(agent_->port(), kAddressA);
  auto b = ConnectBootFrom(agent_->port(), kAddressB);
  const std::string old_program = Program(200000, 1);
  ASSERT_TRUE(WriteFile(kAgent, old_program, 0744));
  const size_t half = 65536;
  const std::string pa = Program(2 * half, 2);
  const std::string pb = Program(2 * half, 3);
  const int64_t length = static_cast<int64_t>(2 * half);
  ASSERT_EQ(WriteAt(a, kAgent, 0, pa.substr(0, half), false, length).code, 0);
  ASSERT_EQ(WriteAt(b, kAgent, 0, pb.substr(0, half), false, length).code, 0);
  const common::Status late = WriteAt(a, kAgent, half, pa.substr(half), true, length);
  EXPECT_NE(late.code, 0);
  EXPECT_NE(Message(late).find("belongs to the peer that started it, ::ffff:127.0.0.3 "),
            std::string::npos)
      << Message(late);
  auto r = Deploy(b, "--during=1\n");
  EXPECT_EQ(Message(r.status), "Upload of " + kAgent + " is incomplete: 65536 of 131072 bytes");
  EXPECT_TRUE(ReadFile(kAgent) == old_program);

  ASSERT_EQ(WriteAt(b, kAgent, half, pb.substr(half), true, length).code, 0);
  r = Deploy(b);
  EXPECT_EQ(r.status.code, 0) << Message(r.status);
  EXPECT_TRUE(ReadFile(kAgent) == pb);

  // A starts over: now B's continuation is the one refused.
  ASSERT_EQ(WriteAt(a, kAgent, 0, pa.substr(0, half), false, length).code, 0);
  EXPECT_NE(WriteAt(b, kAgent, half, pb.substr(half), true, length).code, 0);
  ASSERT_EQ(WriteAt(a, kAgent, half, pa.substr(half), true, length).code, 0);
  r = Deploy(a);
  EXPECT_EQ(r.status.code, 0) << Message(r.status);
  EXPECT_TRUE(ReadFile(kAgent) == pa);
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

// Another spelling of the program's directory names the same program: its
// bytes go to its upload, which only a deploy installs once whole, never
// into the installed file by an ordinary write.
TEST_F(BootAgentUpload, AnotherSpellingOfTheProgramsDirectoryIsItsUpload) {
  auto c = Client();
  const std::string old_program = Program(200000, 1);
  const std::string dir = kBinDir;
  const std::string base = dir.substr(dir.rfind('/') + 1);
  const std::string spellings[] = {dir + "/./host_agent", dir + "/../" + base + "/host_agent"};
  unsigned seed = 2;
  for (const std::string& spelled : spellings) {
    SCOPED_TRACE(spelled);
    ASSERT_TRUE(WriteFile(kAgent, old_program, 0744));
    const std::string program = Program(131072, seed++);
    ASSERT_NO_FATAL_FAILURE(UploadRange(c, spelled, program, 0, 65536, 65536, Marks::kLength));
    EXPECT_TRUE(ReadFile(kAgent) == old_program);
    auto r = Deploy(c, "--during=1\n");
    EXPECT_EQ(Message(r.status), "Upload of " + kAgent + " is incomplete: 65536 of 131072 bytes");
    ASSERT_NO_FATAL_FAILURE(
        UploadRange(c, spelled, program, 65536, program.size(), 65536, Marks::kLength));
    r = Deploy(c);
    EXPECT_EQ(r.status.code, 0) << Message(r.status);
    EXPECT_TRUE(ReadFile(kAgent) == program);
  }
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

// A restart between the last write and the deploy: an upload that was
// complete (an end mark came) was staged and synced and is installed; one
// without a mark was still in progress, is lost, and its deploy fails
// until the program is uploaded again, leaving the old program and
// version. A complete upload of another program stays staged.
TEST_F(BootAgentUpload, ARestartBetweenTheLastWriteAndTheDeploy) {
  const std::string ora_staged = std::string(kBinDir) + "/.ora_helper.upload";
  unsigned seed = 20;
  for (Marks marks : kEveryKindOfPeer) {
    SCOPED_TRACE(MarksName(marks));
    ::unlink(kFlags.c_str());
    ::unlink((std::string(kCtlDir) + "/calls").c_str());
    const std::string old_program = Program(100000, ++seed);
    ASSERT_TRUE(WriteFile(kAgent, old_program, 0744));
    ASSERT_TRUE(WriteFile(kVersion, "1", 0644));
    ASSERT_TRUE(WriteFile(ora_staged, "staged helper", 0600));
    const std::string program = Program(200000, ++seed);
    {
      auto c = Client();
      ASSERT_NO_FATAL_FAILURE(UploadRange(c, kAgent, program, 0, program.size(), 65536, marks));
    }
    agent_.reset();
    agent_ = std::make_unique<BootAgent>(log_dir_.File("restarted.log"));
    ASSERT_TRUE(agent_->listening()) << agent_->Log();
    EXPECT_FALSE(PathExists(kPartial));
    EXPECT_EQ(ReadFile(ora_staged), "staged helper");
    auto c = Client();
    auto r = Deploy(c, "--after-restart=1\n", "2");
    if (marks != Marks::kNone) {
      EXPECT_EQ(r.status.code, 0) << Message(r.status);
      EXPECT_TRUE(ReadFile(kAgent) == program) << ReadFile(kAgent).size() << " bytes";
      EXPECT_EQ(ReadFile(kVersion), "2");
      continue;
    }
    EXPECT_EQ(Message(r.status), LostMessage());
    EXPECT_TRUE(ReadFile(kAgent) == old_program);
    EXPECT_EQ(ReadFile(kVersion), "1");
    EXPECT_FALSE(PathExists(kFlags));
    EXPECT_TRUE(PathExists(kLost));
    // The bytes are gone: a write that would continue them fails, and the
    // deploy still does.
    const common::Status s = WriteAt(c, kAgent, static_cast<int64_t>(program.size()), "rest", true);
    EXPECT_EQ(Message(s), "File open failed for " + kAgent + ". Error: No such file or directory");
    EXPECT_EQ(Message(Deploy(c).status), LostMessage());
    EXPECT_TRUE(CallArgs().empty());

    // Uploaded again from offset 0, it is installed whole.
    const std::string again = Program(150000, ++seed);
    ASSERT_NO_FATAL_FAILURE(UploadRange(c, kAgent, again, 0, again.size(), 65536, marks));
    EXPECT_FALSE(PathExists(kLost));
    r = Deploy(c, "--again=1\n", "3");
    EXPECT_EQ(r.status.code, 0) << Message(r.status);
    EXPECT_TRUE(ReadFile(kAgent) == again);
    EXPECT_EQ(ReadFile(kVersion), "3");
  }
}

// The lost-upload mark goes when the program is written whole by the first
// protocol or removed; the mark of a program a deploy does not name does
// not stop that deploy, and stops the one that names it. The lost upload's
// refusal of its later writes stays, as the taken-whole mark: such a write
// fails, and then so does every deploy of the program, as for a cut upload.
TEST_F(BootAgentUpload, ALostUploadGoesWithAWholeWriteOrARemoval) {
  const std::string oracle = std::string(kBinDir) + "/ora_helper";
  const std::string oracle_lost = std::string(kBinDir) + "/.ora_helper.lost";
  ASSERT_TRUE(WriteFile(kAgent, "old", 0744));
  ASSERT_TRUE(WriteFile(oracle, "helper", 0755));
  ASSERT_TRUE(WriteFile(kPartial, "half", 0600));
  ASSERT_TRUE(WriteFile(std::string(kBinDir) + "/.ora_helper.partial", "half", 0600));
  agent_.reset();
  agent_ = std::make_unique<BootAgent>(log_dir_.File("restarted.log"));
  ASSERT_TRUE(agent_->listening()) << agent_->Log();
  ASSERT_TRUE(PathExists(kLost));
  ASSERT_TRUE(PathExists(oracle_lost));
  auto c = Client();

  vxa::DeployBackupAgentRequest whole;
  whole.agent_binary = "written whole";
  vxa::DeployBackupAgentResponse r;
  c->deployBackupAgent(r, whole);
  ASSERT_EQ(r.status.code, 0) << Message(r.status);
  EXPECT_FALSE(PathExists(kLost));
  EXPECT_TRUE(PathExists(kTaken));
  EXPECT_TRUE(PathExists(oracle_lost));
  // host_agent is whole again; the helper, not named, does not matter...
  EXPECT_EQ(Deploy(c).status.code, 0);
  EXPECT_EQ(ReadFile(kAgent), "written whole");
  // ... until a deploy names it.
  vxa::DeployBackupAgentRequest named;
  named.agent_version = "2";
  named.__set_oracle_binary("");
  c->deployBackupAgentV1(r, named);
  EXPECT_EQ(Message(r.status), "The upload of " + oracle +
                                   " was lost when boot_agent restarted; upload it again");
  EXPECT_TRUE(PathExists(oracle_lost));

  vxa::RemoveAgentBinariesRequest removal;
  removal.__set_remove_oracle_binary(true);
  vxa::RemoveAgentBinariesResponse removed;
  c->removeAgentBinaries(removed, removal);
  ASSERT_EQ(removed.status.code, 0) << Message(removed.status);
  EXPECT_FALSE(PathExists(oracle_lost));
  EXPECT_TRUE(PathExists(std::string(kBinDir) + "/.ora_helper.taken"));
  EXPECT_FALSE(PathExists(oracle));

  // The lost uploads' peers go on where they were: their writes fail, and
  // the deploys after them are refused.
  EXPECT_NE(WriteAt(c, kAgent, 4, "rest", true).code, 0);
  EXPECT_EQ(Message(Deploy(c).status), CutMessage());
  EXPECT_EQ(ReadFile(kAgent), "written whole");
  EXPECT_NE(WriteAt(c, oracle, 4, "rest", true).code, 0);
  ASSERT_NO_FATAL_FAILURE(UploadRange(c, kAgent, "agent again", 0, 11, 11, Marks::kLength));
  r = vxa::DeployBackupAgentResponse();
  c->deployBackupAgentV1(r, named);
  EXPECT_EQ(Message(r.status), "The upload of " + oracle +
                                   " was taken whole by a deploy before its last write; upload "
                                   "it again");
  EXPECT_EQ(ReadFile(kAgent), "written whole");
}

// A write that fails once the upload is there (here ENOSPC on a small file
// system, after the first of three 2 MiB writes) marks the upload failed:
// the flags-only deploy that follows is refused, whatever end marks the
// peer sends, and keeps the old program and version, until the peer starts
// over at offset 0.
TEST_F(BootAgentUpload, AFailedWriteIsRefusedUntilTheUploadStartsOver) {
  ASSERT_EQ(::mount("tmpfs", kBinDir, "tmpfs", 0, "size=3m,mode=0755"), 0);
  struct Unmount {
    ~Unmount() { ::umount2(kBinDir, MNT_DETACH); }
  } unmount;
  constexpr size_t kChunk = 2 << 20;
  unsigned seed = 40;
  for (Marks marks : kEveryKindOfPeer) {
    SCOPED_TRACE(MarksName(marks));
    const std::string old_program = Program(100000, ++seed);
    ASSERT_TRUE(WriteFile(kAgent, old_program, 0744));
    ASSERT_TRUE(WriteFile(kVersion, "1", 0644));
    const std::string program = Program(3 * kChunk, ++seed);
    auto c = Client();
    ASSERT_NO_FATAL_FAILURE(UploadRange(c, kAgent, program, 0, kChunk, kChunk, marks));
    const common::Status failed =
        WriteAt(c, kAgent, kChunk, program.substr(kChunk, kChunk), marks == Marks::kEveryWriteLast,
                marks == Marks::kLength ? static_cast<int64_t>(program.size()) : 0);
    ASSERT_NE(failed.code, 0);
    // A deploy that only changes flags.
    const auto r = Deploy(c, "--flags-only=1\n", "2");
    EXPECT_EQ(Message(r.status), "The upload of " + kAgent + " failed at offset 2097152");
    EXPECT_TRUE(ReadFile(kAgent) == old_program);
    EXPECT_EQ(ReadFile(kVersion), "1");
    EXPECT_FALSE(PathExists(kFlags));

    const std::string again = Program(kChunk / 2, ++seed);
    ASSERT_NO_FATAL_FAILURE(UploadRange(c, kAgent, again, 0, again.size(), 65536, marks));
    const auto d = Deploy(c, "--again=1\n", "3");
    EXPECT_EQ(d.status.code, 0) << Message(d.status);
    EXPECT_TRUE(ReadFile(kAgent) == again);
    EXPECT_EQ(ReadFile(kVersion), "3");
    ::unlink(kFlags.c_str());
  }
}

// A deploy takes what was uploaded when it arrived. While it waits for the
// upgrade lock the peer starts the upload over (half of it arrives, or all
// of it): the deploy fails, the old program and version stay, and the new
// upload is left for the next deploy, which installs it once it is whole.
TEST_F(BootAgentUpload, AnUploadStartedOverWhileADeployWaitsIsLeftForTheNext) {
  struct Case {
    Marks marks;
    bool retry_whole;
  } cases[] = {{Marks::kLength, false},       {Marks::kLastAtEnd, false},
               {Marks::kEveryWriteLast, false}, {Marks::kNone, false},
               {Marks::kLength, true},          {Marks::kLastAtEnd, true}};
  unsigned seed = 60;
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(MarksName(k.marks)) + (k.retry_whole ? ", whole retry" : ", half"));
    const std::string old_program = Program(100000, ++seed);
    ASSERT_TRUE(WriteFile(kAgent, old_program, 0744));
    ASSERT_TRUE(WriteFile(kVersion, "1", 0644));
    const std::string v1 = Program(200000, ++seed);
    const std::string v2 = Program(262144, ++seed);
    auto c = Client();
    ASSERT_NO_FATAL_FAILURE(UploadRange(c, kAgent, v1, 0, v1.size(), 65536, k.marks));

    auto lock = std::make_unique<utils::ScopedFileLock>(kLockFile);
    ASSERT_EQ(lock->Lock(), 0);
    vxa::DeployBackupAgentResponse waited;
    std::thread deploy([&] {
      auto d = Client();
      waited = Deploy(d, "--v1=1\n", "v1");
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    const size_t retried = k.retry_whole ? v2.size() : v2.size() / 2;
    ASSERT_NO_FATAL_FAILURE(UploadRange(c, kAgent, v2, 0, retried, 65536, k.marks));
    lock.reset();
    deploy.join();
    EXPECT_EQ(Message(waited.status),
              "The upload of " + kAgent + " changed while this deploy waited");
    EXPECT_TRUE(ReadFile(kAgent) == old_program);
    EXPECT_EQ(ReadFile(kVersion), "1");
    EXPECT_FALSE(PathExists(kFlags));

    ASSERT_NO_FATAL_FAILURE(UploadRange(c, kAgent, v2, retried, v2.size(), 65536, k.marks));
    const auto r = Deploy(c, "--v2=1\n", "v2");
    EXPECT_EQ(r.status.code, 0) << Message(r.status);
    EXPECT_TRUE(ReadFile(kAgent) == v2) << ReadFile(kAgent).size() << " bytes";
    EXPECT_EQ(ReadFile(kVersion), "v2");
    ::unlink(kFlags.c_str());
  }
}

// A first-protocol deploy runs while a second-protocol deploy waits for the
// upgrade lock, and its whole write of host_agent takes the staged upload
// the waiting deploy came for. The waiting deploy fails, the program and
// version of the first protocol stay, and so does every deploy after it
// (a flags-only one too) until host_agent is uploaded again.
TEST_F(BootAgentUpload, AWholeWriteWhileADeployWaitsTakesItsUpload) {
  ASSERT_TRUE(WriteFile(kAgent, Program(100000, 80), 0744));
  const std::string uploaded = Program(200000, 81);
  auto c = Client();
  ASSERT_NO_FATAL_FAILURE(UploadRange(c, kAgent, uploaded, 0, uploaded.size(), 65536,
                                      Marks::kLength));
  // Each script call of the first protocol's deploy (stop, start) takes a
  // second: the second-protocol deploy arrives while it holds the lock.
  ASSERT_TRUE(WriteFile(std::string(kCtlDir) + "/delay", "1"));
  vxa::DeployBackupAgentResponse whole_response;
  std::thread whole([&] {
    auto w = Client();
    vxa::DeployBackupAgentRequest d;
    d.agent_binary = "first protocol program";
    d.agent_version = "whole";
    d.__set_agent_parameters("--whole=1\n");
    w->deployBackupAgent(whole_response, d);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto waited = Deploy(c, "--v1=1\n", "v1");
  whole.join();
  ASSERT_EQ(whole_response.status.code, 0) << Message(whole_response.status);
  EXPECT_TRUE(Message(waited.status) == DiscardedMessage(kAgent) ||
              Message(waited.status) ==
                  "The upload of " + kAgent + " changed while this deploy waited")
      << Message(waited.status);
  EXPECT_EQ(ReadFile(kAgent), "first protocol program");
  EXPECT_EQ(ReadFile(kVersion), "whole");
  EXPECT_EQ(ReadFile(kFlags), "--whole=1\n");
  ::unlink((std::string(kCtlDir) + "/delay").c_str());

  EXPECT_EQ(Message(Deploy(c, "--flags-only=1\n", "v1").status), DiscardedMessage(kAgent));
  EXPECT_EQ(ReadFile(kVersion), "whole");
  ASSERT_NO_FATAL_FAILURE(UploadRange(c, kAgent, uploaded, 0, uploaded.size(), 65536,
                                      Marks::kLength));
  const auto r = Deploy(c, "--v1=1\n", "v1");
  EXPECT_EQ(r.status.code, 0) << Message(r.status);
  EXPECT_TRUE(ReadFile(kAgent) == uploaded);
  EXPECT_EQ(ReadFile(kVersion), "v1");
}

// Peer B stages an ora_helper upload; peer A's deploy, which does not name
// ora_helper, discards it. B's deploy, coming after A's, must not answer
// OK with the old helper; B's upload from offset 0 then installs.
TEST_F(BootAgentUpload, AnUploadAnotherDeployDiscardedRefusesItsOwnDeploy) {
  const std::string oracle = std::string(kBinDir) + "/ora_helper";
  ASSERT_TRUE(WriteFile(kAgent, Program(100000, 90), 0744));
  ASSERT_TRUE(WriteFile(oracle, "old helper", 0755));
  const std::string helper = Program(150000, 91);
  auto b = Client();
  ASSERT_NO_FATAL_FAILURE(UploadRange(b, oracle, helper, 0, helper.size(), 65536, Marks::kLength));
  auto a = Client();
  const auto by_a = Deploy(a, "--a=1\n", "a");
  ASSERT_EQ(by_a.status.code, 0) << Message(by_a.status);
  EXPECT_FALSE(PathExists(std::string(kBinDir) + "/.ora_helper.upload"));

  vxa::DeployBackupAgentRequest named;
  named.agent_version = "b";
  named.__set_agent_parameters("--b=1\n");
  named.__set_oracle_binary("");
  vxa::DeployBackupAgentResponse r;
  b->deployBackupAgentV1(r, named);
  EXPECT_EQ(Message(r.status), DiscardedMessage(oracle));
  EXPECT_FALSE(r.has_deployed_oracle_binary);
  EXPECT_EQ(ReadFile(oracle), "old helper");
  EXPECT_EQ(ReadFile(kVersion), "a");

  ASSERT_NO_FATAL_FAILURE(UploadRange(b, oracle, helper, 0, helper.size(), 65536, Marks::kLength));
  r = vxa::DeployBackupAgentResponse();
  b->deployBackupAgentV1(r, named);
  EXPECT_EQ(r.status.code, 0) << Message(r.status);
  EXPECT_TRUE(r.has_deployed_oracle_binary);
  EXPECT_TRUE(ReadFile(oracle) == helper);
  EXPECT_EQ(ReadFile(kVersion), "b");
}

// A restart of boot_agent (a service's stop, or a crash) between another
// peer's discard of an upload and the uploader's deploy: the discard was
// kept on the disk, so the deploy is still refused, now as a lost upload,
// and the program stays what the other peer left. Uploaded again, it
// installs.
TEST_F(BootAgentUpload, ADiscardIsStillRefusedAfterARestart) {
  const std::string oracle = std::string(kBinDir) + "/ora_helper";
  struct Case {
    const char* name;
    bool first_protocol;  // else a deploy that does not name ora_helper
    int signal;
  } cases[] = {{"ora_helper, SIGTERM", false, SIGTERM},
               {"ora_helper, SIGKILL", false, SIGKILL},
               {"first protocol, SIGTERM", true, SIGTERM},
               {"first protocol, SIGKILL", true, SIGKILL}};
  unsigned seed = 100;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_TRUE(WriteFile(kAgent, Program(100000, ++seed), 0744));
    ASSERT_TRUE(WriteFile(oracle, "old helper", 0755));
    const std::string target = k.first_protocol ? kAgent : oracle;
    const std::string program = Program(150000, ++seed);
    {
      auto uploader = Client();
      ASSERT_NO_FATAL_FAILURE(
          UploadRange(uploader, target, program, 0, program.size(), 65536, Marks::kLength));
      auto other = Client();
      vxa::DeployBackupAgentResponse by_other;
      if (k.first_protocol) {
        vxa::DeployBackupAgentRequest whole;
        whole.agent_binary = "the other peer's program";
        whole.agent_version = "other";
        other->deployBackupAgent(by_other, whole);
      } else {
        by_other = Deploy(other, "--other=1\n", "other");
      }
      ASSERT_EQ(by_other.status.code, 0) << Message(by_other.status);
    }
    const std::string left = ReadFile(target);
    ASSERT_NO_FATAL_FAILURE(Restart(k.signal));

    auto c = Client();
    vxa::DeployBackupAgentRequest d;
    d.agent_version = "mine";
    d.__set_agent_parameters("--mine=1\n");
    if (!k.first_protocol) d.__set_oracle_binary("");
    vxa::DeployBackupAgentResponse r;
    c->deployBackupAgentV1(r, d);
    EXPECT_EQ(Message(r.status),
              "The upload of " + target + " was lost when boot_agent restarted; upload it again");
    EXPECT_FALSE(r.has_deployed_oracle_binary);
    EXPECT_TRUE(ReadFile(target) == left);
    EXPECT_EQ(ReadFile(kVersion), "other");

    ASSERT_NO_FATAL_FAILURE(UploadRange(c, target, program, 0, program.size(), 65536,
                                        Marks::kLength));
    r = vxa::DeployBackupAgentResponse();
    c->deployBackupAgentV1(r, d);
    EXPECT_EQ(r.status.code, 0) << Message(r.status);
    EXPECT_EQ(r.has_deployed_oracle_binary, !k.first_protocol);
    EXPECT_TRUE(ReadFile(target) == program);
    EXPECT_EQ(ReadFile(kVersion), "mine");
  }
}

// A deploy after a power cut: host_agent and the configuration directory on
// one XFS file system, mounted from a loop file in this test's mount
// namespace. Right after a second-protocol deploy answered OK, or right
// after an upload's writes were answered OK, the file system is shut down
// without flushing its log (what a power cut leaves on the disk) and
// mounted again: host_agent, or the upload a deploy then installs, must be
// whole. Skipped where XFS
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

  // The product's directories on the XFS file system and boot_agent over
  // them.
  void BindProductDirs() {
    ASSERT_TRUE(Bind(mount_ + "/etc", kEtcDir));
    ASSERT_TRUE(Bind(mount_ + "/bin", kBinDir));
  }
  void StartBootAgent() {
    agent_ = std::make_unique<BootAgent>(log_dir_.File("boot.log"));
    ASSERT_TRUE(agent_->listening()) << agent_->Log();
  }
  // The cut: the file system shut down without flushing its log, boot_agent
  // gone, the file system mounted again and boot_agent started over it.
  void CutAndStartAgain() {
    ASSERT_EQ(std::system(("/usr/sbin/xfs_io -x -c shutdown " + mount_).c_str()), 0);
    agent_.reset();
    ASSERT_TRUE(Remount());
    ASSERT_NO_FATAL_FAILURE(BindProductDirs());
    ASSERT_NO_FATAL_FAILURE(StartBootAgent());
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
  ASSERT_NO_FATAL_FAILURE(BindProductDirs());
  ResetProductDirs();
  ASSERT_NO_FATAL_FAILURE(StartBootAgent());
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

// The cut falls after every write of an upload was answered OK and before
// any deploy: the upload was complete when its last write was answered, so
// it was synced and staged then, and the deploy after the cut installs it
// whole.
TEST_F(BootAgentPowerCut, AnUploadAnsweredBeforeACutIsInstalledWholeAfterIt) {
  const std::string why = MountXfs();
  if (!why.empty()) GTEST_SKIP() << why;
  for (const char* d : {"/etc", "/bin"}) ASSERT_EQ(::mkdir((mount_ + d).c_str(), 0755), 0);
  ASSERT_NO_FATAL_FAILURE(BindProductDirs());
  ResetProductDirs();
  const std::string old_program = Program(1 << 20, 8);
  ASSERT_TRUE(WriteFile(kAgent, old_program, 0744));
  ::sync();
  ASSERT_NO_FATAL_FAILURE(StartBootAgent());
  const std::string program = Program(3 << 20, 9);
  {
    auto c = Client();
    ASSERT_NO_FATAL_FAILURE(UploadContent(c, program, kAgent));
  }
  ASSERT_NO_FATAL_FAILURE(CutAndStartAgain());

  auto c = Client();
  const auto r = Deploy(c);
  EXPECT_EQ(r.status.code, 0) << Message(r.status);
  const std::string after = ReadFile(kAgent);
  EXPECT_TRUE(after == program) << after.size() << " bytes";
}

// The cut falls after every write of an upload without an end mark was
// answered OK: the upload was still in progress, so the boot_agent started
// after the cut must find it lost (its partial file's name was synced with
// its first write) and refuse the deploy, keeping the old program and
// version, rather than answer OK with the old program.
TEST_F(BootAgentPowerCut, AnUnmarkedUploadCutBeforeItsDeployIsRefusedAsLost) {
  const std::string why = MountXfs();
  if (!why.empty()) GTEST_SKIP() << why;
  for (const char* d : {"/etc", "/bin"}) ASSERT_EQ(::mkdir((mount_ + d).c_str(), 0755), 0);
  ASSERT_NO_FATAL_FAILURE(BindProductDirs());
  ResetProductDirs();
  const std::string old_program = Program(1 << 20, 12);
  ASSERT_TRUE(WriteFile(kAgent, old_program, 0744));
  ASSERT_TRUE(WriteFile(kVersion, "1", 0644));
  ::sync();
  ASSERT_NO_FATAL_FAILURE(StartBootAgent());
  const std::string program = Program(1 << 20, 13);
  {
    auto c = Client();
    ASSERT_NO_FATAL_FAILURE(
        UploadRange(c, kAgent, program, 0, program.size(), program.size() / 4, Marks::kNone));
  }
  ASSERT_NO_FATAL_FAILURE(CutAndStartAgain());

  auto c = Client();
  const auto r = Deploy(c, "--after-cut=1\n", "2");
  EXPECT_EQ(Message(r.status), LostMessage());
  EXPECT_TRUE(ReadFile(kAgent) == old_program) << ReadFile(kAgent).size() << " bytes";
  EXPECT_EQ(ReadFile(kVersion), "1");
}

}  // namespace
