// The fingerprint file builder: blocks from data, from ready-made
// fingerprints, from a base and from zeros; its refusals; moving the output
// into place; comparing and cleaning up.
#include "fingerprint/fingerprinter.h"

#include <dirent.h>

#include <string>
#include <vector>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "filesystem/simple_posix_file.h"
#include "testing/temp_dir.h"
#include "utils/base64.h"
#include "utils/tests/log_capture.h"

namespace fingerprint {
namespace {

using testing_kit::ReadWholeFile;
using testing_kit::WriteWholeFile;

// Offsets such as 4096, 8192 and 12288 are written out as multiples of this in the tests below, so
// changing it means changing them too.
constexpr uint64_t kBlock = 4096;

// Repeatable bytes that differ from block to block. i * 131 alone repeats every 256 bytes, which
// would make all 4096-byte blocks equal; the i / 97 term shifts the pattern by 42 or 43 from one
// block to the next.
std::string Content(size_t n, unsigned seed = 1) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 131 + seed * 7 + i / 97) & 0xff);
  return out;
}

std::string HashOf(const std::string& block) {
  utils::StrongStringPiece out;
  EXPECT_TRUE(FingerprintHasher::Hash(utils::StringPiece(block), SHA1_FULL_BLOCK, &out).IsOK());
  return out.toString();
}

// Fingerprint of n zero bytes. n is the real length of the block, so a short last block is hashed
// unpadded: ZeroHash(904), not ZeroHash(4096).
std::string ZeroHash(size_t n) { return HashOf(std::string(n, '\0')); }

// A made-up fingerprint of the right length, 20 bytes of one character. Finding it in an output
// shows that it was copied there and not computed from data.
utils::StrongStringPiece Fp(char c) { return utils::StrongStringPiece(std::string(20, c)); }

// Looks for text anywhere inside a captured message. Lines stay captured until log_.Clear(), so a
// test that expects the same kind of message more than once should clear first.
bool AnyLineContains(const testing_kit::LogCapture& log, const std::string& text) {
  for (const auto& line : log.lines()) {
    if (line.message.find(text) != std::string::npos) return true;
  }
  return false;
}

// A directory that cannot be opened gives an empty list, the same as an empty directory.
std::vector<std::string> DirEntries(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(d);
  return names;
}

// Each test gets its own directory and log capture, so names like "out" can be reused between
// tests.
class FingerprinterTest : public ::testing::Test {
 protected:
  // An empty base means the builder has none. A failure is recorded but does not stop the test, so
  // the returned pointer may then be null.
  std::shared_ptr<Fingerprinter> Make(const std::string& output, const std::string& base = "") {
    std::shared_ptr<Fingerprinter> fp;
    const utils::Status status =
        Fingerprinter::GetFingerprinter(base, output, kBlock, SHA1_FULL_BLOCK, fs_, &fp);
    EXPECT_TRUE(status.IsOK()) << status.ToFullString();
    return fp;
  }

  // The fingerprints of a finished file, and its logical size.
  std::vector<std::string> ReadAll(const std::string& path, int64_t* logical_size = nullptr) {
    FingerprintReader reader(path);
    EXPECT_TRUE(reader.Open().IsOK()) << path;
    std::vector<std::string> out;
    // Fingerprints are addressed by the byte offset of their block, not by index, hence i *
    // kBlock.
    for (int64_t i = 0; i < reader.NumFingerprints(); ++i) {
      utils::StrongStringPiece fp;
      EXPECT_TRUE(reader.ReadFingerprint(i * kBlock, &fp));
      out.push_back(fp.toString());
    }
    if (logical_size != nullptr) *logical_size = reader.LogicalFileSize();
    return out;
  }

  // A base file holding the given fingerprints, logical size = count blocks.
  std::string MakeBase(const std::vector<utils::StrongStringPiece>& fps) {
    // The name is fixed, so a test can have one base file at a time.
    const std::string path = dir_.File("base");
    FingerprintWriter writer(path, kBlock, SHA1_FULL_BLOCK);
    for (size_t i = 0; i < fps.size(); ++i) EXPECT_TRUE(writer.AddFingerprint(i * kBlock, fps[i]));
    EXPECT_TRUE(writer.Finalize(fps.size() * kBlock));
    return path;
  }

  // Restores the command line flags when the test ends, so a changed flag does not leak into the
  // next one.
  gflags::FlagSaver flags_;
  testing_kit::TempDir dir_;
  testing_kit::LogCapture log_;
  std::shared_ptr<filesystem::FileSystemInterface> fs_{filesystem::NewSimplePosixFileSystem()};
};

TEST_F(FingerprinterTest, DataInAnyPiecesGivesOneFingerprintPerBlock) {
  const std::string data = Content(10000);
  const std::vector<std::string> expected = {HashOf(data.substr(0, 4096)),
                                             HashOf(data.substr(4096, 4096)),
                                             HashOf(data.substr(8192))};
  // Each split adds up to 10000 bytes. They cover a block completed by a second piece (1 + 4095),
  // a piece crossing two block boundaries (7000 from offset 3000), an empty piece on a boundary,
  // and a last piece of one byte.
  const std::vector<std::vector<size_t>> splits = {{10000}, {1, 4095, 4096, 1808}, {3000, 7000},
                                                   {4096, 0, 5904}, {9999, 1}};
  for (size_t s = 0; s < splits.size(); ++s) {
    const std::string output = dir_.File("out" + std::to_string(s));
    {
      // The builder lives only in this scope. Its destructor has run by the time the directory is
      // counted at the end, which is what lets that count prove the temporary files are gone.
      auto fp = Make(output);
      NewFingerprintsMap map;
      size_t at = 0;
      for (size_t n : splits[s]) {
        ASSERT_EQ(0, fp->AddBuffer(at, utils::StringPiece(data.data() + at, n), &map));
        at += n;
      }
      // Two whole blocks are done; the 1808 bytes left wait for Finalize.
      ASSERT_EQ(2u, map.size()) << s;
      EXPECT_EQ(expected[0], map[0].toString());
      // The map is keyed by the block's byte offset in the file.
      EXPECT_EQ(expected[1], map[4096].toString());
      const utils::Status status = fp->Finalize(10000);
      ASSERT_TRUE(status.IsOK()) << status.ToFullString();
      // out0 comes from the first split, so later rounds compare against a file built from
      // different pieces; the first round compares the file with itself.
      EXPECT_TRUE(fp->Compare(dir_.File("out0")));
    }
    int64_t logical = 0;
    EXPECT_EQ(expected, ReadAll(output, &logical)) << s;
    EXPECT_EQ(10000, logical);
  }
  // Only the outputs remain: every temporary file went with its builder.
  EXPECT_EQ(splits.size(), DirEntries(dir_.path()).size());
}

TEST_F(FingerprinterTest, BlocksWithoutDataGetZeroFingerprints) {
  const std::string data = Content(4096);
  struct Case {
    uint64_t data_offset;  // UINT64_MAX: no data
    uint64_t logical_size;
    std::vector<std::string> expected;
  };
  // Blocks before the data are filled when the data arrives at a later offset, and blocks after it
  // when Finalize learns the size. The last block covers only what is left: 5000 - 4096 = 904
  // bytes and 10000 - 8192 = 1808 bytes. A logical size of 0 gives a valid file with no
  // fingerprints.
  const std::vector<Case> cases = {
      {UINT64_MAX, 8192, {ZeroHash(4096), ZeroHash(4096)}},
      {UINT64_MAX, 0, {}},
      {UINT64_MAX, 5000, {ZeroHash(4096), ZeroHash(904)}},
      {8192, 12288, {ZeroHash(4096), ZeroHash(4096), HashOf(data)}},
      {0, 10000, {HashOf(data), ZeroHash(4096), ZeroHash(1808)}},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string output = dir_.File("zero" + std::to_string(n++));
    auto fp = Make(output);
    if (c.data_offset != UINT64_MAX) {
      ASSERT_EQ(0, fp->AddBuffer(c.data_offset, utils::StringPiece(data), nullptr));
    }
    ASSERT_TRUE(fp->Finalize(c.logical_size).IsOK());
    // Starts at -1 so that the case with logical size 0 passes only if the size was really read.
    int64_t logical = -1;
    EXPECT_EQ(c.expected, ReadAll(output, &logical)) << output;
    EXPECT_EQ(static_cast<int64_t>(c.logical_size), logical);
  }
}

TEST_F(FingerprinterTest, AddBufferRefusesOffsetsItCannotHonour) {
  const std::string data = Content(8192);
  struct Case {
    int64_t first_offset;
    size_t first_len;
    int64_t second_offset;
    std::string message;
  };
  // In order: an offset before the end of the last block; a jump while 100 bytes are still
  // waiting, when only offset 100 could follow; a gap of 4196 - 4096 = 100 bytes, which is no
  // whole number of blocks; and a negative offset after an empty add, which leaves the position at
  // 0.
  const std::vector<Case> cases = {
      {0, 4096, 0,
       "Cannot go backwards in fingerprint buffer. Last block ended at: 4096, new block starts "
       "at: 0"},
      {0, 100, 8192,
       "Cannot fingerprint block less than fingerprint block size, fingerprint block start: 0, "
       "fingerprint buffer size: 100, expected offset: 100, got offset: 8192"},
      {0, 4096, 4196,
       "Unaligned input, offset: 4196, alignment: 100, last fingerprint block end: 4096"},
      {0, 0, -4096,
       "Cannot go backwards in fingerprint buffer. Last block ended at: 0, new block starts "
       "at: -4096"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A new builder for each case, so that every first add starts from offset 0.
    auto fp = Make(dir_.File("refuse" + std::to_string(n++)));
    ASSERT_EQ(0, fp->AddBuffer(c.first_offset, utils::StringPiece(data.data(), c.first_len),
                               nullptr));
    // Drops messages from earlier cases, so the text found below must come from this refusal.
    log_.Clear();
    EXPECT_EQ(-1, fp->AddBuffer(c.second_offset, utils::StringPiece(data.data(), 10), nullptr));
    EXPECT_TRUE(AnyLineContains(log_, c.message)) << c.message;
  }
}

TEST_F(FingerprinterTest, ReadyMadeFingerprintsFillTheGapFromTheBase) {
  const std::string base = MakeBase({Fp('a'), Fp('b'), Fp('c')});
  const std::string output = dir_.File("out");
  {
    auto fp = Make(output, base);
    EXPECT_TRUE(fp->HasBase());
    NewFingerprintsMap map;
    // Nothing has been added yet, so the blocks at 0 and 4096 are a gap and take 'a' and 'b' from
    // the base. Only the fingerprint passed in is reported in the map, hence its size of 1.
    ASSERT_EQ(0, fp->AddFingerprint(8192, kBlock, Fp('x'), SHA1_FULL_BLOCK, &map));
    ASSERT_EQ(1u, map.size());
    EXPECT_EQ(Fp('x').toString(), map[8192].toString());
    ASSERT_TRUE(fp->Finalize(3 * kBlock).IsOK());
  }
  EXPECT_EQ((std::vector<std::string>{Fp('a').toString(), Fp('b').toString(), Fp('x').toString()}),
            ReadAll(output));
  // The copied blocks are full-sized and neither is the last one of the base, so there is nothing
  // to warn about.
  EXPECT_FALSE(AnyLineContains(log_, "Fingerprint copied from base may be incorrect"));
}

TEST_F(FingerprinterTest, CopiesOfTheBaseTailAreCopiedWithAWarning) {
  const std::string base = MakeBase({Fp('a'), Fp('b'), Fp('c')});
  struct Case {
    uint64_t logical_size;
    std::vector<std::string> expected;
    std::string warning;
  };
  // The count of fingerprints added in each message is taken before the doubtful copy: 8192 / 4096
  // = 2 and 4096 / 4096 = 1. The copy is made despite the warning, and in the first case the
  // fourth block lies past the end of the base and gets a zero fingerprint.
  const std::vector<Case> cases = {
      // The base's last block may itself have been partial.
      {4 * kBlock,
       {Fp('a').toString(), Fp('b').toString(), Fp('c').toString(), ZeroHash(4096)},
       "Fingerprint copied from base may be incorrect, offset: 8192, length: 4096, fingerprints "
       "added: 2, base fingerprints: 3"},
      // A block shorter than the block size cannot be the base's block.
      {5000,
       {Fp('a').toString(), Fp('b').toString()},
       "Fingerprint copied from base may be incorrect, offset: 4096, length: 904, fingerprints "
       "added: 1, base fingerprints: 3"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string output = dir_.File("tail" + std::to_string(n++));
    log_.Clear();
    auto fp = Make(output, base);
    ASSERT_TRUE(fp->Finalize(c.logical_size).IsOK());
    EXPECT_EQ(c.expected, ReadAll(output));
    EXPECT_TRUE(AnyLineContains(log_, c.warning)) << c.warning;
  }
}

// Three refusals: more data than one block, an algorithm other than the builder's, and a
// fingerprint of 19 bytes instead of 20. They return an error and leave the builder usable.
TEST_F(FingerprinterTest, RefusedReadyMadeFingerprintsAddNothing) {
  const std::string output = dir_.File("out");
  auto fp = Make(output);
  NewFingerprintsMap map;
  EXPECT_EQ(-22, fp->AddFingerprint(0, kBlock + 1, Fp('x'), SHA1_FULL_BLOCK, &map));
  EXPECT_TRUE(AnyLineContains(log_, "Expected fingerprint data size 4097 to be less than block "
                                    "size 4096"));
  EXPECT_EQ(-22, fp->AddFingerprint(0, kBlock, Fp('x'), SHA1_ZERO_TRIMMED, &map));
  EXPECT_TRUE(AnyLineContains(
      log_, "Input fingerprint algorithm 1 mismatches fingerprinter's algorithm 0"));
  EXPECT_EQ(-22, fp->AddFingerprint(0, kBlock, utils::StrongStringPiece(std::string(19, 'x')),
                                    SHA1_FULL_BLOCK, &map));
  EXPECT_TRUE(AnyLineContains(log_, "Unable to add fingerprint "));
  EXPECT_TRUE(map.empty());
  // A logical size of 0 allows no fingerprints, so one left behind by a refused call would make
  // Finalize fail its own check on the count.
  ASSERT_TRUE(fp->Finalize(0).IsOK());
  EXPECT_TRUE(ReadAll(output).empty());
}

TEST_F(FingerprinterTest, FinalizeNeverReplacesAnExistingOutput) {
  // The output appears before the builder is made, or while it is building
  // (the rename itself must refuse it, not a check made before it).
  for (const bool before : {true, false}) {
    SCOPED_TRACE(before ? "before the builder" : "before Finalize");
    const std::string output = dir_.File(before ? "out" : "late");
    if (before) ASSERT_TRUE(WriteWholeFile(output, "existing"));
    std::string tmp;
    {
      auto fp = Make(output);
      // Kept in a local because the log check on this path comes after the builder is destroyed.
      tmp = fp->tmp_output_path();
      EXPECT_EQ(0u, tmp.find(output + ".tmp."));
      // ".tmp." is 5 characters and a suffix of 8 follows it.
      EXPECT_EQ(output.size() + 5 + 8, tmp.size());
      ASSERT_EQ(0, fp->AddBuffer(0, utils::StringPiece(Content(4096)), nullptr));
      if (!before) ASSERT_TRUE(WriteWholeFile(output, "existing"));
      const utils::Status status = fp->Finalize(4096);
      ASSERT_FALSE(status.IsOK());
      EXPECT_EQ("Fingerprint file already exists: " + output, status.Message());
      // The finished temporary file waits until the builder goes.
      std::string unused;
      EXPECT_TRUE(ReadWholeFile(tmp, &unused));
    }
    std::string contents;
    ASSERT_TRUE(ReadWholeFile(output, &contents));
    EXPECT_EQ("existing", contents);
    // The finished temporary file is removed by the builder's destructor, so this message appears
    // only after the scope above has closed.
    EXPECT_TRUE(AnyLineContains(log_, "Unlinked temp fingerprint file: " + tmp));
  }
  EXPECT_EQ((std::vector<std::string>{"late", "out"}), DirEntries(dir_.path()));
}

TEST_F(FingerprinterTest, CompareNamesTheFirstMismatch) {
  const std::string data = Content(3 * kBlock);
  std::string changed = data;
  // Flips one bit in block 1 and one in block 2. Block 0 still matches, so the comparison must
  // report position 1.
  changed[kBlock + 10] ^= 1;
  changed[2 * kBlock + 10] ^= 1;
  // Builds a file from the first size bytes of content and returns the builder, because Compare is
  // called on a builder and checks its output file against another.
  auto build = [&](const std::string& name, const std::string& content, uint64_t size) {
    auto fp = Make(dir_.File(name));
    EXPECT_EQ(0, fp->AddBuffer(0, utils::StringPiece(content.data(), size), nullptr));
    EXPECT_TRUE(fp->Finalize(size).IsOK());
    return fp;
  };
  auto original = build("original", data, data.size());
  auto copy = build("copy", data, data.size());
  auto other = build("other", changed, changed.size());
  auto shorter = build("shorter", data, 2 * kBlock);
  // 2 * 4096 + 100 = 8292 bytes still make three fingerprints, as in the original. The counts
  // therefore agree and only the logical size can be named as the difference.
  auto short_tail = build("short_tail", data, 2 * kBlock + 100);

  EXPECT_TRUE(original->Compare(dir_.File("original")));
  EXPECT_TRUE(original->Compare(dir_.File("copy")));
  EXPECT_FALSE(original->Compare(dir_.File("other")));
  EXPECT_TRUE(AnyLineContains(
      log_, "Fingerprints mismatch at position 1. Canonical file " + dir_.File("other") +
                " has " + utils::HexStringFromBinary(HashOf(changed.substr(kBlock, kBlock))) +
                " while output file " + dir_.File("original") + " has " +
                utils::HexStringFromBinary(HashOf(data.substr(kBlock, kBlock)))));
  EXPECT_FALSE(original->Compare(dir_.File("shorter")));
  EXPECT_TRUE(AnyLineContains(log_, "Number of fingerprints don't match. Canonical: 2. Output: 3"));
  EXPECT_FALSE(original->Compare(dir_.File("short_tail")));
  EXPECT_TRUE(AnyLineContains(log_, "Logical file sizes don't match. Canonical: 8292. Output: "
                                    "12288"));
  EXPECT_FALSE(original->Compare(dir_.File("absent")));
  EXPECT_TRUE(AnyLineContains(log_, "Cannot open " + dir_.File("absent")));

  // Two files whose sizes both break the layout hold no comparable
  // fingerprints, even though their (failed) counts agree.
  const std::string odd =
      std::string("\x00\x10\x00\x00\x00\x00\x00\x00", 8) + "27 bytes of no fingerprint.";
  // The content opens with 4096 as an eight-byte little-endian number, built with an explicit
  // length because it contains NULs. The next write replaces the builder's own finished output, so
  // both sides of the comparison are malformed.
  ASSERT_TRUE(WriteWholeFile(dir_.File("odd"), odd));
  ASSERT_TRUE(WriteWholeFile(dir_.File("original"), odd));
  EXPECT_FALSE(original->Compare(dir_.File("odd")));
}

// In the "threadsafe" style each death check starts the test binary again and runs this test from
// the top to that check. The calls before it are repeated in the child, while the builder in the
// parent keeps its state for the next step.
TEST_F(FingerprinterTest, CallerErrorsStopTheProcess) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  auto fp = Make(dir_.File("out"));
  // Block 0 is skipped and, with no base, filled as zeros, so the next offset is 8192. Going back
  // to 0 stops the process here, whereas AddBuffer returns -1 for a backward offset.
  ASSERT_EQ(0, fp->AddFingerprint(4096, kBlock, Fp('a'), SHA1_FULL_BLOCK, nullptr));
  EXPECT_DEATH(fp->AddFingerprint(0, kBlock, Fp('b'), SHA1_FULL_BLOCK, nullptr), "offset_");
  // A negative offset would otherwise mean zero blocks up to 2^64.
  EXPECT_DEATH(fp->AddFingerprint(-4096, kBlock, Fp('b'), SHA1_FULL_BLOCK, nullptr), "offset");
  ASSERT_EQ(0, fp->AddBuffer(8192, utils::StringPiece(Content(100)), nullptr));
  // Flushing fingerprints the waiting 100 bytes as a short block and closes the builder. A short
  // block can only be the last one, so even the next aligned offset, 12288, is rejected.
  ASSERT_EQ(0, fp->FlushFingerprintBuffer(nullptr));
  EXPECT_DEATH(fp->AddFingerprint(12288, kBlock, Fp('c'), SHA1_FULL_BLOCK, nullptr),
               "Check failed: !closed_");
  // The builder now holds three fingerprints, at 0, 4096 and 8192, but a logical size of 4096 has
  // room for one.
  EXPECT_DEATH(fp->Finalize(4096).IsOK(), "expected_fingerprints >= fingerprints_added");
}

TEST_F(FingerprinterTest, CleanupRemovesTheOutputAndToleratesItsAbsence) {
  const std::string output = dir_.File("out");
  auto fp = Make(output);
  // Before Finalize nothing exists at the output path, and that counts as success.
  EXPECT_EQ(0, fp->Cleanup());
  ASSERT_TRUE(fp->Finalize(kBlock).IsOK());
  std::string unused;
  ASSERT_TRUE(ReadWholeFile(output, &unused));
  EXPECT_EQ(0, fp->Cleanup());
  EXPECT_FALSE(ReadWholeFile(output, &unused));
}

TEST_F(FingerprinterTest, BaseQueriesAndFixedAnswers) {
  const std::string base = MakeBase({Fp('a'), Fp('b')});
  auto fp = Make(dir_.File("out"), base);
  bool same = true;
  int64_t base_offset = -1;
  // The fingerprint is compared with the base's block at the same offset; the base is not
  // searched. That is why 'b' matches at 4096 but not at 0, where the base holds 'a'.
  EXPECT_EQ(0, fp->IsSameAsBase(4096, Fp('b'), &same, &base_offset));
  EXPECT_TRUE(same);
  EXPECT_EQ(4096, base_offset);
  EXPECT_EQ(0, fp->IsSameAsBase(0, Fp('b'), &same, &base_offset));
  EXPECT_FALSE(same);
  // 8192 is past the two blocks of the base. That is reported as different, not as an error.
  EXPECT_EQ(0, fp->IsSameAsBase(8192, Fp('b'), &same, &base_offset));
  EXPECT_FALSE(same);

  auto no_base = Make(dir_.File("out2"));
  // Set back to true because the last query left it false; otherwise the check below would pass
  // even if the call wrote nothing.
  same = true;
  EXPECT_EQ(0, no_base->IsSameAsBase(0, Fp('a'), &same, &base_offset));
  EXPECT_FALSE(same);
  EXPECT_FALSE(no_base->HasBase());

  EXPECT_EQ(-95, fp->AddReference(0, 0, kBlock, false, nullptr));
  EXPECT_TRUE(fp->SetMinTruncateLength(100).IsOK());
  EXPECT_EQ(0, fp->GetType());
  EXPECT_EQ(kBlock, fp->GetBlockSize());
  EXPECT_EQ(SHA1_FULL_BLOCK, fp->GetFingerprintingAlgorithm());
  // After the flush the short block counts as a whole one, so DebugString shows offset 4096 and
  // not 100, together with closed: 1.
  ASSERT_EQ(0, fp->AddBuffer(0, utils::StringPiece(Content(100)), nullptr));
  ASSERT_EQ(0, fp->FlushFingerprintBuffer(nullptr));
  EXPECT_EQ("{ base: " + base + ", output: " + dir_.File("out") +
                ", base_mjf_path: , offset: 4096, closed: 1 }",
            fp->DebugString());
}

TEST_F(FingerprinterTest, OpenRefusesUnusableBasesAndBlockSizes) {
  const std::string base = MakeBase({Fp('a')});
  struct Case {
    std::string base;
    uint64_t block_size;
    std::string message;
  };
  const std::string output = dir_.File("out");
  // A base that does not exist, a base written with 4096-byte blocks but opened with 8192, a block
  // size of zero, and 2^32, the first value that no longer fits in 32 bits.
  const std::vector<Case> cases = {
      {dir_.File("absent"), kBlock,
       "Bad base fingerprint file: { base: " + dir_.File("absent") + ", output: " + output +
           ", base_mjf_path: , offset: 0, closed: 0 }"},
      {base, 8192,
       "Bad base fingerprint file: { base: " + base + ", output: " + output +
           ", base_mjf_path: , offset: 0, closed: 0 }"},
      {"", 0, "Invalid fingerprint block size: 0"},
      {"", uint64_t{1} << 32, "Invalid fingerprint block size: 4294967296"},
  };
  for (const Case& c : cases) {
    std::shared_ptr<Fingerprinter> fp;
    const utils::Status status =
        Fingerprinter::GetFingerprinter(c.base, output, c.block_size, SHA1_FULL_BLOCK, fs_, &fp);
    ASSERT_FALSE(status.IsOK());
    // Only the start of the message is compared, so further detail may follow it.
    EXPECT_EQ(0u, status.Message().find(c.message)) << status.Message();
    EXPECT_FALSE(fp);
  }
  // A refused open must leave neither an output nor a temporary file behind; the base is the only
  // file left.
  EXPECT_EQ(std::vector<std::string>{"base"}, DirEntries(dir_.path()));
}

}  // namespace
}  // namespace fingerprint
