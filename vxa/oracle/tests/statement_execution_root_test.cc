// Statement runs with the fake helper at ora_helper's path, exec'd as the
// Oracle test user through the runner's identity switch: the outcome table,
// the helper's view of its identity, command line and environment, a helper
// that cannot be exec'd, a link planted at the log's name, the statement
// that does not fit, the refused root user, concurrent runs, what the
// helper's user finds in the segments at their hand-over, and the start-up
// sweep of leftover segments.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include "filesystem/simple_posix_file.h"
#include "testing/namespaces.h"
#include "testing/temp_dir.h"
#include "utils/identity.h"
#include "utils/tests/log_capture.h"
#include "vxa/oracle/channel/leftover_segments.h"
#include "vxa/oracle/statement_execution.h"
#include "vxa/oracle/tests/fake_helper_kit.h"

DECLARE_int32(oracle_query_exec_timeout);

namespace oracle {
namespace {

namespace bip = boost::interprocess;
using Rows = std::vector<std::string>;
using RowsAllocator = std::unique_ptr<SharedMemoryAllocator<Rows>>;
using Clock = std::chrono::steady_clock;
constexpr auto kRowsType = QueryResultCallbackType::GetDataGuardConfig;

class StatementExecutionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { why_ = new std::string(fake_helper::SetUpFakeHelper()); }
  static void TearDownTestSuite() { delete why_; }

  void SetUp() override {
    if (!why_->empty()) GTEST_SKIP() << *why_;
    FLAGS_oracle_query_exec_timeout = 2;
  }
  void TearDown() override { FLAGS_oracle_query_exec_timeout = 60; }

  utils::Status Run(const std::string& statement, RowsAllocator* out,
                    const std::vector<std::pair<std::string, std::string>>& env = {},
                    const std::string& user = testing_kit::kOracleUser) {
    return agent_.ExecuteStatementAndProcessResults<Rows>(
        "DataGuardConfig", kSharedMemorySize128K, user, UserOperationMode::SYSDBA_MODE,
        statement, "ORCL_1", "/u01/app/oracle", env, kRowsType, out,
        static_cast<unsigned long>(FLAGS_oracle_query_exec_timeout));
  }

  static std::string* why_;
  OracleAgent agent_{std::make_shared<::filesystem::SimplePosixFileSystem>()};
};

std::string* StatementExecutionTest::why_ = nullptr;

off_t LogSize() {
  struct stat st;
  return stat(kOracleLogFile, &st) == 0 ? st.st_size : -1;
}

utils::Identity OracleIdentity() {
  utils::Identity id;
  std::string reason;
  EXPECT_EQ(utils::ResolveIdentity(testing_kit::kOracleUser, false, &id, &reason), 0) << reason;
  return id;
}

TEST_F(StatementExecutionTest, FailedRunsGiveTheirMessageAndLeaveNoSegment) {
  struct Case {
    const char* statement;
    std::string message;
  } cases[] = {
      {"FAKE error ORA-00942: table or view does not exist",
       "ORA-00942: table or view does not exist"},
      {"FAKE exit 255", "Failed to execute statement FAKE exit 255. Exit status 255"},
      // The helper's own 124 or 137 reads as a time-out, as the tool's did.
      {"FAKE exit 137",
       "Timed out after 2 seconds when executing statement FAKE exit 137. Exit status 137"},
      {"FAKE sleep 30",
       "Timed out after 2 seconds when executing statement FAKE sleep 30. Exit status 124"},
      {"FAKE kill", "Child process killed by signal 9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statement);
    RowsAllocator out;
    const auto start = Clock::now();
    const utils::Status status = Run(c.statement, &out);
    EXPECT_FALSE(status.ok());
    EXPECT_EQ(status.Message(), c.message);
    EXPECT_EQ(out, nullptr);
    EXPECT_TRUE(fake_helper::SharedMemoryNames().empty());
    // The time-out (2 s) and the kill grace (2 s), with room for a loaded
    // machine: a margin against a hang.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(3 * (2 + 2)));
  }
}

TEST_F(StatementExecutionTest, HelperRunsAsTheUserWithExactArgumentsAndItsOwnEnvironment) {
  const utils::Identity id = OracleIdentity();
  RowsAllocator out;
  const std::vector<std::pair<std::string, std::string>> env = {
      {"ORA_SDTZ", "Europe/Berlin"}, {"ODD", "it's $HOME; `id` \"x\" *"}};
  const std::string home = "/u01/it's $(id) home";
  const utils::Status status = agent_.ExecuteStatementAndProcessResults<Rows>(
      "DataGuardConfig", kSharedMemorySize128K, id.name, UserOperationMode::DEFAULT_MODE,
      "FAKE rows", "A_B $x'", home, env, kRowsType, &out, 2);
  ASSERT_TRUE(status.ok()) << status.Message();
  ASSERT_NE(out, nullptr);
  Rows rows;
  ASSERT_TRUE(out->GetValue(&rows).ok());
  std::string libraries = home + "/lib";
  const char* own = std::getenv("LD_LIBRARY_PATH");
  if (own != nullptr && own[0] != '\0') libraries += std::string(":") + own;
  EXPECT_EQ(rows, (Rows{"uid=" + std::to_string(id.uid), "gid=" + std::to_string(id.gid), id.name,
                        "DEFAULT_MODE", "A_B $x'", home, "GetDataGuardConfig",
                        "ORA_SDTZ=Europe/Berlin", "ODD=it's $HOME; `id` \"x\" *",
                        "env:HOME=" + id.home, "env:LD_LIBRARY_PATH=" + libraries,
                        "env:LOGNAME=" + id.name, "env:ORACLE_HOME=" + home,
                        "env:ORACLE_SID=A_B $x'",
                        "env:PATH=/usr/bin:/bin:/usr/local/bin:" + home + "/bin",
                        "env:USER=" + id.name}));
  EXPECT_EQ(fake_helper::SharedMemoryNames().size(), 3u);

  // A second success replaces the first allocator and removes its segments.
  const std::string first = out->name();
  ASSERT_TRUE(Run("FAKE rows", &out).ok());
  EXPECT_NE(out->name(), first);
  const std::set<std::string> names = fake_helper::SharedMemoryNames();
  EXPECT_EQ(names.size(), 3u);
  EXPECT_EQ(names.count(first), 0u);
  // A failure leaves the pointer alone.
  SharedMemoryAllocator<Rows>* held = out.get();
  EXPECT_FALSE(Run("FAKE exit 3", &out).ok());
  EXPECT_EQ(out.get(), held);
  out.reset();
  EXPECT_TRUE(fake_helper::SharedMemoryNames().empty());
}

// A helper program that cannot be exec'd (here /dev/null bound over it):
// the run fails as a start failure and leaves nothing.
TEST_F(StatementExecutionTest, UnexecutableHelperFailsTheStart) {
  ASSERT_EQ(0, mount("/dev/null", kOracleBinaryPath, nullptr, MS_BIND, nullptr)) << strerror(errno);
  RowsAllocator out;
  const utils::Status status = Run("FAKE rows", &out);
  umount2(kOracleBinaryPath, MNT_DETACH);
  EXPECT_EQ(status.Message(), "Failed to create child process for executing statement FAKE rows");
  EXPECT_EQ(out, nullptr);
  EXPECT_TRUE(fake_helper::SharedMemoryNames().empty());
}

// A link planted at the statement log's name (in a namespace of its own,
// with a tmpfs over the log's directory) is not followed: the run fails
// before any helper starts and the link's target is left as it was.
TEST_F(StatementExecutionTest, LinkAtTheLogsNameIsNotFollowed) {
  testing_kit::TempDir dir;
  const std::string target = dir.File("target");
  ASSERT_TRUE(std::ofstream(target).good());
  std::string message;
  const std::string why = testing_kit::RunInPrivatePidNamespace(
      [&]() -> std::string {
        const std::string log = kOracleLogFile;
        const std::string mounted = testing_kit::MountTmpfs(log.substr(0, log.rfind('/')));
        if (!mounted.empty()) return "tmpfs: " + mounted;
        if (symlink(target.c_str(), kOracleLogFile) != 0) return "symlink failed";
        RowsAllocator out;
        return Run("FAKE rows", &out).Message();
      },
      &message);
  ASSERT_EQ(why, "");
  EXPECT_EQ(message.rfind(std::string("Failed to open ") + kOracleLogFile, 0), 0u) << message;
  struct stat st;
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_TRUE(fake_helper::SharedMemoryNames().empty());
}

TEST_F(StatementExecutionTest, OversizedStatementFailsBeforeAnyHelperStarts) {
  const off_t before = LogSize();
  RowsAllocator out;
  const utils::Status status = Run("FAKE rows " + std::string(1048576 + 16, 'x'), &out);
  EXPECT_EQ(status.Message().rfind("Failed to allocate shared memory with message = ", 0), 0u)
      << status.Message();
  EXPECT_EQ(LogSize(), before);
  EXPECT_TRUE(fake_helper::SharedMemoryNames().empty());
}

TEST_F(StatementExecutionTest, RootAndInvalidUsersAreRefusedBeforeAnySegment) {
  for (const char* user : {"root", "-root", "no-such-vlm-user"}) {
    SCOPED_TRACE(user);
    const off_t before = LogSize();
    RowsAllocator out;
    EXPECT_FALSE(Run("FAKE rows", &out, {}, user).ok());
    EXPECT_EQ(LogSize(), before);
    EXPECT_TRUE(fake_helper::SharedMemoryNames().empty());
  }
}

TEST_F(StatementExecutionTest, ConcurrentRunsLeaveTheSegmentDirectoryAsFound) {
  const std::set<std::string> before = fake_helper::SharedMemoryNames();
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([this, i, &ok]() {
      RowsAllocator out;
      const std::string statement = i % 2 == 0 ? "FAKE rows" : "FAKE error failed " +
                                                                   std::to_string(i);
      const utils::Status status = Run(statement, &out);
      if (i % 2 == 0 ? status.ok() : status.Message() == "failed " + std::to_string(i)) ++ok;
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(ok.load(), 16);
  EXPECT_EQ(fake_helper::SharedMemoryNames(), before);
}

// A process of the helper's user that, given a run's base name, tells what
// it can open of the run's three segments and what they hold: "refused"
// (EACCES) or "open" for each, the string segment's statement "whole" or
// not, the environment segment's pairs "all" or not.
class SegmentProbe {
 public:
  SegmentProbe(const utils::Identity& id, const std::string& statement,
               const std::vector<std::pair<std::string, std::string>>& env) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      if (utils::SwitchToIdentity(id) != 0) _exit(10);
      Serve(fds[1], statement, env);
      _exit(0);
    }
    close(fds[1]);
    fd_ = fds[0];
  }
  ~SegmentProbe() {
    if (fd_ >= 0) close(fd_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }

  std::string Ask(const std::string& name) {
    const std::string line = name + "\n";
    if (write(fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return "no probe";
    std::string answer;
    char c = 0;
    while (read(fd_, &c, 1) == 1 && c != '\n') answer += c;
    return answer;
  }

 private:
  static void Serve(int fd, const std::string& statement,
                    const std::vector<std::pair<std::string, std::string>>& env) {
    std::string name;
    char c = 0;
    while (read(fd, &c, 1) == 1) {
      if (c != '\n') {
        name += c;
        continue;
      }
      std::string answer;
      for (const std::string& segment : {name, name + "STR", name + "ENVVARS"}) {
        const int shm = shm_open(("/" + segment).c_str(), O_RDONLY | O_CLOEXEC, 0);
        if (shm < 0) {
          answer += errno == EACCES ? "refused " : "error " + std::to_string(errno) + " ";
          continue;
        }
        close(shm);
        answer += "open";
        try {
          bip::managed_shared_memory mapped(bip::open_read_only, segment.c_str());
          if (segment == name + "STR") {
            const auto query = mapped.find_no_lock<IpcString>((name + "QueryString").c_str());
            const bool whole = query.first != nullptr &&
                               std::string(query.first->data(), query.first->size()) == statement;
            answer += whole ? " whole" : " partial";
          } else if (segment == name + "ENVVARS") {
            const auto pairs =
                mapped.find_no_lock<IpcVector<SharedEnvVarsDetail>>((name + "EnvVarsVector").c_str());
            std::vector<std::pair<std::string, std::string>> got;
            if (pairs.first != nullptr) {
              for (const SharedEnvVarsDetail& p : *pairs.first) {
                got.emplace_back(std::string(p.key.data(), p.key.size()),
                                 std::string(p.value.data(), p.value.size()));
              }
            }
            answer += got == env ? " all" : " " + std::to_string(got.size()) + " pairs";
          }
        } catch (const std::exception&) {
          answer += " unmapped";
        }
        answer += " ";
      }
      answer.back() = '\n';
      if (write(fd, answer.data(), answer.size()) != static_cast<ssize_t>(answer.size())) return;
      name.clear();
    }
  }

  pid_t pid_ = -1;
  int fd_ = -1;
};

// At the hand-over, the helper's user can open none of the segments right
// before it and finds the whole statement and every pair right after: the
// segments are root's until everything is written into them.
TEST_F(StatementExecutionTest, SegmentsReachTheHelpersUserOnlyWithTheWholeStatement) {
  const std::string statement = "FAKE exit 0 " + std::string(16 * 1024, 's');
  const std::vector<std::pair<std::string, std::string>> env = {{"ORA_SDTZ", "UTC"},
                                                                {"NLS_LANG", "AMERICAN"}};
  SegmentProbe probe(OracleIdentity(), statement, env);
  std::vector<std::string> seen;
  statement_exec_internal::SetHandOverObserver(
      [&](const std::string& name, bool handed_over) {
        seen.push_back((handed_over ? "after: " : "before: ") + probe.Ask(name));
      });
  RowsAllocator out;
  const utils::Status status = Run(statement, &out, env);
  statement_exec_internal::SetHandOverObserver(nullptr);
  EXPECT_EQ(seen, (std::vector<std::string>{"before: refused refused refused",
                                            "after: open open whole open all"}));
  EXPECT_TRUE(status.ok()) << status.Message();
}

// The start-up sweep removes what an earlier run left, owned by the Oracle
// user, and keeps the segments of a helper that is still running, and every
// name that is not the channel's.
TEST_F(StatementExecutionTest, StartUpSweepRemovesLeftoversAndKeepsARunningHelpersSegments) {
  FLAGS_oracle_query_exec_timeout = 20;
  const utils::Identity id = OracleIdentity();
  const std::string leftover = "DatafileOraMemORCL1700000000000000001";
  const std::vector<std::string> planted = {leftover, leftover + "STR", leftover + "ENVVARS"};
  const std::vector<std::string> strangers = {"VlmOtherOraMem1", "Datafile1", "sem.Datafile"};
  for (const std::string& name : planted) {
    const int fd = shm_open(("/" + name).c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0) << name;
    ASSERT_EQ(fchown(fd, id.uid, id.gid), 0);
    close(fd);
  }
  for (const std::string& name : strangers) {
    const int fd = shm_open(("/" + name).c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0) << name;
    close(fd);
  }

  // A helper running: its segments are handed over and it sleeps.
  std::atomic<bool> ran_ok{false};
  std::thread run([&] {
    RowsAllocator out;
    ran_ok = Run("FAKE sleep 2", &out).ok();
  });
  // Its segments are the Oracle user's and the helper program runs with
  // their name on its command line.
  const auto helper_runs = [](const std::string& name) {
    DIR* proc = opendir("/proc");
    bool found = false;
    while (struct dirent* e = proc != nullptr ? readdir(proc) : nullptr) {
      char target[4096];
      const std::string at = std::string("/proc/") + e->d_name;
      const ssize_t n = readlink((at + "/exe").c_str(), target, sizeof(target));
      if (n <= 0 || std::string(target, static_cast<size_t>(n)) != kOracleBinaryPath) continue;
      std::ifstream in(at + "/cmdline", std::ios::binary);
      const std::string cmdline((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
      found = found || cmdline.find(std::string(1, '\0') + name + '\0') != std::string::npos;
    }
    if (proc != nullptr) closedir(proc);
    return found;
  };
  std::string running;
  for (const auto end = Clock::now() + std::chrono::seconds(10);
       Clock::now() < end && (running.empty() || !helper_runs(running));) {
    for (const std::string& name : fake_helper::SharedMemoryNames()) {
      struct stat st;
      std::string base;
      if (ChannelSegmentBase(name, &base) && base == name && name != leftover &&
          stat(("/dev/shm/" + name).c_str(), &st) == 0 && st.st_uid == id.uid) {
        running = name;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_FALSE(running.empty());
  ASSERT_TRUE(helper_runs(running));

  testing_kit::LogCapture logs;
  EXPECT_EQ(RemoveLeftoverSegments(), 3u);
  const std::set<std::string> names = fake_helper::SharedMemoryNames();
  for (const std::string& name : planted) EXPECT_EQ(names.count(name), 0u) << name;
  for (const std::string& name : strangers) EXPECT_EQ(names.count(name), 1u) << name;
  for (const std::string& name : {running, running + "STR", running + "ENVVARS"}) {
    EXPECT_EQ(names.count(name), 1u) << name;
  }
  std::vector<std::string> info;
  for (const std::string& line : logs.Messages(google::INFO)) {
    if (line.find("leftover") != std::string::npos) info.push_back(line);
  }
  ASSERT_EQ(info.size(), 1u);
  EXPECT_NE(info[0].find("Removed 3 leftover Oracle query segments from /dev/shm"),
            std::string::npos)
      << info[0];

  run.join();
  EXPECT_TRUE(ran_ok);
  for (const std::string& name : strangers) shm_unlink(("/" + name).c_str());
  EXPECT_TRUE(fake_helper::SharedMemoryNames().empty());
}

std::string LogText() {
  std::string text;
  testing_kit::ReadWholeFile(kOracleLogFile, &text);
  return text;
}

// A helper that prints as much as the bound allows, six times: every run
// answers, the log takes the head of each run and one root line for the
// rest, and root never holds a run's output (its peak memory, measured in
// the Release build, stays put). One byte more fails the run.
TEST_F(StatementExecutionTest, TheLogKeepsTheHeadOfEachRunAndRootHoldsNone) {
  FLAGS_oracle_query_exec_timeout = 60;
  const off_t before = std::max<off_t>(LogSize(), 0);
  const long long peak_before = testing_kit::ProcStatusKib(0, "VmHWM");
  const size_t bound = statement_exec_internal::kMaxHelperOutputBytes;
  const std::string statement = "FAKE print " + std::to_string(bound);
  for (int i = 0; i < 6; ++i) {
    RowsAllocator out;
    const utils::Status status = Run(statement, &out);
    ASSERT_TRUE(status.ok()) << status.Message();
  }
  const long long peak_growth = testing_kit::ProcStatusKib(0, "VmHWM") - peak_before;
  const size_t head = statement_exec_internal::kMaxHelperOutputLoggedBytes;
  const off_t grown = LogSize() - before;
  EXPECT_GE(grown, static_cast<off_t>(6 * head));
  EXPECT_LE(grown, static_cast<off_t>(6 * (head + 256)));
  const std::string text = LogText();
  const std::string not_kept =
      "): " + std::to_string(bound - head) +
      " bytes of the helper's output not kept\n";
  size_t lines = 0;
  for (size_t at = text.find(not_kept); at != std::string::npos;
       at = text.find(not_kept, at + 1)) {
    ++lines;
    // Root's line starts a line of its own, after the head of the run.
    const size_t begin = text.rfind('\n', at);
    ASSERT_NE(begin, std::string::npos);
    EXPECT_EQ(text.compare(begin + 1, 16, "INFO IN PARENT: "), 0) << text.substr(begin, 200);
  }
  EXPECT_EQ(lines, 6u);
  std::printf("peak resident memory grew by %lld KiB over the runs\n", peak_growth);
  if (testing_kit::kResidentMemoryIsMeaningful) {
    EXPECT_LE(peak_growth, 16 * 1024) << "KiB of peak resident memory over the runs";
  }

  RowsAllocator out;
  const std::string over = "FAKE print " + std::to_string(bound + 1);
  EXPECT_EQ(Run(over, &out).Message(),
            "Failed to execute statement " + over +
                ". The helper printed more than " + std::to_string(bound) + " bytes");
  EXPECT_TRUE(fake_helper::SharedMemoryNames().empty());
}

// Past max_log_size MiB the log is moved aside, one earlier copy kept, and
// the next run starts a new one.
TEST_F(StatementExecutionTest, TheLogIsRotatedPastItsLimit) {
  const uint32_t saved = FLAGS_max_log_size;
  FLAGS_max_log_size = 1;
  const std::string earlier = std::string(kOracleLogFile) + ".1";
  ASSERT_TRUE(testing_kit::WriteWholeFile(earlier, "the copy before\n"));
  ASSERT_TRUE(testing_kit::WriteWholeFile(kOracleLogFile, std::string(2 << 20, 'o')));
  RowsAllocator out;
  const utils::Status status = Run("FAKE print 10", &out);
  FLAGS_max_log_size = saved;
  ASSERT_TRUE(status.ok()) << status.Message();
  struct stat st;
  ASSERT_EQ(stat(earlier.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 2 << 20);
  EXPECT_EQ(LogText(), "xxxxxxxxxx");
  ASSERT_EQ(stat(kOracleLogFile, &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

}  // namespace
}  // namespace oracle
