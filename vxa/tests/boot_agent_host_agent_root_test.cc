// The whole second deploy protocol with the project's own programs: boot_agent
// receives the built host_agent (and ora_helper and hana_backint when the
// build has them) through handleWrite over a host_agent that is running,
// installs them with deployBackupAgentV1, and a control script that really
// restarts the agent leaves the new one answering ping. Until then the
// running agent is left alone, and a reader that keeps starting the program
// at its path runs the old program or the new one, whole, every time.
// Everything lives in a private mount namespace over the product's
// directories.
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "BackupAgent.h"
#include "utils/child_io.h"
#include "utils/retry.h"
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

// One start of a program: when, whether it could be executed, how it ended
// and what it printed.
struct ProgramRun {
  long long begin_ns = 0;
  long long end_ns = 0;
  int start_error = 0;
  int status = -1;
  std::string out;
  bool SameOutcome(const ProgramRun& other) const {
    return start_error == other.start_error && status == other.status && out == other.out;
  }
};

long long NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Runs program as argv {argv0, "--version"}, bounded in time.
ProgramRun RunVersion(const std::string& program, const std::string& argv0) {
  utils::ChildSpec spec;
  spec.path = program;
  spec.argv = {argv0, "--version"};
  spec.capture_output = true;
  spec.own_group = true;
  ProgramRun run;
  run.begin_ns = NowNs();
  const utils::ChildRun child = utils::RunChild(spec, "", &run.out, 60000);
  run.end_ns = NowNs();
  run.start_error = child.start_error;
  if (child.start_error == 0 && child.io.reaped && !child.io.timed_out) {
    run.status = utils::ExitCodeOf(child.io.wait_status);
  }
  return run;
}

TEST_F(BootAgentRealDeploy, DeploysTheBuiltHostAgentOverARunningOne) {
  const std::string host_agent = vxa_test::AgentBinary();
  ASSERT_TRUE(PathExists(host_agent)) << host_agent;
  const std::string path = std::string(kBinDir) + "/host_agent";
  const std::string old_program = ReadFile("/bin/sleep");
  const std::string new_program = ReadFile(host_agent);
  ASSERT_FALSE(old_program.empty());
  ASSERT_FALSE(new_program.empty());
  // What each program answers the reader, run from where it lies now.
  const ProgramRun old_answer = RunVersion("/bin/sleep", path);
  const ProgramRun new_answer = RunVersion(host_agent, path);
  ASSERT_EQ(old_answer.status, 0) << old_answer.out;
  ASSERT_EQ(new_answer.status, 0) << new_answer.out;
  ASSERT_FALSE(old_answer.SameOutcome(new_answer));

  // The installed agent, running.
  ASSERT_TRUE(WriteFile(path, old_program, 0744));
  vxa_test::AgentProcess running(path, {"600"}, log_dir_.File("old_agent.log"), {});
  ASSERT_TRUE(WriteFile(std::string(kCtlDir) + "/old_pid", std::to_string(running.pid())));

  std::mutex runs_mutex;
  std::vector<ProgramRun> runs;
  std::atomic<bool> stop_reader{false};
  std::thread reader([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    while (!stop_reader && std::chrono::steady_clock::now() < deadline) {
      ProgramRun run = RunVersion(path, path);
      std::lock_guard<std::mutex> lock(runs_mutex);
      runs.push_back(std::move(run));
    }
  });
  // Whichever way the test leaves, the reader stops first.
  struct StopReader {
    std::atomic<bool>* stop;
    std::thread* thread;
    ~StopReader() {
      *stop = true;
      if (thread->joinable()) thread->join();
    }
  } stop_guard{&stop_reader, &reader};
  const auto runs_since = [&](long long ns) {
    std::lock_guard<std::mutex> lock(runs_mutex);
    int n = 0;
    for (const ProgramRun& r : runs) n += r.begin_ns >= ns;
    return n;
  };
  EXPECT_TRUE(utils::WaitFor([&] { return runs_since(0) > 0; }, std::chrono::seconds(30),
                             std::chrono::milliseconds(5)));

  auto c = Client();
  vxa::DeployBackupAgentRequest d;
  const long long upload_begin = NowNs();
  ASSERT_NO_FATAL_FAILURE(UploadContent(c, new_program, path));
  const long long upload_end = NowNs();
  // Sibling programs, where this build has them.
  const std::string ora = BuiltProgram("oracle/ora_helper");
  if (PathExists(ora)) {
    ASSERT_NO_FATAL_FAILURE(UploadContent(c, ReadFile(ora), std::string(kBinDir) + "/ora_helper"));
    d.__set_oracle_binary("");
  }
  const std::string backint = BuiltProgram("saphana/backint/hana_backint");
  if (PathExists(backint)) {
    ASSERT_EQ(std::system((std::string("mkdir -p ") + kSapV2Dir).c_str()), 0);
    ASSERT_NO_FATAL_FAILURE(UploadContent(c, ReadFile(backint), std::string(kSapV2Dir) + "/hana_backint"));
    d.__set_hana_backint_binary("");
  }
  // Uploaded, not yet deployed: the running agent and its program are as
  // they were.
  EXPECT_EQ(running.Wait(std::chrono::milliseconds(0)), -1);
  EXPECT_TRUE(ReadFile(path) == old_program);

  // host_agent's own flags, kept in a sandbox below /etc/velmor.
  const std::string sandbox = std::string(kEtcDir) + "/agent";
  ASSERT_EQ(::mkdir(sandbox.c_str(), 0755), 0);
  const int port = vxa_test::UnusedPort();
  std::string flags = "--port=" + std::to_string(port) + "\n";
  for (const std::string& f : vxa_test::SandboxFlags(sandbox)) flags += f + "\n";
  for (const std::string& f : vxa_test::TlsFlags()) flags += f + "\n";
  d.__set_agent_parameters(flags);
  d.agent_version = "7.0.1";
  // The control script's start replaces the running agent with the new one.
  ASSERT_TRUE(WriteFile(std::string(kCtlDir) + "/start_hook",
                        std::string("kill $(cat ") + kCtlDir + "/old_pid)\n" + kBinDir +
                            "/host_agent --flagfile=" + kConfDir + "/agent_flags.conf > " +
                            kCtlDir + "/host_agent.log 2>&1 &\n"
                            "echo $! > " + kCtlDir + "/pid\n"));

  const long long deploy_begin = NowNs();
  vxa::DeployBackupAgentResponse r;
  c->deployBackupAgentV1(r, d);
  const long long deploy_end = NowNs();
  ASSERT_EQ(r.status.code, 0) << Message(r.status);
  EXPECT_TRUE(ReadFile(path) == new_program);
  EXPECT_EQ(ModeOf(path), 0744);
  EXPECT_FALSE(PathExists(std::string(kBinDir) + "/.host_agent.upload"));
  EXPECT_EQ(r.__isset.has_deployed_oracle_binary, PathExists(ora));
  EXPECT_EQ(CallArgs(), std::vector<std::string>{"start"});
  EXPECT_EQ(running.Wait(std::chrono::seconds(30)), 128 + SIGTERM);

  EXPECT_TRUE(utils::WaitFor([&] { return runs_since(deploy_end) > 0; }, std::chrono::seconds(60),
                             std::chrono::milliseconds(5)));
  stop_reader = true;
  reader.join();
  int during_upload = 0;
  for (const ProgramRun& run : runs) {
    const bool old_one = run.SameOutcome(old_answer);
    const bool new_one = run.SameOutcome(new_answer);
    EXPECT_TRUE(old_one || new_one) << "start error " << run.start_error << ", status "
                                    << run.status << ", output " << run.out;
    if (run.end_ns < deploy_begin) {
      EXPECT_TRUE(old_one);
    }
    if (run.begin_ns > deploy_end) {
      EXPECT_TRUE(new_one);
    }
    during_upload += run.begin_ns >= upload_begin && run.begin_ns <= upload_end;
  }
  EXPECT_GT(during_upload, 0);

  ASSERT_TRUE(vxa_test::WaitForPort(port, std::chrono::seconds(60)))
      << ReadFile(std::string(kCtlDir) + "/host_agent.log");
  auto agent = vxa_test::Connect(port, "BackupAgent");
  vxa::BackupAgentClient client(agent.protocol);
  vxa::PingResponse ping;
  client.ping(ping, vxa::PingRequest());
  EXPECT_EQ(ping.status.code, 0);
}

}  // namespace
