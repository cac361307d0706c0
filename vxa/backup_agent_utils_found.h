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
//   each object (device and inode, and its birth time where the file system
//   keeps one, so that a reused inode is not taken for it) with the restore
//   and the names it was made for (a hard link the restore made adds one).
//   It holds at most kCapacity objects, the oldest forgotten first. Where
//   another user could change the directory, the object also gets a mark
//   only root can set, the extended attribute kMarkName (the restore and
//   the names, at most kMarkBytes), which outlives the record and the
//   agent; a file system that keeps no such attribute has the record alone,
//   and past it the object counts as not made. Thread-safe.
// - MakeDirectoryAt is the new-directory road of every call that makes a
//   directory in a walked parent (createDirectory, bulkCreateDirectory, the
//   script-log subdirectory handed to a user): mkdirat with mode 0700, the
//   name opened there (O_RDONLY|O_DIRECTORY|O_NOFOLLOW), and the directory
//   taken only when it is this process's owner's, mode 0700 (a set-group-ID
//   bit from its parent aside), empty and born at or after the call began
//   (statx); otherwise it is refused, so a
//   directory exchanged for the new name is never taken. Where the file
//   system keeps no birth time, only a tree root alone can change takes it.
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
  static const char kMarkName[];  // "trusted.vxa.made"

  static MadeObjects& Process();

  // The object of fd (any descriptor of it, O_PATH will do) was made by
  // the agent for path in this restore; with mark, it gets the mark too.
  void Note(int fd, const struct stat& st, const std::string& path, bool mark);
  // The object made for some name in this restore now also has path (a
  // hard link); nothing when it was not made so.
  void AddName(int fd, const struct stat& st, const std::string& path);
  // Whether the agent made the object of fd (st) for path in this restore.
  bool MadeFor(int fd, const struct stat& st, const std::string& path);
  // The object noted last for path in this restore, when the record still
  // holds one.
  bool LastMade(const std::string& path, dev_t* dev, ino_t* ino);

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

// The object at fd was born at or after since: 1, 0 when it was not, -1
// when the file system keeps no birth time (or statx fails).
int BornSince(int fd, const struct timespec& since);

}  // namespace vxa
