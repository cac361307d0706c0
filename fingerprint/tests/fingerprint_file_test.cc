// Fingerprint files: the writer's exact bytes, reading back before and after
// flushes, sticky initialisation failures, and the reader's complete and
// incomplete opens, window refills and refusals.
#include "fingerprint/fingerprint_file.h"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "filesystem/simple_posix_file.h"
#include "testing/temp_dir.h"
#include "utils/tests/log_capture.h"

namespace fingerprint {
namespace {

using testing_kit::ReadWholeFile;
using testing_kit::WriteWholeFile;

utils::StrongStringPiece Fp(int i) {
  std::string bytes(kFingerprintHashLenInBytes, static_cast<char>('a' + i % 26));
  bytes[0] = static_cast<char>(i);
  bytes[1] = static_cast<char>(i >> 8);
  return utils::StrongStringPiece(bytes);
}

bool AnyLineContains(const testing_kit::LogCapture& log, const std::string& text) {
  for (const auto& line : log.lines()) {
    if (line.message.find(text) != std::string::npos) return true;
  }
  return false;
}

std::string Bytes(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

class FingerprintFileTest : public ::testing::Test {
 protected:
  // Writes n fingerprints Fp(0..n-1) of block size 4096 and finalizes.
  std::string WriteFile(const std::string& name, int n, uint64_t logical_size,
                        FingerprinterFormat format = FIXED_SIZED_WITH_FOOTER) {
    const std::string path = dir_.File(name);
    FingerprintWriter writer(path, 4096, format, SHA1_FULL_BLOCK);
    for (int i = 0; i < n; ++i) EXPECT_TRUE(writer.AddFingerprint(int64_t{4096} * i, Fp(i)));
    EXPECT_TRUE(writer.Finalize(logical_size));
    return path;
  }

  gflags::FlagSaver flags_;
  testing_kit::TempDir dir_;
  testing_kit::LogCapture log_;
};

TEST_F(FingerprintFileTest, WriterProducesTheExactLayout) {
  const std::string fps = Fp(0).toString() + Fp(1).toString() + Fp(2).toString();
  const std::string footer_10000 = Bytes({0xAD, 0xDE, 0xAD, 0xDE, 0, 0, 0, 0, 0, 0, 0x27, 0x10});
  struct Case {
    FingerprinterFormat format;
    FingerprintingAlgorithm algorithm;
    int count;
    uint64_t logical_size;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {FIXED_SIZED_WITH_FOOTER, SHA1_FULL_BLOCK, 3, 10000,
       Bytes({0x00, 0x10, 0, 0, 1, 0, 0, 0}) + fps + footer_10000},
      {FIXED_SIZED_LEGACY, SHA1_FULL_BLOCK, 3, 10000, Bytes({0x00, 0x10, 0, 0, 0, 0, 0, 0}) + fps},
      {FIXED_SIZED_WITH_FOOTER, SHA1_ZERO_TRIMMED, 0, 0,
       Bytes({0x00, 0x10, 0, 0, 1, 1, 0, 0, 0xAD, 0xDE, 0xAD, 0xDE, 0, 0, 0, 0, 0, 0, 0, 0})},
      {FIXED_SIZED_LEGACY, SHA1_FULL_BLOCK, 0, 0, Bytes({0x00, 0x10, 0, 0, 0, 0, 0, 0})},
      // The footer keeps the caller's size, large values included.
      {FIXED_SIZED_WITH_FOOTER, SHA1_FULL_BLOCK, 1, 0x0102030405060708ULL,
       Bytes({0x00, 0x10, 0, 0, 1, 0, 0, 0}) + Fp(0).toString() +
           Bytes({0xAD, 0xDE, 0xAD, 0xDE, 1, 2, 3, 4, 5, 6, 7, 8})},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string path = dir_.File("layout" + std::to_string(n++));
    FingerprintWriter writer(path, 4096, c.format, c.algorithm);
    for (int i = 0; i < c.count; ++i) ASSERT_TRUE(writer.AddFingerprint(4096 * i, Fp(i)));
    int64_t count = -1;
    ASSERT_TRUE(writer.NumFingerprints(&count).IsOK());
    EXPECT_EQ(c.count, count);
    log_.Clear();
    ASSERT_TRUE(writer.Finalize(c.logical_size));
    std::string contents;
    ASSERT_TRUE(ReadWholeFile(path, &contents));
    EXPECT_EQ(c.expected, contents) << path;
    EXPECT_EQ(c.format == FIXED_SIZED_LEGACY,
              AnyLineContains(log_, "Skipping writing footer since we have legacy format"));
  }
}

TEST_F(FingerprintFileTest, WriterRefusesOutOfOrderOffsetsAndBadSizesWithoutChange) {
  const std::string path = dir_.File("fp");
  FingerprintWriter writer(path, 4096, SHA1_FULL_BLOCK);
  EXPECT_FALSE(writer.AddFingerprint(4096, Fp(0)));
  EXPECT_TRUE(AnyLineContains(log_, "Adding fingerprint to bad offset: , expected: 0, got: 4096"));
  EXPECT_FALSE(writer.AddFingerprint(0, utils::StrongStringPiece(std::string(19, 'x'))));
  EXPECT_TRUE(AnyLineContains(log_, "0, bad fingerprint size: 19"));
  EXPECT_FALSE(writer.AddFingerprint(0, utils::StrongStringPiece(std::string(21, 'x'))));
  int64_t count = -1;
  ASSERT_TRUE(writer.NumFingerprints(&count).IsOK());
  EXPECT_EQ(0, count);
  // The refused offset can be offered again.
  EXPECT_TRUE(writer.AddFingerprint(0, Fp(0)));
  EXPECT_TRUE(writer.AddFingerprint(4096, Fp(1)));
  ASSERT_TRUE(writer.Finalize(8192));
  std::string contents;
  ASSERT_TRUE(ReadWholeFile(path, &contents));
  EXPECT_EQ(8u + 40u + 12u, contents.size());
}

TEST_F(FingerprintFileTest, WriterReadsBackFromBufferAndFileUntilFinalized) {
  // Default buffer (6400 fingerprints) and a buffer of five, so that reads
  // cross flushes and the cached reader must be renewed.
  for (int64_t buffer_size : {int64_t{128000}, int64_t{100}}) {
    FLAGS_fingerprint_io_buffer_size = buffer_size;
    const int n = buffer_size == 100 ? 23 : 6450;
    const std::string path = dir_.File("readback" + std::to_string(buffer_size));
    FingerprintWriter writer(path, 4096, SHA1_FULL_BLOCK);
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(writer.AddFingerprint(int64_t{4096} * i, Fp(i)));
      // Every few additions read back an early, a middle and the last one.
      if (i % 7 == 0) {
        for (int j : {0, i / 2, i}) {
          utils::StrongStringPiece got;
          ASSERT_TRUE(writer.ReadFingerprint(int64_t{4096} * j, &got)) << i << " " << j;
          EXPECT_EQ(Fp(j).toString(), got.toString()) << i << " " << j;
        }
      }
    }
    for (int j : {0, 1, n / 2, n - 2, n - 1}) {
      utils::StrongStringPiece got;
      ASSERT_TRUE(writer.ReadFingerprint(int64_t{4096} * j, &got)) << j;
      EXPECT_EQ(Fp(j).toString(), got.toString()) << j;
    }
    log_.Clear();
    utils::StrongStringPiece got;
    EXPECT_FALSE(writer.ReadFingerprint(int64_t{4096} * n, &got));
    EXPECT_TRUE(AnyLineContains(log_, "Cannot read fingerprints for offsets equal or larger than " +
                                          std::to_string(int64_t{4096} * n)));
    ASSERT_TRUE(writer.Finalize(uint64_t{4096} * n));
    EXPECT_FALSE(writer.ReadFingerprint(0, &got));
    EXPECT_TRUE(AnyLineContains(log_, "Cannot read fingerprint if the writer is already finalized."));

    FingerprintReader reader(path);
    ASSERT_TRUE(reader.Open().IsOK());
    EXPECT_EQ(n, reader.NumFingerprints());
  }
}

// A buffer setting that is not a multiple of the fingerprint size is rounded
// down to one (50 holds two fingerprints; 7, less than one, holds one): the
// writer never stops, and every fingerprint reaches the file.
TEST_F(FingerprintFileTest, BufferSizesOffTheFingerprintSizeStillWriteEverything) {
  for (int64_t buffer_size : {int64_t{50}, int64_t{7}, int64_t{-1}}) {
    SCOPED_TRACE(buffer_size);
    FLAGS_fingerprint_io_buffer_size = buffer_size;
    const std::string path = dir_.File("odd" + std::to_string(buffer_size));
    FingerprintWriter writer(path, 4096, SHA1_FULL_BLOCK);
    const int n = 11;
    for (int i = 0; i < n; ++i) ASSERT_TRUE(writer.AddFingerprint(int64_t{4096} * i, Fp(i))) << i;
    utils::StrongStringPiece got;
    ASSERT_TRUE(writer.ReadFingerprint(int64_t{4096} * 3, &got));
    EXPECT_EQ(Fp(3).toString(), got.toString());
    ASSERT_TRUE(writer.Finalize(uint64_t{4096} * n));
    FingerprintReader reader(path);
    ASSERT_TRUE(reader.Open().IsOK());
    ASSERT_EQ(n, reader.NumFingerprints());
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(reader.ReadFingerprint(int64_t{4096} * i, &got)) << i;
      EXPECT_EQ(Fp(i).toString(), got.toString()) << i;
    }
  }
}

// An offset whose fingerprint position does not fit in 64 bits has no
// fingerprint (the position must not wrap round to an early one).
TEST_F(FingerprintFileTest, OffsetsWhosePositionOverflowsAreRefused) {
  const std::string path = dir_.File("bs1");
  {
    FingerprintWriter writer(path, 1, SHA1_FULL_BLOCK);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(writer.AddFingerprint(i, Fp(i)));
    ASSERT_TRUE(writer.Finalize(3));
  }
  FingerprintReader reader(path);
  ASSERT_TRUE(reader.Open().IsOK());
  utils::StrongStringPiece got;
  for (int64_t offset : {int64_t{1} << 62, std::numeric_limits<int64_t>::max(),
                         int64_t{922337203685477581}}) {
    SCOPED_TRACE(offset);
    EXPECT_FALSE(reader.HasFingerprint(offset));
    EXPECT_FALSE(reader.ReadFingerprint(offset, &got));
  }
  EXPECT_EQ(UINT64_MAX, reader.FingerprintOffset(uint64_t{1} << 62));
  EXPECT_TRUE(reader.HasFingerprint(2));
  ASSERT_TRUE(reader.ReadFingerprint(2, &got));
  EXPECT_EQ(Fp(2).toString(), got.toString());
}

TEST_F(FingerprintFileTest, WriterInitialisationFailureIsSticky) {
  FingerprintWriter writer(dir_.File("missing/fp"), 4096, SHA1_FULL_BLOCK);
  int64_t count = 0;
  const utils::Status first = writer.NumFingerprints(&count);
  EXPECT_EQ(-2, first.GetErrnoCode());
  EXPECT_EQ("Couldn't open fingerprint-file to write to, init failed", first.Message());
  log_.Clear();
  const utils::Status second = writer.NumFingerprints(&count);
  EXPECT_EQ(-2, second.GetErrnoCode());
  EXPECT_EQ("Fingerprint writer initialization failed", second.Message());
  EXPECT_FALSE(writer.AddFingerprint(0, Fp(0)));
  EXPECT_FALSE(writer.Finalize(0));
  EXPECT_TRUE(log_.Messages(google::GLOG_ERROR).empty());

  // A block size no reader could use fails the same way, before any file
  // is made.
  FingerprintWriter zero(dir_.File("zero"), 0, SHA1_FULL_BLOCK);
  EXPECT_EQ(-22, zero.NumFingerprints(&count).GetErrnoCode());
  EXPECT_FALSE(zero.AddFingerprint(0, Fp(0)));
  std::string unused;
  EXPECT_FALSE(ReadWholeFile(dir_.File("zero"), &unused));
}

TEST_F(FingerprintFileTest, WriterNeverAppendsToAnExistingFile) {
  const std::string path = dir_.File("existing");
  ASSERT_TRUE(WriteWholeFile(path, "precious"));
  FingerprintWriter writer(path, 4096, SHA1_FULL_BLOCK);
  EXPECT_FALSE(writer.AddFingerprint(0, Fp(0)));
  EXPECT_FALSE(writer.Finalize(4096));
  std::string contents;
  ASSERT_TRUE(ReadWholeFile(path, &contents));
  EXPECT_EQ("precious", contents);
}

TEST_F(FingerprintFileTest, ReaderAnswersEveryFingerprintOfACompleteFile) {
  const std::string footer = WriteFile("footer", 3, 10000);
  const std::string legacy = WriteFile("legacy", 3, 10000, FIXED_SIZED_LEGACY);
  // Window of the default size, of exactly one fingerprint, and of a size
  // that splits fingerprints, read in an order that forces refills.
  for (int64_t window : {int64_t{128000}, int64_t{20}, int64_t{50}, int64_t{0}}) {
    FLAGS_fingerprint_io_buffer_size = window;
    for (const std::string& path : {footer, legacy}) {
      FingerprintReader reader(path);
      ASSERT_TRUE(reader.Open().IsOK()) << path;
      EXPECT_EQ(4096, reader.GetBlockSize());
      EXPECT_EQ(3, reader.NumFingerprints());
      for (int i : {2, 0, 1, 1, 2, 0}) {
        utils::StrongStringPiece got;
        ASSERT_TRUE(reader.ReadFingerprint(4096 * i, &got)) << window << " " << i;
        EXPECT_EQ(Fp(i).toString(), got.toString()) << window << " " << i;
      }
      EXPECT_TRUE(reader.HasFingerprint(8192));
      EXPECT_TRUE(reader.HasFingerprint(12287));
      EXPECT_FALSE(reader.HasFingerprint(12288));
      EXPECT_FALSE(reader.HasFingerprint(-4096));
      utils::StrongStringPiece got;
      EXPECT_FALSE(reader.ReadFingerprint(12288, &got));
      EXPECT_FALSE(reader.ReadFingerprint(-4096, &got));
      EXPECT_FALSE(reader.ReadFingerprint(100, &got));
      EXPECT_EQ(28u, reader.FingerprintOffset(4096 + 100));
    }
  }
  FingerprintReader with_footer(footer);
  ASSERT_TRUE(with_footer.Open().IsOK());
  EXPECT_EQ(FIXED_SIZED_WITH_FOOTER, with_footer.GetFormat());
  EXPECT_EQ(10000, with_footer.LogicalFileSize());
  FingerprintReader without(legacy);
  ASSERT_TRUE(without.Open().IsOK());
  EXPECT_EQ(FIXED_SIZED_LEGACY, without.GetFormat());
}

TEST_F(FingerprintFileTest, ReaderRefusesBrokenOrMismatchedFiles) {
  const std::string good = WriteFile("good", 3, 10000);
  std::string contents;
  ASSERT_TRUE(ReadWholeFile(good, &contents));

  std::string bad_magic = contents;
  bad_magic[contents.size() - 12] = static_cast<char>(0xEF);
  bad_magic[contents.size() - 11] = static_cast<char>(0xBE);
  ASSERT_TRUE(WriteWholeFile(dir_.File("bad_magic"), bad_magic));
  std::string zero_block = contents;
  zero_block[0] = zero_block[1] = 0;
  ASSERT_TRUE(WriteWholeFile(dir_.File("zero_block"), zero_block));
  ASSERT_TRUE(WriteWholeFile(dir_.File("short"), contents.substr(0, 5)));

  struct Case {
    std::string name;
    int64_t expected_block_size;
    int code;  // -1: a generic error
    std::string message;
  };
  const std::vector<Case> cases = {
      {"bad_magic", kInvalidBlockSize, -1,
       "Magic cookie 0xdeadbeef does not have the expected value 0xDEADDEADlogical sz: "
       "1027000000000000"},
      {"good", 8192, -5, dir_.File("good") + ": Bad block size, expected: 8192, got: 4096"},
      {"zero_block", kInvalidBlockSize, -5, dir_.File("zero_block") + ": Invalid block size: 0"},
      {"zero_block", 0, -5, dir_.File("zero_block") + ": Invalid block size: 0"},
      {"short", kInvalidBlockSize, -5, dir_.File("short") + ": Failed to read block size"},
      {"absent", kInvalidBlockSize, -2, dir_.File("absent") + ": Open failed"},
  };
  for (const Case& c : cases) {
    FingerprintReader reader(filesystem::NewSimplePosixFile(dir_.File(c.name)),
                             c.expected_block_size);
    const utils::Status status = reader.Open();
    ASSERT_FALSE(status.IsOK()) << c.name;
    EXPECT_EQ(c.message, status.Message()) << c.name;
    EXPECT_EQ(c.code, status.GetErrnoCode()) << c.name;
  }
  EXPECT_TRUE(AnyLineContains(log_, "Fp footer verification failed: Magic cookie 0xdeadbeef"));
}

TEST_F(FingerprintFileTest, IncompleteOpenSeesWhatIsOnDisk) {
  FLAGS_fingerprint_io_buffer_size = 100;  // five fingerprints per write
  const std::string path = dir_.File("partial");
  FingerprintWriter writer(path, 4096, SHA1_FULL_BLOCK);
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(writer.AddFingerprint(4096 * i, Fp(i)));

  FingerprintReader incomplete(path);
  ASSERT_TRUE(incomplete.OpenIncomplete().IsOK());
  EXPECT_EQ(5 * 4096, incomplete.LogicalFileSize());
  utils::StrongStringPiece got;
  ASSERT_TRUE(incomplete.ReadFingerprint(4 * 4096, &got));
  EXPECT_EQ(Fp(4).toString(), got.toString());
  // The complete count deducts a footer that is not there yet.
  log_.Clear();
  EXPECT_EQ(-1, incomplete.NumFingerprints());
  EXPECT_TRUE(AnyLineContains(log_, "Fingerprint bytes not a multiple of hash len: 88, 20"));

  FingerprintReader complete(path);
  const utils::Status status = complete.Open();
  ASSERT_FALSE(status.IsOK());
  EXPECT_EQ(0u, status.Message().find("Magic cookie 0x"));
}

TEST_F(FingerprintFileTest, CountsRefuseSizesOffTheLayout) {
  ASSERT_TRUE(WriteWholeFile(dir_.File("odd"), Bytes({0, 0x10, 0, 0, 0, 0, 0, 0}) +
                                                  std::string(27, 'x')));
  FingerprintReader odd(dir_.File("odd"));
  ASSERT_TRUE(odd.Open().IsOK());
  EXPECT_EQ(-1, odd.NumFingerprints());
  EXPECT_TRUE(AnyLineContains(log_, "Fingerprint bytes not a multiple of hash len: 27, 20"));

  ASSERT_TRUE(WriteWholeFile(dir_.File("tiny"), Bytes({0, 0x10, 0, 0, 1, 0, 0, 0})));
  FingerprintReader tiny(dir_.File("tiny"));
  ASSERT_TRUE(tiny.OpenIncomplete().IsOK());
  EXPECT_EQ(0, tiny.LogicalFileSize());
  EXPECT_EQ(-1, tiny.NumFingerprints());
  EXPECT_TRUE(AnyLineContains(log_, "Bad fingerprint size: -12"));
  EXPECT_TRUE(tiny.SetIOPriority(common::Priority::BACKGROUND).IsOK());
}

}  // namespace
}  // namespace fingerprint
