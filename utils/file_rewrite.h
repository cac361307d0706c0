// The one way the suite replaces a whole file.
//
// The target's directory is walked once by the path routine of root's file
// operations (utils/root_path.h: a link on the way is followed only under
// its rule, else -ELOOP), and every step below acts in the directory
// reached, naming it by its descriptor (/proc/self/fd/<n>/<name>) to the
// file system given. A temporary file is made there with an unpredictable
// name (O_CREAT|O_EXCL|O_NOFOLLOW|O_CLOEXEC), given its owner and mode on the
// descriptor, written, synced, renamed over the target, and the directory is
// synced. A reader sees the old file or the new one, never a part; a link at
// the target's name is replaced, never written through; a failure leaves the
// old file as it was and removes the temporary file.
//
// Contract: every function returns 0 or a negative errno (a short write that
// reports nothing is -EIO) and logs nothing; callers word their own errors.
// The content comes from a string, from a descriptor read to its end, or
// from a source called for chunk after chunk. Safe from any thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "utils/filesystem_interface.h"

namespace utils {
namespace filesystem {

struct RewriteOptions {
  // Mode of a new file (permission bits; the creation mask does not apply).
  unsigned mode = 0600;
  // An existing target passes its owner, group and mode on to the new file
  // (files that other programs read, such as parameter files), in place of
  // mode and of the explicit owner below.
  bool keep_existing_attributes = false;
  // Owner and group of the new file; -1 leaves the writer's.
  int64_t uid = -1;
  int64_t gid = -1;
  // When set, receives the step that failed: "open", "attributes",
  // "source", "write", "fsync", "close" or "rename".
  const char** failed_step = nullptr;
};

// 24 hex digits from the kernel's generator (a fallback of the process's
// own when it has none), for the name of a temporary file beside its
// target: the name only has to be unguessable, since it is created
// O_CREAT|O_EXCL and so refuses anything planted at it.
std::string UnpredictableSuffix();

// Fills buffer with up to capacity bytes: the count, 0 at the end, or a
// negative errno.
using ChunkSource = std::function<int64_t(char* buffer, size_t capacity)>;

int RewriteFile(const std::string& path, const char* data, size_t size,
                const RewriteOptions& options, FileSystemInterface* fs);
int RewriteFile(const std::string& path, const std::string& content,
                const RewriteOptions& options, FileSystemInterface* fs);
int RewriteFile(const std::string& path, const std::string& content,
                const RewriteOptions& options);
int RewriteFileFromSource(const std::string& path, const ChunkSource& source,
                          const RewriteOptions& options, FileSystemInterface* fs);
// Reads fd (a file, pipe or socket) from its current position to its end.
int RewriteFileFromDescriptor(const std::string& path, int fd, const RewriteOptions& options,
                              FileSystemInterface* fs);

}  // namespace filesystem
}  // namespace utils
