// Speed of a restore through the fileset service over mutual TLS on
// loopback: a tree of files (VLM_BENCH_BYTES in all, default 64 MiB; 16 MiB
// each, smaller for small trees so that eight connections get a share each)
// made by bulk prepare-writes and bulk writes of 1 MiB LZ4 extents. Rows of
// the benchmark table (bench/row.h):
// - one connection against its serial bound, target 0.9: one connection is
//   served by one thread that receives, decompresses and writes, and answers
//   in turn, so it cannot beat decompressing the same extents with liblz4
//   and writing them with pwrite in process plus the transport alone
//   carrying the same requests (a TransportOnlyHandler on the same server,
//   fileset_bench_server.h), both measured in the same run on the same file
//   system;
// - the tree split among 4 connections restoring at once, and among 8,
//   each against its serial bound at as many connections, built as the one
//   connection's is: the same in-process work on n threads (the tree split
//   as among the connections) plus the transport alone carrying the same
//   requests on n connections at once, target 0.9. The split keeps the data
//   written per run that of one tree, within what the kernel holds dirty.
// Rates are best of a few runs taken in turns, printed always and enforced
// only when VLM_BENCH_ENFORCE is set (sanitizer and shared-machine runs are
// noisy).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <lz4.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/corpus.h"
#include "bench/gtest_row.h"
#include "fileset_bench_server.h"
#include "testing/temp_dir.h"
#include "utils/compression.h"

namespace {

constexpr int64_t kMiB = int64_t{1} << 20;
constexpr int64_t kMaxFileBytes = 16 * kMiB;
constexpr int64_t kExtent = kMiB;
constexpr int kDirs = 4;
constexpr int kRuns = 5;
constexpr int kConnections = 8;
// Compressed bytes per bulk write call, well inside the 256 MiB message cap,
// and small enough that each of eight connections makes a few calls, so
// that the connections do not all receive and then all write in lock-step.
constexpr size_t kBytesPerCall = 16 * kMiB;

struct SourceFile {
  std::string name;  // below the restore root
  int64_t size = 0;
  std::string data;
  std::vector<utils::FileExtent> extents;  // LZ4, 1 MiB each
};

std::vector<SourceFile> MakeTree(int64_t total) {
  const int64_t file_bytes =
      std::max(kExtent, std::min(kMaxFileBytes, total / kConnections / kExtent * kExtent));
  std::vector<SourceFile> files(static_cast<size_t>(std::max<int64_t>(1, total / file_bytes)));
  std::string packed(static_cast<size_t>(
                         utils::SDCompressBound(utils::SDCompType::LZ4, static_cast<int>(kExtent))),
                     '\0');
  for (size_t i = 0; i < files.size(); ++i) {
    SourceFile& f = files[i];
    f.name = "d" + std::to_string(i % kDirs) + "/f" + std::to_string(i);
    f.size = file_bytes;
    f.data = vlm_bench::TextCorpus(static_cast<size_t>(file_bytes), static_cast<unsigned>(i + 1));
    for (int64_t off = 0; off < file_bytes; off += kExtent) {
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

// The files of one connection's share: every n-th from `first`.
std::vector<size_t> Share(size_t files, size_t first, size_t n) {
  std::vector<size_t> share;
  for (size_t i = first; i < files; i += n) share.push_back(i);
  return share;
}

// Restores the files of share below root through client: one bulk
// prepare-write, then bulk writes of about kBytesPerCall compressed bytes.
// The extents are moved into each request and back after it, so the client
// side copies nothing. With a null client nothing is sent and *wire_bytes
// gets the requests' encoded size.
void ServiceRestore(vxa::BackupAgentFilesetClient* client, std::vector<SourceFile>* files,
                    const std::vector<size_t>& share, const std::string& root,
                    double* wire_bytes = nullptr) {
  vxa::BulkPrepareWriteRequest prepare;
  prepare.context = Context();
  for (size_t i : share) {
    vxa::PrepareWriteRequest p;
    p.path = root + "/" + (*files)[i].name;
    p.size = (*files)[i].size;
    prepare.prepare_requests.push_back(p);
  }
  if (client == nullptr) {
    *wire_bytes += fileset_bench::EncodedBytes(prepare);
  } else {
    vxa::BulkPrepareWriteResponse prepared;
    client->handleBulkPrepareWrite(prepared, prepare);
    ASSERT_EQ(common::StatusCode::OK, prepared.status.code) << prepared.status.message;
    for (const common::Status& s : prepared.prepare_responses) {
      ASSERT_EQ(common::StatusCode::OK, s.code) << s.message;
    }
  }
  for (size_t next = 0; next < share.size();) {
    vxa::BulkWriteRequest writes;
    writes.context = Context();
    size_t bytes = 0;
    const size_t first = next;
    for (; next < share.size() && (writes.write_requests.empty() || bytes < kBytesPerCall);
         ++next) {
      SourceFile& f = (*files)[share[next]];
      vxa::WriteRequest w;
      w.file_path = root + "/" + f.name;
      for (const utils::FileExtent& e : f.extents) bytes += e.data.size();
      w.extents_data = std::move(f.extents);
      w.is_last_extent = true;
      writes.write_requests.push_back(std::move(w));
    }
    vxa::BulkWriteResponse written;
    if (client == nullptr) {
      *wire_bytes += fileset_bench::EncodedBytes(writes);
    } else {
      client->handleBulkWrite(written, writes);
    }
    for (size_t k = first; k < next; ++k) {
      (*files)[share[k]].extents = std::move(writes.write_requests[k - first].extents_data);
    }
    if (client == nullptr) continue;
    ASSERT_EQ(writes.write_requests.size(), written.write_responses.size());
    for (const vxa::WriteResponse& r : written.write_responses) {
      ASSERT_EQ(common::StatusCode::OK, r.status.code) << r.status.message;
    }
  }
}

// The tree split among clients.size() connections restoring at once.
void ConcurrentRestore(const std::vector<vxa::BackupAgentFilesetClient*>& clients,
                       std::vector<SourceFile>* files, const std::string& root) {
  std::vector<std::thread> threads;
  for (size_t k = 0; k < clients.size(); ++k) {
    threads.emplace_back([&, k] {
      ServiceRestore(clients[k], files, Share(files->size(), k, clients.size()), root);
    });
  }
  for (std::thread& t : threads) t.join();
}

// The in-process work: liblz4 and pwrite, one file of share after another.
void InProcessRestore(const std::vector<SourceFile>& files, const std::vector<size_t>& share,
                      const std::string& root) {
  std::vector<char> buf(static_cast<size_t>(kExtent));
  for (size_t i : share) {
    const SourceFile& f = files[i];
    const std::string path = root + "/" + f.name;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(0, ::ftruncate(fd, f.size));
    for (const utils::FileExtent& e : f.extents) {
      const int n = LZ4_decompress_safe(e.data.data(), buf.data(), static_cast<int>(e.data.size()),
                                        static_cast<int>(buf.size()));
      ASSERT_EQ(n, kExtent);
      ASSERT_EQ(n, ::pwrite(fd, buf.data(), static_cast<size_t>(n), e.offset));
    }
    ASSERT_EQ(0, ::close(fd));
  }
}

// The same on n threads, the tree split as among connections: how far the
// machine's own writing scales.
void ConcurrentInProcessRestore(int n, const std::vector<SourceFile>& files,
                                const std::string& root) {
  std::vector<std::thread> threads;
  for (int k = 0; k < n; ++k) {
    threads.emplace_back([&, k] {
      InProcessRestore(files, Share(files.size(), static_cast<size_t>(k), static_cast<size_t>(n)),
                       root);
    });
  }
  for (std::thread& t : threads) t.join();
}

void RemoveRoot(const std::string& root) {
  ASSERT_EQ(0, std::system(("rm -rf '" + root + "'").c_str()));
}

// Empty directories for a restore into root. Removing the tree of the run
// before also drops its dirty pages, so that no run waits for another's.
void FreshRoot(const std::string& root) {
  RemoveRoot(root);
  ASSERT_EQ(0, ::mkdir(root.c_str(), 0755));
  for (int d = 0; d < kDirs; ++d) {
    ASSERT_EQ(0, ::mkdir((root + "/d" + std::to_string(d)).c_str(), 0755));
  }
}

void ExpectRestored(const std::vector<SourceFile>& files, const std::string& root) {
  for (const SourceFile& f : files) {
    std::string got;
    ASSERT_TRUE(testing_kit::ReadWholeFile(root + "/" + f.name, &got)) << f.name;
    ASSERT_TRUE(got == f.data) << f.name << " was restored with other bytes";
  }
}

TEST(FilesetRestoreBench, TlsBulkWritesAgainstSerialBoundAndOnFourAndEightConnections) {
  const int64_t total = static_cast<int64_t>(vlm_bench::Bytes(64 * kMiB));
  std::vector<SourceFile> files = MakeTree(total);
  double bytes = 0;
  for (const SourceFile& f : files) bytes += static_cast<double>(f.size);
  testing_kit::TempDir tmp;
  const std::string ours = tmp.File("ours");
  const std::string theirs = tmp.File("theirs");
  const std::vector<size_t> all = Share(files.size(), 0, 1);

  fileset_bench::FilesetBenchServer server;
  std::vector<vxa::BackupAgentFilesetClient*> clients;
  for (int i = 0; i < kConnections; ++i) clients.push_back(server.Connect());
  auto transport = std::make_shared<fileset_bench::TransportOnlyHandler>();
  fileset_bench::FilesetBenchServer transport_server(transport);
  std::vector<vxa::BackupAgentFilesetClient*> transport_clients;
  for (int i = 0; i < kConnections; ++i) transport_clients.push_back(transport_server.Connect());
  vxa::BackupAgentFilesetClient* transport_client = transport_clients[0];
  double wire_bytes = 0;
  ServiceRestore(nullptr, &files, all, ours, &wire_bytes);

  // The kinds of run take turns, so that a change in the machine's load
  // reaches all of them; each keeps its best.
  double in_process = 1e30, wire = 1e30, one = 1e30, four = 1e30, eight = 1e30;
  double in_process_four = 1e30, in_process_eight = 1e30, wire_four = 1e30, wire_eight = 1e30;
  for (int r = 0; r < kRuns; ++r) {
    const bool last = r + 1 == kRuns;
    // The baselines (in process, then the transport alone) and ours, each
    // first in every other run.
    auto baselines = [&] {
      FreshRoot(theirs);
      in_process = std::min(in_process,
                            vlm_bench::Seconds([&] { InProcessRestore(files, all, theirs); }));
      FreshRoot(theirs);
      in_process_four = std::min(in_process_four, vlm_bench::Seconds([&] {
        ConcurrentInProcessRestore(4, files, theirs);
      }));
      FreshRoot(theirs);
      in_process_eight = std::min(in_process_eight, vlm_bench::Seconds([&] {
        ConcurrentInProcessRestore(8, files, theirs);
      }));
      RemoveRoot(theirs);
      wire = std::min(wire, vlm_bench::Seconds([&] {
        ServiceRestore(transport_client, &files, all, ours);
      }));
      wire_four = std::min(wire_four, vlm_bench::Seconds([&] {
        ConcurrentRestore({transport_clients.begin(), transport_clients.begin() + 4}, &files,
                          ours);
      }));
      wire_eight = std::min(wire_eight, vlm_bench::Seconds([&] {
        ConcurrentRestore(transport_clients, &files, ours);
      }));
    };
    auto service = [&] {
      FreshRoot(ours);
      one = std::min(one,
                     vlm_bench::Seconds([&] { ServiceRestore(clients[0], &files, all, ours); }));
      if (last) ExpectRestored(files, ours);
      FreshRoot(ours);
      four = std::min(four, vlm_bench::Seconds([&] {
        ConcurrentRestore({clients.begin(), clients.begin() + 4}, &files, ours);
      }));
      if (last) ExpectRestored(files, ours);
      FreshRoot(ours);
      eight =
          std::min(eight, vlm_bench::Seconds([&] { ConcurrentRestore(clients, &files, ours); }));
      if (last) ExpectRestored(files, ours);
      RemoveRoot(ours);
    };
    vlm_bench::InTurn(r, service, baselines);
    ASSERT_FALSE(HasFatalFailure());
  }

  vlm_bench::SerialBound bound;
  bound.bytes = bytes;
  bound.work_seconds = in_process;
  bound.wire_bytes = wire_bytes;
  bound.wire_seconds = wire;
  const double one_rate = vlm_bench::MiBPerSecond(bytes, one);
  const std::string tree =
      "restore of a " + std::to_string(static_cast<int64_t>(bytes) / kMiB) + " MiB tree over ";
  vlm_bench::CheckRow(tree + "one mutual-TLS connection (bulk prepare-write and LZ4 bulk writes) "
                             "vs liblz4 + pwrite + TLS, serial",
                      one_rate, bound.MiBPerSecond(), "MiB/s", vlm_bench::AtLeast(0.9),
                      bound.Note("liblz4 + pwrite", "TLS"));
  for (int n : {4, 8}) {
    vlm_bench::SerialBound at_n = bound;
    at_n.work_seconds = n == 4 ? in_process_four : in_process_eight;
    at_n.wire_seconds = n == 4 ? wire_four : wire_eight;
    const std::string what = std::to_string(n);
    vlm_bench::CheckRow(tree + what + " mutual-TLS connections vs liblz4 + pwrite on " + what +
                            " threads + TLS on " + what + " connections, serial",
                        vlm_bench::MiBPerSecond(bytes, n == 4 ? four : eight),
                        at_n.MiBPerSecond(), "MiB/s", vlm_bench::AtLeast(0.9),
                        at_n.Note("liblz4 + pwrite on " + what + " threads",
                                  "TLS on " + what + " connections"));
  }
}

}  // namespace
