// Settings of the Db2 agent's discovery commands.
#include "vxa/db2/db2_agent.h"

#include <gflags/gflags.h>

DEFINE_int32(db2ilist_cmd_timeout_sec, 10, "Timeout for \"db2ilist\" command");
DEFINE_int32(listdbdirectory_cmd_timeout_sec, 10, "Timeout for \"list db directory\" command");
DEFINE_int32(db2ls_cmd_timeout_sec, 10, "Timeout for \"db2ls\" command");
DEFINE_int32(inst_home_dir_cmd_timeout_sec, 10, "Timeout for \"echo ~<username>\" command");
