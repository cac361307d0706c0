// Who a file's POSIX access ACL lets write it, beyond what its mode shows.
//
// With an access ACL, a mode's group bits are the ACL's mask: a named user
// or named group entry that grants write shows in the mode only as the
// group-write bit. Path checks that decide who can change a file therefore
// read the ACL where that bit is set.
//
// Contract: ReadAclWriters reads the attribute "system.posix_acl_access" of
// the object fd refers to, any descriptor, O_PATH ones included (through
// getxattr on "/proc/self/fd/N": fgetxattr refuses an O_PATH descriptor and
// lgetxattr would read the magic link), and ParseAclWriters decodes its
// bytes (the kernel's version-2 form: a 4-byte little-endian version, then
// 8-byte entries of tag, permissions and id, each little-endian). Listed
// are the named users (ACL_USER) and named groups (ACL_GROUP) whose entry
// grants write, in the attribute's order, whatever the mask says; has_mask,
// mask_writes and owning_group_writes tell the mask and the owning-group
// entry (ACL_GROUP_OBJ), and bytes the attribute's size (what reading it
// cost). The owner's and others' entries are the mode's bits. What the ACL
// lets write is each entry under the mask: MayWrite and OwningGroupMayWrite
// apply it. No ACL (ENODATA) and a file system without ACLs (EOPNOTSUPP)
// give empty lists and no mask.
// 0, or a negative errno with *reason: -EINVAL for a version other than 2,
// a size that is not a whole number of entries or an entry of an unknown
// tag; the getxattr errno otherwise (EIO in place of ENOENT, so that a
// missing /proc never reads as a missing file); *reason reads after the
// file's name ("has an ACL of version 1, not 2"). CloseAclGroupAndOthers
// takes the bytes of an access ACL and empties the permissions of its group
// class (the mask, or the owning-group entry where there is no mask) and of
// others, so that the ACL set on a private object keeps it private until a
// chmod gives those classes the mode's bits back (the named entries, kept,
// then count under the mask again): false, the bytes untouched, for
// anything but a version-2 ACL of whole entries. No state; safe from any
// thread.
#pragma once

#include <stddef.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace utils {

struct AclWriters {
  std::vector<uid_t> users;   // named users whose entry grants write
  std::vector<gid_t> groups;  // named groups whose entry grants write
  bool has_mask = false;             // an ACL beyond the mode (it has a mask entry)
  bool mask_writes = false;          // the mask grants write
  bool owning_group_writes = false;  // the owning-group entry grants write
  size_t bytes = 0;                  // the attribute's size, 0 without one

  // Whether the named entries can take effect: the mask grants write.
  bool NamedMayWrite() const { return has_mask && mask_writes; }
  // Whether the file's own group may write it: its ACL entry under the mask
  // when there is a mask, else the mode's group bit (mode: st_mode).
  bool OwningGroupMayWrite(mode_t mode) const {
    return has_mask ? mask_writes && owning_group_writes : (mode & 0020) != 0;
  }
};

int ReadAclWriters(int fd, AclWriters* writers, std::string* reason);

int ParseAclWriters(const unsigned char* data, size_t size, AclWriters* writers,
                    std::string* reason);

bool CloseAclGroupAndOthers(std::string* acl);

}  // namespace utils
