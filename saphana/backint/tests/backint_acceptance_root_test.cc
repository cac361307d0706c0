// Acceptance run of hana_backint, the way a diagnose run drives it: the
// program itself, all four functions against the KV snapshot test server
// (offset-derived mode, TLS with the cluster certificate), two backups of
// a large object from a pipe and of a larger sparse file, then inquire in
// its three forms, restores into FIFOs and a file checked byte for byte,
// delete and the "#NOTFOUND" that follows. Every answer line is checked
// against its grammar and its expected value.
//
// VLM_BACKINT_ACCEPTANCE_MIB sets the large object's size in MiB (default
// 4); the sparse object is 16 times that. 1024 gives the full run (1 GiB
// and a 16 GiB sparse file taking about 64 MiB of disk).
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/regex.hpp>
#include <gtest/gtest.h>

#include "kvsnapshot/client/tests/kvsnapshot_test_server.h"
#include "saphana/backint/tests/backint_runner.h"
#include "testing/temp_dir.h"
#include "testing/tls_fixture.h"

namespace backint_test {
namespace {

using kvsnapshot_test::OffsetDerivedBytes;
using testing_kit::ReadWholeFile;
using testing_kit::TempDir;
using testing_kit::WriteWholeFile;

constexpr size_t kBlock = 1 << 20;
constexpr char kHeader[] = "#SOFTWAREID \"backint 1.06\" \"9.1.0\"\n";

int64_t LargeBytes() {
  const char* v = std::getenv("VLM_BACKINT_ACCEPTANCE_MIB");
  const long long mib = v != nullptr ? std::atoll(v) : 0;
  return static_cast<int64_t>(mib > 0 ? mib : 4) << 20;
}

// Feeds a pipe with offset-derived bytes once a reader opens it.
class PipeFeeder {
 public:
  PipeFeeder(const std::string& path, int64_t bytes) : path_(path) {
    thread_ = std::thread([path, bytes]() {
      const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0) return;
      std::vector<char> buffer(kBlock);
      for (int64_t at = 0; at < bytes;) {
        const size_t n = static_cast<size_t>(std::min<int64_t>(bytes - at, kBlock));
        OffsetDerivedBytes(at, n, buffer.data());
        size_t done = 0;
        while (done < n) {
          const ssize_t w = ::write(fd, buffer.data() + done, n - done);
          if (w <= 0) break;
          done += static_cast<size_t>(w);
        }
        if (done < n) break;
        at += static_cast<int64_t>(n);
      }
      ::close(fd);
    });
  }
  ~PipeFeeder() {
    // A run that never opened the pipe lets the feeder go here.
    const int fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    thread_.join();
    if (fd >= 0) ::close(fd);
  }

 private:
  std::string path_;
  std::thread thread_;
};

// Reads a FIFO (or, after the run, a file) and compares every byte with the
// offset-derived bytes; keeps only the count and the first mismatch.
struct CheckResult {
  int64_t bytes = 0;
  int64_t first_mismatch = -1;
};

CheckResult CheckFd(int fd) {
  CheckResult r;
  std::vector<char> got(kBlock), want(kBlock);
  size_t fill = 0;
  auto compare = [&](size_t n) {
    OffsetDerivedBytes(r.bytes, n, want.data());
    if (r.first_mismatch < 0 && std::memcmp(got.data(), want.data(), n) != 0) {
      for (size_t i = 0; i < n; ++i) {
        if (got[i] != want[i]) {
          r.first_mismatch = r.bytes + static_cast<int64_t>(i);
          break;
        }
      }
    }
    r.bytes += static_cast<int64_t>(n);
  };
  for (;;) {
    const ssize_t n = ::read(fd, got.data() + fill, kBlock - fill);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    fill += static_cast<size_t>(n);
    if (fill == kBlock) {
      compare(fill);
      fill = 0;
    }
  }
  if (fill > 0) compare(fill);
  return r;
}

class FifoChecker {
 public:
  explicit FifoChecker(const std::string& path) : path_(path) {
    EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
    thread_ = std::thread([this]() {
      const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return;
      result_ = CheckFd(fd);
      ::close(fd);
    });
  }
  ~FifoChecker() { Join(); }
  CheckResult Join() {
    if (thread_.joinable()) {
      const int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
      thread_.join();
    }
    return result_;
  }

 private:
  std::string path_;
  CheckResult result_;
  std::thread thread_;
};

CheckResult CheckFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return CheckResult();
  CheckResult r = CheckFd(fd);
  ::close(fd);
  return r;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Every answer line of one function matches that function's grammar.
void ExpectGrammar(const std::string& function, const std::string& answers) {
  const std::string q = "\"(?:[^\"\\\\]|\\\\.)*\"";
  const std::map<std::string, std::string> grammar = {
      {"backup", "#SAVED " + q + " " + q + " [0-9]+|#ERROR " + q},
      {"inquire", "#BACKUP " + q + " " + q + "|#NOTFOUND( " + q + ")? " + q + "|#ERROR( " + q +
                      ")? " + q},
      {"restore", "#RESTORED " + q + " " + q + "|#NOTFOUND " + q + "|#ERROR " + q},
      {"delete", "(#DELETED|#NOTFOUND|#ERROR) " + q + " " + q},
  };
  const boost::regex line_re("^(?:" + grammar.at(function) + ")$");
  for (const auto& line : Lines(answers)) {
    EXPECT_TRUE(boost::regex_match(line, line_re)) << function << ": " << line;
  }
}

class BackintAcceptanceRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    if (::unshare(CLONE_NEWNS) != 0) GTEST_SKIP() << "no mount namespace: " << std::strerror(errno);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/var/log", "tmpfs", 0, "size=64m,mode=0755") != 0) {
      GTEST_SKIP() << "cannot mount a private /var/log: " << std::strerror(errno);
    }
    ASSERT_EQ(::mkdir("/var/log/velmor", 0755), 0);
    ASSERT_EQ(::mkdir("/var/log/velmor/sap_hana_v2", 0750), 0);
    ASSERT_TRUE(WriteWholeFile(dir_.File("version"), "9.1.0\n"));
    ASSERT_TRUE(WriteWholeFile(dir_.File("out"), ""));
    kvsnapshot_test::InMemoryKVSnapshotHandler::Options handler_options;
    handler_options.offset_derived = true;
    kvsnapshot_test::TestKVSnapshotServer::Options options;
    options.cluster_certificate = true;
    server_ = std::make_unique<kvsnapshot_test::TestKVSnapshotServer>(
        std::make_shared<kvsnapshot_test::InMemoryKVSnapshotHandler>(handler_options), options);
    const auto& tls = testing_kit::TlsFixture();
    ASSERT_TRUE(WriteWholeFile(
        dir_.File("params.ini"),
        "[systemdb]\ndb_id = 42\nsid = HDB\nnode_ips = 127.0.0.1\nkv_snapshot_port = " +
            std::to_string(server_->port()) + "\nssl_priv_key_path = " + tls.cluster_key +
            "\nssl_pub_key_path = " + tls.cluster_cert +
            "\nmax_num_workers = 4\nbackup_chunk_size = 4194304\nrestore_chunk_size = 4194304\n"
            "backoff_min_ms = 10\nbackoff_max_ms = 100\n"));
  }
  void TearDown() override {
    if (server_) server_->Stop();
  }

  // Runs one function; returns the answer lines behind the header.
  std::string Run(const std::string& function, const std::string& input,
                  const std::string& backup_id = "") {
    EXPECT_TRUE(WriteWholeFile(dir_.File("in"), input));
    RunOptions options;
    options.env = {"SAPSYSTEMNAME=HDB"};
    std::vector<std::string> args = {"-u", "HDB", "-f", function, "-p", dir_.File("params.ini"),
                                     "-i", dir_.File("in"), "-o", dir_.File("out"),
                                     "--velmor_agent_version_path=" + dir_.File("version")};
    if (!backup_id.empty()) {
      args.push_back("-s");
      args.push_back(backup_id);
    }
    RunResult r = RunBackint(args, options);
    EXPECT_EQ(r.status, 0) << function << ": " << r.err;
    std::string out;
    ReadWholeFile(dir_.File("out"), &out);
    EXPECT_EQ(out.compare(0, std::strlen(kHeader), kHeader), 0) << out;
    const std::string answers = out.size() >= std::strlen(kHeader) ? out.substr(std::strlen(kHeader)) : "";
    ExpectGrammar(function, answers);
    return answers;
  }

  TempDir dir_;
  std::unique_ptr<kvsnapshot_test::TestKVSnapshotServer> server_;
};

std::string Q(const std::string& v) { return "\"" + v + "\""; }

TEST_F(BackintAcceptanceRootTest, AllFourFunctionsWithLargeAndSparseObjects) {
  const int64_t large = LargeBytes();
  const int64_t sparse = 16 * large;
  const std::string big = dir_.File("databackup_0_1");
  const std::string holes = dir_.File("databackup_1_1");
  ASSERT_EQ(::mkfifo(big.c_str(), 0600), 0);
  {
    // The sparse file: only the non-zero runs are written.
    const int fd = ::open(holes.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, sparse), 0);
    std::vector<char> run(kvsnapshot_test::kOffsetDerivedRun);
    for (int64_t at = 0; at < sparse; at += kvsnapshot_test::kOffsetDerivedPeriod) {
      OffsetDerivedBytes(at, run.size(), run.data());
      ASSERT_EQ(::pwrite(fd, run.data(), run.size(), at), static_cast<ssize_t>(run.size()));
    }
    ::close(fd);
  }
  const std::string objects = "#PIPE " + Q(big) + "\n#FILE " + Q(holes) + "\n";

  // Two backups: two versions of each object.
  for (const std::string id : {"EB_1", "EB_2"}) {
    PipeFeeder feeder(big, large);
    EXPECT_EQ(Run("backup", "#SOFTWAREID \"backint 1.06\" \"x\"\n" + objects, id),
              "#SAVED " + Q(id) + " " + Q(big) + " " + std::to_string(large) + "\n#SAVED " + Q(id) +
                  " " + Q(holes) + " " + std::to_string(sparse) + "\n");
  }
  for (const std::string id : {"EB_1", "EB_2"}) {
    kvsnapshot_test::StoredInstance stored;
    ASSERT_TRUE(server_->handler().Find({"42", holes, id}, &stored));
    EXPECT_EQ(stored.length, sparse);
    EXPECT_TRUE(stored.complete);
  }

  // Inquire: the database, one object, one version; newest first (the
  // two objects of one backup run in parallel, so the service's start
  // times order them).
  auto newest_first = [&](const std::vector<std::pair<std::string, std::string>>& instances) {
    std::vector<std::pair<int64_t, std::string>> lines;
    for (const auto& i : instances) {
      kvsnapshot_test::StoredInstance stored;
      EXPECT_TRUE(server_->handler().Find({"42", i.second, i.first}, &stored));
      lines.emplace_back(stored.backup_start_time, "#BACKUP " + Q(i.first) + " " + Q(i.second) + "\n");
    }
    std::sort(lines.begin(), lines.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::string text;
    for (const auto& l : lines) text += l.second;
    return text;
  };
  EXPECT_EQ(Run("inquire", "#NULL\n#NULL " + Q(holes) + "\n#EBID \"EB_1\" " + Q(big) + "\n"),
            newest_first({{"EB_1", big}, {"EB_1", holes}, {"EB_2", big}, {"EB_2", holes}}) +
                "#BACKUP \"EB_2\" " + Q(holes) + "\n#BACKUP \"EB_1\" " + Q(holes) + "\n" +
                "#BACKUP \"EB_1\" " + Q(big) + "\n");

  // Restore: the newest of each into FIFOs, the older large one (named by
  // an EBID in its path) into a file.
  {
    FifoChecker big_fifo(dir_.File("restore big"));
    FifoChecker holes_fifo(dir_.File("restore holes"));
    const std::string older = dir_.File("EB_1:::databackup_0_1");
    ASSERT_TRUE(WriteWholeFile(older, "old content to be replaced"));
    EXPECT_EQ(Run("restore", "#NULL " + Q(big) + " " + Q(dir_.File("restore big")) + "\n#EBID \"EB_2\" " +
                                 Q(holes) + " " + Q(dir_.File("restore holes")) + "\n#NULL " + Q(older) +
                                 "\n"),
              "#RESTORED \"EB_2\" " + Q(big) + "\n#RESTORED \"EB_2\" " + Q(holes) +
                  "\n#RESTORED \"EB_1\" " + Q(big) + "\n");
    const CheckResult b = big_fifo.Join();
    EXPECT_EQ(b.bytes, large);
    EXPECT_EQ(b.first_mismatch, -1);
    const CheckResult h = holes_fifo.Join();
    EXPECT_EQ(h.bytes, sparse);
    EXPECT_EQ(h.first_mismatch, -1);
    const CheckResult f = CheckFile(older);
    EXPECT_EQ(f.bytes, large);
    EXPECT_EQ(f.first_mismatch, -1);
    ::unlink(older.c_str());
  }
  EXPECT_EQ(server_->handler().OpenHandles(), 0u);

  // Delete the older versions, then the newer ones; then nothing is left.
  EXPECT_EQ(Run("delete", "#EBID \"EB_1\" " + Q(big) + "\n#EBID \"EB_1\" " + Q(holes) + "\n"),
            "#DELETED \"EB_1\" " + Q(big) + "\n#DELETED \"EB_1\" " + Q(holes));
  EXPECT_EQ(Run("inquire", "#NULL\n"), newest_first({{"EB_2", big}, {"EB_2", holes}}));
  EXPECT_EQ(Run("delete", "#EBID \"EB_2\" " + Q(big) + "\n#EBID \"EB_2\" " + Q(holes) +
                              "\n#EBID \"EB_1\" " + Q(big) + "\n"),
            "#DELETED \"EB_2\" " + Q(big) + "\n#DELETED \"EB_2\" " + Q(holes) +
                "\n#NOTFOUND \"EB_1\" " + Q(big));
  EXPECT_EQ(Run("inquire", "#NULL\n#EBID \"EB_2\" " + Q(big) + "\n"),
            "#NOTFOUND \"\"\n#NOTFOUND \"EB_2\" " + Q(big) + "\n");
  EXPECT_EQ(Run("restore", "#NULL " + Q(big) + "\n"), "#NOTFOUND " + Q(big) + "\n");

  // Inputs without object lines answer nothing.
  for (const std::string function : {"backup", "restore", "inquire", "delete"}) {
    EXPECT_EQ(Run(function, "#SOFTWAREID \"backint 1.06\" \"x\"\n", "EB_3"), "") << function;
  }
}

}  // namespace
// The version header is read from the agent's version file, which the
// output takes no line break from: a version that holds one is left out.
TEST_F(BackintAcceptanceRootTest, AVersionWithALineFeedIsLeftOutOfTheHeader) {
  ASSERT_TRUE(WriteWholeFile(dir_.File("version"), "9.1.0\n#SAVED \"F\" \"/forged\" 1\n"));
  ASSERT_TRUE(WriteWholeFile(dir_.File("in"), "#SOFTWAREID \"backint 1.06\" \"x\"\n"));
  RunOptions options;
  options.env = {"SAPSYSTEMNAME=HDB"};
  RunResult r = RunBackint({"-u", "HDB", "-f", "inquire", "-p", dir_.File("params.ini"), "-i",
                            dir_.File("in"), "-o", dir_.File("out"),
                            "--velmor_agent_version_path=" + dir_.File("version")},
                           options);
  EXPECT_EQ(r.status, 0) << r.err;
  std::string out;
  ReadWholeFile(dir_.File("out"), &out);
  EXPECT_EQ(out, "#SOFTWAREID \"backint 1.06\" \"\"\n");
}

}  // namespace backint_test
