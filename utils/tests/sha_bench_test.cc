// Speed of Sha1Hasher::HashFile on one page-cached file, and of
// Sha1Hasher::HashFiles on 8 files with 8 threads, against OpenSSL's SHA-1
// in process over the same files, measured in the same run; each prints a
// row of the benchmark table (bench/row.h):
// - HashFile against a read() loop feeding EVP_DigestUpdate on one thread,
//   target 0.9;
// - HashFiles against the same OpenSSL loop on 8 threads, each hashing its
//   whole file at its own pace (the machine's limit), target 0.85. A second
//   row without a target gives HashFiles against the OpenSSL loop run in the
//   turns HashFiles keeps (each turn moves every unfinished file forward by
//   one chunk of sha1_read_bytes on a thread of its own, and the next turn
//   starts when all of them are done): what the turns cost, not a bound
//   that a slower HashFiles would fall below.
// Every run of either side must give the same digests as the other.
// The single file is VLM_BENCH_BYTES long (default 256 MiB) and the 8 files
// share the same total. The targets are enforced only when
// VLM_BENCH_ENFORCE is set, since sanitizer and shared-machine runs are
// noisy.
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

// Best seconds of ours and of the baseline over kRepetitions rounds.
std::pair<double, double> Race(const std::function<void()>& ours,
                               const std::function<void()>& baseline) {
  const vlm_bench::BestTimes t = vlm_bench::BestOfRounds(kRepetitions, ours, baseline);
  return {t.ours, t.baseline};
}

std::string Hex(const unsigned char* md, unsigned int len) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) {
    hex.push_back(kDigits[md[i] >> 4]);
    hex.push_back(kDigits[md[i] & 15]);
  }
  return hex;
}

// The baseline: OpenSSL's SHA-1 of the whole file, read in 1 MiB pieces, in
// hex into *hex (empty when the file cannot be read).
void OpenSslHashFile(const std::string& path, std::string* hex) {
  hex->clear();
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
  *hex = Hex(md, len);
}

// The turns' baseline: OpenSSL's SHA-1 of each file, one chunk of
// sha1_read_bytes per unfinished file a turn, each on a thread of its own,
// a turn ending when every chunk of it is hashed. buffers holds one chunk's
// room per file, allocated and touched before the run; the digest of path i
// lands in (*hashes)[i] in hex.
void OpenSslHashFilesInTurns(const std::vector<std::string>& paths,
                             std::vector<std::vector<char>>* buffers,
                             std::vector<std::string>* hashes) {
  struct File {
    int fd = -1;
    EVP_MD_CTX* ctx = nullptr;
    std::vector<char>* buf = nullptr;
    std::string* hex = nullptr;
    bool done = false;
  };
  hashes->assign(paths.size(), std::string());
  std::vector<File> files(paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    files[i].fd = ::open(paths[i].c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(files[i].fd, 0) << paths[i];
    files[i].ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(files[i].ctx, EVP_sha1(), nullptr);
    files[i].buf = &(*buffers)[i];
    files[i].hex = &(*hashes)[i];
  }
  // A chunk is read whole, as the stream reads it.
  auto step = [](File* f) {
    size_t got = 0;
    ssize_t n = 1;
    std::vector<char>& buf = *f->buf;
    while (got < buf.size() && (n = ::read(f->fd, buf.data() + got, buf.size() - got)) > 0)
      got += static_cast<size_t>(n);
    if (got > 0) {
      EVP_DigestUpdate(f->ctx, buf.data(), got);
    } else {
      unsigned char md[EVP_MAX_MD_SIZE];
      unsigned int len = 0;
      EVP_DigestFinal_ex(f->ctx, md, &len);
      *f->hex = Hex(md, len);
      f->done = true;
    }
  };
  for (bool pending = true; pending;) {
    std::vector<std::thread> turn;
    for (File& f : files) {
      if (!f.done) turn.emplace_back(step, &f);
    }
    for (std::thread& t : turn) t.join();
    pending = !turn.empty();
  }
  for (File& f : files) {
    EVP_MD_CTX_free(f.ctx);
    ::close(f.fd);
  }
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
  std::string expected;
  ASSERT_TRUE(Sha1Hasher::HashFile(path, &hex, nullptr).IsOK());  // warms the page cache
  const auto t = Race(
      [&] {
        hex.clear();
        ASSERT_TRUE(Sha1Hasher::HashFile(path, &hex, nullptr).IsOK());
      },
      [&] { OpenSslHashFile(path, &expected); });
  ASSERT_EQ(hex.size(), 40u);
  ASSERT_EQ(hex, expected);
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
  // Ours and the free threads take turns, each first in every other round;
  // the turns' figure is measured after them in each round.
  double ours_best = 1e30;
  double free_best = 1e30;
  double turns_best = 1e30;
  std::vector<std::string> free_hashes(paths.size());
  std::vector<std::string> turns_hashes;
  auto ours = [&] {
    hashes.assign(paths.size(), std::string());
    ours_best = std::min(ours_best, vlm_bench::Seconds([&] {
      ASSERT_EQ(0, Sha1Hasher::HashFiles(paths, 8, &hashes, nullptr));
    }));
  };
  auto free_threads = [&] {
    free_best = std::min(free_best, vlm_bench::Seconds([&] {
      std::vector<std::thread> threads;
      for (size_t i = 0; i < paths.size(); ++i) {
        threads.emplace_back([&, i] { OpenSslHashFile(paths[i], &free_hashes[i]); });
      }
      for (std::thread& th : threads) th.join();
    }));
  };
  std::vector<std::vector<char>> buffers(paths.size(),
                                         std::vector<char>(FLAGS_sha1_read_bytes, 1));
  for (int round = 0; round < kRepetitions; ++round) {
    vlm_bench::InTurn(round, ours, free_threads);
    ASSERT_EQ(hashes, free_hashes) << "round " << round;
    turns_best = std::min(turns_best, vlm_bench::Seconds([&] {
      OpenSslHashFilesInTurns(paths, &buffers, &turns_hashes);
    }));
    ASSERT_EQ(turns_hashes, free_hashes) << "round " << round;
  }
  for (const std::string& h : hashes) ASSERT_EQ(h.size(), 40u);
  vlm_bench::CheckRow("SHA-1 HashFiles of 8 files on 8 threads vs OpenSSL on 8 free threads",
                      vlm_bench::MiBPerSecond(total, ours_best),
                      vlm_bench::MiBPerSecond(total, free_best), "MiB/s",
                      vlm_bench::AtLeast(kParallelTarget));
  vlm_bench::CheckRow("SHA-1 HashFiles of 8 files on 8 threads vs OpenSSL in the same turns",
                      vlm_bench::MiBPerSecond(total, ours_best),
                      vlm_bench::MiBPerSecond(total, turns_best), "MiB/s",
                      vlm_bench::NoTarget());
}

}  // namespace
}  // namespace crypto
}  // namespace utils
