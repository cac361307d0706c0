// Throwaway local users and groups for tests that run things as another user.
//
// EnsureTestUsers() runs testing/create_test_users.sh once per process (it is
// idempotent, so concurrent test binaries are fine) and returns "" on
// success or the reason it could not (not root, the script failed). A test
// that needs a user skips with that reason:
//
//   const std::string why = testing_kit::EnsureTestUsers();
//   if (!why.empty()) GTEST_SKIP() << why;
#pragma once

#include <sys/types.h>

#include <string>

namespace testing_kit {

constexpr char kSapAdminUser[] = "hxeadm";   // group sapsys
constexpr char kSapGroup[] = "sapsys";
constexpr char kSecondSapAdminUser[] = "ndbadm";  // group sapsys too
constexpr char kOracleUser[] = "vlmoracle";  // groups oinstall (primary), dba
constexpr char kGridUser[] = "vlmgrid";      // groups oinstall (primary), asmadmin, users
constexpr char kDb2User[] = "db2inst1";
constexpr char kPlainUser[] = "vlmuser";     // no special rights

std::string EnsureTestUsers();

// The uid of user and the gid of group, (uid_t)-1 and (gid_t)-1 when there
// is none.
uid_t UidOf(const char* user);
gid_t GidOf(const char* group);

// Lets uid write path through a named entry of path's access ACL (mask rwx,
// owning group r-x), written as the raw attribute so that no tool is
// needed; a gtest failure when the file system refuses it.
void GrantWriteByAcl(const std::string& path, uid_t uid);
// The same for the group gid (a named group entry; the owning group r-x).
void GrantGroupWriteByAcl(const std::string& path, gid_t gid);

// The layout in which a path through a user's link must not reach root's
// files: roots made root's (0700), home made 0755 and uid's, and uid's link
// home/link to roots; a gtest failure when a step fails.
void MakeUsersLinkToRootsDirectory(const std::string& roots, const std::string& home, uid_t uid);

}  // namespace testing_kit
