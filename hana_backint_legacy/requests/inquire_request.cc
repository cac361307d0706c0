#include "hana_backint_legacy/requests/inquire_request.h"

namespace backint {
namespace requests {

InquireRequest::InquireRequest(const std::string& user_id) : BaseRequest(user_id) {}

bool InquireRequest::ParseInput(const std::string&) { return false; }
std::string InquireRequest::Run(const DatabaseMap&, const std::string&) { return ""; }

}  // namespace requests
}  // namespace backint
