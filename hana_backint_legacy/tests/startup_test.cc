// The start-up checks in process: console input, the volume failures are
// reported under, the failure report's level rule and the replication answer.
#include "hana_backint_legacy/startup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>

#include "hana_backint_legacy/aes_decryption.h"
#include "hana_backint_legacy/backint_log.h"
#include "hana_backint_legacy/tests/fake_cluster/fake_cluster_server.h"
#include "testing/temp_dir.h"
#include "testing/tls_fixture.h"

#include "hana_backint_legacy/tests/legacy_test_env.h"

namespace backint {
namespace {

constexpr char kUser[] = "startup-user";
constexpr char kPassword[] = "startup-password";

// Each test starts from a backup command line that passes, with a live fake cluster server behind
// it, then changes one option or the parameter file and calls Start again.
class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto& tls = testing_kit::TlsFixture();
    ASSERT_TRUE(tls.ok) << tls.error;
    server_ = std::make_unique<legacy_test::FakeClusterServer>(tls.server_cert, tls.server_key,
                                                               kUser, kPassword);
    ASSERT_TRUE(server_->Start());
    options_.user = "HXE";
    options_.function = "backup";
    options_.param_file = dir_.File("param.ini");
    options_.backup_id = "BID";
    options_.level = "COMPLETE";
    WriteParams("");
  }
  // Replaces the whole parameter file. The extra text goes in before [user], so a line such as
  // "replication = true" becomes a key of the [velmor] section.
  void WriteParams(const std::string& extra) {
    ASSERT_TRUE(testing_kit::WriteWholeFile(
        options_.param_file,
        "[velmor]\nhostname = 127.0.0.1\nport = " + std::to_string(server_->port()) + "\n" + extra +
            "[user]\nusername = " + kUser +
            "\npassword = " + legacy_test::EncipherPassword(kPassword, kDefaultPasswordKey) +
            "\n[A]\ndata_mv_id = ManagedVolume:::a-data\ndata_mount_path = /a/d\n"
            "log_mv_id = ManagedVolume:::a-log\nlog_mount_path = /a/l\nlive_mount = true\n"));
    chmod(options_.param_file.c_str(), 0600);
  }
  // Every call gets a new context, so nothing read by an earlier run can satisfy a later check.
  // finished_ is not reset here: tests that expect false after a run that set it to true rely on
  // RunStartupChecks writing both values.
  int32_t Start(const std::string& console = "") {
    std::istringstream in(console);
    context_ = std::make_unique<RunContext>();
    return RunStartupChecks(options_, context_.get(), &finished_, in);
  }
  // Counts over the server's whole life, so a test that calls Start several times compares a
  // running total.
  size_t Reports() const {
    size_t n = 0;
    for (const auto& r : server_->Requests())
      n += r.path == "/api/internal/sap/backint_request_status";
    return n;
  }

  // Members are destroyed in reverse order: the context, which may hold a client, goes before the
  // server, and the directory goes last.
  testing_kit::TempDir dir_;
  std::unique_ptr<legacy_test::FakeClusterServer> server_;
  CommandLine options_;
  std::unique_ptr<RunContext> context_;
  bool finished_ = false;
};

TEST_F(StartupTest, ReadsTheConsoleAndPicksTheStatusVolume) {
  ASSERT_EQ(0, Start("#PIPE /a\n#PIPE /b"));
  EXPECT_FALSE(finished_);
  // The second console line came without a newline, yet the collected input ends in one.
  EXPECT_EQ("#PIPE /a\n#PIPE /b\n", context_->input);
  // Restore and inquire read the live-mount switch: a live-mounted database
  // is never the status volume.
  options_.function = "restore";
  ASSERT_EQ(0, Start());
  EXPECT_EQ("", context_->input);
  EXPECT_EQ("", context_->status_mv_id);
  // The parameters still say live_mount = true, but a backup does not look at the switch and takes
  // the data volume.
  options_.function = "backup";
  ASSERT_EQ(0, Start());
  EXPECT_EQ("ManagedVolume:::a-data", context_->status_mv_id);
  options_.level = "LOG";
  ASSERT_EQ(0, Start());
  EXPECT_EQ("ManagedVolume:::a-log", context_->status_mv_id);
}

TEST_F(StartupTest, OutputCheckReportsOnlyForAReportedLevel) {
  // Nothing creates this file, so the output check fails in each of the three runs below; only the
  // level differs.
  options_.output_file = dir_.File("missing");
  EXPECT_EQ(-1, Start());
  EXPECT_TRUE(finished_);
  EXPECT_EQ(1u, Reports());
  // The run still fails, but the total stays at 1 because an empty level sends no report.
  options_.level = "";
  EXPECT_EQ(-1, Start());
  EXPECT_EQ(1u, Reports());
  options_.level = "LOG";  // log reports are off by default
  EXPECT_EQ(-1, Start());
  EXPECT_EQ(1u, Reports());
  EXPECT_NE(std::string::npos, g_logger.LastError().find("Invalid output file specified."));
}

TEST_F(StartupTest, AUserIdThatIsNotOneDirectoryNameStopsTheRun) {
  // The explicit length 3 keeps the embedded NUL; without it the string would end at "a" and be a
  // valid name.
  for (const std::string& user : {std::string(".."), std::string("."), std::string("a/b"),
                                  std::string("../../outside_user"), std::string("/abs"),
                                  std::string("x/"), std::string("a\0b", 3)}) {
    options_.user = user;
    EXPECT_EQ(-1, Start()) << user;
    EXPECT_TRUE(finished_);
    EXPECT_FALSE(context_->client) << user;  // stopped before the parameter file
    EXPECT_NE(std::string::npos, g_logger.LastError().find("Invalid user id (-u)")) << user;
  }
  // None of the refused names led to a request to the cluster.
  EXPECT_TRUE(server_->Requests().empty());
  // Dots are refused only when they are the whole name, and an empty user id is accepted.
  for (const std::string& user : {std::string(""), std::string("HXE"), std::string("..a"),
                                  std::string("a.b")}) {
    options_.user = user;
    EXPECT_EQ(0, Start()) << user;
    EXPECT_FALSE(finished_) << user;
  }
}

TEST_F(StartupTest, ReplicationBackupWritesItsAnswer) {
  WriteParams("replication = true\n");
  options_.output_file = dir_.File("out");
  // The old content must be replaced, not appended to.
  ASSERT_TRUE(testing_kit::WriteWholeFile(options_.output_file, "old"));
  ASSERT_EQ(0, Start("#SOFTWAREID x\n#FILE \"/f\" 1\n"));
  EXPECT_TRUE(finished_);
  std::string out;
  ASSERT_TRUE(testing_kit::ReadWholeFile(options_.output_file, &out));
  // The saved size is 0 although the input line gave 1: the answer names the file under the backup
  // id without any data being copied.
  EXPECT_EQ("#SOFTWAREID \"backint 1.06\" \"Velmor Version 6.0~1812202000\"\n"
            "#SAVED \"BID\" \"/f\" 0\n",
            out);
  EXPECT_TRUE(server_->Requests().empty());
  // With the same replication setting a restore is not answered here and goes on to its normal
  // run.
  options_.function = "restore";
  ASSERT_EQ(0, Start("#NULL /f\n"));
  EXPECT_FALSE(finished_);
}

}  // namespace
}  // namespace backint
