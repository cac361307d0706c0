// boot_agent's deployments end to end, over the product's directories in a
// private mount namespace with a fake agent control script: the files, modes
// and script calls each protocol leaves, the lock file's life, the failures,
// and concurrent deploys that never overlap; and the agent package's upload
// that host_agent's deployAgentPackage then runs, with a stand-in upgrader
// that records what it runs.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <thrift/transport/TBufferTransports.h>

#include "testing/test_users.h"
#include "utils/scoped_file_lock.h"
#include "vxa/backup_agent_fileset_handler.h"
#include "vxa/backup_agent_flags.h"
#include "vxa/backup_agent_helper.h"

#include "vxa/tests/boot_agent_test_util.h"

namespace {

using namespace boot_test;

const std::string kAgent = std::string(kBinDir) + "/host_agent";
const std::string kOracle = std::string(kBinDir) + "/ora_helper";
const std::string kBackint = std::string(kSapV2Dir) + "/hana_backint";
const std::string kFlags = std::string(kConfDir) + "/agent_flags.conf";
const std::string kVersion = std::string(kConfDir) + "/agent_version";

class BootAgentDeploy : public ProductTest {};

// Uploads content to path in extents of `chunk` bytes.
void Upload(BootClient& c, const std::string& path, const std::string& content, size_t chunk) {
  size_t offset = 0;
  do {
    vxa::WriteRequest w;
    w.file_path = path;
    w.create_new = offset == 0;
    utils::FileExtent e;
    e.offset = static_cast<int64_t>(offset);
    e.data = content.substr(offset, chunk);
    e.__set_uncompressed_length(static_cast<int64_t>(e.data.size()));
    w.extents_data.push_back(e);
    offset += chunk;
    w.is_last_extent = offset >= content.size();
    vxa::WriteResponse r;
    c->handleWrite(r, w);
    ASSERT_EQ(r.status.code, 0) << Message(r.status);
  } while (offset < content.size());
}

TEST_F(BootAgentDeploy, SecondProtocolPreparesUploadsAndInstalls) {
  auto c = Client();
  ASSERT_EQ(::mkdir("/usr/bin/velmor/pkg", 0755), 0);
  vxa::PrepareDeployVxaPackageRequest prep;
  prep.dest_temp_dir = "/usr/bin/velmor/pkg/";
  prep.dest_package_name = "agent.tgz";
  prep.dest_package_len = 4096;
  prep.dest_upgrader_name = "upgrader";
  prep.dest_upgrader_len = 10;
  vxa::PrepareDeployVxaPackageResponse pr;
  c->prepareDeployVxaPackage(pr, prep);
  EXPECT_EQ(pr.status.code, 0) << Message(pr.status);
  // Nothing is at a final name until its upload is whole.
  for (const char* f : {"/usr/bin/velmor/pkg/agent.tgz", "/usr/bin/velmor/pkg/upgrader"}) {
    EXPECT_FALSE(PathExists(f)) << f;
  }
  // Without a trailing separator the name joins the directory's last part.
  prep.dest_temp_dir = "/usr/bin/velmor/pkg";
  c->prepareDeployVxaPackage(pr, prep);
  EXPECT_EQ(pr.status.code, 0) << Message(pr.status);
  EXPECT_TRUE(PathExists("/usr/bin/velmor/.pkgagent.tgz.partial"));
  prep.dest_temp_dir = "/usr/bin/velmor/absent/";
  pr = vxa::PrepareDeployVxaPackageResponse();
  c->prepareDeployVxaPackage(pr, prep);
  EXPECT_EQ(Message(pr.status), "Do not have permission to write to /usr/bin/velmor/absent/");
  EXPECT_EQ(Errno(pr.status), -1);

  std::string agent(300000, '\0');
  for (size_t i = 0; i < agent.size(); ++i) agent[i] = static_cast<char>(i * 7 + i / 251);
  ASSERT_EQ(::mkdir(kSapV2Dir, 0755), 0);
  Upload(c, kAgent, agent, 65536);
  Upload(c, kOracle, "oracle helper", 4);
  Upload(c, kBackint, "backint", 100);
  // Uploads of the programs wait beside them for the deploy.
  EXPECT_FALSE(PathExists(kAgent));
  EXPECT_EQ(ReadFile(std::string(kBinDir) + "/.host_agent.upload"), agent);
  EXPECT_EQ(ReadFile(std::string(kSapV2Dir) + "/.hana_backint.upload"), "backint");

  vxa::DeployBackupAgentRequest d;
  d.agent_version = "9.1.2";
  d.__set_agent_parameters("--port=1\n");
  d.__set_oracle_binary("");
  d.__set_hana_backint_binary("");
  vxa::DeployBackupAgentResponse r;
  c->deployBackupAgentV1(r, d);
  EXPECT_EQ(r.status.code, 0) << Message(r.status);
  EXPECT_TRUE(r.__isset.has_deployed_oracle_binary);
  EXPECT_TRUE(r.has_deployed_oracle_binary);
  EXPECT_EQ(ReadFile(kAgent), agent);
  EXPECT_EQ(ModeOf(kAgent), 0744);
  EXPECT_EQ(ModeOf(kOracle), 0755);
  EXPECT_EQ(ModeOf(kBackint), 0755);
  EXPECT_EQ(ReadFile(kFlags), "--port=1\n");
  EXPECT_EQ(ModeOf(kFlags), 0744);
  EXPECT_EQ(ReadFile(kVersion), "9.1.2");
  EXPECT_EQ(ModeOf(kVersion), 0644);
  const std::vector<Call> calls = Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].arg, "start");
  EXPECT_EQ(calls[0].lock, "locked");
  EXPECT_FALSE(PathExists(kLockFile));

  EXPECT_FALSE(PathExists(std::string(kBinDir) + "/.host_agent.upload"));
  EXPECT_FALSE(PathExists(std::string(kBinDir) + "/.ora_helper.upload"));

  // Without oracle_binary the response's flag stays unset, and an upload of
  // the helper (here through a path with a doubled "/", and without
  // create_new) is discarded.
  vxa::WriteRequest w;
  w.file_path = "/usr/bin/velmor//ora_helper";
  w.is_last_extent = true;
  utils::FileExtent e;
  e.data = "other helper";
  e.__set_uncompressed_length(static_cast<int64_t>(e.data.size()));
  w.extents_data.push_back(e);
  vxa::WriteResponse wr;
  c->handleWrite(wr, w);
  EXPECT_EQ(wr.status.code, 0) << Message(wr.status);
  EXPECT_EQ(ReadFile(std::string(kBinDir) + "/.ora_helper.upload"), "other helper");
  EXPECT_EQ(ReadFile(kOracle), "oracle helper");
  d.__isset.oracle_binary = false;
  r = vxa::DeployBackupAgentResponse();
  c->deployBackupAgentV1(r, d);
  EXPECT_EQ(r.status.code, 0) << Message(r.status);
  EXPECT_FALSE(r.__isset.has_deployed_oracle_binary);
  EXPECT_EQ(ReadFile(kOracle), "oracle helper");
  EXPECT_FALSE(PathExists(std::string(kBinDir) + "/.ora_helper.upload"));
  EXPECT_EQ(ReadFile(kAgent), agent);
}

// A verbose write request is logged without its data; others not at all.
TEST_F(BootAgentDeploy, VerboseWriteIsLoggedWithoutData) {
  BootAgent text_log(log_dir_.File("text.log"),
                     {"--enable_velmor_json_logs=false", "--logtostderr"});
  ASSERT_TRUE(text_log.listening()) << text_log.Log();
  auto c = ConnectBoot(text_log.port());
  for (int verbose : {0, 1}) {
    vxa::WriteRequest w;
    if (verbose != 0) w.context.__set_verbose_level(verbose);
    w.file_path = std::string(kBinDir) + "/f" + std::to_string(verbose);
    w.create_new = true;
    utils::FileExtent e;
    e.data = "PAYLOAD-" + std::to_string(verbose);
    e.__set_uncompressed_length(static_cast<int64_t>(e.data.size()));
    w.extents_data.push_back(e);
    vxa::WriteResponse r;
    c->handleWrite(r, w);
    EXPECT_EQ(r.status.code, 0) << Message(r.status);
    EXPECT_EQ(ReadFile(w.file_path), e.data);
  }
  const std::string log = text_log.Log();
  EXPECT_NE(log.find("Received N3vxa12WriteRequestE request "), std::string::npos) << log;
  EXPECT_NE(log.find("/usr/bin/velmor/f1"), std::string::npos);
  EXPECT_EQ(log.find("/usr/bin/velmor/f0"), std::string::npos);
  EXPECT_EQ(log.find("PAYLOAD"), std::string::npos);
}

TEST_F(BootAgentDeploy, SecondProtocolRefusesMissingPrograms) {
  auto c = Client();
  vxa::DeployBackupAgentRequest d;
  d.agent_version = "1";
  vxa::DeployBackupAgentResponse r;
  c->deployBackupAgentV1(r, d);
  EXPECT_EQ(Message(r.status), "Backup agent binary does not exist on the host");
  EXPECT_EQ(Errno(r.status), -1);
  EXPECT_FALSE(PathExists(kFlags));
  EXPECT_FALSE(PathExists(kVersion));

  // A SAP HANA program it is told about but that is absent; backint and
  // restore are not looked at.
  ASSERT_TRUE(WriteFile(kAgent, "agent", 0600));
  d.__set_hana_agent_binary("");
  d.__set_hana_backint_binary("");
  r = vxa::DeployBackupAgentResponse();
  c->deployBackupAgentV1(r, d);
  EXPECT_EQ(Message(r.status), "SAP agent binary does not exist on the host");
  EXPECT_EQ(Errno(r.status), -1);
  EXPECT_EQ(ModeOf(kAgent), 0744);
  EXPECT_TRUE(CallArgs().empty());
  EXPECT_FALSE(PathExists(kLockFile));

  vxa::DeployBackupAgentResponse n;
  c->deployNuvexBackupAgent(n, d);
  EXPECT_EQ(Message(n.status), "Request not supported.");
}

TEST_F(BootAgentDeploy, FirstProtocolStopsWritesAndStarts) {
  auto c = Client();
  ASSERT_TRUE(WriteFile(kAgent, "old agent", 0755));
  vxa::DeployBackupAgentRequest d;
  d.agent_binary = std::string("new\0agent", 9);
  d.agent_version = "2.0";
  d.__set_hana_bootstrap_binary("boot");
  d.__set_hana_restore_binary("restore");
  vxa::DeployBackupAgentResponse r;
  c->deployBackupAgent(r, d);
  EXPECT_EQ(r.status.code, 0) << Message(r.status);
  EXPECT_EQ(ReadFile(kAgent), d.agent_binary);
  EXPECT_EQ(ModeOf(kAgent), 0744);
  EXPECT_EQ(ReadFile(kFlags), "");  // agent_parameters unset
  EXPECT_EQ(ModeOf(kFlags), 0744);
  EXPECT_EQ(ReadFile(kVersion), "2.0");
  EXPECT_EQ(ReadFile("/usr/bin/velmor/sap_hana/hana_bootstrap"), "boot");
  EXPECT_EQ(ModeOf("/usr/bin/velmor/sap_hana/hana_bootstrap"), 0755);
  EXPECT_EQ(ReadFile(std::string(kSapV2Dir) + "/hana_restore.pex"), "restore");
  EXPECT_FALSE(PathExists("/usr/bin/velmor/sap_hana/hana_agent"));
  const std::vector<Call> calls = Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].arg, "stop");
  EXPECT_EQ(calls[1].arg, "start");
  EXPECT_EQ(calls[0].lock, "locked");
  EXPECT_EQ(calls[1].lock, "locked");
  EXPECT_FALSE(PathExists(kLockFile));
}

// The program is replaced, not rewritten in place: a running copy keeps
// its image and the deploy succeeds.
TEST_F(BootAgentDeploy, FirstProtocolReplacesARunningProgram) {
  ASSERT_TRUE(WriteFile(kAgent, ReadFile("/bin/sleep"), 0755));
  vxa_test::AgentProcess running(kAgent, {"30"}, log_dir_.File("sleep.log"), {});
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto c = Client();
  vxa::DeployBackupAgentRequest d;
  d.agent_binary = "#!/bin/sh\nexit 0\n";
  vxa::DeployBackupAgentResponse r;
  c->deployBackupAgent(r, d);
  EXPECT_EQ(r.status.code, 0) << Message(r.status);
  EXPECT_EQ(ReadFile(kAgent), d.agent_binary);
  EXPECT_EQ(running.Wait(std::chrono::milliseconds(0)), -1);  // still running
  // No SAP HANA program in the request: their directories are made anyway.
  EXPECT_TRUE(PathExists("/usr/bin/velmor/sap_hana"));
  EXPECT_TRUE(PathExists(kSapV2Dir));
}

TEST_F(BootAgentDeploy, FirstProtocolFailuresLeaveTheLastCompletedStep) {
  auto c = Client();
  ASSERT_TRUE(WriteFile(kAgent, "old agent", 0755));
  vxa::DeployBackupAgentRequest d;
  d.agent_binary = "new agent";
  d.agent_version = "3";
  // A failed stop: nothing is written.
  ASSERT_TRUE(WriteFile(std::string(kCtlDir) + "/exit_stop", "5"));
  vxa::DeployBackupAgentResponse r;
  c->deployBackupAgent(r, d);
  EXPECT_EQ(Message(r.status), "Unable to stop backup agent.");
  EXPECT_EQ(Errno(r.status), -5);
  EXPECT_EQ(ReadFile(kAgent), "old agent");
  EXPECT_FALSE(PathExists(kFlags));
  ASSERT_EQ(::unlink((std::string(kCtlDir) + "/exit_stop").c_str()), 0);

  // A failed start: the new files stay, the agent stays stopped.
  ASSERT_TRUE(WriteFile(std::string(kCtlDir) + "/exit_start", "4"));
  r = vxa::DeployBackupAgentResponse();
  c->deployBackupAgent(r, d);
  EXPECT_EQ(Message(r.status), "Unable to start backup agent.");
  EXPECT_EQ(Errno(r.status), -4);
  EXPECT_EQ(ReadFile(kAgent), "new agent");
  EXPECT_EQ(ReadFile(kVersion), "3");
  EXPECT_EQ(CallArgs(), (std::vector<std::string>{"stop", "stop", "start"}));
  EXPECT_FALSE(PathExists(kLockFile));
}

// Concurrent deploys of both protocols, every script call taking a while.
// The script's begin and end lines must fall into whole deploys, one after
// the other: a first-protocol deploy is stop then start, a second-protocol
// one a start; each start sees its own deploy's flag file; no deploy's
// lines begin before the previous deploy's last line has ended.
TEST_F(BootAgentDeploy, ConcurrentDeploysNeverOverlap) {
  ASSERT_TRUE(WriteFile(std::string(kCtlDir) + "/delay", "0.3"));
  ASSERT_TRUE(WriteFile(kAgent, "agent", 0755));
  constexpr int kDeploys = 6;
  std::vector<std::thread> threads;
  std::vector<int32_t> codes(kDeploys, -1);
  for (int i = 0; i < kDeploys; ++i) {
    threads.emplace_back([this, i, &codes] {
      auto c = Client();
      vxa::DeployBackupAgentRequest d;
      d.agent_binary = "agent " + std::to_string(i);
      d.agent_version = std::to_string(i);
      d.__set_agent_parameters("deploy=" + std::to_string(i) + "\n");
      vxa::DeployBackupAgentResponse r;
      // Both protocols share the lock.
      if (i % 2 == 0) {
        c->deployBackupAgent(r, d);
      } else {
        c->deployBackupAgentV1(r, d);
      }
      codes[i] = r.status.code;
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kDeploys; ++i) EXPECT_EQ(codes[i], 0) << i;

  const std::vector<Event> events = Events();
  std::string shown;
  for (const Event& e : events) shown += e.what + " " + e.arg + " " + e.flags + "\n";
  std::vector<bool> seen(kDeploys, false);
  long long last_end = 0;
  size_t at = 0;
  int deploys = 0;
  // One deploy's lines at `at`; false (with a failure) when they are not.
  const auto take = [&](const std::string& what, const std::string& arg) {
    if (at >= events.size() || events[at].what != what || events[at].arg != arg) {
      ADD_FAILURE() << "deploys overlap: expected " << what << " " << arg << " at line " << at
                    << " of\n" << shown;
      return false;
    }
    ++at;
    return true;
  };
  while (at < events.size()) {
    const long long begin = events[at].ns;
    EXPECT_GE(begin, last_end) << "a deploy began before the previous one ended\n" << shown;
    const bool first_protocol = events[at].arg == "stop";
    if (first_protocol && !(take("begin", "stop") && take("end", "stop"))) break;
    if (at >= events.size()) {
      ADD_FAILURE() << "a deploy without its start\n" << shown;
      break;
    }
    const std::string flags = events[at].flags;
    if (!take("begin", "start")) break;
    last_end = events[at].ns;
    if (!take("end", "start")) break;
    int id = -1;
    if (flags.rfind("deploy=", 0) == 0) id = std::atoi(flags.c_str() + 7);
    ASSERT_TRUE(id >= 0 && id < kDeploys) << flags;
    EXPECT_FALSE(seen[id]) << "deploy " << id << " started twice\n" << shown;
    seen[id] = true;
    EXPECT_EQ(first_protocol, id % 2 == 0) << "deploy " << id << "\n" << shown;
    ++deploys;
  }
  EXPECT_EQ(deploys, kDeploys) << shown;
  for (const Call& call : Calls()) EXPECT_EQ(call.lock, "locked");
  EXPECT_FALSE(PathExists(kLockFile));
}

// Another process holding the lock file keeps a deploy waiting until it
// lets go.
TEST_F(BootAgentDeploy, DeployWaitsForAnotherProcessHoldingTheLock) {
  auto lock = std::make_unique<utils::ScopedFileLock>(kLockFile);
  ASSERT_EQ(lock->Lock(), 0);
  int32_t code = -1;
  std::thread deploy([this, &code] {
    auto c = Client();
    vxa::DeployBackupAgentRequest d;
    d.agent_binary = "agent";
    vxa::DeployBackupAgentResponse r;
    c->deployBackupAgent(r, d);
    code = r.status.code;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_TRUE(CallArgs().empty());
  lock.reset();
  deploy.join();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(CallArgs(), (std::vector<std::string>{"stop", "start"}));
  EXPECT_FALSE(PathExists(kLockFile));
}

// ---- the agent package's upload and deployAgentPackage ----

const std::string kPkgDir = std::string(kBinDir) + "/pkg";
const std::string kPackage = kPkgDir + "/agent.tgz";
const std::string kUpgrader = kPkgDir + "/upgrader";
const std::string kRuns = std::string(kCtlDir) + "/upgrader_runs";

// A stand-in upgrader of peer `who`, 4 KiB: its first half appends the lines
// "<who> stop uid=<uid>" and "<who> check uid=<uid>" to kRuns, its second
// half "<who> install ..." and "<who> start ..." (comment lines fill the
// rest), so a file made of two uploads, or of one cut, shows in what it
// ran, and who ran it.
std::string Upgrader(const std::string& who) {
  constexpr size_t kHalf = 2048;
  const auto step = [&](const char* what) {
    return "echo \"" + who + " " + what + " uid=$(id -u)\" >> " + kRuns + "\n";
  };
  std::string head = "#!/bin/sh\n" + step("stop") + step("check");
  std::string tail = step("install") + step("start") + "exit 0\n";
  for (std::string* half : {&head, &tail}) {
    while (half->size() < kHalf) {
      *half += "#" + std::string(std::min<size_t>(60, kHalf - half->size() - 2), '-') + "\n";
    }
  }
  return head + tail;
}

// What the upgrader of `who` records when root runs it whole.
std::vector<std::string> Steps(const std::string& who) {
  return {who + " stop uid=0", who + " check uid=0", who + " install uid=0",
          who + " start uid=0"};
}

// The lines kRuns holds.
std::vector<std::string> Runs() {
  std::vector<std::string> lines;
  std::istringstream in(ReadFile(kRuns));
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}


class BootAgentPackage : public ProductTest {
 protected:
  void SetUp() override {
    ProductTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(::mkdir(kPkgDir.c_str(), 0755), 0);
    saved_log_dir_ = FLAGS_log_dir;
    FLAGS_log_dir = log_dir_.path();  // the upgrader's output file
    helper_ = std::make_shared<vxa::BackupAgentHelper>(vxa::BackupAgentOptionsFromFlags());
    fileset_ = std::make_unique<vxa::BackupAgentFilesetHandler>(helper_);
  }
  void TearDown() override {
    fileset_.reset();
    helper_.reset();
    FLAGS_log_dir = saved_log_dir_;
  }

  static common::Status Prepare(BootClient& c, int64_t package_len, int64_t upgrader_len,
                                const std::string& dir = kPkgDir + "/") {
    vxa::PrepareDeployVxaPackageRequest prep;
    prep.dest_temp_dir = dir;
    prep.dest_package_name = "agent.tgz";
    prep.dest_package_len = package_len;
    prep.dest_upgrader_name = "upgrader";
    prep.dest_upgrader_len = upgrader_len;
    vxa::PrepareDeployVxaPackageResponse r;
    c->prepareDeployVxaPackage(r, prep);
    return r.status;
  }

  // content[from, to) of path in writes of chunk bytes (at least one); the
  // first failing write's status, or the last one's.
  static common::Status Send(BootClient& c, const std::string& path, const std::string& content,
                             size_t from, size_t to, size_t chunk = 1000) {
    common::Status last;
    for (size_t offset = from; offset < to; offset += chunk) {
      vxa::WriteRequest w;
      w.file_path = path;
      w.is_last_extent = true;  // not looked at: the prepared length ends the file
      utils::FileExtent e;
      e.offset = static_cast<int64_t>(offset);
      e.data = content.substr(offset, std::min(chunk, to - offset));
      e.__set_uncompressed_length(static_cast<int64_t>(e.data.size()));
      w.extents_data.push_back(e);
      vxa::WriteResponse r;
      c->handleWrite(r, w);
      last = r.status;
      if (last.code != 0) break;
    }
    return last;
  }

  // deployAgentPackage as host_agent answers it; kRuns is emptied first.
  common::Status DeployPackage(const std::string& dir = kPkgDir) {
    ::unlink(kRuns.c_str());
    vxa::DeployAgentPackageRequest request;
    request.host_agent_package_path = dir + "/agent.tgz";
    request.host_agent_upgrader_path = dir + "/upgrader";
    vxa::DeployAgentPackageResponse response;
    fileset_->deployAgentPackage(response, request);
    return response.status;
  }

  std::string saved_log_dir_;
  std::shared_ptr<vxa::BackupAgentHelper> helper_;
  std::unique_ptr<vxa::BackupAgentFilesetHandler> fileset_;
};

const std::string kPackageContent(3000, 'p');

std::string MissingUpgrader() {
  return "Not running the package upgrader: the upgrader " + kUpgrader +
         " is missing: No such file or directory";
}

// A prepare clears both final names, and each file is there, 0755, only
// once its declared length came: until then deployAgentPackage fails,
// naming the file missing, and runs nothing. Writes past the bytes sent or
// past the declared length are refused, and so is any write once a file is
// whole, which leaves it as it was.
TEST_F(BootAgentPackage, EachFileIsAtItsNameOnlyOnceWhole) {
  ASSERT_TRUE(WriteFile(kUpgrader, Upgrader("old"), 0755));
  ASSERT_TRUE(WriteFile(kPackage, "old package", 0644));
  auto a = Client();
  const std::string upgrader = Upgrader("A");
  ASSERT_EQ(Prepare(a, kPackageContent.size(), upgrader.size()).code, 0);
  EXPECT_FALSE(PathExists(kUpgrader));
  EXPECT_FALSE(PathExists(kPackage));
  EXPECT_EQ(ModeOf(std::string(kConfDir) + "/package_uploads"), 0600);

  ASSERT_EQ(Send(a, kUpgrader, upgrader, 0, 2048).code, 0);
  EXPECT_EQ(Message(Send(a, kUpgrader, upgrader, 3000, 4096)),
            "Extent at offset 3000 of " + kUpgrader + " starts beyond the 2048 bytes uploaded");
  EXPECT_EQ(Message(Send(a, kUpgrader, upgrader + "#", 2048, 4097, 4096)),
            "Extent at offset 2048 of " + kUpgrader + " ends past its declared length 4096");
  EXPECT_EQ(Message(DeployPackage()), MissingUpgrader());
  EXPECT_TRUE(Runs().empty());

  ASSERT_EQ(Send(a, kUpgrader, upgrader, 2048, upgrader.size()).code, 0);
  EXPECT_TRUE(ReadFile(kUpgrader) == upgrader);
  EXPECT_EQ(ModeOf(kUpgrader), 0755);
  const common::Status no_package = DeployPackage();
  EXPECT_EQ(Message(no_package), "Not running the package upgrader: the agent package " +
                                     kPackage + " is missing: No such file or directory");
  EXPECT_EQ(Errno(no_package), -ENOENT);
  EXPECT_TRUE(Runs().empty());

  ASSERT_EQ(Send(a, kPackage, kPackageContent, 0, kPackageContent.size()).code, 0);
  EXPECT_EQ(ModeOf(kPackage), 0755);
  EXPECT_EQ(DeployPackage().code, 0);
  EXPECT_EQ(Runs(), Steps("A"));

  // A late write, of this peer or another, changes nothing.
  const common::Status late = Send(a, kUpgrader, Upgrader("B"), 0, 1000);
  EXPECT_EQ(Message(late), "The package upload of " + kUpgrader +
                               " is whole; prepare it again to send it anew");
  EXPECT_EQ(Errno(late), -EEXIST);
  EXPECT_TRUE(ReadFile(kUpgrader) == upgrader);
  EXPECT_EQ(DeployPackage().code, 0);
  EXPECT_EQ(Runs(), Steps("A"));
}

// Two nodes of one cluster: one certificate, two addresses. Peer B
// prepares the same names while peer A's upload is halfway through the
// upgrader. While A's upload has had a write within the idle time, B's
// prepare fails, B's writes to A's names fail, and A's upload goes on
// whole. Once A has been idle that long, B's prepare takes the names over:
// A's half goes, and A's later writes are refused, whether B then sent its
// whole upload or only its first half, so the upgrader that runs is B's
// whole one, or none.
TEST_F(BootAgentPackage, AnotherPeersPrepareNeverSplicesTwoUploads) {
  const std::string mine = Upgrader("A");
  const std::string theirs = Upgrader("B");
  {
    auto a = ConnectBootFrom(agent_->port(), kAddressA);
    auto b = ConnectBootFrom(agent_->port(), kAddressB);
    ASSERT_EQ(Prepare(a, kPackageContent.size(), mine.size()).code, 0);
    ASSERT_EQ(Send(a, kUpgrader, mine, 0, 2048).code, 0);
    const common::Status busy = Prepare(b, kPackageContent.size(), theirs.size());
    EXPECT_EQ(Errno(busy), -EBUSY);
    EXPECT_EQ(Message(busy).rfind("The package upload of " + kPackage + " and " + kUpgrader +
                                      " is in progress (its last write ",
                                  0),
              0u)
        << Message(busy);
    const common::Status foreign = Send(b, kUpgrader, theirs, 2048, theirs.size());
    EXPECT_EQ(Errno(foreign), -EPERM);
    EXPECT_NE(Message(foreign).find("belongs to the peer that prepared it, ::ffff:127.0.0.2 "),
              std::string::npos)
        << Message(foreign);
    ASSERT_EQ(Send(a, kUpgrader, mine, 2048, mine.size()).code, 0);
    ASSERT_EQ(Send(a, kPackage, kPackageContent, 0, kPackageContent.size()).code, 0);
    EXPECT_EQ(DeployPackage().code, 0);
    EXPECT_EQ(Runs(), Steps("A"));
  }

  BootAgent quick(log_dir_.File("idle.log"), {"--package_upload_idle_secs=1"});
  ASSERT_TRUE(quick.listening()) << quick.Log();
  for (bool b_sends_all : {true, false}) {
    SCOPED_TRACE(b_sends_all ? "B sends its whole upload" : "B sends its first half");
    auto a = ConnectBootFrom(quick.port(), kAddressA);
    auto b = ConnectBootFrom(quick.port(), kAddressB);
    ASSERT_EQ(Prepare(a, kPackageContent.size(), mine.size()).code, 0);
    ASSERT_EQ(Send(a, kUpgrader, mine, 0, 2048).code, 0);
    EXPECT_EQ(Errno(Prepare(b, kPackageContent.size(), theirs.size())), -EBUSY);
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    ASSERT_EQ(Prepare(b, kPackageContent.size(), theirs.size()).code, 0);
    ASSERT_EQ(Send(b, kUpgrader, theirs, 0, 2048).code, 0);
    // A's second half fits B's first one: no gap, within the length.
    EXPECT_EQ(Errno(Send(a, kUpgrader, mine, 2048, mine.size())), -EPERM);
    EXPECT_EQ(Errno(Send(a, kPackage, kPackageContent, 0, kPackageContent.size())), -EPERM);
    if (b_sends_all) {
      ASSERT_EQ(Send(b, kUpgrader, theirs, 2048, theirs.size()).code, 0);
      ASSERT_EQ(Send(b, kPackage, kPackageContent, 0, kPackageContent.size()).code, 0);
      EXPECT_EQ(DeployPackage().code, 0);
      EXPECT_EQ(Runs(), Steps("B"));
    } else {
      EXPECT_EQ(Message(DeployPackage()), MissingUpgrader());
      EXPECT_TRUE(Runs().empty());
    }
  }
}

// The same two nodes across a restart of boot_agent: B's prepare takes the
// names at once, and A's late second half never lands in B's upload.
TEST_F(BootAgentPackage, ARestartNeverSplicesTwoPeersUploads) {
  const std::string mine = Upgrader("A");
  const std::string theirs = Upgrader("B");
  for (int sig : {SIGKILL, SIGTERM}) {
    SCOPED_TRACE(sig);
    {
      auto a = ConnectBootFrom(agent_->port(), kAddressA);
      ASSERT_EQ(Prepare(a, kPackageContent.size(), mine.size()).code, 0);
      ASSERT_EQ(Send(a, kUpgrader, mine, 0, 2048).code, 0);
    }
    ASSERT_NO_FATAL_FAILURE(Restart(sig));
    auto a = ConnectBootFrom(agent_->port(), kAddressA);
    auto b = ConnectBootFrom(agent_->port(), kAddressB);
    ASSERT_EQ(Prepare(b, kPackageContent.size(), theirs.size()).code, 0);
    ASSERT_EQ(Send(b, kUpgrader, theirs, 0, 2048).code, 0);
    EXPECT_EQ(Errno(Send(a, kUpgrader, mine, 2048, mine.size())), -EPERM);
    EXPECT_EQ(Message(DeployPackage()), MissingUpgrader());
    EXPECT_TRUE(Runs().empty());
    ASSERT_EQ(Send(b, kUpgrader, theirs, 2048, theirs.size()).code, 0);
    ASSERT_EQ(Send(b, kPackage, kPackageContent, 0, kPackageContent.size()).code, 0);
    EXPECT_EQ(DeployPackage().code, 0);
    EXPECT_EQ(Runs(), Steps("B"));
  }
}

// boot_agent restarts (a crash, or a service's stop) halfway through the
// upgrader's upload: the partial file goes at the start-up, the rest of
// that upload is refused, and deployAgentPackage runs nothing. The names
// are free at once for a new prepare, whose whole upload runs.
TEST_F(BootAgentPackage, AnUploadCutByARestartRunsNothing) {
  const std::string upgrader = Upgrader("A");
  for (int sig : {SIGKILL, SIGTERM}) {
    SCOPED_TRACE(sig);
    auto a = Client();
    ASSERT_EQ(Prepare(a, kPackageContent.size(), upgrader.size()).code, 0);
    ASSERT_EQ(Send(a, kUpgrader, upgrader, 0, 2048).code, 0);
    ASSERT_EQ(Send(a, kPackage, kPackageContent, 0, kPackageContent.size()).code, 0);
    ASSERT_NO_FATAL_FAILURE(Restart(sig));
    EXPECT_FALSE(PathExists(kPkgDir + "/.upgrader.partial"));
    a = Client();
    const common::Status rest = Send(a, kUpgrader, upgrader, 2048, upgrader.size());
    EXPECT_EQ(Message(rest), "The package upload of " + kUpgrader +
                                 " was lost when boot_agent restarted; prepare it again");
    EXPECT_FALSE(PathExists(kUpgrader));
    EXPECT_EQ(Message(DeployPackage()), MissingUpgrader());
    EXPECT_TRUE(Runs().empty());

    ASSERT_EQ(Prepare(a, kPackageContent.size(), upgrader.size()).code, 0);
    ASSERT_EQ(Send(a, kUpgrader, upgrader, 0, upgrader.size()).code, 0);
    ASSERT_EQ(Send(a, kPackage, kPackageContent, 0, kPackageContent.size()).code, 0);
    EXPECT_EQ(DeployPackage().code, 0);
    EXPECT_EQ(Runs(), Steps("A"));
  }
}

// A local user who could write the upload directory once it was prepared
// (root chmods it, as a stand-in for any later change) renames a file of
// their own, held open for writing, over the partial file: the next write
// finds another object there and the upload is refused; the user's file is
// never written, made root's, nor put at the upgrader's name, and nothing
// runs.
TEST_F(BootAgentPackage, APartialFileReplacedByAUsersOpenFileRefusesTheUpload) {
  const std::string users = testing_kit::EnsureTestUsers();
  if (!users.empty()) GTEST_SKIP() << users;
  const uid_t user = testing_kit::UidOf(testing_kit::kPlainUser);
  const std::string upgrader = Upgrader("A");
  auto a = Client();
  ASSERT_EQ(Prepare(a, kPackageContent.size(), upgrader.size()).code, 0);
  ASSERT_EQ(Send(a, kUpgrader, upgrader, 0, 2048).code, 0);
  ASSERT_EQ(::chmod(kPkgDir.c_str(), 0777), 0);
  const std::string theirs = kPkgDir + "/theirs";
  const int held = ::open(theirs.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::fchown(held, user, user), 0);
  ASSERT_EQ(::rename(theirs.c_str(), (kPkgDir + "/.upgrader.partial").c_str()), 0);

  const common::Status replaced = Send(a, kUpgrader, upgrader, 2048, upgrader.size());
  EXPECT_EQ(Errno(replaced), -ESTALE);
  EXPECT_EQ(Message(replaced).rfind("The partial file of " + kUpgrader + " was replaced", 0), 0u)
      << Message(replaced);
  EXPECT_NE(Send(a, kUpgrader, upgrader, 2048, upgrader.size()).code, 0);
  EXPECT_NE(Send(a, kPackage, kPackageContent, 0, kPackageContent.size()).code, 0);
  struct stat st;
  ASSERT_EQ(::fstat(held, &st), 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(st.st_uid, user);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_FALSE(PathExists(kUpgrader));
  ::close(held);
  ASSERT_EQ(::chmod(kPkgDir.c_str(), 0755), 0);
  EXPECT_NE(DeployPackage().code, 0);
  EXPECT_TRUE(Runs().empty());
}

// A whole upgrader in a directory a local user can write, which the user
// keeps exchanging with a script of their own: every deploy is refused,
// naming the directory, and the user's script never runs.
TEST_F(BootAgentPackage, AnUpgraderInADirectoryAUserCanWriteNeverRuns) {
  const std::string users = testing_kit::EnsureTestUsers();
  if (!users.empty()) GTEST_SKIP() << users;
  const uid_t user = testing_kit::UidOf(testing_kit::kPlainUser);
  const std::string upgrader = Upgrader("A");
  auto a = Client();
  ASSERT_EQ(Prepare(a, kPackageContent.size(), upgrader.size()).code, 0);
  ASSERT_EQ(Send(a, kUpgrader, upgrader, 0, upgrader.size()).code, 0);
  ASSERT_EQ(Send(a, kPackage, kPackageContent, 0, kPackageContent.size()).code, 0);
  const std::string script = kPkgDir + "/script";
  ASSERT_TRUE(WriteFile(script, "#!/bin/sh\necho \"user uid=$(id -u)\" >> " + kRuns + "\n", 0755));
  ASSERT_EQ(::chown(script.c_str(), user, user), 0);
  ASSERT_EQ(::chown(kPkgDir.c_str(), user, user), 0);

  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    while (!stop.load()) {
      ::renameat2(AT_FDCWD, kUpgrader.c_str(), AT_FDCWD, script.c_str(), RENAME_EXCHANGE);
    }
  });
  constexpr int kDeploys = 40;
  int refused = 0;
  int user_runs = 0;
  for (int i = 0; i < kDeploys; ++i) {
    const common::Status s = DeployPackage();
    refused += s.code != 0 &&
               Message(s).find("is in a directory another user may change: " + kPkgDir) !=
                   std::string::npos;
    for (const std::string& line : Runs()) user_runs += line.rfind("user ", 0) == 0;
  }
  stop = true;
  swapper.join();
  EXPECT_EQ(refused, kDeploys);
  EXPECT_EQ(user_runs, 0);
}

// A directory someone besides root can change is refused at prepare, and
// nothing is made or removed in it.
TEST_F(BootAgentPackage, APrepareInADirectoryAnotherUserCanChangeIsRefused) {
  const std::string users = testing_kit::EnsureTestUsers();
  if (!users.empty()) GTEST_SKIP() << users;
  const uid_t user = testing_kit::UidOf(testing_kit::kPlainUser);
  struct Row {
    const char* what;
    unsigned mode;
    uid_t owner;
  } rows[] = {{"writable by others", 0777, 0},
              {"root's sticky directory", 01777, 0},
              {"a user's own directory", 0755, user}};
  auto a = Client();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_EQ(::chown(kPkgDir.c_str(), row.owner, 0), 0);
    ASSERT_EQ(::chmod(kPkgDir.c_str(), row.mode), 0);
    ASSERT_TRUE(WriteFile(kUpgrader, "theirs", 0755));
    const common::Status s = Prepare(a, kPackageContent.size(), 4096);
    EXPECT_EQ(Errno(s), -EPERM);
    EXPECT_EQ(Message(s).rfind("The package directory of " + kPackage +
                                   " may be changed by another user: " + kPkgDir,
                               0),
              0u)
        << Message(s);
    EXPECT_EQ(ReadFile(kUpgrader), "theirs");
    EXPECT_FALSE(PathExists(kPkgDir + "/.upgrader.partial"));
    EXPECT_FALSE(PathExists(kPkgDir + "/.agent.tgz.partial"));
  }
}

// A root 0700 directory made by mktemp -d under /tmp (root's, sticky) is
// root's alone: the upload is staged there and its upgrader runs.
TEST_F(BootAgentPackage, AnUploadStagedInARootTemporaryDirectoryUnderTmpRuns) {
  std::string dir = "/tmp/pkg.XXXXXX";
  ASSERT_NE(::mkdtemp(&dir[0]), nullptr);
  const std::string upgrader = Upgrader("A");
  auto a = Client();
  const common::Status prepared = Prepare(a, kPackageContent.size(), upgrader.size(), dir + "/");
  EXPECT_EQ(prepared.code, 0) << Message(prepared);
  if (prepared.code == 0) {
    EXPECT_EQ(Send(a, dir + "/upgrader", upgrader, 0, upgrader.size()).code, 0);
    EXPECT_EQ(Send(a, dir + "/agent.tgz", kPackageContent, 0, kPackageContent.size()).code, 0);
    const common::Status deployed = DeployPackage(dir);
    EXPECT_EQ(deployed.code, 0) << Message(deployed);
    EXPECT_EQ(Runs(), Steps("A"));
  }
  for (const char* name : {"/upgrader", "/agent.tgz", "/.upgrader.partial", "/.agent.tgz.partial"}) {
    ::unlink((dir + name).c_str());
  }
  ::rmdir(dir.c_str());
}

// One directory spelled "//", "/./" or through root's link to it is the
// same names: a second prepare is busy, and a write by any spelling goes to
// the one upload.
TEST_F(BootAgentPackage, EverySpellingOfTheDirectoryIsTheSameNames) {
  const std::string link = std::string(kBinDir) + "/pkglink";
  ASSERT_EQ(::symlink("pkg", link.c_str()), 0);
  const std::string upgrader = Upgrader("A");
  auto a = Client();
  ASSERT_EQ(Prepare(a, kPackageContent.size(), upgrader.size()).code, 0);
  for (const std::string& dir : {kPkgDir + "//", kPkgDir + "/./", std::string(kBinDir) + "/./pkg/",
                                 link + "/"}) {
    SCOPED_TRACE(dir);
    EXPECT_EQ(Errno(Prepare(a, kPackageContent.size(), upgrader.size(), dir)), -EBUSY);
  }
  ASSERT_EQ(Send(a, kPkgDir + "/./upgrader", upgrader, 0, 2048).code, 0);
  ASSERT_EQ(Send(a, link + "/upgrader", upgrader, 2048, upgrader.size()).code, 0);
  ASSERT_EQ(Send(a, kPkgDir + "//agent.tgz", kPackageContent, 0, kPackageContent.size()).code, 0);
  EXPECT_TRUE(ReadFile(kUpgrader) == upgrader);
  EXPECT_EQ(DeployPackage().code, 0);
  EXPECT_EQ(Runs(), Steps("A"));
  ::unlink(link.c_str());
}

// An idle time of 0 would let any prepare take over an upload in progress
// at once: boot_agent refuses to start with it, or with a negative one.
TEST(BootAgentPackageFlags, AnIdleTimeOfZeroOrLessIsRefusedAtStartUp) {
  testing_kit::TempDir dir;
  for (const char* value : {"0", "-5"}) {
    SCOPED_TRACE(value);
    vxa_test::AgentProcess p(BootAgentBinary(),
                             {std::string("--package_upload_idle_secs=") + value, "--daemonize",
                              "--conf_dir=" + dir.path()},
                             dir.File(std::string("log") + value), {});
    EXPECT_EQ(p.Wait(std::chrono::seconds(30)), 255);
    EXPECT_NE(p.Log().find(std::string("Flag package_upload_idle_secs: ") + value +
                           " is not a number of seconds above 0"),
              std::string::npos)
        << p.Log();
  }
}

}  // namespace
