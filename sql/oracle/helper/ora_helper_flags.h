// The flags of ora_helper, read by its start-up and its statement runner.
#pragma once

#include <gflags/gflags.h>

DECLARE_string(shared_memory_name);
DECLARE_string(as_user);
DECLARE_string(session_mode);
DECLARE_string(oracle_sid);
DECLARE_string(oracle_home);
DECLARE_string(callback_type);
