#include "error-messages/sap_hana_errors.h"

#include <glog/logging.h>
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace errormessages {
namespace {

class Warnings : public google::LogSink {
 public:
  Warnings() { google::AddLogSink(this); }
  ~Warnings() override { google::RemoveLogSink(this); }
  void send(google::LogSeverity severity, const char*, const char*, int, const struct ::tm*,
            const char* message, size_t length) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (severity == google::GLOG_WARNING) lines_.emplace_back(message, length);
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

using S = SapHanaErrors;

struct Case {
  std::function<utils::Status()> build;
  std::string id;
  std::string code;
  std::string context_key;  // "" for the builders without an argument
  std::string argument;
  std::string message;
  std::string cause;
  std::string remedy;
};

TEST(SapHanaErrorsTest, EveryBuilder) {
  const std::vector<Case> cases = {
      {[] { return S::SapHanaNoPrimaryMasterDetected("HXE"); },
       "SapHana.SapHanaNoPrimaryMasterDetected", "VLM21100001", "systemName", "HXE",
       "No primary master host was detected for the SAP HANA system HXE.",
       "None of the hosts connected to the Velmor cluster is a primary master for the system.",
       "Verify that a master host for the system is connected to the Velmor cluster."},
      {[] { return S::SapHanaNoSecondaryMasterDetected("HXE"); },
       "SapHana.SapHanaNoSecondaryMasterDetected", "VLM21100002", "systemName", "HXE",
       "No secondary master host was detected for the SAP HANA system HXE.",
       "System replication is enabled for the SAP HANA system. None of the hosts connected to "
       "the Velmor cluster is a secondary master for the system.",
       "Verify that a secondary host is connected to the Velmor cluster."},
      {[] { return S::SapHanaSystemErrorStatus("HXE"); }, "SapHana.SapHanaSystemErrorStatus",
       "VLM21100004", "systemName", "HXE",
       "Operation on SAP HANA system HXE or its databases cannot proceed because the system has "
       "ERROR status.",
       "Operations on SAP HANA system cannot proceed when the system has an ERROR status.",
       "Resolve the cause of the error and wait for the system refresh to run."},
      {[] { return S::SapHanaSystemUnknownStatus("HXE"); }, "SapHana.SapHanaSystemUnknownStatus",
       "VLM21100005", "systemName", "HXE",
       "Operation on SAP HANA system HXE or its databases cannot proceed because the system has "
       "an UNKNOWN status.",
       "Operations on SAP HANA system cannot proceed when the system has an UNKNOWN status.",
       "Wait for the system refresh to run."},
      {[] { return S::SapHanaAgentHostNotFound("hana01"); }, "SapHana.SapHanaAgentHostNotFound",
       "VLM21100006", "hostName", "hana01", "VXS Agent not installed on host hana01.",
       "SAP HANA operations on the host require that the VXS Agent be installed.",
       "Install VXS Agent on the host."},
      {[] { return S::SapHanaBackupThrottlingReason("HXE"); },
       "SapHana.SapHanaBackupThrottlingReason", "VLM21100008", "dbName", "HXE",
       "Backup for SAP HANA database HXE cannot proceed.",
       "Another backup of the database is already in progress.",
       "Wait for the other backup in progress to complete."},
      {[] { return S::SapHanaInvalidSnappableTypeForSnapshot(); },
       "SapHana.SapHanaInvalidSnappableTypeForSnapshot", "VLM21100014", "", "",
       "The input snapshot is not from a SAP HANA database.",
       "The API is expecting a snapshot of a SAP HANA database.",
       "Provide a full snapshot of a SAP HANA database."},
      {[] { return S::SapHanaInvalidSnapshotType(); }, "SapHana.SapHanaInvalidSnapshotType",
       "VLM21100015", "", "", "The input snapshot is not a full snapshot.",
       "The API requires a full snapshot.", "Provide a full snapshot of a SAP HANA database."},
      {[] { return S::SapHanaLogRetentionNotDefined("Gold"); },
       "SapHana.SapHanaLogRetentionNotDefined", "VLM21100016", "slaDomainName", "Gold",
       "Failed to assign the SLA Domain Gold to SAP HANA object.",
       "The SLA Domain being assigned does not have SAP HANA log retention defined.",
       "Define SAP HANA log retention in the SLA Domain or assign a different SLA Domain."},
      {[] { return S::SapHanaDatabaseConnectionFailed(); },
       "SapHana.SapHanaDatabaseConnectionFailed", "VLM21100017", "", "",
       "Could not connect to SAP HANA database.",
       "Either the instance number is incorrect or the database is down.",
       "Provide the correct instance number or start the database."},
      {[] { return S::SapHanaInvalidCredentials(); }, "SapHana.SapHanaInvalidCredentials",
       "VLM21100018", "", "", "Failed to authenticate database user to the SAP HANA database.",
       "Incorrect username or password entered while adding the SAP HANA system.",
       "Provide correct username or password for the SAP HANA system added to Velmor TQS."},
      {[] { return S::SapHanaInvalidSID("HXE"); }, "SapHana.SapHanaInvalidSID", "VLM21100019",
       "sid", "HXE",
       "The specified SID, `HXE`, does not match the SID of the SAP HANA database running in the "
       "host.",
       "Incorrect SID entered while adding the SAP HANA system.",
       "Provide the correct SID for the SAP HANA system added to Velmor TQS."},
      {[] { return S::SapHanaInvalidInstanceNumber("90"); }, "SapHana.SapHanaInvalidInstanceNumber",
       "VLM21100020", "instanceName", "90",
       "The specified instance number, `90`, does not match the instance number of the SAP HANA "
       "database running in the host.",
       "Incorrect instance number entered while adding the SAP HANA system.",
       "Provide the correct instance number for the SAP HANA system added to Velmor TQS."},
      {[] { return S::SapHanaOdbcCommandExecutionFailed(); },
       "SapHana.SapHanaOdbcCommandExecutionFailed", "VLM21100021", "", "",
       "Failed to execute ODBC query.", "SapHanaOdbcThirdPartyError",
       "The remedy depends upon the root cause. Refer to the SQLState error codes to determine "
       "the root cause of the error and resolve the issue."},
      {[] { return S::SapHanaOdbcDriverNotFound("/d/libodbcHDB.so"); },
       "SapHana.SapHanaOdbcDriverNotFound", "VLM21100022", "driverLocation", "/d/libodbcHDB.so",
       "SAP HANA ODBC client driver not found at `/d/libodbcHDB.so`.",
       "SAP HANA client is not installed.", "Install SAP HANA client."},
      {[] { return S::SapHanaCryptoLibNotFound("/c/libsapcrypto.so"); },
       "SapHana.SapHanaCryptoLibNotFound", "VLM21100028", "cryptoLibPath", "/c/libsapcrypto.so",
       "SAP HANA crypto library not found at `/c/libsapcrypto.so`.",
       "SAP HANA common crypto library is not installed.",
       "Provide the correct crypto library path for the SAP HANA system added to Velmor TQS. The "
       "SAP HANA crypto library (libsapcrypto.so) must be located in the DIR_EXECUTABLE "
       "directory."},
      {[] { return S::SapHanaInvalidSslInfo(""); }, "SapHana.SapHanaInvalidSslInfo", "VLM21100029",
       "sslValidationError", "",
       "Failed to validate the information required to connect to the SAP HANA database over "
       "SSL - ",
       "Incorrect parameters provided for connecting to the SAP HANA database over SSL.",
       "Verify the SSL parameters used for connecting to the SAP HANA database and try again."},
  };
  ASSERT_EQ(17u, cases.size());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    Warnings warnings;
    const utils::Status status = c.build();
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(common::ExcepshunType::USER_VISIBLE, status.excepshun()->excepshun_type());
    EXPECT_EQ(c.message, status.Message());
    const common::UserVisibleMessage& uvm = status.excepshun()->user_visible_message();
    EXPECT_EQ(c.id, uvm.id);
    if (c.context_key.empty()) {
      EXPECT_TRUE(uvm.context.empty());
    } else {
      EXPECT_EQ((std::map<std::string, std::string>{{c.context_key, c.argument}}), uvm.context);
    }
    ASSERT_TRUE(uvm.__isset.error_message_info);
    const common::ErrorMessageInfo& info = uvm.error_message_info;
    EXPECT_TRUE(info.__isset.error_code && info.__isset.cause && info.__isset.remedy);
    EXPECT_EQ(c.code, info.error_code);
    EXPECT_EQ(c.cause, info.cause);
    EXPECT_EQ(c.remedy, info.remedy);
    const std::vector<std::string> lines = warnings.lines();
    ASSERT_EQ(1u, lines.size());
    EXPECT_NE(std::string::npos, lines[0].find(c.message));
  }
  EXPECT_EQ("SapHana.SapHanaInvalidSID", S::kSapHanaInvalidSIDMessageId);
}

}  // namespace
}  // namespace errormessages
