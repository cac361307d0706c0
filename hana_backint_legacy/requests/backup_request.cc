#include "hana_backint_legacy/requests/backup_request.h"

#include <unistd.h>

#include <exception>
#include <future>
#include <memory>
#include <system_error>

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

constexpr char kSource[] = "backup";
#define LOG_BACKUP(level) REQUEST_LOG(level, kSource)

}  // namespace

BackupRequest::BackupRequest(const std::string& user_id, const std::string& backup_id,
                             int32_t object_count, const std::string& level, int64_t start_time,
                             int32_t backup_chunk_size, int32_t max_num_workers)
    : BaseRequest(user_id),
      backup_id_(backup_id),
      object_count_(object_count),
      level_(level),
      start_time_(start_time),
      backup_chunk_size_(backup_chunk_size),
      max_num_workers_(max_num_workers) {
  (void)object_count_;
}

bool BackupRequest::ParseInput(const std::string& input) {
  std::vector<std::vector<std::string>> lines;
  if (!SplitInputLines(input, {kPipeKeyword, kFileKeyword}, &lines)) {
    LOG_BACKUP(ERROR) << "Invalid input file.";
    return false;
  }
  for (const auto& tokens : lines) {
    if (tokens[0] == kPipeKeyword || tokens[0] == kFileKeyword) {
      if (tokens.size() < 2) {
        LOG_BACKUP(ERROR) << "Invalid input file.";
        return false;
      }
      Input in;
      in.path = utils::UnquoteToken(tokens[1]);
      in.is_file = tokens[0] == kFileKeyword;
      inputs_.push_back(in);
    } else {
      LOG_BACKUP(INFO) << "Invalid input file type:" << tokens[0];
    }
  }
  LOG_BACKUP(INFO) << "Number of inputs:" << inputs_.size();
  return true;
}

std::set<MVInfo> BackupRequest::GetMvIds(const DatabaseMap& mv_details) {
  std::set<MVInfo> volumes;
  for (const Input& in : inputs_) {
    const MVInfo volume = utils::GetDbConfigForFile(in.path, level_, mv_details);
    if (volume.mv_id == kErrorKeyword) {
      LOG_BACKUP(INFO) << "Could not determine MV Id for:" << in.path << "-" << level_;
      continue;
    }
    volumes.insert(volume);
  }
  LOG_BACKUP(INFO) << "Number of Valid MV Ids for sources:" << volumes.size();
  return volumes;
}

std::string BackupRequest::DestinationPath(const std::string& channel_path,
                                           const std::string& source_path) const {
  return channel_path + "/" + user_id_ + "/" + backup_id_ + "/" + source_path;
}

std::string BackupRequest::Run(const DatabaseMap& mv_details, const std::string& snapshot_id) {
  const size_t n = inputs_.size();
  std::string output;
  std::vector<ChannelEntry> entries(n);
  std::vector<std::string> metadata_paths(n, kErrorKeyword);
  std::vector<int> results(n, 0);
  std::vector<uint64_t> sizes(n, 0);
  // The input that copies each distinct path; later inputs of the same path
  // answer from that copy.
  std::map<std::string, size_t> first_of_path;
  std::vector<size_t> copy_of(n, 0);
  // Objects refused before validation (a path that would leave the backup's
  // directory, another spelling of a pipe already read): answered "#ERROR"
  // without failing the others.
  std::vector<bool> refused(n, false);
  // The pipes (anything but a regular file) of this call by identity, and
  // the input that reads each: a second reader would split its data.
  std::map<std::pair<dev_t, ino_t>, size_t> pipes;

  const std::map<std::string, int32_t> channels = AssignChannels(mv_details);

  LOG_BACKUP(INFO) << "Validating all files and sources";
  int validation_error = 0;
  for (size_t i = 0; i < n; ++i) {
    const Input& in = inputs_[i];
    auto first = first_of_path.emplace(in.path, i);
    copy_of[i] = first.first->second;
    if (!first.second) {
      refused[i] = refused[copy_of[i]];
      entries[i] = entries[copy_of[i]];
      metadata_paths[i] = metadata_paths[copy_of[i]];
      continue;
    }
    const std::string source = utils::UnescapeQuotes(in.path);
    if (!IsSafeVolumePath(user_id_, backup_id_, source)) {
      LOG_BACKUP(ERROR) << "Refusing backup of " << in.path << ": user id " << user_id_
                        << " or backup id " << backup_id_ << " or path leaves the backup directory";
      refused[i] = true;
      continue;
    }
    const MVInfo volume = utils::GetDbConfigForFile(in.path, level_, mv_details);
    const auto channel = channels.find(in.path);
    const int32_t channel_num = channel == channels.end() ? 0 : channel->second;
    const std::string channel_path =
        utils::GetChannelPath(volume.mount_path, channel_num, volume.num_channels);
    const std::string metadata_path = utils::GetChannelPath(volume.mount_path, 0, volume.num_channels);
    int error = 0;
    if (channel_path == kErrorKeyword || metadata_path == kErrorKeyword) {
      LOG_BACKUP(ERROR) << "Cannot determine mount path for:" << in.path;
      error = -1;
    } else {
      struct stat st {};
      error = CheckSource(source, &st);
      if (error == 0 && !S_ISREG(st.st_mode)) {
        const auto pipe = pipes.emplace(std::make_pair(st.st_dev, st.st_ino), i);
        if (!pipe.second) {
          LOG_BACKUP(ERROR) << "Refusing backup of " << in.path << ": it names the pipe "
                            << inputs_[pipe.first->second].path << " already read in this call";
          refused[i] = true;
          continue;
        }
      }
      if (error == 0) error = CreateDestination(source, channel_path);
      if (error != 0) LOG_BACKUP(INFO) << "Source validation failed for " << source;
      entries[i] = ChannelEntry{channel_path, channel_num};
      metadata_paths[i] = metadata_path;
    }
    if (error != 0) {
      LOG_BACKUP(ERROR) << "Source validation failed" << " Errno: " << error;
      validation_error = error;
      break;
    }
  }

  // One copy job per distinct, accepted path.
  std::vector<size_t> jobs;
  if (validation_error == 0) {
    for (size_t i = 0; i < n; ++i) {
      if (copy_of[i] == i && !refused[i]) jobs.push_back(i);
    }
  }
  if (!jobs.empty()) {
    int32_t workers = max_num_workers_ < 1 ? 1 : max_num_workers_;
    if (static_cast<size_t>(workers) > jobs.size()) workers = static_cast<int32_t>(jobs.size());
    std::unique_ptr<utils::ThreadPool<void>> pool;
    try {
      pool = std::make_unique<utils::ThreadPool<void>>(workers, workers);
    } catch (const std::exception& e) {
      LOG_BACKUP(ERROR) << "Could not start backup workers: " << e.what();
    }
    LOG_BACKUP(INFO) << "Starting backup jobs";
    std::vector<std::shared_future<void>> handles;
    for (size_t i : jobs) {
      if (!pool) {
        results[i] = -1;
        continue;
      }
      sizes[i] = 0;
      handles.push_back(pool->AddAndGetFuture([this, i, &entries, &results, &sizes] {
        try {
          results[i] = CopyToVolume(utils::UnescapeQuotes(inputs_[i].path), entries[i], &sizes[i]);
        } catch (const std::exception& e) {
          LOG_BACKUP(ERROR) << "Backup of " << inputs_[i].path << " failed: " << e.what();
          results[i] = -1;
        }
      }));
    }
    LOG_BACKUP(INFO) << "Backing up";
    for (auto& handle : handles) {
      try {
        handle.get();
      } catch (...) {
        // The job records its own failure; nothing escapes it.
      }
    }
    LOG_BACKUP(INFO) << "Backup jobs succeeded";
  }

  LOG_BACKUP(INFO) << "create output start";
  std::vector<FileData> saved_files;
  for (size_t i = 0; i < n; ++i) {
    const size_t c = copy_of[i];
    int status = validation_error != 0 ? validation_error : results[c];
    if (refused[c]) status = -1;
    if (status == 0 && c == i) {
      FileData file(inputs_[i].path, backup_id_, entries[i].channel_num, inputs_[i].is_file, 0);
      file.channel_path = entries[i].channel_path;
      file.metadata_path = metadata_paths[i];
      saved_files.push_back(file);
      LOG_BACKUP(INFO) << "Thread backup successful for " << entries[i].channel_path
                       << " in channel " << entries[i].channel_num;
    }
    output += MakeOutputLine(inputs_[i].path, status, sizes[c]) + "\n";
  }

  LOG_BACKUP(INFO) << "metadata update start";
  if (UpdateMetadata(saved_files, snapshot_id, metadata_paths) != 0) return kErrorKeyword;
  return output;
}

std::map<std::string, int32_t> BackupRequest::AssignChannels(const DatabaseMap& mv_details) {
  std::map<std::string, int32_t> channels;
  for (const Input& in : inputs_) channels.emplace(in.path, 0);
  std::map<std::string, int32_t> next_channel;
  for (auto& entry : channels) {
    const MVInfo volume = utils::GetDbConfigForFile(entry.first, level_, mv_details);
    if (volume.mv_id == kErrorKeyword || volume.num_channels < 1) continue;
    auto next = next_channel.find(volume.mv_id);
    if (next == next_channel.end()) {
      int32_t start = 0;
      if (channels.size() < static_cast<size_t>(volume.num_channels)) {
        start = PickStartChannel(volume.mount_path, volume.num_channels);
        LOG_BACKUP(INFO) << "MV size based start channel: " << start;
      } else {
        LOG_BACKUP(INFO) << "MV start channel index: 0";
      }
      next = next_channel.emplace(volume.mv_id, start).first;
    }
    entry.second = next->second;
    next->second = (next->second + 1) % volume.num_channels;
  }
  return channels;
}

int32_t BackupRequest::PickStartChannel(const std::string& mount_path, int32_t num_channels) {
  int32_t start = utils::GetRandomNumber(num_channels);
  double best = 0.0;
  for (int32_t i = 0; i < num_channels; ++i) {
    const std::string channel_path = utils::GetChannelPath(mount_path, i, num_channels);
    const double x = utils::GetFreeSpaceFraction(channel_path);
    LOG_BACKUP(INFO) << "Path: " << channel_path << " fraction: " << static_cast<int>(x * 100);
    if (x > best) {
      best = x;
      start = i;
    }
  }
  return start;
}

int BackupRequest::CheckSource(const std::string& source_path, struct stat* st) {
  const int access = utils::CheckFileAccess(source_path, R_OK, st);
  if (access != 0) {
    LOG_BACKUP(ERROR) << "not a valid file:" << source_path << " Errno: " << access;
    return -1;
  }
  return 0;
}

int BackupRequest::CreateDestination(const std::string& source_path,
                                     const std::string& channel_path) {
  const std::string destination = DestinationPath(channel_path, source_path);
  const int created = utils::filesystem::CreateFileAndAncestors(destination, kBackupFileMode);
  if (created != 0) {
    LOG_BACKUP(ERROR) << "Unable to create backup file for: " << source_path
                      << "backup file path " << destination << " Errno: " << created;
    return -1;
  }
  const int group = SetBackupFileGroup(destination);
  if (group != 0) {
    LOG_BACKUP(WARNING) << "Could not give backup file " << destination << " the group "
                        << kBackupFileGroup << ", Errno: " << group;
  }
  return 0;
}

int BackupRequest::CopyToVolume(const std::string& source_path, const ChannelEntry& entry,
                                uint64_t* size) {
  const std::string destination = DestinationPath(entry.channel_path, source_path);
  sap::SyncDataMover mover(source_path, destination, backup_chunk_size_);
  LOG_BACKUP(INFO) << "Copying data...(" << backup_chunk_size_ << ")";
  if (mover.Move(size) != 0) {
    *size = 0;
    LOG_BACKUP(ERROR) << "Failed to copy file from source to destination. Source: "
                      << source_path << " Errno: " << -1;
    const double x = utils::GetFreeSpaceFraction(entry.channel_path);
    if (x < 0.1) {
      LOG_BACKUP(ERROR) << "Mount path " << entry.channel_path << " has exceeded "
                        << static_cast<int>((1 - x) * 100) << "% of its capacity";
    } else {
      LOG_BACKUP(INFO) << "Free space in " << entry.channel_path << " "
                       << static_cast<int>(x * 100) << "%";
    }
    return -1;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  saved_paths_.push_back(destination);
  LOG_BACKUP(INFO) << "File copy succeeded";
  return 0;
}

std::string BackupRequest::MakeOutputLine(const std::string& path, int status,
                                          uint64_t size) const {
  if (status == 0 && utils::FitsOutputLine(backup_id_, "The backup id")) {
    return std::string(kSavedKeyword) + " \"" + backup_id_ + "\" \"" + path + "\" " +
           std::to_string(size);
  }
  return std::string(kErrorKeyword) + " \"" + path + "\"";
}

int BackupRequest::UpdateMetadata(const std::vector<FileData>& saved_files,
                                  const std::string& snapshot_id,
                                  const std::vector<std::string>& metadata_paths) {
  // Every volume the run saved files on gets its entry: a run whose files
  // went to two volumes (data and log files of a run without a level, or
  // incremental files of a log run) answers "#SAVED" for all of them, so
  // each must be found in its own volume's metadata. The first volume whose
  // entry cannot be stored fails the run; later volumes are not written.
  const std::set<std::string> paths(metadata_paths.begin(), metadata_paths.end());
  for (const std::string& path : paths) {
    std::vector<FileData> files;
    for (const FileData& file : saved_files) {
      if (file.metadata_path == path) files.push_back(file);
    }
    if (files.empty()) continue;
    LOG_BACKUP(INFO) << "Update metadata for:" << path;
    const int stored = UpdateVolumeMetadata(files, path, snapshot_id);
    if (stored != 0) return stored;
  }
  return 0;
}

int BackupRequest::UpdateVolumeMetadata(const std::vector<FileData>& files,
                                        const std::string& metadata_path,
                                        const std::string& snapshot_id) {
  if (files.empty()) return 0;
  sap::MetadataHandler handler(metadata_path + "/" + user_id_);
  if (AcquireMetadataLock(&handler, kSource) != 0) return -1;
  handler.AddSnapshotEntry(files, snapshot_id, start_time_);
  const int stored = handler.Store(true);
  handler.Release();
  return stored;
}

bool BackupRequest::Verify() {
  for (const std::string& path : saved_paths_) {
    LOG_BACKUP(INFO) << "Verifying file existence " << path;
    if (utils::filesystem::Stat(path, nullptr) != 0) {
      LOG_BACKUP(ERROR) << "Verification failed, file " << path << " not found";
      return false;
    }
  }
  LOG_BACKUP(INFO) << "Successfully verified the backup request";
  return true;
}

}  // namespace requests
}  // namespace backint
