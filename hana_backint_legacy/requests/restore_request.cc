#include "hana_backint_legacy/requests/restore_request.h"

namespace backint {
namespace requests {

RestoreRequest::RestoreRequest(const std::string& user_id, int32_t max_num_workers,
                               int32_t restore_chunk_size)
    : BaseRequest(user_id),
      max_num_workers_(max_num_workers),
      restore_chunk_size_(restore_chunk_size) {}

bool RestoreRequest::ParseInput(const std::string&) { return false; }
std::string RestoreRequest::Run(const DatabaseMap&, const std::string&) { return ""; }

}  // namespace requests
}  // namespace backint
