// The package upgrader run by deployAgentPackage: argument words taken
// literally, exit statuses, time-out, and a missing upgrader or package,
// which runs nothing.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include <gflags/gflags.h>
#include <glog/logging.h>
#include <gtest/gtest.h>

#include "testing/temp_dir.h"
#include "utils/status.h"
#include "vxa/backup_agent_fileset_handler.h"
#include "vxa/backup_agent_flags.h"
#include "vxa/backup_agent_helper.h"
#include "vxa/host_agent_flags.h"

namespace {

// A fake upgrader: writes its argv (argument 0 first), each word followed by
// a NUL byte, to <dir>/argv, then runs tail (e.g. "exit 3").
std::string WriteUpgrader(const testing_kit::TempDir& dir, const std::string& name,
                          const std::string& tail) {
  const std::string path = dir.File(name);
  const std::string script = "#!/bin/sh\n"
                             ": > '" + dir.File("argv") + "'\n"
                             "for a in \"$0\" \"$@\"; do printf '%s\\0' \"$a\" >> '" +
                             dir.File("argv") + "'; done\n" + tail + "\n";
  EXPECT_TRUE(testing_kit::WriteWholeFile(path, script));
  EXPECT_EQ(0, ::chmod(path.c_str(), 0755));
  return path;
}

std::vector<std::string> RecordedArgv(const testing_kit::TempDir& dir) {
  std::string text;
  if (!testing_kit::ReadWholeFile(dir.File("argv"), &text)) return {};
  std::vector<std::string> words;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\0') {
      words.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return words;
}

class DeployTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_timeout_ = FLAGS_timeout_sec;
    saved_log_dir_ = FLAGS_log_dir;
    FLAGS_log_dir = logs_.path();  // the upgrader's output file goes there
    FLAGS_conf_dir = conf_.path();  // ... or, where that cannot be opened, there
    helper_ = std::make_shared<vxa::BackupAgentHelper>(vxa::BackupAgentOptionsFromFlags());
    handler_ = std::make_unique<vxa::BackupAgentFilesetHandler>(helper_);
  }
  void TearDown() override {
    FLAGS_timeout_sec = saved_timeout_;
    FLAGS_log_dir = saved_log_dir_;
  }

  vxa::DeployAgentPackageResponse Deploy(const vxa::DeployAgentPackageRequest& request) {
    vxa::DeployAgentPackageResponse response;
    handler_->deployAgentPackage(response, request);
    return response;
  }

  gflags::FlagSaver saver_;
  int32_t saved_timeout_ = 0;
  std::string saved_log_dir_;
  testing_kit::TempDir logs_;
  testing_kit::TempDir conf_;
  std::shared_ptr<vxa::BackupAgentHelper> helper_;
  std::unique_ptr<vxa::BackupAgentFilesetHandler> handler_;
};

TEST_F(DeployTest, EveryValueArrivesAsOneLiteralWord) {
  testing_kit::TempDir dir;
  ASSERT_EQ(0, ::mkdir(dir.File("up grader").c_str(), 0755));
  const std::string upgrader = WriteUpgrader(dir, "up grader/run's", "exit 0");
  const std::string marker = dir.File("pwned");
  const std::string package = dir.File("agent \"1\"; .deb");
  ASSERT_TRUE(testing_kit::WriteWholeFile(package, "package"));

  vxa::DeployAgentPackageRequest request;
  request.context.ndc_tag = "deploy";
  request.host_agent_upgrader_path = upgrader;
  request.host_agent_package_path = package;
  request.job_id = "$(touch " + marker + "); `touch " + marker + "` ' ; touch " + marker;
  request.os_pkg_type = vxa::OsPkgType::LINUX_X64_RPM;
  request.old_agent_version = "";
  request.new_agent_version = "9.1 beta\ttab";

  const vxa::DeployAgentPackageResponse response = Deploy(request);
  EXPECT_EQ(common::StatusCode::OK, response.status.code);
  EXPECT_EQ((std::vector<std::string>{upgrader, "--agent_package_path", package,
                                      "--job_id", request.job_id, "--os_pkg_type", "2",
                                      "--old_agent_version", "", "--new_agent_version",
                                      "9.1 beta\ttab", "--logtostderr"}),
            RecordedArgv(dir));
  struct stat st;
  EXPECT_NE(0, ::stat(marker.c_str(), &st)) << "a value was run as a command";
}

TEST_F(DeployTest, FailuresCarryMinusTheExitStatus) {
  struct Case {
    const char* name;
    const char* tail;
    int32_t timeout_sec;
    int expected;
  };
  const Case cases[] = {
      {"exit 3", "exit 3", 300, -3},
      {"time-out", "sleep 30", 1, -124},
      {"not executable, no time-out", "", 0, -126},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_kit::TempDir dir;
    FLAGS_timeout_sec = c.timeout_sec;
    vxa::DeployAgentPackageRequest request;
    request.host_agent_upgrader_path = WriteUpgrader(dir, "upgrader", c.tail);
    if (!*c.tail) {
      ASSERT_EQ(0, ::chmod(request.host_agent_upgrader_path.c_str(), 0644));
    }
    request.host_agent_package_path = dir.File("package");
    ASSERT_TRUE(testing_kit::WriteWholeFile(request.host_agent_package_path, "package"));
    const vxa::DeployAgentPackageResponse response = Deploy(request);
    EXPECT_EQ(c.expected, utils::ErrnoFromCommonStatus(response.status));
    EXPECT_EQ(0u, response.status.message.find("Failed to execute command " +
                                               request.host_agent_upgrader_path))
        << response.status.message;
  }
}

// The upgrader runs only when it and the package are regular files of the
// process's user with one link that no one else may write, in a directory
// only root can change (an
// upload of either is at its name, as boot_agent's, only once whole; and
// the name is run again by the time-out tool): otherwise the answer names
// the one that is not, and nothing runs, also with no time-out.
TEST_F(DeployTest, AMissingUpgraderOrPackageRunsNothing) {
  constexpr uid_t kOther = 65534;
  const std::string foreign = "is owned by uid 65534, not by uid " + std::to_string(::geteuid());
  struct Case {
    const char* name;
    bool upgrader_there;
    bool package_there;
    bool package_a_directory;
    int32_t timeout_sec;
    const char* role;
    std::string why;
    int expected;
    bool upgrader_foreign = false;
    bool package_foreign = false;
    // The upgrader's name holds a second link to it, or a symbolic link to
    // it; its directory is writable by others.
    bool upgrader_linked = false;
    bool upgrader_symlink = false;
    bool directory_open = false;
    // The upgrader's or the package's bytes may be written by others.
    bool upgrader_open = false;
    bool package_open = false;
  };
  const Case cases[] = {
      {"no upgrader", false, true, false, 300, "the upgrader", "is missing: No such file or directory",
       -ENOENT},
      {"no upgrader, no time-out", false, true, false, 0, "the upgrader",
       "is missing: No such file or directory", -ENOENT},
      {"no package", true, false, false, 300, "the agent package",
       "is missing: No such file or directory", -ENOENT},
      {"a directory for the package", true, false, true, 300, "the agent package",
       "is not a regular file", -EINVAL},
      {"another user's upgrader", true, true, false, 300, "the upgrader", foreign, -EPERM, true},
      {"another user's package", true, true, false, 0, "the agent package", foreign, -EPERM, false,
       true},
      {"an upgrader with a second link", true, true, false, 300, "the upgrader",
       "has 2 links, not one", -EPERM, false, false, true},
      {"a symbolic link at the upgrader's name", true, true, false, 300, "the upgrader",
       "is not a regular file", -EINVAL, false, false, false, true},
      {"a directory others may write", true, true, false, 300, "the upgrader",
       "is in a directory another user may change: <dir> is writable by others", -EPERM, false,
       false, false, false, true},
      {"an upgrader others may write", true, true, false, 300, "the upgrader",
       "may be written by another user: <path> is writable by others", -EPERM, false, false,
       false, false, false, true},
      {"a package others may write", true, true, false, 0, "the agent package",
       "may be written by another user: <path> is writable by others", -EPERM, false, false,
       false, false, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if ((c.upgrader_foreign || c.package_foreign) && ::geteuid() != 0) continue;  // no chown
    testing_kit::TempDir dir;
    FLAGS_timeout_sec = c.timeout_sec;
    vxa::DeployAgentPackageRequest request;
    request.host_agent_upgrader_path =
        c.upgrader_there ? WriteUpgrader(dir, "upgrader", "exit 0") : dir.File("upgrader");
    request.host_agent_package_path = dir.File("package");
    if (c.package_there) {
      ASSERT_TRUE(testing_kit::WriteWholeFile(request.host_agent_package_path, "package"));
    } else if (c.package_a_directory) {
      ASSERT_EQ(0, ::mkdir(request.host_agent_package_path.c_str(), 0755));
    }
    if (c.upgrader_foreign) {
      ASSERT_EQ(0, ::chown(request.host_agent_upgrader_path.c_str(), kOther, kOther));
    }
    if (c.package_foreign) {
      ASSERT_EQ(0, ::chown(request.host_agent_package_path.c_str(), kOther, kOther));
    }
    if (c.upgrader_linked) {
      ASSERT_EQ(0, ::link(request.host_agent_upgrader_path.c_str(), dir.File("second").c_str()));
    }
    if (c.upgrader_symlink) {
      ASSERT_EQ(0, ::rename(request.host_agent_upgrader_path.c_str(), dir.File("real").c_str()));
      ASSERT_EQ(0, ::symlink("real", request.host_agent_upgrader_path.c_str()));
    }
    if (c.directory_open) {
      ASSERT_EQ(0, ::chmod(dir.path().c_str(), 0777));
    }
    if (c.upgrader_open) {
      ASSERT_EQ(0, ::chmod(request.host_agent_upgrader_path.c_str(), 0757));
    }
    if (c.package_open) {
      ASSERT_EQ(0, ::chmod(request.host_agent_package_path.c_str(), 0646));
    }
    const bool upgrader_named = !c.upgrader_there || c.upgrader_foreign || c.upgrader_linked ||
                                c.upgrader_symlink || c.directory_open || c.upgrader_open;
    const std::string named =
        upgrader_named ? request.host_agent_upgrader_path : request.host_agent_package_path;
    std::string why = c.why;
    if (why.find("<dir>") != std::string::npos) why.replace(why.find("<dir>"), 5, dir.path());
    if (why.find("<path>") != std::string::npos) why.replace(why.find("<path>"), 6, named);
    const vxa::DeployAgentPackageResponse response = Deploy(request);
    EXPECT_EQ(c.expected, utils::ErrnoFromCommonStatus(response.status));
    EXPECT_EQ("Not running the package upgrader: " + std::string(c.role) + " " + named + " " +
                  why,
              response.status.message);
    struct stat st;
    EXPECT_NE(0, ::stat(dir.File("argv").c_str(), &st)) << "the upgrader ran";
  }
}

// The upgrader stops host_agent (here a forked stand-in whose standard
// streams are a pipe only it reads, as a daemon's may be) and then writes on:
// it runs to its end, its output in its own file beside the log, which is
// no one's but root's to write. Where that file cannot be opened (no log
// directory) it still runs to its end, its output, the reason it would
// give, in a root-only file of its own in the configuration directory,
// never in a pipe that ends with the agent nor in the agent's memory.
TEST_F(DeployTest, AnUpgraderThatStopsTheAgentRunsToItsEnd) {
  for (const bool log_dir_missing : {false, true}) {
    SCOPED_TRACE(log_dir_missing ? "log directory missing" : "log directory present");
    testing_kit::TempDir dir;
    const std::string finished = dir.File("finished");
    const std::string upgrader = WriteUpgrader(
        dir, "upgrader",
        "kill -KILL \"$VLM_TEST_AGENT_PID\"\n"
        "while kill -0 \"$VLM_TEST_AGENT_PID\" 2>/dev/null; do sleep 0.05; done\n"
        "i=0; while [ $i -lt 100 ]; do echo \"after the stop $i\" >&2; i=$((i+1)); done\n"
        "echo upgraded; : > '" + finished + "'");
    const std::string log_dir = log_dir_missing ? dir.File("no-such-dir") : dir.path();
    FLAGS_timeout_sec = 60;
    const pid_t agent = ::fork();
    ASSERT_GE(agent, 0);
    if (agent == 0) {
      int streams[2];
      if (::pipe(streams) != 0 || ::dup2(streams[1], 1) < 0 || ::dup2(streams[1], 2) < 0) {
        _exit(1);
      }
      ::setenv("VLM_TEST_AGENT_PID", std::to_string(::getpid()).c_str(), 1);
      FLAGS_log_dir = log_dir;
      vxa::DeployAgentPackageRequest request;
      request.host_agent_upgrader_path = upgrader;
      request.host_agent_package_path = upgrader;
      Deploy(request);
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(agent, ::waitpid(agent, &status, 0));
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    struct stat st;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (::stat(finished.c_str(), &st) != 0 && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(0, ::stat(finished.c_str(), &st)) << "the upgrader did not finish";
    const std::string beside_log = log_dir + "/host_agent_upgrader.out";
    const std::string out =
        log_dir_missing ? conf_.File("host_agent_upgrader.out") : beside_log;
    std::string text;
    if (log_dir_missing) {
      EXPECT_NE(0, ::lstat(beside_log.c_str(), &st));
    }
    ASSERT_TRUE(testing_kit::ReadWholeFile(out, &text));
    EXPECT_NE(std::string::npos, text.find("after the stop 0\n")) << text;
    EXPECT_NE(std::string::npos, text.find("after the stop 99\nupgraded\n")) << text;
    ASSERT_EQ(0, ::lstat(out.c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(::geteuid(), st.st_uid);
    EXPECT_EQ(0u, st.st_mode & (log_dir_missing ? 077 : 022));
    ::unlink(out.c_str());
  }
}

}  // namespace
