// backint::requests::FileData: one file of a backint request, as the requests
// and a managed volume's metadata know it.
//
//  - file_name: the path as SAP HANA gave it (enclosing quotes removed,
//    backslash-escaped quotes kept); backup_id: the run's backup id, also the
//    key of its metadata entry.
//  - channel_path, metadata_path: set by the requests only; empty otherwise.
//  - channel_num: channel of the volume that holds the copy; is_file: true
//    for a regular file, false for a named pipe.
//  - status: 0 known, -2 not found, -1 error or not looked up.
//  - time: the metadata entry's start time (microseconds since the epoch);
//    0 until a metadata read sets it.
// A plain value type.
#pragma once

#include <cstdint>
#include <string>

namespace backint {
namespace requests {

struct FileData {
  FileData(const std::string& file_name_in, const std::string& backup_id_in,
           int32_t channel_num_in, bool is_file_in, int32_t status_in)
      : file_name(file_name_in),
        backup_id(backup_id_in),
        channel_num(channel_num_in),
        is_file(is_file_in),
        status(status_in) {}

  std::string file_name;
  std::string backup_id;
  std::string channel_path;
  std::string metadata_path;
  int32_t channel_num = 0;
  bool is_file = false;
  int32_t status = -1;
  int64_t time = 0;
};

}  // namespace requests
}  // namespace backint
