#include "vxa/watcher/esx_operations.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "utils/base64.h"
#include "utils/cluster_uuid.h"
#include "utils/json_util.h"
#include "utils/log.h"
#include "utils/upgrade_lock.h"

namespace watcher {

const char kVmWareVelmorCommand[] = "guestinfo.velmor.quellix.command";
const char kVmWareVelmorCommandStatus[] = "guestinfo.velmor.quellix.status";
const char kCommand[] = "command";
const char kVersion[] = "version";
const char kConfigure[] = "configure";
const char kRunPostScript[] = "runPostScript";
const char kCertificate[] = "certificate";
const char kConfigParams[] = "configParams";
const char kConfigScript[] = "configScript";
const char kClusterUuid[] = "clusterUuid";
const char kPostScript[] = "postScript";
const char kEnvVars[] = "envVars";
const char kReason[] = "reason";
const char kStatus[] = "status";
const char kSuccess[] = "SUCCESS";
const char kFailure[] = "FAILURE";
const char kErrorType[] = "errorType";
const char kErrorCode[] = "errorCode";
const char kLog[] = "log";
const char kDelimiter[] = ":::";
const char kCertificateInfo[] = "certificate_info";
const char kConfigureScriptName[] = "configure";

namespace {

constexpr char kNoSeparator[] = "Key and value are not separated with '=' sign.";

// Operation steps that do nothing.
class NoOp : public StatusOp {
 public:
  OperationStatus PreOp(EventPtr) override { return *OperationStatus::OK(); }
  OperationStatus Op(EventPtr) override { return *OperationStatus::OK(); }
  void PostOp(OperationStatus&, EventPtr) override {}
};

class NoEventOp : public EventOp {
 public:
  OperationStatus PreOp(EventPtr) override { return *OperationStatus::OK(); }
  EventPtr Op(EventPtr) override { return nullptr; }
  void PostOp(OperationStatus&, EventPtr) override {}
};

std::string Param(const EventPtr& event, const std::string& key) {
  const auto it = event->params->find(key);
  return it != event->params->end() ? it->second : std::string();
}

bool Has(const EventPtr& event, const std::string& key) {
  return event->params->count(key) != 0;
}

EventPtr Invalid(const std::string& reason) {
  CLOG(ERROR) << reason;
  return MakeInvalidEvent(reason);
}

constexpr char kInfoGet[] = "info-get ";
constexpr char kInfoSet[] = "info-set ";

void LogUnstoredRecord(const OperationStatus& status, const OperationStatus& stored) {
  CLOG(ERROR) << "Could not store the status record (" << stored.status.Message()
              << "); the operation's status: " << status.status.ToString();
}

}  // namespace

// One exec argument takes at most 131072 bytes, its NUL included; the record
// travels in "info-set <key> <record>".
const size_t kMaxStatusRecordBytes =
    131072 - 1 - (sizeof(kInfoSet) - 1) - (sizeof(kVmWareVelmorCommandStatus) - 1) - 1;

EventPtr MakeInvalidEvent(const std::string& reason) {
  auto event = std::make_shared<EventInfo>();
  event->type = kEventInvalid;
  (*event->params)[kReason] = reason;
  return event;
}

bool GetPair(const std::string& piece, std::pair<std::string, std::string>* pair,
             std::string* error) {
  const size_t eq = piece.find('=');
  if (eq == std::string::npos) {
    *error = kNoSeparator;
    return false;
  }
  *pair = {piece.substr(0, eq), piece.substr(eq + 1)};
  return true;
}

bool SplitEnvVars(const std::string& text, const std::string& delimiter, EnvPairs* pairs,
                  std::string* error) {
  if (text.empty()) return true;
  if (delimiter.empty()) {
    *error = "Failed to split environment variables.";
    return false;
  }
  size_t start = 0;
  for (;;) {
    const size_t end = text.find(delimiter, start);
    std::pair<std::string, std::string> pair;
    if (!GetPair(text.substr(start, end == std::string::npos ? std::string::npos : end - start),
                 &pair, error)) {
      return false;
    }
    pairs->push_back(std::move(pair));
    if (end == std::string::npos) return true;
    start = end + delimiter.size();
  }
}

namespace {

// log when it has at most max_bytes and nothing came before it (cut, the
// bytes the runner dropped, is 0), else its tail after a first line that
// says how much was cut in all, max_bytes in all.
std::string LogTail(const std::string& log, size_t cut, size_t max_bytes) {
  if (log.size() <= max_bytes && cut == 0) return log;
  // The marker names the count it cuts, so its length follows the cut.
  size_t keep = std::min(max_bytes, log.size());
  std::string marker;
  for (;;) {
    marker = "[first " + std::to_string(cut + log.size() - keep) + " bytes cut]\n";
    if (marker.size() > max_bytes) return std::string();
    if (marker.size() + keep <= max_bytes) break;
    keep = max_bytes - marker.size();
  }
  return marker + log.substr(log.size() - keep);
}

// The most bytes, after escaping, of the version a status record echoes:
// a record then always has room for its other members and a log.
constexpr size_t kMaxEchoedVersionBytes = 4096;

size_t EscapedSize(char c) { return utils::QuoteString(std::string(1, c)).size() - 2; }

// version when its escaped text fits kMaxEchoedVersionBytes, else its head
// (cut before a whole character) marked with how many bytes were cut.
std::string EchoedVersion(const std::string& version) {
  const auto marker = [](size_t cut) { return "[" + std::to_string(cut) + " bytes cut]"; };
  size_t escaped = 0;
  size_t keep = 0;
  for (; keep < version.size(); ++keep) {
    escaped += EscapedSize(version[keep]);
    if (escaped > kMaxEchoedVersionBytes) break;
  }
  if (keep == version.size()) return version;
  const size_t budget = kMaxEchoedVersionBytes - marker(version.size()).size();
  for (escaped = 0, keep = 0; keep < version.size(); ++keep) {
    const size_t next = escaped + EscapedSize(version[keep]);
    if (next > budget) break;
    escaped = next;
  }
  // No UTF-8 sequence is split.
  while (keep > 0 && (static_cast<unsigned char>(version[keep]) & 0xC0) == 0x80) --keep;
  return version.substr(0, keep) + marker(version.size() - keep);
}

// A member that holds base64 must be a non-empty text of the standard
// alphabet whose length is a multiple of 4, with at most two "=" and only at
// its end. The shared decoder takes anything (a nested or empty member
// arrives as the text "{\n}\n", which it turns into three NUL bytes), so
// the members are checked here, before anything is written.
bool IsStrictBase64(const std::string& text) {
  if (text.empty() || text.size() % 4 != 0) return false;
  size_t padding = 0;
  while (padding < 2 && text[text.size() - 1 - padding] == '=') ++padding;
  for (size_t i = 0; i + padding < text.size(); ++i) {
    const char c = text[i];
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
          c == '+' || c == '/')) {
      return false;
    }
  }
  return true;
}

// The first member of keys that is not strict base64 fails with its code.
bool CheckBase64Members(const EventPtr& event,
                        const std::vector<std::pair<const char*, const char*>>& keys,
                        OperationStatus* failure) {
  for (const auto& key : keys) {
    const std::string value = Param(event, key.first);
    if (!IsStrictBase64(value)) {
      CLOG(ERROR) << "\"" << key.first << "\" is not base64 (" << value.size() << " bytes)";
      *failure = OperationStatus::ErrorStatus(key.second, value);
      return false;
    }
  }
  return true;
}

}  // namespace

std::string BuildStatusRecord(const OperationStatus& status, const EventPtr& event) {
  std::string version = "unknown";
  if (event && Has(event, kVersion)) version = EchoedVersion(Param(event, kVersion));
  std::vector<std::pair<std::string, std::string>> members;
  if (status.ok()) {
    members = {{kStatus, kSuccess}, {kVersion, version}};
  } else {
    members = {{kStatus, kFailure},
               {kVersion, version},
               {kErrorType, status.GetErrorType()},
               {kErrorCode, status.GetErrorCode()}};
    if (status.hasLog()) {
      // The log gets what the other members leave of the record's room, as
      // base64 (4 bytes for every 3).
      members.emplace_back(kLog, "");
      const size_t frame = utils::GetJSONDictFromKeyValuePairs(members).size();
      const size_t room = frame < kMaxStatusRecordBytes ? kMaxStatusRecordBytes - frame : 0;
      members.back().second =
          utils::base64_encode(LogTail(status.GetLog(), status.GetLogCut(), room / 4 * 3));
    }
  }
  return utils::GetJSONDictFromKeyValuePairs(members);
}

// ---- the VMware channel -------------------------------------------------------

std::string FindVmtoolsd() {
  for (const char* dir : {"/usr/bin/", "/usr/sbin/", "/usr/local/bin/", "/bin/", "/sbin/"}) {
    const std::string path = std::string(dir) + "vmtoolsd";
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return "";
}

OperationStatus EsxGuestInfoOps::Get(const char* key, std::string* value) {
  const std::string shown = std::string("vmtoolsd --cmd '") + kInfoGet + key + "'";
  const std::string tool = FindVmtoolsd();
  if (tool.empty() || ExecArgv({tool, "--cmd", std::string(kInfoGet) + key}, value) != 0) {
    return OperationStatus::ErrorStatus("Quellix.QuellixGuestInformationFetchFailure",
                                        shown + " failed");
  }
  if (value->empty()) {
    return OperationStatus::ErrorStatus("Quellix.QuellixGuestInformationEmpty", shown + " failed");
  }
  return *OperationStatus::OK();
}

OperationStatus EsxGuestInfoOps::Set(const char* key, const std::string& value) {
  const std::string tool = FindVmtoolsd();
  std::string ignored;
  int start_error = 0;
  if (tool.empty() ||
      ExecArgv({tool, "--cmd", std::string(kInfoSet) + key + " " + value}, &ignored,
               &start_error) != 0) {
    // The value is not shown: only its length and why the tool did not run.
    std::string why = tool.empty() ? "vmtoolsd not found" : std::string();
    if (start_error != 0) why = std::strerror(start_error);
    return OperationStatus::ErrorStatus(
        "Quellix.QuellixGuestInformationUpdateFailure",
        std::string("vmtoolsd --cmd '") + kInfoSet + key + " <" + std::to_string(value.size()) +
            " bytes>' failed" + (why.empty() ? "" : ": " + why));
  }
  return *OperationStatus::OK();
}

// ---- reading a command ----------------------------------------------------------

EventPtr EsxGetEventOp::Op(EventPtr) {
  std::string command;
  if (!guest_ops_->Get(kVmWareVelmorCommand, &command).ok()) {
    // The command went away: the same text posted again is a new command.
    done_.clear();
    return nullptr;
  }
  if (command != done_) done_.clear();
  std::string answered;
  if (guest_ops_->Get(kVmWareVelmorCommandStatus, &answered).ok()) return nullptr;
  if (!unanswered_.empty() && command == unanswered_) {
    // Carried out already; only its record is missing.
    if (guest_ops_->Set(kVmWareVelmorCommandStatus, pending_record_).ok()) {
      done_ = unanswered_;
      unanswered_.clear();
    }
    return nullptr;
  }
  if (!done_.empty()) {
    // Carried out and answered; the status was taken away after the command
    // was read (the cluster clearing it to post the next one): not again.
    return nullptr;
  }
  unanswered_.clear();
  taken_command_ = command;

  std::map<std::string, std::string> members;
  if (utils::ParseJSONStringDict(command, &members) != 0) {
    return Invalid("Failed to parse json of " + std::to_string(command.size()) + " bytes");
  }
  for (const char* key : {kCommand, kVersion}) {
    if (members.count(key) == 0) return Invalid(std::string(key) + " absent in json");
  }
  auto event = std::make_shared<EventInfo>();
  event->type = kEventInvalid;
  *event->params = members;
  const std::string& kind = members[kCommand];
  if (kind == kConfigure) {
    for (const char* key : {kCertificate, kConfigParams, kConfigScript, kClusterUuid}) {
      if (members.count(key) == 0) return Invalid(std::string(key) + " absent in json");
    }
    // The owner recorded in the certificate-information file, which
    // boot_agent reads back: refused before anything is written.
    if (!utils::IsValidClusterUuid(members[kClusterUuid])) {
      return Invalid(std::string(kClusterUuid) + " invalid in json");
    }
    event->type = kEventReconfigure;
  } else if (kind == kRunPostScript) {
    if (members.count(kPostScript) == 0) return Invalid(std::string(kPostScript) + " absent in json");
    event->type = kEventPostScript;
  } else {
    return Invalid(kind + " invalid command found");
  }
  return event;
}

void EsxGetEventOp::PostOp(OperationStatus& status, EventPtr event) { Answer(status, event); }

void EsxGetEventOp::Answer(const OperationStatus& status, const EventPtr& event) {
  pending_record_ = BuildStatusRecord(status, event);
  const OperationStatus stored = guest_ops_->Set(kVmWareVelmorCommandStatus, pending_record_);
  if (stored.ok()) {
    unanswered_.clear();
    done_ = taken_command_;
    return;
  }
  // Logged here once; the retries of later cycles are silent.
  LogUnstoredRecord(status, stored);
  unanswered_ = taken_command_;
}

// ---- operations ------------------------------------------------------------------

OperationStatus EsxReConfigureOp::Op(EventPtr event) {
  // Every encoded member is checked before the first file is touched, so a
  // bad script or parameter text leaves the trusted certificate as it was.
  OperationStatus failure = *OperationStatus::OK();
  if (!CheckBase64Members(event,
                          {{kCertificate, "Quellix.QuellixVxaCertificateDecodeFailure"},
                           {kConfigScript, "Quellix.QuellixScriptContentDecodeFailure"},
                           {kConfigParams, "Quellix.QuellixScriptParameterDecodeFailure"}},
                          &failure)) {
    return failure;
  }
  const std::string certificate = utils::base64_decode(Param(event, kCertificate));
  {
    // boot_agent writes the same certificate files under this lock.
    const std::string lock_path = utils::UpgradeLockFilePath(conf_dir_);
    utils::UpgradeLock lock(lock_path);
    if (!lock.Acquire().ok()) {
      return OperationStatus::ErrorStatus("Quellix.QuellixScriptFileOpenFailure",
                                          "Failed to take the upgrade lock " + lock_path);
    }
    OperationStatus written = guest_ops_->PersistFileContents(trusted_cert_, certificate);
    if (!written.ok()) return written;
    const std::string info_path =
        conf_dir_ + (!conf_dir_.empty() && conf_dir_.back() == '/' ? "" : "/") + kCertificateInfo;
    CLOG(INFO) << "cert_info_file path: " << info_path;
    if (!guest_ops_->UpdateCertInfo(Param(event, kClusterUuid), info_path).ok()) {
      CLOG(ERROR) << "Update Certificate File failed. Skip it.";
    }
  }
  return guest_ops_->PersistExecuteScriptWithParams(script_dir_, kConfigureScriptName,
                                                    Param(event, kConfigScript),
                                                    Param(event, kConfigParams));
}

void EsxReConfigureOp::PostOp(OperationStatus& status, EventPtr event) {
  events_->Answer(status, event);
}

OperationStatus EsxPostScriptOp::Op(EventPtr event) {
  OperationStatus failure = *OperationStatus::OK();
  if (!CheckBase64Members(event, {{kPostScript, "Quellix.QuellixScriptContentDecodeFailure"}},
                          &failure)) {
    return failure;
  }
  const std::string script = utils::base64_decode(Param(event, kPostScript));
  CLOG(INFO) << "Post script of " << script.size() << " bytes";
  EnvPairs pairs;
  if (Has(event, kEnvVars)) {
    std::string error;
    if (!SplitEnvVars(Param(event, kEnvVars), kDelimiter, &pairs, &error)) {
      return OperationStatus::ErrorStatus("Quellix.QuellixScriptEnvVarsInvalidFormat", error);
    }
    std::string names;
    for (const auto& pair : pairs) names += (names.empty() ? "" : ", ") + pair.first;
    CLOG(INFO) << "Env variables: " << names;
  }
  CLOG(INFO) << "Will execute post script.";
  std::string output;
  size_t cut = 0;
  const int result = guest_ops_->ExecWithOutputWithEnv(script, &output, pairs, &cut);
  if (result == 0) return *OperationStatus::OK();
  return OperationStatus::UserErrorStatus(result, output, cut);
}

void EsxPostScriptOp::PostOp(OperationStatus& status, EventPtr event) {
  events_->Answer(status, event);
}

// ---- operation sets ----------------------------------------------------------------

DefaultHostOperations::DefaultHostOperations(const std::string& script_dir,
                                             const std::string& trusted_cert,
                                             const std::string& conf_dir) {
  this->script_dir = script_dir;
  this->trusted_cert = trusted_cert;
  this->conf_dir = conf_dir;
  reconfigure_op = std::make_shared<NoOp>();
  get_event_op = std::make_shared<NoEventOp>();
  post_script_op = std::make_shared<NoOp>();
}

EsxHostOperations::EsxHostOperations(const std::string& script_dir,
                                     const std::string& trusted_cert,
                                     const std::string& conf_dir,
                                     std::shared_ptr<GuestOps> guest_ops) {
  this->script_dir = script_dir;
  this->trusted_cert = trusted_cert;
  this->conf_dir = conf_dir;
  std::shared_ptr<GuestOps> guest =
      guest_ops ? std::move(guest_ops) : std::make_shared<EsxGuestInfoOps>();
  auto events = std::make_shared<EsxGetEventOp>(guest);
  reconfigure_op = std::make_shared<EsxReConfigureOp>(script_dir, trusted_cert, conf_dir, guest,
                                                      events);
  post_script_op = std::make_shared<EsxPostScriptOp>(guest, events);
  get_event_op = events;
}

}  // namespace watcher
