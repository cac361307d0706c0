// backint::requests::DeleteRequest: SAP HANA's backint function "delete"
// (log source "delete").
//
// Input: "#EBID <backup id> <file>" per backup file; other keywords are
// logged and skipped; an "#EBID" line of another token count refuses the
// input.
//
// Run: per volume (GetMvIds, level by file name), looks the files up in the
// metadata under the volume's lock, releases it, removes each listed backup
// file (channel path + "/" + user id + "/" + backup id + "/" + file) and the
// directories it leaves empty below the channel path, then removes the
// deleted files from the metadata under the lock and rewrites it atomically;
// the lines are made after that. A listed backup file that does not exist
// (ENOENT, as a delete killed before its rewrite leaves it) loses its entry
// too and answers "#NOTFOUND"; one that cannot be examined (EIO, ESTALE...)
// is "#ERROR" and keeps file and entry. When the rewrite fails (or its lock
// cannot be taken) every line it concerns answers "#ERROR": the files are
// gone, the entries stay, and the next delete of them removes the entries.
// When the lock cannot be taken after a bounded retry, that volume's files
// and metadata are left untouched and its lines answer "#ERROR". A backup id
// or file path that would leave the user's directory is "#ERROR". A file
// not listed in a catalogue that was not read whole (a broken tail, or
// nothing readable) is "#ERROR", never "#NOTFOUND"; the rewrite of such a
// catalogue first saves its broken tail to "metadata_b".
// Lines: "#DELETED", "#NOTFOUND", "#NOTDELETED" or "#ERROR", each followed by
// " \"<id>\" \"<file>\"".
//
// Verify: none of the removed files exists any more.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "hana_backint_legacy/file_data.h"
#include "hana_backint_legacy/requests/base_request.h"

namespace backint {
namespace requests {

class DeleteRequest final : public BaseRequest {
 public:
  explicit DeleteRequest(const std::string& user_id);
  ~DeleteRequest() = default;

  bool ParseInput(const std::string& input) override;
  std::string Run(const DatabaseMap& mv_details, const std::string& snapshot_id) override;
  std::set<MVInfo> GetMvIds(const DatabaseMap& mv_details) override;
  bool Verify() override;

  // (file path, backup id) per accepted line, in input order.
  const std::vector<std::pair<std::string, std::string>>& files() const { return files_; }

 private:
  using StatusList = std::shared_ptr<std::vector<int32_t>>;
  using PathList = std::shared_ptr<std::vector<std::string>>;

  void DeleteFilesOnVolume(const MVInfo& volume, const DatabaseMap& mv_details,
                           const StatusList& statuses, const PathList& metadata_paths);
  int DeleteBackupFile(const FileData& file, const std::string& channel_path);
  void RemoveEmptyDirectories(const std::string& deleted_path, const std::string& channel_path);
  void UpdateMetadata(const StatusList& statuses, const PathList& metadata_paths);
  // True when the metadata lists none of the indexed files any more (also
  // when it did not list them); false when the lock, a whole read or the
  // rewrite failed.
  bool RemoveFromMetadata(const std::vector<size_t>& indexes, const std::string& metadata_path);
  std::string MakeOutputLine(const std::pair<std::string, std::string>& file,
                             int32_t status) const;

  std::vector<std::pair<std::string, std::string>> files_;
  std::vector<std::string> deleted_files_;
};

}  // namespace requests
}  // namespace backint
