// The Oracle handler over real statement runs: the fake ora_helper of
// vxa/oracle/tests/fake_helper/ answers each run from an answer file (or
// turns against the host), exec'd as the request's user by the host's
// identity switch (each run records the user it really runs as), in a
// private mount namespace with the helper at its fixed path and empty
// /dev/shm and /var/log (so a test sees only the segments of its own runs).
// Only for test binaries built with VLM_FAKE_ORA_HELPER (vxa/CMakeLists.txt).
#pragma once

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "testing/namespaces.h"
#include "testing/temp_dir.h"
#include "vxa/oracle/tests/fake_helper/answer_codec.h"
#include "vxa/oracle/tests/fake_helper_kit.h"
#include "vxa/tests/backup_agent_oracle_test_kit.h"

DECLARE_int32(oracle_query_exec_timeout);

namespace oracle_handler_test {

namespace fh = oracle::fake_helper;

class OracleQueriesTest : public ::testing::Test {
 public:
  static std::string*& Skip() {
    static std::string* skip = nullptr;
    return skip;
  }

 protected:
  // The namespace is entered once per test binary.
  static void SetUpTestSuite() {
    if (Skip() != nullptr) return;
    Skip() = new std::string(fh::SetUpFakeHelper());
    if (Skip()->empty() && ::mkdir(fh::kFakeDir, 0755) != 0 && errno != EEXIST) {
      *Skip() = "cannot make the fake helper's directory";
    }
    // The helper runs as the test users.
    if (Skip()->empty()) ::chmod(fh::kFakeDir, 01777);
  }
  void SetUp() override {
    if (!Skip()->empty()) GTEST_SKIP() << *Skip();
    FLAGS_oracle_query_exec_timeout = 30;
    // Empty and writable by every user a run may switch to.
    testing_kit::WriteWholeFile(fh::kFakeRecordPath, "");
    ::chmod(fh::kFakeRecordPath, 0666);
    answers_.clear();
    WriteAnswers();
    bench_ = std::make_unique<oracle_handler_test::Bench>();
  }
  void TearDown() override {
    FLAGS_oracle_query_exec_timeout = 60;
    bench_.reset();
    if (Skip()->empty()) {
      EXPECT_TRUE(oracle_handler_test::SegmentNames().empty());
    }
  }

  template <typename T>
  void Answer(const std::string& key, const T& value) {
    answers_[key] = {"value", fh::Encode(value)};
    WriteAnswers();
  }
  // Every query run answers after millis.
  void DelayRuns(int millis) {
    answers_["*"] = {"delay", std::to_string(millis)};
    WriteAnswers();
  }
  // Every query run prints bytes (lines of 64) before it answers.
  void PrintOnRuns(size_t bytes) {
    answers_["*print"] = {"print", std::to_string(bytes)};
    WriteAnswers();
  }
  void FailRuns(const std::string& key, const std::string& text) {
    answers_[key] = {"error", text};
    WriteAnswers();
  }
  // The helper turns against the host (garbage, lock, swap, loop or stop;
  // vxa/oracle/tests/fake_helper/fake_ora_helper.cc).
  void Hostile(const std::string& key, const std::string& mode) {
    answers_[key] = {"hostile", mode};
    WriteAnswers();
  }
  static std::vector<fh::RecordedRun> Runs() {
    std::ifstream in(fh::kFakeRecordPath, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)),
                            std::istreambuf_iterator<char>());
    return fh::DecodeRuns(bytes);
  }

  std::unique_ptr<oracle_handler_test::Bench> bench_;

 private:
  void WriteAnswers() {
    const std::string tmp = std::string(fh::kFakeAnswersPath) + ".tmp";
    {
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      out << fh::EncodeAnswers(answers_);
    }
    ::chmod(tmp.c_str(), 0644);
    ::rename(tmp.c_str(), fh::kFakeAnswersPath);
  }
  fh::Answers answers_;
};

// In a mount namespace of the caller's own (a child of
// RunInPrivatePidNamespace): /etc becomes an overlay of itself whose changes
// go to a tmpfs mounted at scratch (made here), so that a test writes
// /etc/oratab without touching the host's. "" or why not.
inline std::string OverlayEtc(const std::string& scratch) {
  std::string why = testing_kit::MountTmpfs(scratch, 0755);
  if (!why.empty()) return why;
  const std::string upper = scratch + "/upper";
  const std::string work = scratch + "/work";
  if (::mkdir(upper.c_str(), 0755) != 0 || ::mkdir(work.c_str(), 0755) != 0) {
    return "cannot make the overlay's directories";
  }
  const std::string options = "lowerdir=/etc,upperdir=" + upper + ",workdir=" + work;
  if (::mount("overlay", "/etc", "overlay", 0, options.c_str()) != 0) {
    return std::string("cannot mount an overlay on /etc: ") + std::strerror(errno);
  }
  return "";
}

// Writes /etc/oratab (under OverlayEtc) with owner, group and mode.
inline bool WriteOratab(const std::string& text, uid_t owner, gid_t group, mode_t mode) {
  return testing_kit::WriteWholeFile("/etc/oratab", text) &&
         ::chown("/etc/oratab", owner, group) == 0 && ::chmod("/etc/oratab", mode) == 0;
}

}  // namespace oracle_handler_test
