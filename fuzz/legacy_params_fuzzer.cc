// The parameter file of hana_backint_legacy: any bytes, read with the
// program's reader (the first byte chooses whether the call reads data, as
// restore and inquire do) and validated for each of the four functions.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_files.h"
#include "hana_backint_legacy/backint_log.h"
#include "hana_backint_legacy/param_handler.h"

namespace {

void StartLog() {
  backint::g_logger.InitInDirectory(fuzz::ProcessDirectory(), "fuzz", "");
  backint::g_logger.SetMaxLogFileSize(1 << 20);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!fuzz::ProcessDirectory().empty()) StartLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static int runs = 0;
  if (size == 0 || fuzz::ProcessDirectory().empty()) return 0;
  // The log keeps every line of the process in memory: start it afresh now
  // and then.
  if (++runs % 256 == 0) StartLog();
  const bool reads_data = (data[0] & 1) != 0;
  fuzz::MemoryFile file(data + 1, size - 1);
  if (!file.ok()) return 0;
  backint::backint_params params;
  backint::ParseParamFile(params, file.path(), reads_data);
  for (const char* function : {"backup", "restore", "inquire", "delete"}) {
    backint::ValidateParams(params, function);
  }
  return 0;
}
