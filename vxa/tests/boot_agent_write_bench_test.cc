// Speed of boot_agent's handleWrite: a file uploaded in 4 MiB extents over
// mutual TLS on loopback (framed transport, as boot_agent serves it) into the
// real handler, which writes it to disk, against the same upload into a
// handler that only opens the file, pwrites the extents and closes it, over
// the same kind of TLS server, in the same run, taking turns. Target: a
// ratio of at least 0.9. Beside the row, the parts of the serial bound: the
// same upload into a handler that discards the data, and a plain write of
// the same extents (pwrite into a new file), each measured with warm
// caches. VLM_BENCH_BYTES sets the file's size (default 32 MiB; 256 MiB is
// the reference figure); each run writes a new file. The ratio is printed
// always and enforced only when VLM_BENCH_ENFORCE is set (sanitizer and
// shared-machine runs are noisy).
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "BootstrapService.h"
#include "bench/gtest_row.h"
#include "testing/temp_dir.h"
#include "testing/tls_fixture.h"
#include "utils/thrift/server.h"
#include "vxa/bootstrap_agent.h"
#include "vxa/tests/boot_agent_test_util.h"

namespace {

constexpr int64_t MiB = 1024 * 1024;
constexpr int64_t kExtent = 4 * MiB;
constexpr int kRuns = 5;

int64_t FileBytes() {
  return std::max<int64_t>(static_cast<int64_t>(vlm_bench::Bytes(32 * MiB)), kExtent);
}

class DiscardingHandler : public vxa::BootstrapServiceNull {
 public:
  void handleWrite(vxa::WriteResponse& response, const vxa::WriteRequest&) override {
    response.status.code = common::StatusCode::OK;
  }
};

// Writes each upload with bare system calls and no checks beyond their
// results.
class BareWriteHandler : public vxa::BootstrapServiceNull {
 public:
  void handleWrite(vxa::WriteResponse& response, const vxa::WriteRequest& request) override {
    response.status.code = common::StatusCode::OK;
    const int fd = ::open(request.file_path.c_str(),
                          O_WRONLY | O_CLOEXEC | (request.create_new ? O_CREAT | O_TRUNC : 0),
                          0644);
    bool ok = fd >= 0;
    for (const utils::FileExtent& e : request.extents_data) {
      ok = ok && ::pwrite(fd, e.data.data(), e.data.size(), e.offset) ==
                     static_cast<ssize_t>(e.data.size());
    }
    if (fd >= 0) ok = ::close(fd) == 0 && ok;
    if (!ok) response.status.code = common::StatusCode::ERROR;
  }
};

// A TLS server of handler on an ephemeral port of 127.0.0.1.
std::unique_ptr<utils::thrift::Server> Serve(std::shared_ptr<vxa::BootstrapServiceIf> handler) {
  const auto& tls = testing_kit::TlsFixture();
  const utils::thrift::ThriftSSLParams params(tls.server_key, tls.server_cert, tls.ca_cert, "",
                                              apache::thrift::transport::TLSv1_2);
  auto server = std::make_unique<utils::thrift::Server>(
      std::make_shared<vxa::BootstrapServiceProcessor>(handler), "127.0.0.1", 0,
      /*buffered=*/false, params);
  server->StartServing();
  if (!server->WaitUntilListening(std::chrono::seconds(30))) return nullptr;
  return server;
}

// Seconds of one upload of the whole file through client.
double UploadSeconds(boot_test::BootClient& client, const std::string& path,
                     const std::string& extent, int64_t bytes) {
  return vlm_bench::Seconds([&] {
    for (int64_t offset = 0; offset < bytes; offset += kExtent) {
      vxa::WriteRequest w;
      w.file_path = path;
      w.create_new = offset == 0;
      w.is_last_extent = offset + kExtent >= bytes;
      utils::FileExtent e;
      e.offset = offset;
      e.data = extent;
      e.__set_uncompressed_length(kExtent);
      w.extents_data.push_back(std::move(e));
      vxa::WriteResponse r;
      client->handleWrite(r, w);
      EXPECT_EQ(r.status.code, 0);
    }
  });
}

// Seconds of the plain write: the extents with pwrite into a new file.
double PlainWriteSeconds(const std::string& path, const std::string& extent, int64_t bytes) {
  return vlm_bench::Seconds([&] {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    for (int64_t offset = 0; offset < bytes; offset += kExtent) {
      ASSERT_EQ(static_cast<ssize_t>(extent.size()),
                ::pwrite(fd, extent.data(), extent.size(), offset));
    }
    ASSERT_EQ(0, ::close(fd));
  });
}

TEST(BootAgentWriteBench, HandleWriteOverTlsAgainstBareWriteHandler) {
  ASSERT_TRUE(testing_kit::TlsFixture().ok) << testing_kit::TlsFixture().error;
  testing_kit::TempDir dir;
  const int64_t bytes = FileBytes() / kExtent * kExtent;
  std::string extent(static_cast<size_t>(kExtent), '\0');
  std::mt19937_64 rng(7);
  for (size_t i = 0; i + 8 <= extent.size(); i += 8) {
    const uint64_t v = rng();
    std::memcpy(&extent[i], &v, 8);
  }

  vxa::BootstrapAgentOptions options;
  options.conf_dir = dir.path();
  options.bin_dir = dir.path();
  auto real_server = Serve(std::make_shared<vxa::BootstrapAgentHandler>(options));
  auto discard_server = Serve(std::make_shared<DiscardingHandler>());
  auto bare_server = Serve(std::make_shared<BareWriteHandler>());
  ASSERT_TRUE(real_server && discard_server && bare_server);
  auto real = boot_test::ConnectBoot(real_server->port());
  auto discard = boot_test::ConnectBoot(discard_server->port());
  auto bare = boot_test::ConnectBoot(bare_server->port());

  // The four take turns, so that a change in the machine's load reaches
  // all of them; each keeps its best. Each write goes to a new file, with no
  // other file's dirty pages about.
  const std::string path = dir.File("upload");
  const std::string plain = dir.File("plain");
  auto remove_both = [&] {
    ::unlink(plain.c_str());
    ::unlink(path.c_str());
  };
  double discarded = 1e30, plain_write = 1e30, bare_written = 1e30, written = 1e30;
  // The bound's parts and ours, each first in every other run; ours checks
  // the file it wrote after each run, before the other side removes it.
  for (int run = 0; run < kRuns; ++run) {
    vlm_bench::InTurn(
        run,
        [&] {
          remove_both();
          written = std::min(written, UploadSeconds(real, path, extent, bytes));
          EXPECT_EQ(boot_test::ReadFile(path).size(), static_cast<size_t>(bytes));
        },
        [&] {
          remove_both();
          discarded = std::min(discarded, UploadSeconds(discard, path, extent, bytes));
          remove_both();
          plain_write = std::min(plain_write, PlainWriteSeconds(plain, extent, bytes));
          remove_both();
          bare_written = std::min(bare_written, UploadSeconds(bare, path, extent, bytes));
        });
    ASSERT_FALSE(HasFatalFailure());
  }

  vlm_bench::SerialBound bound;
  bound.bytes = static_cast<double>(bytes);
  bound.work_seconds = plain_write;
  bound.wire_bytes = static_cast<double>(bytes);
  bound.wire_seconds = discarded;
  const double ours = vlm_bench::MiBPerSecond(bytes, written);
  const double baseline = vlm_bench::MiBPerSecond(bytes, bare_written);
  RecordProperty("write_ratio", std::to_string(ours / baseline));
  vlm_bench::CheckRow("boot_agent handleWrite of " + std::to_string(bytes / MiB) +
                          " MiB in 4 MiB extents over TLS vs a bare open, pwrite and close "
                          "handler over TLS",
                      ours, baseline, "MiB/s", vlm_bench::AtLeast(0.9),
                      bound.Note("plain write", "discarded over TLS") + ": " +
                          vlm_bench::Figure(bound.MiBPerSecond()) + " MiB/s");
}

}  // namespace
