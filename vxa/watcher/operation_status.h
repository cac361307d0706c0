// watcher::OperationStatus: the result of every step of the recovery
// watcher's operations and of every guest operation: a utils::Status, the
// error type ("INTERNAL" or "USER", empty when OK), the error code (a
// "Quellix...." code or a script's exit code in decimal, empty when OK) and,
// for a failed script, the output it printed (its tail, when the runner
// dropped the head, with the count of bytes dropped). A status is OK exactly when
// its utils::Status is. Values are copied freely; nothing is shared but the
// log text, which is never changed after construction.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "utils/status.h"

namespace watcher {

constexpr char kInternal[] = "INTERNAL";
constexpr char kUser[] = "USER";

class OperationStatus {
 public:
  explicit OperationStatus(const utils::Status& status) : status(status) {}
  OperationStatus(const utils::Status& status, const std::string& error_type,
                  const std::string& error_code)
      : status(status), error_type(error_type), error_code(error_code) {}
  OperationStatus(const utils::Status& status, const std::string& error_type,
                  const std::string& error_code, const std::string& log)
      : status(status),
        log(std::make_shared<std::string>(log)),
        error_type(error_type),
        error_code(error_code) {}

  // The shared OK value (OK status, no log, empty type and code).
  static const OperationStatus* OK();
  // INTERNAL failure with code and the message code + ":" + message.
  static OperationStatus ErrorStatus(const std::string& code, const std::string& message);
  // USER failure of a script that ended with exit_code after printing log
  // (log_cut bytes more before it, dropped by the runner).
  static OperationStatus UserErrorStatus(int exit_code, const std::string& log,
                                         size_t log_cut = 0);

  bool ok() const { return status.ok(); }
  bool hasLog() const { return log != nullptr; }
  std::string GetLog() const { return log ? *log : std::string(); }
  std::string GetErrorCode() const { return error_code; }
  std::string GetErrorType() const { return error_type; }
  // Bytes of the output that came before the log and were dropped.
  size_t GetLogCut() const { return log_cut; }

  utils::Status status;
  std::shared_ptr<std::string> log;
  std::string error_type;
  std::string error_code;
  size_t log_cut = 0;

  static const OperationStatus OK_STATUS;
};

}  // namespace watcher
