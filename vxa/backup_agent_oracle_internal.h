// What every call of vxa::BackupAgentOracleHandler shares: the
// verbose request line, the refusal of a request with missing fields, the
// failure and OK answers, the helper's Oracle agent, the scope of one call
// (the request's profile context and the Oracle call whose bounds and
// once-a-call lookups every operation of it shares, vxa/oracle/call_bounds.h),
// and the log lines of the rows a call's helper answered. Private to the
// handler's files.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "common_types.h"
#include "utils/log.h"
#include "utils/scoped_profile_context.h"
#include "utils/status.h"
#include "vxa/backup_agent_debug.h"
#include "vxa/backup_agent_helper.h"
#include "vxa/oracle/call_bounds.h"
#include "vxa/oracle/oracle_agent.h"
#include "vxa/oracle/tool_lines.h"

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

// Logs at INFO what line(out, row) writes for each of rows, the rows the
// owner's helper answered (as many as it likes): the first 16 as they come,
// then one line that counts the rest.
template <typename Row, typename Line>
void LogRows(const std::vector<Row>& rows, const Line& line) {
  oracle::SkipLog lines(google::GLOG_INFO, oracle::kNamedProcesses);
  for (const Row& row : rows) {
    lines.Add([&] {
      std::ostringstream out;
      line(out, row);
      return out.str();
    });
  }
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
