// The recovery watcher's operations: the operation interface and sets, the
// VMware guest-information channel, the recovery command and status records.
//
// A command is a JSON object posted by the cluster in the guest variable
// kVmWareVelmorCommand; the watcher answers with a JSON status record in
// kVmWareVelmorCommandStatus. A command is carried out once per posting: it
// is read only while the status variable is absent (or empty). When the
// status record of a command already carried out cannot be written, the
// failure is logged once and the next cycles write that record again,
// silently, and do not run the command again (EsxGetEventOp remembers the
// last command it handed out and its record). It also remembers the text
// of the last command it carried out and whose record it stored: that text
// found again with no status (the cluster cleared the status between the
// two reads of a cycle, to post its next command) is not carried out again.
// The memory goes once the command variable is seen missing, empty or
// different, so a cluster that clears both and posts the same text again
// is answered; a repeated command should carry a new version all the same,
// since a cycle may not fall between the clearing and the posting. Command
// texts are read with the JSON readers' size and depth bounds.
//
// A "configure" command must carry "clusterUuid", and its value must meet
// utils::IsValidClusterUuid; otherwise the command is invalid (reason
// "clusterUuid absent in json" or "clusterUuid invalid in json") and nothing
// of it is carried out. While a reconfigure writes the trusted certificate
// and the certificate-information file it holds the suite's upgrade lock
// (utils/upgrade_lock.h), the one boot_agent takes for the same files.
//
// A "configure" command changes nothing unless each of "certificate",
// "configScript" and "configParams" (checked in that order), and a
// "runPostScript" command runs nothing unless "postScript", is a non-empty
// text of the standard base64 alphabet with valid "=" padding; the first
// member that is not fails with its decode failure
// (Quellix.QuellixVxaCertificateDecodeFailure,
// Quellix.QuellixScriptContentDecodeFailure,
// Quellix.QuellixScriptParameterDecodeFailure), before any file is written.
//
// A status record is at most kMaxStatusRecordBytes long, measured after
// escaping, so that it fits in the one argument "info-set <key> <record>"
// the kernel lets vmtoolsd receive: a version whose escaped text passes
// 4096 bytes keeps its head, followed by "[<N> bytes cut]"; a longer script
// output keeps its tail, and the log text then begins with the line
// "[first <N> bytes cut]" (N counting what the runner dropped too: it keeps
// only a script's last kMaxScriptOutputBytes).
//
// Each VMware operation runs PreOp, Op, PostOp; every PostOp writes the
// status record. Called only from the watcher thread.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "vxa/watcher/guest_operations.h"
#include "vxa/watcher/operation_status.h"

namespace watcher {

extern const char kVmWareVelmorCommand[];        // "guestinfo.velmor.quellix.command"
extern const char kVmWareVelmorCommandStatus[];  // "guestinfo.velmor.quellix.status"

extern const char kCommand[], kVersion[], kConfigure[], kRunPostScript[], kCertificate[],
    kConfigParams[], kConfigScript[], kClusterUuid[], kPostScript[], kEnvVars[], kReason[],
    kStatus[], kSuccess[], kFailure[], kErrorType[], kErrorCode[], kLog[], kDelimiter[],
    kCertificateInfo[], kConfigureScriptName[];

// Event types.
constexpr int32_t kEventReconfigure = 0;
constexpr int32_t kEventPostScript = 1;
constexpr int32_t kEventInvalid = 2;

struct EventInfo {
  int32_t type = kEventInvalid;
  std::shared_ptr<std::map<std::string, std::string>> params =
      std::make_shared<std::map<std::string, std::string>>();
};
using EventPtr = std::shared_ptr<EventInfo>;

// An invalid event whose params hold only "reason".
EventPtr MakeInvalidEvent(const std::string& reason);

// "NAME=VALUE" split at the first "="; false (with *error set to
// "Key and value are not separated with '=' sign.") when there is none.
bool GetPair(const std::string& piece, std::pair<std::string, std::string>* pair,
             std::string* error);
// Appends the pairs of text joined by delimiter; the first bad piece ends it
// (pairs before it stay). Empty text gives no pairs.
bool SplitEnvVars(const std::string& text, const std::string& delimiter, EnvPairs* pairs,
                  std::string* error);

// The longest status record that the channel carries.
extern const size_t kMaxStatusRecordBytes;

// The status record of status for event (empty event: version "unknown"),
// its version and log cut to fit kMaxStatusRecordBytes.
std::string BuildStatusRecord(const OperationStatus& status, const EventPtr& event);

template <class Result>
class OpSet {
 public:
  virtual ~OpSet() = default;
  virtual OperationStatus PreOp(EventPtr event) = 0;
  virtual Result Op(EventPtr event) = 0;
  virtual void PostOp(OperationStatus& status, EventPtr event) = 0;
};

using StatusOp = OpSet<OperationStatus>;
using EventOp = OpSet<EventPtr>;

struct HostOperations {
  virtual ~HostOperations() = default;
  std::shared_ptr<StatusOp> reconfigure_op;
  std::shared_ptr<StatusOp> post_script_op;
  std::shared_ptr<EventOp> get_event_op;
  std::string script_dir;
  std::string trusted_cert;
  std::string conf_dir;
};

// Does nothing: no command is ever read.
struct DefaultHostOperations : HostOperations {
  DefaultHostOperations(const std::string& script_dir, const std::string& trusted_cert,
                        const std::string& conf_dir);
};

// VMware Tools' vmtoolsd, found in the system program directories, run
// without a shell: "--cmd" "info-get <key>" and "--cmd" "info-set <key> <value>".
// Neither logs; a failed Set says why the tool did not run (E2BIG for a
// value over the argument limit) and shows the value's length only.
class EsxGuestInfoOps : public GuestOps {
 public:
  OperationStatus Get(const char* key, std::string* value) override;
  OperationStatus Set(const char* key, const std::string& value) override;
};

// The path of vmtoolsd in the system program directories, or "".
std::string FindVmtoolsd();

class EsxGetEventOp : public EventOp {
 public:
  explicit EsxGetEventOp(std::shared_ptr<GuestOps> guest_ops) : guest_ops_(std::move(guest_ops)) {}
  OperationStatus PreOp(EventPtr) override { return *OperationStatus::OK(); }
  EventPtr Op(EventPtr) override;
  void PostOp(OperationStatus& status, EventPtr event) override;

  // Writes the status record of the command handed out last; when that
  // fails, the record is kept and written again by the next Op in place of
  // running the same command again.
  void Answer(const OperationStatus& status, const EventPtr& event);

 private:
  std::shared_ptr<GuestOps> guest_ops_;
  std::string taken_command_;   // the command text Op handed out last
  std::string unanswered_;      // that command, while its record is not stored
  std::string pending_record_;  // the record to store for it
  std::string done_;            // the last command carried out and answered
};

class EsxReConfigureOp : public StatusOp {
 public:
  EsxReConfigureOp(const std::string& script_dir, const std::string& trusted_cert,
                   const std::string& conf_dir, std::shared_ptr<GuestOps> guest_ops,
                   std::shared_ptr<EsxGetEventOp> events)
      : script_dir_(script_dir),
        trusted_cert_(trusted_cert),
        conf_dir_(conf_dir),
        guest_ops_(std::move(guest_ops)),
        events_(std::move(events)) {}
  OperationStatus PreOp(EventPtr) override { return *OperationStatus::OK(); }
  OperationStatus Op(EventPtr event) override;
  void PostOp(OperationStatus& status, EventPtr event) override;

 private:
  const std::string script_dir_, trusted_cert_, conf_dir_;
  std::shared_ptr<GuestOps> guest_ops_;
  std::shared_ptr<EsxGetEventOp> events_;
};

class EsxPostScriptOp : public StatusOp {
 public:
  EsxPostScriptOp(std::shared_ptr<GuestOps> guest_ops, std::shared_ptr<EsxGetEventOp> events)
      : guest_ops_(std::move(guest_ops)), events_(std::move(events)) {}
  OperationStatus PreOp(EventPtr) override { return *OperationStatus::OK(); }
  OperationStatus Op(EventPtr event) override;
  void PostOp(OperationStatus& status, EventPtr event) override;

 private:
  std::shared_ptr<GuestOps> guest_ops_;
  std::shared_ptr<EsxGetEventOp> events_;
};

struct EsxHostOperations : HostOperations {
  // guest_ops null: the VMware channel (EsxGuestInfoOps).
  EsxHostOperations(const std::string& script_dir, const std::string& trusted_cert,
                    const std::string& conf_dir, std::shared_ptr<GuestOps> guest_ops);
};

}  // namespace watcher
