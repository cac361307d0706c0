// The frame of the Oracle handler: ping, the session-mode conversion and the
// request input check.
#include "vxa/backup_agent_oracle.h"

#include <string>
#include <vector>

#include "vxa/backup_agent_oracle_internal.h"

namespace vxa {

oracle::UserOperationMode convertOracleThriftUserMode(OracleUserMode::type mode) {
  switch (mode) {
    case OracleUserMode::DEFAULT:
      return oracle::UserOperationMode::DEFAULT_MODE;
    case OracleUserMode::MIGRATE:
      return oracle::UserOperationMode::MIGRATE_MODE;
    case OracleUserMode::SYSDBA:
      return oracle::UserOperationMode::SYSDBA_MODE;
    case OracleUserMode::SYSOPER:
      return oracle::UserOperationMode::SYSOPER_MODE;
    case OracleUserMode::SYSBKB:
      return oracle::UserOperationMode::SYSBKB_MODE;
  }
  return oracle::UserOperationMode::UNKNOWN_MODE;
}

bool IsOracleRequestInputValid(const std::string& as_user, const std::string& sid,
                               const std::string& oracle_home, std::string* message) {
  bool valid = true;
  if (as_user.empty()) {
    message->append("As user can not be empty.  ");
    valid = false;
  }
  if (sid.empty()) {
    message->append("Sid can not be empty. ");
    valid = false;
  }
  if (oracle_home.empty()) {
    message->append("Oracle home can not be empty.");
    valid = false;
  }
  return valid;
}

void BackupAgentOracleHandler::ping(PingResponse& response, const PingRequest& request) {
  oracle_handler::LogRequest(request);
  oracle_handler::AnswerOk(&response.status);
}

}  // namespace vxa
