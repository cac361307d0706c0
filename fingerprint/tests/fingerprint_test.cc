// Block fingerprints: both algorithms against plain SHA-1 of the bytes they
// must hash, the 4 GiB limit, the zero-block cache and concurrent hashing.
#include "fingerprint/fingerprint.h"

#include <openssl/evp.h>
#include <sys/mman.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "utils/base64.h"

namespace fingerprint {
namespace {

// Reference digest, computed by OpenSSL straight from the bytes. It returns the raw digest, not
// hex, and the explicit length keeps zero bytes inside it.
std::string Sha1(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EXPECT_EQ(1, EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha1(), nullptr));
  return std::string(reinterpret_cast<char*>(digest), len);
}

// Runs the hasher under test and copies the fingerprint into a plain string. Failures are recorded
// without stopping the test, so the caller still gets a value to compare and print.
std::string HashOf(const std::string& block, FingerprintingAlgorithm algorithm) {
  utils::StrongStringPiece out;
  const utils::Status status = FingerprintHasher::Hash(utils::StringPiece(block), algorithm, &out);
  EXPECT_TRUE(status.IsOK()) << status.ToString();
  EXPECT_EQ(kFingerprintHashLenInBytes, out.size());
  return out.toString();
}

TEST(FingerprintHasherTest, DigestsTheBytesEachAlgorithmPrescribes) {
  // Zero bytes are appended through this one-byte string because a literal with an embedded NUL
  // would be cut at the NUL when converted to std::string.
  const std::string z(1, '\0');
  struct Case {
    std::string block;
    FingerprintingAlgorithm algorithm;
    std::string hashed;
  };
  // SHA1_ZERO_TRIMMED hashes the block without its trailing zeros, followed by the number of zeros
  // removed as four little-endian bytes. For 70000 zeros nothing is left but the count,
  // 0x00011170, so the bytes are 70 11 01 00. The count is present even when it is 0, which is why
  // "abc" gains four zero bytes.
  const std::vector<Case> cases = {
      {"", SHA1_FULL_BLOCK, ""},
      {"abc", SHA1_FULL_BLOCK, "abc"},
      {"ab" + z + "c", SHA1_FULL_BLOCK, "ab" + z + "c"},
      {"abc", SHA1_ZERO_TRIMMED, "abc" + z + z + z + z},
      {"ab" + z, SHA1_ZERO_TRIMMED, "ab\x01" + z + z + z},
      {"ab" + z + z + z, SHA1_ZERO_TRIMMED, "ab\x03" + z + z + z},
      // Zeros in the middle are data; only the tail is trimmed.
      {"a" + z + z + "b", SHA1_ZERO_TRIMMED, "a" + z + z + "b" + z + z + z + z},
      {std::string(65536, '\0'), SHA1_ZERO_TRIMMED, z + z + "\x01" + z},
      {std::string(70000, '\0'), SHA1_ZERO_TRIMMED, "\x70\x11\x01" + z},
      {"", SHA1_ZERO_TRIMMED, z + z + z + z},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utils::HexStringFromBinary(Sha1(c.hashed)),
              utils::HexStringFromBinary(HashOf(c.block, c.algorithm)))
        << "algorithm " << static_cast<int>(c.algorithm) << ", block of " << c.block.size();
  }
  // A literal digest of empty input checks the hasher without relying on the Sha1 helper above.
  EXPECT_EQ("da39a3ee5e6b4b0d3255bfef95601890afd80709",
            utils::HexStringFromBinary(HashOf("", SHA1_FULL_BLOCK)));
}

// Both blocks trim to "data", so only the appended count, 10 against 11, keeps their fingerprints
// apart. Without it, files differing only in the length of a zero tail would collide.
TEST(FingerprintHasherTest, TrailingZeroCountChangesTheZeroTrimmedFingerprint) {
  const std::string a = std::string("data") + std::string(10, '\0');
  const std::string b = std::string("data") + std::string(11, '\0');
  EXPECT_NE(HashOf(a, SHA1_ZERO_TRIMMED), HashOf(b, SHA1_ZERO_TRIMMED));
  EXPECT_NE(HashOf(a, SHA1_FULL_BLOCK), HashOf(a, SHA1_ZERO_TRIMMED));
}

// A read-only view of `size` zero bytes that costs no memory until read.
class ZeroMapping {
 public:
  // A constructor cannot return the mmap failure, so callers must check ok() before using piece().
  explicit ZeroMapping(size_t size) : size_(size) {
    data_ = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  }
  ~ZeroMapping() {
    if (data_ != MAP_FAILED) munmap(data_, size_);
  }
  bool ok() const { return data_ != MAP_FAILED; }
  // The view is valid only while the mapping lives, and n must not exceed the mapped size; it is
  // not checked here.
  utils::StringPiece piece(size_t n) const {
    return utils::StringPiece(static_cast<const char*>(data_), n);
  }

 private:
  size_t size_;
  void* data_;
};

TEST(FingerprintHasherTest, RefusesBlocksOfFourGibibytesAndLeavesOutputAlone) {
  // The shift is done in size_t because shifting a 32-bit int by 32 is undefined.
  const size_t four_gib = size_t{1} << 32;
  ZeroMapping zeros(four_gib);
  ASSERT_TRUE(zeros.ok());
  // A recognisable value, so that a refused call that still wrote to its output would show.
  utils::StrongStringPiece out("keep");

  // The limit holds for SHA1_FULL_BLOCK too, although that algorithm appends no 32-bit count.
  const utils::Status refused = FingerprintHasher::Hash(zeros.piece(four_gib), SHA1_FULL_BLOCK,
                                                        &out);
  ASSERT_FALSE(refused.IsOK());
  EXPECT_EQ(-7, refused.GetErrnoCode());
  EXPECT_EQ("Hashing not supported for strings longer than 4GB, Found size: 4294967296",
            refused.Message());
  EXPECT_EQ("keep", out.toString());

  // One byte less is hashed: all zero, so only the count 2^32 - 1 is digested.
  const utils::Status accepted =
      FingerprintHasher::Hash(zeros.piece(four_gib - 1), SHA1_ZERO_TRIMMED, &out);
  ASSERT_TRUE(accepted.IsOK()) << accepted.ToString();
  EXPECT_EQ(Sha1("\xff\xff\xff\xff"), out.toString());

  // This call takes only a size, so it has to enforce the same limit itself.
  EXPECT_EQ(-7, FingerprintHasher::ZeroedBlockHash(four_gib, SHA1_FULL_BLOCK, &out)
                    .GetErrnoCode());
}

TEST(FingerprintHasherTest, ZeroedBlockHashMatchesHashOfZeros) {
  // Covers the empty block, a single byte, a whole 4096-byte block and a size that is no multiple
  // of it.
  for (uint64_t size : {uint64_t{0}, uint64_t{1}, uint64_t{4096}, uint64_t{5000}}) {
    for (FingerprintingAlgorithm algorithm : {SHA1_FULL_BLOCK, SHA1_ZERO_TRIMMED}) {
      utils::StrongStringPiece out;
      ASSERT_TRUE(FingerprintHasher::ZeroedBlockHash(size, algorithm, &out).IsOK());
      EXPECT_EQ(HashOf(std::string(size, '\0'), algorithm), out.toString()) << size;
    }
  }
}

// The cache holds one entry, keyed by the size and algorithm given to its constructor. Other keys
// still get correct answers, but those are computed on each call and not kept.
TEST(ZeroFingerprintCachedTest, KeepsOnlyTheCachedKey) {
  ZeroFingerprintCached cache(4096, SHA1_ZERO_TRIMMED);
  utils::StrongStringPiece first;
  utils::StrongStringPiece second;
  ASSERT_TRUE(cache.Get(4096, SHA1_ZERO_TRIMMED, &first).IsOK());
  ASSERT_TRUE(cache.Get(4096, SHA1_ZERO_TRIMMED, &second).IsOK());
  EXPECT_EQ(HashOf(std::string(4096, '\0'), SHA1_ZERO_TRIMMED), first.toString());
  // The second answer shares the kept bytes instead of computing again.
  EXPECT_EQ(first.data(), second.data());

  // Both results stay alive until the comparison, so the allocator cannot reuse one address for
  // the other and the pointers differ only if the bytes were produced twice.
  utils::StrongStringPiece shorter;
  utils::StrongStringPiece shorter_again;
  ASSERT_TRUE(cache.Get(100, SHA1_ZERO_TRIMMED, &shorter).IsOK());
  ASSERT_TRUE(cache.Get(100, SHA1_ZERO_TRIMMED, &shorter_again).IsOK());
  EXPECT_EQ(HashOf(std::string(100, '\0'), SHA1_ZERO_TRIMMED), shorter.toString());
  EXPECT_NE(shorter.data(), shorter_again.data());

  // Same size but another algorithm: a lookup that compared sizes alone would return the wrong
  // fingerprint here.
  utils::StrongStringPiece other_algorithm;
  ASSERT_TRUE(cache.Get(4096, SHA1_FULL_BLOCK, &other_algorithm).IsOK());
  EXPECT_EQ(HashOf(std::string(4096, '\0'), SHA1_FULL_BLOCK), other_algorithm.toString());
  // The cached entry is still the zero-trimmed one.
  ASSERT_TRUE(cache.Get(4096, SHA1_ZERO_TRIMMED, &second).IsOK());
  EXPECT_EQ(first.data(), second.data());
}

TEST(FingerprintHasherTest, ThreadsHashingAtOnceGetTheSerialAnswers) {
  std::vector<std::string> blocks;
  std::vector<std::string> expected;
  for (int i = 0; i < 8; ++i) {
    std::string block(65536, static_cast<char>('a' + i));
    // Cuts i * 1000 bytes off the end, and the next resize puts zeros in their place. For i = 3
    // that gives 62536 letters 'd' and 3000 zeros, so the blocks differ in both content and tail.
    block.resize(65536 - i * 1000, '\0');
    block.resize(65536, '\0');
    blocks.push_back(block);
    expected.push_back(Sha1(block));
  }
  // Each thread writes only its own element, so the counters need no lock; they are read after the
  // joins.
  std::vector<int> mismatches(blocks.size(), 0);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < blocks.size(); ++t) {
    // t is captured by value because the loop changes it while threads run. The rest is captured
    // by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 200; ++round) {
        // In the same round the threads are on different blocks, and over 200 rounds each thread
        // hashes each of the 8 blocks 25 times. Hashing state shared between threads would mix
        // different inputs and show as a mismatch.
        const std::string& block = blocks[(t + round) % blocks.size()];
        utils::StrongStringPiece out;
        if (!FingerprintHasher::Hash(utils::StringPiece(block), SHA1_FULL_BLOCK, &out).IsOK() ||
            out.toString() != expected[(t + round) % blocks.size()]) {
          ++mismatches[t];
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (int m : mismatches) EXPECT_EQ(0, m);
}

TEST(FingerprintBlockSizeTest, IsTheDefaultOfTheChecksumBitsFlag) {
  EXPECT_EQ(65536, kFingerprintBlockSizeDeprecated);
}

}  // namespace
}  // namespace fingerprint
