// Request factory of hana_backint.
#include "saphana/backint/request.h"

#include <cerrno>
#include <utility>

#include "saphana/backint/backup_request.h"
#include "saphana/backint/delete_request.h"
#include "saphana/backint/inquire_request.h"
#include "saphana/backint/multi_process_logger.h"
#include "saphana/backint/restore_request.h"

namespace saphana {
namespace backint {

namespace {

// Turns a function word into a request object. RequestFactory walks the table from Builders,
// compares the word exactly, logs the start, packs the arguments into a RequestArgs and returns
// the builder's own status. A word without an entry yields an error status and leaves *request
// untouched.
constexpr char kBackintLogSource[] = "saphana/backint/request_factory";

// The functions in the order they are compared, each with its builder.
const std::vector<std::pair<std::string, RequestBuilder>>& Builders() {
  // Built once, on the first call; the returned reference stays valid until the program's statics
  // are destroyed.
  static const std::vector<std::pair<std::string, RequestBuilder>> builders = {
      {"backup", BuildBackupRequest},
      {"restore", BuildRestoreRequest},
      {"inquire", BuildInquireRequest},
      {"delete", BuildDeleteRequest},
  };
  return builders;
}

}  // namespace

utils::Status RequestFactory(const std::string& function, const std::string& user_id,
                             const std::string& backup_id, const std::string& sap_system_name,
                             int32_t num_objects, const std::string& backup_level,
                             const BackintParams& params, std::shared_ptr<BaseRequest>* request) {
  for (const auto& entry : Builders()) {
    if (entry.first != function) continue;
    if (function == "backup") {
      BACKINT_LOG(INFO) << "running backup with backup id: " << backup_id;
    } else {
      BACKINT_LOG(INFO) << "running " << function << "...";
    }
    // Aggregate initialisation goes by position: the order must match the fields of RequestArgs,
    // and swapped strings would still compile.
    const RequestArgs args{function, user_id, backup_id, sap_system_name, num_objects,
                           backup_level};
    return entry.second(args, params, request);
  }
  const std::string message = "Invoked backint with invalid function flag " + function;
  BACKINT_LOG(ERROR) << message;
  return utils::Status::FromErrnoExcepshun(-EINVAL, message);
}

}  // namespace backint
}  // namespace saphana
