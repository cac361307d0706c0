// PROGRAM_LOG(level): a log record under the source name
// "hana_backint_legacy", which main, the start-up checks, the mounting and
// the run share (BACKINT_LOG names a record after its file instead).
#pragma once

#include "hana_backint_legacy/backint_log.h"

#define PROGRAM_LOG(level) \
  ::backint::LogRecord(#level).stream() << "hana_backint_legacy : " << __LINE__ << " ]\t"
