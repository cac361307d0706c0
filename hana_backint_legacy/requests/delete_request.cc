#include "hana_backint_legacy/requests/delete_request.h"

namespace backint {
namespace requests {

DeleteRequest::DeleteRequest(const std::string& user_id) : BaseRequest(user_id) {}

bool DeleteRequest::ParseInput(const std::string&) { return false; }
std::string DeleteRequest::Run(const DatabaseMap&, const std::string&) { return ""; }
std::set<MVInfo> DeleteRequest::GetMvIds(const DatabaseMap&) { return {}; }
bool DeleteRequest::Verify() { return true; }

}  // namespace requests
}  // namespace backint
