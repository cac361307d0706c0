// Speed of a restore through the fileset service over mutual TLS on
// loopback: a tree of 16 MiB files (VLM_BENCH_BYTES in all, default 64 MiB)
// made by one bulk prepare-write and bulk writes of 1 MiB LZ4 extents,
// against decompressing the same extents with liblz4 and writing them with
// pwrite in process, on the same file system in the same run. A row of the
// benchmark table (bench/row.h), target at least 0.6, enforced only when
// VLM_BENCH_ENFORCE is set (sanitizer and shared-machine runs are noisy).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <lz4.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "bench/corpus.h"
#include "bench/gtest_row.h"
#include "fileset_bench_server.h"
#include "testing/temp_dir.h"
#include "utils/compression.h"

namespace {

constexpr int64_t kMiB = int64_t{1} << 20;
constexpr int64_t kFileBytes = 16 * kMiB;
constexpr int64_t kExtent = kMiB;
constexpr int kDirs = 4;
constexpr int kRuns = 3;
// Compressed bytes per bulk write call, well inside the 256 MiB message cap.
constexpr size_t kBytesPerCall = 64 * kMiB;

struct SourceFile {
  std::string name;  // below the restore root
  std::string data;
  std::vector<utils::FileExtent> extents;  // LZ4, 1 MiB each
};

std::vector<SourceFile> MakeTree(int64_t total) {
  std::vector<SourceFile> files(static_cast<size_t>(std::max<int64_t>(1, total / kFileBytes)));
  std::string packed(static_cast<size_t>(
                         utils::SDCompressBound(utils::SDCompType::LZ4, static_cast<int>(kExtent))),
                     '\0');
  for (size_t i = 0; i < files.size(); ++i) {
    SourceFile& f = files[i];
    f.name = "d" + std::to_string(i % kDirs) + "/f" + std::to_string(i);
    f.data = vlm_bench::TextCorpus(static_cast<size_t>(kFileBytes), static_cast<unsigned>(i + 1));
    for (int64_t off = 0; off < kFileBytes; off += kExtent) {
      int len = static_cast<int>(packed.size());
      utils::SDCompress(utils::SDCompType::LZ4, f.data.data() + off, static_cast<int>(kExtent),
                        &packed[0], &len);
      utils::FileExtent e;
      e.offset = off;
      e.compression_type = utils::SDCompType::LZ4;
      e.__set_uncompressed_length(kExtent);
      e.data.assign(packed, 0, static_cast<size_t>(len));
      f.extents.push_back(std::move(e));
    }
  }
  return files;
}

vxa::RequestContext Context() {
  vxa::RequestContext c;
  c.ndc_tag = "bench";
  c.__set_job_context(common::JobContext());
  c.job_context.job_type = "FILESET_RESTORE";
  c.job_context.job_id = "restore-bench";
  return c;
}

void ServiceRestore(vxa::BackupAgentFilesetClient* client, const std::vector<SourceFile>& files,
                    const std::string& root) {
  vxa::BulkPrepareWriteRequest prepare;
  prepare.context = Context();
  for (const SourceFile& f : files) {
    vxa::PrepareWriteRequest p;
    p.path = root + "/" + f.name;
    p.size = kFileBytes;
    prepare.prepare_requests.push_back(p);
  }
  vxa::BulkPrepareWriteResponse prepared;
  client->handleBulkPrepareWrite(prepared, prepare);
  ASSERT_EQ(common::StatusCode::OK, prepared.status.code) << prepared.status.message;
  for (const common::Status& s : prepared.prepare_responses) {
    ASSERT_EQ(common::StatusCode::OK, s.code) << s.message;
  }
  for (size_t first = 0; first < files.size();) {
    vxa::BulkWriteRequest writes;
    writes.context = Context();
    size_t bytes = 0;
    for (; first < files.size() && (writes.write_requests.empty() || bytes < kBytesPerCall);
         ++first) {
      vxa::WriteRequest w;
      w.file_path = root + "/" + files[first].name;
      w.extents_data = files[first].extents;
      w.is_last_extent = true;
      for (const utils::FileExtent& e : w.extents_data) bytes += e.data.size();
      writes.write_requests.push_back(std::move(w));
    }
    vxa::BulkWriteResponse written;
    client->handleBulkWrite(written, writes);
    ASSERT_EQ(writes.write_requests.size(), written.write_responses.size());
    for (const vxa::WriteResponse& r : written.write_responses) {
      ASSERT_EQ(common::StatusCode::OK, r.status.code) << r.status.message;
    }
  }
}

// The baseline: liblz4 and pwrite, one file after another.
void InProcessRestore(const std::vector<SourceFile>& files, const std::string& root) {
  std::vector<char> buf(static_cast<size_t>(kExtent));
  for (const SourceFile& f : files) {
    const std::string path = root + "/" + f.name;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(0, ::ftruncate(fd, kFileBytes));
    for (const utils::FileExtent& e : f.extents) {
      const int n = LZ4_decompress_safe(e.data.data(), buf.data(), static_cast<int>(e.data.size()),
                                        static_cast<int>(buf.size()));
      ASSERT_EQ(n, kExtent);
      ASSERT_EQ(n, ::pwrite(fd, buf.data(), static_cast<size_t>(n), e.offset));
    }
    ASSERT_EQ(0, ::close(fd));
  }
}

// Empty directories for a restore into root.
void FreshRoot(const std::string& root) {
  ASSERT_EQ(0, std::system(("rm -rf '" + root + "'").c_str()));
  ASSERT_EQ(0, ::mkdir(root.c_str(), 0755));
  for (int d = 0; d < kDirs; ++d) {
    ASSERT_EQ(0, ::mkdir((root + "/d" + std::to_string(d)).c_str(), 0755));
  }
}

TEST(FilesetRestoreBench, TlsBulkWritesAgainstLz4AndPwrite) {
  const int64_t total = static_cast<int64_t>(vlm_bench::Bytes(64 * kMiB));
  const std::vector<SourceFile> files = MakeTree(total);
  const double bytes = static_cast<double>(files.size()) * kFileBytes;
  testing_kit::TempDir tmp;
  const std::string ours = tmp.File("ours");
  const std::string theirs = tmp.File("theirs");

  fileset_bench::FilesetBenchServer server;
  vxa::BackupAgentFilesetClient* client = server.Connect();
  double best_ours = 1e30;
  double best_theirs = 1e30;
  for (int r = 0; r < kRuns; ++r) {
    FreshRoot(theirs);
    best_theirs = std::min(best_theirs, vlm_bench::Seconds([&] { InProcessRestore(files, theirs); }));
    FreshRoot(ours);
    best_ours = std::min(best_ours, vlm_bench::Seconds([&] { ServiceRestore(client, files, ours); }));
    ASSERT_FALSE(HasFatalFailure());
  }
  for (const SourceFile& f : files) {
    std::string got;
    ASSERT_TRUE(testing_kit::ReadWholeFile(ours + "/" + f.name, &got)) << f.name;
    ASSERT_TRUE(got == f.data) << f.name << " was restored with other bytes";
  }
  vlm_bench::CheckRow("restore of a " + std::to_string(static_cast<int64_t>(bytes) / kMiB) +
                          " MiB tree over mutual TLS (bulk prepare-write and LZ4 bulk writes) "
                          "vs liblz4 + pwrite",
                      vlm_bench::MiBPerSecond(bytes, best_ours),
                      vlm_bench::MiBPerSecond(bytes, best_theirs), "MiB/s",
                      vlm_bench::AtLeast(0.6));
}

}  // namespace
