// Every refusal of the Oracle calls: the text (as the cluster knows it,
// typos kept), one ERROR line where the call logs it, and no ora_helper
// started. Root: the helper's path is shadowed in a private mount namespace
// by a script that leaves a line in the Oracle SQL log whenever it runs.
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"
#include "testing/test_users.h"
#include "vxa/backup_agent_oracle.h"
#include "vxa/oracle/channel/query_names.h"
#include "vxa/tests/backup_agent_handler_test_util.h"
#include "vxa/tests/backup_agent_oracle_test_kit.h"

namespace {

// The script echoes this text and the test looks for it in the SQL log, so both sides use the one
// constant. It stands between single quotes in the script and must hold no single quote itself.
constexpr char kHelperMark[] = "recording helper started";

// Null outside the suite's run. Between set-up and tear-down it holds what EnterOracleSandbox
// returned: "" lets the tests run, any other text is the reason to skip them.
std::string* g_skip = nullptr;

// The sandbox is entered once for the whole suite, and each test then only looks at the outcome.
// The set-up must stay at suite level because the namespace has to be entered before any thread
// starts, and a test's Bench builds a whole helper.
class OracleRefusalsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Lives only until this function returns. That is long enough, since EnterOracleSandbox copies
    // the script to the helper's fixed path and nothing reads the scratch file afterwards.
    testing_kit::TempDir scratch;
    const std::string script = scratch.File("ora_helper");
    // The script prints the mark and its own arguments, then exits with 3. That unusual status is
    // what the end of the test finds again in the handler's answer.
    testing_kit::WriteWholeFile(script, std::string("#!/bin/sh\necho '") + kHelperMark +
                                            "' \"$@\"\nexit 3\n");
    g_skip = new std::string(oracle_handler_test::EnterOracleSandbox(script));
  }
  // Frees only the reason. The mounts are left in place, so code that runs later in this process
  // still sees the shadowed directories.
  static void TearDownTestSuite() {
    delete g_skip;
    g_skip = nullptr;
  }
  void SetUp() override {
    // A skip raised in SetUp keeps the test body from running, so no call is made against the
    // host's real helper path when the sandbox could not be built.
    if (!g_skip->empty()) GTEST_SKIP() << *g_skip;
  }

  // The read's result is not looked at, so an unreadable log can look the same as one without the
  // mark. This is why the test ends with a call that must leave the mark: it shows that the log
  // can be read here.
  static std::string SqlLog() {
    std::string text;
    testing_kit::ReadWholeFile(oracle::kOracleLogFile, &text);
    return text;
  }
};

// One row of the table: a call, the request it gets and the answer expected. The text is compared
// whole with the status message and is also what is counted among the ERROR lines.
struct Refusal {
  const char* call;
  std::function<common::Status(vxa::BackupAgentOracleHandler&)> run;
  std::string text;
  // False is a check too: the call must then leave no ERROR line with the text.
  bool logged;
};

// Both types are deduced from the method pointer when no fill is given. A lambda cannot be deduced
// as a std::function, so a row that passes one has to name Response and Request; the lambda is
// then simply converted.
template <typename Response, typename Request>
std::function<common::Status(vxa::BackupAgentOracleHandler&)> Call(
    void (vxa::BackupAgentOracleHandler::*method)(Response&, const Request&),
    std::function<void(Request*)> fill = nullptr) {
  // Captured by value, because the returned function outlives this call and its parameters.
  return [method, fill](vxa::BackupAgentOracleHandler& handler) {
    Request request;
    // An empty fill leaves the request as constructed, with every field at its default, which is
    // how most rows provoke their refusal.
    if (fill) fill(&request);
    Response response;
    (handler.*method)(response, request);
    // The handler's methods return void, so the verdict is taken from the response.
    return response.status;
  };
}

using H = vxa::BackupAgentOracleHandler;

// Rows with a fill mostly set all fields but one, to show that a single gap is enough. The texts
// must match the handler's letter for letter, including spacing and full stops. getBackupAsyncIo,
// getBackupSyncIo and getSessionLongops share one text, so only the row's call name tells their
// failures apart.
std::vector<Refusal> Refusals() {
  // Generic, since three rows with different request types use it. It sets the user alone, leaving
  // the command id or file type as the missing field.
  const auto user = [](auto* r) { r->as_user = testing_kit::kOracleUser; };
  return {
      {"getOracleRmanBackupJobDetails",
       Call<vxa::OracleRmanBackupJobDetailResponse, vxa::OracleRmanBackupJobDetailRequest>(
           &H::getOracleRmanBackupJobDetails, user),
       "As user and command id can not be empty while fetching rman backup job details", true},
      {"getOracleArchivedLogDetails", Call(&H::getOracleArchivedLogDetails),
       "As user can not be empty while fetching archival log details", true},
      {"getOracleArchivedLogRanges",
       Call<vxa::OracleArchivedLogRangesResponse, vxa::OracleArchivedLogRangesRequest>(
           &H::getOracleArchivedLogRanges, [](auto* r) {
             // The SID stays empty.
             r->as_user = "u";
             r->oracle_home = "/h";
           }),
       "As user, SID, and Oracle home can not be empty while fetching archive log ranges", true},
      {"getOracleOnlineRedoLogDetails", Call(&H::getOracleOnlineRedoLogDetails),
       "As user, instance SID, and Oracle home can not be empty while fetching online redo "
       "logs.",
       true},
      {"getOracleRmanStatusDetails",
       Call<vxa::OracleRmanStatusDetailResponse, vxa::OracleRmanStatusDetailRequest>(
           &H::getOracleRmanStatusDetails, user),
       "As user and command id can not be empty while fetching rman status details", true},
      {"getOracleRmanOperationStatus",
       Call<vxa::OracleRmanOperationStatusResponse, vxa::OracleRmanOperationStatusRequest>(
           &H::getOracleRmanOperationStatus,
           [](auto* r) {
             // Only the operation is missing here.
             r->as_user = "u";
             r->command_id = "c";
           }),
       "As user, command id and operation can not be emptywhile fetching rman operation status "
       "details",
       true},
      {"getOracleBackupsetDetails",
       Call<vxa::OracleBackupsetDetailResponse, vxa::OracleBackupsetDetailRequest>(
           &H::getOracleBackupsetDetails,
           [](auto* r) {
             // Only the command id is missing here.
             r->as_user = "u";
             r->inst_sid = "s";
             r->oracle_home = "/h";
           }),
       "As user, Instance SID, Oracle home, and Command id cannot be empty while fetching "
       "backupset details",
       true},
      {"getOracleBackupArchivelogDetails", Call(&H::getOracleBackupArchivelogDetails),
       "As user, Instance SID, and Oracle home cannot be empty while fetching backup archivelog "
       "details",
       true},
      {"getOracleDatabaseIncarnationDetails", Call(&H::getOracleDatabaseIncarnationDetails),
       "As user, Instance SID, and Oracle home can not be empty while fetching database "
       "incarnation details",
       true},
      {"getOracleDatafileDetails", Call(&H::getOracleDatafileDetails),
       "As user can not be empty while fetching oracle datafile details", true},
      {"getOracleDatafileCopyDetails", Call(&H::getOracleDatafileCopyDetails),
       "As user can not be empty while fetching oracle datafile copy details", true},
      {"getOracleControlfileDetails", Call(&H::getOracleControlfileDetails),
       "As user can not be empty while fetching oracle controlfile details", true},
      {"getOracleBackupFileDetails",
       Call<vxa::OracleBackupFileDetailResponse, vxa::OracleBackupFileDetailRequest>(
           &H::getOracleBackupFileDetails, user),
       "As user and file type can not be empty while fetching oracle backup file details", true},
      {"getOracleAsmDiskGroupDetails", Call(&H::getOracleAsmDiskGroupDetails),
       "As user can not be empty while fetching oracle asm disk group details", true},
      {"getOracleRecoveryAreaUsage", Call(&H::getOracleRecoveryAreaUsage),
       "As user can not be empty while fetching oracle recovery area usage", true},
      {"getOracleRecoveryDetails",
       Call<vxa::OracleRecoveryDetailsResponse, vxa::OracleRecoveryDetailsRequest>(
           &H::getOracleRecoveryDetails,
           [](auto* r) {
             // With the home alone missing, the fixed opening is followed by one sentence. The
             // next row leaves all three fields empty and gets all three sentences after its
             // opening.
             r->as_user = "u";
             r->inst_sid = "s";
           }),
       "Invalid input while determining oracle recovery details. Oracle home can not be empty.",
       false},
      {"getOracleInstanceDetails", Call(&H::getOracleInstanceDetails),
       "Invalid input while determining oracle instance details. As user can not be empty.  Sid "
       "can not be empty. Oracle home can not be empty.",
       false},
      {"getOracleDbaDataFileDetails", Call(&H::getOracleDbaDataFileDetails),
       "As user can not be empty while fetching oracle dba data file details", true},
      {"getOracleDbaTblSpaceDetails", Call(&H::getOracleDbaTblSpaceDetails),
       "As user can not be empty while fetching oracle dba tablespaces details", true},
      {"getOracleThreadNumberDetails", Call(&H::getOracleThreadNumberDetails),
       "As user can not be empty while fetching oracle thread number details", true},
      {"getOracleDatabaseOpenMode", Call(&H::getOracleDatabaseOpenMode),
       "As user can not be empty while fetching oracle database open mode", true},
      {"getOracleDatabaseBlockCorruption", Call(&H::getOracleDatabaseBlockCorruption),
       "As user can not be empty while checking oracle database block corruption status", true},
      {"switchOracleLogFiles", Call(&H::switchOracleLogFiles),
       "As user can not be empty while switching log files", true},
      {"getOracleSequenceNumDetailsForThread", Call(&H::getOracleSequenceNumDetailsForThread),
       "As user can not be empty while fetching oracle sequence num details for thread", true},
      {"copyOracleAlertLogs", Call(&H::copyOracleAlertLogs),
       "As user can not be empty while copying Oracle alert logs to Velmor log directory", true},
      {"copyOracleAlertLogs (negative count)",
       Call<vxa::OracleCopyAlertLogsResponse, vxa::OracleCopyAlertLogsRequest>(
           &H::copyOracleAlertLogs,
           [](auto* r) {
             // User and SID are given so that the call gets past the empty-field check and reaches
             // the one on the count. The refused number is repeated at the end of the text.
             r->as_user = testing_kit::kOracleUser;
             r->inst_sid = "ORCL";
             r->num_bytes_to_copy_oracle_alert_logs = -5;
           }),
       "Number of bytes to copy from the alert log can not be negative: -5", true},
      {"copyOracleAlertLogs (slash in the SID)",
       Call<vxa::OracleCopyAlertLogsResponse, vxa::OracleCopyAlertLogsRequest>(
           &H::copyOracleAlertLogs,
           [](auto* r) {
             r->as_user = testing_kit::kOracleUser;
             // The dots are among the permitted characters, so it is the slashes that get this SID
             // refused. The job id "j" is valid and cannot be the cause.
             r->inst_sid = "../../etc/ORCL";
             r->job_id = "j";
           }),
       "Instance SID and job id may hold only letters, digits and _-.:+$#@ while copying Oracle "
       "alert logs",
       true},
      {"cleanupStaleDnfsMounts", Call(&H::cleanupStaleDnfsMounts),
       "As user cannot be empty while cleaning stale DNFS mounts", true},
      {"checkDnfsPackage", Call(&H::checkDnfsPackage),
       "As user cannot be empty while checking DNFS package", true},
      {"getBackupAsyncIo", Call(&H::getBackupAsyncIo),
       "As user cannot be empty while fetching backup async io.", true},
      {"getBackupSyncIo", Call(&H::getBackupSyncIo),
       "As user cannot be empty while fetching backup async io.", true},
      {"getSessionLongops", Call(&H::getSessionLongops),
       "As user cannot be empty while fetching backup async io.", true},
      {"getDataGuardConfig", Call(&H::getDataGuardConfig),
       "As user cannot be empty while fetching data guard config", true},
      {"getDatafilesSize",
       Call<vxa::OracleDatafilesSizeResponse, vxa::OracleDatafilesSizeRequest>(
           &H::getDatafilesSize,
           [](auto* r) {
             r->as_user = "u";
             r->oracle_home = "/h";
           }),
       "As user, Instance SID, and Oracle home cannot be empty while fetching datafiles size.",
       true},
      {"getDbaSegmentsSize",
       Call<vxa::OracleDbaSegmentsSizeResponse, vxa::OracleDbaSegmentsSizeRequest>(
           &H::getDbaSegmentsSize,
           [](auto* r) {
             r->as_user = "u";
             r->oracle_home = "/h";
           }),
       "As user, Instance SID, and Oracle home cannot be empty while fetching dba segments.",
       true},
      {"getTimeFromScn", Call(&H::getTimeFromScn),
       "As user can not be empty while fetching the time from the scn", true},
      {"getDbRole", Call(&H::getDbRole), "As user can not be empty while fetching the database role",
       true},
  };
}

// Runs the table against one handler, then checks once that no row started the helper. The closing
// call is the counter-proof: without it, a helper that could never run would pass as well.
TEST_F(OracleRefusalsTest, EveryRefusalHasItsTextAndStartsNoHelper) {
  oracle_handler_test::Bench bench;
  for (const Refusal& r : Refusals()) {
    // The checks below are the same lines for every row, so a failure needs the call's name.
    SCOPED_TRACE(r.call);
    // A fresh capture for each row. Three rows share a text, so with a single capture the second
    // of them would count 2 lines instead of 1.
    handler_test::LogCapture logs;
    const common::Status status = r.run(*bench.handler);
    EXPECT_EQ(status.code, 1);
    EXPECT_EQ(status.message, r.text);
    EXPECT_EQ(logs.Count(google::ERROR, r.text), r.logged ? 1 : 0);
  }
  EXPECT_EQ(SqlLog().find(kHelperMark), std::string::npos) << SqlLog();
  // /dev/shm began as an empty tmpfs, so any name in it would have been left by one of the calls.
  EXPECT_TRUE(oracle_handler_test::SegmentNames().empty());

  // The recording helper does run once a request passes its check.
  vxa::OracleDatabaseOpenModeRequest request;
  // User and SID are enough for this call; the Oracle home stays empty.
  request.as_user = testing_kit::kOracleUser;
  request.inst_sid = "ORCL";
  vxa::OracleDatabaseOpenModeResponse response;
  bench.handler->getOracleDatabaseOpenMode(response, request);
  EXPECT_EQ(response.status.code, 1);
  // Code 1 alone would fit a refusal too. The script's own exit status in the message shows that
  // the helper was started and its failure passed on.
  EXPECT_NE(response.status.message.find("Exit status 3"), std::string::npos)
      << response.status.message;
  EXPECT_NE(SqlLog().find(kHelperMark), std::string::npos);
  // A failed helper run must leave no segment behind either.
  EXPECT_TRUE(oracle_handler_test::SegmentNames().empty());
}

}  // namespace
