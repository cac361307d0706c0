// What every call of vxa::BackupAgentOracleHandler shares: the
// verbose request line, the refusal of a request with missing fields, the
// failure and OK answers, and the helper's Oracle agent.
// Private to the handler's files.
#pragma once

#include <string>

#include "common_types.h"
#include "utils/log.h"
#include "utils/status.h"
#include "vxa/backup_agent_debug.h"
#include "vxa/backup_agent_helper.h"
#include "vxa/oracle/oracle_agent.h"

namespace vxa {
namespace oracle_handler {

// "Received <type> request <text>" at INFO when the request is verbose.
template <typename Request>
void LogRequest(const Request& request) {
  BackupAgentDebug::printDebugRequest(request, BackupAgentDebug::Identity());
}

// A GENERIC failure with sentence in *status, logged at ERROR.
inline void Refuse(const std::string& sentence, common::Status* status) {
  *status = utils::Status::FromGenericExcepshun(sentence).ToCommonStatus();
  CLOG(ERROR) << sentence;
}

// The same without the log line.
inline void RefuseQuietly(const std::string& sentence, common::Status* status) {
  *status = utils::Status::FromGenericExcepshun(sentence).ToCommonStatus();
}

// A failed operation's status, kept behind an error already present.
inline void Fail(const utils::Status& failure, common::Status* status) {
  failure.SetAndLogCommonStatus(status, true);
}

inline void AnswerOk(common::Status* status) { *status = utils::Status::OK().ToCommonStatus(); }

inline oracle::OracleAgent& Agent(const BackupAgentHelper& helper) {
  return *helper.oracle_agent;
}

}  // namespace oracle_handler
}  // namespace vxa
