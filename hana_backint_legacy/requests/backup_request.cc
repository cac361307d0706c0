#include "hana_backint_legacy/requests/backup_request.h"

namespace backint {
namespace requests {

BackupRequest::BackupRequest(const std::string& user_id, const std::string& backup_id,
                             int32_t object_count, const std::string& level, int64_t start_time,
                             int32_t backup_chunk_size, int32_t max_num_workers)
    : BaseRequest(user_id),
      backup_id_(backup_id),
      object_count_(object_count),
      level_(level),
      start_time_(start_time),
      backup_chunk_size_(backup_chunk_size),
      max_num_workers_(max_num_workers) {}

bool BackupRequest::ParseInput(const std::string&) { return false; }
std::string BackupRequest::Run(const DatabaseMap&, const std::string&) { return kErrorKeyword; }
std::set<MVInfo> BackupRequest::GetMvIds(const DatabaseMap&) { return {}; }
bool BackupRequest::Verify() { return true; }

}  // namespace requests
}  // namespace backint
