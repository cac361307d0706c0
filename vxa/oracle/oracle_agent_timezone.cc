// The Oracle session time zone of queries that render times.
#include <boost/algorithm/string/trim.hpp>

#include "platform/system_info.h"
#include "utils/log.h"
#include "vxa/oracle/oracle_agent.h"

namespace oracle {
namespace {

HostTimezoneSource DefaultSource() {
  return [](std::string* zone) { return platform::GetHostTimezone(zone); };
}

}  // namespace

// Doubles each single quote in format so that it cannot end the SQL literal early: HH24'MI becomes
// 'HH24''MI'. The expression is inserted verbatim, so it must already be valid SQL. Casting a
// value without a zone makes Oracle apply the session time zone, which ORA_SDTZ can set.
std::string BuildToCharWithTimeZone(const std::string& expression, const std::string& format) {
  std::string literal;
  for (char c : format) {
    literal += c;
    if (c == '\'') literal += '\'';
  }
  return "TO_CHAR(cast(" + expression + " as timestamp with time zone), '" + literal + "')";
}

utils::Status GetOraSdtzEnvPairFromHostTz(const HostTimezoneSource& source,
                                          std::pair<std::string, std::string>* pair) {
  std::string zone;
  // An empty std::function would throw when called, so it falls back to the platform lookup.
  const int r = source ? source(&zone) : platform::GetHostTimezone(&zone);
  if (r != 0) {
    const std::string message = "Failed to get the host timezone. ret: " + std::to_string(r);
    CLOG(ERROR) << message;
    return utils::Status::FromErrnoExcepshun(r, message);
  }
  // Trimming comes before the empty test, so a zone of only blanks or a newline is refused too.
  // The pair is written only after both checks pass.
  boost::algorithm::trim(zone);
  if (zone.empty()) {
    CLOG(ERROR) << "Host timezone is empty.";
    return utils::Status::FromGenericExcepshun("Host timezone is empty.");
  }
  CLOG(INFO) << "Host timezone is " << zone;
  *pair = {kOraSdtz, zone};
  return utils::Status::OK();
}

utils::Status GetOraSdtzEnvPairFromHostTz(std::pair<std::string, std::string>* pair) {
  return GetOraSdtzEnvPairFromHostTz(DefaultSource(), pair);
}

utils::Status OracleAgent::GetOraSdtzEnvPairForQuery(const std::string& oracle_home,
                                                     const std::string& db_unique_name,
                                                     std::pair<std::string, std::string>* pair) {
  std::string value;
  // A value from srvctl wins over the host's zone. A failed lookup is returned as an error; only a
  // successful lookup with an empty value leads to the host fallback.
  const utils::Status status = GetSrvctlEnv(oracle_home, db_unique_name, kTimezoneKey, &value);
  if (!status.ok()) return status;
  if (!value.empty()) {
    *pair = {kOraSdtz, value};
    return utils::Status::OK();
  }
  CVLOG(2) << "No value found for srvctl env variable " << kTimezoneKey
           << ", will try using current host timezone";
  return GetOraSdtzEnvPairFromHostTz(host_timezone_, pair);
}

utils::Status OracleAgent::SetOraSdtzEnvIfEmpty(const std::string& user_name) {
  std::string zone;
  const int r = host_timezone_ ? host_timezone_(&zone) : platform::GetHostTimezone(&zone);
  // Unlike the pair-building functions, a failed lookup here is only logged and reported as OK,
  // leaving the user's environment untouched.
  if (r != 0 || zone.empty()) {
    CLOG(WARNING) << "Failed to get the host timezone. ret: " << r;
    return utils::Status::OK();
  }
  boost::algorithm::trim(zone);
  CLOG(INFO) << "Host timezone is " << zone;
  return user_mgmt_->SetEnv(kOraSdtz, zone, 0, user_name);
}

}  // namespace oracle
