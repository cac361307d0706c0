#include "vxa/watcher/watcher.h"

#include "utils/log.h"

namespace watcher {

Watcher::Watcher(const std::string& script_dir, const std::string& trusted_cert,
                 const std::string& conf_dir, bool windows)
    : Watcher(script_dir, trusted_cert, conf_dir, windows, nullptr) {}

Watcher::Watcher(const std::string& script_dir, const std::string& trusted_cert,
                 const std::string& conf_dir, bool windows, std::shared_ptr<GuestOps> guest_ops)
    : script_dir_(script_dir), trusted_cert_(trusted_cert), conf_dir_(conf_dir),
      windows_(windows), esx_without_detection_(guest_ops != nullptr) {
  CLOG(INFO) << "Script Dir: " << script_dir_;
  CLOG(INFO) << "Trusted Cert Filename: " << trusted_cert_;
  CLOG(INFO) << "Config Dir: " << conf_dir_;
  ops_by_platform_[kPlatformEsx] =
      std::make_shared<EsxHostOperations>(script_dir, trusted_cert, conf_dir, std::move(guest_ops));
  ops_by_platform_[kPlatformOther] =
      std::make_shared<DefaultHostOperations>(script_dir, trusted_cert, conf_dir);
}

int64_t Watcher::DetectPlatform() {
  if (windows_) return kPlatformOther;
  // The tool is looked for where VMware installs it; a host without it is
  // simply not a VMware guest.
  const std::string tool = FindVmtoolsd();
  if (tool.empty()) return kPlatformOther;
  GenericGuestOps runner;
  std::string ignored;
  return runner.ExecArgv({tool, "--version"}, &ignored) == 0 ? kPlatformEsx : kPlatformOther;
}

void Watcher::Setup() {
  if (host_ops_) return;
  const int64_t platform = esx_without_detection_ ? kPlatformEsx : DetectPlatform();
  CLOG(INFO) << (platform == kPlatformEsx ? "VMware guest: watching for recovery commands"
                                          : "Not a VMware guest: the watcher has nothing to do");
  host_ops_ = ops_by_platform_[platform];
}

EventPtr Watcher::FetchEvent() {
  EventOp& get_event = *host_ops_->get_event_op;
  if (!get_event.PreOp(nullptr).ok()) return nullptr;
  EventPtr event = get_event.Op(nullptr);
  if (!event || event->type != kEventInvalid) return event;
  const auto reason = event->params->find(kReason);
  const std::string message =
      reason != event->params->end() ? "Operation Failed for" + reason->second : "Unknown";
  OperationStatus status =
      OperationStatus::ErrorStatus("Quellix.QuellixInvalidVxaOperation", message);
  get_event.PostOp(status, event);
  return nullptr;
}

void Watcher::FetchAndExecuteEvent() {
  ++cycles_;
  EventPtr event = FetchEvent();
  if (!event) return;
  std::shared_ptr<StatusOp> op;
  switch (event->type) {
    case kEventReconfigure:
      CLOG(ERROR) << "Reconfigure op event";
      op = host_ops_->reconfigure_op;
      break;
    case kEventPostScript:
      CLOG(ERROR) << "PostScript op event";
      op = host_ops_->post_script_op;
      break;
    case kEventInvalid:
      CLOG(ERROR) << "Invalid op event, should never occur";
      return;
    default:
      return;
  }
  OperationStatus status = op->PreOp(event);
  if (status.ok()) status = op->Op(event);
  op->PostOp(status, event);
}

void Watcher::PollOnce() {
  Setup();
  std::lock_guard<std::mutex> lock(mutex_);
  FetchAndExecuteEvent();
}

uint64_t Watcher::cycles() {
  std::lock_guard<std::mutex> lock(mutex_);
  return cycles_;
}

}  // namespace watcher
