// Whole runs of hana_backint with its fixed log directory inside a private
// mount namespace: the parameter, input and output files, exit statuses,
// the answer when no cluster node can be reached, and a run as the SAP user.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kvsnapshot/client/tests/kvsnapshot_test_server.h"
#include "saphana/backint/tests/backint_runner.h"
#include "saphana/backint/tests/request_test_kit.h"
#include "testing/temp_dir.h"
#include "testing/test_users.h"
#include "testing/tls_fixture.h"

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
       "]\tError while reading parameter file " + dir_.File("none.ini") +
           ": No such file or directory\n"},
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

TEST_F(HanaBackintRootTest, MalformedLinesExit255AndTouchNothing) {
  kvsnapshot_test::TestKVSnapshotServer server(
      std::make_shared<kvsnapshot_test::InMemoryKVSnapshotHandler>(), ClusterServer());
  const auto& tls = testing_kit::TlsFixture();
  ASSERT_TRUE(WriteWholeFile(
      dir_.File("cluster.ini"),
      "[systemdb]\ndb_id = 42\nsid = HDB\nnode_ips = 127.0.0.1\nkv_snapshot_port = " +
          std::to_string(server.port()) + "\nssl_priv_key_path = " + tls.cluster_key +
          "\nssl_pub_key_path = " + tls.cluster_cert + "\n"));
  // What the loose tokens of the lines below would name: a file of the
  // working directory, and an object the cluster has.
  const std::string object = dir_.File("databackup_0_1");
  ASSERT_TRUE(WriteWholeFile(object, "the restore target's old content"));
  server.handler().PutInstance({"42", object, "1700000000"}, "data", "#FILE", 0);
  server.handler().PutInstance({"42", "databackup_0_1", "1700000000"}, "data", "#FILE", 0);
  const std::string nonexist = dir_.File("nonexist databackup_0_1");
  static const char kNul[] = "/data\0backup_0_1\"\n";
  const struct {
    std::string function, line, log_text;
  } cases[] = {
      {"backup", "#PIPE \"" + nonexist + "\n", "]\tInvalid input line: #PIPE \""},
      {"restore", "#EBID \"1700000000\" x\"y \"" + object + "\"\n", "]\tInvalid input file.\n"},
      {"inquire", "#EBID \"1700000000\" \"" + dir_.path() + std::string(kNul, sizeof(kNul) - 1),
       "]\tInvalid input file.\n"},
      {"delete", "#EBID \"1700000000\" \"" + nonexist + "\n",
       "]\tInvalid input file line: #EBID \"1700000000\" \"" + nonexist + "\n"},
  };
  // The program runs in the directory that holds the file.
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof(cwd)), nullptr);
  ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.function);
    const size_t before = Log().size();
    RunResult r = Run(c.function, c.line, dir_.File("cluster.ini"));
    EXPECT_EQ(r.status, 255) << r.err;
    const std::string log = Log().substr(before);
    EXPECT_NE(log.find(c.log_text), std::string::npos) << log;
    EXPECT_NE(log.find("]\tinput file parsing failed file contents might be invalid\n"),
              std::string::npos);
    EXPECT_EQ(Read(dir_.File("out")), "previous output");
    EXPECT_EQ(server.handler().Calls().size(), 0u);
    EXPECT_EQ(Read(object), "the restore target's old content");
  }
  ASSERT_EQ(::chdir(cwd), 0);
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

TEST_F(HanaBackintRootTest, AnInputPipeIsReadToItsEnd) {
  const std::string fifo = dir_.File("in.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ::signal(SIGPIPE, SIG_IGN);  // a writer let go below may write into nothing
  std::thread writer([fifo]() {
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    const std::string text = "#SOFTWAREID \"backint 1.06\" \"x\"\n#PIPE /p/q\n#FILE \"/r s\"\n";
    ssize_t ignored = ::write(fd, text.data(), text.size());
    (void)ignored;
    ::close(fd);
  });
  RunOptions options;
  options.env = {"SAPSYSTEMNAME=HDB"};
  RunResult r = RunBackint({"-u", "HDB", "-f", "backup", "-p", dir_.File("params.ini"), "-i", fifo,
                            "-o", dir_.File("out"), "-s", "1700000000",
                            "--velmor_agent_version_path=" + dir_.File("version")},
                           options);
  // A run that never opened the pipe is let go.
  const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  writer.join();
  if (fd >= 0) ::close(fd);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Read(dir_.File("out")),
            "#SOFTWAREID \"backint 1.06\" \"9.1.0\"\n#ERROR \"/p/q\"\n#ERROR \"/r s\"\n");
  EXPECT_NE(Log().find("]\tInput file " + fifo + " is no regular file; reading it to its end\n"),
            std::string::npos);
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
