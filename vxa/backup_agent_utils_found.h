// What root may do with the object it finds at the last name of a path that
// a file or file-set call names, and the record of what the agent made for a
// restore.
//
// Contract:
// - The rule (MayChangeFound): root changes the owner, mode, times,
//   extended attributes or contents of an object found at a name only when
//   no one besides root could have put it there (utils::WalkedParent::
//   Writers: a tree only root can change, where nothing changes), or the
//   agent made it for that name in this restore (MadeObjects), or it is
//   already the owner the call expects: the record's owner when the call
//   names one, otherwise the one user besides root who could change its
//   directory, never root (a root-owned directory a user renamed to the
//   name, such as lost+found, or a hard link of root's file, is neither).
//   Anything else is refused with -EPERM and a reason that names the object,
//   its owner, whom the call expected and who could have put it there.
// - The restore a call serves (RestoreKey) is the job of the calling
//   thread's request context (its type, id and instance), or "" for a call
//   without one.
// - MadeObjects is the process-wide record of the objects the agent made:
//   each object (device and inode) with the restore and the names it was
//   made for (a hard link the restore made adds one), one entry per device
//   and inode, so that an object made later on a freed inode replaces the
//   older entry and is never taken for the older names. It holds at most
//   kCapacity objects, the oldest forgotten first. Where another user could
//   change the directory, the object also gets a mark only root can set,
//   the extended attribute kMarkName (the restore and the names, at most
//   kMarkBytes), which outlives the record and the agent. It also holds, for
//   at most kHeldDescriptors names (the least recently used let go first),
//   the descriptor a file was made with, until its record lands or its
//   job's descriptors are flushed (ReleaseRestore). Thread-safe.
// - Identity (MadeFor): an object counts as the one made for a name in this
//   restore only when, in that order, it is the object whose descriptor is
//   held for that name (held, its inode cannot be freed and come back), or
//   the record holds its device and inode for that name together with its
//   birth time, or it carries the mark of this restore for that name, or,
//   on a file system that keeps neither a birth time nor the mark, it is
//   still root's and private (no group or other bits: a file 0600, a
//   directory 0700 or the key mode below; a symbolic link root's) and the
//   object the record noted last for that very name. Never by device and inode alone. A name for
//   which this restore made an object now holding another one is refused.
// - MakeDirectoryAt is the new-directory road of every call that makes a
//   directory in a walked parent (createDirectory, bulkCreateDirectory, the
//   script-log subdirectory handed to a user): mkdirat with mode 0700, the
//   name opened there (O_RDONLY|O_DIRECTORY|O_NOFOLLOW), and the directory
//   taken only when it is this process's owner's, of the mode it was made
//   with (a set-group-ID bit from its parent aside), empty and born at or
//   after the call began (statx); otherwise it is refused, so a directory
//   exchanged for the new name is never taken. Where the file system keeps
//   no birth time and someone besides root could change the parent, the
//   directory is made with the key mode kKeyDirectoryMode instead (01700:
//   no directory root makes otherwise has it; lost+found is 0700), and a
//   directory at the name that carries a mark, or on a file system without
//   marks one the record holds, is refused (another directory the agent
//   made, moved there); the key mode stays until the
//   directory's record lands.
// Results are 0 or a negative errno; nothing is logged here.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <cstddef>
#include <memory>
#include <string>

#include "filesystem/posix_interface.h"
#include "utils/root_path.h"
#include "utils/scoped_fd.h"
#include "utils/unique_fd.h"

namespace utils {
class Stat;
}  // namespace utils

namespace vxa {

// The owner a call expects of what it finds.
struct FoundOwner {
  bool named = false;  // the call names one (a record's owner, a chown's user)
  uid_t uid = 0;

  static FoundOwner Of(uid_t uid) { return FoundOwner{true, uid}; }
  static FoundOwner None() { return FoundOwner{}; }
  // The owner a restore record names (its Linux ACL's uid), if any.
  static FoundOwner OfRecord(const utils::Stat& stat);
};

// The restore the calling thread's request serves.
std::string RestoreKey();

// The clock file systems take their times from, now: a time no later than
// any time stamp given from here on.
struct timespec FileSystemClockNow();

class MadeObjects {
 public:
  static constexpr size_t kCapacity = size_t{1} << 17;
  static constexpr size_t kNamesPerObject = 16;
  static constexpr size_t kMarkBytes = 4000;
  static constexpr size_t kHeldDescriptors = 256;
  static const char kMarkName[];  // "trusted.vxa.made"
  using Held = std::shared_ptr<utils::filesystem::ScopedFD>;

  static MadeObjects& Process();

  // The object of fd (any descriptor of it, O_PATH will do) was made by
  // the agent for path in this restore; with mark, it gets the mark too.
  void Note(int fd, const struct stat& st, const std::string& path, bool mark);
  // The object made for some name in this restore now also has path (a
  // hard link); nothing when it was not made so.
  void AddName(int fd, const struct stat& st, const std::string& path);
  // Whether the object of fd (st) is the one the agent made for path in
  // this restore (the identity rule above).
  bool MadeFor(int fd, const struct stat& st, const std::string& path);
  // The object noted last for path in this restore, when the record still
  // holds one.
  bool LastMade(const std::string& path, dev_t* dev, ino_t* ino);
  // Whether this restore made an object for path that the record still
  // knows (noted or held).
  bool Recorded(const std::string& path);
  // Whether the record holds the device and inode of st, for any name and
  // restore, as an object that got no mark (where the file system keeps
  // marks, an object the record holds without one is gone and its inode
  // free for another).
  bool HoldsUnmarked(const struct stat& st);

  // The descriptor fd (of the object st, noted for path) is held for path
  // in this restore; Take returns it (empty when none is held any more),
  // Release lets it go (its record landed).
  void Hold(const std::string& path, const Held& fd, const struct stat& st);
  Held Take(const std::string& path);
  void Release(const std::string& path);
  // Lets go every descriptor held for the calling thread's restore (its
  // job's descriptors are flushed: the restore is done or given up); the
  // record stays.
  void ReleaseRestore();
  // For tests: lets every held descriptor go (as a restart or the bound
  // would), keeping the record.
  void ReleaseAll();

  // For tests: forgets every object recorded.
  void Clear();

  MadeObjects();
  MadeObjects(const MadeObjects&) = delete;
  MadeObjects& operator=(const MadeObjects&) = delete;

 private:
  struct State;
  const std::shared_ptr<State> state_;  // made with the object, before any thread shares it
};

// The rule above for the object st, held as fd, found at the last name of
// path in parent (the directory the walk of path reached). 0, or -EPERM
// (the walk's errno when who could write the directory is not known) with
// *why.
int MayChangeFound(const utils::WalkedParent& parent, int fd, const struct stat& st,
                   const std::string& path, const FoundOwner& owner, std::string* why);

// Whether someone besides root could have put what is at a name of parent
// (false too when that is not known: the caller then marks nothing).
bool OthersMayChange(const utils::WalkedParent& parent);

// Notes the object of fd as made for path in this restore, marked where
// someone besides root could change parent.
void NoteMade(const utils::WalkedParent& parent, int fd, const struct stat& st,
              const std::string& path);

// The new-directory road above: *made the new directory's descriptor and
// *st its stat. -EEXIST when the name is taken (nothing made), another
// negative errno with *why when the directory opened is refused or cannot
// be checked.
int MakeDirectoryAt(const std::shared_ptr<::filesystem::PosixInterface>& posix,
                    const utils::WalkedParent& parent, utils::UniqueFd* made, struct stat* st,
                    std::string* why);

// The mode a new directory is made with where the file system keeps no
// birth time and someone besides root could change its parent.
constexpr mode_t kKeyDirectoryMode = 01700;

// The object at fd was born at or after since: 1, 0 when it was not, -1
// when the file system keeps no birth time (or statx fails).
int BornSince(int fd, const struct timespec& since);

}  // namespace vxa
