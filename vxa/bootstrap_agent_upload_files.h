// The small file steps that boot_agent's uploads share: the uploads of the
// agent's programs (bootstrap_agent_uploads.h) and of the agent package
// (bootstrap_agent_package.h).
//
// Every call goes through the default file system of vxa::Dependencies, so
// a path is walked by the path routine of root's file operations, and
// returns 0 or the negated errno unless it says otherwise. Nothing here logs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "filesystem/posix_interface.h"
#include "utils/root_path.h"

namespace vxa {
namespace upload_files {

// The text of an errno, given negated or not.
std::string ErrnoText(int e);

// dir/.name<suffix> of the file at path ("/usr/bin/velmor/host_agent" and
// ".upload" give "/usr/bin/velmor/.host_agent.upload").
std::string Beside(const std::string& path, const char* suffix);

// A descriptor closed through the file system when it goes.
class Descriptor {
 public:
  Descriptor() = default;
  ~Descriptor() { Reset(); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  // Opens path with flags | O_NOFOLLOW | O_CLOEXEC; a descriptor held
  // before is closed first.
  int Open(const std::string& path, int flags, unsigned mode = 0);
  int get() const { return fd_; }
  // The negated errno of close, when one was open.
  int Reset();

 private:
  int fd_ = -1;
};

// The regular file open at fd: its size, or the negated errno (-EINVAL for
// anything but a regular file).
int64_t RegularFileSize(int fd);

// Syncs dir, so that a rename or a new name in it survives a crash.
int SyncDirectory(const std::string& dir);

// Removes path; a missing file is no error.
int RemoveIfPresent(const std::string& path);

// Whether something (a link included) is at path.
bool Exists(const std::string& path);

// Makes the empty mark at path (an existing one is kept as it is; a new one
// takes an inode) and syncs its directory.
int WriteMark(const std::string& mark);

// Renames from to to, in one directory (no inode needed), and syncs that
// directory.
int RenameMark(const std::string& from, const std::string& to);

// The directory that holds path's last name, walked from "/" through posix
// (utils/root_path.h), when no one but root could change what is named in
// it: 0 with *parent, or the negated errno with *why ("/stage is writable
// by others", "No such file or directory"): -EPERM when someone else could.
int RootOnlyParent(const std::string& path,
                   const std::shared_ptr<::filesystem::PosixInterface>& posix,
                   utils::WalkedParent* parent, std::string* why);

}  // namespace upload_files
}  // namespace vxa
