// The file read path: whole and sparse reads over real files, extents in any
// order, refused sizes, scripted SEEK_DATA/SEEK_HOLE faults, fingerprint
// comparison, compression, descriptor caching and latency samples.
#include <fcntl.h>
#include <gflags/gflags.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "metrics/metric_types.h"
#include "testing/temp_dir.h"
#include "utils/compression.h"
#include "utils/scoped_profile_context.h"
#include "utils/tests/log_capture.h"
#include "vxa/backup_agent_utils.h"
#include "vxa/tests/seek_fault_posix.h"

// The read size limit is a process-wide flag, so a value set in one test would carry over into the
// next. RequestsRefusedBeforeOpening changes it, and the fixture's TearDown puts it back.
DECLARE_int64(max_read_extent_length);

namespace vxa {
namespace {

constexpr int64_t KiB = 1024;
constexpr int64_t MiB = 1024 * 1024;
// The unit in which the reader is expected to compare fingerprints: an extent of 256 KiB must come
// back with 256 / 64 = 4 of them. The dd command in FingerprintsSendOnlyChangedBlocks spells out
// the same size as 65536 and has to change with this.
constexpr int64_t kBlock = 64 * KiB;

using Extents = std::vector<std::pair<int64_t, int64_t>>;
using testing_kit::SeekFaultPosix;

// Returns the raw 20-byte digest, not hex, because the tests compare it directly with the
// fingerprints in requests and responses.
std::string Sha1(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha1(), nullptr);
  return std::string(reinterpret_cast<char*>(md), len);
}

std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // The unsigned type matters: a byte such as 0xAB must index digits 10 and 11 and give "ab". As a
  // signed char it would be negative and index before the table.
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Bytes that differ from block to block.
std::string Pattern(int64_t n, char seed) {
  std::string s(static_cast<size_t>(n), '\0');
  // The 251-byte cycle does not divide 4096 or 64 KiB, so equal positions in neighbouring blocks
  // get different values. With seed 'a' (97), byte 0 is 97, while byte 65536 adds 458768 % 251 =
  // 191 and wraps to 32. A block returned at the wrong offset therefore shows up in a comparison.
  for (int64_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + (i * 7 + i / 4096) % 251);
  return s;
}

// Writes regions of data at their offsets into a file of the given size; the
// rest stays a hole.
void MakeFile(const std::string& path, int64_t size,
              const std::vector<std::pair<int64_t, std::string>>& regions) {
  // The ASSERT macros need a function returning void, and a failed one leaves this helper but not
  // the calling test.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  for (const auto& r : regions) {
    // Writing past the current end leaves the skipped range unallocated, which is how holes before
    // and between regions arise.
    ASSERT_EQ(::pwrite(fd, r.second.data(), r.second.size(), r.first),
              static_cast<ssize_t>(r.second.size()));
  }
  // Extends the file to its full size without writing, so whatever follows the last region becomes
  // a trailing hole. With size 3 MiB and one region at [1 MiB, 2 MiB), the layout is hole, data,
  // hole.
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::fsync(fd);
  ::close(fd);
}

// Gives the plain bytes an extent stands for, whatever form it was sent in. A hole carries no
// data, so its zeros are made up from uncompressed_length.
std::string Expand(const utils::FileExtent& e) {
  if (e.is_hole) return std::string(static_cast<size_t>(e.uncompressed_length), '\0');
  if (e.compression_type == utils::SDCompType::NO_COMPRESSION) return e.data;
  std::string out(static_cast<size_t>(e.uncompressed_length), '\0');
  // Passes in the capacity of the output buffer. It is checked after the call against the length
  // the extent declared.
  int len = static_cast<int>(out.size());
  EXPECT_EQ(utils::SDDecompress(e.compression_type, e.data.data(), static_cast<int>(e.data.size()),
                                &out[0], &len),
            0);
  EXPECT_EQ(len, e.uncompressed_length);
  return out;
}

// The response's bytes placed at their offsets in a buffer of `size`; no
// byte may be covered twice and, with `full`, every byte must be covered.
std::string Assemble(const ReadResponse& response, int64_t size, bool full = true) {
  std::string out(static_cast<size_t>(size), '\0');
  // Counts how often each byte is written, since an overlap with identical bytes would not show in
  // the output string.
  std::vector<int> covered(static_cast<size_t>(size), 0);
  for (const auto& e : response.extents_data) {
    EXPECT_TRUE(e.__isset.uncompressed_length);
    const std::string bytes = Expand(e);
    EXPECT_LE(e.offset + static_cast<int64_t>(bytes.size()), size);
    // The second condition keeps the writes inside the buffers, because the EXPECT_LE above
    // reports an extent that runs past the end but does not stop the function.
    for (size_t i = 0; i < bytes.size() && e.offset + static_cast<int64_t>(i) < size; ++i) {
      out[e.offset + i] = bytes[i];
      ++covered[e.offset + i];
    }
  }
  for (int64_t i = 0; i < size; ++i) {
    // Stops at the first bad byte; otherwise one missing extent would log a failure for each of
    // its bytes.
    if (covered[i] > 1 || (full && covered[i] == 0)) {
      ADD_FAILURE() << "byte " << i << " covered " << covered[i] << " times";
      break;
    }
  }
  return out;
}

// Returns exactly `size` bytes from `offset`, padding with zeros where the string ends early: a
// 10-byte string with offset 8 and size 4 gives its last 2 bytes and 2 zeros. An offset beyond the
// end of the string makes substr throw, so callers must keep it within range.
std::string Slice(const std::string& s, int64_t offset, int64_t size) {
  std::string out = s.substr(0, static_cast<size_t>(offset + size)).substr(offset);
  out.resize(static_cast<size_t>(size), '\0');
  return out;
}

// Counts messages that contain the text, not occurrences, so a message holding it twice adds one.
int Count(const testing_kit::LogCapture& log, google::LogSeverity sev, const std::string& text) {
  int n = 0;
  for (const auto& m : log.Messages(sev)) n += m.find(text) != std::string::npos;
  return n;
}

// Runs the read helper against real files through a POSIX layer that the tests can script and
// query. Faults set on posix_ reach the reader because fs_ is built on the same object.
class ReadPathTest : public ::testing::Test {
 protected:
  ReadPathTest()
      : posix_(std::make_shared<SeekFaultPosix>()),
        fs_(utils::filesystem::FileSystemInterface::GetDefault(posix_)) {}
  // Runs after a failed assertion too, so a test that stops early does not leave its limit behind.
  // The value is 256 MiB.
  void TearDown() override { FLAGS_max_read_extent_length = 268435456; }

  // Leaves two fields at their defaults: fingerprints stay unset, which means no comparison, and
  // is_last_extent stays true, which means the descriptor is not put in the cache. Tests that need
  // otherwise change the returned request.
  ReadRequest Request(const std::string& path, const Extents& extents, bool sparse) {
    ReadRequest r;
    r.file_path = path;
    for (const auto& e : extents) {
      utils::FileExtentMetadata m;
      m.offset = e.first;
      m.length = e.second;
      r.extents_metadata.push_back(m);
    }
    r.enable_sparse = sparse;
    return r;
  }

  // Errors come back in response.status along with any extents produced before the failure, so a
  // test must look at the status before it relies on the data. With the default arguments the read
  // uses no descriptor cache and collects no latencies.
  ReadResponse Read(const ReadRequest& request,
                    utils::SDCompType::type type = utils::SDCompType::NO_COMPRESSION,
                    const std::shared_ptr<BackupAgentFDCache>& cache = nullptr,
                    BackupAgentUtils::OpLatencies* latencies = nullptr,
                    std::shared_ptr<metrics::Timer> timer = nullptr) {
    ReadResponse response;
    BackupAgentUtils::HandleReadHelper(cache, request, type, &response, timer, fs_, latencies);
    return response;
  }

  testing_kit::TempDir dir_;
  // Must stay declared before fs_: members are initialised in declaration order, and fs_ is
  // constructed from this pointer.
  std::shared_ptr<SeekFaultPosix> posix_;
  std::shared_ptr<utils::filesystem::FileSystemInterface> fs_;
};

TEST_F(ReadPathTest, WholeReadsReturnTheFileBytes) {
  const std::string path = dir_.File("f");
  const std::string content = Pattern(300 * KiB, 'a');
  MakeFile(path, static_cast<int64_t>(content.size()), {{0, content}});
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);

  for (auto type : {utils::SDCompType::NO_COMPRESSION, utils::SDCompType::LZ4,
                    utils::SDCompType::ZSTD}) {
    SCOPED_TRACE(type);
    ReadResponse r = Read(Request(path, {{0, 100 * KiB}, {100 * KiB, 200 * KiB}}, false), type);
    ASSERT_EQ(r.status.code, 0) << r.status.message;
    // The two requested ranges touch at 100 KiB but are not merged; each gets its own response
    // extent.
    ASSERT_EQ(r.extents_data.size(), 2u);
    EXPECT_EQ(r.mtime, st.st_mtime);
    for (const auto& e : r.extents_data) {
      EXPECT_EQ(e.compression_type, type);
      // The field is marked as set even though the request asked for no fingerprints, so a
      // receiver has to look at whether the list is empty.
      EXPECT_TRUE(e.__isset.fingerprints);
      EXPECT_TRUE(e.fingerprints.empty());
      EXPECT_FALSE(e.is_hole);
    }
    // Only uncompressed data can be compared byte for byte here. For the other types Assemble
    // decompresses first.
    if (type == utils::SDCompType::NO_COMPRESSION) {
      EXPECT_EQ(r.extents_data[0].data, content.substr(0, 100 * KiB));
    }
    EXPECT_EQ(Assemble(r, 300 * KiB), content);
  }

  // Only zero-length entries: success with the mtime and nothing else.
  ReadResponse r = Read(Request(path, {{0, 0}, {5, 0}}, true));
  EXPECT_EQ(r.status.code, 0);
  EXPECT_TRUE(r.extents_data.empty());
  EXPECT_EQ(r.mtime, st.st_mtime);
}

TEST_F(ReadPathTest, RequestsRefusedBeforeOpening) {
  const std::string path = dir_.File("f");
  MakeFile(path, 4 * KiB, {{0, Pattern(4 * KiB, 'a')}});
  struct Case {
    const char* name;
    Extents extents;
    utils::SDCompType::type type;
    int64_t limit;
    const char* message;
  };
  // Each case isolates one check. In "over the limit" the first extent is valid and the second is
  // one byte too long, and the whole request must be refused. In "past 2^63" the limit is raised
  // to INT64_MAX so that the length 10 passes, leaving only the end, INT64_MAX - 5 + 10, to
  // overflow.
  const Case cases[] = {
      {"empty", {}, utils::SDCompType::NO_COMPRESSION, 268435456,
       "Empty extents_metadata received in request"},
      {"over the limit", {{0, 10}, {0, 268435457}}, utils::SDCompType::NO_COMPRESSION, 268435456,
       "Invalid extent requested for file "},
      {"negative length", {{0, -1}}, utils::SDCompType::NO_COMPRESSION, 268435456,
       "Invalid extent requested for file "},
      {"negative offset", {{-4096, 10}}, utils::SDCompType::NO_COMPRESSION, 268435456,
       "Invalid extent requested for file "},
      {"past 2^63", {{INT64_MAX - 5, 10}}, utils::SDCompType::NO_COMPRESSION, INT64_MAX,
       "Invalid extent requested for file "},
      // The compressor cannot take 1 GiB, whatever the flag allows.
      {"compressed 1 GiB", {{0, 1 << 30}}, utils::SDCompType::LZ4, INT64_MAX,
       "Invalid extent requested for file "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FLAGS_max_read_extent_length = c.limit;
    auto cache = std::make_shared<BackupAgentFDCache>(8, std::chrono::microseconds(5000000));
    // Counted before the read, so that an unchanged count afterwards shows the refusal came before
    // any open.
    const int opens = posix_->calls("open");
    ReadRequest request = Request(path, c.extents, false);
    // With the default of true the cache would stay empty even after a successful open, and the
    // element count below would prove nothing.
    request.is_last_extent = false;
    ReadResponse r = Read(request, c.type, cache);
    EXPECT_NE(r.status.code, 0);
    EXPECT_NE(r.status.message.find(c.message), std::string::npos) << r.status.message;
    // The empty request is checked by its message alone; the refusals of a specific extent must
    // also fill the exception list.
    if (!c.extents.empty()) {
      ASSERT_FALSE(r.status.excepshuns.empty());
    }
    EXPECT_TRUE(r.extents_data.empty());
    EXPECT_EQ(posix_->calls("open"), opens);
    EXPECT_EQ(cache->GetElementCount(), 0u);
  }
  // The refusal is EINVAL.
  FLAGS_max_read_extent_length = 1000;
  // One byte over the limit of 1000. The errno code is negative by convention here, as in the
  // other tests that check it.
  utils::Status s = utils::Status::FromCommonStatus(Read(Request(path, {{0, 1001}}, false)).status);
  EXPECT_EQ(s.GetErrnoCode(), -EINVAL);
}

TEST_F(ReadPathTest, ReadFailures) {
  const std::string path = dir_.File("f");
  MakeFile(path, 8 * KiB, {{0, Pattern(8 * KiB, 'a')}});

  // The second extent asks for [4 KiB, 12 KiB) of an 8 KiB file. A whole read treats reaching the
  // end of the file as an error, and the 0 in the message is what the read returns there. A sparse
  // read of such a range reports a hole instead.
  ReadResponse r = Read(Request(path, {{0, 4 * KiB}, {4 * KiB, 8 * KiB}}, false));
  EXPECT_NE(r.status.message.find("Error encountered while reading file " + path +
                                  ". Return value: 0"),
            std::string::npos)
      << r.status.message;
  EXPECT_EQ(r.extents_data.size(), 1u);  // the extent before the failure stays
  // A failed response carries no modification time, although one extent was read.
  EXPECT_EQ(r.mtime, 0);

  r = Read(Request(dir_.File("missing"), {{0, 1}}, false));
  EXPECT_NE(r.status.message.find("File open failed: " + dir_.File("missing") + ". Error status: "),
            std::string::npos)
      << r.status.message;

  // Makes a pread claim more bytes than were asked for. The reader must reject such a count
  // instead of using it as a length.
  posix_->OverReportPread(1);
  r = Read(Request(path, {{0, 4 * KiB}}, false));
  EXPECT_NE(r.status.message.find("Single I/O read size greater than expected for " + path),
            std::string::npos)
      << r.status.message;
}

// Data [0,1M), hole [1M,10M), data [10M,11M), and the file's end at 11M.
TEST_F(ReadPathTest, SparseReadsSendHolesWithoutData) {
  const std::string path = dir_.File("sparse");
  const std::string a = Pattern(MiB, 'a');
  const std::string b = Pattern(MiB, 'b');
  MakeFile(path, 11 * MiB, {{0, a}, {10 * MiB, b}});

  ReadResponse r =
      Read(Request(path, {{0, 4 * MiB}, {4 * MiB, 4 * MiB}, {8 * MiB, 4 * MiB}}, true));
  ASSERT_EQ(r.status.code, 0) << r.status.message;
  struct Piece {
    int64_t offset, length;
    bool hole;
  };
  // Layout boundaries split the requested extents, but holes are not joined across them: the hole
  // [1M, 10M) is sent as three pieces because three requests touch it. The last request, [8M,
  // 12M), yields hole, data and a further hole for the megabyte past the end of the file.
  const std::vector<Piece> expected = {{0, MiB, false},          {MiB, 3 * MiB, true},
                                       {4 * MiB, 4 * MiB, true}, {8 * MiB, 2 * MiB, true},
                                       {10 * MiB, MiB, false},   {11 * MiB, MiB, true}};
  ASSERT_EQ(r.extents_data.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    const auto& e = r.extents_data[i];
    EXPECT_EQ(e.offset, expected[i].offset) << i;
    EXPECT_EQ(e.uncompressed_length, expected[i].length) << i;
    EXPECT_EQ(e.is_hole, expected[i].hole) << i;
    if (e.is_hole) {
      EXPECT_TRUE(e.data.empty());
      // Unlike data extents, which mark the field as set even when it is empty.
      EXPECT_FALSE(e.__isset.fingerprints);
      EXPECT_EQ(e.compression_type, utils::SDCompType::NO_COMPRESSION);
    }
  }
  // The buffer is 12 MiB for an 11 MiB file: the final megabyte of zeros is the range past the end
  // that was answered as a hole.
  std::string file = a + std::string(9 * MiB, '\0') + b + std::string(MiB, '\0');
  EXPECT_EQ(Assemble(r, 12 * MiB), file);

  // A hole at the start and one at the end of the file.
  const std::string edges = dir_.File("edges");
  MakeFile(edges, 3 * MiB, {{MiB, b}});
  r = Read(Request(edges, {{0, 3 * MiB}}, true));
  ASSERT_EQ(r.status.code, 0) << r.status.message;
  ASSERT_EQ(r.extents_data.size(), 3u);
  EXPECT_TRUE(r.extents_data[0].is_hole);
  EXPECT_FALSE(r.extents_data[1].is_hole);
  EXPECT_TRUE(r.extents_data[2].is_hole);
  EXPECT_EQ(Assemble(r, 3 * MiB), std::string(MiB, '\0') + b + std::string(MiB, '\0'));
}

// Data [0,4M), hole [4M,5M), data [5M,6M), hole [6M,8M), data [8M,9M).
TEST_F(ReadPathTest, ExtentsInAnyOrderReturnTheSameBytes) {
  const std::string path = dir_.File("layout");
  std::string file(9 * MiB, '\0');
  const std::vector<std::pair<int64_t, std::string>> regions = {
      {0, Pattern(4 * MiB, 'a')}, {5 * MiB, Pattern(MiB, 'b')}, {8 * MiB, Pattern(MiB, 'c')}};
  // Builds the same layout in memory, with zeros for the holes, as the reference for the reads.
  for (const auto& r : regions) file.replace(r.first, r.second.size(), r.second);
  MakeFile(path, 9 * MiB, regions);

  // The reader remembers a hole offset from one extent to the next, and that offset says nothing
  // reliable about ranges lying before the point where it was found. The first order jumps back,
  // the second runs backwards over data and holes, and the third is the plain ascending case.
  const std::vector<Extents> orders = {
      {{0, MiB}, {6 * MiB, MiB}, {5 * MiB, MiB}},  // the third lies below the recorded hole
      {{8 * MiB, MiB}, {7 * MiB, MiB}, {6 * MiB, MiB}, {5 * MiB, MiB}, {4 * MiB, MiB},
       {2 * MiB, 2 * MiB}, {0, 2 * MiB}},
      {{0, 2 * MiB}, {2 * MiB, 2 * MiB}, {4 * MiB, MiB}, {5 * MiB, MiB}, {6 * MiB, MiB},
       {7 * MiB, MiB}, {8 * MiB, MiB}},
  };
  for (const Extents& order : orders) {
    for (auto type : {utils::SDCompType::NO_COMPRESSION, utils::SDCompType::LZ4}) {
      ReadResponse r = Read(Request(path, order, true), type);
      ASSERT_EQ(r.status.code, 0) << r.status.message;
      std::string expected;
      std::string got;
      // Full coverage is not required, since the first order requests only 3 of the 9 MiB.
      // Unrequested bytes stay zero and are left out by Slice.
      const std::string all = Assemble(r, 9 * MiB, false);
      for (const auto& e : order) {
        expected += Slice(file, e.first, e.second);
        got += Slice(all, e.first, e.second);
      }
      // Compared with == so that a mismatch does not print strings of several megabytes.
      EXPECT_TRUE(got == expected) << "order starting at " << order[0].first;
    }
  }
}

TEST_F(ReadPathTest, FileSystemWithoutSeekHoleOrSeekData) {
  const std::string path = dir_.File("f");
  const std::string content = Pattern(256 * KiB, 'a');
  MakeFile(path, 256 * KiB, {{0, content}});
  // From here on the seeks fall back to treating the file as one run of data that ends at its
  // size.
  posix_->NoSparseSupport();

  ReadResponse r = Read(Request(path, {{0, 64 * KiB}, {64 * KiB, 192 * KiB}}, true));
  ASSERT_EQ(r.status.code, 0) << r.status.message;
  EXPECT_EQ(Assemble(r, 256 * KiB), content);

  // Created after the successful read, so the counts below cover just the failing one.
  testing_kit::LogCapture log;
  // The range [128 KiB, 384 KiB) passes the end at 256 KiB. The walk sends the first 128 KiB and
  // then stands at 256 KiB, where the fallback gives that same offset for both data and hole. No
  // progress is possible, so the walk retries and gives up with EINVAL. With real SEEK_DATA the
  // remainder would be answered as a hole.
  r = Read(Request(path, {{128 * KiB, 256 * KiB}}, true));
  const std::string size = std::to_string(256 * KiB);
  EXPECT_NE(r.status.message.find("Invalid state during sparse file traversal. hole_offset=" +
                                  size + ". extent_offset=" + size),
            std::string::npos)
      << r.status.message;
  EXPECT_EQ(utils::Status::FromCommonStatus(r.status).GetErrnoCode(), -EINVAL);
  ASSERT_EQ(r.extents_data.size(), 1u);  // the data up to the end
  EXPECT_EQ(r.extents_data[0].uncompressed_length, 128 * KiB);
  // Three retries are logged, one message for each number; the check after the loop makes sure
  // there is no fourth.
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(Count(log, google::GLOG_ERROR,
                    "Possible sparse file layout changed while reading " + path +
                        ". Retry Count: " + std::to_string(i)),
              1);
  }
  EXPECT_EQ(Count(log, google::GLOG_ERROR, "Retry Count: 4"), 0);
}

// The layout reported by SEEK_DATA and SEEK_HOLE changes between calls, as
// when the file grows or shrinks during the read.
TEST_F(ReadPathTest, LayoutChangingUnderTheWalk) {
  const std::string path = dir_.File("f");
  const std::string content = Pattern(MiB, 'a');
  MakeFile(path, MiB, {{0, content}});
  const int64_t start = 64 * KiB;

  struct Case {
    const char* name;
    int bad_rounds;  // rounds of (SEEK_DATA, SEEK_HOLE) answered wrongly
    int64_t data, hole;
    bool ok;
    std::string message;
  };
  // Three bad rounds use up exactly the three retries, and the next attempt sees the real layout
  // and succeeds. A count of 100 outlasts the retries, so those cases must fail. The start offset
  // is 64 KiB, hence 65536 in the messages; the last case puts the hole at 61440, before the data.
  const Case cases[] = {
      // Data at the offset and a hole there too: the file shrank between the calls.
      {"shrinks, then settles", 3, start, start, true, ""},
      {"keeps shrinking", 100, start, start, false,
       "Invalid state during sparse file traversal. hole_offset=65536. extent_offset=65536"},
      {"data behind the offset", 100, 0, 0, false,
       "Invalid state during sparse file traversal. curr_extent_offset=65536"},
      {"hole before the data", 100, start, start - 4096, false,
       "Invalid state during sparse file traversal. curr_extent_offset=65536"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The script captures both variables by reference and changes them, so they are declared
    // inside the loop to start fresh for each case.
    int rounds = c.bad_rounds;
    bool first = true;
    posix_->ScriptSeeks([&](int64_t offset, int whence, int*) -> int64_t {
      if (first) {  // the question before the walk: a hole right at the start
        first = false;
        // Puts the recorded hole at the start of the extent, so the extent cannot be read whole
        // and has to go through the walk.
        return start;
      }
      if (offset != start || rounds <= 0) return SeekFaultPosix::kPassThrough;
      if (whence == SEEK_DATA) return c.data;
      // Counted down on the SEEK_HOLE answer, which closes a round, so that both answers of a
      // round are wrong together.
      --rounds;
      return c.hole;
    });
    testing_kit::LogCapture log;
    ReadResponse r = Read(Request(path, {{start, MiB - start}}, true));
    if (c.ok) {
      ASSERT_EQ(r.status.code, 0) << r.status.message;
      // Coverage is partial because the first 64 KiB were not requested.
      EXPECT_EQ(Slice(Assemble(r, MiB, false), start, MiB - start), content.substr(start));
      EXPECT_EQ(Count(log, google::GLOG_ERROR, "Retry Count: 3"), 1);
      EXPECT_EQ(Count(log, google::GLOG_ERROR, "Retry Count: 4"), 0);
    } else {
      EXPECT_NE(r.status.message.find(c.message), std::string::npos) << r.status.message;
      for (int i = 1; i <= 3; ++i) {
        EXPECT_EQ(Count(log, google::GLOG_ERROR,
                        "Possible sparse file layout changed while reading " + path +
                            ". Retry Count: " + std::to_string(i)),
                  1);
      }
      // The walk fails at the very start of the extent, so there is nothing to send before the
      // error.
      EXPECT_TRUE(r.extents_data.empty());
    }
  }
}

TEST_F(ReadPathTest, SeekFailuresInsideTheWalk) {
  const std::string path = dir_.File("f");
  MakeFile(path, 2 * MiB, {{MiB, Pattern(MiB, 'a')}});
  for (int failing : {SEEK_DATA, SEEK_HOLE}) {
    int seek_holes = 0;
    posix_->ScriptSeeks([&](int64_t, int whence, int* err) -> int64_t {
      // Lets the first SEEK_HOLE through: it is asked before the walk, where a failure is
      // tolerated, as the second half of this test shows. The counter advances only for SEEK_HOLE
      // because of the short circuit.
      if (whence == SEEK_HOLE && ++seek_holes == 1) return SeekFaultPosix::kPassThrough;
      if (whence != failing) return SeekFaultPosix::kPassThrough;
      *err = EIO;
      return -1;
    });
    ReadResponse r = Read(Request(path, {{0, 2 * MiB}}, true));
    // The offsets follow from the layout, a hole in [0, 1 MiB) and then data. SEEK_DATA fails on
    // its first call at 0. SEEK_HOLE fails after SEEK_DATA has moved the walk on to 1 MiB.
    const std::string expected = failing == SEEK_DATA
                                     ? "lseek for data failed for " + path + ". Offset: 0. Error: "
                                     : "lseek for hole failed for " + path + ". Offset: " +
                                           std::to_string(MiB) + ". Error: ";
    EXPECT_NE(r.status.message.find(expected), std::string::npos) << r.status.message;
    EXPECT_EQ(utils::Status::FromCommonStatus(r.status).GetErrnoCode(), -EIO);
  }

  // A failed first SEEK_HOLE reads that extent whole; the following ones
  // walk, starting with SEEK_DATA.
  bool first = true;
  posix_->ScriptSeeks([&](int64_t, int, int* err) -> int64_t {
    if (!first) return SeekFaultPosix::kPassThrough;
    first = false;
    *err = EIO;
    return -1;
  });
  testing_kit::LogCapture log;
  // The record of seeks also holds those of the reads above, so this read's calls start at this
  // index.
  const size_t before = posix_->seeks().size();
  ReadResponse r = Read(Request(path, {{0, MiB}, {MiB, MiB}}, true));
  ASSERT_EQ(r.status.code, 0) << r.status.message;
  // The failure costs just a warning; the read itself succeeds.
  EXPECT_EQ(Count(log, google::GLOG_WARNING, "SEEK_HOLE failed for file " + path), 1);
  ASSERT_EQ(r.extents_data.size(), 2u);
  EXPECT_FALSE(r.extents_data[0].is_hole);  // read whole: zeros sent as data
  const auto seeks = posix_->seeks();
  ASSERT_GE(seeks.size(), before + 2);
  // The entry at `before` is the failed SEEK_HOLE. The next one being SEEK_DATA at 1 MiB shows
  // that the question before the walk is not asked again for the second extent.
  EXPECT_EQ(seeks[before + 1], std::make_pair(int{SEEK_DATA}, MiB));
}

// Fingerprint comparison on whole reads of 64 KiB-aligned extents.
TEST_F(ReadPathTest, FingerprintsSendOnlyChangedBlocks) {
  const std::string path = dir_.File("f");
  std::string content = Pattern(MiB, 'a');
  MakeFile(path, MiB, {{0, content}});
  const Extents extents = {{0, 256 * KiB}, {256 * KiB, 256 * KiB}, {512 * KiB, 512 * KiB}};

  // First pass: fingerprints set but empty.
  ReadRequest request = Request(path, extents, false);
  // A list that is set but empty matches no block, so all the data is sent, and it makes the
  // reader return fingerprints. An unset field returns none.
  for (auto& m : request.extents_metadata) m.__set_fingerprints({});
  ReadResponse first = Read(request);
  ASSERT_EQ(first.status.code, 0) << first.status.message;
  ASSERT_EQ(first.extents_data.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const auto& e = first.extents_data[i];
    EXPECT_EQ(e.offset, extents[i].first);
    EXPECT_EQ(e.uncompressed_length, extents[i].second);
    ASSERT_EQ(e.fingerprints.size(), static_cast<size_t>(extents[i].second / kBlock));
    for (size_t b = 0; b < e.fingerprints.size(); ++b) {
      EXPECT_EQ(e.fingerprints[b], Sha1(content.substr(e.offset + b * kBlock, kBlock)));
    }
    // Pairing by index works because the response holds one extent for each requested one, in the
    // same order.
    request.extents_metadata[i].__set_fingerprints(e.fingerprints);
  }

  // Second pass with them: nothing to send.
  ReadResponse second = Read(request);
  ASSERT_EQ(second.status.code, 0) << second.status.message;
  EXPECT_TRUE(second.extents_data.empty());

  // One block changed: exactly that block comes back.
  const int64_t changed = 6 * kBlock;
  const int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_EQ(::pwrite(fd, "changed", 7, changed + 100), 7);
  ::close(fd);
  for (auto type : {utils::SDCompType::NO_COMPRESSION, utils::SDCompType::LZ4}) {
    // The request still carries the fingerprints from before the write, so both compression types
    // find the same single difference.
    ReadResponse third = Read(request, type);
    ASSERT_EQ(third.status.code, 0) << third.status.message;
    ASSERT_EQ(third.extents_data.size(), 1u);
    const auto& e = third.extents_data[0];
    EXPECT_EQ(e.offset, changed);
    EXPECT_EQ(e.uncompressed_length, kBlock);
    ASSERT_EQ(e.fingerprints.size(), 1u);
    // Computes the digest with outside tools, so that an error shared by the reader and the Sha1
    // helper cannot hide. The fingerprint covers the uncompressed block, so the same value is
    // expected for LZ4.
    const std::string cmd = "dd if=" + path + " bs=65536 skip=6 count=1 2>/dev/null | sha1sum";
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char line[128] = {0};
    ASSERT_NE(::fgets(line, sizeof(line), p), nullptr);
    ::pclose(p);
    // The output of sha1sum begins with the 40 hex digits of the digest, followed by the file name
    // field.
    EXPECT_EQ(Hex(e.fingerprints[0]), std::string(line, 40));
    std::string now;
    // Reads the file again because `content` still holds the bytes from before the change.
    ASSERT_TRUE(testing_kit::ReadWholeFile(path, &now));
    EXPECT_EQ(Expand(e), now.substr(changed, kBlock));
  }
}

TEST_F(ReadPathTest, FingerprintRunsAndWhenTheyAreIgnored) {
  const std::string path = dir_.File("f");
  const std::string content = Pattern(MiB, 'a');
  MakeFile(path, MiB, {{0, content}});
  std::vector<std::string> fps;
  for (int b = 0; b < 4; ++b) fps.push_back(Sha1(content.substr(b * kBlock, kBlock)));
  std::vector<std::string> third_differs = fps;
  // Flipping one bit of one digest is enough to make that block count as changed.
  third_differs[2][0] ^= 1;

  struct Case {
    const char* name;
    int64_t offset, length;
    std::vector<std::string> known;
    // (offset, length, fingerprint count) of each data extent sent.
    std::vector<std::tuple<int64_t, int64_t, size_t>> sent;
  };
  // Blocks without a known fingerprint are sent: with 5 blocks and 4 fingerprints, the fifth goes
  // out. A short tail is a block of its own, so 4 blocks plus 10 bytes sends those 10 with one
  // fingerprint. Separate differences give separate extents. When the offset is not a multiple of
  // 64 KiB, or the length is below one block, the known list is ignored and the whole range is
  // sent with no fingerprints.
  const Case cases[] = {
      {"third differs", 0, 4 * kBlock, third_differs, {{2 * kBlock, kBlock, 1}}},
      {"all match", 0, 4 * kBlock, fps, {}},
      {"fifth block unknown", 0, 5 * kBlock, fps, {{4 * kBlock, kBlock, 1}}},
      {"short last block", 0, 4 * kBlock + 10, fps, {{4 * kBlock, 10, 1}}},
      {"first and last differ", 0, 4 * kBlock, {"x", fps[1], fps[2], "y"},
       {{0, kBlock, 1}, {3 * kBlock, kBlock, 1}}},
      {"unaligned offset", 4096, 4 * kBlock, fps, {{4096, 4 * kBlock, 0}}},
      {"shorter than a block", 0, kBlock - 1, fps, {{0, kBlock - 1, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReadRequest request = Request(path, {{c.offset, c.length}}, false);
    request.extents_metadata[0].__set_fingerprints(c.known);
    ReadResponse r = Read(request);
    ASSERT_EQ(r.status.code, 0) << r.status.message;
    ASSERT_EQ(r.extents_data.size(), c.sent.size());
    for (size_t i = 0; i < c.sent.size(); ++i) {
      const auto& e = r.extents_data[i];
      EXPECT_EQ(e.offset, std::get<0>(c.sent[i]));
      EXPECT_EQ(e.uncompressed_length, std::get<1>(c.sent[i]));
      EXPECT_EQ(e.data, content.substr(e.offset, e.uncompressed_length));
      ASSERT_EQ(e.fingerprints.size(), std::get<2>(c.sent[i]));
      if (!e.fingerprints.empty()) {
        // The block may be shorter than 64 KiB: in "short last block" the digest covers just 10
        // bytes.
        const int64_t first_block = std::min(kBlock, e.uncompressed_length);
        EXPECT_EQ(e.fingerprints[0], Sha1(content.substr(e.offset, first_block)));
      }
    }
  }

  // Data found by the sparse walk is never compared: an extent that ends at
  // the recorded hole offset (the file's end) is sent even though it matches.
  ReadRequest request = Request(path, {{0, 4 * kBlock}, {12 * kBlock, 4 * kBlock}}, true);
  request.extents_metadata[0].__set_fingerprints(fps);
  std::vector<std::string> tail;
  for (int b = 12; b < 16; ++b) tail.push_back(Sha1(content.substr(b * kBlock, kBlock)));
  request.extents_metadata[1].__set_fingerprints(tail);
  ReadResponse r = Read(request);
  ASSERT_EQ(r.status.code, 0) << r.status.message;
  ASSERT_EQ(r.extents_data.size(), 1u);
  EXPECT_EQ(r.extents_data[0].offset, 12 * kBlock);
  EXPECT_TRUE(r.extents_data[0].fingerprints.empty());
}

TEST_F(ReadPathTest, DescriptorsOfTheJobCache) {
  const std::string path = dir_.File("f");
  MakeFile(path, 8 * KiB, {{0, Pattern(8 * KiB, 'a')}});
  auto cache = std::make_shared<BackupAgentFDCache>(8, std::chrono::microseconds(5000000));

  ReadRequest last = Request(path, {{0, 4 * KiB}}, false);
  ASSERT_EQ(Read(last, utils::SDCompType::NO_COMPRESSION, cache).status.code, 0);
  EXPECT_EQ(cache->GetElementCount(), 0u);  // is_last_extent defaults to true

  ReadRequest more = last;
  // Announces further reads of the file, which is what makes the reader keep the descriptor in the
  // cache.
  more.is_last_extent = false;
  const int opens = posix_->calls("open");
  ASSERT_EQ(Read(more, utils::SDCompType::NO_COMPRESSION, cache).status.code, 0);
  // One uncached open: the O_PATH pin of the path, then the open through
  // /proc/self/fd of what it pinned.
  EXPECT_EQ(posix_->calls("open"), opens + 2);
  ASSERT_NE(cache->Get(path, O_RDONLY), nullptr);
  // The last-extent mark stops a new descriptor from being cached but does not remove one that is
  // already there.
  ASSERT_EQ(Read(last, utils::SDCompType::NO_COMPRESSION, cache).status.code, 0);
  EXPECT_EQ(posix_->calls("open"), opens + 2);  // served from the cache, and kept
  EXPECT_NE(cache->Get(path, O_RDONLY), nullptr);

  // A failure purges it; the next read opens the file again.
  ReadResponse r = Read(Request(path, {{0, 16 * KiB}}, false), utils::SDCompType::NO_COMPRESSION,
                        cache);
  EXPECT_NE(r.status.code, 0);
  EXPECT_EQ(cache->Get(path, O_RDONLY), nullptr);

  // A descriptor that the write path cached for the same file is not used.
  auto writer = std::make_shared<utils::filesystem::ScopedFD>(path, fs_);
  ASSERT_GE(writer->Open(O_WRONLY), 0);
  // Entries are told apart by path and open flags. A write-only descriptor cannot serve a read, so
  // the reader must open its own, and both entries then exist side by side.
  cache->Put(path, O_WRONLY, writer);
  r = Read(more, utils::SDCompType::NO_COMPRESSION, cache);
  ASSERT_EQ(r.status.code, 0) << r.status.message;
  EXPECT_EQ(cache->Get(path, O_WRONLY), writer);
  EXPECT_NE(cache->Get(path, O_RDONLY), nullptr);
}

TEST_F(ReadPathTest, LatencySamplesAndTimer) {
  const std::string path = dir_.File("f");
  MakeFile(path, 3 * MiB, {{0, Pattern(MiB, 'a')}, {2 * MiB, Pattern(MiB, 'b')}});
  BackupAgentUtils::OpLatencies latencies;
  auto timer = std::make_shared<metrics::Timer>();
  // The first SEEK_HOLE finds the hole at 1 MiB, so the first megabyte is read without a further
  // seek, and the walk covers the rest.
  ReadResponse r = Read(Request(path, {{0, 3 * MiB}}, true), utils::SDCompType::NO_COMPRESSION,
                        nullptr, &latencies, timer);
  ASSERT_EQ(r.status.code, 0) << r.status.message;
  // Opened once; two data reads; SEEK_DATA at 1M (hole), SEEK_DATA and
  // SEEK_HOLE at 2M; the first SEEK_HOLE is not timed.
  EXPECT_EQ(latencies[FilesystemOperations::KERNEL_OPEN].size(), 1u);
  EXPECT_EQ(latencies[FilesystemOperations::KERNEL_READ].size(), 2u);
  EXPECT_EQ(latencies[FilesystemOperations::KERNEL_LSEEK].size(), 3u);
  // The POSIX layer records all the seeks, including the untimed first one, hence one more than
  // the latency samples.
  EXPECT_EQ(posix_->seeks().size(), 4u);
  // The timer advances once for each of the two data reads; the hole adds nothing.
  EXPECT_EQ(timer->GetCount(), 2u);
}

TEST(ReadPathFreeFunctionsTest, SeekHoleSupportAndFallbacks) {
  EXPECT_EQ(check_seek_hole_supported(), 0);
  testing_kit::TempDir dir;
  const std::string path = dir.File("f");
  ASSERT_TRUE(testing_kit::WriteWholeFile(path, std::string(5000, 'x')));
  auto posix = std::make_shared<SeekFaultPosix>();
  posix->NoSparseSupport();
  const int fd = ::open(path.c_str(), O_RDONLY);
  // Without support the file counts as data throughout: the next hole is at the end, 5000, and the
  // next data is at the offset asked about, 10.
  EXPECT_EQ(lseek_hole(fd, 10, posix), 5000);
  EXPECT_EQ(lseek_data(fd, 10, posix), 10);
  // ENXIO is the normal answer for an offset with no data after it, not a sign of missing support.
  // It must reach the caller unchanged, since falling back here would report data at 6000 in a
  // 5000-byte file.
  posix->ScriptSeeks([](int64_t, int, int* err) {
    *err = ENXIO;
    return int64_t{-1};
  });
  // Cleared so that the check below sees the value set by this call and not one left from earlier.
  errno = 0;
  EXPECT_EQ(lseek_data(fd, 6000, posix), -1);
  EXPECT_EQ(errno, ENXIO);
  ::close(fd);
}

}  // namespace
}  // namespace vxa
