#include "error-messages/sap_hana_errors.h"

#include "utils/log.h"

namespace errormessages {
namespace {

struct Error {
  const std::string& id;
  const char* code;
  const char* cause;
  const char* remedy;
};

// Fills the record in the order code, remedy, cause; adds the context entry
// when there is a key; logs and returns the user-visible status.
utils::Status Build(const Error& error, const char* context_key, const std::string& argument,
                    const std::string& message) {
  common::ErrorMessageInfo info;
  info.__set_error_code(error.code);
  info.__set_remedy(error.remedy);
  info.__set_cause(error.cause);
  common::UserVisibleMessage uvm;
  uvm.__set_error_message_info(info);
  uvm.id = error.id;
  if (context_key != nullptr) uvm.context[context_key] = argument;
  CLOG(WARNING) << message;
  return utils::Status::FromUserVisibleExcepshun(uvm, message);
}

utils::Status Plain(const Error& error, const char* message) {
  return Build(error, nullptr, std::string(), message);
}

utils::Status WithArgument(const Error& error, const char* context_key, const std::string& argument,
                           const char* before, bool backquotes, const char* after) {
  const std::string quote = backquotes ? "`" : "";
  return Build(error, context_key, argument, before + quote + argument + quote + after);
}

}  // namespace

#define VLM_SAP_HANA_MESSAGE_ID(name) \
  const std::string SapHanaErrors::k##name##MessageId = "SapHana." #name;

VLM_SAP_HANA_MESSAGE_ID(SapHanaNoPrimaryMasterDetected)
VLM_SAP_HANA_MESSAGE_ID(SapHanaNoSecondaryMasterDetected)
VLM_SAP_HANA_MESSAGE_ID(SapHanaSystemErrorStatus)
VLM_SAP_HANA_MESSAGE_ID(SapHanaSystemUnknownStatus)
VLM_SAP_HANA_MESSAGE_ID(SapHanaAgentHostNotFound)
VLM_SAP_HANA_MESSAGE_ID(SapHanaBackupThrottlingReason)
VLM_SAP_HANA_MESSAGE_ID(SapHanaInvalidSnappableTypeForSnapshot)
VLM_SAP_HANA_MESSAGE_ID(SapHanaInvalidSnapshotType)
VLM_SAP_HANA_MESSAGE_ID(SapHanaLogRetentionNotDefined)
VLM_SAP_HANA_MESSAGE_ID(SapHanaDatabaseConnectionFailed)
VLM_SAP_HANA_MESSAGE_ID(SapHanaInvalidCredentials)
VLM_SAP_HANA_MESSAGE_ID(SapHanaInvalidSID)
VLM_SAP_HANA_MESSAGE_ID(SapHanaInvalidInstanceNumber)
VLM_SAP_HANA_MESSAGE_ID(SapHanaOdbcCommandExecutionFailed)
VLM_SAP_HANA_MESSAGE_ID(SapHanaOdbcDriverNotFound)
VLM_SAP_HANA_MESSAGE_ID(SapHanaCryptoLibNotFound)
VLM_SAP_HANA_MESSAGE_ID(SapHanaInvalidSslInfo)

#undef VLM_SAP_HANA_MESSAGE_ID

utils::Status SapHanaErrors::SapHanaNoPrimaryMasterDetected(const std::string& system_name) {
  return WithArgument(
      {kSapHanaNoPrimaryMasterDetectedMessageId, "VLM21100001",
       "None of the hosts connected to the Velmor cluster is a primary master for the system.",
       "Verify that a master host for the system is connected to the Velmor cluster."},
      "systemName", system_name, "No primary master host was detected for the SAP HANA system ",
      false, ".");
}

utils::Status SapHanaErrors::SapHanaNoSecondaryMasterDetected(const std::string& system_name) {
  return WithArgument(
      {kSapHanaNoSecondaryMasterDetectedMessageId, "VLM21100002",
       "System replication is enabled for the SAP HANA system. None of the hosts connected to "
       "the Velmor cluster is a secondary master for the system.",
       "Verify that a secondary host is connected to the Velmor cluster."},
      "systemName", system_name, "No secondary master host was detected for the SAP HANA system ",
      false, ".");
}

utils::Status SapHanaErrors::SapHanaSystemErrorStatus(const std::string& system_name) {
  return WithArgument(
      {kSapHanaSystemErrorStatusMessageId, "VLM21100004",
       "Operations on SAP HANA system cannot proceed when the system has an ERROR status.",
       "Resolve the cause of the error and wait for the system refresh to run."},
      "systemName", system_name, "Operation on SAP HANA system ", false,
      " or its databases cannot proceed because the system has ERROR status.");
}

utils::Status SapHanaErrors::SapHanaSystemUnknownStatus(const std::string& system_name) {
  return WithArgument(
      {kSapHanaSystemUnknownStatusMessageId, "VLM21100005",
       "Operations on SAP HANA system cannot proceed when the system has an UNKNOWN status.",
       "Wait for the system refresh to run."},
      "systemName", system_name, "Operation on SAP HANA system ", false,
      " or its databases cannot proceed because the system has an UNKNOWN status.");
}

utils::Status SapHanaErrors::SapHanaAgentHostNotFound(const std::string& host_name) {
  return WithArgument({kSapHanaAgentHostNotFoundMessageId, "VLM21100006",
                       "SAP HANA operations on the host require that the VXS Agent be installed.",
                       "Install VXS Agent on the host."},
                      "hostName", host_name, "VXS Agent not installed on host ", false, ".");
}

utils::Status SapHanaErrors::SapHanaBackupThrottlingReason(const std::string& db_name) {
  return WithArgument({kSapHanaBackupThrottlingReasonMessageId, "VLM21100008",
                       "Another backup of the database is already in progress.",
                       "Wait for the other backup in progress to complete."},
                      "dbName", db_name, "Backup for SAP HANA database ", false,
                      " cannot proceed.");
}

utils::Status SapHanaErrors::SapHanaInvalidSnappableTypeForSnapshot() {
  return Plain({kSapHanaInvalidSnappableTypeForSnapshotMessageId, "VLM21100014",
                "The API is expecting a snapshot of a SAP HANA database.",
                "Provide a full snapshot of a SAP HANA database."},
               "The input snapshot is not from a SAP HANA database.");
}

utils::Status SapHanaErrors::SapHanaInvalidSnapshotType() {
  return Plain(
      {kSapHanaInvalidSnapshotTypeMessageId, "VLM21100015", "The API requires a full snapshot.",
       "Provide a full snapshot of a SAP HANA database."},
      "The input snapshot is not a full snapshot.");
}

utils::Status SapHanaErrors::SapHanaLogRetentionNotDefined(const std::string& sla_domain_name) {
  return WithArgument(
      {kSapHanaLogRetentionNotDefinedMessageId, "VLM21100016",
       "The SLA Domain being assigned does not have SAP HANA log retention defined.",
       "Define SAP HANA log retention in the SLA Domain or assign a different SLA Domain."},
      "slaDomainName", sla_domain_name, "Failed to assign the SLA Domain ", false,
      " to SAP HANA object.");
}

utils::Status SapHanaErrors::SapHanaDatabaseConnectionFailed() {
  return Plain({kSapHanaDatabaseConnectionFailedMessageId, "VLM21100017",
                "Either the instance number is incorrect or the database is down.",
                "Provide the correct instance number or start the database."},
               "Could not connect to SAP HANA database.");
}

utils::Status SapHanaErrors::SapHanaInvalidCredentials() {
  return Plain(
      {kSapHanaInvalidCredentialsMessageId, "VLM21100018",
       "Incorrect username or password entered while adding the SAP HANA system.",
       "Provide correct username or password for the SAP HANA system added to Velmor TQS."},
      "Failed to authenticate database user to the SAP HANA database.");
}

utils::Status SapHanaErrors::SapHanaInvalidSID(const std::string& sid) {
  return WithArgument({kSapHanaInvalidSIDMessageId, "VLM21100019",
                       "Incorrect SID entered while adding the SAP HANA system.",
                       "Provide the correct SID for the SAP HANA system added to Velmor TQS."},
                      "sid", sid, "The specified SID, ", true,
                      ", does not match the SID of the SAP HANA database running in the host.");
}

utils::Status SapHanaErrors::SapHanaInvalidInstanceNumber(const std::string& instance_number) {
  return WithArgument(
      {kSapHanaInvalidInstanceNumberMessageId, "VLM21100020",
       "Incorrect instance number entered while adding the SAP HANA system.",
       "Provide the correct instance number for the SAP HANA system added to Velmor TQS."},
      "instanceName", instance_number, "The specified instance number, ", true,
      ", does not match the instance number of the SAP HANA database running in the host.");
}

utils::Status SapHanaErrors::SapHanaOdbcCommandExecutionFailed() {
  return Plain(
      {kSapHanaOdbcCommandExecutionFailedMessageId, "VLM21100021", "SapHanaOdbcThirdPartyError",
       "The remedy depends upon the root cause. Refer to the SQLState error codes to "
       "determine the root cause of the error and resolve the issue."},
      "Failed to execute ODBC query.");
}

utils::Status SapHanaErrors::SapHanaOdbcDriverNotFound(const std::string& driver_path) {
  return WithArgument({kSapHanaOdbcDriverNotFoundMessageId, "VLM21100022",
                       "SAP HANA client is not installed.", "Install SAP HANA client."},
                      "driverLocation", driver_path, "SAP HANA ODBC client driver not found at ",
                      true, ".");
}

utils::Status SapHanaErrors::SapHanaCryptoLibNotFound(const std::string& crypto_lib_path) {
  return WithArgument(
      {kSapHanaCryptoLibNotFoundMessageId, "VLM21100028",
       "SAP HANA common crypto library is not installed.",
       "Provide the correct crypto library path for the SAP HANA system added to Velmor TQS. "
       "The SAP HANA crypto library (libsapcrypto.so) must be located in the DIR_EXECUTABLE "
       "directory."},
      "cryptoLibPath", crypto_lib_path, "SAP HANA crypto library not found at ", true, ".");
}

utils::Status SapHanaErrors::SapHanaInvalidSslInfo(const std::string& ssl_validation_error) {
  return WithArgument(
      {kSapHanaInvalidSslInfoMessageId, "VLM21100029",
       "Incorrect parameters provided for connecting to the SAP HANA database over SSL.",
       "Verify the SSL parameters used for connecting to the SAP HANA database and try again."},
      "sslValidationError", ssl_validation_error,
      "Failed to validate the information required to connect to the SAP HANA database over "
      "SSL - ",
      false, "");
}

}  // namespace errormessages
