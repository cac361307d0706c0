// One object's way from the cluster to its destination in a restore.
//
// The restore request calls, in order: PrepareFileRestore (prepareFileRestore
// with db_id as super group, the path, the type the path names and the EBID
// as primary tag when there is one; the service answers a handle and the
// primary tag of the instance it chose), GetRestoreDbBackupId (that tag),
// GetFileType (inquireFiles for exactly that instance: its tags, "#PIPE" for
// a backup read from a pipe), WriteContentsToDestination and
// FinishFileRestoreNoThrow (finishFileRestore, which releases the handle).
//
// The data is read by offset in chunks of chunk_size bytes, one readData in
// flight, each chunk written before the next is asked for; a chunk shorter
// than chunk_size ends the object (so a length that is a multiple of the
// chunk ends with an empty answer). A readData answered -11 is sent again
// after backoff_min_ms, doubling up to backoff_max_ms, max_api_attempts
// sends in all; any other error ends the object at once. A pipe destination
// must exist (SAP HANA makes it; opening waits for its reader). The
// destination is opened for writing only once prepare and type have
// succeeded, so a failure before leaves an existing file as it was. Once it
// is open, a failure of any kind (an error status, a failed write or close,
// an exception of the client) takes back a regular destination, partial or
// emptied by the open, before the failure is returned or passed on: the
// file that was opened is first emptied through its descriptor, so that no
// name of it (a hard link included) keeps partial bytes, then the path is
// removed when it still names that file (checked against the descriptor, a
// symbolic link never counts) and left alone otherwise. Between that check
// and the removal another process of the same user could put a file of its
// own under the name. Any other kind of destination (a pipe) is never
// removed. Every request that
// moves data carries the job context KVSNAPSHOT_FILE_RESTORE and protocol
// version 0.
//
// Exceptions of the client (transport, protocol) pass through the reader's
// operations. UseClient swaps the reader's client, so that the caller can
// still finish a prepared restore on a new connection after one broke. A
// reader belongs to one thread from prepare to finish.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "kvsnapshot/client/kv_client.h"
#include "kvsnapshot_types.h"
#include "utils/status.h"

namespace saphana {
namespace backint {

// The destination of a restored object: a descriptor opened close-on-exec,
// with the stream state convention of the log records (bad 1, eof 2, fail 4).
class DestinationStream {
 public:
  static constexpr int kBad = 1;
  static constexpr int kEof = 2;
  static constexpr int kFail = 4;

  explicit DestinationStream(const std::string& path);
  ~DestinationStream();
  DestinationStream(const DestinationStream&) = delete;
  DestinationStream& operator=(const DestinationStream&) = delete;

  bool is_open() const { return fd_ >= 0; }
  // The opened destination is a regular file.
  bool is_regular() const { return regular_; }
  int rdstate() const { return state_; }
  // Writes all of data; sets bad (and fail) on an error.
  void Write(const std::string& data);
  // Closes the descriptor; sets fail when that fails (a regular file then
  // stays open for Discard alone).
  void Close();
  // Takes back what a failed restore wrote to a regular destination: the
  // opened file is emptied through the descriptor, then path is removed
  // when it still names that file (not a symbolic link to it); no other
  // file is touched. Closes the descriptor. True when the partial data is
  // gone.
  bool Discard(const std::string& path);

 private:
  int fd_ = -1;
  // The opened file after a failed Close, for Discard.
  int kept_fd_ = -1;
  int state_ = 0;
  bool regular_ = false;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

class RestoreFileReader {
 public:
  RestoreFileReader(std::shared_ptr<kvsnapshot::client::KVSnapshotClientInterface> client,
                    int32_t chunk_size, std::string super_group_id, std::string file_name,
                    std::string backup_id, int32_t max_api_attempts, int32_t backoff_min_ms,
                    int32_t backoff_max_ms);

  utils::Status PrepareFileRestore();
  utils::Status GetRestoreDbBackupId(std::string* db_backup_id) const;
  utils::Status GetFileType(std::string* file_type) const;
  utils::Status WriteContentsToDestination(const std::string& destination,
                                           const std::string& file_type) const;
  utils::Status WriteContentsToStream(const std::shared_ptr<DestinationStream>& stream,
                                      const std::string& name) const;
  utils::Status ReadFileContents(const std::function<utils::Status(const std::string&)>& callback) const;
  utils::Status CloseFileStream(const std::shared_ptr<DestinationStream>& stream,
                                const std::string& name) const;
  static utils::Status CheckIfDestFileExists(const std::string& path);
  utils::Status FinishFileRestore();
  utils::Status FinishFileRestoreNoThrow();
  // A prepared restore holds the service's handle until a finish succeeds.
  bool prepared() const { return file_handle_ != nullptr; }
  void UseClient(std::shared_ptr<kvsnapshot::client::KVSnapshotClientInterface> client) {
    client_ = std::move(client);
  }

 private:
  std::shared_ptr<kvsnapshot::client::KVSnapshotClientInterface> client_;
  int32_t chunk_size_;
  std::string super_group_id_;
  std::string file_name_;
  std::string backup_id_;
  int32_t max_api_attempts_;
  int32_t backoff_min_ms_;
  int32_t backoff_max_ms_;
  std::unique_ptr<kvsnapshot::FileHandle> file_handle_;
  std::unique_ptr<std::string> primary_tag_;
};

// Sets the restore job context as the request's request context.
template <typename Request>
void SetRequestContextForRestore(Request* request) {
  common::JobContext job;
  job.__set_job_type("KVSNAPSHOT_FILE_RESTORE");
  job.__set_job_id("KVSNAPSHOT_FILE_RESTORE_ID");
  common::RequestContext context;
  context.__set_job_context(job);
  request->__set_request_context(context);
}

}  // namespace backint
}  // namespace saphana
