// Settings of the Oracle agent's queries.
#include "vxa/oracle/oracle_agent.h"

#include <gflags/gflags.h>

DEFINE_int32(oracle_query_exec_timeout, 60, "Timeout in seconds for querying the database.");
