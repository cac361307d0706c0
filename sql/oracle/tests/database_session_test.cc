// OracleDatabase::Open and the end of a session, through OciImpl and the
// stand-in OCI library.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include "sql/oracle/database.h"
#include "sql/oracle/tests/standin_kit.h"

namespace oracle_test {
namespace {

using oracle::OracleDatabase;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;

const std::vector<std::string> kFullTeardown = {"OCISessionEnd mode=0", "OCIHandleFree type=9",
                                                "OCIHandleFree type=3", "OCIServerDetach mode=0",
                                                "OCIHandleFree type=8", "OCIHandleFree type=2",
                                                "OCIHandleFree type=1"};

// A database that is never used: it only shows whether a holder was replaced.
class Sentinel : public sql::Database {
 public:
  utils::Status ExecuteStatement(const std::string&, std::unique_ptr<sql::Rows>*) override {
    return utils::Status::OK();
  }
};

TEST(OracleDatabaseOpen, ExternalCredentialsOnTheLocalInstance) {
  StandinScope standin(R"({"logins": [{"user": "root", "modes": [0, 2]}]})");
  setenv("ORACLE_SID", "ORCL", 1);
  setenv("ORA_SDTZ", "Europe/Berlin", 1);
  {
    std::unique_ptr<sql::Database> database;
    // The credential type asked for is not consulted: empty strings mean OS credentials.
    utils::Status status = OracleDatabase::Open(
        oracle::Environment("", "", ""), OracleDatabase::kCredRdbms, OracleDatabase::kModeSysdba,
        std::make_shared<oracle::OciImpl>(), &database);
    ASSERT_TRUE(status.ok()) << status.ToString();
    ASSERT_NE(database, nullptr);
    EXPECT_THAT(standin.LinesStartingWith("call "),
                ElementsAre("call OCIEnvCreate mode=9 ctx=null callbacks=null,null,null "
                            "xtramem=0 usrmem=null",
                            "call OCIHandleAlloc type=2 xtramem=0 usrmem=null",
                            "call OCIHandleAlloc type=8 xtramem=0 usrmem=null",
                            "call OCIHandleAlloc type=3 xtramem=0 usrmem=null",
                            "call OCIHandleAlloc type=9 xtramem=0 usrmem=null",
                            "call OCIServerAttach dblink=null len=0 mode=0",
                            "call OCIAttrSet htype=3 attr=6 size=0 value=set",
                            "call OCIAttrSet htype=9 attr=22 size=0 value=null",
                            "call OCIAttrSet htype=9 attr=23 size=0 value=null",
                            "call OCISessionBegin cred=2 mode=2",
                            "call OCIAttrSet htype=3 attr=7 size=0 value=set"));
    auto sessions = standin.LinesStartingWith("session ");
    ASSERT_THAT(sessions, SizeIs(1));
    EXPECT_THAT(sessions[0], HasSubstr("user=root cred=2 mode=2 uid=0 euid=0 gid=0 egid=0"));
    EXPECT_THAT(sessions[0], HasSubstr(" ORACLE_SID=ORCL"));
    EXPECT_THAT(sessions[0], HasSubstr(" ORA_SDTZ=Europe/Berlin"));
    EXPECT_THAT(standin.Teardown(), IsEmpty());
  }
  unsetenv("ORACLE_SID");
  unsetenv("ORA_SDTZ");
  EXPECT_THAT(standin.Teardown(), ElementsAreArray(kFullTeardown));
}

TEST(OracleDatabaseOpen, UserAndPasswordGiveDatabaseCredentials) {
  struct {
    const char* username;
    const char* password;
    const char* username_line;
    const char* password_line;
  } cases[] = {
      {"scott", "tiger", "call OCIAttrSet htype=9 attr=22 size=5 value='scott'",
       "call OCIAttrSet htype=9 attr=23 size=5 value=set"},
      {"", "tiger", "call OCIAttrSet htype=9 attr=22 size=0 value=''",
       "call OCIAttrSet htype=9 attr=23 size=5 value=set"},
      {"scott", "", "call OCIAttrSet htype=9 attr=22 size=5 value='scott'",
       "call OCIAttrSet htype=9 attr=23 size=0 value=set"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.username) + "/" + c.password);
    StandinScope standin("{}");
    std::unique_ptr<sql::Database> database;
    utils::Status status = OracleDatabase::Open(
        oracle::Environment(c.username, c.password, "db.example:1521/X"), OracleDatabase::kCredExt,
        OracleDatabase::kModeDefault, std::make_shared<oracle::OciImpl>(), &database);
    ASSERT_TRUE(status.ok()) << status.ToString();
    auto calls = standin.LinesStartingWith("call ");
    EXPECT_THAT(calls, ::testing::Contains(
                           "call OCIServerAttach dblink='db.example:1521/X' len=17 mode=0"));
    EXPECT_THAT(calls, ::testing::Contains(c.username_line));
    EXPECT_THAT(calls, ::testing::Contains(c.password_line));
    EXPECT_THAT(calls, ::testing::Contains("call OCISessionBegin cred=1 mode=0"));
    // The password never reaches the record.
    for (const auto& line : standin.Lines()) EXPECT_THAT(line, Not(HasSubstr("tiger")));
  }
}

// Each step that can fail, the status it gives, and what the destroyed
// database then releases.
TEST(OracleDatabaseOpen, EachFailureReleasesExactlyWhatExists) {
  const std::vector<std::string> after_svcctx = {"OCIServerDetach mode=0", "OCIHandleFree type=8",
                                                 "OCIHandleFree type=2", "OCIHandleFree type=1"};
  std::vector<std::string> after_session = after_svcctx;
  after_session.insert(after_session.begin(), "OCIHandleFree type=3");
  struct Case {
    const char* name;
    std::string fixture;
    std::string message;
    std::vector<std::string> teardown;
  } cases[] = {
      {"environment",
       R"({"faults": [{"call": "OCIEnvCreate", "return": -1}]})",
       "Failed to create environment",
       {}},
      {"error handle",
       R"({"faults": [{"call": "OCIHandleAlloc", "nth": 1, "return": -1}]})",
       "Failed to create error handle",
       {"OCIHandleFree type=1"}},
      {"server handle",
       R"({"faults": [{"call": "OCIHandleAlloc", "nth": 2, "return": -1}]})",
       "Failed to create server handle",
       {"OCIHandleFree type=2", "OCIHandleFree type=1"}},
      {"service context", R"({"faults": [{"call": "OCIHandleAlloc", "nth": 3, "return": -1}]})",
       "Failed to create server context handle", after_svcctx},
      {"session handle", R"({"faults": [{"call": "OCIHandleAlloc", "nth": 4, "return": -1}]})",
       "Failed to create user session handle", after_session},
      {"attach", R"({"faults": [{"call": "OCIServerAttach", "return": -2}]})",
       "Failed server attach OCI call with error code = -1 and error message = INVALID_HANDLE : "
       "The server called OCI with an invalid handle while accessing the region database.",
       kFullTeardown},
      {"server attribute",
       R"({"faults": [{"call": "OCIAttrSet", "nth": 1, "return": -1, "code": 24315}]})",
       "Failed to set server attribute in the context handle with error code = 24315 and error "
       "message = ORA-24315",
       kFullTeardown},
      {"username", R"({"faults": [{"call": "OCIAttrSet", "nth": 2, "return": 99}]})",
       "Failed to set username with error code = -1 and error message = Need_Data : The server "
       "did not provide sufficient data to the OCI interface while accessing the region "
       "database.",
       kFullTeardown},
      {"password", R"({"faults": [{"call": "OCIAttrSet", "nth": 3, "return": -3123}]})",
       "Failed to set password with error code = -1 and error message = STILL_EXECUTING : An OCI "
       "operation between the server and the database is still in progress.",
       kFullTeardown},
      {"unknown user", R"({"logins": [{"user": "vlmoracle", "modes": [0, 2]}]})",
       "Failed to begin session with error code = 1017 and error message = ORA-01017: invalid "
       "username/password; logon denied",
       kFullTeardown},
      {"mode not granted", R"({"logins": [{"user": "root", "modes": [2]}]})",
       "Failed to begin session with error code = 1031 and error message = ORA-01031: "
       "insufficient privileges",
       kFullTeardown},
      {"session attribute",
       R"({"faults": [{"call": "OCIAttrSet", "nth": 4, "return": -1, "code": 1012,
                        "message": "ORA-01012: not logged on"}]})",
       "Failed to set session context with error code = 1012 and error message = ORA-01012: not "
       "logged on",
       kFullTeardown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StandinScope standin(c.fixture);
    std::unique_ptr<sql::Database> database = std::make_unique<Sentinel>();
    sql::Database* before = database.get();
    utils::Status status = OpenExternal(&database);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.Message(), c.message);
    EXPECT_EQ(database.get(), before);
    EXPECT_THAT(standin.Teardown(), ElementsAreArray(c.teardown));
  }
}

TEST(OracleDatabaseOpen, OpeningIntoAFullHolderEndsTheOldSession) {
  StandinScope standin("{}");
  std::unique_ptr<sql::Database> database;
  ASSERT_TRUE(OpenExternal(&database).ok());
  ASSERT_TRUE(OpenExternal(&database).ok());
  EXPECT_THAT(standin.Teardown(), ElementsAreArray(kFullTeardown));
  EXPECT_THAT(standin.LinesStartingWith("session "), SizeIs(2));
  database.reset();
  EXPECT_THAT(standin.Teardown(), SizeIs(2 * kFullTeardown.size()));
}

TEST(OracleDatabaseOpen, UnreadableFixtureFailsTheEnvironment) {
  StandinScope standin("{not json");
  std::unique_ptr<sql::Database> database;
  EXPECT_EQ(OpenExternal(&database).Message(), "Failed to create environment");
  EXPECT_EQ(database, nullptr);
}

}  // namespace
}  // namespace oracle_test
