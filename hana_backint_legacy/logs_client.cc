/*
 * Turns the result lines of a run into one status report per managed volume. SendRequestStatus
 * finds the file named in a line, maps it to a volume and gathers the failed files there; it then
 * calls SendStatus per volume, which adds host, pid, start time and the latest error. Sending is
 * best effort: a problem ends in a WARNING and no result goes back to the caller.
 */
#include "hana_backint_legacy/logs_client.h"

#include <unistd.h>

#include <cstdio>
#include <map>
#include <sstream>

#include "hana_backint_legacy/backint_log.h"
#include "hana_backint_legacy/utils.h"

namespace sap {
namespace {

constexpr char kManagedVolumePrefix[] = "ManagedVolume:::";

bool IsSuccessKeyword(const std::string& keyword) {
  return keyword == "#SAVED" || keyword == "#RESTORED" || keyword == "#DELETED";
}

// Whether the keyword of function is followed by a backup id word before
// the file word.
bool HasBackupIdWord(const std::string& function, const std::string& keyword) {
  // A saved file's line reads keyword, id, file, while other backup lines have the file right
  // after the keyword; for delete the id is expected after any keyword.
  if (function == "backup") return keyword == "#SAVED";
  if (function == "restore") return keyword == "#RESTORED";
  if (function == "delete") return true;
  return false;
}

}  // namespace

void LogsClient::SendStatus(const std::string& backup_id, const std::string& function,
                            const std::string& mv_id, const std::string& snapshot_id,
                            const std::string& status) {
  if (mv_id.compare(0, sizeof(kManagedVolumePrefix) - 1, kManagedVolumePrefix) != 0) {
    BACKINT_LOG(WARNING) << mv_id << " is not a Managed Volume."
                         << "Not sending event and logs for it.";
    return;
  }
  const std::string reason = status == "Success" ? std::string() : backint::g_logger.LastError();
  const std::string all = backint::g_logger.AllLogs();
  // Without a tab find gives npos and the whole text is taken.
  const std::string start_time = all.substr(0, all.find('\t'));
  char host[64] = {0};
  if (gethostname(host, sizeof(host)) != 0) host[0] = '\0';
  // gethostname may leave a truncated name without its ending NUL.
  host[sizeof(host) - 1] = '\0';
  char pid[32];
  snprintf(pid, sizeof(pid), "%d", static_cast<int>(getpid()));
  if (api_client_ == nullptr || !*api_client_) {
    BACKINT_LOG(WARNING) << "Error when sending Status: no REST client";
    return;
  }
  const ApiResult r = (*api_client_)->SendBackintStatus(mv_id, snapshot_id, host, backup_id,
                                                        status, function, reason, pid, start_time);
  if (!r.ok()) BACKINT_LOG(WARNING) << "Error when sending Status: " << r.message();
}

void LogsClient::SendRequestStatus(
    const std::string& output, const std::string& snapshot_id,
    const std::unordered_map<std::string, backint::MVDetails>& mv_details,
    const std::string& function, const std::string& backup_id) {
  std::map<std::string, std::string> failed_by_volume;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string keyword, word;
    if (!(words >> keyword)) continue;
    if (HasBackupIdWord(function, keyword) && !(words >> word)) continue;
    std::string file_word;
    if (!(words >> file_word)) continue;  // no file word: nothing to report
    // Drops the first and the last character, so a quoted "/x/f" becomes /x/f.
    const std::string file =
        file_word.size() >= 2 ? file_word.substr(1, file_word.size() - 2) : std::string();
    const bool is_log = file.find("log_") != std::string::npos;
    std::string mv_id = utils::GetDbConfigForFile(file, is_log ? "LOG" : "COMPLETE", mv_details).mv_id;
    // A file that matches no database has the id #ERROR, which is not empty: it gets no second try
    // here, and SendStatus turns it away because the prefix is missing.
    if (mv_id.empty()) {
      mv_id = utils::GetDbConfigForFile(file, is_log ? "COMPLETE" : "LOG", mv_details).mv_id;
    }
    const bool success = IsSuccessKeyword(keyword);
    // An empty string stands for a volume without a failed file so far; once b and c have failed
    // it holds "b, c".
    auto it = failed_by_volume.find(mv_id);
    if (it == failed_by_volume.end()) {
      failed_by_volume.emplace(mv_id, success ? std::string() : file);
    } else if (!success) {
      it->second = it->second.empty() ? file : it->second + ", " + file;
    }
  }
  const std::string sent_snapshot = snapshot_id == "NULL" ? std::string() : snapshot_id;
  for (const auto& entry : failed_by_volume) {
    std::string status;
    if (entry.second.empty()) {
      BACKINT_LOG(INFO) << function << " successful for all files for managed_volume: "
                        << entry.first;
      status = "Success";
    } else {
      // Logged before SendStatus runs, because that takes the latest error as the reason it
      // reports.
      BACKINT_LOG(ERROR) << "Failed to " << function << " files: " << entry.second;
      status = "Failure";
    }
    SendStatus(backup_id, function, entry.first, sent_snapshot, status);
  }
}

}  // namespace sap
