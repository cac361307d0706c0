// backint::requests::BackupRequest: SAP HANA's backint function "backup"
// (log source "backup").
//
// Input: one "#PIPE <path>" or "#FILE <path>" line per object (tokens after
// the path ignored; a keyword without a path refuses the input). Each object
// is copied as a plain file to
//   channel path + "/" + user id + "/" + backup id + "/" + path
// (the path with escaped quotes made plain) on the one volume of its level,
// the distinct paths spread round-robin over the volume's channels in path
// order. Backup files are created 0640 and given the SAP administrators'
// group "sapsys" when it exists, so that other systems' <sid>adm users can
// restore from replicated volumes; directories are created 0775.
//
// Run: validates every object first (volume known, path safe, source
// readable, destination created; the first failure answers every line
// "#ERROR" and copies nothing), then copies on a pool of min(distinct paths,
// max_num_workers) workers (at least one; no pool without objects). A path
// given twice is copied once and both lines answer from that copy. A later
// line that names, under another spelling, a pipe (anything but a regular
// file, by device and inode) already read in this call answers "#ERROR"
// and is not read: objects are kept under their spelling. Regular files
// are read per spelling. A failed
// copy (also a write refused with EPIPE) answers "#ERROR" for its object
// alone. The saved files become one metadata entry keyed by the backup id,
// appended under the volume's metadata lock; when that lock cannot be taken
// after a bounded retry, or the store fails, the whole output is "#ERROR".
// Lines: "#SAVED \"<id>\" \"<path>\" <bytes>" or "#ERROR \"<path>\"".
//
// Verify: every copied file still exists.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "hana_backint_legacy/file_data.h"
#include "hana_backint_legacy/requests/base_request.h"

namespace backint {
namespace requests {

class BackupRequest final : public BaseRequest {
 public:
  struct Input {
    std::string path;
    bool is_file = false;
  };

  BackupRequest(const std::string& user_id, const std::string& backup_id, int32_t object_count,
                const std::string& level, int64_t start_time, int32_t backup_chunk_size,
                int32_t max_num_workers);
  ~BackupRequest() = default;

  bool ParseInput(const std::string& input) override;
  std::string Run(const DatabaseMap& mv_details, const std::string& snapshot_id) override;
  std::set<MVInfo> GetMvIds(const DatabaseMap& mv_details) override;
  bool Verify() override;

  const std::vector<Input>& inputs() const { return inputs_; }

 private:
  struct ChannelEntry {
    std::string channel_path;
    int32_t channel_num = 0;
  };

  std::map<std::string, int32_t> AssignChannels(const DatabaseMap& mv_details);
  int32_t PickStartChannel(const std::string& mount_path, int32_t num_channels);
  // The source's read check (its stat in *st); 0 or -1.
  int CheckSource(const std::string& source_path, struct stat* st);
  // The backup file created empty with its directories; 0 or -1.
  int CreateDestination(const std::string& source_path, const std::string& channel_path);
  int CopyToVolume(const std::string& source_path, const ChannelEntry& entry, uint64_t* size);
  std::string MakeOutputLine(const std::string& path, int status, uint64_t size) const;
  int UpdateMetadata(const std::vector<FileData>& saved_files, const std::string& snapshot_id,
                     const std::vector<std::string>& metadata_paths);
  int UpdateVolumeMetadata(const std::vector<FileData>& files, const std::string& metadata_path,
                           const std::string& snapshot_id);
  std::string DestinationPath(const std::string& channel_path,
                              const std::string& source_path) const;

  std::string backup_id_;
  int32_t object_count_;
  std::string level_;
  std::vector<Input> inputs_;
  std::mutex mutex_;
  std::vector<std::string> saved_paths_;
  int64_t start_time_;
  int32_t backup_chunk_size_;
  int32_t max_num_workers_;
};

}  // namespace requests
}  // namespace backint
