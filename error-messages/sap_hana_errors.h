// errormessages::SapHanaErrors: the SAP HANA failures shown to the
// cluster's users with an error code, a cause and a remedy.
//
// Each builder returns a failed utils::Status of the user-visible kind. Its
// common::UserVisibleMessage carries the builder's message id
// ("SapHana." + the builder's name), an error-message record with code,
// cause and remedy, and, for the builders that take one, the argument under
// the builder's context key. The status's text is the builder's message,
// which is also logged once at WARNING. The builders keep no state, cannot
// fail and may run on any thread; the id constants are made before main.
#pragma once

#include <string>

#include "utils/status.h"

namespace errormessages {

class SapHanaErrors {
 public:
  SapHanaErrors() = delete;

  static const std::string kSapHanaNoPrimaryMasterDetectedMessageId;
  static const std::string kSapHanaNoSecondaryMasterDetectedMessageId;
  static const std::string kSapHanaSystemErrorStatusMessageId;
  static const std::string kSapHanaSystemUnknownStatusMessageId;
  static const std::string kSapHanaAgentHostNotFoundMessageId;
  static const std::string kSapHanaBackupThrottlingReasonMessageId;
  static const std::string kSapHanaInvalidSnappableTypeForSnapshotMessageId;
  static const std::string kSapHanaInvalidSnapshotTypeMessageId;
  static const std::string kSapHanaLogRetentionNotDefinedMessageId;
  static const std::string kSapHanaDatabaseConnectionFailedMessageId;
  static const std::string kSapHanaInvalidCredentialsMessageId;
  static const std::string kSapHanaInvalidSIDMessageId;
  static const std::string kSapHanaInvalidInstanceNumberMessageId;
  static const std::string kSapHanaOdbcCommandExecutionFailedMessageId;
  static const std::string kSapHanaOdbcDriverNotFoundMessageId;
  static const std::string kSapHanaCryptoLibNotFoundMessageId;
  static const std::string kSapHanaInvalidSslInfoMessageId;

  static utils::Status SapHanaNoPrimaryMasterDetected(const std::string& system_name);
  static utils::Status SapHanaNoSecondaryMasterDetected(const std::string& system_name);
  static utils::Status SapHanaSystemErrorStatus(const std::string& system_name);
  static utils::Status SapHanaSystemUnknownStatus(const std::string& system_name);
  static utils::Status SapHanaAgentHostNotFound(const std::string& host_name);
  static utils::Status SapHanaBackupThrottlingReason(const std::string& db_name);
  static utils::Status SapHanaInvalidSnappableTypeForSnapshot();
  static utils::Status SapHanaInvalidSnapshotType();
  static utils::Status SapHanaLogRetentionNotDefined(const std::string& sla_domain_name);
  static utils::Status SapHanaDatabaseConnectionFailed();
  static utils::Status SapHanaInvalidCredentials();
  static utils::Status SapHanaInvalidSID(const std::string& sid);
  static utils::Status SapHanaInvalidInstanceNumber(const std::string& instance_number);
  static utils::Status SapHanaOdbcCommandExecutionFailed();
  static utils::Status SapHanaOdbcDriverNotFound(const std::string& driver_path);
  static utils::Status SapHanaCryptoLibNotFound(const std::string& crypto_lib_path);
  static utils::Status SapHanaInvalidSslInfo(const std::string& ssl_validation_error);
};

}  // namespace errormessages
