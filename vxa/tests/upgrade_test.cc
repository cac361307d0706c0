// The start-up preparation of the host (jobs directory and logrotate file),
// and the staged uploads of the agent's programs.
#include <sys/stat.h>
#include <unistd.h>

#include <glog/logging.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/temp_dir.h"
#include "vxa/backup_agent_upgrade.h"
#include "vxa/bootstrap_agent_uploads.h"
#include "vxa/oracle_agent_upgrade.h"
#include "vxa/sap_agent_upgrade.h"

namespace {

class Warnings : public google::LogSink {
 public:
  Warnings() { google::AddLogSink(this); }
  ~Warnings() override { google::RemoveLogSink(this); }
  void send(google::LogSeverity severity, const char*, const char*, int, const struct ::tm*,
            const char* message, size_t len) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (severity == google::GLOG_WARNING) lines_.emplace_back(message, len);
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

mode_t ModeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

TEST(UpgradeTest, CreateJobsDirectory) {
  testing_kit::TempDir dir;
  const std::string jobs = dir.File("jobs");
  {
    Warnings w;
    vxa::upgrade::CreateJobsDirectory(jobs);
    EXPECT_TRUE(S_ISDIR(ModeOf(jobs)));
    EXPECT_EQ(ModeOf(jobs) & 0002, 0u);
    EXPECT_TRUE(w.lines().empty());
  }
  {
    // Existing: nothing changes, nothing is logged.
    ASSERT_EQ(::chmod(jobs.c_str(), 0700), 0);
    Warnings w;
    vxa::upgrade::CreateJobsDirectory(jobs);
    EXPECT_EQ(ModeOf(jobs) & 07777, 0700u);
    EXPECT_TRUE(w.lines().empty());
  }
  {
    // A missing parent: a warning, no failure.
    Warnings w;
    vxa::upgrade::CreateJobsDirectory(dir.File("a/b"));
    ASSERT_EQ(w.lines().size(), 1u);
    EXPECT_NE(w.lines()[0].find("Failed to create directory " + dir.File("a/b") + ", errno -2"),
              std::string::npos);
  }
}

TEST(UpgradeTest, SetLogrotatePermissions) {
  testing_kit::TempDir dir;
  const std::string file = dir.File("velmor");
  {
    Warnings w;
    vxa::upgrade::SetLogrotatePermissions(file);
    ASSERT_EQ(w.lines().size(), 1u);
    EXPECT_NE(w.lines()[0].find("Failed to stat " + file + ", errno -2"), std::string::npos);
  }
  ASSERT_TRUE(testing_kit::WriteWholeFile(file, "x"));
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  Warnings w;
  vxa::upgrade::SetLogrotatePermissions(file);
  EXPECT_EQ(ModeOf(file) & 07777, 0644u);
  EXPECT_TRUE(w.lines().empty());
}

// A staged upload is what the checks look at, and it goes into place in one
// rename; without one the program itself is checked.
TEST(UpgradeTest, StagedUploadsAreCheckedThenInstalled) {
  EXPECT_EQ(vxa::StagedProgramPath("/usr/bin/velmor/host_agent"),
            "/usr/bin/velmor/.host_agent.upload");
  EXPECT_EQ(vxa::StagedProgramPath("/a//b/x"), "/a//b/.x.upload");
  EXPECT_EQ(vxa::StagedProgramPath("x"), ".x.upload");

  testing_kit::TempDir dir;
  vxa::BootstrapAgentOptions options;
  options.bin_dir = dir.path();
  ASSERT_EQ(::mkdir(dir.File("sap_hana").c_str(), 0755), 0);
  const std::string agent = dir.File("sap_hana/hana_agent");
  const std::string oracle = vxa::OracleAgentBinaryPath(options);
  const std::string staged = vxa::StagedProgramPath(agent);
  ASSERT_TRUE(testing_kit::WriteWholeFile(staged, "new agent"));
  ASSERT_EQ(::chmod(staged.c_str(), 0600), 0);
  ASSERT_TRUE(testing_kit::WriteWholeFile(oracle, "installed oracle"));
  ASSERT_EQ(::chmod(oracle.c_str(), 0600), 0);

  vxa::DeployBackupAgentRequest request;
  request.__set_hana_agent_binary("");
  request.__set_oracle_binary("");
  EXPECT_TRUE(vxa::VerifySapAgentBinaries(request, options).ok());
  EXPECT_EQ(ModeOf(staged) & 07777, 0755u);
  EXPECT_EQ(ModeOf(agent), 0u);  // not in place before the install
  bool deployed = false;
  EXPECT_TRUE(vxa::VerifyOracleAgentBinary(request, options, &deployed).ok());
  EXPECT_TRUE(deployed);
  EXPECT_EQ(ModeOf(oracle) & 07777, 0755u);

  // The install gives the mode it is told, on the descriptor.
  EXPECT_TRUE(vxa::InstallStagedProgram(agent, 0750).ok());
  std::string text;
  ASSERT_TRUE(testing_kit::ReadWholeFile(agent, &text));
  EXPECT_EQ(text, "new agent");
  EXPECT_EQ(ModeOf(agent) & 07777, 0750u);
  EXPECT_EQ(ModeOf(staged), 0u);
  // Nothing staged: the installed program stays.
  EXPECT_TRUE(vxa::InstallStagedProgram(agent, 0755).ok());
  EXPECT_EQ(vxa::ProgramToCheck(agent), agent);

  ASSERT_TRUE(testing_kit::WriteWholeFile(vxa::StagedProgramPath(oracle), "complete"));
  ASSERT_TRUE(testing_kit::WriteWholeFile(vxa::PartialUploadPath(oracle), "partial"));
  EXPECT_EQ(vxa::ProgramToCheck(oracle), vxa::StagedProgramPath(oracle));
  vxa::DiscardStagedProgram(oracle);
  EXPECT_EQ(ModeOf(vxa::StagedProgramPath(oracle)), 0u);
  EXPECT_EQ(ModeOf(vxa::PartialUploadPath(oracle)), 0u);
  ASSERT_TRUE(testing_kit::ReadWholeFile(oracle, &text));
  EXPECT_EQ(text, "installed oracle");

  // A program written whole (the first deploy protocol) supersedes an
  // upload left staged for it, so no later deploy installs that older one.
  ASSERT_TRUE(testing_kit::WriteWholeFile(vxa::StagedProgramPath(agent), "stale upload"));
  EXPECT_TRUE(vxa::ReplaceProgramFile("written whole", agent, 0744).ok());
  EXPECT_EQ(ModeOf(vxa::StagedProgramPath(agent)), 0u);
  EXPECT_TRUE(vxa::InstallStagedProgram(agent, 0755).ok());
  ASSERT_TRUE(testing_kit::ReadWholeFile(agent, &text));
  EXPECT_EQ(text, "written whole");

  // A link planted at the staged name is neither followed nor installed.
  const std::string elsewhere = dir.File("elsewhere");
  ASSERT_TRUE(testing_kit::WriteWholeFile(elsewhere, "planted"));
  ASSERT_EQ(::chmod(elsewhere.c_str(), 0600), 0);
  ASSERT_EQ(::symlink(elsewhere.c_str(), vxa::StagedProgramPath(agent).c_str()), 0);
  EXPECT_FALSE(vxa::InstallStagedProgram(agent, 0755).ok());
  EXPECT_NE(vxa::SetProgramMode(vxa::StagedProgramPath(agent), 0755), 0);
  EXPECT_EQ(ModeOf(elsewhere) & 07777, 0600u);
  ASSERT_TRUE(testing_kit::ReadWholeFile(agent, &text));
  EXPECT_EQ(text, "written whole");
}

// A write to a program waits while a deploy holds the upload locks, and
// writes to the program's partial file only once they are released.
TEST(UpgradeTest, AWriteWaitsForADeployHoldingTheUploadLocks) {
  testing_kit::TempDir dir;
  const std::string program = dir.File("host_agent");
  vxa::ProgramUploads uploads({program, dir.File("ora_helper")});
  ASSERT_NE(uploads.ProgramFor(dir.path() + "//host_agent"), nullptr);
  EXPECT_EQ(uploads.ProgramFor(dir.File("other")), nullptr);
  vxa::WriteRequest w;
  w.file_path = program;
  utils::FileExtent e;
  e.data = "bytes";
  e.__set_uncompressed_length(5);
  w.extents_data.push_back(e);

  auto locks = uploads.LockAll();
  std::thread writer([&] { EXPECT_TRUE(uploads.Write(program, w, nullptr).ok()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(ModeOf(vxa::PartialUploadPath(program)), 0u);
  locks.clear();
  writer.join();
  std::string text;
  ASSERT_TRUE(testing_kit::ReadWholeFile(vxa::PartialUploadPath(program), &text));
  EXPECT_EQ(text, "bytes");
}

// An upload whose every byte came but whose completion failed (here the
// staged name is taken by a directory) is completed by the next deploy's
// check, not reported incomplete for good.
TEST(UpgradeTest, AnUploadWhoseCompletionFailedIsCompletedAtTheDeploy) {
  testing_kit::TempDir dir;
  const std::string program = dir.File("host_agent");
  vxa::ProgramUploads uploads({program});
  auto write = [&](int64_t offset, const std::string& data) {
    vxa::WriteRequest w;
    w.file_path = program;
    w.__set_whole_file_length(5);
    utils::FileExtent e;
    e.__set_offset(offset);
    e.data = data;
    e.__set_uncompressed_length(static_cast<int64_t>(data.size()));
    w.extents_data.push_back(e);
    return uploads.Write(program, w, nullptr);
  };
  ASSERT_TRUE(write(0, "byt").ok());
  const std::string staged = vxa::StagedProgramPath(program);
  ASSERT_EQ(::mkdir(staged.c_str(), 0700), 0);
  ASSERT_TRUE(testing_kit::WriteWholeFile(staged + "/blocker", "x"));
  EXPECT_FALSE(write(3, "es").ok());
  ASSERT_EQ(::unlink((staged + "/blocker").c_str()), 0);
  ASSERT_EQ(::rmdir(staged.c_str()), 0);
  {
    const auto note = uploads.TakeNote();
    auto locks = uploads.LockAll();
    const utils::Status status = uploads.ReadyForDeploy(program, note);
    EXPECT_TRUE(status.ok()) << status.ToFullString();
  }
  std::string text;
  ASSERT_TRUE(testing_kit::ReadWholeFile(staged, &text));
  EXPECT_EQ(text, "bytes");
}

}  // namespace
