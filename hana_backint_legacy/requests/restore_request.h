// backint::requests::RestoreRequest: SAP HANA's backint function "restore"
// (log source "restore").
//
// Input: "#NULL <file> [<destination>]" (the newest backup of the file) or
// "#EBID <backup id> <file> [<destination>]"; the destination defaults to the
// file. Other keywords are logged and skipped; a wrong token count refuses
// the input.
//
// Run: looks every file up in the metadata, log volume first, then the data
// volume (the metadata is read under its lock; when the lock cannot be taken
// after a bounded retry it is read without it), then validates every file
// (backup file readable: a listed backup file that does not exist is
// "#NOTFOUND", one that cannot be examined (EIO, ESTALE...) or read is
// "#ERROR"; a pipe destination must exist and be writable; a
// missing file destination is created 0600; a backup id or file path that
// would leave the user's directory on the volume is "#ERROR"). Only when all
// pass are the files copied, on a pool of min(files, max_num_workers)
// workers (one when any file is a log backup; at least one; no pool without
// files). SAP HANA's destination is taken as given. A copy whose reader goes
// away (EPIPE) fails that file alone.
// A catalogue that does not parse answers from the whole entries before its
// broken tail; when that part does not list the file, or nothing can be
// read, it never reads as "not found": the file is looked for on the data
// volume too and answers "#ERROR" unless that lists it (a missing catalogue
// is an empty one).
// Lines: "#RESTORED \"<id>\" \"<file>\"", "#NOTFOUND \"<file>\"" or
// "#ERROR \"<file>\"". The restore changes no metadata and names no volume.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "hana_backint_legacy/file_data.h"
#include "hana_backint_legacy/requests/base_request.h"

namespace backint {
namespace requests {

struct RestoreInput {
  std::string file_path;
  std::string backup_id;
  std::string destination;
};

class RestoreRequest final : public BaseRequest {
 public:
  RestoreRequest(const std::string& user_id, int32_t max_num_workers,
                 int32_t restore_chunk_size);
  ~RestoreRequest() = default;

  bool ParseInput(const std::string& input) override;
  std::string Run(const DatabaseMap& mv_details, const std::string& snapshot_id) override;

  const std::vector<RestoreInput>& inputs() const { return inputs_; }

 private:
  // *unreadable is set (the record's status -1) when the volume's catalogue
  // cannot be read, or is read only in part and does not list the file; a
  // missing catalogue is empty.
  FileData GetBackupDetails(const RestoreInput& input, const std::string& mount_path,
                            int32_t num_channels, bool* unreadable);
  int ValidateRestorePaths(const RestoreInput& input, const std::string& channel_path,
                           const FileData& record);
  std::vector<int> RestoreFiles(const std::vector<FileData>& records);
  int CopyData(const std::string& source, const std::string& destination);
  std::string MakeOutputLine(const FileData& record, int code) const;

  std::vector<RestoreInput> inputs_;
  int32_t max_num_workers_;
  int32_t restore_chunk_size_;
};

}  // namespace requests
}  // namespace backint
