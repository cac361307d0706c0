// File helpers of hana_backint_legacy: thin wrappers of the file-system calls
// that return 0 or a negated errno and log nothing.
//
// Contract shared by every helper:
//  - Results are 0 or the negated errno of the failing call (GetFileSize:
//    the size or -1). A read or write that moves fewer bytes than asked and
//    sets no errno gives -EIO; reads and writes are repeated until all bytes
//    are moved (EINTR included).
//  - Every descriptor is opened close-on-exec and closed before return.
//  - Opens for reading never create a file: a missing file is -ENOENT.
//  - Writes (AppendStringToFile, WriteStringToFile, CreateFile) never follow
//    a symbolic link at the last component: such a path gives -ELOOP.
//  - Files are created 0640 (WriteStringToFile) or with the caller's mode
//    less write permission for others (CreateFile); nothing is made
//    world-writable. Directories are made 0775 unless the caller names a mode.
//  - CreateDirectory retries mkdir after ENOLCK once a second, at most
//    kCreateDirectoryNoLockRetries times, then gives -ENOLCK.
//  - No state is kept; callers lock shared files themselves.
#pragma once

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace utils {
namespace filesystem {

constexpr int kCreateDirectoryNoLockRetries = 60;
constexpr mode_t kWrittenFileMode = 0640;
constexpr mode_t kCreatedDirectoryMode = 0775;

// Writes all of data to the open descriptor fd (left open); 0, or the
// negated errno (-EIO for a short count without errno).
int WriteAll(int fd, const std::string& data);
int StatVFs(const std::string& path, struct statvfs* buf);
// Size in bytes, or -1 when stat fails.
int64_t GetFileSize(const std::string& path);
// Appends data to an existing file (no create), then fsync.
int AppendStringToFile(const std::string& path, const std::string& data);
// AppendStringToFile that leaves nothing of a failed append: when a write
// (a short one included) or the fsync fails, the file is cut back to its
// size before the append and synced again. 0, or the negated errno of the
// first failure (-EIO for a short write without errno); *restored (when not
// null) tells whether a failed append was cut back (false after a success,
// or when the cut failed too). The caller keeps other writers away.
int AppendStringToFileOrRestore(const std::string& path, const std::string& data,
                                bool* restored = nullptr);
// Creates or truncates path (mode 0640 when created), writes data, fsync.
int WriteStringToFile(const std::string& path, const std::string& data);
int CreateDirectory(const std::string& path);
// Creates or empties path (write-only, the given mode less S_IWOTH), fsync.
int CreateFile(const std::string& path, uint32_t mode);
// Creates path empty when nothing has that name (O_CREAT|O_EXCL, the given
// mode less S_IWOTH, fsync). A name that exists (a link included) is left
// as it is and gives 0: what earlier runs wrote is never emptied. 0, or the
// negated errno of any other failure.
int CreateFileIfMissing(const std::string& path, uint32_t mode);
// buf may be null: a scratch record is used.
int Stat(const std::string& path, struct stat* buf);
int DeleteDirectory(const std::string& path);
int DeleteFile(const std::string& path);
// 0 when deleted or when the path does not exist.
int DeleteFileIfExists(const std::string& path);
std::string GetDirName(const std::string& path);
// Creates path and every missing ancestor, outermost first; an existing
// directory is success.
int CreateDirectories(const std::string& path);
int CreateFileAndAncestors(const std::string& path, uint32_t mode);
// CreateDirectories with every directory it makes given dir_mode.
int CreateDirectories(const std::string& path, mode_t dir_mode);

// Replaces path's content with data so that a reader, or a crash at any
// moment, sees either the old file or the whole new one. It follows the
// suite's rewrite steps: a temporary file in the same directory, opened
// O_CREAT|O_EXCL|O_NOFOLLOW|O_CLOEXEC under an unpredictable name, given the
// old file's owner, group and mode (new_mode when there is no old file;
// write permission for others is never kept), written, fsync'ed, renamed over
// path, and the directory fsync'ed. 0 or the negated errno of the failing
// step; on failure the temporary file is removed and path is unchanged. A
// process killed during the call may leave its temporary file behind
// (".<name>.tmp.<random>"), never a partial path.
int RewriteFileAtomically(const std::string& path, const std::string& data, mode_t new_mode);
// Removes the temporary files that killed RewriteFileAtomically calls on
// path left in its directory (".<name>.tmp." and 16 hex digits; nothing else
// is touched). The number removed, or the negated errno of listing the
// directory. Only safe while no other rewrite of path can be running (the
// caller's lock).
int RemoveRewriteLeftovers(const std::string& path);
// path itself when it exists, else its nearest existing ancestor ("/" when
// none).
std::string GetNearestExistingAncestor(const std::string& path);
// Replaces *buffer by the whole file and *size by its length.
int ReadFileIntoCharArray(const std::string& path, std::unique_ptr<char[]>* buffer,
                          uint64_t* size);
// *data receives the file's bytes on success only.
int ReadFileIntoString(const std::string& path, std::string* data);
// Empties *names, then appends every entry but "." and "..".
int ListDir(const std::string& path, std::vector<std::string>* names);

namespace internal {
// CreateDirectory with its mkdir and its one-second sleep replaced (tests).
int CreateDirectoryWith(const std::string& path,
                        const std::function<int(const char*, mode_t)>& make_directory,
                        const std::function<void()>& sleep_one_second);
}  // namespace internal

}  // namespace filesystem
}  // namespace utils
