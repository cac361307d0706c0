// Fixed openings and conditions of the agent's RMAN status and archived-log
// statements. Each returns a new string; none fails, logs or keeps state.
//
// SelectStmt(ordered): "SELECT", or "SELECT /*+ ordered */".
// The three RMAN builders: SelectStmt(ordered) + a SELECT on V$RMAN_STATUS
// open at "COMMAND_ID = " (the status row query ends in "=" without a
// blank); the caller appends the command id as an SQL literal.
// ArchivedLogDestFilter(is_physical_standby): " AND CREATOR!='RMAN' AND "
// and the destination condition of the database's role, to be appended to a
// WHERE clause on V$ARCHIVED_LOG.
#pragma once

#include <string>

namespace oracle {

constexpr char kRmanStatusBackupOperationFilter[] = "OPERATION = 'BACKUP'";

std::string SelectStmt(bool ordered);
std::string RmanStatusRecidQuery(bool ordered);
std::string RmanOperationStatusQuery(bool ordered);
std::string RmanStatusQuery(bool ordered);
std::string ArchivedLogDestFilter(bool is_physical_standby);

}  // namespace oracle
