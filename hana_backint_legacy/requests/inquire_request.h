// backint::requests::InquireRequest: SAP HANA's backint function "inquire"
// (log source "inquire").
//
// Input: "#NULL" (every backup), "#NULL <file>" (every backup of the file) or
// "#EBID <backup id> <file>" (does the backup hold the file). Other keywords
// are logged and skipped; a wrong token count refuses the input.
//
// Run: answers every query from the volumes' metadata (read under the
// metadata lock; when the lock cannot be taken after a bounded retry it is
// read without it), a file's log volume first and its data volume when the
// log volume has no answer. Each query gives a block of lines, newest backup
// first, followed by "\n": "#BACKUP \"<id>\" \"<file>\"", "#NOTFOUND ..." or
// "#ERROR \"<file>\"". A catalogue that does not parse answers from the
// whole entries before its broken tail. A catalogue that a query needs
// but that yields nothing for it (nothing readable, or only a readable part
// that does not list it) never reads as "not found": an id query not found
// elsewhere answers "#ERROR \"<file>\"", and a file or list-all query ends
// its block with one such line (the file empty for list-all) after what the
// other catalogues gave. A missing catalogue is an empty one. An inquiry
// changes nothing and names no volume.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "hana_backint_legacy/file_data.h"
#include "hana_backint_legacy/requests/base_request.h"

namespace backint {
namespace requests {

class InquireRequest final : public BaseRequest {
 public:
  explicit InquireRequest(const std::string& user_id);
  ~InquireRequest() = default;

  bool ParseInput(const std::string& input) override;
  std::string Run(const DatabaseMap& mv_details, const std::string& snapshot_id) override;

  // (file name, backup id) per query, in input order.
  const std::vector<std::pair<std::string, std::string>>& queries() const { return queries_; }

 private:
  // The entries of one volume; *unreadable set (the list empty) when its
  // catalogue cannot be read, or is read only in part and lists nothing for
  // the query. A missing catalogue is empty.
  std::vector<FileData> QueryMetadata(const std::pair<std::string, std::string>& query,
                                      const std::string& mount_path, int32_t num_channels,
                                      bool* unreadable);
  std::string FormatResults(const std::vector<FileData>& results) const;

  std::vector<std::pair<std::string, std::string>> queries_;
};

}  // namespace requests
}  // namespace backint
