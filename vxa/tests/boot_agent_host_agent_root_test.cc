// The whole second deploy protocol with the project's own programs: boot_agent
// receives the built host_agent (and ora_helper and hana_backint when the
// build has them) through handleWrite, installs them with
// deployBackupAgentV1, and a control script that really starts the deployed
// host_agent leaves it answering ping. Everything lives in a private mount
// namespace over the product's directories.
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "BackupAgent.h"
#include "vxa/tests/agent_process.h"
#include "vxa/tests/boot_agent_test_util.h"

namespace {

using namespace boot_test;

class BootAgentRealDeploy : public ProductTest {
 protected:
  void TearDown() override {
    vxa_test::KillRecordedProcess(std::string(kCtlDir) + "/pid", "host_agent");
  }
};

std::string BuiltProgram(const std::string& relative) {
  const char* dir = std::getenv("VLM_BINARY_DIR");
  return std::string(dir != nullptr ? dir : ".") + "/" + relative;
}

// Uploads the file at source to path through handleWrite, in 4 MiB extents.
void Upload(BootClient& c, const std::string& source, const std::string& path) {
  const std::string content = ReadFile(source);
  ASSERT_NO_FATAL_FAILURE(UploadContent(c, content, path));
  EXPECT_EQ(ReadFile(path), content);
}

TEST_F(BootAgentRealDeploy, DeploysAndStartsTheBuiltHostAgent) {
  const std::string host_agent = vxa_test::AgentBinary();
  ASSERT_TRUE(PathExists(host_agent)) << host_agent;
  auto c = Client();

  vxa::DeployBackupAgentRequest d;
  Upload(c, host_agent, std::string(kBinDir) + "/host_agent");
  // Sibling programs, where this build has them.
  const std::string ora = BuiltProgram("oracle/ora_helper");
  if (PathExists(ora)) {
    Upload(c, ora, std::string(kBinDir) + "/ora_helper");
    d.__set_oracle_binary("");
  }
  const std::string backint = BuiltProgram("saphana/backint/hana_backint");
  if (PathExists(backint)) {
    ASSERT_EQ(std::system((std::string("mkdir -p ") + kSapV2Dir).c_str()), 0);
    Upload(c, backint, std::string(kSapV2Dir) + "/hana_backint");
    d.__set_hana_backint_binary("");
  }

  // host_agent's own flags, kept in a sandbox below /etc/velmor.
  const std::string sandbox = std::string(kEtcDir) + "/agent";
  ASSERT_EQ(::mkdir(sandbox.c_str(), 0755), 0);
  const int port = vxa_test::UnusedPort();
  std::string flags = "--port=" + std::to_string(port) + "\n";
  for (const std::string& f : vxa_test::SandboxFlags(sandbox)) flags += f + "\n";
  for (const std::string& f : vxa_test::TlsFlags()) flags += f + "\n";
  d.__set_agent_parameters(flags);
  d.agent_version = "7.0.1";
  ASSERT_TRUE(WriteFile(std::string(kCtlDir) + "/start_hook",
                        std::string(kBinDir) + "/host_agent --flagfile=" + kConfDir +
                            "/agent_flags.conf > " + kCtlDir + "/host_agent.log 2>&1 &\n"
                            "echo $! > " + kCtlDir + "/pid\n"));

  vxa::DeployBackupAgentResponse r;
  c->deployBackupAgentV1(r, d);
  ASSERT_EQ(r.status.code, 0) << Message(r.status);
  EXPECT_EQ(ModeOf(std::string(kBinDir) + "/host_agent"), 0744);
  EXPECT_EQ(r.__isset.has_deployed_oracle_binary, PathExists(ora));
  EXPECT_EQ(CallArgs(), std::vector<std::string>{"start"});

  ASSERT_TRUE(vxa_test::WaitForPort(port, std::chrono::seconds(60)))
      << ReadFile(std::string(kCtlDir) + "/host_agent.log");
  auto agent = vxa_test::Connect(port, "BackupAgent");
  vxa::BackupAgentClient client(agent.protocol);
  vxa::PingResponse ping;
  client.ping(ping, vxa::PingRequest());
  EXPECT_EQ(ping.status.code, 0);
}

}  // namespace
