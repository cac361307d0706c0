// ora_helper: runs one Oracle statement for host_agent through the segments
// named by --shared_memory_name and exits 0 (result written) or 255.
#include <gflags/gflags.h>

#include "base/common.h"
#include "platform/os.h"
#include "sql/oracle/helper/ora_helper.h"
#include "utils/crypto.h"

DECLARE_bool(enable_velmor_json_logs);

int main(int argc, char** argv) {
  FLAGS_enable_velmor_json_logs = os_enable_velmor_json_logs();
  base::InitVelmor(&argc, &argv);
  os_init_signal_handler();
  utils::crypto::MarkCryptoInitialized();
  return oracle::RunOraHelper();
}
