// Speed of the read path against plain baselines measured in the same run on
// page-cached files:
// - uncompressed reads against a read() loop with a 4 MiB buffer (what
//   dd bs=4M of=/dev/null does), target 0.8;
// - reads whose fingerprints all match against a bare OpenSSL SHA-1 loop over
//   the same 64 KiB blocks, target 0.85;
// - LZ4 reads against read() plus LZ4 level 1 on 4 MiB blocks, target 0.8;
// - a sparse file holding the same data spread over 64 times its size, read
//   with sparse traversal, against the dense read: at most 1.5 times as long.
// Ratios are baseline time / our time (1.0 = equal speed), best of a few
// interleaved runs, printed always and enforced only when VLM_BENCH_ENFORCE
// is set (sanitizer and shared-machine runs are noisy). The data size is
// VLM_READ_BENCH_MB (default 256; 2048 for the full-size run).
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

#include "testing/temp_dir.h"
#include "vxa/backup_agent_utils.h"

namespace vxa {
namespace {

constexpr int64_t MiB = 1024 * 1024;
constexpr int64_t kExtent = 4 * MiB;
constexpr int kExtentsPerRequest = 4;
constexpr int kRuns = 3;

bool Enforce() { return std::getenv("VLM_BENCH_ENFORCE") != nullptr; }

int64_t DataBytes() {
  const char* mb = std::getenv("VLM_READ_BENCH_MB");
  const int64_t n = mb != nullptr ? std::atoll(mb) : 256;
  return std::max<int64_t>(n, 16) / 4 * 4 * MiB;
}

// Text-like bytes that LZ4 compresses about as well as ordinary files.
std::string Chunk(size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  const std::string words[] = {"backup ", "extent ", "snapshot ", "cluster ", "\n", "4096 "};
  std::string out;
  out.reserve(size + 16);
  while (out.size() < size) {
    out += words[rng() % 6];
    if (rng() % 8 == 0) out.push_back(static_cast<char>(rng()));
  }
  out.resize(size);
  return out;
}

// Writes `data` bytes at every `stride` bytes (stride == chunk: dense).
void WriteFile(const std::string& path, int64_t data, int64_t chunk, int64_t stride) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  const std::string bytes = Chunk(static_cast<size_t>(chunk), 1);
  for (int64_t i = 0; i * chunk < data; ++i) {
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), i * stride),
              static_cast<ssize_t>(bytes.size()));
  }
  ASSERT_EQ(::ftruncate(fd, (data / chunk) * stride), 0);
  ::close(fd);
}

double Seconds(const std::function<void()>& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Best-of times of the two, run in turns.
std::pair<double, double> Race(const std::function<void()>& ours,
                               const std::function<void()>& baseline) {
  double best_ours = 1e30;
  double best_base = 1e30;
  for (int i = 0; i < kRuns; ++i) {
    best_base = std::min(best_base, Seconds(baseline));
    best_ours = std::min(best_ours, Seconds(ours));
  }
  return {best_ours, best_base};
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

  // Reads [0, size) in requests of kExtentsPerRequest extents; with `known`,
  // every extent carries its fingerprints.
  int64_t ReadAll(const std::string& path, int64_t size, utils::SDCompType::type type,
                  bool sparse, const std::vector<std::vector<std::string>>* known,
                  std::vector<std::vector<std::string>>* fingerprints_out = nullptr) {
    int64_t sent = 0;
    int64_t extent_index = 0;
    for (int64_t o = 0; o < size; o += kExtent * kExtentsPerRequest) {
      ReadRequest request;
      request.file_path = path;
      request.enable_sparse = sparse;
      for (int i = 0; i < kExtentsPerRequest && o + i * kExtent < size; ++i) {
        utils::FileExtentMetadata m;
        m.offset = o + i * kExtent;
        m.length = std::min(kExtent, size - m.offset);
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

  // read() in 4 MiB pieces; each piece handed to `work` when given.
  void BaselineRead(const std::function<void(const char*, size_t)>& work) {
    const int fd = ::open(dense_.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    std::vector<char> buf(kExtent);
    for (;;) {
      const ssize_t r = ::read(fd, buf.data(), buf.size());
      if (r <= 0) break;
      if (work) work(buf.data(), static_cast<size_t>(r));
    }
    ::close(fd);
  }

  void Report(const char* name, std::pair<double, double> t, double target, bool lower_is_ours) {
    const double ratio = lower_is_ours ? t.first / t.second : t.second / t.first;
    std::printf("%-34s ours %.3fs baseline %.3fs ratio %.3f (target %s %.2f) over %lld MiB\n",
                name, t.first, t.second, ratio, lower_is_ours ? "<=" : ">=", target,
                static_cast<long long>(data_ / MiB));
    if (Enforce()) {
      if (lower_is_ours) {
        EXPECT_LE(ratio, target) << name;
      } else {
        EXPECT_GE(ratio, target) << name;
      }
    }
  }

  testing_kit::TempDir dir_;
  int64_t data_ = 0;
  std::string dense_;
  std::shared_ptr<utils::filesystem::FileSystemInterface> fs_;
};

TEST_F(ReadPathBench, Uncompressed) {
  auto t = Race([&] { ReadAll(dense_, data_, utils::SDCompType::NO_COMPRESSION, false, nullptr); },
                [&] { BaselineRead(nullptr); });
  Report("uncompressed vs read(4M)", t, 0.8, false);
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
  Report("matching fingerprints vs SHA-1 loop", t, 0.85, false);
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
  Report("LZ4 vs read(4M)+LZ4 level 1", t, 0.8, false);
}

TEST_F(ReadPathBench, SparseTraversal) {
  const std::string sparse = dir_.File("sparse");
  WriteFile(sparse, data_, kExtent, 64 * kExtent);
  const int64_t size = (data_ / kExtent) * 64 * kExtent;
  ReadAll(sparse, size, utils::SDCompType::NO_COMPRESSION, true, nullptr);  // cache it
  int64_t sent = 0;
  auto t = Race(
      [&] { sent = ReadAll(sparse, size, utils::SDCompType::NO_COMPRESSION, true, nullptr); },
      [&] { ReadAll(dense_, data_, utils::SDCompType::NO_COMPRESSION, false, nullptr); });
  EXPECT_EQ(sent, data_);
  Report("sparse (64x size) vs dense time", t, 1.5, true);
}

}  // namespace
}  // namespace vxa
