// Host helpers of BackupAgentUtils with fake host tools (scripts recording
// their argv) and the file system of a temporary directory. Unmounts that
// run the host's program need a mount point only root can change: those
// tests use a tmpfs on /mnt in a private mount namespace of the test
// process (root only; they skip without it).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common_types.h"
#include "testing/log_records.h"
#include "testing/namespaces.h"
#include "testing/temp_dir.h"
#include "testing/test_users.h"
#include "utils/exec_command.h"
#include "utils/scoped_profile_context.h"
#include "utils/tests/log_capture.h"
#include "vxa/backup_agent_utils.h"
#include "vxa/tests/fake_tools/recording_fs.h"

namespace vxa {
namespace {

using testing_kit::ReadWholeFile;
using testing_kit::TempDir;
using testing_kit::WriteWholeFile;

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

class HostToolsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::geteuid() != 0) {
      root_only_why_ = "needs root for a private mount namespace";
      return;
    }
    root_only_why_ = testing_kit::EnterPrivateMountNamespace();
    if (root_only_why_.empty()) root_only_why_ = testing_kit::MountTmpfs("/mnt", 0755);
  }
  // A new directory that only root can change (on the namespace's /mnt),
  // or "" with the reason in root_only_why_.
  static std::string RootOnlyDir() {
    if (!root_only_why_.empty()) return "";
    static int serial = 0;
    const std::string dir = "/mnt/d" + std::to_string(++serial);
    return ::mkdir(dir.c_str(), 0755) == 0 ? dir : "";
  }
  static std::string root_only_why_;

  void SetUp() override {
    const char* env_src = std::getenv("VLM_SOURCE_DIR");
    const char* src = env_src != nullptr && *env_src != '\0' ? env_src : VLM_SOURCE_DIR_DEFAULT;
    const std::string script = std::string(src) + "/vxa/tests/fake_tools/record_argv.sh";
    ASSERT_TRUE(Exists(script)) << script;
    bin_ = dir_.File("bin");
    ASSERT_EQ(::mkdir(bin_.c_str(), 0755), 0);
    for (const char* name : {"mount", "umount", "fuser", "rm"}) {
      ASSERT_EQ(::symlink(script.c_str(), (bin_ + "/" + name).c_str()), 0);
      ::unsetenv((std::string("FAKE_") + name + "_EXIT").c_str());
      ::unsetenv((std::string("FAKE_") + name + "_STDERR").c_str());
    }
    tools_.mount = bin_ + "/mount";
    tools_.umount = bin_ + "/umount";
    tools_.fuser = bin_ + "/fuser";
    tools_.rm = bin_ + "/rm";
    log_ = dir_.File("argv.log");
    ::setenv("FAKE_TOOL_LOG", log_.c_str(), 1);
    fs_ = std::make_shared<vxa_test::RecordingFs>();
  }
  void TearDown() override { ::unsetenv("FAKE_TOOL_LOG"); }

  // Every recorded run, as its argv (tool name first).
  std::vector<std::vector<std::string>> Runs() const {
    std::string data;
    std::vector<std::vector<std::string>> runs;
    if (!ReadWholeFile(log_, &data)) return runs;
    std::vector<std::string> words;
    size_t pos = 0;
    while (pos < data.size()) {
      size_t end = data.find('\0', pos);
      if (end == std::string::npos) end = data.size();
      words.push_back(data.substr(pos, end - pos));
      pos = end + 1;
    }
    for (size_t i = 0; i < words.size();) {
      const size_t n = std::stoul(words[i]);
      runs.emplace_back(words.begin() + i + 1, words.begin() + i + 2 + n);
      i += n + 2;
    }
    return runs;
  }

  // The runs with this process's /proc/<pid>/fd/<n> names shown as "<fd>".
  std::vector<std::vector<std::string>> MaskedRuns() const {
    std::vector<std::vector<std::string>> runs = Runs();
    for (auto& run : runs) {
      for (std::string& word : run) word = Masked(word);
    }
    return runs;
  }
  static std::string Masked(const std::string& text) {
    static const std::regex kOwnFd("/proc/" + std::to_string(::getpid()) + "/fd/[0-9]+");
    return std::regex_replace(text, kOwnFd, "<fd>");
  }

  TempDir dir_;
  std::string bin_;
  std::string log_;
  HostTools tools_;
  std::shared_ptr<vxa_test::RecordingFs> fs_;
};

std::string HostToolsTest::root_only_why_;

TEST_F(HostToolsTest, HostileValuesAreSingleArgvWords) {
  const std::string pwned = dir_.File("pwned");
  const std::vector<std::string> values = {
      "a b",          "x; touch " + pwned,  "$(touch " + pwned + ")",
      "`touch " + pwned + "`", "q'uo\"te", "-oremount,rw", "tab\there\nnl",
  };
  for (const std::string& v : values) {
    SCOPED_TRACE(v);
    ::unlink(log_.c_str());
    // As a target directory name (a leading "-" is kept by the absolute path).
    const std::string target = dir_.File("t" + std::to_string(&v - values.data()) + v);
    if (v.find('/') == std::string::npos) {
      ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
    }
    const std::string real_target =
        v.find('/') == std::string::npos ? target : dir_.path();
    ASSERT_TRUE(
        BackupAgentUtils::MountFilesystemHelper(fs_, v, real_target, "-t tmpfs  -o ro", false,
                                                tools_)
            .ok());
    // As a name to remove: rm gets it below the walked directory (a value
    // with a "/" names a directory that is not there: nothing to remove).
    const std::string removed = "r" + v;
    ASSERT_TRUE(BackupAgentUtils::ForceDeleteFile(dir_.File(removed), tools_).ok());
    // The target is named by the descriptor that pins it.
    std::vector<std::vector<std::string>> expected = {
        {"mount", "-t", "tmpfs", "-o", "ro", "--no-canonicalize", "--", v, "<fd>"}};
    if (v.find('/') == std::string::npos) {
      expected.push_back({"rm", "-f", "--", "<fd>/" + removed});
    }
    EXPECT_EQ(MaskedRuns(), expected);
    EXPECT_FALSE(Exists(pwned));
  }
}

TEST_F(HostToolsTest, MountTargetChecks) {
  const std::string file = dir_.File("file");
  ASSERT_TRUE(WriteWholeFile(file, ""));
  utils::Status s = BackupAgentUtils::MountFilesystemHelper(fs_, "src", file, "", true, tools_);
  EXPECT_EQ(s.Message(), "Path exists but is not a directory: " + file);

  const std::string missing = dir_.File("missing");
  s = BackupAgentUtils::MountFilesystemHelper(fs_, "src", missing, "", false, tools_);
  EXPECT_EQ(s.Message().rfind("Directory " + missing + " does not exist. Errno: -2", 0), 0u)
      << s.Message();
  EXPECT_FALSE(Exists(missing));
  EXPECT_TRUE(Runs().empty());

  ASSERT_TRUE(BackupAgentUtils::MountFilesystemHelper(fs_, "src", missing, "", true, tools_).ok());
  EXPECT_TRUE(Exists(missing));
  EXPECT_EQ(MaskedRuns(), (std::vector<std::vector<std::string>>{
                              {"mount", "--no-canonicalize", "--", "src", "<fd>"}}));

  ::setenv("FAKE_mount_EXIT", "32", 1);
  s = BackupAgentUtils::MountFilesystemHelper(fs_, "src", missing, "", false, tools_);
  EXPECT_EQ(s.GetErrnoCode(), -32);
  EXPECT_EQ(Masked(s.Message()), utils::misc::FailedToExecuteMessage(
                                     tools_.mount + " --no-canonicalize -- src <fd>", -32));
}

// What mount writes on its standard error (as a source that held line feeds
// can make it print a forged text record and a forged JSON record) reaches
// root's log only inside root's own records, in both log modes, with the
// reason at ERROR; nothing of it is written raw on root's standard error.
TEST_F(HostToolsTest, ToolStandardErrorIsLoggedUnderTheRule) {
  const std::string forged_text = "E20261229 05:00:00.000000  1 host_agent.cc:1] S8B-FORGED-TEXT";
  const std::string forged_json =
      "{\"severity\": \"ERROR\", \"file\": \"host_agent.cc\", \"line\": 1, "
      "\"message\": \"S8B-FORGED-JSONREC\"}";
  const std::string reason = "mount: unknown filesystem type 'nfs'.";
  const std::string target = dir_.File("mnt");
  ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
  ::setenv("FAKE_mount_STDERR", (forged_text + "\n" + forged_json + "\n" + reason).c_str(), 1);
  ::setenv("FAKE_mount_EXIT", "32", 1);
  const std::string err_file = dir_.File("stderr");
  testing_kit::BothLogModes log;
  testing_kit::LogCapture capture;
  utils::Status s;
  {
    ASSERT_TRUE(WriteWholeFile(err_file, ""));
    testing_kit::StderrOnFile on_file(err_file);
    ASSERT_TRUE(on_file.ok());
    s = BackupAgentUtils::MountFilesystemHelper(fs_, "src", target, "", false, tools_);
  }
  EXPECT_EQ(s.GetErrnoCode(), -32);
  EXPECT_EQ("", log.OneRecordPerLine(forged_text));
  EXPECT_TRUE(log.Has(forged_text));
  EXPECT_TRUE(log.Has(forged_json));
  std::istringstream json(log.Json());
  for (std::string line; std::getline(json, line);) {
    EXPECT_EQ(std::string::npos, line.find("\"message\": \"S8B-FORGED-JSONREC\"")) << line;
  }
  for (const std::string& text : {forged_text, forged_json, reason}) {
    bool at_error = false;
    for (const std::string& m : capture.Messages(google::GLOG_ERROR)) {
      at_error = at_error || m.find(" on standard error: " + text) != std::string::npos;
    }
    EXPECT_TRUE(at_error) << text;
  }
  std::string raw;
  ASSERT_TRUE(ReadWholeFile(err_file, &raw));
  std::istringstream in(raw);
  for (std::string line; std::getline(in, line);) {
    EXPECT_NE(0u, line.rfind(forged_text, 0)) << raw;
    EXPECT_NE(0u, line.rfind(forged_json, 0)) << raw;
    EXPECT_NE(0u, line.rfind(reason, 0)) << raw;
  }
}

TEST_F(HostToolsTest, UnmountStatusesAndBusyTarget) {
  const std::string base = RootOnlyDir();
  if (base.empty()) GTEST_SKIP() << root_only_why_;
  const std::string target = base + "/mnt";
  ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
  struct Case {
    const char* exit_code;
    const char* stderr_text;
    bool busy;
    int errno_code;
  };
  const Case cases[] = {
      {"0", "", false, 0},
      {"32", "umount: /x: target is busy.", true, -EBUSY},
      {"16", "", true, -EBUSY},
      {"32", "umount: /x: not mounted.", false, -32},
      {"1", "", false, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.exit_code) + " " + c.stderr_text);
    ::setenv("FAKE_umount_EXIT", c.exit_code, 1);
    ::setenv("FAKE_umount_STDERR", c.stderr_text, 1);
    bool busy = !c.busy;
    utils::Status s =
        BackupAgentUtils::UnmountFilesystemHelper(target, "-l", false, false, &busy, tools_);
    EXPECT_EQ(busy, c.busy);
    if (c.errno_code == 0) {
      EXPECT_TRUE(s.ok());
    } else {
      EXPECT_EQ(s.GetErrnoCode(), c.errno_code);
    }
  }
  // Named by the descriptor of the directory that holds the mount point.
  for (const auto& run : MaskedRuns()) {
    EXPECT_EQ(run,
              (std::vector<std::string>{"umount", "-l", "--no-canonicalize", "--", "<fd>/mnt"}));
  }
}

// A mount point in a directory someone besides root can change (here one
// that others may write) is unmounted by the system call: the program never
// runs, and of the options only -l and -f are taken.
TEST_F(HostToolsTest, UnmountInAChangeableDirectoryRunsNoProgram) {
  if (::geteuid() != 0) GTEST_SKIP() << "umount2 needs root";
  const std::string shared = dir_.File("shared");
  ASSERT_EQ(::mkdir(shared.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  const std::string target = shared + "/mnt";
  ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
  struct Case {
    const char* options;
    int errno_code;
  } cases[] = {
      {"-l", -EINVAL},     // not mounted: umount2's own answer
      {"-f --lazy", -EINVAL},
      {"-lf", -EINVAL},
      {"-t tmpfs", -EINVAL},  // not honoured: refused before any call
      {"-lv", -EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    testing_kit::LogCapture logs;
    bool busy = true;
    utils::Status s =
        BackupAgentUtils::UnmountFilesystemHelper(target, c.options, false, false, &busy, tools_);
    EXPECT_FALSE(busy);
    EXPECT_EQ(s.GetErrnoCode(), c.errno_code);
    const bool honoured = std::string(c.options).find_first_of("tv") == std::string::npos;
    EXPECT_EQ(s.Message().find("only -l and -f are honoured") != std::string::npos, !honoured)
        << s.Message();
    const auto errors = logs.Messages(google::ERROR);
    EXPECT_NE(std::find(errors.begin(), errors.end(), s.Message()), errors.end()) << s.Message();
  }
  EXPECT_TRUE(Runs().empty());
}

TEST_F(HostToolsTest, BusyDiagnosticsNameHolders) {
  const std::string base = RootOnlyDir();
  if (base.empty()) GTEST_SKIP() << root_only_why_;
  const std::string target = base + "/busy mnt";
  ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
  const std::string held = target + "/held";
  const int fd = ::open(held.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ::setenv("FAKE_umount_EXIT", "32", 1);
  ::setenv("FAKE_umount_STDERR", "umount: target is busy.", 1);

  testing_kit::LogCapture logs;
  bool busy = false;
  utils::Status s =
      BackupAgentUtils::UnmountFilesystemHelper(target, "", false, true, &busy, tools_);
  ::close(fd);
  EXPECT_TRUE(busy);
  EXPECT_EQ(s.GetErrnoCode(), -EBUSY);
  const auto runs = Runs();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[1], (std::vector<std::string>{"fuser", "-v", "-m", target}));
  const std::string own_fd = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd);
  bool listed = false;
  for (const auto& line : logs.Messages(google::INFO)) {
    if (line.find("proc_fd command result: ") != std::string::npos &&
        line.find(own_fd + " -> " + held) != std::string::npos) {
      listed = true;
    }
  }
  EXPECT_TRUE(listed) << "descriptor " << own_fd << " not listed";
  EXPECT_FALSE(logs.Messages(google::ERROR).empty());

  // Without fuser only the /proc listings run; suppressed: no ERROR line.
  ::unlink(log_.c_str());
  logs.Clear();
  s = BackupAgentUtils::UnmountFilesystemHelper(target, "", true, false, &busy, tools_);
  EXPECT_EQ(s.GetErrnoCode(), -EBUSY);
  EXPECT_EQ(Runs().size(), 1u);
  EXPECT_TRUE(logs.Messages(google::ERROR).empty());

  // A walk of /proc out of time says so in both lists, with what it did
  // not look at.
  logs.Clear();
  tools_.holder_walk_time = std::chrono::milliseconds(0);
  s = BackupAgentUtils::UnmountFilesystemHelper(target, "", true, false, &busy, tools_);
  EXPECT_EQ(s.GetErrnoCode(), -EBUSY);
  int stopped = 0;
  for (const auto& line : logs.Messages(google::INFO)) {
    for (const char* list : {"proc_fd", "proc_cwd"}) {
      if (line.rfind(std::string(list) + " command result: (the listing stopped after 0 ms; ",
                     0) == 0 &&
          line.find(" processes not looked at, or not wholly)") != std::string::npos) {
        ++stopped;
      }
    }
  }
  EXPECT_EQ(stopped, 2);
}

TEST_F(HostToolsTest, ForceDelete) {
  ::setenv("FAKE_rm_EXIT", "1", 1);
  const std::string some = dir_.File("some");
  utils::Status s = BackupAgentUtils::ForceDeleteFile(some, tools_);
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(s.Message().rfind("Failed to delete file " + some + ", ret ", 0), 0u);

  // The host's own rm: a missing path (or a missing directory on the way)
  // counts as removed, an odd name goes.
  EXPECT_TRUE(BackupAgentUtils::ForceDeleteFile(dir_.File("missing")).ok());
  EXPECT_TRUE(BackupAgentUtils::ForceDeleteFile(dir_.File("missing/dir/file")).ok());
  const std::string odd = dir_.File("-rf $(x) y");
  ASSERT_TRUE(WriteWholeFile(odd, "1"));
  EXPECT_TRUE(BackupAgentUtils::ForceDeleteFile(odd).ok());
  EXPECT_FALSE(Exists(odd));
  // A relative path names nothing the walk can vouch for.
  EXPECT_EQ(BackupAgentUtils::ForceDeleteFile("relative/file").GetErrnoCode(), -EINVAL);
}

// A user's link to root's directory, in the user's own directory: the file
// the whole path names through it is root's, and it stays.
TEST_F(HostToolsTest, ForceDeleteDoesNotFollowAUsersLink) {
  const std::string roots = dir_.File("roots");
  const std::string home = dir_.File("home");
  ASSERT_NO_FATAL_FAILURE(testing_kit::MakeUsersLinkToRootsDirectory(roots, home, 4242));
  const std::string secret = roots + "/secret";
  ASSERT_TRUE(WriteWholeFile(secret, "root's"));

  testing_kit::LogCapture logs;
  utils::Status s = BackupAgentUtils::ForceDeleteFile(home + "/link/secret");
  EXPECT_EQ(s.GetErrnoCode(), -ELOOP) << s.Message();
  EXPECT_TRUE(Exists(secret));
  EXPECT_TRUE(Exists(home + "/link"));
}

TEST(HostJob, JobIdFromThreadContext) {
  std::string id = "unchanged";
  EXPECT_FALSE(BackupAgentUtils::GetJobID(&id));
  EXPECT_EQ(id, "unchanged");
  {
    common::JobContext job;
    job.job_type = "A";
    job.job_id = "B";
    job.instance_id = 3;
    job.task_id = "C";
    utils::ScopedProfileContext scope(job, std::string("tag"));
    ASSERT_TRUE(BackupAgentUtils::GetJobID(&id));
    EXPECT_EQ(id, "A_B_3_C");
  }
  {
    common::JobContext job;
    job.job_type = "T";
    job.instance_id = -1;
    utils::ScopedProfileContext scope(job, std::string("tag"));
    ASSERT_TRUE(BackupAgentUtils::GetJobID(&id));
    EXPECT_EQ(id, "T__-1_");
  }
}

TEST(HostFiles, CertificateAndDiscover) {
  TempDir dir;
  auto fs = std::make_shared<vxa_test::RecordingFs>();
  std::string contents;
  utils::Status s = BackupAgentUtils::GetCertificate("", &contents, fs);
  EXPECT_EQ(s.Message(), "Certificate does not exist");
  EXPECT_TRUE(fs->calls().empty());
  s = BackupAgentUtils::GetCertificate(dir.File("cert"), &contents, fs);
  EXPECT_EQ(s.Message(), "Read key failed: " + dir.File("cert"));

  std::string id = "i", host = "h", release = "r", type = "t", version = "v";
  std::vector<std::string> addrs = {"10.0.0.1"};
  s = BackupAgentUtils::Discover(dir.path(), fs, &id, &host, &release, &type, &addrs, &version);
  EXPECT_EQ(s.GetErrnoCode(), -ENOENT);
  EXPECT_EQ(s.Message(), "Failed to read UUID from " + dir.File("uuid") + ", ret = -2");
  EXPECT_EQ(id + host + release + type + version, "ihrtv");
  // A directory given with a trailing "/", as the usage line writes it.
  s = BackupAgentUtils::Discover(dir.path() + "/", fs, &id, &host, &release, &type, &addrs,
                                 &version);
  EXPECT_EQ(s.Message(), "Failed to read UUID from " + dir.File("uuid") + ", ret = -2");

  ASSERT_TRUE(WriteWholeFile(dir.File("uuid"), "  abc-123\n"));
  s = BackupAgentUtils::Discover(dir.path(), fs, &id, &host, &release, &type, &addrs, &version);
  EXPECT_EQ(s.Message(),
            "Failed to read agent version from " + dir.File("agent_version") + ", ret = -2");
  EXPECT_EQ(id, "i");

  ASSERT_TRUE(WriteWholeFile(dir.File("agent_version"), "9.1\n"));
  ASSERT_TRUE(
      BackupAgentUtils::Discover(dir.path() + "/", fs, &id, &host, &release, &type, &addrs,
                                 &version)
          .ok());
  EXPECT_EQ(id, "abc-123");
  EXPECT_EQ(version, "9.1");
  EXPECT_EQ(type, "Linux");
  EXPECT_FALSE(host.empty());
  ASSERT_FALSE(addrs.empty());
  EXPECT_EQ(addrs[0], "10.0.0.1");
}

}  // namespace
}  // namespace vxa
