// The recovery command as the watcher reads it from the guest variable:
// any bytes, posted once with no status record yet. The command is read
// into an event and answered; for a valid one, its encoded parts are
// decoded as the operations would (nothing is written or run). Every status
// record the watcher would store must fit the channel and read back as JSON
// that carries the command's version unchanged, or its head followed by the
// mark of the bytes cut.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <glog/logging.h>

#include "utils/base64.h"
#include "utils/json_util.h"
#include "vxa/watcher/esx_operations.h"

namespace {

using watcher::OperationStatus;

// The guest variables: the command is posted, the status is absent until
// the watcher stores one.
class PostedCommand : public watcher::GuestOps {
 public:
  explicit PostedCommand(std::string command) : command_(std::move(command)) {}
  OperationStatus Get(const char* key, std::string* value) override {
    if (std::string(key) == watcher::kVmWareVelmorCommand) {
      *value = command_;
      return *OperationStatus::OK();
    }
    if (std::string(key) == watcher::kVmWareVelmorCommandStatus && !status_.empty()) {
      *value = status_;
      return *OperationStatus::OK();
    }
    return OperationStatus::ErrorStatus("Fuzz.NoSuchVariable", key);
  }
  OperationStatus Set(const char* key, const std::string& value) override {
    if (std::string(key) == watcher::kVmWareVelmorCommandStatus) status_ = value;
    return *OperationStatus::OK();
  }
  const std::string& status() const { return status_; }

 private:
  std::string command_;
  std::string status_;
};

std::string Param(const watcher::EventPtr& event, const char* key) {
  const auto it = event->params->find(key);
  return it != event->params->end() ? it->second : std::string();
}

// The record reads back and names the event's version ("unknown" when the
// event has none).
void CheckRecord(const std::string& record, const watcher::EventPtr& event) {
  std::map<std::string, std::string> members;
  if (utils::ParseJSONStringDict(record, &members) != 0) __builtin_trap();
  const bool has_version = event->params->count(watcher::kVersion) != 0;
  const std::string version = has_version ? Param(event, watcher::kVersion) : "unknown";
  if (record.size() > watcher::kMaxStatusRecordBytes) __builtin_trap();
  // An empty text reads back as an empty object's text (json_util.h).
  if (version.empty()) return;
  const std::string& echoed = members[watcher::kVersion];
  if (echoed == version) return;
  const size_t mark = echoed.rfind('[');
  if (mark == std::string::npos || echoed.compare(0, mark, version, 0, mark) != 0 ||
      echoed.substr(mark) != "[" + std::to_string(version.size() - mark) + " bytes cut]") {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FLAGS_minloglevel = 3;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto guest = std::make_shared<PostedCommand>(std::string(reinterpret_cast<const char*>(data), size));
  watcher::EsxGetEventOp events(guest);
  watcher::EventPtr event = events.Op(nullptr);
  if (!event) return 0;
  OperationStatus status = *OperationStatus::OK();
  if (event->type == watcher::kEventPostScript) {
    utils::base64_decode(Param(event, watcher::kPostScript));
    watcher::EnvPairs pairs;
    std::string error;
    if (!watcher::SplitEnvVars(Param(event, watcher::kEnvVars), watcher::kDelimiter, &pairs,
                               &error)) {
      status = OperationStatus::ErrorStatus("Quellix.QuellixScriptEnvVarsInvalidFormat", error);
    }
  } else if (event->type == watcher::kEventReconfigure) {
    utils::base64_decode(Param(event, watcher::kCertificate));
    utils::base64_decode(Param(event, watcher::kConfigScript));
    utils::base64_decode(Param(event, watcher::kConfigParams));
    status = OperationStatus::UserErrorStatus(1, Param(event, watcher::kConfigParams));
  } else {
    status = OperationStatus::ErrorStatus("Quellix.QuellixInvalidCommand",
                                          Param(event, watcher::kReason));
  }
  events.PostOp(status, event);
  if (guest->status().empty()) __builtin_trap();
  CheckRecord(guest->status(), event);
  CheckRecord(watcher::BuildStatusRecord(*OperationStatus::OK(), event), event);
  // Answered: the same posting is not handed out again.
  if (events.Op(nullptr) != nullptr) __builtin_trap();
  return 0;
}
