// Settings of the Oracle agent's queries.
#include "vxa/oracle/oracle_agent.h"

#include <gflags/gflags.h>

#include "vxa/oracle/channel/query_names.h"

DEFINE_int32(oracle_query_exec_timeout, 60, "Timeout in seconds for querying the database.");

namespace oracle {

std::string OracleAgent::GetSharedMemoryNameUnique(const std::string& prefix,
                                                   const std::string& id) {
  return MakeSharedMemoryName(prefix, id, UniqueNameTimestamp());
}

}  // namespace oracle
