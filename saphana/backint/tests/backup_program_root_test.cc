// Whole backup runs of hana_backint against the KV snapshot test server,
// with the fixed log directory inside a private mount namespace.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "kvsnapshot/client/tests/kvsnapshot_test_server.h"
#include "saphana/backint/tests/backint_runner.h"
#include "testing/temp_dir.h"
#include "testing/tls_fixture.h"

namespace backint_test {
namespace {

using testing_kit::ReadWholeFile;
using testing_kit::TempDir;
using testing_kit::WriteWholeFile;

// The read's own result is dropped, so a file that cannot be read shows only in the caller's
// comparison of the text.
std::string Read(const std::string& path) {
  std::string text;
  ReadWholeFile(path, &text);
  return text;
}

class BackupProgramRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A machine that cannot give root or a private mount skips the tests; from the mkdir calls on,
    // a failed step is a test failure.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    if (::unshare(CLONE_NEWNS) != 0) GTEST_SKIP() << "no mount namespace: " << std::strerror(errno);
    // Making the whole tree private first keeps the tmpfs from spreading to the mount namespace
    // this one was copied from. The program started later inherits the namespace through fork and
    // so logs into the tmpfs.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/var/log", "tmpfs", 0, "size=64m,mode=0755") != 0) {
      GTEST_SKIP() << "cannot mount a private /var/log: " << std::strerror(errno);
    }
    // A fresh tmpfs is empty, so the log directories have to be made again for each test.
    ASSERT_EQ(::mkdir("/var/log/velmor", 0755), 0);
    ASSERT_EQ(::mkdir("/var/log/velmor/sap_hana_v2", 0750), 0);
    ASSERT_TRUE(WriteWholeFile(dir_.File("version"), "9.1.0\n"));
    // The blank in the name makes the quotes around this path in the input file necessary.
    ASSERT_TRUE(WriteWholeFile(dir_.File("data databackup_0_1"), std::string(3000000, 'd')));
    ASSERT_EQ(::mkfifo(dir_.File("log_backup_0_0").c_str(), 0600), 0);
    ASSERT_TRUE(WriteWholeFile(dir_.File("out"), ""));
  }

  // Backs up the data file and the pipe, or the object lines given.
  RunResult Run(int port, const std::string& objects = "") {
    const auto& tls = testing_kit::TlsFixture();
    // Written for each run because the port is known only once the test's server is up. The db_id
    // of 42 returns as the first part of the key under which the server stores an object.
    EXPECT_TRUE(WriteWholeFile(
        dir_.File("params.ini"),
        "[systemdb]\ndb_id = 42\nsid = HDB\nnode_ips = 127.0.0.1\nkv_snapshot_port = " +
            std::to_string(port) + "\nssl_priv_key_path = " + tls.cluster_key +
            "\nssl_pub_key_path = " + tls.cluster_cert + "\n"));
    EXPECT_TRUE(WriteWholeFile(
        dir_.File("in"), "#SOFTWAREID \"backint 1.06\" \"x\"\n" +
                             (!objects.empty() ? objects
                                               : "#FILE \"" + dir_.File("data databackup_0_1") +
                                                     "\"\n#PIPE " + dir_.File("log_backup_0_0") +
                                                     "\n")));
    // The pipe's writer; a run that never opens the pipe is let go at the end.
    const std::string pipe = dir_.File("log_backup_0_0");
    // Opening a pipe for writing blocks until a reader comes, so it needs its own thread while the
    // program runs.
    std::thread writer([pipe]() {
      int fd = ::open(pipe.c_str(), O_WRONLY);
      if (fd < 0) return;
      const std::string data(5000, 'l');
      ssize_t ignored = ::write(fd, data.data(), data.size());
      (void)ignored;
      ::close(fd);
    });
    RunOptions options;
    // This is the program's whole environment apart from sanitizer settings; nothing else of the
    // test's own environment reaches it.
    options.env = {"SAPSYSTEMNAME=HDB"};
    RunResult r = RunBackint({"-u", "HDB", "-f", "backup", "-p", dir_.File("params.ini"), "-i",
                              dir_.File("in"), "-o", dir_.File("out"), "-s", "1700000000",
                              "--velmor_agent_version_path=" + dir_.File("version")},
                             options);
    // A non-blocking open for reading succeeds at once and releases a writer still stuck in its
    // open. It has to come before the join, which would otherwise hang, and stay open until after
    // it. The 5000 bytes fit into the pipe's buffer, so the write ends although nobody reads them.
    int fd = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK);
    writer.join();
    if (fd >= 0) ::close(fd);
    return r;
  }

  // Holds the parameter, input, output and version files as well as the objects, under names that
  // Run and the tests share.
  TempDir dir_;
};

TEST_F(BackupProgramRootTest, SavesEveryObjectOnTheCluster) {
  kvsnapshot_test::TestKVSnapshotServer::Options options;
  options.cluster_certificate = true;
  kvsnapshot_test::TestKVSnapshotServer server(
      std::make_shared<kvsnapshot_test::InMemoryKVSnapshotHandler>(), options);
  RunResult r = Run(server.port());
  ASSERT_EQ(r.status, 0) << r.err;
  // The header repeats the client's first token and replaces the second by the content of the
  // version file. Each object then answers with the value of -s, its path and its byte count, in
  // input order.
  EXPECT_EQ(Read(dir_.File("out")),
            "#SOFTWAREID \"backint 1.06\" \"9.1.0\"\n#SAVED \"1700000000\" \"" +
                dir_.File("data databackup_0_1") + "\" 3000000\n#SAVED \"1700000000\" \"" +
                dir_.File("log_backup_0_0") + "\" 5000\n");
  kvsnapshot_test::StoredInstance stored;
  // The key is made of the db_id, the path as written in the input, and the value of -s.
  ASSERT_TRUE(server.handler().Find({"42", dir_.File("log_backup_0_0"), "1700000000"}, &stored));
  EXPECT_EQ(stored.tags, "#PIPE");
  EXPECT_EQ(stored.backup_type, 3);  // LOG
  const std::string log = Read("/var/log/velmor/sap_hana_v2/backint.log1");
  // The log file lies in the private /var/log, so these lines can come only from this test's run.
  EXPECT_NE(log.find("kvsnapshot/client/kv_client/kv_client_factory : "), std::string::npos);
  EXPECT_NE(log.find("]\tBackup jobs finished for all files.\n"), std::string::npos);
}

TEST_F(BackupProgramRootTest, APipeUnderTwoSpellingsIsReadOnce) {
  kvsnapshot_test::TestKVSnapshotServer::Options options;
  options.cluster_certificate = true;
  kvsnapshot_test::TestKVSnapshotServer server(
      std::make_shared<kvsnapshot_test::InMemoryKVSnapshotHandler>(), options);
  const std::string pipe = dir_.File("log_backup_0_0");
  // The doubled slash names the same pipe, but as text it is a different path.
  const std::string other = dir_.path() + "//log_backup_0_0";
  RunResult r = Run(server.port(), "#PIPE \"" + pipe + "\"\n#PIPE \"" + other + "\"\n");
  ASSERT_EQ(r.status, 0) << r.err;
  // The writer feeds the pipe once, so only one spelling can have the 5000 bytes. The other line
  // gets an error rather than a saved size of 0, and the exit status stays 0.
  EXPECT_EQ(Read(dir_.File("out")),
            "#SOFTWAREID \"backint 1.06\" \"9.1.0\"\n#SAVED \"1700000000\" \"" + pipe +
                "\" 5000\n#ERROR \"" + other + "\"\n");
  kvsnapshot_test::StoredInstance stored;
  ASSERT_TRUE(server.handler().Find({"42", pipe, "1700000000"}, &stored));
  EXPECT_EQ(stored.length, 5000);
  EXPECT_FALSE(server.handler().Find({"42", other, "1700000000"}, &stored));
}

TEST_F(BackupProgramRootTest, UntrustedServerCertificateAnswersErrorAndExitsZero) {
  // The server presents the test authority's certificate, which the
  // cluster certificate of the parameter file does not sign.
  kvsnapshot_test::TestKVSnapshotServer server;
  RunResult r = Run(server.port());
  // Failed objects are reported by their lines in the output file, not by the exit status.
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Read(dir_.File("out")), "#SOFTWAREID \"backint 1.06\" \"9.1.0\"\n#ERROR \"" +
                                        dir_.File("data databackup_0_1") + "\"\n#ERROR \"" +
                                        dir_.File("log_backup_0_0") + "\"\n");
  // The connection fails in the TLS handshake, before a call could reach the handler.
  EXPECT_EQ(server.handler().Calls().size(), 0u);
}

}  // namespace
}  // namespace backint_test
