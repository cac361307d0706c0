// Throughput of Thrift replies over loopback TLS against the tuned plain
// two-thread OpenSSL copy of the same cipher (testing/tls_copy_bench.h: read
// ahead and gathered record writes, as the suite's sockets do), measured in
// the same run: 1 GiB (VLM_BENCH_BYTES overrides) moved as 4 MiB binary
// replies, with the buffered and the framed transport (the handler lends
// its one prebuilt reply to each call instead of copying 4 MiB per call, as
// the copy writes one buffer over and over); each is a row of the
// benchmark table (bench/row.h), with one core's AES-256-GCM rate and each
// side's share of it beside it, since encrypting is what bounds a sending
// thread. The target 0.85 is enforced only when VLM_BENCH_ENFORCE is set,
// since sanitizer builds and a shared machine are noisy.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include <gtest/gtest.h>
#include <thrift/TProcessor.h>

#include "bench/gtest_row.h"
#include "testing/tls_copy_bench.h"
#include "testing/tls_fixture.h"
#include "utils/thrift/tests/thrift_test_util.h"

namespace utils {
namespace thrift {
namespace {

constexpr double kTarget = 0.85;
constexpr size_t kReply = 4u << 20;
constexpr int kRounds = 6;

size_t TotalBytes() {
  const size_t bytes = vlm_bench::Bytes(1ull << 30);
  return std::max(kReply, bytes / kReply * kReply);
}

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The call's result string, lent the prebuilt reply by fetch until the
// reply has been written; null outside such a call.
thread_local std::string* tl_lent = nullptr;

// Serves the one prebuilt reply without copying it per call, as the copy
// sends one buffer over and over: fetch swaps it into the call's result and
// postWrite takes it back once the generated processor has written and
// flushed the reply (the result is still alive then). A call whose write
// fails keeps the reply, and the next call builds it again; so does a call
// that finds it lent to another connection.
class BenchHandler : public test_util::TransferHandler,
                     public apache::thrift::TProcessorEventHandler {
 public:
  BenchHandler() : reply_(test_util::Pattern(kReply)) {}

  void fetch(std::string& _return, int32_t) override {
    std::string reply;
    {
      std::lock_guard<std::mutex> lock(mu_);
      reply.swap(reply_);
    }
    if (reply.size() != kReply) reply = test_util::Pattern(kReply);
    _return.swap(reply);
    tl_lent = &_return;
  }

  void* getContext(const char*, void*) override {
    tl_lent = nullptr;  // a lent result of an earlier call may be gone
    return nullptr;
  }
  void postWrite(void*, const char*, uint32_t) override {
    if (tl_lent == nullptr) return;
    std::string back;
    back.swap(*tl_lent);
    tl_lent = nullptr;
    std::lock_guard<std::mutex> lock(mu_);
    if (reply_.empty()) reply_.swap(back);
  }

 private:
  std::mutex mu_;
  std::string reply_;
};

// Seconds for a Thrift client to fetch total bytes as 4 MiB replies.
double ThriftSeconds(Server* server, bool buffered, size_t total) {
  const ThriftSSLParams client = test_util::ClientParams();
  auto c = test_util::Connect(server->port(), buffered, &client);
  vlmtest::TransferServiceClient stub(c.protocol);
  std::string reply;
  stub.fetch(reply, kReply);  // handshake and first buffers out of the timing
  const auto start = std::chrono::steady_clock::now();
  for (size_t done = 0; done < total; done += kReply) {
    stub.fetch(reply, kReply);
    if (reply.size() != kReply) ADD_FAILURE() << "short reply";
  }
  return Seconds(start);
}

// Seconds for the tuned plain two-thread OpenSSL copy of total bytes in
// 4 MiB writes, with the same cipher over loopback.
double PlainCopySeconds(size_t total) {
  const auto& f = testing_kit::TlsFixture();
  const testing_kit::TlsCopyResult copy =
      testing_kit::TlsLoopbackCopy(total, kReply, f.cluster_key, f.cluster_cert);
  EXPECT_TRUE(copy.ok) << copy.error;
  return copy.ok ? copy.seconds : 1e30;
}

TEST(TlsBenchTest, RepliesAgainstRawOpenSsl) {
  ASSERT_TRUE(testing_kit::TlsFixture().ok) << testing_kit::TlsFixture().error;
  const size_t total = TotalBytes();
  const double aes = testing_kit::AesGcmOneCore(std::min<size_t>(total, 256u << 20));
  std::unique_ptr<Server> servers[2];
  for (bool buffered : {true, false}) {
    auto handler = std::make_shared<BenchHandler>();
    auto processor = std::make_shared<vlmtest::TransferServiceProcessor>(handler);
    processor->setEventHandler(handler);
    servers[buffered].reset(
        new Server(processor, "127.0.0.1", 0, buffered, test_util::ServerParams()));
    servers[buffered]->StartServing();
    ASSERT_TRUE(servers[buffered]->WaitUntilListening(std::chrono::seconds(10)));
  }
  // The copy and both transports take turns (the copy first in every other
  // round), so that a change in the machine's load reaches all three; each
  // keeps its best, and both rows share the copy's.
  double best_raw = 1e30;
  double best_thrift[2] = {1e30, 1e30};
  for (int round = 0; round < kRounds; ++round) {
    vlm_bench::InTurn(
        round, [&] { best_raw = std::min(best_raw, PlainCopySeconds(total)); },
        [&] {
          for (bool buffered : {true, false}) {
            best_thrift[buffered] = std::min(best_thrift[buffered],
                                             ThriftSeconds(servers[buffered].get(), buffered, total));
          }
        });
  }
  const double raw = vlm_bench::MiBPerSecond(static_cast<double>(total), best_raw);
  for (bool buffered : {true, false}) {
    const double ours = vlm_bench::MiBPerSecond(static_cast<double>(total), best_thrift[buffered]);
    char note[160];
    std::snprintf(note, sizeof(note),
                  "one core's AES-256-GCM %s MiB/s: ours %.0f %%, the copy %.0f %% of it",
                  vlm_bench::Figure(aes).c_str(), aes > 0 ? 100 * ours / aes : 0.0,
                  aes > 0 ? 100 * raw / aes : 0.0);
    vlm_bench::CheckRow(std::string("Thrift TLS, 4 MiB replies, ") +
                            (buffered ? "buffered" : "framed") +
                            " transport, vs tuned plain OpenSSL copy (" +
                            std::to_string(total >> 20) + " MiB)",
                        ours, raw, "MiB/s", vlm_bench::AtLeast(kTarget), note);
  }
}

}  // namespace
}  // namespace thrift
}  // namespace utils
