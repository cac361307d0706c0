// Helpers shared by the backint requests.
//
//  - REQUEST_LOG(level, source): a log record of the given source name
//    ("backup", "delete", ...) in the program's record form: source, " : ",
//    line, " ]\t", message.
//  - AcquireMetadataLock: takes the handler's metadata lock, retrying a
//    refused lock kMetadataLockAttempts times in all with growing pauses
//    (kMetadataLockFirstPauseUs doubling up to kMetadataLockMaxPauseUs);
//    0 once held, -1 when every attempt failed (the descriptor of a failed
//    attempt is closed; nothing is held then). Retries and the final
//    failure are logged under the caller's source name.
//  - ReadMetadata: reads the handler's catalogue for a query,
//    holding the metadata lock only while it loads (a lock that cannot be
//    taken does not stop the read). kWhole when read whole; kPartial when
//    only the whole entries before a parse error were read (a lookup that
//    finds nothing then cannot say "not found"); kUnreadable, after logging
//    under the caller's source that the volume's backups are not known,
//    when no entry could be read.
//  - SetBackupFileGroup: gives an existing backup file the SAP
//    administrators' group (kBackupFileGroup) and mode kBackupFileMode,
//    acting on a descriptor opened without following a final symbolic link.
//    0 (also when the group does not exist: the mode is still set) or the
//    negated errno.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

#include "hana_backint_legacy/backint_log.h"
#include "hana_backint_legacy/metadata_handler.h"

#define REQUEST_LOG(level, source) \
  ::backint::LogRecord(#level).stream() << (source) << " : " << __LINE__ << " ]\t"

namespace backint {
namespace requests {

constexpr int32_t kMetadataLockAttempts = 5;
constexpr int64_t kMetadataLockFirstPauseUs = 250000;
constexpr int64_t kMetadataLockMaxPauseUs = 2000000;
constexpr char kBackupFileGroup[] = "sapsys";
constexpr mode_t kBackupFileMode = 0640;
constexpr mode_t kRestoredFileMode = 0600;

enum class CatalogueRead { kWhole, kPartial, kUnreadable };

int AcquireMetadataLock(sap::MetadataHandler* handler, const char* source);
CatalogueRead ReadMetadata(sap::MetadataHandler* handler, const char* source);
int SetBackupFileGroup(const std::string& path);

namespace internal {
// Replaces the pause between lock attempts (tests); an empty function
// restores the real sleep.
void SetMetadataLockSleeper(std::function<void(int64_t)> sleeper);
}  // namespace internal

}  // namespace requests
}  // namespace backint
