// Speed of the read path against plain baselines measured in the same run on
// page-cached files, each a row of the benchmark table (bench/row.h):
// - uncompressed reads against a read() loop into as many 4 MiB buffers in
//   turn as a request has extents (a response holds them all until it is
//   sent), target 0.9; beside it the same loop into one 4 MiB buffer (what
//   dd bs=4M of=/dev/null does), the machine's limit. The baselines'
//   buffers are allocated and filled before the timed section;
// - reads whose fingerprints all match against a bare OpenSSL SHA-1 loop over
//   the same 64 KiB blocks, target 0.85;
// - LZ4 reads against read() plus LZ4 level 1 on 4 MiB blocks, target 0.8;
// - a 1 TiB sparse file holding the same amount of data in 16 islands, read
//   with sparse traversal, against the dense file read the same way: at most
//   1.2 times as long.
// Rates are best of a few interleaved runs, printed always and enforced only
// when VLM_BENCH_ENFORCE is set (sanitizer and shared-machine runs are
// noisy). The data size is VLM_BENCH_BYTES (default 256 MiB).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <lz4.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bench/corpus.h"
#include "bench/gtest_row.h"
#include "testing/temp_dir.h"
#include "vxa/backup_agent_utils.h"

namespace vxa {
namespace {

constexpr int64_t MiB = 1024 * 1024;
constexpr int64_t kExtent = 4 * MiB;
constexpr int kExtentsPerRequest = 4;
constexpr int kRuns = 5;

constexpr int64_t kSparseSize = int64_t{1} << 40;
constexpr int kIslands = 16;
constexpr int64_t kSparseExtent = 64 * MiB;

int64_t DataBytes() {
  const int64_t n = static_cast<int64_t>(vlm_bench::Bytes(256 * MiB));
  return std::max<int64_t>(n, 16 * MiB) / (4 * MiB) * (4 * MiB);
}

// Writes `data` bytes at every `stride` bytes (stride == chunk: dense).
void WriteFile(const std::string& path, int64_t data, int64_t chunk, int64_t stride) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  const std::string bytes = vlm_bench::TextCorpus(static_cast<size_t>(chunk), 1);
  for (int64_t i = 0; i * chunk < data; ++i) {
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), i * stride),
              static_cast<ssize_t>(bytes.size()));
  }
  ASSERT_EQ(::ftruncate(fd, (data / chunk) * stride), 0);
  // Written back before the runs: dirty pages read slower than clean ones,
  // and would turn clean in the middle of the runs.
  ASSERT_EQ(::fsync(fd), 0);
  ::close(fd);
}

// Best-of times of the two, run in turns.
std::pair<double, double> Race(const std::function<void()>& ours,
                               const std::function<void()>& baseline) {
  const vlm_bench::BestTimes t = vlm_bench::BestOfRounds(kRuns, ours, baseline);
  return {t.ours, t.baseline};
}

class ReadPathBench : public ::testing::Test {
 protected:
  void SetUp() override {
    KeepReadBuffersInHeap();  // as host_agent sets it at start-up
    data_ = DataBytes();
    dense_ = dir_.File("dense");
    WriteFile(dense_, data_, kExtent, kExtent);
    fs_ = utils::filesystem::FileSystemInterface::GetDefault();
    BaselineRead(nullptr);  // into the page cache
  }

  // Reads [0, size) in requests of kExtentsPerRequest extents of `extent`
  // bytes; with `known`, every extent carries its fingerprints.
  int64_t ReadAll(const std::string& path, int64_t size, utils::SDCompType::type type,
                  bool sparse, const std::vector<std::vector<std::string>>* known,
                  std::vector<std::vector<std::string>>* fingerprints_out = nullptr,
                  int64_t extent = kExtent) {
    int64_t sent = 0;
    int64_t extent_index = 0;
    for (int64_t o = 0; o < size; o += extent * kExtentsPerRequest) {
      ReadRequest request;
      request.file_path = path;
      request.enable_sparse = sparse;
      for (int i = 0; i < kExtentsPerRequest && o + i * extent < size; ++i) {
        utils::FileExtentMetadata m;
        m.offset = o + i * extent;
        m.length = std::min(extent, size - m.offset);
        if (known != nullptr) m.__set_fingerprints((*known)[extent_index]);
        if (fingerprints_out != nullptr) m.__set_fingerprints({});
        ++extent_index;
        request.extents_metadata.push_back(std::move(m));
      }
      ReadResponse response;
      BackupAgentUtils::HandleReadHelper(nullptr, request, type, &response, nullptr, fs_,
                                         nullptr);
      EXPECT_EQ(response.status.code, 0) << response.status.message;
      for (auto& e : response.extents_data) {
        sent += static_cast<int64_t>(e.data.size());
        if (fingerprints_out != nullptr) fingerprints_out->push_back(e.fingerprints);
      }
    }
    return sent;
  }

  // `n` 4 MiB buffers, allocated and filled.
  static std::vector<std::vector<char>> Buffers(int n) {
    return std::vector<std::vector<char>>(static_cast<size_t>(n), std::vector<char>(kExtent, 1));
  }

  // read() in 4 MiB pieces, into `bufs` in turn (one made here when none is
  // given); each piece handed to `work` when given.
  void BaselineRead(const std::function<void(const char*, size_t)>& work,
                    std::vector<std::vector<char>>* given = nullptr) {
    std::vector<std::vector<char>> own;
    if (given == nullptr) own = Buffers(1);
    std::vector<std::vector<char>>& bufs = given != nullptr ? *given : own;
    const int fd = ::open(dense_.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    for (size_t i = 0;; ++i) {
      std::vector<char>& buf = bufs[i % bufs.size()];
      const ssize_t r = ::read(fd, buf.data(), buf.size());
      if (r <= 0) break;
      if (work) work(buf.data(), static_cast<size_t>(r));
    }
    ::close(fd);
  }

  // A row comparing the rates of ours and the baseline over the data.
  void Report(const std::string& what, std::pair<double, double> t, double target,
              const std::string& note = "") {
    vlm_bench::CheckRow(what + " (" + std::to_string(data_ / MiB) + " MiB)",
                        vlm_bench::MiBPerSecond(data_, t.first),
                        vlm_bench::MiBPerSecond(data_, t.second), "MiB/s",
                        vlm_bench::AtLeast(target), note);
  }

  testing_kit::TempDir dir_;
  int64_t data_ = 0;
  std::string dense_;
  std::shared_ptr<utils::filesystem::FileSystemInterface> fs_;
};

TEST_F(ReadPathBench, Uncompressed) {
  std::vector<std::vector<char>> one = Buffers(1);
  std::vector<std::vector<char>> spread = Buffers(kExtentsPerRequest);
  double ours = 1e30, baseline = 1e30, limit = 1e30;
  int64_t sent = 0;
  for (int i = 0; i < kRuns; ++i) {
    vlm_bench::InTurn(
        i,
        [&] {
          ours = std::min(ours, vlm_bench::Seconds([&] {
            sent = ReadAll(dense_, data_, utils::SDCompType::NO_COMPRESSION, false, nullptr);
          }));
          ASSERT_EQ(sent, data_);
        },
        [&] {
          limit = std::min(limit, vlm_bench::Seconds([&] { BaselineRead(nullptr, &one); }));
          baseline =
              std::min(baseline, vlm_bench::Seconds([&] { BaselineRead(nullptr, &spread); }));
        });
  }
  Report("read helper, no compression, vs read() 4 MiB into " +
             std::to_string(kExtentsPerRequest) + " buffers in turn",
         {ours, baseline}, 0.9,
         "the machine's limit, read() into one 4 MiB buffer: " +
             vlm_bench::Figure(vlm_bench::MiBPerSecond(data_, limit)) + " MiB/s");
}

TEST_F(ReadPathBench, MatchingFingerprints) {
  std::vector<std::vector<std::string>> fps;
  ReadAll(dense_, data_, utils::SDCompType::NO_COMPRESSION, false, nullptr, &fps);
  ASSERT_EQ(static_cast<int64_t>(fps.size()), data_ / kExtent);

  EVP_MD* sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char md[EVP_MAX_MD_SIZE];
  auto t = Race(
      [&] {
        EXPECT_EQ(ReadAll(dense_, data_, utils::SDCompType::NO_COMPRESSION, false, &fps), 0);
      },
      [&] {
        BaselineRead([&](const char* p, size_t n) {
          for (size_t off = 0; off < n; off += 65536) {
            unsigned int len = 0;
            EVP_DigestInit_ex(ctx, sha1, nullptr);
            EVP_DigestUpdate(ctx, p + off, std::min<size_t>(65536, n - off));
            EVP_DigestFinal_ex(ctx, md, &len);
          }
        });
      });
  EVP_MD_CTX_free(ctx);
  EVP_MD_free(sha1);
  Report("read helper, fingerprints all match, vs OpenSSL SHA-1 per 64 KiB", t, 0.85);
}

TEST_F(ReadPathBench, Lz4) {
  std::vector<char> out(static_cast<size_t>(LZ4_compressBound(static_cast<int>(kExtent))));
  int64_t baseline_bytes = 0;
  int64_t ours_bytes = 0;
  auto t = Race(
      [&] { ours_bytes = ReadAll(dense_, data_, utils::SDCompType::LZ4, false, nullptr); },
      [&] {
        baseline_bytes = 0;
        BaselineRead([&](const char* p, size_t n) {
          baseline_bytes += LZ4_compress_default(p, out.data(), static_cast<int>(n),
                                                 static_cast<int>(out.size()));
        });
      });
  EXPECT_EQ(ours_bytes, baseline_bytes);
  Report("read helper, LZ4, vs read() 4 MiB + LZ4 level 1", t, 0.8);
}

TEST_F(ReadPathBench, SparseTraversal) {
  // 16 islands of the data spread evenly over 1 TiB; both files are read in
  // the same extents with sparse traversal.
  const std::string sparse = dir_.File("sparse");
  WriteFile(sparse, data_, data_ / kIslands, kSparseSize / kIslands);
  ReadAll(sparse, kSparseSize, utils::SDCompType::NO_COMPRESSION, true, nullptr, nullptr,
          kSparseExtent);  // cache it
  int64_t sent = 0;
  auto t = Race(
      [&] {
        sent = ReadAll(sparse, kSparseSize, utils::SDCompType::NO_COMPRESSION, true, nullptr,
                       nullptr, kSparseExtent);
      },
      [&] {
        ReadAll(dense_, data_, utils::SDCompType::NO_COMPRESSION, true, nullptr, nullptr,
                kSparseExtent);
      });
  EXPECT_EQ(sent, data_);
  vlm_bench::CheckRow("sparse read, 1 TiB holding " + std::to_string(data_ / MiB) +
                          " MiB in 16 islands, vs the dense file (time)",
                      t.first, t.second, "s", vlm_bench::AtMost(1.2));
}

}  // namespace
}  // namespace vxa
