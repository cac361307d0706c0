// Speed of SDCompress / SDDecompress against direct library calls, and of
// CommonSha1Hasher::HashBuffer against a bare EVP loop, measured in the same
// run on 64 KiB and 1 MiB blocks. Each case is a row of the benchmark table
// (bench/row.h); each checks that both sides gave the same output. The
// targets (0.97 for compression, 0.95 for hashing) are enforced only when
// VLM_BENCH_ENFORCE is set in the environment, since sanitizer and
// shared-machine runs are noisy.
#include <lz4.h>
#include <lz4hc.h>
#include <openssl/evp.h>
#include <string.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bench/corpus.h"
#include "bench/gtest_row.h"
#include "utils/compression.h"
#include "utils/sha_common.h"

namespace utils {
namespace {

// Output space of one side, starting on a page of its own.
class PageAlignedBuffer {
 public:
  explicit PageAlignedBuffer(size_t size)
      : data_(static_cast<char*>(std::aligned_alloc(kPage, (size + kPage - 1) / kPage * kPage))) {
  }
  ~PageAlignedBuffer() { std::free(data_); }
  PageAlignedBuffer(const PageAlignedBuffer&) = delete;
  PageAlignedBuffer& operator=(const PageAlignedBuffer&) = delete;
  char* data() { return data_; }

 private:
  static constexpr size_t kPage = 4096;
  char* data_;
};

constexpr double kCompressionTarget = 0.97;
constexpr double kHashTarget = 0.95;
// Many short interleaved runs: on a loaded machine each side then gets some
// that nothing interrupted, which is what the best of them measures.
constexpr double kSecondsPerRepetition = 0.005;
constexpr double kSecondsPerSide = 0.2;
constexpr int kMinRepetitions = 9;
constexpr int kMaxRepetitions = 41;

double Seconds(const std::function<void()>& f, int iterations) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < iterations; ++i) f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Rates in MiB/s of ours and of the library on `bytes` per call, best of
// interleaved runs each (as many as fit kSecondsPerSide, within the bounds).
std::pair<double, double> Rates(size_t bytes, const std::function<void()>& ours,
                                const std::function<void()>& library) {
  const double one = std::max(Seconds(library, 1), 1e-7);
  const int iterations = std::max(1, static_cast<int>(kSecondsPerRepetition / one));
  const int repetitions = std::min(
      kMaxRepetitions,
      std::max(kMinRepetitions, static_cast<int>(kSecondsPerSide / (one * iterations))));
  double best_ours = 1e30;
  double best_library = 1e30;
  for (int r = 0; r < repetitions; ++r) {
    vlm_bench::InTurn(
        r, [&] { best_ours = std::min(best_ours, Seconds(ours, iterations)); },
        [&] { best_library = std::min(best_library, Seconds(library, iterations)); });
  }
  const double total = static_cast<double>(bytes) * iterations;
  return {vlm_bench::MiBPerSecond(total, best_ours), vlm_bench::MiBPerSecond(total, best_library)};
}

// The direct library call for a type: compresses src into dst (capacity
// *len), sets *len.
void LibraryCompress(SDCompType::type type, const std::string& src, char* dst, int* len) {
  switch (type) {
    case SDCompType::NO_COMPRESSION:
      memcpy(dst, src.data(), src.size());
      *len = static_cast<int>(src.size());
      return;
    case SDCompType::GZIP: {
      uLongf out = static_cast<uLongf>(*len);
      compress(reinterpret_cast<Bytef*>(dst), &out, reinterpret_cast<const Bytef*>(src.data()),
               src.size());
      *len = static_cast<int>(out);
      return;
    }
    case SDCompType::LZ4:
      *len = LZ4_compress_default(src.data(), dst, static_cast<int>(src.size()), *len);
      return;
    case SDCompType::LZ4HC:
      *len = LZ4_compress_HC(src.data(), dst, static_cast<int>(src.size()), *len, 9);
      return;
    default:
      *len = static_cast<int>(ZSTD_compress(dst, static_cast<size_t>(*len), src.data(),
                                            src.size(), 1));
      return;
  }
}

void LibraryDecompress(SDCompType::type type, const std::string& src, char* dst, int* len) {
  switch (type) {
    case SDCompType::NO_COMPRESSION:
      memcpy(dst, src.data(), src.size());
      *len = static_cast<int>(src.size());
      return;
    case SDCompType::GZIP: {
      uLongf out = static_cast<uLongf>(*len);
      uncompress(reinterpret_cast<Bytef*>(dst), &out,
                 reinterpret_cast<const Bytef*>(src.data()), src.size());
      *len = static_cast<int>(out);
      return;
    }
    case SDCompType::LZ4:
    case SDCompType::LZ4HC:
      *len = LZ4_decompress_safe(src.data(), dst, static_cast<int>(src.size()), *len);
      return;
    default:
      *len = static_cast<int>(ZSTD_decompress(dst, static_cast<size_t>(*len), src.data(),
                                              src.size()));
      return;
  }
}

TEST(CompressionBench, AgainstDirectLibraryCalls) {
  const SDCompType::type types[] = {SDCompType::NO_COMPRESSION, SDCompType::GZIP,
                                    SDCompType::LZ4, SDCompType::LZ4HC, SDCompType::ZSTD};
  for (size_t size : {size_t{64 * 1024}, size_t{1024 * 1024}}) {
    const std::string data = vlm_bench::TextCorpus(size, 7);
    for (SDCompType::type type : types) {
      const int bound = SDCompressBound(type, static_cast<int>(size));
      std::vector<char> dst(bound);
      int len = bound;
      SDCompress(type, data.data(), static_cast<int>(size), dst.data(), &len);
      const std::string compressed(dst.data(), len);
      // Each side writes into buffers of its own, compared after the runs,
      // at the same offset in a page (a copy's speed depends on where its
      // destination lies against its source, within a page).
      PageAlignedBuffer ours_out(bound), library_out(bound);
      int ours_len = 0, library_len = 0;
      PageAlignedBuffer ours_back(size), library_back(size);
      int ours_back_len = 0, library_back_len = 0;

      const auto compress = Rates(
          size,
          [&] {
            ours_len = bound;
            SDCompress(type, data.data(), static_cast<int>(size), ours_out.data(), &ours_len);
          },
          [&] {
            library_len = bound;
            LibraryCompress(type, data, library_out.data(), &library_len);
          });
      const auto decompress = Rates(
          size,
          [&] {
            ours_back_len = static_cast<int>(size);
            SDDecompress(type, compressed.data(), static_cast<int>(compressed.size()),
                         ours_back.data(), &ours_back_len);
          },
          [&] {
            library_back_len = static_cast<int>(size);
            LibraryDecompress(type, compressed, library_back.data(), &library_back_len);
          });
      // Both sides did the whole work: the same compressed bytes (gzip's
      // stream and compress()'s differ in their framing, so there each
      // decompresses to the source), and the same source back.
      const std::string ours_compressed(ours_out.data(), static_cast<size_t>(ours_len));
      const std::string library_compressed(library_out.data(), static_cast<size_t>(library_len));
      if (type == SDCompType::GZIP) {
        std::vector<char> check(size);
        int n = static_cast<int>(size);
        SDDecompress(type, ours_compressed.data(), ours_len, check.data(), &n);
        EXPECT_EQ(std::string(check.data(), static_cast<size_t>(n)), data);
        n = static_cast<int>(size);
        LibraryDecompress(type, library_compressed, check.data(), &n);
        EXPECT_EQ(std::string(check.data(), static_cast<size_t>(n)), data);
      } else {
        EXPECT_EQ(ours_compressed, library_compressed) << CompressionTypeName(type);
      }
      EXPECT_EQ(std::string(ours_back.data(), static_cast<size_t>(ours_back_len)), data);
      EXPECT_EQ(std::string(library_back.data(), static_cast<size_t>(library_back_len)), data);
      std::string name = CompressionTypeName(type);
      name.erase(name.find_last_not_of(' ') + 1);
      const std::string what =
          name + ", " + std::to_string(size / 1024) + " KiB blocks, vs the library called directly";
      vlm_bench::CheckRow("SDCompress " + what, compress.first, compress.second, "MiB/s",
                          vlm_bench::AtLeast(kCompressionTarget));
      vlm_bench::CheckRow("SDDecompress " + what, decompress.first, decompress.second, "MiB/s",
                          vlm_bench::AtLeast(kCompressionTarget));
    }
  }
}

TEST(CompressionBench, HashBufferAgainstBareEvp) {
  crypto::MarkCryptoInitialized();
  for (size_t size : {size_t{64 * 1024}, size_t{1024 * 1024}}) {
    const std::string data = vlm_bench::TextCorpus(size, 7);
    std::vector<unsigned char> digest;
    unsigned char bare[EVP_MAX_MD_SIZE];
    unsigned int bare_len = 0;
    const auto rates = Rates(
        size, [&] { crypto::CommonSha1Hasher::HashBuffer(data.data(), data.size(), &digest); },
        [&] {
          EVP_MD_CTX* ctx = EVP_MD_CTX_new();
          EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr);
          EVP_DigestUpdate(ctx, data.data(), data.size());
          EVP_DigestFinal_ex(ctx, bare, &bare_len);
          EVP_MD_CTX_free(ctx);
        });
    // The digests of both sides' last runs.
    ASSERT_EQ(bare_len, 20u);
    EXPECT_EQ(std::vector<unsigned char>(bare, bare + bare_len), digest);
    vlm_bench::CheckRow("SHA-1 HashBuffer, " + std::to_string(size / 1024) +
                            " KiB, vs a bare OpenSSL EVP loop",
                        rates.first, rates.second, "MiB/s", vlm_bench::AtLeast(kHashTarget));
  }
}

}  // namespace
}  // namespace utils
