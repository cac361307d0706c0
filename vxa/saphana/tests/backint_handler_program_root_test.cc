// Inquire and delete runs of BackintHandler with the real hana_backint
// program as the throwaway SAP administrator hxeadm, against the KV snapshot
// test server on 127.0.0.1 (TLS with the cluster certificate). Two objects
// are first backed up by the program itself, run as hxeadm; the handler then
// asks for them, deletes one and asks again. The program, its parameter file
// and the certificate files sit in a directory hxeadm owns; its log
// directory and host_agent's execution logs are in a private /var/log.
#include "vxa/saphana/backint_handler.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kvsnapshot/client/tests/kvsnapshot_test_server.h"
#include "testing/namespaces.h"
#include "testing/temp_dir.h"
#include "testing/test_users.h"
#include "testing/tls_fixture.h"

namespace saphana {
namespace {

using testing_kit::ReadWholeFile;
using testing_kit::WriteWholeFile;

std::string BuiltBackint() {
  const char* dir = std::getenv("VLM_BINARY_DIR");
  return std::string(dir != nullptr ? dir : VLM_BINARY_DIR_DEFAULT) + "/saphana/backint/hana_backint";
}

bool CopyFile(const std::string& from, const std::string& to, mode_t mode, uid_t uid, gid_t gid) {
  std::string bytes;
  return ReadWholeFile(from, &bytes) && WriteWholeFile(to, bytes) &&
         ::chmod(to.c_str(), mode) == 0 && ::chown(to.c_str(), uid, gid) == 0;
}

std::string Q(const std::string& v) { return "\"" + v + "\""; }

class BackintProgramRunTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    skip_reason_ = new std::string(testing_kit::EnterPrivateMountNamespaceWithTestUsers());
    if (skip_reason_->empty()) *skip_reason_ = testing_kit::MountTmpfs("/var/log");
    if (skip_reason_->empty() && ::mkdir("/var/log/velmor", 0755) != 0) {
      *skip_reason_ = "cannot make /var/log/velmor";
    }
  }

  void SetUp() override {
    if (!skip_reason_->empty()) GTEST_SKIP() << *skip_reason_;
    struct passwd* pw = ::getpwnam(testing_kit::kSapAdminUser);
    ASSERT_NE(pw, nullptr);
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
    // hana_backint's own log directory, writable by the administrator.
    const std::string log_dir = "/var/log/velmor/sap_hana_v2";
    if (::mkdir(log_dir.c_str(), 0770) != 0) {
      ASSERT_EQ(errno, EEXIST);
    }
    ASSERT_EQ(::chown(log_dir.c_str(), uid_, gid_), 0);

    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    home_ = dir_.File("hxe");
    ASSERT_EQ(::mkdir(home_.c_str(), 0755), 0);
    ASSERT_EQ(::chown(home_.c_str(), uid_, gid_), 0);
    program_ = home_ + "/hana_backint";
    ASSERT_TRUE(CopyFile(BuiltBackint(), program_, 0755, 0, 0)) << BuiltBackint();

    const auto& tls = testing_kit::TlsFixture();
    ASSERT_TRUE(tls.ok) << tls.error;
    const std::string key = home_ + "/cluster.key";
    const std::string cert = home_ + "/cluster.pem";
    ASSERT_TRUE(CopyFile(tls.cluster_key, key, 0600, uid_, gid_));
    ASSERT_TRUE(CopyFile(tls.cluster_cert, cert, 0644, uid_, gid_));

    kvsnapshot_test::TestKVSnapshotServer::Options options;
    options.cluster_certificate = true;
    handler_state_ = std::make_shared<kvsnapshot_test::InMemoryKVSnapshotHandler>();
    server_ = std::make_unique<kvsnapshot_test::TestKVSnapshotServer>(handler_state_, options);
    params_ = home_ + "/paramfile_HXE.ini";
    ASSERT_TRUE(WriteWholeFile(
        params_, "[systemdb]\ndb_id = 42\nsid = HXE\nnode_ips = 127.0.0.1\nkv_snapshot_port = " +
                     std::to_string(server_->port()) + "\nssl_priv_key_path = " + key +
                     "\nssl_pub_key_path = " + cert +
                     "\nmax_num_workers = 2\nbackoff_min_ms = 10\nbackoff_max_ms = 100\n"));
    ASSERT_EQ(::chmod(params_.c_str(), 0644), 0);

    FLAGS_saphana_backint_input_file_dir = dir_.File("run/backint_input");
    FLAGS_saphana_backint_output_file_dir = dir_.File("run/backint_output");
  }

  void TearDown() override {
    if (server_) server_->Stop();
  }

  // Backs up the files under one backup id with the program, as hxeadm.
  void Backup(const std::string& ebid, const std::vector<std::string>& files) {
    std::string input = "#SOFTWAREID \"backint 1.06\" \"x\"\n";
    std::string expected;
    for (const auto& f : files) {
      input += "#FILE " + Q(f) + "\n";
      struct stat st;
      ASSERT_EQ(::stat(f.c_str(), &st), 0);
      expected += "#SAVED " + Q(ebid) + " " + Q(f) + " " + std::to_string(st.st_size) + "\n";
    }
    const std::string in = home_ + "/backup.in", out = home_ + "/backup.out";
    const std::string err = home_ + "/backup.err";
    ASSERT_TRUE(WriteWholeFile(in, input));
    ASSERT_TRUE(WriteWholeFile(out, ""));
    for (const auto& p : {in, out}) ASSERT_EQ(::chown(p.c_str(), uid_, gid_), 0);

    std::vector<std::string> words = {program_, "-u", "HXE", "-f", "backup", "-p", params_,
                                      "-i", in, "-o", out, "-s", ebid};
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(&w[0]);
    argv.push_back(nullptr);
    std::string env_word = "SAPSYSTEMNAME=HXE";
    char* envp[] = {&env_word[0], nullptr};
    const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(err_fd, 0);
    const gid_t groups[] = {gid_};
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::dup2(err_fd, 1);
      ::dup2(err_fd, 2);
      if (::setgroups(1, groups) != 0 || ::setgid(gid_) != 0 || ::setuid(uid_) != 0) ::_exit(126);
      ::execve(program_.c_str(), argv.data(), envp);
      ::_exit(127);
    }
    ::close(err_fd);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    std::string err_text, answers;
    ReadWholeFile(err, &err_text);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << ": " << err_text;
    ReadWholeFile(out, &answers);
    const size_t header_end = answers.find('\n');
    ASSERT_NE(header_end, std::string::npos) << answers;
    EXPECT_EQ(answers.substr(header_end + 1), expected);
  }

  std::vector<vxa::SapHanaInquireBackupFileResponseEntry> Inquire(
      const std::vector<std::pair<std::string, std::string>>& queries) {
    std::vector<vxa::SapHanaInquireBackupFileRequestEntry> entries(queries.size());
    for (size_t i = 0; i < queries.size(); ++i) {
      entries[i].__set_external_backup_id(queries[i].first);
      entries[i].__set_file_name(queries[i].second);
    }
    std::vector<vxa::SapHanaInquireBackupFileResponseEntry> responses;
    const utils::Status s =
        handler_.Inquire("HXE", "SYSTEMDB", program_, params_, entries, &responses);
    EXPECT_TRUE(s.ok()) << s.ToString();
    return responses;
  }

  static std::string* skip_reason_;
  BackintHandler handler_;
  testing_kit::TempDir dir_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  std::string home_, program_, params_;
  std::shared_ptr<kvsnapshot_test::InMemoryKVSnapshotHandler> handler_state_;
  std::unique_ptr<kvsnapshot_test::TestKVSnapshotServer> server_;
};

std::string* BackintProgramRunTest::skip_reason_ = nullptr;

TEST_F(BackintProgramRunTest, InquireAndDeleteReturnTheProgramsEntries) {
  const std::string data = home_ + "/databackup_0_1";
  const std::string log = home_ + "/log_backup_0_0_0_0.1";
  ASSERT_TRUE(WriteWholeFile(data, std::string(100000, 'd')));
  ASSERT_TRUE(WriteWholeFile(log, "log bytes"));
  for (const auto& p : {data, log}) ASSERT_EQ(::chmod(p.c_str(), 0644), 0);
  ASSERT_NO_FATAL_FAILURE(Backup("1001", {data, log}));
  for (const auto& f : {data, log}) {
    kvsnapshot_test::StoredInstance stored;
    ASSERT_TRUE(handler_state_->Find({"42", f, "1001"}, &stored)) << f;
    EXPECT_TRUE(stored.complete);
  }

  using IT = vxa::SapHanaInquireBackupFileStatusType;
  struct Want {
    std::string ebid, file;
    IT::type status;
  };
  auto expect_inquire = [&](const std::vector<Want>& wants) {
    std::vector<std::pair<std::string, std::string>> queries;
    for (const auto& w : wants) queries.emplace_back(w.ebid, w.file);
    const auto responses = Inquire(queries);
    ASSERT_EQ(responses.size(), wants.size());
    for (size_t i = 0; i < wants.size(); ++i) {
      SCOPED_TRACE(wants[i].file);
      EXPECT_EQ(responses[i].external_backup_id, wants[i].ebid);
      EXPECT_EQ(responses[i].file_name, wants[i].file);
      EXPECT_EQ(responses[i].status, wants[i].status);
    }
  };
  const std::string unknown = home_ + "/databackup_9_1";
  expect_inquire({{"1001", data, IT::BACKUP},
                  {"1001", log, IT::BACKUP},
                  {"1001", unknown, IT::NOT_FOUND},
                  {"2002", data, IT::NOT_FOUND}});

  using DT = vxa::SapHanaDeleteBackupFileStatusType;
  std::vector<vxa::SapHanaDeleteBackupFileRequestEntry> deletes(2);
  deletes[0].external_backup_id = "1001";
  deletes[0].file_name = data;
  deletes[1].external_backup_id = "1001";
  deletes[1].file_name = unknown;
  std::vector<vxa::SapHanaDeleteBackupFileResponseEntry> deleted;
  const utils::Status s =
      handler_.Delete("HXE", "SYSTEMDB", program_, params_, deletes, &deleted);
  ASSERT_TRUE(s.ok()) << s.ToString();
  ASSERT_EQ(deleted.size(), 2u);
  EXPECT_EQ(deleted[0].external_backup_id, "1001");
  EXPECT_EQ(deleted[0].file_name, data);
  EXPECT_EQ(deleted[0].status, DT::DELETED);
  EXPECT_EQ(deleted[1].file_name, unknown);
  EXPECT_EQ(deleted[1].status, DT::NOT_FOUND);

  // The deleted object is gone; the other one is kept.
  expect_inquire({{"1001", data, IT::NOT_FOUND}, {"1001", log, IT::BACKUP}});
}

}  // namespace
}  // namespace saphana
