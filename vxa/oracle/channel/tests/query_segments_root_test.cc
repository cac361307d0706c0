// Owner and access of a statement's segments: root's own (mode 0600) while
// the host writes them, so not even the helper's user opens one before the
// hand-over; then the helper's user's with mode 0600, which that user can
// open and fill while any other user is refused; no name is left once the
// allocator is gone.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <boost/interprocess/exceptions.hpp>
#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "testing/test_users.h"
#include "vxa/oracle/channel/shared_memory_allocator.h"
#include "vxa/oracle/channel/tests/segment_test_util.h"

namespace oracle {
namespace {

namespace bip = boost::interprocess;
using testing_util::SegmentExists;
using testing_util::TestBaseName;

// Runs body in a child process switched to user; returns the child's exit
// code (body's return value), or -1 when the switch failed.
int RunAs(const std::string& user, const std::function<int()>& body) {
  const struct passwd* pw = getpwnam(user.c_str());
  if (pw == nullptr) return -1;
  const uid_t uid = pw->pw_uid;
  const gid_t gid = pw->pw_gid;
  const pid_t pid = fork();
  if (pid == 0) {
    if (initgroups(user.c_str(), gid) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(100);
    _exit(body());
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class QuerySegmentsRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = testing_kit::EnsureTestUsers();
    if (!why.empty()) GTEST_SKIP() << why;
  }
};

TEST_F(QuerySegmentsRootTest, SegmentsBelongToTheHelperUserAlone) {
  const struct passwd* helper = getpwnam(testing_kit::kOracleUser);
  ASSERT_NE(helper, nullptr);
  const uid_t helper_uid = helper->pw_uid;
  const gid_t helper_gid = helper->pw_gid;
  const std::string base = TestBaseName("Owner");
  const std::vector<std::string> segments = {base, base + "STR", base + "ENVVARS"};
  {
    const mode_t saved_umask = umask(0277);  // would leave 0400 without the explicit mode
    SharedMemoryAllocator<std::vector<vxa::OracleDatafileDetail>> allocator(
        base, kSharedMemorySize4M, testing_kit::kOracleUser);
    umask(saved_umask);
    ASSERT_TRUE(allocator.CreateSharedMemoryObject().ok());
    allocator.WriteStatement("SELECT NAME FROM V$DATAFILE");
    allocator.SetEnvVars({{"ORA_SDTZ", "UTC"}});

    // Refused opening for reading and for writing, with EACCES.
    const auto refused_to = [](const std::string& user, const std::string& segment) {
      return RunAs(user, [&] {
        for (int flags : {O_RDONLY, O_RDWR}) {
          const int fd = shm_open(("/" + segment).c_str(), flags, 0);
          if (fd >= 0) return 1;
          if (errno != EACCES) return 2;
        }
        return 0;
      });
    };
    for (const std::string& segment : segments) {
      struct stat st;
      ASSERT_EQ(stat(("/dev/shm/" + segment).c_str(), &st), 0) << segment;
      EXPECT_EQ(st.st_uid, 0u) << segment;
      EXPECT_EQ(st.st_mode & 07777, 0600u) << segment;
      EXPECT_EQ(refused_to(testing_kit::kOracleUser, segment), 0) << segment;
    }

    allocator.HandOver();
    for (const std::string& segment : segments) {
      struct stat st;
      ASSERT_EQ(stat(("/dev/shm/" + segment).c_str(), &st), 0) << segment;
      EXPECT_EQ(st.st_uid, helper_uid) << segment;
      EXPECT_EQ(st.st_gid, helper_gid) << segment;
      EXPECT_EQ(st.st_mode & 07777, 0600u) << segment;
      EXPECT_EQ(refused_to(testing_kit::kPlainUser, segment), 0) << segment;
    }

    // The helper's user opens the string segment as ora_helper does, finds
    // the whole statement and leaves its error text, which the host then
    // reads.
    const int wrote = RunAs(testing_kit::kOracleUser, [&] {
      try {
        bip::managed_shared_memory strings(bip::open_only, (base + "STR").c_str());
        IpcString* err = strings.find<IpcString>((base + "ErrString").c_str()).first;
        IpcString* query = strings.find<IpcString>((base + "QueryString").c_str()).first;
        if (err == nullptr || query == nullptr) return 3;
        if (std::string(query->c_str()) != "SELECT NAME FROM V$DATAFILE") return 6;
        *err = "ORA-01031: insufficient privileges";
        bip::managed_shared_memory result(bip::open_only, base.c_str());
        auto* rows = result.find<IpcVector<SharedDatafileDetail>>((base + "Vector").c_str()).first;
        if (rows == nullptr) return 4;
        rows->push_back(SharedDatafileDetail(IpcVoidAllocator(result.get_segment_manager())));
        return 0;
      } catch (const std::exception&) {
        return 5;
      }
    });
    ASSERT_EQ(wrote, 0);
    const utils::Status status = allocator.CheckError();
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.Message(), "ORA-01031: insufficient privileges");
    std::vector<vxa::OracleDatafileDetail> rows;
    ASSERT_TRUE(allocator.GetValue(&rows).ok());
    EXPECT_EQ(rows.size(), 1u);
  }
  for (const std::string& segment : segments) EXPECT_FALSE(SegmentExists(segment)) << segment;
}

TEST_F(QuerySegmentsRootTest, InjectedFailureAtTheEnvironmentSegmentLeavesNoName) {
  const std::string base = TestBaseName("RootFail");
  std::vector<std::string> seen;
  const auto hook = [&](const std::string& segment) {
    seen.push_back(segment);
    EXPECT_TRUE(SegmentExists(segment));
    if (segment == base + "ENVVARS") throw bip::interprocess_exception("injected");
  };
  EXPECT_THROW(
      SharedMemoryAllocator<int>(base, kSharedMemorySize128K, testing_kit::kOracleUser, hook),
      bip::interprocess_exception);
  EXPECT_EQ(seen, (std::vector<std::string>{base, base + "STR", base + "ENVVARS"}));
  for (const std::string& segment : seen) EXPECT_FALSE(SegmentExists(segment)) << segment;
}

}  // namespace
}  // namespace oracle
