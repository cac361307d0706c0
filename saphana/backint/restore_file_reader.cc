// The restore file reader: prepare, type, chunked read with back-off, the
// destination's writer and finish.
#include "saphana/backint/restore_file_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <initializer_list>

#include "kvsnapshot_constants.h"
#include "saphana/backint/backint_io.h"
#include "saphana/backint/multi_process_logger.h"
#include "utils/filesystem.h"
#include "utils/retry.h"

namespace saphana {
namespace backint {

namespace {

// Restores one backed-up file: it obtains a handle from the service, reads the data in chunks and
// writes them to a destination. PrepareFileRestore must come first, since reading, looking up the
// type and finishing depend on the handle or tag it stores; a successful FinishFileRestore clears
// both. WriteContentsToDestination opens a DestinationStream, and ReadFileContents passes each
// chunk through a callback into it. The stream gathers write and close errors as state bits, which
// the reader turns into a status. On a failure or exception a partial regular file is discarded.
constexpr char kBackintLogSource[] = "saphana/backint/restore_file_reader";
constexpr char kPipe[] = "#PIPE";
constexpr char kNoHandle[] = "File handle not set.PrepareFileRestore has be be called first.";

std::string StateText(int state) {
  return std::string(" ERR: badbit:") + ((state & DestinationStream::kBad) ? "1" : "0") +
         ", eof:" + ((state & DestinationStream::kEof) ? "1" : "0") +
         ", rdstate:" + std::to_string(state);
}

}  // namespace

DestinationStream::DestinationStream(const std::string& path) {
  do {
    // A new file gets mode 0600 at most; an existing regular file keeps its mode and loses its
    // contents here. For a FIFO the open waits until a reader is there, and a signal during that
    // wait leads to another try.
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  } while (fd_ < 0 && errno == EINTR);
  if (fd_ < 0) {
    state_ = kFail;
    return;
  }
  struct stat st;
  regular_ = ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode);
  if (regular_) {
    // Device and inode identify the opened file, so Discard can later tell whether the path still
    // names it.
    dev_ = st.st_dev;
    ino_ = st.st_ino;
  }
}

DestinationStream::~DestinationStream() {
  if (fd_ >= 0) ::close(fd_);
  if (kept_fd_ >= 0) ::close(kept_fd_);
}

// Errors are recorded, not returned: the caller must look at rdstate. Short writes continue where
// they stopped, so with 10 bytes and a first write of 6 the next call passes the last 4.
void DestinationStream::Write(const std::string& data) {
  if (fd_ < 0) {
    state_ |= kBad;
    return;
  }
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      state_ |= kBad;
      return;
    }
  }
}

// Returns true when the partial file was emptied, or when it was deleted and had no other name. A
// destination that is not a regular file, such as a pipe, gives false at once and is left alone.
bool DestinationStream::Discard(const std::string& path) {
  if (!regular_) return false;
  // The opened file is emptied first, through its descriptor: whatever
  // names it has (a hard link, a name it was renamed to), none keeps the
  // partial data.
  bool emptied = false;
  // After a failed write fd_ is still open; after a failed Close just kept_fd_ is left.
  const int fd = fd_ >= 0 ? fd_ : kept_fd_;
  if (fd >= 0) {
    int rc;
    do {
      rc = ::ftruncate(fd, 0);
    } while (rc != 0 && errno == EINTR);
    emptied = rc == 0;
    if (!emptied) {
      BACKINT_LOG(WARNING) << "Could not empty the partial destination opened as " << path
                           << ". Error: " << -errno;
    }
  }
  struct stat named = {};
  // lstat looks at the name itself, so a symbolic link at path does not match and is not deleted,
  // even if it leads to the opened file.
  const bool same = ::lstat(path.c_str(), &named) == 0 && S_ISREG(named.st_mode) &&
                    named.st_dev == dev_ && named.st_ino == ino_;
  bool removed = false;
  if (same) {
    removed = utils::filesystem::DeleteFile(path) == 0;
    if (removed) {
      BACKINT_LOG(INFO) << "Removed the partial destination " << path;
    } else {
      BACKINT_LOG(WARNING) << "Could not remove the partial destination " << path;
    }
  } else if (emptied) {
    BACKINT_LOG(INFO) << "Emptied the partial destination opened as " << path
                      << "; the path no longer names it";
  } else {
    BACKINT_LOG(WARNING) << "The partial destination opened as " << path
                         << " is no longer named by it; it is left as it is";
  }
  for (int* open : {&fd_, &kept_fd_}) {
    if (*open >= 0) {
      ::close(*open);
      *open = -1;
    }
  }
  // The link count was read before the deletion, so 1 means the last name is gone. With 2, another
  // name still holds the data unless the truncation worked.
  return emptied || (removed && named.st_nlink <= 1);
}

void DestinationStream::Close() {
  if (fd_ < 0) {
    state_ |= kFail;
    return;
  }
  // A close that fails (a write-back error of the volume) leaves the file
  // with what was written; a second descriptor lets Discard still empty it.
  const int kept = regular_ ? ::fcntl(fd_, F_DUPFD_CLOEXEC, 0) : -1;
  const int rc = ::close(fd_);
  // The descriptor is given up even when close fails, because Linux releases its number regardless
  // and a second close could hit a file opened since. Calling Close again then sets kFail.
  fd_ = -1;
  if (rc != 0) {
    state_ |= kFail;
    kept_fd_ = kept;
  } else if (kept >= 0) {
    ::close(kept);
  }
}

RestoreFileReader::RestoreFileReader(
    std::shared_ptr<kvsnapshot::client::KVSnapshotClientInterface> client, int32_t chunk_size,
    std::string super_group_id, std::string file_name, std::string backup_id,
    int32_t max_api_attempts, int32_t backoff_min_ms, int32_t backoff_max_ms)
    : client_(std::move(client)),
      chunk_size_(chunk_size),
      super_group_id_(std::move(super_group_id)),
      file_name_(std::move(file_name)),
      backup_id_(std::move(backup_id)),
      max_api_attempts_(max_api_attempts),
      backoff_min_ms_(backoff_min_ms),
      backoff_max_ms_(backoff_max_ms) {}

// Asks the service for the handle and the backup id of the restore. Neither is stored until the
// response status is ok, so a failed call can be repeated; a call while a handle is held is
// refused.
utils::Status RestoreFileReader::PrepareFileRestore() {
  if (file_handle_) return utils::Status::FromGenericExcepshun("File handle already set.");
  kvsnapshot::BackupType::type type;
  utils::Status s = GetBackupTypeFromFile(file_name_, &type);
  if (!s.ok()) return s;
  kvsnapshot::File file;
  file.__set_super_group_id(super_group_id_);
  file.__set_file_name(file_name_);
  file.__set_backup_type(type);
  kvsnapshot::PrepareFileRestoreRequest request;
  request.__set_file(file);
  // Without an EBID the field stays unset, and the backup in use is then learned from
  // response.primary_tag, which the later type lookup relies on.
  if (!backup_id_.empty()) request.__set_primary_tag(backup_id_);
  request.__set_protocol_version(kvsnapshot::g_kvsnapshot_constants.PROTOCOL_VERSION);
  SetRequestContextForRestore(&request);
  BACKINT_LOG(INFO) << "Restore file with" << " file name: " << file_name_
                    << ", backupId: " << request.primary_tag
                    << ", super groupId: " << super_group_id_;
  kvsnapshot::PrepareFileRestoreResponse response;
  client_->PrepareFileRestore(response, request);
  s = utils::Status::FromCommonStatus(response.status);
  if (!s.ok()) {
    BACKINT_LOG(ERROR) << "Prepare File restore failed" << " file name: " << file_name_
                       << ", Error:" << s.Message();
    return s;
  }
  file_handle_ = std::make_unique<kvsnapshot::FileHandle>(response.handle);
  primary_tag_ = std::make_unique<std::string>(response.primary_tag);
  BACKINT_LOG(INFO) << "Handle for file " << " file name: " << file_name_
                    << ", handle_id: " << file_handle_->handle_id
                    << ", node_id: " << file_handle_->node_id
                    << ", incarnation_id: " << file_handle_->incarnation_id;
  BACKINT_LOG(INFO) << "Primary Tag/DB Backup Id " << *primary_tag_;
  return utils::Status::OK();
}

utils::Status RestoreFileReader::GetRestoreDbBackupId(std::string* db_backup_id) const {
  if (!primary_tag_) {
    return utils::Status::FromGenericExcepshun("Primary tag not set.Call PrepareFileHandle first.");
  }
  *db_backup_id = *primary_tag_;
  return utils::Status::OK();
}

// Looks the instance up under the tag stored by PrepareFileRestore, so the type belongs to the
// backup being restored. The answer must hold exactly one instance; none or several is an error,
// and *file_type is then not written.
utils::Status RestoreFileReader::GetFileType(std::string* file_type) const {
  kvsnapshot::BackupType::type type;
  utils::Status s = GetBackupTypeFromFile(file_name_, &type);
  if (!s.ok()) {
    BACKINT_LOG(ERROR) << "GetBackupTypeFromFile failed for " << "file name: " << file_name_
                       << ". Error " << s.ToFullString();
    return s;
  }
  std::string tag;
  s = GetRestoreDbBackupId(&tag);
  if (!s.ok()) return s;
  kvsnapshot::File file;
  file.__set_file_name(file_name_);
  file.__set_super_group_id(super_group_id_);
  file.__set_backup_type(type);
  kvsnapshot::FileInstanceFilterSpec spec;
  spec.__set_file(file);
  spec.__set_primary_tag(tag);
  kvsnapshot::InquireFilesRequest request;
  request.__set_file_instance_filter_spec(spec);
  request.__set_limit(-1);
  request.__set_protocol_version(kvsnapshot::g_kvsnapshot_constants.PROTOCOL_VERSION);
  BACKINT_LOG(INFO) << "Inquire file with" << " file name: " << file_name_
                    << " backup type: " << static_cast<int32_t>(type) << " backupId: " << tag
                    << " super groupId: " << super_group_id_;
  kvsnapshot::InquireFilesResponse response;
  client_->InquireFiles(response, request);
  if (response.result.size() != 1) {
    BACKINT_LOG(ERROR) << "Failed to find file instance to be restored." << "file name: "
                       << file_name_;
    return utils::Status::FromGenericExcepshun(response.result.empty()
                                                   ? "File instance not found"
                                                   : "Multiple file instances found");
  }
  *file_type = response.result[0].tags;
  return utils::Status::OK();
}

utils::Status RestoreFileReader::WriteContentsToDestination(const std::string& destination,
                                                            const std::string& file_type) const {
  const bool pipe = file_type == kPipe;
  if (pipe) {
    // The open that follows uses O_CREAT, so without this check an absent pipe would silently
    // become a regular file.
    utils::Status s = CheckIfDestFileExists(destination);
    if (!s.ok()) return s;
  }
  auto stream = std::make_shared<DestinationStream>(destination);
  if (!stream->is_open()) {
    const std::string message = "Failed to open file \"" + destination + "\" for writing.";
    BACKINT_LOG(ERROR) << message;
    return utils::Status::FromGenericExcepshun(message);
  }
  // Opening has truncated a regular destination: from here on a failure
  // leaves no part of it behind.
  auto remove_partial = [&]() { stream->Discard(destination); };
  utils::Status s;
  // An exception from reading or writing must clean up as well, and it still reaches the caller
  // afterwards. For a pipe, Discard changes nothing.
  try {
    s = WriteContentsToStream(stream, destination);
    // Some write errors surface only when the file is closed, so the restore counts as done after
    // a successful close.
    if (s.ok()) s = CloseFileStream(stream, destination);
  } catch (...) {
    remove_partial();
    throw;
  }
  if (!s.ok()) remove_partial();
  return s;
}

utils::Status RestoreFileReader::WriteContentsToStream(
    const std::shared_ptr<DestinationStream>& stream, const std::string& name) const {
  // The state is checked after each chunk, so a full volume ends the reading at once instead of
  // after the whole file.
  return ReadFileContents([&](const std::string& chunk) {
    stream->Write(chunk);
    const int state = stream->rdstate();
    if (state & (DestinationStream::kBad | DestinationStream::kFail)) {
      BACKINT_LOG(ERROR) << "Write to file " << name << " failed." << StateText(state);
      return utils::Status::FromGenericExcepshun("Write to file " + name + " failed.");
    }
    return utils::Status::OK();
  });
}

// Reads from offset 0 until a chunk is shorter than chunk_size_. With a chunk size of 4, 10 bytes
// arrive as 4, 4 and 2 from offsets 0, 4 and 8. 8 bytes arrive as 4, 4 and 0, so the callback must
// accept an empty chunk, which it also gets for an empty file.
utils::Status RestoreFileReader::ReadFileContents(
    const std::function<utils::Status(const std::string&)>& callback) const {
  if (!file_handle_) return utils::Status::FromGenericExcepshun(kNoHandle);
  kvsnapshot::ReadDataRequest request;
  request.__set_handle(*file_handle_);
  request.__set_size(chunk_size_);
  request.__set_protocol_version(kvsnapshot::g_kvsnapshot_constants.PROTOCOL_VERSION);
  SetRequestContextForRestore(&request);
  kvsnapshot::ReadDataResponse response;
  response.data.reserve(static_cast<size_t>(chunk_size_ > 0 ? chunk_size_ : 0));
  int64_t offset = 0;
  for (;;) {
    response.data.clear();
    request.__set_offset(offset);
    request.__set_size(chunk_size_);
    // Returning true ends the wait, so -EAGAIN alone leads to another attempt; the offset is
    // unchanged, and the retry asks for the same bytes. The outcome is read from response
    // afterwards, which needs at least one attempt, hence the max with 1. The back-off is widened
    // to 64 bits before it becomes microseconds: 3,000,000 ms gives 3,000,000,000, above the
    // int32_t range.
    utils::WaitForWithBackoff(
        [&](int attempt) {
          client_->ReadData(response, request);
          const utils::Status s = utils::Status::FromCommonStatus(response.status);
          const int e = utils::ErrnoFromCommonStatus(response.status);
          if (!s.ok()) {
            BACKINT_LOG(WARNING) << "Read data request attempt: " << attempt
                                 << " failed with the error." << s.Message()
                                 << " Error Code: " << e;
          }
          return e != -EAGAIN;
        },
        std::max(max_api_attempts_, 1),
        std::chrono::microseconds(static_cast<int64_t>(backoff_min_ms_) * 1000),
        std::chrono::microseconds(static_cast<int64_t>(backoff_max_ms_) * 1000), 2.0);
    utils::Status s = utils::Status::FromCommonStatus(response.status);
    if (!s.ok()) {
      BACKINT_LOG(ERROR) << "Error with ReadData after " << max_api_attempts_ << " attempts. "
                         << s.Message() << ", handle_id: " << file_handle_->handle_id
                         << ", node_id: " << file_handle_->node_id
                         << ", incarnation_id: " << file_handle_->incarnation_id
                         << " offset: " << offset;
      return s;
    }
    try {
      s = callback(response.data);
    } catch (const std::exception& e) {
      BACKINT_LOG(ERROR) << "Error in read handler " << e.what();
      // Rethrown so that WriteContentsToDestination can discard the partial file.
      throw;
    } catch (...) {
      BACKINT_LOG(ERROR) << "Unknown Error in read handler ";
      throw;
    }
    if (!s.ok()) return s;
    if (static_cast<int64_t>(response.data.size()) < chunk_size_) return utils::Status::OK();
    offset += static_cast<int64_t>(response.data.size());
  }
}

utils::Status RestoreFileReader::CloseFileStream(const std::shared_ptr<DestinationStream>& stream,
                                                 const std::string& name) const {
  stream->Close();
  const int state = stream->rdstate();
  if (state & (DestinationStream::kBad | DestinationStream::kFail)) {
    BACKINT_LOG(ERROR) << "Flushing/closing the file " << name << " failed." << StateText(state);
    return utils::Status::FromGenericExcepshun("Flushing/closing the file " + name + " failed.");
  }
  return utils::Status::OK();
}

// Tells two failures apart: when the check itself fails its own code is returned, and an absent
// path gives -1.
utils::Status RestoreFileReader::CheckIfDestFileExists(const std::string& path) {
  bool exists = false;
  const int rc = utils::filesystem::Exists(path, &exists);
  if (rc != 0) {
    const std::string message = "Failed to check the existance of file " + path;
    BACKINT_LOG(ERROR) << message << "Err: " << rc;
    return utils::Status::FromErrnoExcepshun(rc, message);
  }
  if (!exists) {
    const std::string message = path + " does not exists.";
    BACKINT_LOG(ERROR) << message;
    return utils::Status::FromErrnoExcepshun(-1, message);
  }
  return utils::Status::OK();
}

// The handle and tag are dropped after the service confirms. If the call fails or throws they
// stay, so finishing can be tried again; after success the object accepts another
// PrepareFileRestore.
utils::Status RestoreFileReader::FinishFileRestore() {
  if (!file_handle_) return utils::Status::FromGenericExcepshun(kNoHandle);
  kvsnapshot::FinishFileRestoreRequest request;
  request.__set_protocol_version(kvsnapshot::g_kvsnapshot_constants.PROTOCOL_VERSION);
  SetRequestContextForRestore(&request);
  request.__set_handle(*file_handle_);
  BACKINT_LOG(INFO) << "Calling finish file restore for " << file_name_;
  kvsnapshot::FinishFileRestoreResponse response;
  client_->FinishFileRestore(response, request);
  utils::Status s = utils::Status::FromCommonStatus(response.status);
  if (!s.ok()) {
    BACKINT_LOG(ERROR) << "Error in finish file restore. " << s.ToFullString();
    return s;
  }
  BACKINT_LOG(INFO) << "Free up file handle for " << file_name_;
  file_handle_.reset();
  primary_tag_.reset();
  return s;
}

// Exceptions become a generic error status, with the text of what() where there is one. The handle
// is still set after an exception from the service call, because the reset comes later.
utils::Status RestoreFileReader::FinishFileRestoreNoThrow() {
  try {
    return FinishFileRestore();
  } catch (const std::exception& e) {
    const std::string message =
        std::string("Exception while calling FinishFileRestore. Error: ") + e.what();
    BACKINT_LOG(ERROR) << message;
    return utils::Status::FromGenericExcepshun(message);
  } catch (...) {
    BACKINT_LOG(ERROR) << "Unkown exception while calling FinishFileRestore";
    return utils::Status::FromGenericExcepshun("Unknown exception");
  }
}

}  // namespace backint
}  // namespace saphana
