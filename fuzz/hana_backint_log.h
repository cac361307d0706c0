// hana_backint's log in the fuzz targets: its records go into a ring of
// small files in the process directory instead of standard error.
#pragma once

#include <memory>

#include "fuzz/fuzz_files.h"
#include "saphana/backint/multi_process_logger.h"

namespace fuzz {

inline void UseBackintLog() {
  if (ProcessDirectory().empty()) return;
  std::shared_ptr<logger::MultiProcessLogger> log;
  if (logger::MultiProcessLogger::Create(ProcessDirectory(), "backint.log", "fuzz", 1 << 20, &log)
          .ok()) {
    saphana::backint::multi_process_logger = log;
  }
}

}  // namespace fuzz
