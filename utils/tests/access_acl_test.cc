// The write grants of an access ACL: the attribute's bytes decoded, and the
// attribute read through an O_PATH descriptor of a real file.
#include "utils/access_acl.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/common.h"
#include "testing/temp_dir.h"
#include "utils/unique_fd.h"

namespace utils {
namespace {

// The attribute's bytes: version, then (tag, perm, id) entries.
std::string Attribute(uint32_t version, const std::vector<std::vector<uint32_t>>& entries) {
  std::string out;
  // Writes the lowest byte first, as the attribute stores its numbers. The header takes 4 bytes
  // and each entry 2 + 2 + 4 = 8, so one entry makes 12 bytes.
  const auto le = [&out](uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  le(version, 4);
  for (const auto& e : entries) {
    le(e[0], 2);
    le(e[1], 2);
    le(e[2], 4);
  }
  return out;
}

TEST(AccessAclTest, NamedEntriesThatGrantWriteAreListedAndOtherFormsRefused) {
  // The id carried by entries that name no particular user or group.
  const uint32_t none = 0xffffffff;
  // Write is the permission bit 2: 6 (4+2) and 2 have it, 5 (4+1) and 4 do not. So of the two
  // named users only 1001 is expected, and of the two named groups only 2001. The eight entries
  // make 4 + 8 * 8 = 68 bytes.
  const std::string full = Attribute(2, {{0x01, 7, none},
                                         {0x02, 6, 1001},  // named user, rw-
                                         {0x02, 5, 1002},  // named user, r-x
                                         {0x04, 5, none},
                                         {0x08, 2, 2001},  // named group, -w-
                                         {0x08, 4, 2002},  // named group, r--
                                         {0x10, 7, none},
                                         {0x20, 5, none}});
  // The reason is a part of the expected message. The cut entry leaves 68 - 3 = 65 bytes, of which
  // 61 follow the header, no multiple of 8. The unknown tag 0x40 shows up in decimal, as 64.
  struct Case {
    const char* what;
    std::string bytes;
    int rc;
    std::vector<uid_t> users;
    std::vector<gid_t> groups;
    std::string reason;
  } cases[] = {
      {"owner, group and others only", Attribute(2, {{0x01, 7, none}, {0x04, 7, none},
                                                     {0x20, 7, none}}),
       0, {}, {}, ""},
      {"named entries", full, 0, {1001}, {2001}, ""},
      {"version 1", Attribute(1, {{0x01, 7, none}}), -EINVAL, {}, {}, "of version 1, not 2"},
      {"no header", std::string("\x02\x00", 2), -EINVAL, {}, {}, "not a whole number"},
      {"a cut entry", full.substr(0, full.size() - 3), -EINVAL, {}, {}, "not a whole number"},
      {"an unknown tag", Attribute(2, {{0x40, 7, 5}}), -EINVAL, {}, {}, "unknown type 64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AclWriters writers;
    // A user left from earlier use of the struct. The first case expects no users, so a parser
    // that appended to the list instead of replacing it would fail there.
    writers.users = {77};
    std::string reason;
    EXPECT_EQ(c.rc, ParseAclWriters(reinterpret_cast<const unsigned char*>(c.bytes.data()),
                                    c.bytes.size(), &writers, &reason))
        << reason;
    if (c.rc == 0) {
      EXPECT_EQ(c.users, writers.users);
      EXPECT_EQ(c.groups, writers.groups);
      // On success the size of the whole attribute is reported, its header included.
      EXPECT_EQ(c.bytes.size(), writers.bytes);
    }
    // An empty c.reason is found in any string, so this line checks the failing cases only.
    EXPECT_NE(std::string::npos, reason.find(c.reason)) << reason;
  }
}

TEST(AccessAclTest, TheMaskBoundsTheOwningGroupAndTheNamedEntries) {
  const uint32_t none = 0xffffffff;
  // What an entry really grants is its own bits and the mask's together: 7 under a mask of 5
  // leaves 5, which has no write bit. The third case loses write for the owning group and the
  // named user this way.
  struct Case {
    const char* what;
    uint32_t group_obj, mask;  // permission bits; mask 0xff: no mask entry
    bool owning_group, named;
  } cases[] = {
      {"owning group r-x under an rwx mask", 5, 7, false, true},
      {"owning group rwx under an rwx mask", 7, 7, true, true},
      {"owning group rwx under an r-x mask", 7, 5, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The named user has all three bits in each case, so NamedMayWrite depends on the mask alone.
    const std::string bytes = Attribute(2, {{0x01, 7, none}, {0x02, 7, 1001},
                                            {0x04, c.group_obj, none}, {0x10, c.mask, none},
                                            {0x20, 5, none}});
    AclWriters writers;
    std::string reason;
    ASSERT_EQ(0, ParseAclWriters(reinterpret_cast<const unsigned char*>(bytes.data()),
                                 bytes.size(), &writers, &reason));
    // In the first case the mode handed over below is 7 << 3 = 070, group rwx, while the owning
    // group's entry is only r-x. An answer taken from the mode would wrongly be true.
    EXPECT_TRUE(writers.has_mask);
    // The mode's group bits are the mask: they say nothing of the owning group.
    EXPECT_EQ(c.owning_group, writers.OwningGroupMayWrite(c.mask << 3));
    EXPECT_EQ(c.named, writers.NamedMayWrite());
  }
  // With has_mask unset the argument counts: 0775 contains the group write bit 020, 0755 does not.
  // Without named entries NamedMayWrite stays false.
  AclWriters none_read;  // no ACL: the mode's group bit decides
  EXPECT_TRUE(none_read.OwningGroupMayWrite(0775));
  EXPECT_FALSE(none_read.OwningGroupMayWrite(0755));
  EXPECT_FALSE(none_read.NamedMayWrite());
}

TEST(AccessAclTest, TheAttributeIsReadThroughAnOPathDescriptor) {
  testing_kit::TempDir dir;
  const std::string path = dir.File("lib.so");
  ASSERT_TRUE(testing_kit::WriteWholeFile(path, "library"));
  // O_PATH gives a handle on the file without opening it for reading, and fgetxattr on such a
  // descriptor fails with EBADF. The reader therefore needs another way from the descriptor to the
  // attribute.
  UniqueFd object(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  ASSERT_GE(object.get(), 0);
  AclWriters writers;
  std::string reason;
  EXPECT_EQ(0, ReadAclWriters(object.get(), &writers, &reason)) << reason;  // no ACL
  EXPECT_TRUE(writers.users.empty() && writers.groups.empty());

  // The ids are given as numbers, so no such accounts need to exist. User 54322 gets read only and
  // must be missing from the writers below.
  const std::string set = "setfacl -m u:54321:rw-,u:54322:r--,g:54323:rwx " +
                          platform::ShellQuote(path) + " 2>/dev/null";
  // A missing setfacl or a file system without ACLs ends the test here as skipped. The checks
  // above, on a file without an ACL, have run by then.
  if (std::system(set.c_str()) != 0) GTEST_SKIP() << "no access ACLs here";
  EXPECT_EQ(0, ReadAclWriters(object.get(), &writers, &reason)) << reason;
  EXPECT_EQ(std::vector<uid_t>{54321}, writers.users);
  EXPECT_EQ(std::vector<gid_t>{54323}, writers.groups);

  // A descriptor that is no longer open: the failure is reported.
  const int number = object.get();
  // The number is copied before the reset, which closes the descriptor. Nothing may open a file
  // between here and the call below, or the kernel could hand out the same number again and the
  // read would not fail.
  object.reset();
  EXPECT_EQ(-EIO, ReadAclWriters(number, &writers, &reason));
  EXPECT_NE(std::string::npos, reason.find("cannot be read")) << reason;
}

}  // namespace
}  // namespace utils
