// vxa::BackupAgentUtils: static helpers through which host_agent's handlers
// act on single paths of the host. No instances, no mutable state, no locks:
// every helper may be called from any request thread.
//
// Contract shared by all helpers:
// - Disk access goes only through the FileSystemInterface the caller passes;
//   with FileSystemImpl every path is reached by the path routine of root's
//   file operations (utils/root_path.h): a link on the way that another
//   user could have planted fails the call with -ELOOP, in its own text.
// - Results are an int (0 or a negative errno) or a utils::Status (OK, an
//   errno status carrying the negative errno, or a generic status). A failing
//   helper logs one ERROR line (unless told to stay quiet) with the same text
//   it returns.
// - A latency map, when given, receives one sample (microseconds, truncated)
//   per timed file-system call under that call's operation key, failed calls
//   included; a null map records nothing. A map belongs to one caller.
// - Metadata restores never act through a symbolic link at the path: owners
//   and times are set on the entry itself and a link's mode is never changed.
// - Host tools (mount, umount, fuser, rm, chown) are named by absolute path
//   and run from an argument vector: a value from a request is exactly one
//   argument word and no shell ever reads it.
#pragma once

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent_file_types.h"
#include "agent_metrics_types.h"
#include "utils/filesystem_interface.h"
#include "utils/status.h"
// write and restore path
#include "filesystem/posix_interface.h"
#include "metrics/metric_types.h"
#include "utils/scoped_fd.h"
#include "utils/unique_fd.h"
#include "vxa/backup_agent_fd_cache.h"

namespace vxa {

struct FoundOwner;

// Absolute paths of the host programs the mount, unmount and removal helpers
// run. The defaults are the host's own; tests pass fakes.
struct HostTools {
  std::string mount = "/bin/mount";
  std::string umount = "/bin/umount";
  std::string fuser = "/bin/fuser";
  std::string rm = "/bin/rm";
  std::string chown = "/bin/chown";
  // Used only to merge umount's standard error into its captured output
  // (the script is fixed; values reach it as positional arguments).
  std::string shell = "/bin/sh";
  // How long the walk of /proc for a busy mount's holders may take: any
  // user's processes may hold millions of descriptors. The processes it did
  // not reach are counted in its lines.
  std::chrono::milliseconds holder_walk_time{5000};
};

class BackupAgentUtils {
 public:
  using FsPtr = std::shared_ptr<utils::filesystem::FileSystemInterface>;
  using OpLatencies = std::map<FilesystemOperations::type, std::vector<int32_t>>;

  // "Error status: ".
  static const char error_status_message[];
  // Name of the attribute under which a CIFS mount exposes a file's Windows
  // security descriptor: "system.cifs_acl".
  static const char kCifsAttrName[];
  // Files of the configuration directory read by Discover.
  static const char kUuidFileName[];          // "uuid"
  static const char kAgentVersionFileName[];  // "agent_version"

  BackupAgentUtils() = delete;

  // Runs call (0 or a negative errno) and returns its result, appending its
  // duration under op to op_latencies when that is given.
  static int Timed(OpLatencies* op_latencies, FilesystemOperations::type op,
                   const std::function<int()>& call);

  // ---- metadata ----

  // Stat (following links) of path; -2 for an empty path, without any call.
  static int GetStatForPath(const std::string& path, struct stat* st, FsPtr fs);

  // Modification time (whole seconds) of path itself (lstat, timed under
  // KERNEL_LSTAT). Failure: errno status "Cannot get mtime for file <path>",
  // *mtime untouched.
  static utils::Status GetMtime(const std::string& path, uint64_t* mtime, FsPtr fs,
                                OpLatencies* op_latencies);

  // Disk statistics of path or, when it is missing, of its nearest existing
  // ancestor (the parent of "/x" is "/"). -2 for an empty path.
  static int GetDiskStatsForPath(const std::string& path, struct statvfs* st, FsPtr fs);

  // error_status_message + strerror(|error|).
  static std::string FormatErrorStatusMessage(int error);
  // True exactly for EAGAIN, either sign.
  static bool IsRetryableError(int error);

  // Group id of a group name (reentrant lookup). Unknown group or lookup
  // error: errno status, logged at ERROR.
  static utils::Status GetGroupIdFromGroupName(const std::string& group_name, uint32_t* gid);

  // Sets the modification and access times (seconds, 64-bit) of path; a
  // link at path gets them itself, its target is never reached. Both 0:
  // nothing to do. A value at or below 0 is
  // replaced by the current time. What is at path is judged as by
  // ChmodNoFollow first (-EPERM naming it).
  static utils::Status SetTime(const std::string& path, int64_t mtime, int64_t atime, FsPtr fs);
  // The same on path itself, never on a link's target.
  static utils::Status SetTimeOnUnixSymlink(const std::string& path, int64_t mtime,
                                            int64_t atime, FsPtr fs);

  // Restores the extended attributes but file capabilities (the access
  // ACL among them, while the object is still root's and private), then
  // owner, mode with its set-ID bits and CIFS descriptor (only when the
  // record's acl carries its linux part), then file capabilities (once the
  // owner landed), then times, onto request.path; nothing is done through a
  // symbolic link at the path. The ownership failure wins over the time
  // failure; xattr failures are only logged. Once it succeeds, a descriptor
  // held for the path since it was made is let go.
  // The entry is pinned first (opened O_PATH|O_NOFOLLOW and checked with
  // fstat) and every change acts on that object, so a link swapped in at the
  // path meanwhile never redirects one. Where someone besides root could
  // have put it there, nothing changes unless it is already the record's
  // owner's (the one such user's when the record names none) or this
  // restore made it for path (vxa/backup_agent_utils_found.h): else -EPERM
  // naming it. The agent's own mark (MadeObjects::kMarkName) is never
  // restored from request.xattrs.
  static utils::Status SetStat(const RestoreStatRequest& request, FsPtr fs);
  // The same on the file the caller holds open as fd (request.path names it
  // in messages and for the link forms), which the caller has judged.
  static utils::Status SetStatOnDescriptor(const RestoreStatRequest& request, int fd, FsPtr fs);

  // Mode of the entry at path, never through a link: a link there gives
  // -ELOOP and nothing changes. Where someone besides root could have put
  // what is there, it must be theirs (the one such user's) or made by this
  // restore (vxa/backup_agent_utils_found.h): else -EPERM, nothing changes
  // and *refused (when given) says why. 0 or the negated errno.
  static int ChmodNoFollow(const std::string& path, unsigned mode, FsPtr fs,
                           std::string* refused = nullptr);

  // Owner (and group: the user's primary group when group_name is empty) by
  // name, then mode unless the mode is of a symbolic link. Never follows a
  // link at path. Where someone besides root could have put what is there,
  // it must already be the named user's (a hard link of root's file put at
  // the name is not) or made by this restore: else nothing changes and the
  // status names it (vxa/backup_agent_utils_found.h).
  static utils::Status UpdateLinuxPathPermissions(const std::string& path,
                                                  const std::string& user_name,
                                                  const std::string& group_name, uint32_t mode,
                                                  FsPtr fs);
  static utils::Status UpdateLinuxPathPermissions(const std::string& path,
                                                  const std::string& user_name, uint32_t mode,
                                                  FsPtr fs);

  // Replaces path with a file of the given content and mode: a temporary
  // file beside it is written and synced, then renamed over path, so a failed
  // write leaves the old file as it was.
  static utils::Status WriteStringToFile(const std::string& content, const std::string& path,
                                         uint32_t mode, FsPtr fs);

 private:
  // SetStat's work on a pinned entry (a PinnedEntry of the source file).
  static utils::Status SetStatOnEntry(const RestoreStatRequest& request, const void* pinned);

 public:

  // ---- host, mount and discovery ----

  // Key of the calling thread's job: job_type_job_id_instance_id_task_id.
  // False (output untouched) when the thread serves no job.
  static bool GetJobID(std::string* job_id);

  // Whole certificate file. Empty path: generic "Certificate does not exist".
  static utils::Status GetCertificate(const std::string& path, std::string* contents, FsPtr fs);

  // Source address of the host's route to destination.
  static utils::Status GetIpv4RouteSource(const std::string& destination, int timeout_seconds,
                                          std::string* source);

  // Mounts source on target (created one level deep when missing and
  // create_dir_if_missing). options is split at white space into words.
  // mount is given the target as /proc/<pid>/fd/<n> of a descriptor that
  // pins it (the path walked under the path rule) and --no-canonicalize,
  // so it resolves nothing another user can change.
  static utils::Status MountFilesystemHelper(FsPtr fs, const std::string& source,
                                             const std::string& target,
                                             const std::string& options,
                                             bool create_dir_if_missing);
  static utils::Status MountFilesystemHelper(FsPtr fs, const std::string& source,
                                             const std::string& target,
                                             const std::string& options,
                                             bool create_dir_if_missing, const HostTools& tools);

  // Unmounts target. *is_busy is true when the target was busy (status -16);
  // the holders found under /proc (and by fuser with run_fuser) are logged.
  // When only root can change the walked directory that holds the mount
  // point (it and every directory above it root's and writable by no one
  // else), umount is given /proc/<pid>/fd/<n>/<name>, <n> that directory,
  // and --no-canonicalize. Otherwise the name is unmounted by umount2 with
  // UMOUNT_NOFOLLOW relative to that directory, so a link put there after
  // the walk is not followed; of the options only -l (MNT_DETACH) and -f
  // (MNT_FORCE) are honoured, any other fails the call with -EINVAL.
  static utils::Status UnmountFilesystemHelper(const std::string& target,
                                               const std::string& options,
                                               bool suppress_logging, bool run_fuser,
                                               bool* is_busy);
  static utils::Status UnmountFilesystemHelper(const std::string& target,
                                               const std::string& options,
                                               bool suppress_logging, bool run_fuser,
                                               bool* is_busy, const HostTools& tools);

  // rm -f of path's last name below its directory walked under the path
  // rule (rm is given /proc/<pid>/fd/<n>/<name>); a missing path, or a
  // missing directory on the way, counts as removed.
  static utils::Status ForceDeleteFile(const std::string& path);
  static utils::Status ForceDeleteFile(const std::string& path, const HostTools& tools);

  // Host identity: agent id and version from config_dir, host name, OS type
  // and release; IPv4 addresses appended to *ipv4_addresses. Outputs are set
  // only when all five values could be read.
  static utils::Status Discover(const std::string& config_dir, FsPtr fs, std::string* agent_id,
                                std::string* hostname, std::string* os_release_info,
                                std::string* os_type, std::vector<std::string>* ipv4_addresses,
                                std::string* agent_version);

  // ---- directories and links ----

  // Creates the last component of path with mode 0755. An existing entry is
  // accepted (when !fail_if_exists) only if stat shows a directory, else
  // ENOTDIR. The directory is made in the directory walked under the path
  // rule by the new-directory road of vxa/backup_agent_utils_found.h (made
  // 0700, opened there by name without following a link, taken only when
  // this process's owner's, 0700, empty and born after the call began, else
  // -EPERM naming why); its mode is then set on that descriptor and it is
  // recorded as made for path in this restore. entry, when given, receives
  // on success that descriptor, or for an existing entry an O_PATH
  // descriptor of the entry itself (a link that counts as a directory is
  // the link), for the caller's owner change. owner, when it names one,
  // is whom the caller then gives the entry: an existing entry is accepted
  // only when the rule of what root finds at a name lets root change it
  // (-EPERM naming it otherwise).
  static utils::Status CreateDirectoryHelper(FsPtr fs, const std::string& path,
                                             bool fail_if_exists, OpLatencies* op_latencies);
  static utils::Status CreateDirectoryHelper(FsPtr fs, const std::string& path,
                                             bool fail_if_exists, OpLatencies* op_latencies,
                                             utils::UniqueFd* entry,
                                             const FoundOwner* owner = nullptr);

  // Removes a directory (not a link to one); remove_all removes its tree.
  static utils::Status DeleteDirectoryHelper(FsPtr fs, const std::string& path, bool remove_all,
                                             bool suppress_logging, OpLatencies* op_latencies);

  // Replaces whatever non-directory is at link_path by a symbolic link whose
  // content is link_content. The link, once found at the name as this
  // process's, born during the call and holding that text, is recorded as
  // made for link_path in this restore.
  static utils::Status CreateSymlinkInternal(const std::string& link_path,
                                             const std::string& link_content, FsPtr fs,
                                             OpLatencies* op_latencies);

  // ---- read path (owned by the read-path work) ----
  // Serves one read request into *response (always sets its status):
  // reads the listed extents of request.file_path through the job's cached
  // read-only descriptor, or one it opens (and caches unless
  // is_last_extent). With enable_sparse, holes found with SEEK_HOLE and
  // SEEK_DATA go out as hole extents without data; a layout that changes
  // under the walk is asked again up to 3 times. An extent read whole, at a
  // multiple of 65536 bytes, at least that long and with fingerprints given
  // sends only the runs of 64 KiB blocks whose SHA-1 differs, each with its
  // blocks' fingerprints. Data is compressed with compression_type. Extents
  // may come in any order. Refused before anything is opened: no extents,
  // and an extent with a negative offset or length, one that ends beyond
  // 2^63, or one longer than flag max_read_extent_length (for compressed
  // reads also below 1 GiB): EINVAL. A failure keeps the extents produced
  // before it, leaves mtime unset and purges a cached descriptor. Timed:
  // KERNEL_OPEN, KERNEL_LSEEK per SEEK in the sparse walk, KERNEL_READ per
  // extent read, normalised per latency block; the timer gets read time.
  static void HandleReadHelper(const std::shared_ptr<BackupAgentFDCache>& fd_cache,
                               const ReadRequest& request,
                               utils::SDCompType::type compression_type, ReadResponse* response,
                               std::shared_ptr<metrics::Timer> timer, FsPtr fs,
                               OpLatencies* op_latencies);

  // Reads length bytes at offset through fd and hands them to
  // ProcessExtent. A read error, an early end of file ("... Return value:
  // 0 ...") or a read longer than asked is an errno status.
  static utils::Status ReadExtent(const std::string& path, int fd, int64_t offset,
                                  uint64_t length,
                                  const std::vector<std::string>* fingerprints,
                                  utils::SDCompType::type compression_type,
                                  std::shared_ptr<metrics::Timer> timer,
                                  std::vector<utils::FileExtent>* extents, FsPtr fs,
                                  OpLatencies* op_latencies);

  // Appends the first length bytes of *buffer (the extent at offset) as data
  // extents: whole, or, with fingerprints to compare (offset a multiple of
  // 65536, length at least that), only the runs of changed blocks. An
  // uncompressed whole extent takes the buffer's bytes (it may be emptied).
  // A fingerprint failure is errno status -2; extents appended before stay.
  static utils::Status ProcessExtent(const std::string& path, int64_t offset, uint64_t length,
                                     const std::vector<std::string>* fingerprints,
                                     std::string* buffer,
                                     utils::SDCompType::type compression_type,
                                     std::vector<utils::FileExtent>* extents);
  // ---- end read path ----

  // ---- write and restore path (owned by the write-path work) ----
  // Every open here refuses a symbolic link at the path (O_NOFOLLOW) and sets
  // no mode beforehand: root writes without a write bit; another user whose
  // write open is refused gets owner-write on the file it owns (never a
  // world-writable mode). Timed calls: KERNEL_OPEN, KERNEL_TRUNCATE and, per
  // written extent, KERNEL_WRITE normalised per latency block.

  // Opens or creates path (mode 0644, O_TRUNC when truncate) and sets its
  // length on the descriptor (ENOSYS from the layer accepted). With fd_out the
  // descriptor stays open for the caller; fd_number_out gets its number.
  // Failures: "File open failed for ...", "Chmod failed for ...", "File
  // truncate failed for ...".
  // Where someone besides root could have put what is at the path, an
  // existing file is taken only when the rule of what root finds at a name
  // lets root change it (vxa/backup_agent_utils_found.h; a prepare names no
  // owner, so the one user besides root who could change the directory
  // counts); anything else is replaced by a new file renamed over the name
  // (the old file keeps its other names), or, when its content is to be
  // kept (!truncate) or it is root's with no other name, the prepare fails
  // with -EPERM naming it. A file made here is recorded as made for path in
  // this restore: the writes after it act only on that file.
  static utils::Status HandlePrepareWrite(const std::string& path, int64_t length,
                                          const bool& truncate, FsPtr fs,
                                          OpLatencies* op_latencies,
                                          std::shared_ptr<utils::filesystem::ScopedFD>* fd_out,
                                          int* fd_number_out);
  // The same for a call whose record names the owner of what it finds.
  static utils::Status PrepareWrite(const std::string& path, int64_t length, bool truncate,
                                    const FoundOwner& owner, FsPtr fs, OpLatencies* op_latencies,
                                    std::shared_ptr<utils::filesystem::ScopedFD>* fd_out,
                                    int* fd_number_out);

  // Writes the extents in order at their own offsets through fd, decompressing
  // each into uncompressed_length bytes. Refused: fd below 1, a hole extent,
  // a length of 2^31 or more or above flag max_read_extent_length (before
  // anything is allocated), a size mismatch, failed or short decompression.
  // Extents before a failure stay written. A failed write purges path from
  // cache when the descriptor came from it (!opened_by_caller).
  static utils::Status WriteExtents(const std::shared_ptr<BackupAgentFDCache>& cache, int fd,
                                    const std::string& path, bool opened_by_caller,
                                    const std::vector<utils::FileExtent>& extents,
                                    std::shared_ptr<metrics::Timer> timer, FsPtr fs,
                                    OpLatencies* op_latencies);

  // One write request: the job's cached descriptor of the file when there is
  // one, else a new one (with create_new opened as a prepare opens it),
  // which is cached unless is_last_extent. A file opened here that it did
  // not create must be the one a prepare of this restore made for the path
  // (device and inode), or, with none recorded, one the rule of what root
  // finds at a name lets root change: else -EPERM naming it.
  static utils::Status HandleWriteHelper(const std::shared_ptr<BackupAgentFDCache>& cache,
                                         const WriteRequest& request,
                                         std::shared_ptr<metrics::Timer> timer, FsPtr fs,
                                         OpLatencies* op_latencies);

  // Prepare (truncating to stat.size; the record's owner is the owner the
  // rule expects of an existing file), write, add the extents' lengths to
  // *bytes_restored (only after every write succeeded), then SetStat on the
  // descriptor written.
  static utils::Status HandleFullRestoreRequest(const RestoreFullRequest& request,
                                                std::shared_ptr<metrics::Timer> timer, FsPtr fs,
                                                uint64_t* bytes_restored,
                                                OpLatencies* op_latencies);

  // Merges the candidates of first, then second, into *blacklist: "/" (and
  // the empty path) is refused, a candidate inside an entry is dropped, and
  // entries inside a candidate make way for it (one trailing "/" dropped).
  // Always OK; the order of the result is unspecified.
  static utils::Status GetUniqBlacklistPaths(bool verbose, const std::vector<std::string>& first,
                                             const std::vector<std::string>& second,
                                             std::vector<std::string>* blacklist);
  // ---- end write and restore path ----
};

// ---- read path: free functions ----
// lseek(fd, offset, SEEK_HOLE) through posix; where the file system has no
// SEEK_HOLE (EINVAL) the file's end, so the whole file counts as data.
int64_t lseek_hole(int fd, int64_t offset, std::shared_ptr<filesystem::PosixInterface> posix);
// lseek(fd, offset, SEEK_DATA) through posix; where the file system has no
// SEEK_DATA (EINVAL) offset itself. -1 with errno set on other failures.
int64_t lseek_data(int fd, int64_t offset, std::shared_ptr<filesystem::PosixInterface> posix);
// 0 when SEEK_HOLE works on /dev/zero, else the negated errno.
int check_seek_hole_supported();
// Process-wide allocator setting for programs that serve reads: blocks up to
// 32 MiB come from the heap and up to 128 MiB of freed heap stay for reuse,
// instead of being returned to the kernel after every reply.
void KeepReadBuffersInHeap();
// ---- end read path: free functions ----

// ---- write and restore path: free functions ----
// The POSIX layer's truncate of path to length: 0, or -1 with errno set.
int truncate_os(const char* path, int64_t length,
                std::shared_ptr<filesystem::PosixInterface> posix);
// ---- end write and restore path: free functions ----

}  // namespace vxa
