#include "sql/oracle/helper/ora_helper_flags.h"

DEFINE_string(shared_memory_name, "", "Shared memory name");
DEFINE_string(as_user, "oracle", "Run as Oracle user for discovery");
DEFINE_string(session_mode, "", "Oracle session mode of operation");
DEFINE_string(oracle_sid, "", "Oracle database SID");
DEFINE_string(oracle_home, "", "Oracle database home");
DEFINE_string(callback_type, "", "Query result callback type");
