// The Oracle handler over the real ora_helper, linked to the stand-in OCI:
// a wrapper at the helper's fixed path (private mount namespace) hands the
// built program the stand-in's fixture, whose logins grant the Oracle test
// user SYSDBA only.
#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"
#include "testing/test_users.h"
#include "vxa/backup_agent_oracle.h"
#include "vxa/tests/backup_agent_oracle_test_kit.h"

namespace {

// The wrapper script carries this path to the helper in its environment, so SetUp must write the
// fixture to this same file.
constexpr char kFixture[] = "/var/log/velmor/oci_fixture.json";

// Null until SetUpTestSuite has run. After that an empty text means the sandbox is up, and a
// non-empty one is the reason the tests are skipped.
std::string* g_skip = nullptr;

class OracleHelperChainTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
#ifndef VLM_ORA_HELPER_OCI_STANDIN
    g_skip = new std::string(
        "ora_helper is linked to an Oracle client (VLM_ORACLE_OCI_STANDIN=OFF); this test "
        "needs the stand-in OCI's fixture answers");
    return;
#endif
    testing_kit::TempDir scratch;
    const std::string wrapper = scratch.File("ora_helper");
    // The variable is set for the exec'd program alone, and "$@" hands on the arguments unsplit.
    // With exec the helper takes over the shell's process, so its exit status and the signals sent
    // to it pass through no shell.
    testing_kit::WriteWholeFile(
        wrapper, "#!/bin/sh\nVLM_OCI_STANDIN_FIXTURE=" + std::string(kFixture) + " exec " +
                     platform::ShellQuote(VLM_ORA_HELPER) + " \"$@\"\n");
    g_skip = new std::string(oracle_handler_test::EnterOracleSandbox(wrapper));
  }
  void SetUp() override {
    if (!g_skip->empty()) GTEST_SKIP() << *g_skip;
    // The rows follow the order of the columns: name, bytes, file number. The expectations of the
    // test below are these same values, so the two change together.
    ASSERT_TRUE(testing_kit::WriteWholeFile(
        kFixture,
        R"({"logins": [{"user": "vlmoracle", "modes": [2]}],
            "statements": [{"sql": "SELECT NAME, BYTES, FILE# FROM V$DATAFILE",
                            "columns": [{"name": "NAME", "size": 513},
                                        {"name": "BYTES", "type": 2, "size": 22},
                                        {"name": "FILE#", "type": 2, "size": 22}],
                            "rows": [["/u02/oradata/ORCL/system01.dbf", 1073741824, 1],
                                     ["/u02/oradata/ORCL/users01.dbf", 5242880, 4]]}]})"));
    ::chmod(kFixture, 0644);
  }
  // A finished call may leave no segment. A skipped test made no call, so there is nothing to
  // check.
  void TearDown() override {
    if (g_skip->empty()) {
      EXPECT_TRUE(oracle_handler_test::SegmentNames().empty());
    }
  }

  // Built anew for each test, after SetUpTestSuite, so the sandbox is entered before the handler
  // exists.
  oracle_handler_test::Bench bench_;
};

TEST_F(OracleHelperChainTest, DatafilesComeBackThroughTheRealHelper) {
  vxa::OracleDatafileDetailRequest request;
  request.as_user = testing_kit::kOracleUser;
  request.user_mode = vxa::OracleUserMode::SYSDBA;
  request.inst_sid = "ORCL";
  request.oracle_home = "/u01/app/oracle/product/19c";
  vxa::OracleDatafileDetailResponse response;
  bench_.handler->getOracleDatafileDetails(response, request);
  ASSERT_EQ(response.status.code, 0) << response.status.message;
  ASSERT_EQ(response.datafile_details.size(), 2u);
  EXPECT_EQ(response.datafile_details[0].name, "/u02/oradata/ORCL/system01.dbf");
  EXPECT_EQ(response.datafile_details[0].bytes, 1073741824);
  EXPECT_EQ(response.datafile_details[1].file_num, 4);

  // The stand-in refuses the default-mode login: the database's error text
  // is the call's failure.
  request.user_mode = vxa::OracleUserMode::DEFAULT;
  // A fresh response, so that the emptiness checked below cannot be confused with the rows of the
  // first call.
  vxa::OracleDatafileDetailResponse refused;
  bench_.handler->getOracleDatafileDetails(refused, request);
  EXPECT_EQ(refused.status.code, 1);
  // Searched for rather than compared whole, since only the error code in the text matters here.
  EXPECT_NE(refused.status.message.find("ORA-01031"), std::string::npos)
      << refused.status.message;
  EXPECT_TRUE(refused.datafile_details.empty());
}

}  // namespace
