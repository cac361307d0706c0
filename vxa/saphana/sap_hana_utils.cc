// Settings of the SAP HANA secure-directory lookup.
#include <gflags/gflags.h>

DEFINE_int32(secudir_cmd_timeout_sec, 30, "Timeout for printenv SECUDIR.");
DEFINE_string(sec_dir_cmd, "",
              "Override command for secure dir path. Use this instead of print env SECUDIR.");
