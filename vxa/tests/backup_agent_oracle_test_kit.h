// Test bench of the Oracle handler: a shared helper whose directories lie in
// a temporary directory and whose Oracle agent reads host files under a
// temporary root, answers host probes from a script and believes every
// process and home (homes belonging to the Oracle test user); a password
// database stand-in for discovery's user checks; and, for the tests that run
// ora_helper, a private mount namespace with a helper program at its fixed
// path and empty /dev/shm and /var/log.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gflags/gflags.h>

#include "platform/common.h"
#include "platform/user_mgmt.h"
#include "testing/namespaces.h"
#include "testing/temp_dir.h"
#include "testing/test_users.h"
#include "utils/filesystem_interface.h"
#include "vxa/backup_agent_helper.h"
#include "vxa/backup_agent_oracle.h"
#include "vxa/backup_agent_stats.h"
#include "vxa/oracle/channel/query_names.h"
#include "vxa/oracle/oracle_agent.h"
#include "vxa/oracle/tests/oracle_test_kit.h"

DECLARE_string(mount_info_source);

namespace oracle_handler_test {

// The real password database, except that names in `broken` fail with EIO
// and names in `missing` are unknown.
class FakeUsers : public user_mgmt::UserMgmtImpl {
 public:
  std::set<std::string> broken;
  std::set<std::string> missing;
  int Getpwnam_r(const char* name, struct passwd* record, char* buffer, size_t size,
                 struct passwd** result) override {
    *result = nullptr;
    if (broken.count(name) != 0) return EIO;
    if (missing.count(name) != 0) return 0;
    return UserMgmtImpl::Getpwnam_r(name, record, buffer, size, result);
  }
};

// A helper over directories of dir, with its Oracle agent replaced by one
// over files under dir/root and the scripted probes.
struct Bench {
  explicit Bench(std::shared_ptr<oracle_testing::ScriptedUserMgmt> probes_in =
                     std::make_shared<oracle_testing::ScriptedUserMgmt>())
      : probes(std::move(probes_in)) {
    const std::string& d = dir.path();
    for (const char* sub : {"/conf", "/logs", "/jobs", "/certs", "/root", "/root/etc"}) {
      ::mkdir((d + sub).c_str(), 0755);
    }
    testing_kit::WriteWholeFile(d + "/mounts", "/dev/sda1 / ext4 rw 0 0\n");
    FLAGS_mount_info_source = d + "/mounts";
    FLAGS_enable_stats_collector = false;
    vxa::BackupAgentOptions options;
    options.stats_seconds = 300;
    options.conf_dir = d + "/conf";
    options.script_log_dir = d + "/logs";
    options.script_log_file = "scripts.log";
    options.script_job_dir = d + "/jobs";
    options.ssl_trusted_certs_dir = d + "/certs";
    helper = std::make_shared<vxa::BackupAgentHelper>(
        options, utils::filesystem::FileSystemInterface::GetDefault());
    files = std::make_shared<oracle_testing::RootedFileSystem>(d + "/root");
    helper->oracle_agent = std::make_shared<oracle::OracleAgent>(files, probes);
    helper->oracle_agent->SetHostTrust(trust);
    users = std::make_shared<FakeUsers>();
    handler = std::make_shared<vxa::BackupAgentOracleHandler>(helper, users);
  }

  // Oracle is installed: the agent finds /etc/oratab.
  void InstallOratab(const std::string& text = "") {
    testing_kit::WriteWholeFile(dir.File("root/etc/oratab"), text);
  }

  testing_kit::TempDir dir;
  std::shared_ptr<oracle_testing::ScriptedUserMgmt> probes;
  std::shared_ptr<oracle_testing::FakeHostTrust> trust =
      std::make_shared<oracle_testing::FakeHostTrust>(testing_kit::kOracleUser);
  std::shared_ptr<oracle_testing::RootedFileSystem> files;
  std::shared_ptr<vxa::BackupAgentHelper> helper;
  std::shared_ptr<FakeUsers> users;
  std::shared_ptr<vxa::BackupAgentOracleHandler> handler;
};

// Enters a private mount namespace with empty tmpfs on /dev/shm,
// /usr/bin/velmor and /var/log (with /var/log/velmor), and copies program to
// the helper's path. Call from SetUpTestSuite, before any thread starts;
// returns "" or why the tests must skip.
inline std::string EnterOracleSandbox(const std::string& program) {
  if (::geteuid() != 0) return "needs root";
  std::string why = testing_kit::EnsureTestUsers();
  if (why.empty()) why = testing_kit::EnterPrivateMountNamespace();
  if (why.empty()) why = testing_kit::MountTmpfs("/dev/shm", 01777);
  if (why.empty()) why = testing_kit::MountTmpfs("/usr/bin/velmor", 0755);
  if (why.empty()) why = testing_kit::MountTmpfs("/var/log", 0755);
  if (why.empty()) why = testing_kit::MountTmpfs("/var/log/velmor", 0755);
  if (!why.empty() || program.empty()) return why;
  const std::string copy = "cp " + platform::ShellQuote(program) + " " +
                           platform::ShellQuote(oracle::kOracleBinaryPath) + " && chmod 0755 " +
                           platform::ShellQuote(oracle::kOracleBinaryPath);
  if (std::system(copy.c_str()) != 0) return "cannot place the helper program";
  return "";
}

// Names in /dev/shm.
inline std::set<std::string> SegmentNames() {
  std::set<std::string> names;
  std::vector<std::string> entries;
  utils::filesystem::FileSystemInterface::GetDefault()->ListDir("/dev/shm", &entries);
  names.insert(entries.begin(), entries.end());
  return names;
}

using testing_kit::UidOf;

}  // namespace oracle_handler_test
