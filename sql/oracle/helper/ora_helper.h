// ora_helper's dispatch: after start-up, RunOraHelper picks the result type
// and converter that --callback_type names and runs the statement through
// oracle::ExecuteStatement. Returns 0 when the result was written, -1 on
// any failure: an empty --shared_memory_name (logged, no segment touched),
// a callback type without a converter ("Unsupported query result callback
// type " + the flag's text in N + "ErrString"), or a failed run step.
#pragma once

namespace oracle {

int RunOraHelper();

}  // namespace oracle
