// A system's host list as the database answers it, which the connection
// process of <sid>adm writes: far more hosts than a system has, duplicates
// and empty names, names that are no host names (a line break and a line
// shaped as root's own log line), and a resolver that never answers. The
// SQLite stand-in is the database; /usr/sap, /etc/hosts and
// /etc/resolv.conf are this test's own in a private mount namespace.
// Needs root.
// The service header comes first: the ODBC headers define BOOL.
#include "vxa/backup_agent_saphana.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "sql/saphana/tests/log_lines.h"
#include "testing/namespaces.h"
#include "testing/temp_dir.h"
#include "vxa/saphana/tests/handler_over_stand_in.h"

namespace vxa {
namespace {

using Clock = std::chrono::steady_clock;
using saphana_testing::LogLines;

std::string* skip_reason = nullptr;

const char kTooMany[] =
    "The host query of PUBLIC.M_LANDSCAPE_HOST_CONFIGURATION answered more than 1024 distinct "
    "hosts, more than a system has";

// hana-0000 ... hana-1023 and their addresses 10.7.0.0 ... 10.7.3.255.
std::string HostName(int i) {
  const std::string digits = std::to_string(i);
  return "hana-" + std::string(4 - digits.size(), '0') + digits;
}
std::string HostAddress(int i) {
  return "10.7." + std::to_string(i / 256) + "." + std::to_string(i % 256);
}

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Processor seconds of this process and of its children that ended, the
// clock of a bound on work: a busy machine stretches wall time, not this.
double CpuSeconds() {
  double seconds = 0;
  for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage usage{};
    getrusage(who, &usage);
    seconds += static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
               static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  }
  return seconds;
}

// The bytes of every line logged while it lives.
size_t LoggedBytes(LogLines* log) {
  size_t bytes = 0;
  for (google::LogSeverity s : {google::GLOG_INFO, google::GLOG_WARNING, google::GLOG_ERROR}) {
    for (const std::string& line : log->Of(s)) bytes += line.size() + 1;
  }
  return bytes;
}

class SapHanaHostsTest : public saphana_testing::HandlerOverStandInTest {
 protected:
  static void SetUpTestSuite() {
    skip_reason = new std::string(testing_kit::EnterPrivateMountNamespace());
  }

  void SetUp() override {
    if (!skip_reason->empty()) GTEST_SKIP() << *skip_reason;
    ASSERT_EQ("", testing_kit::MountTmpfs("/usr/sap"));
    ASSERT_EQ(0, system("mkdir -p /usr/sap/HXE/HDB90/exe"));
    ASSERT_NO_FATAL_FAILURE(MakeHandler());
    stand_in_.AddDatabase("SYSTEMDB", "YES");
  }

  void TearDown() override {
    for (const std::string& path : mounted_) umount2(path.c_str(), MNT_DETACH);
    umount2("/usr/sap", MNT_DETACH);
  }

  const saphana::SapHanaAgent& agent() const { return *helper_->sap_hana_agent; }

  // Puts content at a system file's path, for this namespace only.
  void Shadow(const std::string& path, const std::string& content) {
    const std::string file = tmp_.File("shadow" + std::to_string(mounted_.size()));
    ASSERT_TRUE(testing_kit::WriteWholeFile(file, content));
    ASSERT_EQ(0, mount(file.c_str(), path.c_str(), nullptr, MS_BIND, nullptr)) << path;
    mounted_.push_back(path);
  }

  // count landscape rows of the names printf(format, i) gives for i from 0.
  void AddHosts(const std::string& format, int count, const std::string& role) {
    stand_in_.Exec("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                   std::to_string(count - 1) +
                   ") INSERT INTO PUBLIC.M_LANDSCAPE_HOST_CONFIGURATION SELECT printf('" +
                   format + "', i), '" + role + "' FROM n");
  }

  std::vector<std::string> Unsets() const {
    std::vector<std::string> unsets;
    for (const auto& s : stand_in_.Statements()) {
      if (s.find(" UNSET ") != std::string::npos) unsets.push_back(s);
    }
    return unsets;
  }

  std::vector<std::string> mounted_;
};

// 400,000 distinct hosts: both the discovery and the host-layer reset of
// configureSapBackint stop at the 1025th, at once and with a few log lines,
// and no statement is built from any of them.
TEST_F(SapHanaHostsTest, FarMoreHostsThanASystemHasFailTheHostQuery) {
  AddHosts("host-%06d", 400000, "SLAVE");
  LogLines log;
  // "At once" is judged on the processor time the calls cost; the wall
  // time only has a margin against a hang.
  Clock::time_point start = Clock::now();
  double cpu_at = CpuSeconds();
  DiscoverSapHanaRequest request;
  request.connection_properties = Props();
  DiscoverSapHanaResponse response;
  handler_->discoverSapHana(response, request);
  double cpu = CpuSeconds() - cpu_at;
  double took = SecondsSince(start);
  EXPECT_EQ(kTooMany, response.status.message);
  EXPECT_TRUE(response.sap_hana_hosts.empty());
  EXPECT_LT(cpu, 10.0);
  EXPECT_LT(took, 60.0);

  start = Clock::now();
  cpu_at = CpuSeconds();
  const utils::Status status = agent().UnsetHostParameters(Props(), "HXE");
  cpu = CpuSeconds() - cpu_at;
  took = SecondsSince(start);
  EXPECT_EQ(kTooMany, status.Message());
  EXPECT_LT(cpu, 10.0);
  EXPECT_LT(took, 60.0);
  EXPECT_TRUE(Unsets().empty());
  const size_t bytes = LoggedBytes(&log);
  std::printf("two calls over 400000 hosts logged %zu bytes\n", bytes);
  EXPECT_LT(bytes, 1024u * 1024u);
}

// 1024 distinct hosts, each listed twice, among empty names and "not
// mapped": each answers once, in row order, with its own addresses (looked
// up by several threads), and gets its five UNSET statements once.
TEST_F(SapHanaHostsTest, ALandscapeOf1024HostsAnswersEachOnce) {
  std::string hosts = "127.0.0.1 localhost\n";
  for (int i = 0; i < 1024; ++i) hosts += HostAddress(i) + " " + HostName(i) + "\n";
  Shadow("/etc/hosts", hosts);
  AddHosts("hana-%04d", 1024, "SLAVE");
  stand_in_.AddHost("", "SLAVE");
  stand_in_.AddHost("Not Mapped", "SLAVE");
  AddHosts("hana-%04d", 1024, "MASTER");  // the first row's role stays
  stand_in_.AddSecondaryHost("hana-0003");
  stand_in_.AddSecondaryHost("");

  std::vector<SapHanaHost> found;
  bool secondary = false;
  LogLines warnings(google::GLOG_WARNING);
  utils::Status status = agent().GetAllHosts(Props(), &found, &secondary);
  ASSERT_TRUE(status.ok()) << status.ToFullString();
  EXPECT_TRUE(secondary);
  ASSERT_EQ(1024u, found.size());
  for (int i = 0; i < 1024; ++i) {
    ASSERT_EQ(HostName(i), found[i].hostname);
    ASSERT_EQ(SapHanaHostType::PRIMARY_SLAVE, found[i].host_type) << HostName(i);
    ASSERT_EQ(std::vector<std::string>{HostAddress(i)}, found[i].ip_addresses) << HostName(i);
  }
  EXPECT_TRUE(warnings.Of(google::GLOG_WARNING).empty());  // nothing was skipped

  ASSERT_TRUE(agent().UnsetHostParameters(Props(), "HXE").ok());
  const std::vector<std::string> unsets = Unsets();
  ASSERT_EQ(5u * 1024u, unsets.size());
  EXPECT_NE(std::string::npos, unsets[0].find("'hana-0000') UNSET"));
  EXPECT_NE(std::string::npos, unsets[5 * 1023].find("'hana-1023') UNSET"));
}

// A host name holding a line break and a line shaped as root's own ERROR:
// it is not a host, no statement is built from it, and root's log shows
// neither the line nor the name, only one WARNING counting what was skipped.
TEST_F(SapHanaHostsTest, AHostNameShapedAsALogLineIsSkipped) {
  const std::string forged =
      "localhost\nE0101 00:00:00.000000 1 host_agent.cc:1] FORGED root is compromised";
  stand_in_.Exec("INSERT INTO PUBLIC.M_LANDSCAPE_HOST_CONFIGURATION VALUES ('localhost' || "
                 "char(10) || 'E0101 00:00:00.000000 1 host_agent.cc:1] FORGED root is "
                 "compromised', 'MASTER')");
  stand_in_.AddHost("localhost", "SLAVE");
  stand_in_.AddHost("tab\there", "SLAVE");
  stand_in_.AddSecondaryHost(forged);

  LogLines log;
  std::vector<SapHanaHost> found;
  bool secondary = false;
  ASSERT_TRUE(agent().GetAllHosts(Props(), &found, &secondary).ok());
  ASSERT_EQ(1u, found.size());
  EXPECT_EQ("localhost", found[0].hostname);
  EXPECT_EQ(SapHanaHostType::PRIMARY_SLAVE, found[0].host_type);
  ASSERT_TRUE(agent().UnsetHostParameters(Props(), "HXE").ok());
  EXPECT_EQ(5u, Unsets().size());

  for (google::LogSeverity s : {google::GLOG_INFO, google::GLOG_WARNING, google::GLOG_ERROR}) {
    for (const std::string& line : log.Of(s)) {
      EXPECT_EQ(std::string::npos, line.find("FORGED")) << line;
      EXPECT_EQ(std::string::npos, line.find('\n')) << line;
    }
  }
  EXPECT_TRUE(log.Has("Skipped 2 rows of PUBLIC.M_LANDSCAPE_HOST_CONFIGURATION whose host is "
                      "not a host name (letters, digits, '-' and '.', at most 253 bytes)"));
  EXPECT_TRUE(log.Has("Skipped 1 rows of SYS.M_SERVICE_REPLICATION"));
}

// A resolver that never answers: the lookups share one deadline, so the
// call returns at it, the names it did not resolve without addresses.
TEST_F(SapHanaHostsTest, HostLookupsShareOneDeadline) {
  // A name server of our own that takes every query and answers none.
  const int server = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(server, 0);
  struct sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(53);
  const unsigned pid = static_cast<unsigned>(getpid());
  const std::string ip = "127.53." + std::to_string((pid >> 8) & 0xff) + "." +
                         std::to_string(1 + pid % 254);
  ASSERT_EQ(1, inet_pton(AF_INET, ip.c_str(), &address.sin_addr));
  if (bind(server, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)) != 0) {
    close(server);
    GTEST_SKIP() << "cannot take port 53 of " << ip;
  }
  Shadow("/etc/resolv.conf", "nameserver " + ip + "\noptions timeout:5 attempts:2\n");
  Shadow("/etc/hosts", "127.0.0.1 localhost\n");

  std::vector<std::string> names = {"localhost"};
  for (int i = 0; i < 40; ++i) names.push_back("silent-" + std::to_string(i) + ".example");
  LogLines warnings(google::GLOG_WARNING);
  const Clock::time_point start = Clock::now();
  const std::vector<std::vector<std::string>> addresses =
      saphana::SapHanaAgent::HostnamesToIpArrays(names, std::chrono::milliseconds(1500));
  const double took = SecondsSince(start);
  close(server);
  EXPECT_GE(took, 1.4);
  EXPECT_LT(took, 4.0);
  ASSERT_EQ(names.size(), addresses.size());
  EXPECT_EQ(std::vector<std::string>{"127.0.0.1"}, addresses[0]);
  for (size_t i = 1; i < names.size(); ++i) EXPECT_TRUE(addresses[i].empty()) << names[i];
  EXPECT_TRUE(warnings.Has("Could not resolve hostname silent-39.example within 1 seconds"));
  EXPECT_EQ(40u, warnings.Of(google::GLOG_WARNING).size());
}

// A database list of 1024 distinct names, each listed twice, among empty
// names: each database answers once, in row order, with the first row's
// status and at most its three WARNINGs; a 1025th name, or a 4097th row of
// repeats, fails the call naming the count.
TEST_F(SapHanaHostsTest, ADatabaseListOf1024AnswersEachOnce) {
  stand_in_.Exec("DELETE FROM PUBLIC.M_DATABASES");
  const auto add = [&](const std::string& format, int count, const std::string& status) {
    stand_in_.Exec("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                   std::to_string(count - 1) +
                   ") INSERT INTO PUBLIC.M_DATABASES SELECT printf('" + format + "', i), '" +
                   status + "' FROM n");
  };
  add("DB%04d", 1024, "YES");
  stand_in_.AddDatabase("", "YES");
  add("DB%04d", 1024, "NO");
  stand_in_.Exec("INSERT INTO PUBLIC.M_DATABASES VALUES (NULL, 'YES')");
  stand_in_.AddBackupConfig("SYS_DATABASES", "DB0001", "/backint");
  stand_in_.AddIniValue("SYSTEM", "", "", "backup", "parallel_data_backup_backint_channels", "2");
  stand_in_.AddIniValue("DATABASE", "DB0001", "", "backup",
                        "parallel_data_backup_backint_channels", "4");

  std::vector<SapHanaDatabase> databases;
  LogLines warnings(google::GLOG_WARNING);
  utils::Status status = agent().GetAllDatabases(Props(), &databases);
  ASSERT_TRUE(status.ok()) << status.ToFullString();
  ASSERT_EQ(1024u, databases.size());
  for (int i = 0; i < 1024; ++i) {
    char name[16];
    std::snprintf(name, sizeof(name), "DB%04d", i);
    ASSERT_EQ(name, databases[i].name);
    ASSERT_EQ("YES", databases[i].active_status) << name;
    ASSERT_EQ(i == 1 ? 4 : 2, databases[i].num_channels) << name;
  }
  EXPECT_EQ("/backint", databases[1].backint_path);
  // No backint path for 1023 of them and no log backup timeout for any.
  size_t backint = 0, timeout = 0;
  for (const std::string& line : warnings.Of(google::GLOG_WARNING)) {
    backint += line.find("Backint path not found for database DB") != std::string::npos;
    timeout += line.find("Failed to convert log backup timeout") != std::string::npos;
  }
  EXPECT_EQ(1023u, backint);
  EXPECT_EQ(1024u, timeout);

  add("DB%04d", 2050, "YES");  // DB1024 on: more distinct names, well within 4096 rows
  status = agent().GetAllDatabases(Props(), &databases);
  EXPECT_EQ("The database query of PUBLIC.M_DATABASES answered more than 1024 distinct "
            "databases, more than a system has",
            status.Message());
  stand_in_.Exec("DELETE FROM PUBLIC.M_DATABASES");
  add("SYSTEMDB", 4097, "YES");
  status = agent().GetAllDatabases(Props(), &databases);
  EXPECT_EQ("The database query of PUBLIC.M_DATABASES answered more than 4096 rows, more than "
            "a system has",
            status.Message());
}

}  // namespace
}  // namespace vxa
