#include "vxa/watcher/operation_status.h"

namespace watcher {

const OperationStatus OperationStatus::OK_STATUS{utils::Status::OK()};

const OperationStatus* OperationStatus::OK() { return &OK_STATUS; }

OperationStatus OperationStatus::ErrorStatus(const std::string& code, const std::string& message) {
  return OperationStatus(utils::Status::FromSimpleErrnoExcepshun(-1, code + ":" + message),
                         kInternal, code);
}

OperationStatus OperationStatus::UserErrorStatus(int exit_code, const std::string& log,
                                                 size_t log_cut) {
  const std::string text = std::to_string(exit_code);
  OperationStatus status(utils::Status::FromSimpleErrnoExcepshun(-1, text), kUser, text, log);
  status.log_cut = log_cut;
  return status;
}

}  // namespace watcher
