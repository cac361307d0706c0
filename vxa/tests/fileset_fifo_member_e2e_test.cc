// A FIFO among the members of a backed-up tree, read through a running
// host_agent with a small connection limit: every read of it answers the
// open failure at once, so no request thread stays blocked in an open and no
// connection is kept, and the agent still answers a new connection after
// many times its limit of such reads.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "BackupAgent.h"
#include "BackupAgentFileset.h"
#include "testing/temp_dir.h"
#include "testing/tls_fixture.h"
#include "vxa/tests/agent_process.h"

namespace {

constexpr int kMaxConnections = 8;
constexpr int kReads = 5 * kMaxConnections;
// Long enough for a loaded machine, short enough that a read left hanging
// fails the test quickly.
constexpr std::chrono::seconds kCallTimeout(10);

using vxa_test::Concat;

vxa::ReadRequest ReadOf(const std::string& path) {
  vxa::ReadRequest request;
  request.context.ndc_tag = "fifo-member";
  request.context.__set_job_context(common::JobContext());
  request.context.job_context.job_type = "FILESET_BACKUP";
  request.context.job_context.job_id = "job-fifo";
  request.file_path = path;
  utils::FileExtentMetadata extent;
  extent.offset = 0;
  extent.length = 4096;
  request.extents_metadata = {extent};
  return request;
}

TEST(FilesetFifoMemberTest, ReadsOfAFifoNeitherHangNorUseUpConnections) {
  ASSERT_TRUE(testing_kit::TlsFixture().ok);
  ::signal(SIGPIPE, SIG_IGN);
  testing_kit::TempDir dir;
  const std::string fifo = dir.File("member");
  ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0644));
  const int port = vxa_test::UnusedPort();
  vxa_test::AgentProcess agent(
      Concat(Concat(vxa_test::SandboxFlags(dir.path()), vxa_test::TlsFlags()),
             {"--port=" + std::to_string(port),
              "--thrift_server_max_connections=" + std::to_string(kMaxConnections)}),
      dir.File("agent.log"));
  ASSERT_TRUE(vxa_test::WaitForPort(port, std::chrono::seconds(60))) << agent.Log();

  for (int i = 0; i < kReads; ++i) {
    SCOPED_TRACE("read " + std::to_string(i));
    vxa::ReadResponse response;
    try {
      auto c = vxa_test::Connect(port, "BackupAgentFileset", kCallTimeout);
      vxa::BackupAgentFilesetClient client(c.protocol);
      client.handleRead(response, ReadOf(fifo));
    } catch (const std::exception& e) {
      FAIL() << "no answer: " << e.what() << "\n" << agent.Log();
    }
    EXPECT_NE(0, response.status.code);
    ASSERT_EQ(0u, response.status.message.rfind("File open failed: " + fifo + ". ", 0))
        << response.status.message;
  }

  vxa::PingResponse ping;
  try {
    auto c = vxa_test::Connect(port, "BackupAgent", kCallTimeout);
    vxa::BackupAgentClient client(c.protocol);
    client.ping(ping, vxa::PingRequest());
  } catch (const std::exception& e) {
    FAIL() << "ping not answered: " << e.what() << "\n" << agent.Log();
  }
  EXPECT_EQ(0, ping.status.code) << ping.status.message;
}

}  // namespace
