// vxa::BackupAgentFilesetHandler: host_agent's answer to the fileset service
// "BackupAgentFileset" (bulk stat, bulk and single reads, file size, the
// descriptor-cache flush, the package upgrader; writes, restores and links
// are answered in their own units).
//
// Contract:
// - One handler serves every connection thread at once. It keeps no state of
//   its own beyond the shared helper, and takes no lock of its own: calls
//   meet only in what the helper holds (descriptor caches, CPU limiter, the
//   bulk stat's mount lists and scan blacklist, the directory manager).
// - Results travel only in the response's status. Bulk calls answer every
//   item in request order with its own status; an item failure never changes
//   the call's status. Library exceptions leave the operation and are
//   answered by the processor.
// - Bulk reads answer a read whose extents hold a negative length with an
//   errno status -EINVAL (kNegativeExtentLengthMessage) without reading it
//   or counting its bytes;
//   byte counts saturate. A response is bounded by kBulkReadResponseLimit
//   (the message cap less 1 MiB): the read that would pass it (by its
//   requested lengths before reading, unless it asks for sparse traversal,
//   and by the bytes read after) and every read after it fail unread with
//   BulkReadFullStatus() (errno -ENOBUFS, kBulkReadFullMessage).
// - Operations that touch files first enter the request's context
//   (utils::ScopedProfileContext), which keys the job's descriptor cache.
// - The scan blacklist: the helper's default list (flag blacklist_paths plus
//   the platform mounts, plus the NAS mounts when check_nas_mount_path) is
//   built when the handler is made, if the helper has none yet, and rebuilt
//   with the mount lists at most once per update_nas_mount_path_interval
//   seconds. A request that names its own blacklist_paths, or asks to follow
//   network shares, gets a list merged for it alone from the cached mount
//   lists; no request ever changes another's list. Lists are read under the
//   shared side of the helper's lock and written under its exclusive side.
// - The SMB and NFS hooks are unsupported here: one ERROR line and
//   UNIMPLEMENTED.
// - deployAgentPackage runs the upgrader from an argument vector under
//   "/usr/bin/timeout" (no shell reads any value); the exit status e gives
//   OK (0) or an errno status of -e. It runs nothing, and fails naming the
//   file ("Not running the package upgrader: the upgrader <path> is
//   missing: <error>", "... is not a regular file", "... is owned by uid
//   <n>, not by uid <this process's>", or "... may be written by another
//   user: <reason>"; the stat's errno, -EINVAL or -EPERM), unless the
//   upgrader and then the package path are both regular files of this
//   process's user that no one else may write (mode bits and access ACL),
//   each of one link in a directory only root can change (walked through
//   the path routine of root's file operations, the last name not
//   followed): boot_agent puts an uploaded one at
//   its name, as its own, only once it is whole, and until then the name is
//   free for anyone who may write its directory.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "BackupAgentFileset.h"
#include "agent_file_types.h"
#include "metrics/metric_types.h"
#include "utils/status.h"

namespace search {
class InodeParser;
class FilesystemStatsAccumulator;
struct StatDevice;
}  // namespace search

namespace vxa {
class BackupAgentHelper;
class BackupAgentFDCache;
}  // namespace vxa

namespace metrics {

// A timer that only remembers the last duration given to it, in nanoseconds,
// in a variable its maker owns (which must outlive it).
class SimpleTimer : public TimerInterface {
 public:
  explicit SimpleTimer(int64_t* duration_ns) : duration_ns_(duration_ns) {}

  // Appends (prefix + "_duration", or "duration" for an empty prefix; the
  // stored nanoseconds in decimal).
  void GetPrintableKeyVal(std::string prefix, const PrintableKeyValsPtr& out) override;
  ~SimpleTimer() override = default;
  // Stores the duration; the last call wins.
  void Update(std::chrono::nanoseconds duration) override;

 private:
  int64_t* const duration_ns_;
};

}  // namespace metrics

namespace vxa {

using FilesetOpLatencies = std::map<FilesystemOperations::type, std::vector<int32_t>>;

// Whether a request asks for its file-system operations' latencies.
template <typename Request>
bool CollectsLatencies(const Request& request) {
  return request.__isset.collect_latencies && request.collect_latencies;
}

class BackupAgentFilesetHandler : virtual public BackupAgentFilesetNull {
 public:
  // Keeps the helper; builds the helper's default scan blacklist when it has
  // none yet.
  explicit BackupAgentFilesetHandler(std::shared_ptr<BackupAgentHelper> helper);
  ~BackupAgentFilesetHandler() override;
  BackupAgentFilesetHandler(const BackupAgentFilesetHandler&) = delete;
  BackupAgentFilesetHandler& operator=(const BackupAgentFilesetHandler&) = delete;

  void ping(PingResponse& response, const PingRequest& request) override;
  void handleRead(ReadResponse& response, const ReadRequest& request) override;
  void handleYaraMalwareMatch(YaraMalwareResponse& response,
                              const YaraMalwareMatchRequest& request) override;
  void computeHash(HashResponse& response, const HashRequest& request) override;
  void handleBulkRead(BulkReadResponse& response, const BulkReadRequest& request) override;

  static constexpr const char* kBulkReadFullMessage =
      "Bulk read response is full: read not attempted";
  static constexpr const char* kNegativeExtentLengthMessage =
      "Negative extent length received in request";
  static const int64_t kBulkReadResponseLimit;
  static utils::Status BulkReadFullStatus();

  // ---- writes, restores and links ----
  // Writes: prepare-write creates (or truncates) each file and sets its
  // length; writes put extents at their offsets. handleWrite opens and closes
  // its file; handleBulkWrite keeps descriptors in the job's cache. No open
  // follows a symbolic link at the path and no mode is widened.
  void handleBulkPrepareWrite(BulkPrepareWriteResponse& response,
                              const BulkPrepareWriteRequest& request) override;
  void handleWrite(WriteResponse& response, const WriteRequest& request) override;
  void handleBulkWrite(BulkWriteResponse& response, const BulkWriteRequest& request) override;

  // Restores: one status per item in request order (batch_index copied);
  // an item must carry exactly one kind. latency and throughput are filled
  // only when some bytes were written.
  void handleBulkFileRestore(BulkRestoreResponse& response,
                             const BulkRestoreRequest& request) override;
  // One restore item of exactly one kind on the local file system; write
  // items take the job's descriptor cache when cache is empty.
  utils::Status RestoreUsingGenericFilesystem(const RestoreRequest& item, uint64_t* bytes,
                                              std::shared_ptr<BackupAgentFDCache> cache,
                                              std::shared_ptr<metrics::Timer> timer,
                                              FilesetOpLatencies* op_latencies);
  // Metadata (times, owner, mode, extended attributes), never through a
  // link at the path.
  void restoreBulkStat(RestoreBulkStatResponse& response,
                       const RestoreBulkStatRequest& request) override;

  // Links replace a non-directory at the link path (source); a directory
  // there makes them fail and is left alone.
  void createSymlink(CreateSymlinkResponse& response,
                     const CreateSymlinkRequest& request) override;
  void bulkCreateSymlink(BulkCreateSymlinkResponse& response,
                         const BulkCreateSymlinkRequest& request) override;
  void createSymlinkHelper(CreateSymlinkResponse& response, const CreateSymlinkRequest& request);
  void createHardlink(CreateHardlinkResponse& response,
                      const CreateHardlinkRequest& request) override;
  void bulkCreateHardlink(BulkCreateHardlinkResponse& response,
                          const BulkCreateHardlinkRequest& request) override;
  void createHardlinkHelper(CreateHardlinkResponse& response,
                            const CreateHardlinkRequest& request);

  // Job markers: one INFO line, status OK; nothing is kept.
  void beginFilesetSnapshot(BeginFilesetSnapshotJobResponse& response,
                            const BeginFilesetSnapshotJobRequest& request) override;
  void endFilesetSnapshot(EndFilesetSnapshotJobResponse& response,
                          const EndFilesetSnapshotJobRequest& request) override;
  void beginFilesetRestore(BeginFilesetRestoreResponse& response,
                           const BeginFilesetRestoreRequest& request) override;
  void endFilesetRestore(EndFilesetRestoreResponse& response,
                         const EndFilesetRestoreRequest& request) override;
  // ---- end writes, restores and links ----

  void getBulkStat(GetBulkStatResponse& response, const GetBulkStatRequest& request) override;
  void createFmdFromBlockDevice(CreateFmdFromBlockDeviceResponse& response,
                                const CreateFmdFromBlockDeviceRequest& request) override;
  void handleFlushFDCache(FlushFDCacheResponse& response,
                          const FlushFDCacheRequest& request) override;
  void handleFileSize(FileSizeResponse& response, const FileSizeRequest& request) override;
  void deployAgentPackage(DeployAgentPackageResponse& response,
                          const DeployAgentPackageRequest& request) override;

  // ---- SMB and NFS hooks (unsupported here) ----
  // Fills response->status with UNIMPLEMENTED.
  virtual void HandleReadUsingUserLevelSmb(const ReadRequest& request,
                                           utils::SDCompType::type& compression_type,
                                           const SmbParams& smb_params, ReadResponse* response,
                                           std::shared_ptr<metrics::Timer> timer,
                                           FilesetOpLatencies* op_latencies);
  // The write-side hooks: one ERROR line, UNIMPLEMENTED; they touch nothing
  // (the restore hook leaves *bytes alone).
  virtual utils::Status HandleWriteUsingUserLevelSmb(const WriteRequest& request,
                                                     const SmbParams& smb_params,
                                                     std::shared_ptr<metrics::Timer> timer,
                                                     FilesetOpLatencies* op_latencies);
  virtual void CreateSymlinkUsingUserLevelSmb(CreateSymlinkResponse& response,
                                              const CreateSymlinkRequest& request,
                                              FilesetOpLatencies* op_latencies);
  virtual utils::Status HandlePrepareWriteUsingUserLevelSmb(const std::string& path,
                                                            unsigned long size,
                                                            const SmbParams& smb_params,
                                                            FilesetOpLatencies* op_latencies);
  virtual utils::Status SetStatUsingUserLevelSmb(const RestoreStatRequest& request,
                                                 const SmbParams& smb_params,
                                                 FilesetOpLatencies* op_latencies);
  virtual utils::Status RestoreUsingUserLevelSmb(const RestoreRequest& item,
                                                 const SmbParams& smb_params,
                                                 std::shared_ptr<metrics::Timer> timer,
                                                 uint64_t* bytes,
                                                 FilesetOpLatencies* op_latencies);
  virtual utils::Status GetPathStatUsingNfs(const std::vector<StatRequest>& inodes,
                                            const NfsParams& nfs_params,
                                            const std::vector<std::string>& root_prefixes,
                                            uint32_t batch_size, bool descend,
                                            std::vector<StatResponse>* responses,
                                            search::FilesystemStatsAccumulator* accumulator,
                                            FilesetOpLatencies* op_latencies);
  virtual utils::Status GetPathStatUsingUserLevelSmb(
      const std::vector<StatRequest>& inodes, const SmbParams& smb_params,
      const std::vector<std::string>& root_prefixes, uint32_t batch_size, bool descend,
      std::vector<StatResponse>* responses, search::FilesystemStatsAccumulator* accumulator,
      FilesetOpLatencies* op_latencies);
  virtual utils::Status GetAclUsingUserLevelSmb(const std::vector<StatRequest>& inodes,
                                                const SmbParams& smb_params,
                                                const std::vector<std::string>& root_prefixes,
                                                bool fetch_sacl,
                                                std::vector<StatResponse>* responses,
                                                search::FilesystemStatsAccumulator* accumulator,
                                                FilesetOpLatencies* op_latencies);

  // The shared helper (never replaced).
  const std::shared_ptr<BackupAgentHelper>& helper() const { return helper_; }

  // The scan blacklist a bulk stat request runs with: the helper's default
  // list, or, for a request with its own blacklist_paths or with
  // follow_network_share, a list merged for that request from the cached
  // mount lists. Refreshes the helper's lists first when they are due.
  std::vector<std::string> ScanBlacklistFor(const GetBulkStatRequest& request);

 private:
  // Builds the helper's default scan blacklist from its mount lists when it
  // holds none.
  void BuildDefaultBlacklistIfMissing();
  // Rebuilds the helper's mount lists and default blacklist when more than
  // update_nas_mount_path_interval seconds have passed since the last build.
  void RefreshMountListsIfDue(bool verbose);

  std::shared_ptr<BackupAgentHelper> helper_;
};

// Stats one path with retries: EAGAIN is retried up to
// max(max_attempts, stat_retryable_error_max_attempts) times
// (stat_retryable_error_backoff_time seconds apart), other failures up to
// max_attempts times (stat_path_backoff_time seconds apart). The response
// keeps what the last attempt put in it.
void GetPathStatWithRetries(const std::string& path, FsType::type fs_type,
                            const std::string& last_child_in_batch, int64_t batch_size,
                            bool descend, bool content_changed, int32_t max_attempts,
                            std::shared_ptr<metrics::Timer> timer, search::InodeParser* parser,
                            search::StatDevice* device, StatResponse* response);

// One attempt: parses path (timed into timer), its children when descend,
// and the plain-file children's stats (flag child_stats_in_resp). A parse
// failure is returned and set into the response; *retryable (when given)
// tells whether it was EAGAIN. A failing statfs is set into the response
// only and OK is returned.
utils::Status GetPathStat(const std::string& path, FsType::type fs_type,
                          const std::string& last_child_in_batch, int64_t batch_size,
                          bool descend, bool content_changed,
                          std::shared_ptr<metrics::Timer> timer, search::InodeParser* parser,
                          search::StatDevice* device, bool* retryable, StatResponse* response);

}  // namespace vxa
