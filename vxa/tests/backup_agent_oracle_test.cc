// The Oracle handler's frame, the early answers of discovery and the dNFS
// status call, on a helper whose Oracle agent answers host probes from a
// script (no ora_helper runs here).
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "vxa/backup_agent_flags.h"
#include "vxa/backup_agent_oracle.h"
#include "vxa/tests/backup_agent_handler_test_util.h"
#include "vxa/tests/backup_agent_oracle_test_kit.h"

namespace {

using oracle::UserOperationMode;
using oracle_handler_test::Bench;

// Numbers 0 to 4 each have a mode of their own. The next number, 5, a larger one and a negative
// one must all give UNKNOWN_MODE.
TEST(OracleHandlerFrameTest, SessionModesMapByNumber) {
  struct Case {
    // A plain int, so that the table can hold numbers for which the request's enum has no name;
    // the cast below turns them into the enum.
    int in;
    UserOperationMode::Type out;
  } cases[] = {{0, UserOperationMode::DEFAULT_MODE},  {1, UserOperationMode::MIGRATE_MODE},
               {2, UserOperationMode::SYSDBA_MODE},   {3, UserOperationMode::SYSOPER_MODE},
               {4, UserOperationMode::SYSBKB_MODE},   {5, UserOperationMode::UNKNOWN_MODE},
               {7, UserOperationMode::UNKNOWN_MODE},  {-1, UserOperationMode::UNKNOWN_MODE}};
  for (const Case& c : cases) {
    EXPECT_EQ(vxa::convertOracleThriftUserMode(static_cast<vxa::OracleUserMode::type>(c.in))
                  .type(),
              c.out)
        << c.in;
  }
}

// The check appends one sentence for each empty field and never clears the message. The user's
// sentence is followed by two spaces when the SID's comes next, and the text must keep them.
TEST(OracleHandlerFrameTest, RequestInputCheckAppendsEveryMissingField) {
  std::string message;
  EXPECT_FALSE(vxa::IsOracleRequestInputValid("", "", "", &message));
  EXPECT_EQ(message,
            "As user can not be empty.  Sid can not be empty. Oracle home can not be empty.");
  // Valid input leaves the caller's text untouched.
  std::string kept = "before";
  EXPECT_TRUE(vxa::IsOracleRequestInputValid("u", "s", "h", &kept));
  EXPECT_EQ(kept, "before");
  // Text already in the message stays in front, so a caller can put its own opening there first:
  // "x " becomes "x Oracle home can not be empty."
  std::string one = "x ";
  EXPECT_FALSE(vxa::IsOracleRequestInputValid("u", "s", "", &one));
  EXPECT_EQ(one, "x Oracle home can not be empty.");
}

// The separator stands only between numbers: none for an empty or single list, two for three
// numbers. The minus sign is kept.
TEST(OracleHandlerFrameTest, NumberListsJoinAsDecimalTexts) {
  EXPECT_EQ(utils::Join(std::vector<int64_t>{}, ", "), "");
  EXPECT_EQ(utils::Join(std::vector<int64_t>{7}, ", "), "7");
  EXPECT_EQ(utils::Join(std::vector<int64_t>{1, -2, 30}, ", "), "1, -2, 30");
}

// All three pings are counted in one capture, so the zero covers the first two and the later 1
// belongs to the last.
TEST(OracleHandlerFrameTest, PingAnswersOkAndLogsOnlyVerboseRequests) {
  Bench bench;
  handler_test::LogCapture logs;
  vxa::PingResponse response;
  bench.handler->ping(response, vxa::PingRequest());
  EXPECT_EQ(response.status.code, 0);
  vxa::PingRequest quiet;
  // Level 0 set explicitly must be as silent as the first request, which does not set the level.
  quiet.context.__set_verbose_level(0);
  bench.handler->ping(response, quiet);
  EXPECT_EQ(logs.Count(google::INFO, "Received N3vxa11PingRequestE request "), 0);
  vxa::PingRequest loud;
  loud.context.__set_verbose_level(3);
  bench.handler->ping(response, loud);
  // The type appears under its mangled C++ name, in which 11 is the length of "PingRequest".
  // Renaming the type or its namespace changes the expected text.
  EXPECT_EQ(logs.Count(google::INFO, "Received N3vxa11PingRequestE request PingRequest("), 1);
}

// The request names no user and is refused, yet its INFO line is there: logging a request does not
// depend on its passing the check.
TEST(OracleHandlerFrameTest, AVerboseRequestIsLoggedBeforeItsCheck) {
  Bench bench;
  handler_test::LogCapture logs;
  vxa::OracleDatafileDetailRequest request;
  request.context.__set_verbose_level(1);
  // The tag must stand in front of both lines, the request's and the refusal's.
  request.context.ndc_tag = "job-42";
  vxa::OracleDatafileDetailResponse response;
  bench.handler->getOracleDatafileDetails(response, request);
  EXPECT_EQ(response.status.message,
            "As user can not be empty while fetching oracle datafile details");
  EXPECT_EQ(logs.Count(google::INFO, "job-42 Received N3vxa27OracleDatafileDetailRequestE request "
                                     "OracleDatafileDetailRequest("),
            1);
  EXPECT_EQ(logs.Count(google::ERROR, "job-42 As user can not be empty while fetching oracle "
                                      "datafile details"),
            1);
  EXPECT_TRUE(response.datafile_details.empty());
}

// Each test gets a new bench without an oratab, so a test that needs Oracle to look installed
// calls InstallOratab itself.
class OracleDiscoveryEarlyAnswersTest : public ::testing::Test {
 protected:
  vxa::DiscoverOracleResponse Discover(const std::string& sysdba, const std::string& query = "") {
    vxa::DiscoverOracleRequest request;
    request.oracle_sysdba_user = sysdba;
    request.oracle_query_user = query;
    vxa::DiscoverOracleResponse response;
    bench_.handler->discoverOracle(response, request);
    return response;
  }
  // Must stay ahead of bench_. Members are built in order, so the flags are saved before Bench
  // changes them, and they are restored only after the bench is gone.
  gflags::FlagSaver flags_;
  Bench bench_;
};

// The oratab is in place, so "not installed" can only come from the early answers and not from a
// missing file.
TEST_F(OracleDiscoveryEarlyAnswersTest, SwitchedOffOrWithoutSysdbaUserNothingIsLookedAt) {
  bench_.InstallOratab();
  FLAGS_enable_oracle_discovery = false;
  auto off = Discover("oracle");
  EXPECT_EQ(off.status.code, 0);
  EXPECT_FALSE(off.is_oracle_installed);
  FLAGS_enable_oracle_discovery = true;
  auto no_user = Discover("");
  EXPECT_EQ(no_user.status.code, 0);
  EXPECT_FALSE(no_user.is_oracle_installed);
  // Covers both calls above.
  EXPECT_TRUE(bench_.probes->runs.empty());
  EXPECT_FALSE(no_user.__isset.oracle_warning);
}

TEST_F(OracleDiscoveryEarlyAnswersTest, AHostWithoutOracleAnswersNotInstalled) {
  auto r = Discover("root");
  EXPECT_EQ(r.status.code, 0);
  EXPECT_FALSE(r.is_oracle_installed);
  EXPECT_TRUE(r.oracle_databases.empty());
}

// The two outcomes of a user lookup are kept apart: no such record (return 0 with a null result)
// gives an OK answer with no databases, while an error (EIO) fails the call.
TEST_F(OracleDiscoveryEarlyAnswersTest, AMissingSysdbaUserIsNoDatabasesButAFailedLookupFails) {
  bench_.InstallOratab();
  bench_.users->missing.insert("nosuchoracle");
  // The query user is passed as unknown too, yet no warning is expected: without a sysdba user
  // there is nothing to fall back on.
  auto missing = Discover("nosuchoracle", "alsomissing");
  EXPECT_EQ(missing.status.code, 0);
  EXPECT_TRUE(missing.is_oracle_installed);
  EXPECT_TRUE(missing.oracle_databases.empty());
  EXPECT_FALSE(missing.__isset.oracle_warning);
  EXPECT_FALSE(missing.__isset.oracle_cluster);

  bench_.users->broken.insert("oracle");
  auto broken = Discover("oracle");
  EXPECT_EQ(broken.status.code, 1);
  EXPECT_EQ(broken.status.message, "Failed to read user (oracle) record from password database");
  // The installation finding stays in the answer although the call fails afterwards.
  EXPECT_TRUE(broken.is_oracle_installed);
  EXPECT_TRUE(broken.oracle_databases.empty());
}

TEST_F(OracleDiscoveryEarlyAnswersTest, AMissingQueryUserIsWarnedAboutAndDiscoveryGoesOn) {
  bench_.InstallOratab();
  bench_.users->missing.insert("nosuchquery");
  // No database runs: nothing is queried, and the answer is OK.
  auto r = Discover("root", "nosuchquery");
  EXPECT_EQ(r.status.code, 0) << r.status.message;
  EXPECT_TRUE(r.is_oracle_installed);
  EXPECT_TRUE(r.is_oracle_standalone_host);
  EXPECT_TRUE(r.oracle_databases.empty());
  // An assertion that stops the test, since the text means nothing if the field was not set.
  ASSERT_TRUE(r.__isset.oracle_warning);
  EXPECT_EQ(r.oracle_warning,
            "Could not find Oracle query user 'nosuchquery'. Using sysdba user 'root' for "
            "discovery");
  EXPECT_FALSE(r.__isset.oracle_cluster);
}

TEST_F(OracleDiscoveryEarlyAnswersTest, AFailedInstallationCheckIsTheAnswer) {
  // Keyed by the path as the agent asks for it, without the temporary root, and given as a
  // negative errno. Unlike a missing oratab, which means "not installed", a stat that fails this
  // way must fail the call.
  bench_.files->stat_errors["/etc/oratab"] = -EACCES;
  auto r = Discover("root");
  EXPECT_EQ(r.status.code, 1);
  EXPECT_NE(r.status.message.find("Failed to stat oratab file /etc/oratab"), std::string::npos)
      << r.status.message;
}

class OracleDnfsStatusTest : public ::testing::Test {
 protected:
  // odm chooses the source: false looks at the path as a directory, true has the ODM binary
  // checked.
  vxa::OracleDnfsStatusResponse Status(const std::string& path, bool odm = false) {
    vxa::OracleDnfsStatusRequest request;
    request.dnfs_file_path = path;
    request.should_check_status_from_odm_binary = odm;
    vxa::OracleDnfsStatusResponse response;
    bench_.handler->getDnfsStatus(response, request);
    return response;
  }
  Bench bench_;
  // Separate from the bench's own directory, so nothing the bench creates can count as an entry.
  testing_kit::TempDir dir_;
};

// Takes one path through its states: absent and empty both mean off with an OK status, and entries
// mean on. A regular file in place of the directory is a failure.
TEST_F(OracleDnfsStatusTest, ADirectoryWithEntriesMeansDnfsIsOn) {
  handler_test::LogCapture logs;
  const std::string d = dir_.File("dnfs");
  auto missing = Status(d);
  EXPECT_EQ(missing.status.code, 0);
  EXPECT_FALSE(missing.dnfs_is_enabled);
  EXPECT_EQ(logs.Count(google::INFO, "Directory " + d + " does not exist."), 1);

  ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
  auto empty = Status(d);
  EXPECT_EQ(empty.status.code, 0);
  EXPECT_FALSE(empty.dnfs_is_enabled);

  // The files are empty; it is their presence that counts.
  testing_kit::WriteWholeFile(d + "/a", "");
  testing_kit::WriteWholeFile(d + "/b", "");
  auto two = Status(d);
  EXPECT_EQ(two.status.code, 0);
  EXPECT_TRUE(two.dnfs_is_enabled);
  // Directory entries come in no fixed order, so both are accepted.
  EXPECT_TRUE(logs.Any(" contains: a,b") || logs.Any(" contains: b,a"));

  auto file = Status(d + "/a");
  EXPECT_EQ(file.status.code, 1);
  EXPECT_EQ(file.status.message, "Failed to check DNFS status on host from path: " + d + "/a");
  EXPECT_FALSE(file.dnfs_is_enabled);
}

// An absent path is a failure here, whereas the directory check answers OK for one. In both cases
// dNFS is reported as off.
TEST_F(OracleDnfsStatusTest, AFailedOdmCheckIsOffAndItsFailure) {
  auto r = Status("/no/such/libodm.so", true);
  EXPECT_EQ(r.status.code, 1);
  EXPECT_FALSE(r.dnfs_is_enabled);
}

}  // namespace
