/*
 * Decodes and edits the raw bytes of a POSIX access ACL by offset, through little-endian helpers,
 * so neither the host's byte order nor alignment matters. Reading goes from a descriptor to the
 * attribute's bytes to the parser, which reports writers without applying the mask. Editing works
 * in place on bytes the caller already holds. Both check size and version before they look at an
 * entry.
 */
#include "utils/access_acl.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <cstdint>
#include <string>

#include "utils/filesystem.h"

namespace utils {
namespace {

// The kernel's attribute form (linux/posix_acl_xattr.h, linux/posix_acl.h).
constexpr uint32_t kAclVersion = 2;
constexpr size_t kHeaderBytes = 4;
constexpr size_t kEntryBytes = 8;
constexpr uint16_t kUserObj = 0x01;
constexpr uint16_t kUser = 0x02;
constexpr uint16_t kGroupObj = 0x04;
constexpr uint16_t kGroup = 0x08;
constexpr uint16_t kMask = 0x10;
constexpr uint16_t kOther = 0x20;
constexpr uint16_t kWrite = 0x02;

uint16_t Le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

uint32_t Le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

// On an unknown tag *writers keeps what the earlier entries gave, so its contents count only when
// 0 is returned.
int ParseAclWriters(const unsigned char* data, size_t size, AclWriters* writers,
                    std::string* reason) {
  *writers = AclWriters();
  writers->bytes = size;
  // The header test must come first, because the unsigned subtraction would wrap for a shorter
  // size. 28 bytes are a header and three entries; 30 leave 2 over and are refused; 4 pass as an
  // ACL without entries.
  if (size < kHeaderBytes || (size - kHeaderBytes) % kEntryBytes != 0) {
    *reason = "has an ACL of " + std::to_string(size) + " bytes, not a whole number of entries";
    return -EINVAL;
  }
  const uint32_t version = Le32(data);
  if (version != kAclVersion) {
    *reason = "has an ACL of version " + std::to_string(version) + ", not 2";
    return -EINVAL;
  }
  for (size_t at = kHeaderBytes; at < size; at += kEntryBytes) {
    const uint16_t tag = Le16(data + at);
    const bool writes = (Le16(data + at + 2) & kWrite) != 0;
    const uint32_t id = Le32(data + at + 4);
    switch (tag) {
      case kUser:
        if (writes) writers->users.push_back(static_cast<uid_t>(id));
        break;
      case kGroup:
        if (writes) writers->groups.push_back(static_cast<gid_t>(id));
        break;
      case kGroupObj:
        writers->owning_group_writes = writes;
        break;
      case kMask:
        writers->has_mask = true;
        writers->mask_writes = writes;
        break;
      case kUserObj:
      case kOther:
        break;
      default:
        *reason = "has an ACL entry of unknown type " + std::to_string(tag);
        return -EINVAL;
    }
  }
  return 0;
}

bool CloseAclGroupAndOthers(std::string* acl) {
  const size_t size = acl->size();
  const auto* data = reinterpret_cast<const unsigned char*>(acl->data());
  if (size < kHeaderBytes || (size - kHeaderBytes) % kEntryBytes != 0 ||
      Le32(data) != kAclVersion) {
    return false;
  }
  // Whether a mask exists must be known before the first change, so the entries are walked twice
  // and their order does not matter.
  bool has_mask = false;
  for (size_t at = kHeaderBytes; at < size; at += kEntryBytes) {
    if (Le16(data + at) == kMask) has_mask = true;
  }
  const uint16_t group_class = has_mask ? kMask : kGroupObj;
  for (size_t at = kHeaderBytes; at < size; at += kEntryBytes) {
    const uint16_t tag = Le16(data + at);
    if (tag == group_class || tag == kOther) {
      (*acl)[at + 2] = '\0';
      (*acl)[at + 3] = '\0';
    }
  }
  return true;
}

int ReadAclWriters(int fd, AclWriters* writers, std::string* reason) {
  *writers = AclWriters();
  // Large enough for any int: 14 characters of prefix, at most 11 for the number and the final NUL
  // make 26.
  char path[40];
  snprintf(path, sizeof(path), "/proc/self/fd/%d", fd);
  std::string value;
  const int64_t got = filesystem::GetXAttr(path, "system.posix_acl_access", &value);
  if (got != 0) {
    const int err = static_cast<int>(-got);
    // *writers was reset above, so without an ACL has_mask is false and OwningGroupMayWrite falls
    // back on the mode's group bit.
    if (err == ENODATA || err == EOPNOTSUPP) return 0;
    *reason = std::string("has an ACL that cannot be read: ") + strerror(err);
    return err == ENOENT ? -EIO : -err;
  }
  return ParseAclWriters(reinterpret_cast<const unsigned char*>(value.data()), value.size(),
                         writers, reason);
}

}  // namespace utils
