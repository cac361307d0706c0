// The start-up sweep over a shared-memory directory and a process list of
// the test's own making: which segments go, which stay, and a process list
// whose reads block.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "testing/temp_dir.h"
#include "utils/tests/log_capture.h"
#include "vxa/oracle/channel/leftover_segments.h"

namespace oracle {
namespace {

using Clock = std::chrono::steady_clock;

class LeftoverSegmentsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shm_ = dir_.File("shm");
    proc_ = dir_.File("proc");
    helper_ = dir_.File("ora_helper");
    other_ = dir_.File("other_program");
    ASSERT_EQ(mkdir(shm_.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(proc_.c_str(), 0700), 0);
    ASSERT_TRUE(testing_kit::WriteWholeFile(helper_, "helper"));
    ASSERT_TRUE(testing_kit::WriteWholeFile(other_, "other"));
  }

  // The three segments of base.
  void Plant(const std::string& base) {
    for (const char* suffix : {"", "STR", "ENVVARS"}) {
      ASSERT_TRUE(testing_kit::WriteWholeFile(shm_ + "/" + base + suffix, ""));
    }
  }
  // A process running program with the NUL-separated words of cmdline.
  void Process(const std::string& pid, const std::string& program, const std::string& cmdline) {
    const std::string at = proc_ + "/" + pid;
    ASSERT_EQ(mkdir(at.c_str(), 0700), 0);
    ASSERT_EQ(symlink(program.c_str(), (at + "/exe").c_str()), 0);
    ASSERT_TRUE(testing_kit::WriteWholeFile(at + "/cmdline", cmdline));
  }
  std::set<std::string> Names() const {
    std::set<std::string> names;
    for (const char* base : {"DatafileOraMemA1", "DatafileOraMemB1", "TempfileOraMemC1"}) {
      for (const char* suffix : {"", "STR", "ENVVARS"}) {
        const std::string name = std::string(base) + suffix;
        if (access((shm_ + "/" + name).c_str(), F_OK) == 0) names.insert(name);
      }
    }
    return names;
  }
  size_t Sweep(std::chrono::milliseconds budget = kLeftoverScanBudget) {
    return RemoveLeftoverSegments(shm_, proc_, helper_, budget);
  }

  testing_kit::TempDir dir_;
  std::string shm_, proc_, helper_, other_;
};

std::string Words(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) out += w + std::string(1, '\0');
  return out;
}

TEST_F(LeftoverSegmentsTest, OnlyTheSegmentsOfARunningHelperStay) {
  Plant("DatafileOraMemA1");
  Plant("DatafileOraMemB1");
  Plant("TempfileOraMemC1");
  ASSERT_TRUE(testing_kit::WriteWholeFile(shm_ + "/VlmOtherOraMemB1", ""));
  Process("100", helper_, Words({"ora_helper", "--shared_memory_name", "DatafileOraMemA1"}));
  // Another program naming a segment, and a helper naming none.
  Process("101", other_, Words({"other", "--shared_memory_name", "TempfileOraMemC1"}));
  Process("102", helper_, Words({"ora_helper", "--callback_type", "Noop"}));
  testing_kit::LogCapture logs;
  EXPECT_EQ(Sweep(), 6u);
  EXPECT_EQ(Names(), (std::set<std::string>{"DatafileOraMemA1", "DatafileOraMemA1STR",
                                            "DatafileOraMemA1ENVVARS"}));
  EXPECT_EQ(access((shm_ + "/VlmOtherOraMemB1").c_str(), F_OK), 0);
  EXPECT_TRUE(logs.Messages(google::WARNING).empty());
}

// A helper whose command line reads empty twice keeps every segment of its
// owner, with one WARNING; the segments of other owners still go.
TEST_F(LeftoverSegmentsTest, AHelperThatCannotBeReadKeepsItsOwnersSegments) {
  Plant("DatafileOraMemA1");
  Plant("DatafileOraMemB1");
  Process("100", helper_, "");
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the files other owners";
  // The helper runs as uid 4242; B's segments are root's.
  ASSERT_EQ(chown((proc_ + "/100").c_str(), 4242, 4242), 0);
  for (const char* suffix : {"", "STR", "ENVVARS"}) {
    ASSERT_EQ(chown((shm_ + "/DatafileOraMemA1" + suffix).c_str(), 4242, 4242), 0);
  }
  testing_kit::LogCapture logs;
  EXPECT_EQ(Sweep(), 3u);
  EXPECT_EQ(Names(), (std::set<std::string>{"DatafileOraMemA1", "DatafileOraMemA1STR",
                                            "DatafileOraMemA1ENVVARS"}));
  const std::vector<std::string> warnings = logs.Messages(google::WARNING);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("Kept 3 Oracle query segments in " + shm_ +
                             " whose writer could not be read"),
            std::string::npos)
      << warnings[0];
}

// Reads that block (here a FIFO no one writes) hold up the sweep no longer
// than its budget; what was not read keeps its owner's segments.
TEST_F(LeftoverSegmentsTest, BlockingReadsEndAtTheBudget) {
  Plant("DatafileOraMemA1");
  Process("100", helper_, Words({"ora_helper", "--callback_type", "Noop"}));
  const std::string fifo = proc_ + "/101/cmdline";
  ASSERT_EQ(mkdir((proc_ + "/101").c_str(), 0700), 0);
  ASSERT_EQ(symlink(helper_.c_str(), (proc_ + "/101/exe").c_str()), 0);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  testing_kit::LogCapture logs;
  const auto start = Clock::now();
  EXPECT_EQ(Sweep(std::chrono::milliseconds(200)), 0u);
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(600));
  EXPECT_EQ(Names().size(), 3u);
  bool ran_out = false;
  for (const std::string& line : logs.Messages(google::WARNING)) {
    ran_out = ran_out || line.find("ran out of its 200 ms") != std::string::npos;
  }
  EXPECT_TRUE(ran_out);
  // Let the scanning thread's open return.
  const int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  EXPECT_GE(writer, 0);
  if (writer >= 0) close(writer);
}

}  // namespace
}  // namespace oracle
