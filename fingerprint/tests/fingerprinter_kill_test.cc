// A builder killed with SIGKILL at any moment leaves its output path either
// absent or holding a complete, valid fingerprint file.
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gflags/gflags.h>
#include <glog/logging.h>
#include <gtest/gtest.h>

#include "fingerprint/fingerprinter.h"
#include "testing/temp_dir.h"

namespace fingerprint {
namespace {

constexpr uint64_t kBlock = 4096;
constexpr size_t kBlocks = 300;
constexpr size_t kChunk = 10000;

std::string Content() {
  std::string out(kBlocks * kBlock - 123, '\0');
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>((i * 2654435761u) >> 13);
  return out;
}

// Runs in the child: builds the output and ends the process.
[[noreturn]] void BuildAndExit(const std::string& output, const std::string& data) {
  FLAGS_minloglevel = google::GLOG_FATAL;
  std::shared_ptr<Fingerprinter> fp;
  bool ok = Fingerprinter::GetFingerprinter("", output, kBlock, SHA1_FULL_BLOCK, &fp).IsOK();
  for (size_t at = 0; ok && at < data.size(); at += kChunk) {
    const size_t n = std::min(kChunk, data.size() - at);
    ok = fp->AddBuffer(at, utils::StringPiece(data.data() + at, n), nullptr) == 0;
  }
  ok = ok && fp->Finalize(data.size()).IsOK();
  _exit(ok ? 0 : 1);
}

// Forks a builder and kills it after delay (never, when negative). Returns
// the wait status.
int RunChild(const std::string& output, const std::string& data,
             std::chrono::microseconds delay) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) BuildAndExit(output, data);
  if (pid < 0) return -1;
  if (delay.count() >= 0) {
    std::this_thread::sleep_for(delay);
    kill(pid, SIGKILL);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

TEST(FingerprinterKillTest, OutputIsAbsentOrCompleteWhereverTheBuilderDies) {
  gflags::FlagSaver flags;
  // Ten fingerprints per write: many writes to be caught in the middle of.
  FLAGS_fingerprint_io_buffer_size = 200;
  testing_kit::TempDir dir;
  const std::string output = dir.File("fp");
  const std::string data = Content();

  std::vector<std::string> expected;
  for (size_t at = 0; at < data.size(); at += kBlock) {
    utils::StrongStringPiece fp;
    ASSERT_TRUE(FingerprintHasher::Hash(
                    utils::StringPiece(data.data() + at, std::min<size_t>(kBlock, data.size() - at)),
                    SHA1_FULL_BLOCK, &fp)
                    .IsOK());
    expected.push_back(fp.toString());
  }

  // How long an undisturbed build takes, child start-up included (the
  // fastest of three, so that most kills land before the end).
  std::chrono::microseconds full = std::chrono::seconds(10);
  for (int i = 0; i < 3; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const int clean = RunChild(output, data, std::chrono::microseconds(-1));
    full = std::min(full, std::chrono::duration_cast<std::chrono::microseconds>(
                              std::chrono::steady_clock::now() - start));
    ASSERT_TRUE(WIFEXITED(clean) && WEXITSTATUS(clean) == 0);
    ASSERT_EQ(0, unlink(output.c_str()));
  }

  std::mt19937 random(12345);
  std::uniform_int_distribution<int64_t> when(0, full.count());
  int absent = 0;
  int complete = 0;
  int killed = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  for (int run = 0; run < 150 && (run < 100 || std::chrono::steady_clock::now() < deadline);
       ++run) {
    const int status = RunChild(output, data, std::chrono::microseconds(when(random)));
    if (WIFSIGNALED(status)) ++killed;
    FingerprintReader reader(output);
    if (access(output.c_str(), F_OK) != 0) {
      ++absent;
    } else {
      ASSERT_TRUE(reader.Open().IsOK()) << "run " << run;
      ASSERT_EQ(static_cast<int64_t>(expected.size()), reader.NumFingerprints()) << "run " << run;
      ASSERT_EQ(static_cast<int64_t>(data.size()), reader.LogicalFileSize()) << "run " << run;
      for (size_t i = 0; i < expected.size(); ++i) {
        utils::StrongStringPiece fp;
        ASSERT_TRUE(reader.ReadFingerprint(i * kBlock, &fp)) << "run " << run;
        ASSERT_EQ(expected[i], fp.toString()) << "run " << run << ", block " << i;
      }
      ++complete;
      ASSERT_EQ(0, unlink(output.c_str()));
    }
  }
  std::printf("killed %d, output absent %d, complete %d (one build: %lld us)\n", killed, absent,
              complete, static_cast<long long>(full.count()));
  EXPECT_GE(absent + complete, 100);
  EXPECT_GT(killed, 0);
  EXPECT_GT(complete, 0);
}

}  // namespace
}  // namespace fingerprint
