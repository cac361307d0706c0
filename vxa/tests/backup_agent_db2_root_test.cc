// discoverDb2 against fake Db2 tools, in a private mount namespace: db2ls on
// the instance owner's login PATH (a tmpfs over /usr/local/bin), a fake
// installation tree with db2ilist and db2, and the owner's home (a tmpfs
// over it) holding sqllib/db2nodes.cfg. Every fake tool appends a line with
// its name, its uid, DB2INSTANCE and its arguments to one record file.
#include "vxa/backup_agent_db2.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "platform/tests/fake_tools.h"
#include "sql/saphana/tests/growth_bounds.h"
#include "sql/saphana/tests/log_lines.h"
#include "testing/namespaces.h"
#include "testing/temp_dir.h"
#include "testing/test_users.h"
#include "utils/filesystem_interface.h"
#include "vxa/backup_agent_helper.h"
#include "vxa/db2/db2_agent.h"
#include "vxa/tests/db2_test_kit.h"

namespace vxa {
namespace {

using db2_testing::HostName;
using testing_kit::TempDir;
using testing_kit::WriteWholeFile;

std::string* skip_reason = nullptr;

std::string Upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

class Db2DiscoveryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    skip_reason = new std::string(testing_kit::EnterPrivateMountNamespaceWithTestUsers());
  }

  void SetUp() override {
    if (!skip_reason->empty()) GTEST_SKIP() << *skip_reason;
    struct passwd* pw = getpwnam(testing_kit::kDb2User);
    ASSERT_NE(pw, nullptr);
    uid_ = pw->pw_uid;
    home_ = pw->pw_dir;
    ASSERT_EQ(testing_kit::MountTmpfs("/usr/local/bin"), "");
    ASSERT_EQ(testing_kit::MountTmpfs(home_, 0755, pw->pw_uid, pw->pw_gid), "");
    ASSERT_EQ(mkdir((home_ + "/sqllib").c_str(), 0755), 0);
    ASSERT_EQ(chown((home_ + "/sqllib").c_str(), pw->pw_uid, pw->pw_gid), 0);
    // Readable and writable by the instance owner, whose db2ls records too.
    chmod(dir_.path().c_str(), 0755);
    record_ = dir_.File("record");
    ASSERT_TRUE(WriteWholeFile(record_, ""));
    chmod(record_.c_str(), 0666);

    // The agent's identity, from which the host name comes.
    options_.conf_dir = dir_.File("conf");
    ASSERT_EQ(mkdir(options_.conf_dir.c_str(), 0755), 0);
    ASSERT_TRUE(WriteWholeFile(options_.conf_dir + "/uuid", "agent-1\n"));
    ASSERT_TRUE(WriteWholeFile(options_.conf_dir + "/agent_version", "1.0\n"));
    helper_ = std::make_shared<BackupAgentHelper>(options_,
                                                  utils::filesystem::FileSystemInterface::GetDefault());
    handler_ = std::make_unique<BackupAgentDb2Handler>(helper_);
  }

  void TearDown() override {
    if (!home_.empty()) umount2(home_.c_str(), MNT_DETACH);
    umount2("/usr/local/bin", MNT_DETACH);
    FLAGS_db2ilist_cmd_timeout_sec = 10;
    FLAGS_db2_discovery_timeout_sec = 120;
    FLAGS_listdbdirectory_cmd_timeout_sec = 10;
  }

  // A fake tool at path that records its run, runs first (a shell line)
  // and prints output.
  void Tool(const std::string& path, const std::string& output, const std::string& first = "") {
    const std::string body =
        "printf '%s uid=%s DB2INSTANCE=%s args=%s\\n' \"${0##*/}\" \"$(id -u)\" "
        "\"${DB2INSTANCE-}\" \"$*\" >> '" + record_ + "'\n" + first + "\ncat <<'VLM_EOF'\n" +
        output + "VLM_EOF\n";
    ASSERT_TRUE(platform_testing::WriteScript(path, body));
  }

  // An installation tree whose db2ilist lists instances (after running
  // first); returns its path.
  std::string Install(const std::string& name, const std::string& instances,
                      const std::string& listing = "", const std::string& first = "") {
    const std::string root = dir_.File(name);
    mkdir(root.c_str(), 0755);
    mkdir((root + "/bin").c_str(), 0755);
    Tool(root + "/bin/db2ilist", instances, first);
    Tool(root + "/bin/db2", listing);
    return root;
  }

  size_t Runs(const std::string& tool) {
    const std::string record = Record();
    size_t runs = 0;
    for (size_t at = record.find(tool + " uid="); at != std::string::npos;
         at = record.find(tool + " uid=", at + 1)) {
      if (at == 0 || record[at - 1] == '\n') ++runs;
    }
    return runs;
  }

  void Db2ls(const std::vector<std::string>& paths) {
    Tool("/usr/local/bin/db2ls", db2_testing::Db2lsOutput(paths));
  }

  void Nodes(const std::string& content) {
    const std::string path = home_ + "/sqllib/db2nodes.cfg";
    ASSERT_TRUE(WriteWholeFile(path, content));
    ASSERT_EQ(chown(path.c_str(), uid_, static_cast<gid_t>(-1)), 0);
  }

  DiscoverDb2Response Discover(const std::string& user = testing_kit::kDb2User) {
    DiscoverDb2Request request;
    request.connection_properties.username = user;
    DiscoverDb2Response response;
    handler_->discoverDb2(response, request);
    return response;
  }

  std::string Record() {
    std::string s;
    testing_kit::ReadWholeFile(record_, &s);
    return s;
  }

  TempDir dir_;
  uid_t uid_ = 0;
  std::string home_, record_;
  BackupAgentOptions options_;
  std::shared_ptr<BackupAgentHelper> helper_;
  std::unique_ptr<BackupAgentDb2Handler> handler_;
};

const char kListing[] =
    " System Database Directory\n\n"
    " Number of entries in the directory = 4\n\n"
    "Database 1 entry:\n\n"
    " Database alias                       = SAMPLEA\n"
    " Database name                        = SAMPLE\n"
    " Catalog database partition number    = 0\n\n"
    "Database 2 entry:\n\n"
    " Database alias                       = REMOTE\n"
    " Database name                        = REMOTE\n"
    " Catalog database partition number    = 2\n\n"
    "Database 3 entry:\n\n"
    " Database alias                       = NOCAT\n"
    " Database name                        = NOCAT\n\n"
    "Database 4 entry:\n\n"
    " Database alias                       = NONAME\n"
    " Catalog database partition number    = 0\n";

TEST_F(Db2DiscoveryTest, FindsTheInstanceItsDatabasesAndPartitions) {
  const std::string other = Install("other", "db2other\n");
  const std::string mine = Install("mine", "DB2INST1\n", kListing);
  Install("later", "db2inst1\n");  // listed too, but after: the first wins
  Db2ls({other, mine, dir_.File("later")});
  const std::string host = HostName();
  Nodes("0 " + Upper(host) + " 0\n1 " + host + " 1\n2 elsewhere 0\n");

  const DiscoverDb2Response r = Discover();
  ASSERT_EQ(r.status.code, 0) << r.status.message;
  EXPECT_EQ(r.version, 1);
  EXPECT_EQ(r.host_info.hostname, host);
  EXPECT_TRUE(r.host_info.__isset.ip_addresses);
  ASSERT_EQ(r.db2_databases.size(), 3u);  // the entry without a name is left out
  EXPECT_EQ(r.db2_databases[0].name, "SAMPLE");
  EXPECT_EQ(r.db2_databases[0].alias_name, "SAMPLEA");
  EXPECT_TRUE(r.db2_databases[0].is_catalog_node);  // host in other letter case
  EXPECT_EQ(r.db2_databases[1].name, "REMOTE");
  EXPECT_FALSE(r.db2_databases[1].is_catalog_node);
  EXPECT_EQ(r.db2_databases[2].name, "NOCAT");
  EXPECT_FALSE(r.db2_databases[2].is_catalog_node);
  std::vector<std::string> hosts = r.instance_hosts;
  std::sort(hosts.begin(), hosts.end());
  std::vector<std::string> expected = {Upper(host), host, "elsewhere"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(hosts, expected);

  const std::string record = Record();
  EXPECT_NE(record.find("db2ls uid=" + std::to_string(uid_) + " "), std::string::npos) << record;
  EXPECT_NE(record.find("db2 uid=0 DB2INSTANCE=db2inst1 args=list db directory"),
            std::string::npos)
      << record;
  EXPECT_EQ(std::count(record.begin(), record.end(), '\n'), 4) << record;  // db2ls, 2 db2ilist, db2

  // Without the agent's identity there is no host name to compare: it stays
  // empty and no database is this host's catalog node.
  ASSERT_EQ(unlink((options_.conf_dir + "/uuid").c_str()), 0);
  const DiscoverDb2Response anonymous = Discover();
  ASSERT_EQ(anonymous.status.code, 0) << anonymous.status.message;
  EXPECT_EQ(anonymous.host_info.hostname, "");
  ASSERT_EQ(anonymous.db2_databases.size(), 3u);
  for (const auto& db : anonymous.db2_databases) EXPECT_FALSE(db.is_catalog_node) << db.name;
}

TEST_F(Db2DiscoveryTest, NoInstallationRunsNothingFurther) {
  Db2ls({});
  const DiscoverDb2Response r = Discover();
  EXPECT_EQ(r.status.message, "No Db2 installation found on this host");
  EXPECT_EQ(r.version, 0);
  const std::string record = Record();
  EXPECT_EQ(std::count(record.begin(), record.end(), '\n'), 1) << record;  // db2ls alone
}

TEST_F(Db2DiscoveryTest, UnknownInstanceAndUnsafeNodesFile) {
  const std::string mine = Install("mine", "db2other\n");
  Db2ls({mine});
  EXPECT_EQ(Discover().status.message,
            "Install path not found for the given instance name: db2inst1");

  Install("mine", "db2inst1\n", kListing);
  // A link in place of the node configuration is not followed; a file of
  // another owner is refused.
  const std::string nodes = home_ + "/sqllib/db2nodes.cfg";
  ASSERT_TRUE(WriteWholeFile(dir_.File("planted"), "0 x 0\n"));
  ASSERT_EQ(symlink(dir_.File("planted").c_str(), nodes.c_str()), 0);
  EXPECT_EQ(Discover().status.message.rfind("Error reading " + nodes, 0), 0u);
  unlink(nodes.c_str());
  ASSERT_TRUE(WriteWholeFile(nodes, "0 x 0\n"));  // owned by root
  EXPECT_EQ(Discover().status.message, "Error reading " + nodes + ": not owned by the instance owner");
}

TEST_F(Db2DiscoveryTest, HostileNamesRunNothing) {
  // A path from db2ls that a shell would expand: it exists, its db2ilist runs
  // by that very name, and nothing it spells out is executed.
  const std::string odd = Install("$(id>M)", "db2inst1\n", kListing);
  Db2ls({odd});
  Nodes("0 h 0\n");
  ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  EXPECT_EQ(Discover().status.code, 0);
  EXPECT_NE(Record().find("db2ilist uid=0"), std::string::npos);
  EXPECT_NE(access(dir_.File("M").c_str(), F_OK), 0);
  ASSERT_EQ(chdir("/"), 0);

  for (const char* user : {"a;b", "root", "-x", "nosuchuser0", "a b", "$(id)", ""}) {
    SCOPED_TRACE(user);
    ASSERT_TRUE(WriteWholeFile(record_, ""));
    EXPECT_EQ(Discover(user).status.message, "No Db2 installation found on this host");
    EXPECT_EQ(Record(), "");  // not even db2ls ran
  }
}

// An owner's installations whose db2ilist each takes well under its own
// bound (0.9 of 2 seconds, so that a busy machine's slower start of the tool
// does not reach it): the discovery ends at its one deadline, naming the
// tool, instead of running them all one after another.
TEST_F(Db2DiscoveryTest, OneDeadlineForAllTheToolsOfADiscovery) {
  FLAGS_db2ilist_cmd_timeout_sec = 2;
  FLAGS_db2_discovery_timeout_sec = 3;
  std::vector<std::string> paths;
  for (int i = 0; i < 40; ++i) {
    paths.push_back(Install("slow" + std::to_string(i), "db2other\n", "", "sleep 0.9"));
  }
  Db2ls(paths);
  const auto start = std::chrono::steady_clock::now();
  const DiscoverDb2Response r = Discover();
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(r.status.message.rfind("Db2 discovery ran past its deadline of 3 seconds at " +
                                       dir_.File("slow"),
                                   0),
            0u)
      << r.status.message;
  EXPECT_NE(r.status.message.find("/bin/db2ilist"), std::string::npos) << r.status.message;
  EXPECT_EQ(r.version, 0);
  EXPECT_GE(took, 2.9);
  // The runs are counted: at most the three that fit and the one cut at the
  // deadline. The time is only a margin against running all forty (36 s).
  EXPECT_LE(Runs("db2ilist"), 4u);
  EXPECT_LT(took, 4 * 3.0);
}

// A path db2ls prints with a carriage return and a terminal escape in it:
// root's log quotes it with those bytes shown as '?'.
TEST_F(Db2DiscoveryTest, LoggedPathsShowControlBytes) {
  const std::string odd = Install("odd\r\x1b[1AFORGED", "db2inst1\n", kListing);
  Db2ls({odd});
  Nodes("0 h 0\n");
  saphana_testing::LogLines log;
  ASSERT_EQ(Discover().status.code, 0);
  EXPECT_TRUE(log.Has("Installed path is: " + dir_.File("odd??[1AFORGED")));
  for (google::LogSeverity s : {google::GLOG_INFO, google::GLOG_WARNING, google::GLOG_ERROR}) {
    for (const std::string& line : log.Of(s)) {
      EXPECT_EQ(line.find_first_of("\r\x1b"), std::string::npos) << line;
    }
  }
}

TEST_F(Db2DiscoveryTest, InstallPathsAreTakenOnceAndAtMost64) {
  // One path printed a thousand times: its db2ilist runs once.
  const std::string mine = Install("mine", "db2other\n");
  Db2ls(std::vector<std::string>(1000, mine));
  EXPECT_EQ(Discover().status.message,
            "Install path not found for the given instance name: db2inst1");
  EXPECT_EQ(Runs("db2ilist"), 1u);

  // 65 distinct paths: the discovery fails before any db2ilist runs.
  std::vector<std::string> paths;
  for (int i = 0; i < 65; ++i) paths.push_back(Install("i" + std::to_string(i), "db2inst1\n"));
  ASSERT_TRUE(WriteWholeFile(record_, ""));
  Db2ls(paths);
  const DiscoverDb2Response r = Discover();
  EXPECT_EQ(r.status.message, "db2ls listed more than 64 Db2 installation paths");
  EXPECT_EQ(Runs("db2ilist"), 0u);
  EXPECT_EQ(Runs("db2ls"), 1u);
}

// The owner's db2 prints 67,100,000 line breaks for its database
// directory: the listing is read line by line, fails where the line cap
// stops it, and root keeps no line of it but the one it reads.
TEST_F(Db2DiscoveryTest, AListingOfEndlessLineBreaksFailsWithoutRootKeepingItsLines) {
  FLAGS_listdbdirectory_cmd_timeout_sec = 120;
  FLAGS_db2_discovery_timeout_sec = 240;
  const std::string root = Install("breaks", "db2inst1\n");
  Tool(root + "/bin/db2", "", "head -c 67100000 /dev/zero | tr '\\0' '\\n'");
  Db2ls({root});
  Nodes("0 h 0\n");
  saphana_testing::PeakResidentGrowth growth;
  const DiscoverDb2Response r = Discover();
  const long grown = growth.Mib();
  std::printf("67100000 line breaks from db2: resident peak +%ld MiB\n", grown);
  EXPECT_EQ(r.status.message, "Unexpected input at index: 65536");
  EXPECT_TRUE(r.db2_databases.empty());
  EXPECT_LT(grown, 512);
}

// One line of 67,000,000 bytes, in db2ls's list of installations or in the
// database directory: the line is passed over (one WARNING with its count),
// the rest of the output answers, and root neither keeps nor copies it.
TEST_F(Db2DiscoveryTest, AHugeLineIsPassedOverWithOneWarning) {
  FLAGS_listdbdirectory_cmd_timeout_sec = 120;
  FLAGS_db2_discovery_timeout_sec = 240;
  const char kHuge[] = "head -c 67000000 /dev/zero | tr '\\0' x; echo";
  struct Case {
    const char* name;
    bool in_db2ls;
    const char* tool;
  };
  const Case cases[] = {{"db2ls", true, "db2ls"}, {"db2 list db directory", false, "list db directory"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string root = Install(std::string("huge-") + (c.in_db2ls ? "ls" : "db"), "db2inst1\n");
    if (c.in_db2ls) {
      Tool(root + "/bin/db2", kListing);
      Tool("/usr/local/bin/db2ls", root + "   11.5.8.0\n",
           std::string("printf 'Install Path  Level\\n-----\\n'; ") + kHuge);
    } else {
      Tool(root + "/bin/db2",
           "\nDatabase 2 entry:\n\n Database alias = SMALL\n Database name = SMALL\n",
           std::string("printf ' System Database Directory\\n\\n Number of entries in the "
                       "directory = 2\\n\\nDatabase 1 entry:\\n\\n Database alias = BIG\\n "
                       "Database name = '; ") +
               kHuge);
      Db2ls({root});
    }
    Nodes("0 h 0\n");
    saphana_testing::LogLines warnings(google::GLOG_WARNING);
    saphana_testing::LoggedBytes log;
    saphana_testing::PeakResidentGrowth growth;
    const DiscoverDb2Response r = Discover();
    const long grown = growth.Mib();
    std::printf("a 67 MB line from %s: resident peak +%ld MiB, log +%zu bytes\n", c.name, grown,
                log.bytes());
    ASSERT_EQ(r.status.code, 0) << r.status.message;
    std::vector<std::string> names;
    for (const auto& db : r.db2_databases) names.push_back(db.name);
    const std::vector<std::string> expected =
        c.in_db2ls ? std::vector<std::string>{"SAMPLE", "REMOTE", "NOCAT"}
                   : std::vector<std::string>{"SMALL"};
    EXPECT_EQ(names, expected);
    EXPECT_TRUE(warnings.Has(std::string("Skipped 1 lines of the output of ") + c.tool +
                             " longer than 4096 bytes, the first: '" +
                             (c.in_db2ls ? "" : "Database name = ")));
    EXPECT_LT(grown, 256);
    EXPECT_LT(log.bytes(), 1u << 20);
  }
}

// The owner's db2 lists 20,000 databases with long names and no catalog
// partition number, and 10 entries without a database name: each kind of
// entry gets one WARNING with its count and the first name, cut, so the
// discovery adds a few KiB to root's log, not one line per entry.
TEST_F(Db2DiscoveryTest, EntriesPassedOverAreLoggedOncePerKind) {
  FLAGS_listdbdirectory_cmd_timeout_sec = 120;
  const std::string root = Install("many", "db2inst1\n");
  const std::string listing =
      "awk 'BEGIN { pad = sprintf(\"%2000s\", \"\"); gsub(/ /, \"x\", pad);"
      " print \" System Database Directory\\n\";"
      " print \" Number of entries in the directory = 20010\\n\";"
      " for (i = 1; i <= 20010; i++) {"
      "   print \"Database \" i \" entry:\";"
      "   if (i <= 10) print \" Database alias = A\" i; else print \" Database name = N\" i pad;"
      "   print \"\" } }'";
  Tool(root + "/bin/db2", "", listing);
  Db2ls({root});
  Nodes("0 h 0\n");
  saphana_testing::LogLines warnings(google::GLOG_WARNING);
  saphana_testing::LoggedBytes log;
  const DiscoverDb2Response r = Discover();
  std::printf("20010 directory entries passed over: log +%zu bytes (%zu lines)\n", log.bytes(),
              log.lines());
  ASSERT_EQ(r.status.code, 0) << r.status.message;
  ASSERT_EQ(r.db2_databases.size(), 20000u);
  EXPECT_EQ(r.db2_databases[0].name, "N11" + std::string(2000, 'x'));
  EXPECT_FALSE(r.db2_databases[0].is_catalog_node);
  EXPECT_LT(log.bytes(), 64u << 10);
  EXPECT_TRUE(warnings.Has("Skipping 10 Db2 database directory entries without a database name "
                           "(the first with alias A1)"));
  EXPECT_TRUE(warnings.Has("20000 Db2 databases have no valid catalog partition number and are "
                           "not the catalog node; the first is N11" +
                           std::string(253, 'x') + "..."));
}

}  // namespace
}  // namespace vxa
