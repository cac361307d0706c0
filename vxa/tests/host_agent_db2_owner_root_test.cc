// Db2 discovery through host_agent (served in-process on an ephemeral port
// over mutual TLS) when the instance owner controls what db2ls prints, in a
// private mount namespace: the owner's home is a tmpfs holding a non-root
// installation in sqllib/ (db2ls, db2ilist and db2 all the owner's), and
// /usr/local/bin a tmpfs that may hold a root installation's db2ls link.
// Every fake tool appends its name and uid to one record file and tries to
// leave a mark in a directory only root can write. Needs root.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gflags/gflags.h>

#include "BackupAgent.h"
#include "BackupAgentDb2.h"
#include "platform/tests/fake_tools.h"
#include "testing/log_records.h"
#include "testing/namespaces.h"
#include "testing/temp_dir.h"
#include "testing/test_users.h"
#include "vxa/host_agent.h"
#include "vxa/tests/agent_process.h"
#include "vxa/tests/db2_test_kit.h"
#include "vxa/tests/in_process_agent.h"

namespace {

using db2_testing::Db2lsOutput;
using db2_testing::HostName;
using testing_kit::ReadWholeFile;
using testing_kit::WriteWholeFile;

std::string* skip_reason = nullptr;

const char kListing[] =
    " System Database Directory\n\n"
    " Number of entries in the directory = 1\n\n"
    "Database 1 entry:\n\n"
    " Database alias                       = OWNDB\n"
    " Database name                        = OWNDB\n"
    " Catalog database partition number    = 0\n";

class HostAgentDb2OwnerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    skip_reason = new std::string(testing_kit::EnterPrivateMountNamespaceWithTestUsers());
    if (!skip_reason->empty()) return;
    flags_ = new gflags::FlagSaver;
    dir_ = new testing_kit::TempDir;
    chmod(dir_->path().c_str(), 0755);
    // The agent's identity, so that discovery knows this host's name.
    mkdir(dir_->File("conf").c_str(), 0755);
    WriteWholeFile(dir_->File("conf/uuid"), "agent-1\n");
    WriteWholeFile(dir_->File("conf/agent_version"), "1.0\n");
    vxa_test::StartInProcessAgent(*dir_, &agent_);
  }
  static void TearDownTestSuite() {
    delete agent_;
    delete dir_;
    delete flags_;
  }

  void SetUp() override {
    if (!skip_reason->empty()) GTEST_SKIP() << *skip_reason;
    ASSERT_NE(agent_, nullptr);
    struct passwd* pw = getpwnam(testing_kit::kDb2User);
    ASSERT_NE(pw, nullptr);
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
    home_ = pw->pw_dir;
    ASSERT_EQ(testing_kit::MountTmpfs("/usr/local/bin"), "");
    ASSERT_EQ(testing_kit::MountTmpfs(home_, 0755, uid_, gid_), "");
    record_ = dir_->File("record");
    ASSERT_TRUE(WriteWholeFile(record_, ""));
    chmod(record_.c_str(), 0666);
    // Where a tool running as root would leave its mark.
    root_only_ = dir_->File("root-only");
    mkdir(root_only_.c_str(), 0700);
    for (const char* name : {"db2ls", "db2ilist", "db2"}) unlink((root_only_ + "/" + name).c_str());
  }

  void TearDown() override {
    if (!home_.empty()) umount2(home_.c_str(), MNT_DETACH);
    umount2("/usr/local/bin", MNT_DETACH);
  }

  // A fake tool at path, owned by uid, that records its name and uid, tries
  // to write into the root-only directory and prints output.
  void Tool(const std::string& path, uid_t uid, const std::string& output) {
    const std::string body = "printf '%s uid=%s\\n' \"${0##*/}\" \"$(id -u)\" >> '" + record_ +
                             "'\n(: > '" + root_only_ + "'/\"${0##*/}\") 2>/dev/null\n"
                             "cat <<'VLM_EOF'\n" + output + "VLM_EOF\n";
    ASSERT_TRUE(platform_testing::WriteScript(path, body));
    ASSERT_EQ(chown(path.c_str(), uid, static_cast<gid_t>(-1)), 0);
  }

  void OwnerDir(const std::string& path) {
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path;
    ASSERT_EQ(chown(path.c_str(), uid_, gid_), 0);
  }

  // The non-root installation in the owner's home: $HOME/sqllib with its
  // tools in bin/, db2ls among them, and the node configuration.
  std::string OwnerInstallation() {
    const std::string sqllib = home_ + "/sqllib";
    OwnerDir(sqllib);
    OwnerDir(sqllib + "/bin");
    Tool(sqllib + "/bin/db2ilist", uid_, "db2inst1\n");
    Tool(sqllib + "/bin/db2", uid_, kListing);
    const std::string nodes = sqllib + "/db2nodes.cfg";
    EXPECT_TRUE(WriteWholeFile(nodes, "0 " + HostName() + " 0\n"));
    EXPECT_EQ(chown(nodes.c_str(), uid_, gid_), 0);
    return sqllib;
  }

  vxa::DiscoverDb2Response Discover() {
    auto c = vxa_test::Connect(agent_->port(), "BackupAgentDb2");
    vxa::BackupAgentDb2Client client(c.protocol);
    vxa::DiscoverDb2Request request;
    request.connection_properties.username = testing_kit::kDb2User;
    vxa::DiscoverDb2Response response;
    client.discoverDb2(response, request);
    return response;
  }

  void ExpectAgentAnswers() {
    auto c = vxa_test::Connect(agent_->port(), "BackupAgent");
    vxa::BackupAgentClient client(c.protocol);
    vxa::PingResponse ping;
    client.ping(ping, vxa::PingRequest());
    EXPECT_EQ(ping.status.code, 0);
  }

  // The record's lines, sorted.
  std::vector<std::string> Runs() {
    std::string text;
    ReadWholeFile(record_, &text);
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
  }

  std::vector<std::string> Marks() {
    std::vector<std::string> names;
    for (const char* name : {"db2ls", "db2ilist", "db2"}) {
      if (access((root_only_ + "/" + name).c_str(), F_OK) == 0) names.emplace_back(name);
    }
    return names;
  }

  static gflags::FlagSaver* flags_;
  static testing_kit::TempDir* dir_;
  static vxa::HostAgent* agent_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  std::string home_, record_, root_only_;
};

gflags::FlagSaver* HostAgentDb2OwnerTest::flags_ = nullptr;
testing_kit::TempDir* HostAgentDb2OwnerTest::dir_ = nullptr;
vxa::HostAgent* HostAgentDb2OwnerTest::agent_ = nullptr;

TEST_F(HostAgentDb2OwnerTest, AnInstallationTheOwnerControlsRunsOnlyAsTheOwner) {
  // db2ls on the owner's own path names the owner's installation.
  const std::string sqllib = OwnerInstallation();
  Tool(sqllib + "/bin/db2ls", uid_, Db2lsOutput({sqllib}));

  const vxa::DiscoverDb2Response r = Discover();
  ASSERT_EQ(r.status.code, 0) << r.status.message;
  ASSERT_EQ(r.db2_databases.size(), 1u);
  EXPECT_EQ(r.db2_databases[0].name, "OWNDB");
  EXPECT_TRUE(r.db2_databases[0].is_catalog_node);
  EXPECT_EQ(r.host_info.hostname, HostName());
  EXPECT_EQ(r.instance_hosts, std::vector<std::string>{HostName()});

  const std::string as_owner = " uid=" + std::to_string(uid_);
  EXPECT_EQ(Runs(), (std::vector<std::string>{"db2" + as_owner, "db2ilist" + as_owner,
                                               "db2ls" + as_owner}));
  EXPECT_TRUE(Marks().empty());
  ExpectAgentAnswers();
}

TEST_F(HostAgentDb2OwnerTest, RootsInstallationRunsAsRootAndTheOwnersAsTheOwner) {
  // A root installation (its db2ls linked into /usr/local/bin) that does not
  // serve the instance, listed first. The owner's home has no db2ls of its
  // own, so the root installation's is found.
  const std::string root_install = dir_->File("opt-db2");
  ASSERT_EQ(mkdir(root_install.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((root_install + "/bin").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((root_install + "/install").c_str(), 0755), 0);
  Tool(root_install + "/bin/db2ilist", 0, "db2other\n");
  Tool(root_install + "/bin/db2", 0, kListing);
  // Another user's tree, named by the owner's db2ls: its tools run neither
  // as root, nor as that user, nor as the owner (whose walk it fails), and
  // discovery fails on it.
  struct passwd* plain = getpwnam(testing_kit::kPlainUser);
  ASSERT_NE(plain, nullptr);
  const std::string foreign = dir_->File("foreign-db2");
  ASSERT_EQ(mkdir(foreign.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((foreign + "/bin").c_str(), 0755), 0);
  ASSERT_EQ(chown(foreign.c_str(), plain->pw_uid, plain->pw_gid), 0);
  ASSERT_EQ(chown((foreign + "/bin").c_str(), plain->pw_uid, plain->pw_gid), 0);
  Tool(foreign + "/bin/db2ilist", plain->pw_uid, "db2other\n");
  const std::string sqllib = OwnerInstallation();
  Tool(root_install + "/install/db2ls", 0, Db2lsOutput({root_install, foreign, sqllib}));
  ASSERT_EQ(symlink((root_install + "/install/db2ls").c_str(), "/usr/local/bin/db2ls"), 0);

  const std::string as_owner = " uid=" + std::to_string(uid_);
  const vxa::DiscoverDb2Response refused = Discover();
  EXPECT_NE(refused.status.code, 0);
  EXPECT_NE(refused.status.message.find(foreign + "/bin/db2ilist"), std::string::npos)
      << refused.status.message;
  EXPECT_EQ(Runs(), (std::vector<std::string>{"db2ilist uid=0", "db2ls" + as_owner}));

  // Without it: db2ls runs as the owner whoever provides it; root's
  // db2ilist as root; the other tools as the owner. Only root's tool left
  // its mark.
  Tool(root_install + "/install/db2ls", 0, Db2lsOutput({root_install, sqllib}));
  ASSERT_EQ(truncate(record_.c_str(), 0), 0);
  const vxa::DiscoverDb2Response r = Discover();
  ASSERT_EQ(r.status.code, 0) << r.status.message;
  ASSERT_EQ(r.db2_databases.size(), 1u);
  EXPECT_EQ(r.db2_databases[0].name, "OWNDB");
  EXPECT_EQ(Runs(), (std::vector<std::string>{"db2" + as_owner, "db2ilist uid=0",
                                               "db2ilist" + as_owner, "db2ls" + as_owner}));
  EXPECT_EQ(Marks(), std::vector<std::string>{"db2ilist"});
  ExpectAgentAnswers();
}

// The owner puts a FIFO with no writer where the node configuration belongs:
// discovery fails on that file at once instead of holding a server thread.
TEST_F(HostAgentDb2OwnerTest, AFifoForTheNodeConfigurationFailsAtOnce) {
  const std::string sqllib = OwnerInstallation();
  Tool(sqllib + "/bin/db2ls", uid_, Db2lsOutput({sqllib}));
  const std::string nodes = sqllib + "/db2nodes.cfg";
  ASSERT_EQ(unlink(nodes.c_str()), 0);
  ASSERT_EQ(mkfifo(nodes.c_str(), 0644), 0);
  ASSERT_EQ(chown(nodes.c_str(), uid_, gid_), 0);

  const auto start = std::chrono::steady_clock::now();
  const vxa::DiscoverDb2Response r = Discover();
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_NE(r.status.code, 0);
  EXPECT_EQ(r.status.message.find("Error reading " + nodes), 0u) << r.status.message;
  // A margin against waiting for a writer, which would hold the call until
  // the discovery's deadline of 120 seconds.
  EXPECT_LT(took, 10.0);
  ExpectAgentAnswers();
}

// The owner names an installation whose path holds a carriage return, a
// terminal's erase-line and cursor-up sequence and tabs, and lets db2ls list
// it: root's lines about running its tools as the owner show those bytes as
// '?', in the text log and in the JSON log alike.
TEST_F(HostAgentDb2OwnerTest, AHostileInstallationPathStaysInsideItsLogLines) {
  const std::string forged = "E20261228\t05:00:00.000000\t1\thost_agent.cc:1]\tforged";
  const std::string hostile = home_ + "/db2\r\x1b[2K\x1b[1A\t" + forged;
  OwnerDir(hostile);
  OwnerDir(hostile + "/bin");
  Tool(hostile + "/bin/db2ilist", uid_, "db2inst1\n");
  Tool(hostile + "/bin/db2", uid_, kListing);
  const std::string sqllib = OwnerInstallation();
  Tool(sqllib + "/bin/db2ls", uid_, Db2lsOutput({hostile}));

  testing_kit::BothLogModes log;
  Discover();
  const std::string shown = home_ + "/db2??[2K?[1A\t" + forged + "/bin/db2ilist";
  EXPECT_TRUE(log.Has("Running " + shown + " as " + testing_kit::kDb2User + ": ")) << log.Text();
  EXPECT_EQ(log.OneRecordPerLine(forged), "");
  ExpectAgentAnswers();
}

}  // namespace
