/*
 * Restores backed-up files by copying them from a volume to the destinations named in the input.
 * ParseInput fills inputs_ and must come before Run, which works in two passes: GetBackupDetails
 * and ValidateRestorePaths resolve and check the inputs, then RestoreFiles copies, but only if no
 * input failed. The vectors of records, statuses and codes run parallel to inputs_, so an index
 * means the same input throughout. In them -1 stands for an error and -2 for not found, and
 * MakeOutputLine turns each code into one output line.
 */
#include "hana_backint_legacy/requests/restore_request.h"

#include <unistd.h>

#include <exception>
#include <future>
#include <map>
#include <memory>
#include <utility>

#include "hana_backint_legacy/backint_keywords.h"
#include "hana_backint_legacy/file_util.h"
#include "hana_backint_legacy/include/utils/thread_pool.h"
#include "hana_backint_legacy/metadata_handler.h"
#include "hana_backint_legacy/requests/request_util.h"
#include "hana_backint_legacy/sync_data_mover.h"
#include "hana_backint_legacy/time_util.h"

namespace backint {
namespace requests {

namespace {

constexpr char kSource[] = "restore";
#define LOG_RESTORE(level) REQUEST_LOG(level, kSource)

// Starts at status -1, so a lookup that returns early counts as an error and not as a hit.
FileData FreshRecord() { return FileData("", "", 0, false, -1); }

}  // namespace

// The worker limit is stored as given, even when zero or negative; RestoreFiles clamps it when it
// sizes the pool.
RestoreRequest::RestoreRequest(const std::string& user_id, int32_t max_num_workers,
                               int32_t restore_chunk_size)
    : BaseRequest(user_id),
      max_num_workers_(max_num_workers),
      restore_chunk_size_(restore_chunk_size) {}

bool RestoreRequest::ParseInput(const std::string& input) {
  std::vector<std::vector<std::string>> lines;
  if (!SplitInputLines(input, {kNullKeyword, kEbidKeyword}, &lines)) {
    LOG_RESTORE(ERROR) << "Invalid input file.";
    return false;
  }
  for (const auto& tokens : lines) {
    RestoreInput in;
    if (tokens[0] == kNullKeyword) {
      // The count includes the keyword: 2 tokens are a file alone, 3 a file with its destination.
      if (tokens.size() != 2 && tokens.size() != 3) {
        LOG_RESTORE(ERROR) << "Invalid input file.";
        return false;
      }
      in.file_path = utils::UnquoteToken(tokens[1]);
      in.destination = utils::UnquoteToken(tokens.size() == 3 ? tokens[2] : tokens[1]);
    } else if (tokens[0] == kEbidKeyword) {
      if (tokens.size() != 3 && tokens.size() != 4) {
        LOG_RESTORE(ERROR) << "Invalid input file.";
        return false;
      }
      in.backup_id = utils::UnquoteToken(tokens[1]);
      in.file_path = utils::UnquoteToken(tokens[2]);
      in.destination = utils::UnquoteToken(tokens.size() == 4 ? tokens[3] : tokens[2]);
    } else {
      LOG_RESTORE(INFO) << "Invalid file type" << tokens[0];
      continue;
    }
    inputs_.push_back(in);
  }
  return true;
}

std::string RestoreRequest::Run(const DatabaseMap& mv_details, const std::string&) {
  const size_t n = inputs_.size();
  std::vector<FileData> records(n, FreshRecord());
  std::vector<int> statuses(n, 0);
  LOG_RESTORE(INFO) << "Start validation of sources";
  bool validation_failed = false;
  for (size_t i = 0; i < n; ++i) {
    const RestoreInput& in = inputs_[i];
    const MVInfo log = utils::GetDbConfigForFile(in.file_path, kLevelLog, mv_details);
    const MVInfo data = utils::GetDbConfigForFile(in.file_path, kLevelComplete, mv_details);
    // Both volumes must resolve, even though the log volume alone might list the file; otherwise
    // neither catalogue is read.
    if (log.mount_path == kErrorKeyword || data.mount_path == kErrorKeyword) {
      statuses[i] = -1;
      // No lookup fills this record, so the name its output line needs is set here.
      records[i].file_name = in.file_path;
    } else {
      // A catalogue that cannot be read does not say "not found": the file
      // is then looked for on the data volume, and is an error when that
      // does not list it either.
      bool unreadable = false;
      LOG_RESTORE(INFO) << "Search log MV";
      records[i] = GetBackupDetails(in, log.mount_path, log.num_channels, &unreadable);
      if (records[i].status == -2 || unreadable) {
        LOG_RESTORE(INFO) << "Search data MV";
        // The flag outlives the first call. If the log catalogue is unreadable and the data volume
        // lists the file with status 0, the restore goes on; if the data volume answers -2, the
        // test below makes it an error instead of "not found".
        records[i] = GetBackupDetails(in, data.mount_path, data.num_channels, &unreadable);
      }
      // Set after the lookups because each of them replaces the whole record. RestoreFiles builds
      // the source path from this name and MakeOutputLine prints it.
      records[i].file_name = in.file_path;
      if (unreadable && records[i].status != 0) {
        LOG_RESTORE(ERROR) << "Backup of " << in.file_path
                           << " not known: a metadata file it may be listed in cannot be read";
        statuses[i] = -1;
      } else {
        // This check can already create a destination file, before the later inputs have been
        // looked at.
        statuses[i] = ValidateRestorePaths(in, records[i].channel_path, records[i]);
      }
    }
    if (statuses[i] != 0) {
      LOG_RESTORE(ERROR) << "Source validation failed";
      validation_failed = true;
    }
  }
  std::vector<int> codes(n, -1);
  if (validation_failed) {
    // Nothing is copied once one input has failed, so inputs that passed are answered as errors
    // too: statuses 0, -2, -1 become codes -1, -2, -1.
    for (size_t i = 0; i < n; ++i) codes[i] = statuses[i] == -2 ? -2 : -1;
  } else {
    codes = RestoreFiles(records);
  }
  std::string output;
  for (size_t i = 0; i < n; ++i) output += MakeOutputLine(records[i], codes[i]) + "\n";
  return output;
}

FileData RestoreRequest::GetBackupDetails(const RestoreInput& input, const std::string& mount_path,
                                          int32_t num_channels, bool* unreadable) {
  FileData record = FreshRecord();
  const std::string metadata_path = utils::GetChannelPath(mount_path, 0, num_channels);
  if (metadata_path == kErrorKeyword) {
    LOG_RESTORE(ERROR) << "Invalid metadata mount path";
    return record;
  }
  record.backup_id = input.backup_id;
  LOG_RESTORE(INFO) << "Get backup details";
  sap::MetadataHandler handler(metadata_path + "/" + user_id_);
  const CatalogueRead read = ReadMetadata(&handler, kSource);
  if (read == CatalogueRead::kUnreadable) {
    *unreadable = true;
    record.status = -1;
    return record;
  }
  if (!input.backup_id.empty()) {
    LOG_RESTORE(INFO) << "query for:" << input.backup_id;
    if (!handler.GetFileEntry(input.file_path, input.backup_id, &record)) {
      LOG_RESTORE(INFO) << "File not found" << input.file_path;
      record.status = -2;
    } else {
      LOG_RESTORE(INFO) << "Found file with type " << (record.is_file ? 1 : 0)
                        << ", channel_num " << record.channel_num;
    }
  } else {
    LOG_RESTORE(INFO) << "query for:" << input.file_path;
    // Without an id in the input, the whole record comes from the catalogue, including the backup
    // id that later forms part of the source path.
    record = handler.GetLatestFileEntry(input.file_path);
  }
  // What the readable part of a broken catalogue does not list may be in
  // its unreadable tail.
  if (read == CatalogueRead::kPartial && record.status != 0) {
    LOG_RESTORE(ERROR) << "Backup of " << input.file_path
                       << " not in the readable part of the metadata of " << handler.directory();
    *unreadable = true;
    // Drops whatever the lookup filled in: the record is back at status -1 with only the requested
    // id.
    record = FreshRecord();
    record.backup_id = input.backup_id;
    return record;
  }
  // The catalogue is read from channel 0, but the backup file may lie on another channel, so its
  // path follows the entry's own channel number. A record of status -2 passes here too; its path
  // goes unused, because ValidateRestorePaths returns before it.
  record.channel_path = utils::GetChannelPath(mount_path, record.channel_num, num_channels);
  LOG_RESTORE(INFO) << "Get backup details success";
  return record;
}

// Returns 0, -1 or -2. The order of the checks matters: status and id are settled before they go
// into a path, and the path is checked before the file system is touched.
int RestoreRequest::ValidateRestorePaths(const RestoreInput& input,
                                         const std::string& channel_path,
                                         const FileData& record) {
  if (record.status == -2) {
    LOG_RESTORE(INFO) << "file backup id not found in metadata.";
    return -2;
  }
  // One way to get here is an invalid metadata path, for which GetBackupDetails returns a fresh
  // record without an id.
  if (record.backup_id.empty()) {
    LOG_RESTORE(ERROR) << "Error processing metadata file.";
    return -1;
  }
  if (!IsSafeVolumePath(user_id_, record.backup_id, utils::UnescapeQuotes(input.file_path))) {
    LOG_RESTORE(ERROR) << "Refusing restore of " << input.file_path << ": user id " << user_id_
                       << " or backup id " << record.backup_id
                       << " or path leaves the backup directory";
    return -1;
  }
  const std::string source = utils::UnescapeQuotes(channel_path + "/" + user_id_ + "/" +
                                                   record.backup_id + "/" + input.file_path);
  const std::string destination = utils::UnescapeQuotes(input.destination);
  // The result is 0 or a negated errno. -2 is -ENOENT and equals the code for "not found", so a
  // missing backup file gives -2, while for example -13 (EACCES) gives -1.
  const int readable = utils::CheckFileAccess(source, R_OK);
  if (readable != 0) {
    LOG_RESTORE(ERROR) << "file exists in metadata but not in backup(or no read permissions):"
                       << source << " Errno: " << readable;
    // Only a file that is not there is "not found"; one that cannot be
    // examined or read now may restore on the next call.
    return readable == -2 ? -2 : -1;
  }
  const int writable = utils::CheckFileAccess(destination, W_OK);
  // A missing file can be created, but a pipe made here would have no reader at its other end, so
  // a pipe that is absent or not writable ends the validation.
  if (record.is_file) {
    if (writable != 0) {
      LOG_RESTORE(INFO) << "destination file does not exist. creating new file:" << destination;
      utils::filesystem::CreateFile(destination, kRestoredFileMode);
    }
  } else if (writable != 0) {
    LOG_RESTORE(ERROR) << "destination pipe does not exist or no write permissions:"
                       << destination << " Errno: " << writable;
    return -1;
  }
  LOG_RESTORE(INFO) << "Restore paths validation success";
  return 0;
}

std::vector<int> RestoreRequest::RestoreFiles(const std::vector<FileData>& records) {
  const size_t n = inputs_.size();
  std::vector<int> results(n, -2);
  if (n == 0) return results;
  // With 3 inputs, a limit of 8 gives 3 workers and a limit of 0 gives 1.
  int32_t workers = max_num_workers_ < 1 ? 1 : max_num_workers_;
  if (static_cast<size_t>(workers) > n) workers = static_cast<int32_t>(n);
  for (const FileData& record : records) {
    if (record.file_name.find(kLogBackupMarker) != std::string::npos) workers = 1;
  }
  // One copy per distinct (source, destination); repeated lines answer from it.
  std::vector<std::string> sources(n), destinations(n);
  std::map<std::pair<std::string, std::string>, size_t> first_of;
  std::vector<size_t> copy_of(n);
  for (size_t i = 0; i < n; ++i) {
    sources[i] = utils::UnescapeQuotes(records[i].channel_path + "/" + user_id_ + "/" +
                                       records[i].backup_id + "/" + records[i].file_name);
    destinations[i] = utils::UnescapeQuotes(inputs_[i].destination);
    // emplace keeps an existing key, so every index maps to the first input with the same source
    // and destination. If inputs 0 and 2 are equal, copy_of is 0, 1, 0: two jobs run, and no two
    // workers write the same pair at once. Different sources with one destination remain separate
    // jobs.
    copy_of[i] = first_of.emplace(std::make_pair(sources[i], destinations[i]), i).first->second;
  }
  std::unique_ptr<utils::ThreadPool<void>> pool;
  try {
    pool = std::make_unique<utils::ThreadPool<void>>(workers, workers);
  } catch (const std::exception& e) {
    LOG_RESTORE(ERROR) << "Could not start restore workers: " << e.what();
    // No copy has begun at this point, so each input is answered as an error.
    return std::vector<int>(n, -1);
  }
  LOG_RESTORE(INFO) << "Start restore jobs";
  std::vector<std::shared_future<void>> handles;
  for (size_t i = 0; i < n; ++i) {
    if (copy_of[i] != i) continue;
    // The job holds references to local vectors, so all futures must be waited for before this
    // method returns. Each job writes only its own element of results, and the vector is not
    // resized meanwhile, so no lock is needed.
    handles.push_back(pool->AddAndGetFuture([this, i, &sources, &destinations, &results] {
      try {
        results[i] = CopyData(sources[i], destinations[i]);
      } catch (const std::exception& e) {
        LOG_RESTORE(ERROR) << "Restore of " << sources[i] << " failed: " << e.what();
        // The failure is recorded for this input alone; the other copies go on.
        results[i] = -1;
      }
    }));
  }
  LOG_RESTORE(INFO) << "Restoring...";
  for (auto& handle : handles) {
    try {
      handle.get();
    } catch (...) {
      // The job records its own failure; nothing escapes it.
    }
  }
  LOG_RESTORE(INFO) << "All restore jobs ended";
  pool.reset();
  // Works in place because copy_of[i] is never greater than i and a first occurrence maps to
  // itself, so the value read is already final.
  for (size_t i = 0; i < n; ++i) results[i] = results[copy_of[i]];
  return results;
}

int RestoreRequest::CopyData(const std::string& source, const std::string& destination) {
  sap::SyncDataMover mover(source, destination, restore_chunk_size_);
  LOG_RESTORE(INFO) << "Copying data...(" << restore_chunk_size_ << ")";
  uint64_t bytes = 0;
  const int rc = mover.Move(&bytes);
  if (rc < 0) LOG_RESTORE(INFO) << "Data copy failed.";
  return rc;
}

// The file name is the one Run took from the input, so each line matches its request even when the
// lookup found no entry.
std::string RestoreRequest::MakeOutputLine(const FileData& record, int code) const {
  if (code == -1) return std::string(kErrorKeyword) + " \"" + record.file_name + "\"";
  if (code == -2) return std::string(kNotFoundKeyword) + " \"" + record.file_name + "\"";
  // The id may come from the volume's catalogue, which others can write.
  if (!utils::FitsOutputLine(record.backup_id, "The backup id of " + record.file_name)) {
    return std::string(kErrorKeyword) + " \"" + record.file_name + "\"";
  }
  return std::string(kRestoredKeyword) + " \"" + record.backup_id + "\" \"" + record.file_name +
         "\"";
}

}  // namespace requests
}  // namespace backint
