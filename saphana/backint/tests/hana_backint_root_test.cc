// Whole runs of hana_backint with its fixed log directory inside a private
// mount namespace: the parameter, input and output files, exit statuses,
// the answer when no cluster node can be reached, and a run as the SAP user.
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "saphana/backint/tests/backint_runner.h"
#include "testing/temp_dir.h"
#include "testing/test_users.h"

namespace backint_test {
namespace {

using testing_kit::ReadWholeFile;
using testing_kit::TempDir;
using testing_kit::WriteWholeFile;

constexpr char kLogDir[] = "/var/log/velmor/sap_hana_v2";
constexpr char kParams[] =
    "[systemdb]\ndb_id = 42\nsid = HDB\ninstance_number = 00\nport = 30013\n"
    "query_timeout_secs = 600\nkv_snapshot_port = 1\nnode_ips = 127.0.0.1,";

std::string Read(const std::string& path) {
  std::string text;
  ReadWholeFile(path, &text);
  return text;
}

class HanaBackintRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    if (::unshare(CLONE_NEWNS) != 0) {
      GTEST_SKIP() << "cannot enter a private mount namespace: " << std::strerror(errno);
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      GTEST_SKIP() << "cannot make mounts private: " << std::strerror(errno);
    }
    if (::mount("tmpfs", "/var/log", "tmpfs", 0, "size=64m,mode=0755") != 0) {
      GTEST_SKIP() << "cannot mount tmpfs on /var/log: " << std::strerror(errno);
    }
    ASSERT_EQ(::mkdir("/var/log/velmor", 0755), 0);
    ASSERT_EQ(::mkdir(kLogDir, 0750), 0);
    ASSERT_TRUE(WriteWholeFile(dir_.File("version"), "9.1.0\n"));
    ASSERT_TRUE(WriteWholeFile(dir_.File("params.ini"), kParams));
    ASSERT_TRUE(WriteWholeFile(dir_.File("out"), "previous output"));
  }

  RunResult Run(const std::string& function, const std::string& input_text,
                const std::string& params = "", const std::string& out = "",
                const RunOptions& base = RunOptions()) {
    EXPECT_TRUE(WriteWholeFile(dir_.File("in"), input_text));
    RunOptions options = base;
    if (options.env.empty()) options.env = {"SAPSYSTEMNAME=HDB"};
    return RunBackint({"-u", "HDB", "-f", function, "-p",
                       params.empty() ? dir_.File("params.ini") : params, "-i", dir_.File("in"),
                       "-o", out.empty() ? dir_.File("out") : out, "-s", "1700000000", "-c", "-3",
                       "--velmor_agent_version_path=" + dir_.File("version")},
                      options);
  }
  std::string Log() { return Read(std::string(kLogDir) + "/backint.log1"); }

  TempDir dir_;
};

TEST_F(HanaBackintRootTest, NoReachableNodeAnswersErrorRecords) {
  RunResult r = Run("inquire",
                    "#SOFTWAREID \"backint 1.06\" \"x\"\n#NULL\n#EBID \"id 1\" \"/a b\"\n"
                    "#NULL \"/c\\\"d\"\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Read(dir_.File("out")),
            "#SOFTWAREID \"backint 1.06\" \"9.1.0\"\n"
            "#ERROR \"\"\n"
            "#ERROR \"id 1\" \"/a b\"\n"
            "#ERROR \"/c\\\"d\"\n");
  const std::string log = Log();
  EXPECT_NE(log.find("inquire BackupId: 1700000000 \tINFO\tsaphana/backint/hana_backint : "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("]\tRunning velmor backint 9.1.0.\n"), std::string::npos);
  EXPECT_NE(log.find("]\tFLAGS:u=HDB; f=inquire; p=" + dir_.File("params.ini") +
                     "; i=" + dir_.File("in") + "; o=" + dir_.File("out") +
                     "; s=1700000000; c=-3; l=\n"),
            std::string::npos);
  EXPECT_NE(log.find("]\tRead Params : db_id=42, sid=HDB"), std::string::npos);
  EXPECT_NE(log.find("\tERROR\tsaphana/backint/inquire : "), std::string::npos);
  EXPECT_NE(log.find("]\tOutput written to file.\n"), std::string::npos);
  EXPECT_NE(r.err.find("Cannot execute inquire. GENERIC Excepshun: Max re-tries exceeded."),
            std::string::npos)
      << r.err;
  struct stat st;
  ASSERT_EQ(::lstat((std::string(kLogDir) + "/backint.log10").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0660u);
}

TEST_F(HanaBackintRootTest, FailuresExit255AndLeaveTheOutputAlone) {
  ASSERT_TRUE(WriteWholeFile(dir_.File("bad.ini"), "[a]\nsid = HDB\nnode_ips = 1\n"));
  const struct {
    const char* name;
    std::string function;
    std::string params;
    std::string out;
    std::string log_text;
  } cases[] = {
      {"invalid function", "Backup", "", "",
       "]\tInvoked backint with invalid function flag Backup\n"},
      {"bad parameter file", "backup", dir_.File("bad.ini"), "", "]\tdb_id field empty.\n"},
      {"missing parameter file", "backup", dir_.File("none.ini"), "",
       "]\tError while reading parameter file " + dir_.File("none.ini") + "\n"},
      {"missing output file", "delete", "", dir_.File("none"),
       "]\tInvalid Output File provided.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = Run(c.function, "#PIPE /p\n", c.params, c.out);
    EXPECT_EQ(r.status, 255) << r.err;
    EXPECT_NE(Log().find(c.log_text), std::string::npos) << Log();
    EXPECT_EQ(Read(dir_.File("out")), "previous output");
  }
  // An output path that passes the checks but cannot be written.
  ASSERT_EQ(::mkdir(dir_.File("outdir").c_str(), 0700), 0);
  RunResult r = Run("backup", "#PIPE /p\n", "", dir_.File("outdir"));
  EXPECT_EQ(r.status, 255) << r.err;
  EXPECT_NE(Log().find("]\tFailed to open output file " + dir_.File("outdir")),
            std::string::npos);
}

TEST_F(HanaBackintRootTest, StandardInputAndOutputServeWhenNoFilesAreNamed) {
  RunOptions options;
  options.env = {"SAPSYSTEMNAME=HDB"};
  options.input = "#PIPE /p/q";
  RunResult r = RunBackint({"-f", "backup", "-p", dir_.File("params.ini"),
                            "--velmor_agent_version_path=" + dir_.File("version")},
                           options);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "#SOFTWAREID \"backint 1.06\" \"9.1.0\"\n#ERROR \"/p/q\"\n");
}

TEST_F(HanaBackintRootTest, MissingLogDirectoryExitsOne) {
  ASSERT_EQ(::rmdir(kLogDir), 0);
  RunResult r = Run("backup", "#PIPE /p\n");
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(Read(dir_.File("out")), "previous output");
}

TEST_F(HanaBackintRootTest, TheSapUserSharesTheRingRootPrepared) {
  const std::string why = testing_kit::EnsureTestUsers();
  if (!why.empty()) GTEST_SKIP() << why;
  struct passwd* pw = ::getpwnam(testing_kit::kSapAdminUser);
  struct group* gr = ::getgrnam(testing_kit::kSapGroup);
  ASSERT_NE(pw, nullptr);
  ASSERT_NE(gr, nullptr);
  const uid_t uid = pw->pw_uid;
  const gid_t gid = gr->gr_gid;
  ASSERT_EQ(::chown(kLogDir, 0, gid), 0);
  ASSERT_EQ(::chmod(kLogDir, 0770), 0);
  // A first run as root creates the ring.
  ASSERT_EQ(Run("backup", "#PIPE /p\n").status, 0);
  // The SAP user's files live in a directory of its own.
  TempDir user_dir;
  ASSERT_EQ(::chown(user_dir.path().c_str(), uid, gid), 0);
  const std::string in = user_dir.File("in"), out = user_dir.File("out");
  ASSERT_TRUE(WriteWholeFile(in, "#NULL /f/databackup_0_1\n"));
  ASSERT_TRUE(WriteWholeFile(out, ""));
  ASSERT_EQ(::chown(in.c_str(), uid, gid), 0);
  ASSERT_EQ(::chown(out.c_str(), uid, gid), 0);
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(dir_.File("params.ini").c_str(), 0644), 0);
  ASSERT_EQ(::chmod(dir_.File("version").c_str(), 0644), 0);
  RunOptions options;
  options.env = {"SAPSYSTEMNAME=HXE"};
  options.uid = uid;
  options.gid = gid;
  options.user = testing_kit::kSapAdminUser;
  RunResult r = RunBackint({"-u", "HXE", "-f", "restore", "-p", dir_.File("params.ini"), "-i", in,
                            "-o", out, "--velmor_agent_version_path=" + dir_.File("version")},
                           options);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Read(out), "#SOFTWAREID \"backint 1.06\" \"9.1.0\"\n#ERROR \"/f/databackup_0_1\"\n");
  EXPECT_NE(Log().find("restore BackupId:  \tINFO\t"), std::string::npos);
  struct stat st;
  ASSERT_EQ(::lstat((std::string(kLogDir) + "/backint.log1").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, gid);
  EXPECT_EQ(st.st_mode & 07777, 0660u);
}

}  // namespace
}  // namespace backint_test
