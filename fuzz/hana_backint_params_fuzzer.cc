// The parameter file of hana_backint: any bytes, read with the program's
// reader and checked as at start-up; a record that passes is turned into
// the client's time-outs as the program does next.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "fuzz/fuzz_files.h"
#include "fuzz/hana_backint_log.h"
#include "saphana/backint/backint_params.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::UseBackintLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::MemoryFile file(data, size);
  if (!file.ok()) return 0;
  std::unique_ptr<saphana::backint::BackintParams> read;
  if (saphana::backint::BackintParams::ReadParamFile(file.path(), &read).ok()) read->Validate();
  std::unique_ptr<saphana::backint::BackintParams> params;
  if (saphana::backint::BackintParams::InitParams(file.path(), &params).ok()) {
    params->ThriftConnTimeout();
  }
  return 0;
}
