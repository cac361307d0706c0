// logger::LoggerInterface: the sink a component is given at construction to
// write its log records through, so that the component itself does not decide
// where its lines go (hana_backint hands in its multi-process log ring).
// PrintLog writes one record of the given level and returns 0, or a negative
// code the sink defines when the record could not be written; the caller then
// decides where the record goes instead. The KV snapshot client calls it from
// the threads that run its attempts, several at once.
//
// logger::LoggingWrapper is the base of classes that keep such a sink.
#pragma once

#include <memory>
#include <string>
#include <utility>

namespace logger {

class LoggerInterface {
 public:
  virtual int PrintLog(const std::string& level, const std::string& text) = 0;
  virtual ~LoggerInterface() = default;
};

// Base of classes that are given the program's logger at construction.
class LoggingWrapper {
 public:
  explicit LoggingWrapper(std::shared_ptr<LoggerInterface> logger) : logger_(std::move(logger)) {}

 protected:
  std::shared_ptr<LoggerInterface> logger_;
};

}  // namespace logger
