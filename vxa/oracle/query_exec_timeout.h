// oracle::ValidateQueryExecTimeout: host_agent's start-up check of the
// oracle_query_exec_timeout flag, kept apart from the statement runner so
// that the agent's main file need not pull the runner's templates in.
// 0 (no bound) or a positive number of seconds is OK; a negative value is
// refused with a message that names the flag and says so. Pure; reentrant.
#pragma once

#include <cstdint>

#include "utils/status.h"

namespace oracle {

// OK for 0 or a positive value; a negative one is an error naming the flag.
utils::Status ValidateQueryExecTimeout(int64_t seconds);

}  // namespace oracle
