/*
 * Deletes backup files from their volumes and takes their entries out of the metadata kept on each
 * volume's channel 0. ParseInput fills files_ with pairs, and Run goes volume by volume: it looks
 * the pairs up under the metadata lock, deletes the files without it, then takes the lock again to
 * remove the entries. Two shared vectors, statuses and metadata paths, run parallel to files_ by
 * index and carry the results between these steps. Verify reads deleted_files_, which Run fills,
 * so it belongs after Run.
 */
#include "hana_backint_legacy/requests/delete_request.h"

#include <sys/stat.h>
#include <unistd.h>

#include "hana_backint_legacy/backint_keywords.h"
#include "hana_backint_legacy/file_util.h"
#include "hana_backint_legacy/metadata_handler.h"
#include "hana_backint_legacy/requests/request_util.h"
#include "hana_backint_legacy/time_util.h"

namespace backint {
namespace requests {

namespace {

constexpr char kSource[] = "delete";
#define LOG_DELETE(level) REQUEST_LOG(level, kSource)

}  // namespace

DeleteRequest::DeleteRequest(const std::string& user_id) : BaseRequest(user_id) {}

bool DeleteRequest::ParseInput(const std::string& input) {
  std::vector<std::vector<std::string>> lines;
  if (!SplitInputLines(input, {kEbidKeyword}, &lines)) {
    LOG_DELETE(ERROR) << "Invalid input file.";
    return false;
  }
  for (const auto& tokens : lines) {
    if (tokens[0] != kEbidKeyword) {
      LOG_DELETE(INFO) << "Invalid input line type:" << tokens[0];
      continue;
    }
    if (tokens.size() != 3) {
      LOG_DELETE(ERROR) << "Invalid input file.";
      return false;
    }
    // The input gives the backup id before the path; the pair is stored the other way round, so
    // first is the path and second the id from here on.
    files_.emplace_back(utils::UnquoteToken(tokens[2]), utils::UnquoteToken(tokens[1]));
  }
  return true;
}

// A path whose volume cannot be determined is left out, so Run does not visit it and its status
// stays at the initial -1.
std::set<MVInfo> DeleteRequest::GetMvIds(const DatabaseMap& mv_details) {
  std::set<MVInfo> volumes;
  for (const auto& file : files_) {
    const MVInfo volume = utils::GetDbConfigForFile(file.first, kNotFoundKeyword, mv_details);
    if (volume.mv_id == kErrorKeyword) {
      LOG_DELETE(INFO) << "Could not determine MV Id for:" << file.first;
      continue;
    }
    volumes.insert(volume);
  }
  LOG_DELETE(INFO) << "Number of backup locations: " << volumes.size();
  return volumes;
}

std::string DeleteRequest::Run(const DatabaseMap& mv_details, const std::string&) {
  std::string output;
  // -1 and kErrorKeyword stand for "not attempted": a file that no later step reaches is answered
  // as an error, and UpdateMetadata passes over its path.
  auto statuses = std::make_shared<std::vector<int32_t>>(files_.size(), -1);
  auto metadata_paths = std::make_shared<std::vector<std::string>>(files_.size(), kErrorKeyword);
  for (const MVInfo& volume : GetMvIds(mv_details)) {
    DeleteFilesOnVolume(volume, mv_details, statuses, metadata_paths);
  }
  LOG_DELETE(INFO) << "Start metadata update";
  // The lines come after the update: a removal that did not reach the
  // metadata must not be answered as done.
  UpdateMetadata(statuses, metadata_paths);
  for (size_t i = 0; i < files_.size(); ++i) {
    output += MakeOutputLine(files_[i], (*statuses)[i]) + "\n";
  }
  return output;
}

void DeleteRequest::DeleteFilesOnVolume(const MVInfo& volume, const DatabaseMap& mv_details,
                                        const StatusList& statuses,
                                        const PathList& metadata_paths) {
  // The metadata is opened on channel 0 whichever channel holds the backup; data.channel_num picks
  // the file's own channel further down.
  const std::string metadata_path = utils::GetChannelPath(volume.mount_path, 0, volume.num_channels);
  if (metadata_path == kErrorKeyword) {
    LOG_DELETE(ERROR) << "Invalid metadata mount path";
    return;
  }
  sap::MetadataHandler handler(metadata_path + "/" + user_id_);
  if (AcquireMetadataLock(&handler, kSource) != 0) {
    // Without the lock nothing of this volume is touched; its lines stay
    // "#ERROR".
    LOG_DELETE(ERROR) << "Leaving the backups of mv " << volume.mv_id
                      << " untouched: metadata lock not taken";
    return;
  }
  // A catalogue not read whole cannot say that a backup is not listed.
  const bool whole = handler.Load() == 0;
  std::vector<std::pair<FileData, size_t>> found;
  for (size_t i = 0; i < files_.size(); ++i) {
    const MVInfo file_volume =
        utils::GetDbConfigForFile(files_[i].first, kNotFoundKeyword, mv_details);
    if (file_volume.mv_id != volume.mv_id) continue;
    FileData data("", "", 0, false, -1);
    if (handler.GetFileEntry(files_[i].first, files_[i].second, &data)) {
      found.emplace_back(data, i);
    } else {
      LOG_DELETE(WARNING) << "File " << files_[i].first << " not found in metadata"
                          << " mount path " << metadata_path << " mv id " << volume.mv_id;
      if (whole) {
        (*statuses)[i] = -2;
      } else {
        LOG_DELETE(ERROR) << "Backup of " << files_[i].first
                          << " not known: the metadata cannot be read whole";
        (*statuses)[i] = -1;
      }
    }
  }
  // The lock covers the lookup alone and is not held during the deletes. RemoveFromMetadata loads
  // the catalogue afresh under its own lock, so its rewrite does not start from the entries read
  // here.
  handler.Release();
  for (const auto& entry : found) {
    const FileData& data = entry.first;
    const size_t i = entry.second;
    // No metadata path is set on this branch, so the -2 reaches the answer but UpdateMetadata
    // attempts no removal for it.
    if (data.backup_id.empty() && data.file_name.empty()) {
      LOG_DELETE(WARNING) << "Empty file data even when file is found in mv " << volume.mv_id
                          << " mount path " << metadata_path;
      (*statuses)[i] = -2;
      continue;
    }
    const std::string channel_path =
        utils::GetChannelPath(volume.mount_path, data.channel_num, volume.num_channels);
    const int rc = DeleteBackupFile(data, channel_path);
    if (rc != 0) {
      LOG_DELETE(INFO) << "Delete file failed for " << data.file_name << " in mount path "
                       << channel_path;
    }
    (*statuses)[i] = rc;
    (*metadata_paths)[i] = metadata_path;
  }
}

// Returns the status that MakeOutputLine translates. When the same pair is given twice, both are
// looked up before the first delete: the first turn returns 0, the second finds the file gone and
// returns -2, and both indexes go on to the metadata update.
int DeleteRequest::DeleteBackupFile(const FileData& file, const std::string& channel_path) {
  const std::string plain_name = utils::UnescapeQuotes(file.file_name);
  // The check runs on the unescaped name because that is the name put into the path below.
  if (channel_path == kErrorKeyword || !IsSafeVolumePath(user_id_, file.backup_id, plain_name)) {
    LOG_DELETE(ERROR) << "Refusing delete of " << file.file_name << ": user id " << user_id_
                      << " or backup id " << file.backup_id
                      << " or path leaves the backup directory";
    return -1;
  }
  const std::string path = channel_path + "/" + user_id_ + "/" +
                           file.backup_id + "/" + plain_name;
  const int before = utils::CheckFileAccess(path, W_OK);
  if (before == -2) {
    // Listed but gone: an earlier delete removed it and did not get to the
    // metadata. The entry goes now, so that no later call lists or looks
    // for the backup.
    LOG_DELETE(INFO) << "Backup file " << path << " is gone; its metadata entry is removed";
    RemoveEmptyDirectories(path, channel_path);
    return -2;
  }
  if (before != 0) return before;
  const int removed = utils::filesystem::DeleteFile(path);
  // The file's state after the call outranks DeleteFile's own result: 0 or -4 here counts as still
  // present and gives -3, whatever removed says.
  const int after = utils::CheckFileAccess(path, W_OK);
  if (after == 0 || after == -4) {
    LOG_DELETE(INFO) << "file not deleted: " << path << " Errno: " << after;
    return -3;
  }
  if (removed != 0) {
    LOG_DELETE(ERROR) << "error deleting file: " << path << " Errno: " << removed;
    return -1;
  }
  LOG_DELETE(INFO) << "Successfully deleted: " << path;
  deleted_files_.push_back(path);
  RemoveEmptyDirectories(path, channel_path);
  return 0;
}

// Climbs from the file's directory towards the channel and removes what is empty. For channel /c
// and file /c/u/b/d/f it tries /c/u/b/d, /c/u/b and /c/u, and stops at /c or at the first
// directory it cannot remove. When stat fails on the channel nothing is removed, since the
// stopping point is unknown.
void DeleteRequest::RemoveEmptyDirectories(const std::string& deleted_path,
                                           const std::string& channel_path) {
  struct stat channel;
  const bool have_channel = stat(channel_path.c_str(), &channel) == 0;
  std::string directory = utils::filesystem::GetDirName(deleted_path);
  while (have_channel && directory != "/" && directory != ".") {
    struct stat st;
    if (lstat(directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) break;
    // Device and inode identify the channel even when its path is spelled differently, for
    // instance with a trailing slash.
    if (st.st_dev == channel.st_dev && st.st_ino == channel.st_ino) break;
    // rmdir refuses a directory that is not empty.
    if (rmdir(directory.c_str()) != 0) break;
    directory = utils::filesystem::GetDirName(directory);
  }
  LOG_DELETE(INFO) << "Deleted empty directories from " << deleted_path;
}

void DeleteRequest::UpdateMetadata(const StatusList& statuses, const PathList& metadata_paths) {
  const std::set<std::string> paths(metadata_paths->begin(), metadata_paths->end());
  for (const std::string& path : paths) {
    if (path == kErrorKeyword) continue;
    // Deleted now (0), or listed with its backup file already gone (-2 after
    // an attempt: the metadata path is set only for attempted entries).
    std::vector<size_t> indexes;
    for (size_t i = 0; i < files_.size(); ++i) {
      const int32_t status = (*statuses)[i];
      if ((status == 0 || status == -2) && (*metadata_paths)[i] == path) indexes.push_back(i);
    }
    if (!indexes.empty() && !RemoveFromMetadata(indexes, path)) {
      // The files are gone but still listed: the next delete of them
      // finds them missing and finishes the removal.
      LOG_DELETE(ERROR) << "Metadata at " << path << " not updated; " << indexes.size()
                        << " deleted file(s) stay listed and answer #ERROR";
      // The whole batch falls back to -1, including entries that were -2, because Run builds its
      // answer lines from these values afterwards.
      for (size_t i : indexes) (*statuses)[i] = -1;
      continue;
    }
    LOG_DELETE(INFO) << "Deleted files from metadata at " << path;
  }
}

// An entry missing from a catalogue read whole counts as already removed, which covers the second
// line of a duplicate pair. One unknown entry makes the result false for all the indexes, even
// when the others were removed and stored.
bool DeleteRequest::RemoveFromMetadata(const std::vector<size_t>& indexes,
                                       const std::string& metadata_path) {
  sap::MetadataHandler handler(metadata_path + "/" + user_id_);
  if (AcquireMetadataLock(&handler, kSource) != 0) {
    LOG_DELETE(ERROR) << "Metadata of " << metadata_path
                      << " not updated: metadata lock not taken";
    return false;
  }
  // What a catalogue not read whole does not list may be in its tail.
  const bool whole = handler.Load() == 0;
  bool removed = false;
  bool unknown = false;
  for (size_t i : indexes) {
    if (handler.RemoveFile(files_[i].second, files_[i].first)) {
      removed = true;
    } else if (!whole) {
      unknown = true;
    }
  }
  int stored = 0;
  if (removed) {
    stored = handler.Store(false);
    if (stored != 0) {
      LOG_DELETE(ERROR) << "Rewrite of the metadata of " << metadata_path
                        << " failed: " << stored;
    }
  } else {
    LOG_DELETE(INFO) << "No files deleted from metadata";
  }
  handler.Release();
  if (unknown) {
    LOG_DELETE(ERROR) << "Entries to remove not in the readable part of the metadata of "
                      << metadata_path;
  }
  return stored == 0 && !unknown;
}

// The pair holds path then backup id, but the line prints the id first: {"/a", "7"} with status 0
// gives the deleted keyword, then "7" "/a". A code without a branch, such as -4, keeps the error
// keyword.
std::string DeleteRequest::MakeOutputLine(const std::pair<std::string, std::string>& file,
                                          int32_t status) const {
  const char* keyword = kErrorKeyword;
  if (status == 0) {
    keyword = kDeletedKeyword;
  } else if (status == -2) {
    keyword = kNotFoundKeyword;
  } else if (status == -3) {
    keyword = kNotDeletedKeyword;
  }
  return std::string(keyword) + " \"" + file.second + "\" \"" + file.first + "\"";
}

// Files found already gone are not in deleted_files_, so only removals made by this request are
// checked; with none the result is true.
bool DeleteRequest::Verify() {
  for (const std::string& path : deleted_files_) {
    if (utils::filesystem::Stat(path, nullptr) == 0) {
      LOG_DELETE(ERROR) << "Delete verification failed. " << "File " << path
                        << " is present in MV";
      return false;
    }
  }
  LOG_DELETE(INFO) << "Successfully verified delete request";
  return true;
}

}  // namespace requests
}  // namespace backint
