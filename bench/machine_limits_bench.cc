// The machine's own limits, printed first in the benchmark table so that the
// ratios of the other rows can be read against them: one core's SHA-1 and
// AES-256-GCM speed (OpenSSL in process), LZ4 level 1 compression and
// decompression of the benchmark corpus in 1 MiB blocks (liblz4 in process),
// and a read() loop over a page-cached file of the corpus, VLM_BENCH_BYTES
// long (default 1 GiB), written below $TMPDIR (default /tmp) and synced.
#include <fcntl.h>
#include <lz4.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "bench/corpus.h"
#include "bench/row.h"

namespace {

constexpr size_t kMiB = size_t{1} << 20;
constexpr size_t kBlock = kMiB;
constexpr size_t kCorpus = 64 * kMiB;
constexpr double kMinSeconds = 0.5;
constexpr int kRuns = 5;

// Best MiB/s of kRuns runs, each repeating pass (which handles `bytes`)
// until kMinSeconds have gone by.
double BestRate(size_t bytes, const std::function<void()>& pass) {
  double best = 0;
  for (int r = 0; r < kRuns; ++r) {
    int passes = 0;
    const double s = vlm_bench::Seconds([&] {
      const auto start = std::chrono::steady_clock::now();
      do {
        pass();
        ++passes;
      } while (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() <
               kMinSeconds);
    });
    best = std::max(best, vlm_bench::MiBPerSecond(static_cast<double>(bytes) * passes, s));
  }
  return best;
}

double Sha1Rate(const std::string& corpus) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char md[EVP_MAX_MD_SIZE];
  const double rate = BestRate(corpus.size(), [&] {
    for (size_t off = 0; off < corpus.size(); off += kBlock) {
      unsigned int len = 0;
      EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr);
      EVP_DigestUpdate(ctx, corpus.data() + off, kBlock);
      EVP_DigestFinal_ex(ctx, md, &len);
    }
  });
  EVP_MD_CTX_free(ctx);
  return rate;
}

double AesGcmRate(const std::string& corpus) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const unsigned char key[32] = {1, 2, 3};
  const unsigned char iv[12] = {4, 5, 6};
  std::vector<unsigned char> out(kBlock + 64);
  const double rate = BestRate(corpus.size(), [&] {
    for (size_t off = 0; off < corpus.size(); off += kBlock) {
      int len = 0;
      unsigned char tag[16];
      EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, iv);
      EVP_EncryptUpdate(ctx, out.data(), &len,
                        reinterpret_cast<const unsigned char*>(corpus.data() + off),
                        static_cast<int>(kBlock));
      EVP_EncryptFinal_ex(ctx, out.data() + len, &len);
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, sizeof(tag), tag);
    }
  });
  EVP_CIPHER_CTX_free(ctx);
  return rate;
}

// Compression and decompression rates, of the uncompressed bytes.
std::pair<double, double> Lz4Rates(const std::string& corpus) {
  const int bound = LZ4_compressBound(static_cast<int>(kBlock));
  std::vector<std::string> packed(corpus.size() / kBlock, std::string(bound, '\0'));
  const double compress = BestRate(corpus.size(), [&] {
    for (size_t i = 0; i < packed.size(); ++i) {
      const int n = LZ4_compress_default(corpus.data() + i * kBlock, &packed[i][0],
                                         static_cast<int>(kBlock), bound);
      packed[i].resize(static_cast<size_t>(n));
    }
  });
  std::vector<char> back(kBlock);
  const double decompress = BestRate(corpus.size(), [&] {
    for (const std::string& p : packed) {
      if (LZ4_decompress_safe(p.data(), back.data(), static_cast<int>(p.size()),
                              static_cast<int>(kBlock)) != static_cast<int>(kBlock)) {
        std::fprintf(stderr, "LZ4 round trip failed\n");
        std::exit(1);
      }
    }
  });
  return {compress, decompress};
}

// read() of the whole file in pieces of size bytes into buf; false when it
// cannot be read.
bool ReadFile(const std::string& path, char* buf, size_t size) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  while (::read(fd, buf, size) > 0) {
  }
  return ::close(fd) == 0;
}

double PageCacheRate(const std::string& corpus, uint64_t bytes) {
  const char* tmp = std::getenv("TMPDIR");
  std::string path = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                     "/machine_limits_corpus.XXXXXX";
  const int fd = ::mkstemp(&path[0]);
  if (fd < 0) return 0;
  bool ok = true;
  for (uint64_t done = 0; ok && done < bytes;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(corpus.size(), bytes - done));
    ok = ::write(fd, corpus.data(), n) == static_cast<ssize_t>(n);
    done += n;
  }
  // Written back first: pages still dirty read at a fraction of the speed.
  ok = ::fsync(fd) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
  // A buffer on huge-page boundaries, so that transparent huge pages back it
  // as they back a tool's aligned buffer: a malloc'd one off those
  // boundaries makes the copy out of the page cache several times slower.
  const size_t size = 4 * kMiB;
  char* buf = static_cast<char*>(std::aligned_alloc(2 * kMiB, size));
  double best = 0;
  if (ok && buf != nullptr && ReadFile(path, buf, size)) {  // the first read warms the cache
    for (int r = 0; r < kRuns; ++r) {
      const double s = vlm_bench::Seconds([&] { ReadFile(path, buf, size); });
      best = std::max(best, vlm_bench::MiBPerSecond(static_cast<double>(bytes), s));
    }
  }
  std::free(buf);
  ::unlink(path.c_str());
  return best;
}

}  // namespace

int main() {
  const std::string corpus = vlm_bench::TextCorpus(kCorpus, 1);
  const uint64_t bytes = vlm_bench::Bytes(uint64_t{1} << 30);
  vlm_bench::Limit("cores", vlm_bench::Cores(), "");
  vlm_bench::Limit("SHA-1, one core (OpenSSL)", Sha1Rate(corpus), "MiB/s");
  vlm_bench::Limit("AES-256-GCM encryption, one core (OpenSSL)", AesGcmRate(corpus), "MiB/s");
  const auto lz4 = Lz4Rates(corpus);
  vlm_bench::Limit("LZ4 level 1 compression of the corpus, one core (liblz4)", lz4.first,
                   "MiB/s");
  vlm_bench::Limit("LZ4 decompression of the corpus, one core (liblz4)", lz4.second, "MiB/s");
  const double cached = PageCacheRate(corpus, bytes);
  if (cached <= 0) {
    std::fprintf(stderr, "cannot write or read the corpus file below $TMPDIR\n");
    return 1;
  }
  vlm_bench::Limit("page-cache read of the corpus, read() 4 MiB (" +
                       vlm_bench::Figure(static_cast<double>(bytes) / (1 << 20)) + " MiB)",
                   cached, "MiB/s");
  return 0;
}
