// ora_helper: runs one Oracle statement for host_agent through the segments
// named by --shared_memory_name and exits 0 (result written) or 255.
// --help, --helpfull and --version (the build date) print and exit 0.
#include <gflags/gflags.h>

#include "base/common.h"
#include "platform/os.h"
#include "sql/oracle/helper/ora_helper.h"
#include "utils/crypto.h"
#include "utils/program_usage.h"

DECLARE_bool(enable_velmor_json_logs);

int main(int argc, char** argv) {
  const utils::ProgramUsage usage{
      "ora_helper",
      "Usage: ora_helper --shared_memory_name=<base> --as_user=<user> --session_mode=<mode> "
      "--oracle_sid=<sid> --oracle_home=<home> --callback_type=<type> [flags]\n"
      "Runs one Oracle statement for host_agent, which starts it.",
      {"/sql/oracle/helper/"},
      [] { return std::string("built on ") + __DATE__ + " at " + __TIME__; }};
  if (utils::HandleHelpOrVersion(argc, argv, usage)) return 0;
  FLAGS_enable_velmor_json_logs = os_enable_velmor_json_logs();
  base::InitVelmor(&argc, &argv);
  os_init_signal_handler();
  utils::crypto::MarkCryptoInitialized();
  return oracle::RunOraHelper();
}
