// Speed of Sha1Hasher::HashFile on one page-cached file, and of
// Sha1Hasher::HashFiles on 8 files with 8 threads, against OpenSSL's SHA-1
// in process over the same files (a read() loop feeding EVP_DigestUpdate, on
// one thread and on 8 threads), measured in the same run; each prints a row
// of the benchmark table (bench/row.h). The single file is VLM_BENCH_BYTES
// long (default 256 MiB) and the 8 files share the same total. The targets
// (0.9 and 0.85) are enforced only when VLM_BENCH_ENFORCE is set, since
// sanitizer and shared-machine runs are noisy.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <thread>

#include "bench/gtest_row.h"
#include "testing/temp_dir.h"
#include "utils/sha.h"

namespace utils {
namespace crypto {
namespace {

constexpr double kSingleTarget = 0.9;
constexpr double kParallelTarget = 0.85;
constexpr int kRepetitions = 5;

uint64_t TotalBytes() { return std::max<uint64_t>(8 << 20, vlm_bench::Bytes(256 << 20)); }

bool WriteFile(const std::string& path, uint64_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return false;
  std::vector<char> block(8 << 20);
  std::mt19937_64 rng(size);
  for (size_t i = 0; i + 8 <= block.size(); i += 8) {
    const uint64_t v = rng();
    std::copy(reinterpret_cast<const char*>(&v), reinterpret_cast<const char*>(&v) + 8,
              block.data() + i);
  }
  for (uint64_t left = size; left != 0;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(left, block.size()));
    if (::write(fd, block.data(), n) != static_cast<ssize_t>(n)) {
      ::close(fd);
      return false;
    }
    block[0]++;  // no two blocks alike
    left -= n;
  }
  return ::close(fd) == 0;
}

// Best seconds of ours and of the baseline over kRepetitions interleaved runs.
std::pair<double, double> Race(const std::function<void()>& ours,
                               const std::function<void()>& baseline) {
  double best_ours = 1e30, best_base = 1e30;
  for (int i = 0; i < kRepetitions; ++i) {
    best_base = std::min(best_base, vlm_bench::Seconds(baseline));
    best_ours = std::min(best_ours, vlm_bench::Seconds(ours));
  }
  return {best_ours, best_base};
}

// The baseline: OpenSSL's SHA-1 of the whole file, read in 1 MiB pieces.
void OpenSslHashFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr);
  std::vector<char> buf(1 << 20);
  ssize_t n;
  while ((n = ::read(fd, buf.data(), buf.size())) > 0) {
    EVP_DigestUpdate(ctx, buf.data(), static_cast<size_t>(n));
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  ::close(fd);
  ASSERT_EQ(n, 0) << path;
}

class Sha1BenchTest : public ::testing::Test {
 protected:
  void SetUp() override { MarkCryptoInitialized(); }
  testing_kit::TempDir dir_;
};

TEST_F(Sha1BenchTest, HashFileAgainstOpenSsl) {
  const uint64_t size = TotalBytes();
  const std::string path = dir_.File("big");
  ASSERT_TRUE(WriteFile(path, size));
  std::string hex;
  ASSERT_TRUE(Sha1Hasher::HashFile(path, &hex, nullptr).IsOK());  // warms the page cache
  const auto t = Race([&] { ASSERT_TRUE(Sha1Hasher::HashFile(path, &hex, nullptr).IsOK()); },
                      [&] { OpenSslHashFile(path); });
  vlm_bench::CheckRow("SHA-1 HashFile of one page-cached file vs OpenSSL in process",
                      vlm_bench::MiBPerSecond(size, t.first),
                      vlm_bench::MiBPerSecond(size, t.second), "MiB/s",
                      vlm_bench::AtLeast(kSingleTarget));
}

TEST_F(Sha1BenchTest, HashFilesOnEightThreadsAgainstOpenSslOnEightThreads) {
  const uint64_t each = TotalBytes() / 8;
  std::vector<std::string> paths;
  uint64_t total = 0;
  for (int i = 0; i < 8; ++i) {
    paths.push_back(dir_.File("part" + std::to_string(i)));
    ASSERT_TRUE(WriteFile(paths.back(), each + static_cast<uint64_t>(i)));
    total += each + static_cast<uint64_t>(i);
  }
  std::vector<std::string> hashes;
  ASSERT_EQ(0, Sha1Hasher::HashFiles(paths, 8, &hashes, nullptr));  // warms the page cache
  const auto t = Race(
      [&] { ASSERT_EQ(0, Sha1Hasher::HashFiles(paths, 8, &hashes, nullptr)); },
      [&] {
        std::vector<std::thread> threads;
        for (const std::string& p : paths) threads.emplace_back([&p] { OpenSslHashFile(p); });
        for (std::thread& th : threads) th.join();
      });
  vlm_bench::CheckRow("SHA-1 HashFiles of 8 files on 8 threads vs OpenSSL on 8 threads",
                      vlm_bench::MiBPerSecond(total, t.first),
                      vlm_bench::MiBPerSecond(total, t.second), "MiB/s",
                      vlm_bench::AtLeast(kParallelTarget));
}

}  // namespace
}  // namespace crypto
}  // namespace utils
