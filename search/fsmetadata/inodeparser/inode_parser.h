// search::InodeParser: scans one path of a host file system at a time for the
// metadata scan. Parse fills a utils::Stat (POSIX attributes, Linux ACL part,
// CIFS ACL and NTFS attributes when asked, link text and real path), the
// device numbers, and for a directory appends its children (non-directories
// first, then directories, each in readdir order), optionally one batch at a
// time through a search::BatchedDirManagerInterface that keeps the open stream
// between batches. Paths are relative to the mount root; every system call
// goes through the given filesystem::PosixInterface (the cycle test's
// ancestor lstat and the component walk of the path routine excepted).
// Errors are values: 0, -1 or a negative errno; file-system errors never
// throw. Counts and per-operation error summaries
// accumulate in the embedded FilesystemStatsAccumulator; latencies (whole
// microseconds) are appended to the caller's map when one is given. One
// parser serves one request on one thread.
//
// The entry stat and the listing. A path that names a direct entry of the
// directory the parser listed last is stat'ed relative to that directory,
// fstatat(dir, name, AT_SYMLINK_NOFOLLOW), and listed below it,
// openat(dir, name, O_DIRECTORY|O_NOFOLLOW) and fdopendir, through a
// descriptor the parser keeps between calls (its own, opened on the listed
// stream's directory, never the stream, which may go back to the directory
// manager; released by the next listing and by the destructor). Any other
// path, and every path when no such descriptor could be had, is reached by
// the path routine of root's file operations (utils/root_path.h): its
// directory part walked from "/", a link on the way followed only under the
// routine's rule (else -ELOOP), the stat and the listing made relative to
// the directory reached (the directory walked last is kept for the next
// such path in the same directory); the directory manager reopens a listing
// the same way. The answer, its errors, the log line ("Cannot lstat file " + full
// path), the "stat" error count and the KERNEL_LSTAT latency are the same
// either way while the tree holds still. When a listed directory is
// renamed, or a directory above it replaced by a link, between the listing
// and a child's stat or listing, the relative calls answer the entry that
// was listed, not what the whole path names by then: the scan never goes
// through a link swapped in above the entries it lists. A link's text is
// read the same way (readlinkat relative to the listed directory, or to the
// directory the walk reached), and where it leads (ProcessLink's real path)
// is walked from "/" under the routine's rule (utils::ResolvePathUnderRule),
// never by realpath; a link the rule refuses leaves the real path
// unresolved and counts as a realpath error (ELOOP).
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gflags/gflags.h>

#include "agent_file_types.h"
#include "agent_metrics_types.h"
#include "filesystem/posix_interface.h"
#include "search/fsmetadata/inodeparser/batched_dir_manager.h"
#include "search/fsmetadata/inodeparser/stats_accumulator.h"
#include "search/fsmetadata/matcher/matcher.h"
#include "utils/filesystem_interface.h"
#include "utils/root_path.h"
#include "utils_types.h"

DECLARE_string(blacklist_paths);
DECLARE_int32(max_symlink_chain_length);
DECLARE_bool(inode_enable_symlink_resolution);
DECLARE_int32(readlink_default_buf_size);
DECLARE_bool(enable_acl_fetch_errors);
DECLARE_int32(max_get_cifs_acl_retries);
DECLARE_int32(get_cifs_acl_retry_sleep_ms);
DECLARE_bool(fail_on_acl_not_supported);

namespace search {

// Operation names; they double as keys of the error summaries.
extern const char kStat[];
extern const char kStatFs[];
extern const char kReadLink[];
extern const char kRealPath[];
extern const char kReadDir[];
extern const char kDirManagerGetDir[];
// Extended attributes read on CIFS and NTFS-backed files.
extern const char kCifsAttr[];
extern const char kNtfsAclAttr[];
extern const char kNtfsAttribAttr[];
extern const char kNtfsCrtimeAttr[];
extern const char kNtfsReparseAttr[];
// Windows deduplication reparse tag (0x80000013, little-endian) and its two
// known data versions.
extern const std::string kDedupReparseTag;
extern const std::string kDedupVersionLong;
extern const std::string kDedupVersionShort;

// Major and minor number of the device holding a path, split from st_dev.
struct StatDevice {
  uint32_t major = 0;
  uint32_t minor = 0;
};

using OpLatencyMap = std::map<vxa::FilesystemOperations::type, std::vector<int32_t>>;

class InodeParser {
 public:
  static const char kDirectoryPathSeparator[];

  // Default POSIX layer, no directory manager, no matcher, blacklist from
  // flag blacklist_paths.
  InodeParser();
  explicit InodeParser(bool enable_symlink_resolution);
  InodeParser(BatchedDirManagerInterface* dir_manager, bool enable_symlink_resolution);
  // The bulk stat's form. dir_manager and op_latencies are not owned and may
  // be null. Empty blacklist entries are dropped and a trailing "/" is
  // stripped from each entry.
  InodeParser(std::shared_ptr<::filesystem::PosixInterface> posix,
              const vxa::FilesetMatcherConfig& matcher_config,
              BatchedDirManagerInterface* dir_manager, bool enable_symlink_resolution,
              OpLatencyMap* op_latencies, const std::vector<std::string>& blacklist);
  InodeParser(const vxa::FilesetMatcherConfig& matcher_config, bool enable_symlink_resolution);
  virtual ~InodeParser();
  InodeParser(const InodeParser&) = delete;
  InodeParser& operator=(const InodeParser&) = delete;

  // Scans mount root + path. children may be null (nothing listed);
  // batch_size and last_child matter only with a directory manager. Callers
  // pass depth 0. Returns 0, -1 (blacklisted, unreadable link, no job
  // context) or a negative errno (-95 for an unsupported file type).
  virtual int Parse(const std::string& path, vxa::FsType::type fs_type, utils::Stat* stat,
                    StatDevice* device, std::vector<std::string>* children, uint32_t batch_size,
                    const std::string& last_child, int depth);
  virtual std::string GetBaseWithMount(const std::string& path) const;

  // Stores both; a mount root ending in one of the prefixes loses it.
  void SetMountRootAndPrefix(const std::string& mount_root,
                             const std::vector<std::string>& root_prefixes);
  // The network file-system kind of path (FS_TYPE_UNKNOWN for a link, with no
  // system call); 0 or the negative errno of a failed statfs.
  int ParseStatFs(const std::string& path, const utils::Stat& stat, vxa::FsType::type* fs_type);
  void AccumulateStats(const std::string& path, const utils::Stat& stat);
  vxa::FilesystemStats GetStats() const;
  bool IsPathBlacklisted(const std::string& path) const;

  int ProcessLink(const std::string& path, int depth, utils::Stat* stat);
  int ProcessDir(const std::string& path, const std::string& last_child, uint32_t batch_size,
                 std::vector<std::string>* children);
  // With errno e != 0: logs prefix + path, records e under operation and
  // returns -e. With errno 0: logs and returns -1, recording nothing.
  int AccumulateAndLogErrno(const std::string& operation, const std::string& prefix,
                            const std::string& path);

  static bool IsLink(int32_t mode);
  static bool IsAbsoluteLink(const std::string& link_text, const std::string& mount_root,
                             const std::vector<std::string>& root_prefixes);
  static bool IsUnknownWinDedup(const std::string& reparse_data);
  // value must be 4 bytes (anything else gives -1): the big-endian reading
  // when it has any of the low 14 bits set, else the little-endian one.
  static int GetWindowsFileAttribute(const std::string& value);
  static int FetchNtfsAttrs(const std::string& full_path,
                            const std::shared_ptr<utils::filesystem::FileSystemInterface>& fs,
                            utils::Stat* stat);

  const std::string& mount_root() const { return mount_root_; }
  const std::vector<std::string>& blacklist() const { return blacklist_; }

  bool fetch_ntfs_attrs = false;

 private:
  // The clock when latencies are kept, else a zero time point (no clock
  // read).
  std::chrono::steady_clock::time_point Now() const;
  void RecordLatency(vxa::FilesystemOperations::type op,
                     std::chrono::steady_clock::time_point start);
  int FetchCifsAcl(const std::string& path, const std::string& full_path, utils::Stat* stat);
  void FetchNtfs(const std::string& full_path, utils::Stat* stat, std::string* reparse,
                 bool* reparse_ok);
  int CloseDirTimed(utils::filesystem::ScopedDir* dir);
  // The directory last listed: our own descriptor on it and its path
  // (relative to the mount root, as Parse was given it).
  void KeepListedDir(const std::string& path, DIR* stream);
  void ForgetListedDir();
  // The name of path (relative to the mount root) within the listed
  // directory when it is a direct entry of it, else null.
  const char* ListedChildName(const std::string& path) const;
  // fstatat relative to the listed directory for its entries, whole-path
  // lstat (mount root + path) for anything else.
  int LstatEntry(const std::string& path, struct stat* st);

  std::shared_ptr<::filesystem::PosixInterface> posix_;
  std::shared_ptr<utils::filesystem::FileSystemInterface> fs_;
  std::string mount_root_;
  std::vector<std::string> root_prefixes_;
  FilesystemStatsAccumulator stats_;
  BatchedDirManagerInterface* dir_manager_ = nullptr;
  bool enable_symlink_resolution = true;
  OpLatencyMap* op_latencies_ = nullptr;
  std::unique_ptr<Matcher> matcher_;
  std::vector<std::string> blacklist_;
  int listed_fd_ = -1;
  std::string listed_path_;
  // The directory walked last for a path that is no entry of the listed one.
  utils::KeptParent kept_parent_;
};

// True when directory path (relative to mount_root, inode ino) is reached
// again below a same-named ancestor with the same inode: a cycle, e.g. a bind
// mount of /a at /a/b/a. Ancestors are examined with the C library's lstat.
bool ShouldSkipParsingDirectory(const std::string& mount_root, const std::string& path,
                                ino_t ino, OpLatencyMap* op_latencies);

}  // namespace search
