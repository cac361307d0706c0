// Speed of boot_agent's handleWrite: a file uploaded in 4 MiB extents over
// mutual TLS on loopback (framed transport, as boot_agent serves it) into the
// real handler, which writes it to disk, against the same transport into a
// handler that discards the data, in the same run. Target: a ratio of at
// least 0.7. VLM_BENCH_BYTES sets the file's size (default 32 MiB; 256 MiB
// is the reference figure); the ratio is printed always and enforced only
// when VLM_BENCH_ENFORCE is set (sanitizer and shared-machine runs are
// noisy).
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
constexpr int kRuns = 3;

int64_t FileBytes() {
  const char* b = std::getenv("VLM_BENCH_BYTES");
  const int64_t n = b != nullptr ? std::atoll(b) : 32 * MiB;
  return std::max<int64_t>(n, kExtent);
}

class DiscardingHandler : public vxa::BootstrapServiceNull {
 public:
  void handleWrite(vxa::WriteResponse& response, const vxa::WriteRequest&) override {
    response.status.code = common::StatusCode::OK;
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

// Best bytes per second of kRuns uploads of the whole file through client.
double BestUploadRate(boot_test::BootClient& client, const std::string& path,
                      const std::string& extent, int64_t bytes) {
  double best = 0;
  for (int run = 0; run < kRuns; ++run) {
    const auto start = std::chrono::steady_clock::now();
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
    const double s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    best = std::max(best, static_cast<double>(bytes) / s);
  }
  return best;
}

TEST(BootAgentWriteBench, HandleWriteOverTlsAgainstDiscarding) {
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
  ASSERT_TRUE(real_server && discard_server);
  auto real = boot_test::ConnectBoot(real_server->port());
  auto discard = boot_test::ConnectBoot(discard_server->port());

  const std::string path = dir.File("upload");
  const double discarded = BestUploadRate(discard, path, extent, bytes);
  const double written = BestUploadRate(real, path, extent, bytes);
  EXPECT_EQ(boot_test::ReadFile(path).size(), static_cast<size_t>(bytes));
  const double ratio = written / discarded;
  std::printf("boot_agent handleWrite, %lld MiB in 4 MiB extents over TLS: written %.1f MiB/s, "
              "discarded %.1f MiB/s (ratio %.2f, target 0.7)\n",
              static_cast<long long>(bytes / MiB), written / MiB, discarded / MiB, ratio);
  RecordProperty("write_ratio", std::to_string(ratio));
  vlm_bench::CheckRow("boot_agent handleWrite of " + std::to_string(bytes / MiB) +
                          " MiB in 4 MiB extents over TLS, written vs discarded",
                      written / MiB, discarded / MiB, "MiB/s", vlm_bench::AtLeast(0.7));
}

}  // namespace
