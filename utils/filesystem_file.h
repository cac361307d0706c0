// Whole-file operations of utils::filesystem: read, write, append, copy,
// compare and sync files by path.
//
// Every function holds its descriptors in utils::filesystem::ScopedFD, so
// each return path closes them. Functions that end in a POSIX layer have an
// overload without it that uses filesystem::default_posix. Results: 0 on
// success, the negated errno on failure; a write that transfers fewer bytes
// than asked without reporting an error is -5 (EIO). Only the functions
// whose comment says "logs" write log lines (ERROR, with the thread's NDC).
// Nothing retries except where EINTR is named; nothing removes a partial
// destination after a failure. No state is kept; calls on different files
// are independent and nothing locks a file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "utils/filesystem.h"
#include "utils/status.h"

namespace utils {
namespace filesystem {

// One write of text to the end of an existing file (O_RDWR|O_APPEND). Logs.
int AppendStringToFile(const std::string& path, const std::string& text, PosixPtr posix);
int AppendStringToFile(const std::string& path, const std::string& text);

// Appends src to the existing file dest in 2048-byte chunks; *appended is -1
// until both are open, then the bytes appended so far. Logs.
int AppendFile(const std::string& src, const std::string& dest, int64_t* appended,
               PosixPtr posix);
int AppendFile(const std::string& src, const std::string& dest, int64_t* appended);

// True when both files open and hold the same bytes. Logs why not, with the
// first differing range in hex.
bool CompareFiles(const std::string& src, const std::string& dest, PosixPtr posix);
bool CompareFiles(const std::string& src, const std::string& dest);

// One pread of exactly len bytes at offset; -5 for fewer.
int Read(const std::string& path, void* buf, size_t len, int64_t offset, PosixPtr posix);
int Read(const std::string& path, void* buf, size_t len, int64_t offset);

// Opens path for writing and fsyncs it. Logs.
int Sync(const std::string& path, PosixPtr posix);
int Sync(const std::string& path);

// The whole file, sized once by fstat (*len may be less if it shrank; files
// whose stat size is 0 give an empty array). EINTR is repeated.
int ReadFileIntoCharArray(const std::string& path, std::unique_ptr<char[]>* out, size_t* len,
                          PosixPtr posix);
int ReadFileIntoCharArray(const std::string& path, std::unique_ptr<char[]>* out, size_t* len);
// As ReadFileIntoCharArray; *out is unchanged on failure.
int ReadFileIntoString(const std::string& path, std::string* out, PosixPtr posix);
int ReadFileIntoString(const std::string& path, std::string* out);
// Appends a system file (e.g. under /proc) to *out in reads of 999 bytes up
// to the first short read, each read cut at its first NUL. 0 once opened.
int ReadSystemFileIntoString(const std::string& path, std::string* out, PosixPtr posix);
int ReadSystemFileIntoString(const std::string& path, std::string* out);

// Replaces path with data through the one rewrite (utils/file_rewrite.h): a
// new file gets mode, an existing one passes on its owner, group and mode; a
// link at path is replaced, never written through.
int WriteCharArrayToFile(const char* data, size_t len, const std::string& path, unsigned mode,
                         PosixPtr posix);
int WriteCharArrayToFile(const char* data, size_t len, const std::string& path, unsigned mode);
int WriteStringToFile(const std::string& text, const std::string& path, unsigned mode,
                      PosixPtr posix);
int WriteStringToFile(const std::string& text, const std::string& path, unsigned mode);
// Opens or creates path (mode 0640, never truncated), writes text in one call
// at the start (or the end with append) and fsyncs. Logs.
int WriteStringToFileCreateIfNotExists(const std::string& path, const std::string& text,
                                       bool append, PosixPtr posix);
int WriteStringToFileCreateIfNotExists(const std::string& path, const std::string& text,
                                       bool append);
// size random bytes written with WriteStringToFile, mode 0600.
int CreateFileWithRandomData(const std::string& path, size_t size);

// Copies src onto dest through the one rewrite (utils/file_rewrite.h): a new
// dest gets src's permission bits, an existing one keeps its owner, group
// and mode, a link at dest is replaced, and dest is an exact, synced copy.
// *copied is -1 until success. A dest that is src itself (same device and
// inode) is refused with -22 before anything is written. With verify_size a
// count other than src's stat size fails with -5 and leaves dest as it was;
// without, it is a warning.
// Every failure is an ERRNO status.
Status CopyFile(const std::string& src, const std::string& dest, int64_t* copied,
                PosixPtr posix, bool verify_size);
Status CopyFile(const std::string& src, const std::string& dest, int64_t* copied);
Status CopyFileNoVerifySize(const std::string& src, const std::string& dest, int64_t* copied);

// The text of a symbolic link at link_path that points at target_path,
// relative to the link's directory (text only; nothing is looked up).
Status RelativeSymlinkTarget(const std::string& link_path, const std::string& target_path,
                             std::string* out);

}  // namespace filesystem
}  // namespace utils
