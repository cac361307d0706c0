// What every call of vxa::BackupAgentOracleHandler shares: the
// verbose request line, the refusal of a request with missing fields, the
// failure and OK answers, the helper's Oracle agent, and the scope of one
// call (the request's profile context and the Oracle call whose bounds and
// once-a-call lookups every operation of it shares, vxa/oracle/call_bounds.h).
// Private to the handler's files.
#pragma once

#include <string>

#include "common_types.h"
#include "utils/log.h"
#include "utils/scoped_profile_context.h"
#include "utils/status.h"
#include "vxa/backup_agent_debug.h"
#include "vxa/backup_agent_helper.h"
#include "vxa/oracle/call_bounds.h"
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

// One handler call: its profile context and its Oracle call.
class CallScope {
 public:
  template <typename RequestContext>
  explicit CallScope(const RequestContext& context) : profile_(context) {}
  oracle::OracleCall& call() const { return *call_; }

 private:
  utils::ScopedProfileContext profile_;
  oracle::ScopedOracleCall call_;
};

}  // namespace oracle_handler
}  // namespace vxa
